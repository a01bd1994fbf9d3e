// The trusted load's mechanism on Windows: open the file once, shared for
// reading only, and hold it from the checks until the loader has mapped it.
//
// While the handle is open nobody can open the file for writing or delete
// it, and it cannot be renamed (both need delete access, which the handle
// does not share), so the checks read and the loader maps the same bytes.
// A mapped image cannot be written either; the loader's mapping takes over
// once the handle is closed.
//
// The loader recognises an already loaded module by its full path and then
// hands that module back, with its reference count raised, without opening
// the file again. That is what a second load of one file should give; but
// if the path meanwhile names another file (a parent folder renamed and
// replaced), the module handed back would not be the one just verified.
// Each module loaded here is therefore remembered with the identity of its
// file (volume and file index), and a load whose path names a loaded module
// is let through only when that module came from the held file. A module
// that something else loaded under the path, unseen by this file, is
// refused the same way: its bytes were never verified here.
//
// Exports are read from the module's own export directory: an entry that
// forwards to another module, or whose address lies outside the module's
// image, is not the module's own.
#include <windows.h>

#include <cstdint>
#include <cstring>
#include <cwchar>
#include <cwctype>
#include <map>
#include <string>
#include <utility>

#include <ostrel/OstrelLog.h>
#include <ostrel/ThreadAnnotations.h>
#include "pluginmanager/LibraryBackend.h"

namespace {
constexpr char kLogSource[] = "pluginmanager\\SharedLibraryHelper";

using Corvane::Ostrel::PGM::LibraryBackend::OpenResult;

// Where the embedded trusted list lives (TrustedList.cmake).
constexpr WORD kTrustedListType = 256;
constexpr WORD kTrustedListName = 101;
// A trusted list is a few kilobytes; more is not a list this build made.
constexpr DWORD kMaxTrustedList = 16u << 20;
// Longest full path taken (the extended-length limit).
constexpr DWORD kMaxPath = 32767;

class ScopedFile {
 public:
  ScopedFile() = default;
  explicit ScopedFile(HANDLE handle) : handle_(handle) {}
  ~ScopedFile() { Reset(); }
  ScopedFile(ScopedFile&& other) noexcept
      : handle_(std::exchange(other.handle_, INVALID_HANDLE_VALUE)) {}
  ScopedFile& operator=(ScopedFile&& other) noexcept {
    if (this != &other) {
      Reset();
      handle_ = std::exchange(other.handle_, INVALID_HANDLE_VALUE);
    }
    return *this;
  }
  ScopedFile(const ScopedFile&) = delete;
  ScopedFile& operator=(const ScopedFile&) = delete;

  HANDLE Get() const { return handle_; }
  explicit operator bool() const { return handle_ != INVALID_HANDLE_VALUE && handle_ != nullptr; }
  void Reset() {
    if (*this) ::CloseHandle(handle_);
    handle_ = INVALID_HANDLE_VALUE;
  }

 private:
  HANDLE handle_ = INVALID_HANDLE_VALUE;
};

// Which file a handle is open on.
struct FileIdentity {
  DWORD volume = 0;
  DWORD indexHigh = 0;
  DWORD indexLow = 0;
  bool operator==(const FileIdentity& other) const {
    return volume == other.volume && indexHigh == other.indexHigh && indexLow == other.indexLow;
  }
  bool operator!=(const FileIdentity& other) const { return !(*this == other); }
};

bool IdentityOf(HANDLE file, FileIdentity* identity) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(file, &info)) return false;
  identity->volume = info.dwVolumeSerialNumber;
  identity->indexHigh = info.nFileIndexHigh;
  identity->indexLow = info.nFileIndexLow;
  return true;
}

// The identity of the file `path` names now, opened for its attributes
// only (every sharing allowed, so the held handle does not stand in the
// way) and without following a reparse point.
bool IdentityAtPath(const std::wstring& path, FileIdentity* identity) {
  ScopedFile file(::CreateFileW(
      path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
      nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  return file && IdentityOf(file.Get(), identity);
}

std::wstring Widen(const std::string& narrow) {
  std::wstring wide;
  wide.reserve(narrow.size());
  for (char c : narrow) wide.push_back(static_cast<wchar_t>(static_cast<unsigned char>(c)));
  return wide;
}

// The narrow form, or false when a unit is not ASCII (it would name
// another file once narrowed).
bool NarrowAscii(const std::wstring& wide, std::string* narrow) {
  narrow->clear();
  narrow->reserve(wide.size());
  for (wchar_t unit : wide) {
    if (unit == L'\0' || static_cast<unsigned long>(unit) > 0x7F) return false;
    narrow->push_back(static_cast<char>(unit));
  }
  return true;
}

// Logs why `step` failed (the thread's last error, in decimal) and gives
// `result`.
OpenResult Failure(const char* step, OpenResult result) {
  const DWORD reason = ::GetLastError();
  OSTREL_LOG(INFO) << step << " failed: error " << reason;
  return result;
}

// The module's image, as the loader mapped it; null when its headers do
// not describe one.
const IMAGE_NT_HEADERS* ImageHeaders(HMODULE module) {
  const auto* base = reinterpret_cast<const unsigned char*>(module);
  const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
  if (dos->e_magic != IMAGE_DOS_SIGNATURE || dos->e_lfanew <= 0 || dos->e_lfanew > 64 * 1024) {
    return nullptr;
  }
  const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
  if (nt->Signature != IMAGE_NT_SIGNATURE ||
      nt->OptionalHeader.Magic != IMAGE_NT_OPTIONAL_HDR_MAGIC ||
      static_cast<std::uint64_t>(dos->e_lfanew) + sizeof(IMAGE_NT_HEADERS) >
          nt->OptionalHeader.SizeOfImage) {
    return nullptr;
  }
  return nt;
}

// True when [rva, rva + size) lies inside an image of `imageSize` bytes.
// Whether a full path names something of the device namespace other than a
// file on a volume: a pipe, a mailslot, NUL, a console, a raw disk. Opening
// such a name can have effects of its own (a pipe's server sees a client
// connect), so it is never opened. A drive (\\.\C:\...), a volume
// (\\?\Volume{...}\...) and a share (\\?\UNC\...) after the prefix
// name files.
bool NamesADevice(const std::wstring& full) {
  if (full.size() < 4 || full[0] != L'\\' || full[1] != L'\\' || full[3] != L'\\' ||
      (full[2] != L'.' && full[2] != L'?')) {
    return false;
  }
  const std::wstring rest = full.substr(4);
  auto startsWith = [&rest](const wchar_t* prefix) {
    const size_t n = std::wcslen(prefix);
    if (rest.size() < n) return false;
    for (size_t i = 0; i < n; ++i) {
      if (std::towlower(rest[i]) != std::towlower(prefix[i])) return false;
    }
    return true;
  };
  const bool drive =
      rest.size() >= 3 && std::iswalpha(rest[0]) && rest[1] == L':' && rest[2] == L'\\';
  return !drive && !startsWith(L"UNC\\") && !startsWith(L"Volume{");
}

bool InImage(std::uint64_t rva, std::uint64_t size, std::uint64_t imageSize) {
  return rva <= imageSize && size <= imageSize - rva;
}

// The modules loaded here, with the file each came from and how many of
// this file's loads still hold it.
struct LoadedModule {
  FileIdentity file;
  unsigned long loads = 0;
};

Ostrel::Mutex gLoadMutex;
std::map<HMODULE, LoadedModule> gLoaded OSTREL_GUARDED_BY(gLoadMutex);

}  // namespace

namespace Corvane::Ostrel::PGM::LibraryBackend {

struct Snapshot::State {
  std::wstring fullPath;  // what the loader is given
  ScopedFile file;        // held, shared for reading only
  FileIdentity identity;  // of `file`, for a regular file
};

Snapshot::Snapshot() = default;
Snapshot::~Snapshot() = default;
Snapshot::Snapshot(Snapshot&&) noexcept = default;
Snapshot& Snapshot::operator=(Snapshot&&) noexcept = default;

OpenResult Open(const std::string& path, Snapshot* snapshot) {
  snapshot->state = std::make_unique<Snapshot::State>();
  snapshot->checkPath.clear();
  Snapshot::State& state = *snapshot->state;

  // The loader takes a full path only with the search flags used below; the
  // checks, the open and the load all use this one text.
  const std::wstring given = Widen(path);
  if (given.empty()) return OpenResult::kUnreadable;
  std::wstring full(MAX_PATH, L'\0');
  DWORD length =
      ::GetFullPathNameW(given.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
  if (length >= full.size() && length <= kMaxPath) {
    full.resize(length);
    length =
        ::GetFullPathNameW(given.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
  }
  if (length == 0 || length >= full.size()) return OpenResult::kUnreadable;
  full.resize(length);
  std::string checkPath;
  if (!NarrowAscii(full, &checkPath)) return OpenResult::kUnreadable;
  if (NamesADevice(full)) return OpenResult::kUnreadable;

  // Read access only, shared for reading only: from here on nobody opens
  // the file for writing, deletes or renames it. Backup semantics let a
  // directory open, so it is refused below for what it is; a reparse point
  // is opened itself, never followed.
  ScopedFile file(::CreateFileW(full.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT,
                                nullptr));
  if (!file) return OpenResult::kUnreadable;

  // A pipe, a character device or an unknown kind of file is never read:
  // its content could be endless or change under the reader.
  bool regular = ::GetFileType(file.Get()) == FILE_TYPE_DISK;
  if (regular) {
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(file.Get(), &info)) {
      return Failure("GetFileInformationByHandle", OpenResult::kUnreadable);
    }
    regular = (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT |
                                        FILE_ATTRIBUTE_DEVICE)) == 0;
    state.identity.volume = info.dwVolumeSerialNumber;
    state.identity.indexHigh = info.nFileIndexHigh;
    state.identity.indexLow = info.nFileIndexLow;
  }
  state.fullPath = std::move(full);
  state.file = std::move(file);
  snapshot->checkPath = std::move(checkPath);
  return regular ? OpenResult::kSnapshot : OpenResult::kNotRegularFile;
}

HMODULE Load(Snapshot& snapshot) {
  if (!snapshot.state || !snapshot.state->file || snapshot.state->fullPath.empty()) return nullptr;
  const Snapshot::State& state = *snapshot.state;
  Ostrel::MutexLock lock(gLoadMutex);

  // The loader opens the path, not the held handle: the path must still
  // name the held file (its own name cannot change, a parent folder's can).
  FileIdentity atPath;
  if (!IdentityAtPath(state.fullPath, &atPath) || atPath != state.identity) {
    OSTREL_LOG(INFO) << "The library's path no longer names the file that was verified";
    return nullptr;
  }

  HMODULE loaded = nullptr;
  if (::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT, state.fullPath.c_str(),
                           &loaded) &&
      loaded != nullptr) {
    const auto known = gLoaded.find(loaded);
    if (known == gLoaded.end() || known->second.file != state.identity) {
      OSTREL_LOG(INFO) << "A library loaded from another file is loaded under this path already";
      return nullptr;
    }
  }

  // Dependencies are found beside the library and in the system folder
  // only: not in the current folder, not along PATH.
  HMODULE module =
      ::LoadLibraryExW(state.fullPath.c_str(), nullptr,
                       LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (module == nullptr) {
    const DWORD reason = ::GetLastError();
    OSTREL_LOG(INFO) << "LoadLibraryExW failed: error " << reason;
    return nullptr;
  }
  // Another thread may have loaded the path in the meantime without this
  // file's lock.
  const auto known = gLoaded.find(module);
  if (module != loaded && known != gLoaded.end() && known->second.file != state.identity) {
    ::FreeLibrary(module);
    OSTREL_LOG(INFO) << "A library loaded from another file is loaded under this path already";
    return nullptr;
  }
  LoadedModule& entry = gLoaded[module];
  entry.file = state.identity;
  ++entry.loads;
  return module;
}

bool Unload(HMODULE module) {
  if (module == nullptr) return false;
  Ostrel::MutexLock lock(gLoadMutex);
  if (!::FreeLibrary(module)) return false;
  const auto known = gLoaded.find(module);
  if (known != gLoaded.end() && --known->second.loads == 0) gLoaded.erase(known);
  return true;
}

void* FindOwnExport(HMODULE module, const char* name) {
  if (module == nullptr || name == nullptr) return nullptr;
  const IMAGE_NT_HEADERS* nt = ImageHeaders(module);
  if (nt == nullptr) return nullptr;
  const std::uint64_t imageSize = nt->OptionalHeader.SizeOfImage;
  if (nt->OptionalHeader.NumberOfRvaAndSizes <= IMAGE_DIRECTORY_ENTRY_EXPORT) return nullptr;
  const IMAGE_DATA_DIRECTORY& directory =
      nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXPORT];
  if (directory.VirtualAddress == 0 || directory.Size < sizeof(IMAGE_EXPORT_DIRECTORY) ||
      !InImage(directory.VirtualAddress, directory.Size, imageSize)) {
    return nullptr;
  }
  const auto* base = reinterpret_cast<const unsigned char*>(module);
  const auto* exports =
      reinterpret_cast<const IMAGE_EXPORT_DIRECTORY*>(base + directory.VirtualAddress);
  const std::uint64_t names = exports->NumberOfNames;
  const std::uint64_t functions = exports->NumberOfFunctions;
  if (!InImage(exports->AddressOfNames, names * sizeof(DWORD), imageSize) ||
      !InImage(exports->AddressOfNameOrdinals, names * sizeof(WORD), imageSize) ||
      !InImage(exports->AddressOfFunctions, functions * sizeof(DWORD), imageSize)) {
    return nullptr;
  }
  const auto* nameRvas = reinterpret_cast<const DWORD*>(base + exports->AddressOfNames);
  const auto* ordinals = reinterpret_cast<const WORD*>(base + exports->AddressOfNameOrdinals);
  const auto* functionRvas = reinterpret_cast<const DWORD*>(base + exports->AddressOfFunctions);

  // The name table is sorted, as the loader's own look-up assumes; a name
  // is compared only up to the end of the image.
  const std::size_t wantedLength = std::strlen(name);
  std::uint64_t low = 0;
  std::uint64_t high = names;
  while (low < high) {
    const std::uint64_t middle = low + (high - low) / 2;
    const DWORD rva = nameRvas[middle];
    if (!InImage(rva, wantedLength + 1, imageSize)) return nullptr;
    const int order =
        std::strncmp(reinterpret_cast<const char*>(base + rva), name, wantedLength + 1);
    if (order < 0) {
      low = middle + 1;
    } else if (order > 0) {
      high = middle;
    } else {
      const WORD index = ordinals[middle];
      if (index >= functions) return nullptr;
      const DWORD function = functionRvas[index];
      // An address inside the export directory is the text of a forwarder
      // ("OtherModule.Name"): the definition is another module's.
      if (function >= directory.VirtualAddress &&
          function - directory.VirtualAddress < directory.Size) {
        return nullptr;
      }
      if (function == 0 || !InImage(function, 1, imageSize)) return nullptr;
      return const_cast<unsigned char*>(base + function);
    }
  }
  return nullptr;
}

std::string ReadEmbeddedTrustedList(const void* addressInModule) {
  if (addressInModule == nullptr) return {};
  // A reference to the module that holds the address, dropped below.
  HMODULE module = nullptr;
  if (!::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                            static_cast<LPCWSTR>(addressInModule), &module) ||
      module == nullptr) {
    return {};
  }
  std::string text;
  HRSRC resource = ::FindResourceW(module, MAKEINTRESOURCEW(kTrustedListName),
                                   MAKEINTRESOURCEW(kTrustedListType));
  if (resource != nullptr) {
    const DWORD size = ::SizeofResource(module, resource);
    HGLOBAL loaded = ::LoadResource(module, resource);
    const auto* data =
        loaded != nullptr ? static_cast<const unsigned char*>(::LockResource(loaded)) : nullptr;
    // Only bytes of the module's own image count.
    const IMAGE_NT_HEADERS* nt = ImageHeaders(module);
    const auto* base = reinterpret_cast<const unsigned char*>(module);
    if (data != nullptr && nt != nullptr && size <= kMaxTrustedList && data >= base &&
        InImage(static_cast<std::uint64_t>(data - base), size, nt->OptionalHeader.SizeOfImage)) {
      text.assign(reinterpret_cast<const char*>(data), size);
    }
  }
  ::FreeLibrary(module);
  return text;
}

}  // namespace Corvane::Ostrel::PGM::LibraryBackend
