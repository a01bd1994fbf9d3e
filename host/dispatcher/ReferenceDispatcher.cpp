#include "host/dispatcher/ReferenceDispatcher.h"

#include <zmq.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <deque>
#include <exception>
#include <future>
#include <set>
#include <utility>

#include <ostrel/CmfFrame.h>
#include <ostrel/CmfMessages.h>
#include <ostrel/EndpointNames.h>
#include <ostrel/ErrorAnswer.h>
#include <ostrel/ErrorResponse.h>
#include <ostrel/LineBudget.h>
#include <ostrel/OstrelLog.h>
#include <ostrel/RatManager.h>
#include <ostrel/ZmqHelpers.h>
#include "host/dispatcher/NameSpace.h"

namespace Corvane::Ostrel::Host {
namespace {

constexpr char kLogSource[] = "ReferenceDispatcher";
// Frames taken from one socket before the others get their turn.
constexpr int kBatch = 256;
// Refusal counters kept apart; later endpoints share kOtherEndpoints.
constexpr size_t kMaxRefusalCounters = 4096;
constexpr char kOtherEndpoints[] = "(others)";
// The endpoint of a frame whose source cannot be read.
constexpr char kUnreadable[] = "(unreadable)";
// Addresses of ended agents remembered, so that a registration relayed
// after its agent's end cannot bind a name to an agent that is gone.
constexpr size_t kMaxEndedAgents = 4096;

// Names nobody registers: the dispatcher's and the system's own endpoints,
// and the sources of the system's own frames.
const char* const kFixedReservedNames[] = {
    kDispatcherEndpoint,          kDispatcherRegisterEndpoint,
    kDispatcherClientEndpoint,    kActivityMonitorEndpoint,
    "CsDisconnectMonitor",        kCsAgentEndpoint,
    kResourceAccessTokenEndpoint, kCsWrapperSource};

using Clock = std::chrono::steady_clock;
using Names::ForLog;

}  // namespace

const char* RefusalKindText(RefusalKind kind) {
  switch (kind) {
    case RefusalKind::kUndeliverable:
      return "undeliverable frame";
    case RefusalKind::kMalformed:
      return "malformed frame";
    case RefusalKind::kAuthPath:
      return "refused authentication path";
    case RefusalKind::kRegistration:
      return "refused registration";
    case RefusalKind::kUnregistration:
      return "refused unregistration";
  }
  return "refusal";
}

// One PUSH socket bound at "inproc://" + a socket address. Requesters send
// on it directly (TrySendDirect) while no frame is held for it; while frames
// are held, only the dispatcher's thread touches the socket (it polls it
// for room), because every requester sees `pending` non-empty and backs off.
struct ReferenceDispatcher::Outlet {
  struct Pending {
    zmq::message_t frame;
    Clock::time_point deadline;
    std::string replyClient;  // routing id of the requester, if it came from one
  };

  explicit Outlet(zmq::socket_t bound) : socket(std::move(bound)) {}

  // What a held frame counts against the bound of held bytes: its size and
  // what holding it costs besides.
  static size_t Cost(const zmq::message_t& frame) { return frame.size() + sizeof(Pending); }
  // REQUIRES: pending not empty; the dispatcher's thread.
  void PopFront() OSTREL_REQUIRES(mutex) {
    pendingBytes -= Cost(pending.front().frame);
    pending.pop_front();
  }

  ::Ostrel::Mutex mutex;
  zmq::socket_t socket OSTREL_GUARDED_BY(mutex);  // closed when the dispatcher ends
  bool closed OSTREL_GUARDED_BY(mutex) = false;
  // Changed on the dispatcher's thread only.
  std::deque<Pending> pending OSTREL_GUARDED_BY(mutex);
  size_t pendingBytes OSTREL_GUARDED_BY(mutex) = 0;  // Cost() of everything in pending
};

// Everything the dispatcher's thread owns. Only that thread touches it.
class ReferenceDispatcher::Loop {
 public:
  explicit Loop(ReferenceDispatcher& owner)
      : owner_(owner),
        front_(*owner.context_, zmq::socket_type::pull),
        register_(*owner.context_, zmq::socket_type::rep),
        clients_(*owner.context_, zmq::socket_type::router) {
    for (zmq::socket_t* socket : {&front_, &register_, &clients_}) {
      socket->set(zmq::sockopt::linger, 0);
    }
    clients_.set(zmq::sockopt::router_mandatory, 1);
    clients_.set(zmq::sockopt::router_handover, 1);
    front_.bind(InprocAddress(kDispatcherEndpoint));
    register_.bind(InprocAddress(kDispatcherRegisterEndpoint));
    clients_.bind(InprocAddress(kDispatcherClientEndpoint));
    RebuildPollItems();
    for (const char* name : kFixedReservedNames) reserved_.emplace(name);
    if (!owner.sink_.name.empty()) reserved_.insert(owner.sink_.name);
    for (const std::string& name : owner.policy_.reservedNames) reserved_.insert(name);
  }

  // Writes what the last report interval left unwritten, and closes the
  // outlets under their locks: a requester holding a snapshot finds them
  // closed instead of sending on a socket that is gone.
  ~Loop() {
    WriteReports(true);
    for (auto& [address, entry] : addresses_) {
      ::Ostrel::MutexLock lock(entry.outlet->mutex);
      entry.outlet->socket.close();
      entry.outlet->closed = true;
    }
  }

  // Returns on Stop(); throws zmq::error_t on ETERM or another failure.
  //
  // The three fixed sockets are waited for on their ZMQ_FD descriptors, not
  // as ZeroMQ poll items: a ZeroMQ item costs two system calls to look at
  // before the wait and two after it, and every answer passes here. A
  // descriptor signals only commands that arrive while the socket's command
  // queue is idle, which it is after a receive that found nothing, so a
  // socket counts as ready until a receive on it comes back empty, and
  // again after this thread sent on it (the send may have taken the
  // commands that announced its next frames).
  void Run() {
    std::vector<Outlet*> roomy;
    for (;;) {
      const bool anyReady = ready_[kFront] || ready_[kRegister] || ready_[kClients];
      zmq::poll(items_.data(), items_.size(),
                anyReady ? std::chrono::milliseconds(0) : NextTimeout());
      if (owner_.stopRequested_) return;
      // Taken before any handling: routing may rebuild the poll set.
      for (size_t i = 0; i < kFixedItems; ++i) {
        if (items_[i].revents & ZMQ_POLLIN) ready_[i] = true;
      }
      const bool front = ready_[kFront];
      const bool registration = ready_[kRegister];
      const bool clients = ready_[kClients];
      roomy.clear();
      for (size_t i = 0; i < held_.size(); ++i) {
        if (items_[kFixedItems + i].revents & ZMQ_POLLOUT) roomy.push_back(held_[i]);
      }
      if (registration) {
        ready_[kRegister] = !DrainRegistrations();
        // A registration may have released an outlet: flush only those
        // that still hold frames (and so still exist).
        roomy.erase(std::remove_if(roomy.begin(), roomy.end(),
                                   [&](Outlet* outlet) {
                                     return std::find(held_.begin(), held_.end(), outlet) ==
                                            held_.end();
                                   }),
                    roomy.end());
      }
      if (front) ready_[kFront] = !DrainFront();
      if (owner_.stopRequested_) return;
      if (clients) ready_[kClients] = !DrainClients();
      for (Outlet* outlet : roomy) Flush(*outlet);
      if (!held_.empty()) ExpirePending();
      if (nextReport_ && Clock::now() >= *nextReport_) WriteReports(false);
    }
  }

 private:
  // The fixed items, in items_ and ready_ order.
  enum : size_t { kFront, kRegister, kClients, kFixedItems };

  struct NameEntry {
    std::string socketAddress;
    uint8_t capabilityFlag = 0;
  };

  // An EndpointRegistration as read, before any of it is checked.
  struct RegistrationFrame {
    std::string name;  // the frame's source
    std::string address;
    uint8_t registerByte = 0;
    uint8_t flag = 0;
    bool whole = false;  // the frame ends where its capability flag does
  };

  // The lines of one endpoint and kind, and the latest case for the next.
  struct Report {
    LineBudget budget;
    std::string lastCase;
  };
  using ReportKey = std::pair<std::string, RefusalKind>;

  // One socket address with its bound PUSH socket.
  struct AddressEntry {
    std::shared_ptr<Outlet> outlet;
    size_t names = 0;    // names registered under the address now
    bool agent = false;  // it registered its own text with capability flag 0
  };

  // The poll set stays as it is between calls; it changes only when an
  // outlet starts or stops holding frames (it is then polled for room).
  // Unlocked: a held outlet's socket is this thread's alone (see Outlet).
  void RebuildPollItems() OSTREL_NO_THREAD_SAFETY_ANALYSIS {
    items_.assign({{nullptr, front_.get(zmq::sockopt::fd), ZMQ_POLLIN, 0},
                   {nullptr, register_.get(zmq::sockopt::fd), ZMQ_POLLIN, 0},
                   {nullptr, clients_.get(zmq::sockopt::fd), ZMQ_POLLIN, 0}});
    for (Outlet* outlet : held_) items_.push_back({outlet->socket.handle(), 0, ZMQ_POLLOUT, 0});
  }

  // Unlocked: only this thread changes `pending`, so it may read it so.
  std::chrono::milliseconds NextTimeout() const OSTREL_NO_THREAD_SAFETY_ANALYSIS {
    std::optional<Clock::time_point> nearest = nextReport_;
    for (Outlet* outlet : held_) {
      const auto deadline = outlet->pending.front().deadline;
      if (!nearest || deadline < *nearest) nearest = deadline;
    }
    if (!nearest) return std::chrono::milliseconds(-1);
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*nearest - Clock::now());
    return std::max(left, std::chrono::milliseconds(0));
  }

  // Each Drain... takes at most kBatch frames and tells whether its socket
  // had no more (a receive came back empty).
  bool DrainFront() {
    zmq::message_t frame;
    for (int i = 0; i < kBatch; ++i) {
      if (!front_.recv(frame, zmq::recv_flags::dontwait)) return true;
      // Stop() wakes the thread with an empty frame.
      if (frame.size() == 0 && owner_.stopRequested_) return false;
      Route(std::move(frame), std::string());
      frame = zmq::message_t();
    }
    return false;
  }

  bool DrainRegistrations() {
    for (int i = 0; i < kBatch; ++i) {
      if (!HandleRegistration()) return true;
    }
    return false;
  }

  bool DrainClients() {
    for (int i = 0; i < kBatch; ++i) {
      zmq::message_t routingId;
      if (!clients_.recv(routingId, zmq::recv_flags::dontwait)) return true;
      zmq::message_t frame;
      bool more = routingId.more();
      // A requester sends one part; any further parts are read and dropped.
      if (more) {
        (void)clients_.recv(frame, zmq::recv_flags::none);
        more = frame.more();
      }
      for (zmq::message_t extra; more; more = extra.more()) {
        (void)clients_.recv(extra, zmq::recv_flags::none);
      }
      std::string requester = routingId.to_string();
      // Requesters are this process's own; their names stay reserved.
      if (requesters_.find(requester) == requesters_.end()) requesters_.insert(requester);
      Route(std::move(frame), requester);
    }
    return false;
  }

  void Route(zmq::message_t frame, const std::string& fromClient) {
    try {
      const Cmf::MessageType type = Cmf::ReadType(frame);
      const std::string destination = Cmf::ReadDestination(frame);
      if ((type == Cmf::MessageType::AuthPathRegister ||
           type == Cmf::MessageType::AuthPathUnregister) &&
          destination == kResourceAccessTokenEndpoint) {
        HandleAuthPath(type, frame, fromClient);
        return;
      }
      if (type == Cmf::MessageType::RevokeRat && destination == kCsAgentEndpoint) {
        HandleRevokeRat(frame);
        return;
      }
      // Deliver moves the frame only once nothing can throw any more, so a
      // malformed frame is still there to be counted.
      Deliver(type, destination, std::move(frame), fromClient);
    } catch (const char* text) {
      Refuse(FrameEndpoint(frame, fromClient), RefusalKind::kMalformed, text);
    }
  }

  // The socket address holding `name`, or nullptr.
  const std::string* HolderOf(const std::string& name) const {
    const auto it = names_.find(name);
    return it == names_.end() ? nullptr : &it->second.socketAddress;
  }

  // Whom a refused frame is counted for: the requester that sent it, else
  // the address holding its source name, else that name.
  std::string FrameEndpoint(const zmq::message_t& frame, const std::string& fromClient) const {
    if (!fromClient.empty()) return ForLog(fromClient);
    try {
      const std::string source = Cmf::ReadSource(frame);
      const std::string* holder = HolderOf(source);
      return holder ? *holder : ForLog(source);
    } catch (const char*) {
      return kUnreadable;
    }
  }

  // "NAME of ADDRESS" or "NAME of nobody", for a refusal line.
  std::string Held(const std::string& name) const {
    const std::string* holder = HolderOf(name);
    return ForLog(name) + " of " + (holder ? *holder : std::string("nobody"));
  }

  // A holder may point only its own capability at only its own endpoint:
  // the frame's source, the capability and (to register) the
  // authentication address must all be names of one socket address.
  void HandleAuthPath(Cmf::MessageType type, const zmq::message_t& frame,
                      const std::string& fromClient) {
    const bool doRegister = type == Cmf::MessageType::AuthPathRegister;
    const std::string source = Cmf::ReadSource(frame);
    const std::string capability = Cmf::ReadAuthPathCapability(frame);
    const std::string address = Cmf::ReadAuthPathAddress(frame);
    const std::string* holder = HolderOf(capability);
    const std::string* sender = HolderOf(source);
    const std::string* target = HolderOf(address);
    const bool allowed = fromClient.empty() && holder && sender && *sender == *holder &&
                         (!doRegister || (target && *target == *holder));
    if (!allowed) {
      std::string what = std::string(doRegister ? "AuthPathRegister" : "AuthPathUnregister") +
                         " for " + Held(capability) + " from " + Held(source);
      if (doRegister) what += " to " + Held(address);
      Refuse(FrameEndpoint(frame, fromClient), RefusalKind::kAuthPath, what);
      return;
    }
    if (doRegister) {
      authAddresses_[capability] = address;
    } else {
      authAddresses_.erase(capability);
    }
    Changed();
  }

  void HandleRevokeRat(const zmq::message_t& frame) {
    const std::string token = Cmf::ReadRevokeRatToken(frame);
    const auto manager = Common::RatManager::GetInstance();
    if (manager && manager->DeleteRat(token)) {
      OSTREL_LOG(INFO) << "Revoked a resource access token of " << token.size() << " bytes";
    } else {
      OSTREL_LOG(ERROR) << "Could not revoke a resource access token of " << token.size()
                        << " bytes";
    }
    ::Ostrel::MutexLock lock(owner_.stateMutex_);
    owner_.ChangedLocked();
  }

  // By destination: a registered name, else a requester, else nobody.
  // `frame` is moved from only when it is handed on.
  void Deliver(Cmf::MessageType type, const std::string& destination, zmq::message_t&& frame,
               const std::string& fromClient) {
    const auto it = names_.find(destination);
    if (it != names_.end()) {
      SendToOutlet(*addresses_.at(it->second.socketAddress).outlet, destination, std::move(frame),
                   fromClient);
      return;
    }
    if (!owner_.sink_.name.empty() && destination == owner_.sink_.name) {
      owner_.sink_.deliver(frame);
      return;
    }
    if (SendToClient(destination, frame)) return;
    AnswerUndeliverable(type, frame, fromClient, 404, ErrorResponse::kNotFound,
                        "no endpoint for " + ForLog(destination));
  }

  // False when no requester of that name is connected.
  bool SendToClient(const std::string& routingId, zmq::message_t& frame) {
    ready_[kClients] = true;  // see Run()
    try {
      if (!clients_.send(zmq::buffer(routingId),
                         zmq::send_flags::sndmore | zmq::send_flags::dontwait)) {
        Refuse(FrameEndpoint(frame, std::string()), RefusalKind::kUndeliverable,
               "requester " + ForLog(routingId) + " is not reading");
        return true;
      }
    } catch (const zmq::error_t& error) {
      if (error.num() == EHOSTUNREACH) return false;
      throw;
    }
    (void)clients_.send(frame, zmq::send_flags::dontwait);
    return true;
  }

  // Hands `frame` on, or holds it until a listener takes it. One address's
  // held frames are bounded: past the bound a request is answered 503 at
  // once. `frame` is moved from only when it is handed on or held.
  void SendToOutlet(Outlet& outlet, const std::string& destination, zmq::message_t&& frame,
                    const std::string& fromClient) {
    {
      ::Ostrel::MutexLock lock(outlet.mutex);
      if (outlet.pending.empty() && outlet.socket.send(frame, zmq::send_flags::dontwait)) return;
      const size_t cost = Outlet::Cost(frame);
      if (outlet.pending.empty() ||
          outlet.pendingBytes + cost <= owner_.policy_.maxHeldBytesPerAddress) {
        if (outlet.pending.empty()) {
          held_.push_back(&outlet);
          RebuildPollItems();
        }
        outlet.pending.push_back(
            Outlet::Pending{std::move(frame), Clock::now() + owner_.deliveryTimeout_, fromClient});
        outlet.pendingBytes += cost;
        return;
      }
    }
    AnswerUndeliverable(Cmf::ReadType(frame), frame, fromClient, 503, ErrorResponse::kUnavailable,
                        "a frame for " + ForLog(destination) + " past the " +
                            std::to_string(owner_.policy_.maxHeldBytesPerAddress) +
                            " bytes held for its address");
  }

  void Flush(Outlet& outlet) {
    ::Ostrel::MutexLock lock(outlet.mutex);
    while (!outlet.pending.empty() &&
           outlet.socket.send(outlet.pending.front().frame, zmq::send_flags::dontwait)) {
      outlet.PopFront();
    }
    if (outlet.pending.empty()) Released(outlet);
  }

  // `outlet` holds no frames any more.
  void Released(Outlet& outlet) OSTREL_REQUIRES(outlet.mutex) {
    held_.erase(std::remove(held_.begin(), held_.end(), &outlet), held_.end());
    RebuildPollItems();
  }

  void ExpirePending() {
    const auto now = Clock::now();
    std::vector<Outlet::Pending> expired;
    const std::vector<Outlet*> held(held_.begin(), held_.end());
    for (Outlet* outlet : held) {
      ::Ostrel::MutexLock lock(outlet->mutex);
      while (!outlet->pending.empty() && outlet->pending.front().deadline <= now) {
        expired.push_back(std::move(outlet->pending.front()));
        outlet->PopFront();
      }
      if (outlet->pending.empty()) Released(*outlet);
    }
    AnswerUnavailable(expired, "not taken by its endpoint in time");
  }

  // Held frames that will not be delivered (`why`): requests get 503. Call
  // without any outlet lock: an answer may go to an outlet too.
  void AnswerUnavailable(std::vector<Outlet::Pending>& frames, const char* why) {
    for (Outlet::Pending& frame : frames) {
      try {
        AnswerUndeliverable(Cmf::ReadType(frame.frame), frame.frame, frame.replyClient, 503,
                            ErrorResponse::kUnavailable,
                            "a frame for " + ForLog(Cmf::ReadDestination(frame.frame)) + " " + why);
      } catch (const char* text) {
        Refuse(FrameEndpoint(frame.frame, frame.replyClient), RefusalKind::kMalformed, text);
      }
    }
  }

  // A request gets an error answer; a WAMP opening or message a session
  // close; anything else is dropped. Each is counted as undeliverable
  // (`why`).
  void AnswerUndeliverable(Cmf::MessageType type, const zmq::message_t& frame,
                           const std::string& fromClient, uint16_t status, int reason,
                           std::string why) {
    const std::string destination = Cmf::ReadDestination(frame);
    zmq::message_t answer;
    if (Cmf::IsRequest(type)) {
      answer = Cmf::MakeErrorAnswerTo(frame, status, reason);
      why +=
          ", type " + std::to_string(Cmf::TypeByte(type)) + ", answered " + std::to_string(status);
    } else if (type == Cmf::MessageType::WampSessionOpen || type == Cmf::MessageType::WampMessage) {
      const uint64_t sessionId = type == Cmf::MessageType::WampMessage
                                     ? Cmf::ReadWampSessionId(frame)
                                     : Cmf::ReadWampOpenSessionId(frame);
      answer = Cmf::MakeWampSessionClose(destination, Cmf::ReadSource(frame), sessionId,
                                         Cmf::kCloseReasonServer);
      why += ", type " + std::to_string(Cmf::TypeByte(type)) + ", session closed";
    } else {
      why += ", type " + std::to_string(Cmf::TypeByte(type)) + ", dropped";
    }
    Refuse(FrameEndpoint(frame, fromClient), RefusalKind::kUndeliverable, why);
    if (answer.size() == 0) return;
    if (!fromClient.empty()) {
      (void)SendToClient(fromClient, answer);
      return;
    }
    const Cmf::MessageType answerType = Cmf::ReadType(answer);
    const std::string answerDestination = Cmf::ReadDestination(answer);
    Deliver(answerType, answerDestination, std::move(answer), std::string());
  }

  // Reads the fields of an EndpointRegistration; throws the codec's text
  // when `frame` is not one or ends before its capability flag.
  static RegistrationFrame ReadRegistration(const zmq::message_t& frame) {
    if (Cmf::ReadType(frame) != Cmf::MessageType::EndpointRegistration) {
      throw "not an EndpointRegistration";
    }
    RegistrationFrame read;
    read.name = Cmf::ReadSource(frame);
    read.registerByte = Cmf::ReadField<uint8_t>(frame, 0);
    read.address = Cmf::ReadRegistrationSocketAddress(frame);
    read.flag = Cmf::ReadRegistrationCapabilityFlag(frame);
    read.whole = frame.size() == Cmf::PayloadOffset(frame) + read.address.size() + 3;
    return read;
  }

  // Takes one EndpointRegistration and answers it, whatever it holds: the
  // socket is a REP socket, which takes no next request before the reply.
  // False when none was waiting.
  bool HandleRegistration() {
    zmq::message_t request;
    if (!register_.recv(request, zmq::recv_flags::dontwait)) return false;
    std::optional<RegistrationFrame> frame;
    try {
      frame = ReadRegistration(request);
    } catch (const char* text) {
      Refuse(kUnreadable, RefusalKind::kRegistration, text);
    }
    if (!frame) {
      Reply(std::string(), 0, {});
    } else if (frame->registerByte == 0) {
      HandleUnregister(*frame);
    } else {
      HandleRegister(*frame);
    }
    return true;
  }

  void HandleRegister(const RegistrationFrame& frame) {
    std::vector<std::pair<Registration, bool>> changes;
    const uint32_t status = Register(frame, &changes);
    Reply(frame.name, status, changes);
  }

  void HandleUnregister(const RegistrationFrame& frame) {
    std::vector<std::pair<Registration, bool>> changes;
    std::vector<Outlet::Pending> orphans;  // held for an address released here
    const uint32_t status = Unregister(frame, &changes, &orphans);
    Reply(frame.name, status, changes);
    AnswerUnavailable(orphans, "lost its endpoint");
  }

  // Tells the observer of `changes`, then replies `status` to `name`. The
  // observer runs before the reply, so a registrant that has its reply
  // knows the observer has seen the change.
  void Reply(const std::string& name, uint32_t status,
             const std::vector<std::pair<Registration, bool>>& changes) {
    for (const auto& [registration, registered] : changes) Notify(registration, registered);
    zmq::message_t reply = Cmf::MakeRegistrationReply(kDispatcherEndpoint, name, status);
    (void)register_.send(reply, zmq::send_flags::none);
  }

  // Why `frame` may not register its name, or empty when it may. Nothing
  // has changed yet.
  std::string RegistrationRefusal(const RegistrationFrame& frame) const {
    const std::string& name = frame.name;
    const std::string& address = frame.address;
    if (frame.registerByte > 1) return "the register byte is " + std::to_string(frame.registerByte);
    if (frame.flag > 1) return "the capability flag is " + std::to_string(frame.flag);
    if (!frame.whole) return "the frame's length is not that of its fields";
    // Addresses are written into log lines and ZeroMQ addresses as they are.
    if (std::any_of(address.begin(), address.end(), [](char c) { return c <= ' ' || c > '~'; })) {
      return "the socket address has a byte outside printable ASCII or a space";
    }
    if (const char* error = Names::SyntaxError(name)) return error;
    if (endedAgents_.count(address)) return address + " is the address of an agent that has ended";
    const auto any = [](const auto&) { return true; };
    if (const auto it = Names::FindOverlap(reserved_, name, any); it != reserved_.end()) {
      return "the name is reserved (" + *it + ")";
    }
    if (const auto it = Names::FindOverlap(requesters_, name, any); it != requesters_.end()) {
      return "the name is a requester's (" + ForLog(*it) + ")";
    }
    const auto other = Names::FindOverlap(
        addresses_, name, [&](const auto& entry) { return entry.first != address; });
    if (other != addresses_.end()) return "the name is the socket address " + other->first;
    // Only an agent's identity names its own address, and so makes it an
    // agent's.
    const bool identity = name == address;
    if (identity && frame.flag != 0) {
      return "an address's own text is registered with capability flag 0 only";
    }
    const bool agent = IsAgent(address) || (identity && !addresses_.count(address));
    // Between two in-process endpoints names nest and an equal one moves;
    // where an agent is either side, what another address holds is its own.
    const auto theirs = [&](const std::string& holder) {
      return holder != address && (agent || IsAgent(holder));
    };
    const auto held = Names::FindOverlap(
        names_, name, [&](const auto& entry) { return theirs(entry.second.socketAddress); });
    if (held != names_.end()) {
      return ForLog(held->first) + " is registered under " + held->second.socketAddress;
    }
    for (const auto& [capability, authAddress] : authAddresses_) {
      const std::string* holder = HolderOf(capability);
      if (authAddress == name && holder && theirs(*holder)) {
        return "it is the authentication address of " + capability + " under " + *holder;
      }
    }
    const auto entry = addresses_.find(address);
    const bool fresh = !(HolderOf(name) && *HolderOf(name) == address);
    if (fresh && entry != addresses_.end() &&
        entry->second.names >= owner_.policy_.maxNamesPerAddress) {
      return address + " holds " + std::to_string(entry->second.names) + " names already";
    }
    return std::string();
  }

  uint32_t Register(const RegistrationFrame& frame,
                    std::vector<std::pair<Registration, bool>>* changes) {
    const std::string& name = frame.name;
    const std::string& address = frame.address;
    if (address.empty()) {
      Refuse(kUnreadable, RefusalKind::kRegistration, ForLog(name) + " without a socket address");
      return 0;
    }
    const std::string refusal = RegistrationRefusal(frame);
    if (!refusal.empty()) {
      Refuse(ForLog(address), RefusalKind::kRegistration,
             ForLog(name) + " under " + ForLog(address) + ": " + refusal);
      return Cmf::kRegistrationStatusUnregistered;
    }
    if (!EnsureOutlet(address)) return 0;
    AddressEntry& entry = addresses_.at(address);
    const auto held = names_.find(name);
    const bool taken = held != names_.end() && held->second.socketAddress != address;
    if (taken) {
      // Both in this process: an endpoint that was finalized keeps its
      // names, and a plugin loaded again must get them back.
      OSTREL_LOG(WARNING) << "The registration of " << name << " under " << address
                          << " replaces the one under " << held->second.socketAddress;
      --addresses_.at(held->second.socketAddress).names;
    }
    if (held == names_.end() || taken) ++entry.names;
    if (name == address && frame.flag == 0) entry.agent = true;
    names_[name] = NameEntry{address, frame.flag};
    Changed();
    changes->emplace_back(Registration{name, address, frame.flag, AuthAddress(name), entry.agent},
                          true);
    return Cmf::kRegistrationStatusRegistered;
  }

  // Status 4 whatever happens: a name that the address does not hold stays
  // where it is.
  uint32_t Unregister(const RegistrationFrame& frame,
                      std::vector<std::pair<Registration, bool>>* changes,
                      std::vector<Outlet::Pending>* orphans) {
    const std::string& name = frame.name;
    const std::string& address = frame.address;
    const auto held = names_.find(name);
    if (held == names_.end()) return Cmf::kRegistrationStatusUnregistered;
    if (held->second.socketAddress != address) {
      Refuse(ForLog(address), RefusalKind::kUnregistration,
             ForLog(name) + " from " + ForLog(address) + ": it is registered under " +
                 held->second.socketAddress);
      return Cmf::kRegistrationStatusUnregistered;
    }
    if (name == address && IsAgent(address)) {
      EndAgent(address, changes, orphans);
    } else {
      changes->emplace_back(Withdraw(held), false);
      AddressEntry& entry = addresses_.at(address);
      --entry.names;
      // An agent's last name is its identity; this covers an address that
      // became an agent's after it held other names.
      if (entry.names == 0 && entry.agent) CloseAddress(address, orphans);
    }
    Changed();
    return Cmf::kRegistrationStatusUnregistered;
  }

  // Forgets one name and the authentication address of it; returns what
  // was registered.
  Registration Withdraw(std::map<std::string, NameEntry, std::less<>>::iterator name) {
    Registration gone{name->first, name->second.socketAddress, name->second.capabilityFlag,
                      AuthAddress(name->first), IsAgent(name->second.socketAddress)};
    authAddresses_.erase(name->first);
    names_.erase(name);
    return gone;
  }

  // The agent at `address` has ended (it unregistered its own identity):
  // every name still under the address goes, the identity last, and the
  // address with its socket.
  void EndAgent(const std::string& address, std::vector<std::pair<Registration, bool>>* changes,
                std::vector<Outlet::Pending>* orphans) {
    for (auto it = names_.begin(); it != names_.end();) {
      auto next = std::next(it);
      if (it->second.socketAddress == address && it->first != address) {
        changes->emplace_back(Withdraw(it), false);
      }
      it = next;
    }
    changes->emplace_back(Withdraw(names_.find(address)), false);
    if (changes->size() > 1) {
      OSTREL_LOG(INFO) << "The agent at " << address << " ended holding " << changes->size() - 1
                       << " other names; they are withdrawn";
    }
    CloseAddress(address, orphans);
    if (endedAgents_.insert(address).second) endedOrder_.push_back(address);
    if (endedOrder_.size() > kMaxEndedAgents) {
      endedAgents_.erase(endedOrder_.front());
      endedOrder_.pop_front();
    }
  }

  // Whether `address` is a servicer agent's.
  bool IsAgent(const std::string& address) const {
    const auto it = addresses_.find(address);
    return it != addresses_.end() && it->second.agent;
  }

  // An agent's address is gone (a new agent comes with a new address): its
  // socket is unbound and closed, the frames held for it are moved to
  // `orphans`. Requesters that still hold the outlet from an older snapshot
  // find it closed under its lock and go through the dispatcher instead.
  void CloseAddress(const std::string& address, std::vector<Outlet::Pending>* orphans) {
    const auto it = addresses_.find(address);
    if (it == addresses_.end()) return;
    Outlet& outlet = *it->second.outlet;
    {
      ::Ostrel::MutexLock lock(outlet.mutex);
      const bool held = !outlet.pending.empty();
      for (Outlet::Pending& pending : outlet.pending) orphans->push_back(std::move(pending));
      outlet.pending.clear();
      outlet.pendingBytes = 0;
      if (held) Released(outlet);
      try {
        // Unbound first: a close alone frees the address only later, on
        // ZeroMQ's own thread.
        outlet.socket.unbind(InprocAddress(address));
      } catch (const zmq::error_t& error) {
        if (!IsContextTerminated(error)) {
          OSTREL_LOG(WARNING) << "Unable to unbind " << InprocAddress(address) << ": "
                              << error.what();
        }
      }
      outlet.socket.close();
      outlet.closed = true;
    }
    addresses_.erase(it);
  }

  std::string AuthAddress(const std::string& name) const {
    const auto it = authAddresses_.find(name);
    return it == authAddresses_.end() ? std::string() : it->second;
  }

  // Publishes the tables as a new snapshot, then counts the change, so
  // whoever sees the new StateVersion() also sees the new snapshot.
  void Changed() {
    auto snapshot = std::make_shared<Snapshot>();
    snapshot->registrations.reserve(names_.size());
    for (const auto& [name, entry] : names_) {
      const AddressEntry& address = addresses_.at(entry.socketAddress);
      snapshot->registrations.push_back(Registration{
          name, entry.socketAddress, entry.capabilityFlag, AuthAddress(name), address.agent});
      snapshot->outlets.emplace(name, address.outlet);
    }
    snapshot->authAddresses = authAddresses_;
    owner_.Publish(std::move(snapshot));
    ::Ostrel::MutexLock lock(owner_.stateMutex_);
    owner_.outletCount_ = addresses_.size();
    owner_.ChangedLocked();
  }

  bool EnsureOutlet(const std::string& address) {
    if (addresses_.count(address)) return true;
    try {
      zmq::socket_t socket(*owner_.context_, zmq::socket_type::push);
      socket.set(zmq::sockopt::linger, 0);
      socket.bind(InprocAddress(address));
      addresses_.emplace(address, AddressEntry{std::make_shared<Outlet>(std::move(socket))});
      return true;
    } catch (const zmq::error_t& error) {
      if (IsContextTerminated(error)) throw;
      OSTREL_LOG(ERROR) << "Unable to bind " << InprocAddress(address) << ": " << error.what();
      return false;
    }
  }

  void Notify(const Registration& registration, bool registered) {
    RegistrationObserver observer;
    {
      ::Ostrel::MutexLock lock(owner_.stateMutex_);
      observer = owner_.observer_;
    }
    if (!observer) return;
    try {
      observer(registration, registered);
    } catch (const std::exception& error) {
      OSTREL_LOG(ERROR) << "The registration observer failed: " << error.what();
    }
  }

  // Counts one refusal of `endpoint` and writes its WARNING now, or once
  // the report interval since the last line of that endpoint and kind has
  // passed.
  void Refuse(std::string endpoint, RefusalKind kind, std::string what) {
    ReportKey key(std::move(endpoint), kind);
    if (!reports_.count(key) && reports_.size() >= kMaxRefusalCounters) {
      key.first = kOtherEndpoints;
    }
    {
      ::Ostrel::MutexLock lock(owner_.refusalsMutex_);
      ++owner_.refusals_[key];
    }
    auto report = reports_.find(key);
    if (report == reports_.end()) {
      report = reports_.emplace(key, Report{LineBudget(owner_.policy_.reportInterval), ""}).first;
    }
    report->second.lastCase = std::move(what);
    const auto now = Clock::now();
    if (report->second.budget.Count(now)) {
      WriteReport(key, report->second, now);
      return;
    }
    const auto due = report->second.budget.Due();
    if (!nextReport_ || *due < *nextReport_) nextReport_ = due;
  }

  void WriteReport(const ReportKey& key, Report& report, Clock::time_point now) {
    std::string kind = RefusalKindText(key.second);
    kind[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(kind[0])));
    OSTREL_LOG(WARNING) << kind << " from " << key.first << " (" << report.budget.Written(now)
                        << " since the last line): " << report.lastCase;
  }

  // Writes the counts whose interval has passed (all of them when `all`)
  // and sets when the next one is due.
  void WriteReports(bool all) {
    const auto now = Clock::now();
    nextReport_.reset();
    for (auto& [key, report] : reports_) {
      const auto due = report.budget.Due();
      if (!due) continue;
      if (all || *due <= now) {
        WriteReport(key, report, now);
      } else if (!nextReport_ || *due < *nextReport_) {
        nextReport_ = due;
      }
    }
  }

  ReferenceDispatcher& owner_;
  zmq::socket_t front_;
  zmq::socket_t register_;
  zmq::socket_t clients_;
  std::vector<zmq_pollitem_t> items_;
  // Whether a fixed socket may hold frames its descriptor will not signal;
  // all are looked at once at the start.
  bool ready_[kFixedItems] = {true, true, true};
  std::map<std::string, AddressEntry, std::less<>> addresses_;  // by socket address
  std::vector<Outlet*> held_;  // outlets with held frames, in items_ order after the fixed ones
  std::map<std::string, NameEntry, std::less<>> names_;
  std::map<std::string, std::string> authAddresses_;  // by capability
  std::set<std::string, std::less<>> reserved_;       // with the paths above and below each
  std::set<std::string, std::less<>> requesters_;     // routing ids seen
  std::set<std::string> endedAgents_;                 // at most kMaxEndedAgents
  std::deque<std::string> endedOrder_;                // endedAgents_, oldest first
  std::map<ReportKey, Report> reports_;
  std::optional<Clock::time_point> nextReport_;  // when an unwritten count is due
};

ReferenceDispatcher::ReferenceDispatcher(std::shared_ptr<zmq::context_t> context,
                                         std::chrono::milliseconds deliveryTimeout, FrameSink sink,
                                         Policy policy)
    : context_(std::move(context)),
      deliveryTimeout_(deliveryTimeout),
      sink_(std::move(sink)),
      policy_(std::move(policy)),
      snapshot_(std::make_shared<Snapshot>()) {
  std::promise<void> bound;
  std::future<void> boundResult = bound.get_future();
  thread_ = std::thread([this, &bound] {
    std::unique_ptr<Loop> loop;
    try {
      loop = std::make_unique<Loop>(*this);
    } catch (...) {
      bound.set_exception(std::current_exception());
      return;
    }
    {
      ::Ostrel::MutexLock lock(stateMutex_);
      running_ = true;
    }
    bound.set_value();
    try {
      loop->Run();
    } catch (const zmq::error_t& error) {
      // Termination is how the dispatcher normally ends: INFO, not ERROR.
      LogZmqError(kLogSource, __LINE__, error, google::GLOG_INFO);
    }
    // Marked ended before the sockets close: whoever sees the context's
    // termination complete must also see Running() false.
    {
      ::Ostrel::MutexLock lock(stateMutex_);
      running_ = false;
    }
    loop.reset();  // closes every socket of the dispatcher
    if (sink_.ended) sink_.ended();
  });
  try {
    boundResult.get();
  } catch (...) {
    thread_.join();
    throw;
  }
}

ReferenceDispatcher::~ReferenceDispatcher() { Stop(); }

void ReferenceDispatcher::Stop() {
  ::Ostrel::MutexLock lock(stopMutex_);
  if (!thread_.joinable()) return;
  stopRequested_ = true;
  // The waking frame's socket stays open until the thread has ended, so
  // the frame cannot be dropped with it; the thread also looks at the flag
  // whenever it wakes for anything else.
  std::optional<zmq::socket_t> wake;
  if (Running()) {
    try {
      wake.emplace(*context_, zmq::socket_type::push);
      wake->set(zmq::sockopt::linger, 0);
      wake->connect(InprocAddress(kDispatcherEndpoint));
      (void)wake->send(zmq::message_t(), zmq::send_flags::dontwait);
    } catch (const zmq::error_t&) {
      // The context is terminating or gone: the thread ends on ETERM.
    }
  }
  thread_.join();
}

bool ReferenceDispatcher::Running() const {
  ::Ostrel::MutexLock lock(stateMutex_);
  return running_;
}

std::shared_ptr<const ReferenceDispatcher::Snapshot> ReferenceDispatcher::CurrentSnapshot() const {
  ::Ostrel::MutexLock lock(snapshotMutex_);
  return snapshot_;
}

void ReferenceDispatcher::Publish(std::shared_ptr<const Snapshot> snapshot) {
  ::Ostrel::MutexLock lock(snapshotMutex_);
  snapshot_.swap(snapshot);
  // The old snapshot is released after the lock, by whoever holds it last.
}

std::vector<Registration> ReferenceDispatcher::Registrations() const {
  return CurrentSnapshot()->registrations;
}

std::optional<std::string> ReferenceDispatcher::AuthenticationAddress(
    const std::string& capability) const {
  const auto snapshot = CurrentSnapshot();
  const auto it = snapshot->authAddresses.find(capability);
  if (it == snapshot->authAddresses.end()) return std::nullopt;
  return it->second;
}

bool ReferenceDispatcher::TrySendDirect(const std::string& destination, zmq::message_t& frame) {
  std::shared_ptr<Outlet> outlet;
  {
    const auto snapshot = CurrentSnapshot();
    const auto it = snapshot->outlets.find(destination);
    if (it == snapshot->outlets.end()) return false;
    outlet = it->second;
  }
  ::Ostrel::MutexLock lock(outlet->mutex);
  // Held frames go first, and while there are any the socket is the
  // dispatcher thread's alone.
  if (outlet->closed || !outlet->pending.empty()) return false;
  return outlet->socket.send(frame, zmq::send_flags::dontwait).has_value();
}

std::vector<RefusalCount> ReferenceDispatcher::RefusalCounts() const {
  std::vector<RefusalCount> counts;
  ::Ostrel::MutexLock lock(refusalsMutex_);
  counts.reserve(refusals_.size());
  for (const auto& [key, count] : refusals_) counts.push_back({key.first, key.second, count});
  return counts;
}

size_t ReferenceDispatcher::OutletCount() const {
  ::Ostrel::MutexLock lock(stateMutex_);
  return outletCount_;
}

void ReferenceDispatcher::ChangedLocked() {
  ++stateVersion_;
  stateChanged_.NotifyAll();
}

uint64_t ReferenceDispatcher::StateVersion() const {
  ::Ostrel::MutexLock lock(stateMutex_);
  return stateVersion_;
}

bool ReferenceDispatcher::WaitForStateChange(uint64_t seen,
                                             std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  ::Ostrel::MutexLock lock(stateMutex_);
  while (stateVersion_ <= seen) {
    if (!stateChanged_.WaitUntil(lock, deadline)) return stateVersion_ > seen;
  }
  return true;
}

void ReferenceDispatcher::SetRegistrationObserver(RegistrationObserver observer) {
  ::Ostrel::MutexLock lock(stateMutex_);
  observer_ = std::move(observer);
}

}  // namespace Corvane::Ostrel::Host
