// CP::Uri and the gateway's NormaliseTarget on request targets that are
// already in normal form (nearly every real one) and on targets that need
// the full normalisation, so one run shows what the shortcut saves.
#include <benchmark/benchmark.h>

#include <string>

#include "CapabilityRoutes.h"
#include "Uri.h"

namespace {

using Corvane::Ostrel::Host::NormaliseTarget;

const std::string kPlain = "/loopback/echo";
const std::string kPlainQuery = "/a/b?x=1";

void BM_Uri(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    CP::Uri uri(text);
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
BENCHMARK_CAPTURE(BM_Uri, PlainQuery, kPlainQuery);
BENCHMARK_CAPTURE(BM_NormaliseTarget, Plain, kPlain);
BENCHMARK_CAPTURE(BM_NormaliseTarget, PlainQuery, kPlainQuery);

}  // namespace

BENCHMARK_MAIN();
