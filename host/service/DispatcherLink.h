// The host's connection to the reference dispatcher: the registered
// capabilities, and request/answer exchanges with a deadline.
//
// Threads: every method may be called from any thread; Stop() wakes every
// caller waiting in Call().
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "CapabilityRoutes.h"
#include "CmfFrame.h"

namespace Corvane::Ostrel::Host {

struct FrameRequest {
  Cmf::MessageType type = Cmf::MessageType::HttpRequest;  // or TokenAuthRequest
  std::string destination;                                  // a registered name
  uint8_t method = 0;
  std::string headers;
  std::string uri;
  std::string body;
};

struct FrameAnswer {
  uint16_t status = 0;
  std::string headers;
  std::string body;
};

enum class CallOutcome {
  kAnswered,  // *answer holds the capability's answer
  kTimedOut,  // the deadline passed first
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

  // Sends `request` with `requestId` and waits for the answer carrying that
  // id until `deadline`. The caller owns the ids: one per HTTP request (its
  // token check and its request share it), unique among the calls in
  // flight. An answer that arrives later is dropped.
  virtual CallOutcome Call(const FrameRequest& request, uint32_t requestId,
                           std::chrono::steady_clock::time_point deadline,
                           FrameAnswer* answer) = 0;

  // Makes every later Call() return kStopping at once.
  virtual void Stop() = 0;
};

}  // namespace Corvane::Ostrel::Host
