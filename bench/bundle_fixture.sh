# Sourced by the benchmarks: a private installation trusting throwaway roots, and
# signed, notarized bundles of 300 MiB in 5,000 files. The caller sets `prefix` (the
# installation to make) and `pki` (a directory for the keys and certificates).
#   make_installation BUILD_DIR
#   make_bundle DIRECTORY VERSION BUILD

. "$(dirname "${BASH_SOURCE[0]}")/../scripts/code-signing.sh"

make_installation() {  # BUILD_DIR: copies the program and its tools, mints and installs roots
  mkdir -p "$prefix/bin" "$prefix/share/lumenweaver/code-signing-anchors" \
    "$prefix/share/lumenweaver/notary-anchors"
  cp "$1/bin/LumenweaverUpdater" "$1/bin/lumenweaver-codesign" "$prefix/bin/"
  cp -r "$1/libexec" "$prefix/"
  mkdir -p "$pki"
  mint_root root "/CN=Bench Code Signing Root"
  mint ca "/CN=Bench Developer ID CA" root ca
  mint leaf "/CN=Developer ID Application: Bench (TEAMA12345)/OU=TEAMA12345" ca leaf
  mint_root notary-root "/CN=Bench Notary Root"
  mint notary "/CN=Bench Notary" notary-root notary
  cat "$pki/leaf.pem" "$pki/ca.pem" > "$pki/chain.pem"
  cp "$pki/root.pem" "$prefix/share/lumenweaver/code-signing-anchors/"
  cp "$pki/notary-root.pem" "$prefix/share/lumenweaver/notary-anchors/"
}

make_bundle() {  # DIRECTORY VERSION BUILD: a signed, notarized 300 MiB, 5,000-file bundle
  python3 - "$1" "$2" "$3" <<'EOF'
import os, random, struct, sys
bundle, version, build = sys.argv[1:]
contents = os.path.join(bundle, "Contents")
os.makedirs(os.path.join(contents, "MacOS"))
with open(os.path.join(contents, "Info.plist"), "w") as f:
    f.write('<?xml version="1.0" encoding="UTF-8"?>\n<plist version="1.0"><dict>\n'
            "<key>CFBundleExecutable</key><string>Lumenweaver</string>\n"
            "<key>CFBundleIdentifier</key><string>com.lumenweaver.desktop</string>\n"
            "<key>CFBundlePackageType</key><string>APPL</string>\n"
            f"<key>CFBundleShortVersionString</key><string>{version}</string>\n"
            f"<key>CFBundleVersion</key><string>{build}</string>\n</dict></plist>\n")
exe = bytearray(0x8000 + 32)
struct.pack_into(">II", exe, 0, 0xCAFEBABE, 2)
for i, (cpu, sub, off) in enumerate([(0x01000007, 3, 0x4000), (0x0100000C, 0, 0x8000)]):
    struct.pack_into(">IIIII", exe, 8 + 20 * i, cpu, sub, off, 32, 14)
    struct.pack_into("<IIII", exe, off, 0xFEEDFACF, cpu, sub, 2)
with open(os.path.join(contents, "MacOS", "Lumenweaver"), "wb") as f:
    f.write(exe)
os.chmod(os.path.join(contents, "MacOS", "Lumenweaver"), 0o755)
# 4,997 resources of about 63 KB each (the plist, executable and the two seal files
# make 5,000 files); sizes vary so that no two files line up.
random.seed(version)
total, count = 300 << 20, 4997
for i in range(count):
    directory = os.path.join(contents, "Resources", f"group{i // 100:02d}")
    os.makedirs(directory, exist_ok=True)
    size = total // count + random.randint(-20000, 20000)
    with open(os.path.join(directory, f"resource{i:04d}.bin"), "wb") as f:
        f.write(os.urandom(size))
EOF
  "$prefix/bin/lumenweaver-codesign" sign --identity "$pki/leaf.key" --certificates "$pki/chain.pem" "$1" >/dev/null
  "$prefix/bin/lumenweaver-codesign" notarize --identity "$pki/notary.key" \
    --certificates "$pki/notary.pem" "$1" >/dev/null
}

