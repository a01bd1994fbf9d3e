// The reference message dispatcher: routes frames between requesters and the
// capability endpoints of one shared ZeroMQ context.
//
// It binds, on one thread of its own:
//   "inproc://dispatcher"           PULL: frames from endpoints and agents
//   "inproc://dispatcher-register"  REP: EndpointRegistration in,
//                                   RegistrationReply out
//   "inproc://dispatcher-client"    ROUTER: requesters (DispatcherClient), each
//                                   known by its routing id, which is also
//                                   the source name of its frames
// and, for every socket address that a registration names, a PUSH socket at
// "inproc://" + that address, bound before the registration is confirmed.
//
// An address that registered its own text as a name with capability flag 0
// is a servicer agent's. A name stays with the address that registered it:
// a registration of it under another address is refused (status 4, a
// WARNING naming both addresses) when either address is an agent's, and an
// unregistration from another address changes nothing (status 4 too). Only
// an in-process endpoint may take a name from another in-process endpoint
// (with a WARNING): a finalized endpoint keeps its names, and a plugin
// loaded again must get them back. Once no name is registered under an
// agent's address any more (an agent unregisters its own identity last),
// its PUSH socket is closed and forgotten, so a host whose servicers keep
// reconnecting does not run out of sockets. The sockets of other addresses
// (in-process endpoints, whose listeners connect once and stay connected
// while their names come and go) stay bound.
//
// Routing, by the frame's destination name: a registered name goes to the
// PUSH of its socket address (one of the PULL sockets connected there gets
// it); otherwise a requester of that name gets it. AuthPathRegister and
// AuthPathUnregister for "resourceaccesstoken" update the authentication
// addresses; RevokeRat for "cs_agent" is handed to RatManager::DeleteRat.
// A request (HttpRequest, TokenAuthRequest) for a name that nobody
// registered is answered at once with status 404 and an ErrorResponse body
// (reason "not found"); a WAMP session opening or message for such a name
// is answered with a WampSessionClose (reason 2, server closed). A request
// that cannot be handed on within kDeliveryTimeout (no listener connected,
// or the endpoint's queue full) is answered with 503 (reason
// "unavailable"). Malformed frames are dropped with a WARNING line.
//
// A requester in this process may also take the routing step itself:
// TrySendDirect() hands a request for a registered name straight to the PUSH
// socket of its address (under that socket's lock), which saves the
// dispatcher's thread a wake-up per request. The answer still comes back on
// "inproc://dispatcher" and through the requester's ROUTER connection.
//
// What requesters read (names, addresses, authentication addresses) is one
// immutable snapshot, replaced as a whole on the dispatcher's thread after
// each change; readers take a reference to it and never copy tables.
//
// The dispatcher ends when the context is terminated (ETERM) or on Stop(),
// closing every socket it made (also the PUSH sockets requesters send on
// directly), so the host's context termination completes.
//
// Threads: the constructor, Stop() and the destructor on the owner's thread;
// the observers (Registrations, AuthenticationAddress, CurrentSnapshot) and
// TrySendDirect from any thread; the registration observer and the frame
// sink are called on the dispatcher's thread. An outlet's lock, stateMutex_
// and snapshotMutex_ are never held together.
//
// Log source "ReferenceDispatcher".
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>
#include <zmq.hpp>

namespace Corvane::Ostrel::Host {

// Where requesters connect; a constant of the reference dispatcher only.
constexpr const char* kDispatcherClientEndpoint = "dispatcher-client";

// One registered endpoint name.
struct Registration {
  std::string name;
  std::string socketAddress;
  uint8_t capabilityFlag = 0;
  std::string authenticationAddress;  // empty when none was registered
  // The socket address is a servicer agent's (it registered its own text
  // with capability flag 0): the agent notes the name's traffic itself.
  bool servedByAgent = false;
};

class ReferenceDispatcher {
 public:
  struct Outlet;  // one bound PUSH socket and the frames held for it
  // The dispatcher's routing state at one moment; never changed once
  // published.
  struct Snapshot {
    std::vector<Registration> registrations;                   // ordered by name
    std::map<std::string, std::shared_ptr<Outlet>> outlets;   // by registered name
    std::map<std::string, std::string> authAddresses;         // by capability
  };

  // How long a frame for a registered name may wait for its endpoint.
  static constexpr std::chrono::milliseconds kDeliveryTimeout{5000};

  // Called on the dispatcher's thread after each confirmed registration
  // (registered true) or unregistration (false), before its reply is sent.
  // It must not block: registrations wait for it.
  using RegistrationObserver = std::function<void(const Registration&, bool registered)>;

  // A name whose frames the dispatcher hands to a function instead of a
  // requester socket: a requester in this process that waits for no socket
  // (ReferenceDispatcherLink's asynchronous calls). Both functions run on
  // the dispatcher's thread and must not block.
  struct FrameSink {
    std::string name;                                    // empty: no sink
    std::function<void(zmq::message_t& frame)> deliver;  // each frame for `name`
    std::function<void()> ended;                         // once, when the dispatcher ends
  };

  // Binds the dispatcher's endpoints in `context` and starts its thread.
  // Returns once they are bound; a ZeroMQ failure (an address already
  // bound, a terminated context) throws zmq::error_t.
  explicit ReferenceDispatcher(std::shared_ptr<zmq::context_t> context,
                               std::chrono::milliseconds deliveryTimeout = kDeliveryTimeout,
                               FrameSink sink = {});
  ReferenceDispatcher(const ReferenceDispatcher&) = delete;
  ReferenceDispatcher& operator=(const ReferenceDispatcher&) = delete;
  // Stop(), then the thread is joined.
  ~ReferenceDispatcher();

  // Ends the dispatcher's thread and closes its sockets; does nothing when
  // it has ended already (on ETERM). Returns once the thread has ended.
  void Stop();

  // True until the dispatcher has stopped serving; false before its sockets
  // close, so a completed context termination implies false.
  bool Running() const;

  // The routing state now. Never null; the dispatcher replaces it, never
  // changes it.
  std::shared_ptr<const Snapshot> CurrentSnapshot() const;
  // The names registered now, ordered by name.
  std::vector<Registration> Registrations() const;
  // The authentication address registered for `capability`, if any.
  std::optional<std::string> AuthenticationAddress(const std::string& capability) const;

  // Sends `frame`, a request for `destination`, on the PUSH socket of the
  // destination's address when the name is registered, no frame is held
  // for that socket and a listener can take it now. Returns false, with the
  // frame untouched, otherwise: the caller then sends it through the
  // dispatcher ("inproc://dispatcher-client" or "inproc://dispatcher"),
  // which holds or answers it. Any thread.
  // Throws zmq::error_t (ETERM once the context is terminated).
  bool TrySendDirect(const std::string& destination, zmq::message_t& frame);

  // The number of socket addresses with a bound PUSH socket now (for
  // observing that agents' sockets are released). Any thread.
  size_t OutletCount() const;

  // Replaces the registration observer; an empty function removes it.
  void SetRegistrationObserver(RegistrationObserver observer);

  // A counter that grows with every change the dispatcher makes on behalf
  // of a frame: a registration or unregistration, an authentication
  // address recorded or forgotten, a token revocation handed on.
  uint64_t StateVersion() const;
  // Waits until StateVersion() exceeds `seen` or `timeout` passes; true
  // when it does.
  bool WaitForStateChange(uint64_t seen, std::chrono::milliseconds timeout) const;

 private:
  class Loop;  // the dispatcher thread's state and sockets

  // Marks one change for StateVersion(); REQUIRES stateMutex_ held.
  void ChangedLocked();
  // Replaces the snapshot; the dispatcher's thread only.
  void Publish(std::shared_ptr<const Snapshot> snapshot);

  std::shared_ptr<zmq::context_t> context_;
  std::chrono::milliseconds deliveryTimeout_;
  const FrameSink sink_;  // set at construction; read on the dispatcher's thread
  // Set by Stop(); an empty frame on "inproc://dispatcher" wakes the
  // thread to look at it.
  std::atomic<bool> stopRequested_{false};

  mutable std::mutex snapshotMutex_;  // guards snapshot_ (the pointer only)
  std::shared_ptr<const Snapshot> snapshot_;

  mutable std::mutex stateMutex_;
  RegistrationObserver observer_;                          // guarded by stateMutex_
  bool running_ = false;                                   // guarded by stateMutex_
  uint64_t stateVersion_ = 0;                              // guarded by stateMutex_
  size_t outletCount_ = 0;                                 // guarded by stateMutex_
  mutable std::condition_variable stateChanged_;

  std::mutex stopMutex_;  // serialises Stop()
  std::thread thread_;

  friend class Loop;
};

}  // namespace Corvane::Ostrel::Host
