// The process's affinity mask names the processors of its group it may run
// on (a job object or the service's configuration may narrow it).
#include "host/service/Processors.h"

#include <windows.h>

#include <bitset>

namespace Corvane::Ostrel::Host {

unsigned AllowedProcessorCount() {
  DWORD_PTR process = 0;
  DWORD_PTR system = 0;
  if (!::GetProcessAffinityMask(::GetCurrentProcess(), &process, &system)) return 0;
  return static_cast<unsigned>(std::bitset<sizeof(DWORD_PTR) * 8>(process).count());
}

}  // namespace Corvane::Ostrel::Host
