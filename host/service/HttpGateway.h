// The HTTP gateway of ostrel-host: turns HTTP requests into request frames
// for the capability whose name is the longest prefix of the path, and the
// answers back into HTTP responses; WebSocket upgrades become WAMP sessions
// (WebSocketSession.h).
//
//   METHOD /cap/name/rest?query  ->  HttpRequest to "cap/name" (URI = the
//                                    normalised target, headers = header
//                                    lines, body = request body)
//   The target is normalised once (CapabilityRoutes.h) and that one text is
//   routed on, checked for a token, counted and sent; a target that could
//   be read another way is answered 400.
//   capability with an authentication address: a TokenAuthRequest with the
//   request's headers goes there first, before the body is read; only a 200
//   lets the request through, any other token answer goes back to the
//   client.
//   no capability: 404 with an ErrorResponse body; no answer before the
//   request timeout: 504 (each loop sweeps its waiting calls every tenth
//   of the time-out, 1 to 100 ms, so a call is given up that much late at
//   most); host stopping: 503.
//   GET /_ostrel/status: JSON from the status callback.
//
// Every connection is bounded: the whole request head must arrive within
// headTimeout (also the keep-alive idle time), a body within bodyTimeout; the
// head within maxHeaderBytes and maxHeaderCount (431), a body within
// maxBodyBytes, checked against Content-Length before reading (413) and
// while reading a chunked body. A body that will not be delivered (unknown
// capability, refused token, too large) is never read whole: the answer
// goes out and the connection closes. Pipelined requests are answered in
// order. Past maxConnections, or maxConnectionsPerClient from one client
// address, a connection gets 503 and is closed; as the connections near
// the limit, those kept open for a next request are closed first. WebSocket
// sessions have limits of their own (past them the upgrade gets 503), so
// held sessions cannot take the room of HTTP clients. Refusals are logged
// once a second with their count. Request bodies, answers and WebSocket
// messages are held within one memory budget: past it a body is answered
// 503 before it is read (or as soon as a chunk passes it), an answer is
// replaced by a 503, and a WebSocket session closes (1008).
//
// Threads: `ioThreads` I/O threads of the gateway's own, each running an
// event loop of its own that holds a share of the connections
// (event-driven: an idle connection holds no thread; a request waiting for
// its answer holds none either, the link hands the answer back), and
// `threads` workers for the
// blocking work of the status page. Start() and Stop() from the host thread.
//
// Log source "host\HttpGateway".
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace Corvane::Ostrel::Host {

class ActivityNotes;
class DispatcherLink;
class WampBridge;

// One answered request, for an access log: no header value and no query
// text (either may carry a token) is ever part of it.
struct AccessRecord {
  std::chrono::system_clock::time_point time;  // the request head arrived
  std::string peer;                            // ADDRESS:PORT of the client
  std::string method;                          // "-" when the head did not parse
  std::string path;                            // the target without its query; "-" likewise
  unsigned status = 0;
  std::uint64_t bytes = 0;  // of the response body
  std::chrono::microseconds duration{0};
  std::uint32_t requestId = 0;  // 0: the request reached no capability
};

class HttpGateway {
 public:
  static constexpr char kStatusPath[] = "/_ostrel/status";

  struct Settings {
    std::string address = "127.0.0.1";
    int port = 8080;  // 0 picks a free port
    std::chrono::milliseconds requestTimeout{30000};
    int threads = 16;   // workers for blocking work (the status page)
    int ioThreads = 0;  // I/O threads (event loops); 0: DefaultIoThreads()
    std::chrono::milliseconds headTimeout{10000};
    std::chrono::milliseconds bodyTimeout{60000};
    uint32_t maxHeaderBytes = 64 * 1024;
    uint32_t maxHeaderCount = 100;
    uint64_t maxBodyBytes = 64u << 20;
    int maxConnections = 4096;               // HTTP connections; also the listen backlog
    int maxConnectionsPerClient = 256;       // HTTP connections from one client address
    int maxWebSocketSessions = 1024;         // besides the HTTP connections
    int maxWebSocketSessionsPerClient = 64;  // from one client address
    std::chrono::milliseconds webSocketIdleTimeout{120000};
    // Called on an I/O thread after each answer was written; empty: none.
    std::function<void(const AccessRecord&)> accessLog;
    // Bytes the gateway holds for its clients at most, all together
    // (MemoryBudget.h); 0: MemoryBudget::DefaultLimit().
    uint64_t memoryBudget = 0;
    // Whether a bearer token was revoked; asked on an I/O thread for every
    // token a request carries, before any token check, so it must answer
    // from memory. Null: no revocation check.
    std::function<bool(std::string_view token)> tokenRevoked;
  };

  // `link` and `notes` (which may be null) must outlive the gateway.
  // `status` gives the JSON text of the status page. `bridge` (null: no
  // WebSocket upgrades, 501) is owned by the gateway, started by Start()
  // and joined by Stop().
  HttpGateway(Settings settings, DispatcherLink* link, ActivityNotes* notes,
              std::function<std::string()> status, std::unique_ptr<WampBridge> bridge);
  // Without WebSocket upgrades.
  HttpGateway(Settings settings, DispatcherLink* link, ActivityNotes* notes,
              std::function<std::string()> status);
  ~HttpGateway();

  // Half the hardware threads this process may run on, within 2 and 8.
  static int DefaultIoThreads();
  HttpGateway(const HttpGateway&) = delete;
  HttpGateway& operator=(const HttpGateway&) = delete;

  // Binds the listening socket; returns the bound port, or -1 (logged).
  int Bind();
  // Starts serving on the gateway's threads; false (logged) if it cannot.
  bool Start();
  // What the gateway holds for its clients now.
  struct Usage {
    size_t connections = 0;   // HTTP connections and WebSocket sessions
    uint64_t memoryHeld = 0;  // taken from the memory budget
    uint64_t memoryBudget = 0;
    std::string described;  // one line per connection: what it is doing
  };
  Usage CurrentUsage() const;

  // Sends the activity notes the I/O threads hold for their next batch,
  // and makes later notes go without delay; waits a second at most. The
  // host calls it as it begins to stop, while the activity monitor still
  // takes notes. Host thread, after Start().
  void NotesAtOnce();

  // Stops accepting, ends every connection (a request waiting for its
  // answer gets it, or 503 once the link stops), waits a few seconds at
  // most for them, and joins every thread. Safe to call twice.
  void Stop();

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace Corvane::Ostrel::Host
