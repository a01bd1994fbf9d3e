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
  std::vector<Case> cases = {
      {L"", ""},
      {L"svc/cap", "svc/cap"},
      {std::wstring(1, Unit(0xE9)), "\xC3\xA9"},
      {std::wstring(1, Unit(0x20AC)), "\xE2\x82\xAC"},
      // One unit where wchar_t has 32 bits, a surrogate pair where it has 16.
      {L"\U0001F600", "\xF0\x9F\x98\x80"},
      {L"a\U0010FFFFb",
       "a\xF4\x8F\xBF\xBF"
       "b"},
      {std::wstring(1, Unit(0xFF80)), "\xEF\xBE\x80"},
      {std::wstring(1, Unit(0xD800)), "\xED\xA0\x80"},  // lone surrogate
      // Surrogates out of order are two lone ones.
      {std::wstring{Unit(0xDC00), Unit(0xD800)}, "\xED\xB0\x80\xED\xA0\x80"},
  };
  if (sizeof(wchar_t) == 4) {
    // Negative units exist only where wchar_t is a signed 32-bit type.
    cases.push_back({std::wstring(1, Unit(-128)), "\xFE\x83\xBF\xBF\xBF\xBE\x80"});
    cases.push_back({std::wstring(1, Unit(-1)), "\xFE\x83\xBF\xBF\xBF\xBF\xBF"});
  } else {
    // A value no 16-bit text makes is taken byte by byte.
    EXPECT_EQ(DecodeStoreText("\xF4\x90\x80\x80"),
              (std::wstring{Unit(0xFFF4), Unit(0xFF90), Unit(0xFF80), Unit(0xFF80)}));
  }
  for (const auto& c : cases) {
    EXPECT_EQ(EncodeStoreText(c.wide), c.bytes);
    EXPECT_EQ(DecodeStoreText(c.bytes), c.wide);
  }
}

TEST(StoreTextTest, BytesThatAreNoShortestFormDecodeAsSignedChars) {
  // A stray continuation byte, a cut sequence, an overlong "/", 0xFF.
  EXPECT_EQ(DecodeStoreText("a\x80"), (std::wstring{L'a', Unit(-128)}));
  // A byte from 0x80 up becomes its value minus 256: 0xC3 is 195, giving -61.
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
  // 0xE9 is not a sign-extended byte, so it is written as UTF-8 and takes two bytes.
  EXPECT_EQ(NarrowBytes(std::wstring(1, Unit(0xE9))), "\xC3\xA9");
}

}  // namespace
