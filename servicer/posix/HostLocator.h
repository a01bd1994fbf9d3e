// Finding the host's servicer socket and checking who listens on it, before
// the servicer library reads or sends a single frame.
//
// The host publishes its socket path in `<runtime dir>/servicer-socket.path`
// (the absolute path and '\n', a regular file owned by the host account that
// only its owner may write). That file is believed only when it keeps those
// rules; a file that breaks one is a refusal, never a reason to look
// elsewhere. Only when it does not exist is the settings store asked, as
// older hosts publish only there. Whatever the source, the socket file must
// belong to the host's uid and so must the process that listens on it
// (SO_PEERCRED of the connection), and the file's folder must be writable by
// its owner alone: a member of the store's group who
// replaced the store and published a socket of its own is refused that way.
//
// The host's uid: the configured host account when there is one, else the
// owner of the published file, else (a path from the store) the owner of the
// store's folder, which a member of its group cannot change, else (a path
// given by the program) the owner of the socket file.
//
// Internal to the library; every function may be called from any thread.
// Nothing here logs: the reasons go back to the caller.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>

#include "servicer/HostChannel.h"

namespace Corvane::Ostrel::Servicer::Detail {

constexpr char kPublishedPathFileName[] = "servicer-socket.path";
constexpr char kDefaultRuntimeDirectory[] = "/run/ostrel";
// Far above any socket path (108 bytes at most); a larger file is refused
// after reading one byte past this bound.
constexpr size_t kMaxPublishedPathFileBytes = 4096;

// Where to connect and whom to expect there.
struct HostTarget {
  std::string socketPath;
  uid_t hostUid = static_cast<uid_t>(-1);
};

// The account's uid; `account` is a name or a decimal uid. False, with
// *reason, when there is no such account.
bool ResolveAccount(const std::string& account, uid_t* uid, std::string* reason);

// Reads the published file at `file`. kDone sets *path and *owner;
// kUnavailable means it does not exist; kRefused (with *reason) that it is
// no regular file, a link, in a folder writable by group or others,
// writable by group or others itself, owned by another
// uid than `expectedOwner` (when `checkOwner`), larger than the bound, or
// holds anything but an absolute path and one newline.
Verdict ReadPublishedPath(const std::string& file, bool checkOwner, uid_t expectedOwner,
                          std::string* path, uid_t* owner, std::string* reason);

// The owner of the folder that holds `file`; false with *reason when it
// cannot be read.
bool FolderOwner(const std::string& file, uid_t* owner, std::string* reason);

// The socket file at `path`: kDone when it is a socket owned by `hostUid`,
// kUnavailable when it does not exist, kRefused otherwise. With
// `adoptOwner`, its owner becomes *hostUid instead of being checked.
Verdict CheckSocketFile(const std::string& path, bool adoptOwner, uid_t* hostUid,
                        std::string* reason);

// The process at the other end of the connected `socket` must run as
// `hostUid`. False, with *reason naming its pid and uid, when it does not
// or its credentials cannot be read.
bool CheckListener(int socket, const std::string& path, uid_t hostUid, std::string* reason);

}  // namespace Corvane::Ostrel::Servicer::Detail
