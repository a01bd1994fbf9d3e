#include "ReferenceDispatcher.h"

#include <zmq.h>

#include <cerrno>
#include <algorithm>
#include <deque>
#include <exception>
#include <future>
#include <utility>

#include "CmfFrame.h"
#include "CmfMessages.h"
#include "EndpointNames.h"
#include "ErrorAnswer.h"
#include "ErrorResponse.h"
#include "OstrelLog.h"
#include "RatManager.h"
#include "ZmqHelpers.h"

namespace Corvane::Ostrel::Host {
namespace {

constexpr char kLogSource[] = "ReferenceDispatcher";
// Frames taken from one socket before the others get their turn.
constexpr int kBatch = 256;

using Clock = std::chrono::steady_clock;

}  // namespace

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

  std::mutex mutex;
  zmq::socket_t socket;         // guarded by mutex; closed when the dispatcher ends
  bool closed = false;          // guarded by mutex
  std::deque<Pending> pending;  // guarded by mutex; changed on the dispatcher's thread only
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
  }

  // Closes the outlets under their locks: a requester holding a snapshot
  // finds them closed instead of sending on a socket that is gone.
  ~Loop() {
    for (auto& [address, entry] : addresses_) {
      std::lock_guard<std::mutex> lock(entry.outlet->mutex);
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
    }
  }

 private:
  // The fixed items, in items_ and ready_ order.
  enum : size_t { kFront, kRegister, kClients, kFixedItems };

  struct NameEntry {
    std::string socketAddress;
    uint8_t capabilityFlag = 0;
  };

  // One socket address with its bound PUSH socket.
  struct AddressEntry {
    std::shared_ptr<Outlet> outlet;
    size_t names = 0;    // names registered under the address now
    bool agent = false;  // it registered its own text with capability flag 0
  };

  // The poll set stays as it is between calls; it changes only when an
  // outlet starts or stops holding frames (it is then polled for room).
  void RebuildPollItems() {
    items_.assign({{nullptr, front_.get(zmq::sockopt::fd), ZMQ_POLLIN, 0},
                   {nullptr, register_.get(zmq::sockopt::fd), ZMQ_POLLIN, 0},
                   {nullptr, clients_.get(zmq::sockopt::fd), ZMQ_POLLIN, 0}});
    for (Outlet* outlet : held_) items_.push_back({outlet->socket.handle(), 0, ZMQ_POLLOUT, 0});
  }

  std::chrono::milliseconds NextTimeout() const {
    std::optional<Clock::time_point> nearest;
    for (Outlet* outlet : held_) {
      // Only this thread changes `pending`; reading it needs no lock here.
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
      Route(std::move(frame), routingId.to_string());
    }
    return false;
  }

  void Route(zmq::message_t frame, const std::string& fromClient) {
    try {
      const uint8_t type = Cmf::ReadType(frame);
      const std::string destination = Cmf::ReadDestination(frame);
      if ((type == static_cast<uint8_t>(Cmf::MessageType::AuthPathRegister) ||
           type == static_cast<uint8_t>(Cmf::MessageType::AuthPathUnregister)) &&
          destination == kResourceAccessTokenEndpoint) {
        HandleAuthPath(type, frame);
        return;
      }
      if (type == static_cast<uint8_t>(Cmf::MessageType::RevokeRat) &&
          destination == kCsAgentEndpoint) {
        HandleRevokeRat(frame);
        return;
      }
      Deliver(type, destination, std::move(frame), fromClient);
    } catch (const char* text) {
      OSTREL_LOG(WARNING) << "Dropping a malformed frame: " << text;
    }
  }

  void HandleAuthPath(uint8_t type, const zmq::message_t& frame) {
    const std::string capability = Cmf::ReadAuthPathCapability(frame);
    const std::string address = Cmf::ReadAuthPathAddress(frame);
    if (type == static_cast<uint8_t>(Cmf::MessageType::AuthPathRegister)) {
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
    std::lock_guard<std::mutex> lock(owner_.stateMutex_);
    owner_.ChangedLocked();
  }

  // By destination: a registered name, else a requester, else nobody.
  void Deliver(uint8_t type, const std::string& destination, zmq::message_t frame,
               const std::string& fromClient) {
    const auto it = names_.find(destination);
    if (it != names_.end()) {
      SendToOutlet(*addresses_.at(it->second.socketAddress).outlet, std::move(frame), fromClient);
      return;
    }
    if (!owner_.sink_.name.empty() && destination == owner_.sink_.name) {
      owner_.sink_.deliver(frame);
      return;
    }
    if (SendToClient(destination, frame)) return;
    AnswerUndeliverable(type, frame, fromClient, 404, ErrorResponse::kNotFound);
  }

  // False when no requester of that name is connected.
  bool SendToClient(const std::string& routingId, zmq::message_t& frame) {
    ready_[kClients] = true;  // see Run()
    try {
      if (!clients_.send(zmq::buffer(routingId), zmq::send_flags::sndmore |
                                                      zmq::send_flags::dontwait)) {
        OSTREL_LOG(WARNING) << "Requester " << routingId << " is not reading; frame dropped";
        return true;
      }
    } catch (const zmq::error_t& error) {
      if (error.num() == EHOSTUNREACH) return false;
      throw;
    }
    (void)clients_.send(frame, zmq::send_flags::dontwait);
    return true;
  }

  void SendToOutlet(Outlet& outlet, zmq::message_t frame, const std::string& fromClient) {
    std::lock_guard<std::mutex> lock(outlet.mutex);
    if (outlet.pending.empty() && outlet.socket.send(frame, zmq::send_flags::dontwait)) return;
    if (outlet.pending.empty()) {
      held_.push_back(&outlet);
      RebuildPollItems();
    }
    outlet.pending.push_back(
        Outlet::Pending{std::move(frame), Clock::now() + owner_.deliveryTimeout_, fromClient});
  }

  void Flush(Outlet& outlet) {
    std::lock_guard<std::mutex> lock(outlet.mutex);
    while (!outlet.pending.empty() &&
           outlet.socket.send(outlet.pending.front().frame, zmq::send_flags::dontwait)) {
      outlet.pending.pop_front();
    }
    if (outlet.pending.empty()) Released(outlet);
  }

  // `outlet` holds no frames any more. REQUIRES: its lock held.
  void Released(Outlet& outlet) {
    held_.erase(std::remove(held_.begin(), held_.end(), &outlet), held_.end());
    RebuildPollItems();
  }

  void ExpirePending() {
    const auto now = Clock::now();
    std::vector<Outlet::Pending> expired;
    const std::vector<Outlet*> held(held_.begin(), held_.end());
    for (Outlet* outlet : held) {
      std::lock_guard<std::mutex> lock(outlet->mutex);
      while (!outlet->pending.empty() && outlet->pending.front().deadline <= now) {
        expired.push_back(std::move(outlet->pending.front()));
        outlet->pending.pop_front();
      }
      if (outlet->pending.empty()) Released(*outlet);
    }
    AnswerUnavailable(expired);
  }

  // Held frames that will not be delivered: requests get 503. Call without
  // any outlet lock: an answer may go to an outlet too.
  void AnswerUnavailable(std::vector<Outlet::Pending>& frames) {
    for (Outlet::Pending& frame : frames) {
      try {
        AnswerUndeliverable(Cmf::ReadType(frame.frame), frame.frame, frame.replyClient, 503,
                            ErrorResponse::kUnavailable);
      } catch (const char* text) {
        OSTREL_LOG(WARNING) << "Dropping a malformed frame: " << text;
      }
    }
  }

  // A request gets an error answer; a WAMP opening or message a session
  // close; anything else is dropped.
  void AnswerUndeliverable(uint8_t type, const zmq::message_t& frame,
                           const std::string& fromClient, uint16_t status, int reason) {
    const std::string destination = Cmf::ReadDestination(frame);
    zmq::message_t answer;
    if (Cmf::IsRequest(type)) {
      answer = Cmf::MakeErrorAnswerTo(frame, status, reason);
    } else if (type == static_cast<uint8_t>(Cmf::MessageType::WampSessionOpen) ||
               type == static_cast<uint8_t>(Cmf::MessageType::WampMessage)) {
      const uint64_t sessionId = type == static_cast<uint8_t>(Cmf::MessageType::WampMessage)
                                     ? Cmf::ReadWampSessionId(frame)
                                     : Cmf::ReadWampOpenSessionId(frame);
      answer = Cmf::MakeWampSessionClose(destination, Cmf::ReadSource(frame), sessionId,
                                         Cmf::kCloseReasonServer);
    } else {
      OSTREL_LOG(WARNING) << "No endpoint for " << destination << "; a frame of type "
                          << static_cast<int>(type) << " was dropped";
      return;
    }
    OSTREL_LOG(INFO) << "Answered a frame for " << destination << " with " << status;
    if (!fromClient.empty()) {
      (void)SendToClient(fromClient, answer);
      return;
    }
    const uint8_t answerType = Cmf::ReadType(answer);
    Deliver(answerType, Cmf::ReadDestination(answer), std::move(answer), std::string());
  }

  // False when no registration was waiting.
  bool HandleRegistration() {
    zmq::message_t request;
    if (!register_.recv(request, zmq::recv_flags::dontwait)) return false;
    uint32_t status = 0;
    std::string name;
    std::optional<std::pair<Registration, bool>> change;
    std::vector<Outlet::Pending> orphans;  // held for an address released here
    try {
      if (Cmf::ReadType(request) != static_cast<uint8_t>(Cmf::MessageType::EndpointRegistration)) {
        throw "not an EndpointRegistration";
      }
      name = Cmf::ReadSource(request);
      const bool doRegister = Cmf::ReadRegistrationRegister(request);
      const std::string address = Cmf::ReadRegistrationSocketAddress(request);
      const uint8_t flag = Cmf::ReadRegistrationCapabilityFlag(request);
      const auto held = names_.find(name);
      if (doRegister) {
        const bool taken = held != names_.end() && held->second.socketAddress != address;
        if (taken && (IsAgent(held->second.socketAddress) || IsAgent(address))) {
          // An out-of-process servicer must not take a served name's
          // traffic, nor lose its own to anyone else.
          OSTREL_LOG(WARNING) << "Refusing the registration of " << name << " under " << address
                              << ": it is registered under " << held->second.socketAddress;
          status = Cmf::kRegistrationStatusUnregistered;
        } else if (EnsureOutlet(address)) {
          AddressEntry& entry = addresses_.at(address);
          if (taken) {
            // Both in this process: an endpoint that was finalized keeps
            // its names, and a plugin loaded again must get them back.
            OSTREL_LOG(WARNING) << "The registration of " << name << " under " << address
                                << " replaces the one under " << held->second.socketAddress;
            --addresses_.at(held->second.socketAddress).names;
          }
          if (held == names_.end() || taken) ++entry.names;
          if (name == address && flag == 0) entry.agent = true;
          names_[name] = NameEntry{address, flag};
          Changed();
          status = Cmf::kRegistrationStatusRegistered;
          change.emplace(Registration{name, address, flag, AuthAddress(name), entry.agent}, true);
        }
      } else {
        if (held != names_.end() && held->second.socketAddress == address) {
          change.emplace(Registration{name, address, held->second.capabilityFlag,
                                      AuthAddress(name), addresses_.at(address).agent},
                         false);
          names_.erase(held);
          ReleaseName(address, &orphans);
          Changed();
        } else if (held != names_.end()) {
          OSTREL_LOG(WARNING) << "Ignoring the unregistration of " << name << " from " << address
                              << ": it is registered under " << held->second.socketAddress;
        }
        status = Cmf::kRegistrationStatusUnregistered;
      }
    } catch (const char* text) {
      OSTREL_LOG(WARNING) << "Refusing a malformed registration: " << text;
    }
    // The observer runs before the reply, so a registrant that has its
    // reply knows the observer has seen the change.
    if (change) Notify(change->first, change->second);
    zmq::message_t reply = Cmf::MakeRegistrationReply(kDispatcherEndpoint, name, status);
    (void)register_.send(reply, zmq::send_flags::none);
    AnswerUnavailable(orphans);
    return true;
  }

  // Whether `address` is a servicer agent's.
  bool IsAgent(const std::string& address) const {
    const auto it = addresses_.find(address);
    return it != addresses_.end() && it->second.agent;
  }

  // One name under `address` is gone. An agent's address that holds no name
  // any more has seen its agent go (a new agent comes with a new address):
  // its socket is unbound and closed, the frames held for it are moved to
  // `orphans`. Requesters that still hold the outlet from an older snapshot
  // find it closed under its lock and go through the dispatcher instead.
  void ReleaseName(const std::string& address, std::vector<Outlet::Pending>* orphans) {
    const auto it = addresses_.find(address);
    if (it == addresses_.end() || --it->second.names != 0 || !it->second.agent) return;
    Outlet& outlet = *it->second.outlet;
    {
      std::lock_guard<std::mutex> lock(outlet.mutex);
      const bool held = !outlet.pending.empty();
      for (Outlet::Pending& pending : outlet.pending) orphans->push_back(std::move(pending));
      outlet.pending.clear();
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
      snapshot->registrations.push_back(Registration{name, entry.socketAddress,
                                                     entry.capabilityFlag, AuthAddress(name),
                                                     address.agent});
      snapshot->outlets.emplace(name, address.outlet);
    }
    snapshot->authAddresses = authAddresses_;
    owner_.Publish(std::move(snapshot));
    std::lock_guard<std::mutex> lock(owner_.stateMutex_);
    owner_.outletCount_ = addresses_.size();
    owner_.ChangedLocked();
  }

  bool EnsureOutlet(const std::string& address) {
    if (addresses_.count(address)) return true;
    if (address.empty()) {
      OSTREL_LOG(WARNING) << "Refusing a registration without a socket address";
      return false;
    }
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
      std::lock_guard<std::mutex> lock(owner_.stateMutex_);
      observer = owner_.observer_;
    }
    if (!observer) return;
    try {
      observer(registration, registered);
    } catch (const std::exception& error) {
      OSTREL_LOG(ERROR) << "The registration observer failed: " << error.what();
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
  std::map<std::string, AddressEntry> addresses_;  // by socket address
  std::vector<Outlet*> held_;  // outlets with held frames, in items_ order after the fixed ones
  std::map<std::string, NameEntry> names_;
  std::map<std::string, std::string> authAddresses_;
};

ReferenceDispatcher::ReferenceDispatcher(std::shared_ptr<zmq::context_t> context,
                                         std::chrono::milliseconds deliveryTimeout,
                                         FrameSink sink)
    : context_(std::move(context)),
      deliveryTimeout_(deliveryTimeout),
      sink_(std::move(sink)),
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
      std::lock_guard<std::mutex> lock(stateMutex_);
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
      std::lock_guard<std::mutex> lock(stateMutex_);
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
  std::lock_guard<std::mutex> lock(stopMutex_);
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
  std::lock_guard<std::mutex> lock(stateMutex_);
  return running_;
}

std::shared_ptr<const ReferenceDispatcher::Snapshot> ReferenceDispatcher::CurrentSnapshot()
    const {
  std::lock_guard<std::mutex> lock(snapshotMutex_);
  return snapshot_;
}

void ReferenceDispatcher::Publish(std::shared_ptr<const Snapshot> snapshot) {
  std::lock_guard<std::mutex> lock(snapshotMutex_);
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
  std::lock_guard<std::mutex> lock(outlet->mutex);
  // Held frames go first, and while there are any the socket is the
  // dispatcher thread's alone.
  if (outlet->closed || !outlet->pending.empty()) return false;
  return outlet->socket.send(frame, zmq::send_flags::dontwait).has_value();
}

size_t ReferenceDispatcher::OutletCount() const {
  std::lock_guard<std::mutex> lock(stateMutex_);
  return outletCount_;
}

void ReferenceDispatcher::ChangedLocked() {
  ++stateVersion_;
  stateChanged_.notify_all();
}

uint64_t ReferenceDispatcher::StateVersion() const {
  std::lock_guard<std::mutex> lock(stateMutex_);
  return stateVersion_;
}

bool ReferenceDispatcher::WaitForStateChange(uint64_t seen,
                                             std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(stateMutex_);
  return stateChanged_.wait_for(lock, timeout, [&] { return stateVersion_ > seen; });
}

void ReferenceDispatcher::SetRegistrationObserver(RegistrationObserver observer) {
  std::lock_guard<std::mutex> lock(stateMutex_);
  observer_ = std::move(observer);
}

}  // namespace Corvane::Ostrel::Host
