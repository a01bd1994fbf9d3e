// Endpoint-count increments through DevKeyReader beside a bare SQLite upsert
// loop on the same kind of database (WAL, synchronous=NORMAL, one
// transaction per increment, a statement prepared once), and the activity
// monitor absorbing notes beside bare loops doing the same daily and total
// upserts one transaction per note and batched; a switch read through
// DevKeyReader beside a bare read transaction of the same row. Prints the
// ratios.
#include <benchmark/benchmark.h>
#include <glog/logging.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <zmq.hpp>

#include <dirent.h>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include <ostrel/ActivityMonitor.h>
#include <ostrel/CmfMessages.h>
#include <ostrel/DevKeyReader.h>
#include <ostrel/EndpointNames.h>

namespace {

using Corvane::Ostrel::Common::DevKeyReader;

std::string& BenchDir() {
  static std::string dir = [] {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern =
        std::string(tmp != nullptr && *tmp ? tmp : "/tmp") + "/ostrel-bench-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    return pattern;
  }();
  return dir;
}

void Check(sqlite3* db, int rc, benchmark::State& state) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW)
    state.SkipWithError(sqlite3_errmsg(db));
}

void BM_BareSqliteUpsert(benchmark::State& state) {
  const std::string path = BenchDir() + "/bare.db";
  sqlite3* db = nullptr;
  sqlite3_open(path.c_str(), &db);
  // Repetitions reopen the same file, so the table may already exist and its row keeps counting
  // from the previous repetition. Only the very first upsert inserts; the later ones take the
  // conflict branch.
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
    // IMMEDIATE takes the write lock at once instead of at the first write, so the transaction
    // never starts as a reader that must be upgraded.
    sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    Check(db, sqlite3_step(upsert), state);
    // A stepped statement must be reset before it can run again. The values are literals in the
    // SQL, so there is nothing to bind anew.
    sqlite3_reset(upsert);
    Check(db, sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), state);
  }
  // Statements go before the connection: sqlite3_close refuses with SQLITE_BUSY and leaves the
  // database open while a prepared statement remains.
  sqlite3_finalize(upsert);
  sqlite3_close(db);
  state.SetItemsProcessed(state.iterations());
}

// Points the static DevKeyReader calls at a file in the scratch directory, then tracks the one
// name the benchmarks count. The path comes first, or the name would be added to whichever
// database was used before. Repetitions call this again with the same file, so counts carry over.
void UseLibraryDb(const char* file) {
  DevKeyReader::SetDatabasePath(BenchDir() + "/" + file);
  DevKeyReader::AddTrackedEndpoint(L"svc/cap");
}

void BM_DevKeyReaderDailyIncrease(benchmark::State& state) {
  UseLibraryDb("library-daily.db");
  for (auto _ : state) {
    if (DevKeyReader::IncreaseDailyEndpointUsage(L"svc/cap") != DevKeyReader::kStatusDone) {
      state.SkipWithError("increase failed");
      // SkipWithError does not leave a range-based benchmark loop, so the break ends it at the
      // first failed increase.
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

// What the activity monitor does per relayed request: read the list, then
// increase the daily and the total count.
void BM_DevKeyReaderActivityUpdate(benchmark::State& state) {
  // One iteration is three store calls but counts as one item, so the ratio printed against the
  // single bare upsert covers the list read and both increases together.
  UseLibraryDb("library-activity.db");
  for (auto _ : state) {
    benchmark::DoNotOptimize(DevKeyReader::GetTrackedEndpoints());
    DevKeyReader::IncreaseDailyEndpointUsage(L"svc/cap");
    DevKeyReader::IncreaseTotalEndpointUsage(L"svc/cap");
  }
  state.SetItemsProcessed(state.iterations());
}

// The upserts the store makes for one use (today's count, then the total),
// on the store's own schema, `perTransaction` uses to a transaction.
void BareActivityLoop(benchmark::State& state, const char* file, int perTransaction) {
  UseLibraryDb(file);  // the schema and the tracked name
  sqlite3* db = nullptr;
  sqlite3_open((BenchDir() + "/" + file).c_str(), &db);
  sqlite3_busy_timeout(db, 5000);
  Check(db, sqlite3_exec(db, "PRAGMA synchronous = NORMAL", nullptr, nullptr, nullptr), state);
  sqlite3_stmt* daily = nullptr;
  sqlite3_stmt* total = nullptr;
  Check(
      db,
      sqlite3_prepare_v2(db,
                         "INSERT INTO endpoint_daily_counts (endpoint_id, day, count) "
                         "SELECT id, '2026-01-01', 1 FROM tracked_endpoints WHERE name = 'svc/cap' "
                         "AND true ON CONFLICT (endpoint_id, day) DO UPDATE SET count = count + 1",
                         -1, &daily, nullptr),
      state);
  Check(db,
        sqlite3_prepare_v2(db,
                           "UPDATE tracked_endpoints SET total_count = total_count + 1 "
                           "WHERE name = 'svc/cap'",
                           -1, &total, nullptr),
        state);
  for (auto _ : state) {
    sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    for (int i = 0; i < perTransaction; ++i) {
      Check(db, sqlite3_step(daily), state);
      sqlite3_reset(daily);
      Check(db, sqlite3_step(total), state);
      sqlite3_reset(total);
    }
    Check(db, sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), state);
  }
  sqlite3_finalize(daily);
  sqlite3_finalize(total);
  sqlite3_close(db);
  state.SetItemsProcessed(state.iterations() * perTransaction);
}

void BM_BareActivityOnePerNote(benchmark::State& state) {
  BareActivityLoop(state, "bare-one.db", 1);
}
void BM_BareActivityBatched(benchmark::State& state) {
  BareActivityLoop(state, "bare-batched.db", 256);
}

// One switch read as a bare read transaction: BEGIN, the SELECT of the row,
// COMMIT, every statement prepared once.
void BM_BareSwitchRead(benchmark::State& state) {
  UseLibraryDb("switch-bare.db");
  // Stores the row that the SELECT below looks up; the loop treats a missing row or a value other
  // than 1 as an error, so an empty read cannot pass for a fast one.
  DevKeyReader::SetDisableSamUpdate(true);
  sqlite3* db = nullptr;
  sqlite3_open((BenchDir() + "/switch-bare.db").c_str(), &db);
  sqlite3_busy_timeout(db, 5000);
  sqlite3_stmt* begin = nullptr;
  sqlite3_stmt* select = nullptr;
  sqlite3_stmt* commit = nullptr;
  // A plain BEGIN is deferred: it takes no lock, and the read snapshot is opened by the SELECT
  // that follows.
  Check(db, sqlite3_prepare_v2(db, "BEGIN", -1, &begin, nullptr), state);
  Check(db,
        sqlite3_prepare_v2(db, "SELECT value FROM settings WHERE name = 'DisableSamUpdate'", -1,
                           &select, nullptr),
        state);
  Check(db, sqlite3_prepare_v2(db, "COMMIT", -1, &commit, nullptr), state);
  for (auto _ : state) {
    Check(db, sqlite3_step(begin), state);
    sqlite3_reset(begin);
    if (sqlite3_step(select) != SQLITE_ROW || sqlite3_column_int64(select, 0) != 1) {
      state.SkipWithError("the switch is not set");
    }
    // The SELECT was stepped only to its first row and not to its end, so it is still active.
    // Resetting it before COMMIT lets the read finish with the transaction.
    sqlite3_reset(select);
    Check(db, sqlite3_step(commit), state);
    sqlite3_reset(commit);
  }
  sqlite3_finalize(begin);
  sqlite3_finalize(select);
  sqlite3_finalize(commit);
  sqlite3_close(db);
  state.SetItemsProcessed(state.iterations());
}

// DevKeyReader's switch read, as the out-of-process agent asks it for every
// relayed message; from several threads at once in the second form.
void SwitchReadLoop(benchmark::State& state) {
  // Only thread 0 prepares the store. The library holds all threads at a barrier when their loops
  // begin, so none of them reads before the path and the switch are set.
  if (state.thread_index() == 0) {
    UseLibraryDb("switch-library.db");
    DevKeyReader::SetDisableSamUpdate(true);
  }
  for (auto _ : state) {
    if (!DevKeyReader::IsDisableSamUpdateSet()) {
      state.SkipWithError("the switch is not set");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
// The same loop is registered under two function names because the reporter keys its figures by
// function name alone; with one name, the threaded run would overwrite the single-threaded one.
void BM_DevKeyReaderSwitchRead(benchmark::State& state) { SwitchReadLoop(state); }
void BM_DevKeyReaderSwitchRead8Threads(benchmark::State& state) { SwitchReadLoop(state); }

// CPU time the thread named `name` has used so far (from the scheduler's
// accounting), or -1.
std::int64_t ThreadCpuNs(const std::string& name) {
  // Each directory entry here is one thread of this process. The search stops at the first whose
  // name matches and reads the first number in its schedstat, the nanoseconds spent on a CPU.
  DIR* tasks = opendir("/proc/self/task");
  if (tasks == nullptr) return -1;
  std::int64_t cpu = -1;
  while (dirent* entry = readdir(tasks)) {
    if (entry->d_name[0] == '.') continue;
    const std::string task = std::string("/proc/self/task/") + entry->d_name;
    std::string comm;
    std::getline(std::ifstream(task + "/comm"), comm);
    // Linux keeps at most 15 characters of a thread name, so a longer name passed in would never
    // match. "ActivityMonitor" is exactly 15.
    if (comm != name) continue;
    std::ifstream(task + "/schedstat") >> cpu;
    break;
  }
  closedir(tasks);
  return cpu;
}

// Notes for a tracked endpoint pushed into the running monitor; each
// iteration sends kNotes and waits until the monitor has written them all.
void BM_MonitorAbsorbsNotes(benchmark::State& state) {
  constexpr int kNotes = 10000;
  UseLibraryDb("monitor.db");
  auto context = std::make_shared<zmq::context_t>();
  ActivityMonitor::Initialize(context);
  auto monitor = ActivityMonitor::GetInstance();
  zmq::socket_t push(*context, zmq::socket_type::push);
  push.set(zmq::sockopt::linger, 0);
  push.connect(Corvane::Ostrel::InprocAddress(Corvane::Ostrel::kActivityMonitorEndpoint));
  const zmq::message_t note = Corvane::Ostrel::Cmf::MakeActivity("agent", "svc/cap", 2, false);
  const auto total = [&] {
    for (const auto& count : monitor->GetEndpointCounts()) {
      if (count.name == "svc/cap") return count.total;
    }
    return std::int64_t{-1};
  };
  // The monitor reads the store once at start; wait for it.
  while (total() < 0) std::this_thread::yield();
  std::int64_t expected = total();
  const std::int64_t cpuBefore = ThreadCpuNs("ActivityMonitor");
  for (auto _ : state) {
    for (int i = 0; i < kNotes; ++i) {
      zmq::message_t copy(note.data(), note.size());
      push.send(copy, zmq::send_flags::none);
    }
    expected += kNotes;
    while (total() != expected || monitor->GetPendingNotes() != 0 ||
           !monitor->WaitUntilWritten(std::chrono::seconds(10))) {
      std::this_thread::yield();
    }
  }
  const std::int64_t cpuAfter = ThreadCpuNs("ActivityMonitor");
  state.SetItemsProcessed(state.iterations() * kNotes);
  if (cpuBefore >= 0 && cpuAfter >= 0 && state.iterations() > 0) {
    state.counters["monitor_cpu_us_per_note"] =
        static_cast<double>(cpuAfter - cpuBefore) / 1e3 / (state.iterations() * kNotes);
  }
  push.close();
  monitor.reset();
  context->close();
  ActivityMonitor::Shutdown();
  Corvane::Ostrel::Common::EndpointUsage usage;
  if (DevKeyReader::GetEndpointUsage(L"svc/cap", &usage) != DevKeyReader::kStatusDone ||
      usage.total != expected) {
    state.SkipWithError("the store does not hold every note");
  }
}

BENCHMARK(BM_BareSqliteUpsert)
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_DevKeyReaderDailyIncrease)
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_DevKeyReaderActivityUpdate)
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_BareActivityOnePerNote)
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_BareActivityBatched)
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_BareSwitchRead)
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_DevKeyReaderSwitchRead)
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_DevKeyReaderSwitchRead8Threads)
    ->Threads(8)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_MonitorAbsorbsNotes)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true)
    ->UseRealTime();

// Keeps each benchmark's time per iteration for the closing ratio line.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      // Each benchmark runs five times; the median stands for it, so that
      // one stalled run on a shared machine cannot swing the ratio.
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median") {
        // The function name comes without arguments, thread count or the real-time suffix, which
        // is why PrintRatios can look figures up by the plain benchmark name.
        const std::string& name = run.run_name.function_name;
        times_[name] = run.GetAdjustedRealTime();
        const auto rate = run.counters.find("items_per_second");
        if (rate != run.counters.end()) rates_[name] = rate->second;
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void PrintRatios() const {
    const auto bare = times_.find("BM_BareSqliteUpsert");
    for (const char* name : {"BM_DevKeyReaderDailyIncrease", "BM_DevKeyReaderActivityUpdate"}) {
      const auto it = times_.find(name);
      // A benchmark left out by a command-line filter has no entry, so its line is dropped instead
      // of dividing by a missing figure.
      if (it == times_.end() || bare == times_.end() || bare->second <= 0) continue;
      // With 20 us per iteration against 10 us for the bare upsert this prints 50000/s, 100000/s
      // and a ratio of 2.00; lower is better.
      std::printf("%s: %.0f increments/s vs bare upsert %.0f/s, time ratio %.2f\n", name,
                  1e6 / it->second, 1e6 / bare->second, it->second / bare->second);
    }
    const auto one = rates_.find("BM_BareActivityOnePerNote");
    const auto batched = rates_.find("BM_BareActivityBatched");
    const auto monitor = rates_.find("BM_MonitorAbsorbsNotes");
    if (one != rates_.end() && monitor != rates_.end() && one->second > 0) {
      // This one compares rates, not times, so a higher factor is better.
      std::printf("monitor: %.0f notes/s vs bare one transaction per note %.0f/s: %.1fx (aim >= 5)",
                  monitor->second, one->second, monitor->second / one->second);
      if (batched != rates_.end()) std::printf("; bare batched %.0f/s", batched->second);
      std::printf("\n");
    }
    const auto bareSwitch = times_.find("BM_BareSwitchRead");
    const auto librarySwitch = times_.find("BM_DevKeyReaderSwitchRead");
    const auto threadedSwitch = rates_.find("BM_DevKeyReaderSwitchRead8Threads");
    if (bareSwitch != times_.end() && librarySwitch != times_.end() && bareSwitch->second > 0) {
      std::printf("switch read: %.2f us vs bare read transaction %.2f us, time ratio %.2f",
                  librarySwitch->second, bareSwitch->second,
                  librarySwitch->second / bareSwitch->second);
      if (threadedSwitch != rates_.end()) {
        std::printf("; 8 threads together %.0f reads/s", threadedSwitch->second);
      }
      std::printf("\n");
    }
  }

 private:
  std::map<std::string, double> times_;  // microseconds per iteration
  std::map<std::string, double> rates_;  // items per second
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
  for (const char* file :
       {"bare.db", "library-daily.db", "library-activity.db", "bare-one.db", "bare-batched.db",
        "monitor.db", "switch-bare.db", "switch-library.db"}) {
    for (const char* suffix : {"", "-wal", "-shm"})
      std::remove((dir + "/" + file + suffix).c_str());
  }
  ::rmdir(dir.c_str());
  return 0;
}
