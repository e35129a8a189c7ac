#!/usr/bin/env bash
# apply-install of a prepared 300 MiB, 5,000-file bundle with a parent that has already
# exited, side by side in one run with what the standard tools need to put the same
# bytes in place once: `cp -a` of the candidate and one `find | xargs openssl dgst
# -sha256` pass over the copy. Also the peak memory of apply-install.
# Usage: bench/apply_install.sh BUILD_DIR [RUNS]
set -euo pipefail
build=$(cd "${1:?usage: $0 BUILD_DIR [RUNS]}" && pwd)
runs=${2:-5}
work=$(mktemp -d /tmp/lw-bench-apply.XXXXXX)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix
pki=$work/pki
. "$(dirname "${BASH_SOURCE[0]}")/release_fixture.sh"

echo "making the bundles, the staged update and its preparation..." >&2
make_installation "$build"
mkdir -p "$work/Applications" "$work/release"
make_bundle "$work/Applications/Lumenweaver.app" 2.3.0 300
make_bundle "$work/release/Lumenweaver.app" 2.4.0 317
stage_release "$work/release/Lumenweaver.app"
installed=$work/Applications/Lumenweaver.app
"$prefix/bin/LumenweaverUpdater" prepare-install --public-key "$key" \
  --app-identifier "$identifier" --current-version 2.3.0 --current-build 300 \
  --staged-directory "$staged" --installed-app "$installed" > "$work/answer"
preparation=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["preparationDirectoryPath"])' "$work/answer")
# Pristine copies to start every run from: apply-install consumes S and replaces I.
cp -a "$staged" "$work/pristine-staged"
cp -a "$installed" "$work/pristine-installed"

# A parent that has exited and been reaped.
true & parent=$!
wait "$parent"

apply() {
  "$prefix/bin/LumenweaverUpdater" apply-install --public-key "$key" \
    --app-identifier "$identifier" --current-version 2.3.0 --current-build 300 \
    --staged-directory "$staged" --preparation-directory "$preparation" \
    --installed-app "$installed" --parent-pid "$parent" \
    --result-file "$work/staging/last-install-result.json"
}
ours() {
  apply > "$work/answer"
  [ ! -s "$work/answer" ] && grep -q '"succeeded":true' "$work/staging/last-install-result.json" ||
    { cat "$work/answer" "$work/staging/last-install-result.json" >&2; exit 1; }
}
reference() {
  cp -a "$preparation/Lumenweaver.app" "$work/reference.app"
  find "$work/reference.app" -type f -print0 | xargs -0 openssl dgst -sha256 >/dev/null
}
. "$(dirname "${BASH_SOURCE[0]}")/timing.sh"
reset() {  # back to the prepared state, outside the timed part
  rm -rf "$staged" "$installed" "$work/reference.app"
  cp -a "$work/pristine-staged" "$staged"
  cp -a "$work/pristine-installed" "$installed"
  sync  # no write-back of the reset left to compete with the timed run
}

ours && reset && reference && reset  # warm the page cache
mine=() theirs=()
for _ in $(seq "$runs"); do
  mine+=("$(seconds ours)"); reset
  theirs+=("$(seconds reference)"); reset
done
m_ours=$(median "${mine[@]}")
m_theirs=$(median "${theirs[@]}")
ratio=$(echo "scale=3; $m_ours / $m_theirs" | bc)
rss=$(/usr/bin/time -v "$prefix/bin/LumenweaverUpdater" apply-install --public-key "$key" \
  --app-identifier "$identifier" --current-version 2.3.0 --current-build 300 \
  --staged-directory "$staged" --preparation-directory "$preparation" \
  --installed-app "$installed" --parent-pid "$parent" \
  --result-file "$work/staging/last-install-result.json" 2>&1 >/dev/null |
  awk -F': ' '/Maximum resident set size/ {print $2}')

echo "apply-install, 300 MiB / 5,000 files, parent exited: median ${m_ours}s over $runs runs"
echo "cp -a + find|xargs openssl dgst: median ${m_theirs}s over $runs runs"
echo "ratio (ours / reference): $ratio (goal <= 1.5)"
echo "peak RSS of apply-install: ${rss} KiB (goal < 24576 KiB)"
fail=0
[ "$(echo "$ratio <= 1.5" | bc)" = 1 ] || fail=1
[ "$rss" -lt 24576 ] || fail=1
echo "BENCH|apply-install vs cp -a + find + xargs openssl dgst (300 MiB)|$ratio|1.5|$rss|24576|$([ $fail = 0 ] && echo pass || echo fail)"
exit $fail
