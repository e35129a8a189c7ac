#pragma once
// The code requirement language of the code-signing stand-in, exactly this and no
// more: one or more clauses joined by " and " (single spaces), each one of
//
//   anchor apple generic
//   identifier "<text>"
//   certificate <slot>[field.<oid>] exists
//   certificate <slot>[subject.OU] = "<text>"
//
// where <text> is UTF-8 without '"' and without control characters (U+0000-U+001F,
// U+007F-U+009F), <slot> is "leaf", "root" or a decimal index into the chain (0 is the
// leaf; no leading zeros, at most nine digits), and <oid> is a dotted object
// identifier in its canonical numeric form. Internal to platform/.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/openssl_handles.h"

namespace lw {

struct CertificateSlot {
  enum class Kind { index, leaf, root };
  Kind kind = Kind::leaf;
  std::size_t index = 0;  // for Kind::index
  bool operator==(const CertificateSlot&) const = default;
};

struct RequirementClause {
  enum class Kind { anchorAppleGeneric, identifier, certificateField, certificateUnit };
  Kind kind = Kind::anchorAppleGeneric;
  CertificateSlot certificate;  // for the certificate clauses
  std::string text;             // the identifier, the OID or the organisational unit
  bool operator==(const RequirementClause&) const = default;
};

namespace RequirementLanguage {

// The clauses of text; no value for any text outside the language.
std::optional<std::vector<RequirementClause>> compile(std::string_view text);

// The one spelling of clauses (compile(write(c)) == c for every compiled c).
std::string write(const std::vector<RequirementClause>& clauses);

// Whether every clause holds for a seal with `identifier` whose signer chains, as
// `chain` (leaf first, root last), to a trusted root; chain is null when there is no
// such chain, and then every clause but `identifier` fails.
bool holds(const std::vector<RequirementClause>& clauses, std::string_view identifier,
           STACK_OF(X509) * chain);

}  // namespace RequirementLanguage
}  // namespace lw
