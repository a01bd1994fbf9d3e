#include "UnixCSSecurityEnforcer.h"

#include <fcntl.h>
#include <signal.h>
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

UnixCSSecurityEnforcer::SessionQuery CurrentSessionQuery() {
  std::lock_guard<std::mutex> lock(gSessionQueryMutex);
  if (gSessionQuery) return gSessionQuery;
  return &UnixCSSecurityEnforcer::QueryLoginSession;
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

UnixCSSecurityEnforcer::Session UnixCSSecurityEnforcer::QueryLoginSession(int procDirFd) {
  std::string text;
  const int error = posix::ReadBoundedAt(procDirFd, "sessionid", kMaxSmallProcFile, &text);
  // A kernel built without audit has no sessionid file: nothing is set.
  if (error != 0 && error != ENOENT) return Session::kUnknown;
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  if (error == 0 && text != kUnsetSessionId) {
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos)
      return Session::kUnknown;
    return Session::kLogin;
  }
  if (posix::ReadBoundedAt(procDirFd, "cgroup", kMaxCgroupFile, &text) != 0) return Session::kUnknown;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    // "hierarchy:controllers:path"; the path may itself hold colons.
    const size_t first = line.find(':');
    const size_t second = first == std::string::npos ? first : line.find(':', first + 1);
    if (second == std::string::npos) return Session::kUnknown;
    if (NamesSessionScope(line.substr(second + 1))) return Session::kLogin;
  }
  return Session::kNone;
}

void UnixCSSecurityEnforcer::Refuse(const std::string& reason) {
  if (!quiet_) OSTREL_LOG(ERROR) << reason;
  refusal_ = reason;
}

bool UnixCSSecurityEnforcer::PeerStillAlive() const {
  return ::syscall(SYS_pidfd_send_signal, pidfd_.Get(), 0, nullptr, 0) == 0;
}

bool UnixCSSecurityEnforcer::IdentifyPeer() {
  ucred credentials{};
  socklen_t length = sizeof credentials;
  if (::getsockopt(socket_, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 ||
      credentials.pid <= 0)
    return false;  // no peer process (or one in another pid namespace)
  peer_.pid = credentials.pid;
  peer_.uid = credentials.uid;

  int pidfd = -1;
  length = sizeof pidfd;
  const bool fromSocket = ::getsockopt(socket_, SOL_SOCKET, SO_PEERPIDFD, &pidfd, &length) == 0;
  if (!fromSocket) {
    if (errno != ENOPROTOOPT) return false;
    pidfd = PidfdOpen(credentials.pid);
  }
  pidfd_.Reset(pidfd);
  if (!pidfd_) return false;

  procDir_.Reset(::open(("/proc/" + std::to_string(credentials.pid)).c_str(),
                        O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // The directory was opened by pid number. The process the pidfd holds
  // was alive from before that open until now, so no other process can have
  // had the number in between: the directory is that process's.
  if (!procDir_ || !PeerStillAlive()) return false;
  if (!fromSocket) {
    // pidfd_open named whoever holds the pid now. The connecting process
    // existed before the connection was accepted; a process that started
    // later has only reused its pid.
    std::chrono::nanoseconds startTime{};
    if (!ReadStartTime(procDir_.Get(), &startTime) || startTime > acceptedAt_) return false;
  }
  return true;
}

bool UnixCSSecurityEnforcer::CheckClientSession() {
  if (!IdentifyPeer()) {
    Refuse("Process connected to the Pipe is not running as a service.");
    return false;
  }
  switch (CurrentSessionQuery()(procDir_.Get())) {
    case Session::kNone:
      break;
    case Session::kLogin:
      if (admitLoginSessions_) {
        OSTREL_LOG(WARNING) << "Process connected to the Pipe runs inside a login session; "
                               "admitted by the development switch";
        break;
      }
      Refuse("Process connected to the Pipe returned with an invalid session ID.");
      return false;
    case Session::kUnknown:
      Refuse("Process connected to the Pipe is not running as a service.");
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
    Refuse("Process handle is invalid.");
    return false;
  }
  Common::ScopedDescriptor image(::openat(procDir_.Get(), "exe", O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  std::vector<char> name(PATH_MAX + 1);
  const ssize_t nameLength = ::readlinkat(procDir_.Get(), "exe", name.data(), name.size());
  struct stat checked {};
  if (!image || nameLength <= 0 || static_cast<size_t>(nameLength) >= name.size() ||
      ::fstat(image.Get(), &checked) != 0 || !S_ISREG(checked.st_mode)) {
    Refuse("Unable to find process file name.");
    return false;
  }
  peer_.executable.assign(name.data(), static_cast<size_t>(nameLength));

  // Both checks read the file through the descriptor held here.
  const std::string held = "/proc/self/fd/" + std::to_string(image.Get());
  if (!FileVerification::IsLibraryTrusted(std::wstring(held.begin(), held.end()),
                                          trustedCertificates_)) {
    Refuse("File certificate is not signed by a trusted root.");
    return false;
  }
  bool trusted = false;
  try {
    trusted = FileVerification::IsCertificateTrusted(held, trustedCertificates_);
  } catch (const std::exception& e) {
    OSTREL_LOG(ERROR) << "Checking the signer of " << peer_.executable << " failed: " << e.what();
  }
  if (!trusted) {
    Refuse("File certificate is not trusted.");
    return false;
  }

  // A peer that ran another program while its file was checked is not the
  // peer that was checked.
  Common::ScopedDescriptor now(::openat(procDir_.Get(), "exe", O_PATH | O_CLOEXEC));
  struct stat current {};
  if (!now || ::fstat(now.Get(), &current) != 0 || !SameFile(checked, current) ||
      !PeerStillAlive()) {
    Refuse("Process connected to the Pipe changed its executable during validation.");
    return false;
  }
  OSTREL_LOG(INFO) << "Verification of Library and certificates was successful";
  return true;
}

bool UnixCSSecurityEnforcer::ValidateCS() {
  if (!CheckClientSession()) {
    if (!quiet_) OSTREL_LOG(ERROR) << "Capability is not running as a service.";
    return false;
  }
  if (!CheckClientImage()) {
    if (!quiet_) OSTREL_LOG(ERROR) << "Capability binary was not trusted or found in the whitelist.";
    return false;
  }
  return true;
}

std::function<bool()> UnixCSSecurityEnforcer::MakeIdentityCheck() const { return {}; }

}  // namespace Corvane::Ostrel::PGM
