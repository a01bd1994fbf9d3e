#include "CapabilityServicerAgent.h"

#include <zmq.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>

#include "ActivityMonitor.h"
#include "CmfFrame.h"
#include "CmfMessages.h"
#include "DevKeyReader.h"
#include "EndpointNames.h"
#include "OstrelLog.h"
#include "Platform.h"
#include "RatManager.h"
#include "ZmqHelpers.h"

namespace Corvane::Ostrel {
namespace {

constexpr char kLogSource[] = "OutOfProc\\CapabilityServicerAgent";
constexpr const char* kListenFunction =
    "Corvane::Ostrel::CapabilityServicerAgent::ZmqListenFunction";
constexpr auto kReadyTimeout = std::chrono::seconds(5);
constexpr const char* kFailedToSend = "Failed to send data on the named pipe";
// Registrations one servicer may hold through its agent (repeats count):
// each is kept until the connection ends, so a servicer must not be able to
// grow the list without bound.
constexpr size_t kMaxRelayedEndpoints = 1024;

// Activity notes are off exactly when both switches are set; the first is
// asked first and the second only when the first is set.
bool ActivityReportingOff() {
  return Common::DevKeyReader::IsDisableSamUpdateSet() &&
         Common::DevKeyReader::IsDisableAnalyticsSet();
}

// Version fields come from the servicer and go into log lines: printable
// ASCII stands as it is, every other byte as \xNN, so a peer can neither
// break a log line nor hide text in it.
std::string Printable(const std::string& text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (c >= 0x20 && c < 0x7F) {
      out += static_cast<char>(c);
    } else {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

void SetLingerZero(zmq::socket_t& socket) { socket.set(zmq::sockopt::linger, 0); }

}  // namespace

CapabilityServicerAgent::CapabilityServicerAgent()
    : identity_(PLATFORM::MakeGuid()),
      inboundAddress_(InprocAddress(identity_)),
      shutdownAddress_(inboundAddress_ + "Shutdown") {}

CapabilityServicerAgent::~CapabilityServicerAgent() {
  try {
    Finalize();
  } catch (const zmq::error_t& error) {
    OSTREL_LOG_ZMQ_ERROR(error);
  }
  // An agent whose Initialize gave up (or failed after attaching) was never
  // initialized, so Finalize did nothing for it: detach, end the listening
  // thread and withdraw what the servicer registered here.
  DisconnectCommunicationToCs();
  StopListeningThread();
  UnregisterRelayedEndpoints();
  communicator_.reset();
}

void CapabilityServicerAgent::Initialize(
    std::shared_ptr<zmq::context_t> context,
    std::unique_ptr<Common::IOutOfProcCommunicator> communicator,
    std::function<void()> onDisconnected) {
  {
    std::lock_guard<std::mutex> guard(activityLock_);
    if (initialized_) {
      OSTREL_LOG(ERROR) << "Agent already initialized";
      return;
    }
  }
  // A listening thread left by an Initialize that gave up ends before a new
  // one starts.
  StopListeningThread();

  dispatcherContext_ = std::move(context);
  onDisconnected_ = std::move(onDisconnected);

  dispatcherSocket_ = std::make_unique<zmq::socket_t>(*dispatcherContext_, zmq::socket_type::push);
  SetLingerZero(*dispatcherSocket_);
  dispatcherSocket_->connect(InprocAddress(kDispatcherEndpoint));

  {
    std::lock_guard<std::mutex> guard(stateLock_);
    readyFlag_ = false;
  }
  listeningThread_ = std::thread(&CapabilityServicerAgent::ZmqListenFunction, this);

  {
    std::unique_lock<std::mutex> lock(stateLock_);
    if (!readySignal_.wait_for(lock, kReadyTimeout, [this] { return readyFlag_; })) {
      OSTREL_LOG(ERROR) << "Failed to initialize";
      return;  // the communicator is destroyed unattached
    }
  }
  {
    std::lock_guard<std::mutex> guard(stateLock_);
    if (disconnected_) {
      OSTREL_LOG(INFO) << "communication disconnected by other thread already. Abort any further "
                          "attempt to connect";
      return;
    }
    communicator_ = std::move(communicator);
    communicator_->SetMessageCallback(this);
    communicator_->SetDisconnectCallback(this);
  }

  SendCmfVersion();

  if (!ActivityReportingOff()) {
    auto socket = std::make_shared<zmq::socket_t>(*dispatcherContext_, zmq::socket_type::push);
    SetLingerZero(*socket);
    socket->set(zmq::sockopt::linger, 1);
    socket->connect(InprocAddress(kActivityMonitorEndpoint));
    std::lock_guard<std::mutex> guard(activityLock_);
    activitySocket_ = std::move(socket);
  }
  {
    std::lock_guard<std::mutex> guard(activityLock_);
    initialized_ = true;
  }
  OSTREL_LOG(INFO) << "OOP Capability Servicer Agent is Initialized";
}

void CapabilityServicerAgent::Finalize() {
  {
    std::lock_guard<std::mutex> guard(activityLock_);
    if (!initialized_) {
      OSTREL_LOG(INFO) << "Agent not initialized";
      return;
    }
  }
  DisconnectCommunicationToCs();
  UnregisterRelayedEndpoints();
  if (listeningThread_.joinable()) {
    zmq::socket_t wake(*dispatcherContext_, zmq::socket_type::pair);
    SetLingerZero(wake);
    wake.connect(shutdownAddress_);
    const uint8_t byte = 1;
    // The listening thread has its shutdown socket bound, so the byte cannot
    // wait for room; a thread that has ended already needs no wake.
    (void)wake.send(zmq::const_buffer(&byte, 1), zmq::send_flags::dontwait);
    wake.close();
    listeningThread_.join();
  }
  const bool off = ActivityReportingOff();
  std::lock_guard<std::mutex> guard(activityLock_);
  if (!off) activitySocket_.reset();
  initialized_ = false;
}

void CapabilityServicerAgent::DisconnectCommunicationToCs() {
  std::lock_guard<std::mutex> guard(stateLock_);
  disconnected_ = true;
  if (communicator_) {
    communicator_->SetMessageCallback(nullptr);
    communicator_->SetDisconnectCallback(nullptr);
  }
}

void CapabilityServicerAgent::StopListeningThread() {
  if (!listeningThread_.joinable()) return;
  try {
    zmq::socket_t wake(*dispatcherContext_, zmq::socket_type::pair);
    SetLingerZero(wake);
    wake.connect(shutdownAddress_);
    const uint8_t byte = 1;
    (void)wake.send(zmq::const_buffer(&byte, 1), zmq::send_flags::dontwait);
  } catch (const zmq::error_t& error) {
    // A terminated context ends the thread's waits by itself.
    if (!IsContextTerminated(error)) OSTREL_LOG_ZMQ_ERROR(error);
  }
  listeningThread_.join();
}

// ---- Listening thread ---------------------------------------------------------

void CapabilityServicerAgent::ZmqListenFunction() {
  const std::string name = std::string(kListenFunction) + " " + identity_;
  PLATFORM::SetThreadName(name.c_str());
  OSTREL_LOG(INFO) << "Starting thread: " << name;
  bool registered = false;
  try {
    // Bound before anything can block, so the owner can always wake the
    // thread, also while it waits for the registration reply.
    zmq::socket_t shutdownSocket(*dispatcherContext_, zmq::socket_type::pair);
    SetLingerZero(shutdownSocket);
    shutdownSocket.bind(shutdownAddress_);
    ListenLoop(shutdownSocket, &registered);
  } catch (const zmq::error_t& error) {
    OSTREL_LOG_ZMQ_ERROR(error);
    // The endpoint must not outlive the thread that served it; a terminated
    // context has no dispatcher left to tell.
    if (registered && !IsContextTerminated(error)) {
      try {
        RegisterWithDispatcher(false, identity_, kDispatcherEndpoint, true);
      } catch (const zmq::error_t& again) {
        OSTREL_LOG_ZMQ_ERROR(again);
      }
    }
  }
  OSTREL_LOG(INFO) << "Exiting: " << name;
}

void CapabilityServicerAgent::ListenLoop(zmq::socket_t& shutdownSocket, bool* registered) {
  bool aborted = false;
  RegisterWithDispatcher(true, identity_, kDispatcherEndpoint, false, &shutdownSocket, &aborted);
  if (aborted) {
    OSTREL_LOG(INFO) << "Thread " << kListenFunction << " told to shutdown";
    return;
  }
  *registered = true;

  zmq::socket_t inbound(*dispatcherContext_, zmq::socket_type::pull);
  SetLingerZero(inbound);
  try {
    inbound.connect(inboundAddress_);
  } catch (const zmq::error_t& error) {
    OSTREL_LOG(INFO) << "ZMQ: Agent could not connect. Reason: " << error.what()
                     << ". Exiting thread function";
    *registered = false;  // the own endpoint stays registered, as the owner expects
    return;
  }

  zmq::message_t message;
  {
    std::lock_guard<std::mutex> guard(stateLock_);
    readyFlag_ = true;
  }
  readySignal_.notify_all();

  zmq::pollitem_t items[] = {{inbound.handle(), 0, ZMQ_POLLIN, 0},
                             {shutdownSocket.handle(), 0, ZMQ_POLLIN, 0}};
  for (;;) {
    zmq::poll(items, 2, std::chrono::milliseconds(-1));
    if (items[0].revents & ZMQ_POLLIN) {
      if (!inbound.recv(message, zmq::recv_flags::none)) {
        OSTREL_LOG(ERROR) << "Failed to receive message from socket: " << inboundAddress_;
        break;
      }
      const auto* bytes = static_cast<const uint8_t*>(message.data());
      try {
        ReportActivity(bytes, message.size());
      } catch (const char* text) {
        // A frame the note cannot be read from is still relayed unchanged.
        OSTREL_LOG(WARNING) << "No activity note for a message of " << message.size()
                            << " bytes: " << text;
      }
      Common::IOutOfProcCommunicator* communicator;
      {
        std::lock_guard<std::mutex> guard(stateLock_);
        communicator = communicator_.get();
      }
      if (communicator == nullptr || !communicator->SendData(bytes, message.size())) {
        OSTREL_LOG(ERROR) << kFailedToSend;
      }
    }
    if (items[1].revents & ZMQ_POLLIN) {
      zmq::message_t signal;
      (void)shutdownSocket.recv(signal, zmq::recv_flags::none);
      OSTREL_LOG(INFO) << "Thread " << kListenFunction << " told to shutdown";
      break;
    }
  }
  RegisterWithDispatcher(false, identity_, kDispatcherEndpoint, true);
  *registered = false;
}

// ---- Servicer to dispatcher ---------------------------------------------------

void CapabilityServicerAgent::onMessageReceived(Common::IOutOfProcCommunicator*, const void* data,
                                                size_t size) {
  if (size == 0) throw Cmf::kBufferTooSmall;
  const auto* bytes = static_cast<const uint8_t*>(data);
  switch (static_cast<Cmf::MessageType>(bytes[0])) {
    case Cmf::MessageType::EndpointRegistration:
      RelayEndpointRegistration(bytes, size);
      return;
    case Cmf::MessageType::RevokeRat:
      ReportActivity(bytes, size);
      OSTREL_LOG(INFO) << "RevokeRat message received";
      HandleRevokeRat(bytes, size);
      return;
    case Cmf::MessageType::CmfVersion:
      CheckCmfVersion(bytes, size);
      return;
    default:
      break;
  }
  ReportActivity(bytes, size);
  zmq::message_t message(data, size);
  (void)dispatcherSocket_->send(message, zmq::send_flags::none);
}

void CapabilityServicerAgent::onPipeDisconnected(Common::IOutOfProcCommunicator*) {
  OSTREL_LOG(INFO) << "Pipe disconnected";
  UnregisterRelayedEndpoints();
  onDisconnected_();
}

// ---- Handshake and control messages -------------------------------------------

void CapabilityServicerAgent::BuildCmfVersion(uint8_t* buffer, size_t size) {
  Cmf::BuildCmfVersion(buffer, size);
}

void CapabilityServicerAgent::SendCmfVersion() {
  try {
    uint8_t buffer[Cmf::kCmfVersionLength];
    BuildCmfVersion(buffer, sizeof buffer);
    (void)communicator_->SendData(buffer, sizeof buffer);
  } catch (...) {
    // A servicer that misses the version still gets its relay.
  }
}

void CapabilityServicerAgent::CheckCmfVersion(const uint8_t* data, size_t size) {
  try {
    uint8_t own[Cmf::kCmfVersionLength];
    BuildCmfVersion(own, sizeof own);
    const uint32_t ownPrime = Cmf::ReadCmfPrimeVersion(own, sizeof own);
    const std::string ownSecondary = Cmf::ReadCmfSecondaryVersion(own, sizeof own);
    const uint32_t theirPrime = Cmf::ReadCmfPrimeVersion(data, size);
    const std::string theirSecondary = Cmf::ReadCmfSecondaryVersion(data, size);
    const std::string ownPrimeText = Cmf::CmfPrimeVersionText(ownPrime);
    const std::string theirPrimeText = Printable(Cmf::CmfPrimeVersionText(theirPrime));
    const std::string ownSecondaryText = Printable(ownSecondary);
    const std::string theirSecondaryText = Printable(theirSecondary);
    OSTREL_LOG(INFO) << "version messages: ours: " << ownPrimeText << "/" << ownSecondaryText
                     << "theirs: " << theirPrimeText << "/" << theirSecondaryText;
    if (ownPrime != theirPrime) {
      OSTREL_LOG(ERROR) << "Prime CMF versions do not match. Own: " << ownPrimeText
                        << ", Other: " << theirPrimeText;
    }
    if (ownSecondary != theirSecondary) {
      OSTREL_LOG(ERROR) << "Secondary CMF versions do not match. Own: " << ownSecondaryText
                        << ", Other: " << theirSecondaryText;
    }
  } catch (const char*) {
    // Too short to compare: ignored, as a version message changes nothing.
  }
}

zmq::message_t CapabilityServicerAgent::RegisterWithDispatcher(
    bool doRegister, const std::string& source, const std::string& destination, bool capabilityFlag,
    zmq::socket_t* abort, bool* aborted) {
  const char* what = doRegister ? "Register" : "Unregister";
  OSTREL_LOG(INFO) << what << " source: " << Printable(source)
                   << " destination: " << Printable(destination);
  zmq::message_t request = Cmf::MakeEndpointRegistration(source, destination, doRegister, identity_,
                                                         capabilityFlag ? 1 : 0);
  zmq::socket_t socket(*dispatcherContext_, zmq::socket_type::req);
  SetLingerZero(socket);
  socket.connect(InprocAddress(kDispatcherRegisterEndpoint));
  (void)socket.send(request, zmq::send_flags::none);

  zmq::message_t reply;
  if (abort != nullptr) {
    zmq::pollitem_t items[] = {{socket.handle(), 0, ZMQ_POLLIN, 0},
                               {abort->handle(), 0, ZMQ_POLLIN, 0}};
    zmq::poll(items, 2, std::chrono::milliseconds(-1));
    if (!(items[0].revents & ZMQ_POLLIN)) {
      zmq::message_t signal;
      (void)abort->recv(signal, zmq::recv_flags::dontwait);
      *aborted = true;
      return reply;
    }
  }
  (void)socket.recv(reply, zmq::recv_flags::none);
  OSTREL_LOG(INFO) << what << " source: " << Printable(source) << " complete";
  return reply;
}

void CapabilityServicerAgent::RelayEndpointRegistration(const uint8_t* data, size_t size) {
  try {
    const std::string source = Cmf::ReadSource(data, size);
    const std::string destination = Cmf::ReadDestination(data, size);
    const bool doRegister = Cmf::ReadRegistrationRegister(data, size);
    if (doRegister && relayedEndpoints_.size() >= kMaxRelayedEndpoints) {
      OSTREL_LOG(ERROR) << "Refusing the registration of " << Printable(source)
                        << ": the servicer holds " << kMaxRelayedEndpoints
                        << " registrations already";
      return;
    }
    zmq::message_t reply = RegisterWithDispatcher(doRegister, source, destination, true);
    // Only what the dispatcher took is noted and remembered: a registration
    // it refused, or the withdrawal of a name this connection never
    // registered, must not make the activity monitor track or untrack (and
    // so forget the counts of) a capability that another endpoint serves.
    const bool relayed = std::find(relayedEndpoints_.begin(), relayedEndpoints_.end(), source) !=
                         relayedEndpoints_.end();
    const bool taken =
        doRegister ? Cmf::RegistrationReplyStatus(static_cast<const uint8_t*>(reply.data()),
                                                  reply.size()) ==
                         Cmf::kRegistrationStatusRegistered
                   : relayed;
    if (taken) ReportActivity(data, size);
    if (doRegister) {
      if (taken) relayedEndpoints_.push_back(source);
    } else {
      relayedEndpoints_.erase(
          std::remove(relayedEndpoints_.begin(), relayedEndpoints_.end(), source),
          relayedEndpoints_.end());
    }
    if (!communicator_->SendData(reply.data(), reply.size())) OSTREL_LOG(ERROR) << kFailedToSend;
  } catch (const zmq::error_t& error) {
    OSTREL_LOG_ZMQ_ERROR(error);
  }
}

void CapabilityServicerAgent::UnregisterRelayedEndpoints() {
  std::vector<std::string> names;
  names.swap(relayedEndpoints_);
  try {
    for (const std::string& name : names) {
      (void)RegisterWithDispatcher(false, name, kDispatcherEndpoint, true);
    }
  } catch (const zmq::error_t& error) {
    // Without a context (terminated) or a reachable dispatcher the rest
    // would fail the same way.
    OSTREL_LOG_ZMQ_ERROR(error);
  }
}

void CapabilityServicerAgent::HandleRevokeRat(const uint8_t* data, size_t size) {
  try {
    const std::string token = Cmf::ReadRevokeRatToken(data, size);
    if (token.size() < 10 || token.size() > 4096) {
      OSTREL_LOG(WARNING) << "Request to revoke rat contained suspect payload (RAT value too short "
                             "or exceeds 4kb)!";
    } else {
      OSTREL_LOG(INFO) << "Processing revoke rat message received on zmq socket";
    }
    std::shared_ptr<Common::RatManager> manager = Common::RatManager::GetInstance();
    if (!manager) return;
    if (manager->DeleteRat(std::string(token))) {
      OSTREL_LOG(INFO) << "Successfully revoked rat [" << token.size() << "]";
    } else {
      OSTREL_LOG(ERROR) << "Failed to revoke rat [" << token.size() << "]";
    }
  } catch (const zmq::error_t& error) {
    OSTREL_LOG_ZMQ_ERROR(error);
  }
}

void CapabilityServicerAgent::ReportActivity(const uint8_t* data, size_t size) {
  if (ActivityReportingOff()) return;
  if (size == 0) throw Cmf::kBufferTooSmall;
  const uint8_t type = data[0];
  const std::string destination = Cmf::ReadDestination(data, size);
  const std::string base = ActivityMonitor::ExtractBaseAddress(Cmf::ReadSource(data, size));

  uint16_t kind = 0;
  bool flag = false;
  switch (static_cast<Cmf::MessageType>(type)) {
    case Cmf::MessageType::HttpRequest:
      kind = 2;
      break;
    case Cmf::MessageType::WampSessionOpen:
      kind = 3;
      break;
    case Cmf::MessageType::EndpointRegistration: {
      const size_t addressLength = Cmf::ReadRegistrationSocketAddressLength(data, size);
      const size_t capabilityAt = Cmf::PayloadOffset(data, size) + 2 + addressLength;
      const bool hasFlag = capabilityAt < size;
      if (hasFlag && data[capabilityAt] > 1) throw Cmf::kInvalidState;
      if (hasFlag && data[capabilityAt] == 0) {
        kind = 0;
      } else {
        kind = 1;
        flag = Cmf::ReadRegistrationRegister(data, size);
      }
      break;
    }
    default:
      break;
  }
  zmq::message_t note = Cmf::MakeActivity(base, destination, kind, flag);

  std::lock_guard<std::mutex> guard(activityLock_);
  if (!initialized_ || !activitySocket_) return;
  // A monitor that falls behind loses notes rather than stalling the relay.
  (void)activitySocket_->send(note, zmq::send_flags::dontwait);
}

}  // namespace Corvane::Ostrel
