#include "UnixCSSecurityEnforcer.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <mutex>
#include <sstream>
#include <system_error>
#include <vector>

#include "BoundedRead.h"
#include "FileVerification.h"
#include "OstrelLog.h"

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
}  // namespace

namespace Corvane::Ostrel::PGM {

namespace {

std::mutex gSessionQueryMutex;
UnixCSSecurityEnforcer::SessionQuery gSessionQuery;  // guarded by gSessionQueryMutex

// The test seam when one is set, else empty.
UnixCSSecurityEnforcer::SessionQuery SessionQueryForTesting() {
  std::lock_guard<std::mutex> lock(gSessionQueryMutex);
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
    if (part.size() > kPrefix.size() + kSuffix.size() && part.compare(0, kPrefix.size(), kPrefix) == 0 &&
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
  *startTime = std::chrono::nanoseconds(
      static_cast<long long>(ticks / perSecond) * 1000000000LL +
      static_cast<long long>(ticks % perSecond) * (1000000000LL / perSecond));
  return true;
}

bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

std::string ErrorText(int error) { return std::generic_category().message(error); }

// Text that came from the peer's side (a cgroup name, a session id), fit
// for one log line: at most 120 bytes, anything unprintable as '?'.
std::string Printable(const std::string& text) {
  constexpr size_t kMax = 120;
  std::string shown;
  for (const char c : text.substr(0, kMax)) shown += (c >= 0x20 && c < 0x7f) ? c : '?';
  if (text.size() > kMax) shown += "...";
  return "\"" + shown + "\"";
}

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

}  // namespace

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
  std::lock_guard<std::mutex> lock(gSessionQueryMutex);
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
  Common::ScopedDescriptor image(::openat(procDir_.Get(), "exe", O_RDONLY | O_CLOEXEC | O_NONBLOCK));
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

  // Both checks read the file through the descriptor held here.
  const std::string held = "/proc/self/fd/" + std::to_string(image.Get());
  FileVerification::Verdict verdict = FileVerification::Verdict::kCertificateNotTrusted;
  try {
    verdict = FileVerification::CheckLibraryAndCertificate(held, trustedCertificates_);
  } catch (const std::exception& e) {
    OSTREL_LOG(ERROR) << "Checking the signer of " << peer_.executable << " failed: " << e.what();
  }
  switch (verdict) {
    case FileVerification::Verdict::kTrusted:
      break;
    case FileVerification::Verdict::kLibraryNotTrusted:
      Refuse("File certificate is not signed by a trusted root.", "its executable is " + peer_.executable + ".");
      return false;
    case FileVerification::Verdict::kCertificateNotTrusted:
      Refuse("File certificate is not trusted.", "its executable is " + peer_.executable + ".");
      return false;
  }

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
  OSTREL_LOG(INFO) << "Verification of Library and certificates was successful";
  return true;
}

bool UnixCSSecurityEnforcer::ValidateCS() {
  if (!CheckClientSession()) {
    OSTREL_LOG(ERROR) << "Capability is not running as a service.";
    return false;
  }
  if (!CheckClientImage()) {
    OSTREL_LOG(ERROR) << "Capability binary was not trusted or found in the whitelist.";
    return false;
  }
  return true;
}

std::function<bool()> UnixCSSecurityEnforcer::MakeIdentityCheck() const { return {}; }

}  // namespace Corvane::Ostrel::PGM
