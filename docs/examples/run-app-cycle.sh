#!/usr/bin/env bash
# Runs app-cycle.sh the way the app lives through an update, on throwaway keys and
# certificates: launch at 2.3.0 (an older staged copy is lying around), which stages,
# prepares and hands over to apply-install; the relaunch at 2.4.0, which reads the
# result file and is up to date; and a build with the wrong public key, whose check
# is refused. Exits non-zero when any answer differs from what the guide promises.
# Usage: run-app-cycle.sh BUILD_DIR
set -euo pipefail
repo=$(cd "$(dirname "$0")/../.." && pwd)
bin=$(cd "${1:?usage: $0 BUILD_DIR}" && pwd)/bin
source "$repo/scripts/local-feed.sh"
source "$repo/scripts/demo-bundles.sh"
# Only the throwaway CA is to be trusted, and only inside this namespace.
enter_private_namespace "$0" "$@"

work=$(mktemp -d /tmp/lw-app-cycle.XXXXXX)
server_pid=
trap 'stop_feed_server; rm -rf "$work"' EXIT
fail() { echo "app cycle FAILED: $*" >&2; exit 1; }
# expect_line OUTPUT PATTERN: some line of OUTPUT matches the extended regex PATTERN.
expect_line() { grep -Eq -- "$2" <<<"$1" || fail "no line matching '$2' in:"$'\n'"$1"; }
version_of() {
  python3 -c 'import plistlib,sys; print(plistlib.load(open(sys.argv[1]+"/Contents/Info.plist","rb"))["CFBundleShortVersionString"])' "$1"
}

# The release side: a signed, notarized 2.4.0 on an HTTPS feed; an installed 2.3.0.
trust_only_throwaway_ca
mint_signing_chain "$work/signing" LWTEAM1234
mint_notary_chain "$work/notary"
install=$work/installation
private_installation "$install" "$work/signing/root.pem" "$work/notary/root.pem"
make_universal_executable "$work/Lumenweaver.bin"
installed=$work/Applications/Lumenweaver.app
make_bundle "$installed" 2.3.0 300 "$work/Lumenweaver.bin"
sign_and_notarize "$installed" "$work/signing" "$work/notary"
mkdir -p "$work/release" "$work/feed"
make_bundle "$work/release/Lumenweaver.app" 2.4.0 317 "$work/Lumenweaver.bin"
sign_and_notarize "$work/release/Lumenweaver.app" "$work/signing" "$work/notary"
( cd "$work/release" && zip -qrX "$work/feed/LumenweaverUpdate.zip" Lumenweaver.app )
( umask 077; head -c 32 /dev/urandom > "$work/release.key" )
start_feed_server "$work/feed"
# The kernel release stands for the system version here: 3.0 is below every kernel in use.
key=$("$install/bin/LumenweaverUpdater" sign-manifest --private-key-file "$work/release.key" \
  --app-identifier com.lumenweaver.desktop --version 2.4.0 --build 317 \
  --minimum-system-version 3.0 --artifact-url "$base/LumenweaverUpdate.zip" \
  --artifact-file "$work/feed/LumenweaverUpdate.zip" --output "$work/feed/manifest.json" |
  python3 -c 'import json,sys; print(json.load(sys.stdin)["publicKeyBase64"])')

staging=$work/Support/Updates
cycle() { bash "$repo/docs/examples/app-cycle.sh" "$install/bin/LumenweaverUpdater" \
  "$base/manifest.json" "$1" "$installed" "$staging"; }

# An earlier check staged the same release: the next stage must leave one copy only.
"$install/bin/LumenweaverUpdater" check-and-stage --feed-url "$base/manifest.json" \
  --public-key "$key" --app-identifier com.lumenweaver.desktop --current-version 2.3.0 \
  --current-build 300 --staging-directory "$staging" | grep -q '"outcome":"staged"' ||
  fail "the earlier check did not stage"
older=$(find "$staging" -mindepth 1 -maxdepth 1 -type d)

echo "== launch at 2.3.0"
out=$(cycle "$key")
printf '%s\n' "$out"
expect_line "$out" '^app: com\.lumenweaver\.desktop 2\.3\.0 \(300\)$'
expect_line "$out" '^staged 2\.4\.0 \(317\) in 2\.4\.0-317-[0-9A-F-]{36}$'
expect_line "$out" "^removed the older $(basename "$older")\$"
expect_line "$out" '^ready: The signed update is verified and ready to install\.$'
expect_line "$out" '^installing: '

# apply-install runs on after the app quit: its record first, then the clean-up.
for _ in $(seq 600); do
  [ -s "$staging/last-install-result.json" ] && [ "$(find "$staging" -mindepth 1 -maxdepth 1 -type d | wc -l)" = 0 ] && break
  sleep 0.1
done
[ -s "$staging/last-install-result.json" ] || fail "no result file after 60 s"
[ "$(version_of "$installed")" = 2.4.0 ] || fail "the installed application is not 2.4.0"
[ "$(find "$staging" -mindepth 1 -maxdepth 1 -type d | wc -l)" = 0 ] ||
  fail "a staged directory is still there: $(ls -A "$staging")"

echo "== relaunch at 2.4.0"
out=$(cycle "$key")
printf '%s\n' "$out"
expect_line "$out" '^app: com\.lumenweaver\.desktop 2\.4\.0 \(317\)$'
expect_line "$out" '^last install succeeded at [0-9-]{10} [0-9:]{8} UTC: Lumenweaver was updated successfully\.$'
expect_line "$out" '^up to date \(the feed offers 2\.4\.0\)$'
[ ! -e "$staging/last-install-result.json" ] || fail "the result file was not consumed"

echo "== a build with another public key"
out=$(cycle "$(head -c 32 /dev/urandom | base64)")
printf '%s\n' "$out"
expect_line "$out" '^check-and-stage failed \(discard\): The update manifest signature is invalid\.$'
echo "app cycle: every answer as documented"
