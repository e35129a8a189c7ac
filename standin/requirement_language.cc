#include "standin/requirement_language.h"

#include "base/utf8.h"
#include "standin/certificates.h"

namespace lw::RequirementLanguage {
namespace {

constexpr std::size_t maximumIndexDigits = 9;
constexpr std::size_t maximumOidLength = 256;

// Strict UTF-8 without '"' and without C0, DEL or C1 control characters.
bool isRequirementText(std::string_view text) {
  for (std::size_t position = 0; position < text.size();) {
    const std::optional<char32_t> c = UTF8::nextCodePoint(text, position);
    if (!c || *c < 0x20 || (*c >= 0x7f && *c <= 0x9f) || *c == '"') return false;
  }
  return true;
}

bool isDecimal(std::string_view digits) {
  if (digits.empty()) return false;
  for (char c : digits)
    if (c < '0' || c > '9') return false;
  return digits.size() == 1 || digits.front() != '0';
}

// Dotted numeric form, as OpenSSL itself writes it back (so there is one spelling).
bool isObjectIdentifier(std::string_view text) {
  if (text.empty() || text.size() > maximumOidLength) return false;
  std::size_t arcs = 0;
  for (std::size_t start = 0;;) {
    const std::size_t end = text.find('.', start);
    if (!isDecimal(text.substr(start, end == std::string_view::npos ? end : end - start)))
      return false;
    ++arcs;
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  if (arcs < 2) return false;
  const std::string dotted(text);
  openssl::ErrorQueueGuard clearErrors;
  openssl::ObjectIdentifier object = openssl::objectIdentifier(dotted);
  if (!object) return false;
  char written[maximumOidLength + 1];
  const int length = OBJ_obj2txt(written, sizeof written, object.get(), 1);
  return length > 0 && static_cast<std::size_t>(length) < sizeof written &&
         dotted == std::string_view(written, static_cast<std::size_t>(length));
}

// A cursor over the requirement text; every step consumes exactly what it accepts.
class Reader {
 public:
  explicit Reader(std::string_view text) : rest_(text) {}
  bool atEnd() const { return rest_.empty(); }
  bool take(std::string_view literal) {
    if (!rest_.starts_with(literal)) return false;
    rest_.remove_prefix(literal.size());
    return true;
  }
  // Everything up to (not including) `stop`, which is consumed too.
  std::optional<std::string_view> takeUntil(char stop) {
    const std::size_t end = rest_.find(stop);
    if (end == std::string_view::npos) return std::nullopt;
    std::string_view taken = rest_.substr(0, end);
    rest_.remove_prefix(end + 1);
    return taken;
  }

 private:
  std::string_view rest_;
};

std::optional<CertificateSlot> slotOf(std::string_view text) {
  if (text == "leaf") return CertificateSlot{CertificateSlot::Kind::leaf, 0};
  if (text == "root") return CertificateSlot{CertificateSlot::Kind::root, 0};
  if (!isDecimal(text) || text.size() > maximumIndexDigits) return std::nullopt;
  std::size_t index = 0;
  for (char c : text) index = index * 10 + static_cast<std::size_t>(c - '0');
  return CertificateSlot{CertificateSlot::Kind::index, index};
}

std::optional<RequirementClause> readClause(Reader& reader) {
  using Kind = RequirementClause::Kind;
  if (reader.take("anchor apple generic")) return RequirementClause{Kind::anchorAppleGeneric, {}, {}};
  if (reader.take("identifier \"")) {
    auto text = reader.takeUntil('"');
    if (!text || !isRequirementText(*text)) return std::nullopt;
    return RequirementClause{Kind::identifier, {}, std::string(*text)};
  }
  if (!reader.take("certificate ")) return std::nullopt;
  auto slotText = reader.takeUntil('[');
  if (!slotText) return std::nullopt;
  auto slot = slotOf(*slotText);
  if (!slot) return std::nullopt;
  if (reader.take("field.")) {
    auto oid = reader.takeUntil(']');
    if (!oid || !isObjectIdentifier(*oid) || !reader.take(" exists")) return std::nullopt;
    return RequirementClause{Kind::certificateField, *slot, std::string(*oid)};
  }
  if (!reader.take("subject.OU] = \"")) return std::nullopt;
  auto unit = reader.takeUntil('"');
  if (!unit || !isRequirementText(*unit)) return std::nullopt;
  return RequirementClause{Kind::certificateUnit, *slot, std::string(*unit)};
}

std::string slotText(const CertificateSlot& slot) {
  switch (slot.kind) {
    case CertificateSlot::Kind::leaf: return "leaf";
    case CertificateSlot::Kind::root: return "root";
    case CertificateSlot::Kind::index: break;
  }
  return std::to_string(slot.index);
}

X509* certificateAt(STACK_OF(X509) * chain, const CertificateSlot& slot) {
  const int count = sk_X509_num(chain);
  if (count <= 0) return nullptr;
  switch (slot.kind) {
    case CertificateSlot::Kind::leaf: return sk_X509_value(chain, 0);
    case CertificateSlot::Kind::root: return sk_X509_value(chain, count - 1);
    case CertificateSlot::Kind::index: break;
  }
  if (slot.index >= static_cast<std::size_t>(count)) return nullptr;
  return sk_X509_value(chain, static_cast<int>(slot.index));
}

bool clauseHolds(const RequirementClause& clause, std::string_view identifier,
                 STACK_OF(X509) * chain) {
  using Kind = RequirementClause::Kind;
  if (clause.kind == Kind::identifier) return clause.text == identifier;
  if (chain == nullptr) return false;
  if (clause.kind == Kind::anchorAppleGeneric) return true;
  X509* certificate = certificateAt(chain, clause.certificate);
  if (certificate == nullptr) return false;
  if (clause.kind == Kind::certificateField) {
    openssl::ErrorQueueGuard clearErrors;
    openssl::ObjectIdentifier oid = openssl::objectIdentifier(clause.text);
    return oid && Certificates::hasExtension(certificate, oid.get());
  }
  std::optional<std::string> unit = Certificates::firstOrganizationalUnit(certificate);
  return unit && *unit == clause.text;
}

}  // namespace

std::optional<std::vector<RequirementClause>> compile(std::string_view text) {
  Reader reader(text);
  std::vector<RequirementClause> clauses;
  do {
    std::optional<RequirementClause> clause = readClause(reader);
    if (!clause) return std::nullopt;
    clauses.push_back(std::move(*clause));
    if (reader.atEnd()) return clauses;
  } while (reader.take(" and "));
  return std::nullopt;
}

std::string write(const std::vector<RequirementClause>& clauses) {
  std::string text;
  for (const RequirementClause& clause : clauses) {
    if (!text.empty()) text += " and ";
    switch (clause.kind) {
      case RequirementClause::Kind::anchorAppleGeneric:
        text += "anchor apple generic";
        break;
      case RequirementClause::Kind::identifier:
        text += "identifier \"" + clause.text + "\"";
        break;
      case RequirementClause::Kind::certificateField:
        text += "certificate " + slotText(clause.certificate) + "[field." + clause.text +
                "] exists";
        break;
      case RequirementClause::Kind::certificateUnit:
        text += "certificate " + slotText(clause.certificate) + "[subject.OU] = \"" +
                clause.text + "\"";
        break;
    }
  }
  return text;
}

bool holds(const std::vector<RequirementClause>& clauses, std::string_view identifier,
           STACK_OF(X509) * chain) {
  if (clauses.empty()) return false;
  for (const RequirementClause& clause : clauses)
    if (!clauseHolds(clause, identifier, chain)) return false;
  return true;
}

}  // namespace lw::RequirementLanguage
