// The requirement compiler accepts exactly its language, and evaluates each clause
// against the chain it is given.

#include "standin/requirement_language.h"

#include <gtest/gtest.h>

#include "support/code_signing_fixture.h"

namespace lw {
namespace {

TEST(RequirementLanguage, AcceptsEveryClauseFormAndWritesItBackUnchanged) {
  const char* accepted[] = {
      "anchor apple generic",
      "identifier \"com.lumenweaver.desktop\"",
      "identifier \"\"",
      "identifier \"a and b\"",
      "identifier \"Lümenwéaver ✓ 𝄞\"",
      "certificate leaf[field.1.2.840.113635.100.6.1.13] exists",
      "certificate root[field.2.5.29.19] exists",
      "certificate 0[field.0.0] exists",
      "certificate 1[field.1.2.840.113635.100.6.2.6] exists",
      "certificate 123456789[field.2.999.12345678901234567890] exists",
      "certificate leaf[subject.OU] = \"TEAMID1234\"",
      "certificate 2[subject.OU] = \"\"",
      "anchor apple generic and identifier \"com.lumenweaver.desktop\" and certificate "
      "1[field.1.2.840.113635.100.6.2.6] exists and certificate "
      "leaf[field.1.2.840.113635.100.6.1.13] exists and certificate leaf[subject.OU] = "
      "\"TEAMID1234\"",
      "anchor apple generic and anchor apple generic",
  };
  for (const char* text : accepted) {
    SCOPED_TRACE(text);
    auto clauses = RequirementLanguage::compile(text);
    ASSERT_TRUE(clauses.has_value());
    EXPECT_EQ(RequirementLanguage::write(*clauses), text);
  }
  auto clauses = RequirementLanguage::compile("certificate 7[subject.OU] = \"X\" and identifier \"Y\"");
  ASSERT_TRUE(clauses);
  using Kind = RequirementClause::Kind;
  EXPECT_EQ(*clauses, (std::vector<RequirementClause>{
                          {Kind::certificateUnit, {CertificateSlot::Kind::index, 7}, "X"},
                          {Kind::identifier, {}, "Y"}}));
}

TEST(RequirementLanguage, RefusesNearMisses) {
  const std::string refused[] = {
      "",
      " ",
      "anchor apple",
      "anchor apple generic ",
      " anchor apple generic",
      "anchor  apple generic",
      "Anchor apple generic",
      "anchor apple generic and",
      "anchor apple generic and ",
      "anchor apple generic  and identifier \"x\"",
      "anchor apple generic AND identifier \"x\"",
      "anchor apple generic or identifier \"x\"",
      "anchor apple generic\tand identifier \"x\"",
      "(anchor apple generic)",
      "anchor apple",
      "identifier x",
      "identifier \"x",
      "identifier \"x\"\"",
      "identifier 'x'",
      "identifier  \"x\"",
      "identifier = \"x\"",
      "identifier \"x\ny\"",
      "identifier \"x\ty\"",
      std::string("identifier \"x") + '\0' + "\"",
      "identifier \"x\x7f\"",
      "identifier \"x\xc2\x85\"",   // NEL, a C1 control
      "identifier \"\xc3\"",        // truncated UTF-8
      "identifier \"\xc0\xaf\"",    // overlong
      "identifier \"\xed\xa0\x80\"",  // surrogate
      "certificate leaf[field.1.2.3]",
      "certificate leaf[field.1.2.3] exist",
      "certificate leaf[field.1.2.3] exists ",
      "certificate leaf [field.1.2.3] exists",
      "certificate Leaf[field.1.2.3] exists",
      "certificate anchor[field.1.2.3] exists",
      "certificate -1[field.1.2.3] exists",
      "certificate +1[field.1.2.3] exists",
      "certificate 01[field.1.2.3] exists",
      "certificate 1234567890[field.1.2.3] exists",
      "certificate [field.1.2.3] exists",
      "certificate leaf[field.] exists",
      "certificate leaf[field.1] exists",
      "certificate leaf[field.1.] exists",
      "certificate leaf[field..1.2] exists",
      "certificate leaf[field.1..2] exists",
      "certificate leaf[field.01.2] exists",
      "certificate leaf[field.1.02] exists",
      "certificate leaf[field.3.1] exists",
      "certificate leaf[field.1.40] exists",
      "certificate leaf[field.basicConstraints] exists",
      "certificate leaf[field.2.5.29.19 ] exists",
      "certificate leaf[field.1.2.3] = \"x\"",
      "certificate leaf[subject.OU] exists",
      "certificate leaf[subject.OU] = x",
      "certificate leaf[subject.OU]= \"x\"",
      "certificate leaf[subject.OU] =\"x\"",
      "certificate leaf[subject.OU] == \"x\"",
      "certificate leaf[subject.CN] = \"x\"",
      "certificate leaf[subject.ou] = \"x\"",
      "certificate leaf[subject.OU] = \"x\" exists",
      "cdhash H\"0123\"",
      "info [CFBundleVersion] = \"1\"",
      "anchor apple generic and !identifier \"x\"",
  };
  for (const std::string& text : refused) {
    SCOPED_TRACE(testing::PrintToString(text));
    EXPECT_FALSE(RequirementLanguage::compile(text).has_value());
  }
}

TEST(RequirementLanguage, ClausesAreJudgedAgainstTheChainTheyAreGiven) {
  test::CodeSigningFixture signing;
  const test::SigningIdentity& identity = signing.identity();
  // leaf, intermediate, root: as chain building returns it.
  auto chain = openssl::CertificateStack(sk_X509_new_null());
  test::CertificateSpec rootSpec;
  rootSpec.commonName = "R";
  rootSpec.authority = true;
  auto root = test::MintedCertificate::mint(rootSpec, nullptr);
  for (X509* certificate : {identity.signer.certificate(), root.certificate()}) {
    X509_up_ref(certificate);
    sk_X509_push(chain.get(), certificate);
  }
  auto holds = [&](const std::string& text, STACK_OF(X509) * with) {
    auto clauses = RequirementLanguage::compile(text);
    EXPECT_TRUE(clauses) << text;
    return clauses && RequirementLanguage::holds(*clauses, "com.lumenweaver.desktop", with);
  };
  EXPECT_TRUE(holds("anchor apple generic", chain.get()));
  EXPECT_FALSE(holds("anchor apple generic", nullptr));
  EXPECT_TRUE(holds("identifier \"com.lumenweaver.desktop\"", nullptr));
  EXPECT_FALSE(holds("identifier \"com.lumenweaver.Desktop\"", chain.get()));
  EXPECT_FALSE(holds("identifier \"com.lumenweaver.desktop \"", chain.get()));
  EXPECT_TRUE(holds("certificate leaf[field.1.2.840.113635.100.6.1.13] exists", chain.get()));
  EXPECT_TRUE(holds("certificate 0[field.1.2.840.113635.100.6.1.13] exists", chain.get()));
  EXPECT_FALSE(holds("certificate root[field.1.2.840.113635.100.6.1.13] exists", chain.get()));
  EXPECT_FALSE(holds("certificate leaf[field.1.2.840.113635.100.6.1.13] exists", nullptr));
  EXPECT_TRUE(holds("certificate 1[field.2.5.29.19] exists", chain.get()));  // basicConstraints
  EXPECT_FALSE(holds("certificate 2[field.2.5.29.19] exists", chain.get()));  // past the root
  EXPECT_TRUE(holds("certificate leaf[subject.OU] = \"TEAMID1234\"", chain.get()));
  EXPECT_FALSE(holds("certificate leaf[subject.OU] = \"TEAMID123\"", chain.get()));
  EXPECT_FALSE(holds("certificate root[subject.OU] = \"\"", chain.get()));  // the root has none
  EXPECT_FALSE(holds("anchor apple generic and identifier \"other\"", chain.get()));
}

TEST(RequirementLanguage, TheFirstOrganisationalUnitIsTheTeam) {
  test::CertificateSpec spec;
  spec.commonName = "L";
  spec.organizationalUnits = {"FIRST", "SECOND"};
  auto twoUnits = test::MintedCertificate::mint(spec, nullptr);
  auto chain = openssl::CertificateStack(sk_X509_new_null());
  X509_up_ref(twoUnits.certificate());
  sk_X509_push(chain.get(), twoUnits.certificate());
  auto first = RequirementLanguage::compile("certificate leaf[subject.OU] = \"FIRST\"");
  auto second = RequirementLanguage::compile("certificate leaf[subject.OU] = \"SECOND\"");
  EXPECT_TRUE(RequirementLanguage::holds(*first, "", chain.get()));
  EXPECT_FALSE(RequirementLanguage::holds(*second, "", chain.get()));
}

}  // namespace
}  // namespace lw
