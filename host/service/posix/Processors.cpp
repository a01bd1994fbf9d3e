/*
 * Counts the processors the calling thread may run on, 0 when unknown.
 */
#include "host/service/Processors.h"

#include <sched.h>

namespace Corvane::Ostrel::Host {

unsigned AllowedProcessorCount() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  // Also fails when the kernel's mask outgrows cpu_set_t.
  if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) return 0;
  const int count = CPU_COUNT(&allowed);
  return count > 0 ? static_cast<unsigned>(count) : 0;
}

}  // namespace Corvane::Ostrel::Host
