#include <ostrel/StoreText.h>

#include <cstdint>
#include <type_traits>

namespace Corvane::Ostrel::Common {
namespace {

// Number of continuation bytes and lead-byte marker for a value.
struct Form {
  int continuation;
  unsigned char lead;
};

Form FormFor(std::uint32_t value) {
  if (value < 0x80u) return {0, 0x00};
  if (value < 0x800u) return {1, 0xC0};
  if (value < 0x10000u) return {2, 0xE0};
  if (value < 0x200000u) return {3, 0xF0};
  if (value < 0x4000000u) return {4, 0xF8};
  if (value < 0x80000000u) return {5, 0xFC};
  return {6, 0xFE};
}

// Length of the sequence a lead byte opens, 0 for a byte that opens none.
int ContinuationFor(unsigned char lead) {
  if (lead < 0x80) return 0;
  // Bytes 0x80 to 0xBF only continue a sequence, so as a lead they give -1, which sends
  // DecodeStoreText to its single-byte fallback. 0xFF ends there too.
  if (lead < 0xC0) return -1;
  if (lead < 0xE0) return 1;
  if (lead < 0xF0) return 2;
  if (lead < 0xF8) return 3;
  if (lead < 0xFC) return 4;
  if (lead < 0xFE) return 5;
  if (lead == 0xFE) return 6;
  return -1;
}

constexpr bool kUtf16Units = sizeof(wchar_t) == 2;

bool IsHighSurrogate(std::uint32_t value) { return value >= 0xD800u && value <= 0xDBFFu; }
bool IsLowSurrogate(std::uint32_t value) { return value >= 0xDC00u && value <= 0xDFFFu; }

wchar_t FromSignedByte(unsigned char byte) {
  return static_cast<wchar_t>(static_cast<signed char>(byte));
}

}  // namespace

std::string EncodeStoreText(const std::wstring& text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Through the unsigned type first, so a 16-bit wchar_t is not
    // sign-extended.
    auto value = static_cast<std::uint32_t>(static_cast<std::make_unsigned_t<wchar_t>>(text[i]));
    // A 16-bit wchar_t holds UTF-16: a surrogate pair is one code point and
    // is stored as the four bytes a 32-bit unit of that value gives, so the
    // same text has the same bytes on every platform.
    if (kUtf16Units && IsHighSurrogate(value) && i + 1 < text.size()) {
      const auto low =
          static_cast<std::uint32_t>(static_cast<std::make_unsigned_t<wchar_t>>(text[i + 1]));
      if (IsLowSurrogate(low)) {
        value = 0x10000u + ((value - 0xD800u) << 10) + (low - 0xDC00u);
        ++i;
      }
    }
    const Form form = FormFor(value);
    if (form.continuation == 0) {
      out.push_back(static_cast<char>(value));
      continue;
    }
    const int lead_bits = form.continuation == 6 ? 0 : 6 - form.continuation;
    const std::uint64_t wide_value = value;
    out.push_back(static_cast<char>(
        form.lead | ((wide_value >> (6 * form.continuation)) & ((1u << lead_bits) - 1))));
    for (int i = form.continuation - 1; i >= 0; --i) {
      out.push_back(static_cast<char>(0x80 | ((wide_value >> (6 * i)) & 0x3F)));
    }
  }
  return out;
}

std::wstring DecodeStoreText(const std::string& bytes) {
  std::wstring out;
  out.reserve(bytes.size());
  const std::size_t size = bytes.size();
  for (std::size_t i = 0; i < size;) {
    const auto lead = static_cast<unsigned char>(bytes[i]);
    const int continuation = ContinuationFor(lead);
    if (continuation == 0) {
      out.push_back(static_cast<wchar_t>(lead));
      ++i;
      continue;
    }
    bool valid = continuation > 0 && i + continuation < size;
    std::uint64_t value = 0;
    if (valid) {
      const int lead_bits = continuation == 6 ? 0 : 6 - continuation;
      value = lead & ((1u << lead_bits) - 1);
      for (int k = 1; k <= continuation && valid; ++k) {
        const auto next = static_cast<unsigned char>(bytes[i + k]);
        valid = (next & 0xC0) == 0x80;
        value = (value << 6) | (next & 0x3F);
      }
    }
    // Only the shortest form counts; the long form only for negative units.
    if (valid) {
      valid = value <= 0xFFFFFFFFu &&
              FormFor(static_cast<std::uint32_t>(value)).continuation == continuation;
    }
    // A 16-bit wchar_t takes a code point above U+FFFF as its surrogate
    // pair; a larger value is no text it made.
    if (valid && kUtf16Units) valid = value <= 0x10FFFFu;
    if (!valid) {
      out.push_back(FromSignedByte(lead));
      ++i;
      continue;
    }
    if (kUtf16Units && value > 0xFFFFu) {
      out.push_back(static_cast<wchar_t>(0xD800u + ((value - 0x10000u) >> 10)));
      out.push_back(static_cast<wchar_t>(0xDC00u + ((value - 0x10000u) & 0x3FFu)));
    } else {
      out.push_back(static_cast<wchar_t>(static_cast<std::make_unsigned_t<wchar_t>>(value)));
    }
    i += continuation + 1;
  }
  return out;
}

std::wstring WidenBytes(const std::string& narrow) {
  std::wstring out;
  out.reserve(narrow.size());
  for (char c : narrow) out.push_back(static_cast<wchar_t>(static_cast<signed char>(c)));
  return out;
}

std::string NarrowBytes(const std::wstring& wide) {
  std::string out;
  out.reserve(wide.size());
  for (wchar_t unit : wide) {
    // Bytes 0x80-0xFF were widened as signed chars; this undoes exactly that.
    // NOLINTNEXTLINE(bugprone-signed-char-misuse)
    const long value = static_cast<long>(unit);
    // The byte 0xE9 widened to -23 or to 0xFFE9 comes back as 0xE9, while U+00E9 (233) is in
    // neither range and becomes 0xC3 0xA9.
    if (value >= -128 && value < 0x80) {
      out.push_back(static_cast<char>(value));
    } else if (value >= 0xFF80 && value <= 0xFFFF) {
      out.push_back(static_cast<char>(value & 0xFF));
    } else {
      out += EncodeStoreText(std::wstring(1, unit));
    }
  }
  return out;
}

}  // namespace Corvane::Ostrel::Common
