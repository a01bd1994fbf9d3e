// A requester of the reference dispatcher: sends requests to registered
// names and waits for their answers with a deadline, matching by request id.
//
// The client owns one DEALER socket connected to
// "inproc://dispatcher-client" whose routing id is the client's name; the
// name is also the source of every request, so the dispatcher routes the
// answers back to it. Names must be unique among connected clients.
//
// A client made with the dispatcher object itself (same process) hands its
// requests for registered names straight to the endpoint's socket
// (ReferenceDispatcher::TrySendDirect); only answers, and requests the
// dispatcher must hold or answer itself, pass through the dispatcher's
// thread.
//
// Frames it drops (late answers, malformed frames, frames past the
// kMaxHeldFrames that wait for ReceiveFrame) are counted, and logged at
// most once a second with the count since the last line; the rest is
// written when the client goes.
//
// Threads: a client is used by one thread at a time (it owns one ZeroMQ
// socket); give each requesting thread a client of its own.
//
// Log source "DispatcherClient".
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <zmq.hpp>

#include <ostrel/CmfFrame.h>
#include <ostrel/LineBudget.h>

namespace Corvane::Ostrel::Host {

// An HttpResponse or TokenAuthResponse as received.
struct ClientResponse {
  Cmf::MessageType type = Cmf::MessageType::HttpResponse;
  uint32_t requestId = 0;
  uint16_t status = 0;
  std::string source;
  std::string headers;
  std::string body;
};

enum class WaitOutcome {
  kReceived,    // the answer (or frame) is in the out-parameter
  kTimedOut,    // the deadline passed first
  kTerminated,  // the context was terminated or shut down
};

class ReferenceDispatcher;

class DispatcherClient {
 public:
  using Clock = std::chrono::steady_clock;

  // Connects to the dispatcher in `context`. `direct` (may be null; must
  // outlive the client) is that dispatcher, for sending requests straight
  // to their endpoints. Throws zmq::error_t.
  DispatcherClient(std::shared_ptr<zmq::context_t> context, std::string name,
                   ReferenceDispatcher* direct = nullptr);
  DispatcherClient(const DispatcherClient&) = delete;
  DispatcherClient& operator=(const DispatcherClient&) = delete;
  // Writes the count of dropped frames not written yet.
  ~DispatcherClient();

  // Frames that are not answers, kept for ReceiveFrame at most; later ones
  // are dropped until ReceiveFrame takes some.
  static constexpr size_t kMaxHeldFrames = 1024;

  const std::string& Name() const { return name_; }

  // Sends an HttpRequest (or TokenAuthRequest) carrying `requestId`. The
  // caller chooses the ids (the host numbers its HTTP requests); an id may
  // be reused once its wait has ended. Throws std::invalid_argument when
  // `requestId` is still outstanding on this client, zmq::error_t (ETERM
  // once the context is terminated) and codec texts for fields the frame
  // cannot hold.
  void SendRequest(uint32_t requestId, const std::string& destination, uint8_t method,
                   const std::string& uri, const std::string& headers, const std::string& body,
                   Cmf::MessageType type = Cmf::MessageType::HttpRequest);

  // Waits until the answer to `requestId` arrives or `deadline` passes.
  // Answers to other outstanding requests are kept for their own wait;
  // answers to requests nobody waits for any more are dropped; other frames
  // (WAMP traffic) are kept for ReceiveFrame. Whatever the outcome,
  // `requestId` is no longer outstanding afterwards: a late answer to it is
  // dropped.
  WaitOutcome WaitResponse(uint32_t requestId, Clock::time_point deadline,
                           ClientResponse* response);

  // SendRequest, then WaitResponse with a deadline `timeout` from now.
  WaitOutcome Request(uint32_t requestId, const std::string& destination, uint8_t method,
                      const std::string& uri, const std::string& headers, const std::string& body,
                      std::chrono::milliseconds timeout, ClientResponse* response,
                      Cmf::MessageType type = Cmf::MessageType::HttpRequest);

  // Sends any frame as it is (its source should be Name()).
  void SendFrame(zmq::message_t& frame);

  // The next frame that is not an answer to a request (WAMP messages,
  // session closes). Answers to no outstanding request are dropped.
  WaitOutcome ReceiveFrame(Clock::time_point deadline, zmq::message_t* frame);

 private:
  // Receives one frame into the right queue; false when the deadline passed.
  // Throws zmq::error_t.
  bool ReceiveOne(Clock::time_point deadline);
  // Counts one dropped frame (`why`) and writes its line when one is due.
  void Dropped(std::string why);
  void WriteDropped(Clock::time_point now);

  std::shared_ptr<zmq::context_t> context_;
  std::string name_;
  ReferenceDispatcher* const direct_;  // may be null
  zmq::socket_t socket_;
  int receiveTimeoutMs_ = -1;  // ZMQ_RCVTIMEO as last set on socket_
  std::set<uint32_t> outstanding_;
  std::map<uint32_t, ClientResponse> answers_;
  std::deque<zmq::message_t> frames_;  // at most kMaxHeldFrames
  LineBudget drops_{std::chrono::seconds(1)};
  std::string lastDrop_;  // why the latest dropped frame was dropped
};

}  // namespace Corvane::Ostrel::Host
