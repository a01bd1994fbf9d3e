// WAMP sessions from WebSocket clients: the gateway upgrades a request on a
// capability path (after the same path and token checks as a plain request)
// and this file carries the session.
//
//   client                    gateway                         capability
//   upgrade (wamp.2.json |    WampSessionOpen (new id, mode    WampConnectionInitialize
//            wamp.2.msgpack)    1 for JSON text, 2 for msgpack)
//   message        ->         WampMessage                  ->  WampMessageReceive
//   message        <-         WampMessage (SendWampMessage) <-
//   close          ->         WampSessionClose, reason 1    ->  WampConnectionFinalize
//   close          <-         WampSessionClose from the capability side
//                             (the dispatcher sends reason 2 when the
//                             capability is gone)
//   lost, timed out ->        WampSessionClose, reason 3
//
// WampBridge owns one requester socket of the reference dispatcher under its
// own name, so every session's frames from capabilities come back to it; it
// hands each to the session whose id it carries, and only when the frame's
// source is the capability that session was opened with.
//
// Threads: WampBridge runs one thread of its own that owns the requester
// socket; Open(), Send() and Close() may be called from any thread (they
// hand frames to that thread through a PUSH socket guarded by a mutex).
// WampPeer callbacks run on the bridge's thread. A WebSocket session runs
// on the event loop of the gateway I/O thread its connection was given.
//
// Log source "host\WebSocketSession".
#pragma once

#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <zmq.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "GatewayConnection.h"
#include "MemoryBudget.h"

namespace Corvane::Ostrel::Host {


// WAMP over WebSocket subprotocols and the session-open mode each implies.
constexpr char kWampJson[] = "wamp.2.json";
constexpr char kWampMsgpack[] = "wamp.2.msgpack";
constexpr int8_t kWampModeJson = 1;
constexpr int8_t kWampModeMsgpack = 2;
// The reason a session close carries when the connection was lost.
constexpr uint8_t kCloseReasonLost = 3;

// The first subprotocol of a Sec-WebSocket-Protocol value that the gateway
// speaks, in the client's order of preference; nothing if none.
std::optional<std::string> ChooseWampSubprotocol(const std::string& offered);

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

  std::mutex startMutex_;
  std::condition_variable started_;
  int startState_ = 0;  // guarded by startMutex_: 0 starting, 1 running, -1 failed

  std::mutex outboxMutex_;                 // lock order: after sessionsMutex_ is released
  std::unique_ptr<zmq::socket_t> outbox_;  // guarded by outboxMutex_; null once closed

  std::mutex sessionsMutex_;
  std::map<uint64_t, Session> sessions_;  // guarded by sessionsMutex_
  uint64_t nextSessionId_ = 1;            // guarded by sessionsMutex_
};

struct WebSocketLimits {
  std::chrono::milliseconds handshakeTimeout{10000};
  std::chrono::milliseconds idleTimeout{120000};
  uint64_t maxMessageBytes = 64u << 20;
  // Messages from the capability waiting to be written to a slow client.
  uint64_t maxQueuedBytes = 64u << 20;
  // Where messages coming in and going out are taken from (not owned; it
  // outlives the session); null: none.
  MemoryBudget* budget = nullptr;
};

// Takes over `stream` after the upgrade request `request` passed the
// gateway's checks and runs the session until either side ends it. The
// session adds itself to `tracker`, which must outlive the I/O threads;
// `bridge` must outlive them too.
// `alreadyRead` holds the bytes that arrived after the upgrade request's head
// (a client may send its first frames in the same write): they are the
// session's first input.
void StartWebSocketSession(boost::beast::tcp_stream stream,
                           boost::beast::http::request<boost::beast::http::empty_body> request,
                           std::string alreadyRead, const std::string& capability, const std::string& subprotocol,
                           const WebSocketLimits& limits, WampBridge* bridge,
                           ConnectionTracker* tracker, ConnectionTracker::Slot slot);

}  // namespace Corvane::Ostrel::Host
