#include "servicer/Processors.h"

#include <windows.h>

#include <bitset>

namespace Corvane::Ostrel::Servicer::Detail {

size_t AllowedProcessorCount() {
  DWORD_PTR process = 0;
  DWORD_PTR system = 0;
  if (!GetProcessAffinityMask(GetCurrentProcess(), &process, &system)) return 0;
  return std::bitset<sizeof(DWORD_PTR) * 8>(static_cast<unsigned long long>(process)).count();
}

}  // namespace Corvane::Ostrel::Servicer::Detail
