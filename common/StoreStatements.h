// The rows and statements of the settings store that DevKeyReader's calls,
// the switch cache and the batch writer use (internal to the common
// library), each written once here, and the row operations more than one of
// them runs. The tables are described in docs/settings-store.md.
//
// Statements run only inside a store::Transact (or Session::Transact) body,
// on the thread running it; every failure throws store::Error.
#pragma once

#include <cstdint>
#include <string>

struct sqlite3;

namespace Corvane::Ostrel::Common::store {

// --- Rows of the settings table ----------------------------------------------
constexpr char kDisableAnalytics[] = "DisableAnalytics";
constexpr char kDisableSamUpdate[] = "DisableSamUpdate";
constexpr char kPipeName[] = "OutOfProcNamedPipeName";

// ?1 name.
constexpr char kSelectSetting[] = "SELECT value FROM settings WHERE name = ?1";
// ?1 name, ?2 value.
constexpr char kUpsertSetting[] =
    "INSERT INTO settings (name, value) VALUES (?1, ?2) "
    "ON CONFLICT (name) DO UPDATE SET value = excluded.value";
// ?1 name.
constexpr char kDeleteSetting[] = "DELETE FROM settings WHERE name = ?1";

// --- Servicer accounts and the names granted to them --------------------------
constexpr char kSelectAccounts[] = "SELECT account FROM servicer_accounts ORDER BY position";
// ?1 account.
constexpr char kInsertAccount[] = "INSERT INTO servicer_accounts (account) VALUES (?1)";
constexpr char kDeleteAccount[] = "DELETE FROM servicer_accounts WHERE account = ?1";
constexpr char kDeleteGrants[] = "DELETE FROM servicer_names WHERE account = ?1";
constexpr char kSelectGrants[] = "SELECT pattern FROM servicer_names WHERE account = ?1";
// ?1 account, ?2 pattern.
constexpr char kInsertGrant[] =
    "INSERT OR IGNORE INTO servicer_names (account, pattern) VALUES (?1, ?2)";

// --- Tracked endpoints and their counts ---------------------------------------
constexpr char kSelectTrackedNames[] = "SELECT name FROM tracked_endpoints ORDER BY id";
// ?1 name. Tracking a tracked name keeps it and its counts.
constexpr char kTrackEndpoint[] =
    "INSERT INTO tracked_endpoints (name) VALUES (?1) ON CONFLICT (name) DO NOTHING";
// ?1 name; its daily counts go with it.
constexpr char kUntrackEndpoint[] = "DELETE FROM tracked_endpoints WHERE name = ?1";
// ?1 name, ?2 day, ?3 uses; nothing for an untracked name. "WHERE true" lets
// the parser tell the upsert's ON CONFLICT from a join.
constexpr char kAddDailyUses[] =
    "INSERT INTO endpoint_daily_counts (endpoint_id, day, count) "
    "SELECT id, ?2, ?3 FROM tracked_endpoints WHERE name = ?1 AND true "
    "ON CONFLICT (endpoint_id, day) DO UPDATE SET count = count + excluded.count";
// ?1 name, ?2 uses.
constexpr char kAddTotalUses[] =
    "UPDATE tracked_endpoints SET total_count = total_count + ?2 WHERE name = ?1";
// ?1 name, ?2 day: total, count of the day.
constexpr char kSelectEndpointCounts[] =
    "SELECT e.total_count, coalesce(d.count, 0) FROM tracked_endpoints e "
    "LEFT JOIN endpoint_daily_counts d ON d.endpoint_id = e.id AND d.day = ?2 "
    "WHERE e.name = ?1";
// ?1 day: name, total, count of the day of every tracked endpoint, oldest
// first.
constexpr char kSelectAllEndpointCounts[] =
    "SELECT e.name, e.total_count, coalesce(d.count, 0) FROM tracked_endpoints e "
    "LEFT JOIN endpoint_daily_counts d ON d.endpoint_id = e.id AND d.day = ?1 "
    "ORDER BY e.id";

// --- Row operations shared by several callers ---------------------------------

// The value of one switch row as it stands in the settings table; a switch
// never set is off.
enum class SwitchRow { kOff, kOn, kNotInteger };
SwitchRow SelectSwitch(sqlite3* db, const char* name);
// The reason a read of switch `name` fails when its row is kNotInteger.
std::string NotIntegerReason(const char* name);
// Whether switch `name` is on; throws Error when its row holds no integer.
bool SwitchIsOn(sqlite3* db, const char* name);

void UpsertSetting(sqlite3* db, const char* name, std::int64_t value);
void UpsertSetting(sqlite3* db, const char* name, const std::string& value);

// Each returns the number of rows changed. Names are store-encoded
// (EncodeStoreText).
int TrackEndpoint(sqlite3* db, const std::string& name);
int UntrackEndpoint(sqlite3* db, const std::string& name);
int AddDailyUses(sqlite3* db, const std::string& name, const std::string& day, std::int64_t uses);
int AddTotalUses(sqlite3* db, const std::string& name, std::int64_t uses);

}  // namespace Corvane::Ostrel::Common::store
