/*
 * Requests leave either straight through the dispatcher object or on this client's socket, and
 * ReceiveOne is the one place that reads that socket. It sorts what arrives: an answer to an
 * outstanding id goes into answers_, a frame that is no answer into frames_, and the rest is
 * dropped and counted. WaitResponse and ReceiveFrame both call it until their own queue has what
 * they want, so either may fill the other's queue. An id enters outstanding_ in SendRequest and
 * leaves it in WaitResponse, so each request sent needs its wait.
 */
#include "host/dispatcher/DispatcherClient.h"

#include <zmq.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <ostrel/CmfMessages.h>
#include <ostrel/EndpointNames.h>
#include <ostrel/OstrelLog.h>
#include <ostrel/ZmqHelpers.h>
#include "host/dispatcher/ReferenceDispatcher.h"

namespace Corvane::Ostrel::Host {
namespace {

constexpr char kLogSource[] = "DispatcherClient";

}  // namespace

DispatcherClient::DispatcherClient(std::shared_ptr<zmq::context_t> context, std::string name,
                                   ReferenceDispatcher* direct)
    : context_(std::move(context)),
      name_(std::move(name)),
      direct_(direct),
      socket_(*context_, zmq::socket_type::dealer) {
  socket_.set(zmq::sockopt::linger, 0);
  // The routing id applies only to connections made after it is set, so this must come before
  // connect.
  socket_.set(zmq::sockopt::routing_id, name_);
  socket_.connect(InprocAddress(kDispatcherClientEndpoint));
}

DispatcherClient::~DispatcherClient() {
  if (drops_.Unwritten() != 0) WriteDropped(Clock::now());
}

void DispatcherClient::SendRequest(uint32_t requestId, const std::string& destination,
                                   uint8_t method, const std::string& uri,
                                   const std::string& headers, const std::string& body,
                                   Cmf::MessageType type) {
  // Two requests with one id would take each other's answers.
  if (outstanding_.count(requestId) != 0) {
    throw std::invalid_argument("request id " + std::to_string(requestId) +
                                " is already outstanding");
  }
  zmq::message_t frame =
      Cmf::MakeHttpRequest(type, name_, destination, requestId, method, headers, uri, body);
  // A refused direct send leaves the frame intact, so the same frame can still go through the
  // dispatcher.
  if (direct_ == nullptr || !direct_->TrySendDirect(destination, frame)) SendFrame(frame);
  // Added only after the send, so a send that throws leaves the id free. No answer is missed in
  // between, as the socket is read only in ReceiveOne.
  outstanding_.insert(requestId);
}

void DispatcherClient::SendFrame(zmq::message_t& frame) {
  (void)socket_.send(frame, zmq::send_flags::none);
}

WaitOutcome DispatcherClient::WaitResponse(uint32_t requestId, Clock::time_point deadline,
                                           ClientResponse* response) {
  WaitOutcome outcome = WaitOutcome::kTimedOut;
  try {
    for (;;) {
      // Looked up before receiving, because an earlier wait for another id may have stored this
      // answer already; it is then returned even past the deadline.
      const auto it = answers_.find(requestId);
      if (it != answers_.end()) {
        *response = std::move(it->second);
        answers_.erase(it);
        outcome = WaitOutcome::kReceived;
        break;
      }
      if (!ReceiveOne(deadline)) break;
    }
  } catch (const zmq::error_t& error) {
    // Without this, SendRequest would go on refusing the id after a failed wait.
    outstanding_.erase(requestId);
    if (IsContextTerminated(error)) return WaitOutcome::kTerminated;
    throw;
  }
  outstanding_.erase(requestId);
  return outcome;
}

WaitOutcome DispatcherClient::Request(uint32_t requestId, const std::string& destination,
                                      uint8_t method, const std::string& uri,
                                      const std::string& headers, const std::string& body,
                                      std::chrono::milliseconds timeout, ClientResponse* response,
                                      Cmf::MessageType type) {
  try {
    SendRequest(requestId, destination, method, uri, headers, body, type);
  } catch (const zmq::error_t& error) {
    if (IsContextTerminated(error)) return WaitOutcome::kTerminated;
    throw;
  }
  // The timeout starts after the send, so time spent sending does not shorten the wait.
  return WaitResponse(requestId, Clock::now() + timeout, response);
}

WaitOutcome DispatcherClient::ReceiveFrame(Clock::time_point deadline, zmq::message_t* frame) {
  try {
    // A true result means only that a frame was consumed; it may have been an answer or a dropped
    // frame, hence the loop.
    while (frames_.empty()) {
      if (!ReceiveOne(deadline)) return WaitOutcome::kTimedOut;
    }
  } catch (const zmq::error_t& error) {
    if (IsContextTerminated(error)) return WaitOutcome::kTerminated;
    throw;
  }
  *frame = std::move(frames_.front());
  frames_.pop_front();
  return WaitOutcome::kReceived;
}

bool DispatcherClient::ReceiveOne(Clock::time_point deadline) {
  // One blocking receive bounded by the time left; ZMQ_RCVTIMEO is set only
  // when it changes.
  zmq::message_t frame;
  for (;;) {
    // Rounded up: 0.3 ms left gives a 1 ms wait, where rounding down would give 0 and end the wait
    // early.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      // Past the deadline, frames that have already arrived are still taken without blocking;
      // false means that none was there.
      if (!socket_.recv(frame, zmq::recv_flags::dontwait)) return false;
      break;
    }
    const int timeoutMs =
        static_cast<int>(std::min<int64_t>(left.count(), std::numeric_limits<int>::max()));
    if (timeoutMs != receiveTimeoutMs_) {
      socket_.set(zmq::sockopt::rcvtimeo, timeoutMs);
      receiveTimeoutMs_ = timeoutMs;
    }
    // An empty receive goes round again to recompute the time left.
    if (socket_.recv(frame, zmq::recv_flags::none)) break;
  }
  try {
    const Cmf::MessageType type = Cmf::ReadType(frame);
    if (Cmf::IsAnswer(type)) {
      const uint32_t requestId = Cmf::ReadResponseRequestId(frame);
      if (outstanding_.count(requestId)) {
        // Filled completely before it is stored, so a codec text thrown midway leaves answers_ as
        // it was and the request outstanding.
        ClientResponse answer;
        answer.type = type;
        answer.requestId = requestId;
        answer.status = Cmf::ReadResponseStatus(frame);
        answer.source = Cmf::ReadSource(frame);
        answer.headers = Cmf::ReadResponseHeaders(frame);
        answer.body = Cmf::ReadResponseBody(frame);
        answers_[requestId] = std::move(answer);
        return true;
      }
      Dropped("an answer to request " + std::to_string(requestId) + ", which is not outstanding");
      return true;
    }
  } catch (const char* text) {
    Dropped(std::string("a malformed frame: ") + text);
    return true;
  }
  if (frames_.size() >= kMaxHeldFrames) {
    Dropped("a frame past the " + std::to_string(kMaxHeldFrames) + " held for ReceiveFrame");
    return true;
  }
  frames_.push_back(std::move(frame));
  return true;
}

void DispatcherClient::Dropped(std::string why) {
  // Kept even when no line is due, so that a later line names the latest case.
  lastDrop_ = std::move(why);
  const auto now = Clock::now();
  if (drops_.Count(now)) WriteDropped(now);
}

void DispatcherClient::WriteDropped(Clock::time_point now) {
  OSTREL_LOG(WARNING) << "Requester " << name_ << " dropped a frame (" << drops_.Written(now)
                      << " since the last line): " << lastDrop_;
}

}  // namespace Corvane::Ostrel::Host
