# Sourced by the installer benchmarks: everything of bundle_fixture.sh, and a release
# staged the way check-and-stage leaves it. The caller sets `prefix`, `pki` and `work`.
#   stage_release BUNDLE   zips BUNDLE (then removes it), signs its manifest with a new
#                          key and stages it in $work/staging/2.4.0-317-BENCH; sets
#                          $key (the public key) and $staged.
. "$(dirname "${BASH_SOURCE[0]}")/bundle_fixture.sh"
identifier=com.lumenweaver.desktop

stage_release() {
  local parent name
  parent=$(dirname "$1") name=$(basename "$1")
  (cd "$parent" && zip -q -r -y -X "$work/LumenweaverUpdate.zip" "$name")
  rm -rf "$1"
  # The receipt keeps the envelope sign-manifest wrote.
  ( umask 077; head -c 32 /dev/urandom > "$work/release.key" )
  key=$("$prefix/bin/LumenweaverUpdater" sign-manifest --private-key-file "$work/release.key" \
    --app-identifier "$identifier" --version 2.4.0 --build 317 --minimum-system-version 13.0 \
    --artifact-url https://updates.example.test/LumenweaverUpdate.zip \
    --artifact-file "$work/LumenweaverUpdate.zip" --output "$work/manifest.json" |
    python3 -c 'import json,sys; print(json.load(sys.stdin)["publicKeyBase64"])')
  staged=$work/staging/2.4.0-317-BENCH
  mkdir -p -m 0700 "$work/staging" "$staged"
  mv "$work/LumenweaverUpdate.zip" "$staged/"
  python3 - "$work/manifest.json" "$staged" <<'EOF'
import hashlib, json, os, sys
envelope = json.load(open(sys.argv[1]))
archive = os.path.join(sys.argv[2], "LumenweaverUpdate.zip")
with open(archive, "rb") as f:
    digest = hashlib.file_digest(f, "sha256").hexdigest()
receipt = {"artifactFileName": "LumenweaverUpdate.zip", "artifactSHA256": digest, "build": 317,
           "manifestPayload": envelope["payload"], "manifestSignature": envelope["signature"],
           "schemaVersion": 1, "version": "2.4.0"}
path = os.path.join(sys.argv[2], "receipt.json")
with open(path, "w") as f:
    f.write(json.dumps(receipt, sort_keys=True, separators=(",", ":"), ensure_ascii=False))
os.chmod(path, 0o600)
EOF
  chmod 600 "$staged"/*
}
