#include "DevKeyReader.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <string>
#include <vector>

#include "ChildProcess.h"
#include "LogCapture.h"
#include "RatManager.h"
#include "StoreTestSupport.h"
#include "StoreText.h"
#include "TempDir.h"

namespace ostrel_test {
namespace {

using Corvane::Ostrel::Common::DevKeyReader;
using Corvane::Ostrel::Common::EndpointUsage;
using Corvane::Ostrel::Common::RatManager;
using Corvane::Ostrel::Common::WidenBytes;

constexpr char kSource[] = "common\\DevKeyReader";

EndpointUsage UsageOf(const std::wstring& name) {
  EndpointUsage usage{-1, -1};
  EXPECT_EQ(DevKeyReader::GetEndpointUsage(name, &usage), DevKeyReader::kStatusDone);
  return usage;
}

std::chrono::system_clock::time_point Utc(int year, int month, int day, int hour, int minute,
                                          int second) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  return std::chrono::system_clock::from_time_t(timegm(&tm));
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
  }
  // The two switches are independent.
  ASSERT_EQ(DevKeyReader::SetDisableAnalytics(false), DevKeyReader::kStatusDone);
  EXPECT_FALSE(DevKeyReader::IsDisableAnalyticsSet());
  EXPECT_TRUE(DevKeyReader::IsDisableSamUpdateSet());
}

TEST_F(StoreTest, SwitchHoldingNoIntegerIsAFailureNotAnAnswer) {
  ASSERT_EQ(DevKeyReader::SetDisableAnalytics(true), DevKeyReader::kStatusDone);
  RawDb(db_path()).Exec("UPDATE settings SET value = 'yes' WHERE name = 'DisableAnalytics'");
  LogCapture log;
  bool value = true;
  EXPECT_FALSE(DevKeyReader::ReadDisableAnalytics(&value));
  EXPECT_FALSE(DevKeyReader::IsDisableAnalyticsSet());
  EXPECT_TRUE(log.Contains(google::GLOG_ERROR, kSource,
                           "Settings store " + db_path() +
                               ": cannot read the switch DisableAnalytics: DisableAnalytics holds "
                               "no integer value"));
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
  // The same bytes through a 16-bit unit (U+FF80..U+FFFF), a lone surrogate
  // and the last code point: distinct names.
  const std::wstring sixteen_bit = {L'x', static_cast<wchar_t>(0xFFC3), static_cast<wchar_t>(0xFFA9)};
  const std::wstring odd = {L'y', static_cast<wchar_t>(0xD800), static_cast<wchar_t>(0x10FFFF)};
  const std::wstring as_signed = WidenBytes("x\xC3\xA9");
  const std::vector<std::wstring> names = {widened, sixteen_bit, odd, as_signed, L"caf\u00e9"};
  for (const auto& name : names) {
    ASSERT_EQ(DevKeyReader::AddTrackedEndpoint(name), DevKeyReader::kStatusDone);
  }
  EXPECT_EQ(DevKeyReader::GetTrackedEndpoints(), names);
  ASSERT_EQ(DevKeyReader::IncreaseTotalEndpointUsage(as_signed), DevKeyReader::kStatusDone);
  EXPECT_EQ(UsageOf(as_signed).total, 1);
  EXPECT_EQ(UsageOf(sixteen_bit).total, 0);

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
  child.Kill(SIGKILL);
  // Counts the child reported after the ones read so far.
  while (child.ReadLine(&line, std::chrono::seconds(30))) reported = std::stoll(line);
  const ProcessResult result = child.Wait();
  ASSERT_EQ(result.signal, SIGKILL);

  // The child may have committed one count it had no time to report.
  const std::int64_t total = UsageOf(L"svc/busy").total;
  EXPECT_GE(total, reported);
  EXPECT_LE(total, reported + 1);
  EXPECT_EQ(RawDb(db_path()).Text("PRAGMA integrity_check"), "ok");
}

// --- Schema and location ---------------------------------------------------

TEST_F(StoreTest, FirstUseCreatesAVersionedSchemaInWalMode) {
  ASSERT_TRUE(DevKeyReader::GetTrackedEndpoints().empty());
  RawDb raw(db_path());
  EXPECT_EQ(raw.Integer("PRAGMA user_version"), 1);
  EXPECT_EQ(raw.Text("PRAGMA journal_mode"), "wal");
  EXPECT_EQ(raw.Integer("SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name IN "
                        "('settings', 'servicer_accounts', 'tracked_endpoints', "
                        "'endpoint_daily_counts', 'revoked_tokens')"),
            5);
}

TEST_F(StoreTest, PathComesFromTheEnvironmentAtEachCallUnlessSetInCode) {
  DevKeyReader::SetDatabasePath("");
  const std::string first = dir_.File("first.db");
  const std::string second = dir_.File("second.db");
  ASSERT_EQ(setenv("OSTREL_REGISTRY", first.c_str(), 1), 0);
  EXPECT_EQ(DevKeyReader::DatabasePath(), first);
  ASSERT_EQ(DevKeyReader::AddTrackedEndpoint(L"in-first"), DevKeyReader::kStatusDone);

  ASSERT_EQ(setenv("OSTREL_REGISTRY", second.c_str(), 1), 0);
  EXPECT_TRUE(DevKeyReader::GetTrackedEndpoints().empty());

  DevKeyReader::SetDatabasePath(first);
  EXPECT_EQ(DevKeyReader::GetTrackedEndpoints(), std::vector<std::wstring>{L"in-first"});

  DevKeyReader::SetDatabasePath("");
  ASSERT_EQ(unsetenv("OSTREL_REGISTRY"), 0);
  EXPECT_EQ(DevKeyReader::DatabasePath(), "/var/lib/ostrel/registry.db");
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
    for (const char* suffix : {"", "-wal", "-shm"}) ::unlink((db_path() + suffix).c_str());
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
                               "supported (this library knows 1)"));
  EXPECT_EQ(RawDb(db_path()).Integer("SELECT count(*) FROM servicer_accounts"), 1);
}

}  // namespace
}  // namespace ostrel_test
