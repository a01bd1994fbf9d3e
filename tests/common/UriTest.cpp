#include "Uri.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(UriTest, NormalisesTheText) {
  struct Case {
    std::string input;
    std::string uri;
  };
  const std::vector<Case> cases = {
      {"/svc/cap?x=1", "/svc/cap?x=1"},
      {"svc/cap", "svc/cap"},
      {"HTTP://Example.COM:8080/a/./b/../c?q=%7e#Frag", "http://example.com:8080/a/c?q=~#Frag"},
      {"http://host/%41%2f%3a", "http://host/A%2F%3A"},
      {"/a/../../b", "/b"},
      {"a/./b/..", "a/"},
      {"http://host", "http://host"},
      {"http://host/", "http://host/"},
      {"//Host/p", "//host/p"},
      {"?only=query", "?only=query"},
      {"", ""},
      // Dot removal must not turn a path into an authority or a scheme.
      {".///Q", "/.//Q"},
      {"a:.///b", "a:/.//b"},
      {"x/../a:b", "./a:b"},
      // One pass gives "./", whose normal form is "": the text settles.
      {"./:/..", ""},
      {"/./:/..", "/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    const CP::Uri uri(c.input);
    EXPECT_EQ(uri.uri, c.uri);
    EXPECT_EQ(CP::Uri(uri.uri).uri, uri.uri) << "normalising twice changes nothing";
  }
}

TEST(UriTest, PartsAreThoseOfTheNormalisedText) {
  const CP::Uri uri("HTTPS://User@Example.com:443/A/./b%7e?x=1&y=2#top");
  EXPECT_EQ(uri.uri, "https://User@example.com:443/A/b~?x=1&y=2#top");
  EXPECT_EQ(uri.scheme, "https");
  EXPECT_EQ(uri.userInfo, "User");
  EXPECT_EQ(uri.host, "example.com");
  EXPECT_EQ(uri.port, "443");
  EXPECT_EQ(uri.path, "/A/b~");
  EXPECT_EQ(uri.query, "x=1&y=2");
  EXPECT_EQ(uri.fragment, "top");

  const CP::Uri relative("svc/cap/sub");
  EXPECT_TRUE(relative.scheme.empty());
  EXPECT_TRUE(relative.host.empty());
  EXPECT_EQ(relative.path, "svc/cap/sub");

  const CP::Uri ipv6("http://[::1]:8080/x");
  EXPECT_EQ(ipv6.port, "8080");
  EXPECT_EQ(ipv6.path, "/x");
  EXPECT_EQ(CP::Uri(ipv6.uri).uri, ipv6.uri) << "normalising twice changes nothing";
}

TEST(UriTest, RefusesTextThatIsNoUriWithTheOffsetAndWithoutTheText) {
  struct Case {
    std::string input;
    size_t offset;
  };
  const std::vector<Case> cases = {
      {"a b", 1},
      {"/path%zz", 6},
      {"/path%4", 7},
      {"http://[::1/x", 11},
      {"http://host:80a/", 15},
      {std::string("/a\0b", 4), 2},
      {"/a\x7f", 2},
      {"/caf\xC3\xA9", 4},
      {"/a<b>", 2},
      {"/secret token", 7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    try {
      CP::Uri uri(c.input);
      ADD_FAILURE() << "accepted, normalised to " << uri.uri;
    } catch (const CP::UriSyntaxError& e) {
      EXPECT_EQ(e.offset(), c.offset);
      const std::string what = e.what();
      EXPECT_EQ(what, "Invalid URI: syntax error at offset " + std::to_string(c.offset) + " of " +
                          std::to_string(c.input.size()));
    }
  }
  // Callers may catch it as a plain std::exception.
  EXPECT_THROW(CP::Uri("a b"), std::exception);
}

}  // namespace
