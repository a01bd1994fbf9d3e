// CP::Uri and the gateway's NormaliseTarget on request targets that are
// already in normal form (nearly every real one), beside the full
// normalisation of the same text and a target that needs it, so one run
// shows what the shortcut saves. Prints the ratios.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include <ostrel/Uri.h>
#include "host/service/CapabilityRoutes.h"

namespace {

using Corvane::Ostrel::Host::NormaliseTarget;

const std::string kPlain = "/loopback/echo";
const std::string kPlainQuery = "/a/b?x=1";
const std::string kLong = "/loopback/echo/some/deeper/resource/name?first=1&second=two";
// Normalises to kPlain: an encoded unreserved character takes the full path.
const std::string kEncoded = "/loopback/%65cho";

void BM_Uri(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    CP::Uri uri(text);
    benchmark::DoNotOptimize(uri.uri.data());
  }
}

void BM_UriFull(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    CP::Uri uri = CP::Uri::FullyNormalised(text);
    benchmark::DoNotOptimize(uri.uri.data());
  }
}

void BM_NormaliseTarget(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    auto normal = NormaliseTarget(text);
    benchmark::DoNotOptimize(normal);
  }
}

BENCHMARK_CAPTURE(BM_Uri, Plain, kPlain);
BENCHMARK_CAPTURE(BM_UriFull, Plain, kPlain);
BENCHMARK_CAPTURE(BM_Uri, PlainQuery, kPlainQuery);
BENCHMARK_CAPTURE(BM_UriFull, PlainQuery, kPlainQuery);
BENCHMARK_CAPTURE(BM_Uri, Long, kLong);
BENCHMARK_CAPTURE(BM_UriFull, Long, kLong);
BENCHMARK_CAPTURE(BM_NormaliseTarget, Plain, kPlain);
BENCHMARK_CAPTURE(BM_NormaliseTarget, PlainQuery, kPlainQuery);
BENCHMARK_CAPTURE(BM_NormaliseTarget, Long, kLong);
BENCHMARK_CAPTURE(BM_NormaliseTarget, Encoded, kEncoded);

// Console output as usual, and the adjusted real time of every run kept by
// name for the ratio lines.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_type == Run::RT_Iteration) {
        times_[run.benchmark_name()] = run.GetAdjustedRealTime();
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }

  void PrintRatios() const {
    std::printf("\nCP::Uri with its shortcut / the full normalisation of the same text:\n");
    for (const char* name : {"Plain", "PlainQuery", "Long"}) {
      Ratio(std::string("BM_Uri/") + name, std::string("BM_UriFull/") + name, name);
    }
    std::printf("NormaliseTarget on a plain target / on one that needs the full path:\n");
    Ratio("BM_NormaliseTarget/Plain", "BM_NormaliseTarget/Encoded", "Plain");
  }

 private:
  void Ratio(const std::string& measured, const std::string& baseline, const char* label) const {
    const auto m = times_.find(measured);
    const auto b = times_.find(baseline);
    if (m == times_.end() || b == times_.end() || b->second <= 0) return;
    std::printf("  %-10s %8.1f ns vs %8.1f ns  ratio %.3f\n", label, m->second, b->second,
                m->second / b->second);
  }

  std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatios();
  benchmark::Shutdown();
  return 0;
}
