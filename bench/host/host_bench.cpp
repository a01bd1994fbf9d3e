// HTTP through ostrel-host to loopback/echo, beside the same HTTP server
// library answering the same request directly in this process; and through
// the same host to sample/echo of the sample out-of-process servicer, beside
// loopback/echo in process. All are driven by 8 concurrent keep-alive
// clients; each run reports requests per second and latency percentiles,
// and the end prints the host/direct and out-of-process/in-process ratios.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ChildProcess.h"
#include "HostProcess.h"
#include "TempDir.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kClients = 8;
constexpr int kRequestsPerClient = 400;

struct RunFigures {
  double requestsPerSecond = 0;
  double p50Us = 0;
  double p99Us = 0;
};
std::map<std::string, RunFigures> g_figures;  // last run of each benchmark

// One batch: kClients threads, each with its own connection, sending
// kRequestsPerClient POSTs of `body`. Returns false if any request failed.
bool RunBatch(int port, const std::string& path, const std::string& body, double* seconds,
              std::vector<double>* latenciesUs) {
  std::vector<std::vector<double>> perClient(kClients);
  std::vector<int> failures(kClients, 0);
  const auto start = Clock::now();
  std::vector<std::thread> threads;
  for (int c = 0; c < kClients; ++c) {
    threads.emplace_back([&, c] {
      httplib::Client client("127.0.0.1", port);
      client.set_keep_alive(true);
      client.set_tcp_nodelay(true);
      client.set_read_timeout(std::chrono::seconds(30));
      perClient[c].reserve(kRequestsPerClient);
      for (int i = 0; i < kRequestsPerClient; ++i) {
        const auto sent = Clock::now();
        auto response = client.Post(path.c_str(), body, "application/octet-stream");
        const auto done = Clock::now();
        if (!response || response->status != 200 || response->body.size() != body.size()) {
          ++failures[c];
          continue;
        }
        perClient[c].push_back(std::chrono::duration<double, std::micro>(done - sent).count());
      }
    });
  }
  for (auto& thread : threads) thread.join();
  *seconds = std::chrono::duration<double>(Clock::now() - start).count();
  for (const auto& latencies : perClient) {
    latenciesUs->insert(latenciesUs->end(), latencies.begin(), latencies.end());
  }
  for (int f : failures) {
    if (f != 0) return false;
  }
  return true;
}

double Percentile(std::vector<double>& values, double fraction) {
  if (values.empty()) return 0;
  const size_t index = std::min(values.size() - 1, static_cast<size_t>(fraction * values.size()));
  std::nth_element(values.begin(), values.begin() + index, values.end());
  return values[index];
}

void Measure(benchmark::State& state, const std::string& kind, int port, const std::string& path) {
  const std::string body(static_cast<size_t>(state.range(0)), 'x');
  std::vector<double> latencies;
  std::vector<double> batchSeconds;
  for (auto _ : state) {
    double seconds = 0;
    if (!RunBatch(port, path, body, &seconds, &latencies)) {
      state.SkipWithError("a request failed");
      return;
    }
    state.SetIterationTime(seconds);
    batchSeconds.push_back(seconds);
  }
  // Throughput of the median batch: on a shared machine one batch now and
  // then stalls for tens of milliseconds, which would swing a mean over a
  // few batches either way (the direct server "slower" than the host).
  const double medianSeconds = Percentile(batchSeconds, 0.5);
  RunFigures figures;
  figures.requestsPerSecond = medianSeconds > 0 ? kClients * kRequestsPerClient / medianSeconds : 0;
  figures.p50Us = Percentile(latencies, 0.50);
  figures.p99Us = Percentile(latencies, 0.99);
  state.counters["req/s"] = figures.requestsPerSecond;
  state.counters["p50_us"] = figures.p50Us;
  state.counters["p99_us"] = figures.p99Us;
  g_figures[kind + "/" + std::to_string(state.range(0))] = figures;
}

// The HTTP server library answering the echo itself.
class DirectServer {
 public:
  DirectServer() {
    server_.new_task_queue = [] { return new httplib::ThreadPool(16); };
    // The same connection settings as the host's gateway.
    server_.set_tcp_nodelay(true);
    server_.set_keep_alive_timeout(2);
    server_.set_keep_alive_max_count(100);
    server_.Post("/loopback/echo", [](const httplib::Request& request, httplib::Response& response) {
      response.set_content(request.body, request.get_header_value("Content-Type").c_str());
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~DirectServer() {
    server_.stop();
    thread_.join();
  }
  int port() const { return port_; }

 private:
  httplib::Server server_;
  int port_ = -1;
  std::thread thread_;
};

struct Fixture {
  ostrel_test::TempDir dir;
  ostrel_test::HostProcess host;
  DirectServer direct;
  bool hostStarted = false;
  std::unique_ptr<ostrel_test::ChildProcess> servicer;
  bool servicerRegistered = false;
};
Fixture* g_fixture = nullptr;

void BM_DirectEcho(benchmark::State& state) {
  Measure(state, "direct", g_fixture->direct.port(), "/loopback/echo");
}

void BM_HostEcho(benchmark::State& state) {
  if (!g_fixture->hostStarted) {
    state.SkipWithError("ostrel-host did not start");
    return;
  }
  Measure(state, "host", g_fixture->host.port(), "/loopback/echo");
}

void BM_ServicerEcho(benchmark::State& state) {
  if (!g_fixture->servicerRegistered) {
    state.SkipWithError("the sample servicer did not register sample/echo");
    return;
  }
  Measure(state, "servicer", g_fixture->host.port(), "/sample/echo");
}

// Starts the sample servicer, which finds the host through its settings
// store, and waits until it has registered sample/echo.
bool StartServicer(Fixture& fixture) {
  fixture.servicer = std::make_unique<ostrel_test::ChildProcess>(
      std::vector<std::string>{OSTREL_SAMPLE_SERVICER, "--registry",
                               fixture.dir.File("registry.db")},
      std::vector<std::string>{"GLOG_minloglevel=1"});
  std::string line;
  while (fixture.servicer->ReadLine(&line, std::chrono::seconds(20))) {
    if (line == "registered sample/echo") return true;
  }
  return false;
}

BENCHMARK(BM_DirectEcho)->Arg(64)->Arg(4096)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HostEcho)->Arg(64)->Arg(4096)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ServicerEcho)->Arg(64)->Arg(4096)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Fixture fixture;
  g_fixture = &fixture;
  fixture.hostStarted = fixture.host.Start(
      OSTREL_HOST_EXECUTABLE,
      {"--plugin", OSTREL_LOOPBACK_PLUGIN, "--trusted-list", OSTREL_TEST_TRUSTED_LIST, "--http",
       "127.0.0.1:0", "--registry", fixture.dir.File("registry.db"), "--http-threads", "16",
       "--servicer-socket-dir", fixture.dir.File("run")},
      {std::string("OSTREL_TRUST_ANCHORS=") + OSTREL_TEST_ANCHORS, "GLOG_minloglevel=1"},
      fixture.dir.File("host.log"));
  if (!fixture.hostStarted) std::fprintf(stderr, "ostrel-host did not start; see its log\n");
  fixture.servicerRegistered = fixture.hostStarted && StartServicer(fixture);
  if (fixture.hostStarted && !fixture.servicerRegistered) {
    std::fprintf(stderr, "the sample servicer did not register sample/echo\n");
  }

  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  for (const char* size : {"64", "4096"}) {
    const auto direct = g_figures.find(std::string("direct/") + size);
    const auto host = g_figures.find(std::string("host/") + size);
    if (direct == g_figures.end() || host == g_figures.end()) continue;
    std::printf(
        "host/direct, %s-byte body, %d clients: throughput ratio %.3f (%.0f vs %.0f req/s), "
        "p50 latency ratio %.2f (%.0f vs %.0f us), p99 latency ratio %.2f (%.0f vs %.0f us)\n",
        size, kClients, host->second.requestsPerSecond / direct->second.requestsPerSecond,
        host->second.requestsPerSecond, direct->second.requestsPerSecond,
        host->second.p50Us / direct->second.p50Us, host->second.p50Us, direct->second.p50Us,
        host->second.p99Us / direct->second.p99Us, host->second.p99Us, direct->second.p99Us);
  }
  for (const char* size : {"64", "4096"}) {
    const auto inProcess = g_figures.find(std::string("host/") + size);
    const auto outOfProcess = g_figures.find(std::string("servicer/") + size);
    if (inProcess == g_figures.end() || outOfProcess == g_figures.end()) continue;
    std::printf(
        "sample/echo out of process / loopback/echo in process, %s-byte body, %d clients: "
        "throughput ratio %.3f (%.0f vs %.0f req/s), p50 latency ratio %.2f (%.0f vs %.0f us)\n",
        size, kClients, outOfProcess->second.requestsPerSecond / inProcess->second.requestsPerSecond,
        outOfProcess->second.requestsPerSecond, inProcess->second.requestsPerSecond,
        outOfProcess->second.p50Us / inProcess->second.p50Us, outOfProcess->second.p50Us,
        inProcess->second.p50Us);
  }
  if (fixture.servicer) {
    fixture.servicer->Kill(SIGTERM);
    fixture.servicer->Wait(std::chrono::seconds(30));
  }
  if (fixture.hostStarted) {
    fixture.host.Signal(SIGTERM);
    fixture.host.WaitForExit(std::chrono::seconds(30));
  }
  return 0;
}
