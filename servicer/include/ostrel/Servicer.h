// The servicer library: what an out-of-process capability servicer links to
// serve capabilities of an Ostrel host over the host's servicer socket.
//
// A Servicer finds the socket (the path the host published, or one given),
// checks that the socket and the process listening on it belong to the host's
// account (on Windows: the host's named pipe, whose owner must be the host's
// account), connects, answers the host's version message with its
// own, registers every capability added to it and hands the host's requests
// to the handlers of those capabilities. When the host goes away or restarts
// it connects again with a growing pause between attempts and registers
// everything again; the program itself keeps running. A frame from the host
// that does not parse ends that one connection with an ERROR line, never the
// process.
//
//   Servicer servicer;
//   servicer.AddCapability("sample/echo", [](const Request& request, Responder responder) {
//     responder.Send({200, "Content-Type: text/plain\r\n", request.body});
//   });
//   servicer.Start();
//
// Threads and ownership:
//  - AddCapability, RemoveCapability, SetEventCallback, Start, Stop,
//    WaitRegistered and RevokeToken may be called from any thread; Stop and
//    the destructor must not be called from inside a handler, and they wait
//    for the handlers still running.
//  - Handlers run on a pool of handler threads (Options::handlerThreads),
//    never on the thread that reads the connection, so a slow or hung
//    handler holds up neither the other capabilities nor reading nor
//    reconnection. Calls for different requests may run at the same time
//    and answers may go out in any order. When every thread is busy and
//    Options::maxQueuedRequests requests wait, the next is answered 503 at
//    once. WAMP events of one connection reach the handlers one at a time
//    and in order. A handler may also keep its Responder (copyable,
//    shareable) and answer later from any thread.
//  - A Responder answers once; further Sends return false. When the last
//    copy of an unanswered Responder is destroyed, the request is answered
//    500 (so a forgotten request never waits for the host's time-out). A
//    request whose connection has ended can no longer be answered: Send
//    returns false and the answer is discarded, also after a reconnection.
//  - Handlers are copied into the servicer; whatever they capture must stay
//    valid until Stop (or the destructor) has returned.
//
// Logs under "servicer\Servicer" (glog); tokens are never logged, only
// their lengths.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <ostrel/OstrelExport.h>

namespace Corvane::Ostrel::Servicer {

// One HttpRequest or TokenAuthRequest from the host.
struct OSTREL_SERVICER_EXPORT Request {
  std::string capability;  // the registered name it was routed by
  std::string source;      // the requester; answers go back to it
  uint32_t requestId = 0;
  uint8_t methodCode = 0;  // 1 GET ... 9 PATCH, as the frame carries it
  std::string method;      // its text ("GET", ..., "UNKNOWN")
  std::string uri;         // path and query as the gateway passed them
  std::string headers;     // "Name: value\r\n" lines
  std::string body;

  // The value of the first header line named `name` (compared without
  // regard to ASCII case), whitespace around it removed; empty when there is
  // none. Lines end with CR, LF or both; a line without a colon, or whose
  // name is empty or holds a blank, is no header line (the gateway reads a
  // capability's answer by the same rules).
  std::string Header(const std::string& name) const;
  // Same lookup; false (and *value emptied) when there is no such line.
  bool FindHeader(const std::string& name, std::string* value) const;
};

struct Response {
  uint16_t status = 200;
  std::string headers;  // "Name: value\r\n" lines
  std::string body;
};

class OSTREL_SERVICER_EXPORT Responder {
 public:
  // Sends the answer; true once it was handed to the connection. false when
  // the request was answered already, its connection has ended, or the
  // answer could not be built (headers of 64 KiB or more).
  bool Send(const Response& response) const;
  // True once an answer was sent (or given up on).
  bool Answered() const;

  // Made by the library only; State is defined there.
  struct State;
  explicit Responder(std::shared_ptr<State> state) : state_(std::move(state)) {}

 private:
  std::shared_ptr<State> state_;
};

// A request handler. For a token check (TokenAuthRequest), status 200 lets
// the request through to the capability and any other status refuses it
// with that status and body.
using RequestHandler = std::function<void(const Request&, Responder)>;

// WAMP sessions the host opens on a capability.
struct WampEvent {
  enum class Kind { kOpened, kMessage, kClosed };
  Kind kind = Kind::kOpened;
  std::string capability;
  uint64_t sessionId = 0;
  int8_t mode = 0;         // kOpened: the session's mode
  uint64_t openValue = 0;  // kOpened: the value the host gave
  std::string data;        // kMessage: one WAMP message
  uint8_t reason = 0;      // kClosed: the host's close reason
};

// Sends on one session; copyable, usable from any thread until the session
// or its connection ends (then the calls return false).
class OSTREL_SERVICER_EXPORT WampSession {
 public:
  bool Send(const std::string& data) const;
  // Closes the session towards the host (reason 1, closed by this side).
  bool Close() const;
  uint64_t Id() const { return sessionId_; }

  // Made by the library only; Link is defined there.
  struct Link;
  WampSession(std::shared_ptr<Link> link, uint64_t sessionId)
      : link_(std::move(link)), sessionId_(sessionId) {}

 private:
  std::shared_ptr<Link> link_;
  uint64_t sessionId_ = 0;
};

using WampHandler = std::function<void(const WampEvent&, WampSession)>;

struct Capability {
  std::string name;             // 1 .. 65535 bytes, e.g. "sample/echo"
  RequestHandler onRequest;     // required
  RequestHandler onTokenCheck;  // optional: when set, the host asks it first
  WampHandler onWamp;           // optional: without it sessions are refused
};

// What happened to the connection, for logs and tests.
struct Event {
  enum class Kind {
    kConnected,     // handshake done; registrations sent
    kRegistered,    // `capability` confirmed by the host
    kRefused,       // `capability` refused by the host (detail: the status)
    kDisconnected,  // the connection ended (detail: why)
  };
  Kind kind = Kind::kConnected;
  std::string capability;
  std::string detail;
};
using EventCallback = std::function<void(const Event&)>;

// On Windows the host listens on a named pipe instead of a socket: where
// these options speak of the socket, read the pipe (see each).
struct Options {
  // The host's socket. Empty: the path the host published in the file
  // `servicer-socket.path` of the runtime folder, or, only when that file
  // does not exist, in the settings store (either read again before every
  // attempt, so a restarted host with a new path is found). On Windows the
  // pipe's name (\\.\pipe\NAME, this machine's only); empty: the name the
  // host published in the settings store. A name that is no local pipe is
  // refused.
  std::string socketPath;
  // The folder of the published path file. Empty: $OSTREL_RUNTIME_DIR,
  // else /run/ostrel. Not used on Windows, which publishes no file.
  std::string runtimeDirectory;
  // The settings store; empty keeps the common library's choice
  // (OSTREL_REGISTRY, else the system default).
  std::string registryPath;
  // The account the host runs as (a name or a decimal uid): the socket file
  // and the process listening on it must belong to it, and so must the
  // published path file. Empty: $OSTREL_HOST_ACCOUNT; when that is unset
  // too, the owner of the published path file (for a path from the settings
  // store, the owner of the store's folder; for `socketPath`, the owner of
  // the socket file). A host that fails the check is never sent a frame.
  // On Windows an account name or a SID string ("S-1-5-80-..."), which
  // must be the owner of the pipe; empty ($OSTREL_HOST_ACCOUNT unset too):
  // the owner must be a service account (NT SERVICE\..., LocalSystem,
  // LocalService, NetworkService), which no user's own account is.
  std::string hostAccount;
  // Threads that run handlers, and how many requests, of how many bytes in
  // all, may wait for one; a request past either bound is answered 503 at
  // once (one request of any size may wait when none other does). WAMP data
  // waiting for the handler has the same byte bound per connection; past
  // it the session is closed.
  // 0, the default: the processors the servicer may run on (its affinity
  // set), at most kMaxDefaultHandlerThreads.
  static constexpr size_t kMaxDefaultHandlerThreads = 16;
  size_t handlerThreads = 0;
  size_t maxQueuedRequests = 256;
  size_t maxQueuedBytes = 64u * 1024u * 1024u;
  // Pause after a failed or lost connection: starts at initialBackoff,
  // doubles up to maxBackoff, and starts again after a good handshake.
  std::chrono::milliseconds initialBackoff{100};
  std::chrono::milliseconds maxBackoff{5000};
  // Longest wait for connect() (on Windows, for a free instance of the
  // pipe while every one is taken) and for the host's version message.
  std::chrono::milliseconds handshakeTimeout{5000};
  // Largest frame taken from or sent to the host.
  size_t maxFrameSize = 16u * 1024u * 1024u;
};

class OSTREL_SERVICER_EXPORT Servicer {
 public:
  explicit Servicer(Options options = {});
  Servicer(const Servicer&) = delete;
  Servicer& operator=(const Servicer&) = delete;
  // Stop().
  ~Servicer();

  // Adds a capability; registered at once when connected, else at the next
  // connection. false (with an ERROR line) for an empty or too long name, a
  // missing request handler or a name added already.
  bool AddCapability(Capability capability);
  bool AddCapability(const std::string& name, RequestHandler onRequest);
  // Unregisters and forgets a capability; false when it was not added.
  bool RemoveCapability(const std::string& name);

  // Replaces the event callback (called on the servicer's threads, never
  // while a lock of the servicer is held); an empty function removes it.
  void SetEventCallback(EventCallback callback);

  // Starts the connection thread; false when it runs already.
  bool Start();
  // Ends the connection and the thread; pending Responders fail from then
  // on. Safe to call more than once.
  void Stop();

  // Waits until every capability added is registered on the current
  // connection, up to `timeout`; true when they are.
  bool WaitRegistered(std::chrono::milliseconds timeout);
  // True while a connection has passed the handshake.
  bool Connected() const;

  // Asks the host to revoke a resource access token (sent on the current
  // connection; nothing comes back). false when not connected or the token
  // is empty or longer than 32767 bytes.
  bool RevokeToken(const std::string& token);

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace Corvane::Ostrel::Servicer
