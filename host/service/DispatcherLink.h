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

  // The capabilities registered now (capability flag 1), each with its
  // socket address and, if one was registered, its authentication address.
  virtual std::vector<CapabilityRoute> Capabilities() = 0;

  // Sends `request` and waits for the answer carrying its request id (set
  // in *requestId once sent) until `deadline`. An answer that arrives later
  // is dropped.
  virtual CallOutcome Call(const FrameRequest& request,
                           std::chrono::steady_clock::time_point deadline, FrameAnswer* answer,
                           uint32_t* requestId) = 0;

  // Makes every later Call() return kStopping at once.
  virtual void Stop() = 0;
};

}  // namespace Corvane::Ostrel::Host
