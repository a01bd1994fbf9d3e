// Fixtures for the endpoint and dispatcher tests: a small servicer T, a
// gate that holds handlers, and a scripted stand-in for the dispatcher that
// lets a test choose every registration reply.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>
#include <zmq.hpp>

#include <ostrel/CmfFrame.h>
#include <ostrel/CmfMessages.h>
#include <ostrel/DispatcherEndPoint.h>
#include <ostrel/EndpointNames.h>
#include "tests/support/Gate.h"

namespace endpoint_test {

namespace Cmf = Corvane::Ostrel::Cmf;
using Corvane::Ostrel::InprocAddress;
using namespace std::chrono_literals;

constexpr auto kBound = 10s;  // upper bound of every wait in these tests

using ostrel_test::Gate;  // tests/support/Gate.h

// The servicer under test. Requests answer by URI:
//   "/block"     held at the gate, then 200 "released"
//   "/parallel"  held until 10 are inside at once; body = most seen inside
//   "/silent"    no answer
//   "/revoke"    sends RevokeRat(body) and then its own answer on the
//                endpoint's dispatcher socket, in that order
//   anything else: 200, headers "echo", body = the request body
// Tokens: 200 with body "token:" + headers. WAMP: a WampMessage echoes its
// data; opens and closes get no answer.
class TestServicer : public Corvane::Ostrel::Capabilities::CapabilityServicer<TestServicer> {
 public:
  explicit TestServicer(std::string identity,
                        std::vector<Corvane::Ostrel::Capabilities::EndpointListEntry> list = {})
      : identity_(std::move(identity)), list_(std::move(list)) {}
  // A teardown that cannot end its threads ends the process, as it must.
  // NOLINTNEXTLINE(bugprone-exception-escape)
  ~TestServicer() override {
    gate.Open();
    StopListeners();
  }

  std::string GetIdentity() { return identity_; }
  std::vector<Corvane::Ostrel::Capabilities::EndpointListEntry> GetEndpointList() { return list_; }

  void HandleHttpRequest(zmq_msg_t* answer, zmq_msg_t* request) {
    ++handled;
    const auto* data = static_cast<const uint8_t*>(zmq_msg_data(request));
    const size_t size = zmq_msg_size(request);
    const std::string uri = Cmf::ReadRequestUri(data, size);
    const std::string body = Cmf::ReadRequestBody(data, size);
    const std::string source = Cmf::ReadDestination(data, size);
    const std::string destination = Cmf::ReadSource(data, size);
    const uint32_t id = Cmf::ReadRequestId(data, size);
    std::string answerBody = body;
    if (uri == "/block") {
      gate.Pass();
      answerBody = "released";
    } else if (uri == "/parallel") {
      answerBody = std::to_string(gate.Pass(10));
    } else if (uri == "/silent") {
      return;
    } else if (uri == "/revoke") {
      zmq::message_t revoke = Cmf::MakeRevokeRat(body, identity_);
      SendToDispatcher(revoke);
      zmq::message_t own = Cmf::MakeHttpResponse(source, destination, id, 200, "", "revoked");
      SendToDispatcher(own);
      return;
    }
    BuildHttpResponse(answer, source, destination, "echo", answerBody, 200, id);
  }

  void HandleTokenAuthRequest(zmq_msg_t* answer, zmq_msg_t* request) {
    ++handled;
    const auto* data = static_cast<const uint8_t*>(zmq_msg_data(request));
    const size_t size = zmq_msg_size(request);
    zmq::message_t built = Cmf::MakeTokenAuthResponse(
        Cmf::ReadDestination(data, size), Cmf::ReadSource(data, size),
        Cmf::ReadRequestId(data, size), 200, "", "token:" + Cmf::ReadRequestHeaders(data, size));
    zmq_msg_move(answer, built.handle());
  }

  void HandleWamp(zmq_msg_t* answer, zmq_msg_t* message) {
    ++handled;
    const auto* data = static_cast<const uint8_t*>(zmq_msg_data(message));
    const size_t size = zmq_msg_size(message);
    if (Cmf::ReadType(data, size) != Cmf::MessageType::WampMessage) return;
    BuildWampMessage(answer, Cmf::ReadDestination(data, size), Cmf::ReadSource(data, size),
                     Cmf::ReadWampData(data, size), Cmf::ReadWampSessionId(data, size));
  }

  void OnStop() override { ++onStopCalls; }

  Gate gate;
  std::atomic<int> handled{0};
  std::atomic<int> onStopCalls{0};

 private:
  std::string identity_;
  std::vector<Corvane::Ostrel::Capabilities::EndpointListEntry> list_;
};

// Stands where the dispatcher stands, driven step by step by the test
// thread: it receives registrations and replies as told, receives what the
// endpoint sends to "inproc://dispatcher", and pushes frames to an
// endpoint's identity.
class ScriptedDispatcher {
 public:
  explicit ScriptedDispatcher(zmq::context_t& context)
      : context_(context),
        front_(context, zmq::socket_type::pull),
        register_(context, zmq::socket_type::rep) {
    front_.set(zmq::sockopt::linger, 0);
    register_.set(zmq::sockopt::linger, 0);
    front_.set(zmq::sockopt::rcvtimeo, static_cast<int>(kBound / 1ms));
    register_.set(zmq::sockopt::rcvtimeo, static_cast<int>(kBound / 1ms));
    front_.bind(InprocAddress(Corvane::Ostrel::kDispatcherEndpoint));
    register_.bind(InprocAddress(Corvane::Ostrel::kDispatcherRegisterEndpoint));
  }

  // Receives one registration request (bounded); empty when none came.
  std::optional<zmq::message_t> ReceiveRegistration() {
    zmq::message_t request;
    if (!register_.recv(request)) return std::nullopt;
    return request;
  }
  void Reply(zmq::message_t reply) { (void)register_.send(reply, zmq::send_flags::none); }
  void ReplyStatus(uint32_t status) {
    Reply(Cmf::MakeRegistrationReply("dispatcher", "x", status));
  }

  // Binds the PUSH towards an endpoint's listeners.
  void BindIdentity(const std::string& identity) {
    push_ = std::make_unique<zmq::socket_t>(context_, zmq::socket_type::push);
    push_->set(zmq::sockopt::linger, 0);
    push_->bind(InprocAddress(identity));
  }
  void UnbindIdentity() { push_.reset(); }
  // False when no listener is connected to take it.
  bool TryPush(zmq::message_t frame) {
    return push_->send(frame, zmq::send_flags::dontwait).has_value();
  }
  void Push(zmq::message_t frame) {
    push_->set(zmq::sockopt::sndtimeo, static_cast<int>(kBound / 1ms));
    (void)push_->send(frame, zmq::send_flags::none);
  }

  // Next frame on "inproc://dispatcher" (bounded); empty when none came.
  std::optional<zmq::message_t> Receive(std::chrono::milliseconds timeout = kBound) {
    front_.set(zmq::sockopt::rcvtimeo, static_cast<int>(timeout / 1ms));
    zmq::message_t frame;
    if (!front_.recv(frame)) return std::nullopt;
    return frame;
  }

 private:
  zmq::context_t& context_;
  zmq::socket_t front_;
  zmq::socket_t register_;
  std::unique_ptr<zmq::socket_t> push_;
};

inline zmq::message_t Request(const std::string& destination, uint32_t id, const std::string& uri,
                              const std::string& body = "", const std::string& source = "tester") {
  return Cmf::MakeHttpRequest(Cmf::MessageType::HttpRequest, source, destination, id, 1, "", uri,
                              body);
}

}  // namespace endpoint_test
