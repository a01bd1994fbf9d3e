// The ASCII case rules header names are compared by, and finding one header
// line in a frame's headers text.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include <ostrel/AsciiCase.h>
#include <ostrel/HeaderLines.h>

namespace {

namespace Cmf = Corvane::Ostrel::Cmf;
using Corvane::Ostrel::EqualsIgnoringAsciiCase;
using Corvane::Ostrel::StartsWithIgnoringAsciiCase;

// Only the 26 letter pairs fold. The bytes next to them differ from their
// neighbours by the same 0x20 a careless fold clears, and the Latin-1 pair
// is what a locale's tolower would fold.
TEST(AsciiCase, OnlyAsciiLettersMatchAcrossCase) {
  struct Case {
    std::string_view a, b;
    bool equal;
  };
  const Case cases[] = {
      {"Content-Type", "content-TYPE", true},
      {"AZaz", "azAZ", true},
      {"", "", true},
      {"@[\\]^_", "`{|}~\x7f", false},
      {"@", "`", false},
      {"[", "{", false},
      {"\xC4", "\xE4", false},
      {"Host", "Hos", false},
      {std::string_view("a\0b", 3), std::string_view("A\0B", 3), true},
      {std::string_view("a\0b", 3), "a", false},
      {std::string_view("ab\0x", 4), std::string_view("AB\0y", 4), false},
      {"Bearer", "Bearex", false},
      {"^", "~", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EqualsIgnoringAsciiCase(c.a, c.b), c.equal) << c.a << " / " << c.b;
    EXPECT_EQ(EqualsIgnoringAsciiCase(c.b, c.a), c.equal) << c.b << " / " << c.a;
  }
  EXPECT_TRUE(StartsWithIgnoringAsciiCase("Bearer abc", "bEARER "));
  EXPECT_TRUE(StartsWithIgnoringAsciiCase("%2f", "%2F"));
  EXPECT_TRUE(StartsWithIgnoringAsciiCase("x", ""));
  EXPECT_FALSE(StartsWithIgnoringAsciiCase("%2", "%2F"));
  EXPECT_FALSE(StartsWithIgnoringAsciiCase("%5b", "%5{"));
  EXPECT_TRUE(StartsWithIgnoringAsciiCase("Bearer", "Bearer"));
  EXPECT_FALSE(StartsWithIgnoringAsciiCase("Bear", "Bearer"));
  EXPECT_FALSE(StartsWithIgnoringAsciiCase("Beaver abc", "Bearer"));
}

// The first line of a name, by the rules of HeaderLines.h; an empty value
// is found, and told apart from a missing line.
TEST(HeaderLines, FindsTheFirstLineOfAName) {
  const std::string text =
      "Content-Type: text/plain\r\nX-Empty:\r\nx-dup: first\nX-Dup: second\r\n"
      "Bad Name: v\r\n: nameless\r\nX-Cr: a\rb: c\r\n \tX-Blank\t: \t v w \t\r\nno colon\r\n"
      "X-Last:tail";
  struct Case {
    std::string_view name;
    std::optional<std::string_view> value;
  };
  const Case cases[] = {
      {"content-type", "text/plain"},
      {"X-EMPTY", ""},
      {"X-Dup", "first"},
      {"Bad Name", std::nullopt},
      {"Bad", std::nullopt},
      {"", std::nullopt},
      {"X-Cr", "a"},  // a lone CR ends a line too
      {"b", "c"},
      {"X-Blank", "v w"},
      {"no colon", std::nullopt},
      {"X-Last", "tail"},
      {"Missing", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Cmf::FindHeaderLine(text, c.name), c.value) << '"' << c.name << '"';
  }
  EXPECT_EQ(Cmf::FindHeaderLine("", "X"), std::nullopt);
}

}  // namespace
