// The trusted load on POSIX: open the file once, verify it and dlopen it
// through /proc/self/fd/N of that descriptor.
//
// The dynamic loader recognises an already loaded object by the name it was
// opened with before it looks at the file. A descriptor number is reused
// once closed, so "/proc/self/fd/N" may still be the name (or an alias) of
// a library loaded earlier through another file; opening it again would
// hand back that library instead of the verified one. Before each load the
// descriptor is therefore moved to a number whose name no loaded object
// carries, and names that became aliases of a loaded object are remembered
// until that object is gone.
#include "SharedLibraryHelper.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <unistd.h>

#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "FileVerification.h"
#include "GenericScopedHandle.h"
#include "OstrelLog.h"

namespace {
constexpr char kLogSource[] = "pluginmanager\\SharedLibraryHelper";

using Corvane::Ostrel::Common::ScopedDescriptor;

std::string DescriptorPath(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// Names under which loaded objects are known to the dynamic loader.
class LoadNames {
 public:
  // A name for loading the file open as *fd that no loaded object answers
  // to; *fd may be replaced by a duplicate under another number.
  std::string ChooseName(ScopedDescriptor* fd) {
    const std::set<std::string> loaded = LoadedObjectNames();
    PruneAliases(loaded);
    for (;;) {
      std::string name = DescriptorPath(fd->Get());
      if (loaded.count(name) == 0 && !IsAlias(name)) return name;
      const int moved = ::fcntl(fd->Get(), F_DUPFD_CLOEXEC, fd->Get() + 1);
      if (moved < 0) throw std::runtime_error("Could not load DLL");
      *fd = moved;
    }
  }

  // Records that `name` was opened and gave `module`. When the loader
  // matched an already loaded object (the same file), `name` is now also an
  // alias of it and stays reserved while that object is loaded.
  void Loaded(const std::string& name, HMODULE module) {
    struct link_map* map = nullptr;
    if (::dlinfo(module, RTLD_DI_LINKMAP, &map) != 0 || map == nullptr) return;
    const std::string primary = map->l_name != nullptr ? map->l_name : "";
    if (primary != name) aliases_.emplace_back(name, primary);
  }

 private:
  static std::set<std::string> LoadedObjectNames() {
    std::set<std::string> names;
    ::dl_iterate_phdr(
        [](struct dl_phdr_info* info, size_t, void* data) {
          if (info->dlpi_name != nullptr && info->dlpi_name[0] != '\0') {
            static_cast<std::set<std::string>*>(data)->insert(info->dlpi_name);
          }
          return 0;
        },
        &names);
    return names;
  }

  bool IsAlias(const std::string& name) const {
    for (const auto& alias : aliases_) {
      if (alias.first == name) return true;
    }
    return false;
  }

  // Drops aliases whose object (known by its primary name) is unloaded.
  void PruneAliases(const std::set<std::string>& loaded) {
    std::vector<std::pair<std::string, std::string>> kept;
    for (auto& alias : aliases_) {
      if (loaded.count(alias.second) != 0) kept.push_back(std::move(alias));
    }
    aliases_ = std::move(kept);
  }

  // (alias, primary name of the object it resolves to)
  std::vector<std::pair<std::string, std::string>> aliases_;
};

std::mutex gLoadMutex;
LoadNames gLoadNames;  // guarded by gLoadMutex
Corvane::Ostrel::PGM::SharedLibraryHelper::VerifiedHook gVerifiedHook;

}  // namespace

namespace Corvane::Ostrel::PGM {

std::string SharedLibraryHelper::NarrowPath(const std::wstring& path) {
  std::string narrow;
  narrow.reserve(path.size());
  for (wchar_t unit : path) narrow.push_back(static_cast<char>(unit & 0xFF));
  return narrow;
}

HMODULE SharedLibraryHelper::LoadSharedLibrary(const std::wstring& path,
                                               Common::TrustedCertificates* trustedCertificates) {
  for (wchar_t unit : path) {
    if (unit == L'\0' || static_cast<unsigned long>(unit) > 0x7F) {
      throw std::runtime_error("The path contains a null or non-ASCII character");
    }
  }

  // O_NONBLOCK so that a FIFO at the path cannot stall the load waiting for a
  // writer; the signature check then refuses it as no regular file.
  ScopedDescriptor fd(::open(NarrowPath(path).c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) throw std::runtime_error("Unable to open dll file");

  // Every step from here works on the open descriptor, never on the path.
  const std::string verifiedPath = DescriptorPath(fd.Get());
  if (!FileVerification::IsLibraryTrusted(std::wstring(verifiedPath.begin(), verifiedPath.end()),
                                          trustedCertificates)) {
    throw std::runtime_error("The DLL is not trusted");
  }
  // Without a list no signer is trusted.
  if (trustedCertificates == nullptr ||
      !FileVerification::IsCertificateTrusted(verifiedPath, trustedCertificates)) {
    throw std::runtime_error("The certificate is not trusted");
  }

  if (gVerifiedHook) gVerifiedHook(path);

  std::lock_guard<std::mutex> lock(gLoadMutex);
  const std::string loadName = gLoadNames.ChooseName(&fd);
  HMODULE module = ::dlopen(loadName.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (module == nullptr) {
    const char* reason = ::dlerror();
    OSTREL_LOG(INFO) << "dlopen failed: " << (reason != nullptr ? reason : "unknown reason");
    throw std::runtime_error("Could not load DLL");
  }
  gLoadNames.Loaded(loadName, module);
  return module;
}

void SharedLibraryHelper::UnloadSharedLibrary(HMODULE module) {
  // dlclose has no defined answer for a null handle; treat it as the failed
  // release it would be.
  if (module == nullptr || ::dlclose(module) != 0) {
    OSTREL_LOG(INFO) << "FreeLibrary returned null when trying to unload DLL";
  }
}

void* SharedLibraryHelper::GetExportedSymbol(HMODULE module, const char* name) {
  if (module == nullptr) return nullptr;
  void* address = ::dlsym(module, name);
  if (address == nullptr) return nullptr;

  // dlsym searches the library and then everything it depends on; an export
  // counts only when the library itself defines it, as with a look-up in one
  // module. A dependency exporting a common name such as "Initialize" or
  // "RegisterPlugin" must not stand in for the plugin's own.
  struct link_map* own = nullptr;
  if (::dlinfo(module, RTLD_DI_LINKMAP, &own) != 0 || own == nullptr) return nullptr;
  Dl_info info;
  struct link_map* definer = nullptr;
  if (::dladdr1(address, &info, reinterpret_cast<void**>(&definer), RTLD_DL_LINKMAP) == 0) {
    return nullptr;
  }
  return definer == own ? address : nullptr;
}

void SharedLibraryHelper::SetVerifiedHookForTesting(VerifiedHook hook) {
  gVerifiedHook = std::move(hook);
}

}  // namespace Corvane::Ostrel::PGM
