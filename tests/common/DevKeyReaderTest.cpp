#include <ostrel/DevKeyReader.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include <ostrel/CommonPlatform.h>
#include <ostrel/RatManager.h>
#include <ostrel/StoreText.h>
#include "tests/common/ChildProcess.h"
#include "tests/common/StoreLockHolder.h"
#include "tests/common/StoreTestSupport.h"
#include "tests/common/ThreadProbe.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TempDir.h"

namespace ostrel_test {
namespace {

using Corvane::Ostrel::Common::DevKeyReader;
using Corvane::Ostrel::Common::EndpointUsage;
using Corvane::Ostrel::Common::RatManager;
using Corvane::Ostrel::Common::WidenBytes;
namespace Platform = Corvane::Ostrel::Common::Platform;

constexpr char kSource[] = "common\\DevKeyReader";

EndpointUsage UsageOf(const std::wstring& name) {
  EndpointUsage usage{-1, -1};
  EXPECT_EQ(DevKeyReader::GetEndpointUsage(name, &usage), DevKeyReader::kStatusDone);
  return usage;
}

// The UTC time of a calendar date and time, by the civil-calendar day count
// (the standard library has no portable inverse of gmtime).
std::chrono::system_clock::time_point Utc(int year, int month, int day, int hour, int minute,
                                          int second) {
  const int y = year - (month <= 2 ? 1 : 0);
  const int era = (y >= 0 ? y : y - 399) / 400;
  const int yearOfEra = y - era * 400;
  const int dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const int dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
  const long long days = static_cast<long long>(era) * 146097 + dayOfEra - 719468;
  return std::chrono::system_clock::time_point(std::chrono::seconds(
      days * 86400 + static_cast<long long>(hour) * 3600 + minute * 60 + second));
}

// --- Child processes -------------------------------------------------------
// Each uses the database named by OSTREL_REGISTRY, as a second program would.

// Increases the daily and total count of argv[0] argv[1] times; exit 0 when
// every call succeeded.
OSTREL_TEST_CHILD(increment_endpoint) {
  if (argc < 2) return 2;
  const std::wstring name = WidenBytes(argv[0]);
  const int times = std::atoi(argv[1]);
  for (int i = 0; i < times; ++i) {
    if (DevKeyReader::IncreaseDailyEndpointUsage(name) != DevKeyReader::kStatusDone) return 1;
    if (DevKeyReader::IncreaseTotalEndpointUsage(name) != DevKeyReader::kStatusDone) return 1;
  }
  return 0;
}

// Increases the total of argv[0] until killed, printing each committed count.
OSTREL_TEST_CHILD(increment_until_killed) {
  if (argc < 1) return 2;
  const std::wstring name = WidenBytes(argv[0]);
  for (std::int64_t committed = 1;; ++committed) {
    if (DevKeyReader::IncreaseTotalEndpointUsage(name) != DevKeyReader::kStatusDone) return 1;
    std::cout << committed << std::endl;
  }
}

// Tracks kBatchNames names, then applies batches that count each of them
// kUsesPerBatch times until killed, printing the number of each committed
// batch.
constexpr int kBatchNames = 50;
constexpr int kUsesPerBatch = 10;

std::wstring BatchName(int i) { return L"svc/n" + std::to_wstring(i); }

OSTREL_TEST_CHILD(apply_batches_until_killed) {
  Corvane::Ostrel::Common::EndpointUsageWriter writer(std::chrono::seconds(5));
  std::string error;
  bool busy = false;
  Corvane::Ostrel::Common::EndpointActivity track;
  for (int i = 0; i < kBatchNames; ++i) track.Track(BatchName(i));
  if (!writer.Apply(track, &error, &busy)) return 1;
  const std::string day = DevKeyReader::CurrentUtcDay();
  for (std::int64_t committed = 1;; ++committed) {
    Corvane::Ostrel::Common::EndpointActivity batch;
    for (int use = 0; use < kUsesPerBatch; ++use) {
      for (int i = 0; i < kBatchNames; ++i) batch.Count(BatchName(i), day);
    }
    if (!writer.Apply(batch, &error, &busy)) return 1;
    std::cout << committed << std::endl;
  }
}

// --- Switches --------------------------------------------------------------

struct SwitchCase {
  const char* name;  // the row in the settings table
  std::function<bool()> is_set;
  std::function<int(bool)> set;
};

const SwitchCase kSwitches[] = {
    {"DisableAnalytics", &DevKeyReader::IsDisableAnalyticsSet, &DevKeyReader::SetDisableAnalytics},
    {"DisableSamUpdate", &DevKeyReader::IsDisableSamUpdateSet, &DevKeyReader::SetDisableSamUpdate},
};

TEST_F(StoreTest, SwitchesStartOffAndAreReadAfreshEachCall) {
  for (const auto& sw : kSwitches) {
    SCOPED_TRACE(sw.name);
    EXPECT_FALSE(sw.is_set());
    ASSERT_EQ(sw.set(true), DevKeyReader::kStatusDone);
    EXPECT_TRUE(sw.is_set());
    // Another writer changes the value behind the library's back.
    RawDb other(db_path());
    other.Exec(std::string("UPDATE settings SET value = 0 WHERE name = '") + sw.name + "'");
    EXPECT_FALSE(sw.is_set());
    other.Exec(std::string("UPDATE settings SET value = 1 WHERE name = '") + sw.name + "'");
    EXPECT_TRUE(sw.is_set());
    // After the WAL is emptied each commit starts it afresh, leaving it as
    // long as the commit before did.
    for (int value : {0, 1, 0}) {
      other.Exec("PRAGMA wal_checkpoint(TRUNCATE)");
      other.Exec("UPDATE settings SET value = " + std::to_string(value) + " WHERE name = '" +
                 sw.name + "'");
      EXPECT_EQ(sw.is_set(), value == 1);
    }
    ASSERT_EQ(sw.set(true), DevKeyReader::kStatusDone);
  }
  // The two switches are independent.
  ASSERT_EQ(DevKeyReader::SetDisableAnalytics(false), DevKeyReader::kStatusDone);
  EXPECT_FALSE(DevKeyReader::IsDisableAnalyticsSet());
  EXPECT_TRUE(DevKeyReader::IsDisableSamUpdateSet());
}

TEST_F(StoreTest, SwitchHoldingNoIntegerIsAFailureNotAnAnswer) {
  ASSERT_EQ(DevKeyReader::SetDisableAnalytics(true), DevKeyReader::kStatusDone);
  RawDb(db_path()).Exec("UPDATE settings SET value = 'yes' WHERE name = 'DisableAnalytics'");
  ASSERT_EQ(DevKeyReader::SetDisableSamUpdate(true), DevKeyReader::kStatusDone);
  LogCapture log;
  bool value = true;
  EXPECT_FALSE(DevKeyReader::ReadDisableAnalytics(&value));
  EXPECT_FALSE(DevKeyReader::IsDisableAnalyticsSet());
  const std::string line = "Settings store " + db_path() +
                           ": cannot read the switch DisableAnalytics: DisableAnalytics holds "
                           "no integer value";
  // Every failed read has its line, also when nothing changed in between.
  EXPECT_EQ(log.Texts(kSource, google::GLOG_ERROR), (std::vector<std::string>{line, line}));
  // The other switch still answers.
  EXPECT_TRUE(DevKeyReader::IsDisableSamUpdateSet());
  RawDb(db_path()).Exec("UPDATE settings SET value = 0 WHERE name = 'DisableAnalytics'");
  EXPECT_TRUE(DevKeyReader::ReadDisableAnalytics(&value));
  EXPECT_FALSE(value);
}

// Sets DisableAnalytics to argv[0] ("1" or "0") in the database named by
// OSTREL_REGISTRY, as a second program would.
OSTREL_TEST_CHILD(set_disable_analytics) {
  if (argc < 1) return 2;
  return DevKeyReader::SetDisableAnalytics(std::string(argv[0]) == "1") == DevKeyReader::kStatusDone
             ? 0
             : 1;
}

TEST_F(StoreTest, SwitchChangedByAnotherProcessIsSeenByTheNextRead) {
  for (const char* value : {"1", "0", "1"}) {
    SCOPED_TRACE(value);
    const ProcessResult child =
        RunProcess({SelfExecutable(), "--ostrel-child=set_disable_analytics", value},
                   {"OSTREL_REGISTRY=" + db_path()});
    ASSERT_TRUE(child.exited && child.exit_code == 0) << child.err;
    EXPECT_EQ(DevKeyReader::IsDisableAnalyticsSet(), std::string(value) == "1");
  }
}

// Each database answers with its own switches, whichever was read last, and
// a file replaced under an open connection (a restored backup) is read
// afresh although nothing was committed to the file that was read before.
TEST_F(StoreTest, SwitchesFollowThePathAndAReplacedFile) {
  const std::string other = dir_.File("other.db");
  ASSERT_EQ(DevKeyReader::SetDisableAnalytics(true), DevKeyReader::kStatusDone);
  DevKeyReader::SetDatabasePath(other);
  ASSERT_EQ(DevKeyReader::SetDisableSamUpdate(true), DevKeyReader::kStatusDone);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    DevKeyReader::SetDatabasePath(db_path());
    EXPECT_TRUE(DevKeyReader::IsDisableAnalyticsSet());
    EXPECT_FALSE(DevKeyReader::IsDisableSamUpdateSet());
    DevKeyReader::SetDatabasePath(other);
    EXPECT_FALSE(DevKeyReader::IsDisableAnalyticsSet());
    EXPECT_TRUE(DevKeyReader::IsDisableSamUpdateSet());
  }

  // A copy of `other` with DisableAnalytics set, renamed over it.
  const std::string copy = dir_.File("copy.db");
  RawDb(other).Exec("VACUUM INTO '" + copy + "'");
  RawDb(copy).Exec("INSERT INTO settings (name, value) VALUES ('DisableAnalytics', 1)");
  std::error_code error;
  std::filesystem::rename(copy, other, error);
  // Windows refuses to replace a file that SQLite holds open (it opens
  // without FILE_SHARE_DELETE): there a restored backup cannot arrive so.
  if (error) GTEST_SKIP() << "the open database cannot be replaced here: " << error.message();
  for (const char* suffix : {"-wal", "-shm"}) std::filesystem::remove(other + suffix, error);
  EXPECT_TRUE(DevKeyReader::IsDisableAnalyticsSet());
  EXPECT_TRUE(DevKeyReader::IsDisableSamUpdateSet());
}

// Another process's write lock holds up no switch read (it answers the value,
// not a failure after the busy wait), and threads reading together, more
// than the cache has connections, all get the current value.
TEST_F(StoreTest, SwitchReadsUnderAWriteLockAndFromManyThreads) {
  ASSERT_EQ(DevKeyReader::SetDisableAnalytics(true), DevKeyReader::kStatusDone);
  StoreLockHolder writers(db_path());
  ASSERT_TRUE(writers.Locked());
  LogCapture log;
  EXPECT_TRUE(DevKeyReader::IsDisableAnalyticsSet());
  EXPECT_TRUE(log.Texts(kSource, google::GLOG_ERROR).empty());
  ASSERT_TRUE(writers.Release());

  for (bool value : {true, false}) {
    SCOPED_TRACE(value);
    RawDb(db_path()).Exec("UPDATE settings SET value = " + std::to_string(value ? 1 : 0) +
                          " WHERE name = 'DisableAnalytics'");
    std::vector<std::future<bool>> readers;
    readers.reserve(12);
    for (int i = 0; i < 12; ++i) {
      readers.push_back(std::async(std::launch::async, [value] {
        for (int n = 0; n < 100; ++n) {
          if (DevKeyReader::IsDisableAnalyticsSet() != value ||
              DevKeyReader::IsDisableSamUpdateSet()) {
            return false;
          }
        }
        return true;
      }));
    }
    for (auto& reader : readers) EXPECT_TRUE(reader.get());
  }
  EXPECT_TRUE(log.Texts(kSource, google::GLOG_ERROR).empty());
}

// A database another process holds locked against readers too: the switch
// read fails with its ERROR line after one busy wait, as the ordinary read
// does, not after one for the check and another for the read.
TEST_F(StoreTest, SwitchReadOnADatabaseLockedAgainstReadersWaitsOnce) {
  // Created by a child, so that no connection of this process is open on it.
  const ProcessResult child =
      RunProcess({SelfExecutable(), "--ostrel-child=set_disable_analytics", "1"},
                 {"OSTREL_REGISTRY=" + db_path()});
  ASSERT_TRUE(child.exited && child.exit_code == 0) << child.err;
  StoreLockHolder everyone(db_path(), std::chrono::seconds(30), StoreLockHolder::Blocks::kEveryone);
  ASSERT_TRUE(everyone.Locked());
  LogCapture log;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(DevKeyReader::IsDisableAnalyticsSet());
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(
      log.Texts(kSource, google::GLOG_ERROR),
      std::vector<std::string>{"Settings store " + db_path() +
                               ": cannot read the switch DisableAnalytics: database is locked"});
  // One busy wait is 5 s; a second would double it.
  EXPECT_LT(waited, std::chrono::milliseconds(7500));
  ASSERT_TRUE(everyone.Release());
  EXPECT_TRUE(DevKeyReader::IsDisableAnalyticsSet());
}

// --- Servicer accounts -----------------------------------------------------

TEST_F(StoreTest, ServicerAccountsKeepRegistrationOrderAndDuplicates) {
  EXPECT_TRUE(DevKeyReader::GetPluginSids().empty());
  for (const wchar_t* sid : {L"svc-b", L"svc-a", L"svc-b", L"1001"}) {
    ASSERT_EQ(DevKeyReader::AddPluginSid(sid), DevKeyReader::kStatusDone);
  }
  EXPECT_EQ(DevKeyReader::GetPluginSids(),
            (std::vector<std::wstring>{L"svc-b", L"svc-a", L"svc-b", L"1001"}));

  EXPECT_EQ(DevKeyReader::RemovePluginSid(L"svc-b"), DevKeyReader::kStatusDone);
  EXPECT_EQ(DevKeyReader::RemovePluginSid(L"svc-b"), DevKeyReader::kStatusNotFound);
  ASSERT_EQ(DevKeyReader::AddPluginSid(L"svc-b"), DevKeyReader::kStatusDone);
  std::vector<std::wstring> sids;
  ASSERT_TRUE(DevKeyReader::ReadPluginSids(&sids));
  EXPECT_EQ(sids, (std::vector<std::wstring>{L"svc-a", L"1001", L"svc-b"}));
}

// --- Published socket path -------------------------------------------------

TEST_F(StoreTest, PublishedSocketPathIsReplacedAndRemoved) {
  std::wstring name;
  EXPECT_TRUE(DevKeyReader::DeleteOutOfProcNamedPipeKey()) << "nothing published is no failure";
  EXPECT_EQ(DevKeyReader::GetOutOfProcNamedPipeName(&name), DevKeyReader::kStatusNotFound);

  ASSERT_EQ(DevKeyReader::SetOutOfProcNamedPipeName(L"/run/ostrel/{A}"), 1);
  ASSERT_EQ(DevKeyReader::SetOutOfProcNamedPipeName(L"/run/ostrel/{B}"), 1);
  ASSERT_EQ(DevKeyReader::GetOutOfProcNamedPipeName(&name), DevKeyReader::kStatusDone);
  EXPECT_EQ(name, L"/run/ostrel/{B}");

  EXPECT_TRUE(DevKeyReader::DeleteOutOfProcNamedPipeKey());
  EXPECT_EQ(DevKeyReader::GetOutOfProcNamedPipeName(&name), DevKeyReader::kStatusNotFound);
}

// --- Tracked endpoints -----------------------------------------------------

TEST_F(StoreTest, TrackedEndpointsAddRemoveAndCount) {
  ASSERT_EQ(DevKeyReader::AddTrackedEndpoint(L"svc/b"), DevKeyReader::kStatusDone);
  ASSERT_EQ(DevKeyReader::AddTrackedEndpoint(L"svc/a"), DevKeyReader::kStatusDone);
  EXPECT_EQ(DevKeyReader::GetTrackedEndpoints(), (std::vector<std::wstring>{L"svc/b", L"svc/a"}));

  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(DevKeyReader::IncreaseDailyEndpointUsage(L"svc/a"), DevKeyReader::kStatusDone);
    ASSERT_EQ(DevKeyReader::IncreaseTotalEndpointUsage(L"svc/a"), DevKeyReader::kStatusDone);
  }
  ASSERT_EQ(DevKeyReader::IncreaseTotalEndpointUsage(L"svc/a"), DevKeyReader::kStatusDone);
  EXPECT_EQ(UsageOf(L"svc/a").today, 3);
  EXPECT_EQ(UsageOf(L"svc/a").total, 4);
  EXPECT_EQ(UsageOf(L"svc/b").total, 0);

  // Adding a tracked name again keeps it once, with its counts.
  ASSERT_EQ(DevKeyReader::AddTrackedEndpoint(L"svc/a"), DevKeyReader::kStatusDone);
  EXPECT_EQ(DevKeyReader::GetTrackedEndpoints().size(), 2u);
  EXPECT_EQ(UsageOf(L"svc/a").total, 4);

  // Removing drops the name and its counts; a re-added name starts at zero.
  EXPECT_EQ(DevKeyReader::RemoveTrackedEndpoint(L"svc/a"), DevKeyReader::kStatusDone);
  EXPECT_EQ(DevKeyReader::RemoveTrackedEndpoint(L"svc/a"), DevKeyReader::kStatusNotTracked);
  EXPECT_EQ(DevKeyReader::GetTrackedEndpoints(), (std::vector<std::wstring>{L"svc/b"}));
  ASSERT_EQ(DevKeyReader::AddTrackedEndpoint(L"svc/a"), DevKeyReader::kStatusDone);
  EXPECT_EQ(UsageOf(L"svc/a").today, 0);
  EXPECT_EQ(UsageOf(L"svc/a").total, 0);
  EXPECT_EQ(RawDb(db_path()).Integer("SELECT count(*) FROM endpoint_daily_counts"), 0);
}

TEST_F(StoreTest, UntrackedNamesAreNotCounted) {
  EXPECT_EQ(DevKeyReader::IncreaseDailyEndpointUsage(L"svc/x"), DevKeyReader::kStatusNotTracked);
  EXPECT_EQ(DevKeyReader::IncreaseTotalEndpointUsage(L"svc/x"), DevKeyReader::kStatusNotTracked);
  EndpointUsage usage;
  EXPECT_EQ(DevKeyReader::GetEndpointUsage(L"svc/x", &usage), DevKeyReader::kStatusNotTracked);
  EXPECT_TRUE(DevKeyReader::GetTrackedEndpoints().empty());
  EXPECT_EQ(RawDb(db_path()).Integer("SELECT count(*) FROM endpoint_daily_counts"), 0);
}

TEST_F(StoreTest, NamesWidenedByteByByteRoundTripExactly) {
  // Every byte value, widened as signed chars: 0x80..0xFF become negative
  // 32-bit units.
  std::string all_bytes;
  for (int b = 1; b < 256; ++b) all_bytes.push_back(static_cast<char>(b));
  const std::wstring widened = WidenBytes("caf\xC3\xA9/" + all_bytes);
  // A lone surrogate and the last code point (a surrogate pair where
  // wchar_t has 16 bits).
  const std::wstring odd = std::wstring{L'y', static_cast<wchar_t>(0xD800)} + L"\U0010FFFF";
  const std::wstring as_signed = WidenBytes("x\xC3\xA9");
  // The same bytes through a 16-bit unit (U+FF80..U+FFFF): another name
  // where wchar_t has 32 bits, the very same where it has 16.
  const std::wstring sixteen_bit = {L'x', static_cast<wchar_t>(0xFFC3),
                                    static_cast<wchar_t>(0xFFA9)};
  const bool distinct = sizeof(wchar_t) == 4;
  EXPECT_EQ(sixteen_bit == as_signed, !distinct);
  std::vector<std::wstring> names = {widened, odd, as_signed, L"caf\u00e9"};
  if (distinct) names.insert(names.begin() + 1, sixteen_bit);
  for (const auto& name : names) {
    ASSERT_EQ(DevKeyReader::AddTrackedEndpoint(name), DevKeyReader::kStatusDone);
  }
  EXPECT_EQ(DevKeyReader::GetTrackedEndpoints(), names);
  ASSERT_EQ(DevKeyReader::IncreaseTotalEndpointUsage(as_signed), DevKeyReader::kStatusDone);
  EXPECT_EQ(UsageOf(as_signed).total, 1);
  if (distinct) {
    EXPECT_EQ(UsageOf(sixteen_bit).total, 0);
  }

  // Scalar values are stored as plain UTF-8, readable by any tool.
  EXPECT_EQ(RawDb(db_path()).Text("SELECT name FROM tracked_endpoints ORDER BY id DESC LIMIT 1"),
            "caf\xC3\xA9");
}

TEST_F(StoreTest, DayChangeStartsANewDailyCountAndKeepsTheTotal) {
  ASSERT_EQ(DevKeyReader::AddTrackedEndpoint(L"svc/a"), DevKeyReader::kStatusDone);
  auto now = Utc(2026, 3, 1, 23, 59, 59);
  DevKeyReader::SetClockForTesting([&] { return now; });
  auto use = [] {
    ASSERT_EQ(DevKeyReader::IncreaseDailyEndpointUsage(L"svc/a"), DevKeyReader::kStatusDone);
    ASSERT_EQ(DevKeyReader::IncreaseTotalEndpointUsage(L"svc/a"), DevKeyReader::kStatusDone);
  };
  use();
  use();
  EXPECT_EQ(UsageOf(L"svc/a").today, 2);

  now = Utc(2026, 3, 2, 0, 0, 0);  // one second later, the next UTC day
  EXPECT_EQ(UsageOf(L"svc/a").today, 0);
  EXPECT_EQ(UsageOf(L"svc/a").total, 2);
  use();
  EXPECT_EQ(UsageOf(L"svc/a").today, 1);
  EXPECT_EQ(UsageOf(L"svc/a").total, 3);

  RawDb raw(db_path());
  EXPECT_EQ(raw.Integer("SELECT count FROM endpoint_daily_counts WHERE day = '2026-03-01'"), 2);
  EXPECT_EQ(raw.Integer("SELECT count FROM endpoint_daily_counts WHERE day = '2026-03-02'"), 1);
}

// --- Several processes -----------------------------------------------------

TEST_F(StoreTest, TwoProcessesCountEveryIncrement) {
  ASSERT_EQ(DevKeyReader::AddTrackedEndpoint(L"svc/shared"), DevKeyReader::kStatusDone);
  const std::vector<std::string> argv = {SelfExecutable(), "--ostrel-child=increment_endpoint",
                                         "svc/shared", "1000"};
  const std::vector<std::string> env = {"OSTREL_REGISTRY=" + db_path()};
  ChildProcess first(argv, env);
  ChildProcess second(argv, env);
  const ProcessResult a = first.Wait(std::chrono::seconds(90));
  const ProcessResult b = second.Wait(std::chrono::seconds(90));
  ASSERT_TRUE(a.exited && a.exit_code == 0) << a.err;
  ASSERT_TRUE(b.exited && b.exit_code == 0) << b.err;
  EXPECT_EQ(UsageOf(L"svc/shared").today, 2000);
  EXPECT_EQ(UsageOf(L"svc/shared").total, 2000);
}

TEST_F(StoreTest, ProcessKilledWhileWritingLeavesEveryCommittedCount) {
  ASSERT_EQ(DevKeyReader::AddTrackedEndpoint(L"svc/busy"), DevKeyReader::kStatusDone);
  ChildProcess child({SelfExecutable(), "--ostrel-child=increment_until_killed", "svc/busy"},
                     {"OSTREL_REGISTRY=" + db_path()});
  std::string line;
  std::int64_t reported = 0;
  while (reported < 300 && child.ReadLine(&line, std::chrono::seconds(30))) {
    reported = std::stoll(line);
  }
  ASSERT_GE(reported, 300);
  child.Kill(kKillSignal);
  // Counts the child reported after the ones read so far.
  while (child.ReadLine(&line, std::chrono::seconds(30))) reported = std::stoll(line);
  const ProcessResult result = child.Wait();
  ASSERT_EQ(result.signal, kKillSignal);

  // The child may have committed one count it had no time to report.
  const std::int64_t total = UsageOf(L"svc/busy").total;
  EXPECT_GE(total, reported);
  EXPECT_LE(total, reported + 1);
  EXPECT_EQ(RawDb(db_path()).Text("PRAGMA integrity_check"), "ok");
}

// A writer killed at any moment leaves a database that opens, with every
// batch it committed whole and nothing of the one it was writing.
TEST_F(StoreTest, WriterKilledMidBatchLeavesWholeBatchesOnly) {
  ChildProcess child({SelfExecutable(), "--ostrel-child=apply_batches_until_killed"},
                     {"OSTREL_REGISTRY=" + db_path()});
  std::string line;
  std::int64_t reported = 0;
  while (reported < 100 && child.ReadLine(&line, std::chrono::seconds(30))) {
    reported = std::stoll(line);
  }
  ASSERT_GE(reported, 100);
  child.Kill(kKillSignal);
  while (child.ReadLine(&line, std::chrono::seconds(30))) reported = std::stoll(line);
  ASSERT_EQ(child.Wait().signal, kKillSignal);

  RawDb raw(db_path());
  EXPECT_EQ(raw.Text("PRAGMA integrity_check"), "ok");
  EXPECT_EQ(raw.Integer("SELECT count(*) FROM tracked_endpoints"), kBatchNames);
  // Every name, daily and total alike, holds the same whole number of batches.
  EXPECT_EQ(raw.Integer("SELECT count(DISTINCT total_count) FROM tracked_endpoints"), 1);
  EXPECT_EQ(raw.Integer("SELECT count(*) FROM tracked_endpoints e JOIN endpoint_daily_counts d "
                        "ON d.endpoint_id = e.id WHERE d.count = e.total_count"),
            kBatchNames);
  const std::int64_t total = raw.Integer("SELECT total_count FROM tracked_endpoints LIMIT 1");
  EXPECT_EQ(total % kUsesPerBatch, 0);
  // It may have committed one batch it had no time to report.
  EXPECT_GE(total / kUsesPerBatch, reported);
  EXPECT_LE(total / kUsesPerBatch, reported + 1);
}

// A batch means what the same calls one by one mean, however its changes
// fold: the same tracked names in the same order, the same daily and total
// counts. Letters: T/U track/untrack svc/a, C counts it, t/c track and count
// svc/b, D moves the clock to the next UTC day.
TEST_F(StoreTest, BatchGivesWhatTheSingleCallsGive) {
  using Corvane::Ostrel::Common::EndpointActivity;
  using Corvane::Ostrel::Common::EndpointUsageWriter;
  const char* sequences[] = {"CCC",     "UTC",     "TU",   "CUTCC",   "UCT",
                             "CtcUTCc", "TTCUUTC", "CDCC", "CUDTCUT", "cCtcCUc"};
  const auto dump = [](const std::string& path) {
    RawDb raw(path);
    return raw.Text(
               "SELECT group_concat(name || '=' || total_count, ' ') FROM "
               "(SELECT name, total_count FROM tracked_endpoints ORDER BY id)") +
           " | " +
           raw.Text(
               "SELECT group_concat(name || '@' || day || '=' || count, ' ') FROM "
               "(SELECT e.name, d.day, d.count FROM endpoint_daily_counts d JOIN "
               "tracked_endpoints e ON e.id = d.endpoint_id ORDER BY e.name, d.day)");
  };
  int run = 0;
  for (const char* sequence : sequences) {
    for (const bool aTrackedBefore : {false, true}) {
      SCOPED_TRACE(std::string(sequence) + (aTrackedBefore ? ", svc/a tracked before" : ""));
      const std::string single = dir_.File("single" + std::to_string(run) + ".db");
      const std::string batched = dir_.File("batched" + std::to_string(run) + ".db");
      ++run;
      auto now = Utc(2026, 3, 1, 12, 0, 0);
      DevKeyReader::SetClockForTesting([&] { return now; });
      for (const std::string& path : {single, batched}) {
        DevKeyReader::SetDatabasePath(path);
        if (aTrackedBefore) {
          ASSERT_EQ(DevKeyReader::AddTrackedEndpoint(L"svc/a"), DevKeyReader::kStatusDone);
          ASSERT_EQ(DevKeyReader::IncreaseDailyEndpointUsage(L"svc/a"), DevKeyReader::kStatusDone);
          ASSERT_EQ(DevKeyReader::IncreaseTotalEndpointUsage(L"svc/a"), DevKeyReader::kStatusDone);
        }
        ASSERT_EQ(DevKeyReader::AddTrackedEndpoint(L"svc/c"), DevKeyReader::kStatusDone);
      }
      const auto start = now;

      DevKeyReader::SetDatabasePath(single);
      for (const char* op = sequence; *op != '\0'; ++op) {
        const std::wstring name = (*op == 't' || *op == 'c') ? L"svc/b" : L"svc/a";
        switch (*op) {
          case 'T':
          case 't':
            DevKeyReader::AddTrackedEndpoint(name);
            break;
          case 'U':
            DevKeyReader::RemoveTrackedEndpoint(name);
            break;
          case 'C':
          case 'c':
            DevKeyReader::IncreaseDailyEndpointUsage(name);
            DevKeyReader::IncreaseTotalEndpointUsage(name);
            break;
          case 'D':
            now += std::chrono::hours(24);
            break;
        }
      }

      now = start;
      DevKeyReader::SetDatabasePath(batched);
      EndpointActivity batch;
      for (const char* op = sequence; *op != '\0'; ++op) {
        const std::wstring name = (*op == 't' || *op == 'c') ? L"svc/b" : L"svc/a";
        switch (*op) {
          case 'T':
          case 't':
            batch.Track(name);
            break;
          case 'U':
            batch.Untrack(name);
            break;
          case 'C':
          case 'c':
            batch.Count(name, DevKeyReader::CurrentUtcDay());
            break;
          case 'D':
            now += std::chrono::hours(24);
            break;
        }
      }
      EndpointUsageWriter writer(std::chrono::seconds(5));
      std::string error;
      bool busy = false;
      ASSERT_TRUE(writer.Apply(batch, &error, &busy)) << error;
      EXPECT_EQ(dump(batched), dump(single));
      EXPECT_LE(batch.Changes().size(), std::strlen(sequence));
    }
  }
}

// Threads that meet a new database at the same moment all get through: one
// switching it to WAL and creating the schema must not fail the others.
TEST_F(StoreTest, ThreadsOpeningANewDatabaseTogetherAllSucceed) {
  for (int round = 0; round < 30; ++round) {
    SCOPED_TRACE(round);
    DevKeyReader::SetDatabasePath(dir_.File("fresh" + std::to_string(round) + ".db"));
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    threads.emplace_back([&] {
      if (!RatManager::GetInstance()->DeleteRat("token")) ++failures;
    });
    threads.emplace_back([&] {
      if (DevKeyReader::AddTrackedEndpoint(L"svc/a") != DevKeyReader::kStatusDone) ++failures;
    });
    threads.emplace_back([&] {
      std::vector<std::wstring> names;
      if (!DevKeyReader::ReadTrackedEndpoints(&names)) ++failures;
    });
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(failures.load(), 0);
  }
}

// A call waiting for another process's lock holds up no other thread's call.
TEST_F(StoreTest, CallWaitingForAnotherProcessHoldsUpNoOtherThread) {
  ASSERT_EQ(DevKeyReader::AddTrackedEndpoint(L"svc/a"), DevKeyReader::kStatusDone);
  StoreLockHolder holder(db_path());
  ASSERT_TRUE(holder.Locked());
  std::promise<std::shared_ptr<ThreadProbe>> writer;
  auto writerProbe = writer.get_future();
  auto write = std::async(std::launch::async, [&] {
    writer.set_value(ThreadProbe::OfCallingThread());
    return DevKeyReader::IncreaseTotalEndpointUsage(L"svc/a");
  });
  // SQLite's busy handler sleeps between its attempts to take the lock.
  const std::shared_ptr<ThreadProbe> probe = writerProbe.get();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(4);
  bool waiting = false;
  while (!waiting && std::chrono::steady_clock::now() < deadline) waiting = probe->Sleeping();
  ASSERT_TRUE(waiting) << "the writing call never waited for the lock";

  // Readers do not wait for a writer in WAL mode, and no lock of this
  // process holds them up either.
  EXPECT_EQ(DevKeyReader::GetTrackedEndpoints(), std::vector<std::wstring>{L"svc/a"});
  EXPECT_EQ(UsageOf(L"svc/a").total, 0);
  EXPECT_EQ(write.wait_for(std::chrono::seconds(0)), std::future_status::timeout)
      << "the writing call ended before the lock was released";

  ASSERT_TRUE(holder.Release());
  EXPECT_EQ(write.get(), DevKeyReader::kStatusDone);
  EXPECT_EQ(UsageOf(L"svc/a").total, 1);
}

// --- Schema and location ---------------------------------------------------

TEST_F(StoreTest, FirstUseCreatesAVersionedSchemaInWalMode) {
  ASSERT_TRUE(DevKeyReader::GetTrackedEndpoints().empty());
  RawDb raw(db_path());
  EXPECT_EQ(raw.Integer("PRAGMA user_version"), 2);
  EXPECT_EQ(raw.Text("PRAGMA journal_mode"), "wal");
  EXPECT_EQ(raw.Integer("SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name IN "
                        "('settings', 'servicer_accounts', 'tracked_endpoints', "
                        "'endpoint_daily_counts', 'revoked_tokens', 'servicer_names')"),
            6);
}

// A store written before accounts had grants keeps its accounts and grants
// them nothing; grants then follow the account, by name or number.
TEST_F(StoreTest, AVersionOneStoreIsMigratedAndItsAccountsGrantedNothing) {
  {
    sqlite3* created = nullptr;  // RawDb opens existing files only
    ASSERT_EQ(sqlite3_open(db_path().c_str(), &created), SQLITE_OK);
    sqlite3_close(created);
    RawDb raw(db_path());
    raw.Exec(
        "CREATE TABLE settings (name TEXT PRIMARY KEY, value NOT NULL) WITHOUT ROWID;"
        "CREATE TABLE servicer_accounts (position INTEGER PRIMARY KEY AUTOINCREMENT,"
        "  account TEXT NOT NULL);"
        "CREATE TABLE tracked_endpoints (id INTEGER PRIMARY KEY AUTOINCREMENT,"
        "  name TEXT NOT NULL UNIQUE, total_count INTEGER NOT NULL DEFAULT 0);"
        "CREATE TABLE endpoint_daily_counts (endpoint_id INTEGER NOT NULL REFERENCES"
        "  tracked_endpoints(id) ON DELETE CASCADE, day TEXT NOT NULL, count INTEGER NOT NULL,"
        "  PRIMARY KEY (endpoint_id, day)) WITHOUT ROWID;"
        "CREATE TABLE revoked_tokens (digest BLOB PRIMARY KEY CHECK (length(digest) = 32),"
        "  revoked_at INTEGER NOT NULL) WITHOUT ROWID;"
        "INSERT INTO servicer_accounts (account) VALUES ('old-svc');"
        "PRAGMA user_version = 1;");
  }
  EXPECT_EQ(DevKeyReader::GetPluginSids(), std::vector<std::wstring>{L"old-svc"});
  EXPECT_EQ(RawDb(db_path()).Integer("PRAGMA user_version"), 2);
  std::vector<std::string> names{"left over"};
  ASSERT_TRUE(DevKeyReader::ReadServicerNames({L"old-svc"}, &names));
  EXPECT_TRUE(names.empty());

  ASSERT_EQ(DevKeyReader::GrantServicerNames(L"old-svc", {"sample/*", "other/x", "sample/*"}),
            DevKeyReader::kStatusDone);
  ASSERT_EQ(DevKeyReader::GrantServicerNames(L"1001", {"by/number"}), DevKeyReader::kStatusDone);
  ASSERT_TRUE(DevKeyReader::ReadServicerNames({L"old-svc", L"1001", L"nobody"}, &names));
  EXPECT_EQ(names, (std::vector<std::string>{"by/number", "other/x", "sample/*"}));
  ASSERT_TRUE(DevKeyReader::ReadServicerNames({L"nobody"}, &names));
  EXPECT_TRUE(names.empty());

  // Removing the account removes its grants: added again, it has none.
  ASSERT_EQ(DevKeyReader::RemovePluginSid(L"old-svc"), DevKeyReader::kStatusDone);
  ASSERT_EQ(DevKeyReader::AddPluginSid(L"old-svc"), DevKeyReader::kStatusDone);
  ASSERT_TRUE(DevKeyReader::ReadServicerNames({L"old-svc"}, &names));
  EXPECT_TRUE(names.empty());
}

TEST_F(StoreTest, PathComesFromTheEnvironmentAtEachCallUnlessSetInCode) {
  DevKeyReader::SetDatabasePath("");
  const std::string first = dir_.File("first.db");
  const std::string second = dir_.File("second.db");
  ASSERT_TRUE(Platform::SetEnvironmentVariable("OSTREL_REGISTRY", first));
  EXPECT_EQ(DevKeyReader::DatabasePath(), first);
  ASSERT_EQ(DevKeyReader::AddTrackedEndpoint(L"in-first"), DevKeyReader::kStatusDone);

  ASSERT_TRUE(Platform::SetEnvironmentVariable("OSTREL_REGISTRY", second));
  EXPECT_TRUE(DevKeyReader::GetTrackedEndpoints().empty());

  DevKeyReader::SetDatabasePath(first);
  EXPECT_EQ(DevKeyReader::GetTrackedEndpoints(), std::vector<std::wstring>{L"in-first"});

  DevKeyReader::SetDatabasePath("");
  ASSERT_TRUE(Platform::UnsetEnvironmentVariable("OSTREL_REGISTRY"));
  EXPECT_EQ(DevKeyReader::DatabasePath(), DevKeyReader::DefaultDatabasePath());
  EXPECT_FALSE(DevKeyReader::DefaultDatabasePath().empty());
}

TEST_F(StoreTest, MissingDirectoryIsCreatedOneLevelDeep) {
  const std::string path = dir_.File("state") + "/registry.db";
  DevKeyReader::SetDatabasePath(path);
  ASSERT_EQ(DevKeyReader::AddPluginSid(L"svc"), DevKeyReader::kStatusDone);
  EXPECT_EQ(RawDb(path).Integer("SELECT count(*) FROM servicer_accounts"), 1);
}

// A long-running process keeps its connection open; when the file at the
// path is removed or replaced meanwhile, later writes must land in the file
// that is there now, where other processes and the CLI read, not in the
// unlinked one.
TEST_F(StoreTest, DatabaseRemovedOrReplacedWhileOpenIsFollowed) {
  const struct {
    const char* label;
    bool put_empty_file;
  } cases[] = {{"removed", false}, {"replaced by an empty file", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ASSERT_EQ(DevKeyReader::AddTrackedEndpoint(L"svc/before"), DevKeyReader::kStatusDone);
    for (const char* suffix : {"", "-wal", "-shm"}) {
      std::error_code error;
      std::filesystem::remove(db_path() + suffix, error);
      // Windows refuses to remove a file that SQLite holds open (it opens
      // without FILE_SHARE_DELETE): there the case cannot arise.
      if (error) GTEST_SKIP() << "the open database cannot be removed here: " << error.message();
    }
    if (c.put_empty_file) std::ofstream(db_path(), std::ios::binary).flush();

    LogCapture log;
    ASSERT_EQ(DevKeyReader::AddTrackedEndpoint(L"svc/after"), DevKeyReader::kStatusDone);
    EXPECT_TRUE(log.Contains(google::GLOG_WARNING, "common\\SettingsStore",
                             "Settings store " + db_path() +
                                 ": the database file was removed or replaced; opening it afresh"));
    EXPECT_EQ(DevKeyReader::GetTrackedEndpoints(), std::vector<std::wstring>{L"svc/after"});
    RawDb raw(db_path());
    EXPECT_EQ(raw.Text("SELECT name FROM tracked_endpoints"), "svc/after");
    EXPECT_EQ(raw.Integer("SELECT count(*) FROM tracked_endpoints"), 1);
    ASSERT_EQ(DevKeyReader::RemoveTrackedEndpoint(L"svc/after"), DevKeyReader::kStatusDone);
  }
}

// --- Broken databases ------------------------------------------------------

// Every call on a database it cannot use: the failure result, no answer
// passed off as data.
void ExpectEveryCallFails() {
  bool flag = true;
  std::vector<std::wstring> names = {L"untouched"};
  std::wstring pipe = L"untouched";
  EndpointUsage usage{7, 7};
  EXPECT_FALSE(DevKeyReader::ReadDisableAnalytics(&flag));
  EXPECT_FALSE(DevKeyReader::ReadDisableSamUpdate(&flag));
  EXPECT_TRUE(flag);
  EXPECT_FALSE(DevKeyReader::IsDisableAnalyticsSet());
  EXPECT_FALSE(DevKeyReader::IsDisableSamUpdateSet());
  EXPECT_EQ(DevKeyReader::SetDisableAnalytics(true), DevKeyReader::kStatusFailed);
  EXPECT_FALSE(DevKeyReader::ReadPluginSids(&names));
  EXPECT_FALSE(DevKeyReader::ReadTrackedEndpoints(&names));
  EXPECT_EQ(names, std::vector<std::wstring>{L"untouched"});
  EXPECT_TRUE(DevKeyReader::GetPluginSids().empty());
  EXPECT_EQ(DevKeyReader::AddPluginSid(L"svc"), DevKeyReader::kStatusFailed);
  EXPECT_EQ(DevKeyReader::SetOutOfProcNamedPipeName(L"/run/x"), DevKeyReader::kStatusFailed);
  EXPECT_FALSE(DevKeyReader::DeleteOutOfProcNamedPipeKey());
  EXPECT_EQ(DevKeyReader::GetOutOfProcNamedPipeName(&pipe), DevKeyReader::kStatusFailed);
  EXPECT_EQ(pipe, L"untouched");
  EXPECT_EQ(DevKeyReader::AddTrackedEndpoint(L"svc/a"), DevKeyReader::kStatusFailed);
  EXPECT_EQ(DevKeyReader::IncreaseDailyEndpointUsage(L"svc/a"), DevKeyReader::kStatusFailed);
  EXPECT_EQ(DevKeyReader::IncreaseTotalEndpointUsage(L"svc/a"), DevKeyReader::kStatusFailed);
  EXPECT_EQ(DevKeyReader::RemoveTrackedEndpoint(L"svc/a"), DevKeyReader::kStatusFailed);
  EXPECT_EQ(DevKeyReader::GetEndpointUsage(L"svc/a", &usage), DevKeyReader::kStatusFailed);
  EXPECT_EQ(usage.total, 7);
  auto rats = RatManager::GetInstance();
  ASSERT_TRUE(rats);
  EXPECT_FALSE(rats->DeleteRat("tok"));
  EXPECT_TRUE(rats->IsRatRevoked("tok")) << "an unknown revocation state must not pass a token";
  std::uint64_t count = 0;
  EXPECT_FALSE(rats->RevokedCount(&count));
}

TEST_F(StoreTest, CorruptFileGivesErrorsAndFailureResultsAndIsLeftAlone) {
  const std::string garbage(8192, '\x5A');
  std::ofstream(db_path(), std::ios::binary) << garbage;
  LogCapture log;
  ExpectEveryCallFails();
  EXPECT_TRUE(log.Contains(google::GLOG_ERROR, kSource,
                           "Settings store " + db_path() +
                               ": cannot read the tracked endpoints: file is not a database"));
  EXPECT_TRUE(log.Contains(google::GLOG_ERROR, "common\\RatManager",
                           "Settings store " + db_path() +
                               ": cannot record a token revocation: file is not a database"));
  std::ifstream in(db_path(), std::ios::binary);
  const std::string after((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(after, garbage);
}

TEST_F(StoreTest, UnopenablePathGivesErrorsAndFailureResults) {
  std::ofstream(dir_.File("plainfile")) << "x";
  const std::string path = dir_.File("plainfile") + "/registry.db";
  DevKeyReader::SetDatabasePath(path);
  LogCapture log;
  ExpectEveryCallFails();
  EXPECT_FALSE(log.Texts(kSource, google::GLOG_ERROR).empty());
}

TEST_F(StoreTest, NewerSchemaIsRefusedNotOverwritten) {
  ASSERT_EQ(DevKeyReader::AddPluginSid(L"svc"), DevKeyReader::kStatusDone);
  RawDb(db_path()).Exec("PRAGMA user_version = 99");
  DevKeyReader::SetDatabasePath(dir_.File("other.db"));  // drop the open connection
  ASSERT_TRUE(DevKeyReader::GetPluginSids().empty());
  DevKeyReader::SetDatabasePath(db_path());
  LogCapture log;
  std::vector<std::wstring> sids;
  EXPECT_FALSE(DevKeyReader::ReadPluginSids(&sids));
  EXPECT_TRUE(log.Contains(google::GLOG_ERROR, kSource,
                           "Settings store " + db_path() +
                               ": cannot read the servicer accounts: schema version 99 is not "
                               "supported (this library knows 2)"));
  EXPECT_EQ(RawDb(db_path()).Integer("SELECT count(*) FROM servicer_accounts"), 1);
}

}  // namespace
}  // namespace ostrel_test
