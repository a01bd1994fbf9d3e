// The rules the gateway holds HTTP messages to beyond what its parser
// checks: how a request's body is framed and which hosts it names, what a
// WebSocket opening must carry, and what a capability's answer may put on
// the wire. Each rule is a pure function of the message, so the session
// code calls it at one place and the fuzz target and tests call it alike.
//
// Any thread. Log source: none (the callers log).
#pragma once

#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/message.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "host/service/HeaderText.h"

namespace Corvane::Ostrel::Host {

using RequestHead = boost::beast::http::request_header<>;

// Why a request head is refused before anything is routed; nothing when it
// may go on. Refused heads are answered 400 and the connection closes,
// because what follows them on the stream cannot be told apart from a next
// request:
//  - Transfer-Encoding other than one field whose only coding is "chunked"
//    (a body coded in any other way has no length the gateway can find,
//    and a final coding other than chunked leaves the end of the body to
//    the reader: the bytes after it would run as a second request);
//  - Transfer-Encoding together with Content-Length;
//  - an HTTP/1.1 request without exactly one Host field, an HTTP/1.0 one
//    with more than one.
std::optional<std::string> RefuseRequestHead(const RequestHead& head);

// Whether `key`, a Sec-WebSocket-Key value, is the base64 text of 16 bytes.
bool IsWebSocketKey(std::string_view key);

// An HTTP token (a header name): one or more of the characters RFC 9110
// allows in it.
bool IsHttpToken(std::string_view text);
// A header value: no control characters but horizontal tab, no DEL.
bool IsHttpFieldValue(std::string_view text);

// Why a capability's answer cannot be written to a client; nothing when it
// can. `status` must be a final status (200 to 599: an interim status
// would leave the client waiting for the real answer, which never comes,
// and then read the next request's answer as this one's), and every header
// line must have a token as its name and a value free of control bytes (a
// name like "Content-Length\x0b" would reach the client as a second length).
std::optional<std::string> RefuseAnswer(uint16_t status, const HeaderList& headers);

// The final-chunk check: whether the bytes that follow the last-chunk line
// of a chunked body, `afterLastChunk` (starting right after its CRLF), hold
// a trailer within `maxFields` fields and `maxBytes` bytes. Used while the
// trailer is still in the read buffer, before the parser stores its fields.
bool TrailerWithinBounds(std::string_view afterLastChunk, size_t maxFields, size_t maxBytes);

}  // namespace Corvane::Ostrel::Host
