#include "common/StoreStatements.h"

#include "common/SettingsStore.h"

namespace Corvane::Ostrel::Common::store {

SwitchRow SelectSwitch(sqlite3* db, const char* name) {
  Statement select(db, kSelectSetting);
  select.Bind(1, std::string(name));
  if (!select.Step()) return SwitchRow::kOff;  // never set: off
  if (!select.IsInteger(0)) return SwitchRow::kNotInteger;
  return select.Integer(0) != 0 ? SwitchRow::kOn : SwitchRow::kOff;
}

std::string NotIntegerReason(const char* name) {
  return std::string(name) + " holds no integer value";
}

bool SwitchIsOn(sqlite3* db, const char* name) {
  const SwitchRow row = SelectSwitch(db, name);
  if (row == SwitchRow::kNotInteger) throw Error(NotIntegerReason(name));
  return row == SwitchRow::kOn;
}

void UpsertSetting(sqlite3* db, const char* name, std::int64_t value) {
  Statement(db, kUpsertSetting).Bind(1, std::string(name)).Bind(2, value).Run();
}

void UpsertSetting(sqlite3* db, const char* name, const std::string& value) {
  Statement(db, kUpsertSetting).Bind(1, std::string(name)).Bind(2, value).Run();
}

int TrackEndpoint(sqlite3* db, const std::string& name) {
  return Statement(db, kTrackEndpoint).Bind(1, name).Run();
}

int UntrackEndpoint(sqlite3* db, const std::string& name) {
  return Statement(db, kUntrackEndpoint).Bind(1, name).Run();
}

int AddDailyUses(sqlite3* db, const std::string& name, const std::string& day, std::int64_t uses) {
  return Statement(db, kAddDailyUses).Bind(1, name).Bind(2, day).Bind(3, uses).Run();
}

int AddTotalUses(sqlite3* db, const std::string& name, std::int64_t uses) {
  return Statement(db, kAddTotalUses).Bind(1, name).Bind(2, uses).Run();
}

}  // namespace Corvane::Ostrel::Common::store
