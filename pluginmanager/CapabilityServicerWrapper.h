// CapabilityServicerWrapper: a simple capability library (the plain C exports
// of CapabilityLibrary.h) served as a dispatcher endpoint.
//
// The wrapper resolves the library's exports, hands the library the
// process-wide table of callbacks in Initialize, and routes each callback the
// library makes back to the wrapper that owns the handle it passes: the
// handle is `callbackKey`, the address of the library's Initialize export,
// and a process-wide registry maps it to the wrapper's member callbacks.
// Requests and token requests that the dispatcher routes to the library's
// capabilities reach ProcessRequest and AuthenticateToken; WAMP sessions are
// bridged to the three WAMP exports.
//
// Ownership: created by GetCapabilityServicerWrapper (PluginWrapper calls it),
// owned by the servicer registry once registered. The library must stay
// loaded while the wrapper is initialized; a wrapper that was never
// initialized calls nothing in the library, not even in its destructor.
//
// Threads: Initialize, Finalize and the destructor run on the host's thread.
// The handlers run on up to ten listener threads at once. The library may
// call the callbacks from any thread between construction and destruction;
// they never throw into it. Logs as "CapabilityServicerWrapper".
#pragma once

#include <zmq.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <ostrel/CapabilityLibrary.h>
#include <ostrel/DispatcherEndPoint.h>
#include <ostrel/ICapabilityService.h>
#include <ostrel/OstrelExport.h>
#include <ostrel/SharedLibraryHelper.h>
#include <ostrel/ThreadAnnotations.h>
#include "pluginmanager/OutOfProc/FrameBufferPool.h"

namespace Corvane::Ostrel::PGM {

class OSTREL_EXPORT CapabilityServicerWrapper
    : public Capabilities::CapabilityServicer<CapabilityServicerWrapper> {
 public:
  using Base = Capabilities::CapabilityServicer<CapabilityServicerWrapper>;

  // Which optional exports the library has: 0 without AuthenticateToken (no
  // tokens, no WAMP), 1 with AuthenticateToken but not all three WAMP exports
  // (tokens, no WAMP), 2 with all eight (tokens and WAMP).
  static constexpr unsigned kNoTokensNoWamp = 0;
  static constexpr unsigned kTokensOnly = 1;
  static constexpr unsigned kTokensAndWamp = 2;

  // The library's exports; the optional ones may be null.
  struct EntryPoints {
    CapabilityInitializeFn initialize = nullptr;
    CapabilityFinalizeFn finalize = nullptr;
    CapabilityRequestFn processRequest = nullptr;
    CapabilityFreeMemFn freeMem = nullptr;
    CapabilityRequestFn authenticateToken = nullptr;
    CapabilityWampMessageReceiveFn wampMessageReceive = nullptr;
    CapabilityWampConnectionInitializeFn wampConnectionInitialize = nullptr;
    CapabilityWampConnectionFinalizeFn wampConnectionFinalize = nullptr;
  };

  // Wraps the already trusted and loaded `library`. Empty (after an INFO
  // line) when one of the four required exports is missing; never throws.
  static std::unique_ptr<Capabilities::ICapabilityService> GetCapabilityServicerWrapper(
      HMODULE const& library);

  // Removes the registry entry under callbackKey, stops and joins the
  // listener threads, then drops the sessions. The library's Finalize is not
  // called.
  ~CapabilityServicerWrapper() override;
  CapabilityServicerWrapper(const CapabilityServicerWrapper&) = delete;
  CapabilityServicerWrapper& operator=(const CapabilityServicerWrapper&) = delete;

  // Starts the endpoint (throws zmq::error_t on a ZeroMQ failure), then calls
  // the library's Initialize with callbackKey and a copy of the callback
  // table. 0 when the library answered true, -1 otherwise.
  int Initialize(const std::shared_ptr<zmq::context_t>& context) override;
  // Calls the library's Finalize (unless its Initialize never ran), then
  // joins the listener threads. 0.
  int Finalize() override;

  unsigned GetSupportLevel() const { return supportLevel; }
  // The handle given to the library: the address of its Initialize export.
  uint64_t GetCallbackKey() const { return callbackKey; }
  const std::string& GetGuid() const { return guid; }

  // What the endpoint asks of its T.
  std::string GetIdentity() const { return guid; }
  std::vector<Capabilities::EndpointListEntry> GetEndpointList() const { return {}; }

  // Request and token handlers (listener threads, concurrently). Each fills
  // `answer` (an empty, initialized message) or leaves it empty. Codec
  // errors while the request's fields are read propagate (the listener drops
  // the request); any later failure becomes an error answer (400 for a URI
  // that does not parse, 500 otherwise) and an ERROR line.
  zmq_msg_t* HandleHttpRequest(zmq_msg_t* answer, zmq_msg_t* request);
  zmq_msg_t* HandleTokenAuthRequest(zmq_msg_t* answer, zmq_msg_t* request);
  // WampMessage, WampSessionOpen and WampSessionClose (listener threads).
  // The dispatcher sends a session's frames in order, but several listeners
  // receive them, so a session's first message or its close can reach a
  // listener before another one has recorded the opening. A message or close
  // of a session that is neither open nor recently ended is therefore kept
  // (the listener goes on at once) for up to kPendingWait: when the session
  // opens within that time, its kept frames reach the library in the order
  // they were kept, after WampConnectionInitialize and before any later
  // frame of the session. Frames kept longer are dropped, with one line per
  // session giving their count. Bounds, each counted when it drops a frame:
  // kPendingFrames messages (and a close past them) and kPendingBytes data
  // bytes per session, and kPendingSessions sessions and kPendingTotalBytes
  // data bytes in all; a frame refused by the totals is counted in a line
  // logged at most once a second. Kept frames are dropped when they are
  // looked at after their time (at the next WAMP frame the wrapper handles)
  // or with the wrapper.
  zmq_msg_t* HandleWamp(zmq_msg_t* answer, zmq_msg_t* message);
  static constexpr std::chrono::milliseconds kPendingWait{500};
  static constexpr size_t kPendingFrames = 64;
  static constexpr size_t kPendingBytes = 4u << 20;
  static constexpr size_t kPendingSessions = 256;
  static constexpr size_t kPendingTotalBytes = 16u << 20;

  // Targets of the library's callbacks (any thread). They may throw; the
  // global callbacks turn that into false or 0.
  bool RegisterCapability(const char* capability);
  bool UnregisterCapability(const char* capability);
  // Records the revocation with this process's RatManager (so that it is in
  // force for the next request at once), then sends a RevokeRat to
  // "cs_agent" through the dispatcher; catches everything itself. The token
  // is never logged.
  bool RevokeRat(const char* token);
  // False when the session is not open or the dispatcher socket is closed.
  bool SendWampMessage(uint64_t sessionId, unsigned length, const void* data);
  // Forgets the session; false when it was not open.
  bool CloseWampSession(uint64_t sessionId, const char* text1, const char* text2);

  // The status sent for a status set by ProcessRequest: the status itself
  // when an HttpResponse may carry it, 400 for anything else (0 included).
  static uint16_t MapRequestStatus(uint16_t status);

 private:
  CapabilityServicerWrapper(const EntryPoints& entryPoints, unsigned supportLevel);

  struct Session {
    uint64_t sessionId;
    std::string peerAddress;  // the source of the WampSessionOpen
    std::string ownAddress;   // its destination
  };

  unsigned supportLevel;
  std::string guid;
  uint64_t callbackKey;
  // A WAMP frame kept for later: a message's data, or a close's reason.
  struct PendingFrame {
    bool close = false;
    uint8_t reason = 0;
    std::string data;
  };
  // The kept frames of one session. `draining`: the session is open and a
  // listener is handing the kept frames to the library; frames arriving
  // meanwhile join the queue, so that they keep their order.
  struct PendingSession {
    std::deque<PendingFrame> frames;
    size_t bytes = 0;
    size_t dropped = 0;  // frames refused by a bound
    std::chrono::steady_clock::time_point deadline;
    bool draining = false;
  };

  // Whether frames of `sessionId` go to the library now: it is open or
  // recently ended, and no kept frames of it wait.
  bool Deliverable(uint64_t sessionId) const OSTREL_REQUIRES(sessionMutex);
  // Keeps `frame` for `sessionId` within the bounds.
  void Keep(uint64_t sessionId, PendingFrame frame) OSTREL_REQUIRES(sessionMutex);
  // Drops the kept frames of sessions that did not open in time, one line
  // each.
  void DropExpired(std::chrono::steady_clock::time_point now) OSTREL_REQUIRES(sessionMutex);
  // Hands the kept frames of the just opened `sessionId` to the library, in
  // order, until none are left.
  void Drain(uint64_t sessionId) OSTREL_EXCLUDES(sessionMutex);
  // A close from the dispatcher: ends the session in the wrapper and, when
  // it was open, in the library.
  void CloseSession(uint64_t sessionId, uint8_t reason) OSTREL_REQUIRES(sessionMutex);
  // Remembers that `sessionId` ended, so that its late frames are not kept.
  void NoteEnded(uint64_t sessionId) OSTREL_REQUIRES(sessionMutex);

  Ostrel::Mutex sessionMutex;
  std::map<uint64_t, Session> sessions OSTREL_GUARDED_BY(sessionMutex);
  // The most recently ended sessions, oldest first, at most kEndedKept; a
  // frame of one of them is passed on without being kept.
  static constexpr size_t kEndedKept = 4096;
  std::set<uint64_t> endedSessions OSTREL_GUARDED_BY(sessionMutex);
  std::deque<uint64_t> endedOrder OSTREL_GUARDED_BY(sessionMutex);
  std::map<uint64_t, PendingSession> pending OSTREL_GUARDED_BY(sessionMutex);
  size_t pendingBytes OSTREL_GUARDED_BY(sessionMutex) = 0;
  // Frames refused because the totals were reached, and when that was last
  // logged (at most once a second).
  uint64_t refusedFrames OSTREL_GUARDED_BY(sessionMutex) = 0;
  std::chrono::steady_clock::time_point refusedLogged OSTREL_GUARDED_BY(sessionMutex);
  EntryPoints entry;
  // Memory of the answers to HTTP requests, reused from answer to answer:
  // an answer is let go on another thread (the gateway's, once written),
  // and memory freed there would be taken anew, and faulted in, for each.
  const std::shared_ptr<FrameBufferPool> answerPool = FrameBufferPool::Make();
  // Whether the library's Initialize ran since the last Finalize (host
  // thread only).
  bool libraryStarted = false;
};

}  // namespace Corvane::Ostrel::PGM
