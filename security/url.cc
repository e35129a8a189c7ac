#include "security/url.h"

#include <uriparser/Uri.h>

namespace lw {
namespace {

// uriparser marks an absent component with a null pointer and an empty one with an
// empty range; the security rules need that distinction ("https://@h" has a user).
std::optional<std::string> component(const UriTextRangeA& range) {
  if (range.first == nullptr) return std::nullopt;
  return std::string(range.first, range.afterLast);
}

// Frees the parser's allocations on every path, including exceptions from std::string.
class ParsedUri {
 public:
  ParsedUri() = default;
  ~ParsedUri() {
    if (parsed_) uriFreeUriMembersA(&uri_);
  }
  ParsedUri(const ParsedUri&) = delete;
  ParsedUri& operator=(const ParsedUri&) = delete;

  bool parse(std::string_view text) {
    const char* errorPosition = nullptr;
    parsed_ = uriParseSingleUriExA(&uri_, text.data(), text.data() + text.size(),
                                   &errorPosition) == URI_SUCCESS;
    return parsed_;
  }
  const UriUriA& uri() const { return uri_; }

 private:
  UriUriA uri_{};
  bool parsed_ = false;
};

// Rebuilds the path exactly as written from the parser's segment list. With an
// authority, or in an absolute path, the first segment follows a "/" that the list
// does not hold.
std::string pathOf(const UriUriA& uri) {
  std::string path;
  if (uri.pathHead == nullptr) return path;
  if (uri.hostText.first != nullptr || uri.absolutePath) path += '/';
  for (const UriPathSegmentA* segment = uri.pathHead; segment != nullptr;
       segment = segment->next) {
    if (segment != uri.pathHead) path += '/';
    path.append(segment->text.first, segment->text.afterLast);
  }
  return path;
}

}  // namespace

std::optional<URL> URL::parse(std::string_view text) {
  // uriparser takes the empty text as a valid (empty) relative reference.
  if (text.empty()) return std::nullopt;

  ParsedUri parsed;
  if (!parsed.parse(text)) return std::nullopt;
  const UriUriA& uri = parsed.uri();

  URL url;
  url.text = std::string(text);
  url.scheme = component(uri.scheme);
  url.host = component(uri.hostText);
  // "https:///x" has an authority with an empty host, which is no host at all.
  if (url.host && url.host->empty()) url.host.reset();
  if (auto userInfo = component(uri.userInfo)) {
    auto colon = userInfo->find(':');
    if (colon == std::string::npos) {
      url.user = std::move(*userInfo);
    } else {
      url.user = userInfo->substr(0, colon);
      url.password = userInfo->substr(colon + 1);
    }
  }
  url.query = component(uri.query);
  url.fragment = component(uri.fragment);
  url.path = pathOf(uri);
  return url;
}

std::string URL::pathExtension() const {
  // The path never holds the query or fragment, so "a.zip?x=1" yields "zip".
  auto slash = path.rfind('/');
  std::string_view lastSegment = path;
  if (slash != std::string::npos) lastSegment.remove_prefix(slash + 1);
  auto dot = lastSegment.rfind('.');
  if (dot == std::string_view::npos) return "";
  return std::string(lastSegment.substr(dot + 1));
}

bool isSecureRemoteURL(const URL& url) {
  return url.lowercaseScheme() == "https" && url.host.has_value() && !url.user.has_value() &&
         !url.password.has_value() && !url.fragment.has_value();
}

std::string URL::lowercaseScheme() const {
  if (!scheme) return "";
  std::string lowered = *scheme;
  // ASCII only: a scheme is letters, digits, "+", "-" and "." by RFC 3986.
  for (char& c : lowered)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return lowered;
}

}  // namespace lw
