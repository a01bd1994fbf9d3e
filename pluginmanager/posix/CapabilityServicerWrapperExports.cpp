// Export look-up of a simple capability library on POSIX systems.
#include <dlfcn.h>

#include "CapabilityServicerWrapper.h"

namespace Corvane::Ostrel::PGM {

void* CapabilityServicerWrapper::LookUpExport(HMODULE library, const char* name) {
  if (library == nullptr) return nullptr;
  return dlsym(library, name);
}

}  // namespace Corvane::Ostrel::PGM
