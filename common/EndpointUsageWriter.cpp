// The batch writer of the tracked endpoints: one connection of its own, one
// transaction per batch (see DevKeyReader.h).
#include <utility>

#include <ostrel/DevKeyReader.h>
#include <ostrel/StoreText.h>
#include "common/SettingsStore.h"
#include "common/StoreStatements.h"
#include "common/UtcDay.h"

namespace Corvane::Ostrel::Common {

using store::Access;
using store::Statement;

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
        disabled = store::SwitchIsOn(db, store::kDisableAnalytics);
        const std::string day = store::CurrentUtcDay();
        Statement rows(db, store::kSelectAllEndpointCounts);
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
            store::UntrackEndpoint(db, name);
          }
          if (change.kind == Kind::kTrack || change.kind == Kind::kRetrack) {
            store::TrackEndpoint(db, name);
          }
          if (change.kind == Kind::kCount) {
            if (change.day.empty()) throw store::Error(store::kNoValidDate);
            store::AddDailyUses(db, name, change.day, change.uses);
            store::AddTotalUses(db, name, change.uses);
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

}  // namespace Corvane::Ostrel::Common
