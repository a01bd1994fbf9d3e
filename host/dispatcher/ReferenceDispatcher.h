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
// The name space has owners. A name and every path below it ("a/b" and
// "a/b/c" lie below "a"; "ab" does not) belong to the socket address that
// registered it. An address that registered its own text as a name with
// capability flag 0 is a servicer agent's. A registration is read whole and
// checked before anything changes; it is refused (status 4, nothing
// changed, a WARNING that names both addresses where there are two) when:
//   - the frame's register byte or capability flag is neither 0 nor 1;
//   - the name is not 1 to 256 bytes of printable ASCII without spaces in
//     '/'-separated segments, none empty, "." or "..";
//   - the name is reserved: the dispatcher's own endpoint names,
//     "activityMonitor", "CsDisconnectMonitor", "cs_agent",
//     "resourceaccesstoken", "pluginmanager_cswrapper", the frame sink's
//     name and the names the owner reserves (each with the paths above and
//     below it), every requester name seen on "inproc://dispatcher-client",
//     and every socket address but the registrant's own (which only an
//     agent's identity, flag 0, may name);
//   - the name is, contains or lies inside a name of another address, or is
//     the authentication address of another address's capability, and the
//     registrant or that holder is an agent. Between two in-process
//     endpoints (code of the host) the later registration takes an equal
//     name with a WARNING (a finalized endpoint keeps its names, and a
//     plugin loaded again must get them back), and their names may nest;
//   - the address holds the most names one address may hold already;
//   - the address is an agent's that has ended.
// An unregistration from another address than the holder's changes nothing
// (status 4 too). When an agent unregisters its own identity it has ended:
// the dispatcher withdraws every name left under its address, with their
// authentication addresses, and closes its PUSH socket, so a host whose
// servicers keep reconnecting does not run out of sockets and no name stays
// bound to an agent that is gone. The sockets of other addresses (in-process
// endpoints, whose listeners connect once and stay connected while their
// names come and go) stay bound.
//
// Routing, by the frame's destination name: a registered name goes to the
// PUSH of its socket address (one of the PULL sockets connected there gets
// it); otherwise a requester of that name gets it. AuthPathRegister and
// AuthPathUnregister for "resourceaccesstoken" update the authentication
// addresses when the frame's source, the capability and (to register) the
// authentication address are all names of one socket address: a holder
// points only its own capability at only its own endpoint. RevokeRat for
// "cs_agent" is handed to RatManager::DeleteRat.
// A request (HttpRequest, TokenAuthRequest) for a name that nobody
// registered is answered at once with status 404 and an ErrorResponse body
// (reason "not found"); a WAMP session opening or message for such a name
// is answered with a WampSessionClose (reason 2, server closed). A request
// that cannot be handed on within kDeliveryTimeout (no listener connected,
// or the endpoint's queue full), or past the bytes held for one address, is
// answered with 503 (reason "unavailable").
//
// Frames that go nowhere (no endpoint or requester of that name, a
// requester not reading, a request answered 404 or 503), malformed frames,
// refused authentication paths, refused registrations and unregistrations
// are counted per endpoint (the socket address holding the frame's source
// name, else the requester or the source name) and kind. Each count's
// WARNING is written at most once per report interval (1 s), carrying the
// number since its last line and the latest case; what a burst leaves
// unwritten follows once the interval has passed, or when the dispatcher
// ends. RefusalCounts() shows the totals.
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
// sink are called on the dispatcher's thread. An outlet's lock, stateMutex_,
// snapshotMutex_ and refusalsMutex_ are never held together.
//
// Log source "ReferenceDispatcher".
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>
#include <zmq.hpp>

#include <ostrel/ThreadAnnotations.h>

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

// What the dispatcher refused or could not deliver, as counted.
enum class RefusalKind : uint8_t {
  kUndeliverable,   // no endpoint or requester took the frame
  kMalformed,       // the frame could not be read
  kAuthPath,        // an authentication path the sender may not set
  kRegistration,    // a registration refused
  kUnregistration,  // an unregistration of a name the sender does not hold
};
// "undeliverable frame", "malformed frame", ...: the kind in a log line.
const char* RefusalKindText(RefusalKind kind);

// One counter: what `endpoint` sent that was refused as `kind`, in total.
struct RefusalCount {
  std::string endpoint;
  RefusalKind kind = RefusalKind::kUndeliverable;
  uint64_t count = 0;
};

// What the owner of a ReferenceDispatcher decides about its name space and
// its refusal lines.
struct DispatcherPolicy {
  // Reserved beside the fixed names, each with every path above and below
  // it (the host reserves the prefix of its requester names).
  std::vector<std::string> reservedNames;
  // Names one socket address may hold at once; past it, status 4.
  size_t maxNamesPerAddress = 2048;
  // Bytes of frames held for one socket address while no listener takes
  // them (one frame is always held); past it, a request gets 503 at once.
  size_t maxHeldBytesPerAddress = size_t{64} << 20;
  // The shortest time between two WARNING lines of one endpoint and kind.
  std::chrono::milliseconds reportInterval{1000};
};

class ReferenceDispatcher {
 public:
  struct Outlet;  // one bound PUSH socket and the frames held for it
  // The dispatcher's routing state at one moment; never changed once
  // published.
  struct Snapshot {
    std::vector<Registration> registrations;                 // ordered by name
    std::map<std::string, std::shared_ptr<Outlet>> outlets;  // by registered name
    std::map<std::string, std::string> authAddresses;        // by capability
  };

  // How long a frame for a registered name may wait for its endpoint.
  static constexpr std::chrono::milliseconds kDeliveryTimeout{5000};

  using Policy = DispatcherPolicy;

  // Called on the dispatcher's thread after each confirmed registration
  // (registered true) or unregistration (false), before its reply is sent.
  // It must not block: registrations wait for it.
  using RegistrationObserver = std::function<void(const Registration&, bool registered)>;

  // A name whose frames the dispatcher hands to a function instead of a
  // requester socket: a requester in this process that waits for no socket
  // (ReferenceDispatcherLink's asynchronous calls). Both functions run on
  // the dispatcher's thread and must not block.
  struct FrameSink {
    std::string name;  // empty: no sink
    // Each frame for `name`; it may take the frame (move from it), which the
    // dispatcher does not use afterwards.
    std::function<void(zmq::message_t& frame)> deliver;
    std::function<void()> ended;  // once, when the dispatcher ends
  };

  // Binds the dispatcher's endpoints in `context` and starts its thread.
  // Returns once they are bound; a ZeroMQ failure (an address already
  // bound, a terminated context) throws zmq::error_t.
  explicit ReferenceDispatcher(std::shared_ptr<zmq::context_t> context,
                               std::chrono::milliseconds deliveryTimeout = kDeliveryTimeout,
                               FrameSink sink = {}, Policy policy = {});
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

  // The refusal counters now, one per endpoint and kind that has any,
  // ordered by endpoint and kind. Counters past the first 4096 are kept
  // under the endpoint "(others)". Any thread.
  std::vector<RefusalCount> RefusalCounts() const;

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

  // Marks one change for StateVersion().
  void ChangedLocked() OSTREL_REQUIRES(stateMutex_);
  // Replaces the snapshot; the dispatcher's thread only.
  void Publish(std::shared_ptr<const Snapshot> snapshot);

  std::shared_ptr<zmq::context_t> context_;
  std::chrono::milliseconds deliveryTimeout_;
  const FrameSink sink_;  // set at construction; read on the dispatcher's thread
  const Policy policy_;   // set at construction; read on the dispatcher's thread
  // Set by Stop(); an empty frame on "inproc://dispatcher" wakes the
  // thread to look at it.
  std::atomic<bool> stopRequested_{false};

  mutable ::Ostrel::Mutex snapshotMutex_;
  // The pointer only: a snapshot never changes once published.
  std::shared_ptr<const Snapshot> snapshot_ OSTREL_GUARDED_BY(snapshotMutex_);

  mutable ::Ostrel::Mutex stateMutex_;
  RegistrationObserver observer_ OSTREL_GUARDED_BY(stateMutex_);
  bool running_ OSTREL_GUARDED_BY(stateMutex_) = false;
  uint64_t stateVersion_ OSTREL_GUARDED_BY(stateMutex_) = 0;
  size_t outletCount_ OSTREL_GUARDED_BY(stateMutex_) = 0;
  // Written on the dispatcher's thread, read by RefusalCounts(); taken
  // alone, never with another lock.
  mutable ::Ostrel::Mutex refusalsMutex_;
  std::map<std::pair<std::string, RefusalKind>, uint64_t> refusals_
      OSTREL_GUARDED_BY(refusalsMutex_);
  mutable ::Ostrel::CondVar stateChanged_;

  ::Ostrel::Mutex stopMutex_;  // serialises Stop()
  std::thread thread_ OSTREL_GUARDED_BY(stopMutex_);

  friend class Loop;
};

}  // namespace Corvane::Ostrel::Host
