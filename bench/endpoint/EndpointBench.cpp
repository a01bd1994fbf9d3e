// The in-process request path: requester -> dispatcher -> endpoint ->
// dispatcher -> requester, through the reference dispatcher and a
// DispatcherEndPoint, beside a bare ZeroMQ relay over the same hops
// (DEALER -> ROUTER, forwarder thread, PUSH -> PULL, worker thread,
// PUSH -> PULL, forwarder, ROUTER -> DEALER) that copies each request into
// a fresh answer, as an endpoint must.
//
// Printed at the end: the round-trip ratio for 64 B and 64 KiB bodies, the
// throughput ratio per listener and requester count, and the scaling of a
// 1 ms handler from 1 to 10 listeners.
#include <benchmark/benchmark.h>
#include <glog/logging.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <ostrel/CmfMessages.h>
#include <ostrel/DispatcherEndPoint.h>
#include "bench/support/BenchSupport.h"
#include "host/dispatcher/DispatcherClient.h"
#include "host/dispatcher/ReferenceDispatcher.h"

namespace {

namespace Cmf = Corvane::Ostrel::Cmf;
using Corvane::Ostrel::Host::ClientResponse;
using Corvane::Ostrel::Host::DispatcherClient;
using Corvane::Ostrel::Host::ReferenceDispatcher;
using Corvane::Ostrel::Host::WaitOutcome;
using Clock = std::chrono::steady_clock;
// Applies to each wait separately (listener start-up, one request, one receive), not to a whole
// run.
constexpr auto kDeadline = std::chrono::seconds(10);
constexpr char kCapability[] = "bench/echo";

// Echoes the request body; "/sleep" holds the handler for 1 ms first.
class EchoServicer : public Corvane::Ostrel::Capabilities::CapabilityServicer<EchoServicer> {
 public:
  // A teardown that cannot end its threads ends the process, as it must.
  // NOLINTNEXTLINE(bugprone-exception-escape)
  ~EchoServicer() override { StopListeners(); }
  std::string GetIdentity() { return "{BENCH-ECHO}"; }
  std::vector<Corvane::Ostrel::Capabilities::EndpointListEntry> GetEndpointList() {
    return {{kCapability, "", 1}};
  }
  void HandleHttpRequest(zmq_msg_t* answer, zmq_msg_t* request) {
    const auto* data = static_cast<const uint8_t*>(zmq_msg_data(request));
    const size_t size = zmq_msg_size(request);
    if (Cmf::ReadRequestUri(data, size) == "/sleep") {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));  // the handler's own work
    }
    // The answer is addressed from the request's own fields and repeats its id, with the body
    // copied out and in again. That copy is what the bare worker's fresh message stands for.
    BuildHttpResponse(answer, Cmf::ReadDestination(data, size), Cmf::ReadSource(data, size), "",
                      Cmf::ReadRequestBody(data, size), 200, Cmf::ReadRequestId(data, size));
  }
  // The benchmarks send only HTTP requests, so the other two message kinds have empty handlers.
  void HandleTokenAuthRequest(zmq_msg_t*, zmq_msg_t*) {}
  void HandleWamp(zmq_msg_t*, zmq_msg_t*) {}
};

// The system under measurement, set up once per benchmark run.
struct RealPath {
  // The dispatcher is constructed on the context before the servicer is initialized with it.
  // Waiting for the listeners keeps thread start-up out of the measured loop.
  explicit RealPath(unsigned listeners)
      : context(std::make_shared<zmq::context_t>()), dispatcher(context) {
    servicer.Initialize(context);
    servicer.SetThreadPoolSize(listeners);
    servicer.WaitForServingListeners(listeners, kDeadline);
  }
  // A teardown that cannot end its threads ends the process, as it must.
  // NOLINTNEXTLINE(bugprone-exception-escape)
  ~RealPath() {
    servicer.Finalize();
    dispatcher.Stop();
  }
  // Members are destroyed in reverse order, so the context, declared first, outlives the
  // dispatcher and the servicer that use it.
  std::shared_ptr<zmq::context_t> context;
  ReferenceDispatcher dispatcher;
  EchoServicer servicer;
};

// The bare relay: frames are [id length][id][payload] between forwarder and
// workers, [id][payload] on the ROUTER.
class BarePath {
 public:
  explicit BarePath(unsigned workers) : context_(1) {
    std::promise<void> bound;
    std::future<void> boundDone = bound.get_future();
    forwarder_ = std::thread([this, &bound] { Forward(bound); });
    // Waits until the forwarder reports that its sockets are bound before any worker, or later a
    // client, connects. The promise is a local that the thread holds by reference, which is
    // another reason not to run ahead of it.
    boundDone.get();
    for (unsigned i = 0; i < workers; ++i) workers_.emplace_back([this] { Work(); });
  }
  ~BarePath() {
    // Shutdown makes the workers' blocking socket calls fail, which is the only way out of their
    // endless loops; joining first would hang.
    context_.shutdown();
    forwarder_.join();
    for (auto& worker : workers_) worker.join();
  }
  zmq::context_t& Context() { return context_; }
  static constexpr const char* kFront = "inproc://bare-front";

 private:
  void Forward(std::promise<void>& bound) {
    ostrel_bench::RunBareForwarder(context_, kFront, "inproc://bare-work", "inproc://bare-back",
                                   bound);
  }
  void Work() {
    try {
      // ZeroMQ sockets must not be shared between threads, so each worker opens its own pair here.
      // Leaving the function closes them, which the context needs before it can be destroyed.
      zmq::socket_t in(context_, zmq::socket_type::pull);
      zmq::socket_t out(context_, zmq::socket_type::push);
      in.set(zmq::sockopt::linger, 0);
      out.set(zmq::sockopt::linger, 0);
      in.connect("inproc://bare-work");
      out.connect("inproc://bare-back");
      for (zmq::message_t request;;) {
        (void)in.recv(request);
        // The whole frame is copied, including the leading id, so the forwarder can still tell
        // which client the answer is for.
        zmq::message_t answer(request.data(), request.size());  // a fresh copy
        (void)out.send(answer, zmq::send_flags::none);
      }
    } catch (const zmq::error_t&) {
    }
  }

  zmq::context_t context_;
  std::vector<std::thread> workers_;
  std::thread forwarder_;
};

class BareClient {
 public:
  BareClient(zmq::context_t& context, const std::string& name)
      : socket_(context, zmq::socket_type::dealer) {
    socket_.set(zmq::sockopt::linger, 0);
    // The ROUTER side addresses answers by this id. It takes effect only if set before connect,
    // and it must differ between clients connected at the same time.
    socket_.set(zmq::sockopt::routing_id, name);
    // The socket option takes milliseconds as an int: 10 s divided by 1 ms gives 10000.
    socket_.set(zmq::sockopt::rcvtimeo, static_cast<int>(kDeadline / std::chrono::milliseconds(1)));
    socket_.connect(BarePath::kFront);
  }
  // Sends one request and waits for its answer, so a client never has two in flight. A timeout
  // gives an empty result and so false; the answer is checked by length only, not by content.
  bool Call(const std::string& body) {
    (void)socket_.send(zmq::buffer(body));
    zmq::message_t answer;
    return socket_.recv(answer).has_value() && answer.size() == body.size();
  }

 private:
  zmq::socket_t socket_;
};

// ---- round trip -----------------------------------------------------------

void BM_RoundTrip_Real(benchmark::State& state) {
  RealPath path(1);
  ostrel_bench::RunRoundTrips(state, path.context, kCapability);
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_RoundTrip_Bare(benchmark::State& state) {
  BarePath path(1);
  // Declared after the path and so destroyed before it, which closes the client's socket before
  // the context is torn down.
  BareClient client(path.Context(), "bench-client");
  const std::string body(static_cast<size_t>(state.range(0)), 'b');
  for (auto _ : state) {
    if (!client.Call(body)) {
      state.SkipWithError("request failed");
      break;
    }
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

// ---- throughput -----------------------------------------------------------

int PerThread(int requesters, bool slow) { return (slow ? 320 : 3200) / requesters; }

void BM_Throughput_Real(benchmark::State& state) {
  const auto listeners = static_cast<unsigned>(state.range(0));
  const int requesters = static_cast<int>(state.range(1));
  const bool slow = state.range(2) != 0;
  RealPath path(listeners);
  // PerThread divides a fixed total among the requesters, so the load stays the same as their
  // number grows: 3200 / 64 is 50 requests each, and with the slow handler 320 / 10 is 32. The
  // lambda makes one callable per requester, each with its own client and name.
  ostrel_bench::RunConcurrent(state, requesters, PerThread(requesters, slow), [&](int t) {
    auto client = std::make_shared<DispatcherClient>(path.context, "bench-" + std::to_string(t));
    // Ids start at 1 and are counted per requester, so two requesters use the same numbers under
    // different client names. The shared pointers keep the counter and client alive in every copy
    // of the callable.
    auto requestId = std::make_shared<uint32_t>(0);
    return [client, requestId, slow] {
      ClientResponse response;
      return client->Request(++*requestId, kCapability, 1, slow ? "/sleep" : "/echo", "",
                             std::string(64, 'b'), kDeadline,
                             &response) == WaitOutcome::kReceived &&
             response.status == 200;
    };
  });
}

void BM_Throughput_Bare(benchmark::State& state) {
  const auto workers = static_cast<unsigned>(state.range(0));
  const int requesters = static_cast<int>(state.range(1));
  BarePath path(workers);
  // The bare path has no slow handler, so the larger request total applies throughout.
  ostrel_bench::RunConcurrent(state, requesters, PerThread(requesters, false), [&](int t) {
    auto client = std::make_shared<BareClient>(path.Context(), "bench-" + std::to_string(t));
    return [client] { return client->Call(std::string(64, 'b')); };
  });
}

// Most of the work is done on other threads, so wall time is measured. It also adds "/real_time"
// to the benchmark names.
BENCHMARK(BM_RoundTrip_Real)->Arg(64)->Arg(64 << 10)->UseRealTime();
BENCHMARK(BM_RoundTrip_Bare)->Arg(64)->Arg(64 << 10)->UseRealTime();
// listeners, requesters, 1 ms handler
BENCHMARK(BM_Throughput_Real)
    ->ArgsProduct({{1, 10}, {1, 8, 64}, {0}})
    ->Args({1, 10, 1})
    ->Args({10, 10, 1})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
// Two arguments here against three for the real path, so these names lack the "/0" that
// PrintRatios puts in the real ones.
BENCHMARK(BM_Throughput_Bare)
    ->ArgsProduct({{1, 10}, {1, 8, 64}})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// Keeps each run's figures so the ratios can be printed after the table.
class RatioReporter : public ostrel_bench::FigureReporter {
 public:
  void PrintRatios() const {
    PrintRoundTripRatios("round trip, endpoint path / bare ZeroMQ over the same hops (aim <= 1.5)",
                         "BM_RoundTrip_Real", "BM_RoundTrip_Bare");
    std::printf("\nthroughput, 64 B bodies (requests/s), endpoint path vs bare:\n");
    for (int listeners : {1, 10}) {
      for (int requesters : {1, 8, 64}) {
        const std::string args = std::to_string(listeners) + "/" + std::to_string(requesters);
        const double real = Items("BM_Throughput_Real/" + args + "/0/real_time");
        const double bare = Items("BM_Throughput_Bare/" + args + "/real_time");
        if (real > 0 && bare > 0) {
          std::printf("  %2d listeners, %2d requesters: %9.0f vs %9.0f  bare/real %.2f\n",
                      listeners, requesters, real, bare, bare / real);
        }
      }
    }
    const double one = Items("BM_Throughput_Real/1/10/1/real_time");
    const double ten = Items("BM_Throughput_Real/10/10/1/real_time");
    if (one > 0 && ten > 0) {
      std::printf(
          "\n1 ms handler, 10 requesters: 1 listener %.0f/s, 10 listeners %.0f/s  "
          "scaling %.2f (aim close to 10)\n",
          one, ten, ten / one);
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  google::InitGoogleLogging(argv[0]);
  FLAGS_minloglevel = google::GLOG_WARNING;  // the INFO lines of set-up are noise here
  benchmark::Initialize(&argc, argv);
  // Initialize has already removed the flags it knows, so whatever is left is a mistyped option
  // and ends the program before anything is measured.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatios();
  benchmark::Shutdown();
  return 0;
}
