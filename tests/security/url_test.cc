#include "security/url.h"

#include <gtest/gtest.h>

namespace lw {
namespace {

using Part = std::optional<std::string>;
const Part none = std::nullopt;

struct UrlCase {
  std::string text;
  Part scheme, host, user, password, query, fragment;
  std::string path;
  std::string extension;
};

TEST(URL, SplitsReferencesIntoTheirParts) {
  const UrlCase cases[] = {
      {"https://updates.example.test/LumenweaverUpdate.zip", "https", "updates.example.test",
       none, none, none, none, "/LumenweaverUpdate.zip", "zip"},
      {"http://h/a.zip", "http", "h", none, none, none, none, "/a.zip", "zip"},
      // Scheme and path keep their letter case; only lowercaseScheme() folds it.
      {"HTTPS://H/A.ZIP", "HTTPS", "H", none, none, none, none, "/A.ZIP", "ZIP"},
      {"https://user@h/a.zip", "https", "h", "user", none, none, none, "/a.zip", "zip"},
      {"https://user:secret@h/a.zip", "https", "h", "user", "secret", none, none, "/a.zip", "zip"},
      // Split at the first ":" only.
      {"https://u:p:q@h/a", "https", "h", "u", "p:q", none, none, "/a", ""},
      // Present but empty differs from absent.
      {"https://@h/a.zip", "https", "h", "", none, none, none, "/a.zip", "zip"},
      {"https://:@h/a.zip", "https", "h", "", "", none, none, "/a.zip", "zip"},
      {"https://h/a.zip#", "https", "h", none, none, none, "", "/a.zip", "zip"},
      {"https://h/a.zip#part", "https", "h", none, none, none, "part", "/a.zip", "zip"},
      // The query is not part of the path, so it cannot hide or fake the extension.
      {"https://h/a.zip?x=1.tar", "https", "h", none, none, "x=1.tar", none, "/a.zip", "zip"},
      {"https://h/a.tar?f=b.zip", "https", "h", none, none, "f=b.zip", none, "/a.tar", "tar"},
      {"https://h/a.tar.gz", "https", "h", none, none, none, none, "/a.tar.gz", "gz"},
      {"https://h/update", "https", "h", none, none, none, none, "/update", ""},
      // Only the last segment counts, and a trailing "/" makes it empty.
      {"https://h/v1.2/update", "https", "h", none, none, none, none, "/v1.2/update", ""},
      {"https://h/a.zip/", "https", "h", none, none, none, none, "/a.zip/", ""},
      {"https://h/a.", "https", "h", none, none, none, none, "/a.", ""},
      {"https://h", "https", "h", none, none, none, none, "", ""},
      {"https://h//a.zip", "https", "h", none, none, none, none, "//a.zip", "zip"},
      {"https://[::1]:8443/a.zip", "https", "::1", none, none, none, none, "/a.zip", "zip"},
      // An authority with an empty host is no host.
      {"https:///a.zip", "https", none, none, none, none, none, "/a.zip", "zip"},
      {"https:/a.zip", "https", none, none, none, none, none, "/a.zip", "zip"},
      {"https:a.zip", "https", none, none, none, none, none, "a.zip", "zip"},
      // Relative references parse, without a scheme.
      {"a.zip", none, none, none, none, none, none, "a.zip", "zip"},
      {"/dir/a.zip", none, none, none, none, none, none, "/dir/a.zip", "zip"},
      {"//h/a.zip", none, "h", none, none, none, none, "/a.zip", "zip"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto url = URL::parse(c.text);
    ASSERT_TRUE(url);
    EXPECT_EQ(url->text, c.text);
    EXPECT_EQ(url->scheme, c.scheme);
    EXPECT_EQ(url->host, c.host);
    EXPECT_EQ(url->user, c.user);
    EXPECT_EQ(url->password, c.password);
    EXPECT_EQ(url->query, c.query);
    EXPECT_EQ(url->fragment, c.fragment);
    EXPECT_EQ(url->path, c.path);
    EXPECT_EQ(url->pathExtension(), c.extension);
  }
}

TEST(URL, RefusesTextThatIsNotAReference) {
  const std::string refused[] = {
      "",
      " https://h/a.zip",
      "https://h/a.zip ",
      "https://h/a b.zip",
      "https://h/a.zip\n",
      std::string("https://h/a\0.zip", 16),
      "https://h/\xC3\xA9.zip",  // raw non-ASCII must be percent-encoded
      "https://h:port/a.zip",
      "https://[::1/a.zip",
      "https://h/a.zip#x#y",
      "1https://h/a.zip",
  };
  for (const auto& text : refused) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(URL::parse(text));
  }
}

TEST(URL, LowercaseSchemeFoldsOnlyTheScheme) {
  EXPECT_EQ(URL::parse("HtTpS://H/A.ZIP")->lowercaseScheme(), "https");
  EXPECT_EQ(URL::parse("HtTpS://H/A.ZIP")->text, "HtTpS://H/A.ZIP");
  EXPECT_EQ(URL::parse("a.zip")->lowercaseScheme(), "");
}

TEST(URL, SecureRemoteRule) {
  const std::pair<const char*, bool> cases[] = {
      {"https://h/a.zip", true},
      {"HTTPS://H:8443/a?x=1", true},
      {"https://[::1]/a", true},
      {"http://h/a", false},
      {"https:///a", false},
      {"//h/a", false},
      {"https://@h/a", false},
      {"https://:p@h/a", false},
      {"https://h/a#", false},
  };
  for (const auto& [text, secure] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(isSecureRemoteURL(*URL::parse(text)), secure);
  }
}

TEST(URL, LongInputParsesWithoutBlowingUp) {
  std::string path;
  for (int i = 0; i < 100'000; ++i) path += "/s";
  auto url = URL::parse("https://h" + path + ".zip");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->path, path + ".zip");
  EXPECT_EQ(url->pathExtension(), "zip");
}

}  // namespace
}  // namespace lw
