#include "DispatcherClient.h"

#include <zmq.h>

#include <cerrno>
#include <utility>
#include <vector>

#include "CmfMessages.h"
#include "EndpointNames.h"
#include "OstrelLog.h"
#include "ReferenceDispatcher.h"
#include "ZmqHelpers.h"

namespace Corvane::Ostrel::Host {
namespace {

constexpr char kLogSource[] = "DispatcherClient";

}  // namespace

DispatcherClient::DispatcherClient(std::shared_ptr<zmq::context_t> context, std::string name)
    : context_(std::move(context)),
      name_(std::move(name)),
      socket_(*context_, zmq::socket_type::dealer) {
  socket_.set(zmq::sockopt::linger, 0);
  socket_.set(zmq::sockopt::routing_id, name_);
  socket_.connect(InprocAddress(kDispatcherClientEndpoint));
}

uint32_t DispatcherClient::SendRequest(const std::string& destination, uint8_t method,
                                       const std::string& uri, const std::string& headers,
                                       const std::string& body, Cmf::MessageType type) {
  const uint32_t requestId = nextRequestId_++;
  zmq::message_t frame =
      Cmf::MakeHttpRequest(type, name_, destination, requestId, method, headers, uri, body);
  SendFrame(frame);
  outstanding_.insert(requestId);
  return requestId;
}

void DispatcherClient::SendFrame(zmq::message_t& frame) {
  (void)socket_.send(frame, zmq::send_flags::none);
}

WaitOutcome DispatcherClient::WaitResponse(uint32_t requestId, Clock::time_point deadline,
                                           ClientResponse* response) {
  try {
    for (;;) {
      const auto it = answers_.find(requestId);
      if (it != answers_.end()) {
        *response = std::move(it->second);
        answers_.erase(it);
        outstanding_.erase(requestId);
        return WaitOutcome::kReceived;
      }
      if (!ReceiveOne(deadline)) return WaitOutcome::kTimedOut;
    }
  } catch (const zmq::error_t& error) {
    if (IsContextTerminated(error)) return WaitOutcome::kTerminated;
    throw;
  }
}

WaitOutcome DispatcherClient::Request(const std::string& destination, uint8_t method,
                                      const std::string& uri, const std::string& headers,
                                      const std::string& body, std::chrono::milliseconds timeout,
                                      ClientResponse* response, Cmf::MessageType type) {
  uint32_t requestId = 0;
  try {
    requestId = SendRequest(destination, method, uri, headers, body, type);
  } catch (const zmq::error_t& error) {
    if (IsContextTerminated(error)) return WaitOutcome::kTerminated;
    throw;
  }
  const WaitOutcome outcome = WaitResponse(requestId, Clock::now() + timeout, response);
  if (outcome != WaitOutcome::kReceived) outstanding_.erase(requestId);
  return outcome;
}

WaitOutcome DispatcherClient::ReceiveFrame(Clock::time_point deadline, zmq::message_t* frame) {
  try {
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
  zmq::message_t frame;
  while (!socket_.recv(frame, zmq::recv_flags::dontwait)) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    zmq::pollitem_t item{socket_.handle(), 0, ZMQ_POLLIN, 0};
    zmq::poll(&item, 1, left);
  }
  try {
    const uint8_t type = Cmf::ReadType(frame);
    if (Cmf::IsAnswer(type)) {
      const uint32_t requestId = Cmf::ReadResponseRequestId(frame);
      if (outstanding_.count(requestId)) {
        ClientResponse answer;
        answer.type = static_cast<Cmf::MessageType>(type);
        answer.requestId = requestId;
        answer.status = Cmf::ReadResponseStatus(frame);
        answer.source = Cmf::ReadSource(frame);
        answer.headers = Cmf::ReadResponseHeaders(frame);
        answer.body = Cmf::ReadResponseBody(frame);
        answers_[requestId] = std::move(answer);
        return true;
      }
      OSTREL_LOG(INFO) << "Dropping a late answer to request " << requestId;
      return true;
    }
  } catch (const char* text) {
    OSTREL_LOG(WARNING) << "Dropping a malformed frame: " << text;
    return true;
  }
  frames_.push_back(std::move(frame));
  return true;
}

}  // namespace Corvane::Ostrel::Host
