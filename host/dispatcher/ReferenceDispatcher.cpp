#include "ReferenceDispatcher.h"

#include <zmq.h>

#include <cerrno>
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

// Everything the dispatcher's thread owns. Only that thread touches it.
class ReferenceDispatcher::Loop {
 public:
  explicit Loop(ReferenceDispatcher& owner)
      : owner_(owner),
        front_(*owner.context_, zmq::socket_type::pull),
        register_(*owner.context_, zmq::socket_type::rep),
        clients_(*owner.context_, zmq::socket_type::router),
        control_(*owner.context_, zmq::socket_type::pull) {
    for (zmq::socket_t* socket : {&front_, &register_, &clients_, &control_}) {
      socket->set(zmq::sockopt::linger, 0);
    }
    clients_.set(zmq::sockopt::router_mandatory, 1);
    clients_.set(zmq::sockopt::router_handover, 1);
    front_.bind(InprocAddress(kDispatcherEndpoint));
    register_.bind(InprocAddress(kDispatcherRegisterEndpoint));
    clients_.bind(InprocAddress(kDispatcherClientEndpoint));
    control_.bind(owner.controlAddress_);
  }

  // Returns on Stop(); throws zmq::error_t on ETERM or another failure.
  void Run() {
    for (;;) {
      std::vector<zmq::pollitem_t> items = {{front_.handle(), 0, ZMQ_POLLIN, 0},
                                            {register_.handle(), 0, ZMQ_POLLIN, 0},
                                            {clients_.handle(), 0, ZMQ_POLLIN, 0},
                                            {control_.handle(), 0, ZMQ_POLLIN, 0}};
      std::vector<Outlet*> blocked;
      for (auto& [address, outlet] : outlets_) {
        if (outlet.pending.empty()) continue;
        items.push_back({outlet.socket.handle(), 0, ZMQ_POLLOUT, 0});
        blocked.push_back(&outlet);
      }
      zmq::poll(items.data(), items.size(), NextTimeout());

      if (items[3].revents & ZMQ_POLLIN) return;
      if (items[1].revents & ZMQ_POLLIN) HandleRegistration();
      if (items[0].revents & ZMQ_POLLIN) DrainFront();
      if (items[2].revents & ZMQ_POLLIN) DrainClients();
      for (size_t i = 0; i < blocked.size(); ++i) {
        if (items[4 + i].revents & ZMQ_POLLOUT) Flush(*blocked[i]);
      }
      ExpirePending();
    }
  }

 private:
  struct Pending {
    zmq::message_t frame;
    Clock::time_point deadline;
    std::string replyClient;  // routing id of the requester, if it came from one
  };
  struct Outlet {
    zmq::socket_t socket;
    std::deque<Pending> pending;
  };

  std::chrono::milliseconds NextTimeout() const {
    std::optional<Clock::time_point> nearest;
    for (const auto& [address, outlet] : outlets_) {
      if (outlet.pending.empty()) continue;
      const auto deadline = outlet.pending.front().deadline;
      if (!nearest || deadline < *nearest) nearest = deadline;
    }
    if (!nearest) return std::chrono::milliseconds(-1);
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*nearest - Clock::now());
    return std::max(left, std::chrono::milliseconds(0));
  }

  void DrainFront() {
    zmq::message_t frame;
    for (int i = 0; i < kBatch && front_.recv(frame, zmq::recv_flags::dontwait); ++i) {
      Route(std::move(frame), std::string());
      frame = zmq::message_t();
    }
  }

  void DrainClients() {
    for (int i = 0; i < kBatch; ++i) {
      zmq::message_t routingId;
      if (!clients_.recv(routingId, zmq::recv_flags::dontwait)) return;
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
    std::lock_guard<std::mutex> lock(owner_.stateMutex_);
    if (type == static_cast<uint8_t>(Cmf::MessageType::AuthPathRegister)) {
      owner_.authAddresses_[capability] = address;
    } else {
      owner_.authAddresses_.erase(capability);
    }
    owner_.ChangedLocked();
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
    std::string address;
    {
      std::lock_guard<std::mutex> lock(owner_.stateMutex_);
      const auto it = owner_.names_.find(destination);
      if (it != owner_.names_.end()) address = it->second.socketAddress;
    }
    if (!address.empty()) {
      SendToOutlet(outlets_.at(address), std::move(frame), fromClient);
      return;
    }
    if (SendToClient(destination, frame)) return;
    AnswerUndeliverable(type, frame, fromClient, 404, ErrorResponse::kNotFound);
  }

  // False when no requester of that name is connected.
  bool SendToClient(const std::string& routingId, zmq::message_t& frame) {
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
    if (outlet.pending.empty() && outlet.socket.send(frame, zmq::send_flags::dontwait)) return;
    outlet.pending.push_back(
        Pending{std::move(frame), Clock::now() + owner_.deliveryTimeout_, fromClient});
  }

  void Flush(Outlet& outlet) {
    while (!outlet.pending.empty() &&
           outlet.socket.send(outlet.pending.front().frame, zmq::send_flags::dontwait)) {
      outlet.pending.pop_front();
    }
  }

  void ExpirePending() {
    const auto now = Clock::now();
    for (auto& [address, outlet] : outlets_) {
      while (!outlet.pending.empty() && outlet.pending.front().deadline <= now) {
        Pending expired = std::move(outlet.pending.front());
        outlet.pending.pop_front();
        try {
          AnswerUndeliverable(Cmf::ReadType(expired.frame), expired.frame, expired.replyClient,
                              503, ErrorResponse::kUnavailable);
        } catch (const char* text) {
          OSTREL_LOG(WARNING) << "Dropping a malformed frame: " << text;
        }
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

  void HandleRegistration() {
    zmq::message_t request;
    if (!register_.recv(request, zmq::recv_flags::dontwait)) return;
    uint32_t status = 0;
    std::string name;
    std::optional<std::pair<Registration, bool>> change;
    try {
      if (Cmf::ReadType(request) != static_cast<uint8_t>(Cmf::MessageType::EndpointRegistration)) {
        throw "not an EndpointRegistration";
      }
      name = Cmf::ReadSource(request);
      const bool doRegister = Cmf::ReadRegistrationRegister(request);
      const std::string address = Cmf::ReadRegistrationSocketAddress(request);
      const uint8_t flag = Cmf::ReadRegistrationCapabilityFlag(request);
      if (doRegister) {
        if (EnsureOutlet(address)) {
          std::lock_guard<std::mutex> lock(owner_.stateMutex_);
          owner_.names_[name] = NameEntry{address, flag};
          owner_.ChangedLocked();
          status = Cmf::kRegistrationStatusRegistered;
          change.emplace(Registration{name, address, flag, AuthAddressLocked(name)}, true);
        }
      } else {
        std::lock_guard<std::mutex> lock(owner_.stateMutex_);
        const auto it = owner_.names_.find(name);
        if (it != owner_.names_.end()) {
          change.emplace(Registration{name, it->second.socketAddress, it->second.capabilityFlag,
                                      AuthAddressLocked(name)},
                         false);
          owner_.names_.erase(it);
          owner_.ChangedLocked();
        }
        status = Cmf::kRegistrationStatusUnregistered;
      }
    } catch (const char* text) {
      OSTREL_LOG(WARNING) << "Refusing a malformed registration: " << text;
    }
    zmq::message_t reply = Cmf::MakeRegistrationReply(kDispatcherEndpoint, name, status);
    (void)register_.send(reply, zmq::send_flags::none);
    if (change) Notify(change->first, change->second);
  }

  // REQUIRES: owner_.stateMutex_ held.
  std::string AuthAddressLocked(const std::string& name) const {
    const auto it = owner_.authAddresses_.find(name);
    return it == owner_.authAddresses_.end() ? std::string() : it->second;
  }

  bool EnsureOutlet(const std::string& address) {
    if (outlets_.count(address)) return true;
    if (address.empty()) {
      OSTREL_LOG(WARNING) << "Refusing a registration without a socket address";
      return false;
    }
    try {
      zmq::socket_t socket(*owner_.context_, zmq::socket_type::push);
      socket.set(zmq::sockopt::linger, 0);
      socket.bind(InprocAddress(address));
      outlets_.emplace(address, Outlet{std::move(socket), {}});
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
  zmq::socket_t control_;
  std::map<std::string, Outlet> outlets_;
};

ReferenceDispatcher::ReferenceDispatcher(std::shared_ptr<zmq::context_t> context,
                                         std::chrono::milliseconds deliveryTimeout)
    : context_(std::move(context)), deliveryTimeout_(deliveryTimeout) {
  controlAddress_ = PrivateInprocAddress("dispatcher-control", this);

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
  if (Running()) {
    try {
      zmq::message_t stop;
      (void)SendOnce(*context_, controlAddress_, stop, zmq::send_flags::dontwait);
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

std::vector<Registration> ReferenceDispatcher::Registrations() const {
  std::lock_guard<std::mutex> lock(stateMutex_);
  std::vector<Registration> result;
  result.reserve(names_.size());
  for (const auto& [name, entry] : names_) {
    const auto auth = authAddresses_.find(name);
    result.push_back(Registration{name, entry.socketAddress, entry.capabilityFlag,
                                  auth == authAddresses_.end() ? std::string() : auth->second});
  }
  return result;
}

std::optional<std::string> ReferenceDispatcher::AuthenticationAddress(
    const std::string& capability) const {
  std::lock_guard<std::mutex> lock(stateMutex_);
  const auto it = authAddresses_.find(capability);
  if (it == authAddresses_.end()) return std::nullopt;
  return it->second;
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
