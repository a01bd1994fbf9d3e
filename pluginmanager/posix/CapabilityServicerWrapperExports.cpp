// Export look-up of a simple capability library on POSIX systems.
#include <dlfcn.h>
#include <link.h>

#include "CapabilityServicerWrapper.h"

namespace Corvane::Ostrel::PGM {

// dlsym searches the library and then everything it depends on; an export
// counts only when the library itself defines it, as with the Windows
// loader's look-up in one module. (A dependency that exports a common name
// such as "Initialize" must not stand in for the library.)
void* CapabilityServicerWrapper::LookUpExport(HMODULE library, const char* name) {
  void* address = SharedLibraryHelper::GetExportedSymbol(library, name);
  if (address == nullptr) return nullptr;

  struct link_map* own = nullptr;
  if (dlinfo(library, RTLD_DI_LINKMAP, &own) != 0 || own == nullptr) return nullptr;
  Dl_info info;
  struct link_map* definer = nullptr;
  if (dladdr1(address, &info, reinterpret_cast<void**>(&definer), RTLD_DL_LINKMAP) == 0) {
    return nullptr;
  }
  return definer == own ? address : nullptr;
}

}  // namespace Corvane::Ostrel::PGM
