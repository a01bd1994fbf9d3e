// The gateway's HTTP and WebSocket session code on arbitrary client bytes.
//
// One gateway runs for the whole run over a link that answers at once (an
// open capability, a guarded one whose token check passes only for
// "Bearer ok", one served by an agent) and a WAMP bridge to a real
// dispatcher. Each input is one client connection: its bytes are sent, the
// sending side is shut, and everything the gateway writes is read until it
// closes. An input whose first byte is 'W' is sent after a valid WebSocket
// upgrade, so the rest reaches the WebSocket session as frames.
//
// Checked for each input, besides the sanitizers' own checks: the gateway
// closes the connection within a bound (no input holds it), what it wrote
// is a run of HTTP/1.x answers, and once the connection is gone the
// gateway holds no connection and no byte of its memory budget.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <glog/logging.h>
#include <zmq.hpp>

#include "host/dispatcher/ReferenceDispatcher.h"
#include "host/service/DispatcherLink.h"
#include "host/service/HttpGateway.h"
#include "host/service/WebSocketSession.h"

namespace {

using namespace Corvane::Ostrel;
using Clock = std::chrono::steady_clock;

constexpr auto kCloseBound = std::chrono::seconds(5);

class AnsweringLink : public Host::DispatcherLink {
 public:
  std::shared_ptr<const std::vector<Host::CapabilityRoute>> Routes() override { return routes_; }
  void CallAsync(const Host::FrameRequest& request, uint32_t, Completion done) override {
    Host::FrameAnswer answer;
    if (request.type == Cmf::MessageType::TokenAuthRequest) {
      answer.status = request.headers.find("Bearer ok") != std::string::npos ? 200 : 403;
    } else {
      answer.status = 200;
      answer.headers = "X-Echo: 1\r\n";
      answer.body = request.body;
    }
    done(Host::CallOutcome::kAnswered, answer);
  }
  bool Cancel(uint32_t) override { return false; }
  void Stop() override {}

 private:
  const std::shared_ptr<const std::vector<Host::CapabilityRoute>> routes_ =
      std::make_shared<const std::vector<Host::CapabilityRoute>>(
          std::vector<Host::CapabilityRoute>{{"open", "{A}", ""},
                                             {"guarded", "{B}", "guarded/auth"},
                                             {"servicer", "{C}", "", true},
                                             {"wamp", "{D}", ""}});
};

struct Gateway {
  Gateway() {
    Host::HttpGateway::Settings settings;
    settings.port = 0;
    settings.ioThreads = 2;
    settings.threads = 1;
    settings.requestTimeout = std::chrono::milliseconds(1000);
    settings.headTimeout = std::chrono::milliseconds(1000);
    settings.bodyTimeout = std::chrono::milliseconds(1000);
    settings.maxBodyBytes = 1u << 20;
    settings.memoryBudget = 4u << 20;
    settings.maxConnections = 64;
    auto bridge = std::make_unique<Host::WampBridge>(context, "fuzz/wamp");
    gateway = std::make_unique<Host::HttpGateway>(
        settings, &link, nullptr, [] { return std::string("{}"); }, std::move(bridge));
    port = gateway->Bind();
    if (port <= 0 || !gateway->Start()) std::abort();
  }

  std::shared_ptr<zmq::context_t> context = std::make_shared<zmq::context_t>();
  Host::ReferenceDispatcher dispatcher{context};
  AnsweringLink link;
  std::unique_ptr<Host::HttpGateway> gateway;
  int port = -1;
};

Gateway& TheGateway() {
  static Gateway* gateway = new Gateway();  // lives for the whole run
  return *gateway;
}

const char kUpgrade[] =
    "GET /wamp/x HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Protocol: wamp.2.json\r\n"
    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";

// Sends `bytes` and reads until the gateway closes; false when it keeps the
// connection past the bound.
bool Exchange(int port, const std::string& bytes, std::string* received) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) std::abort();
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) std::abort();
  const auto deadline = Clock::now() + kCloseBound;
  size_t sent = 0;
  bool closed = false;
  char buffer[65536];
  while (!closed && Clock::now() < deadline) {
    pollfd item{fd, static_cast<short>(POLLIN | (sent < bytes.size() ? POLLOUT : 0)), 0};
    if (::poll(&item, 1, 50) < 0) break;
    if ((item.revents & POLLOUT) != 0) {
      const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n > 0) sent += static_cast<size_t>(n);
      if (n < 0) sent = bytes.size();  // the gateway stopped reading: it is closing
      if (sent == bytes.size()) ::shutdown(fd, SHUT_WR);
    } else if (sent == bytes.size() && bytes.empty()) {
      ::shutdown(fd, SHUT_WR);
    }
    if ((item.revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) {
        closed = true;
      } else if (received->size() < (8u << 20)) {
        received->append(buffer, static_cast<size_t>(n));
      }
    }
  }
  ::close(fd);
  return closed;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The gateway's refusals are expected here; FUZZ_HTTP_LOG=1 shows them.
  if (std::getenv("FUZZ_HTTP_LOG") == nullptr) FLAGS_minloglevel = 3;
  TheGateway();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Gateway& gateway = TheGateway();
  std::string bytes(reinterpret_cast<const char*>(data), size);
  const bool webSocket = !bytes.empty() && bytes[0] == 'W';
  if (webSocket) bytes = kUpgrade + bytes.substr(1);
  std::string received;
  if (!Exchange(gateway.port, bytes, &received)) {
    std::fprintf(stderr, "the gateway kept the connection open past %lld s\n",
                 static_cast<long long>(kCloseBound.count()));
    std::abort();
  }
  if (!received.empty() && received.rfind("HTTP/1.", 0) != 0) {
    std::fprintf(stderr, "the gateway wrote something other than an HTTP answer first\n");
    std::abort();
  }
  // The connection's session ends shortly after its socket: then nothing of
  // it may be held any more.
  Host::HttpGateway::Usage usage;
  for (const auto until = Clock::now() + kCloseBound; Clock::now() < until;) {
    usage = gateway.gateway->CurrentUsage();
    if (usage.connections == 0 && usage.memoryHeld == 0) return 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  std::fprintf(stderr, "after the connection: %zu connections, %llu bytes of the budget held\n%s",
               usage.connections, static_cast<unsigned long long>(usage.memoryHeld),
               usage.described.c_str());
  std::abort();
}
