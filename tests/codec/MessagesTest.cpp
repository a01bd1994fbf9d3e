// Message catalogue: every builder and reader, driven by one table of
// messages. Each entry gives the exact length and payload-length field worked
// out by hand from the layout, and for each reader the shortest message it
// must accept and the value it must return.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <ostrel/CmfMessages.h>
#include "tests/codec/CodecTestSupport.h"

namespace Cmf = Corvane::Ostrel::Cmf;
using Cmf::MessageType;
using codec_test::Bytes;
using codec_test::Show;
using codec_test::Thrown;
using codec_test::ToBytes;

namespace {

using Reader = std::function<std::string(const uint8_t*, size_t)>;

// Turns a reader that returns any type into one that returns text, so readers of numbers, strings
// and offsets share one table. Expected values go through the same Show wherever they are not
// written as literal text. The parameter type also picks the pointer-and-length version of readers
// such as ReadType, which can take a zmq::message_t as well.
template <typename R>
Reader Read(R (*reader)(const uint8_t*, size_t)) {
  return [reader](const uint8_t* buffer, size_t length) { return Show(reader(buffer, length)); };
}

// One reader with its limit. The limit counts from the first byte of the whole message, not from
// the payload, so it equals the offset just past the last byte the reader depends on.
struct ReaderCase {
  std::string name;
  size_t needed;  // the shortest message the reader accepts
  Reader read;
  std::string expected;
};

// One message with everything the catalogue tests need to check it. The expected numbers sit
// beside the calls that must reproduce them, so a new message type gets all the table-driven tests
// by adding one entry.
struct MessageCase {
  std::string name;
  std::function<void(uint8_t*, size_t)> build;
  // Allocates its own message from the same arguments as build; the two must give identical bytes.
  std::function<zmq::message_t()> make;
  uint8_t type;
  std::string source, destination;
  size_t length;          // worked out from the layout
  size_t lengthFunction;  // what the message's Length function says
  // Held apart from length because it cannot be derived from it in one way: for WampMessage it
  // stays 12 however long the data is.
  uint32_t payloadLengthField;
  std::vector<ReaderCase> readers;  // payload readers; the frame readers are added
};

// 38 characters with the braces, which is the size the worked numbers below use for it.
const std::string kGuid = "{6F9619FF-8B86-D011-B42D-00C04FC964FF}";

std::vector<MessageCase> Catalogue() {
  std::vector<MessageCase> cases;

  {
    const std::string src = "loopback/echo", dst = "dispatcher", address = kGuid;
    const size_t p = 9 + dst.size() + src.size(), a = address.size();
    cases.push_back(
        {"EndpointRegistration",
         [=](uint8_t* b, size_t n) {
           Cmf::BuildEndpointRegistration(b, n, src, dst, true, address, 0);
         },
         [=] { return Cmf::MakeEndpointRegistration(src, dst, true, address, 0); },
         1,
         src,
         dst,
         p + a + 3,
         Cmf::EndpointRegistrationLength(src, dst, address),
         static_cast<uint32_t>(a + 2),
         {{"register", p + 1, Read(Cmf::ReadRegistrationRegister), "1"},
          {"address length", p + 2, Read(Cmf::ReadRegistrationSocketAddressLength), Show(a)},
          {"socket address", p + 2 + a, Read(Cmf::ReadRegistrationSocketAddress), address},
          {"capability flag", p + 3 + a, Read(Cmf::ReadRegistrationCapabilityFlag), "0"}}});
  }
  {
    const std::string src = "dispatcher", dst = "loopback/echo";
    const size_t p = 9 + dst.size() + src.size();
    cases.push_back(
        {"RegistrationReply",
         [=](uint8_t* b, size_t n) { Cmf::BuildRegistrationReply(b, n, src, dst, 0x11223344); },
         [=] { return Cmf::MakeRegistrationReply(src, dst, 0x11223344); },
         7,
         src,
         dst,
         p + 4,
         Cmf::RegistrationReplyLength(src, dst),
         4,
         {{"status", p + 4, Read(Cmf::ReadRegistrationStatus), Show(0x11223344u)}}});
  }
  auto request = [&](const std::string& name, MessageType type, const std::string& headers,
                     const std::string& uri, const std::string& body) {
    const std::string src = "gateway/client-7", dst = kGuid;
    const size_t p = 9 + dst.size() + src.size(), h = headers.size(), u = uri.size(),
                 bl = body.size();
    cases.push_back(
        {name,
         [=](uint8_t* b, size_t n) {
           Cmf::BuildHttpRequest(b, n, type, src, dst, 0x01020304, 3, headers, uri, body);
         },
         [=] { return Cmf::MakeHttpRequest(type, src, dst, 0x01020304, 3, headers, uri, body); },
         static_cast<uint8_t>(type),
         src,
         dst,
         p + 13 + h + u + bl,
         Cmf::HttpRequestLength(src, dst, headers, uri, body),
         static_cast<uint32_t>(13 + h + u + bl),
         {{"request id", p + 4, Read(Cmf::ReadRequestId), Show(0x01020304u)},
          {"method", p + 5, Read(Cmf::ReadRequestMethod), "3"},
          {"headers length", p + 7, Read(Cmf::ReadRequestHeadersLength), Show(h)},
          {"uri length", p + 9, Read(Cmf::ReadRequestUriLength), Show(u)},
          {"body length", p + 13, Read(Cmf::ReadRequestBodyLength), Show(bl)},
          {"headers", p + 13 + h, Read(Cmf::ReadRequestHeaders), headers},
          {"uri", p + 13 + h + u, Read(Cmf::ReadRequestUri), uri},
          {"body offset", p + 13 + h + u + bl, Read(Cmf::RequestBodyOffset), Show(p + 13 + h + u)},
          {"body", p + 13 + h + u + bl, Read(Cmf::ReadRequestBody), body}}});
  };
  request("HttpRequest", MessageType::HttpRequest, "Accept: */*\r\nX-Id: 9\r\n",
          "/loopback/echo?x=1", std::string("hello\0body", 10));
  request("TokenAuthRequest", MessageType::TokenAuthRequest, "", "token/check", "t0k");

  auto response = [&](const std::string& name, MessageType type, const std::string& headers,
                      const std::string& body) {
    const std::string src = kGuid, dst = "gateway/client-7";
    const size_t p = 9 + dst.size() + src.size(), h = headers.size(), bl = body.size();
    const bool token = type == MessageType::TokenAuthResponse;
    cases.push_back(
        {name,
         [=](uint8_t* b, size_t n) {
           if (token) {
             Cmf::BuildTokenAuthResponse(b, n, src, dst, 0x0A0B0C0D, 404, headers, body);
           } else {
             Cmf::BuildHttpResponse(b, n, src, dst, 0x0A0B0C0D, 404, headers, body);
           }
         },
         [=] {
           return token ? Cmf::MakeTokenAuthResponse(src, dst, 0x0A0B0C0D, 404, headers, body)
                        : Cmf::MakeHttpResponse(src, dst, 0x0A0B0C0D, 404, headers, body);
         },
         static_cast<uint8_t>(type),
         src,
         dst,
         p + 12 + h + bl,
         token ? Cmf::TokenAuthResponseLength(src, dst, headers, body)
               : Cmf::HttpResponseLength(src, dst, headers, body),
         static_cast<uint32_t>(12 + h + bl),
         {{"request id", p + 4, Read(Cmf::ReadResponseRequestId), Show(0x0A0B0C0Du)},
          {"status", p + 6, Read(Cmf::ReadResponseStatus), "404"},
          {"headers length", p + 8, Read(Cmf::ReadResponseHeadersLength), Show(h)},
          {"body length", p + 12, Read(Cmf::ReadResponseBodyLength), Show(bl)},
          {"headers", p + 12 + h, Read(Cmf::ReadResponseHeaders), headers},
          {"body", p + 12 + h + bl, Read(Cmf::ReadResponseBody), body},
          {"body in place", p + 12 + h + bl, Read(Cmf::ReadResponseBodyView), body}}});
  };
  response("HttpResponse", MessageType::HttpResponse, "Content-Type: text/plain\r\n", "not found");
  response("TokenAuthResponse", MessageType::TokenAuthResponse, "", "granted");

  {
    const std::string src = "wamp/router", dst = kGuid, data = "[1,\"realm1\",{}]";
    const size_t p = 9 + dst.size() + src.size(), l = data.size();
    cases.push_back(
        {"WampMessage",
         [=](uint8_t* b, size_t n) {
           Cmf::BuildWampMessage(b, n, src, dst, 0x0102030405060708ull, data);
         },
         [=] { return Cmf::MakeWampMessage(src, dst, 0x0102030405060708ull, data); },
         4,
         src,
         dst,
         p + 12 + l,
         Cmf::WampMessageLength(src, dst, data),
         12,
         {{"session id", p + 8, Read(Cmf::ReadWampSessionId), Show(0x0102030405060708ull)},
          {"data length", p + 12, Read(Cmf::ReadWampDataLength), Show(l)},
          {"data", p + 12 + l, Read(Cmf::ReadWampData), data}}});
  }
  {
    const std::string src = "wamp/router", dst = "loopback/echo";
    const size_t p = 9 + dst.size() + src.size();
    cases.push_back(
        {"WampSessionOpen",
         [=](uint8_t* b, size_t n) {
           Cmf::BuildWampSessionOpen(b, n, src, dst, 0x1122334455667788ull, -3,
                                     0x8877665544332211ull);
         },
         [=] {
           return Cmf::MakeWampSessionOpen(src, dst, 0x1122334455667788ull, -3,
                                           0x8877665544332211ull);
         },
         5,
         src,
         dst,
         p + 17,
         Cmf::WampSessionOpenLength(src, dst),
         17,
         {{"session id", p + 8, Read(Cmf::ReadWampOpenSessionId), Show(0x1122334455667788ull)},
          {"mode", p + 9, Read(Cmf::ReadWampOpenMode), "-3"},
          {"open value", p + 17, Read(Cmf::ReadWampOpenValue), Show(0x8877665544332211ull)}}});
  }
  auto close = [&](const std::string& name, bool withReason, uint8_t reason) {
    const std::string src = kGuid, dst = "wamp/router";
    const size_t p = 9 + dst.size() + src.size();
    cases.push_back({name,
                     [=](uint8_t* b, size_t n) {
                       if (withReason) {
                         Cmf::BuildWampSessionCloseWithReason(b, n, src, dst, 0xCAFEull, reason);
                       } else {
                         Cmf::BuildWampSessionClose(b, n, src, dst, 0xCAFEull);
                       }
                     },
                     [=] {
                       return withReason ? Cmf::MakeWampSessionClose(src, dst, 0xCAFEull, reason)
                                         : Cmf::MakeWampSessionClose(src, dst, 0xCAFEull);
                     },
                     6,
                     src,
                     dst,
                     p + 9,
                     Cmf::WampSessionCloseLength(src, dst),
                     9,
                     {{"session id", p + 8, Read(Cmf::ReadWampCloseSessionId), Show(0xCAFEull)},
                      {"reason", p + 9, Read(Cmf::ReadWampCloseReason), Show(reason)}}});
  };
  close("WampSessionClose", false, 1);
  close("WampSessionCloseWithReason", true, 2);

  auto authPath = [&](const std::string& name, bool reg, const std::string& capability,
                      const std::string& address) {
    const std::string& src = capability;
    const std::string dst = "resourceaccesstoken";
    const size_t p = 9 + dst.size() + src.size(), k = capability.size(), t = address.size();
    cases.push_back(
        {name,
         [=](uint8_t* b, size_t n) {
           Cmf::BuildAuthPath(b, n, src, dst, capability, address, reg);
         },
         [=] { return Cmf::MakeAuthPath(src, dst, capability, address, reg); },
         static_cast<uint8_t>(reg ? 11 : 12),
         src,
         dst,
         p + 4 + k + t,
         Cmf::AuthPathLength(src, dst, capability, address),
         static_cast<uint32_t>(4 + k + t),
         {{"capability length", p + 2, Read(Cmf::ReadAuthPathCapabilityLength), Show(k)},
          {"address length", p + 4, Read(Cmf::ReadAuthPathAddressLength), Show(t)},
          {"capability", p + 4 + k, Read(Cmf::ReadAuthPathCapability), capability},
          {"address", p + 4 + k + t, Read(Cmf::ReadAuthPathAddress), address}}});
  };
  authPath("AuthPathRegister", true, "loopback/echo", "loopback/echo/auth");
  authPath("AuthPathUnregister", false, "files/read", "x");

  {
    const std::string token = "rat-0123456789abcdef", address = kGuid;
    const size_t p = 9 + 8 + 23, r = token.size(), a = address.size();
    cases.push_back({"RevokeRat",
                     [=](uint8_t* b, size_t n) { Cmf::BuildRevokeRat(b, n, token, address); },
                     [=] { return Cmf::MakeRevokeRat(token, address); },
                     19,
                     "pluginmanager_cswrapper",
                     "cs_agent",
                     9 + 8 + 23 + r + a + 3,
                     Cmf::RevokeRatLength(token, address),
                     static_cast<uint32_t>(r + a + 3),
                     {{"token length", p + 2, Read(Cmf::ReadRevokeRatTokenLength), Show(r)},
                      {"token", p + 2 + r, Read(Cmf::ReadRevokeRatToken), token},
                      {"address", p + 3 + r + a, Read(Cmf::ReadRevokeRatAddress), address}}});
  }
  {
    const size_t p = 9;
    cases.push_back({"CmfVersion",
                     [](uint8_t* b, size_t n) { Cmf::BuildCmfVersion(b, n); },
                     [] { return Cmf::MakeCmfVersion(); },
                     20,
                     "",
                     "",
                     46,
                     Cmf::kCmfVersionLength,
                     37,
                     {{"prime version", p + 4, Read(Cmf::ReadCmfPrimeVersion), Show(0x30303031u)},
                      {"secondary version", p + 37, Read(Cmf::ReadCmfSecondaryVersion),
                       "0993DC1562413D5E2920DA8DD2556964"}}});
  }
  {
    const std::string src = "loopback", dst = kGuid;
    const size_t p = 9 + dst.size() + src.size();
    cases.push_back(
        {"Activity",
         [=](uint8_t* b, size_t n) { Cmf::BuildActivity(b, n, src, dst, 0x0102, true); },
         [=] { return Cmf::MakeActivity(src, dst, 0x0102, true); },
         21,
         src,
         dst,
         p + 3,
         Cmf::ActivityLength(src, dst),
         3,
         {{"kind", p + 2, Read(Cmf::ReadActivityKind), "258"},
          {"flag", p + 3, Read(Cmf::ReadActivityFlag), "1"}}});
  }

  for (MessageCase& c : cases) {
    const size_t d = c.destination.size();
    c.readers.push_back({"ReadType", 1, Read(Cmf::ReadType), Show(c.type)});
    c.readers.push_back({"ReadDestination", 9 + d, Read(Cmf::ReadDestination), c.destination});
    c.readers.push_back({"ReadSource", 9 + d + c.source.size(), Read(Cmf::ReadSource), c.source});
  }
  return cases;
}

// Gives the builder a buffer of exactly the expected length, so a length too small in the table
// shows up as a throw.
Bytes Built(const MessageCase& c) {
  Bytes message(c.length);
  c.build(message.data(), message.size());
  return message;
}

// Puts the little-endian field at bytes 5 to 8 together without the library's readers, so that the
// check does not depend on them. The top byte is widened first, since shifting a value of 128 or
// more by 24 as an int would run into the sign bit.
uint32_t PayloadLengthField(const Bytes& message) {
  return message[5] | message[6] << 8 | message[7] << 16 | uint32_t{message[8]} << 24;
}

TEST(Catalogue, BuildersFillExactlyTheLaidOutLength) {
  for (const MessageCase& c : Catalogue()) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.lengthFunction, c.length);

    Bytes buffer(c.length + 8, 0xEE);
    c.build(buffer.data(), c.length);
    EXPECT_EQ(Bytes(buffer.begin() + c.length, buffer.end()), Bytes(8, 0xEE));
    const Bytes message(buffer.begin(), buffer.begin() + c.length);
    EXPECT_EQ(message[0], c.type);
    EXPECT_EQ(PayloadLengthField(message), c.payloadLengthField);

    const zmq::message_t made = c.make();
    EXPECT_EQ(ToBytes(made), message);
    EXPECT_EQ(Cmf::TypeByte(Cmf::ReadType(made)), c.type);
    EXPECT_EQ(Cmf::ReadSource(made), c.source);
  }
}

TEST(Catalogue, BuildersRefuseEveryShorterBufferWithoutWritingPastIt) {
  for (const MessageCase& c : Catalogue()) {
    SCOPED_TRACE(c.name);
    for (size_t length = 0; length < c.length; ++length) {
      SCOPED_TRACE(length);
      // The memory is always full size and only the stated length shrinks, so a write past that
      // length lands in the 0xEE tail, where it can be seen. Bytes before it are not checked:
      // these refusals may leave a partly written message.
      Bytes buffer(c.length, 0xEE);
      EXPECT_STREQ(Thrown([&] { c.build(buffer.data(), length); }), Cmf::kBufferTooSmall);
      EXPECT_EQ(Bytes(buffer.begin() + length, buffer.end()), Bytes(c.length - length, 0xEE));
    }
  }
}

// Every reader, over every prefix of a valid message (copied into a buffer of
// exactly that size), returns the right value once the prefix holds its field
// and throws "buffer too small" before.
TEST(Catalogue, ReadersOnEveryPrefix) {
  for (const MessageCase& c : Catalogue()) {
    SCOPED_TRACE(c.name);
    const Bytes message = Built(c);
    // Runs from the empty prefix to the full message. A registration reply, for example, has p =
    // 32 and needs 36 bytes for its status, so lengths 0 to 35 must throw and 36 must give the
    // value.
    for (size_t length = 0; length <= message.size(); ++length) {
      const Bytes prefix(message.begin(), message.begin() + length);
      for (const ReaderCase& r : c.readers) {
        SCOPED_TRACE(r.name + " on " + std::to_string(length) + " bytes");
        std::string value;
        // A null from Thrown means that the call completed; value is only meaningful then.
        const char* error = Thrown([&] { value = r.read(prefix.data(), length); });
        if (length >= r.needed) {
          EXPECT_EQ(error, nullptr);
          EXPECT_EQ(value, r.expected);
        } else {
          EXPECT_STREQ(error, Cmf::kBufferTooSmall);
        }
      }
    }
  }
}

// Readers must find their fields through the address lengths and the payload's own lengths. The
// header field cannot serve as a bound, because for some messages it is smaller than the payload;
// here it is set to 0, 1 and the maximum with no effect allowed.
TEST(Catalogue, PayloadLengthFieldIsIgnoredByReaders) {
  for (const MessageCase& c : Catalogue()) {
    for (uint32_t field : {0u, 1u, 0xFFFFFFFFu}) {
      SCOPED_TRACE(c.name + " with payload length " + std::to_string(field));
      Bytes message = Built(c);
      // Overwrites bytes 5 to 8 in place, lowest byte first, and leaves the rest of the message as
      // built.
      for (int i = 0; i < 4; ++i) message[5 + i] = static_cast<uint8_t>(field >> (8 * i));
      for (const ReaderCase& r : c.readers) {
        SCOPED_TRACE(r.name);
        std::string value;
        EXPECT_EQ(Thrown([&] { value = r.read(message.data(), message.size()); }), nullptr);
        EXPECT_EQ(value, r.expected);
      }
    }
  }
}

// A header whose destination or source length points past the end makes every
// reader that depends on it refuse, whatever the rest of the message holds.
TEST(Catalogue, AddressLengthsPastTheEndAreRefused) {
  for (const MessageCase& c : Catalogue()) {
    // The offsets of the two 16-bit lengths in the header: 1 for the destination, 3 for the
    // source.
    for (const int field : {1, 3}) {
      SCOPED_TRACE(c.name + (field == 1 ? ": destination" : ": source") + " length 65535");
      Bytes message = Built(c);
      message[field] = 0xFF;
      message[field + 1] = 0xFF;
      for (const ReaderCase& r : c.readers) {
        SCOPED_TRACE(r.name);
        // The type depends on neither length. The destination comes first and depends only on its
        // own length, so it must still be readable when the source length is wrong. The payload
        // starts after both texts, so its readers must refuse in both cases.
        const bool independent =
            r.name == "ReadType" || (field == 3 && r.name == "ReadDestination");
        std::string value;
        const char* error = Thrown([&] { value = r.read(message.data(), message.size()); });
        if (independent) {
          EXPECT_EQ(error, nullptr);
          EXPECT_EQ(value, r.expected);
        } else {
          EXPECT_STREQ(error, Cmf::kBufferTooSmall);
        }
      }
    }
  }
}

// A flag byte may be only 0 or 1. Other values throw the invalid-state error and are not taken as
// true, which differs from the usual C++ conversion of a nonzero number.
TEST(Catalogue, BooleanBytesAboveOneAreInvalid) {
  const Bytes registration =
      ToBytes(Cmf::MakeEndpointRegistration("a", "dispatcher", true, "b", 1));
  const Bytes activity = ToBytes(Cmf::MakeActivity("a", "b", 1, false));
  struct Case {
    const char* name;
    Bytes message;
    // Offset of the flag in the whole message: 9 + 10 + 1 = 20 for the registration, where the
    // flag opens the payload, and 9 + 1 + 1 + 2 = 13 for the activity, where the two-byte kind
    // comes first.
    size_t at;
    bool (*read)(const uint8_t*, size_t);
  };
  const Case cases[] = {
      {"register", registration, 9 + 10 + 1, Cmf::ReadRegistrationRegister},
      {"activity flag", activity, 9 + 1 + 1 + 2, Cmf::ReadActivityFlag},
  };
  for (const Case& c : cases) {
    for (const uint8_t byte : {2, 0x80, 0xFF}) {
      SCOPED_TRACE(std::string(c.name) + " " + std::to_string(byte));
      Bytes message = c.message;
      message[c.at] = byte;
      EXPECT_STREQ(Thrown([&] { c.read(message.data(), message.size()); }), Cmf::kInvalidState);
    }
    // Starts again from the valid message, since zero must be accepted and read as false.
    Bytes message = c.message;
    message[c.at] = 0;
    EXPECT_FALSE(c.read(message.data(), message.size())) << c.name;
  }

  // The general field readers take offsets from the start of the payload, not of the message. This
  // payload has 3 bytes: the kind at 0 and 1 and the flag at 2, so offset 3 is already past the
  // end.
  const zmq::message_t received = Cmf::MakeActivity("a", "b", 0x0304, true);
  EXPECT_TRUE(Cmf::ReadBool(received, 2));
  EXPECT_EQ(Cmf::ReadField<uint16_t>(received, 0), 0x0304);
  EXPECT_STREQ(Thrown([&] { Cmf::ReadBool(received, 3); }), Cmf::kBufferTooSmall);
}

TEST(EndpointRegistration, PayloadBytes) {
  const Bytes message = ToBytes(Cmf::MakeEndpointRegistration("ep", "dispatcher", true, "{X}", 1));
  ASSERT_EQ(message.size(), 9u + 10 + 2 + 6);
  // The payload starts at 9 + 10 + 2 = 21: register flag 1, address length 3, the characters "{X}"
  // and capability flag 1.
  EXPECT_EQ(Bytes(message.begin() + 21, message.end()),
            (Bytes{0x01, 0x03, 0x7B, 0x58, 0x7D, 0x01}));
  EXPECT_EQ(PayloadLengthField(message), 5u);
}

TEST(WampMessage, DataIsNotCountedInThePayloadLengthField) {
  const Bytes message = ToBytes(Cmf::MakeWampMessage("s", "d", 5, "0123456789"));
  EXPECT_EQ(PayloadLengthField(message), 12u);
  // The real payload is 12 fixed bytes plus 10 of data, so code that sized a message by the field
  // would lose the data.
  EXPECT_EQ(message.size() - Cmf::PayloadOffset(message.data(), message.size()), 22u);
  EXPECT_EQ(Cmf::ReadWampData(message.data(), message.size()), "0123456789");
}

// The cases fix the order of the builder's checks: address size, then the top bit of the 16-bit
// token length, then the full token size. The last check is needed because 65536 and 70000 become
// 0 and 4464 in 16 bits and so pass the one before it.
TEST(RevokeRat, TokenLimits) {
  const std::string address = kGuid;
  struct Case {
    size_t tokenBytes;
    size_t addressBytes;
    const char* error;
  };
  const Case cases[] = {
      {32767, 38, nullptr},
      {32768, 38, Cmf::kRatLengthTooBig},
      {65535, 38, Cmf::kRatLengthTooBig},
      {65536, 38, Cmf::kRatValueTooBig},  // 16-bit length 0
      {70000, 38, Cmf::kRatValueTooBig},  // 16-bit length 4464
      {10, 255, nullptr},
      {10, 256, Cmf::kSocketAddressLenTooBig},
      {70000, 256, Cmf::kSocketAddressLenTooBig},  // the address is checked first
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.tokenBytes) + "-byte token, " + std::to_string(c.addressBytes) +
                 "-byte address");
    const std::string token(c.tokenBytes, 'r');
    const std::string addr(c.addressBytes, 'a');
    // The Length function gives the true sum even for texts the builder refuses. The buffer is
    // therefore large enough in each case, and a refusal must come from the limits, not from the
    // buffer.
    const size_t length = Cmf::RevokeRatLength(token, addr);
    EXPECT_EQ(length, 9u + 8 + 23 + c.tokenBytes + c.addressBytes + 3);
    Bytes buffer(length, 0xEE);
    const char* error = Thrown([&] { Cmf::BuildRevokeRat(buffer.data(), length, token, addr); });
    // EXPECT_STREQ treats two null pointers as equal, so this line also covers the cases that must
    // succeed.
    EXPECT_STREQ(error, c.error);
    if (c.error) {
      // A refused token or address must leave the buffer untouched, so the checks have to come
      // before the header is written.
      EXPECT_EQ(buffer, Bytes(length, 0xEE));
    } else {
      EXPECT_EQ(Cmf::ReadRevokeRatToken(buffer.data(), length), token);
      EXPECT_EQ(Cmf::ReadRevokeRatAddress(buffer.data(), length), addr);
    }
  }
}

// The agent takes the token length as a signed 16-bit value: 32768 and more is
// refused even when the message holds that many bytes.
TEST(RevokeRat, TokenLengthWithTheTopBitSetIsRefused) {
  const std::string token(40000, 't');
  // Room for both addresses, the token length, all 40000 token bytes and an address length of
  // zero. The text readers below therefore cannot refuse because the message is short.
  Bytes message(9 + 8 + 23 + 2 + token.size() + 1);
  Cmf::WriteFrameHeader(message.data(), message.size(), "pluginmanager_cswrapper", "cs_agent", 0,
                        19);
  // Offset 0 is relative to the payload, which is located through the address lengths, so the
  // frame header has to be written first.
  Cmf::WriteField<uint16_t>(message.data(), message.size(), 0, 40000);
  // The length reader still returns the plain unsigned value; only the readers that use it to find
  // text refuse. The address reader is among them because the address lies behind the token.
  EXPECT_EQ(Cmf::ReadRevokeRatTokenLength(message.data(), message.size()), 40000);
  EXPECT_STREQ(Thrown([&] { Cmf::ReadRevokeRatToken(message.data(), message.size()); }),
               Cmf::kBufferTooSmall);
  EXPECT_STREQ(Thrown([&] { Cmf::ReadRevokeRatAddress(message.data(), message.size()); }),
               Cmf::kBufferTooSmall);
}

// Text fields behind length fields too narrow for them are refused, never
// truncated, and refused before anything is written.
TEST(NarrowLengthFields, LongestTextFitsAndOneMoreIsRefused) {
  // The longest text and the first one too long for a one-byte length field (255 and 256) and for
  // a 16-bit one (65535 and 65536).
  const std::string max8(255, 'a'), over8(256, 'a');
  const std::string max16(65535, 'h'), over16(65536, 'h');
  using Build = std::function<void(uint8_t*, size_t)>;
  // For cases that expect an error, read and expected stay empty. Calling an empty std::function
  // throws, so read may be used only when error is null.
  struct Case {
    const char* name;
    size_t length;
    Build build;
    const char* error;
    Reader read;
    std::string expected;
  };
  const Case cases[] = {
      {"registration socket address 255", Cmf::EndpointRegistrationLength("s", "d", max8),
       [&](uint8_t* b, size_t n) { Cmf::BuildEndpointRegistration(b, n, "s", "d", true, max8, 1); },
       nullptr, Read(Cmf::ReadRegistrationSocketAddress), max8},
      {"registration socket address 256",
       Cmf::EndpointRegistrationLength("s", "d", over8),
       [&](uint8_t* b, size_t n) {
         Cmf::BuildEndpointRegistration(b, n, "s", "d", true, over8, 1);
       },
       Cmf::kSocketAddressLenTooBig,
       {},
       {}},
      {"response headers 65535", Cmf::HttpResponseLength("s", "d", max16, "b"),
       [&](uint8_t* b, size_t n) { Cmf::BuildHttpResponse(b, n, "s", "d", 1, 200, max16, "b"); },
       nullptr, Read(Cmf::ReadResponseHeaders), max16},
      {"response headers 65536",
       Cmf::HttpResponseLength("s", "d", over16, "b"),
       [&](uint8_t* b, size_t n) { Cmf::BuildHttpResponse(b, n, "s", "d", 1, 200, over16, "b"); },
       Cmf::kHeadersLenTooBig,
       {},
       {}},
      {"token response headers 65536",
       Cmf::TokenAuthResponseLength("s", "d", over16, ""),
       [&](uint8_t* b, size_t n) {
         Cmf::BuildTokenAuthResponse(b, n, "s", "d", 1, 200, over16, "");
       },
       Cmf::kHeadersLenTooBig,
       {},
       {}},
      {"auth address 65535", Cmf::AuthPathLength("s", "d", "cap", max16),
       [&](uint8_t* b, size_t n) { Cmf::BuildAuthPath(b, n, "s", "d", "cap", max16, true); },
       nullptr, Read(Cmf::ReadAuthPathAddress), max16},
      {"auth address 65536",
       Cmf::AuthPathLength("s", "d", "cap", over16),
       [&](uint8_t* b, size_t n) { Cmf::BuildAuthPath(b, n, "s", "d", "cap", over16, true); },
       Cmf::kAuthAddressLenTooBig,
       {},
       {}},
      {"auth capability path 65536",
       Cmf::AuthPathLength("s", "d", over16, "a"),
       [&](uint8_t* b, size_t n) { Cmf::BuildAuthPath(b, n, "s", "d", over16, "a", false); },
       Cmf::kCapabilityPathLenTooBig,
       {},
       {}},
      {"request headers 65536",
       Cmf::HttpRequestLength("s", "d", over16, "/", ""),
       [&](uint8_t* b, size_t n) {
         Cmf::BuildHttpRequest(b, n, MessageType::HttpRequest, "s", "d", 1, 1, over16, "/", "");
       },
       Cmf::kHeadersLenTooBig,
       {},
       {}},
      {"request uri 65535", Cmf::HttpRequestLength("s", "d", "", max16, ""),
       [&](uint8_t* b, size_t n) {
         Cmf::BuildHttpRequest(b, n, MessageType::HttpRequest, "s", "d", 1, 1, "", max16, "");
       },
       nullptr, Read(Cmf::ReadRequestUri), max16},
      {"request uri 65536",
       Cmf::HttpRequestLength("s", "d", "", over16, ""),
       [&](uint8_t* b, size_t n) {
         Cmf::BuildHttpRequest(b, n, MessageType::HttpRequest, "s", "d", 1, 1, "", over16, "");
       },
       Cmf::kUriLenTooBig,
       {},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The size comes from the matching Length function, so the buffer fits even the refused texts
    // and "buffer too small" cannot hide the expected error.
    Bytes buffer(c.length, 0xEE);
    EXPECT_STREQ(Thrown([&] { c.build(buffer.data(), buffer.size()); }), c.error);
    if (c.error) {
      EXPECT_EQ(buffer, Bytes(c.length, 0xEE));
    } else {
      EXPECT_EQ(c.read(buffer.data(), buffer.size()), c.expected);
    }
  }
}

// Codes 1 to 9 have names; 0 and the codes tried above 9 give "UNKNOWN" instead of an error.
TEST(Texts, MethodCodes) {
  const std::pair<uint8_t, const char*> cases[] = {
      {0, "UNKNOWN"}, {1, "GET"},    {2, "HEAD"},     {3, "POST"},
      {4, "PUT"},     {5, "DELETE"}, {6, "TRACE"},    {7, "OPTIONS"},
      {8, "CONNECT"}, {9, "PATCH"},  {10, "UNKNOWN"}, {255, "UNKNOWN"}};
  // The code is widened to int for the failure message, because a stream would print a uint8_t as
  // a character.
  for (const auto& [code, text] : cases) EXPECT_STREQ(Cmf::MethodText(code), text) << int{code};
}

// The name of each code maps back to it; any other name, however close, is
// no method (the code 0 the frame then carries is shown as "UNKNOWN").
TEST(Texts, MethodNamesMapBackToTheirCodes) {
  for (int code = 1; code <= 9; ++code) {
    EXPECT_EQ(Cmf::MethodCode(Cmf::MethodText(static_cast<uint8_t>(code))), code) << code;
  }
  for (const char* name : {"UNKNOWN", "get", "Get", "GET ", " GET", "PATCHES", "", "BREW"}) {
    EXPECT_EQ(Cmf::MethodCode(name), 0) << '"' << name << '"';
  }
  EXPECT_EQ(Cmf::MethodCode(std::string_view("GETX", 3)), 1);
}

// Only reasons 1 and 2 have a text of their own; 0, 3 and 255 share the fallback. Reason 1 is also
// what a close message built without a reason carries.
TEST(Texts, CloseReasons) {
  const std::pair<uint8_t, const char*> cases[] = {{0, "Connection closed unexpectedly"},
                                                   {1, "Client Closed Connection"},
                                                   {2, "Server Closed Connection"},
                                                   {3, "Connection closed unexpectedly"},
                                                   {255, "Connection closed unexpectedly"}};
  for (const auto& [reason, text] : cases) {
    EXPECT_STREQ(Cmf::CloseReasonText(reason), text) << int{reason};
  }
}

// Every type byte: only HttpRequest and TokenAuthRequest are requests, only
// their two answers are answers.
TEST(Texts, RequestAndAnswerTypes) {
  for (int type = 0; type <= 255; ++type) {
    const auto byte = static_cast<uint8_t>(type);
    EXPECT_EQ(Cmf::IsRequest(static_cast<MessageType>(byte)), type == 2 || type == 9) << type;
    EXPECT_EQ(Cmf::IsAnswer(static_cast<MessageType>(byte)), type == 3 || type == 10) << type;
  }
}

// The status of a registration reply, or nothing for bytes that are none.
TEST(RegistrationReply, StatusOnlyOfAWellFormedReply) {
  const Bytes reply = ToBytes(Cmf::MakeRegistrationReply("dispatcher", "a/b", 3));
  Bytes otherType = reply;
  otherType[0] = Cmf::TypeByte(MessageType::HttpResponse);
  const Bytes cut(reply.begin(), reply.end() - 1);
  struct Case {
    const char* name;
    Bytes bytes;
    std::optional<uint32_t> status;
  };
  const Case cases[] = {
      {"registered", reply, 3u},
      {"unregistered", ToBytes(Cmf::MakeRegistrationReply("dispatcher", "a/b", 4)), 4u},
      {"another type", otherType, std::nullopt},
      {"cut short", cut, std::nullopt},
      {"empty", {}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Cmf::RegistrationReplyStatus(c.bytes.data(), c.bytes.size()), c.status);
  }
}

TEST(CmfVersion, AgentMessageBytes) {
  // Type 20, two zero address lengths in bytes 1 to 4, the payload length 37 in little-endian
  // order, then the prime version as text. With the 32 characters and the closing zero this makes
  // 46 bytes.
  Bytes expected = {20, 0, 0, 0, 0, 37, 0, 0, 0, '1', '0', '0', '0'};
  const std::string secondary = "0993DC1562413D5E2920DA8DD2556964";
  expected.insert(expected.end(), secondary.begin(), secondary.end());
  expected.push_back(0);
  EXPECT_EQ(ToBytes(Cmf::MakeCmfVersion()), expected);
  EXPECT_EQ(Cmf::CmfPrimeVersionText(Cmf::ReadCmfPrimeVersion(expected.data(), expected.size())),
            "1000");
}

TEST(CmfVersion, BufferMustHoldTheWholeMessage) {
  // The buffer has all 46 bytes but the builder is told 45, so a write past the stated length
  // would change the last byte.
  Bytes buffer(46, 0xEE);
  EXPECT_STREQ(Thrown([&] { Cmf::BuildCmfVersion(buffer.data(), 45); }), Cmf::kBufferTooSmall);
  EXPECT_EQ(buffer[45], 0xEE);
}

// The secondary text fills a fixed field of 32 bytes, and the reader returns all 32, including the
// zero filling: "short" comes back as 5 characters and 27 zeros. A longer text is cut without an
// error, unlike the texts behind narrow length fields.
TEST(CmfVersion, SecondaryTextIsZeroFilledAndCutAt32Bytes) {
  struct Case {
    const char* text;
    std::string expected;
  };
  const Case cases[] = {
      {"short", std::string("short") + std::string(27, '\0')},
      {"0123456789ABCDEF0123456789ABCDEF-overflow", "0123456789ABCDEF0123456789ABCDEF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Bytes buffer(46, 0xEE);
    Cmf::BuildCmfVersion(buffer.data(), buffer.size(), "2000", c.text);
    EXPECT_EQ(Cmf::ReadCmfSecondaryVersion(buffer.data(), buffer.size()), c.expected);
    // The closing byte must be written even when the text fills the whole field; the buffer
    // started as 0xEE, so a zero here was put there by the builder.
    EXPECT_EQ(buffer[45], 0);
    EXPECT_EQ(Cmf::CmfPrimeVersionText(Cmf::ReadCmfPrimeVersion(buffer.data(), buffer.size())),
              "2000");
  }
}

// A received version beside the own: each field read from where the
// message puts it and compared on its own.
TEST(CmfVersion, ComparedFieldByFieldWithTheOwn) {
  const std::string own = Cmf::kCmfSecondaryVersion;
  Bytes addressed(9 + 3 + 2 + 37);
  Cmf::WriteFrameHeader(addressed.data(), addressed.size(), "sv", "agt", 37, 20);
  const Bytes other = ToBytes(Cmf::MakeCmfVersion("1001", "another"));
  std::copy(other.begin() + 9, other.end(), addressed.begin() + 14);
  struct Case {
    const char* name;
    Bytes received;
    std::string theirPrime;
    std::string theirSecondary;
  };
  const Case cases[] = {
      {"own", ToBytes(Cmf::MakeCmfVersion()), "1000", own},
      {"other prime", ToBytes(Cmf::MakeCmfVersion("2000")), "2000", own},
      {"other secondary", ToBytes(Cmf::MakeCmfVersion("1000", "0993DC1562413D5E2920DA8DD255696X")),
       "1000", "0993DC1562413D5E2920DA8DD255696X"},
      {"both, behind addresses", addressed, "1001", "another" + std::string(25, '\0')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Cmf::CmfVersionComparison versions =
        Cmf::CompareCmfVersions(c.received.data(), c.received.size());
    EXPECT_EQ(Cmf::CmfPrimeVersionText(versions.ownPrime), "1000");
    EXPECT_EQ(versions.ownSecondary, own);
    EXPECT_EQ(Cmf::CmfPrimeVersionText(versions.theirPrime), c.theirPrime);
    EXPECT_EQ(versions.theirSecondary, c.theirSecondary);
    EXPECT_EQ(versions.PrimeMatches(), c.theirPrime == "1000");
    EXPECT_EQ(versions.SecondaryMatches(), c.theirSecondary == own);
  }
}

// A message that ends before either field is refused whole, before any
// comparison, with the reader's text.
TEST(CmfVersion, ComparingAMessageCutShortThrows) {
  const Bytes whole = ToBytes(Cmf::MakeCmfVersion());
  for (const size_t length : {size_t{0}, size_t{9}, size_t{12}, size_t{13}, size_t{45}}) {
    SCOPED_TRACE(length);
    const Bytes cut(whole.begin(), whole.begin() + length);
    EXPECT_STREQ(Thrown([&] { Cmf::CompareCmfVersions(cut.data(), cut.size()); }),
                 Cmf::kBufferTooSmall);
  }
}

TEST(CmfVersion, ReceivedWithAddressesIsReadThroughTheHeader) {
  const Bytes own = ToBytes(Cmf::MakeCmfVersion());
  // With a 3-byte destination and a 2-byte source the payload starts at 14 instead of 9. The 37
  // payload bytes are moved there unchanged, so a reader that assumed empty addresses would return
  // the wrong bytes.
  Bytes received(9 + 3 + 2 + 37);
  Cmf::WriteFrameHeader(received.data(), received.size(), "sv", "agt", 37, 20);
  std::copy(own.begin() + 9, own.end(), received.begin() + 14);
  EXPECT_EQ(Cmf::ReadCmfPrimeVersion(received.data(), received.size()),
            Cmf::ReadCmfPrimeVersion(own.data(), own.size()));
  EXPECT_EQ(Cmf::ReadCmfSecondaryVersion(received.data(), received.size()),
            "0993DC1562413D5E2920DA8DD2556964");
}

}  // namespace
