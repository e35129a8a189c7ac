// Ed25519, SHA-256 and strict base64 against the published test vectors, and the
// refusals the verifier relies on: a changed message, signature or key never verifies,
// and base64 text other than the encoder's own output never decodes.

#include <openssl/err.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "security/base64.h"
#include "security/ed25519.h"
#include "security/sha256.h"
#include "support/manifest_fixture.h"
#include "support/temp_directory.h"

namespace lw {
namespace {

using test::fromHex;

std::string toHex(std::string_view bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char byte : bytes) {
    hex.push_back(digits[byte >> 4]);
    hex.push_back(digits[byte & 0x0f]);
  }
  return hex;
}

// ---- Ed25519 ----

struct Rfc8032Vector {
  const char* name;
  const char* seed;
  const char* publicKey;
  std::string message;  // hex
  const char* signature;
};

// The 1023-byte message of RFC 8032 section 7.1, TEST 1024.
constexpr const char* test1024Message =
    "08b8b2b733424243760fe426a4b54908632110a66c2f6591eabd3345e3e4eb98"
    "fa6e264bf09efe12ee50f8f54e9f77b1e355f6c50544e23fb1433ddf73be84d8"
    "79de7c0046dc4996d9e773f4bc9efe5738829adb26c81b37c93a1b270b20329d"
    "658675fc6ea534e0810a4432826bf58c941efb65d57a338bbd2e26640f89ffbc"
    "1a858efcb8550ee3a5e1998bd177e93a7363c344fe6b199ee5d02e82d522c4fe"
    "ba15452f80288a821a579116ec6dad2b3b310da903401aa62100ab5d1a36553e"
    "06203b33890cc9b832f79ef80560ccb9a39ce767967ed628c6ad573cb116dbef"
    "efd75499da96bd68a8a97b928a8bbc103b6621fcde2beca1231d206be6cd9ec7"
    "aff6f6c94fcd7204ed3455c68c83f4a41da4af2b74ef5c53f1d8ac70bdcb7ed1"
    "85ce81bd84359d44254d95629e9855a94a7c1958d1f8ada5d0532ed8a5aa3fb2"
    "d17ba70eb6248e594e1a2297acbbb39d502f1a8c6eb6f1ce22b3de1a1f40cc24"
    "554119a831a9aad6079cad88425de6bde1a9187ebb6092cf67bf2b13fd65f270"
    "88d78b7e883c8759d2c4f5c65adb7553878ad575f9fad878e80a0c9ba63bcbcc"
    "2732e69485bbc9c90bfbd62481d9089beccf80cfe2df16a2cf65bd92dd597b07"
    "07e0917af48bbb75fed413d238f5555a7a569d80c3414a8d0859dc65a46128ba"
    "b27af87a71314f318c782b23ebfe808b82b0ce26401d2e22f04d83d1255dc51a"
    "ddd3b75a2b1ae0784504df543af8969be3ea7082ff7fc9888c144da2af58429e"
    "c96031dbcad3dad9af0dcbaaaf268cb8fcffead94f3c7ca495e056a9b47acdb7"
    "51fb73e666c6c655ade8297297d07ad1ba5e43f1bca32301651339e22904cc8c"
    "42f58c30c04aafdb038dda0847dd988dcda6f3bfd15c4b4c4525004aa06eeff8"
    "ca61783aacec57fb3d1f92b0fe2fd1a85f6724517b65e614ad6808d6f6ee34df"
    "f7310fdc82aebfd904b01e1dc54b2927094b2db68d6f903b68401adebf5a7e08"
    "d78ff4ef5d63653a65040cf9bfd4aca7984a74d37145986780fc0b16ac451649"
    "de6188a7dbdf191f64b5fc5e2ab47b57f7f7276cd419c17a3ca8e1b939ae49e4"
    "88acba6b965610b5480109c8b17b80e1b7b750dfc7598d5d5011fd2dcc5600a3"
    "2ef5b52a1ecc820e308aa342721aac0943bf6686b64b2579376504ccc493d97e"
    "6aed3fb0f9cd71a43dd497f01f17c0e2cb3797aa2a2f256656168e6c496afc5f"
    "b93246f6b1116398a346f1a641f3b041e989f7914f90cc2c7fff357876e506b5"
    "0d334ba77c225bc307ba537152f3f1610e4eafe595f6d9d90d11faa933a15ef1"
    "369546868a7f3a45a96768d40fd9d03412c091c6315cf4fde7cb68606937380d"
    "b2eaaa707b4c4185c32eddcdd306705e4dc1ffc872eeee475a64dfac86aba41c"
    "0618983f8741c5ef68d3a101e8a3b8cac60c905c15fc910840b94c00a0b9d0";

// RFC 8032 section 7.1 (Ed25519).
const Rfc8032Vector rfc8032Vectors[] = {
    {"TEST 1", "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
     "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e3"
     "9701cf9b46bd25bf5f0595bbe24655141438e7a100b"},
    {"TEST 2", "4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
     "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3"
     "613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
    {"TEST 3", "c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
     "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
     "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f"
     "760984dc6594a7c15e9716ed28dc027beceea1ec40a"},
    {"TEST 1024", "f5e5767cf153319517630f226876b86c8160cc583bc013744c6bf255f5cc0ee5",
     "278117fc144c72340f67d0f2316e8386ceffbf2b2428c9c51fef7c597f1d426e", test1024Message,
     "0aab4c900501b3e24d7cdf4663326a3a87df5e4843b2cbdb67cbf6e460fec350aa5371b1508f9f4528ece"
     "a23c436d94b5e8fcd4f681e30a6ac00a9704a188a03"},
    {"TEST SHA(abc)", "833fe62409237b9d62ec77587520911e9a759cec1d19755b7da901b96dca3d42",
     "ec172b93ad5e563bf4932c70e1245034c35467ef2efd4d64ebf819683467e2bf",
     "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3"
     "c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f",
     "dc2a4459e7369633a52b1bf277839a00201009a3efbf3ecb69bea2186c26b58909351fc9ac90b3ecfdfbc"
     "7c66431e0303dca179c138ac17ad9bef1177331a704"},
};

TEST(Ed25519Test, ReproducesTheRfc8032Vectors) {
  for (const Rfc8032Vector& vector : rfc8032Vectors) {
    SCOPED_TRACE(vector.name);
    const std::string message = fromHex(vector.message);
    auto privateKey = Ed25519::PrivateKey::fromSeed(fromHex(vector.seed));
    ASSERT_TRUE(privateKey);
    EXPECT_EQ(toHex(privateKey->publicKeyRaw()), vector.publicKey);
    EXPECT_EQ(toHex(privateKey->sign(message)), vector.signature);

    auto publicKey = Ed25519::PublicKey::fromRaw(fromHex(vector.publicKey));
    ASSERT_TRUE(publicKey);
    EXPECT_EQ(toHex(publicKey->raw()), vector.publicKey);
    EXPECT_TRUE(publicKey->isValidSignature(fromHex(vector.signature), message));
  }
  EXPECT_EQ(fromHex(test1024Message).size(), 1023u);
}

class Ed25519RoundTrip : public testing::Test {
 protected:
  const std::string message = "{\"appIdentifier\":\"com.example\",\"build\":317}";
  const Ed25519::PrivateKey privateKey =
      *Ed25519::PrivateKey::fromSeed(test::repeated('\x42', Ed25519::keyLength));
  const Ed25519::PublicKey publicKey = *Ed25519::PublicKey::fromRaw(privateKey.publicKeyRaw());
  const std::string signature = privateKey.sign(message);
};

TEST_F(Ed25519RoundTrip, AcceptsItsOwnSignatureAndRefusesAnyChangedByte) {
  ASSERT_EQ(signature.size(), Ed25519::signatureLength);
  EXPECT_TRUE(publicKey.isValidSignature(signature, message));

  for (std::size_t i = 0; i < signature.size(); ++i) {
    std::string changed = signature;
    changed[i] ^= 0x01;
    EXPECT_FALSE(publicKey.isValidSignature(changed, message)) << "signature byte " << i;
  }
  for (std::size_t i = 0; i < message.size(); ++i) {
    std::string changed = message;
    changed[i] ^= 0x20;
    EXPECT_FALSE(publicKey.isValidSignature(signature, changed)) << "message byte " << i;
  }
  EXPECT_FALSE(publicKey.isValidSignature(signature, message + " "));
  EXPECT_FALSE(publicKey.isValidSignature(signature, message.substr(1)));

  auto otherKey = Ed25519::PrivateKey::fromSeed(test::repeated('\x43', Ed25519::keyLength));
  auto otherPublic = Ed25519::PublicKey::fromRaw(otherKey->publicKeyRaw());
  EXPECT_FALSE(otherPublic->isValidSignature(signature, message));
}

// S and S + L are the same scalar; accepting both would make signatures malleable.
TEST_F(Ed25519RoundTrip, RefusesTheNonCanonicalTwinOfAValidSignature) {
  const std::string groupOrder =
      fromHex("edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010");
  std::string twin = signature;
  unsigned carry = 0;
  for (std::size_t i = 0; i < 32; ++i) {  // little-endian S += L
    unsigned sum = static_cast<unsigned char>(twin[32 + i]) +
                   static_cast<unsigned char>(groupOrder[i]) + carry;
    twin[32 + i] = static_cast<char>(sum & 0xff);
    carry = sum >> 8;
  }
  ASSERT_EQ(carry, 0u);
  EXPECT_FALSE(publicKey.isValidSignature(twin, message));
}

TEST_F(Ed25519RoundTrip, RefusesWrongLengthsWithoutThrowingOrLeavingLibraryErrors) {
  for (std::size_t length : {0, 31, 33, 64}) {
    SCOPED_TRACE(length);
    EXPECT_FALSE(Ed25519::PublicKey::fromRaw(test::repeated('\x01', length)));
    EXPECT_FALSE(Ed25519::PrivateKey::fromSeed(test::repeated('\x01', length)));
  }
  EXPECT_FALSE(publicKey.isValidSignature("", message));
  EXPECT_FALSE(publicKey.isValidSignature(signature.substr(0, 63), message));
  EXPECT_FALSE(publicKey.isValidSignature(signature + '\0', message));
  std::string changed = signature;
  changed[0] ^= 0x01;
  EXPECT_FALSE(publicKey.isValidSignature(changed, message));
  // Nothing is left on OpenSSL's queue for another part of the process to report.
  EXPECT_EQ(ERR_peek_error(), 0u);
}

// ---- SHA-256 ----

TEST(Sha256Test, MatchesTheFips180Vectors) {
  struct Case {
    std::string message;
    const char* digest;
  };
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(Sha256::hexOf(c.message), c.digest);
  }
}

TEST(Sha256Test, PiecesOfAnySizeGiveTheDigestOfTheWhole) {
  // One million 'a', fed in uneven pieces that straddle the 64-byte block boundaries.
  const std::string millionA = test::repeated('a', 1'000'000);
  Sha256 sha;
  std::size_t fed = 0;
  for (std::size_t piece = 0; fed < millionA.size(); piece = (piece * 7 + 13) % 1000) {
    const std::size_t count = std::min(piece, millionA.size() - fed);
    sha.update(millionA.data() + fed, count);  // includes empty pieces
    fed += count;
  }
  EXPECT_EQ(Sha256::hex(sha.finish()),
            "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
  EXPECT_EQ(Sha256::hexOf(millionA),
            "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

TEST(Sha256Test, FinishStartsAFreshMessage) {
  Sha256 sha;
  sha.update("abc");
  (void)sha.finish();
  EXPECT_EQ(Sha256::hex(sha.finish()),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

// ---- base64 ----

TEST(Base64Test, EncodesTheRfc4648VectorsAndDecodesThemBack) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},         {"f", "Zg=="},     {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
      {"\xfb\xff\xbf", "+/+/"},
  };
  for (const auto& [bytes, text] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(Base64::encode(bytes), text);
    EXPECT_EQ(Base64::decode(text), bytes);
  }
}

TEST(Base64Test, EveryLengthAndByteValueRoundTrips) {
  std::string bytes;
  for (int i = 0; i < 300; ++i) {
    bytes.push_back(static_cast<char>(i * 37));
    const std::string text = Base64::encode(bytes);
    EXPECT_EQ(text.size() % 4, 0u);
    ASSERT_EQ(Base64::decode(text), bytes) << "length " << bytes.size();
  }
}

TEST(Base64Test, RefusesEverythingButTheEncodersExactForm) {
  using namespace std::string_literals;
  const std::string refused[] = {
      "Zm9v\n",      // trailing line break
      "Zm9v\r\n",    // trailing CRLF
      "Zm9vYmFy\nZm9v",  // line break between quads
      " Zm9v",       // leading space
      "Zm 9v",       // inner space
      "Zm9v\t",      // tab
      "Zg",          // missing padding
      "Zg=",         // short padding
      "Zm8",         // missing padding
      "Zg===",       // extra padding
      "Zm9v====",    // a padding-only quad
      "====",        // padding alone
      "=",           "Z",
      "Zg==Zg==",    // padding inside the text
      "Zm=v",        // padding in the middle of a quad
      "Zh==",        // non-zero trailing bits after one byte
      "Zm9=",        // non-zero trailing bits after two bytes
      "Zm9v."s,      // character outside the alphabet
      "-_8=",        // URL-safe alphabet
      "Zm8\0"s,      // NUL in place of padding
      "Zm9v\0Zm9v"s.substr(0, 8),  // NUL inside the text
  };
  for (const std::string& text : refused) {
    SCOPED_TRACE(testing::PrintToString(text));
    EXPECT_EQ(Base64::decode(text), std::nullopt);
  }
}

}  // namespace
}  // namespace lw
