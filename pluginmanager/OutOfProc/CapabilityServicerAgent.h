// CapabilityServicerAgent: one connected out-of-process capability servicer
// inside the library. Towards the host's dispatcher it behaves like an
// in-process endpoint registered under its own identity (a GUID text): what
// the dispatcher routes to that address is written to the servicer's
// connection, and what the servicer writes is sent on to the dispatcher,
// both unchanged, one frame per message. It handles a few frames from the
// servicer itself: EndpointRegistration (re-issued under the agent's own
// address, reply passed back), CmfVersion (compared and logged, never
// forwarded) and RevokeRat (handed to RatManager, never forwarded); and it
// sends Activity notes to the activity monitor unless both the SAM-update and
// the analytics switches are set.
//
// Ownership: the agent owns its communicator from the moment Initialize
// attaches it, and its ZeroMQ sockets; it shares the host's context.
//
// Threads:
//  - creating thread (the manager's connection thread): constructor,
//    Initialize;
//  - listening thread ("...::ZmqListenFunction <identity>"): dispatcher to
//    servicer, the agent's own registration and unregistration; it alone
//    uses the inbound and shutdown sockets;
//  - communicator thread: onMessageReceived and onPipeDisconnected, hence
//    servicer to dispatcher, relayed registrations, version check and token
//    revocation; it alone uses the dispatcher socket after Initialize and
//    alone changes the relayed endpoints while the communicator is attached;
//  - destroying thread: Finalize and the destructor; DisconnectCommunicationToCs
//    from any thread.
//
// Locks: stateLock_ guards readyFlag_, disconnected_ and communicator_
// (attaching, detaching, the listening thread's look at it); activityLock_
// guards the activity socket and initialized_ as the notes read them. Neither
// is held while waiting for a thread or for the dispatcher; stateLock_ is
// held while the communicator detaches (which waits for a running callback,
// and no callback takes stateLock_). The two are never held together.
//
// Ending: the destructor runs Finalize and, for an agent whose Initialize
// gave up, still wakes and joins its listening thread, wherever it is (waiting
// for the registration reply, polling, or already ended).
//
// Logs under "OutOfProc\CapabilityServicerAgent".
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>
#include <zmq.hpp>

#include "AdmittedPeer.h"
#include "ICapabilityServicerAgent.h"
#include "IOutOfProcCommunicator.h"
#include "OstrelExport.h"

namespace Corvane::Ostrel {

class OSTREL_EXPORT CapabilityServicerAgent : public ICapabilityServicerAgent,
                                              public Common::IOutOfProcCommCallback {
 public:
  // Makes the identity and the two private addresses; starts nothing.
  CapabilityServicerAgent();
  CapabilityServicerAgent(const CapabilityServicerAgent&) = delete;
  CapabilityServicerAgent& operator=(const CapabilityServicerAgent&) = delete;
  ~CapabilityServicerAgent() override;

  void Initialize(std::shared_ptr<zmq::context_t> context,
                  std::unique_ptr<Common::IOutOfProcCommunicator> communicator,
                  std::function<void()> onDisconnected) override;
  void Finalize() override;
  void DisconnectCommunicationToCs() override;

  // What the listener learnt about the servicer process; call before
  // Initialize, on the creating thread. An agent without it serves an
  // unknown account.
  void SetAdmittedPeer(AdmittedPeer peer) { peer_ = std::move(peer); }
  const AdmittedPeer& GetAdmittedPeer() const { return peer_; }

  // The agent's endpoint name and socket address (38-character GUID text).
  const std::string& Identity() const { return identity_; }

  // Builds the agent's own CmfVersion (46 bytes) into `buffer`; throws
  // "buffer too small" when `size` is below 46.
  static void BuildCmfVersion(uint8_t* buffer, size_t size);
  // Compares a CmfVersion from the servicer with the agent's own and logs
  // the outcome; a message too short to compare is ignored silently.
  static void CheckCmfVersion(const uint8_t* data, size_t size);
  // Revokes the token carried by a RevokeRat from the servicer. Throws
  // "buffer too small" for a message too short for its token.
  static void HandleRevokeRat(const uint8_t* data, size_t size);

 private:
  void onMessageReceived(Common::IOutOfProcCommunicator* communicator, const void* data,
                         size_t size) override;
  void onPipeDisconnected(Common::IOutOfProcCommunicator* communicator) override;

  void ZmqListenFunction();
  // The listening thread's body between its start and end lines; the
  // wrapper turns ZeroMQ failures into an ERROR line and the unregistration.
  void ListenLoop(zmq::socket_t& shutdownSocket, bool* registered);

  void SendCmfVersion();
  // One registration exchange on a request socket of the calling thread.
  // With `abort` (the listening thread's shutdown socket) the wait for the
  // reply also ends when something arrives there; the reply is then empty
  // and *aborted is set.
  zmq::message_t RegisterWithDispatcher(bool doRegister, const std::string& source,
                                        const std::string& destination, bool capabilityFlag,
                                        zmq::socket_t* abort = nullptr, bool* aborted = nullptr);
  void RelayEndpointRegistration(const uint8_t* data, size_t size);
  void UnregisterRelayedEndpoints();
  void ReportActivity(const uint8_t* data, size_t size);
  // Ends and joins a listening thread that Finalize did not (Initialize gave
  // up); does nothing when there is none.
  void StopListeningThread();

  bool disconnected_ = false;  // guarded by stateLock_
  std::shared_ptr<zmq::context_t> dispatcherContext_;
  std::unique_ptr<zmq::socket_t> dispatcherSocket_;
  std::shared_ptr<zmq::socket_t> activitySocket_;  // guarded by activityLock_
  std::mutex activityLock_;
  std::unique_ptr<Common::IOutOfProcCommunicator> communicator_;  // set under stateLock_
  std::thread listeningThread_;
  std::string identity_;
  AdmittedPeer peer_;  // set before Initialize; read-only afterwards
  std::vector<std::string> relayedEndpoints_;
  std::string inboundAddress_;
  std::string shutdownAddress_;
  std::function<void()> onDisconnected_;
  bool initialized_ = false;  // guarded by activityLock_
  std::mutex stateLock_;
  std::condition_variable readySignal_;
  bool readyFlag_ = false;  // guarded by stateLock_
};

}  // namespace Corvane::Ostrel
