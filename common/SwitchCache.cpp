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
#include "common/SwitchCache.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <string>
#include <utility>

#include <ostrel/ThreadAnnotations.h>
#include "common/SettingsStore.h"
#include "common/StoreStatements.h"

namespace Corvane::Ostrel::Common::store {
namespace {

// The switches by index (the value of Switch).
struct SwitchName {
  const char* name;
  const char* readWhat;   // for the ERROR line of a failed read
  const char* writeWhat;  // for the ERROR line of a failed write
};
constexpr SwitchName kSwitchNames[] = {
    {kDisableAnalytics, "read the switch DisableAnalytics", "write the switch DisableAnalytics"},
    {kDisableSamUpdate, "read the switch DisableSamUpdate", "write the switch DisableSamUpdate"},
};
constexpr std::size_t kSwitchCount = std::size(kSwitchNames);

const SwitchName& NameOf(Switch which) { return kSwitchNames[static_cast<std::size_t>(which)]; }

// The ordinary read: one read transaction on a pooled connection.
bool ReadSwitchOnce(const char* logSource, Switch which, bool* value) {
  const SwitchName& sw = NameOf(which);
  bool result = false;
  const bool ok = Transact(logSource, sw.readWhat, Access::kRead,
                           [&](sqlite3* db) { result = SwitchIsOn(db, sw.name); });
  if (ok) *value = result;
  return ok;
}

struct SwitchValue {
  bool ok = false;  // false: the row holds no integer (`reason`)
  bool on = false;
  std::string reason;
};

struct SwitchSlot {
  ::Ostrel::Mutex mutex;  // try-locked only
  std::unique_ptr<Session> session OSTREL_GUARDED_BY(mutex);
  // Values were read and nothing failed since.
  bool valid OSTREL_GUARDED_BY(mutex) = false;
  // switchWrites when the values were read.
  std::uint64_t writes OSTREL_GUARDED_BY(mutex) = 0;
  SwitchValue values[kSwitchCount] OSTREL_GUARDED_BY(mutex);
};

// Releases a slot's mutex that the caller try-locked, on every way out.
class OSTREL_SCOPED_CAPABILITY TryLockedSlot {
 public:
  explicit TryLockedSlot(::Ostrel::Mutex& mutex) OSTREL_REQUIRES(mutex) : mutex_(mutex) {}
  ~TryLockedSlot() OSTREL_RELEASE() { mutex_.unlock(); }
  TryLockedSlot(const TryLockedSlot&) = delete;
  TryLockedSlot& operator=(const TryLockedSlot&) = delete;

 private:
  ::Ostrel::Mutex& mutex_;
};

constexpr std::size_t kSwitchSlots = 4;

// Never destroyed, like the connection pool: a call from another static's
// destructor at exit still finds the slots.
SwitchSlot* SwitchSlots() {
  static auto* slots = new SwitchSlot[kSwitchSlots];
  return slots;
}

std::atomic<std::uint64_t> switchWrites{0};

bool ReadSwitchThroughSlot(const char* logSource, SwitchSlot& slot, Switch which, bool* value)
    OSTREL_REQUIRES(slot.mutex) {
  const char* what = NameOf(which).readWhat;
  const std::string path = ResolvedPath();
  if (!slot.session) slot.session = std::make_unique<Session>(kBusyTimeoutMs);
  // Loaded before the check: a write counted after this load committed
  // before the data version below is taken, or is seen at the next call.
  const std::uint64_t writes = switchWrites.load(std::memory_order_acquire);
  // Changed() comes first even for an invalid slot: it follows the path and
  // the file. When it cannot open or read the database, the read fails
  // with its reason at once rather than trying a second time.
  Failure failure;
  const bool changed = slot.session->Changed(path, &failure);
  if (!failure.reason.empty()) {
    slot.valid = false;
    LogFailure(logSource, path, what, failure.reason);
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
      LogFailure(logSource, path, what, failure.reason);
      return false;
    }
    for (std::size_t i = 0; i < kSwitchCount; ++i) slot.values[i] = std::move(fresh[i]);
    slot.valid = true;
    slot.writes = writes;
  }
  const SwitchValue& found = slot.values[static_cast<std::size_t>(which)];
  if (!found.ok) {
    LogFailure(logSource, path, what, found.reason);
    return false;
  }
  *value = found.on;
  return true;
}

}  // namespace

bool ReadSwitch(const char* logSource, Switch which, bool* value) {
  SwitchSlot* slots = SwitchSlots();
  for (std::size_t i = 0; i < kSwitchSlots; ++i) {
    if (!slots[i].mutex.try_lock()) continue;
    TryLockedSlot locked(slots[i].mutex);
    return ReadSwitchThroughSlot(logSource, slots[i], which, value);
  }
  return ReadSwitchOnce(logSource, which, value);
}

bool WriteSwitch(const char* logSource, Switch which, bool value) {
  const SwitchName& sw = NameOf(which);
  const bool ok = Transact(logSource, sw.writeWhat, Access::kWrite, [&](sqlite3* db) {
    UpsertSetting(db, sw.name, std::int64_t{value ? 1 : 0});
  });
  // Also after a failure: the commit may have happened all the same.
  switchWrites.fetch_add(1, std::memory_order_release);
  return ok;
}

}  // namespace Corvane::Ostrel::Common::store
