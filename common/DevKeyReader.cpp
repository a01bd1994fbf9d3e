#include "DevKeyReader.h"

#include <algorithm>
#include <atomic>
#include <ctime>
#include <iterator>
#include <mutex>
#include <utility>

#include "CommonPlatform.h"
#include "OstrelLog.h"
#include "SettingsStore.h"
#include "StoreText.h"

namespace Corvane::Ostrel::Common {
namespace {

constexpr char kLogSource[] = "common\\DevKeyReader";

constexpr char kDisableAnalytics[] = "DisableAnalytics";
constexpr char kDisableSamUpdate[] = "DisableSamUpdate";
constexpr char kPipeName[] = "OutOfProcNamedPipeName";

using store::Access;
using store::Statement;

std::mutex& ClockMutex() {
  static auto* mutex = new std::mutex;
  return *mutex;
}

DevKeyReader::Clock& ClockOverride() {
  static auto* clock = new DevKeyReader::Clock;
  return *clock;
}

// The current UTC day as "YYYY-MM-DD", the key of the daily counts.
std::string CurrentUtcDay() {
  std::chrono::system_clock::time_point now;
  {
    std::lock_guard<std::mutex> lock(ClockMutex());
    now = ClockOverride() ? ClockOverride()() : std::chrono::system_clock::now();
  }
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  std::tm utc{};
  char text[16] = {};
  if (!Platform::UtcCalendarTime(seconds, &utc) ||
      std::strftime(text, sizeof text, "%Y-%m-%d", &utc) == 0) {
    throw store::Error("the clock gives no valid date");
  }
  return text;
}

// The value of one switch row as it stands in the settings table.
enum class SwitchRow { kOff, kOn, kNotInteger };

SwitchRow SelectSwitch(sqlite3* db, const char* name) {
  Statement select(db, "SELECT value FROM settings WHERE name = ?1");
  select.Bind(1, std::string(name));
  if (!select.Step()) return SwitchRow::kOff;  // never set: off
  if (!select.IsInteger(0)) return SwitchRow::kNotInteger;
  return select.Integer(0) != 0 ? SwitchRow::kOn : SwitchRow::kOff;
}

std::string NotIntegerReason(const char* name) {
  return std::string(name) + " holds no integer value";
}

// The switches the cache below keeps, by index.
struct SwitchName {
  const char* name;
  const char* what;  // for the ERROR line of a failed read
};
constexpr SwitchName kSwitchNames[] = {
    {kDisableAnalytics, "read the switch DisableAnalytics"},
    {kDisableSamUpdate, "read the switch DisableSamUpdate"},
};
constexpr std::size_t kAnalyticsSwitch = 0;
constexpr std::size_t kSamUpdateSwitch = 1;
constexpr std::size_t kSwitchCount = std::size(kSwitchNames);

// The ordinary read: one read transaction on a pooled connection.
bool ReadSwitchOnce(std::size_t index, bool* value) {
  const SwitchName& sw = kSwitchNames[index];
  bool result = false;
  const bool ok = store::Transact(kLogSource, sw.what, Access::kRead, [&](sqlite3* db) {
    const SwitchRow row = SelectSwitch(db, sw.name);
    if (row == SwitchRow::kNotInteger) throw store::Error(NotIntegerReason(sw.name));
    result = row == SwitchRow::kOn;
  });
  if (ok) *value = result;
  return ok;
}

// Switch reads are asked for on every message the out-of-process agent
// relays, so they are answered from a process-wide cache of both switches.
// The cache is exact: before every answer it asks, on a connection of its
// own, whether any other connection (of this process or another) committed
// since the values were read (store::Session::Changed: the WAL-index header
// in shared memory, and PRAGMA data_version when that header moved), and
// reads both switches again when one did. The same check reopens the
// connection when the resolved path changed or the file at the path was
// removed or replaced, which also counts as a change.
// This process's own switch writes bump switchWrites after their commit, so
// a value written here is seen by the next read even without relying on the
// data version.
//
// The cache is a few slots, each with its connection and values. A slot's
// lock is only ever try-locked: a caller that finds every slot in use (one
// of them may be waiting for another process's lock inside SQLite) takes
// the ordinary read instead, so nobody waits on a lock of this process while
// SQLite waits. A failed read answers as the ordinary one: false with its
// ERROR line, at every call.
struct SwitchValue {
  bool ok = false;     // false: the row holds no integer (`reason`)
  bool on = false;
  std::string reason;
};

struct SwitchSlot {
  std::mutex mutex;  // try-locked only; guards everything below
  std::unique_ptr<store::Session> session;
  bool valid = false;        // values were read and nothing failed since
  std::uint64_t writes = 0;  // switchWrites when values were read
  SwitchValue values[kSwitchCount];
};

constexpr std::size_t kSwitchSlots = 4;

// Never destroyed, like the connection pool: a call from another static's
// destructor at exit still finds the slots.
SwitchSlot* SwitchSlots() {
  static auto* slots = new SwitchSlot[kSwitchSlots];
  return slots;
}

std::atomic<std::uint64_t> switchWrites{0};

// With slot.mutex held.
bool ReadSwitchThroughSlot(SwitchSlot& slot, std::size_t index, bool* value) {
  const std::string path = store::ResolvedPath();
  if (!slot.session) slot.session = std::make_unique<store::Session>(store::kBusyTimeoutMs);
  // Loaded before the check: a write counted after this load committed
  // before the data version below is taken, or is seen at the next call.
  const std::uint64_t writes = switchWrites.load(std::memory_order_acquire);
  // Changed() comes first even for an invalid slot: it follows the path and
  // the file. When it cannot open or read the database, the read fails
  // with its reason at once rather than trying a second time.
  store::Failure failure;
  const bool changed = slot.session->Changed(path, &failure);
  if (!failure.reason.empty()) {
    slot.valid = false;
    store::LogFailure(kLogSource, path, kSwitchNames[index].what, failure.reason);
    return false;
  }
  if (changed || !slot.valid || slot.writes != writes) {
    slot.valid = false;
    SwitchValue fresh[kSwitchCount];
    const bool ok = slot.session->Transact(
        path, Access::kRead,
        [&](sqlite3* db) {
          for (std::size_t i = 0; i < kSwitchCount; ++i) {
            const SwitchRow row = SelectSwitch(db, kSwitchNames[i].name);
            fresh[i].ok = row != SwitchRow::kNotInteger;
            fresh[i].on = row == SwitchRow::kOn;
            if (!fresh[i].ok) fresh[i].reason = NotIntegerReason(kSwitchNames[i].name);
          }
        },
        &failure);
    if (!ok) {
      store::LogFailure(kLogSource, path, kSwitchNames[index].what, failure.reason);
      return false;
    }
    for (std::size_t i = 0; i < kSwitchCount; ++i) slot.values[i] = std::move(fresh[i]);
    slot.valid = true;
    slot.writes = writes;
  }
  const SwitchValue& found = slot.values[index];
  if (!found.ok) {
    store::LogFailure(kLogSource, path, kSwitchNames[index].what, found.reason);
    return false;
  }
  *value = found.on;
  return true;
}

bool ReadSwitch(std::size_t index, bool* value) {
  SwitchSlot* slots = SwitchSlots();
  for (std::size_t i = 0; i < kSwitchSlots; ++i) {
    std::unique_lock<std::mutex> lock(slots[i].mutex, std::try_to_lock);
    if (lock.owns_lock()) return ReadSwitchThroughSlot(slots[i], index, value);
  }
  return ReadSwitchOnce(index, value);
}

int WriteSwitch(const char* name, const char* what, bool value) {
  const bool ok = store::Transact(kLogSource, what, Access::kWrite, [&](sqlite3* db) {
    Statement upsert(db,
                     "INSERT INTO settings (name, value) VALUES (?1, ?2) "
                     "ON CONFLICT (name) DO UPDATE SET value = excluded.value");
    upsert.Bind(1, std::string(name)).Bind(2, std::int64_t{value ? 1 : 0}).Run();
  });
  // Also after a failure: the commit may have happened all the same.
  switchWrites.fetch_add(1, std::memory_order_release);
  return ok ? DevKeyReader::kStatusDone : DevKeyReader::kStatusFailed;
}

bool ReadNames(const char* sql, const char* what, std::vector<std::wstring>* names) {
  std::vector<std::wstring> result;
  const bool ok = store::Transact(kLogSource, what, Access::kRead, [&](sqlite3* db) {
    Statement select(db, sql);
    while (select.Step()) result.push_back(DecodeStoreText(select.Text(0)));
  });
  if (ok) *names = std::move(result);
  return ok;
}

// Runs one statement with the encoded name bound to ?1 (and, if given, the
// day to ?2) in a write transaction. kStatusDone when it changed a row,
// `unchanged` when it changed none.
int WriteByName(const char* sql, const char* what, const std::wstring& name, int unchanged,
                bool with_day = false) {
  int changed = 0;
  const bool ok = store::Transact(kLogSource, what, Access::kWrite, [&](sqlite3* db) {
    Statement statement(db, sql);
    statement.Bind(1, EncodeStoreText(name));
    if (with_day) statement.Bind(2, CurrentUtcDay());
    changed = statement.Run();
  });
  if (!ok) return DevKeyReader::kStatusFailed;
  return changed > 0 ? DevKeyReader::kStatusDone : unchanged;
}

}  // namespace

void DevKeyReader::SetDatabasePath(const std::string& path) { store::SetPathOverride(path); }

std::string DevKeyReader::DatabasePath() { return store::ResolvedPath(); }

bool DevKeyReader::CheckWritable(std::string* problem) { return store::CheckWritable(problem); }

bool DevKeyReader::ReadDisableAnalytics(bool* value) { return ReadSwitch(kAnalyticsSwitch, value); }

bool DevKeyReader::ReadDisableSamUpdate(bool* value) { return ReadSwitch(kSamUpdateSwitch, value); }

bool DevKeyReader::IsDisableAnalyticsSet() {
  bool value = false;
  return ReadDisableAnalytics(&value) && value;
}

bool DevKeyReader::IsDisableSamUpdateSet() {
  bool value = false;
  return ReadDisableSamUpdate(&value) && value;
}

int DevKeyReader::SetDisableAnalytics(bool value) {
  return WriteSwitch(kDisableAnalytics, "write the switch DisableAnalytics", value);
}

int DevKeyReader::SetDisableSamUpdate(bool value) {
  return WriteSwitch(kDisableSamUpdate, "write the switch DisableSamUpdate", value);
}

bool DevKeyReader::ReadPluginSids(std::vector<std::wstring>* sids) {
  return ReadNames("SELECT account FROM servicer_accounts ORDER BY position",
                   "read the servicer accounts", sids);
}

std::vector<std::wstring> DevKeyReader::GetPluginSids() {
  std::vector<std::wstring> sids;
  ReadPluginSids(&sids);
  return sids;
}

int DevKeyReader::AddPluginSid(const std::wstring& sid) {
  return WriteByName("INSERT INTO servicer_accounts (account) VALUES (?1)",
                     "add a servicer account", sid, kStatusFailed);
}

int DevKeyReader::RemovePluginSid(const std::wstring& sid) {
  int changed = 0;
  const bool ok = store::Transact(kLogSource, "remove a servicer account", Access::kWrite,
                                  [&](sqlite3* db) {
                                    const std::string account = EncodeStoreText(sid);
                                    Statement accounts(
                                        db, "DELETE FROM servicer_accounts WHERE account = ?1");
                                    changed = accounts.Bind(1, account).Run();
                                    Statement names(db,
                                                    "DELETE FROM servicer_names WHERE account = ?1");
                                    names.Bind(1, account).Run();
                                  });
  if (!ok) return kStatusFailed;
  return changed > 0 ? kStatusDone : kStatusNotFound;
}

int DevKeyReader::GrantServicerNames(const std::wstring& account,
                                     const std::vector<std::string>& patterns) {
  const bool ok = store::Transact(
      kLogSource, "grant names to a servicer account", Access::kWrite, [&](sqlite3* db) {
        for (const std::string& pattern : patterns) {
          Statement insert(db,
                           "INSERT OR IGNORE INTO servicer_names (account, pattern) VALUES (?1, ?2)");
          insert.Bind(1, EncodeStoreText(account)).Bind(2, pattern).Run();
        }
      });
  return ok ? kStatusDone : kStatusFailed;
}

bool DevKeyReader::ReadServicerNames(const std::vector<std::wstring>& accounts,
                                     std::vector<std::string>* patterns) {
  std::vector<std::string> result;
  const bool ok = store::Transact(
      kLogSource, "read the names granted to a servicer account", Access::kRead, [&](sqlite3* db) {
        for (const std::wstring& account : accounts) {
          Statement select(db, "SELECT pattern FROM servicer_names WHERE account = ?1");
          select.Bind(1, EncodeStoreText(account));
          while (select.Step()) result.push_back(select.Text(0));
        }
      });
  if (!ok) return false;
  std::sort(result.begin(), result.end());
  result.erase(std::unique(result.begin(), result.end()), result.end());
  *patterns = std::move(result);
  return true;
}

int DevKeyReader::SetOutOfProcNamedPipeName(const std::wstring& name) {
  const bool ok =
      store::Transact(kLogSource, "publish the servicer socket path", Access::kWrite,
                      [&](sqlite3* db) {
                        Statement upsert(db,
                                         "INSERT INTO settings (name, value) VALUES (?1, ?2) "
                                         "ON CONFLICT (name) DO UPDATE SET value = excluded.value");
                        upsert.Bind(1, std::string(kPipeName)).Bind(2, EncodeStoreText(name)).Run();
                      });
  return ok ? kStatusDone : kStatusFailed;
}

bool DevKeyReader::DeleteOutOfProcNamedPipeKey() {
  return store::Transact(kLogSource, "remove the servicer socket path", Access::kWrite,
                         [&](sqlite3* db) {
                           Statement remove(db, "DELETE FROM settings WHERE name = ?1");
                           remove.Bind(1, std::string(kPipeName)).Run();
                         });
}

int DevKeyReader::GetOutOfProcNamedPipeName(std::wstring* name) {
  bool found = false;
  std::wstring value;
  const bool ok =
      store::Transact(kLogSource, "read the servicer socket path", Access::kRead, [&](sqlite3* db) {
        Statement select(db, "SELECT value FROM settings WHERE name = ?1");
        select.Bind(1, std::string(kPipeName));
        found = select.Step();
        if (found) value = DecodeStoreText(select.Text(0));
      });
  if (!ok) return kStatusFailed;
  if (!found) return kStatusNotFound;
  *name = std::move(value);
  return kStatusDone;
}

bool DevKeyReader::ReadTrackedEndpoints(std::vector<std::wstring>* names) {
  return ReadNames("SELECT name FROM tracked_endpoints ORDER BY id",
                   "read the tracked endpoints", names);
}

std::vector<std::wstring> DevKeyReader::GetTrackedEndpoints() {
  std::vector<std::wstring> names;
  ReadTrackedEndpoints(&names);
  return names;
}

int DevKeyReader::AddTrackedEndpoint(const std::wstring& name) {
  // Adding a tracked name again keeps it and its counts.
  return WriteByName("INSERT INTO tracked_endpoints (name) VALUES (?1) ON CONFLICT (name) DO NOTHING",
                     "add a tracked endpoint", name, kStatusDone);
}

int DevKeyReader::RemoveTrackedEndpoint(const std::wstring& name) {
  return WriteByName("DELETE FROM tracked_endpoints WHERE name = ?1",
                     "remove a tracked endpoint", name, kStatusNotTracked);
}

int DevKeyReader::IncreaseDailyEndpointUsage(const std::wstring& name) {
  // "WHERE true" lets the parser tell the upsert's ON CONFLICT from a join.
  return WriteByName(
      "INSERT INTO endpoint_daily_counts (endpoint_id, day, count) "
      "SELECT id, ?2, 1 FROM tracked_endpoints WHERE name = ?1 AND true "
      "ON CONFLICT (endpoint_id, day) DO UPDATE SET count = count + 1",
      "increase a daily endpoint count", name, kStatusNotTracked, /*with_day=*/true);
}

int DevKeyReader::IncreaseTotalEndpointUsage(const std::wstring& name) {
  return WriteByName("UPDATE tracked_endpoints SET total_count = total_count + 1 WHERE name = ?1",
                     "increase a total endpoint count", name, kStatusNotTracked);
}

int DevKeyReader::GetEndpointUsage(const std::wstring& name, EndpointUsage* usage) {
  bool found = false;
  EndpointUsage result;
  const bool ok =
      store::Transact(kLogSource, "read an endpoint's counts", Access::kRead, [&](sqlite3* db) {
        Statement select(db,
                         "SELECT e.total_count, coalesce(d.count, 0) FROM tracked_endpoints e "
                         "LEFT JOIN endpoint_daily_counts d ON d.endpoint_id = e.id AND d.day = ?2 "
                         "WHERE e.name = ?1");
        select.Bind(1, EncodeStoreText(name)).Bind(2, CurrentUtcDay());
        found = select.Step();
        if (found) result = {select.Integer(1), select.Integer(0)};
      });
  if (!ok) return kStatusFailed;
  if (!found) return kStatusNotTracked;
  *usage = result;
  return kStatusDone;
}

std::string DevKeyReader::CurrentUtcDay() {
  try {
    return Common::CurrentUtcDay();
  } catch (const store::Error&) {
    return {};
  }
}

void EndpointActivity::Track(const std::wstring& name) {
  ++registrations_;
  const auto last = last_.find(name);
  if (last != last_.end()) {
    Change& change = changes_[last->second];
    // Changes of other names in between touch other rows, so folding into
    // this change gives the same result.
    if (change.kind == Kind::kTrack || change.kind == Kind::kRetrack) return;
    if (change.kind == Kind::kUntrack) {
      change.kind = Kind::kRetrack;
      return;
    }
  }
  last_[name] = changes_.size();
  changes_.push_back({Kind::kTrack, name, {}, 0});
}

void EndpointActivity::Untrack(const std::wstring& name) {
  ++registrations_;
  const auto last = last_.find(name);
  if (last != last_.end() && changes_[last->second].kind != Kind::kCount) {
    // Whatever registration change came before, the name ends untracked.
    changes_[last->second].kind = Kind::kUntrack;
    return;
  }
  last_[name] = changes_.size();
  changes_.push_back({Kind::kUntrack, name, {}, 0});
}

void EndpointActivity::Count(const std::wstring& name, const std::string& day) {
  ++uses_;
  const auto last = last_.find(name);
  if (last != last_.end()) {
    Change& change = changes_[last->second];
    if (change.kind == Kind::kCount && change.day == day) {
      ++change.uses;
      return;
    }
  }
  last_[name] = changes_.size();
  changes_.push_back({Kind::kCount, name, day, 1});
}

void EndpointActivity::Clear() {
  changes_.clear();
  last_.clear();
  uses_ = 0;
  registrations_ = 0;
}

EndpointUsageWriter::EndpointUsageWriter(std::chrono::milliseconds busyTimeout)
    : session_(std::make_unique<store::Session>(static_cast<int>(busyTimeout.count()))) {}

EndpointUsageWriter::~EndpointUsageWriter() = default;

bool EndpointUsageWriter::Changed() { return session_->Changed(); }

bool EndpointUsageWriter::ReadState(bool* analyticsDisabled,
                                    std::vector<TrackedEndpointUsage>* endpoints,
                                    std::string* error) {
  bool disabled = false;
  std::vector<TrackedEndpointUsage> result;
  store::Failure failure;
  const bool ok = session_->Transact(
      Access::kRead,
      [&](sqlite3* db) {
        const SwitchRow row = SelectSwitch(db, kDisableAnalytics);
        if (row == SwitchRow::kNotInteger) throw store::Error(NotIntegerReason(kDisableAnalytics));
        disabled = row == SwitchRow::kOn;
        const std::string day = Common::CurrentUtcDay();
        Statement rows(db,
                       "SELECT e.name, e.total_count, coalesce(d.count, 0) FROM tracked_endpoints e "
                       "LEFT JOIN endpoint_daily_counts d ON d.endpoint_id = e.id AND d.day = ?1 "
                       "ORDER BY e.id");
        rows.Bind(1, day);
        while (rows.Step()) {
          result.push_back({DecodeStoreText(rows.Text(0)), day, rows.Integer(2), rows.Integer(1)});
        }
      },
      &failure);
  if (!ok) {
    *error = failure.reason;
    return false;
  }
  *analyticsDisabled = disabled;
  *endpoints = std::move(result);
  return true;
}

bool EndpointUsageWriter::Apply(const EndpointActivity& batch, std::string* error, bool* busy) {
  using Kind = EndpointActivity::Kind;
  store::Failure failure;
  const bool ok = session_->Transact(
      Access::kWrite,
      [&](sqlite3* db) {
        for (const EndpointActivity::Change& change : batch.Changes()) {
          const std::string name = EncodeStoreText(change.name);
          if (change.kind == Kind::kUntrack || change.kind == Kind::kRetrack) {
            Statement(db, "DELETE FROM tracked_endpoints WHERE name = ?1").Bind(1, name).Run();
          }
          if (change.kind == Kind::kTrack || change.kind == Kind::kRetrack) {
            Statement(db,
                      "INSERT INTO tracked_endpoints (name) VALUES (?1) "
                      "ON CONFLICT (name) DO NOTHING")
                .Bind(1, name)
                .Run();
          }
          if (change.kind == Kind::kCount) {
            if (change.day.empty()) throw store::Error("the clock gives no valid date");
            Statement(db,
                      "INSERT INTO endpoint_daily_counts (endpoint_id, day, count) "
                      "SELECT id, ?2, ?3 FROM tracked_endpoints WHERE name = ?1 AND true "
                      "ON CONFLICT (endpoint_id, day) DO UPDATE SET count = count + excluded.count")
                .Bind(1, name)
                .Bind(2, change.day)
                .Bind(3, change.uses)
                .Run();
            Statement(db,
                      "UPDATE tracked_endpoints SET total_count = total_count + ?2 WHERE name = ?1")
                .Bind(1, name)
                .Bind(2, change.uses)
                .Run();
          }
        }
      },
      &failure);
  if (!ok) {
    *error = failure.reason;
    *busy = failure.busy;
  }
  return ok;
}

void DevKeyReader::SetClockForTesting(Clock clock) {
  std::lock_guard<std::mutex> lock(ClockMutex());
  ClockOverride() = std::move(clock);
}

}  // namespace Corvane::Ostrel::Common
