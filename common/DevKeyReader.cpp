// The settings calls of DevKeyReader: one transaction each on a pooled
// connection. The switches are read through SwitchCache; the batch writer
// and its batches live in EndpointUsageWriter.cpp and EndpointActivity.cpp.
#include <ostrel/DevKeyReader.h>

#include <algorithm>
#include <functional>
#include <utility>

#include <ostrel/StoreText.h>
#include "common/SettingsStore.h"
#include "common/StoreFiles.h"
#include "common/StoreStatements.h"
#include "common/SwitchCache.h"
#include "common/UtcDay.h"

namespace Corvane::Ostrel::Common {
namespace {

constexpr char kLogSource[] = "common\\DevKeyReader";

using store::Access;
using store::Statement;

bool ReadNames(const char* sql, const char* what, std::vector<std::wstring>* names) {
  std::vector<std::wstring> result;
  const bool ok = store::Transact(kLogSource, what, Access::kRead, [&](sqlite3* db) {
    Statement select(db, sql);
    while (select.Step()) result.push_back(DecodeStoreText(select.Text(0)));
  });
  if (ok) *names = std::move(result);
  return ok;
}

// Runs `change` on the encoded `name` in a write transaction. kStatusDone
// when it changed a row, `unchanged` when it changed none.
int WriteByName(const char* what, const std::wstring& name, int unchanged,
                const std::function<int(sqlite3*, const std::string&)>& change) {
  int changed = 0;
  const bool ok = store::Transact(kLogSource, what, Access::kWrite, [&](sqlite3* db) {
    changed = change(db, EncodeStoreText(name));
  });
  if (!ok) return DevKeyReader::kStatusFailed;
  return changed > 0 ? DevKeyReader::kStatusDone : unchanged;
}

int StatusOf(bool ok) { return ok ? DevKeyReader::kStatusDone : DevKeyReader::kStatusFailed; }

}  // namespace

void DevKeyReader::SetDatabasePath(const std::string& path) { store::SetPathOverride(path); }

std::string DevKeyReader::DatabasePath() { return store::ResolvedPath(); }

std::string DevKeyReader::DefaultDatabasePath() { return store::DefaultPath(); }

bool DevKeyReader::CheckWritable(std::string* problem) { return store::CheckWritable(problem); }

bool DevKeyReader::ReadDisableAnalytics(bool* value) {
  return store::ReadSwitch(kLogSource, store::Switch::kDisableAnalytics, value);
}

bool DevKeyReader::ReadDisableSamUpdate(bool* value) {
  return store::ReadSwitch(kLogSource, store::Switch::kDisableSamUpdate, value);
}

bool DevKeyReader::IsDisableAnalyticsSet() {
  bool value = false;
  return ReadDisableAnalytics(&value) && value;
}

bool DevKeyReader::IsDisableSamUpdateSet() {
  bool value = false;
  return ReadDisableSamUpdate(&value) && value;
}

int DevKeyReader::SetDisableAnalytics(bool value) {
  return StatusOf(store::WriteSwitch(kLogSource, store::Switch::kDisableAnalytics, value));
}

int DevKeyReader::SetDisableSamUpdate(bool value) {
  return StatusOf(store::WriteSwitch(kLogSource, store::Switch::kDisableSamUpdate, value));
}

bool DevKeyReader::ReadPluginSids(std::vector<std::wstring>* sids) {
  return ReadNames(store::kSelectAccounts, "read the servicer accounts", sids);
}

std::vector<std::wstring> DevKeyReader::GetPluginSids() {
  std::vector<std::wstring> sids;
  ReadPluginSids(&sids);
  return sids;
}

int DevKeyReader::AddPluginSid(const std::wstring& sid) {
  return WriteByName("add a servicer account", sid, kStatusFailed,
                     [](sqlite3* db, const std::string& account) {
                       return Statement(db, store::kInsertAccount).Bind(1, account).Run();
                     });
}

int DevKeyReader::RemovePluginSid(const std::wstring& sid) {
  return WriteByName("remove a servicer account", sid, kStatusNotFound,
                     [](sqlite3* db, const std::string& account) {
                       const int removed =
                           Statement(db, store::kDeleteAccount).Bind(1, account).Run();
                       Statement(db, store::kDeleteGrants).Bind(1, account).Run();
                       return removed;
                     });
}

int DevKeyReader::GrantServicerNames(const std::wstring& account,
                                     const std::vector<std::string>& patterns) {
  const bool ok = store::Transact(kLogSource, "grant names to a servicer account", Access::kWrite,
                                  [&](sqlite3* db) {
                                    for (const std::string& pattern : patterns) {
                                      Statement(db, store::kInsertGrant)
                                          .Bind(1, EncodeStoreText(account))
                                          .Bind(2, pattern)
                                          .Run();
                                    }
                                  });
  return StatusOf(ok);
}

bool DevKeyReader::ReadServicerNames(const std::vector<std::wstring>& accounts,
                                     std::vector<std::string>* patterns) {
  std::vector<std::string> result;
  const bool ok = store::Transact(kLogSource, "read the names granted to a servicer account",
                                  Access::kRead, [&](sqlite3* db) {
                                    for (const std::wstring& account : accounts) {
                                      Statement select(db, store::kSelectGrants);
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
  const bool ok = store::Transact(
      kLogSource, "publish the servicer socket path", Access::kWrite,
      [&](sqlite3* db) { store::UpsertSetting(db, store::kPipeName, EncodeStoreText(name)); });
  return StatusOf(ok);
}

bool DevKeyReader::DeleteOutOfProcNamedPipeKey() {
  return store::Transact(
      kLogSource, "remove the servicer socket path", Access::kWrite, [&](sqlite3* db) {
        Statement(db, store::kDeleteSetting).Bind(1, std::string(store::kPipeName)).Run();
      });
}

int DevKeyReader::GetOutOfProcNamedPipeName(std::wstring* name) {
  bool found = false;
  std::wstring value;
  const bool ok =
      store::Transact(kLogSource, "read the servicer socket path", Access::kRead, [&](sqlite3* db) {
        Statement select(db, store::kSelectSetting);
        select.Bind(1, std::string(store::kPipeName));
        found = select.Step();
        if (found) value = DecodeStoreText(select.Text(0));
      });
  if (!ok) return kStatusFailed;
  if (!found) return kStatusNotFound;
  *name = std::move(value);
  return kStatusDone;
}

bool DevKeyReader::ReadTrackedEndpoints(std::vector<std::wstring>* names) {
  return ReadNames(store::kSelectTrackedNames, "read the tracked endpoints", names);
}

std::vector<std::wstring> DevKeyReader::GetTrackedEndpoints() {
  std::vector<std::wstring> names;
  ReadTrackedEndpoints(&names);
  return names;
}

int DevKeyReader::AddTrackedEndpoint(const std::wstring& name) {
  // Adding a tracked name again keeps it and its counts.
  return WriteByName("add a tracked endpoint", name, kStatusDone, &store::TrackEndpoint);
}

int DevKeyReader::RemoveTrackedEndpoint(const std::wstring& name) {
  return WriteByName("remove a tracked endpoint", name, kStatusNotTracked, &store::UntrackEndpoint);
}

int DevKeyReader::IncreaseDailyEndpointUsage(const std::wstring& name) {
  return WriteByName("increase a daily endpoint count", name, kStatusNotTracked,
                     [](sqlite3* db, const std::string& endpoint) {
                       return store::AddDailyUses(db, endpoint, store::CurrentUtcDay(), 1);
                     });
}

int DevKeyReader::IncreaseTotalEndpointUsage(const std::wstring& name) {
  return WriteByName("increase a total endpoint count", name, kStatusNotTracked,
                     [](sqlite3* db, const std::string& endpoint) {
                       return store::AddTotalUses(db, endpoint, 1);
                     });
}

int DevKeyReader::GetEndpointUsage(const std::wstring& name, EndpointUsage* usage) {
  bool found = false;
  EndpointUsage result;
  const bool ok =
      store::Transact(kLogSource, "read an endpoint's counts", Access::kRead, [&](sqlite3* db) {
        Statement select(db, store::kSelectEndpointCounts);
        select.Bind(1, EncodeStoreText(name)).Bind(2, store::CurrentUtcDay());
        found = select.Step();
        if (found) result = {select.Integer(1), select.Integer(0)};
      });
  if (!ok) return kStatusFailed;
  if (!found) return kStatusNotTracked;
  *usage = result;
  return kStatusDone;
}

}  // namespace Corvane::Ostrel::Common
