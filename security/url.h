#pragma once
// RFC 3986 URL references (uriparser), with the parts the security rules look at.
// Absent and empty differ: "https://@h" has an empty, present user.

#include <optional>
#include <string>
#include <string_view>

namespace lw {

struct URL {
  std::string text;  // exactly as given; the absolute string
  std::optional<std::string> scheme;
  std::optional<std::string> host;      // absent when there is no authority or it is empty
  std::optional<std::string> user;      // user info before the first ":"
  std::optional<std::string> password;  // user info after the first ":"
  std::optional<std::string> query;
  std::optional<std::string> fragment;
  std::string path;  // percent-encoded path as written, "" when there is none

  // No value for the empty text or text that is not a URL reference.
  static std::optional<URL> parse(std::string_view text);
  // Extension of the last path component: the text after its last ".", "" if none.
  std::string pathExtension() const;
  // The scheme in lower case, or "" when absent.
  std::string lowercaseScheme() const;

  bool operator==(const URL&) const = default;
};

// The rule for every URL the program fetches: the scheme is "https" in any letter case,
// there is a host, and there is no user name, password or fragment (credentials would
// go to whoever serves the URL; a fragment means nothing to a download).
bool isSecureRemoteURL(const URL& url);

}  // namespace lw
