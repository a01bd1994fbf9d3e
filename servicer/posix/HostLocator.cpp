// Every file here is opened once and judged through that descriptor
// (fstat of what was opened, not stat of a name that may be swapped
// meanwhile); the published file is read with its bound decided at the
// first byte past it.
#include "servicer/posix/HostLocator.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include <ostrel/GenericScopedHandle.h>

namespace Corvane::Ostrel::Servicer::Detail {

namespace {

using Common::ScopedDescriptor;

std::string ErrnoText(int error) { return std::strerror(error); }

// The mask drops the file type bits, so a regular file's 0100664 prints as 0664; four octal digits
// and the NUL fit the buffer.
std::string Octal(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

std::string HostUidText(uid_t uid) { return "the host's uid " + std::to_string(uid); }

// An absolute path, then exactly one '\n' and nothing else, short enough
// for a socket address.
bool ValidPublishedText(const std::string& text) {
  // The size test comes first, since front and back need a non-empty text. The shortest text that
  // passes is a slash and its newline.
  if (text.size() < 2 || text.back() != '\n' || text.front() != '/') return false;
  const size_t length = text.size() - 1;
  if (length >= sizeof(sockaddr_un{}.sun_path)) return false;
  // A NUL would cut the path short in the system calls while the string still held the rest.
  // Refusing a carriage return also refuses a file with CRLF line ends.
  for (size_t i = 0; i < length; ++i) {
    if (text[i] == '\0' || text[i] == '\n' || text[i] == '\r') return false;
  }
  return true;
}

// "/run/ostrel/x" gives "/run/ostrel", "/x" gives "/" and a bare "x" gives ".", the current
// folder.
std::string FolderOf(const std::string& file) {
  const size_t slash = file.find_last_of('/');
  return slash == std::string::npos ? "." : (slash == 0 ? "/" : file.substr(0, slash));
}

}  // namespace

bool ResolveAccount(const std::string& account, uid_t* uid, std::string* reason) {
  // Digits are read as a uid before any account of that name is looked up. At most ten of them
  // keeps stoull from overflowing, as 9999999999 fits its result.
  if (!account.empty() && account.size() <= 10 &&
      account.find_first_not_of("0123456789") == std::string::npos) {
    const unsigned long long value = std::stoull(account);
    // The highest uid_t value means "no uid" to system calls and is the unset value in
    // ResolveTarget, so it is not accepted as a number. With a 32-bit uid_t, 4294967295 and above
    // go on to the name lookup.
    if (value < static_cast<unsigned long long>(static_cast<uid_t>(-1))) {
      *uid = static_cast<uid_t>(value);
      return true;
    }
  }
  // sysconf may answer -1 when it knows no limit, and a positive answer is only a suggestion. The
  // loop below therefore doubles the buffer on ERANGE until it holds at least 1 MiB.
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  int error;
  while ((error = ::getpwnam_r(account.c_str(), &entry, buffer.data(), buffer.size(), &found)) ==
             ERANGE &&
         buffer.size() < (1u << 20)) {
    buffer.resize(buffer.size() * 2);
  }
  // An unknown name is reported as success with found left null, so the error code alone does not
  // tell.
  if (error != 0 || found == nullptr) {
    *reason = "the host account " + account + " does not exist";
    return false;
  }
  *uid = found->pw_uid;
  return true;
}

// Only a file that does not exist gives kUnavailable, which lets ResolveTarget turn to the
// settings store. Any other failure is kRefused, so a file that is present but unfit never leads
// to another source. *path and *owner are written only on success.
Verdict ReadPublishedPath(const std::string& file, bool checkOwner, uid_t expectedOwner,
                          std::string* path, uid_t* owner, std::string* reason) {
  const std::string what = "the published socket file " + file;
  // O_NOFOLLOW makes a symbolic link as the last part of the path fail with ELOOP. O_NONBLOCK
  // keeps a FIFO put there from holding up the open until a writer comes; the regular file test
  // below then turns it away.
  ScopedDescriptor descriptor(
      ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
  if (!descriptor) {
    const int error = errno;
    if (error == ENOENT) return Verdict::kUnavailable;
    *reason = error == ELOOP ? what + " is a symbolic link"
                             : "cannot open " + what + ": " + ErrnoText(error);
    return Verdict::kRefused;
  }
  struct stat info {};
  if (::fstat(descriptor.Get(), &info) != 0) {
    *reason = "cannot read the status of " + what + ": " + ErrnoText(errno);
    return Verdict::kRefused;
  }
  if (!S_ISREG(info.st_mode)) {
    *reason = what + " is not a regular file";
    return Verdict::kRefused;
  }
  // Whoever may write the folder may put a file of their own in its place.
  const std::string folder = FolderOf(file);
  struct stat folderInfo {};
  if (::stat(folder.c_str(), &folderInfo) != 0) {
    *reason = "cannot read the status of the runtime folder " + folder + ": " + ErrnoText(errno);
    return Verdict::kRefused;
  }
  // Mode 0755 passes, 0775 does not, and neither does 1777, since the sticky bit is not
  // considered.
  if ((folderInfo.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    *reason = "the runtime folder " + folder + " is writable by its group or others (mode " +
              Octal(folderInfo.st_mode) + ")";
    return Verdict::kRefused;
  }
  if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    *reason = what + " is writable by its group or others (mode " + Octal(info.st_mode) + ")";
    return Verdict::kRefused;
  }
  // Without a configured account expectedOwner is ignored; the owner handed back then becomes the
  // uid that the socket file and its listener must have.
  if (checkOwner && info.st_uid != expectedOwner) {
    *reason = what + " is owned by uid " + std::to_string(info.st_uid) + ", not by " +
              HostUidText(expectedOwner);
    return Verdict::kRefused;
  }
  std::string text;
  char chunk[512];
  // A file of exactly the limit needs one more read, which finds the end and lets it pass. A
  // larger one stops the loop with at most one chunk beyond the limit in memory.
  while (text.size() <= kMaxPublishedPathFileBytes) {
    const ssize_t got = ::read(descriptor.Get(), chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      *reason = "cannot read " + what + ": " + ErrnoText(errno);
      return Verdict::kRefused;
    }
    if (got == 0) break;
    text.append(chunk, static_cast<size_t>(got));
  }
  if (text.size() > kMaxPublishedPathFileBytes) {
    *reason = what + " has more than " + std::to_string(kMaxPublishedPathFileBytes) + " bytes";
    return Verdict::kRefused;
  }
  if (!ValidPublishedText(text)) {
    *reason = what + " holds no absolute socket path followed by one newline";
    return Verdict::kRefused;
  }
  text.pop_back();
  *path = std::move(text);
  *owner = info.st_uid;
  return Verdict::kDone;
}

// Used when the path came from the settings store and no account was given. stat follows links, so
// for a linked folder the owner of its target counts.
bool FolderOwner(const std::string& file, uid_t* owner, std::string* reason) {
  const std::string folder = FolderOf(file);
  struct stat info {};
  if (::stat(folder.c_str(), &info) != 0) {
    *reason =
        "cannot read the owner of the settings store's folder " + folder + ": " + ErrnoText(errno);
    return false;
  }
  *owner = info.st_uid;
  return true;
}

// *hostUid is read when adoptOwner is false and written when it is true; either way it is the uid
// CheckListener compares with after connecting. lstat does not follow a link at the path, so a
// link to a socket is refused as not being one.
Verdict CheckSocketFile(const std::string& path, bool adoptOwner, uid_t* hostUid,
                        std::string* reason) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) {
    // Kept because building the message may change errno, which the return below still needs.
    const int error = errno;
    *reason = "cannot read the status of the socket " + path + ": " + ErrnoText(error);
    return error == ENOENT ? Verdict::kUnavailable : Verdict::kRefused;
  }
  if (!S_ISSOCK(info.st_mode)) {
    *reason = path + " is not a socket";
    return Verdict::kRefused;
  }
  if (adoptOwner) {
    *hostUid = info.st_uid;
    return Verdict::kDone;
  }
  if (info.st_uid != *hostUid) {
    *reason = "the socket " + path + " is owned by uid " + std::to_string(info.st_uid) +
              ", not by " + HostUidText(*hostUid);
    return Verdict::kRefused;
  }
  return Verdict::kDone;
}

// The owner of the socket file does not tell which process listens on it, so the kernel is asked
// for the peer's uid. This needs a connected socket, and OpenHostChannel calls it before a
// communicator can send or read a frame.
bool CheckListener(int socket, const std::string& path, uid_t hostUid, std::string* reason) {
  ucred peer{};
  socklen_t size = sizeof peer;
  // A shorter result would leave zeroed fields in peer, and uid 0 would then pass for a host
  // running as root.
  if (::getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || size != sizeof peer) {
    *reason =
        "cannot read the credentials of the process listening at " + path + ": " + ErrnoText(errno);
    return false;
  }
  if (peer.uid != hostUid) {
    *reason = "the process listening at " + path + " (pid " + std::to_string(peer.pid) +
              ") runs as uid " + std::to_string(peer.uid) + ", not as " + HostUidText(hostUid);
    return false;
  }
  return true;
}

}  // namespace Corvane::Ostrel::Servicer::Detail
