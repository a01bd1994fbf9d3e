// The trusted load's mechanism on POSIX: open the file once, copy it into a
// sealed in-memory file, and let the checks and dlopen read that copy
// through /proc/self/fd/N.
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
#include "pluginmanager/LibraryBackend.h"

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <link.h>
#include <sys/mman.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <ostrel/GenericScopedHandle.h>
#include <ostrel/OstrelLog.h>
#include <ostrel/ThreadAnnotations.h>

namespace {
constexpr char kLogSource[] = "pluginmanager\\SharedLibraryHelper";

using Corvane::Ostrel::Common::ScopedDescriptor;

std::string DescriptorPath(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

using Corvane::Ostrel::PGM::LibraryBackend::OpenResult;

// The names under which the build embeds the trusted list (TrustedList.cmake).
constexpr char kListDataSymbol[] = "ostrel_trusted_list_data";
constexpr char kListSizeSymbol[] = "ostrel_trusted_list_size";

// Logs why `step` failed (errno) and gives `result`.
OpenResult Failure(const char* step, OpenResult result) {
  const int reason = errno;
  OSTREL_LOG(INFO) << step << " failed: " << std::strerror(reason);
  return result;
}

// Copies the regular file open as `file` (`size` bytes as it was found)
// into a new in-memory file and seals it against every change. The kernel
// copies page by page: no buffer of the process holds the content. A file
// that shrinks meanwhile gives a shorter copy, one that grows is cut at
// `size`; either way the copy is what gets verified.
OpenResult SealedCopy(int file, off_t size, ScopedDescriptor* sealed) {
  ScopedDescriptor copy(::memfd_create("ostrel-plugin", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  if (!copy) return Failure("memfd_create", OpenResult::kNoSnapshot);
  off_t offset = 0;
  while (offset < size) {
    const ssize_t sent = ::sendfile(copy.Get(), file, &offset, static_cast<size_t>(size - offset));
    if (sent < 0 && errno == EINTR) continue;
    if (sent < 0) return Failure("Copying the library", OpenResult::kUnreadable);
    if (sent == 0) break;  // end of file before `size`
  }
  if (::fcntl(copy.Get(), F_ADD_SEALS, F_SEAL_WRITE | F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) !=
      0) {
    return Failure("Sealing the library copy", OpenResult::kNoSnapshot);
  }
  *sealed = std::move(copy);
  return OpenResult::kSnapshot;
}

// Names under which loaded objects are known to the dynamic loader.
class LoadNames {
 public:
  // A name for loading the file open as *fd that no loaded object answers
  // to; *fd may be replaced by a duplicate under another number. Empty when
  // no further descriptor can be made.
  std::string ChooseName(ScopedDescriptor* fd) {
    const std::set<std::string> loaded = LoadedObjectNames();
    PruneAliases(loaded);
    for (;;) {
      std::string name = DescriptorPath(fd->Get());
      if (loaded.count(name) == 0 && !IsAlias(name)) return name;
      const int moved = ::fcntl(fd->Get(), F_DUPFD_CLOEXEC, fd->Get() + 1);
      if (moved < 0) return std::string();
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

Ostrel::Mutex gLoadMutex;
LoadNames gLoadNames OSTREL_GUARDED_BY(gLoadMutex);

}  // namespace

namespace Corvane::Ostrel::PGM::LibraryBackend {

struct Snapshot::State {
  ScopedDescriptor fd;  // the sealed copy, or the file as opened when it is no regular file
};

Snapshot::Snapshot() = default;
Snapshot::~Snapshot() = default;
Snapshot::Snapshot(Snapshot&&) noexcept = default;
Snapshot& Snapshot::operator=(Snapshot&&) noexcept = default;

OpenResult Open(const std::string& path, Snapshot* snapshot) {
  snapshot->state = std::make_unique<Snapshot::State>();
  snapshot->checkPath.clear();
  // O_NONBLOCK so that a FIFO at the path cannot stall the load waiting for a
  // writer.
  ScopedDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!file) return OpenResult::kUnreadable;

  struct stat st {};
  if (::fstat(file.Get(), &st) != 0) return OpenResult::kUnreadable;
  if (!S_ISREG(st.st_mode)) {
    // Never copied (a device could be endless); the checks may look at it
    // through its descriptor.
    snapshot->checkPath = DescriptorPath(file.Get());
    snapshot->state->fd = std::move(file);
    return OpenResult::kNotRegularFile;
  }
  const OpenResult copied = SealedCopy(file.Get(), st.st_size, &snapshot->state->fd);
  if (copied == OpenResult::kSnapshot) {
    snapshot->checkPath = DescriptorPath(snapshot->state->fd.Get());
  }
  return copied;
}

HMODULE Load(Snapshot& snapshot) {
  if (!snapshot.state || !snapshot.state->fd) return nullptr;
  ScopedDescriptor& fd = snapshot.state->fd;
  Ostrel::MutexLock lock(gLoadMutex);
  const std::string loadName = gLoadNames.ChooseName(&fd);
  if (loadName.empty()) {
    OSTREL_LOG(INFO) << "Moving the library descriptor failed: " << std::strerror(errno);
    return nullptr;
  }
  HMODULE module = ::dlopen(loadName.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (module == nullptr) {
    const char* reason = ::dlerror();
    OSTREL_LOG(INFO) << "dlopen failed: " << (reason != nullptr ? reason : "unknown reason");
    return nullptr;
  }
  gLoadNames.Loaded(loadName, module);
  // The check path named the descriptor before it may have moved.
  snapshot.checkPath = loadName;
  return module;
}

bool Unload(HMODULE module) {
  // dlclose has no defined answer for a null handle.
  return module != nullptr && ::dlclose(module) == 0;
}

void* FindOwnExport(HMODULE module, const char* name) {
  if (module == nullptr || name == nullptr) return nullptr;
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

std::string ReadEmbeddedTrustedList(const void* addressInModule) {
  Dl_info info{};
  struct link_map* map = nullptr;
  if (addressInModule == nullptr ||
      ::dladdr1(addressInModule, &info, reinterpret_cast<void**>(&map), RTLD_DL_LINKMAP) == 0 ||
      map == nullptr) {
    return {};
  }
  // A reference to the module (already loaded: RTLD_NOLOAD), dropped below.
  // The main program's link-map name is empty; the null name stands for it.
  const bool isMainProgram = map->l_name == nullptr || map->l_name[0] == '\0';
  void* handle = ::dlopen(isMainProgram ? nullptr : map->l_name, RTLD_NOW | RTLD_NOLOAD);
  if (handle == nullptr) return {};
  std::string text;
  const auto* data = static_cast<const char*>(FindOwnExport(handle, kListDataSymbol));
  const auto* size = static_cast<const std::uint64_t*>(FindOwnExport(handle, kListSizeSymbol));
  if (data != nullptr && size != nullptr) text.assign(data, static_cast<std::size_t>(*size));
  ::dlclose(handle);
  return text;
}

}  // namespace Corvane::Ostrel::PGM::LibraryBackend
