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
// The frames go through the WAMP bridge (WampBridge.h), which hands a
// session those of its own capability only.
//
// Threads: a WebSocket session runs on the event loop of the gateway I/O
// thread its connection was given.
//
// Log source "host\WebSocketSession".
#pragma once

#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "host/service/GatewayConnection.h"
#include "host/service/MemoryBudget.h"
#include "host/service/WampBridge.h"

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
                           const std::string& alreadyRead, const std::string& capability,
                           const std::string& subprotocol, const WebSocketLimits& limits,
                           WampBridge* bridge, ConnectionTracker* tracker,
                           ConnectionTracker::Slot slot);

}  // namespace Corvane::Ostrel::Host
