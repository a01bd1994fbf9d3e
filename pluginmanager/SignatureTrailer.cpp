#include "pluginmanager/SignatureTrailer.h"

#include <cstring>

namespace Corvane::Ostrel::PGM {

TrailerStatus ParseSignatureTrailer(const std::uint8_t* tail, std::size_t tailSize,
                                    std::uint64_t fileSize, SignatureLayout* layout) {
  // Guarantees at least 40 bytes in both tail and file, so the pointer steps back and the size
  // subtractions below cannot underflow.
  if (tailSize > fileSize || tailSize < kSignatureTrailerSize) return TrailerStatus::kNoMarker;
  const std::uint8_t* marker = tail + tailSize - kSignatureMarkerSize;
  if (std::memcmp(marker, kSignatureMarker, kSignatureMarkerSize) != 0) {
    return TrailerStatus::kNoMarker;
  }
  const std::uint8_t* d = marker - kSignatureDescriptorSize;
  // algo, hash, id_type, signer_len, key_id_len, pad[3], sig_len (be32)
  if (d[2] != kSignatureIdTypeCms) return TrailerStatus::kMalformed;
  for (int i : {0, 1, 3, 4, 5, 6, 7}) {
    if (d[i] != 0) return TrailerStatus::kMalformed;
  }
  // Big-endian: bytes 00 00 05 DC give 1500. Each byte is widened before shifting, since a
  // promoted int could overflow at 24 bits.
  std::uint32_t size = static_cast<std::uint32_t>(d[8]) << 24 |
                       static_cast<std::uint32_t>(d[9]) << 16 |
                       static_cast<std::uint32_t>(d[10]) << 8 | static_cast<std::uint32_t>(d[11]);
  if (size == 0 || size > kMaxSignatureSize) return TrailerStatus::kMalformed;
  // A size equal to the remainder passes and means empty content.
  if (size > fileSize - kSignatureTrailerSize) return TrailerStatus::kMalformed;
  layout->signatureSize = size;
  // With a 10000-byte file and a 1500-byte signature, the offset is 10000 - 40 - 1500 = 8460. The
  // layout is written only after every check has passed.
  layout->signatureOffset = fileSize - kSignatureTrailerSize - size;
  layout->contentSize = layout->signatureOffset;
  return TrailerStatus::kSigned;
}

std::string MakeSignatureTrailer(std::uint32_t signatureSize) {
  // Zero filling supplies the descriptor bytes that the parser requires to be 0.
  std::string trailer(kSignatureDescriptorSize, '\0');
  trailer[2] = static_cast<char>(kSignatureIdTypeCms);
  trailer[8] = static_cast<char>(signatureSize >> 24);
  trailer[9] = static_cast<char>(signatureSize >> 16);
  trailer[10] = static_cast<char>(signatureSize >> 8);
  trailer[11] = static_cast<char>(signatureSize);
  trailer.append(kSignatureMarker, kSignatureMarkerSize);
  return trailer;
}

}  // namespace Corvane::Ostrel::PGM
