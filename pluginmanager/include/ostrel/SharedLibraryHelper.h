// SharedLibraryHelper: the trusted load of a plugin library and its release.
//
// LoadSharedLibrary captures the file once in a snapshot whose bytes nobody
// can change any more (LibraryBackend.h), verifies its signature and its
// signer certificate and loads it, all through that snapshot: the bytes that
// were verified are the bytes that are loaded and run, whatever happens to
// the path or the file meanwhile. On Linux each load maps a library of its
// own, also of a file loaded before, from a copy of the file, so a plugin
// finds its own dependencies by the standard search, not next to its file.
// On Windows the file is loaded where it is, its dependencies found beside
// it and in the system folder only, and a second load of a file that is
// loaded gives the same module with its reference count raised. Either
// way every handle returned takes one UnloadSharedLibrary. Static
// operations only; no state apart from the test hook below. Logs as
// "pluginmanager\SharedLibraryHelper".
#pragma once

#include <functional>
#include <string>

#include <ostrel/GenericScopedHandle.h>
#include <ostrel/ModuleHandle.h>
#include <ostrel/OstrelExport.h>

namespace Corvane::Ostrel::Common {
class TrustedCertificates;
}

namespace Corvane::Ostrel::PGM {

class OSTREL_EXPORT SharedLibraryHelper {
 public:
  SharedLibraryHelper() = delete;

  // Opens, verifies and loads the library at `path` (on Linux the path is
  // used for the open only; on Windows the loader is given it again, once it
  // is known to name the held file still). A file that is not a regular file
  // is refused as not trusted without being read. `trustedCertificates` is
  // not owned; null trusts no signer. On Linux holds memory of the file's
  // size while the library is loaded.
  // Returns the handle, never null. Throws std::runtime_error with
  // "Unable to open dll file", "The DLL is not trusted",
  // "The certificate is not trusted" or "Could not load DLL", and with
  // "The path contains a null or non-ASCII character" for a path whose
  // narrow form could name another file than the one meant.
  // Exceptions of other types from the trust checks pass through.
  static HMODULE LoadSharedLibrary(const std::wstring& path,
                                   Common::TrustedCertificates* trustedCertificates);

  // Releases a handle from LoadSharedLibrary; a failure is logged at INFO,
  // never thrown.
  static void UnloadSharedLibrary(HMODULE module);

  // The address of the export `name` defined by `module` itself, or null
  // when it has none (a symbol found only in one of its dependencies does
  // not count).
  static void* GetExportedSymbol(HMODULE module, const char* name);

  // The narrow form of a path: each character reduced to its low byte (no
  // code-page conversion). The same text for a path of ASCII characters.
  static std::string NarrowPath(const std::wstring& path);

  // Test seam: called, when set, after both trust checks have passed and
  // before the library is loaded, with the path as given. Tests use it to
  // tamper with the path or the file at the worst moment. Not for production use; set
  // it only while no load runs on another thread.
  using VerifiedHook = std::function<void(const std::wstring& path)>;
  static void SetVerifiedHookForTesting(VerifiedHook hook);
};

// Owns one loaded library and releases it through UnloadSharedLibrary.
struct LibraryTraits {
  using Handle = HMODULE;
  static constexpr Handle Empty() noexcept { return nullptr; }
  static constexpr bool IsEmpty(Handle module) noexcept { return module == nullptr; }
  static void Close(Handle module) noexcept { SharedLibraryHelper::UnloadSharedLibrary(module); }
};
using ScopedLibrary = Common::GenericScopedHandle<LibraryTraits>;

}  // namespace Corvane::Ostrel::PGM
