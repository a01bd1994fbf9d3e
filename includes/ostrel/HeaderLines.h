// The header lines of request and response frames: the headers text is
// "Name: value\r\n" lines. The gateway reads a capability's answer with these
// rules and the servicer library a request's, so both see the same lines.
//
// Lines end with "\r\n", "\n" or a lone "\r". A line without a colon, or whose
// name (blanks around it dropped) is empty or holds a blank, is no header
// line and is skipped; blanks (space, tab) around the value are dropped. A
// value holding CR or LF cannot occur, since lines are split on them. Names
// compare without regard to ASCII case.
//
// Stateless and header-only; any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <ostrel/AsciiCase.h>

namespace Corvane::Ostrel::Cmf {

// `text` without the spaces and tabs at either end.
constexpr std::string_view TrimBlanks(std::string_view text) {
  const size_t first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  const size_t last = text.find_last_not_of(" \t");
  return text.substr(first, last - first + 1);
}

// Calls visit(name, value) for each header line of `text`, in order, until
// it returns true; returns whether it did. The views point into `text`.
template <class Visit>
bool VisitHeaderLines(std::string_view text, Visit&& visit) {
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find_first_of("\r\n", start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(start, end - start);
    start = end + 1;
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view name = TrimBlanks(line.substr(0, colon));
    if (name.empty() || name.find_first_of(" \t") != std::string_view::npos) continue;
    if (visit(name, TrimBlanks(line.substr(colon + 1)))) return true;
  }
  return false;
}

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// Every header line of `text`, in order.
inline HeaderList ParseHeaderLines(std::string_view text) {
  HeaderList headers;
  VisitHeaderLines(text, [&](std::string_view name, std::string_view value) {
    headers.emplace_back(std::string(name), std::string(value));
    return false;
  });
  return headers;
}

// The value of the first header line named `name`; nothing when there is
// none. The view points into `text`.
inline std::optional<std::string_view> FindHeaderLine(std::string_view text,
                                                      std::string_view name) {
  std::optional<std::string_view> found;
  VisitHeaderLines(text, [&](std::string_view lineName, std::string_view value) {
    if (!EqualsIgnoringAsciiCase(lineName, name)) return false;
    found = value;
    return true;
  });
  return found;
}

}  // namespace Corvane::Ostrel::Cmf
