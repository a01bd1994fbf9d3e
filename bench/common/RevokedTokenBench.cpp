// The revocation check the gateway makes for every bearer token, answered
// from RatManager's in-memory set: with no revocations stored, and with
// 1,000 stored for a token that is not among them and for one that is; on
// one thread and on eight (the gateway's I/O threads at most). Beside it
// the exact lookup in the store that each request would otherwise cost.
#include <benchmark/benchmark.h>
#include <glog/logging.h>
#include <stdlib.h>

#include <cstdio>
#include <string>

#include <ostrel/DevKeyReader.h>
#include <ostrel/RatManager.h>

namespace {

using Corvane::Ostrel::Common::DevKeyReader;
using Corvane::Ostrel::Common::RatManager;

constexpr int kStored = 1000;

std::string TempDatabase(const char* name) {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp != nullptr && *tmp ? tmp : "/tmp") + "/ostrel-bench-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) std::abort();
  return pattern + "/" + name;
}

std::string Token(int i) { return "bench-token-" + std::to_string(i) + "-0123456789abcdef"; }

// Points the store at a database holding `stored` revocations (made once
// per count and kept for the run).
void UseStore(int stored) {
  static std::string empty = TempDatabase("empty.db");
  static std::string full = [] {
    std::string path = TempDatabase("full.db");
    DevKeyReader::SetDatabasePath(path);
    for (int i = 0; i < kStored; ++i) RatManager::GetInstance()->DeleteRat(Token(i));
    return path;
  }();
  DevKeyReader::SetDatabasePath(stored == 0 ? empty : full);
}

void BM_CachedCheck(benchmark::State& state) {
  const int stored = static_cast<int>(state.range(0));
  const bool hit = state.range(1) != 0;
  if (state.thread_index() == 0) UseStore(stored);
  auto rats = RatManager::GetInstance();
  const std::string token = hit ? Token(kStored / 2) : "a-token-nobody-revoked-0123456789";
  // Settles the set on the store in use before timing.
  while (rats->IsRatRevokedCached(Token(kStored / 2)) != (stored != 0)) {
  }
  for (auto _ : state) benchmark::DoNotOptimize(rats->IsRatRevokedCached(token));
}
BENCHMARK(BM_CachedCheck)
    ->ArgNames({"stored", "hit"})
    ->Args({0, 0})
    ->Args({kStored, 0})
    ->Args({kStored, 1})
    ->Threads(1)
    ->Threads(8)
    ->UseRealTime();

void BM_StoreLookup(benchmark::State& state) {
  UseStore(kStored);
  auto rats = RatManager::GetInstance();
  const std::string token = "a-token-nobody-revoked-0123456789";
  for (auto _ : state) benchmark::DoNotOptimize(rats->IsRatRevoked(token));
}
BENCHMARK(BM_StoreLookup);

}  // namespace

int main(int argc, char** argv) {
  FLAGS_minloglevel = google::GLOG_WARNING;
  google::InitGoogleLogging(argv[0]);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
