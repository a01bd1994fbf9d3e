// The host's connection to the reference dispatcher: the registered
// capabilities, and asynchronous request/answer exchanges. A call returns
// at once and its answer is handed back to a completion; the caller keeps
// the deadline and cancels a call it no longer waits for.
//
// Threads: every method may be called from any thread; after Stop() every
// new call ends with kStopping at once.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <ostrel/CmfFrame.h>
#include "host/service/AnswerBytes.h"
#include "host/service/CapabilityRoutes.h"

namespace Corvane::Ostrel::Host {

struct FrameRequest {
  Cmf::MessageType type = Cmf::MessageType::HttpRequest;  // or TokenAuthRequest
  std::string destination;                                // a registered name
  uint8_t method = 0;
  std::string headers;
  std::string uri;
  std::string body;
};

struct FrameAnswer {
  uint16_t status = 0;
  std::string headers;
  // A link may leave the body in the frame it came in (AnswerBytes::Adopt),
  // which then goes wherever the answer goes.
  AnswerBytes body;
};

enum class CallOutcome {
  kAnswered,  // the completion's `answer` holds the capability's answer
  kTimedOut,  // the caller's deadline passed first (the caller's own verdict: no link gives it)
  kStopping,  // the host is stopping
  kFailed,    // the request could not be sent (logged)
};

class DispatcherLink {
 public:
  virtual ~DispatcherLink() = default;

  // The routes of all capabilities registered now (capability flag 1),
  // each with its socket address and, if one was registered, its
  // authentication address; ordered by name. An immutable snapshot that is
  // replaced as a whole when a registration changes, so taking it costs a
  // reference count, not a copy. Never null.
  virtual std::shared_ptr<const std::vector<CapabilityRoute>> Routes() = 0;

  // A copy of Routes(), for callers that are not on a request path.
  std::vector<CapabilityRoute> Capabilities() { return *Routes(); }

  // The end of an asynchronous call: the outcome, and the answer when it
  // is kAnswered.
  using Completion = std::function<void(CallOutcome outcome, FrameAnswer& answer)>;

  // Sends `request` with `requestId` and returns without waiting. `done`
  // runs exactly once, unless Cancel(requestId) returned true before: with
  // the answer (kAnswered), or with kStopping when the host stops first,
  // on a thread of the link that must not be blocked (post the work on);
  // or with kStopping or kFailed when the request cannot be sent, on the
  // calling thread before CallAsync returns or on the thread of another
  // caller of CallAsync that sends for it. There is no deadline: the
  // caller keeps its own and cancels. The caller owns the ids: one per HTTP
  // request (its token check and its request share it), unique among the
  // calls in flight.
  virtual void CallAsync(const FrameRequest& request, uint32_t requestId, Completion done) = 0;

  // Forgets the asynchronous call `requestId`: true when its `done` will
  // not run; false when it has run or is running. A late answer is dropped.
  virtual bool Cancel(uint32_t requestId) = 0;

  // Makes every later CallAsync() end with kStopping at once.
  virtual void Stop() = 0;
};

}  // namespace Corvane::Ostrel::Host
