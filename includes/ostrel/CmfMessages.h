// The message catalogue: payload layout, builders and readers of every message
// carried in the frame of CmfFrame.h.
//
// For each message there is `<Name>Length(...)` (the exact message length),
// `Build<Name>(buffer, length, ...)` (fills a buffer of that length) and
// `Make<Name>(...)` (allocates a zmq::message_t of exactly that length and
// builds into it), plus one reader per received field. Offsets below are
// relative to the payload start P. Readers throw "buffer too small" when the
// message ends before the field and "invalid state" for a boolean byte above 1;
// a text after a text is located through the length fields already read, so
// every step is bounded by the message length.
//
// Stateless and header-only; any thread may call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <zmq.hpp>

#include <ostrel/CmfFrame.h>
#include <ostrel/EndpointNames.h>

namespace Corvane::Ostrel::Cmf {

namespace detail {

constexpr size_t kMaxU8Length = 0xFF;
constexpr size_t kMaxU16Length = 0xFFFF;
constexpr size_t kMaxU32Length = 0xFFFFFFFF;

inline void CheckLength(std::string_view text, size_t limit, const char* error) {
  if (text.size() > limit) throw error;
}

}  // namespace detail

// ---- EndpointRegistration (1) ------------------------------------------------
//   0    u8  register (1 register, 0 unregister)
//   1    u8  socket address length A
//   2    A   socket address
//   2+A  u8  capability flag
// Payload-length field A + 2 (the capability flag is not counted).

inline size_t EndpointRegistrationLength(const std::string& source, const std::string& destination,
                                         const std::string& socketAddress) {
  return FrameLength(source, destination, socketAddress.size() + 3);
}

inline void BuildEndpointRegistration(uint8_t* buffer, size_t length, const std::string& source,
                                      const std::string& destination, bool reg,
                                      const std::string& socketAddress, uint8_t capabilityFlag) {
  detail::CheckAddressLengths(source, destination);
  detail::CheckLength(socketAddress, detail::kMaxU8Length, kSocketAddressLenTooBig);
  const size_t a = socketAddress.size();
  WriteFrameHeader(buffer, length, source, destination, static_cast<uint32_t>(a + 2),
                   MessageType::EndpointRegistration);
  WriteField<uint8_t>(buffer, length, 0, reg ? 1 : 0);
  WriteField<uint8_t>(buffer, length, 1, static_cast<uint8_t>(a));
  WriteText(buffer, length, 2, socketAddress);
  WriteField<uint8_t>(buffer, length, 2 + a, capabilityFlag);
}

inline zmq::message_t MakeEndpointRegistration(const std::string& source,
                                               const std::string& destination, bool reg,
                                               const std::string& socketAddress,
                                               uint8_t capabilityFlag) {
  return detail::MakeMessage(EndpointRegistrationLength(source, destination, socketAddress),
                             [&](uint8_t* buffer, size_t length) {
                               BuildEndpointRegistration(buffer, length, source, destination, reg,
                                                         socketAddress, capabilityFlag);
                             });
}

inline bool ReadRegistrationRegister(const uint8_t* buffer, size_t length) {
  return ReadBool(buffer, length, 0);
}
OSTREL_CMF_MESSAGE_READER(bool, ReadRegistrationRegister)

OSTREL_CMF_FIELD_READER(uint8_t, ReadRegistrationSocketAddressLength, 1)

inline std::string ReadRegistrationSocketAddress(const uint8_t* buffer, size_t length) {
  return ReadText(buffer, length, 2, ReadRegistrationSocketAddressLength(buffer, length));
}
OSTREL_CMF_MESSAGE_READER(std::string, ReadRegistrationSocketAddress)

inline uint8_t ReadRegistrationCapabilityFlag(const uint8_t* buffer, size_t length) {
  return ReadField<uint8_t>(buffer, length,
                            2 + size_t{ReadRegistrationSocketAddressLength(buffer, length)});
}
OSTREL_CMF_MESSAGE_READER(uint8_t, ReadRegistrationCapabilityFlag)

// ---- RegistrationReply (7) ---------------------------------------------------
//   0    u32 registration status: 3 registered, 4 unregistered

constexpr uint32_t kRegistrationStatusRegistered = 3;
constexpr uint32_t kRegistrationStatusUnregistered = 4;

inline size_t RegistrationReplyLength(const std::string& source, const std::string& destination) {
  return FrameLength(source, destination, 4);
}

inline void BuildRegistrationReply(uint8_t* buffer, size_t length, const std::string& source,
                                   const std::string& destination, uint32_t status) {
  WriteFrameHeader(buffer, length, source, destination, 4, MessageType::RegistrationReply);
  WriteField<uint32_t>(buffer, length, 0, status);
}

inline zmq::message_t MakeRegistrationReply(const std::string& source,
                                            const std::string& destination, uint32_t status) {
  return detail::MakeMessage(RegistrationReplyLength(source, destination),
                             [&](uint8_t* buffer, size_t length) {
                               BuildRegistrationReply(buffer, length, source, destination, status);
                             });
}

OSTREL_CMF_FIELD_READER(uint32_t, ReadRegistrationStatus, 0)

// The status of a well-formed RegistrationReply; nothing for any other
// bytes (empty, short, another type). Never throws.
inline std::optional<uint32_t> RegistrationReplyStatus(const uint8_t* buffer, size_t length) {
  try {
    if (ReadType(buffer, length) != MessageType::RegistrationReply) {
      return std::nullopt;
    }
    return ReadRegistrationStatus(buffer, length);
  } catch (const char*) {
    return std::nullopt;
  }
}

// ---- HttpRequest (2) and TokenAuthRequest (9) --------------------------------
//   0        u32 request id
//   4        u8  method code (MethodText)
//   5        u16 headers length H
//   7        u16 URI length U
//   9        u32 body length B
//   13       H   headers text
//   13+H     U   URI text
//   13+H+U   B   body bytes
// Payload-length field 13 + H + U + B.

inline size_t HttpRequestLength(const std::string& source, const std::string& destination,
                                const std::string& headers, const std::string& uri,
                                const std::string& body) {
  return FrameLength(source, destination, 13 + headers.size() + uri.size() + body.size());
}

// `type` is MessageType::HttpRequest or MessageType::TokenAuthRequest.
inline void BuildHttpRequest(uint8_t* buffer, size_t length, MessageType type,
                             const std::string& source, const std::string& destination,
                             uint32_t requestId, uint8_t method, const std::string& headers,
                             const std::string& uri, const std::string& body) {
  detail::CheckAddressLengths(source, destination);
  detail::CheckLength(headers, detail::kMaxU16Length, kHeadersLenTooBig);
  detail::CheckLength(uri, detail::kMaxU16Length, kUriLenTooBig);
  const size_t h = headers.size();
  const size_t u = uri.size();
  detail::CheckLength(body, detail::kMaxU32Length - 13 - h - u, kBodyLenTooBig);
  WriteFrameHeader(buffer, length, source, destination,
                   static_cast<uint32_t>(13 + h + u + body.size()), static_cast<uint8_t>(type));
  WriteField<uint32_t>(buffer, length, 0, requestId);
  WriteField<uint8_t>(buffer, length, 4, method);
  WriteField<uint16_t>(buffer, length, 5, static_cast<uint16_t>(h));
  WriteField<uint16_t>(buffer, length, 7, static_cast<uint16_t>(u));
  WriteField<uint32_t>(buffer, length, 9, static_cast<uint32_t>(body.size()));
  WriteText(buffer, length, 13, headers);
  WriteText(buffer, length, 13 + h, uri);
  WriteText(buffer, length, 13 + h + u, body);
}

inline zmq::message_t MakeHttpRequest(MessageType type, const std::string& source,
                                      const std::string& destination, uint32_t requestId,
                                      uint8_t method, const std::string& headers,
                                      const std::string& uri, const std::string& body) {
  return detail::MakeMessage(HttpRequestLength(source, destination, headers, uri, body),
                             [&](uint8_t* buffer, size_t length) {
                               BuildHttpRequest(buffer, length, type, source, destination,
                                                requestId, method, headers, uri, body);
                             });
}

OSTREL_CMF_FIELD_READER(uint32_t, ReadRequestId, 0)

OSTREL_CMF_FIELD_READER(uint8_t, ReadRequestMethod, 4)

OSTREL_CMF_FIELD_READER(uint16_t, ReadRequestHeadersLength, 5)

OSTREL_CMF_FIELD_READER(uint16_t, ReadRequestUriLength, 7)

OSTREL_CMF_FIELD_READER(uint32_t, ReadRequestBodyLength, 9)

inline std::string ReadRequestHeaders(const uint8_t* buffer, size_t length) {
  return ReadText(buffer, length, 13, ReadRequestHeadersLength(buffer, length));
}
OSTREL_CMF_MESSAGE_READER(std::string, ReadRequestHeaders)

inline std::string ReadRequestUri(const uint8_t* buffer, size_t length) {
  const size_t h = ReadRequestHeadersLength(buffer, length);
  return ReadText(buffer, length, 13 + h, ReadRequestUriLength(buffer, length));
}
OSTREL_CMF_MESSAGE_READER(std::string, ReadRequestUri)

// Absolute offset of the body, P + 13 + H + U, after checking that the message
// holds all B body bytes.
inline size_t RequestBodyOffset(const uint8_t* buffer, size_t length) {
  const size_t h = ReadRequestHeadersLength(buffer, length);
  const size_t u = ReadRequestUriLength(buffer, length);
  return FieldOffset(buffer, length, 13 + h + u, ReadRequestBodyLength(buffer, length));
}
OSTREL_CMF_MESSAGE_READER(size_t, RequestBodyOffset)

inline std::string ReadRequestBody(const uint8_t* buffer, size_t length) {
  const size_t at = RequestBodyOffset(buffer, length);
  return std::string(reinterpret_cast<const char*>(buffer + at),
                     ReadRequestBodyLength(buffer, length));
}
OSTREL_CMF_MESSAGE_READER(std::string, ReadRequestBody)

namespace detail {
// Method code N (1 ... 9) is the method named kMethodTexts[N - 1].
inline constexpr const char* kMethodTexts[] = {"GET",   "HEAD",    "POST",    "PUT",  "DELETE",
                                               "TRACE", "OPTIONS", "CONNECT", "PATCH"};
inline constexpr size_t kMethodCount = sizeof(kMethodTexts) / sizeof(kMethodTexts[0]);
}  // namespace detail

// The method text handed on for a method code.
inline const char* MethodText(uint8_t code) {
  if (code >= 1 && code <= detail::kMethodCount) return detail::kMethodTexts[code - 1];
  return "UNKNOWN";
}

// The method code of a method name, compared exactly ("GET" 1 ... "PATCH"
// 9); 0 for any other name, "UNKNOWN" and "get" included.
inline uint8_t MethodCode(std::string_view method) {
  for (size_t i = 0; i < detail::kMethodCount; ++i) {
    if (method == detail::kMethodTexts[i]) return static_cast<uint8_t>(i + 1);
  }
  return 0;
}

// The two request types, answered by HttpResponse and TokenAuthResponse.
constexpr bool IsRequest(MessageType type) {
  return type == MessageType::HttpRequest || type == MessageType::TokenAuthRequest;
}

// The two answer types, carrying the request id of the request they answer.
constexpr bool IsAnswer(MessageType type) {
  return type == MessageType::HttpResponse || type == MessageType::TokenAuthResponse;
}

// ---- HttpResponse (3) and TokenAuthResponse (10) ------------------------------
//   0      u32 request id (copied from the request)
//   4      u16 HTTP status
//   6      u16 headers length H
//   8      u32 body length B
//   12     H   headers text
//   12+H   B   body bytes
// Payload-length field 12 + H + B. Headers of 65536 bytes or more are refused
// with "headers Len Too Big".

inline size_t HttpResponseLength(const std::string& source, const std::string& destination,
                                 std::string_view headers, std::string_view body) {
  return FrameLength(source, destination, 12 + headers.size() + body.size());
}

inline size_t TokenAuthResponseLength(const std::string& source, const std::string& destination,
                                      const std::string& headers, const std::string& body) {
  return HttpResponseLength(source, destination, headers, body);
}

namespace detail {

inline void BuildResponse(uint8_t* buffer, size_t length, MessageType type,
                          const std::string& source, const std::string& destination,
                          uint32_t requestId, uint16_t status, std::string_view headers,
                          std::string_view body) {
  CheckAddressLengths(source, destination);
  CheckLength(headers, kMaxU16Length, kHeadersLenTooBig);
  const size_t h = headers.size();
  CheckLength(body, kMaxU32Length - 12 - h, kBodyLenTooBig);
  WriteFrameHeader(buffer, length, source, destination, static_cast<uint32_t>(12 + h + body.size()),
                   static_cast<uint8_t>(type));
  WriteField<uint32_t>(buffer, length, 0, requestId);
  WriteField<uint16_t>(buffer, length, 4, status);
  WriteField<uint16_t>(buffer, length, 6, static_cast<uint16_t>(h));
  WriteField<uint32_t>(buffer, length, 8, static_cast<uint32_t>(body.size()));
  WriteText(buffer, length, 12, headers);
  WriteText(buffer, length, 12 + h, body);
}

inline zmq::message_t MakeResponse(MessageType type, const std::string& source,
                                   const std::string& destination, uint32_t requestId,
                                   uint16_t status, const std::string& headers,
                                   const std::string& body) {
  return MakeMessage(
      HttpResponseLength(source, destination, headers, body), [&](uint8_t* buffer, size_t length) {
        BuildResponse(buffer, length, type, source, destination, requestId, status, headers, body);
      });
}

}  // namespace detail

inline void BuildHttpResponse(uint8_t* buffer, size_t length, const std::string& source,
                              const std::string& destination, uint32_t requestId, uint16_t status,
                              std::string_view headers, std::string_view body) {
  detail::BuildResponse(buffer, length, MessageType::HttpResponse, source, destination, requestId,
                        status, headers, body);
}

inline void BuildTokenAuthResponse(uint8_t* buffer, size_t length, const std::string& source,
                                   const std::string& destination, uint32_t requestId,
                                   uint16_t status, const std::string& headers,
                                   const std::string& body) {
  detail::BuildResponse(buffer, length, MessageType::TokenAuthResponse, source, destination,
                        requestId, status, headers, body);
}

inline zmq::message_t MakeHttpResponse(const std::string& source, const std::string& destination,
                                       uint32_t requestId, uint16_t status,
                                       const std::string& headers, const std::string& body) {
  return detail::MakeResponse(MessageType::HttpResponse, source, destination, requestId, status,
                              headers, body);
}

inline zmq::message_t MakeTokenAuthResponse(const std::string& source,
                                            const std::string& destination, uint32_t requestId,
                                            uint16_t status, const std::string& headers,
                                            const std::string& body) {
  return detail::MakeResponse(MessageType::TokenAuthResponse, source, destination, requestId,
                              status, headers, body);
}

OSTREL_CMF_FIELD_READER(uint32_t, ReadResponseRequestId, 0)

OSTREL_CMF_FIELD_READER(uint16_t, ReadResponseStatus, 4)

OSTREL_CMF_FIELD_READER(uint16_t, ReadResponseHeadersLength, 6)

OSTREL_CMF_FIELD_READER(uint32_t, ReadResponseBodyLength, 8)

inline std::string ReadResponseHeaders(const uint8_t* buffer, size_t length) {
  return ReadText(buffer, length, 12, ReadResponseHeadersLength(buffer, length));
}
OSTREL_CMF_MESSAGE_READER(std::string, ReadResponseHeaders)

inline std::string ReadResponseBody(const uint8_t* buffer, size_t length) {
  const size_t h = ReadResponseHeadersLength(buffer, length);
  return ReadText(buffer, length, 12 + h, ReadResponseBodyLength(buffer, length));
}
OSTREL_CMF_MESSAGE_READER(std::string, ReadResponseBody)

// The body in place: a view into `buffer`, valid while its bytes are.
inline std::string_view ReadResponseBodyView(const uint8_t* buffer, size_t length) {
  const size_t h = ReadResponseHeadersLength(buffer, length);
  const size_t count = ReadResponseBodyLength(buffer, length);
  const size_t at = FieldOffset(buffer, length, 12 + h, count);
  return std::string_view(reinterpret_cast<const char*>(buffer + at), count);
}
OSTREL_CMF_MESSAGE_READER(std::string_view, ReadResponseBodyView)

// ---- WampMessage (4) ---------------------------------------------------------
//   0    u64 session id
//   8    u32 data length L
//   12   L   data bytes (one WAMP message)
// Payload-length field 12 (the data is not counted).

inline size_t WampMessageLength(const std::string& source, const std::string& destination,
                                const std::string& data) {
  return FrameLength(source, destination, 12 + data.size());
}

inline void BuildWampMessage(uint8_t* buffer, size_t length, const std::string& source,
                             const std::string& destination, uint64_t sessionId,
                             const std::string& data) {
  detail::CheckAddressLengths(source, destination);
  detail::CheckLength(data, detail::kMaxU32Length, kDataLenTooBig);
  WriteFrameHeader(buffer, length, source, destination, 12, MessageType::WampMessage);
  WriteField<uint64_t>(buffer, length, 0, sessionId);
  WriteField<uint32_t>(buffer, length, 8, static_cast<uint32_t>(data.size()));
  WriteText(buffer, length, 12, data);
}

inline zmq::message_t MakeWampMessage(const std::string& source, const std::string& destination,
                                      uint64_t sessionId, const std::string& data) {
  return detail::MakeMessage(
      WampMessageLength(source, destination, data), [&](uint8_t* buffer, size_t length) {
        BuildWampMessage(buffer, length, source, destination, sessionId, data);
      });
}

OSTREL_CMF_FIELD_READER(uint64_t, ReadWampSessionId, 0)

OSTREL_CMF_FIELD_READER(uint32_t, ReadWampDataLength, 8)

inline std::string ReadWampData(const uint8_t* buffer, size_t length) {
  return ReadText(buffer, length, 12, ReadWampDataLength(buffer, length));
}
OSTREL_CMF_MESSAGE_READER(std::string, ReadWampData)

// ---- WampSessionOpen (5) -----------------------------------------------------
//   0    u64 session id
//   8    i8  mode
//   9    u64 open value
// Payload-length field 17.

inline size_t WampSessionOpenLength(const std::string& source, const std::string& destination) {
  return FrameLength(source, destination, 17);
}

inline void BuildWampSessionOpen(uint8_t* buffer, size_t length, const std::string& source,
                                 const std::string& destination, uint64_t sessionId, int8_t mode,
                                 uint64_t openValue) {
  WriteFrameHeader(buffer, length, source, destination, 17, MessageType::WampSessionOpen);
  WriteField<uint64_t>(buffer, length, 0, sessionId);
  WriteField<uint8_t>(buffer, length, 8, static_cast<uint8_t>(mode));
  WriteField<uint64_t>(buffer, length, 9, openValue);
}

inline zmq::message_t MakeWampSessionOpen(const std::string& source, const std::string& destination,
                                          uint64_t sessionId, int8_t mode, uint64_t openValue) {
  return detail::MakeMessage(
      WampSessionOpenLength(source, destination), [&](uint8_t* buffer, size_t length) {
        BuildWampSessionOpen(buffer, length, source, destination, sessionId, mode, openValue);
      });
}

OSTREL_CMF_FIELD_READER(uint64_t, ReadWampOpenSessionId, 0)

inline int8_t ReadWampOpenMode(const uint8_t* buffer, size_t length) {
  return static_cast<int8_t>(ReadField<uint8_t>(buffer, length, 8));
}
OSTREL_CMF_MESSAGE_READER(int8_t, ReadWampOpenMode)

OSTREL_CMF_FIELD_READER(uint64_t, ReadWampOpenValue, 9)

// ---- WampSessionClose (6) ----------------------------------------------------
//   0    u64 session id
//   8    u8  close reason (CloseReasonText)
// Payload-length field 9. An endpoint closing a session writes reason 1.

constexpr uint8_t kCloseReasonClient = 1;
constexpr uint8_t kCloseReasonServer = 2;

inline size_t WampSessionCloseLength(const std::string& source, const std::string& destination) {
  return FrameLength(source, destination, 9);
}

inline void BuildWampSessionCloseWithReason(uint8_t* buffer, size_t length,
                                            const std::string& source,
                                            const std::string& destination, uint64_t sessionId,
                                            uint8_t reason) {
  WriteFrameHeader(buffer, length, source, destination, 9, MessageType::WampSessionClose);
  WriteField<uint64_t>(buffer, length, 0, sessionId);
  WriteField<uint8_t>(buffer, length, 8, reason);
}

inline void BuildWampSessionClose(uint8_t* buffer, size_t length, const std::string& source,
                                  const std::string& destination, uint64_t sessionId) {
  BuildWampSessionCloseWithReason(buffer, length, source, destination, sessionId,
                                  kCloseReasonClient);
}

inline zmq::message_t MakeWampSessionClose(const std::string& source,
                                           const std::string& destination, uint64_t sessionId,
                                           uint8_t reason = kCloseReasonClient) {
  return detail::MakeMessage(
      WampSessionCloseLength(source, destination), [&](uint8_t* buffer, size_t length) {
        BuildWampSessionCloseWithReason(buffer, length, source, destination, sessionId, reason);
      });
}

OSTREL_CMF_FIELD_READER(uint64_t, ReadWampCloseSessionId, 0)

OSTREL_CMF_FIELD_READER(uint8_t, ReadWampCloseReason, 8)

inline const char* CloseReasonText(uint8_t reason) {
  switch (reason) {
    case kCloseReasonClient:
      return "Client Closed Connection";
    case kCloseReasonServer:
      return "Server Closed Connection";
    default:
      return "Connection closed unexpectedly";
  }
}

// ---- AuthPathRegister (11) and AuthPathUnregister (12) -----------------------
//   0      u16 capability path length K
//   2      u16 authentication address length T
//   4      K   capability path
//   4+K    T   authentication address
// Payload-length field 4 + K + T. Texts of 65536 bytes or more are refused
// ("capabilityPath Len Too Big", "authAddress Len Too Big").

inline size_t AuthPathLength(const std::string& source, const std::string& destination,
                             const std::string& capabilityPath, const std::string& authAddress) {
  return FrameLength(source, destination, 4 + capabilityPath.size() + authAddress.size());
}

// Writes type 11 when `reg` is set, 12 otherwise.
inline void BuildAuthPath(uint8_t* buffer, size_t length, const std::string& source,
                          const std::string& destination, const std::string& capabilityPath,
                          const std::string& authAddress, bool reg) {
  detail::CheckAddressLengths(source, destination);
  detail::CheckLength(capabilityPath, detail::kMaxU16Length, kCapabilityPathLenTooBig);
  detail::CheckLength(authAddress, detail::kMaxU16Length, kAuthAddressLenTooBig);
  const size_t k = capabilityPath.size();
  const size_t t = authAddress.size();
  const MessageType type = reg ? MessageType::AuthPathRegister : MessageType::AuthPathUnregister;
  WriteFrameHeader(buffer, length, source, destination, static_cast<uint32_t>(4 + k + t),
                   static_cast<uint8_t>(type));
  WriteField<uint16_t>(buffer, length, 0, static_cast<uint16_t>(k));
  WriteText(buffer, length, 4, capabilityPath);
  WriteField<uint16_t>(buffer, length, 2, static_cast<uint16_t>(t));
  WriteText(buffer, length, 4 + k, authAddress);
}

inline zmq::message_t MakeAuthPath(const std::string& source, const std::string& destination,
                                   const std::string& capabilityPath,
                                   const std::string& authAddress, bool reg) {
  return detail::MakeMessage(AuthPathLength(source, destination, capabilityPath, authAddress),
                             [&](uint8_t* buffer, size_t length) {
                               BuildAuthPath(buffer, length, source, destination, capabilityPath,
                                             authAddress, reg);
                             });
}

OSTREL_CMF_FIELD_READER(uint16_t, ReadAuthPathCapabilityLength, 0)

OSTREL_CMF_FIELD_READER(uint16_t, ReadAuthPathAddressLength, 2)

inline std::string ReadAuthPathCapability(const uint8_t* buffer, size_t length) {
  return ReadText(buffer, length, 4, ReadAuthPathCapabilityLength(buffer, length));
}
OSTREL_CMF_MESSAGE_READER(std::string, ReadAuthPathCapability)

inline std::string ReadAuthPathAddress(const uint8_t* buffer, size_t length) {
  const size_t k = ReadAuthPathCapabilityLength(buffer, length);
  return ReadText(buffer, length, 4 + k, ReadAuthPathAddressLength(buffer, length));
}
OSTREL_CMF_MESSAGE_READER(std::string, ReadAuthPathAddress)

// ---- RevokeRat (19) ----------------------------------------------------------
//   0      u16 token length R
//   2      R   token text
//   2+R    u8  address length A
//   3+R    A   address (the sending endpoint's GUID text)
// Header destination "cs_agent", source "pluginmanager_cswrapper".
// Payload-length field R + A + 3.

constexpr size_t kMaxRatLength = 32767;

inline size_t RevokeRatLength(const std::string& token, const std::string& address) {
  return FrameLength(kCsWrapperSource, kCsAgentEndpoint, token.size() + address.size() + 3);
}

// Checks, in order: address above 255 bytes; the token length as its 16-bit
// field would hold it above 32767; the token itself above 32767 bytes. A token
// of 65536 + n bytes (n <= 32767) thus passes the second check and is refused
// by the third. Nothing is written before all checks pass.
inline void BuildRevokeRat(uint8_t* buffer, size_t length, const std::string& token,
                           const std::string& address) {
  detail::CheckLength(address, detail::kMaxU8Length, kSocketAddressLenTooBig);
  const uint16_t r = static_cast<uint16_t>(token.size());
  if (r > kMaxRatLength) throw kRatLengthTooBig;
  detail::CheckLength(token, kMaxRatLength, kRatValueTooBig);
  const size_t a = address.size();
  WriteFrameHeader(buffer, length, kCsWrapperSource, kCsAgentEndpoint,
                   static_cast<uint32_t>(r + a + 3), MessageType::RevokeRat);
  WriteField<uint16_t>(buffer, length, 0, r);
  WriteText(buffer, length, 2, token);
  WriteField<uint8_t>(buffer, length, 2 + size_t{r}, static_cast<uint8_t>(a));
  WriteText(buffer, length, 3 + size_t{r}, address);
}

inline zmq::message_t MakeRevokeRat(const std::string& token, const std::string& address) {
  return detail::MakeMessage(RevokeRatLength(token, address), [&](uint8_t* buffer, size_t length) {
    BuildRevokeRat(buffer, length, token, address);
  });
}

OSTREL_CMF_FIELD_READER(uint16_t, ReadRevokeRatTokenLength, 0)

namespace detail {

// The token length as the receiving agent takes it: a signed 16-bit value, so
// 32768 or more can never be a valid token and is refused like a short message.
inline size_t RevokeRatTokenLength(const uint8_t* buffer, size_t length) {
  const uint16_t r = ReadRevokeRatTokenLength(buffer, length);
  if (r > kMaxRatLength) throw kBufferTooSmall;
  return r;
}

}  // namespace detail

inline std::string ReadRevokeRatToken(const uint8_t* buffer, size_t length) {
  return ReadText(buffer, length, 2, detail::RevokeRatTokenLength(buffer, length));
}
OSTREL_CMF_MESSAGE_READER(std::string, ReadRevokeRatToken)

inline std::string ReadRevokeRatAddress(const uint8_t* buffer, size_t length) {
  const size_t r = detail::RevokeRatTokenLength(buffer, length);
  return ReadText(buffer, length, 3 + r, ReadField<uint8_t>(buffer, length, 2 + r));
}
OSTREL_CMF_MESSAGE_READER(std::string, ReadRevokeRatAddress)

// ---- CmfVersion (20) ---------------------------------------------------------
//   0    4   prime version, compared as one u32, shown as four characters
//   4    32  secondary version, compared byte by byte, shown as 32 characters
//   36   1   terminator, 0
// Built with empty destination and source and payload-length field 37, so the
// agent's own message is 46 bytes; a receiver finds the payload through the
// header, so addresses on a received one are read correctly too.

constexpr size_t kCmfVersionLength = 46;
constexpr size_t kCmfSecondaryVersionSize = 32;
constexpr const char* kCmfPrimeVersion = "1000";
constexpr const char* kCmfSecondaryVersion = "0993DC1562413D5E2920DA8DD2556964";

// Writes the header, then (the buffer must hold 46 bytes) the four prime
// version characters, the secondary version text up to its first NUL and at
// most 32 bytes, zero-filled, and the terminator. `prime` must point at four
// bytes.
inline void BuildCmfVersion(uint8_t* buffer, size_t length, const char* prime = kCmfPrimeVersion,
                            const char* secondary = kCmfSecondaryVersion) {
  WriteFrameHeader(buffer, length, std::string(), std::string(), 37, MessageType::CmfVersion);
  if (length < kCmfVersionLength) throw kBufferTooSmall;
  std::memcpy(buffer + kHeaderSize, prime, 4);
  std::memset(buffer + kHeaderSize + 4, 0, kCmfSecondaryVersionSize + 1);
  size_t n = 0;
  while (n < kCmfSecondaryVersionSize && secondary[n] != '\0') ++n;
  std::memcpy(buffer + kHeaderSize + 4, secondary, n);
}

inline zmq::message_t MakeCmfVersion(const char* prime = kCmfPrimeVersion,
                                     const char* secondary = kCmfSecondaryVersion) {
  return detail::MakeMessage(kCmfVersionLength, [&](uint8_t* buffer, size_t length) {
    BuildCmfVersion(buffer, length, prime, secondary);
  });
}

// The four prime version bytes as one u32 (little-endian); needs P + 4 bytes.
OSTREL_CMF_FIELD_READER(uint32_t, ReadCmfPrimeVersion, 0)

// The 32 secondary version bytes as they stand (NULs included); needs P + 37
// bytes, the terminator being part of the message.
inline std::string ReadCmfSecondaryVersion(const uint8_t* buffer, size_t length) {
  FieldOffset(buffer, length, 4, kCmfSecondaryVersionSize + 1);
  return ReadText(buffer, length, 4, kCmfSecondaryVersionSize);
}
OSTREL_CMF_MESSAGE_READER(std::string, ReadCmfSecondaryVersion)

// The four characters of a prime version value.
inline std::string CmfPrimeVersionText(uint32_t prime) {
  uint8_t bytes[4];
  detail::StoreLE<uint32_t>(bytes, prime);
  return std::string(reinterpret_cast<const char*>(bytes), 4);
}

// A received CmfVersion beside this build's own, field by field: the prime
// versions compared as numbers, the secondary ones byte by byte. What a
// mismatch means (a log line, a refusal) is the receiver's to say.
struct CmfVersionComparison {
  uint32_t ownPrime = 0;
  uint32_t theirPrime = 0;
  std::string ownSecondary;
  std::string theirSecondary;

  bool PrimeMatches() const { return ownPrime == theirPrime; }
  bool SecondaryMatches() const { return ownSecondary == theirSecondary; }
};

// Reads both fields of the received message before anything is compared, so
// a message too short for either throws the reader's text and yields nothing.
inline CmfVersionComparison CompareCmfVersions(const uint8_t* received, size_t length) {
  CmfVersionComparison comparison;
  comparison.theirPrime = ReadCmfPrimeVersion(received, length);
  comparison.theirSecondary = ReadCmfSecondaryVersion(received, length);
  uint8_t own[kCmfVersionLength];
  BuildCmfVersion(own, sizeof own);
  comparison.ownPrime = ReadCmfPrimeVersion(own, sizeof own);
  comparison.ownSecondary = ReadCmfSecondaryVersion(own, sizeof own);
  return comparison;
}

// ---- Activity (21) -----------------------------------------------------------
//   0    u16 activity kind (ActivityKind)
//   2    u8  activity flag (boolean)
// Payload-length field 3.

// The kinds of activity a note reports. The kind field is read as the u16 it
// is, so a kind outside this list keeps its value (the monitor takes it as
// plain activity).
enum ActivityKind : uint16_t {
  // Activity only: nothing is counted or tracked.
  kActivityPlain = 0,
  // The source registered (flag 1) or unregistered (flag 0).
  kActivityRegistrationChange = 1,
  // A request was relayed to the destination.
  kActivityRequestRelayed = 2,
  // A WAMP session with the destination was opened.
  kActivityWampSessionOpened = 3,
};

inline size_t ActivityLength(const std::string& source, const std::string& destination) {
  return FrameLength(source, destination, 3);
}

inline void BuildActivity(uint8_t* buffer, size_t length, const std::string& source,
                          const std::string& destination, uint16_t kind, bool flag) {
  WriteFrameHeader(buffer, length, source, destination, 3, MessageType::Activity);
  WriteField<uint16_t>(buffer, length, 0, kind);
  WriteField<uint8_t>(buffer, length, 2, flag ? 1 : 0);
}

inline zmq::message_t MakeActivity(const std::string& source, const std::string& destination,
                                   uint16_t kind, bool flag) {
  return detail::MakeMessage(ActivityLength(source, destination),
                             [&](uint8_t* buffer, size_t length) {
                               BuildActivity(buffer, length, source, destination, kind, flag);
                             });
}

OSTREL_CMF_FIELD_READER(uint16_t, ReadActivityKind, 0)

inline bool ReadActivityFlag(const uint8_t* buffer, size_t length) {
  return ReadBool(buffer, length, 2);
}
OSTREL_CMF_MESSAGE_READER(bool, ReadActivityFlag)

// The capability flag of an EndpointRegistration when the message holds it:
// it is the one field a sender may leave off (the payload-length field does
// not count it), and what activity a registration is noted as depends on it.
// Nothing when the message ends before the flag byte; throws "buffer too
// small" when it ends before the address length and "invalid state" for a
// flag byte above 1.
inline std::optional<bool> ReadRegistrationCapabilityFlagIfSent(const uint8_t* buffer,
                                                                size_t length) {
  const size_t flagOffset = 2 + size_t{ReadRegistrationSocketAddressLength(buffer, length)};
  if (detail::PastEnd(length, PayloadOffset(buffer, length) + flagOffset, 1)) return std::nullopt;
  return ReadBool(buffer, length, flagOffset);
}
OSTREL_CMF_MESSAGE_READER(std::optional<bool>, ReadRegistrationCapabilityFlagIfSent)

}  // namespace Corvane::Ostrel::Cmf
