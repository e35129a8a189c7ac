# Shared by the demo and the benchmarks (sourced, not run): throwaway code-signing and
# notarization chains made with the openssl command, universal Mach-O executables made
# with clang and llvm-lipo, and application bundles signed with lumenweaver-codesign.
# Expects $bin (the build's bin directory).

. "$(dirname "${BASH_SOURCE[0]}")/code-signing.sh"

# mint_signing_chain DIR TEAM [ISSUER_DIR]: DIR/{root.pem, leaf.key, chain.pem (leaf, then
# intermediate)}. With ISSUER_DIR, the leaf is issued under that chain's root and
# intermediate (another team of the same certificate authority).
mint_signing_chain() {
  local pki=$1 team=$2 issuer=${3:-}
  mkdir -p -m 0700 "$pki"
  if [ -n "$issuer" ]; then
    cp -p "$issuer/root.pem" "$issuer/ca.pem" "$issuer/ca.key" "$pki/"
  else
    mint_root root "/CN=Demo Code Signing Root"
    mint ca "/CN=Demo Developer ID CA" root ca
  fi
  mint leaf "/CN=Developer ID Application: Demo ($team)/OU=$team" ca leaf
  cat "$pki/leaf.pem" "$pki/ca.pem" > "$pki/chain.pem"
}

# mint_notary_chain DIR: DIR/{root.pem, leaf.key, chain.pem}.
mint_notary_chain() {
  local pki=$1
  mkdir -p -m 0700 "$pki"
  mint_root root "/CN=Demo Notary Root"
  mint leaf "/CN=Demo Notary Service" root notary
  cp "$pki/leaf.pem" "$pki/chain.pem"
}

# make_universal_executable OUT: an arm64 + x86_64 Mach-O that does nothing.
make_universal_executable() {
  local out=$1 scratch
  scratch=$(mktemp -d)
  echo 'void start(void) { for (;;) {} }' > "$scratch/main.c"
  for arch in arm64 x86_64; do
    clang-14 -target "$arch-apple-macos11" -nostdlib -fuse-ld=lld -Wl,-e,_start \
      "$scratch/main.c" -o "$scratch/$arch"
  done
  llvm-lipo-14 -create "$scratch/arm64" "$scratch/x86_64" -output "$out"
  rm -rf "$scratch"
}

# make_bundle APP VERSION BUILD EXECUTABLE: an unsigned Lumenweaver.app.
make_bundle() {
  local app=$1 version=$2 build=$3 executable=$4
  mkdir -p "$app/Contents/MacOS" "$app/Contents/Resources"
  cat > "$app/Contents/Info.plist" <<PLIST
<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
  <key>CFBundleExecutable</key><string>Lumenweaver</string>
  <key>CFBundleIdentifier</key><string>com.lumenweaver.desktop</string>
  <key>CFBundlePackageType</key><string>APPL</string>
  <key>CFBundleShortVersionString</key><string>$version</string>
  <key>CFBundleVersion</key><string>$build</string>
  <key>LSMinimumSystemVersion</key><string>13.0</string>
</dict>
</plist>
PLIST
  cp "$executable" "$app/Contents/MacOS/Lumenweaver"
  chmod 755 "$app/Contents/MacOS/Lumenweaver"
  printf 'Lumenweaver %s (%s)\n' "$version" "$build" > "$app/Contents/Resources/about.txt"
}

# sign_and_notarize APP SIGNING_DIR NOTARY_DIR
sign_and_notarize() {
  "$bin/lumenweaver-codesign" sign --identity "$2/leaf.key" --certificates "$2/chain.pem" "$1" >/dev/null
  "$bin/lumenweaver-codesign" notarize --identity "$3/leaf.key" --certificates "$3/chain.pem" "$1" >/dev/null
}

# private_installation DIR SIGNING_ROOT NOTARY_ROOT: a copy of the program, the signing
# tool and the stand-in tools that trusts only the given roots.
private_installation() {
  local dir=$1 build_root
  build_root=$(dirname "$bin")
  mkdir -p "$dir/bin" "$dir/libexec/lumenweaver" \
    "$dir/share/lumenweaver/code-signing-anchors" "$dir/share/lumenweaver/notary-anchors"
  cp "$bin/LumenweaverUpdater" "$bin/lumenweaver-codesign" "$dir/bin/"
  cp "$build_root/libexec/lumenweaver/"* "$dir/libexec/lumenweaver/"
  cp "$2" "$dir/share/lumenweaver/code-signing-anchors/release-root.pem"
  cp "$3" "$dir/share/lumenweaver/notary-anchors/notary-root.pem"
}
