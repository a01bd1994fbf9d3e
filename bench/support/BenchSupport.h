// Pieces shared by the Google Benchmark programs that compare a path through
// the reference dispatcher with bare ZeroMQ over the same hops (the bare
// forwarder itself is in BarePath.h).
#pragma once

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>
#include <zmq.hpp>

#include "bench/support/BarePath.h"
#include "host/dispatcher/DispatcherClient.h"

namespace ostrel_bench {

// Runs `requesters` threads per iteration, each making its caller with
// makeCaller(thread index) and calling it `perThread` times; reports calls/s.
template <typename Call>
void RunConcurrent(benchmark::State& state, int requesters, int perThread, Call&& makeCaller) {
  for (auto _ : state) {
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    threads.reserve(requesters);
    for (int t = 0; t < requesters; ++t) {
      threads.emplace_back([&, t] {
        auto call = makeCaller(t);
        for (int i = 0; i < perThread; ++i) {
          if (!call()) ++failures;
        }
      });
    }
    for (auto& thread : threads) thread.join();
    if (failures) {
      state.SkipWithError("requests failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * requesters * perThread);
}

// Round trips of one requester to `capability` through the dispatcher of
// `context`, the body state.range(0) bytes long; each answer must echo it.
inline void RunRoundTrips(benchmark::State& state, const std::shared_ptr<zmq::context_t>& context,
                          const char* capability) {
  using Corvane::Ostrel::Host::DispatcherClient;
  DispatcherClient client(context, "bench-client");
  const std::string body(static_cast<size_t>(state.range(0)), 'b');
  Corvane::Ostrel::Host::ClientResponse response;
  uint32_t requestId = 0;
  for (auto _ : state) {
    if (client.Request(++requestId, capability, 3, "/echo", "", body, std::chrono::seconds(10),
                       &response) != Corvane::Ostrel::Host::WaitOutcome::kReceived ||
        response.body.size() != body.size()) {
      state.SkipWithError("request failed");
      break;
    }
  }
}

// A console reporter that keeps each run's real time (in the run's unit) and
// counters, so a benchmark's main can print ratios after the table.
class FigureReporter : public benchmark::ConsoleReporter {
 public:
  FigureReporter() : ConsoleReporter(OO_None) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_type != Run::RT_Iteration || run.error_occurred) continue;
      Figures& f = figures_[run.benchmark_name()];
      f.time = run.GetAdjustedRealTime();
      for (const auto& [name, counter] : run.counters) f.counters[name] = counter;
    }
    ConsoleReporter::ReportRuns(runs);
  }

 protected:
  // 0 when the run is missing (filtered out or failed).
  double Time(const std::string& name) const {
    const auto it = figures_.find(name);
    return it == figures_.end() ? 0 : it->second.time;
  }
  double Counter(const std::string& name, const std::string& counter) const {
    const auto it = figures_.find(name);
    if (it == figures_.end()) return 0;
    const auto c = it->second.counters.find(counter);
    return c == it->second.counters.end() ? 0 : c->second;
  }
  double Items(const std::string& name) const { return Counter(name, "items_per_second"); }

  // "<title>:" then, for 64 B and 64 KiB bodies, the round trip of
  // `real`/<size>/real_time beside `bare`/<size>/real_time and their ratio.
  void PrintRoundTripRatios(const char* title, const std::string& real,
                            const std::string& bare) const {
    std::printf("\n%s:\n", title);
    for (const char* size : {"64", "65536"}) {
      const double r = Time(real + "/" + size + "/real_time");
      const double b = Time(bare + "/" + size + "/real_time");
      if (r > 0 && b > 0) {
        std::printf("  body %6s B: %9.1f us vs %9.1f us  ratio %.2f\n", size, r / 1e3, b / 1e3,
                    r / b);
      }
    }
  }

 private:
  struct Figures {
    double time = 0;
    std::map<std::string, double> counters;
  };
  std::map<std::string, Figures> figures_;
};

}  // namespace ostrel_bench
