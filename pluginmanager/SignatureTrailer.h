// The layout of a signed file: the content, a DER CMS SignedData detached
// over the content, a 12-byte descriptor and the 28-byte marker
// "~Module signature appended~\n":
//
//   content | CMS (sig_len bytes) | algo hash id_type signer_len key_id_len
//                                   pad[3] sig_len(be32) | marker
//
// For CMS signatures id_type is 2 and every other descriptor byte is 0.
// Pure byte handling, no I/O: safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include <ostrel/OstrelExport.h>

namespace Corvane::Ostrel::PGM {

constexpr char kSignatureMarker[] = "~Module signature appended~\n";
constexpr std::size_t kSignatureMarkerSize = sizeof(kSignatureMarker) - 1;  // 28
constexpr std::size_t kSignatureDescriptorSize = 12;
constexpr std::size_t kSignatureTrailerSize = kSignatureDescriptorSize + kSignatureMarkerSize;
constexpr std::uint8_t kSignatureIdTypeCms = 2;
// Largest CMS blob accepted; a signature with a few certificates is a few KB.
constexpr std::uint32_t kMaxSignatureSize = 1u << 20;

enum class TrailerStatus {
  kSigned,     // layout filled in
  kNoMarker,   // the file does not end with the marker: not signed
  kMalformed,  // marker present, descriptor unusable (wrong id_type,
               // non-zero fields, sig_len 0, too large or beyond the file)
};

struct SignatureLayout {
  std::uint64_t contentSize = 0;  // bytes [0, contentSize) are signed
  std::uint64_t signatureOffset = 0;
  std::uint32_t signatureSize = 0;  // sig_len
};

// `tail` holds the last `tailSize` bytes of a file of `fileSize` bytes
// (tailSize >= kSignatureTrailerSize, or tailSize == fileSize for shorter
// files). Fills *layout on kSigned.
OSTREL_EXPORT TrailerStatus ParseSignatureTrailer(const std::uint8_t* tail, std::size_t tailSize,
                                                  std::uint64_t fileSize, SignatureLayout* layout);

// The 40 bytes to append after a CMS blob of `signatureSize` bytes.
OSTREL_EXPORT std::string MakeSignatureTrailer(std::uint32_t signatureSize);

}  // namespace Corvane::Ostrel::PGM
