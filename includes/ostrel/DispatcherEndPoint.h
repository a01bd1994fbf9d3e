// DispatcherEndPoint<T> and CapabilityServicer<T>: turn a class T into an
// ICapabilityService that the host's message dispatcher routes frames to.
//
// The endpoint owns a text identity (T's, taken at Initialize), one PUSH
// socket to "inproc://dispatcher", the registration handshake for endpoint
// names and authentication addresses, a pool of one to ten listener threads,
// and the builders for answers. Each received frame is handed to T by type.
//
// What T supplies (static polymorphism; T derives from CapabilityServicer<T>
// and the members below must be accessible to DispatcherEndPoint<T>):
//   std::string GetIdentity();                       the socket name
//   <range of EndpointListEntry> GetEndpointList();  registered at Initialize
//   void HandleHttpRequest(zmq_msg_t* answer, zmq_msg_t* request);     type 2
//   void HandleTokenAuthRequest(zmq_msg_t* answer, zmq_msg_t* request); type 9
//   void HandleWamp(zmq_msg_t* answer, zmq_msg_t* message);       types 4, 5, 6
// (the handlers' results, if any, are ignored). `answer` is an empty message;
// a handler that answers fills it with BuildHttpResponse, BuildWampMessage or
// any builder that (re)initialises it (zmq_msg_init_size, or zmq_msg_move of
// a message of its own). The handlers run
// on up to ten listener threads at once and must be safe for that.
//
// Threads: Initialize, Finalize and the destructor on the host's thread;
// RegisterEndpoint, RegisterAuthenticationPath, SetThreadPoolSize and
// SendToDispatcher from any thread; ListenLoop on each listener thread.
// Lock order: stopMutex before sendMutex; listenerThreadsMutex before
// registrationMutex; registrationMutex is never held while stopMutex or
// sendMutex is taken. No ZeroMQ socket is used by two threads:
// each listener owns its two sockets, each registration call a temporary
// one, and dispatcherSocket is used only under sendMutex.
//
// Stopping. Listeners end on a ZeroMQ error, normally ETERM when the host
// terminates the shared context; the first one to end runs OnStop() and
// closes dispatcherSocket. A listener that still waits for the first
// confirmed registration waits inside a ZeroMQ receive, so context
// termination ends it too. Finalize and the destructor, when the context is
// still alive, tell every listener to stop through its private control
// address and then join them, so neither blocks.
//
// T's destructor runs before this one; when T's handlers use T's own members
// and Finalize may not have run, T's destructor calls StopListeners() first.
//
// Log source "includes\DispatcherEndPoint".
#pragma once

#include <zmq.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>
#include <zmq.hpp>

#include <ostrel/CmfFrame.h>
#include <ostrel/CmfMessages.h>
#include <ostrel/EndpointNames.h>
#include <ostrel/ICapabilityService.h>
#include <ostrel/OstrelLog.h>
#include <ostrel/ThreadAnnotations.h>
#include <ostrel/ZmqHelpers.h>

namespace Corvane::Ostrel::Capabilities {

// One entry of T's GetEndpointList(): an endpoint name registered under the
// endpoint's identity and, when authenticationAddress is not empty, an
// authentication path for it.
struct EndpointListEntry {
  std::string name;
  std::string authenticationAddress;
  uint8_t capabilityFlag = 1;
};

namespace EndPointDetail {

constexpr char kLogSource[] = "includes\\DispatcherEndPoint";
constexpr int kRegistrationTimeoutMs = 5000;
constexpr int kDispatcherSocketLingerMs = 1;
constexpr unsigned kMaxListeners = 10;

inline void SetLinger(zmq::socket_t& socket, int milliseconds) {
  socket.set(zmq::sockopt::linger, milliseconds);
}

// Initialises `out` to `length` bytes and fills it with `build`; when the
// codec refuses, `out` is left an empty message and the text propagates.
template <typename Build>
zmq_msg_t* BuildInto(zmq_msg_t* out, size_t length, Build&& build) {
  if (zmq_msg_init_size(out, length) != 0) throw zmq::error_t();
  try {
    build(static_cast<uint8_t*>(zmq_msg_data(out)), length);
  } catch (...) {
    zmq_msg_close(out);
    zmq_msg_init(out);
    throw;
  }
  return out;
}

}  // namespace EndPointDetail

template <typename T>
class DispatcherEndPoint : public ICapabilityService {
 public:
  DispatcherEndPoint() = default;
  DispatcherEndPoint(const DispatcherEndPoint&) = delete;
  DispatcherEndPoint& operator=(const DispatcherEndPoint&) = delete;

  // Slot 0. Registers T's endpoint list, connects dispatcherSocket and starts
  // the first listener. Returns 0; a ZeroMQ failure while connecting or
  // starting throws zmq::error_t.
  int Initialize(const std::shared_ptr<zmq::context_t>& ctx) override;

  // Slot 1. Tells the listeners to stop (they may already have ended on
  // ETERM) and joins them. Called from a listener thread it joins the others
  // and throws std::system_error (resource deadlock) for its own thread.
  int Finalize() override;

  // Slot 2. Always kPluginInterfaceVersion, whatever the argument.
  unsigned int GetInterfaceVersion(unsigned int /*version*/) override {
    return static_cast<unsigned int>(kPluginInterfaceVersion);
  }

  // Slot 3. The join step of Finalize, then dispatcherSocket closed, then
  // the context released.
  ~DispatcherEndPoint() override;

  // Slot 4. Grows the pool towards n listeners, at most 10; it never
  // shrinks. Returns the pool size afterwards, once each new listener holds
  // its sockets. After a stop was requested no listener is added.
  virtual unsigned SetThreadPoolSize(unsigned n);

  // Slot 5. Run once, on the first listener that ends on a ZeroMQ error,
  // before dispatcherSocket is closed. Empty here.
  virtual void OnStop() {}

  // Slot 6. Initialises `out` with zmq_msg_init_size to the exact length
  // and fills it as an HttpResponse. `out` must be uninitialised or an
  // empty message. Throws zmq::error_t when the allocation fails and the
  // codec's const char* texts (headers of 65536 bytes or more).
  virtual zmq_msg_t* BuildHttpResponse(zmq_msg_t* out, const std::string& source,
                                       const std::string& destination, const std::string& headers,
                                       const std::string& body, uint16_t status,
                                       uint32_t requestId);

  // Slot 7. As BuildHttpResponse, for a WampMessage.
  virtual zmq_msg_t* BuildWampMessage(zmq_msg_t* out, const std::string& source,
                                      const std::string& destination, const std::string& data,
                                      uint64_t sessionId);

  // Slot 8. Body of each listener thread; `address` is the identity.
  virtual void ListenLoop(std::string address);

  // Registers (doRegister) or unregisters endpointName under socketAddress
  // with the dispatcher and waits up to 5 s for its reply. True when the
  // dispatcher confirmed (status 3 to a registration, 4 to an
  // unregistration); registrationCount then changes by one. ZeroMQ errors
  // and the time-out are logged and give false; codec errors (a malformed
  // reply, an address the frame cannot hold) propagate as const char*.
  bool RegisterEndpoint(bool doRegister, const std::string& endpointName,
                        const std::string& socketAddress, uint8_t capabilityFlag);

  // Sends AuthPathRegister (doRegister) or AuthPathUnregister for
  // capability to "resourceaccesstoken"; no answer is awaited. True when
  // sent; ZeroMQ errors are logged and give false; codec errors propagate.
  bool RegisterAuthenticationPath(const std::string& capability,
                                  const std::string& authenticationAddress, bool doRegister);

  // Sends one frame on dispatcherSocket under sendMutex, for messages that
  // answer no received one. False, without touching the socket, once a
  // stopping listener closed it (or before Initialize). EAGAIN counts as
  // sent; any other ZeroMQ failure throws zmq::error_t. On success the
  // message's content has moved to ZeroMQ; the caller still closes it.
  bool SendToDispatcher(zmq_msg_t* message);
  bool SendToDispatcher(zmq::message_t& message) { return SendToDispatcher(message.handle()); }

  // Requests every listener to stop and joins them: the join step of
  // Finalize and of the destructor. T's destructor may call it first.
  void StopListeners();

  // Observers, for T and for tests.
  int RegistrationCount() const {
    Ostrel::MutexLock lock(registrationMutex);
    return registrationCount;
  }
  bool IsStopped() const {
    Ostrel::MutexLock lock(stopMutex);
    return stopped;
  }
  // Listeners that have connected to the identity and are receiving.
  unsigned ServingListeners() const {
    Ostrel::MutexLock lock(registrationMutex);
    return servingListeners;
  }
  // Waits until at least n listeners serve, or timeout; true when they do.
  bool WaitForServingListeners(unsigned n, std::chrono::milliseconds timeout) const {
    Ostrel::MutexLock lock(registrationMutex);
    return registrationChanged.WaitFor(
        lock, timeout, [&]() OSTREL_REQUIRES(registrationMutex) { return servingListeners >= n; });
  }

 protected:
  const std::string& Identity() const { return identity; }
  const std::shared_ptr<zmq::context_t>& Context() const { return context; }

 private:
  // A listener's private control address, known to signallers while the
  // listener lives. `waiting` is true until it connected to the identity.
  struct ListenerControl {
    std::string address;
    bool waiting = true;
  };

  void StartListener() OSTREL_REQUIRES(listenerThreadsMutex);
  int Dispatch(zmq_msg_t* message, zmq::socket_t& replySocket);
  void HandleListenerFailure(const zmq::error_t& error);
  // Wakes the listeners whose entries match.
  void SignalListeners(bool onlyWaiting) OSTREL_REQUIRES(registrationMutex);
  void JoinListeners();

  // Members in their documented order.
  std::string identity;
  std::vector<std::thread> listenerThreads OSTREL_GUARDED_BY(listenerThreadsMutex);
  mutable Ostrel::Mutex stopMutex OSTREL_ACQUIRED_BEFORE(sendMutex);
  bool stopped OSTREL_GUARDED_BY(stopMutex) = false;
  mutable Ostrel::Mutex registrationMutex;
  int registrationCount OSTREL_GUARDED_BY(registrationMutex) = 0;
  mutable Ostrel::CondVar registrationChanged;
  std::shared_ptr<zmq::context_t> context;
  Ostrel::Mutex sendMutex;
  // May be empty.
  std::unique_ptr<zmq::socket_t> dispatcherSocket OSTREL_GUARDED_BY(sendMutex);

  // Implementation members.
  // Never taken by a listener.
  Ostrel::Mutex listenerThreadsMutex OSTREL_ACQUIRED_BEFORE(registrationMutex);
  std::atomic<bool> stopRequested{false};
  unsigned nextListenerSerial OSTREL_GUARDED_BY(registrationMutex) = 0;
  unsigned listenersLaunched OSTREL_GUARDED_BY(registrationMutex) = 0;
  unsigned listenersReady OSTREL_GUARDED_BY(registrationMutex) = 0;
  unsigned servingListeners OSTREL_GUARDED_BY(registrationMutex) = 0;
  std::map<unsigned, ListenerControl> listenerControls OSTREL_GUARDED_BY(registrationMutex);
};

// The class T derives from; it adds nothing to the endpoint.
template <typename T>
class CapabilityServicer : public DispatcherEndPoint<T> {};

// ---------------------------------------------------------------------------
// Implementation

template <typename T>
int DispatcherEndPoint<T>::Initialize(const std::shared_ptr<zmq::context_t>& ctx) {
  {
    Ostrel::MutexLock lock(stopMutex);
    stopped = false;
  }
  {
    Ostrel::MutexLock lock(registrationMutex);
    registrationCount = 0;
  }
  stopRequested = false;
  context = ctx;

  T& self = static_cast<T&>(*this);
  identity = self.GetIdentity();
  for (const auto& entry : self.GetEndpointList()) {
    RegisterEndpoint(true, entry.name, identity, entry.capabilityFlag);
    if (!entry.authenticationAddress.empty()) {
      RegisterAuthenticationPath(entry.name, entry.authenticationAddress, true);
    }
  }
  OSTREL_LOG_AS(EndPointDetail::kLogSource, INFO)
      << "Done registering endpoints and authentication paths";

  {
    auto socket = std::make_unique<zmq::socket_t>(*context, zmq::socket_type::push);
    EndPointDetail::SetLinger(*socket, EndPointDetail::kDispatcherSocketLingerMs);
    socket->connect(InprocAddress(kDispatcherEndpoint));
    Ostrel::MutexLock lock(sendMutex);
    dispatcherSocket = std::move(socket);  // closes a previous one
  }

  Ostrel::MutexLock lock(listenerThreadsMutex);
  StartListener();
  return 0;
}

template <typename T>
void DispatcherEndPoint<T>::StartListener() {
  listenerThreads.emplace_back(&DispatcherEndPoint::ListenLoop, this, identity);
  // Returns only once the new listener holds its sockets (or has failed to
  // make them). A context terminated after that waits for those sockets and
  // ends the listener with ETERM; a listener still to make its sockets
  // could instead reach a context that termination has already released.
  Ostrel::MutexLock lock(registrationMutex);
  const unsigned launched = ++listenersLaunched;
  registrationChanged.Wait(
      lock, [&]() OSTREL_REQUIRES(registrationMutex) { return listenersReady >= launched; });
}

template <typename T>
unsigned DispatcherEndPoint<T>::SetThreadPoolSize(unsigned n) {
  Ostrel::MutexLock lock(listenerThreadsMutex);
  while (!stopRequested && listenerThreads.size() < n &&
         listenerThreads.size() < EndPointDetail::kMaxListeners) {
    StartListener();
  }
  return static_cast<unsigned>(listenerThreads.size());
}

template <typename T>
void DispatcherEndPoint<T>::ListenLoop(std::string address) {
  unsigned serial = 0;
  bool controlKnown = false;
  bool serving = false;
  bool ready = false;
  // Tells StartListener that this listener's sockets exist (or never will).
  auto reportReady = [&] {
    if (ready) return;
    ready = true;
    Ostrel::MutexLock lock(registrationMutex);
    ++listenersReady;
    registrationChanged.NotifyAll();
  };
  // The two sockets outlive the error handling below: they are closed only
  // after the failure is logged and the first failing listener has run
  // OnStop, so a completed context termination means every listener has
  // done both.
  std::optional<zmq::socket_t> replySocketHolder;
  std::optional<zmq::socket_t> receiveSocketHolder;
  try {
    zmq::socket_t& replySocket = replySocketHolder.emplace(*context, zmq::socket_type::push);
    EndPointDetail::SetLinger(replySocket, 0);
    replySocket.connect(InprocAddress(kDispatcherEndpoint));

    // The receive socket exists from the start, bound to a private control
    // address, so the wait for the first registration happens inside a
    // ZeroMQ receive: context termination ends it with ETERM, and a
    // registration or a stop request arrives as an empty control message.
    zmq::socket_t& receiveSocket = receiveSocketHolder.emplace(*context, zmq::socket_type::pull);
    EndPointDetail::SetLinger(receiveSocket, 0);
    std::string controlAddress;
    {
      Ostrel::MutexLock lock(registrationMutex);
      serial = nextListenerSerial++;
    }
    controlAddress = PrivateInprocAddress(address, this, "-listener-" + std::to_string(serial));
    receiveSocket.bind(controlAddress);

    // The count is read and `waiting` cleared under the same lock that
    // signallers hold, so wake-ups reach only waiting listeners.
    auto checkRegistered = [&] {
      Ostrel::MutexLock lock(registrationMutex);
      const bool registered = registrationCount >= 1;
      if (registered) listenerControls[serial].waiting = false;
      return registered;
    };
    {
      Ostrel::MutexLock lock(registrationMutex);
      listenerControls[serial] = ListenerControl{controlAddress, true};
      controlKnown = true;
    }
    reportReady();
    bool registered = checkRegistered();
    while (!registered && !stopRequested) {
      zmq::message_t control;
      (void)receiveSocket.recv(control);  // a wake-up, or ETERM thrown
      registered = checkRegistered();
    }
    // Wake-ups that were already queued when the wait ended are not
    // frames: drop them before the dispatcher's messages can arrive.
    for (zmq::message_t stale; receiveSocket.recv(stale, zmq::recv_flags::dontwait);) {
    }

    if (!stopRequested) {
      receiveSocket.connect(InprocAddress(address));
      {
        Ostrel::MutexLock lock(registrationMutex);
        ++servingListeners;
        serving = true;
        registrationChanged.NotifyAll();
      }
      while (!stopRequested) {
        zmq_msg_t message;
        if (zmq_msg_init(&message) != 0) throw zmq::error_t();
        const int received = zmq_msg_recv(&message, receiveSocket.handle(), 0);
        if (received < 0) {
          const int error = zmq_errno();
          zmq_msg_close(&message);
          if (error == EAGAIN) continue;
          throw zmq::error_t(error);
        }
        // An empty message is a control message when a stop is requested;
        // otherwise it is a malformed frame, refused by Dispatch.
        if (received == 0 && stopRequested) {
          zmq_msg_close(&message);
          break;
        }
        try {
          Dispatch(&message, replySocket);
        } catch (...) {
          zmq_msg_close(&message);
          throw;
        }
        zmq_msg_close(&message);
      }
    }
  } catch (const zmq::error_t& error) {
    OSTREL_LOG_ZMQ_ERROR_AS(EndPointDetail::kLogSource, error);
    HandleListenerFailure(error);
  }
  reportReady();
  if (controlKnown) {
    Ostrel::MutexLock lock(registrationMutex);
    listenerControls.erase(serial);
    if (serving) --servingListeners;
  }
  receiveSocketHolder.reset();
  replySocketHolder.reset();
}

template <typename T>
void DispatcherEndPoint<T>::HandleListenerFailure(const zmq::error_t&) {
  Ostrel::MutexLock stopLock(stopMutex);
  if (stopped) return;
  OnStop();
  stopped = true;
  Ostrel::MutexLock sendLock(sendMutex);
  dispatcherSocket.reset();
}

template <typename T>
int DispatcherEndPoint<T>::Dispatch(zmq_msg_t* message, zmq::socket_t& replySocket) {
  zmq_msg_t answer;
  if (zmq_msg_init(&answer) != 0) throw zmq::error_t();
  struct AnswerCloser {
    zmq_msg_t* msg;
    ~AnswerCloser() { zmq_msg_close(msg); }
  } closer{&answer};

  T& self = static_cast<T&>(*this);
  const auto* data = static_cast<const uint8_t*>(zmq_msg_data(message));
  const size_t size = zmq_msg_size(message);
  try {
    const Cmf::MessageType type = Cmf::ReadType(data, size);
    // The addresses are read so that a frame whose header overruns the
    // message is refused before any handler sees it.
    (void)Cmf::ReadDestination(data, size);
    (void)Cmf::ReadSource(data, size);
    switch (type) {
      case Cmf::MessageType::HttpRequest:
        self.HandleHttpRequest(&answer, message);
        break;
      case Cmf::MessageType::WampMessage:
      case Cmf::MessageType::WampSessionOpen:
      case Cmf::MessageType::WampSessionClose:
        self.HandleWamp(&answer, message);
        break;
      case Cmf::MessageType::TokenAuthRequest:
        self.HandleTokenAuthRequest(&answer, message);
        break;
      default:
        return -1;
    }
  } catch (const char* text) {
    OSTREL_LOG_AS(EndPointDetail::kLogSource, ERROR)
        << "Dropping a received message that could not be parsed: " << text;
    return -1;
  } catch (const zmq::error_t&) {
    throw;
  } catch (const std::exception& error) {
    OSTREL_LOG_AS(EndPointDetail::kLogSource, ERROR)
        << "Dropping a received message whose handler failed: " << error.what();
    return -1;
  }

  if (zmq_msg_size(&answer) != 0) {
    if (zmq_msg_send(&answer, replySocket.handle(), 0) < 0 && zmq_errno() != EAGAIN) {
      throw zmq::error_t();
    }
  }
  return 0;
}

template <typename T>
bool DispatcherEndPoint<T>::RegisterEndpoint(bool doRegister, const std::string& endpointName,
                                             const std::string& socketAddress,
                                             uint8_t capabilityFlag) {
  if (!context) {
    OSTREL_LOG_AS(EndPointDetail::kLogSource, ERROR)
        << "Endpoint registration requested before Initialize";
    return false;
  }
  zmq::message_t request = Cmf::MakeEndpointRegistration(endpointName, kDispatcherEndpoint,
                                                         doRegister, socketAddress, capabilityFlag);
  try {
    zmq::socket_t socket(*context, zmq::socket_type::req);
    EndPointDetail::SetLinger(socket, 0);
    socket.connect(InprocAddress(kDispatcherRegisterEndpoint));
    (void)socket.send(request, zmq::send_flags::none);
    socket.set(zmq::sockopt::rcvtimeo, EndPointDetail::kRegistrationTimeoutMs);
    zmq::message_t reply;
    if (!socket.recv(reply)) {
      OSTREL_LOG_AS(EndPointDetail::kLogSource, ERROR)
          << "Timeout out after 5 seconds waiting for register/unregister response";
      return false;
    }
    const auto* data = static_cast<const uint8_t*>(reply.data());
    const size_t size = reply.size();
    if (Cmf::ReadType(data, size) != Cmf::MessageType::RegistrationReply) {
      return false;
    }
    const uint32_t status = Cmf::ReadRegistrationStatus(data, size);
    const uint32_t expected =
        doRegister ? Cmf::kRegistrationStatusRegistered : Cmf::kRegistrationStatusUnregistered;
    if (status != expected) return false;
  } catch (const zmq::error_t& error) {
    OSTREL_LOG_ZMQ_ERROR_AS(EndPointDetail::kLogSource, error);
    return false;
  }

  Ostrel::MutexLock lock(registrationMutex);
  registrationCount += doRegister ? 1 : -1;
  registrationChanged.NotifyAll();
  if (registrationCount >= 1) SignalListeners(true);
  return true;
}

template <typename T>
bool DispatcherEndPoint<T>::RegisterAuthenticationPath(const std::string& capability,
                                                       const std::string& authenticationAddress,
                                                       bool doRegister) {
  if (!context) {
    OSTREL_LOG_AS(EndPointDetail::kLogSource, ERROR)
        << "Authentication path registration requested before Initialize";
    return false;
  }
  zmq::message_t message = Cmf::MakeAuthPath(capability, kResourceAccessTokenEndpoint, capability,
                                             authenticationAddress, doRegister);
  try {
    (void)SendOnce(*context, InprocAddress(kDispatcherEndpoint), message);
    return true;
  } catch (const zmq::error_t& error) {
    OSTREL_LOG_ZMQ_ERROR_AS(EndPointDetail::kLogSource, error);
    OSTREL_LOG_AS(EndPointDetail::kLogSource, INFO)
        << " when trying to register the authentication address: " << authenticationAddress
        << ", for the capabilty: " << capability;
    return false;
  }
}

template <typename T>
bool DispatcherEndPoint<T>::SendToDispatcher(zmq_msg_t* message) {
  Ostrel::MutexLock lock(sendMutex);
  if (!dispatcherSocket) return false;
  if (zmq_msg_send(message, dispatcherSocket->handle(), 0) < 0 && zmq_errno() != EAGAIN) {
    throw zmq::error_t();
  }
  return true;
}

template <typename T>
zmq_msg_t* DispatcherEndPoint<T>::BuildHttpResponse(zmq_msg_t* out, const std::string& source,
                                                    const std::string& destination,
                                                    const std::string& headers,
                                                    const std::string& body, uint16_t status,
                                                    uint32_t requestId) {
  return EndPointDetail::BuildInto(out, Cmf::HttpResponseLength(source, destination, headers, body),
                                   [&](uint8_t* buffer, size_t length) {
                                     Cmf::BuildHttpResponse(buffer, length, source, destination,
                                                            requestId, status, headers, body);
                                   });
}

template <typename T>
zmq_msg_t* DispatcherEndPoint<T>::BuildWampMessage(zmq_msg_t* out, const std::string& source,
                                                   const std::string& destination,
                                                   const std::string& data, uint64_t sessionId) {
  return EndPointDetail::BuildInto(
      out, Cmf::WampMessageLength(source, destination, data), [&](uint8_t* buffer, size_t length) {
        Cmf::BuildWampMessage(buffer, length, source, destination, sessionId, data);
      });
}

template <typename T>
void DispatcherEndPoint<T>::SignalListeners(bool onlyWaiting) {
  if (!context) return;
  for (const auto& [serial, control] : listenerControls) {
    if (onlyWaiting && !control.waiting) continue;
    try {
      // A temporary socket per listener: created, used and closed here.
      zmq::message_t wakeUp;
      (void)SendOnce(*context, control.address, wakeUp, zmq::send_flags::dontwait);
    } catch (const zmq::error_t&) {
      // The context is terminating or gone: the listeners end on ETERM.
    }
  }
}

template <typename T>
void DispatcherEndPoint<T>::StopListeners() {
  stopRequested = true;
  {
    Ostrel::MutexLock lock(registrationMutex);
    SignalListeners(false);
  }
  JoinListeners();
}

template <typename T>
void DispatcherEndPoint<T>::JoinListeners() {
  std::vector<std::thread> threads;
  {
    Ostrel::MutexLock lock(listenerThreadsMutex);
    threads.swap(listenerThreads);
  }
  bool joinedSelf = false;
  for (auto& thread : threads) {
    if (!thread.joinable()) continue;
    if (thread.get_id() == std::this_thread::get_id()) {
      // A thread cannot join itself; it ends when its listener loop sees
      // the stop request after the current handler returns.
      thread.detach();
      joinedSelf = true;
      continue;
    }
    thread.join();
  }
  if (joinedSelf) {
    throw std::system_error(std::make_error_code(std::errc::resource_deadlock_would_occur),
                            "Finalize called from a listener thread");
  }
}

template <typename T>
int DispatcherEndPoint<T>::Finalize() {
  StopListeners();
  return 0;
}

template <typename T>
DispatcherEndPoint<T>::~DispatcherEndPoint() {
  try {
    StopListeners();
  } catch (const std::system_error&) {
    // Destroyed from one of its own listeners: already detached above.
  }
  {
    Ostrel::MutexLock lock(sendMutex);
    dispatcherSocket.reset();
  }
  context.reset();
}

}  // namespace Corvane::Ostrel::Capabilities
