// Endpoint-count increments through DevKeyReader beside a bare SQLite upsert
// loop on the same kind of database (WAL, synchronous=NORMAL, one
// transaction per increment, a statement prepared once). Prints the ratio.
#include <benchmark/benchmark.h>
#include <glog/logging.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <string>

#include "DevKeyReader.h"

namespace {

using Corvane::Ostrel::Common::DevKeyReader;

std::string& BenchDir() {
  static std::string dir = [] {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr && *tmp ? tmp : "/tmp") + "/ostrel-bench-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    return pattern;
  }();
  return dir;
}

void Check(sqlite3* db, int rc, benchmark::State& state) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) state.SkipWithError(sqlite3_errmsg(db));
}

void BM_BareSqliteUpsert(benchmark::State& state) {
  const std::string path = BenchDir() + "/bare.db";
  sqlite3* db = nullptr;
  sqlite3_open(path.c_str(), &db);
  Check(db,
        sqlite3_exec(db,
                     "PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL;"
                     "CREATE TABLE IF NOT EXISTS counts (name TEXT NOT NULL, day TEXT NOT NULL,"
                     " count INTEGER NOT NULL, PRIMARY KEY (name, day)) WITHOUT ROWID;",
                     nullptr, nullptr, nullptr),
        state);
  sqlite3_stmt* upsert = nullptr;
  Check(db,
        sqlite3_prepare_v2(db,
                           "INSERT INTO counts VALUES ('svc/cap', '2026-01-01', 1) "
                           "ON CONFLICT (name, day) DO UPDATE SET count = count + 1",
                           -1, &upsert, nullptr),
        state);
  for (auto _ : state) {
    sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    Check(db, sqlite3_step(upsert), state);
    sqlite3_reset(upsert);
    Check(db, sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), state);
  }
  sqlite3_finalize(upsert);
  sqlite3_close(db);
  state.SetItemsProcessed(state.iterations());
}

void UseLibraryDb(const char* file) {
  DevKeyReader::SetDatabasePath(BenchDir() + "/" + file);
  DevKeyReader::AddTrackedEndpoint(L"svc/cap");
}

void BM_DevKeyReaderDailyIncrease(benchmark::State& state) {
  UseLibraryDb("library-daily.db");
  for (auto _ : state) {
    if (DevKeyReader::IncreaseDailyEndpointUsage(L"svc/cap") != DevKeyReader::kStatusDone) {
      state.SkipWithError("increase failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

// What the activity monitor does per relayed request: read the list, then
// increase the daily and the total count.
void BM_DevKeyReaderActivityUpdate(benchmark::State& state) {
  UseLibraryDb("library-activity.db");
  for (auto _ : state) {
    benchmark::DoNotOptimize(DevKeyReader::GetTrackedEndpoints());
    DevKeyReader::IncreaseDailyEndpointUsage(L"svc/cap");
    DevKeyReader::IncreaseTotalEndpointUsage(L"svc/cap");
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_BareSqliteUpsert)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DevKeyReaderDailyIncrease)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DevKeyReaderActivityUpdate)->Unit(benchmark::kMicrosecond);

// Keeps each benchmark's time per iteration for the closing ratio line.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      if (run.run_type == Run::RT_Iteration && run.iterations > 0) {
        times_[run.benchmark_name()] = run.GetAdjustedRealTime();
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void PrintRatios() const {
    const auto bare = times_.find("BM_BareSqliteUpsert");
    if (bare == times_.end() || bare->second <= 0) return;
    for (const char* name : {"BM_DevKeyReaderDailyIncrease", "BM_DevKeyReaderActivityUpdate"}) {
      const auto it = times_.find(name);
      if (it == times_.end()) continue;
      std::printf("%s: %.0f increments/s vs bare upsert %.0f/s, time ratio %.2f\n", name,
                  1e6 / it->second, 1e6 / bare->second, it->second / bare->second);
    }
  }

 private:
  std::map<std::string, double> times_;  // microseconds per iteration
};

}  // namespace

int main(int argc, char** argv) {
  google::InitGoogleLogging(argv[0]);
  FLAGS_logtostderr = true;
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatios();
  benchmark::Shutdown();
  const std::string dir = BenchDir();
  for (const char* file : {"bare.db", "library-daily.db", "library-activity.db"}) {
    for (const char* suffix : {"", "-wal", "-shm"}) std::remove((dir + "/" + file + suffix).c_str());
  }
  ::rmdir(dir.c_str());
  return 0;
}
