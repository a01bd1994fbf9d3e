// The host's pure rules: routing by longest prefix at segment boundaries,
// option parsing and the header-line texts of frames.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/service/CapabilityRoutes.h"
#include "host/service/HeaderText.h"
#include "host/service/HostOptions.h"

namespace Corvane::Ostrel::Host {
namespace {

TEST(FindRoute, LongestPrefixEndingAtASegmentBoundary) {
  // The nested names stand shortest first, so a lookup that took the first match would return
  // loopback for loopback/echo/deep and fail.
  const std::vector<CapabilityRoute> routes = {
      {"loopback", "{A}", ""},
      {"loopback/echo", "{B}", ""},
      {"loopback/echo/deep", "{C}", "auth/deep"},
      {"trailing/", "{D}", ""},
  };
  struct Case {
    std::string path;
    std::string expected;  // empty: no route
  };
  // A match needs more than equal leading text. loopback/echo/deeper begins with
  // loopback/echo/deep, but the next character is no slash, so it falls back to loopback/echo;
  // loopback/echoes falls back to loopback in the same way. A name that itself ends in a slash
  // matches trailing/x but not trailing.
  const std::vector<Case> cases = {
      {"loopback/echo", "loopback/echo"},
      {"loopback/echo/more/parts", "loopback/echo"},
      {"loopback/echo/deep", "loopback/echo/deep"},
      {"loopback/echo/deeper", "loopback/echo"},
      {"loopback/echoes", "loopback"},
      {"loopback", "loopback"},
      {"loopbackx", ""},
      {"trailing/x", "trailing/"},
      {"trailing", ""},
      {"", ""},
      {"other/echo", ""},
  };
  for (const Case& c : cases) {
    const auto route = FindRoute(routes, c.path);
    if (c.expected.empty()) {
      // The streamed text is evaluated only when the expectation fails, and then route is not
      // null.
      EXPECT_EQ(route, nullptr) << c.path << " -> " << route->name;
    } else {
      ASSERT_NE(route, nullptr) << c.path;
      EXPECT_EQ(route->name, c.expected) << c.path;
    }
  }
  // A path below the deepest name still gets that route's own third field, not the empty one of a
  // shorter match.
  EXPECT_EQ(FindRoute(routes, "loopback/echo/deep/x")->authAddress, "auth/deep");
}

// An empty string is a prefix of every path, so a plain prefix test would let this route take all
// requests.
TEST(FindRoute, EmptyNameNeverMatches) {
  const std::vector<CapabilityRoute> unnamed = {{"", "{A}", ""}};
  EXPECT_EQ(FindRoute(unnamed, "anything"), nullptr);
  EXPECT_EQ(FindRoute(unnamed, ""), nullptr);
}

TEST(NormaliseTarget, GivesTheTextTheCapabilitySeesOrRefusesIt) {
  struct Case {
    std::string target;
    std::string uri;  // empty: refused (400)
    std::string path;
  };
  // The expected path is the uri without its leading slash and its query. Percent-encoded dots
  // count as dots: in /loopback/echo/%2e%2E/secure the third segment reads as two dots and removes
  // echo, leaving /loopback/secure. Dots that would climb above the root are dropped, and a
  // trailing slash is kept.
  const std::vector<Case> cases = {
      {"/loopback/echo?x=1", "/loopback/echo?x=1", "loopback/echo"},
      {"/loopback/echo/../secure", "/loopback/secure", "loopback/secure"},
      {"/loopback/echo/%2e%2E/secure", "/loopback/secure", "loopback/secure"},
      {"/loopback/./secure", "/loopback/secure", "loopback/secure"},
      {"/../loopback/secure", "/loopback/secure", "loopback/secure"},
      {"/loopback/%73ecure", "/loopback/secure", "loopback/secure"},
      {"/loopback/", "/loopback/", "loopback/"},
      {"/", "/", ""},
      {"/loopback/echo/?x", "/loopback/echo/?x", "loopback/echo/"},
      // The query is no part of the path: dot segments, encoded slashes
      // and doubled slashes stay as they are.
      {"/loopback/echo?next=/a/../b//c%2F", "/loopback/echo?next=/a/../b//c%2F", "loopback/echo"},
      {"//loopback/secure", "", ""},           // an authority to a URI reader
      {"/loopback//secure", "", ""},           // empty segment
      {"/x/..//loopback/secure", "", ""},      // empty segment after a dot segment
      {"/loopback/echo\\..\\secure", "", ""},  // backslashes
      {"/loopback%2Fsecure", "", ""},          // encoded separators
      {"/loopback/echo/..%2fsecure", "", ""},
      {"/loopback/echo/..%5Csecure", "", ""},
      {"/loopback/secure#x", "", ""},
      {"/loopback/secure?x#y", "", ""},
      {"/loopback/secure?x\\y", "", ""},
      {"/loopback/secure%2", "", ""},  // a cut percent-encoding
      {"loopback/secure", "", ""},
      {"http://host/loopback/secure", "", ""},
      {"*", "", ""},
      {"", "", ""},
      {"/a b", "", ""},
  };
  for (const Case& c : cases) {
    const auto normal = NormaliseTarget(c.target);
    // A refused target has no normal form, so the checks below, which read the result, are
    // skipped.
    if (c.uri.empty()) {
      EXPECT_FALSE(normal.has_value()) << c.target << " -> " << normal->uri;
      continue;
    }
    ASSERT_TRUE(normal.has_value()) << c.target;
    EXPECT_EQ(normal->uri, c.uri) << c.target;
    EXPECT_EQ(normal->path, c.path) << c.target;
    // What the capability's side normalises again is what was routed.
    const auto again = NormaliseTarget(normal->uri);
    ASSERT_TRUE(again.has_value()) << c.target;
    // Normalising must be stable: a second pass that changed the text could lead to another route
    // than the first.
    EXPECT_EQ(again->uri, normal->uri) << c.target;
  }
}

TEST(SplitHostPort, AcceptsAddressesAndRefusesMalformedPorts) {
  struct Case {
    std::string text;
    bool ok;
    std::string address;
    int port;
  };
  // Brackets around an IPv6 address are removed, and an opening one without its partner is
  // refused. Ports run from 0 to 65535, so 65536 fails, as do a sign, a trailing letter, an empty
  // port and an empty host.
  const std::vector<Case> cases = {
      {"127.0.0.1:8080", true, "127.0.0.1", 8080},
      {"localhost:0", true, "localhost", 0},
      {"[::1]:65535", true, "::1", 65535},
      {"127.0.0.1", false, "", 0},
      {":80", false, "", 0},
      {"host:", false, "", 0},
      {"host:65536", false, "", 0},
      {"host:8x", false, "", 0},
      {"host:-1", false, "", 0},
      {"[::1:80", false, "", 0},
  };
  for (const Case& c : cases) {
    // Both start values differ from every expected result, so a success that wrote nothing would
    // show. A refusal must also leave the address as it was.
    std::string address = "unchanged";
    int port = -7;
    EXPECT_EQ(SplitHostPort(c.text, &address, &port), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(address, c.address) << c.text;
      EXPECT_EQ(port, c.port) << c.text;
    } else {
      EXPECT_EQ(address, "unchanged") << c.text;
    }
  }
}

// Puts a program name at index 0, as main would receive it, and takes the arguments by value
// because argv needs writable text. The strings are gone once this returns, so the result must not
// point into them.
ParseResult Parse(std::vector<std::string> args) {
  args.insert(args.begin(), "ostrel-host");
  std::vector<char*> argv;
  argv.reserve(args.size());
  for (std::string& arg : args) argv.push_back(arg.data());
  return ParseHostOptions(static_cast<int>(argv.size()), argv.data());
}

TEST(ParseHostOptions, DefaultsAndRepeatedPlugins) {
  ParseResult defaults = Parse({});
  ASSERT_TRUE(defaults.options.has_value());
  EXPECT_EQ(defaults.options->httpAddress, "127.0.0.1");
  EXPECT_EQ(defaults.options->httpPort, 8080);
  EXPECT_EQ(defaults.options->requestTimeout.count(), 30000);
  EXPECT_TRUE(defaults.options->trustedListFile.empty());
  EXPECT_EQ(defaults.options->httpIoThreads, 0);  // the gateway picks from the machine

  // Repeated --plugin options add up in the order given. The timeout is given in seconds and held
  // in milliseconds, so 0.25 becomes 250. Port 0 is a valid value and is kept as given.
  ParseResult given =
      Parse({"--plugin", "/a.so", "--plugin", "/b.so", "--http", "0.0.0.0:0", "--request-timeout",
             "0.25", "--registry", "/tmp/r.db", "--http-io-threads", "3"});
  ASSERT_TRUE(given.options.has_value());
  EXPECT_EQ(given.options->pluginFiles, (std::vector<std::string>{"/a.so", "/b.so"}));
  EXPECT_EQ(given.options->httpAddress, "0.0.0.0");
  EXPECT_EQ(given.options->httpPort, 0);
  EXPECT_EQ(given.options->requestTimeout.count(), 250);
  EXPECT_EQ(given.options->registryPath, "/tmp/r.db");
  EXPECT_EQ(given.options->httpIoThreads, 3);
  EXPECT_TRUE(given.options->accessLog.empty());
  // A lone dash is taken as a value here, not as an option, while an empty one is refused further
  // down.
  EXPECT_EQ(Parse({"--access-log", "-"}).options->accessLog, "-");

  // Plugin folders in the order given; each must exist.
  const std::string root = ::testing::TempDir();
  ParseResult folders = Parse({"--plugins", root, "--plugins", "/"});
  ASSERT_TRUE(folders.options.has_value());
  EXPECT_EQ(folders.options->pluginDirectories, (std::vector<std::string>{root, "/"}));
  // One missing folder refuses the whole command line, although the first folder exists.
  EXPECT_FALSE(Parse({"--plugins", root, "--plugins", "/no/such/folder"}).options.has_value());
}

TEST(ParseHostOptions, RefusesBadValues) {
  // Each entry is a command line of its own, so one refusal cannot hide behind another. The thread
  // counts lie just outside the accepted range: -1 is below the default 0, and 65 is too many.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"--http", "nowhere"},
           {"--request-timeout", "0"},
           {"--plugins", "/no/such/folder"},
           {"--unknown"},
           {"--registry", ""},  // would silently select the default database
           {"--http-io-threads", "-1"},
           {"--http-io-threads", "65"},
           {"--access-log", ""},
           {"--trust-anchors", ""},  // would silently select the default roots
       }) {
    const ParseResult result = Parse(args);
    EXPECT_FALSE(result.options.has_value()) << args[0];
    EXPECT_EQ(result.exitCode, 2) << args[0];  // a usage error, whatever the parser's own code
  }
}

TEST(HeaderText, FormatsAndParsesHeaderLines) {
  const HeaderList headers = {{"Content-Type", "text/plain"}, {"Host", "a:8080"}};
  const std::string text = FormatHeaderLines(headers);
  // Each line ends in CRLF, the last one too, and no blank line follows. Parsing that text must
  // give back the same list in the same order.
  EXPECT_EQ(text, "Content-Type: text/plain\r\nHost: a:8080\r\n");
  EXPECT_EQ(ParseHeaderLines(text), headers);

  // Bare LF endings, surrounding blanks, and lines that are not headers.
  EXPECT_EQ(ParseHeaderLines("X-A:  1 \nno colon here\n: empty name\nBad Name: v\r\nX-B:\r\n"),
            (HeaderList{{"X-A", "1"}, {"X-B", ""}}));
  // Empty text is an empty list, not one header with an empty name.
  EXPECT_TRUE(ParseHeaderLines("").empty());
}

TEST(HeaderText, MethodCodes) {
  // Matching is case-sensitive, so get is as unknown as BREW; both give 0, which no known method
  // uses.
  const std::vector<std::pair<std::string, int>> cases = {
      {"GET", 1},     {"HEAD", 2},    {"POST", 3},  {"PUT", 4}, {"DELETE", 5}, {"TRACE", 6},
      {"OPTIONS", 7}, {"CONNECT", 8}, {"PATCH", 9}, {"get", 0}, {"BREW", 0},   {"", 0}};
  for (const auto& [method, code] : cases) EXPECT_EQ(MethodCode(method), code) << method;
}

}  // namespace
}  // namespace Corvane::Ostrel::Host
