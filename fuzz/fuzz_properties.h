#pragma once
// The properties the fuzz targets check, shared by the libFuzzer harnesses and by the
// ordinary test suite, which replays every committed seed and crash input through the
// same code without libFuzzer.
//
// Each check takes raw input bytes. A refusal through the documented error of the code
// under test (its CaseError, or JsonReadError for the lenient reader) is an ordinary
// outcome; a broken property throws PropertyViolation; any other exception escapes on
// purpose, because no other exception may leave these functions. Each check returns
// whether the input was accepted, so a replay can tell that seeds reach the deep paths.

#include <sodium.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <exception>
#include <initializer_list>
#include <limits>
#include <optional>
#include <regex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "app/updater_command.h"
#include "base/paths.h"
#include "base/property_list.h"
#include "base/utf8.h"
#include "retrieval/staged_update_receipt.h"
#include "security/base64.h"
#include "security/canonical_json.h"
#include "security/ed25519.h"
#include "security/numeric_system_version.h"
#include "security/semantic_version.h"
#include "security/update_manifest.h"
#include "security/update_manifest_verifier.h"
#include "security/update_security_error.h"

namespace lw::fuzz {

class PropertyViolation : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

inline void require(bool holds, const char* property) {
  if (!holds) throw PropertyViolation(property);
}

// RFC 8032 section 7.1, TEST 1. The public key is spelled out rather than derived, so
// the acceptance oracle does not depend on the key code it checks.
inline const std::string& testSeed() {
  static const std::string seed = {'\x9d', '\x61', '\xb1', '\x9d', '\xef', '\xfd', '\x5a', '\x60',
                                   '\xba', '\x84', '\x4a', '\xf4', '\x92', '\xec', '\x2c', '\xc4',
                                   '\x44', '\x49', '\xc5', '\x69', '\x7b', '\x32', '\x69', '\x19',
                                   '\x70', '\x3b', '\xac', '\x03', '\x1c', '\xae', '\x7f', '\x60'};
  return seed;
}
inline const std::string& testPublicKey() {
  static const std::string key = {'\xd7', '\x5a', '\x98', '\x01', '\x82', '\xb1', '\x0a', '\xb7',
                                  '\xd5', '\x4b', '\xfe', '\xd3', '\xc9', '\x64', '\x07', '\x3a',
                                  '\x0e', '\xe1', '\x72', '\xf3', '\xda', '\xa6', '\x23', '\x25',
                                  '\xaf', '\x02', '\x1a', '\x68', '\xf7', '\x07', '\x51', '\x1a'};
  return key;
}
inline constexpr std::string_view testPublicKeyBase64 =
    "11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=";

// The installed application the verifying targets pretend to be.
inline constexpr std::string_view installedIdentifier = "com.lumenweaver.desktop";
inline constexpr std::string_view installedVersion = "1.4.0";
inline constexpr std::int64_t installedBuild = 120;

inline const Ed25519::PrivateKey& testPrivateKey() {
  static const Ed25519::PrivateKey key = *Ed25519::PrivateKey::fromSeed(testSeed());
  return key;
}

// ---------------------------------------------------------------------------------
// Independent oracles: small reference implementations written from the formats
// themselves, so a property compares two readings instead of the code with itself.

// Strict RFC 4648 section 4 decoding: whole quads, "=" only at the end, zero trailing bits.
inline std::optional<std::string> referenceBase64Decode(std::string_view text) {
  static constexpr std::string_view alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  if (text.size() % 4 != 0) return std::nullopt;
  std::string bytes;
  for (std::size_t quad = 0; quad < text.size(); quad += 4) {
    const bool last = quad + 4 == text.size();
    std::size_t padding = 0;
    if (last && text[quad + 3] == '=') padding = text[quad + 2] == '=' ? 2 : 1;
    std::uint32_t bits = 0;
    for (std::size_t i = 0; i < 4; ++i) {
      std::size_t value = 0;
      if (i >= 4 - padding) {
        if (text[quad + i] != '=') return std::nullopt;
      } else {
        value = alphabet.find(text[quad + i]);
        if (value == std::string_view::npos) return std::nullopt;
      }
      bits = bits << 6 | static_cast<std::uint32_t>(value);
    }
    // Bits below the last whole byte must be zero, or two texts would decode alike.
    if (padding == 1 && (bits & 0xff) != 0) return std::nullopt;
    if (padding == 2 && (bits & 0xffff) != 0) return std::nullopt;
    bytes += static_cast<char>(bits >> 16 & 0xff);
    if (padding < 2) bytes += static_cast<char>(bits >> 8 & 0xff);
    if (padding < 1) bytes += static_cast<char>(bits & 0xff);
  }
  return bytes;
}

// The Semantic Versioning 2.0.0 grammar as the regular expression its authors publish.
// Only for short texts: libstdc++'s matcher recurses once per character.
inline bool matchesSemVerGrammar(std::string_view text) {
  static const std::regex grammar(R"(^(0|[1-9][0-9]*)\.(0|[1-9][0-9]*)\.(0|[1-9][0-9]*))"
                                  R"((?:-((?:0|[1-9][0-9]*|[0-9]*[a-zA-Z-][0-9a-zA-Z-]*))"
                                  R"((?:\.(?:0|[1-9][0-9]*|[0-9]*[a-zA-Z-][0-9a-zA-Z-]*))*))?)"
                                  R"((?:\+([0-9a-zA-Z-]+(?:\.[0-9a-zA-Z-]+)*))?$)",
                                  std::regex::ECMAScript | std::regex::optimize);
  return std::regex_match(text.begin(), text.end(), grammar);
}

inline constexpr std::size_t regexOracleLimit = 200;

inline bool fitsInt64(std::string_view digits) {
  while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
  constexpr std::string_view maximum = "9223372036854775807";
  return digits.size() < maximum.size() || (digits.size() == maximum.size() && digits <= maximum);
}

inline std::string lowerAscii(std::string_view text) {
  std::string lowered(text);
  for (char& c : lowered)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return lowered;
}

// What an accepted manifest must look like, judged from its text alone.
inline void requireManifestRules(const UpdateManifest& manifest) {
  require(manifest.schemaVersion == 1, "accepted manifest has schemaVersion 1");
  require(manifest.appIdentifier == installedIdentifier, "accepted manifest is for this app");
  require(manifest.build >= 1, "accepted manifest build is at least 1");
  require(SemanticVersion::parse(manifest.version).has_value(), "accepted version parses");
  require(NumericSystemVersion::parse(manifest.minimumSystemVersion).has_value(),
          "accepted minimum system version parses");

  const std::string url = manifest.artifactURL;
  const std::string lowered = lowerAscii(url);
  require(lowered.starts_with("https://"), "accepted artifact URL is https with authority");
  require(url.find('#') == std::string::npos, "accepted artifact URL has no fragment");
  const std::size_t authorityEnd = url.find_first_of("/?", 8);
  const std::string_view authority = std::string_view(url).substr(
      8, authorityEnd == std::string::npos ? std::string::npos : authorityEnd - 8);
  require(authority.find('@') == std::string_view::npos, "accepted artifact URL has no user");
  require(!authority.empty() && authority.front() != ':', "accepted artifact URL has a host");
  for (unsigned char c : url) require(c > 0x20 && c < 0x7f, "accepted artifact URL is ASCII");
  const std::size_t pathEnd = lowered.find('?');
  const std::string_view beforeQuery = std::string_view(lowered).substr(0, pathEnd);
  require(beforeQuery.ends_with(".zip") && authorityEnd != std::string::npos &&
              authorityEnd < beforeQuery.size() && lowered[authorityEnd] == '/',
          "accepted artifact URL path ends in .zip");

  require(manifest.artifactSHA256.size() == 64, "accepted hash has 64 characters");
  for (char c : manifest.artifactSHA256)
    require((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'), "accepted hash is lowercase hex");
}

// Everything an accepted ValidatedUpdate promises about the envelope it came from.
inline void requireValidatedUpdate(const ValidatedUpdate& update) {
  auto payload = referenceBase64Decode(update.envelope.payload);
  auto signature = referenceBase64Decode(update.envelope.signature);
  require(payload.has_value(), "accepted payload is strict base64");
  require(signature.has_value() && signature->size() == 64, "accepted signature has 64 bytes");

  // Two verifications of the signature: the program's own key type, as every caller
  // uses it, and libsodium, which shares no code with it.
  auto key = Ed25519::PublicKey::fromRaw(testPublicKey());
  require(key.has_value(), "test key loads");
  require(key->isValidSignature(*signature, *payload), "accepted payload is signed (own key)");
  require(sodium_init() >= 0, "libsodium initialises");
  require(crypto_sign_verify_detached(
              reinterpret_cast<const unsigned char*>(signature->data()),
              reinterpret_cast<const unsigned char*>(payload->data()), payload->size(),
              reinterpret_cast<const unsigned char*>(testPublicKey().data())) == 0,
          "accepted payload is signed (libsodium)");

  require(CanonicalUpdateManifest::encode(update.manifest) == *payload,
          "accepted manifest re-encodes to the signed bytes");
  requireManifestRules(update.manifest);

  auto offered = *SemanticVersion::parse(update.manifest.version);
  auto current = *SemanticVersion::parse(installedVersion);
  const bool newer =
      current < offered || (!(offered < current) && installedBuild < update.manifest.build);
  require(update.isNewer == newer, "isNewer follows version precedence, then build");
}

// The verifier's answer: an update, or the case it refused with.
struct VerifyOutcome {
  std::optional<ValidatedUpdate> update;
  std::optional<UpdateSecurityError> refusal;
};

inline VerifyOutcome verifyWithTestKey(std::string_view envelope) {
  try {
    return {UpdateManifestVerifier::verify(
                envelope, InstalledRelease{std::string(testPublicKeyBase64),
                                           std::string(installedIdentifier),
                                           std::string(installedVersion), installedBuild}),
            std::nullopt};
  } catch (const CaseError<UpdateSecurityError>& error) {
    return {std::nullopt, error.errorCase()};
  }
}

// ---------------------------------------------------------------------------------
// One check per fuzz target.

// Arbitrary envelope bytes against the fixed key: acceptance means a real signature.
inline bool checkVerifyEnvelope(std::string_view data) {
  auto outcome = verifyWithTestKey(data);
  if (!outcome.update) return false;
  requireValidatedUpdate(*outcome.update);
  // The strings reported are the ones the envelope holds, as any JSON reader reads them.
  const LenientJsonRecord record = LenientJsonRecord::read(data);
  require(record.requiredString("payload") == outcome.update->envelope.payload &&
              record.requiredString("signature") == outcome.update->envelope.signature,
          "the envelope strings are reported as received");
  require(data.size() <= UpdateManifestVerifier::maximumEnvelopeBytes,
          "an accepted envelope is within the size limit");
  return true;
}

// The case the verifier must report for a correctly signed canonical envelope around
// payload, as far as it can be told without a URL parser: the first failing content
// rule, or no value when everything up to the archive URL passes.
inline std::optional<UpdateSecurityError> expectedContentRefusal(std::string_view payload) {
  UpdateManifest manifest;
  try {
    manifest = CanonicalUpdateManifest::decode(payload);
  } catch (const CaseError<UpdateSecurityError>&) {
    return UpdateSecurityError::nonCanonicalPayload;
  }
  if (manifest.schemaVersion != 1) return UpdateSecurityError::unsupportedSchema;
  if (manifest.appIdentifier != installedIdentifier) return UpdateSecurityError::wrongApplication;
  if (!SemanticVersion::parse(manifest.version)) return UpdateSecurityError::invalidVersion;
  if (manifest.build < 1) return UpdateSecurityError::invalidBuild;
  if (!NumericSystemVersion::parse(manifest.minimumSystemVersion))
    return UpdateSecurityError::invalidMinimumSystemVersion;
  if (!lowerAscii(manifest.artifactURL).starts_with("https://"))
    return UpdateSecurityError::insecureArtifactURL;
  return std::nullopt;
}

inline bool isBadHash(const std::string& hash) {
  return hash.size() != 64 || !std::all_of(hash.begin(), hash.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// The input is the payload: signed with the test key and wrapped canonically, it gets
// past the signature and exercises the canonical check and every content rule.
inline bool checkVerifySignedPayload(std::string_view payload) {
  SignedUpdateManifestEnvelope envelope{Base64::encode(payload),
                                        Base64::encode(testPrivateKey().sign(payload))};
  auto outcome = verifyWithTestKey(CanonicalSignedEnvelope::encode(envelope));
  const auto expected = expectedContentRefusal(payload);

  if (!outcome.update) {
    const UpdateSecurityError reason = *outcome.refusal;
    if (expected) {
      require(reason == *expected, "the first failing content rule names the refusal");
    } else {
      // Past the system version only the archive URL and the hash are left, in that order.
      require(reason == UpdateSecurityError::insecureArtifactURL ||
                  reason == UpdateSecurityError::unsupportedArtifact ||
                  reason == UpdateSecurityError::invalidArtifactHash,
              "a refusal after the system version is about the archive");
      if (reason == UpdateSecurityError::invalidArtifactHash)
        require(isBadHash(CanonicalUpdateManifest::decode(payload).artifactSHA256),
                "invalidArtifactHash only for a malformed hash");
    }
    return false;
  }
  require(!expected.has_value(), "a payload that breaks a content rule is refused");
  require(outcome.update->envelope == envelope, "the envelope strings are reported as received");
  require(CanonicalUpdateManifest::encode(outcome.update->manifest) == payload,
          "an accepted manifest re-encodes to exactly the payload bytes");
  requireValidatedUpdate(*outcome.update);
  return true;
}

// The canonical manifest decoder and the lenient receipt reader.
inline bool checkCanonicalDecode(std::string_view data) {
  bool accepted = false;
  try {
    UpdateManifest manifest = CanonicalUpdateManifest::decode(data);
    require(CanonicalUpdateManifest::encode(manifest) == data, "encode(decode(x)) == x");
    require(data.starts_with("{\"appIdentifier\":") && data.ends_with("}"),
            "a canonical manifest starts with its first key and ends with the brace");
    accepted = true;
  } catch (const CaseError<UpdateSecurityError>& error) {
    require(error.errorCase() == UpdateSecurityError::nonCanonicalPayload,
            "decode fails only with nonCanonicalPayload");
  }

  try {
    const StagedUpdateReceipt receipt = StagedUpdateReceipt::decode(data);
    const std::string bytes = receipt.canonicalBytes();
    const StagedUpdateReceipt again = StagedUpdateReceipt::decode(bytes);
    require(again == receipt, "a receipt survives encode and decode unchanged");
    require(again.canonicalBytes() == bytes, "a receipt's canonical bytes are stable");
    accepted = true;
  } catch (const JsonReadError&) {
  }

  // Every accessor of the lenient reader on the members it is asked for in practice,
  // including kinds the member does not have: only JsonReadError may come out.
  try {
    const LenientJsonRecord record = LenientJsonRecord::read(data);
    for (const char* key : {"build", "payload", "version", "completedAt", "succeeded"}) {
      try {
        auto integer = record.optionalInteger(key);
        auto number = record.requiredNumber(key);
        if (integer)
          require(number == static_cast<double>(*integer), "an integer reads as its number");
      } catch (const JsonReadError&) {
      }
      try {
        auto text = record.optionalString(key);
        if (text) require(record.requiredString(key) == *text, "string accessors agree");
      } catch (const JsonReadError&) {
      }
      try {
        (void)record.requiredBoolean(key);
      } catch (const JsonReadError&) {
      }
    }
  } catch (const JsonReadError&) {
  }
  return accepted;
}

inline std::vector<std::string_view> splitAt(std::string_view data, char separator) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  while (true) {
    std::size_t end = data.find(separator, start);
    pieces.push_back(data.substr(start, end == std::string_view::npos ? end : end - start));
    if (end == std::string_view::npos) return pieces;
    start = end + 1;
  }
}

// A parsed version written back from its fields gives the text it came from, less the
// build metadata; this pins the fields to the text without trusting the parser.
inline void requireSemanticRoundTrip(std::string_view text, const SemanticVersion& version) {
  std::string_view withoutMetadata = text.substr(0, text.find('+'));
  std::string written = std::to_string(version.major) + "." + std::to_string(version.minor) + "." +
                        std::to_string(version.patch);
  for (std::size_t i = 0; i < version.prerelease.size(); ++i) {
    const auto& identifier = version.prerelease[i];
    written += i == 0 ? "-" : ".";
    if (identifier.isNumeric()) {
      written += std::to_string(std::get<std::int64_t>(identifier.value));
    } else {
      const auto& word = std::get<std::string>(identifier.value);
      // An identifier of digits is text only when it does not fit int64.
      const bool digitsOnly =
          std::all_of(word.begin(), word.end(), [](char c) { return c >= '0' && c <= '9'; });
      require(!digitsOnly || !fitsInt64(word), "a digit identifier that fits is numeric");
      written += word;
    }
  }
  require(written == withoutMetadata, "a semantic version writes back to its text");
}

// Versions split at line feeds (and the whole input as one text): the parser agrees
// with the grammar, and the ordering is a strict weak order consistent with equality.
inline bool checkSemanticVersion(std::string_view data) {
  std::vector<std::string_view> pieces = splitAt(data, '\n');
  pieces.push_back(data);
  std::vector<SemanticVersion> parsed;
  for (std::string_view piece : pieces) {
    auto version = SemanticVersion::parse(piece);
    if (piece.size() <= regexOracleLimit) {
      bool grammatical = matchesSemVerGrammar(piece);
      if (grammatical) {
        // Core numbers beyond int64 are the one refusal the grammar does not know.
        auto core = splitAt(piece.substr(0, piece.find_first_of("-+")), '.');
        grammatical = fitsInt64(core[0]) && fitsInt64(core[1]) && fitsInt64(core[2]);
      }
      require(version.has_value() == grammatical, "SemanticVersion::parse follows the grammar");
    }
    if (version) {
      requireSemanticRoundTrip(piece, *version);
      if (parsed.size() < 12) parsed.push_back(*version);
    }

    auto system = NumericSystemVersion::parse(piece);
    auto numbers = splitAt(piece, '.');
    const bool wellFormed =
        (numbers.size() == 2 || numbers.size() == 3) &&
        std::all_of(numbers.begin(), numbers.end(), [](std::string_view number) {
          return !number.empty() && std::all_of(number.begin(), number.end(), [](char c) {
            return c >= '0' && c <= '9';
          }) && fitsInt64(number);
        });
    require(system.has_value() == wellFormed,
            "NumericSystemVersion::parse takes two or three decimal numbers");
    if (system) {
      // Written back without leading zeros, in as many numbers as were given.
      std::string expected;
      for (std::string_view number : splitAt(piece, '.')) {
        while (number.size() > 1 && number.front() == '0') number.remove_prefix(1);
        expected += (expected.empty() ? "" : ".") + std::string(number);
      }
      std::string written = std::to_string(system->major) + "." + std::to_string(system->minor);
      if (std::count(piece.begin(), piece.end(), '.') == 2)
        written += "." + std::to_string(system->patch);
      else
        require(system->patch == 0, "a two-number system version has patch 0");
      require(written == expected, "a system version writes back to its text");
      require(NumericSystemVersion::parse(written) == system, "a system version re-parses");
    }
  }

  for (const auto& a : parsed) {
    require(!(a < a), "< is irreflexive");
    for (const auto& b : parsed) {
      require(!(a < b && b < a), "< is antisymmetric");
      require((a == b) == (!(a < b) && !(b < a)), "== holds exactly when neither is less");
      require((a <= b) == !(b < a) && (a >= b) == !(a < b) && (a > b) == (b < a),
              "derived relations agree with <");
      for (const auto& c : parsed)
        if (a < b && b < c) require(a < c, "< is transitive");
    }
  }
  return !parsed.empty();
}

// Strict base64: the decoder agrees with an independent one, and accepted text is
// exactly what the encoder writes for the bytes.
inline bool checkBase64(std::string_view data) {
  auto decoded = Base64::decode(data);
  auto reference = referenceBase64Decode(data);
  require(decoded.has_value() == reference.has_value(), "decode accepts what RFC 4648 accepts");
  require(Base64::decode(Base64::encode(data)) == std::string(data), "bytes round-trip");
  if (!decoded) return false;
  require(*decoded == *reference, "decode gives the RFC 4648 bytes");
  require(Base64::encode(*decoded) == data, "accepted text re-encodes to itself");
  return true;
}

// Arguments split at NUL bytes, fed to every command parser.
inline bool checkCommandLine(std::string_view data) {
  Arguments arguments;
  for (std::string_view piece : splitAt(data, '\0')) arguments.emplace_back(piece);
  bool accepted = false;

  auto isAbsolute = [](const std::string& path) { return path.starts_with("/"); };
  auto isStandardized = [](const std::string& path) {
    return path.starts_with("/") && (path == "/" || !path.ends_with("/")) &&
           path.find("//") == std::string::npos && (path + "/").find("/./") == std::string::npos &&
           (path + "/").find("/../") == std::string::npos;
  };
  // Option names sit at the odd positions; the last value given for a name is the one
  // in effect (the only one, for the commands that refuse repeats).
  auto lastValue = [&](std::string_view name) -> std::string {
    std::optional<std::string> value;
    for (std::size_t i = 1; i + 1 < arguments.size(); i += 2)
      if (arguments[i] == name) value = arguments[i + 1];
    require(value.has_value(), "every required option was given");
    return *value;
  };
  // A build number or process identifier as written: optional "+", then digits.
  auto integerText = [&](std::string_view name, std::int64_t value) {
    std::string text = lastValue(name);
    if (text.starts_with("+")) text.erase(0, 1);
    require(!text.empty() &&
                std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }),
            "an accepted number is an optional plus and digits");
    text.erase(0, std::min(text.find_first_not_of('0'), text.size() - 1));
    require(text == std::to_string(value), "an accepted number has the value written");
  };
  // An accepted path can be named in an answer: the JSON writer takes it as UTF-8.
  auto requireReportable = [](std::initializer_list<const std::string*> paths) {
    for (const std::string* path : paths) {
      JsonObject answer = JsonObject::object();
      answer["path"] = *path;
      bool written = true;
      try {
        (void)CanonicalJSON::encode(answer);
      } catch (const std::exception&) {
        written = false;
      }
      require(written, "an accepted path can be written in an answer");
    }
  };
  auto requireShape = [&](std::string_view word, std::size_t options, bool exact) {
    require(arguments[0] == word, "accepted command word is exact");
    require(arguments.size() % 2 == 1, "accepted line is the word and name/value pairs");
    require(exact ? arguments.size() == 2 * options + 1 : arguments.size() >= 2 * options + 1,
            "accepted line has every option once");
    for (std::size_t i = 1; i < arguments.size(); i += 2)
      require(arguments[i].starts_with("--"), "every option name begins with --");
  };

  try {
    UpdaterCommand command = UpdaterCommand::parse(arguments);
    requireShape("check-and-stage", 6, false);
    require(command.feedURL.text == lastValue("--feed-url") &&
                command.installed.publicKeyBase64 == lastValue("--public-key") &&
                command.installed.applicationIdentifier == lastValue("--app-identifier") &&
                command.installed.version == lastValue("--current-version") &&
                command.stagingDirectory == paths::standardized(lastValue("--staging-directory")),
            "check-and-stage keeps the last value of each option");
    integerText("--current-build", command.installed.build);
    require(!command.feedURL.text.empty() && command.installed.build >= 1 &&
                !command.installed.applicationIdentifier.empty() && isAbsolute(command.stagingDirectory),
            "check-and-stage values follow their rules");
    requireReportable({&command.stagingDirectory});
    require(isStandardized(command.stagingDirectory), "check-and-stage paths are standardized");
    accepted = true;
  } catch (const CaseError<UpdaterCommandError>&) {
  }
  try {
    ManifestSigningCommand command = ManifestSigningCommand::parse(arguments);
    requireShape("sign-manifest", 8, true);
    require(command.privateKeyFile == paths::standardized(lastValue("--private-key-file")) &&
                command.applicationIdentifier == lastValue("--app-identifier") &&
                command.version == lastValue("--version") &&
                command.minimumSystemVersion == lastValue("--minimum-system-version") &&
                command.artifactURL.text == lastValue("--artifact-url") &&
                command.artifactFile == paths::standardized(lastValue("--artifact-file")) &&
                command.outputFile == paths::standardized(lastValue("--output")),
            "sign-manifest keeps each option's value");
    integerText("--build", command.build);
    require(command.build >= 1 && !command.applicationIdentifier.empty() &&
                !command.artifactURL.text.empty() && isAbsolute(command.privateKeyFile) &&
                isAbsolute(command.artifactFile) && isAbsolute(command.outputFile),
            "sign-manifest values follow their rules");
    requireReportable({&command.privateKeyFile, &command.artifactFile, &command.outputFile});
    require(isStandardized(command.privateKeyFile) && isStandardized(command.artifactFile) &&
                isStandardized(command.outputFile),
            "sign-manifest paths are standardized");
    accepted = true;
  } catch (const CaseError<UpdaterCommandError>&) {
  }
  try {
    PrepareInstallCommand command = PrepareInstallCommand::parse(arguments);
    requireShape("prepare-install", 6, true);
    require(command.installed.publicKeyBase64 == lastValue("--public-key") &&
                command.installed.applicationIdentifier == lastValue("--app-identifier") &&
                command.installed.version == lastValue("--current-version") &&
                command.stagedDirectory == paths::standardized(lastValue("--staged-directory")) &&
                command.installedApplication ==
                    paths::standardized(lastValue("--installed-app")),
            "prepare-install keeps each option's value");
    integerText("--current-build", command.installed.build);
    require(command.installed.build >= 1 && !command.installed.applicationIdentifier.empty() &&
                isAbsolute(command.stagedDirectory) && isAbsolute(command.installedApplication),
            "prepare-install values follow their rules");
    requireReportable({&command.stagedDirectory, &command.installedApplication});
    require(isStandardized(command.stagedDirectory) && isStandardized(command.installedApplication),
            "prepare-install paths are standardized");
    accepted = true;
  } catch (const CaseError<UpdaterCommandError>&) {
  }
  try {
    ApplyInstallCommand command = ApplyInstallCommand::parse(arguments);
    requireShape("apply-install", 9, true);
    require(command.installed.publicKeyBase64 == lastValue("--public-key") &&
                command.installed.applicationIdentifier == lastValue("--app-identifier") &&
                command.installed.version == lastValue("--current-version") &&
                command.installedApplication ==
                    paths::standardized(lastValue("--installed-app")) &&
                command.stagedDirectory == paths::standardized(lastValue("--staged-directory")) &&
                command.preparationDirectory ==
                    paths::standardized(lastValue("--preparation-directory")) &&
                command.resultFile == paths::standardized(lastValue("--result-file")),
            "apply-install keeps each option's value");
    integerText("--current-build", command.installed.build);
    integerText("--parent-pid", command.parentProcessIdentifier);
    require(command.installed.build >= 1 && command.parentProcessIdentifier >= 2 &&
                !command.installed.applicationIdentifier.empty() && isAbsolute(command.installedApplication),
            "apply-install values follow their rules");
    requireReportable({&command.stagedDirectory, &command.preparationDirectory,
                       &command.installedApplication, &command.resultFile});
    require(isStandardized(command.stagedDirectory) &&
                isStandardized(command.preparationDirectory) &&
                isStandardized(command.installedApplication) && isStandardized(command.resultFile),
            "apply-install paths are standardized");
    const std::string prefix = command.stagedDirectory == "/" ? "/" : command.stagedDirectory + "/";
    require(command.preparationDirectory.size() > prefix.size() &&
                command.preparationDirectory.starts_with(prefix) &&
                command.preparationDirectory.find('/', prefix.size()) == std::string::npos,
            "the preparation lies directly inside the staged directory");
    require(command.resultFile.ends_with("/last-install-result.json"),
            "the result file is last-install-result.json");
    require(paths::parent(command.resultFile) == paths::parent(command.stagedDirectory),
            "the result file lies beside the staged directory");
    accepted = true;
  } catch (const CaseError<UpdaterCommandError>&) {
  }
  return accepted;
}

// Property lists, XML or binary: the reader refuses, or gives a dictionary whose keys
// and text are valid UTF-8 and whose integers' decimal forms read back to the same
// number; the same bytes always give the same result. Slow or memory-hungry inputs
// (shared objects, deep nesting) show up as libFuzzer timeouts and out-of-memory.
inline bool checkPropertyList(std::string_view data) {
  const std::optional<PropertyListDictionary> dictionary = PropertyList::parseDictionary(data);
  require(PropertyList::parseDictionary(data) == dictionary, "parsing is deterministic");
  if (!dictionary) return false;
  for (const auto& [key, value] : *dictionary) {
    require(UTF8::isValid(key), "keys are UTF-8");
    if (const auto* text = std::get_if<std::string>(&value))
      require(UTF8::isValid(*text), "text is UTF-8");
    if (const auto* number = std::get_if<PropertyListInteger>(&value)) {
      const std::string decimal = number->decimal();
      const std::string_view digits = std::string_view(decimal).substr(number->negative ? 1 : 0);
      std::uint64_t magnitude = 0;
      const auto [end, status] =
          std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
      require(status == std::errc() && end == digits.data() + digits.size(),
              "an integer's decimal form is digits");
      require((number->negative ? ~magnitude + 1 : magnitude) == number->bits,
              "an integer's decimal form reads back to its bits");
      require(!number->negative || (number->bits >> 63) == 1, "a negative integer is below 0");
    }
  }
  return true;
}

}  // namespace lw::fuzz
