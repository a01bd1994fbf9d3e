// The appended-signature layout: what is accepted as a signed file and what
// is refused, byte by byte.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pluginmanager/SignatureTrailer.h"

namespace {

using namespace Corvane::Ostrel::PGM;

// content | signature | trailer, with one descriptor byte optionally changed.
std::string SignedBytes(std::size_t content, std::uint32_t signature, int index = -1,
                        char value = 0) {
  // The index counts from the start of the trailer, so a case names a descriptor byte by its
  // position; at -1 the trailer stays as written.
  std::string trailer = MakeSignatureTrailer(signature);
  if (index >= 0) trailer[static_cast<std::size_t>(index)] = value;
  // Filler letters stand where the signature would be: parsing looks at the layout alone, so no
  // cryptography is needed to reach kSigned.
  return std::string(content, 'c') + std::string(signature, 's') + trailer;
}

TrailerStatus Parse(const std::string& file, SignatureLayout* layout) {
  // A file shorter than a trailer is passed whole. Without the minimum, the pointer below would
  // lie before the start of the data.
  std::size_t tail = std::min(file.size(), kSignatureTrailerSize);
  return ParseSignatureTrailer(
      reinterpret_cast<const std::uint8_t*>(file.data()) + file.size() - tail, tail, file.size(),
      layout);
}

TEST(SignatureTrailerTest, TheWrittenTrailerParsesBackIntoTheLayout) {
  // The length is stored big-endian in bytes 8 to 11. The explicit count of 12 is needed because a
  // string built from the literal alone would end at its first zero byte.
  EXPECT_EQ(MakeSignatureTrailer(0x01020304).substr(0, 12),
            std::string("\0\0\x02\0\0\0\0\0\x01\x02\x03\x04", 12));
  for (std::size_t content : {0u, 1u, 5000u}) {
    SCOPED_TRACE(content);
    SignatureLayout layout;
    ASSERT_EQ(Parse(SignedBytes(content, 700), &layout), TrailerStatus::kSigned);
    EXPECT_EQ(layout.contentSize, content);
    EXPECT_EQ(layout.signatureOffset, content);
    EXPECT_EQ(layout.signatureSize, 700u);
  }
}

TEST(SignatureTrailerTest, DamagedOrForeignTrailersAreRefused) {
  std::string marker = SignedBytes(10, 20);
  // The second byte from the end belongs to the marker, so the descriptor stays intact and only
  // the marker check can refuse this file.
  marker[marker.size() - 2] = 'X';
  std::string huge = std::string(100, 'c') + MakeSignatureTrailer(kMaxSignatureSize + 1);
  struct Case {
    const char* name;
    std::string file;
    TrailerStatus status;
  };
  // Byte 11 is the low byte of the length. Setting it to 31 claims one byte more than the 10 + 20
  // = 30 bytes before the trailer, which is refused; a claim of 20 with exactly 20 bytes there is
  // still accepted and leaves empty content.
  const std::vector<Case> cases = {
      {"empty file", "", TrailerStatus::kNoMarker},
      {"shorter than a trailer", "~Module signature appended~\n", TrailerStatus::kNoMarker},
      {"plain file", std::string(500, 'x'), TrailerStatus::kNoMarker},
      {"changed marker", marker, TrailerStatus::kNoMarker},
      {"other id type", SignedBytes(10, 20, 2, 1), TrailerStatus::kMalformed},
      {"algorithm byte set", SignedBytes(10, 20, 0, 1), TrailerStatus::kMalformed},
      {"padding set", SignedBytes(10, 20, 7, 1), TrailerStatus::kMalformed},
      {"zero length", SignedBytes(10, 0), TrailerStatus::kMalformed},
      {"longer than the file", SignedBytes(10, 20, 11, 31), TrailerStatus::kMalformed},
      {"exactly the whole file", SignedBytes(0, 20), TrailerStatus::kSigned},
      {"beyond the size cap", huge, TrailerStatus::kMalformed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SignatureLayout layout;
    EXPECT_EQ(Parse(c.file, &layout), c.status);
  }
}

}  // namespace
