// UnixCSM: the connection manager's listener on Linux.
//
// One Unix stream socket at <runtime dir>/{GUID}, bound only when nothing
// exists at that path (an existing path, socket or not, is left alone and
// Initialize fails), given the host account as owner and the SuitableDacl
// list before anyone learns its name, then published through DevKeyReader.
// The connection thread polls the listening socket, an exit eventfd and a
// "connection closed" eventfd; each accepted peer is validated by
// UnixCSSecurityEnforcer against the trusted list, reloaded for every peer,
// and either handed to CreateCSAgent inside a communicator or closed.
//
// Connections are counted from accept until their communicator is
// destroyed; the waiting listener counts as one more, as an instance would.
// At the limit the thread stops accepting (new peers wait in the backlog)
// and resumes when a connection closes, so filling the socket with
// connections cannot shut servicers out until the host restarts.
//
// The communicator handed to each agent is wrapped: the wrapper notes the
// registrations the dispatcher confirmed (for the host's status page) and,
// when it is destroyed, removes its connection from the count and wakes the
// connection thread.
#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <optional>
#include <mutex>
#include <stdexcept>

#include "CmfFrame.h"
#include "CmfMessages.h"
#include "DevKeyReader.h"
#include "EndpointNames.h"
#include "ErrorAnswer.h"
#include "GenericScopedHandle.h"
#include "OstrelLog.h"
#include "Platform.h"
#include "ServicerListener.h"
#include "SocketCommunicator.h"
#include "StoreText.h"
#include "SuitableDacl.h"
#include "TrustedCertManager.h"
#include "TrustedCertificates.h"
#include "UnixCSSecurityEnforcer.h"
#include "ZmqHelpers.h"

namespace {
constexpr char kLogSource[] = "OutOfProc\\UnixCSM";
constexpr char kHandlerName[] = "UnixCSM::CsConnectionRequestHandler";
// How long the connection thread waits before trying accept(2) again after
// the process or the system ran out of descriptors or memory.
constexpr int kAcceptRetryMs = 100;
// Requests followed per connection so that a vanished servicer's requesters
// get an answer; beyond this many unanswered ones, the rest are left to the
// requesters' own time-outs.
constexpr size_t kMaxTrackedRequests = 4096;
}  // namespace

namespace Corvane::Ostrel {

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

// The validated connections and the refusals, shared by the listener and
// the wrappers its agents own (which may outlive neither, but are destroyed
// on other threads).
class ConnectionTable {
 public:
  ConnectionTable() : closed_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (!closed_) throw std::runtime_error("eventfd: " + std::string(std::strerror(errno)));
  }

  int ClosedEvent() const { return closed_.Get(); }

  int Add(ConnectedServicer servicer) {
    std::lock_guard<std::mutex> lock(mutex_);
    const int id = nextId_++;
    open_.emplace(id, std::move(servicer));
    return id;
  }

  void Remove(int id) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      open_.erase(id);
    }
    SignalEvent(closed_.Get());
  }

  void Registered(int id, const std::string& name, bool registered) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = open_.find(id);
    if (it == open_.end()) return;
    auto& names = it->second.capabilities;
    names.erase(std::remove(names.begin(), names.end(), name), names.end());
    if (registered) names.push_back(name);
  }

  // Counts one refused peer by its reason. A reason can name a uid, so the
  // distinct reasons are bounded; past the bound they share one entry.
  void Refused(const std::string& reason) {
    static constexpr size_t kMaxReasons = 64;
    static const std::string kOther = "other reasons";
    std::lock_guard<std::mutex> lock(mutex_);
    const std::string& key = refusals_.size() < kMaxReasons ? reason : kOther;
    for (ServicerRefusal& refusal : refusals_) {
      if (refusal.reason == reason || refusal.reason == key) {
        ++refusal.count;
        return;
      }
    }
    refusals_.push_back({key, 1, -1, {}});
  }

  size_t OpenCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return open_.size();
  }

  std::vector<ConnectedServicer> Open() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<ConnectedServicer> list;
    for (const auto& entry : open_) list.push_back(entry.second);
    return list;
  }

  std::vector<ServicerRefusal> Refusals() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return refusals_;
  }

 private:
  ScopedDescriptor closed_;
  mutable std::mutex mutex_;
  int nextId_ = 0;                          // guarded by mutex_
  std::map<int, ConnectedServicer> open_;   // guarded by mutex_
  std::vector<ServicerRefusal> refusals_;   // guarded by mutex_
};

// The communicator an agent gets: forwards everything to the socket
// communicator and reports itself to the table. Callbacks are relayed with
// this object as their communicator, so the agent only ever sees the
// object it owns. It also follows the requests handed to the servicer: when
// the connection ends (or the communicator goes) with some unanswered, each
// requester gets a 503 "unavailable" answer through the dispatcher instead
// of waiting for an answer that cannot come.
class CountedCommunicator : public Common::IOutOfProcCommunicator,
                            private Common::IOutOfProcCommCallback {
 public:
  CountedCommunicator(std::unique_ptr<Common::IOutOfProcCommunicator> inner,
                      std::shared_ptr<ConnectionTable> table, int id,
                      std::shared_ptr<zmq::context_t> context)
      : inner_(std::move(inner)), table_(std::move(table)), id_(id), context_(std::move(context)) {}

  ~CountedCommunicator() override {
    inner_.reset();  // closes the connection and ends its reader thread
    AnswerOutstanding();
    table_->Remove(id_);
  }

  bool SendData(const void* data, size_t size) override {
    const auto* bytes = static_cast<const uint8_t*>(data);
    NoteRegistrationReply(bytes, size);
    const bool request = NoteRequest(bytes, size);
    const bool sent = inner_->SendData(data, size);
    if (request && !sent) AnswerOutstanding();  // the connection just ended
    return sent;
  }

  // Attach: remember the target before the inner communicator can deliver.
  // Detach: the inner detach returns only once no delivery runs, so the
  // target can be forgotten afterwards.
  void SetMessageCallback(Common::IOutOfProcCommCallback* callback) override {
    if (callback != nullptr) message_.store(callback);
    inner_->SetMessageCallback(callback != nullptr ? this : nullptr);
    if (callback == nullptr) message_.store(nullptr);
  }

  void SetDisconnectCallback(Common::IOutOfProcCommCallback* callback) override {
    if (callback != nullptr) disconnect_.store(callback);
    inner_->SetDisconnectCallback(callback != nullptr ? this : nullptr);
    if (callback == nullptr) disconnect_.store(nullptr);
  }

 private:
  void onMessageReceived(Common::IOutOfProcCommunicator*, const void* data, size_t size) override {
    NoteAnswer(static_cast<const uint8_t*>(data), size);
    if (auto* target = message_.load()) target->onMessageReceived(this, data, size);
  }

  void onPipeDisconnected(Common::IOutOfProcCommunicator*) override {
    AnswerOutstanding();
    if (auto* target = disconnect_.load()) target->onPipeDisconnected(this);
  }

  using RequestKey = std::pair<std::string, uint32_t>;  // requester, request id
  struct Request {
    uint8_t type;
    std::string capability;
  };

  // A request on its way to the servicer; true when it is one.
  bool NoteRequest(const uint8_t* data, size_t size) {
    try {
      const uint8_t type = Cmf::ReadType(data, size);
      if (type != static_cast<uint8_t>(Cmf::MessageType::HttpRequest) &&
          type != static_cast<uint8_t>(Cmf::MessageType::TokenAuthRequest))
        return false;
      RequestKey key{Cmf::ReadSource(data, size), Cmf::ReadRequestId(data, size)};
      std::lock_guard<std::mutex> lock(requestsMutex_);
      if (requests_.size() < kMaxTrackedRequests)
        requests_[std::move(key)] = Request{type, Cmf::ReadDestination(data, size)};
      return true;
    } catch (const char*) {
      return false;
    }
  }

  // The servicer's answer, from the servicer: addressed to the requester.
  void NoteAnswer(const uint8_t* data, size_t size) {
    try {
      const uint8_t type = Cmf::ReadType(data, size);
      if (type != static_cast<uint8_t>(Cmf::MessageType::HttpResponse) &&
          type != static_cast<uint8_t>(Cmf::MessageType::TokenAuthResponse))
        return;
      RequestKey key{Cmf::ReadDestination(data, size), Cmf::ReadRequestId(data, size)};
      std::lock_guard<std::mutex> lock(requestsMutex_);
      requests_.erase(key);
    } catch (const char*) {
      // Not a readable answer: it answers nothing here.
    }
  }

  void AnswerOutstanding() {
    std::map<RequestKey, Request> unanswered;
    {
      std::lock_guard<std::mutex> lock(requestsMutex_);
      unanswered.swap(requests_);
    }
    for (const auto& [key, request] : unanswered) {
      try {
        zmq::message_t answer =
            Cmf::MakeErrorAnswer(request.type, request.capability, key.first, key.second, 503,
                                 ErrorResponse::kUnavailable);
        (void)SendOnce(*context_, InprocAddress(kDispatcherEndpoint), answer);
      } catch (const zmq::error_t& e) {
        OSTREL_LOG_ZMQ_ERROR(e);
        return;  // the context is going: nobody is left to answer
      } catch (const char* text) {
        OSTREL_LOG(ERROR) << "Unable to answer a request of a closed servicer: " << text;
      }
    }
  }

  // The agent passes the dispatcher's answer to each registration back
  // unchanged: status 3 for a registered name, 4 for a withdrawn one.
  void NoteRegistrationReply(const uint8_t* data, size_t size) {
    // Anything but a well-formed reply is not noted; the frame goes on as it is.
    const std::optional<uint32_t> status = Cmf::RegistrationReplyStatus(data, size);
    if (status != Cmf::kRegistrationStatusRegistered &&
        status != Cmf::kRegistrationStatusUnregistered) {
      return;
    }
    table_->Registered(id_, Cmf::ReadDestination(data, size),
                       status == Cmf::kRegistrationStatusRegistered);
  }

  std::unique_ptr<Common::IOutOfProcCommunicator> inner_;
  std::shared_ptr<ConnectionTable> table_;
  const int id_;
  std::shared_ptr<zmq::context_t> context_;  // the dispatcher's
  std::mutex requestsMutex_;
  std::map<RequestKey, Request> requests_;  // guarded by requestsMutex_
  std::atomic<Common::IOutOfProcCommCallback*> message_{nullptr};
  std::atomic<Common::IOutOfProcCommCallback*> disconnect_{nullptr};
};

bool PublishPipeName(const std::string& path) {
  if (!Common::DevKeyReader::DeleteOutOfProcNamedPipeKey()) return false;
  if (Common::DevKeyReader::SetOutOfProcNamedPipeName(Common::WidenBytes(path)) !=
      Common::DevKeyReader::kStatusDone)
    return false;
  OSTREL_LOG(INFO) << "Published pipe name: " << path << " into registry";
  return true;
}

// Withdraws the published path only while it is still this listener's: a
// second listener that failed must not hide the first one's socket.
void WithdrawPipeName(const std::string& path) {
  if (path.empty()) return;
  std::wstring published;
  if (Common::DevKeyReader::GetOutOfProcNamedPipeName(&published) !=
          Common::DevKeyReader::kStatusDone ||
      published != Common::WidenBytes(path))
    return;
  (void)Common::DevKeyReader::DeleteOutOfProcNamedPipeKey();
}

class UnixCSM : public CapabilityServicerManager,
                public IServicerConnectionStatus,
                public IServicerListenerControl {
 public:
  explicit UnixCSM(const ServicerListenerSettings& settings)
      : settings_(settings),
        // The listener checks peers against the list the process uses: the
        // host's when it made one (joined under its own text, so no
        // differing-text WARNING), else the built-in one ("" selects it).
        trust_(nullptr, Common::CurrentTrustedCertificatesJson()),
        dacl_({settings.hostAccount, settings.loginDefsPath, settings.shellsPath}),
        table_(std::make_shared<ConnectionTable>()) {
    if (!dacl_.IsValid()) throw std::runtime_error("Failed to setup the DACL");
  }

  ~UnixCSM() override {
    // The connection thread uses this object's members: end it while they
    // exist (Finalize is idempotent).
    Finalize();
  }

  int Initialize(std::shared_ptr<zmq::context_t> context) override {
    if (initialized_) return -1;
    firstInstance_.Reset(EstablishFirstCsPipe());
    if (!firstInstance_) {
      OSTREL_LOG(ERROR) << "First Cs pipe is not valid";
      Finalize();
      return -1;
    }
    exitEvent_.Reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!exitEvent_) {
      OSTREL_LOG(ERROR) << errno;
      OSTREL_LOG(ERROR) << "First Cs pipe is not valid";
      Finalize();
      return -1;
    }
    context_ = context;
    int result = -1;
    try {
      result = CommonInitialize(std::move(context));
    } catch (...) {
      RemoveSocket();
      throw;
    }
    if (result == 0) {
      initialized_ = true;
      return 0;
    }
    Finalize();
    OSTREL_LOG(ERROR) << "Failed CommonInitialize";
    return -1;
  }

  void Finalize() override {
    CapabilityServicerManager::Finalize();
    RemoveSocket();
    context_.reset();
    initialized_ = false;
  }

  void CsConnectionRequestHandler() override {
    OSTREL_LOG(INFO) << "Starting: " << kHandlerName << " thread";
    ScopedDescriptor listener(firstInstance_.Release());
    bool paused = false;     // at the connection limit
    bool backingOff = false; // accept ran out of descriptors or memory
    while (!IsStopRequested()) {
      // The limit counts the waiting listener like an instance: the
      // connection that takes the last one fills it.
      const bool full = table_->OpenCount() >= settings_.maxConnections;
      if (full && !paused) {
        OSTREL_LOG(ERROR) << EBUSY;
        OSTREL_LOG(ERROR) << "Unable to establish pipe for CS connections";
      } else if (!full && paused) {
        OSTREL_LOG(INFO) << "A CS connection closed; accepting CS connections again";
      }
      paused = full;
      OSTREL_LOG(INFO) << "Wait for either a pipe connection or for an exit request";
      pollfd fds[3] = {{exitEvent_.Get(), POLLIN, 0},
                       {table_->ClosedEvent(), POLLIN, 0},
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
      if (fds[1].revents != 0) DrainEvent(table_->ClosedEvent());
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
      ServeClient(std::move(client));
    }
    OSTREL_LOG(INFO) << kHandlerName << " exiting";
  }

  void RequestExit() override {
    if (exitEvent_) SignalEvent(exitEvent_.Get());
  }

  std::string SocketPath() const override {
    std::lock_guard<std::mutex> lock(pathMutex_);
    return path_;
  }
  std::vector<ConnectedServicer> ConnectedServicers() const override { return table_->Open(); }
  std::vector<ServicerRefusal> RefusedServicers() const override { return table_->Refusals(); }

  bool ReloadServicerAccounts(std::string* error) override {
    if (error != nullptr) *error = "reloading the servicer accounts is not available yet";
    return false;
  }

 private:
  void ServeClient(ScopedDescriptor client) {
    const auto acceptedAt = PGM::UnixCSSecurityEnforcer::BootTimeNow();
    OSTREL_LOG(INFO) << "Pipe connection on cs pipe.  Using pipe handle to create cs agent";
    // GetTrustedCerts reloads the list, so a changed list applies to the
    // next peer.
    Common::TrustedCertificates* certificates = trust_.GetTrustedCerts();
    PGM::UnixCSSecurityEnforcer enforcer(
        client.Get(), certificates, [this](uid_t uid) { return dacl_.IsPermittedPeer(uid); },
        acceptedAt);
    enforcer.SetAdmitLoginSessions(settings_.admitLoginSessions);
    enforcer.SetMaxExecutableSize(settings_.maxExecutableSize);
    if (!enforcer.ValidateCS()) {
      table_->Refused(enforcer.RefusalReason());
      return;  // closing `client` ends the refused peer's connection
    }
    const auto& peer = enforcer.GetPeer();
    try {
      auto communicator = Common::MakeSocketCommunicator(std::move(client));
      const int id = table_->Add({peer.pid, static_cast<std::int64_t>(peer.uid), peer.executable, {}});
      AdmittedPeer admitted;
      admitted.pid = peer.pid;
      admitted.uid = static_cast<std::int64_t>(peer.uid);
      admitted.account = PGM::AccountNameOf(peer.uid);
      admitted.executable = peer.executable;
      admitted.stillAdmitted = enforcer.MakeIdentityCheck();
      CreateCSAgent(
          std::make_unique<CountedCommunicator>(std::move(communicator), table_, id, context_),
          std::move(admitted));
    } catch (const std::exception& e) {
      OSTREL_LOG(ERROR) << "Unable to create a CS agent for process " << peer.pid << ": " << e.what();
    }
  }

  // Makes sure the runtime folder exists and may hold the socket: owned by
  // this account or root, writable by nobody else (otherwise another
  // account could swap the socket's name). Returns the folder's descriptor.
  ScopedDescriptor OpenRuntimeDirectory() {
    const std::string& dir = settings_.runtimeDirectory;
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

  int EstablishFirstCsPipe() {
    ScopedDescriptor dir = OpenRuntimeDirectory();
    if (!dir) return -1;
    const std::string name = settings_.socketName.empty() ? PLATFORM::MakeGuid() : settings_.socketName;
    const std::string path = settings_.runtimeDirectory + "/" + name;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (name.find('/') != std::string::npos || name == "." || name == ".." ||
        path.size() >= sizeof address.sun_path) {
      OSTREL_LOG(ERROR) << ENAMETOOLONG;
      return -1;
    }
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
      std::lock_guard<std::mutex> lock(pathMutex_);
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
    std::lock_guard<std::mutex> lock(pathMutex_);
    path_ = path;
    return socket.Release();
  }

  // Withdraws the published path and removes the socket file, if the name
  // still holds the socket this listener bound.
  void RemoveSocket() {
    std::string bound;
    {
      std::lock_guard<std::mutex> lock(pathMutex_);
      bound = std::move(boundPath_);
      boundPath_.clear();
      path_.clear();
    }
    if (bound.empty()) return;
    WithdrawPipeName(bound);
    struct stat now {};
    if (::lstat(bound.c_str(), &now) == 0 && S_ISSOCK(now.st_mode) && now.st_dev == boundDevice_ &&
        now.st_ino == boundInode_)
      (void)::unlink(bound.c_str());
  }

  const ServicerListenerSettings settings_;
  PGM::TrustedCertManager trust_;
  PGM::SuitableDacl dacl_;
  std::shared_ptr<ConnectionTable> table_;
  ScopedDescriptor firstInstance_;  // handed to the connection thread when it starts
  ScopedDescriptor exitEvent_;
  // The dispatcher's context, for the answers to a vanished servicer's
  // requesters; set before the connection thread starts.
  std::shared_ptr<zmq::context_t> context_;
  bool initialized_ = false;        // host thread only
  mutable std::mutex pathMutex_;
  std::string path_;                // published path; guarded by pathMutex_
  std::string boundPath_;           // the socket file to remove; guarded by pathMutex_
  dev_t boundDevice_ = 0;
  ino_t boundInode_ = 0;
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
