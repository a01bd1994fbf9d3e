// The WAMP bridge between the gateway's WebSocket sessions and the
// capabilities behind the reference dispatcher (WebSocketSession.h shows
// the frames of a session).
//
// WampBridge owns one requester socket of the reference dispatcher under its
// own name, so every session's frames from capabilities come back to it; it
// hands each to the session whose id it carries, and only when the frame's
// source is the capability that session was opened with.
//
// Threads: WampBridge runs one thread of its own that owns the requester
// socket; Open(), Send() and Close() may be called from any thread (they
// hand frames to that thread through a PUSH socket guarded by a mutex).
// WampPeer callbacks run on the bridge's thread.
//
// Log source "host\WampBridge".
#pragma once

#include <zmq.hpp>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include <ostrel/ThreadAnnotations.h>

namespace Corvane::Ostrel::Host {

// A session's side of the bridge.
class WampPeer {
 public:
  virtual ~WampPeer() = default;
  // A WAMP message from the capability.
  virtual void OnWampMessage(std::string data) = 0;
  // The capability side closed the session (the session is forgotten).
  virtual void OnWampClose(uint8_t reason) = 0;
};

class WampBridge {
 public:
  // Nothing starts until Start(). The requester name must be unique among
  // the dispatcher's requesters.
  WampBridge(std::shared_ptr<zmq::context_t> context, std::string name);
  ~WampBridge();
  WampBridge(const WampBridge&) = delete;
  WampBridge& operator=(const WampBridge&) = delete;

  // Starts the thread and waits until its sockets are ready; false (logged)
  // if they could not be made.
  bool Start();
  // Ends the thread and closes every socket of the bridge. Call after the
  // context was shut down (the thread's wait ends on ETERM) or while it
  // lives (a control frame ends it); before the context is closed.
  void Join();

  // Opens a session with `capability` (a registered name): sends its
  // WampSessionOpen and remembers `peer` under a new id, which it returns;
  // 0 when the bridge does not run.
  uint64_t Open(const std::string& capability, int8_t mode, uint64_t openValue,
                std::weak_ptr<WampPeer> peer);
  // Sends one WAMP message of an open session; false if the session is not
  // open or the bridge cannot take it now.
  bool Send(uint64_t sessionId, const std::string& data);
  // Forgets the session and tells its capability, with `reason`. Nothing
  // when the session is not open (the capability side closed it).
  void Close(uint64_t sessionId, uint8_t reason);

 private:
  struct Session {
    std::string capability;
    std::weak_ptr<WampPeer> peer;
  };

  void Run();
  void Deliver(zmq::message_t& frame);
  bool Post(zmq::message_t frame);

  // Bytes handed to the thread and not yet passed on; past the cap a frame
  // is refused, so clients that send faster than the dispatcher takes
  // cannot pile up memory here.
  static constexpr uint64_t kMaxOutboxBytes = 256u << 20;
  std::atomic<uint64_t> outboxBytes_{0};

  const std::shared_ptr<zmq::context_t> context_;
  const std::string name_;
  const std::string inboxAddress_;
  std::thread thread_;

  ::Ostrel::Mutex startMutex_;
  ::Ostrel::CondVar started_;
  int startState_ OSTREL_GUARDED_BY(startMutex_) = 0;  // 0 starting, 1 running, -1 failed

  // Lock order: taken only after sessionsMutex_ is released.
  ::Ostrel::Mutex outboxMutex_;
  std::unique_ptr<zmq::socket_t> outbox_ OSTREL_GUARDED_BY(outboxMutex_);  // null once closed

  ::Ostrel::Mutex sessionsMutex_;
  std::map<uint64_t, Session> sessions_ OSTREL_GUARDED_BY(sessionsMutex_);
  uint64_t nextSessionId_ OSTREL_GUARDED_BY(sessionsMutex_) = 1;
};

}  // namespace Corvane::Ostrel::Host
