// Conversions between HTTP requests and responses and the texts carried in
// request and response frames: method codes and header lines. The method
// codes and the reading of header lines are the codec's (CmfMessages.h,
// HeaderLines.h), shared with the servicer library; the gateway names them
// from here.
#pragma once

#include <string>
#include <string_view>

#include <ostrel/CmfMessages.h>
#include <ostrel/HeaderLines.h>

namespace Corvane::Ostrel::Host {

// Frame method code of an HTTP method name ("GET" 1 ... "PATCH" 9);
// 0 for any other name.
using Cmf::MethodCode;

using Cmf::HeaderList;

// "Name: value\r\n" for each header, in the given order.
std::string FormatHeaderLines(const HeaderList& headers);
// Appends one such line to `text`.
void AppendHeaderLine(std::string& text, std::string_view name, std::string_view value);

// The header lines of a frame's headers text, by the rules of HeaderLines.h.
using Cmf::ParseHeaderLines;

// Headers the gateway never passes from a capability's answer to the client,
// because the HTTP server writes them itself (framing and connection).
bool IsHopByHopHeader(const std::string& name);

}  // namespace Corvane::Ostrel::Host
