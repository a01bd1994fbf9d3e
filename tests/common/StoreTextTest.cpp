#include <ostrel/StoreText.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Corvane::Ostrel::Common::DecodeStoreText;
using Corvane::Ostrel::Common::EncodeStoreText;
using Corvane::Ostrel::Common::NarrowBytes;
using Corvane::Ostrel::Common::WidenBytes;

wchar_t Unit(long value) { return static_cast<wchar_t>(value); }

TEST(StoreTextTest, EncodingIsUtf8ForScalarValuesAndLosslessForEveryUnit) {
  struct Case {
    std::wstring wide;
    std::string bytes;
  };
  const std::vector<Case> cases = {
      {L"", ""},
      {L"svc/cap", "svc/cap"},
      {std::wstring(1, Unit(0xE9)), "\xC3\xA9"},
      {std::wstring(1, Unit(0x20AC)), "\xE2\x82\xAC"},
      {std::wstring(1, Unit(0x1F600)), "\xF0\x9F\x98\x80"},
      {std::wstring(1, Unit(0xFF80)), "\xEF\xBE\x80"},
      {std::wstring(1, Unit(0xD800)), "\xED\xA0\x80"},  // lone surrogate
      {std::wstring(1, Unit(-128)), "\xFE\x83\xBF\xBF\xBF\xBE\x80"},
      {std::wstring(1, Unit(-1)), "\xFE\x83\xBF\xBF\xBF\xBF\xBF"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EncodeStoreText(c.wide), c.bytes);
    EXPECT_EQ(DecodeStoreText(c.bytes), c.wide);
  }
}

TEST(StoreTextTest, BytesThatAreNoShortestFormDecodeAsSignedChars) {
  // A stray continuation byte, a cut sequence, an overlong "/", 0xFF.
  EXPECT_EQ(DecodeStoreText("a\x80"), (std::wstring{L'a', Unit(-128)}));
  EXPECT_EQ(DecodeStoreText("\xC3"), std::wstring(1, Unit(-61)));
  EXPECT_EQ(DecodeStoreText("\xC0\xAF"), (std::wstring{Unit(-64), Unit(-81)}));
  EXPECT_EQ(DecodeStoreText("\xFF"), std::wstring(1, Unit(-1)));
}

TEST(StoreTextTest, WidenAndNarrowAreInverseForEveryByte) {
  std::string all;
  for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
  const std::wstring wide = WidenBytes(all);
  EXPECT_EQ(wide[0x80], Unit(-128));
  EXPECT_EQ(NarrowBytes(wide), all);
  EXPECT_EQ(DecodeStoreText(EncodeStoreText(wide)), wide);
  // The 16-bit widening of the same bytes narrows back too; other units as UTF-8.
  EXPECT_EQ(NarrowBytes(std::wstring{Unit(0xFFC3), Unit(0xFFA9)}), "\xC3\xA9");
  EXPECT_EQ(NarrowBytes(std::wstring(1, Unit(0xE9))), "\xC3\xA9");
}

}  // namespace
