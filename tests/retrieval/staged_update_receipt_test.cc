#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "retrieval/staged_update_receipt.h"
#include "security/canonical_json.h"
#include "support/malformed_records.h"

namespace lw {
namespace {

StagedUpdateReceipt sampleReceipt() {
  StagedUpdateReceipt receipt;
  receipt.schemaVersion = 1;
  receipt.version = "2.4.0-beta.1";
  receipt.build = 317;
  receipt.artifactFileName = "LumenweaverUpdate.zip";
  receipt.artifactSHA256 = std::string(64, 'a');
  receipt.manifestPayload = "eyJh/+==";
  receipt.manifestSignature = "c2ln/w==";
  return receipt;
}

TEST(StagedUpdateReceipt, EncodesCanonicallyAndDecodesBack) {
  const StagedUpdateReceipt receipt = sampleReceipt();
  const std::string bytes = receipt.canonicalBytes();
  EXPECT_EQ(bytes, R"({"artifactFileName":"LumenweaverUpdate.zip","artifactSHA256":")" +
                       std::string(64, 'a') +
                       R"(","build":317,"manifestPayload":"eyJh/+==","manifestSignature":)"
                       R"("c2ln/w==","schemaVersion":1,"version":"2.4.0-beta.1"})");
  EXPECT_EQ(StagedUpdateReceipt::decode(bytes), receipt);
}

TEST(StagedUpdateReceipt, DecodesAnyMemberOrderAndIgnoresUnknownMembers) {
  const std::string bytes =
      "\n{ \"version\": \"2.4.0-beta.1\", \"extra\": [1, {\"x\": null}], \"schemaVersion\": 1,"
      " \"manifestSignature\": \"c2ln/w==\", \"build\": 317, \"artifactSHA256\": \"" +
      std::string(64, 'a') +
      "\", \"manifestPayload\": \"eyJh\\/+==\", \"artifactFileName\": "
      "\"LumenweaverUpdate.zip\" }\n";
  EXPECT_EQ(StagedUpdateReceipt::decode(bytes), sampleReceipt());
}

TEST(StagedUpdateReceipt, RefusesMissingMembersAndWrongKinds) {
  const JsonObject valid = JsonObject::parse(sampleReceipt().canonicalBytes());
  for (const auto& document : test::malformedVariants(valid)) {
    EXPECT_THROW(StagedUpdateReceipt::decode(document), JsonReadError) << document;
  }
}

}  // namespace
}  // namespace lw
