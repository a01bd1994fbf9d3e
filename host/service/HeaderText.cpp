/*
 * Translates between HTTP pieces and their form in frames: method names become numeric codes, and
 * header lists become text lines and back. Formatting writes names and values as given, while
 * parsing is lenient and skips lines it cannot use.
 */
#include "HeaderText.h"

#include <strings.h>

#include <array>

namespace Corvane::Ostrel::Host {

// The code is the table position plus one, so "POST" at index 2 gives 3; reordering the table
// changes the codes sent. The comparison is case-sensitive, so "get" gives 0.
uint8_t MethodCode(const std::string& method) {
  static constexpr std::array<const char*, 9> kMethods = {
      "GET", "HEAD", "POST", "PUT", "DELETE", "TRACE", "OPTIONS", "CONNECT", "PATCH"};
  for (size_t i = 0; i < kMethods.size(); ++i) {
    if (method == kMethods[i]) return static_cast<uint8_t>(i + 1);
  }
  return 0;
}

void AppendHeaderLine(std::string& text, std::string_view name, std::string_view value) {
  text.append(name);
  text.append(": ", 2);
  text.append(value);
  text.append("\r\n", 2);
}

std::string FormatHeaderLines(const HeaderList& headers) {
  std::string text;
  for (const auto& [name, value] : headers) AppendHeaderLine(text, name, value);
  return text;
}

namespace {

std::string Trim(const std::string& text) {
  const size_t first = text.find_first_not_of(" \t");
  if (first == std::string::npos) return {};
  const size_t last = text.find_last_not_of(" \t");
  return text.substr(first, last - first + 1);
}

}  // namespace

HeaderList ParseHeaderLines(const std::string& text) {
  HeaderList headers;
  size_t start = 0;
  while (start < text.size()) {
    // CR and LF each end a line, so "\r\n" yields an extra empty line, which the missing colon
    // then skips.
    size_t end = text.find_first_of("\r\n", start);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(start, end - start);
    start = end + 1;
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = Trim(line.substr(0, colon));
    // Blanks around a name are trimmed, but one inside it, as in "Bad Name: x", drops the line.
    if (name.empty() || name.find_first_of(" \t") != std::string::npos) continue;
    // Only the first colon separates, so "Host: a:80" keeps the value "a:80".
    headers.emplace_back(std::move(name), Trim(line.substr(colon + 1)));
  }
  return headers;
}

bool IsHopByHopHeader(const std::string& name) {
  static constexpr std::array<const char*, 5> kHeaders = {
      "Content-Length", "Transfer-Encoding", "Connection", "Keep-Alive", "Upgrade"};
  for (const char* header : kHeaders) {
    if (strcasecmp(name.c_str(), header) == 0) return true;
  }
  return false;
}

}  // namespace Corvane::Ostrel::Host
