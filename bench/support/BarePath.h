// The bare baseline of the benchmarks that compare a path through the
// reference dispatcher, a servicer agent and a stream (a Unix socket, a
// named pipe) with bare ZeroMQ over the same hops. Free of Google Benchmark,
// so the Windows programs that time themselves use it too.
//
// RunBareForwarder is the bare baseline's forwarder: a ROUTER for
// requesters (DEALER sockets named by their routing id), a PUSH towards the
// worker side and a PULL for the answers. Frames between the forwarder and
// the workers are [id length][id][payload]; requesters see [payload] only.
//
// RunBridgeOut and RunBridgeIn are the two threads between the forwarder
// and a stream, in place of the agent: one writes each frame the forwarder
// pushes to the stream, the other pushes each frame read from the stream
// back. BareClient is the requester.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstring>
#include <exception>
#include <future>
#include <string>
#include <vector>
#include <zmq.hpp>

#include <ostrel/CmfMessages.h>

namespace ostrel_bench {

// Binds the three sockets, fulfils `bound`, then forwards until the context
// is terminated. A failed bind is handed to `bound` as its exception.
inline void RunBareForwarder(zmq::context_t& context, const char* front, const char* toWorkers,
                             const char* fromWorkers, std::promise<void>& bound) {
  bool announced = false;
  try {
    zmq::socket_t router(context, zmq::socket_type::router);
    zmq::socket_t out(context, zmq::socket_type::push);
    zmq::socket_t back(context, zmq::socket_type::pull);
    for (auto* s : {&router, &out, &back}) s->set(zmq::sockopt::linger, 0);
    router.set(zmq::sockopt::router_handover, 1);  // as the dispatcher: a reused name takes over
    router.bind(front);
    out.bind(toWorkers);
    back.bind(fromWorkers);
    bound.set_value();
    announced = true;
    zmq::pollitem_t items[] = {{router.handle(), 0, ZMQ_POLLIN, 0},
                               {back.handle(), 0, ZMQ_POLLIN, 0}};
    for (;;) {
      zmq::poll(items, 2, std::chrono::milliseconds(-1));
      zmq::message_t id, payload;
      while (router.recv(id, zmq::recv_flags::dontwait)) {
        (void)router.recv(payload);
        zmq::message_t frame(1 + id.size() + payload.size());
        auto* p = static_cast<uint8_t*>(frame.data());
        p[0] = static_cast<uint8_t>(id.size());
        std::memcpy(p + 1, id.data(), id.size());
        std::memcpy(p + 1 + id.size(), payload.data(), payload.size());
        (void)out.send(frame, zmq::send_flags::none);
      }
      zmq::message_t answer;
      while (back.recv(answer, zmq::recv_flags::dontwait)) {
        const auto* p = static_cast<const uint8_t*>(answer.data());
        (void)router.send(zmq::buffer(p + 1, p[0]), zmq::send_flags::sndmore);
        (void)router.send(zmq::buffer(p + 1 + p[0], answer.size() - 1 - p[0]));
      }
    }
  } catch (const zmq::error_t&) {
    if (!announced) bound.set_exception(std::current_exception());
  }
}

// Pulls frames from `toWorkers` and writes each with write(data, size) (a
// length-prefixed write to the stream) until the context is terminated or
// a write fails.
template <typename Write>
void RunBridgeOut(zmq::context_t& context, const char* toWorkers, Write&& write) {
  try {
    zmq::socket_t in(context, zmq::socket_type::pull);
    in.set(zmq::sockopt::linger, 0);
    in.connect(toWorkers);
    for (zmq::message_t frame;;) {
      (void)in.recv(frame);
      if (!write(frame.data(), frame.size())) return;
    }
  } catch (const zmq::error_t&) {
  }
}

// Pushes each frame next() reads from the stream (a const
// std::vector<uint8_t>*, null at its end) to `fromWorkers`.
template <typename Next>
void RunBridgeIn(zmq::context_t& context, const char* fromWorkers, Next&& next) {
  try {
    zmq::socket_t out(context, zmq::socket_type::push);
    out.set(zmq::sockopt::linger, 0);
    out.connect(fromWorkers);
    while (const std::vector<uint8_t>* frame = next()) {
      zmq::message_t message(frame->data(), frame->size());
      (void)out.send(message, zmq::send_flags::none);
    }
  } catch (const zmq::error_t&) {
  }
}

// A requester of the bare path: sends request frames of the real path's
// size to `capability` and takes their echo.
class BareClient {
 public:
  BareClient(zmq::context_t& context, const char* front, const std::string& name,
             std::string capability)
      : socket_(context, zmq::socket_type::dealer), capability_(std::move(capability)) {
    socket_.set(zmq::sockopt::linger, 0);
    socket_.set(zmq::sockopt::routing_id, name);
    socket_.set(zmq::sockopt::rcvtimeo, 10000);
    socket_.connect(front);
  }
  // Sends a request frame with `body` and waits for its echo.
  bool Call(const std::string& body) {
    namespace Cmf = Corvane::Ostrel::Cmf;
    const uint32_t id = ++nextId_;
    zmq::message_t request = Cmf::MakeHttpRequest(Cmf::MessageType::HttpRequest, "bench-client",
                                                  capability_, id, 3, "", "/echo", body);
    const size_t size = request.size();
    (void)socket_.send(request, zmq::send_flags::none);
    zmq::message_t answer;
    if (!socket_.recv(answer).has_value() || answer.size() != size) return false;
    return Cmf::ReadRequestId(static_cast<const uint8_t*>(answer.data()), answer.size()) == id;
  }

 private:
  zmq::socket_t socket_;
  const std::string capability_;
  uint32_t nextId_ = 0;
};

}  // namespace ostrel_bench
