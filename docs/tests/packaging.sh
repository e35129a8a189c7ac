#!/usr/bin/env bash
# The installation and the Debian package hold what the README promises: a plain
# `cmake --install` the runtime and the release tools, each component alone its own
# files, the demo helpers only by name, and `cpack -G DEB` the runtime alone, with a
# program that runs from the unpacked package.
# Usage: packaging.sh BUILD_DIR
set -euo pipefail
build=$(cd "${1:?usage: $0 BUILD_DIR}" && pwd)
work=$(mktemp -d /tmp/lw-packaging.XXXXXX)
trap 'rm -rf "$work"' EXIT
fail() { echo "packaging FAILED: $*" >&2; exit 1; }

runtime="bin/LumenweaverUpdater
libexec/lumenweaver/lipo
libexec/lumenweaver/open
libexec/lumenweaver/spctl
share/lumenweaver/code-signing-anchors/
share/lumenweaver/notary-anchors/"

# tree DIR: every file, and every empty directory with a trailing "/", sorted.
tree() {
  ( cd "$1" && { find . -type f; find . -type d -empty -printf '%p/\n'; } | sed 's|^\./||' | LC_ALL=C sort )
}
installed() {  # installed NAME [--component C]: the tree that cmake --install makes
  cmake --install "$build" --prefix "$work/$1" "${@:2}" >/dev/null
  tree "$work/$1"
}
expect_tree() {  # expect_tree WHAT ACTUAL EXPECTED
  [ "$2" = "$(LC_ALL=C sort <<<"$3")" ] || fail "$1 holds:"$'\n'"$2"$'\n'"expected:"$'\n'"$3"
}

expect_tree "the default installation" "$(installed all)" "$runtime
bin/lumenweaver-codesign"
expect_tree "the runtime component" "$(installed runtime --component runtime)" "$runtime"
expect_tree "the release-tools component" "$(installed release --component release-tools)" \
  "bin/lumenweaver-codesign"
if [ -x "$build/bin/feed-server" ]; then
  expect_tree "the demo-helpers component" "$(installed helpers --component demo-helpers)" \
    "bin/feed-server
bin/make-test-ca"
fi

cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/package" > "$work/cpack.log" 2>&1 ||
  { cat "$work/cpack.log"; fail "cpack failed"; }
deb=$(find "$work/package" -maxdepth 1 -name 'lumenweaver-updater_*.deb')
[ -n "$deb" ] || fail "cpack made no package"
# The listing is read whole first: a `grep -q` that stops reading early would kill
# dpkg-deb with SIGPIPE and fail the pipeline.
listing=$(dpkg-deb -c "$deb")
contents=$(awk '{print $6}' <<<"$listing" | sed 's|^\./||' | grep -v '/$' | LC_ALL=C sort)
expect_tree "the package" "$contents" "$(grep -v '/$' <<<"$runtime" | sed 's|^|usr/|')"
for anchors in code-signing-anchors notary-anchors; do
  grep -q "\./usr/share/lumenweaver/$anchors/\$" <<<"$listing" || fail "the package lacks $anchors/"
done
grep -Eq '(^|, )unzip(,|$)' <<<"$(dpkg-deb -f "$deb" Depends)" || fail "the package does not depend on unzip"

dpkg-deb -x "$deb" "$work/unpacked"
answer=$("$work/unpacked/usr/bin/LumenweaverUpdater") && status=0 || status=$?
[ "$answer" = '{"message":"The updater was invoked with an invalid configuration.","outcome":"failed"}' ] &&
  [ "$status" = 1 ] || fail "the packaged program answered '$answer' with status $status"
echo "packaging: installation components and the Debian package as documented"
