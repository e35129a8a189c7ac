#pragma once
// The properties of the code-signing stand-in's parsers, shared by the libFuzzer
// harnesses and the replay test: the seal document decoder, the requirement compiler
// and the Mach-O header reader of the architecture lister. Each check returns whether
// the input was accepted; a broken property throws PropertyViolation.
//
// Each property compares the code with an independent reading of the format, so that a
// garbage input that passes (or a valid one refused) is found, not only a crash.

#include <cstdint>
#include <regex>
#include <set>
#include <string>
#include <string_view>
#include <vector>
#include <utility>

#include <nlohmann/json.hpp>

#include "fuzz/fuzz_properties.h"
#include "standin/code_resources.h"
#include "standin/mach_o_architectures.h"
#include "standin/requirement_language.h"

namespace lw::fuzz {

// ---------------------------------------------------------------------------------
// Seal document: accepted exactly when a DOM reading finds the three members of the
// right kinds, valid paths and hashes, and the canonical writer spells the input.

inline bool referenceSealDocument(std::string_view bytes) {
  const nlohmann::json document = nlohmann::json::parse(bytes, nullptr, false);
  if (document.is_discarded() || !document.is_object() || document.size() != 3) return false;
  if (!document.contains("files") || !document["files"].is_object()) return false;
  if (!document.contains("identifier") || !document["identifier"].is_string()) return false;
  if (!document.contains("schemaVersion") || !document["schemaVersion"].is_number_unsigned() ||
      document["schemaVersion"].get<std::uint64_t>() != 1)
    return false;
  for (const auto& [path, hash] : document["files"].items()) {
    if (!hash.is_string()) return false;
    const std::string& digest = hash.get_ref<const std::string&>();
    if (digest.size() != 64 ||
        digest.find_first_not_of("0123456789abcdef") != std::string::npos)
      return false;
    // Components: not empty, ".", ".."; no NUL; not under Contents/_CodeSignature.
    if (path.empty() || path.find('\0') != std::string::npos) return false;
    std::string component;
    std::vector<std::string> components;
    for (char c : path + "/") {
      if (c != '/') {
        component += c;
        continue;
      }
      if (component.empty() || component == "." || component == "..") return false;
      components.push_back(component);
      component.clear();
    }
    if (components.size() >= 2 && components[0] == "Contents" && components[1] == "_CodeSignature")
      return false;
  }
  try {
    return document.dump() == bytes;  // one spelling; duplicates and order collapse here
  } catch (const nlohmann::json::exception&) {
    return false;
  }
}

inline bool checkSealDocument(std::string_view input) {
  const auto decoded = CodeResources::decode(input);
  const bool expected = referenceSealDocument(input);
  require(decoded.has_value() == expected, "seal decoder agrees with the reference reading");
  if (!decoded) return false;
  require(CodeResources::encode(*decoded) == input, "an accepted seal re-encodes to its bytes");
  for (std::size_t i = 1; i < decoded->files.size(); ++i)
    require(decoded->files[i - 1].first < decoded->files[i].first, "sealed paths strictly increase");
  return true;
}

// ---------------------------------------------------------------------------------
// Requirement text: the grammar as one regular expression over bytes, plus the rules a
// regular expression states badly (UTF-8 of the texts, length of an OID), checked apart.

inline bool isCleanRequirementText(const std::string& text) {
  // The JSON reader as the UTF-8 oracle: as a JSON string (backslashes escaped) the text
  // parses exactly when it is valid UTF-8 without C0 controls.
  std::string json = "\"";
  for (char c : text) json += c == '\\' ? std::string("\\\\") : std::string(1, c);
  if (nlohmann::json::parse(json + "\"", nullptr, false).is_discarded()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x20 || byte == 0x7f) return false;
    // C1 controls U+0080-U+009F are encoded as C2 80 ... C2 9F.
    if (byte == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9f)
      return false;
  }
  return true;
}

inline bool referenceRequirement(const std::string& text) {
  static const std::string quoted = R"x("([^"]*)")x";
  static const std::string slot = R"((leaf|root|0|[1-9][0-9]{0,8}))";
  static const std::string arc = R"((?:0|[1-9][0-9]*))";
  static const std::string oid = R"(((?:[01]\.(?:[0-9]|[1-3][0-9])|2\.)" + arc + R"()(?:\.)" +
                                 arc + R"()*))";
  static const std::string clause = "(?:anchor apple generic|identifier " + quoted +
                                    "|certificate " + slot + R"(\[field\.)" + oid +
                                    R"(\] exists|certificate )" + slot +
                                    R"(\[subject\.OU\] = )" + quoted + ")";
  static const std::regex single("^" + clause);
  // Clause by clause, so that every quoted text and OID can be looked at.
  std::string_view rest = text;
  while (true) {
    std::match_results<std::string_view::const_iterator> match;
    if (!std::regex_search(rest.begin(), rest.end(), match, single)) return false;
    for (int group : {1, 5})
      if (match[group].matched && !isCleanRequirementText(match[group].str())) return false;
    if (match[3].matched && match[3].length() > 256) return false;
    rest.remove_prefix(static_cast<std::size_t>(match.length(0)));
    if (rest.empty()) return true;
    if (!rest.starts_with(" and ")) return false;
    rest.remove_prefix(5);
  }
}

inline bool checkRequirementText(std::string_view input) {
  const auto clauses = RequirementLanguage::compile(input);
  if (input.size() <= regexOracleLimit) {
    require(clauses.has_value() == referenceRequirement(std::string(input)),
            "requirement compiler agrees with the grammar");
  }
  if (!clauses) return false;
  require(!clauses->empty(), "an accepted requirement has a clause");
  require(RequirementLanguage::write(*clauses) == input,
          "an accepted requirement writes back to its text");
  return true;
}

// ---------------------------------------------------------------------------------
// Mach-O headers: only the six magics can pass; a thin file names one slice, a
// universal one as many as its count; every name is one of the table's. An accepted
// universal file is read again here, entry by entry, and must explain every name: each
// slice inside the file after the table, aligned, apart from the others, holding a thin
// Mach-O header of the entry's CPU, and no CPU twice.

inline bool checkMachOHeader(std::string_view input) {
  const auto names = MachO::architectures(input);
  if (!names) return false;
  require(input.size() >= 8, "an accepted file has a header");
  auto byte = [&](std::uint64_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(input[i])); };
  auto big32 = [&](std::uint64_t at) {
    return byte(at) << 24 | byte(at + 1) << 16 | byte(at + 2) << 8 | byte(at + 3);
  };
  const std::uint32_t magic = big32(0);
  const std::set<std::uint32_t> thin = {0xfeedface, 0xfeedfacf, 0xcefaedfe, 0xcffaedfe};
  const bool universal = magic == 0xcafebabe || magic == 0xcafebabf;
  require(universal || thin.count(magic) == 1, "only Mach-O magics are accepted");
  const std::uint32_t count = big32(4);
  require(universal ? names->size() == count && count >= 1 && count <= MachO::maximumSlices
                    : names->size() == 1,
          "one name per slice");
  static const std::set<std::string> known = {"i386",  "x86_64",  "x86_64h", "arm",  "armv7",
                                              "armv7s", "arm64", "arm64e", "arm64_32", "unknown"};
  for (const std::string& name : *names) require(known.count(name) == 1, "a name of the table");
  if (!universal) {
    require(input.size() >= (magic == 0xfeedfacf || magic == 0xcffaedfe ? 32u : 28u),
            "an accepted thin file holds its whole header");
    return true;
  }

  const bool wide = magic == 0xcafebabf;
  const std::uint64_t entryBytes = wide ? 32 : 20;
  const std::uint64_t tableEnd = 8 + count * entryBytes;
  require(input.size() >= tableEnd, "an accepted slice table lies inside the file");
  std::set<std::pair<std::uint32_t, std::uint32_t>> cpus;
  std::set<std::string> distinctNames(names->begin(), names->end());
  require(distinctNames.size() == names->size(), "no name is printed twice");
  std::vector<std::pair<std::uint64_t, std::uint64_t>> extents;
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::uint64_t entry = 8 + i * entryBytes;
    const std::uint32_t cpuType = big32(entry);
    const std::uint32_t cpuSubtype = big32(entry + 4) & 0x00ffffff;
    const std::uint64_t offset =
        wide ? std::uint64_t{big32(entry + 8)} << 32 | big32(entry + 12) : big32(entry + 8);
    const std::uint64_t size =
        wide ? std::uint64_t{big32(entry + 16)} << 32 | big32(entry + 20) : big32(entry + 12);
    const std::uint32_t alignment = big32(entry + (wide ? 24 : 16));
    require(offset >= tableEnd && size >= 28 && offset <= input.size() &&
                size <= input.size() - offset,
            "an accepted slice lies inside the file, after the table, and holds a header");
    require(alignment <= 15 && offset % (std::uint64_t{1} << alignment) == 0,
            "an accepted slice honours its alignment");
    for (const auto& [start, length] : extents)
      require(offset + size <= start || start + length <= offset, "accepted slices do not overlap");
    extents.emplace_back(offset, size);
    require(cpus.insert({cpuType, cpuSubtype}).second, "no architecture appears twice");

    // The slice's own header: a thin magic in either byte order and the entry's CPU.
    const std::uint32_t sliceMagic = big32(offset);
    const bool littleEndian = sliceMagic == 0xcefaedfe || sliceMagic == 0xcffaedfe;
    require(littleEndian || sliceMagic == 0xfeedface || sliceMagic == 0xfeedfacf,
            "every accepted slice starts with a thin Mach-O header");
    auto field = [&](std::uint64_t at) {
      const std::uint32_t value = big32(offset + at);
      return littleEndian ? (value >> 24) | (value >> 8 & 0xff00) | (value << 8 & 0xff0000) |
                                (value << 24)
                          : value;
    };
    require(field(4) == cpuType && (field(8) & 0x00ffffff) == cpuSubtype,
            "every accepted slice holds the CPU its entry names");
    require(MachO::architectureName(cpuType, cpuSubtype) == (*names)[i],
            "each name is its entry's architecture");
  }
  return true;
}

}  // namespace lw::fuzz
