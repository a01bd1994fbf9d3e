// UnixCSM: the connection manager's listener on Linux.
//
// One Unix stream socket at <runtime dir>/{GUID}, bound only when nothing
// exists at that path (an existing path, socket or not, is left alone and
// Initialize fails), given the host account as owner and the SuitableDacl
// list before anyone learns its name, then published through DevKeyReader
// and in <runtime dir>/servicer-socket.path for servicers, which cannot read
// the store. One listener per store: before binding, the socket the store
// or the path file names is probed; one that answers refuses the start, one
// that does not has its names withdrawn (and its socket file removed when it
// is this account's and nobody listens).
//
// The connection thread polls the listening socket, an exit eventfd and a
// "connection closed" eventfd. Each accepted connection first takes a slot
// of its account (SO_PEERCRED uid), then waits for the validation pool,
// whose threads check it with UnixCSSecurityEnforcer and either hand it to
// CreateCSAgent inside a counted communicator or close it.
//
// What any transport would decide the same way lives outside this folder:
// the connection table, the limits with the pause at the total one, the
// refusal counts and lines, the counted communicator and its 503 answers,
// and the store's record of the socket name (ServicerConnections.h), and
// the validation pool with its bounds (ServicerValidationPool.h). This file
// adds the Unix socket, its folder and path file, SO_PEERCRED, and the
// cutting off of a connection (shutdown(2)). A reload of the servicer
// accounts sets the rebuilt list on the socket in place and cuts off the
// listed connections of accounts no longer registered.
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <vector>

#include <ostrel/DevKeyReader.h>
#include <ostrel/FileVerification.h>
#include <ostrel/GenericScopedHandle.h>
#include <ostrel/OstrelLog.h>
#include <ostrel/Platform.h>
#include <ostrel/ServicerListener.h>
#include <ostrel/SocketCommunicator.h>
#include <ostrel/ThreadAnnotations.h>
#include <ostrel/TrustedCertManager.h>
#include <ostrel/TrustedCertificates.h>
#include "pluginmanager/OutOfProc/ServicerConnections.h"
#include "pluginmanager/OutOfProc/ServicerListenerBase.h"
#include "pluginmanager/OutOfProc/ServicerValidationPool.h"
#include "pluginmanager/OutOfProc/posix/BoundedRead.h"
#include "pluginmanager/OutOfProc/posix/SuitableDacl.h"
#include "pluginmanager/OutOfProc/posix/UnixCSSecurityEnforcer.h"

namespace {
constexpr const char* kLogSource = Corvane::Ostrel::kServicerListenerLogSource;
constexpr char kHandlerName[] = "UnixCSM::CsConnectionRequestHandler";
// How long the connection thread waits before trying accept(2) again after
// the process or the system ran out of descriptors or memory.
constexpr int kAcceptRetryMs = 100;
}  // namespace

namespace Corvane::Ostrel {

extern const char kServicerListenerLogSource[] = "OutOfProc\\UnixCSM";

namespace {

using Common::ScopedDescriptor;

void SignalEvent(int eventFd) {
  const uint64_t one = 1;
  // An eventfd counter cannot overflow from these few writes; a failed
  // write leaves it readable anyway.
  (void)!::write(eventFd, &one, sizeof one);
}

void DrainEvent(int eventFd) {
  uint64_t value = 0;
  (void)!::read(eventFd, &value, sizeof value);
}

// An accepted connection waiting for, or under, validation.
struct PendingPeer {
  ScopedDescriptor socket;
  ConnectionSlot slot;
  PeerAccount account = 0;  // SO_PEERCRED uid at accept
  std::int64_t pid = -1;    // SO_PEERCRED at accept
  std::chrono::nanoseconds acceptedAt{};

  // The validation pool's watchdog: the peer sees its connection end at once.
  void Cut() const { (void)::shutdown(socket.Get(), SHUT_RDWR); }
};

constexpr char kPathFileName[] = "servicer-socket.path";
// A path file holds one socket path; a socket path is shorter than this.
constexpr size_t kMaxPathFile = 4096;

// The socket path the path file in `dirFd` names; empty when there is none
// or it is no such file.
std::string PathFileContent(int dirFd) {
  std::string text;
  if (PGM::posix::ReadBoundedAt(dirFd, kPathFileName, kMaxPathFile, &text, true) != 0) return {};
  if (text.empty() || text.back() != '\n') return {};
  text.pop_back();
  return text;
}

// Writes the path file for servicers, which may read but not write the
// store: a temporary file in the same folder, renamed over the old one, so
// a reader sees the old content or the new, never a part. 0644, owned by
// `owner`. Returns 0 or the errno of the step that failed.
int WritePathFile(int dirFd, const std::string& socketPath, uid_t owner) {
  const std::string temporary = std::string(".") + kPathFileName + "." + std::to_string(::getpid());
  (void)::unlinkat(dirFd, temporary.c_str(), 0);  // left by a process of this pid that died
  ScopedDescriptor file(::openat(dirFd, temporary.c_str(),
                                 O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!file) return errno;
  const std::string content = socketPath + "\n";
  int error = 0;
  struct stat info {};
  if (::fchmod(file.Get(), 0644) != 0 || ::fstat(file.Get(), &info) != 0 ||
      (info.st_uid != owner && ::fchown(file.Get(), owner, static_cast<gid_t>(-1)) != 0) ||
      ::write(file.Get(), content.data(), content.size()) != static_cast<ssize_t>(content.size()) ||
      ::fsync(file.Get()) != 0 || ::renameat(dirFd, temporary.c_str(), dirFd, kPathFileName) != 0) {
    error = errno != 0 ? errno : EIO;
    (void)::unlinkat(dirFd, temporary.c_str(), 0);
  }
  return error;
}

// What answers at a published socket path.
NameProbe ProbeSocket(const std::string& path) {
  NameProbe probe;
  struct stat info {};
  sockaddr_un address{};
  if (path.empty() || path.size() >= sizeof address.sun_path || ::lstat(path.c_str(), &info) != 0 ||
      !S_ISSOCK(info.st_mode))
    return probe;
  probe.ownedByUs = info.st_uid == ::geteuid();
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  ScopedDescriptor socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!socket) return probe;
  if (::connect(socket.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    probe.state = NameProbe::kAnswers;
    ucred credentials{};
    socklen_t length = sizeof credentials;
    if (::getsockopt(socket.Get(), SOL_SOCKET, SO_PEERCRED, &credentials, &length) == 0 &&
        credentials.pid > 0) {
      probe.pid = credentials.pid;
      std::vector<char> name(PATH_MAX + 1);
      const std::string link = "/proc/" + std::to_string(credentials.pid) + "/exe";
      const ssize_t size = ::readlink(link.c_str(), name.data(), name.size());
      if (size > 0 && static_cast<size_t>(size) < name.size())
        probe.executable.assign(name.data(), static_cast<size_t>(size));
    }
  } else if (errno == EAGAIN) {
    probe.state = NameProbe::kAnswers;  // a listener whose backlog is full
  } else if (errno == ECONNREFUSED) {
    probe.state = NameProbe::kRefused;  // nobody listens: a name left behind
  }
  return probe;
}

class UnixCSM : public ServicerListenerBase<ScopedDescriptor>,
                public IServicerConnectionStatus,
                public IServicerListenerControl {
 public:
  explicit UnixCSM(const ServicerListenerSettings& settings)
      : settings_(settings),
        // The listener checks peers against the list the process uses: the
        // host's when it made one (joined under its own text, so no
        // differing-text WARNING), else the built-in one ("" selects it).
        trust_(nullptr, Common::CurrentTrustedCertificatesJson()),
        dacl_({settings.platform.hostAccount, settings.platform.loginDefsPath,
               settings.platform.shellsPath}),
        closedEvent_(std::make_shared<ScopedDescriptor>(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))),
        table_(MakeTable(closedEvent_)),
        admission_(table_, settings) {
    if (!dacl_.IsValid()) throw std::runtime_error("Failed to setup the DACL");
  }

  ~UnixCSM() override {
    // The connection thread uses this object's members: end it while they
    // exist (Finalize is idempotent).
    Finalize();
  }

  ScopedDescriptor EstablishFirstInstance() override {
    return ScopedDescriptor(EstablishFirstCsPipe());
  }

  ScopedDescriptor MakeExitEvent() override {
    ScopedDescriptor event(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!event) OSTREL_LOG(ERROR) << errno;
    return event;
  }

  void WithdrawName() override { RemoveSocket(); }

  void CsConnectionRequestHandler() override {
    PLATFORM::SetThreadName("csm-accept");
    OSTREL_LOG(INFO) << "Starting: " << kHandlerName << " thread";
    ScopedDescriptor listener(firstInstance_.Release());
    // Peers are validated off this thread, so a slow one delays no other;
    // the pool is stopped (and its threads joined) before this returns, so
    // no agent is created once Finalize has joined this thread.
    Pool pool(
        ValidationBoundsFor(settings_), kServicerListenerLogSource,
        [this](PendingPeer& peer) { return ValidatePeer(peer); },
        [this](PendingPeer peer, std::unique_ptr<Verdict> verdict) {
          Conclude(std::move(peer), std::move(verdict));
        },
        [this](PeerAccount account, std::int64_t pid) {
          admission_.ValidationOverran(account, pid);
        });
    bool backingOff = false;  // accept ran out of descriptors or memory
    while (!IsStopRequested()) {
      const bool paused = !admission_.MayAccept();
      OSTREL_LOG(INFO) << "Wait for either a pipe connection or for an exit request";
      pollfd fds[3] = {{exitEvent_.Get(), POLLIN, 0},
                       {closedEvent_->Get(), POLLIN, 0},
                       {listener.Get(), POLLIN, 0}};
      const nfds_t count = paused || backingOff ? 2 : 3;
      const int ready = ::poll(fds, count, backingOff ? kAcceptRetryMs : -1);
      backingOff = false;
      if (ready < 0) {
        if (errno == EINTR) continue;
        OSTREL_LOG(ERROR) << "Failed to start waiting for a connection on the CS pipe.  Got error: "
                          << errno;
        break;
      }
      if (fds[0].revents != 0) {
        OSTREL_LOG(INFO) << "Exit request: " << kHandlerName << " thread told to shutdown";
        break;
      }
      if (fds[1].revents != 0) DrainEvent(closedEvent_->Get());
      if (count < 3 || fds[2].revents == 0) continue;

      ScopedDescriptor client(::accept4(listener.Get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!client) {
        const int error = errno;
        if (error == EAGAIN || error == EINTR || error == ECONNABORTED || error == EPROTO) continue;
        OSTREL_LOG(ERROR) << "Failed to start waiting for a connection on the CS pipe.  Got error: "
                          << error;
        if (error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM) {
          backingOff = true;  // transient: try again shortly
          continue;
        }
        break;
      }
      Accepted(std::move(client), pool);
    }
    pool.Stop();
    OSTREL_LOG(INFO) << kHandlerName << " exiting";
  }

  void RequestExit() override {
    if (exitEvent_) SignalEvent(exitEvent_.Get());
  }

  std::string SocketPath() const override {
    ::Ostrel::MutexLock lock(pathMutex_);
    return path_;
  }
  std::vector<ConnectedServicer> ConnectedServicers() const override { return table_->OpenList(); }
  std::vector<ServicerRefusal> RefusedServicers() const override { return table_->Refusals(); }

  bool ReloadServicerAccounts(std::string* error) override {
    std::string why;
    const bool reloaded = ReloadAccounts(&why);
    if (!reloaded) {
      OSTREL_LOG(ERROR) << "The servicer accounts were not reloaded: " << why;
      if (error != nullptr) *error = why;
    }
    return reloaded;
  }

 private:
  // A finished validation: the enforcer (which holds the peer's identity)
  // and the list it checked against.
  struct Verdict {
    std::unique_ptr<Common::TrustedCertificates> certificates;
    std::unique_ptr<PGM::UnixCSSecurityEnforcer> enforcer;
    bool passed = false;
  };

  using Pool = ValidationPool<PendingPeer, Verdict>;

  // The table wakes the connection thread through `closed` whenever a
  // connection closes; `closed` lives as long as the table.
  static std::shared_ptr<ConnectionTable> MakeTable(
      const std::shared_ptr<ScopedDescriptor>& closed) {
    if (!*closed) throw std::runtime_error("eventfd: " + std::string(std::strerror(errno)));
    return std::make_shared<ConnectionTable>([closed] { SignalEvent(closed->Get()); });
  }

  // Connection thread: the account's slot first, then the pool.
  void Accepted(ScopedDescriptor client, Pool& pool) {
    ucred credentials{};
    socklen_t length = sizeof credentials;
    if (::getsockopt(client.Get(), SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) {
      OSTREL_LOG(ERROR) << "Unable to read the credentials of a CS connection: " << errno;
      return;
    }
    ConnectionSlot slot = admission_.Reserve(credentials.uid);
    if (!slot.Held()) {
      client.Reset();  // closed at once
      admission_.AccountFull(credentials.uid);
      return;
    }
    PendingPeer peer;
    peer.acceptedAt = PGM::UnixCSSecurityEnforcer::BootTimeNow();
    peer.socket = std::move(client);
    peer.slot = std::move(slot);
    peer.account = credentials.uid;
    peer.pid = credentials.pid;
    pool.Submit(std::move(peer));
  }

  // A validation thread.
  std::unique_ptr<Verdict> ValidatePeer(PendingPeer& peer) {
    OSTREL_LOG(INFO) << "Pipe connection on cs pipe.  Using pipe handle to create cs agent";
    auto verdict = std::make_unique<Verdict>();
    // Each validation parses the process's current list for itself: the
    // shared object's collections are rebuilt by every load, which would
    // race with another thread's check. A changed list applies to the next
    // peer.
    verdict->certificates = std::make_unique<Common::TrustedCertificates>(
        nullptr, Common::CurrentTrustedCertificatesJson());
    verdict->certificates->LoadTrustedCertificates();
    verdict->enforcer = std::make_unique<PGM::UnixCSSecurityEnforcer>(
        peer.socket.Get(), verdict->certificates.get(),
        [this](uid_t uid) { return dacl_.IsPermittedPeer(uid); }, peer.acceptedAt);
    verdict->enforcer->SetAdmitLoginSessions(settings_.admitLoginSessions);
    verdict->enforcer->SetMaxExecutableSize(settings_.maxExecutableSize);
    // Refusals are logged here, once per reason and executable: the checks'
    // own lines would repeat at every reconnection of a refused servicer.
    verdict->enforcer->SetQuiet(true);
    PGM::FileVerification::QuietScope quiet;
    verdict->passed = verdict->enforcer->ValidateCS();
    return verdict;
  }

  // A validation thread, for a validation that ended in time.
  void Conclude(PendingPeer peer, std::unique_ptr<Verdict> verdict) {
    const auto& checked = verdict->enforcer->GetPeer();
    if (!verdict->passed) {
      // The enforcer fills the peer as far as its checks got; SO_PEERCRED
      // at accept names the account when it got nowhere.
      const std::int64_t uid = checked.uid != static_cast<uid_t>(-1)
                                   ? static_cast<std::int64_t>(checked.uid)
                                   : peer.account;
      admission_.Refused(verdict->enforcer->RefusalReason(), uid, peer.pid, checked.executable,
                         verdict->enforcer->RefusalFound());
      return;  // closing the socket ends the refused peer's connection
    }
    const int fd = peer.socket.Get();
    std::unique_ptr<Common::IOutOfProcCommunicator> communicator;
    try {
      communicator = Common::MakeSocketCommunicator(std::move(peer.socket));
    } catch (const std::exception& e) {
      OSTREL_LOG(ERROR) << "Unable to create a CS agent for process " << checked.pid << ": "
                        << e.what();
      return;
    }
    // Listed while `communicator` holds the descriptor open; from here on a
    // reload may shut it down.
    const int id = table_->Add(
        {checked.pid, static_cast<std::int64_t>(checked.uid), checked.executable, {}},
        [fd] { (void)::shutdown(fd, SHUT_RDWR); },
        [this](PeerAccount account) { return dacl_.IsPermittedPeer(static_cast<uid_t>(account)); });
    if (id < 0) {
      OSTREL_LOG(INFO) << "Closed the connection of process " << checked.pid << " (uid "
                       << checked.uid
                       << "): the account is no longer a registered servicer account";
      return;
    }
    try {
      AdmittedPeer admitted;
      admitted.pid = checked.pid;
      admitted.uid = static_cast<std::int64_t>(checked.uid);
      admitted.account = PGM::AccountNameOf(checked.uid);
      admitted.executable = checked.executable;
      admitted.stillAdmitted = verdict->enforcer->MakeIdentityCheck();
      // Once constructed, the wrapper takes the listing over and ends it
      // itself when it goes.
      CreateCSAgent(MakeCountedCommunicator(std::move(communicator), table_, id,
                                            std::move(peer.slot), context_),
                    std::move(admitted));
    } catch (const std::exception& e) {
      if (communicator) {
        table_->Detach(id);
        table_->Remove(id);
      }
      OSTREL_LOG(ERROR) << "Unable to create a CS agent for process " << checked.pid << ": "
                        << e.what();
    }
  }

  bool ReloadAccounts(std::string* why) {
    ::Ostrel::MutexLock reload(reloadMutex_);
    std::string name;
    dev_t device = 0;
    ino_t inode = 0;
    int dirFd = -1;
    {
      ::Ostrel::MutexLock lock(pathMutex_);
      if (path_.empty() || !runtimeDir_) {
        *why = "the listener is not running";
        return false;
      }
      name = path_.substr(path_.rfind('/') + 1);
      device = boundDevice_;
      inode = boundInode_;
      dirFd = runtimeDir_.Get();
    }
    if (!dacl_.Reload(dirFd, name, device, inode, why)) return false;
    OSTREL_LOG(INFO) << "Reloaded the servicer accounts: " << dacl_.ServicerUids().size()
                     << " accepted";
    for (const ConnectedServicer& closed : table_->CloseUnpermitted([this](PeerAccount account) {
           return dacl_.IsPermittedPeer(static_cast<uid_t>(account));
         })) {
      OSTREL_LOG(INFO) << "Closed the connection of process " << closed.pid << " (uid "
                       << closed.uid << "): the account is no longer a registered servicer account";
    }
    return true;
  }

  // Makes sure the runtime folder exists and may hold the socket: owned by
  // this account or root, writable by nobody else (otherwise another
  // account could swap the socket's name). Returns the folder's descriptor.
  ScopedDescriptor OpenRuntimeDirectory() {
    const std::string& dir = settings_.platform.runtimeDirectory;
    if (::mkdir(dir.c_str(), 0711) == 0) {
      (void)::chmod(dir.c_str(), 0711);  // the umask may have taken bits away
    } else if (errno != EEXIST) {
      OSTREL_LOG(ERROR) << errno;
      OSTREL_LOG(ERROR) << "Unable to create the servicer socket folder " << dir;
      return ScopedDescriptor();
    }
    ScopedDescriptor fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct stat info {};
    if (!fd || ::fstat(fd.Get(), &info) != 0) {
      OSTREL_LOG(ERROR) << errno;
      OSTREL_LOG(ERROR) << "Unable to open the servicer socket folder " << dir;
      return ScopedDescriptor();
    }
    if ((info.st_uid != ::geteuid() && info.st_uid != 0) || (info.st_mode & (S_IWGRP | S_IWOTH))) {
      OSTREL_LOG(ERROR) << EPERM;
      OSTREL_LOG(ERROR) << "The servicer socket folder " << dir
                        << " belongs to another account or is writable by others";
      return ScopedDescriptor();
    }
    return fd;
  }

  // The store's claim with this folder's path file and Unix sockets.
  static bool ClaimStore(int dirFd, const std::string& ownPath) {
    NameClaim claim;
    claim.platformName = PathFileContent(dirFd);
    claim.probe = ProbeSocket;
    claim.withdrawPlatformName = [dirFd] { (void)::unlinkat(dirFd, kPathFileName, 0); };
    claim.removeStale = [](const std::string& path) { (void)::unlink(path.c_str()); };
    return Corvane::Ostrel::ClaimStore(ownPath, claim);
  }

  int EstablishFirstCsPipe() {
    ScopedDescriptor dir = OpenRuntimeDirectory();
    if (!dir) return -1;
    const std::string name =
        settings_.socketName.empty() ? PLATFORM::MakeGuid() : settings_.socketName;
    const std::string path = settings_.platform.runtimeDirectory + "/" + name;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (name.find('/') != std::string::npos || name == "." || name == ".." ||
        name == kPathFileName || path.size() >= sizeof address.sun_path) {
      OSTREL_LOG(ERROR) << ENAMETOOLONG;
      return -1;
    }
    if (!ClaimStore(dir.Get(), path)) return -1;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    ScopedDescriptor socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // The socket file takes its mode from the socket's inode at bind, so it
    // never exists with more than owner access, whatever the umask allows.
    if (!socket || ::fchmod(socket.Get(), 0600) != 0) {
      OSTREL_LOG(ERROR) << errno;
      return -1;
    }
    // bind(2) creates the name and fails with EADDRINUSE when anything
    // (a socket, a file, a dangling link) is there: the first-instance rule.
    if (::bind(socket.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      OSTREL_LOG(ERROR) << errno;
      return -1;
    }
    struct stat bound {};
    if (::fstatat(dir.Get(), name.c_str(), &bound, AT_SYMLINK_NOFOLLOW) != 0) {
      OSTREL_LOG(ERROR) << errno;
      return -1;
    }
    {
      ::Ostrel::MutexLock lock(pathMutex_);
      boundDevice_ = bound.st_dev;
      boundInode_ = bound.st_ino;
      boundPath_ = path;
    }
    const int applied = dacl_.ApplyTo(dir.Get(), name);
    if (applied != 0 || ::listen(socket.Get(), SOMAXCONN) != 0) {
      OSTREL_LOG(ERROR) << (applied != 0 ? applied : errno);
      RemoveSocket();
      return -1;
    }
    OSTREL_LOG(INFO) << "Established CS Pipe: " << path;
    if (!PublishPipeName(path)) {
      RemoveSocket();
      return -1;
    }
    const int dirFd = dir.Get();  // stays open: only this thread closes it
    {
      ::Ostrel::MutexLock lock(pathMutex_);
      runtimeDir_ = std::move(dir);
    }
    const int written = WritePathFile(dirFd, path, dacl_.HostUid());
    if (written != 0) {
      OSTREL_LOG(ERROR) << written;
      OSTREL_LOG(ERROR) << "Unable to write " << settings_.platform.runtimeDirectory << "/"
                        << kPathFileName;
      RemoveSocket();
      return -1;
    }
    OSTREL_LOG(INFO) << "Published pipe name: " << path << " into "
                     << settings_.platform.runtimeDirectory << "/" << kPathFileName;
    ::Ostrel::MutexLock lock(pathMutex_);
    path_ = path;
    return socket.Release();
  }

  // Withdraws the published path (store record and path file) and removes
  // the socket file, as far as each still names the socket this listener
  // bound.
  void RemoveSocket() {
    std::string bound;
    ScopedDescriptor dir;
    dev_t device = 0;
    ino_t inode = 0;
    {
      ::Ostrel::MutexLock lock(pathMutex_);
      bound = std::move(boundPath_);
      boundPath_.clear();
      path_.clear();
      dir = std::move(runtimeDir_);
      device = boundDevice_;
      inode = boundInode_;
    }
    if (bound.empty()) return;
    WithdrawPipeName(bound);
    if (dir && PathFileContent(dir.Get()) == bound) (void)::unlinkat(dir.Get(), kPathFileName, 0);
    struct stat now {};
    if (::lstat(bound.c_str(), &now) == 0 && S_ISSOCK(now.st_mode) && now.st_dev == device &&
        now.st_ino == inode)
      (void)::unlink(bound.c_str());
  }

  const ServicerListenerSettings settings_;
  PGM::TrustedCertManager trust_;  // keeps the process's list alive
  PGM::SuitableDacl dacl_;
  std::shared_ptr<ScopedDescriptor> closedEvent_;  // readable once a connection closed
  std::shared_ptr<ConnectionTable> table_;
  ListenerAdmission admission_;  // MayAccept on the connection thread; the rest on any
  ::Ostrel::Mutex reloadMutex_;  // one reload at a time
  mutable ::Ostrel::Mutex pathMutex_;
  std::string path_ OSTREL_GUARDED_BY(pathMutex_);       // published path
  std::string boundPath_ OSTREL_GUARDED_BY(pathMutex_);  // the socket file to remove
  // The socket's folder while published.
  ScopedDescriptor runtimeDir_ OSTREL_GUARDED_BY(pathMutex_);
  // The bound socket file's identity, for its removal and the access list.
  dev_t boundDevice_ OSTREL_GUARDED_BY(pathMutex_) = 0;
  ino_t boundInode_ OSTREL_GUARDED_BY(pathMutex_) = 0;
};

}  // namespace

namespace PLATFORM {

std::unique_ptr<CapabilityServicerManager> MakeCapabilityServicerManager() {
  return MakeCapabilityServicerManager(ServicerListenerSettings());
}

std::unique_ptr<CapabilityServicerManager> MakeCapabilityServicerManager(
    const ServicerListenerSettings& settings) {
  return std::make_unique<UnixCSM>(settings);
}

}  // namespace PLATFORM

}  // namespace Corvane::Ostrel
