// The length-prefixed framing of the stream socket.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include <ostrel/CmfStream.h>

namespace Cmf = Corvane::Ostrel::Cmf;
using Bytes = std::vector<uint8_t>;

namespace {

// Builds the bytes a sender puts on the wire: {5, 5} becomes 02 00 00 00 05 05. The frame must not
// be empty, since EncodeStreamLength throws for size 0.
Bytes Prefixed(const Bytes& frame) {
  Bytes out(Cmf::kStreamLengthSize);
  Cmf::EncodeStreamLength(out.data(), frame.size());
  out.insert(out.end(), frame.begin(), frame.end());
  return out;
}

// Writes the prefix by hand instead of calling EncodeStreamLength, so that the reader can be fed
// lengths the encoder refuses. 1001 (0x3E9) gives E9 03 00 00.
Bytes LengthOnly(uint32_t n) {
  return Bytes{static_cast<uint8_t>(n), static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n >> 16),
               static_cast<uint8_t>(n >> 24)};
}

TEST(StreamFraming, EncodesLittleEndianLengthAndRefusesEmptyAndOversized) {
  uint8_t out[4] = {};
  // The size equals the cap here, which is still allowed; four different bytes make any other byte
  // order show.
  Cmf::EncodeStreamLength(out, 0x01020304, 0x01020304);
  EXPECT_EQ(Bytes(out, out + 4), (Bytes{0x04, 0x03, 0x02, 0x01}));

  struct Case {
    size_t size;
    size_t cap;
    const char* error;
  };
  // The last size needs 33 bits and would be cut to 0 in a four-byte prefix. Its cap is the
  // largest size_t, so the cap cannot be what refuses it.
  const Case cases[] = {
      {0, 100, Cmf::kStreamFrameEmpty},
      {101, 100, Cmf::kStreamFrameTooBig},
      {Cmf::kDefaultMaxStreamFrameSize + 1, Cmf::kDefaultMaxStreamFrameSize,
       Cmf::kStreamFrameTooBig},
      {size_t{1} << 32, ~size_t{0}, Cmf::kStreamFrameTooBig},
  };
  for (const Case& c : cases) {
    const char* thrown = nullptr;
    try {
      Cmf::EncodeStreamLength(out, c.size, c.cap);
    } catch (const char* text) {
      thrown = text;
    }
    // This compares pointers, not text: the encoder has to throw the very constant named in the
    // case, and thrown stays null if nothing was thrown.
    EXPECT_EQ(thrown, c.error) << c.size;
  }
}

TEST(StreamFraming, ReadsFramesFedOneByteAtATimeAndSeveralInOnePiece) {
  const Bytes a{1, 2, 3};
  const Bytes b(70000, 0xAB);  // larger than any initial reservation
  Bytes stream = Prefixed(a);
  const Bytes second = Prefixed(b);
  stream.insert(stream.end(), second.begin(), second.end());

  // One byte at a time.
  Cmf::StreamFrameReader slow;
  std::vector<Bytes> frames;
  for (uint8_t byte : stream) {
    EXPECT_EQ(slow.Consume(&byte, 1), 1u);
    // The reader holds one finished frame at a time, so it is stored before NextFrame makes room
    // for the following one.
    if (slow.HasFrame()) {
      frames.push_back(slow.Frame());
      slow.NextFrame();
    }
  }
  EXPECT_EQ(frames, (std::vector<Bytes>{a, b}));
  EXPECT_FALSE(slow.MidFrame());

  // All at once: the reader stops after the first frame and takes the rest
  // on the next call.
  Cmf::StreamFrameReader fast;
  const size_t first = fast.Consume(stream.data(), stream.size());
  // The first call takes 4 + 3 = 7 of the 70011 bytes, and the caller has to offer the other 70004
  // again from that offset.
  EXPECT_EQ(first, 4 + a.size());
  ASSERT_TRUE(fast.HasFrame());
  EXPECT_EQ(fast.Frame(), a);
  fast.NextFrame();
  EXPECT_EQ(fast.Consume(stream.data() + first, stream.size() - first), stream.size() - first);
  ASSERT_TRUE(fast.HasFrame());
  EXPECT_EQ(fast.Frame(), b);
}

TEST(StreamFraming, RefusesAtTheFourthLengthByteAndTakesNothingAfter) {
  struct Case {
    const char* name;
    Bytes prefix;
    const char* error;
  };
  const Case cases[] = {
      {"zero length", LengthOnly(0), Cmf::kStreamFrameEmpty},
      {"one above the cap", LengthOnly(1001), Cmf::kStreamFrameTooBig},
      {"largest length", LengthOnly(0xFFFFFFFF), Cmf::kStreamFrameTooBig},
  };
  for (const Case& c : cases) {
    Cmf::StreamFrameReader reader(1000);
    Bytes stream = c.prefix;
    stream.insert(stream.end(), {9, 9, 9});
    // Seven bytes are offered and four taken: the length is judged as soon as its prefix is
    // complete, and the refusal lasts, so the next call takes 0.
    EXPECT_EQ(reader.Consume(stream.data(), stream.size()), 4u) << c.name;
    EXPECT_EQ(reader.Error(), c.error) << c.name;
    EXPECT_EQ(reader.Consume(stream.data() + 4, 3), 0u) << c.name;
    EXPECT_FALSE(reader.HasFrame()) << c.name;
  }
  // Exactly at the cap is a frame.
  Cmf::StreamFrameReader reader(1000);
  const Bytes atCap = Prefixed(Bytes(1000, 7));
  EXPECT_EQ(reader.Consume(atCap.data(), atCap.size()), atCap.size());
  EXPECT_TRUE(reader.HasFrame());
}

TEST(StreamFraming, AnnouncedLengthCostsNoMemoryUntilBytesArrive) {
  Cmf::StreamFrameReader reader;
  const Bytes prefix = LengthOnly(static_cast<uint32_t>(Cmf::kDefaultMaxStreamFrameSize));
  reader.Consume(prefix.data(), prefix.size());
  EXPECT_EQ(reader.Error(), nullptr);
  EXPECT_TRUE(reader.MidFrame());
  EXPECT_EQ(reader.ExpectedLength(), Cmf::kDefaultMaxStreamFrameSize);
  // Only the prefix has arrived, so the buffer must still be small although the announced length
  // is the largest allowed.
  EXPECT_LE(reader.Frame().capacity(), 4096u);
}

TEST(StreamFraming, MidFrameTellsACutFrameFromACleanEnd) {
  Cmf::StreamFrameReader reader;
  EXPECT_FALSE(reader.MidFrame());
  const Bytes stream = Prefixed(Bytes{5, 5});
  // The six bytes of the stream are fed as 2 + 3 + 1, which stops once inside the prefix and once
  // inside the frame.
  reader.Consume(stream.data(), 2);  // half the prefix
  EXPECT_TRUE(reader.MidFrame());
  reader.Consume(stream.data() + 2, 3);  // prefix and one frame byte
  EXPECT_TRUE(reader.MidFrame());
  reader.Consume(stream.data() + 5, 1);
  EXPECT_TRUE(reader.HasFrame());
  // A complete frame that has not been taken yet does not count as cut off.
  EXPECT_FALSE(reader.MidFrame());
}

}  // namespace
