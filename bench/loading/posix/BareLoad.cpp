#include "bench/loading/BareLoad.h"

#include <dlfcn.h>

namespace ostrel_bench {

bool BareLoadAndUnload(const char* path, std::string* error) {
  void* module = ::dlopen(path, RTLD_NOW | RTLD_LOCAL);
  if (module == nullptr) {
    // Reading dlerror clears it, so the one result is kept for both uses.
    const char* reason = ::dlerror();
    *error = reason != nullptr ? reason : "the loader refused";
    return false;
  }
  ::dlclose(module);
  return true;
}

}  // namespace ostrel_bench
