// Frame header writer and readers: exact bytes, address limits, short
// messages and headers whose lengths point past the end.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include <ostrel/CmfFrame.h>
#include "tests/codec/CodecTestSupport.h"

namespace Cmf = Corvane::Ostrel::Cmf;
using codec_test::Bytes;
using codec_test::Thrown;

namespace {

// Pins the byte layout that the other frame tests rely on: type in byte 0, destination length in
// bytes 1 and 2, source length in bytes 3 and 4, a four-byte number in bytes 5 to 8, then the
// addresses. All numbers are little-endian. The writer takes the source first, but the destination
// comes first in the frame, so "c" and "ab" end up as "abc".
TEST(FrameHeader, WritesTheDocumentedBytes) {
  // The 0xEE fill shows that the zero bytes expected below were really written and not just left
  // over.
  Bytes frame(12, 0xEE);
  Cmf::WriteFrameHeader(frame.data(), frame.size(), "c", "ab", 12, 3);
  EXPECT_EQ(frame, (Bytes{0x03, 0x02, 0x00, 0x01, 0x00, 0x0C, 0x00, 0x00, 0x00, 0x61, 0x62, 0x63}));

  EXPECT_EQ(Cmf::ReadType(frame.data(), frame.size()), Cmf::MessageType::HttpResponse);
  EXPECT_EQ(Cmf::ReadDestination(frame.data(), frame.size()), "ab");
  EXPECT_EQ(Cmf::ReadSource(frame.data(), frame.size()), "c");
  EXPECT_EQ(Cmf::PayloadOffset(frame.data(), frame.size()), 12u);
}

TEST(FrameHeader, EmptyAddressesPutThePayloadAtNine) {
  Bytes frame(9 + 4);
  Cmf::WriteFrameHeader(frame.data(), frame.size(), "", "", 4, 7);
  // Field offsets count from the payload start, so offset 0 is byte 9 here.
  Cmf::WriteField<uint32_t>(frame.data(), frame.size(), 0, 0xA1B2C3D4);
  EXPECT_EQ(Cmf::PayloadOffset(frame.data(), frame.size()), 9u);
  EXPECT_EQ(Cmf::ReadDestination(frame.data(), frame.size()), "");
  EXPECT_EQ(Cmf::ReadSource(frame.data(), frame.size()), "");
  EXPECT_EQ((Bytes(frame.begin() + 9, frame.end())), (Bytes{0xD4, 0xC3, 0xB2, 0xA1}));
}

// 65535 is the largest value a two-byte length can hold, so both length fields are 0xFF 0xFF and
// the frame takes 9 + 65535 + 65535 = 131079 bytes.
TEST(FrameHeader, LongestAddressesFrame) {
  const std::string destination(65535, 'd');
  const std::string source(65535, 's');
  Bytes frame(Cmf::FrameLength(source, destination, 0));
  Cmf::WriteFrameHeader(frame.data(), frame.size(), source, destination, 0, 1);
  EXPECT_EQ(Cmf::ReadDestination(frame.data(), frame.size()), destination);
  EXPECT_EQ(Cmf::ReadSource(frame.data(), frame.size()), source);
  EXPECT_EQ(Cmf::PayloadOffset(frame.data(), frame.size()), 9u + 65535u + 65535u);
}

// An address too long is refused before anything is written, even when the
// buffer is also too small: the address check comes first.
TEST(FrameHeader, RefusesOverlongAddressesBeforeWriting) {
  const std::string longest(65535, 'x');
  const std::string tooLong(65536, 'x');
  struct Case {
    const char* name;
    std::string source, destination;
    size_t bufferLength;
    const char* error;
  };
  // The ample buffers rule out a size error. In the fourth row the destination is exactly at its
  // limit and passes, so the error has to come from the source.
  const Case cases[] = {
      {"destination, ample buffer", "s", tooLong, 70000, Cmf::kDestLenTooBig},
      {"destination, tiny buffer", "s", tooLong, 4, Cmf::kDestLenTooBig},
      {"destination first", tooLong, tooLong, 140000, Cmf::kDestLenTooBig},
      {"source, ample buffer", tooLong, longest, 140000, Cmf::kSrcLenTooBig},
      {"source, empty buffer", tooLong, "", 0, Cmf::kSrcLenTooBig},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The extra byte lies beyond the length passed on, so a write there shows up in the comparison
    // below. It also gives the zero-length case a real buffer.
    Bytes buffer(c.bufferLength + 1, 0xEE);
    EXPECT_STREQ(Thrown([&] {
                   Cmf::WriteFrameHeader(buffer.data(), c.bufferLength, c.source, c.destination, 0,
                                         2);
                 }),
                 c.error);
    EXPECT_EQ(buffer, Bytes(c.bufferLength + 1, 0xEE));
  }
}

// Every buffer shorter than the header with its addresses is refused, and
// nothing is written at or beyond the given length.
TEST(FrameHeader, ShortBufferIsRefusedWithoutWritingPastIt) {
  const std::string source = "src";
  const std::string destination = "dest";
  // 9 + 4 + 3 = 16, so the loop tries lengths 0 to 15.
  const size_t full = Cmf::FrameLength(source, destination, 0);
  for (size_t length = 0; length < full; ++length) {
    SCOPED_TRACE(length);
    // The buffer is allocated in full whatever length is claimed, so an overrun changes a 0xEE
    // byte that the test can inspect.
    Bytes buffer(full, 0xEE);
    EXPECT_STREQ(
        Thrown([&] { Cmf::WriteFrameHeader(buffer.data(), length, source, destination, 0, 2); }),
        Cmf::kBufferTooSmall);
    // Only bytes from the claimed length onwards are compared; a partial write below it would
    // pass.
    EXPECT_EQ(Bytes(buffer.begin() + length, buffer.end()), Bytes(full - length, 0xEE));
  }
}

TEST(FrameReaders, ShortMessagesAreRefused) {
  const Bytes frame = {0x04, 0x02, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 'a', 'b', 'c'};
  struct Case {
    size_t length;
    bool typeReads, destinationReads, sourceReads;
  };
  // The type needs one byte. The destination ends at 9 + 2 = 11 and the source at 11 + 1 = 12, so
  // each becomes readable at exactly that length.
  const Case cases[] = {
      {0, false, false, false}, {1, true, false, false}, {2, true, false, false},
      {3, true, false, false},  {4, true, false, false}, {5, true, false, false},
      {10, true, false, false}, {11, true, true, false}, {12, true, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    const Bytes prefix(frame.begin(), frame.begin() + c.length);
    const uint8_t* data = prefix.data();
    if (c.typeReads) {
      EXPECT_EQ(Cmf::ReadType(data, c.length), Cmf::MessageType::WampMessage);
    } else {
      EXPECT_STREQ(Thrown([&] { Cmf::ReadType(data, c.length); }), Cmf::kBufferTooSmall);
    }
    if (c.destinationReads) {
      EXPECT_EQ(Cmf::ReadDestination(data, c.length), "ab");
    } else {
      EXPECT_STREQ(Thrown([&] { Cmf::ReadDestination(data, c.length); }), Cmf::kBufferTooSmall);
    }
    if (c.sourceReads) {
      EXPECT_EQ(Cmf::ReadSource(data, c.length), "c");
    } else {
      EXPECT_STREQ(Thrown([&] { Cmf::ReadSource(data, c.length); }), Cmf::kBufferTooSmall);
    }
  }
}

TEST(FrameReaders, PayloadOffsetNeedsBothLengthFields) {
  const Bytes frame = {0x04, 0x10, 0x00, 0x20, 0x00};
  for (size_t length = 0; length < 5; ++length) {
    SCOPED_TRACE(length);
    EXPECT_STREQ(Thrown([&] { Cmf::PayloadOffset(frame.data(), length); }), Cmf::kBufferTooSmall);
  }
  // Five bytes are enough although neither address is present: 9 + 16 + 32 = 57 lies far past the
  // end. A returned offset therefore does not prove that the message reaches its payload.
  EXPECT_EQ(Cmf::PayloadOffset(frame.data(), 5), 9u + 0x10 + 0x20);
}

TEST(FieldAccessors, BooleanByte) {
  Bytes frame(9 + 1);
  Cmf::WriteFrameHeader(frame.data(), frame.size(), "", "", 1, 21);
  struct Case {
    uint8_t byte;
    bool value;
    const char* error;
  };
  // Only 0 and 1 are accepted; the value column is ignored in rows that name an error.
  const Case cases[] = {{0, false, nullptr},
                        {1, true, nullptr},
                        {2, false, Cmf::kInvalidState},
                        {255, false, Cmf::kInvalidState}};
  for (const Case& c : cases) {
    // As an int the byte is traced as a number, not as a character.
    SCOPED_TRACE(int{c.byte});
    frame[9] = c.byte;
    if (c.error) {
      EXPECT_STREQ(Thrown([&] { Cmf::ReadBool(frame.data(), frame.size(), 0); }), c.error);
    } else {
      EXPECT_EQ(Cmf::ReadBool(frame.data(), frame.size(), 0), c.value);
    }
  }
}

TEST(FieldAccessors, LittleEndianAtAnyAlignment) {
  Bytes frame(9 + 1 + 8 + 2);
  // The header has to come first, because its one-byte source moves the payload from 9 to 10. The
  // payload number given is 0, yet the fields below are accepted: the buffer length is what limits
  // them.
  Cmf::WriteFrameHeader(frame.data(), frame.size(), "x", "", 0, 4);  // payload at 10
  Cmf::WriteField<uint64_t>(frame.data(), frame.size(), 0, 0x0102030405060708ull);
  Cmf::WriteField<uint16_t>(frame.data(), frame.size(), 8, 0xBEEF);
  EXPECT_EQ((Bytes(frame.begin() + 10, frame.end())),
            (Bytes{0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01, 0xEF, 0xBE}));
  EXPECT_EQ(Cmf::ReadField<uint64_t>(frame.data(), frame.size(), 0), 0x0102030405060708ull);
  EXPECT_EQ(Cmf::ReadField<uint16_t>(frame.data(), frame.size(), 8), 0xBEEF);
  // Both calls miss by one byte in the 20-byte frame: 10 + 9 + 2 = 21 for the read, 10 + 10 + 1 =
  // 21 for the write.
  EXPECT_STREQ(Thrown([&] { Cmf::ReadField<uint16_t>(frame.data(), frame.size(), 9); }),
               Cmf::kBufferTooSmall);
  EXPECT_STREQ(Thrown([&] { Cmf::WriteField<uint8_t>(frame.data(), frame.size(), 10, 1); }),
               Cmf::kBufferTooSmall);
}

// Offsets taken from hostile length fields must not wrap around.
TEST(FieldAccessors, HugeOffsetsAreRefused) {
  Bytes frame(9 + 4);
  Cmf::WriteFrameHeader(frame.data(), frame.size(), "", "", 4, 2);
  // A plain sum would wrap: 9 + SIZE_MAX + 2 gives 10, which seems to fit in 13 bytes.
  EXPECT_STREQ(Thrown([&] { Cmf::ReadText(frame.data(), frame.size(), SIZE_MAX, 2); }),
               Cmf::kBufferTooSmall);
  // Here the length causes the wrap: 9 + 1 + SIZE_MAX gives 9, again within the frame.
  EXPECT_STREQ(Thrown([&] { Cmf::ReadText(frame.data(), frame.size(), 1, SIZE_MAX); }),
               Cmf::kBufferTooSmall);
}

}  // namespace
