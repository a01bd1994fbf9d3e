// The out-of-process request path on Windows: requester -> reference
// dispatcher -> servicer agent -> named pipe (the pipe communicator on an
// overlapped server instance with the listener's 64 KiB buffers) -> the
// servicer library (its reader thread and handler pool, in this process)
// -> pipe -> agent -> dispatcher -> requester, beside a bare path over the
// same hops: DEALER -> ROUTER forwarder, PUSH -> PULL to a bridge thread
// that writes the frame length-prefixed to a pipe, an echo thread on the
// other end, a bridge thread reading the answer back, PUSH -> PULL to the
// forwarder, ROUTER -> DEALER. The ratio shows what the agent, the
// dispatcher, the pipe communicator and the servicer library add (the
// library's hand-off from its reader to a handler thread among them: the
// bare echo answers on the thread that read).
//
// Google Benchmark is not part of the Windows sysroot: this program times a
// fixed number of round trips per round after a warm-up, alternating the two
// paths round by round, and prints per body size the median and the spread
// of each, its round trips per second and the ratio of the medians. A third
// row, "zmq", is the bare path without its pipe: the share of ZeroMQ.
//
//   WINEPATH=Z:<sysroot>/bin wine outofproc_pipe_bench.exe [ROUNDS [ROUND_TRIPS_64B]]
#include <windows.h>

#include <glog/logging.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <ostrel/AdmittedPeer.h>
#include <ostrel/DevKeyReader.h>
#include <ostrel/NamedPipeCommunicator.h>
#include <ostrel/Servicer.h>
#include <ostrel/StoreText.h>
#include "bench/support/BarePath.h"
#include "bench/support/win32/PipeBench.h"
#include "host/dispatcher/DispatcherClient.h"
#include "host/dispatcher/ReferenceDispatcher.h"
#include "pluginmanager/OutOfProc/CapabilityServicerAgent.h"

namespace {

namespace Common = Corvane::Ostrel::Common;
namespace Sdk = Corvane::Ostrel::Servicer;
namespace Pipe = ostrel_bench::win32;
using Clock = std::chrono::steady_clock;
using Corvane::Ostrel::CapabilityServicerAgent;
using Corvane::Ostrel::Host::ClientResponse;
using Corvane::Ostrel::Host::DispatcherClient;
using Corvane::Ostrel::Host::ReferenceDispatcher;
using Corvane::Ostrel::Host::WaitOutcome;
using Pipe::Bytes;
using Pipe::Fail;
using Pipe::ScopedHandle;
constexpr char kCapability[] = "bench/oop";

// ---- the real path -------------------------------------------------------------

// The servicer library connects to the pipe published in the settings store
// and checks that this process's account owns it; the agent serves it as
// the listener would after admitting it under that account.
class RealPath {
 public:
  explicit RealPath(const std::string& self)
      : context_(std::make_shared<zmq::context_t>()),
        dispatcher_(std::make_unique<ReferenceDispatcher>(context_)),
        agent_(std::make_unique<CapabilityServicerAgent>()) {
    const std::wstring name = Pipe::PipeName("agent");
    ScopedHandle server = Pipe::MakeServer(name, true, self);
    if (Common::DevKeyReader::SetOutOfProcNamedPipeName(name) !=
        Common::DevKeyReader::kStatusDone) {
      Fail("publishing the pipe");
    }
    Sdk::Options options;
    options.hostAccount = self;
    servicer_ = std::make_unique<Sdk::Servicer>(options);
    servicer_->AddCapability(kCapability, [](const Sdk::Request& request, Sdk::Responder answer) {
      answer.Send({200, "", request.body});
    });
    servicer_->Start();
    Pipe::Accept(server.Get());
    Corvane::Ostrel::AdmittedPeer peer;
    peer.account = self;
    agent_->SetAdmittedPeer(peer);
    agent_->Initialize(context_, Common::MakeNamedPipeCommunicator(server), [] {});
    if (!servicer_->WaitRegistered(std::chrono::seconds(30))) Fail("servicer not registered");
    client_ = std::make_unique<DispatcherClient>(context_, "bench-client");
  }
  // The servicer first, so it does not try again when the agent goes; the
  // dispatcher last, as the agent's end unregisters its names.
  ~RealPath() {
    client_.reset();
    servicer_->Stop();
    agent_.reset();
    dispatcher_->Stop();
  }

  bool Call(const std::string& body) {
    ClientResponse response;
    return client_->Request(++requestId_, kCapability, 3, "/echo", "", body,
                            std::chrono::seconds(10), &response) == WaitOutcome::kReceived &&
           response.status == 200 && response.body.size() == body.size();
  }

 private:
  std::shared_ptr<zmq::context_t> context_;
  std::unique_ptr<ReferenceDispatcher> dispatcher_;
  std::unique_ptr<CapabilityServicerAgent> agent_;
  std::unique_ptr<Sdk::Servicer> servicer_;
  std::unique_ptr<DispatcherClient> client_;
  uint32_t requestId_ = 0;
};

// ---- the bare path -------------------------------------------------------------

class BarePath {
 public:
  static constexpr const char* kFront = "inproc://oop-bare-front";
  static constexpr const char* kOut = "inproc://oop-bare-out";
  static constexpr const char* kBack = "inproc://oop-bare-back";

  BarePath() : context_(1) {
    const std::wstring name = Pipe::PipeName("bare");
    far_ = Pipe::MakeServer(name, false);
    near_ = Pipe::OpenClient(name, false);
    Pipe::Accept(far_.Get());
    std::promise<void> bound;
    forwarder_ = std::thread(
        [this, &bound] { ostrel_bench::RunBareForwarder(context_, kFront, kOut, kBack, bound); });
    bound.get_future().get();
    bridgeOut_ = std::thread([this] {
      ostrel_bench::RunBridgeOut(context_, kOut, [this](const void* data, size_t size) {
        const Bytes framed = Pipe::Framed(static_cast<const uint8_t*>(data), size);
        return Pipe::WriteAll(near_.Get(), framed.data(), framed.size());
      });
    });
    bridgeIn_ = std::thread([this] {
      Bytes frame;
      ostrel_bench::RunBridgeIn(context_, kBack, [&]() -> const Bytes* {
        return Pipe::ReadFrame(near_.Get(), &frame) ? &frame : nullptr;
      });
    });
    echo_ = std::thread([this] {
      Bytes frame;
      // An empty frame is the destructor's word to end.
      while (Pipe::ReadFrame(far_.Get(), &frame) && !frame.empty()) {
        // A fresh answer frame, as the servicer builds one.
        const Bytes answer = Pipe::Framed(frame);
        if (!Pipe::WriteAll(far_.Get(), answer.data(), answer.size())) return;
      }
    });
    client_ =
        std::make_unique<ostrel_bench::BareClient>(context_, kFront, "bench-client", kCapability);
  }
  // Blocking pipe reads end by what comes through the pipe: the echo by an
  // empty frame, the bridge by the far end's close.
  ~BarePath() {
    client_.reset();
    context_.shutdown();
    forwarder_.join();
    bridgeOut_.join();
    const uint8_t end[Corvane::Ostrel::Cmf::kStreamLengthSize] = {};
    (void)Pipe::WriteAll(near_.Get(), end, sizeof end);
    echo_.join();
    far_.Reset();
    bridgeIn_.join();
  }

  bool Call(const std::string& body) { return client_->Call(body); }

 private:
  zmq::context_t context_;
  ScopedHandle near_;
  ScopedHandle far_;
  std::thread forwarder_;
  std::thread bridgeOut_;
  std::thread bridgeIn_;
  std::thread echo_;
  std::unique_ptr<ostrel_bench::BareClient> client_;
};

// The bare path's ZeroMQ hops alone: the frame the forwarder pushes is
// pushed straight back, with no pipe between. What this costs of the bare
// path is ZeroMQ's (and under Wine its wake-ups through loopback sockets).
class ZmqPath {
 public:
  ZmqPath() : context_(1) {
    std::promise<void> bound;
    forwarder_ = std::thread([this, &bound] {
      ostrel_bench::RunBareForwarder(context_, BarePath::kFront, BarePath::kOut, BarePath::kBack,
                                     bound);
    });
    bound.get_future().get();
    turn_ = std::thread([this] {
      try {
        zmq::socket_t back(context_, zmq::socket_type::push);
        back.set(zmq::sockopt::linger, 0);
        back.connect(BarePath::kBack);
        ostrel_bench::RunBridgeOut(context_, BarePath::kOut, [&](const void* data, size_t size) {
          zmq::message_t frame(data, size);
          return back.send(frame, zmq::send_flags::none).has_value();
        });
      } catch (const zmq::error_t&) {
      }
    });
    client_ = std::make_unique<ostrel_bench::BareClient>(context_, BarePath::kFront, "bench-client",
                                                         kCapability);
  }
  ~ZmqPath() {
    client_.reset();
    context_.shutdown();
    forwarder_.join();
    turn_.join();
  }

  bool Call(const std::string& body) { return client_->Call(body); }

 private:
  zmq::context_t context_;
  std::thread forwarder_;
  std::thread turn_;
  std::unique_ptr<ostrel_bench::BareClient> client_;
};

// ---- timing --------------------------------------------------------------------

// Microseconds per round trip over `count` calls of `path`.
template <typename Path>
double Round(Path& path, const std::string& body, int count) {
  const auto start = Clock::now();
  for (int i = 0; i < count; ++i) {
    if (!path.Call(body)) Fail("a round trip failed");
  }
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count() / count;
}

struct Figures {
  double median;
  double low;
  double high;
};

Figures Summary(const std::vector<double>& rounds) {
  return {Pipe::Median(rounds), *std::min_element(rounds.begin(), rounds.end()),
          *std::max_element(rounds.begin(), rounds.end())};
}

void PrintPath(const char* what, const Figures& f) {
  std::printf("  %-6s %9.1f us/rt (%.1f-%.1f)  %8.0f rt/s\n", what, f.median, f.low, f.high,
              1e6 / f.median);
}

}  // namespace

int main(int argc, char** argv) {
  google::InitGoogleLogging(argv[0]);
  FLAGS_minloglevel = google::GLOG_WARNING;  // the INFO lines of set-up are noise here
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
  const int smallCount = argc > 2 ? std::max(10, std::atoi(argv[2])) : 1000;
  char folder[MAX_PATH + 1] = {};
  ::GetTempPathA(MAX_PATH, folder);
  const std::string store =
      std::string(folder) + "ostrel-oop-bench-" + std::to_string(::GetCurrentProcessId()) + ".db";
  Common::DevKeyReader::SetDatabasePath(store);
  const std::string self = Pipe::SelfSid();
  if (Common::DevKeyReader::GrantServicerNames(Common::WidenBytes(self), {kCapability}) !=
      Common::DevKeyReader::kStatusDone) {
    Fail("granting the servicer its name");
  }
  int failed = 0;
  {
    RealPath real(self);
    BarePath bare;
    ZmqPath zmqOnly;
    struct Size {
      size_t bytes;
      int count;
    };
    // Fewer round trips of the large body: each takes longer.
    for (const Size size : {Size{64, smallCount}, Size{64 * 1024, std::max(10, smallCount / 4)}}) {
      const std::string body(size.bytes, 'b');
      (void)Round(real, body, size.count / 10 + 1);  // warm-up: buffers, pool threads
      (void)Round(bare, body, size.count / 10 + 1);
      (void)Round(zmqOnly, body, size.count / 10 + 1);
      std::vector<double> realRounds, bareRounds, zmqRounds;
      for (int r = 0; r < rounds; ++r) {
        realRounds.push_back(Round(real, body, size.count));
        bareRounds.push_back(Round(bare, body, size.count));
        zmqRounds.push_back(Round(zmqOnly, body, size.count));
      }
      const Figures r = Summary(realRounds);
      const Figures b = Summary(bareRounds);
      std::printf("body %zu B, %d rounds of %d round trips (median, min-max):\n", size.bytes,
                  rounds, size.count);
      PrintPath("agent", r);
      PrintPath("bare", b);
      PrintPath("zmq", Summary(zmqRounds));
      std::printf("  ratio %.2f (aim <= 1.5)\n", r.median / b.median);
      if (!(r.median > 0 && b.median > 0)) failed = 1;
    }
  }
  Common::DevKeyReader::SetDatabasePath("");
  for (const char* suffix : {"", "-wal", "-shm"}) ::DeleteFileA((store + suffix).c_str());
  return failed;
}
