/*
 * Gets the running executable's path from Windows as UTF-8, doubling the buffer until it fits.
 */
#include <windows.h>

#include <filesystem>
#include <stdexcept>
#include <vector>

#include "tests/support/TempDir.h"

namespace ostrel_test {

std::string SelfExecutable() {
  std::vector<wchar_t> buffer(MAX_PATH);
  for (;;) {
    const DWORD length =
        ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (length == 0) throw std::runtime_error("GetModuleFileNameW failed");
    // A cut-off name returns the full buffer size, so only a smaller length is complete.
    if (length < buffer.size()) {
      return std::filesystem::path(std::wstring(buffer.data(), length)).u8string();
    }
    buffer.resize(buffer.size() * 2);
  }
}

}  // namespace ostrel_test
