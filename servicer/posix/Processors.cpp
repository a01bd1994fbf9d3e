#include "servicer/Processors.h"

#include <sched.h>

namespace Corvane::Ostrel::Servicer::Detail {

size_t AllowedProcessorCount() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) return 0;
  const int count = CPU_COUNT(&allowed);
  return count > 0 ? static_cast<size_t>(count) : 0;
}

}  // namespace Corvane::Ostrel::Servicer::Detail
