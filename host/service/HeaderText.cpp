#include "host/service/HeaderText.h"

#include <array>

#include <ostrel/AsciiCase.h>

namespace Corvane::Ostrel::Host {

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

bool IsHopByHopHeader(const std::string& name) {
  static constexpr std::array<const char*, 5> kHeaders = {"Content-Length", "Transfer-Encoding",
                                                          "Connection", "Keep-Alive", "Upgrade"};
  for (const char* header : kHeaders) {
    if (EqualsIgnoringAsciiCase(name, header)) return true;
  }
  return false;
}

}  // namespace Corvane::Ostrel::Host
