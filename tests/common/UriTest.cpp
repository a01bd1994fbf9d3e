/*
 * Checks URI parsing by what the constructor gives and what it refuses. The first test runs
 * hundreds of texts through both the constructor and the full normalisation, and flattens each
 * result or refusal into a list of strings so that the two can be compared. The second makes sure
 * that plain targets qualify for the shortcut at all. The others hold the constructor to fixed
 * expectations: the normalised text, its parts, and the offset and message of a refusal.
 */
#include <ostrel/Uri.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Members = std::vector<std::string>;

// Every member of a normalised URI, or the refusal's offset and message.
template <typename Normalise>
Members Outcome(Normalise normalise, const std::string& text) {
  try {
    const CP::Uri u = normalise(text);
    // Eight entries here against three for a refusal, so an accepted text cannot compare equal to
    // a refused one.
    return {u.uri, u.scheme, u.userInfo, u.host, u.port, u.path, u.query, u.fragment};
  } catch (const CP::UriSyntaxError& e) {
    return {"refused", std::to_string(e.offset()), e.what()};
  }
}

std::string Repeat(const std::string& part, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += part;
  return out;
}

TEST(UriTest, TheShortcutGivesWhatTheFullNormalisationGives) {
  std::vector<std::string> texts = {
      "/loopback/echo",
      "/a/b?x=1",
      "/",
      "/a/",
      "/a/b/",
      "/a?",
      "/a#",
      "/a?#",
      "/a/b?x=1#frag",
      "/a?x?y/z",
      "/a#f?x/y",
      "/a#f#g",
      "/A/B",
      "/a:b@c",
      "/...",
      "/a/.../b",
      "/.a/b.",
      // dot segments, raw and encoded
      "/a/./b",
      "/a/../b",
      "/.",
      "/..",
      "/a/.",
      "/a/..",
      "/./a",
      "/../a",
      "/a/.?x",
      "/a/..#f",
      "/a/%2e/b",
      "/a/%2E%2e/b",
      "/a/.%2e",
      "/%2e%2E/x",
      "/a?./..",
      "/a#..",
      // percent-encodings, upper and lower case, in every part
      "/%41",
      "/%4a%4A",
      "/%7e",
      "/%7E",
      "/%2f",
      "/%2F",
      "/%5c",
      "/a?x=%41",
      "/a?%2e",
      "/a#%7e",
      "/a#%3f",
      "/%zz",
      "/%",
      "/%4",
      "/a?%",
      "/a#%g0",
      // empty segments and other shapes
      "//a",
      "//",
      "/a//b",
      "/a/b//",
      "/a//?x",
      "",
      "?x",
      "#f",
      "a/b",
      "./a",
      "a:b/c",
      "http://Host/a",
      "HTTP://h/%7e?q#f",
      "/a?x#f#g",
      // very long, plain and not
      "/" + Repeat("segment/", 2000) + "end?" + Repeat("q=1&", 1000),
      "/" + Repeat("segment/", 1000) + "./" + Repeat("segment/", 1000),
      "/" + Repeat("a", 70000),
  };
  // Each printable ASCII character and eight bytes outside that range, 103 in all, are put at
  // seven places in a path, query or fragment: 721 more texts.
  std::vector<std::string> bytes;
  for (int c = 0x20; c <= 0x7e; ++c) bytes.emplace_back(1, static_cast<char>(c));
  for (int c : {0x00, 0x09, 0x0a, 0x0d, 0x7f, 0x80, 0xc3, 0xff}) {
    bytes.emplace_back(1, static_cast<char>(c));
  }
  for (const std::string& b : bytes) {
    for (const std::string& text : {"/a" + b + "b/c", "/" + b, "/a/" + b, "/a?x" + b + "y",
                                    "/a?" + b, "/a#x" + b + "y", "/a?q#" + b}) {
      texts.push_back(text);
    }
  }
  for (const std::string& text : texts) {
    // Cut to 80 characters because some texts are tens of thousands long; PrintToString escapes
    // the control bytes.
    SCOPED_TRACE(testing::PrintToString(text.substr(0, 80)));
    EXPECT_EQ(Outcome([](const std::string& t) { return CP::Uri(t); }, text),
              Outcome(CP::Uri::FullyNormalised, text));
  }
}

// Without this check the comparison above would also pass if no text ever qualified for the
// shortcut. Each text must count as plainly normal and come out of the full normalisation
// unchanged.
TEST(UriTest, PlainTargetsTakeTheShortcut) {
  for (const std::string text : {"/loopback/echo", "/a/b?x=1", "/", "/loopback/", "/a/b?x=1#top",
                                 "/a?x=/b?c#f/g?h", "/AZaz09-._~!$&'()*+,;=:@/...", "/a/b/"}) {
    SCOPED_TRACE(text);
    EXPECT_TRUE(CP::Uri::IsPlainlyNormal(text));
    EXPECT_EQ(CP::Uri::FullyNormalised(text).uri, text);
  }
}

TEST(UriTest, NormalisesTheText) {
  struct Case {
    std::string input;
    std::string uri;
  };
  // In the path "/%41%2f%3a" the %41 is a plain letter and is decoded to A, while %2f and %3a
  // stand for delimiters: they stay encoded and only their hex digits turn to upper case.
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
      // A reference without a scheme keeps the ".." it cannot resolve yet.
      {"a/../../b", "../b"},
      {"//h/../x", "//h/../x"},
      {"x://h/../a", "x://h/a"},
      // The host in lower case, encodings too; an IPv6 literal in full.
      {"//%41B%2f/", "//ab%2f/"},
      {"http://[::FFFF:1.2.3.4]/", "http://[0000:0000:0000:0000:0000:ffff:0102:0304]/"},
      {"http://[V1.X]/", "http://[v1.x]/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    const CP::Uri uri(c.input);
    EXPECT_EQ(uri.uri, c.uri);
    EXPECT_EQ(CP::Uri(uri.uri).uri, uri.uri) << "normalising twice changes nothing";
  }
}

TEST(UriTest, PartsAreThoseOfTheNormalisedText) {
  // Scheme and host are expected in lower case, while user, path and fragment keep their capitals.
  // The parts must match the changed text, so the path has lost its "./" and its %7e.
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

  // The colons inside the brackets must not be taken for the start of the port.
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
  // Offsets count bytes from zero. In "/path%zz" the percent sign is at 5 and the first wrong
  // digit at 6; in "/path%4" the second digit is lacking, so the offset is 7, the length of the
  // text.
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
      {"//[1:2:3:4:5:6:7::8]/", 19},
      {"//[::1.2.3.256]/", 13},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    try {
      CP::Uri uri(c.input);
      ADD_FAILURE() << "accepted, normalised to " << uri.uri;
    } catch (const CP::UriSyntaxError& e) {
      EXPECT_EQ(e.offset(), c.offset);
      // The whole message is compared, which shows that none of the input gets into it: "/secret
      // token" gives offset 7 of 13 and nothing more.
      const std::string what = e.what();
      EXPECT_EQ(what, "Invalid URI: syntax error at offset " + std::to_string(c.offset) + " of " +
                          std::to_string(c.input.size()));
    }
  }
  // Callers may catch it as a plain std::exception.
  EXPECT_THROW(CP::Uri("a b"), std::exception);
}

}  // namespace
