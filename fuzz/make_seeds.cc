// Writes the small seed corpora committed under fuzz/corpus/, from the program's own
// encoders and the fixed test key, so that every seed is a well-formed instance of its
// format and the fuzzer starts from inputs that reach the deep checks:
//   fuzz/work/build/make_seeds fuzz/corpus
// The output is deterministic (Ed25519 signatures are), so regenerating changes nothing
// unless the encoders do.

#include <plist/plist.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "fuzz/fuzz_properties.h"
#include "fuzz/seal_properties.h"

namespace {

namespace fs = std::filesystem;
using lw::UpdateManifest;

fs::path root;

void write(const std::string& target, const std::string& name, const std::string& bytes) {
  fs::create_directories(root / target);
  std::ofstream out(root / target / name, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + (root / target / name).string());
}

UpdateManifest sample() {
  return UpdateManifest{1,
                        std::string(lw::fuzz::installedIdentifier),
                        "2.4.0",
                        317,
                        "13.0",
                        "https://updates.example.test/LumenweaverUpdate.zip",
                        "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"};
}

lw::SignedUpdateManifestEnvelope envelopeFor(const std::string& payload) {
  return {lw::Base64::encode(payload),
          lw::Base64::encode(lw::fuzz::testPrivateKey().sign(payload))};
}

std::string escapeSolidi(const std::string& text) {
  std::string escaped;
  for (char c : text) escaped += c == '/' ? std::string("\\/") : std::string(1, c);
  return escaped;
}

std::string joinArguments(const std::vector<std::string>& arguments) {
  std::string joined;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    if (i > 0) joined += '\0';
    joined += arguments[i];
  }
  return joined;
}

// The same property list in binary form, written by libplist.
std::string binaryFromXml(const std::string& xml) {
  plist_t root = nullptr;
  plist_from_xml(xml.data(), static_cast<std::uint32_t>(xml.size()), &root);
  if (root == nullptr) throw std::runtime_error("seed property list does not parse");
  char* bytes = nullptr;
  std::uint32_t length = 0;
  plist_to_bin(root, &bytes, &length);
  plist_free(root);
  std::string out(bytes, length);
  plist_to_bin_free(bytes);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: make_seeds CORPUS_DIRECTORY\n";
    return 2;
  }
  root = argv[1];

  // Manifests that verify (newer, not newer, with the lenient spellings the rules
  // allow) and manifests that each break one content rule.
  std::vector<std::pair<std::string, UpdateManifest>> accepted, refused;
  accepted.emplace_back("newer", sample());
  {
    UpdateManifest m = sample();
    m.version = "1.5.0-beta.2+exp.sha.5114f85";
    m.build = 3;
    m.minimumSystemVersion = "12.7.6";
    m.artifactURL = "HTTPS://Updates.Example.Test:8443/beta/LumenweaverUpdate.ZIP?channel=beta";
    accepted.emplace_back("prerelease-query", m);
  }
  {
    UpdateManifest m = sample();
    m.version = "1.4.0";
    m.build = 120;
    accepted.emplace_back("same-build", m);
  }
  auto breaking = [&](const std::string& name, auto change) {
    UpdateManifest m = sample();
    change(m);
    refused.emplace_back(name, m);
  };
  breaking("schema-2", [](UpdateManifest& m) { m.schemaVersion = 2; });
  breaking("other-app", [](UpdateManifest& m) { m.appIdentifier = "com.lumenweaver.Desktop"; });
  breaking("version-1.2", [](UpdateManifest& m) { m.version = "1.2"; });
  breaking("build-0", [](UpdateManifest& m) { m.build = 0; });
  breaking("system-13", [](UpdateManifest& m) { m.minimumSystemVersion = "13"; });
  breaking("http", [](UpdateManifest& m) { m.artifactURL = "http://updates.example.test/a.zip"; });
  breaking("user-fragment", [](UpdateManifest& m) {
    m.artifactURL = "https://user:pw@updates.example.test/a.zip#part";
  });
  breaking("tar-gz", [](UpdateManifest& m) { m.artifactURL = "https://h.example/a.tar.gz"; });
  breaking("upper-hash", [](UpdateManifest& m) {
    m.artifactSHA256 = "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD";
  });

  for (const auto& [name, manifest] : accepted) {
    const std::string payload = lw::CanonicalUpdateManifest::encode(manifest);
    const auto envelope = envelopeFor(payload);
    write("verify_envelope", name, lw::CanonicalSignedEnvelope::encode(envelope));
    write("verify_signed_payload", name, payload);
    write("canonical_decode", "manifest-" + name, payload);
  }
  for (const auto& [name, manifest] : refused)
    write("verify_signed_payload", name, lw::CanonicalUpdateManifest::encode(manifest));

  {
    // The lenient envelope spellings: whitespace, reversed members, an extra member,
    // escaped solidi in the base64 text; and a broken signature.
    const std::string payload = lw::CanonicalUpdateManifest::encode(sample());
    const auto envelope = envelopeFor(payload);
    write("verify_envelope", "lenient",
          "{\n  \"signature\" : \"" + escapeSolidi(envelope.signature) +
              "\",\n  \"note\": [1, {}],\n"
              "  \"payload\" : \"" +
              escapeSolidi(envelope.payload) + "\"\n}\n");
    auto tampered = envelope;
    tampered.signature[10] = tampered.signature[10] == 'A' ? 'B' : 'A';
    write("verify_envelope", "bad-signature", lw::CanonicalSignedEnvelope::encode(tampered));
    write("verify_envelope", "array", "[]");

    // Signed but not canonical: sorted, yet indented.
    lw::JsonObject object = lw::JsonObject::parse(payload);
    write("verify_signed_payload", "indented", object.dump(1));
    write("canonical_decode", "manifest-indented", object.dump(1));
  }

  {
    lw::StagedUpdateReceipt receipt{
        1, "2.4.0", 317, "LumenweaverUpdate.zip", sample().artifactSHA256, "", ""};
    const auto envelope = envelopeFor(lw::CanonicalUpdateManifest::encode(sample()));
    receipt.manifestPayload = envelope.payload;
    receipt.manifestSignature = envelope.signature;
    write("canonical_decode", "receipt", receipt.canonicalBytes());
    lw::JsonObject lenient = lw::JsonObject::parse(receipt.canonicalBytes());
    lenient["extra"] = "\xc3\xa9\t\x7f";
    write("canonical_decode", "receipt-lenient", lenient.dump(2));
    write("canonical_decode", "result-record",
          "{\"build\":7,\"completedAt\":1712345678.25,\"message\":\"a\\/b\\u00e9\","
          "\"succeeded\":true,\"version\":null}");
  }

  write("semantic_version", "precedence",
        "1.0.0-alpha\n1.0.0-alpha.1\n1.0.0-alpha.beta\n1.0.0-beta\n1.0.0-beta.2\n"
        "1.0.0-beta.11\n1.0.0-rc.1\n1.0.0\n2.0.0-rc.1+build.5\n1.9.9");
  write("semantic_version", "edges",
        "1.0.0-100000000000000000000\n1.0.0-99999999999999999999\n1.0.0-9223372036854775807\n"
        "1.0.0+a\n1.0.0+b\n1.2.3-0a\n1.2.3+001\n1.2.3-alpha-beta\n1.0.0-A\n1.0.0-a\n1.0.0-1\n"
        "9223372036854775807.0.0\n9223372036854775808.0.0\n1.2.3-01\nv1.2.3");
  write("semantic_version", "system",
        "13.0\n13.0.1\n013.00.01\n13\n13.0.1.2\n13..1\n-1.0\n9223372036854775807.1\n12.7.6");

  // Seals as the signing tool writes them.
  const std::string digest = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  write("seal_document", "release",
        lw::CodeResources::encode({{{"Contents/Info.plist", digest},
                                    {"Contents/MacOS/Lumenweaver", std::string(64, '0')},
                                    {"Contents/Resources/en.lproj/Localizable.strings", digest}},
                                   "com.lumenweaver.desktop"}));
  write("seal_document", "escapes",
        lw::CodeResources::encode({{{"Contents/Resources/a \"b\" \\ \u00e9", digest}}, "id\t"}));
  write("seal_document", "empty", lw::CodeResources::encode({{}, ""}));

  // The installer's requirement and every clause form.
  write("requirement_text", "developer-id",
        "anchor apple generic and identifier \"com.lumenweaver.desktop\" and certificate "
        "1[field.1.2.840.113635.100.6.2.6] exists and certificate "
        "leaf[field.1.2.840.113635.100.6.1.13] exists and certificate leaf[subject.OU] = "
        "\"TEAMID1234\"");
  write("requirement_text", "slots", "certificate root[subject.OU] = \"\" and certificate 0[field.2.5.29.19] exists");
  write("requirement_text", "near-miss", "anchor apple generic and identifier 'x'");

  // Mach-O headers: thin in both byte orders and universal with either table.
  auto bigEndian = [](std::initializer_list<std::uint32_t> words) {
    std::string bytes;
    for (std::uint32_t w : words)
      for (int shift = 24; shift >= 0; shift -= 8) bytes += static_cast<char>(w >> shift & 0xff);
    return bytes;
  };
  auto littleEndian = [](std::initializer_list<std::uint32_t> words) {
    std::string bytes;
    for (std::uint32_t w : words)
      for (int shift = 0; shift <= 24; shift += 8) bytes += static_cast<char>(w >> shift & 0xff);
    return bytes;
  };
  write("mach_o_header", "thin-x86_64", littleEndian({0xfeedfacf, 0x01000007, 3, 2, 0, 0, 0, 0}));
  write("mach_o_header", "thin-i386-big", bigEndian({0xfeedface, 7, 3, 2, 0, 0, 0}));
  // Each slice of a universal file is a thin file of the entry's CPU.
  std::string universal = bigEndian({0xcafebabe, 2, 0x01000007, 3, 64, 32, 0, 0x0100000c, 0, 96, 32, 0});
  universal.resize(64, '\0');
  universal += littleEndian({0xfeedfacf, 0x01000007, 3, 2, 0, 0, 0, 0});
  universal += littleEndian({0xfeedfacf, 0x0100000c, 0, 2, 0, 0, 0, 0});
  write("mach_o_header", "universal", universal);
  std::string wide = bigEndian({0xcafebabf, 1, 0x0100000c, 0x80000002, 0, 80, 0, 32, 0, 0});
  wide.resize(80, '\0');
  wide += bigEndian({0xfeedfacf, 0x0100000c, 0x80000002, 2, 0, 0, 0, 0});
  write("mach_o_header", "universal-64", wide);

  // Every padding length, and bytes whose text holds "+" and "/".
  int index = 0;
  for (const std::string& bytes :
       {std::string(), std::string("f"), std::string("fo"), std::string("foo"),
        std::string("\xfb\xff\xbf", 3), lw::fuzz::testPublicKey(),
        lw::fuzz::testPrivateKey().sign("abc")})
    write("base64", std::to_string(index++) + "-length-" + std::to_string(bytes.size()),
          lw::Base64::encode(bytes));

  const std::string key(lw::fuzz::testPublicKeyBase64);
  write(
      "command_line", "check-and-stage",
      joinArguments({"check-and-stage", "--feed-url", "https://updates.example.test/feed.json",
                     "--public-key", key, "--app-identifier", "com.lumenweaver.desktop",
                     "--current-version", "1.4.0", "--current-build", "120", "--staging-directory",
                     "/var/tmp/./Staging/", "--feed-url", "https://mirror.example.test/feed.json"}));
  write("command_line", "sign-manifest",
        joinArguments({"sign-manifest", "--private-key-file", "/keys/old/../release.key",
                       "--app-identifier", "com.lumenweaver.desktop", "--version", "2.4.0",
                       "--build", "+0317", "--minimum-system-version", "13.0", "--artifact-url",
                       "https://updates.example.test/LumenweaverUpdate.zip", "--artifact-file",
                       "/release/LumenweaverUpdate.zip", "--output", "/release//manifest.json"}));
  write("command_line", "prepare-install",
        joinArguments({"prepare-install", "--public-key", key, "--app-identifier",
                       "com.lumenweaver.desktop", "--current-version", "1.4.0", "--current-build",
                       "9223372036854775807", "--staged-directory", "/s/2.4.0-317-UUID",
                       "--installed-app", "/Applications/link/../Lumenweaver.app"}));
  write("command_line", "apply-install",
        joinArguments({"apply-install", "--public-key", key, "--app-identifier",
                       "com.lumenweaver.desktop", "--current-version", "1.4.0", "--current-build",
                       "120", "--staged-directory", "/s/./2.4.0-317-U/", "--preparation-directory",
                       "/s/2.4.0-317-U/x/../InstallPreparation-U", "--installed-app",
                       "/Applications/./Lumenweaver.app/", "--parent-pid", "2", "--result-file",
                       "//s/last-install-result.json"}));

  // The zip lister's two listings as it prints them: names one per line, and the long
  // listing with Unix, VMS and DOS attribute columns, header and trailer lines.
  write("archive_listings", "names",
        "Lumenweaver.app/\nLumenweaver.app/Contents/\nLumenweaver.app/Contents/Info.plist\n"
        "Lumenweaver.app/Contents/MacOS/Lumenweaver\n"
        "Lumenweaver.app/Contents/Resources/R\u00e9sum\u00e9 \u65e5\u672c.txt\n");
  write("archive_listings", "names-hostile",
        "Lumenweaver.app/\nLumenweaver.app/../x\n/Lumenweaver.app/a\nLumenweaver.app//\n"
        "Lumenweaver.app\\a\nOther.app/\n__MACOSX/._a\nLumenweaver.app/a^Ab\r\n");
  const std::string unixLine = "  2.0 unx        8 b-        8 stor 24-Jan-01 00:00 ";
  write("archive_listings", "long",
        "Archive:  /tmp/staged/LumenweaverUpdate.zip\n"
        "Zip file size: 1183 bytes, number of entries: 4\n"
        "drwxr-xr-x" + unixLine + "Lumenweaver.app/\n"
        "drwxr-xr-x" + unixLine + "Lumenweaver.app/Contents/\n"
        "-rw-r--r--" + unixLine + "Lumenweaver.app/Contents/Info.plist\n"
        "-rwxr-xr-x" + unixLine + "Lumenweaver.app/Contents/MacOS/Lumenweaver\n"
        "4 files, 31 bytes uncompressed, 31 bytes compressed:  0.0%\n");
  write("archive_listings", "long-hosts",
        "drwxr-xr-x" + unixLine + "Lumenweaver.app/\n"
        "RWED,RWED,RWED  vms       10 b-       10 stor 24-Jan-01 00:00 Lumenweaver.app/vms\n"
        "-rw-a--     2.0 fat        1 b-        1 stor 24-Jan-01 00:00 Lumenweaver.app/win.txt\n");
  write("archive_listings", "long-link",
        "lrwxrwxrwx" + unixLine + "Lumenweaver.app/Contents/link\n");
  write("archive_listings", "long-split-name",
        "-rw-r--r--" + unixLine + "Lumenweaver.app/a\u2028lrwxrwxrwx\u0085b\n");

  // An application's Info.plist with every kind of value, as XML and as binary.
  const std::string info =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
      "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<plist version=\"1.0\">\n<dict>\n"
      "\t<key>CFBundleIdentifier</key>\n\t<string>com.lumenweaver.desktop</string>\n"
      "\t<key>CFBundleShortVersionString</key>\n\t<string>2.4.0</string>\n"
      "\t<key>CFBundleVersion</key>\n\t<integer>-317</integer>\n"
      "\t<key>CFBundlePackageType</key>\n\t<string>APPL</string>\n"
      "\t<key>CFBundleExecutable</key>\n\t<string>Lumenweaver</string>\n"
      "\t<key>LSMinimumSystemVersion</key>\n\t<string>13.0</string>\n"
      "\t<key>Large</key>\n\t<integer>18446744073709551615</integer>\n"
      "\t<key>Flag</key>\n\t<true/>\n"
      "\t<key>Name \xc3\xa9</key>\n\t<string>Lumenweaver &amp; \xe2\x82\xac</string>\n"
      "\t<key>Types</key>\n\t<array><dict><key>Name</key><string>APPL</string></dict>"
      "<real>1.5</real><date>2024-01-01T00:00:00Z</date><data>AAEC</data></array>\n"
      "</dict>\n</plist>\n";
  write("property_list", "info-xml", info);
  write("property_list", "info-binary", binaryFromXml(info));
  return 0;
}
