#include "pluginmanager/OutOfProc/posix/UnixCSSecurityEnforcer.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <system_error>
#include <vector>

#include <ostrel/FileVerification.h>
#include <ostrel/OstrelLog.h>
#include <ostrel/ThreadAnnotations.h>
#include "pluginmanager/OutOfProc/posix/BoundedRead.h"

// Linux 6.5 and later hand out a pidfd of the connecting process; older
// headers lack the option's number.
#ifndef SO_PEERPIDFD
#define SO_PEERPIDFD 77
#endif

namespace {
constexpr char kLogSource[] = "OutOfProc\\UnixCSSecurityEnforcer";
// The audit session id of a process that no login started.
constexpr char kUnsetSessionId[] = "4294967295";
constexpr size_t kMaxSmallProcFile = 256;
constexpr size_t kMaxCgroupFile = 64 * 1024;
// A servicer maps a few hundred regions (about 100 bytes a line); a peer
// that maps more than this is refused rather than read at length.
constexpr size_t kMaxMapsFile = 4 * 1024 * 1024;
// Distinct files mapped executable, and of those the ones that must pass
// the trust checks themselves (each is hashed whole).
constexpr size_t kMaxMappedFiles = 1024;
constexpr size_t kMaxSignedLibraries = 32;
}  // namespace

namespace Corvane::Ostrel::PGM {

namespace {

Ostrel::Mutex gSessionQueryMutex;
UnixCSSecurityEnforcer::SessionQuery gSessionQuery OSTREL_GUARDED_BY(gSessionQueryMutex);

// The test seam when one is set, else empty.
UnixCSSecurityEnforcer::SessionQuery SessionQueryForTesting() {
  Ostrel::MutexLock lock(gSessionQueryMutex);
  return gSessionQuery;
}

int PidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

// A logind session scope: "session-<id>.scope" as one component of a
// cgroup path.
bool NamesSessionScope(const std::string& cgroupPath) {
  std::istringstream parts(cgroupPath);
  std::string part;
  while (std::getline(parts, part, '/')) {
    static const std::string kPrefix = "session-", kSuffix = ".scope";
    if (part.size() > kPrefix.size() + kSuffix.size() &&
        part.compare(0, kPrefix.size(), kPrefix) == 0 &&
        part.compare(part.size() - kSuffix.size(), kSuffix.size(), kSuffix) == 0)
      return true;
  }
  return false;
}

// Field 22 of /proc/PID/stat (start time in clock ticks after boot), read
// after the command name, which may itself hold blanks and parentheses.
bool ReadStartTime(int procDirFd, std::chrono::nanoseconds* startTime) {
  std::string stat;
  if (posix::ReadBoundedAt(procDirFd, "stat", 4096, &stat) != 0) return false;
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return false;
  std::istringstream fields(stat.substr(close + 1));
  std::string field;
  for (int index = 3; index <= 22; ++index) {
    if (!(fields >> field)) return false;
  }
  char* end = nullptr;
  const unsigned long long ticks = std::strtoull(field.c_str(), &end, 10);
  const long perSecond = ::sysconf(_SC_CLK_TCK);
  if (end == field.c_str() || *end != '\0' || perSecond <= 0) return false;
  *startTime = std::chrono::nanoseconds(static_cast<long long>(ticks / perSecond) * 1000000000LL +
                                        static_cast<long long>(ticks % perSecond) *
                                            (1000000000LL / perSecond));
  return true;
}

bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

std::string ErrorText(int error) { return std::generic_category().message(error); }

// Text that came from the peer's side (a cgroup name, a session id), fit
// for one log line: at most 120 bytes, anything unprintable as '?'.
std::string Shown(const std::string& text, size_t max) {
  std::string shown;
  for (const char c : text.substr(0, max)) shown += (c >= 0x20 && c < 0x7f) ? c : '?';
  if (text.size() > max) shown += "...";
  return shown;
}
std::string Printable(const std::string& text) { return "\"" + Shown(text, 120) + "\""; }

// A pidfd turns readable once its process has ended. Polling it needs no
// permission over the process, unlike sending it signal 0, which needs
// CAP_KILL across accounts.
bool PidfdAlive(int pidfd) {
  pollfd ready{pidfd, POLLIN, 0};
  int result;
  do {
    result = ::poll(&ready, 1, 0);
  } while (result < 0 && errno == EINTR);
  return result == 0;
}

// One line of /proc/PID/maps: "start-end perms offset major:minor inode
// path", the path padded away from the inode with blanks and empty for
// anonymous memory.
struct Mapping {
  std::string range;
  bool executable = false;
  unsigned long major = 0, minor = 0;
  unsigned long long inode = 0;
  std::string path;
};

bool ParseUnsigned(const std::string& text, int base, unsigned long long* value) {
  if (text.empty()) return false;
  errno = 0;
  char* end = nullptr;
  *value = std::strtoull(text.c_str(), &end, base);
  return errno == 0 && *end == '\0' && text.find_first_of("+- ") == std::string::npos;
}

bool ParseMapping(const std::string& line, Mapping* mapping) {
  std::string fields[5];
  size_t at = 0;
  for (std::string& field : fields) {
    const size_t end = line.find(' ', at);
    field = line.substr(at, end == std::string::npos ? std::string::npos : end - at);
    at = end == std::string::npos ? line.size() : end + 1;
  }
  const std::string& device = fields[3];
  const size_t colon = device.find(':');
  unsigned long long major = 0, minor = 0;
  if (fields[1].size() != 4 || colon == std::string::npos ||
      !ParseUnsigned(device.substr(0, colon), 16, &major) ||
      !ParseUnsigned(device.substr(colon + 1), 16, &minor) ||
      !ParseUnsigned(fields[4], 10, &mapping->inode))
    return false;
  mapping->range = fields[0];
  mapping->executable = fields[1][2] == 'x';
  mapping->major = static_cast<unsigned long>(major);
  mapping->minor = static_cast<unsigned long>(minor);
  while (at < line.size() && line[at] == ' ') ++at;
  mapping->path = line.substr(at);
  return true;
}

// Regions the kernel itself maps executable into every process.
bool IsKernelRegion(const std::string& path) {
  return path == "[vdso]" || path == "[vsyscall]" || path == "[uprobes]";
}

// The kernel shows a newline inside a mapped file's name as "\012".
std::string UnescapedPath(const std::string& shown) {
  std::string path;
  for (size_t i = 0; i < shown.size(); ++i) {
    if (shown.compare(i, 4, "\\012") == 0) {
      path += '\n';
      i += 3;
    } else {
      path += shown[i];
    }
  }
  return path;
}

bool RootAlone(const struct stat& info) {
  return info.st_uid == 0 && (info.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// A root-owned sticky folder that others may write to (/tmp): others can
// add entries but neither rename nor remove one they do not own, so an
// entry that root owns is as safe in it as in a folder of root's alone.
bool RootSticky(const struct stat& info) {
  return info.st_uid == 0 && (info.st_mode & S_ISVTX) != 0;
}

std::string ModeText(const struct stat& info) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(info.st_mode & 07777));
  return text;
}

bool EndsWith(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

}  // namespace

// Opens mapped files for their identity only, one component at a time
// from "/" and following no symbolic link, so the folders judged are the
// folders the file is reached through. The folders opened are kept for the
// rest of one validation: a servicer's libraries share a few folders.
class UnixCSSecurityEnforcer::FolderWalk {
 public:
  // Opens `path` (absolute) as O_PATH into *file; *problem names the first
  // folder on the way that is not root's alone (owned by root, writable by
  // no group and no other; an ACL granting write shows in the group bits),
  // empty when none. Returns 0, E2BIG past the folder bound, or the errno
  // that stopped the walk.
  int Open(const std::string& path, Common::ScopedDescriptor* file, std::string* problem) {
    const size_t slash = path.rfind('/');
    if (path.empty() || path.front() != '/' || slash == std::string::npos) return ENOENT;
    const std::string name = path.substr(slash + 1);
    const Folder* folder = nullptr;
    if (name.empty() || name == "." || name == "..") return ENOENT;
    const int error = OpenFolder(slash == 0 ? "/" : path.substr(0, slash), &folder);
    if (error != 0) return error;
    file->Reset(::openat(folder->fd.Get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!*file) return errno;
    *problem = folder->problem;
    if (problem->empty() && folder->sticky) {
      struct stat info {};
      if (::fstat(file->Get(), &info) != 0) return errno;
      if (info.st_uid != 0) *problem = folder->stickyProblem;
    }
    return 0;
  }

  static constexpr size_t kMaxFolders = 4096;

 private:
  struct Folder {
    Common::ScopedDescriptor fd;
    std::string problem;
    // Root's sticky folder that others may write to: fine only for entries
    // root owns; `stickyProblem` is the problem of any other entry.
    bool sticky = false;
    std::string stickyProblem;
  };

  // Opens `folder` below the deepest folder above it that is open already.
  int OpenFolder(const std::string& folder, const Folder** opened) {
    std::vector<std::string> missing;  // deepest first
    std::string at = folder;
    while (folders_.find(at) == folders_.end()) {
      missing.push_back(at);
      if (at == "/") break;
      const size_t slash = at.rfind('/');
      at = slash == 0 ? "/" : at.substr(0, slash);
    }
    for (auto path = missing.rbegin(); path != missing.rend(); ++path) {
      if (folders_.size() >= kMaxFolders) return E2BIG;
      Folder made;
      std::string stickyProblem;  // the parent's, when it is root's sticky folder
      if (*path == "/") {
        made.fd.Reset(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
      } else {
        const size_t slash = path->rfind('/');
        const std::string name = path->substr(slash + 1);
        if (name.empty() || name == "." || name == "..") return ENOENT;
        const Folder& parent = folders_.at(slash == 0 ? "/" : path->substr(0, slash));
        made.fd.Reset(
            ::openat(parent.fd.Get(), name.c_str(), O_PATH | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC));
        made.problem = parent.problem;
        if (parent.sticky) stickyProblem = parent.stickyProblem;
      }
      struct stat info {};
      if (!made.fd || ::fstat(made.fd.Get(), &info) != 0) return errno;
      // In root's sticky folder only an entry of root's stays put.
      if (made.problem.empty() && !stickyProblem.empty() && info.st_uid != 0) {
        made.problem = stickyProblem;
      }
      if (made.problem.empty() && !RootAlone(info)) {
        const std::string problem = "its folder " + Shown(*path, 512) +
                                    " is not root's alone (owner uid " +
                                    std::to_string(info.st_uid) + ", mode " + ModeText(info) + ")";
        if (RootSticky(info)) {
          made.sticky = true;
          made.stickyProblem = problem + " and the entry in it is not root's";
        } else {
          made.problem = problem;
        }
      }
      folders_.emplace(*path, std::move(made));
    }
    *opened = &folders_.at(folder);
    return 0;
  }

  std::map<std::string, Folder> folders_;
};

UnixCSSecurityEnforcer::UnixCSSecurityEnforcer(int socketFd,
                                               Common::TrustedCertificates* trustedCertificates,
                                               AccountCheck permittedAccount,
                                               std::chrono::nanoseconds acceptedAt)
    : socket_(socketFd),
      trustedCertificates_(trustedCertificates),
      permittedAccount_(std::move(permittedAccount)),
      acceptedAt_(acceptedAt) {}

UnixCSSecurityEnforcer::~UnixCSSecurityEnforcer() { trustedCertificates_ = nullptr; }

std::chrono::nanoseconds UnixCSSecurityEnforcer::BootTimeNow() {
  timespec now{};
  ::clock_gettime(CLOCK_BOOTTIME, &now);
  return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

void UnixCSSecurityEnforcer::SetSessionQueryForTesting(SessionQuery query) {
  Ostrel::MutexLock lock(gSessionQueryMutex);
  gSessionQuery = std::move(query);
}

UnixCSSecurityEnforcer::Session UnixCSSecurityEnforcer::QueryLoginSession(int procDirFd,
                                                                          std::string* found) {
  std::string ignored;
  std::string& what = found != nullptr ? *found : ignored;
  what.clear();
  std::string text;
  int error = posix::ReadBoundedAt(procDirFd, "sessionid", kMaxSmallProcFile, &text);
  // A kernel built without audit has no sessionid file: nothing is set.
  if (error != 0 && error != ENOENT) {
    what = "its audit session id could not be read: " + ErrorText(error) + ".";
    return Session::kUnknown;
  }
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  if (error == 0 && text != kUnsetSessionId) {
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) {
      what = "its audit session id " + Printable(text) + " is not a number.";
      return Session::kUnknown;
    }
    what = "its audit session id is " + text + " (a login sets it; a service has none).";
    return Session::kLogin;
  }
  error = posix::ReadBoundedAt(procDirFd, "cgroup", kMaxCgroupFile, &text);
  if (error != 0) {
    what = "its cgroups could not be read: " + ErrorText(error) + ".";
    return Session::kUnknown;
  }
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    // "hierarchy:controllers:path"; the path may itself hold colons.
    const size_t first = line.find(':');
    const size_t second = first == std::string::npos ? first : line.find(':', first + 1);
    if (second == std::string::npos) {
      what = "its cgroup line " + Printable(line) + " is malformed.";
      return Session::kUnknown;
    }
    const std::string path = line.substr(second + 1);
    if (NamesSessionScope(path)) {
      what = "its cgroup " + Printable(path) + " is a login session's scope.";
      return Session::kLogin;
    }
  }
  return Session::kNone;
}

void UnixCSSecurityEnforcer::Refuse(const std::string& reason, const std::string& found) {
  refusal_ = reason;
  found_ = found;
  if (quiet_) return;
  OSTREL_LOG(ERROR) << reason;
  if (found.empty()) return;
  // Its own line, so the fixed text above stays what operators search for.
  std::string peer = "Peer";
  if (peer_.pid > 0) peer += " pid " + std::to_string(peer_.pid);
  if (peer_.uid != static_cast<uid_t>(-1)) peer += " uid " + std::to_string(peer_.uid);
  OSTREL_LOG(ERROR) << peer << ": " << found;
}

bool UnixCSSecurityEnforcer::PeerStillAlive() const { return PidfdAlive(pidfd_.Get()); }

bool UnixCSSecurityEnforcer::IdentifyPeer(std::string* found) {
  static const std::string kEnded = "the process ended before it could be examined.";
  ucred credentials{};
  socklen_t length = sizeof credentials;
  if (::getsockopt(socket_, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) {
    *found = "SO_PEERCRED failed: " + ErrorText(errno) + ".";
    return false;
  }
  if (credentials.pid <= 0) {
    *found = "the connection names no process (a peer in another pid namespace).";
    return false;
  }
  peer_.pid = credentials.pid;
  peer_.uid = credentials.uid;

  int pidfd = -1;
  length = sizeof pidfd;
  const bool fromSocket = ::getsockopt(socket_, SOL_SOCKET, SO_PEERPIDFD, &pidfd, &length) == 0;
  if (!fromSocket) {
    if (errno != ENOPROTOOPT) {
      *found = errno == ESRCH ? kEnded : "SO_PEERPIDFD failed: " + ErrorText(errno) + ".";
      return false;
    }
    pidfd = PidfdOpen(credentials.pid);
    if (pidfd < 0) {
      *found = errno == ESRCH ? kEnded : "pidfd_open failed: " + ErrorText(errno) + ".";
      return false;
    }
  }
  pidfd_.Reset(pidfd);

  procDir_.Reset(::open(("/proc/" + std::to_string(credentials.pid)).c_str(),
                        O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!procDir_) {
    *found = errno == ENOENT ? kEnded
                             : "its /proc directory could not be opened: " + ErrorText(errno) + ".";
    return false;
  }
  // The directory was opened by pid number. The process the pidfd holds
  // was alive from before that open until now, so no other process can have
  // had the number in between: the directory is that process's.
  if (!PeerStillAlive()) {
    *found = kEnded;
    return false;
  }
  if (!fromSocket) {
    // pidfd_open named whoever holds the pid now. The connecting process
    // existed before the connection was accepted; a process that started
    // later has only reused its pid.
    std::chrono::nanoseconds startTime{};
    if (!ReadStartTime(procDir_.Get(), &startTime)) {
      *found = "its start time could not be read from /proc.";
      return false;
    }
    if (startTime > acceptedAt_) {
      *found = "the process holding its pid started after the connection was accepted.";
      return false;
    }
  }
  return true;
}

bool UnixCSSecurityEnforcer::CheckClientSession() {
  std::string found;
  if (!IdentifyPeer(&found)) {
    Refuse("Process connected to the Pipe is not running as a service.", found);
    return false;
  }
  const SessionQuery seam = SessionQueryForTesting();
  const Session session = seam ? seam(procDir_.Get()) : QueryLoginSession(procDir_.Get(), &found);
  switch (session) {
    case Session::kNone:
      break;
    case Session::kLogin:
      if (admitLoginSessions_) {
        OSTREL_LOG(WARNING) << "Process connected to the Pipe runs inside a login session; "
                               "admitted by the development switch";
        break;
      }
      Refuse("Process connected to the Pipe returned with an invalid session ID.", found);
      return false;
    case Session::kUnknown:
      Refuse("Process connected to the Pipe is not running as a service.", found);
      return false;
  }
  if (!permittedAccount_ || !permittedAccount_(peer_.uid)) {
    Refuse("Process connected to the Pipe runs as uid " + std::to_string(peer_.uid) +
           ", which is neither the host account nor a registered servicer account.");
    return false;
  }
  return true;
}

bool UnixCSSecurityEnforcer::CheckClientImage() {
  if (!PeerStillAlive()) {
    Refuse("Process handle is invalid.", "the process ended before its executable was examined.");
    return false;
  }
  static const std::string kNoName = "Unable to find process file name.";
  std::vector<char> name(PATH_MAX + 1);
  const ssize_t nameLength = ::readlinkat(procDir_.Get(), "exe", name.data(), name.size());
  if (nameLength < 0) {
    const int error = errno;
    Refuse(kNoName, "its /proc exe link could not be read: " + ErrorText(error) +
                        (error == EACCES ? " (reading it for a process of another account needs "
                                           "CAP_SYS_PTRACE)."
                                         : "."));
    return false;
  }
  if (nameLength == 0 || static_cast<size_t>(nameLength) >= name.size()) {
    Refuse(kNoName, "its executable's path is longer than " + std::to_string(PATH_MAX) + " bytes.");
    return false;
  }
  peer_.executable.assign(name.data(), static_cast<size_t>(nameLength));
  Common::ScopedDescriptor image(
      ::openat(procDir_.Get(), "exe", O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!image) {
    const int error = errno;
    Refuse(kNoName, peer_.executable + " could not be opened: " + ErrorText(error) +
                        (error == EACCES ? " (the host account needs read access to it)." : "."));
    return false;
  }
  struct stat checked {};
  if (::fstat(image.Get(), &checked) != 0 || !S_ISREG(checked.st_mode)) {
    Refuse(kNoName, peer_.executable + " is not a regular file.");
    return false;
  }

  if (static_cast<std::uint64_t>(checked.st_size) > maxExecutableSize_) {
    Refuse("The executable of the process connected to the Pipe is too large to be checked.",
           peer_.executable + " holds " + std::to_string(checked.st_size) + " bytes; at most " +
               std::to_string(maxExecutableSize_) + " are checked.");
    return false;
  }

  // Both checks read the file through the descriptor held here.
  const std::string held = "/proc/self/fd/" + std::to_string(image.Get());
  switch (CheckTrust(held, peer_.executable)) {
    case FileVerification::Verdict::kTrusted:
      break;
    case FileVerification::Verdict::kLibraryNotTrusted:
      Refuse("File certificate is not signed by a trusted root.",
             "its executable is " + peer_.executable + ".");
      return false;
    case FileVerification::Verdict::kCertificateNotTrusted:
      Refuse("File certificate is not trusted.", "its executable is " + peer_.executable + ".");
      return false;
  }
  if (!CheckMappedCode(checked)) return false;

  // A peer that ran another program while its file was checked is not the
  // peer that was checked.
  Common::ScopedDescriptor now(::openat(procDir_.Get(), "exe", O_PATH | O_CLOEXEC));
  struct stat current {};
  if (!now || ::fstat(now.Get(), &current) != 0 || !SameFile(checked, current) ||
      !PeerStillAlive()) {
    Refuse("Process connected to the Pipe changed its executable during validation.",
           "it was checked running " + peer_.executable + ".");
    return false;
  }
  admittedDevice_ = checked.st_dev;
  admittedInode_ = checked.st_ino;
  OSTREL_LOG(INFO) << "Verification of Library and certificates was successful";
  return true;
}

FileVerification::Verdict UnixCSSecurityEnforcer::CheckTrust(const std::string& held,
                                                             const std::string& named) const {
  try {
    return FileVerification::CheckLibraryAndCertificate(held, trustedCertificates_);
  } catch (const std::exception& e) {
    OSTREL_LOG(ERROR) << "Checking the signer of " << named << " failed: " << e.what();
  }
  return FileVerification::Verdict::kCertificateNotTrusted;
}

// Every file mapped executable is code the peer runs, whatever its
// environment says now: preloaded code can wipe LD_PRELOAD before anyone
// looks. A file passes when it is the admitted executable (by device and
// inode, so also once deleted), when it and every folder it is reached
// through are root's alone (nobody but root can have put it there or
// changed it), or when it passes both trust checks itself. Refused:
//  - a deleted file: the host cannot open it any more (map_files needs
//    CAP_SYS_ADMIN or CAP_CHECKPOINT_RESTORE), and deleting is how
//    injected code would hide; a servicer whose libraries were upgraded
//    underneath it is restarted to run them anyway;
//  - anonymous executable memory ([heap], [stack], [anon:...] included):
//    code from no file cannot be examined, and the servicer unit's
//    MemoryDenyWriteExecute keeps a real servicer from making any.
// Only the kernel's own regions ([vdso], [vsyscall], [uprobes]) are
// skipped. The maps file stays open for the identity check.
bool UnixCSSecurityEnforcer::CheckMappedCode(const struct stat& executable) {
  static const std::string kUnexamined =
      "Process connected to the Pipe runs code that could not be examined.";
  maps_.Reset(::openat(procDir_.Get(), "maps", O_RDONLY | O_CLOEXEC));
  std::string text;
  const int error = maps_ ? posix::ReadBounded(maps_.Get(), kMaxMapsFile, &text) : errno;
  if (error != 0) {
    Refuse(kUnexamined,
           error == EFBIG
               ? "its /proc maps hold more than " + std::to_string(kMaxMapsFile) + " bytes."
               : "its /proc maps could not be read: " + ErrorText(error) + ".");
    return false;
  }
  std::set<std::pair<dev_t, ino_t>> judged{{executable.st_dev, executable.st_ino}};
  size_t signedLibraries = 0;
  FolderWalk folders;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    Mapping mapping;
    if (!ParseMapping(line, &mapping)) {
      Refuse(kUnexamined, "its /proc maps line " + Printable(line) + " is malformed.");
      return false;
    }
    if (!mapping.executable || IsKernelRegion(mapping.path)) continue;
    if (mapping.path.empty() || mapping.path.front() != '/') {
      Refuse(
          "Process connected to the Pipe runs code from an anonymous executable mapping.",
          "the region " + mapping.range + " (" +
              (mapping.path.empty() ? std::string("anonymous memory") : Shown(mapping.path, 120)) +
              ") is executable and comes from no file.");
      return false;
    }
    if (!judged.insert({makedev(mapping.major, mapping.minor), mapping.inode}).second) continue;
    if (judged.size() > kMaxMappedFiles) {
      Refuse(kUnexamined,
             "it maps more than " + std::to_string(kMaxMappedFiles) + " files executable.");
      return false;
    }
    if (!CheckMappedFile(mapping.path, makedev(mapping.major, mapping.minor), mapping.inode,
                         &folders, &signedLibraries))
      return false;
  }
  return true;
}

bool UnixCSSecurityEnforcer::CheckMappedFile(const std::string& shownPath, dev_t device,
                                             unsigned long long inode, FolderWalk* folders,
                                             size_t* signedLibraries) {
  const std::string path = UnescapedPath(shownPath);
  const std::string shown = Shown(path, 512);
  const std::string reason = "Process connected to the Pipe runs code from " + shown +
                             ", which is neither its executable nor a library only root can "
                             "change, and is not trusted.";
  Common::ScopedDescriptor file;
  std::string problem;
  const int error = folders->Open(path, &file, &problem);
  struct stat info {};
  if (error != 0 || ::fstat(file.Get(), &info) != 0 || info.st_dev != device ||
      info.st_ino != inode) {
    static const std::string kDeleted = " (deleted)";
    if (EndsWith(path, kDeleted)) {
      Refuse("Process connected to the Pipe runs code from " +
                 Shown(path.substr(0, path.size() - kDeleted.size()), 512) +
                 ", which was deleted after it was mapped.",
             "a file no longer on disk cannot be examined; restart the servicer.");
    } else {
      Refuse(reason, error != 0
                         ? "it cannot be opened by the host account: " + ErrorText(error) + "."
                         : "the file now at that path is not the file that is mapped.");
    }
    return false;
  }
  if (!S_ISREG(info.st_mode)) {
    // A device or other special file: nothing to examine, and opening one
    // to read it may itself do something.
    Refuse(reason, "it is not a regular file.");
    return false;
  }
  if (info.st_uid != 0) {
    problem = "it belongs to uid " + std::to_string(info.st_uid);
  } else if (!RootAlone(info)) {
    problem = "it is writable by others than root (mode " + ModeText(info) + ")";
  }
  if (problem.empty()) return true;

  // Not root's alone: only its own signature can admit it. (Its owner can
  // still rewrite it in place after the check, and a private mapping shows
  // such writes in pages never written to: that is the signer's trust, as
  // for any signed file a servicer account owns.)
  if (++*signedLibraries > kMaxSignedLibraries) {
    Refuse(reason, problem + ", and more than " + std::to_string(kMaxSignedLibraries) +
                       " such files would each need their signature checked.");
    return false;
  }
  if (static_cast<std::uint64_t>(info.st_size) > maxExecutableSize_) {
    Refuse(reason, problem + ", and at " + std::to_string(info.st_size) +
                       " bytes it is larger than the " + std::to_string(maxExecutableSize_) +
                       " bytes a signature check reads.");
    return false;
  }
  Common::ScopedDescriptor readable(::open(("/proc/self/fd/" + std::to_string(file.Get())).c_str(),
                                           O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!readable) {
    Refuse(reason, problem + ", and the host account cannot read it to check its signature: " +
                       ErrorText(errno) + ".");
    return false;
  }

  switch (CheckTrust("/proc/self/fd/" + std::to_string(readable.Get()), path)) {
    case FileVerification::Verdict::kTrusted:
      return true;
    case FileVerification::Verdict::kLibraryNotTrusted:
      Refuse(reason, problem + ", and it is not signed by a trusted root.");
      return false;
    case FileVerification::Verdict::kCertificateNotTrusted:
      Refuse(reason, problem + ", and its signer is not in the trusted list.");
      return false;
  }
  return false;
}

bool UnixCSSecurityEnforcer::ValidateCS() {
  if (!CheckClientSession()) {
    if (!quiet_) OSTREL_LOG(ERROR) << "Capability is not running as a service.";
    return false;
  }
  if (!CheckClientImage()) {
    if (!quiet_)
      OSTREL_LOG(ERROR) << "Capability binary was not trusted or found in the whitelist.";
    return false;
  }
  return true;
}

namespace {

// What the identity check holds: its own descriptors, never changed after
// it is made, so any number of threads may use it at once.
struct AdmittedIdentity {
  Common::ScopedDescriptor pidfd, procDir, maps;
  dev_t device = 0;
  ino_t inode = 0;

  bool Holds() const noexcept {
    if (!PidfdAlive(pidfd.Get())) return false;
    // The maps file was opened on the address space the peer was admitted
    // with; an exec replaces that, and the file then reads as empty.
    char first = 0;
    ssize_t got;
    do {
      got = ::pread(maps.Get(), &first, 1, 0);
    } while (got < 0 && errno == EINTR);
    if (got != 1) return false;
    // A cached stat: the file's device and inode are known without asking
    // its file system, which for a network or FUSE mount might block.
    struct statx now {};
    if (::statx(procDir.Get(), "exe", AT_STATX_DONT_SYNC, STATX_INO, &now) != 0) return false;
    return makedev(now.stx_dev_major, now.stx_dev_minor) == device && now.stx_ino == inode;
  }
};

}  // namespace

std::function<bool()> UnixCSSecurityEnforcer::MakeIdentityCheck() const {
  if (admittedDevice_ == 0 && admittedInode_ == 0) return {};
  auto identity = std::make_shared<AdmittedIdentity>();
  identity->pidfd.Reset(::fcntl(pidfd_.Get(), F_DUPFD_CLOEXEC, 0));
  identity->procDir.Reset(::fcntl(procDir_.Get(), F_DUPFD_CLOEXEC, 0));
  identity->maps.Reset(::fcntl(maps_.Get(), F_DUPFD_CLOEXEC, 0));
  identity->device = admittedDevice_;
  identity->inode = admittedInode_;
  if (!identity->pidfd || !identity->procDir || !identity->maps) {
    // Out of descriptors: a check that cannot be made holds for nobody.
    return [] { return false; };
  }
  return [identity] { return identity->Holds(); };
}

}  // namespace Corvane::Ostrel::PGM
