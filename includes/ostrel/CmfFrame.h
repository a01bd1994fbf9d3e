// The binary message frame exchanged with the host's dispatcher.
//
// Layout (all integers little-endian, unaligned):
//   0      u8   message type
//   1      u16  destination length D
//   3      u16  source length S
//   5      u32  payload-length field (written by builders, never trusted by readers)
//   9      D    destination bytes
//   9+D    S    source bytes
//   9+D+S       payload, laid out by the message type (CmfMessages.h)
//
// Every function works on a caller-supplied buffer and its length and keeps no
// state, so all of them may be called from any thread. Every read and write is
// bounded by `length`, never by the payload-length field. Failures are thrown
// as `const char*` pointing at one of the static texts below; catch them with
// `catch (const char* text)`. A writer may have filled part of the buffer when
// it throws; the caller discards the message.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>
#include <zmq.hpp>

namespace Corvane::Ostrel::Cmf {

constexpr const char* kBufferTooSmall = "buffer too small";
constexpr const char* kDestLenTooBig = "Dest Len Too Big";
constexpr const char* kSrcLenTooBig = "Src Len Too Big";
constexpr const char* kSocketAddressLenTooBig = "socketAddress Len Too Big";
constexpr const char* kRatLengthTooBig = "ratToRevoke length is too big";
constexpr const char* kRatValueTooBig = "ratToRevoke value is too big";
constexpr const char* kInvalidState = "invalid state";
// Text fields whose length field is narrower than what the caller may hand
// in are refused rather than truncated: a truncated length would silently
// corrupt the message.
constexpr const char* kHeadersLenTooBig = "headers Len Too Big";
constexpr const char* kUriLenTooBig = "uri Len Too Big";
constexpr const char* kBodyLenTooBig = "body Len Too Big";
constexpr const char* kDataLenTooBig = "data Len Too Big";
constexpr const char* kCapabilityPathLenTooBig = "capabilityPath Len Too Big";
constexpr const char* kAuthAddressLenTooBig = "authAddress Len Too Big";

enum class MessageType : uint8_t {
  EndpointRegistration = 1,
  HttpRequest = 2,
  HttpResponse = 3,
  WampMessage = 4,
  WampSessionOpen = 5,
  WampSessionClose = 6,
  RegistrationReply = 7,
  TokenAuthRequest = 9,
  TokenAuthResponse = 10,
  AuthPathRegister = 11,
  AuthPathUnregister = 12,
  RevokeRat = 19,
  CmfVersion = 20,
  Activity = 21,
};

constexpr size_t kHeaderSize = 9;
constexpr size_t kMaxAddressLength = 0xFFFF;

namespace detail {

// Little-endian loads and stores of unsigned integers at any alignment.
template <typename T>
inline T LoadLE(const uint8_t* p) {
  T value = 0;
  for (size_t i = 0; i < sizeof(T); ++i) {
    value = static_cast<T>(value | (static_cast<T>(p[i]) << (8 * i)));
  }
  return value;
}

template <typename T>
inline void StoreLE(uint8_t* p, T value) {
  for (size_t i = 0; i < sizeof(T); ++i) {
    p[i] = static_cast<uint8_t>(value >> (8 * i));
  }
}

// True when [offset, offset + width) does not fit in `length` bytes; written
// so that no sum can wrap.
inline bool PastEnd(size_t length, size_t offset, size_t width) {
  return offset > length || width > length - offset;
}

// The address checks of the header, done before anything is written.
inline void CheckAddressLengths(const std::string& source, const std::string& destination) {
  if (destination.size() > kMaxAddressLength) throw kDestLenTooBig;
  if (source.size() > kMaxAddressLength) throw kSrcLenTooBig;
}

inline const uint8_t* Bytes(const zmq::message_t& message) {
  return static_cast<const uint8_t*>(message.data());
}

// Allocates a message of exactly `length` bytes and fills it with `build`,
// which receives the buffer and its length.
template <typename Build>
inline zmq::message_t MakeMessage(size_t length, Build&& build) {
  zmq::message_t message(length);
  build(static_cast<uint8_t*>(message.data()), message.size());
  return message;
}

}  // namespace detail

// Defines the `zmq::message_t` overload of a reader taking (buffer, length).
#define OSTREL_CMF_MESSAGE_READER(ReturnType, Name)                              \
  inline ReturnType Name(const zmq::message_t& message) {                        \
    return Name(::Corvane::Ostrel::Cmf::detail::Bytes(message), message.size()); \
  }

// Byte 0, as read: a type this codec does not know keeps its byte value, so
// compare against the enumerators rather than switch without a default.
// Throws "buffer too small" on an empty message.
inline MessageType ReadType(const uint8_t* buffer, size_t length) {
  if (length < 1) throw kBufferTooSmall;
  return static_cast<MessageType>(buffer[0]);
}
OSTREL_CMF_MESSAGE_READER(MessageType, ReadType)

// The wire byte of a type, for logging and for the frame writer.
constexpr uint8_t TypeByte(MessageType type) { return static_cast<uint8_t>(type); }

// P = 9 + D + S. Needs the two length fields (5 bytes); P itself may lie past
// the end, which the field accessors then refuse.
inline size_t PayloadOffset(const uint8_t* buffer, size_t length) {
  if (length < 3) throw kBufferTooSmall;
  if (length < 5) throw kBufferTooSmall;
  return kHeaderSize + detail::LoadLE<uint16_t>(buffer + 1) + detail::LoadLE<uint16_t>(buffer + 3);
}
OSTREL_CMF_MESSAGE_READER(size_t, PayloadOffset)

inline std::string ReadDestination(const uint8_t* buffer, size_t length) {
  if (length < 3) throw kBufferTooSmall;
  const size_t d = detail::LoadLE<uint16_t>(buffer + 1);
  if (length < kHeaderSize + d) throw kBufferTooSmall;
  return std::string(reinterpret_cast<const char*>(buffer + kHeaderSize), d);
}
OSTREL_CMF_MESSAGE_READER(std::string, ReadDestination)

inline std::string ReadSource(const uint8_t* buffer, size_t length) {
  if (length < 3) throw kBufferTooSmall;
  if (length < 5) throw kBufferTooSmall;
  const size_t d = detail::LoadLE<uint16_t>(buffer + 1);
  const size_t s = detail::LoadLE<uint16_t>(buffer + 3);
  if (length < kHeaderSize + d + s) throw kBufferTooSmall;
  return std::string(reinterpret_cast<const char*>(buffer + kHeaderSize + d), s);
}
OSTREL_CMF_MESSAGE_READER(std::string, ReadSource)

// Writes offsets 0 .. 9 + D + S - 1. The address lengths are checked before
// anything is written; each later field only once the buffer holds it.
inline void WriteFrameHeader(uint8_t* buffer, size_t length, const std::string& source,
                             const std::string& destination, uint32_t payloadLength, uint8_t type) {
  detail::CheckAddressLengths(source, destination);
  if (length < 1) throw kBufferTooSmall;
  buffer[0] = type;
  if (length < 3) throw kBufferTooSmall;
  detail::StoreLE<uint16_t>(buffer + 1, static_cast<uint16_t>(destination.size()));
  if (length < 5) throw kBufferTooSmall;
  detail::StoreLE<uint16_t>(buffer + 3, static_cast<uint16_t>(source.size()));
  if (length < kHeaderSize) throw kBufferTooSmall;
  detail::StoreLE<uint32_t>(buffer + 5, payloadLength);
  if (length < kHeaderSize + destination.size()) throw kBufferTooSmall;
  if (!destination.empty())
    std::memcpy(buffer + kHeaderSize, destination.data(), destination.size());
  const size_t d = detail::LoadLE<uint16_t>(buffer + 1);
  if (length < kHeaderSize + d + source.size()) throw kBufferTooSmall;
  if (!source.empty()) std::memcpy(buffer + kHeaderSize + d, source.data(), source.size());
}

inline void WriteFrameHeader(uint8_t* buffer, size_t length, const std::string& source,
                             const std::string& destination, uint32_t payloadLength,
                             MessageType type) {
  WriteFrameHeader(buffer, length, source, destination, payloadLength, TypeByte(type));
}

// 9 + D + S + payloadBytes: the exact size of a frame.
inline size_t FrameLength(const std::string& source, const std::string& destination,
                          size_t payloadBytes) {
  return kHeaderSize + destination.size() + source.size() + payloadBytes;
}

// ---- Accessor rule ----------------------------------------------------------
// A payload field of `width` bytes at payload offset `offset`: the message must
// hold the two header length fields and P + offset + width bytes, otherwise
// "buffer too small". Each returns or takes the field at absolute offset
// P + offset.

// Absolute offset of the field after the bounds check.
inline size_t FieldOffset(const uint8_t* buffer, size_t length, size_t offset, size_t width) {
  const size_t p = PayloadOffset(buffer, length);
  if (offset > std::numeric_limits<size_t>::max() - p ||
      detail::PastEnd(length, p + offset, width)) {
    throw kBufferTooSmall;
  }
  return p + offset;
}

template <typename T>
inline T ReadField(const uint8_t* buffer, size_t length, size_t offset) {
  return detail::LoadLE<T>(buffer + FieldOffset(buffer, length, offset, sizeof(T)));
}

template <typename T>
inline void WriteField(uint8_t* buffer, size_t length, size_t offset, T value) {
  detail::StoreLE<T>(buffer + FieldOffset(buffer, length, offset, sizeof(T)), value);
}

// A boolean byte: 0 false, 1 true, anything else "invalid state".
inline bool ReadBool(const uint8_t* buffer, size_t length, size_t offset) {
  const uint8_t value = ReadField<uint8_t>(buffer, length, offset);
  if (value > 1) throw kInvalidState;
  return value == 1;
}

// Defines the reader `Type Name(buffer, length)` of a fixed-width unsigned
// field at payload offset `Offset`, and its zmq::message_t overload.
#define OSTREL_CMF_FIELD_READER(Type, Name, Offset)                         \
  inline Type Name(const uint8_t* buffer, size_t length) {                  \
    return ::Corvane::Ostrel::Cmf::ReadField<Type>(buffer, length, Offset); \
  }                                                                         \
  OSTREL_CMF_MESSAGE_READER(Type, Name)

inline std::string ReadText(const uint8_t* buffer, size_t length, size_t offset, size_t count) {
  const size_t at = FieldOffset(buffer, length, offset, count);
  return std::string(reinterpret_cast<const char*>(buffer + at), count);
}

inline void WriteText(uint8_t* buffer, size_t length, size_t offset, std::string_view text) {
  const size_t at = FieldOffset(buffer, length, offset, text.size());
  if (!text.empty()) std::memcpy(buffer + at, text.data(), text.size());
}

// The same accessors over a received message.
template <typename T>
inline T ReadField(const zmq::message_t& message, size_t offset) {
  return ReadField<T>(detail::Bytes(message), message.size(), offset);
}

inline bool ReadBool(const zmq::message_t& message, size_t offset) {
  return ReadBool(detail::Bytes(message), message.size(), offset);
}

}  // namespace Corvane::Ostrel::Cmf
