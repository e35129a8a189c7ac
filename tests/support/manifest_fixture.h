#pragma once
// Signed manifests for tests: two fixed Ed25519 key pairs and helpers that sign with
// them. Signing and base64 here use OpenSSL directly, not the program's own Ed25519 and
// Base64 code, so a test of that code does not check it against itself.

#include <cstdint>
#include <string>
#include <string_view>

#include "security/update_manifest.h"
#include "support/test_identity.h"

namespace lw::test {

struct TestSigningKey {
  std::string seed;             // the 32-byte RFC 8032 private key
  std::string seedBase64;       // the same in base64 (44 characters), as a key file may hold it
  std::string publicKey;        // the 32-byte raw public key
  std::string publicKeyBase64;  // the form the verifier takes
};

// RFC 8032 section 7.1, TEST 1: the key every helper below signs with by default.
const TestSigningKey& testSigningKey();
// RFC 8032 section 7.1, TEST 2: a valid key that is not the test key, for wrong-key cases.
const TestSigningKey& otherSigningKey();

// Values of sampleManifest(), for the caller arguments of verify().
inline constexpr std::string_view sampleVersion = "2.4.0";
inline constexpr std::int64_t sampleBuild = 317;
// SHA-256 of the three bytes "abc".
inline constexpr std::string_view sampleArtifactSHA256 =
    "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

// A manifest that passes every check: schema 1, the sample identifier, version and
// build, minimum system 13.0, https://updates.example.test/LumenweaverUpdate.zip.
UpdateManifest sampleManifest();

// The bytes that pairs of hexadecimal digits spell.
std::string fromHex(std::string_view hex);

// Standard base64 with padding and no line breaks.
std::string base64Of(std::string_view bytes);
// The 64-byte Ed25519 signature of message.
std::string signBytes(std::string_view message, const TestSigningKey& key = testSigningKey());

// The canonical envelope {"payload":...,"signature":...} for these exact payload bytes,
// signed with key; the bytes need not be a manifest, or canonical.
std::string signedEnvelopeForPayload(std::string payloadBytes,
                                     const TestSigningKey& key = testSigningKey());
// The same for the canonical bytes of manifest.
std::string signedEnvelope(const UpdateManifest& manifest,
                           const TestSigningKey& key = testSigningKey());

}  // namespace lw::test
