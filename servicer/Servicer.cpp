// The servicer library's connection to the host. One supervisor thread per
// Servicer owns the connection's life: find the socket and the uid the host
// runs as (HostLocator.h), check the socket file and, once connected, the
// listening process against that uid, wait for the host's version message,
// answer it, register, then wait until the connection ends or Stop is asked
// for, and start over after a pause. The frames themselves arrive on the
// communicator's reader thread (the common library's stream-socket
// communicator, which also bounds frame sizes and times), where Connection
// parses them with the frame codec and hands each request to the handler
// pool (HandlerPool.h); the reader never runs a handler, so a handler that
// hangs cannot keep it from reading, from seeing the connection end, or the
// supervisor from closing that connection and making the next. WAMP events
// of a connection go through one queue that a single pool task at a time
// works through, so a session's events keep their order.
//
// Lifetimes: a Connection is shared by the supervisor (while it is the
// current one) and, weakly, by the Responders and WAMP sessions made on it;
// a queued WAMP drain holds it strongly until it returns. Its communicator
// is held by shared_ptr, so a late Send from any thread keeps it alive for
// the length of that send; the supervisor detaches the Connection from the
// communicator before it lets go of it, so no callback ever runs on a
// Connection that is gone. An answer given after its connection ended is
// discarded: a newer connection never carries it. The pool lives from Start
// to Stop and outlives every connection.
//
// Lock order: Impl::mutex_ before Connection::mutex_, and either before the
// pool's lock; none is held while sending, while calling a handler or the
// event callback, or while detaching from the communicator (which waits for
// a running callback). Sends from many threads are serialised by the
// communicator, one whole frame at a time.
#include "Servicer.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "CmfMessages.h"
#include "DevKeyReader.h"
#include "ErrorResponse.h"
#include "GenericScopedHandle.h"
#include "HandlerPool.h"
#include "HostLocator.h"
#include "OstrelLog.h"
#include "SocketCommunicator.h"

namespace Corvane::Ostrel::Servicer {

namespace {

constexpr char kLogSource[] = "servicer\\Servicer";

using Clock = std::chrono::steady_clock;
using Common::IOutOfProcCommunicator;
using Common::ScopedDescriptor;
using Detail::HostTarget;
using Detail::Verdict;


bool EqualsIgnoringCase(const std::string& a, const std::string& b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
           return std::tolower(x) == std::tolower(y);
         });
}

std::string Trim(const std::string& text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string::npos) return std::string();
  const auto last = text.find_last_not_of(" \t");
  return text.substr(first, last - first + 1);
}

// The published path is stored wide, one unit per byte of the path.
std::string Narrow(const std::wstring& wide) {
  std::string narrow;
  narrow.reserve(wide.size());
  for (wchar_t unit : wide) narrow.push_back(static_cast<char>(unit & 0xFF));
  return narrow;
}

Response ErrorAnswer(uint16_t status, int reason, uint32_t requestId) {
  return {status, "Content-Type: application/json\r\n",
          ErrorResponse(reason, requestId).GetJsonBody()};
}
Response InternalError(uint32_t requestId) {
  return ErrorAnswer(500, ErrorResponse::kInternalError, requestId);
}

std::string ErrnoText(int error) { return std::strerror(error); }

// Connects a stream socket to `path`, waiting at most `timeout` (a full
// backlog makes connect wait) and giving up early once `stopping` answers
// true. Returns the socket, or an empty holder with *reason set.
ScopedDescriptor ConnectUnix(const std::string& path, std::chrono::milliseconds timeout,
                             const std::function<bool()>& stopping, std::string* reason) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof(address.sun_path)) {
    *reason = "socket path is empty or longer than " +
              std::to_string(sizeof(address.sun_path) - 1) + " bytes";
    return ScopedDescriptor();
  }
  std::memcpy(address.sun_path, path.data(), path.size());
  ScopedDescriptor socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!socket) {
    *reason = "socket: " + ErrnoText(errno);
    return ScopedDescriptor();
  }
  if (::connect(socket.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0) {
    return socket;
  }
  if (errno != EAGAIN && errno != EINPROGRESS && errno != EINTR) {
    *reason = "connect: " + ErrnoText(errno);
    return ScopedDescriptor();
  }
  const auto deadline = Clock::now() + timeout;
  while (!stopping()) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) break;
    pollfd item{socket.Get(), POLLOUT, 0};
    const int ready = ::poll(&item, 1, static_cast<int>(std::min<int64_t>(left.count(), 100)));
    if (ready < 0 && errno != EINTR) {
      *reason = "poll: " + ErrnoText(errno);
      return ScopedDescriptor();
    }
    if (ready > 0) {
      int error = 0;
      socklen_t size = sizeof(error);
      if (::getsockopt(socket.Get(), SOL_SOCKET, SO_ERROR, &error, &size) != 0) error = errno;
      if (error != 0) {
        *reason = "connect: " + ErrnoText(error);
        return ScopedDescriptor();
      }
      return socket;
    }
  }
  *reason = stopping() ? "stopping" : "connect timed out";
  return ScopedDescriptor();
}

}  // namespace

class Connection;

// ---- Responder ---------------------------------------------------------------

struct Responder::State {
  std::weak_ptr<Connection> connection;
  Cmf::MessageType answerType = Cmf::MessageType::HttpResponse;
  std::string capability;
  std::string requester;
  uint32_t requestId = 0;
  std::atomic<bool> answered{false};

  bool Answer(const Response& response);
  ~State();
};

struct WampSession::Link {
  std::weak_ptr<Connection> connection;
  std::string capability;
  std::string peer;
};

// One connection to the host, from the handshake to its end.
class Connection : public Common::IOutOfProcCommCallback,
                   public std::enable_shared_from_this<Connection> {
 public:
  // What the reader thread needs of the servicer: the handlers and the
  // registration bookkeeping. Implemented by Servicer::Impl.
  class Owner {
   public:
    virtual ~Owner() = default;
    virtual std::shared_ptr<const Capability> FindCapability(const std::string& name) = 0;
    virtual void RegistrationAnswered(Connection* connection, const std::string& name,
                                      bool doRegister, uint32_t status) = 0;
    virtual void ConnectionChanged() = 0;
    // Runs `task`, which holds a frame of `bytes` bytes, on a handler
    // thread; false (`task` dropped unrun) when every thread is busy and the
    // queue is full, by count or by bytes.
    virtual bool RunHandler(std::function<void()> task, size_t bytes) = 0;
  };

  // The most WAMP sessions the host may hold open on one connection; the
  // host opening more gets them closed at once.
  static constexpr size_t kMaxWampSessions = 1024;

  // `maxQueuedBytes` bounds the WAMP data waiting for the handler.
  Connection(Owner* owner, size_t maxFrameSize, size_t maxQueuedBytes)
      : owner_(owner), maxFrameSize_(maxFrameSize), maxQueuedBytes_(maxQueuedBytes) {}

  size_t MaxFrameSize() const { return maxFrameSize_; }

  // Takes the communicator and attaches to it; from now on frames arrive.
  void Attach(std::shared_ptr<IOutOfProcCommunicator> communicator) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      communicator_ = communicator;
    }
    communicator->SetMessageCallback(this);
    communicator->SetDisconnectCallback(this);
  }

  // Detaches and lets go of the communicator; after it returns no callback
  // runs on this object. Not on the reader thread.
  void Close() {
    std::shared_ptr<IOutOfProcCommunicator> communicator;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      communicator = std::move(communicator_);
      EndLocked("closed by the servicer");
    }
    if (communicator) {
      communicator->SetMessageCallback(nullptr);
      communicator->SetDisconnectCallback(nullptr);
    }
  }

  // Sends one frame; false when the connection has ended or the send failed.
  bool Send(const zmq::message_t& frame) {
    std::shared_ptr<IOutOfProcCommunicator> communicator;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (ended_) return false;
      communicator = communicator_;
    }
    return communicator && communicator->SendData(frame.data(), frame.size());
  }

  bool VersionReceived() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return versionReceived_;
  }
  bool Ended(std::string* reason = nullptr) const {
    std::lock_guard<std::mutex> lock(mutex_);
    if (reason != nullptr) *reason = endReason_;
    return ended_;
  }

  // Records a registration or unregistration sent, so its reply can be
  // matched; returns false when it was sent on this connection already.
  bool NoteRegistrationSent(const std::string& name, bool doRegister) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (doRegister && !sentRegistrations_.insert(name).second) return false;
    if (!doRegister) sentRegistrations_.erase(name);
    pending_.push_back({name, doRegister});
    return true;
  }

  void EndSession(uint64_t sessionId) {
    std::lock_guard<std::mutex> lock(mutex_);
    sessions_.erase(sessionId);
  }

 private:
  struct PendingRegistration {
    std::string name;
    bool doRegister = true;
  };

  void onMessageReceived(IOutOfProcCommunicator* /*communicator*/, const void* data,
                         size_t size) override {
    if (Ended()) return;
    const auto* bytes = static_cast<const uint8_t*>(data);
    try {
      Handle(bytes, size);
    } catch (const char* text) {
      Fail(std::string("malformed frame of type ") + std::to_string(size > 0 ? bytes[0] : 0) +
           " from the host: " + text);
    }
  }

  void onPipeDisconnected(IOutOfProcCommunicator* /*communicator*/) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      EndLocked(versionReceived_ ? "the host closed the connection"
                                 : "the host closed the connection before its version message "
                                   "(a servicer the host does not admit is disconnected at "
                                   "once; the host's log says why)");
    }
    owner_->ConnectionChanged();
  }

  // Ends the connection for a frame that breaks the protocol.
  void Fail(const std::string& reason) {
    OSTREL_LOG(ERROR) << "Ending the connection to the host: " << reason;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      EndLocked(reason);
    }
    owner_->ConnectionChanged();
  }

  // REQUIRES: mutex_ held.
  void EndLocked(const std::string& reason) {
    if (ended_) return;
    ended_ = true;
    endReason_ = reason;
    sessions_.clear();
  }

  void Handle(const uint8_t* data, size_t size) {
    const Cmf::MessageType type = Cmf::ReadType(data, size);
    if (!VersionReceived()) {
      if (type != Cmf::MessageType::CmfVersion) {
        Fail("the host sent a frame of type " + std::to_string(Cmf::TypeByte(type)) +
             " before its version message");
        return;
      }
      CheckVersion(data, size);
      {
        std::lock_guard<std::mutex> lock(mutex_);
        versionReceived_ = true;
      }
      owner_->ConnectionChanged();
      return;
    }
    switch (type) {
      case Cmf::MessageType::RegistrationReply:
        HandleRegistrationReply(data, size);
        return;
      case Cmf::MessageType::HttpRequest:
        HandleRequest(data, size, Cmf::MessageType::HttpResponse);
        return;
      case Cmf::MessageType::TokenAuthRequest:
        HandleRequest(data, size, Cmf::MessageType::TokenAuthResponse);
        return;
      case Cmf::MessageType::WampSessionOpen:
      case Cmf::MessageType::WampMessage:
      case Cmf::MessageType::WampSessionClose:
        HandleWamp(type, data, size);
        return;
      case Cmf::MessageType::CmfVersion:
        CheckVersion(data, size);
        return;
      default:
        OSTREL_LOG(WARNING) << "Ignoring a frame of type " << int{Cmf::TypeByte(type)} << " (" << size
                            << " bytes) from the host";
        return;
    }
  }

  static void CheckVersion(const uint8_t* data, size_t size) {
    const uint32_t prime = Cmf::ReadCmfPrimeVersion(data, size);
    const std::string secondary = Cmf::ReadCmfSecondaryVersion(data, size);
    uint8_t own[Cmf::kCmfVersionLength];
    Cmf::BuildCmfVersion(own, sizeof own);
    const uint32_t ownPrime = Cmf::ReadCmfPrimeVersion(own, sizeof own);
    const std::string ownSecondary = Cmf::ReadCmfSecondaryVersion(own, sizeof own);
    if (prime != ownPrime) {
      OSTREL_LOG(ERROR) << "The host's message format version " << Cmf::CmfPrimeVersionText(prime)
                        << " differs from this servicer's " << Cmf::CmfPrimeVersionText(ownPrime);
    } else if (secondary != ownSecondary) {
      OSTREL_LOG(WARNING) << "The host's secondary message format version differs from this "
                             "servicer's";
    }
  }

  void HandleRegistrationReply(const uint8_t* data, size_t size) {
    const std::string name = Cmf::ReadDestination(data, size);
    const uint32_t status = Cmf::ReadRegistrationStatus(data, size);
    PendingRegistration answered;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (pending_.empty()) {
        OSTREL_LOG(WARNING) << "Ignoring a registration reply nothing was sent for";
        return;
      }
      // Replies come in the order the registrations went out; a refusal of
      // a malformed registration may carry no name, so the oldest is taken.
      auto it = std::find_if(pending_.begin(), pending_.end(),
                             [&](const PendingRegistration& p) { return p.name == name; });
      if (it == pending_.end()) it = pending_.begin();
      answered = *it;
      pending_.erase(it);
      if (answered.doRegister && status != Cmf::kRegistrationStatusRegistered) {
        sentRegistrations_.erase(answered.name);
      }
    }
    owner_->RegistrationAnswered(this, answered.name, answered.doRegister, status);
  }

  void HandleRequest(const uint8_t* data, size_t size, Cmf::MessageType answerType) {
    Request request;
    request.capability = Cmf::ReadDestination(data, size);
    request.source = Cmf::ReadSource(data, size);
    request.requestId = Cmf::ReadRequestId(data, size);
    request.methodCode = Cmf::ReadRequestMethod(data, size);
    request.method = Cmf::MethodText(request.methodCode);
    request.headers = Cmf::ReadRequestHeaders(data, size);
    request.uri = Cmf::ReadRequestUri(data, size);
    request.body = Cmf::ReadRequestBody(data, size);

    auto state = std::make_shared<Responder::State>();
    state->connection = weak_from_this();
    state->answerType = answerType;
    state->capability = request.capability;
    state->requester = request.source;
    state->requestId = request.requestId;

    const std::shared_ptr<const Capability> capability = owner_->FindCapability(request.capability);
    const RequestHandler* handler = nullptr;
    if (capability) {
      handler = answerType == Cmf::MessageType::TokenAuthResponse ? &capability->onTokenCheck
                                                                  : &capability->onRequest;
    }
    if (handler == nullptr || !*handler) {
      OSTREL_LOG(WARNING) << "Request " << request.requestId << " for " << request.capability
                          << ", which this servicer does not serve";
      state->Answer(ErrorAnswer(404, ErrorResponse::kNotFound, request.requestId));
      return;
    }
    // The handler runs on a pool thread; the reader goes on at once.
    std::function<void()> task = [capability, handler, request = std::move(request), state] {
      // A request whose connection ended while it waited is not worth
      // running: nothing it answered could reach the host.
      const std::shared_ptr<Connection> connection = state->connection.lock();
      if (!connection || connection->Ended()) {
        state->answered.store(true);
        return;
      }
      try {
        (*handler)(request, Responder(state));
      } catch (const std::exception& error) {
        OSTREL_LOG(ERROR) << "The handler of " << request.capability << " threw: " << error.what();
      } catch (...) {
        OSTREL_LOG(ERROR) << "The handler of " << request.capability << " threw";
      }
      // An unanswered request whose Responder the handler did not keep is
      // answered 500 when the last copy of `state` goes.
    };
    if (owner_->RunHandler(std::move(task), size)) return;
    NoteBusy(state->requestId, state->capability);
    state->Answer(ErrorAnswer(503, ErrorResponse::kUnavailable, state->requestId));
  }

  // A request refused because every handler thread is busy and the queue is
  // full; logged at most once a second with how many were refused.
  void NoteBusy(uint32_t requestId, const std::string& capability) {
    const auto now = Clock::now();
    uint64_t refused = 0;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ++busyRefusals_;
      if (now - lastBusyLog_ < std::chrono::seconds(1)) return;
      lastBusyLog_ = now;
      refused = std::exchange(busyRefusals_, 0);
    }
    OSTREL_LOG(WARNING) << "Every handler is busy and the queue is full: request " << requestId
                        << " of " << capability << " answered 503 (" << refused
                        << " refused since the last such line)";
  }

  void HandleWamp(Cmf::MessageType type, const uint8_t* data, size_t size) {
    const std::string capabilityName = Cmf::ReadDestination(data, size);
    const std::string peer = Cmf::ReadSource(data, size);
    WampEvent event;
    event.capability = capabilityName;
    std::shared_ptr<WampSession::Link> link;
    switch (type) {
      case Cmf::MessageType::WampSessionOpen:
        event.kind = WampEvent::Kind::kOpened;
        event.sessionId = Cmf::ReadWampOpenSessionId(data, size);
        event.mode = Cmf::ReadWampOpenMode(data, size);
        event.openValue = Cmf::ReadWampOpenValue(data, size);
        break;
      case Cmf::MessageType::WampMessage:
        event.kind = WampEvent::Kind::kMessage;
        event.sessionId = Cmf::ReadWampSessionId(data, size);
        event.data = Cmf::ReadWampData(data, size);
        break;
      default:
        event.kind = WampEvent::Kind::kClosed;
        event.sessionId = Cmf::ReadWampCloseSessionId(data, size);
        event.reason = Cmf::ReadWampCloseReason(data, size);
        break;
    }
    const std::shared_ptr<const Capability> capability = owner_->FindCapability(capabilityName);
    const bool served = capability && capability->onWamp;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      auto it = sessions_.find(event.sessionId);
      if (event.kind == WampEvent::Kind::kOpened && served && it == sessions_.end() &&
          sessions_.size() >= kMaxWampSessions) {
        OSTREL_LOG(WARNING) << "The host holds " << sessions_.size()
                            << " WAMP sessions open already; refusing another";
      } else if (event.kind == WampEvent::Kind::kOpened && served) {
        link = std::make_shared<WampSession::Link>();
        link->connection = weak_from_this();
        link->capability = capabilityName;
        link->peer = peer;
        sessions_[event.sessionId] = link;
      } else if (it != sessions_.end()) {
        link = it->second;
        if (event.kind == WampEvent::Kind::kClosed) sessions_.erase(it);
      }
    }
    if (!served || !link) {
      if (event.kind != WampEvent::Kind::kClosed) {
        OSTREL_LOG(WARNING) << "Refusing a WAMP session on " << capabilityName
                            << (served ? " that was never opened" : ", which serves no WAMP");
        Send(Cmf::MakeWampSessionClose(capabilityName, peer, event.sessionId,
                                       Cmf::kCloseReasonServer));
      }
      return;
    }
    QueueWampEvent(capability, std::move(event), std::move(link), peer);
  }

  // WAMP events keep their order: they wait in one queue per connection,
  // which one pool task at a time works through.
  void QueueWampEvent(std::shared_ptr<const Capability> capability, WampEvent event,
                      std::shared_ptr<WampSession::Link> link, const std::string& peer) {
    const uint64_t sessionId = event.sessionId;
    const std::string capabilityName = event.capability;
    const bool closing = event.kind == WampEvent::Kind::kClosed;
    bool startDrain = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      const size_t bytes = event.data.size();
      if (wampEvents_.size() < kMaxQueuedWampEvents &&
          (wampQueuedBytes_ == 0 || wampQueuedBytes_ + bytes <= maxQueuedBytes_)) {
        wampQueuedBytes_ += bytes;
        wampEvents_.push_back({std::move(capability), std::move(event), std::move(link)});
        startDrain = !wampDraining_;
        wampDraining_ = true;
        if (!startDrain) return;
      }
    }
    if (startDrain) {
      if (owner_->RunHandler([self = shared_from_this()] { self->DrainWampEvents(); }, 0)) return;
      std::lock_guard<std::mutex> lock(mutex_);
      wampEvents_.clear();
      wampQueuedBytes_ = 0;
      wampDraining_ = false;
    }
    OSTREL_LOG(WARNING) << "Too many WAMP events wait for a handler; closing session " << sessionId
                        << " of " << capabilityName;
    EndSession(sessionId);
    if (!closing) {
      Send(Cmf::MakeWampSessionClose(capabilityName, peer, sessionId, Cmf::kCloseReasonServer));
    }
  }

  void DrainWampEvents() {
    for (;;) {
      QueuedWampEvent item;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (wampEvents_.empty() || ended_) {
          wampEvents_.clear();
          wampQueuedBytes_ = 0;
          wampDraining_ = false;
          return;
        }
        item = std::move(wampEvents_.front());
        wampEvents_.pop_front();
        wampQueuedBytes_ -= std::min(wampQueuedBytes_, item.event.data.size());
      }
      try {
        item.capability->onWamp(item.event, WampSession(item.link, item.event.sessionId));
      } catch (...) {
        OSTREL_LOG(ERROR) << "The WAMP handler of " << item.event.capability << " threw";
      }
    }
  }

  struct QueuedWampEvent {
    std::shared_ptr<const Capability> capability;
    WampEvent event;
    std::shared_ptr<WampSession::Link> link;
  };
  static constexpr size_t kMaxQueuedWampEvents = 4096;

  Owner* const owner_;
  const size_t maxFrameSize_;
  const size_t maxQueuedBytes_;
  mutable std::mutex mutex_;
  std::shared_ptr<IOutOfProcCommunicator> communicator_;             // guarded by mutex_
  bool versionReceived_ = false;                                     // guarded by mutex_
  bool ended_ = false;                                               // guarded by mutex_
  std::string endReason_;                                            // guarded by mutex_
  std::set<std::string> sentRegistrations_;                          // guarded by mutex_
  std::deque<PendingRegistration> pending_;                          // guarded by mutex_
  std::map<uint64_t, std::shared_ptr<WampSession::Link>> sessions_;  // guarded by mutex_
  std::deque<QueuedWampEvent> wampEvents_;                           // guarded by mutex_
  size_t wampQueuedBytes_ = 0;       // data of wampEvents_; guarded by mutex_
  bool wampDraining_ = false;        // a pool task works through wampEvents_; guarded by mutex_
  uint64_t busyRefusals_ = 0;        // guarded by mutex_
  Clock::time_point lastBusyLog_{};  // guarded by mutex_
};

bool Responder::State::Answer(const Response& response) {
  if (answered.exchange(true)) return false;
  const std::shared_ptr<Connection> link = connection.lock();
  if (!link || link->Ended()) {
    // The host has answered the requester itself by now; a newer connection
    // knows nothing of this request.
    OSTREL_LOG(INFO) << "The answer to request " << requestId << " of " << capability
                     << " came after its connection ended; discarded";
    return false;
  }
  const auto build = [&](const Response& answer) {
    return answerType == Cmf::MessageType::TokenAuthResponse
               ? Cmf::MakeTokenAuthResponse(capability, requester, requestId, answer.status,
                                            answer.headers, answer.body)
               : Cmf::MakeHttpResponse(capability, requester, requestId, answer.status,
                                       answer.headers, answer.body);
  };
  try {
    const zmq::message_t frame = build(response);
    if (frame.size() <= link->MaxFrameSize()) return link->Send(frame);
    OSTREL_LOG(ERROR) << "The answer to request " << requestId << " of " << capability << " has "
                      << frame.size() << " bytes, more than the frame cap of "
                      << link->MaxFrameSize() << "; answering 500";
  } catch (const char* text) {
    OSTREL_LOG(ERROR) << "Cannot answer request " << requestId << " of " << capability << ": "
                      << text << "; answering 500";
  }
  link->Send(build(InternalError(requestId)));
  return false;
}

Responder::State::~State() {
  if (answered.load()) return;
  const std::shared_ptr<Connection> link = connection.lock();
  if (!link || link->Ended()) return;  // no one left to answer
  OSTREL_LOG(WARNING) << "Request " << requestId << " of " << capability
                      << " was dropped without an answer; answering 500";
  Answer(InternalError(requestId));
}

bool Responder::Send(const Response& response) const { return state_ && state_->Answer(response); }

bool Responder::Answered() const { return state_ && state_->answered.load(); }

bool WampSession::Send(const std::string& data) const {
  if (!link_) return false;
  const std::shared_ptr<Connection> connection = link_->connection.lock();
  if (!connection) return false;
  try {
    return connection->Send(Cmf::MakeWampMessage(link_->capability, link_->peer, sessionId_, data));
  } catch (const char* text) {
    OSTREL_LOG(ERROR) << "Cannot send a WAMP message on " << link_->capability << ": " << text;
    return false;
  }
}

bool WampSession::Close() const {
  if (!link_) return false;
  const std::shared_ptr<Connection> connection = link_->connection.lock();
  if (!connection) return false;
  connection->EndSession(sessionId_);
  return connection->Send(Cmf::MakeWampSessionClose(link_->capability, link_->peer, sessionId_));
}

std::string Request::Header(const std::string& name) const {
  std::string value;
  FindHeader(name, &value);
  return value;
}

bool Request::FindHeader(const std::string& name, std::string* value) const {
  size_t at = 0;
  while (at < headers.size()) {
    size_t end = headers.find('\n', at);
    if (end == std::string::npos) end = headers.size();
    std::string line = headers.substr(at, end - at);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const size_t colon = line.find(':');
    if (colon != std::string::npos && EqualsIgnoringCase(Trim(line.substr(0, colon)), name)) {
      *value = Trim(line.substr(colon + 1));
      return true;
    }
    at = end + 1;
  }
  value->clear();
  return false;
}

// ---- Servicer ----------------------------------------------------------------

class Servicer::Impl : public Connection::Owner {
 public:
  explicit Impl(Options options) : options_(std::move(options)) {
    if (options_.runtimeDirectory.empty()) {
      const char* folder = std::getenv("OSTREL_RUNTIME_DIR");
      options_.runtimeDirectory =
          folder != nullptr && *folder != '\0' ? folder : Detail::kDefaultRuntimeDirectory;
    }
    if (options_.hostAccount.empty()) {
      const char* account = std::getenv("OSTREL_HOST_ACCOUNT");
      if (account != nullptr) options_.hostAccount = account;
    }
    options_.handlerThreads = std::max<size_t>(options_.handlerThreads, 1);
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
      std::lock_guard<std::mutex> lock(mutex_);
      if (capabilities_.count(name)) {
        OSTREL_LOG(ERROR) << "Capability " << name << " was added already";
        return false;
      }
      capabilities_[name] = std::make_shared<const Capability>(std::move(capability));
      connection = ReadyConnectionLocked();
    }
    if (connection) SendRegistration(connection, name, true);
    changed_.notify_all();
    return true;
  }

  bool Remove(const std::string& name) {
    std::shared_ptr<Connection> connection;
    bool tokenCheck = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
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
    changed_.notify_all();
    return true;
  }

  void SetEventCallback(EventCallback callback) {
    std::lock_guard<std::mutex> lock(eventMutex_);
    eventCallback_ = std::move(callback);
  }

  bool Start() {
    std::lock_guard<std::mutex> lock(mutex_);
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
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
      thread = std::move(thread_);
    }
    changed_.notify_all();
    if (thread.joinable()) thread.join();
    // The connection is closed now, so no reader hands on more work; the
    // handlers still running are waited for.
    std::shared_ptr<Detail::HandlerPool> pool;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      pool = std::move(pool_);
    }
    if (pool) pool->Stop();
  }

  bool WaitRegistered(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] {
      if (!ReadyConnectionLocked()) return false;
      if (!refused_.empty()) return true;
      return std::all_of(capabilities_.begin(), capabilities_.end(),
                         [&](const auto& entry) { return registered_.count(entry.first) > 0; });
    }) && refused_.empty();
  }

  bool Connected() {
    std::lock_guard<std::mutex> lock(mutex_);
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
      std::lock_guard<std::mutex> lock(mutex_);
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
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = capabilities_.find(name);
    return it == capabilities_.end() ? nullptr : it->second;
  }

  void RegistrationAnswered(Connection* connection, const std::string& name, bool doRegister,
                            uint32_t status) override {
    if (!doRegister) return;
    Event event;
    event.capability = name;
    {
      std::lock_guard<std::mutex> lock(mutex_);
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
    changed_.notify_all();
    Notify(event);
  }

  void ConnectionChanged() override {
    // Taking the lock orders the notification after the waiter's check.
    { std::lock_guard<std::mutex> lock(mutex_); }
    changed_.notify_all();
  }

  bool RunHandler(std::function<void()> task, size_t bytes) override {
    std::lock_guard<std::mutex> lock(mutex_);
    // One frame of any size may wait when nothing else does.
    if (!pool_ || (queuedBytes_ > 0 && queuedBytes_ + bytes > options_.maxQueuedBytes)) {
      return false;
    }
    std::function<void()> run = [this, bytes, inner = std::move(task)] {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        queuedBytes_ -= std::min(queuedBytes_, bytes);
      }
      inner();
    };
    if (!pool_->Post(run)) return false;
    queuedBytes_ += bytes;
    return true;
  }

 private:
  // REQUIRES: mutex_ held. The current connection once its handshake is done.
  std::shared_ptr<Connection> ReadyConnectionLocked() const {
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
      std::lock_guard<std::mutex> lock(mutex_);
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
      std::lock_guard<std::mutex> lock(eventMutex_);
      callback = eventCallback_;
    }
    if (callback) callback(event);
  }

  bool Stopping() {
    std::lock_guard<std::mutex> lock(mutex_);
    return stop_;
  }

  // The socket path (the one given, else the one published) and the uid
  // the host must run as, with the socket file checked against it.
  Verdict ResolveTarget(HostTarget* target, std::string* reason) {
    const bool haveAccount = !options_.hostAccount.empty();
    uid_t accountUid = static_cast<uid_t>(-1);
    if (haveAccount && !Detail::ResolveAccount(options_.hostAccount, &accountUid, reason)) {
      return Verdict::kRefused;
    }
    bool adoptSocketOwner = false;
    if (!options_.socketPath.empty()) {
      target->socketPath = options_.socketPath;
      target->hostUid = accountUid;
      adoptSocketOwner = !haveAccount;
    } else {
      const std::string file = options_.runtimeDirectory + "/" + Detail::kPublishedPathFileName;
      const Verdict published = Detail::ReadPublishedPath(
          file, haveAccount, accountUid, &target->socketPath, &target->hostUid, reason);
      if (published == Verdict::kRefused) return published;
      if (published == Verdict::kUnavailable) {
        const Verdict stored = ReadStoredPath(&target->socketPath, reason);
        if (stored != Verdict::kDone) return stored;
        target->hostUid = accountUid;
        if (!haveAccount &&
            !Detail::FolderOwner(Common::DevKeyReader::DatabasePath(), &target->hostUid, reason)) {
          return Verdict::kRefused;
        }
      }
    }
    return Detail::CheckSocketFile(target->socketPath, adoptSocketOwner, &target->hostUid, reason);
  }

  // The path a host published in the settings store.
  static Verdict ReadStoredPath(std::string* path, std::string* reason) {
    std::wstring published;
    const int status = Common::DevKeyReader::GetOutOfProcNamedPipeName(&published);
    if (status == Common::DevKeyReader::kStatusDone && !published.empty()) {
      *path = Narrow(published);
      return Verdict::kDone;
    }
    *reason = status == Common::DevKeyReader::kStatusFailed
                  ? "the settings store " + Common::DevKeyReader::DatabasePath() + " cannot be read"
                  : "no servicer socket is published in " + Common::DevKeyReader::DatabasePath();
    return Verdict::kUnavailable;
  }

  // One connection from connect to its end. kDone when the handshake
  // succeeded (so the pause starts small again); kRefused when the host
  // found failed a check of who it is, before any frame was read or sent.
  Verdict Serve(std::string* reason) {
    HostTarget target;
    const Verdict resolved = ResolveTarget(&target, reason);
    if (resolved != Verdict::kDone) return resolved;
    const std::string& path = target.socketPath;
    ScopedDescriptor socket = ConnectUnix(
        path, options_.handshakeTimeout, [this] { return Stopping(); }, reason);
    if (!socket) {
      *reason = path + ": " + *reason;
      return Verdict::kUnavailable;
    }
    // Whoever listens must be the host: otherwise the socket closes here,
    // unread and unwritten.
    if (!Detail::CheckListener(socket.Get(), path, target.hostUid, reason)) {
      return Verdict::kRefused;
    }
    Common::SocketCommunicatorSettings settings;
    settings.maxFrameSize = options_.maxFrameSize;
    std::shared_ptr<IOutOfProcCommunicator> communicator;
    try {
      communicator = Common::MakeSocketCommunicator(std::move(socket), settings);
    } catch (const std::exception& error) {
      *reason = std::string("cannot start the connection: ") + error.what();
      return Verdict::kUnavailable;
    }
    auto connection =
        std::make_shared<Connection>(this, options_.maxFrameSize, options_.maxQueuedBytes);
    {
      std::lock_guard<std::mutex> lock(mutex_);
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
      std::unique_lock<std::mutex> lock(mutex_);
      changed_.wait_until(lock, deadline, [&] {
        return stop_ || connection->Ended() || connection->VersionReceived();
      });
      handshake = !stop_ && !connection->Ended() && connection->VersionReceived();
    }
    if (handshake && !connection->Send(Cmf::MakeCmfVersion())) handshake = false;
    if (handshake) {
      std::vector<std::string> names;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        handshakeDone_ = true;
        for (const auto& entry : capabilities_) names.push_back(entry.first);
      }
      OSTREL_LOG(INFO) << "Connected to the host at " << path << "; registering " << names.size()
                       << " capabilities";
      changed_.notify_all();
      Notify({Event::Kind::kConnected, std::string(), path});
      for (const std::string& name : names) SendRegistration(connection, name, true);
      std::unique_lock<std::mutex> lock(mutex_);
      changed_.wait(lock, [&] { return stop_ || connection->Ended(); });
    } else if (!connection->Ended() && !Stopping()) {
      OSTREL_LOG(ERROR) << "Ending the connection to the host: no version message within "
                        << options_.handshakeTimeout.count() << " ms";
    }
    std::string ended;
    if (!connection->Ended(&ended) || ended.empty()) ended = "closed by the servicer";
    {
      std::lock_guard<std::mutex> lock(mutex_);
      current_.reset();
      handshakeDone_ = false;
      registered_.clear();
      refused_.clear();
    }
    connection->Close();
    changed_.notify_all();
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
      std::unique_lock<std::mutex> lock(mutex_);
      changed_.wait_for(lock, backoff, [&] { return stop_; });
      if (!served) backoff = std::min(backoff * 2, options_.maxBackoff);
    }
  }

  Options options_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::string, std::shared_ptr<const Capability>> capabilities_;  // guarded by mutex_
  std::shared_ptr<Connection> current_;                                    // guarded by mutex_
  bool handshakeDone_ = false;                                             // guarded by mutex_
  std::set<std::string> registered_;  // on current_; guarded by mutex_
  std::set<std::string> refused_;     // on current_; guarded by mutex_
  bool stop_ = false;                 // guarded by mutex_
  std::thread thread_;                // guarded by mutex_
  // Runs the handlers; from Start to Stop. guarded by mutex_
  std::shared_ptr<Detail::HandlerPool> pool_;
  size_t queuedBytes_ = 0;  // frames of the requests waiting in pool_; guarded by mutex_

  std::mutex eventMutex_;
  EventCallback eventCallback_;  // guarded by eventMutex_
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
