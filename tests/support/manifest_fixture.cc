#include "support/manifest_fixture.h"

#include <openssl/evp.h>

#include <memory>
#include <stdexcept>

namespace lw::test {

std::string fromHex(std::string_view hex) {
  std::string bytes;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    bytes.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return bytes;
}

namespace {

TestSigningKey makeKey(std::string_view seedHex, std::string_view publicKeyHex) {
  TestSigningKey key;
  key.seed = fromHex(seedHex);
  key.seedBase64 = base64Of(key.seed);
  key.publicKey = fromHex(publicKeyHex);
  key.publicKeyBase64 = base64Of(key.publicKey);
  return key;
}

}  // namespace

const TestSigningKey& testSigningKey() {
  static const TestSigningKey key =
      makeKey("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
              "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  return key;
}

const TestSigningKey& otherSigningKey() {
  static const TestSigningKey key =
      makeKey("4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
              "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c");
  return key;
}

UpdateManifest sampleManifest() {
  UpdateManifest manifest;
  manifest.schemaVersion = 1;
  manifest.appIdentifier = appIdentifier;
  manifest.version = std::string(sampleVersion);
  manifest.build = sampleBuild;
  manifest.minimumSystemVersion = "13.0";
  manifest.artifactURL = "https://updates.example.test/LumenweaverUpdate.zip";
  manifest.artifactSHA256 = std::string(sampleArtifactSHA256);
  return manifest;
}

std::string base64Of(std::string_view bytes) {
  std::string text(4 * ((bytes.size() + 2) / 3), '\0');
  int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()),
                                static_cast<int>(bytes.size()));
  text.resize(static_cast<std::size_t>(written));
  return text;
}

std::string signBytes(std::string_view message, const TestSigningKey& key) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> privateKey(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr,
                                   reinterpret_cast<const unsigned char*>(key.seed.data()),
                                   key.seed.size()),
      EVP_PKEY_free);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(),
                                                                   EVP_MD_CTX_free);
  std::string signature(64, '\0');
  std::size_t length = signature.size();
  if (!privateKey || !context ||
      EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, privateKey.get()) != 1 ||
      EVP_DigestSign(context.get(), reinterpret_cast<unsigned char*>(signature.data()), &length,
                     reinterpret_cast<const unsigned char*>(message.data()),
                     message.size()) != 1 ||
      length != 64)
    throw std::runtime_error("test signing failed");
  return signature;
}

std::string signedEnvelopeForPayload(std::string payloadBytes, const TestSigningKey& key) {
  // Base64 text needs no JSON escaping, so the canonical envelope is plain concatenation.
  return "{\"payload\":\"" + base64Of(payloadBytes) + "\",\"signature\":\"" +
         base64Of(signBytes(payloadBytes, key)) + "\"}";
}

std::string signedEnvelope(const UpdateManifest& manifest, const TestSigningKey& key) {
  return signedEnvelopeForPayload(CanonicalUpdateManifest::encode(manifest), key);
}

}  // namespace lw::test
