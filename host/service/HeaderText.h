// Conversions between HTTP requests and responses and the texts carried in
// request and response frames: method codes and header lines.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace Corvane::Ostrel::Host {

// Frame method code of an HTTP method name ("GET" 1 ... "PATCH" 9);
// 0 for any other name.
uint8_t MethodCode(const std::string& method);

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// "Name: value\r\n" for each header, in the given order.
std::string FormatHeaderLines(const HeaderList& headers);
// Appends one such line to `text`.
void AppendHeaderLine(std::string& text, std::string_view name, std::string_view value);

// The header lines of a frame's headers text. Lines end with "\r\n" or "\n";
// a line without a colon or with an empty name is skipped, and whitespace
// around the value is dropped. A value holding CR or LF cannot occur, since
// lines are split on them.
HeaderList ParseHeaderLines(const std::string& text);

// Headers the gateway never passes from a capability's answer to the client,
// because the HTTP server writes them itself (framing and connection).
bool IsHopByHopHeader(const std::string& name);

}  // namespace Corvane::Ostrel::Host
