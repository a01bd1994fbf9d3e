/*
 * Defaults the memory limit to a quarter of physical memory, capped at 1 GiB.
 */
#include "host/service/MemoryBudget.h"

#include <unistd.h>

#include <algorithm>

namespace Corvane::Ostrel::Host {

uint64_t MemoryBudget::DefaultLimit() {
  constexpr uint64_t kMost = uint64_t{1} << 30;
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long pageSize = ::sysconf(_SC_PAGESIZE);
  // sysconf gives -1 for an unknown value; cast to unsigned it would be huge.
  if (pages <= 0 || pageSize <= 0) return kMost;
  return std::min(kMost, static_cast<uint64_t>(pages) * static_cast<uint64_t>(pageSize) / 4);
}

}  // namespace Corvane::Ostrel::Host
