// LibraryBackend: the platform half of the trusted load, mechanism only.
//
// SharedLibraryHelper decides which checks run and in which order, what a
// caller is told, and how a wide path becomes a narrow one; TrustedCertManager
// decides what to do with the embedded list. Neither calls the platform's
// loader or file API itself: they use the operations below, which decide
// nothing. Each platform implements them in one file of this name in its
// backend folder (posix/LibraryBackend.cpp, win32/LibraryBackend.cpp).
//
// Every operation may be called from any thread. Failures of the file system
// or the loader are reported by the result, never thrown; a failure past the
// opening of the file also writes an INFO line naming the failing call and
// its reason, under "pluginmanager\SharedLibraryHelper".
#pragma once

#include <memory>
#include <string>

#include <ostrel/ModuleHandle.h>

namespace Corvane::Ostrel::PGM::LibraryBackend {

// What Open found at a path.
enum class OpenResult {
  kSnapshot,        // the snapshot holds the file's bytes
  kNotRegularFile,  // opened, but a directory, device, FIFO, ...: never read
  kUnreadable,      // the file could not be opened, examined or read
  kNoSnapshot,      // the file was readable, but no snapshot could be made
};

// A file captured once, for the trust checks and the load that follows.
//
// Guarantee, once Open returned kSnapshot: the bytes that the trust checks
// read through CheckPath() are the bytes that Load maps and runs, and nobody
// (the file's own writers included) can change them while the snapshot
// lives, whatever happens to the path meanwhile.
//   posix: a copy of the file in a sealed in-memory file, named by the path
//          of its descriptor;
//   win32: the file itself, held open without write or delete sharing from
//          Open to the end of the snapshot, named by its path.
// Move-only; destroying it releases what it holds (a loaded library keeps
// its own mapping).
class Snapshot {
 public:
  Snapshot();
  ~Snapshot();
  Snapshot(Snapshot&&) noexcept;
  Snapshot& operator=(Snapshot&&) noexcept;
  Snapshot(const Snapshot&) = delete;
  Snapshot& operator=(const Snapshot&) = delete;

  // A path through which the platform's file API opens exactly the
  // snapshot's bytes (kSnapshot) or the file as it was opened
  // (kNotRegularFile, so a check can refuse it with its own reason without
  // reading it). Empty otherwise.
  const std::string& CheckPath() const { return checkPath; }

  // The platform's state; defined by the backend only.
  struct State;
  std::unique_ptr<State> state;
  std::string checkPath;
};

// Opens `path` (the narrow form the platform's file API takes) without
// waiting for anything (a FIFO must not stall the caller) and captures it in
// *snapshot, replacing what it held. A file that is not a regular file is
// never read.
//   win32: a name of the device namespace (a pipe, NUL, a raw device) is not
//          even opened: kUnreadable.
OpenResult Open(const std::string& path, Snapshot* snapshot);

// Loads the bytes of a snapshot that Open filled (kSnapshot) as a library,
// every symbol bound at once and none made visible to libraries loaded
// later. Never hands back a library that was loaded from other bytes than
// the snapshot's. Returns null, after an INFO line with the loader's
// reason, when the loader refuses.
//   posix: each call maps a library of its own, also for bytes loaded
//          before: two loads of one file give two handles, two copies of
//          its code and data, and two runs of its initialisation.
//   win32: the library is loaded from its full path, its dependencies found
//          beside it and in the system folder only. A second load of one
//          file while it is loaded gives the same handle, with the module's
//          reference count raised: one copy of its code and data, its
//          initialisation run once. A path under which a module from
//          another file (or one this backend did not load) is loaded is
//          refused, as is a path that no longer names the held file.
// Either way each handle that Load returned takes one Unload; a module
// stays loaded until the last of its loads is unloaded.
HMODULE Load(Snapshot& snapshot);

// Releases one reference to a library that Load (or the platform's loader)
// returned. False when the loader refuses, or for null.
bool Unload(HMODULE module);

// The address of the export `name` that `module` itself defines; null when
// it defines none. An export found only in one of the module's dependencies
// does not count (a dependency exporting a common name must not stand in for
// the module's own). Null for a null module or name.
//   posix: the symbol's definer must be the module (dlsym also searches
//          its dependencies);
//   win32: the module's export directory entry must be no forwarder to
//          another module and lie inside the module's image.
void* FindOwnExport(HMODULE module, const char* name);

// The trusted list that the build embedded into the module (shared library
// or executable) containing `addressInModule`, byte for byte; empty when
// that module carries none or the address lies in no module. Only the
// module's own embedded bytes count. Never logs.
//   posix: the exports "ostrel_trusted_list_data" and
//          "ostrel_trusted_list_size" (TrustedList.cmake);
//   win32: the resource of type 256, name 101.
std::string ReadEmbeddedTrustedList(const void* addressInModule);

}  // namespace Corvane::Ostrel::PGM::LibraryBackend
