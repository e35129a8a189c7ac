#!/usr/bin/env bash
# Runs every shell block of the README's manifest-signing sections, as written and in
# order, in an empty directory holding only a release archive, with the build's programs
# first on PATH; then checks what the text says they give: one public key by all three
# routes, a manifest of mode 0600, and a signature that OpenSSL verifies.
# Usage: readme_signing.sh BUILD_DIR
set -euo pipefail
repo=$(cd "$(dirname "$0")/../.." && pwd)
bin=$(cd "${1:?usage: $0 BUILD_DIR}" && pwd)/bin
work=$(mktemp -d /tmp/lw-readme-signing.XXXXXX)
trap 'rm -rf "$work"' EXIT
fail() { echo "README signing FAILED: $*" >&2; exit 1; }

python3 - "$repo/README.md" > "$work/blocks.sh" <<'PY'
import re, sys
text = open(sys.argv[1]).read()
start = text.index("## Signing a release (`sign-manifest`)")
end = text.index("\n## ", start + 1)
blocks = re.findall(r"^```sh\n(.*?)^```$", text[start:end], re.S | re.M)
if len(blocks) < 6:
    sys.exit(f"expected at least 6 shell blocks, found {len(blocks)}")
for number, block in enumerate(blocks, 1):
    print(f"echo '== block {number}'")
    print(block)
PY

mkdir "$work/release"
cd "$work/release"
head -c 4096 /dev/urandom > payload.bin
zip -q LumenweaverUpdate.zip payload.bin
rm payload.bin
PATH="$bin:$PATH" bash -euo pipefail "$work/blocks.sh" > "$work/output" 2>&1 ||
  { cat "$work/output"; fail "a block failed"; }
cat "$work/output"

signed_key=$(python3 -c '
import json, sys
for line in open(sys.argv[1]):
    if line.startswith("{\"artifactSHA256\""):
        print(json.loads(line)["publicKeyBase64"])' "$work/output")
[ -n "$signed_key" ] || fail "sign-manifest printed no answer"
[ "$signed_key" = "$(cat public-key.txt)" ] || fail "the OpenSSL public key differs from sign-manifest's"
grep -qx "$signed_key" "$work/output" || fail "the raw-key route gave another public key"
[ "$(stat -c %a manifest.json)" = 600 ] || fail "manifest.json is not 0600"
grep -qx "Signature Verified Successfully" "$work/output" || fail "OpenSSL did not verify the manifest"
grep -q "\"minimumSystemVersion\":\"13.0\"" payload.json || fail "payload.json is not the manifest"
[ "$(stat -c %s release.key)" = 32 ] || fail "release.key is not the 32-byte seed"

# What the text promises about refusals.
sign() {  # sign KEY SYSTEM OUTPUT
  "$bin/LumenweaverUpdater" sign-manifest --private-key-file "$1" \
    --app-identifier com.lumenweaver.desktop --version 2.4.0 --build 317 \
    --minimum-system-version "$2" \
    --artifact-url https://updates.lumenweaver.example/2.4.0/LumenweaverUpdate.zip \
    --artifact-file "$PWD/LumenweaverUpdate.zip" --output "$3" || true
}
failed() { printf '{"message":"%s","outcome":"failed"}' "$1"; }
[ "$(sign "$PWD/release.key" 13 "$PWD/other.json")" = "$(failed "The update contains an invalid system requirement.")" ] ||
  fail "13 alone was not refused as documented"
[ "$(sign "$PWD/missing.key" 13.0 "$PWD/other.json")" = "$(failed "The update check failed safely.")" ] ||
  fail "a missing key file does not read as documented"
[ "$(sign "$PWD/release.key" 13.0 "$PWD/missing/other.json")" = "$(failed "The update check failed safely.")" ] ||
  fail "a missing output directory does not read as documented"
[ ! -e other.json ] || fail "a refused run left a manifest"
echo "README signing: every command ran as written"
