// Reading a whole small file (a trusted list, a JSON document) into memory,
// with a bound on its size decided while reading, so that a device or an
// endless file never fills memory. Standard C++ only; any thread.
#pragma once

#include <cstddef>
#include <string>

#include <ostrel/OstrelExport.h>

namespace Corvane::Ostrel::Common {

// The default bound: far above any trusted list or settings document.
constexpr std::size_t kMaxWholeFileBytes = std::size_t{16} << 20;

// Reads every byte of the file at `path` into *text. False, leaving *text
// as it was, when the file cannot be opened, a read fails, or it holds more
// than `maxBytes` bytes (reading stops at the first byte past the bound).
OSTREL_COMMON_EXPORT bool ReadWholeFile(const std::string& path, std::string* text,
                                        std::size_t maxBytes = kMaxWholeFileBytes);

}  // namespace Corvane::Ostrel::Common
