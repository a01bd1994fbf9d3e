// The out-of-process request path: requester -> reference dispatcher ->
// servicer agent -> stream socket -> servicer (a thread of this process)
// -> socket -> agent -> dispatcher -> requester, beside a bare path over the
// same hops: DEALER -> ROUTER forwarder, PUSH -> PULL to a bridge thread that
// writes the frame length-prefixed to a socketpair, an echo thread on the
// other end, a bridge thread reading the answer back, PUSH -> PULL to the
// forwarder, ROUTER -> DEALER. Both paths cross the same number of threads,
// sockets and copies, so the ratio shows what the agent and the dispatcher
// add.
//
// Printed at the end: the round-trip ratio for 64 B and 64 KiB bodies, the
// throughput with 1 and 16 requesters against the bare path, and the RSS
// per connected agent with 100 agents.
#include <benchmark/benchmark.h>
#include <glog/logging.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <ostrel/CmfMessages.h>
#include <ostrel/CmfStream.h>
#include <ostrel/DevKeyReader.h>
#include <ostrel/SocketCommunicator.h>
#include "bench/support/BenchSupport.h"
#include "host/dispatcher/DispatcherClient.h"
#include "host/dispatcher/ReferenceDispatcher.h"
#include "pluginmanager/OutOfProc/CapabilityServicerAgent.h"
#include "tests/support/FramedSocket.h"

namespace {

namespace Cmf = Corvane::Ostrel::Cmf;
namespace Common = Corvane::Ostrel::Common;
using Corvane::Ostrel::CapabilityServicerAgent;
using Corvane::Ostrel::Host::ClientResponse;
using Corvane::Ostrel::Host::DispatcherClient;
using Corvane::Ostrel::Host::ReferenceDispatcher;
using Corvane::Ostrel::Host::WaitOutcome;
using ostrel_bench::BareClient;
using Bytes = std::vector<uint8_t>;
constexpr auto kDeadline = std::chrono::seconds(10);
constexpr char kCapability[] = "bench/oop";

using ostrel_test::FrameInput;
using ostrel_test::WriteFrame;

// ---- the real path -------------------------------------------------------------

// The servicer: registers kCapability, then answers every HttpRequest with
// its body. Runs until its socket closes.
void Servicer(Common::ScopedDescriptor fd, std::promise<void>* registered) {
  FrameInput frames;
  const Bytes* version = frames.Next(fd.Get());  // the agent's CmfVersion
  if (version == nullptr) return;
  WriteFrame(fd.Get(), version->data(), version->size());
  zmq::message_t registration =
      Cmf::MakeEndpointRegistration(kCapability, "dispatcher", true, "{SERVICER}", 1);
  WriteFrame(fd.Get(), registration.data(), registration.size());
  if (frames.Next(fd.Get()) == nullptr) return;  // the reply
  registered->set_value();
  while (const Bytes* request = frames.Next(fd.Get())) {
    const uint8_t* data = request->data();
    const size_t size = request->size();
    if (Cmf::ReadType(data, size) != Cmf::MessageType::HttpRequest) continue;
    zmq::message_t answer = Cmf::MakeHttpResponse(
        Cmf::ReadDestination(data, size), Cmf::ReadSource(data, size),
        Cmf::ReadRequestId(data, size), 200, "", Cmf::ReadRequestBody(data, size));
    if (!WriteFrame(fd.Get(), answer.data(), answer.size())) return;
  }
}

// The account the bench's servicers run under; main grants it kCapability.
Corvane::Ostrel::AdmittedPeer BenchPeer() {
  Corvane::Ostrel::AdmittedPeer peer;
  peer.account = "bench";
  return peer;
}

// Destroying the agent closes its socket, which ends the servicer; the
// dispatcher must outlive the agent, whose end unregisters its names.
struct RealPath {
  RealPath()
      : context(std::make_shared<zmq::context_t>()),
        dispatcher(std::make_unique<ReferenceDispatcher>(context)),
        agent(std::make_unique<CapabilityServicerAgent>()) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
    Common::ScopedDescriptor servicerEnd(fds[1]);
    std::promise<void> registered;
    servicer = std::thread(Servicer, std::move(servicerEnd), &registered);
    agent->SetAdmittedPeer(BenchPeer());
    agent->Initialize(context, Common::MakeSocketCommunicator(Common::ScopedDescriptor(fds[0])),
                      [] {});
    registered.get_future().wait();
  }
  ~RealPath() {
    agent.reset();
    servicer.join();
    dispatcher->Stop();
  }
  std::shared_ptr<zmq::context_t> context;
  std::unique_ptr<ReferenceDispatcher> dispatcher;
  std::unique_ptr<CapabilityServicerAgent> agent;
  std::thread servicer;
};

// ---- the bare path -------------------------------------------------------------

class BarePath {
 public:
  static constexpr const char* kFront = "inproc://oop-bare-front";

  BarePath() : context_(1) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
    near_.Reset(fds[0]);
    far_.Reset(fds[1]);
    std::promise<void> bound;
    threads_.emplace_back([this, &bound] { Forward(&bound); });
    bound.get_future().wait();
    threads_.emplace_back([this] { BridgeOut(); });
    threads_.emplace_back([this] { BridgeIn(); });
    threads_.emplace_back([this] { Echo(); });
  }
  ~BarePath() {
    ::shutdown(near_.Get(), SHUT_RDWR);
    ::shutdown(far_.Get(), SHUT_RDWR);
    context_.shutdown();
    for (auto& thread : threads_) thread.join();
  }
  zmq::context_t& Context() { return context_; }

 private:
  void Forward(std::promise<void>* bound) {
    ostrel_bench::RunBareForwarder(context_, kFront, "inproc://oop-bare-out",
                                   "inproc://oop-bare-back", *bound);
  }
  void BridgeOut() {
    ostrel_bench::RunBridgeOut(
        context_, "inproc://oop-bare-out",
        [this](const void* data, size_t size) { return WriteFrame(near_.Get(), data, size); });
  }
  void BridgeIn() {
    FrameInput frames;
    ostrel_bench::RunBridgeIn(context_, "inproc://oop-bare-back",
                              [&] { return frames.Next(near_.Get()); });
  }
  void Echo() {
    FrameInput frames;
    while (const Bytes* frame = frames.Next(far_.Get())) {
      // A fresh answer frame, as the servicer builds one.
      Bytes answer(*frame);
      if (!WriteFrame(far_.Get(), answer.data(), answer.size())) return;
    }
  }

  zmq::context_t context_;
  Common::ScopedDescriptor near_;
  Common::ScopedDescriptor far_;
  std::vector<std::thread> threads_;
};

BareClient MakeBareClient(BarePath& path, const std::string& name) {
  return BareClient(path.Context(), BarePath::kFront, name, kCapability);
}

// ---- benchmarks ------------------------------------------------------------------

void BM_RoundTrip_Agent(benchmark::State& state) {
  RealPath path;
  ostrel_bench::RunRoundTrips(state, path.context, kCapability);
}

void BM_RoundTrip_Bare(benchmark::State& state) {
  BarePath path;
  BareClient client = MakeBareClient(path, "bench-client");
  const std::string body(static_cast<size_t>(state.range(0)), 'b');
  for (auto _ : state) {
    if (!client.Call(body)) {
      state.SkipWithError("request failed");
      break;
    }
  }
}

constexpr int kCallsPerIteration = 3200;

void BM_Throughput_Agent(benchmark::State& state) {
  RealPath path;
  const int requesters = static_cast<int>(state.range(0));
  ostrel_bench::RunConcurrent(state, requesters, kCallsPerIteration / requesters, [&](int t) {
    auto client = std::make_shared<DispatcherClient>(path.context, "bench-" + std::to_string(t));
    auto requestId = std::make_shared<uint32_t>(0);
    return [client, requestId] {
      ClientResponse response;
      return client->Request(++*requestId, kCapability, 1, "/echo", "", std::string(64, 'b'),
                             kDeadline, &response) == WaitOutcome::kReceived &&
             response.status == 200;
    };
  });
}

void BM_Throughput_Bare(benchmark::State& state) {
  BarePath path;
  const int requesters = static_cast<int>(state.range(0));
  ostrel_bench::RunConcurrent(state, requesters, kCallsPerIteration / requesters, [&](int t) {
    auto client = std::make_shared<BareClient>(MakeBareClient(path, "bench-" + std::to_string(t)));
    return [client] { return client->Call(std::string(64, 'b')); };
  });
}

// Resident set size of this process, in KiB.
long RssKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// 100 agents, each connected to a servicer end that reads nothing: what one
// connected, idle agent costs.
void BM_RssPerAgent(benchmark::State& state) {
  constexpr int kAgents = 100;
  auto context = std::make_shared<zmq::context_t>();
  ReferenceDispatcher dispatcher(context);
  for (auto _ : state) {
    std::vector<std::unique_ptr<CapabilityServicerAgent>> agents;
    std::vector<Common::ScopedDescriptor> servicers;
    // One agent first, so lazily made process-wide state is not counted.
    const long base = RssKiB();
    for (int i = 0; i < kAgents; ++i) {
      int fds[2];
      if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
      servicers.emplace_back(fds[1]);
      agents.push_back(std::make_unique<CapabilityServicerAgent>());
      agents.back()->Initialize(
          context, Common::MakeSocketCommunicator(Common::ScopedDescriptor(fds[0])), [] {});
    }
    const long after = RssKiB();
    state.counters["rss_kib_per_agent"] =
        static_cast<double>(after - base) / static_cast<double>(kAgents);
    agents.clear();
  }
  dispatcher.Stop();
}

BENCHMARK(BM_RoundTrip_Agent)->Arg(64)->Arg(64 << 10)->UseRealTime();
BENCHMARK(BM_RoundTrip_Bare)->Arg(64)->Arg(64 << 10)->UseRealTime();
BENCHMARK(BM_Throughput_Agent)->Arg(1)->Arg(16)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Throughput_Bare)->Arg(1)->Arg(16)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RssPerAgent)->Iterations(1)->Unit(benchmark::kMillisecond);

class RatioReporter : public ostrel_bench::FigureReporter {
 public:
  void PrintRatios() const {
    PrintRoundTripRatios(
        "round trip, agent path / bare ZeroMQ + socket echo over the same hops (aim <= 1.5)",
        "BM_RoundTrip_Agent", "BM_RoundTrip_Bare");
    std::printf("\nthroughput, 64 B bodies (requests/s), agent path vs bare:\n");
    for (const char* requesters : {"1", "16"}) {
      const double real = Items(std::string("BM_Throughput_Agent/") + requesters + "/real_time");
      const double bare = Items(std::string("BM_Throughput_Bare/") + requesters + "/real_time");
      if (real > 0 && bare > 0) {
        std::printf("  %2s requesters: %9.0f vs %9.0f  bare/real %.2f\n", requesters, real, bare,
                    bare / real);
      }
    }
    const double rss = Counter("BM_RssPerAgent/iterations:1", "rss_kib_per_agent");
    std::printf("\nRSS per connected agent, 100 agents: %.1f KiB (aim <= 256)\n", rss);
  }
};

}  // namespace

int main(int argc, char** argv) {
  google::InitGoogleLogging(argv[0]);
  FLAGS_minloglevel = google::GLOG_WARNING;  // the INFO lines of set-up are noise here
  // A store of its own: the agent asks the switches at every note.
  char dir[] = "/tmp/ostrel-oop-bench-XXXXXX";
  if (::mkdtemp(dir) == nullptr) return 1;
  Common::DevKeyReader::SetDatabasePath(std::string(dir) + "/registry.db");
  if (Common::DevKeyReader::GrantServicerNames(L"bench", {kCapability}) !=
      Common::DevKeyReader::kStatusDone) {
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatios();
  benchmark::Shutdown();
  Common::DevKeyReader::SetDatabasePath("");
  std::remove((std::string(dir) + "/registry.db").c_str());
  std::remove((std::string(dir) + "/registry.db-wal").c_str());
  std::remove((std::string(dir) + "/registry.db-shm").c_str());
  ::rmdir(dir);
  return 0;
}
