/*
 * Defaults the memory limit to a quarter of physical memory, at most 1 GiB: 2 GiB gives 512 MiB.
 */
#include "host/service/MemoryBudget.h"

#include <windows.h>

#include <algorithm>

namespace Corvane::Ostrel::Host {

uint64_t MemoryBudget::DefaultLimit() {
  constexpr uint64_t kMost = uint64_t{1} << 30;
  MEMORYSTATUSEX status{};
  // GlobalMemoryStatusEx fails unless the size is set first.
  status.dwLength = sizeof status;
  if (!::GlobalMemoryStatusEx(&status) || status.ullTotalPhys == 0) return kMost;
  return std::min<uint64_t>(kMost, status.ullTotalPhys / 4);
}

}  // namespace Corvane::Ostrel::Host
