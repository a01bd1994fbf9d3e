/*
 * Judges the form of slash-separated names, compares them by path, and makes arbitrary bytes
 * printable for log lines.
 */
#include "host/dispatcher/NameSpace.h"

#include <algorithm>
#include <cstdio>
#include <utility>

namespace Corvane::Ostrel::Host::Names {

const char* SyntaxError(std::string_view name) {
  if (name.empty()) return "the name is empty";
  if (name.size() > kMaxNameLength) return "the name is longer than 256 bytes";
  for (const char c : name) {
    // Where char is signed, bytes from 0x80 up are negative and fail the first test; where it is
    // unsigned, they fail the second.
    if (c <= ' ' || c > '~') return "the name has a byte outside printable ASCII or a space";
  }
  size_t start = 0;
  for (;;) {
    // For "a/" the second round starts at the end of the name and finds an empty segment, so a
    // trailing slash is refused.
    const size_t end = std::min(name.find('/', start), name.size());
    const std::string_view segment = name.substr(start, end - start);
    if (segment.empty()) return "the name has an empty segment";
    if (segment == "." || segment == "..") return "the name has a \".\" or \"..\" segment";
    if (end == name.size()) return nullptr;
    start = end + 1;
  }
}

bool Overlap(std::string_view a, std::string_view b) {
  if (a.size() > b.size()) std::swap(a, b);
  return b.substr(0, a.size()) == a && (b.size() == a.size() || b[a.size()] == '/');
}

std::string ForLog(std::string_view text) {
  // The limit counts input bytes: 256 escaped bytes give 1024 characters, plus the dots.
  const bool cut = text.size() > kMaxNameLength;
  if (cut) text = text.substr(0, kMaxNameLength);
  std::string out;
  out.reserve(text.size() + (cut ? 3 : 0));
  for (const char c : text) {
    if (c >= ' ' && c <= '~') {
      out.push_back(c);
    } else {
      char escaped[5];
      std::snprintf(escaped, sizeof escaped, "\\x%02X", static_cast<unsigned char>(c));
      out += escaped;
    }
  }
  if (cut) out += "...";
  return out;
}

}  // namespace Corvane::Ostrel::Host::Names
