// The servicer library's supervisor. One thread per Servicer owns the
// connection's life: find the host, connect and check that the host is who
// listens (the platform's HostChannel.h), wait for the host's version
// message, answer it,
// register, then wait until the connection ends or Stop is asked for, and
// start over after a pause. The connection itself, its frames and the
// requests it hands to the handler pool are Connection.h's; answers are
// Responder.h's.
//
// Lifetimes: the supervisor holds the current Connection and detaches it
// from its communicator before it lets go of it, so no callback ever runs on
// a Connection that is gone. The pool lives from Start to Stop and outlives
// every connection.
//
// Lock order: Impl::mutex_ before Connection::mutex_, and either before the
// pool's lock; none is held while sending, while calling a handler or the
// event callback, or while detaching from the communicator (which waits for
// a running callback).
#include <ostrel/Servicer.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <memory>
#include <set>
#include <thread>

#include <ostrel/CmfMessages.h>
#include <ostrel/DevKeyReader.h>
#include <ostrel/OstrelLog.h>
#include <ostrel/ThreadAnnotations.h>
#include "servicer/Connection.h"
#include "servicer/HandlerPool.h"
#include "servicer/HostChannel.h"
#include "servicer/Processors.h"

namespace Corvane::Ostrel::Servicer {

namespace {

constexpr char kLogSource[] = "servicer\\Servicer";

using Clock = std::chrono::steady_clock;
using Common::IOutOfProcCommunicator;
using Detail::Connection;
using Detail::Verdict;

}  // namespace

// ---- Servicer ----------------------------------------------------------------

class Servicer::Impl : public Connection::Owner {
 public:
  explicit Impl(Options options) : options_(std::move(options)) {
    if (options_.runtimeDirectory.empty()) {
      const char* folder = std::getenv("OSTREL_RUNTIME_DIR");
      options_.runtimeDirectory =
          folder != nullptr && *folder != '\0' ? folder : Detail::DefaultRuntimeDirectory();
    }
    if (options_.hostAccount.empty()) {
      const char* account = std::getenv("OSTREL_HOST_ACCOUNT");
      if (account != nullptr) options_.hostAccount = account;
    }
    if (options_.handlerThreads == 0) {
      // As many as the processors this process may use, within bounds.
      options_.handlerThreads = std::clamp<size_t>(Detail::AllowedProcessorCount(), 1,
                                                   Options::kMaxDefaultHandlerThreads);
    }
    if (options_.initialBackoff.count() < 1) options_.initialBackoff = std::chrono::milliseconds(1);
    options_.maxBackoff = std::max(options_.maxBackoff, options_.initialBackoff);
    if (!options_.registryPath.empty())
      Common::DevKeyReader::SetDatabasePath(options_.registryPath);
  }

  ~Impl() override { Stop(); }

  bool Add(Capability capability) {
    if (capability.name.empty() || capability.name.size() > Cmf::kMaxAddressLength) {
      OSTREL_LOG(ERROR) << "A capability name must have 1 to " << Cmf::kMaxAddressLength
                        << " bytes; " << capability.name.size() << " given";
      return false;
    }
    if (!capability.onRequest) {
      OSTREL_LOG(ERROR) << "Capability " << capability.name << " has no request handler";
      return false;
    }
    std::shared_ptr<Connection> connection;
    const std::string name = capability.name;
    {
      ::Ostrel::MutexLock lock(mutex_);
      if (capabilities_.count(name)) {
        OSTREL_LOG(ERROR) << "Capability " << name << " was added already";
        return false;
      }
      capabilities_[name] = std::make_shared<const Capability>(std::move(capability));
      connection = ReadyConnectionLocked();
    }
    if (connection) SendRegistration(connection, name, true);
    changed_.NotifyAll();
    return true;
  }

  bool Remove(const std::string& name) {
    std::shared_ptr<Connection> connection;
    bool tokenCheck = false;
    {
      ::Ostrel::MutexLock lock(mutex_);
      const auto it = capabilities_.find(name);
      if (it == capabilities_.end()) return false;
      tokenCheck = static_cast<bool>(it->second->onTokenCheck);
      capabilities_.erase(it);
      registered_.erase(name);
      refused_.erase(name);
      connection = ReadyConnectionLocked();
    }
    if (connection) {
      if (tokenCheck) {
        connection->Send(Cmf::MakeAuthPath(name, kResourceAccessTokenEndpoint, name, name, false));
      }
      SendRegistration(connection, name, false);
    }
    changed_.NotifyAll();
    return true;
  }

  void SetEventCallback(EventCallback callback) {
    ::Ostrel::MutexLock lock(eventMutex_);
    eventCallback_ = std::move(callback);
  }

  bool Start() {
    ::Ostrel::MutexLock lock(mutex_);
    if (thread_.joinable()) return false;
    stop_ = false;
    pool_ =
        std::make_shared<Detail::HandlerPool>(options_.handlerThreads, options_.maxQueuedRequests);
    queuedBytes_ = 0;
    thread_ = std::thread([this] { Run(); });
    return true;
  }

  void Stop() {
    std::thread thread;
    {
      ::Ostrel::MutexLock lock(mutex_);
      stop_ = true;
      thread = std::move(thread_);
    }
    changed_.NotifyAll();
    if (thread.joinable()) thread.join();
    // The connection is closed now, so no reader hands on more work; the
    // handlers still running are waited for.
    std::shared_ptr<Detail::HandlerPool> pool;
    {
      ::Ostrel::MutexLock lock(mutex_);
      pool = std::move(pool_);
    }
    if (pool) pool->Stop();
  }

  bool WaitRegistered(std::chrono::milliseconds timeout) {
    ::Ostrel::MutexLock lock(mutex_);
    return changed_.WaitFor(lock, timeout, [&]() OSTREL_REQUIRES(mutex_) {
      if (!ReadyConnectionLocked()) return false;
      if (!refused_.empty()) return true;
      for (const auto& entry : capabilities_) {
        if (registered_.count(entry.first) == 0) return false;
      }
      return true;
    }) && refused_.empty();
  }

  bool Connected() {
    ::Ostrel::MutexLock lock(mutex_);
    return ReadyConnectionLocked() != nullptr;
  }

  bool RevokeToken(const std::string& token) {
    if (token.empty() || token.size() > Cmf::kMaxRatLength) {
      OSTREL_LOG(ERROR) << "A token to revoke must have 1 to " << Cmf::kMaxRatLength << " bytes; "
                        << token.size() << " given";
      return false;
    }
    std::shared_ptr<Connection> connection;
    {
      ::Ostrel::MutexLock lock(mutex_);
      connection = ReadyConnectionLocked();
    }
    if (!connection) return false;
    const bool sent = connection->Send(Cmf::MakeRevokeRat(token, std::string()));
    OSTREL_LOG(INFO) << "Revocation of a token [" << token.size() << "] "
                     << (sent ? "sent" : "not sent: the connection has ended");
    return sent;
  }

  // Connection::Owner, on the reader thread.
  std::shared_ptr<const Capability> FindCapability(const std::string& name) override {
    ::Ostrel::MutexLock lock(mutex_);
    const auto it = capabilities_.find(name);
    return it == capabilities_.end() ? nullptr : it->second;
  }

  void RegistrationAnswered(Connection* connection, const std::string& name, bool doRegister,
                            uint32_t status) override {
    if (!doRegister) return;
    Event event;
    event.capability = name;
    {
      ::Ostrel::MutexLock lock(mutex_);
      if (connection != current_.get() || capabilities_.count(name) == 0) return;
      if (status == Cmf::kRegistrationStatusRegistered) {
        registered_.insert(name);
        event.kind = Event::Kind::kRegistered;
      } else {
        refused_.insert(name);
        event.kind = Event::Kind::kRefused;
        event.detail = "status " + std::to_string(status);
      }
    }
    if (event.kind == Event::Kind::kRegistered) {
      OSTREL_LOG(INFO) << "Registered " << name;
      SendAuthPath(name);
    } else {
      OSTREL_LOG(ERROR) << "The host refused capability " << name << " (" << event.detail << ")";
    }
    changed_.NotifyAll();
    Notify(event);
  }

  void ConnectionChanged() override {
    // Taking the lock orders the notification after the waiter's check.
    { ::Ostrel::MutexLock lock(mutex_); }
    changed_.NotifyAll();
  }

  bool RunHandler(std::function<void()> task, size_t bytes) override {
    ::Ostrel::MutexLock lock(mutex_);
    // One frame of any size may wait when nothing else does.
    if (!pool_ || (queuedBytes_ > 0 && queuedBytes_ + bytes > options_.maxQueuedBytes)) {
      return false;
    }
    std::function<void()> run = [this, bytes, inner = std::move(task)] {
      {
        ::Ostrel::MutexLock lock(mutex_);
        queuedBytes_ -= std::min(queuedBytes_, bytes);
      }
      inner();
    };
    if (!pool_->Post(run)) return false;
    queuedBytes_ += bytes;
    return true;
  }

 private:
  // The current connection once its handshake is done.
  std::shared_ptr<Connection> ReadyConnectionLocked() const OSTREL_REQUIRES(mutex_) {
    if (!current_ || !handshakeDone_ || current_->Ended()) return nullptr;
    return current_;
  }

  void SendRegistration(const std::shared_ptr<Connection>& connection, const std::string& name,
                        bool doRegister) {
    if (!connection->NoteRegistrationSent(name, doRegister)) return;
    // The host registers the name under its own socket address and with its
    // own capability flag, so the servicer sends none and 1.
    if (!connection->Send(Cmf::MakeEndpointRegistration(name, kDispatcherEndpoint, doRegister,
                                                        std::string(), 1))) {
      OSTREL_LOG(WARNING) << "Could not send the "
                          << (doRegister ? "registration" : "unregistration") << " of " << name;
    }
  }

  // A capability with a token check names itself as its authentication
  // address, so the host sends the TokenAuthRequest to the same name.
  void SendAuthPath(const std::string& name) {
    std::shared_ptr<Connection> connection;
    std::shared_ptr<const Capability> capability;
    {
      ::Ostrel::MutexLock lock(mutex_);
      connection = ReadyConnectionLocked();
      const auto it = capabilities_.find(name);
      if (it != capabilities_.end()) capability = it->second;
    }
    if (!connection || !capability || !capability->onTokenCheck) return;
    connection->Send(Cmf::MakeAuthPath(name, kResourceAccessTokenEndpoint, name, name, true));
  }

  void Notify(const Event& event) {
    EventCallback callback;
    {
      ::Ostrel::MutexLock lock(eventMutex_);
      callback = eventCallback_;
    }
    if (callback) callback(event);
  }

  bool Stopping() {
    ::Ostrel::MutexLock lock(mutex_);
    return stop_;
  }

  // One connection from connect to its end. kDone when the handshake
  // succeeded (so the pause starts small again); kRefused when the host
  // found failed a check of who it is, before any frame was read or sent.
  Verdict Serve(std::string* reason) {
    Detail::ChannelOptions channel;
    channel.socketPath = options_.socketPath;
    channel.runtimeDirectory = options_.runtimeDirectory;
    channel.hostAccount = options_.hostAccount;
    channel.connectTimeout = options_.handshakeTimeout;
    channel.maxFrameSize = options_.maxFrameSize;
    std::shared_ptr<IOutOfProcCommunicator> communicator;
    std::string path;
    const Verdict opened = Detail::OpenHostChannel(
        channel, [this] { return Stopping(); }, &communicator, &path, reason);
    if (opened != Verdict::kDone) return opened;
    auto connection =
        std::make_shared<Connection>(this, options_.maxFrameSize, options_.maxQueuedBytes);
    {
      ::Ostrel::MutexLock lock(mutex_);
      current_ = connection;
      handshakeDone_ = false;
      registered_.clear();
      refused_.clear();
    }
    connection->Attach(communicator);
    communicator.reset();

    // The host speaks first: its version message.
    const auto deadline = Clock::now() + options_.handshakeTimeout;
    bool handshake = false;
    {
      ::Ostrel::MutexLock lock(mutex_);
      changed_.WaitUntil(lock, deadline, [&]() OSTREL_REQUIRES(mutex_) {
        return stop_ || connection->Ended() || connection->VersionReceived();
      });
      handshake = !stop_ && !connection->Ended() && connection->VersionReceived();
    }
    if (handshake && !connection->Send(Cmf::MakeCmfVersion())) handshake = false;
    if (handshake) {
      std::vector<std::string> names;
      {
        ::Ostrel::MutexLock lock(mutex_);
        handshakeDone_ = true;
        for (const auto& entry : capabilities_) names.push_back(entry.first);
      }
      OSTREL_LOG(INFO) << "Connected to the host at " << path << "; registering " << names.size()
                       << " capabilities";
      changed_.NotifyAll();
      Notify({Event::Kind::kConnected, std::string(), path});
      for (const std::string& name : names) SendRegistration(connection, name, true);
      ::Ostrel::MutexLock lock(mutex_);
      changed_.Wait(lock, [&]() OSTREL_REQUIRES(mutex_) { return stop_ || connection->Ended(); });
    } else if (!connection->Ended() && !Stopping()) {
      OSTREL_LOG(ERROR) << "Ending the connection to the host: no version message within "
                        << options_.handshakeTimeout.count() << " ms";
    }
    std::string ended;
    if (!connection->Ended(&ended) || ended.empty()) ended = "closed by the servicer";
    {
      ::Ostrel::MutexLock lock(mutex_);
      current_.reset();
      handshakeDone_ = false;
      registered_.clear();
      refused_.clear();
    }
    connection->Close();
    changed_.NotifyAll();
    *reason = path + ": " + ended;
    if (handshake) Notify({Event::Kind::kDisconnected, std::string(), ended});
    return handshake ? Verdict::kDone : Verdict::kUnavailable;
  }

  void Run() {
    auto backoff = options_.initialBackoff;
    std::string lastReason;
    while (!Stopping()) {
      std::string reason;
      const Verdict outcome = Serve(&reason);
      const bool served = outcome == Verdict::kDone;
      if (Stopping()) break;
      if (served) {
        backoff = options_.initialBackoff;
        OSTREL_LOG(WARNING) << "Lost the connection to the host (" << reason
                            << "); connecting again";
        lastReason.clear();
      } else if (reason == lastReason) {
        // Said already; a repeated failure is not logged again.
      } else if (outcome == Verdict::kRefused) {
        OSTREL_LOG(ERROR) << "Refusing to talk to the host (" << reason << "); trying again, at "
                          << "most every " << options_.maxBackoff.count() << " ms";
        lastReason = reason;
      } else {
        OSTREL_LOG(WARNING) << "Cannot connect to the host (" << reason << "); trying again, at "
                            << "most every " << options_.maxBackoff.count() << " ms";
        lastReason = reason;
      }
      ::Ostrel::MutexLock lock(mutex_);
      changed_.WaitFor(lock, backoff, [&]() OSTREL_REQUIRES(mutex_) { return stop_; });
      if (!served) backoff = std::min(backoff * 2, options_.maxBackoff);
    }
  }

  Options options_;
  ::Ostrel::Mutex mutex_;
  ::Ostrel::CondVar changed_;
  std::map<std::string, std::shared_ptr<const Capability>> capabilities_ OSTREL_GUARDED_BY(mutex_);
  std::shared_ptr<Connection> current_ OSTREL_GUARDED_BY(mutex_);
  bool handshakeDone_ OSTREL_GUARDED_BY(mutex_) = false;
  std::set<std::string> registered_ OSTREL_GUARDED_BY(mutex_);  // on current_
  std::set<std::string> refused_ OSTREL_GUARDED_BY(mutex_);     // on current_
  bool stop_ OSTREL_GUARDED_BY(mutex_) = false;
  std::thread thread_ OSTREL_GUARDED_BY(mutex_);
  // Runs the handlers; from Start to Stop.
  std::shared_ptr<Detail::HandlerPool> pool_ OSTREL_GUARDED_BY(mutex_);
  // Frames of the requests waiting in pool_.
  size_t queuedBytes_ OSTREL_GUARDED_BY(mutex_) = 0;

  ::Ostrel::Mutex eventMutex_;
  EventCallback eventCallback_ OSTREL_GUARDED_BY(eventMutex_);
};

Servicer::Servicer(Options options) : impl_(std::make_unique<Impl>(std::move(options))) {}
Servicer::~Servicer() = default;

bool Servicer::AddCapability(Capability capability) { return impl_->Add(std::move(capability)); }
bool Servicer::AddCapability(const std::string& name, RequestHandler onRequest) {
  Capability capability;
  capability.name = name;
  capability.onRequest = std::move(onRequest);
  return impl_->Add(std::move(capability));
}
bool Servicer::RemoveCapability(const std::string& name) { return impl_->Remove(name); }
void Servicer::SetEventCallback(EventCallback callback) {
  impl_->SetEventCallback(std::move(callback));
}
bool Servicer::Start() { return impl_->Start(); }
void Servicer::Stop() { impl_->Stop(); }
bool Servicer::WaitRegistered(std::chrono::milliseconds timeout) {
  return impl_->WaitRegistered(timeout);
}
bool Servicer::Connected() const { return impl_->Connected(); }
bool Servicer::RevokeToken(const std::string& token) { return impl_->RevokeToken(token); }

}  // namespace Corvane::Ostrel::Servicer
