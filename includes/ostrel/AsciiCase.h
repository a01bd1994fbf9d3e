// Case-insensitive comparison of ASCII text, as HTTP compares header names,
// schemes and percent-encodings: only 'A'-'Z' and 'a'-'z' match across case,
// whatever the locale; every other byte matches only itself. (The C library's
// case-insensitive compares follow the locale and are missing on Windows.)
//
// Stateless and header-only; any thread.
#pragma once

#include <cstddef>
#include <string_view>

namespace Corvane::Ostrel {

constexpr char AsciiLower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Whether `a` and `b` are the same text but for the case of ASCII letters.
constexpr bool EqualsIgnoringAsciiCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  }
  return true;
}

// Whether `text` begins with `prefix` but for the case of ASCII letters.
constexpr bool StartsWithIgnoringAsciiCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() &&
         EqualsIgnoringAsciiCase(text.substr(0, prefix.size()), prefix);
}

}  // namespace Corvane::Ostrel
