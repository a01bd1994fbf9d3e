// CapabilityServicerAgent: one connected out-of-process capability servicer
// inside the library. Towards the host's dispatcher it behaves like an
// in-process endpoint registered under its own identity (a GUID text): what
// the dispatcher routes to that address is written to the servicer's
// connection, and what the servicer writes is sent on to the dispatcher,
// both unchanged, one frame per message. It handles a few frames from the
// servicer itself: EndpointRegistration (validated whole, checked against
// the names granted to the servicer's account, re-issued under the agent's
// own address, reply passed back), CmfVersion (compared and logged, never
// forwarded) and RevokeRat (handed to RatManager, never forwarded); and it
// sends Activity notes to the activity monitor unless both the SAM-update and
// the analytics switches are set: a use waits up to 5 ms for others to go
// with it (NoteBatch), a registration change goes at once after the uses
// before it, and Finalize sends what is held (a crash loses at most the
// last 5 ms of uses).
//
// Confinement: a servicer is admitted, not trusted. Every other frame from
// it passes ServicerFramePolicy first (answers only to requests relayed to
// it, WAMP frames only of sessions open with it, authentication paths only
// of names it holds; nothing else); refusals are counted and logged at most
// once a second per kind (RefusalLog). Registrations are refused with status
// 4 when malformed, past 1,024 names, or outside the account's grants (read
// from the settings store at each registration). The connection is ended,
// with an ERROR line, when the admitted process no longer runs the admitted
// executable (checked at each registration and every recheck period) or
// when requests stay unanswered past the liveness bound; requests still
// outstanding at the end of a connection are answered 503, sessions still
// open are closed. A frame towards the servicer is written at once by the
// listening thread when nothing waits before it and the connection can take
// it whole without waiting; otherwise it waits in a queue bounded in bytes,
// and a request that does not fit is answered 503 at once. Frames that wait
// in the inbound socket are taken in one wake-up and written together (one
// system call for up to 32 of them), by either thread.
//
// Ownership: the agent owns its communicator from the moment Initialize
// attaches it, and its ZeroMQ sockets; it shares the host's context. The
// messages it makes of the servicer's frames are built over reused blocks
// of its FrameBufferPool, which lives on until the last of them is gone.
//
// Threads:
//  - creating thread (the manager's connection thread): constructor,
//    Initialize;
//  - listening thread (named "CSA " and the first 8 digits of the
//    identity): dispatcher to servicer, the agent's own registration and
//    unregistration, the periodic checks (recheck, liveness, refusal
//    lines); it alone uses the inbound, shutdown and answer sockets;
//  - writer thread ("CSA-tx " and the same digits): writes the queued
//    frames to the servicer (the listening thread writes a frame itself
//    only while the queue is empty and the writer idle);
//  - notes thread ("CSA-an " and the same digits): sends the notes of a
//    batch when its delay has passed;
//  - communicator thread: onMessageReceived and onPipeDisconnected, hence
//    servicer to dispatcher, relayed registrations, version check and token
//    revocation; it alone uses the dispatcher socket while the communicator
//    is attached, and Finalize after detaching;
//  - destroying thread: Finalize and the destructor; DisconnectCommunicationToCs
//    from any thread.
//
// Locks: stateLock_ guards readyFlag_, disconnected_ and communicator_
// (attaching, detaching, the other threads' copies of it); queueLock_ the
// outbound queue; the policy and the refusal log lock inside; activityLock_
// guards the activity socket and initialized_ as the notes read them. None
// is held while waiting for a thread or for the dispatcher, except that
// stateLock_ is held while the communicator detaches, which waits for a
// running callback: so no callback ever takes stateLock_ (inside a callback
// the communicator is read without it, as nobody can release it then). No
// two of them are held together; the note batch's own locks are taken with
// none of them held, and its sender takes activityLock_ inside them.
//
// Ending: the destructor runs Finalize and, for an agent whose Initialize
// gave up, still wakes and joins its listening thread, wherever it is (waiting
// for the registration reply, polling, or already ended).
//
// Logs under "OutOfProc\CapabilityServicerAgent".
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>
#include <zmq.hpp>

#include <ostrel/AdmittedPeer.h>
#include <ostrel/ICapabilityServicerAgent.h>
#include <ostrel/IOutOfProcCommunicator.h>
#include <ostrel/OstrelExport.h>
#include <ostrel/ThreadAnnotations.h>
#include "pluginmanager/OutOfProc/FrameBufferPool.h"
#include "pluginmanager/OutOfProc/NoteBatch.h"
#include "pluginmanager/OutOfProc/ServicerFramePolicy.h"

namespace Corvane::Ostrel {

// Bounds of one agent; the defaults are what a host gets.
struct ServicerAgentLimits {
  // Requests unanswered this long, with no answer within it either, end the
  // connection (several of the gateway's 30-second request time-outs).
  std::chrono::milliseconds unansweredBound{90000};
  // Bytes of frames waiting to be written to the servicer.
  size_t maxQueuedBytes = size_t{64} << 20;
  // How often the admitted process's executable is checked again (it is
  // also checked at every registration).
  std::chrono::milliseconds recheckPeriod{2000};
  ServicerFramePolicy::Limits tables;
};

class OSTREL_EXPORT CapabilityServicerAgent : public ICapabilityServicerAgent,
                                              public Common::IOutOfProcCommCallback {
 public:
  // Registrations one servicer may hold through its agent (repeats count).
  static constexpr size_t kMaxRelayedEndpoints = 1024;

  // Makes the identity and the two private addresses; starts nothing.
  CapabilityServicerAgent();
  CapabilityServicerAgent(const CapabilityServicerAgent&) = delete;
  CapabilityServicerAgent& operator=(const CapabilityServicerAgent&) = delete;
  // A teardown that cannot end its threads ends the process, as it must.
  // NOLINTNEXTLINE(bugprone-exception-escape)
  ~CapabilityServicerAgent() override;

  void Initialize(std::shared_ptr<zmq::context_t> context,
                  std::unique_ptr<Common::IOutOfProcCommunicator> communicator,
                  std::function<void()> onDisconnected) override;
  void Finalize() override;
  void DisconnectCommunicationToCs() override;

  // What the listener learnt about the servicer process; call before
  // Initialize, on the creating thread. An agent without it serves an
  // unknown account, which is granted no names.
  void SetAdmittedPeer(AdmittedPeer peer) { peer_ = std::move(peer); }
  const AdmittedPeer& GetAdmittedPeer() const { return peer_; }
  // Replaces the default bounds; call before Initialize, on the creating
  // thread.
  void SetLimits(const ServicerAgentLimits& limits);

  // Frames and registrations of the servicer refused so far, of one kind
  // (what the refusal lines add up to). Any thread after Initialize.
  uint64_t RefusedFrames(ServicerFramePolicy::Refusal kind) const {
    return refusals_ ? refusals_->Total(kind) : 0;
  }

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
  using Clock = ServicerFramePolicy::Clock;

  void onMessageReceived(Common::IOutOfProcCommunicator* communicator, const void* data,
                         size_t size) override;
  void onPipeDisconnected(Common::IOutOfProcCommunicator* communicator) override;

  void ZmqListenFunction();
  // The listening thread's body between its start and end lines; the
  // wrapper turns ZeroMQ failures into an ERROR line and the unregistration.
  void ListenLoop(zmq::socket_t& shutdownSocket, bool* registered);
  // One frame from the dispatcher, `pendingBytes` of earlier frames waiting
  // in the listening thread's batch: answered at once when it does not fit
  // (false), otherwise recorded and noted (true: to be written).
  bool RelayToServicer(zmq::message_t& message, zmq::socket_t& answers, size_t pendingBytes);
  // Writes the batch to the servicer at once when nothing waits before it
  // and the connection can take it whole, else queues it for the writer;
  // leaves `batch` empty.
  void WriteToServicer(std::vector<zmq::message_t>& batch);
  // The listening thread's periodic work.
  void PeriodicChecks(Clock::time_point now, zmq::socket_t& answers,
                      Clock::time_point* nextRecheck);
  void WriterLoop();

  void SendCmfVersion();
  // One registration exchange on a request socket of the calling thread.
  // With `abort` (the listening thread's shutdown socket) the wait for the
  // reply also ends when something arrives there; the reply is then empty
  // and *aborted is set.
  zmq::message_t RegisterWithDispatcher(bool doRegister, const std::string& source,
                                        const std::string& destination, bool capabilityFlag,
                                        zmq::socket_t* abort = nullptr, bool* aborted = nullptr);
  void RelayEndpointRegistration(const uint8_t* data, size_t size);
  // Why `name` may not be registered ("" when it may): the account's grants.
  std::string GrantRefusal(const std::string& name);
  // A RegistrationReply made by the agent itself, sent to the servicer.
  void ReplyToServicer(const std::string& name, uint32_t status);
  void UnregisterRelayedEndpoints();
  void ReportActivity(const uint8_t* data, size_t size);
  // Ends the servicer's connection once: detaches and closes it (unless
  // called from the communicator's callback, whose connection has ended),
  // answers what is outstanding through `via` (a PUSH to the dispatcher
  // owned by the calling thread), withdraws the relayed names and tells the
  // owner. `why` is logged as ERROR unless empty.
  void EndConnection(zmq::socket_t& via, bool fromCallback, const std::string& why);
  // Writes one frame to the servicer from inside a callback.
  void SendFromCallback(const zmq::message_t& frame);
  // 503 for every outstanding request, a close for every open session.
  void AnswerPending(zmq::socket_t& via);
  std::shared_ptr<Common::IOutOfProcCommunicator> Communicator();
  // The communicator as a callback reads it, without stateLock_: while a
  // callback runs nobody detaches and releases it (a detach waits for the
  // callback), and a callback may not take stateLock_ (see Locks above).
  Common::IOutOfProcCommunicator* CallbackCommunicator() OSTREL_NO_THREAD_SAFETY_ANALYSIS;
  // "Servicer <identity> (account <account>)", the start of its lines.
  std::string Who() const;
  // Sends the listening thread the byte on its shutdown socket that ends it;
  // throws zmq::error_t when the byte cannot be sent.
  void WakeListeningThread();
  // Ends and joins a listening thread that Finalize did not (Initialize gave
  // up); does nothing when there is none.
  void StopListeningThread();
  void StopWriterThread();
  // Sends the notes still held and closes the activity socket.
  void StopNotes();

  bool disconnected_ OSTREL_GUARDED_BY(stateLock_) = false;
  std::shared_ptr<zmq::context_t> dispatcherContext_;
  std::unique_ptr<zmq::socket_t> dispatcherSocket_;
  std::shared_ptr<zmq::socket_t> activitySocket_ OSTREL_GUARDED_BY(activityLock_);
  ::Ostrel::Mutex activityLock_;
  // The notes on their way to activitySocket_, sent a batch at a time; set
  // with the socket, and stopped (what it holds sent) before the socket
  // goes. Used outside activityLock_: its sender takes the lock.
  std::shared_ptr<NoteBatch> notes_ OSTREL_GUARDED_BY(activityLock_);
  // Shared so that the writer and the listening thread can use it while
  // another thread ends the connection.
  std::shared_ptr<Common::IOutOfProcCommunicator> communicator_ OSTREL_GUARDED_BY(stateLock_);
  std::thread listeningThread_;
  std::thread writerThread_;
  std::string identity_;
  AdmittedPeer peer_;           // set before Initialize; read-only afterwards
  ServicerAgentLimits limits_;  // set before Initialize; read-only afterwards
  std::unique_ptr<ServicerFramePolicy> policy_;
  // Memory of the messages made of the servicer's frames, reused.
  std::shared_ptr<FrameBufferPool> framePool_;
  std::unique_ptr<RefusalLog> refusals_;  // made by Initialize
  std::string inboundAddress_;
  std::string shutdownAddress_;
  std::function<void()> onDisconnected_;
  std::atomic<bool> ended_{false};  // the connection's end has been handled
  // A registration found the process running other code; the listening
  // thread ends the connection.
  std::atomic<bool> notAdmitted_{false};
  bool initialized_ OSTREL_GUARDED_BY(activityLock_) = false;
  ::Ostrel::Mutex stateLock_;
  ::Ostrel::CondVar readySignal_;
  bool readyFlag_ OSTREL_GUARDED_BY(stateLock_) = false;

  // Frames for the servicer, oldest first, with their bytes.
  ::Ostrel::Mutex queueLock_;
  ::Ostrel::CondVar queueSignal_;
  std::deque<zmq::message_t> queue_ OSTREL_GUARDED_BY(queueLock_);
  // The frame being written included.
  size_t queuedBytes_ OSTREL_GUARDED_BY(queueLock_) = 0;
  bool writerStop_ OSTREL_GUARDED_BY(queueLock_) = false;
  uint64_t droppedForQueue_ OSTREL_GUARDED_BY(queueLock_) = 0;
};

}  // namespace Corvane::Ostrel
