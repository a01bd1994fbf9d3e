// The trusted load on POSIX: open the file once, copy it into a sealed
// in-memory file, and verify and dlopen that copy through /proc/self/fd/N.
//
// A descriptor of the plugin file alone would only pin its inode: anyone who
// may write the file could still change its bytes between the checks and the
// load, or under the mapped library afterwards. The sealed copy can be
// changed by nobody, so the bytes that were verified are the bytes that run.
//
// The dynamic loader recognises an already loaded object by the name it was
// opened with before it looks at the file. A descriptor number is reused
// once closed, so "/proc/self/fd/N" may still be the name (or an alias) of
// a library loaded earlier through another file; opening it again would
// hand back that library instead of the verified one. Before each load the
// descriptor is therefore moved to a number whose name no loaded object
// carries, and names that became aliases of a loaded object are remembered
// until that object is gone. (Each load copies into a new in-memory file, so
// the loader never takes it for a loaded one by its identity either, and
// loading one path twice maps two copies.)
#include "SharedLibraryHelper.h"

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <link.h>
#include <sys/mman.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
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

// Logs why `step` failed (errno) and gives the exception to throw.
std::runtime_error Failure(const char* step, const char* error) {
  const int reason = errno;
  OSTREL_LOG(INFO) << step << " failed: " << std::strerror(reason);
  return std::runtime_error(error);
}

// Copies the regular file open as `file` (`size` bytes as it was found)
// into a new in-memory file and seals it against every change. The kernel
// copies page by page: no buffer of the process holds the content. A file
// that shrinks meanwhile gives a shorter copy, one that grows is cut at
// `size`; either way the copy is what gets verified.
ScopedDescriptor SealedCopy(int file, off_t size) {
  ScopedDescriptor copy(::memfd_create("ostrel-plugin", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  if (!copy) throw Failure("memfd_create", "Could not load DLL");
  off_t offset = 0;
  while (offset < size) {
    const ssize_t sent = ::sendfile(copy.Get(), file, &offset, static_cast<size_t>(size - offset));
    if (sent < 0 && errno == EINTR) continue;
    if (sent < 0) throw Failure("Copying the library", "Unable to open dll file");
    if (sent == 0) break;  // end of file before `size`
  }
  if (::fcntl(copy.Get(), F_ADD_SEALS, F_SEAL_WRITE | F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) !=
      0) {
    throw Failure("Sealing the library copy", "Could not load DLL");
  }
  return copy;
}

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
  // writer.
  ScopedDescriptor file(::open(NarrowPath(path).c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!file) throw std::runtime_error("Unable to open dll file");

  struct stat st {};
  if (::fstat(file.Get(), &st) != 0) throw std::runtime_error("Unable to open dll file");
  if (!S_ISREG(st.st_mode)) {
    // Never copied (a device could be endless). The signature check refuses
    // such a file with its own reason, without reading it.
    const std::string opened = DescriptorPath(file.Get());
    FileVerification::IsLibraryTrusted(std::wstring(opened.begin(), opened.end()),
                                       trustedCertificates);
    throw std::runtime_error("The DLL is not trusted");
  }
  ScopedDescriptor fd = SealedCopy(file.Get(), st.st_size);
  file.Reset();

  // Every step from here works on the sealed copy, never on the path.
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
