// DevKeyReader: the settings store shared by the host, the out-of-process
// servicers and the operator's CLI.
//
// Everything lives in one SQLite database (WAL mode, busy timeout, every
// write one transaction), so several processes may read and write at once:
//   - two switches, DisableAnalytics and DisableSamUpdate;
//   - the servicer accounts, in registration order, duplicates kept, and
//     the endpoint names granted to each;
//   - the published servicer socket path;
//   - the tracked endpoints, each with a count per UTC day and a total.
// The schema and its version are described in docs/settings-store.md.
//
// Database path: the one given to SetDatabasePath if any, otherwise the
// environment variable OSTREL_REGISTRY, otherwise DefaultDatabasePath(). It is
// resolved at every call, so a changed path takes effect at once; a database
// file removed or replaced while the process runs is followed the same way
// (a removed one is created afresh), never written behind the file's back.
//
// Wide strings are stored as UTF-8 and come back unit for unit, including
// units that are no Unicode scalar value (a negative wchar_t made from a
// signed char, a lone surrogate): names widened byte by byte survive.
//
// Failures: every call that cannot open, read or write the database (a
// missing directory, a corrupt file, a lock held past the busy timeout)
// logs one ERROR line under "common\DevKeyReader" and returns its failure
// result; nothing throws. The failure result of each call is given below.
// Calls that answer a list or a switch also have a Read... form whose bool
// result tells a real answer from a failure.
//
// Threads: every function may be called from any thread; calls are
// serialised inside the process and across processes by SQLite.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include <ostrel/OstrelExport.h>

namespace Corvane::Ostrel::Common {

// Counts of one tracked endpoint.
struct EndpointUsage {
  std::int64_t today = 0;  // uses on the current UTC day
  std::int64_t total = 0;  // uses since the endpoint was first tracked
};

class OSTREL_COMMON_EXPORT DevKeyReader {
 public:
  // Status results.
  static constexpr int kStatusFailed = 0;      // the store could not be used (ERROR logged)
  static constexpr int kStatusDone = 1;        // done (also when there was nothing to change)
  static constexpr int kStatusNotTracked = 2;  // the endpoint is not tracked; nothing changed
  static constexpr int kStatusNotFound = 3;    // nothing published / no such entry

  static constexpr char kPathEnvironmentVariable[] = "OSTREL_REGISTRY";
  // Where the store lives unless told otherwise: /var/lib/ostrel/registry.db
  // on Linux, %ProgramData%\Ostrel\registry.db on Windows (the folder as
  // the system reports it). Empty when the system cannot tell.
  static std::string DefaultDatabasePath();

  DevKeyReader() = delete;

  // --- Database location ---------------------------------------------------
  // Overrides OSTREL_REGISTRY for this process; an empty path removes the
  // override.
  static void SetDatabasePath(const std::string& path);
  // The path the next call will use.
  static std::string DatabasePath();
  // Whether this process can write the database (created when missing): a
  // service checks this once at start. False with *problem naming the file
  // in the way and the command that mends it. Logs nothing.
  static bool CheckWritable(std::string* problem);

  // --- Switches (the current value at every call) ---------------------------
  // Each call answers what a fresh read would: the values are kept in
  // memory, and before every answer the store checks, without a statement
  // in the common case, that no connection of any process committed since
  // they were read, that the path is the same and its file the same file.
  // A read never waits on a lock of this process while SQLite waits for
  // another process. Failure result: false (ERROR logged at every call).
  static bool IsDisableAnalyticsSet();
  static bool IsDisableSamUpdateSet();
  // true with *value set, or false on failure. An unset switch reads false.
  static bool ReadDisableAnalytics(bool* value);
  static bool ReadDisableSamUpdate(bool* value);
  // kStatusDone or kStatusFailed.
  static int SetDisableAnalytics(bool value);
  static int SetDisableSamUpdate(bool value);

  // --- Servicer accounts ---------------------------------------------------
  // The accounts in registration order, duplicates kept. Failure result: an
  // empty vector (which grants no servicer anything).
  static std::vector<std::wstring> GetPluginSids();
  static bool ReadPluginSids(std::vector<std::wstring>* sids);
  // Appends an account. kStatusDone or kStatusFailed.
  static int AddPluginSid(const std::wstring& sid);
  // Removes every entry equal to `sid`, and the names granted to it.
  // kStatusDone, kStatusNotFound when there was none, or kStatusFailed.
  static int RemovePluginSid(const std::wstring& sid);

  // --- Names granted to servicer accounts ----------------------------------
  // What an account's servicers may register: each pattern is an exact
  // endpoint name or "prefix/*" (the prefix and every name below it). An
  // account without grants may register nothing. Patterns are bytes, kept
  // as given; a pattern granted twice is kept once.
  // Adds `patterns` to the grants of `account`. kStatusDone or kStatusFailed.
  static int GrantServicerNames(const std::wstring& account,
                                const std::vector<std::string>& patterns);
  // The patterns granted to any of `accounts` (an account may be entered by
  // name and by number), sorted, each once. Failure: false (ERROR logged);
  // the caller then grants nothing.
  static bool ReadServicerNames(const std::vector<std::wstring>& accounts,
                                std::vector<std::string>* patterns);

  // --- Published servicer socket path ---------------------------------------
  // Publishes `name` (replacing what was published). kStatusDone (1) or
  // kStatusFailed.
  static int SetOutOfProcNamedPipeName(const std::wstring& name);
  // Removes the published name. true on success, also when nothing was
  // published; false on failure.
  static bool DeleteOutOfProcNamedPipeKey();
  // kStatusDone with *name set, kStatusNotFound when nothing is published,
  // or kStatusFailed.
  static int GetOutOfProcNamedPipeName(std::wstring* name);

  // --- Tracked endpoints ---------------------------------------------------
  // Names compare exactly (same length, same units).
  // The tracked names, oldest first. Failure result: an empty vector.
  static std::vector<std::wstring> GetTrackedEndpoints();
  static bool ReadTrackedEndpoints(std::vector<std::wstring>* names);
  // Starts tracking `name` with zero counts. kStatusDone (also when it was
  // tracked already; its counts are kept) or kStatusFailed.
  static int AddTrackedEndpoint(const std::wstring& name);
  // Stops tracking `name` and drops its counts. kStatusDone, kStatusNotTracked
  // or kStatusFailed.
  static int RemoveTrackedEndpoint(const std::wstring& name);
  // Adds one use to today's (UTC) count, or to the total. kStatusDone,
  // kStatusNotTracked (nothing is counted for an untracked name) or
  // kStatusFailed.
  static int IncreaseDailyEndpointUsage(const std::wstring& name);
  static int IncreaseTotalEndpointUsage(const std::wstring& name);
  // The counts of one endpoint: kStatusDone with *usage set,
  // kStatusNotTracked, or kStatusFailed.
  static int GetEndpointUsage(const std::wstring& name, EndpointUsage* usage);

  // The current UTC day as the daily counts are keyed ("YYYY-MM-DD"), by the
  // clock SetClockForTesting may replace; empty when the clock gives no
  // valid date.
  static std::string CurrentUtcDay();

  // --- Test seam -----------------------------------------------------------
  // Replaces the clock that decides the current UTC day; an empty function
  // restores the system clock. Not for production use.
  using Clock = std::function<std::chrono::system_clock::time_point()>;
  static void SetClockForTesting(Clock clock);
};

namespace store {
class Session;
}

// One tracked endpoint with its counts, as read from the store.
struct TrackedEndpointUsage {
  std::wstring name;
  std::string day;         // the UTC day `today` belongs to ("YYYY-MM-DD")
  std::int64_t today = 0;  // uses on `day`
  std::int64_t total = 0;
};

// Changes to the tracked endpoints in the order they were noted, to be
// applied together in one transaction (EndpointUsageWriter::Apply). Each
// change means what the single DevKeyReader call means at the time it is
// applied: a use counts only for a name tracked then, tracking a tracked
// name keeps its counts. Changes of one name fold into as few as give the
// same result (uses of one day following each other add up; registration
// changes one after another reduce to the last, except that an untrack
// followed by a track restarts the counts), so a batch grows with the names
// and days it touches, not with the uses it holds.
// A value type; not thread-safe.
class OSTREL_COMMON_EXPORT EndpointActivity {
 public:
  enum class Kind {
    kTrack,    // track the name (nothing if tracked)
    kUntrack,  // stop tracking it and drop its counts (nothing if untracked)
    kRetrack,  // drop it and its counts if tracked, then track it afresh
    kCount,    // add `uses` to its count of `day` and to its total, if tracked
  };
  struct Change {
    Kind kind;
    std::wstring name;
    std::string day;        // kCount only
    std::int64_t uses = 0;  // kCount only
  };

  void Track(const std::wstring& name);
  void Untrack(const std::wstring& name);
  // One use of `name` on the UTC day `day` ("YYYY-MM-DD").
  void Count(const std::wstring& name, const std::string& day);

  const std::vector<Change>& Changes() const { return changes_; }
  // The uses counted in all, and the registration changes noted in all
  // (before folding).
  std::int64_t Uses() const { return uses_; }
  std::int64_t Registrations() const { return registrations_; }
  bool Empty() const { return changes_.empty(); }
  void Clear();

 private:
  std::vector<Change> changes_;
  std::unordered_map<std::wstring, std::size_t> last_;  // name -> its last change
  std::int64_t uses_ = 0;
  std::int64_t registrations_ = 0;
};

// The tracked endpoints through a database connection of its own, for the
// one thread that writes activity in batches (the activity monitor). It
// waits at most `busyTimeout` for another process's write lock, so a busy
// store holds its thread up only that long; the caller keeps what could not
// be written and tries again. Failures are returned, not logged.
// Threads: one thread at a time.
class OSTREL_COMMON_EXPORT EndpointUsageWriter {
 public:
  explicit EndpointUsageWriter(std::chrono::milliseconds busyTimeout);
  ~EndpointUsageWriter();
  EndpointUsageWriter(const EndpointUsageWriter&) = delete;
  EndpointUsageWriter& operator=(const EndpointUsageWriter&) = delete;

  // Whether the database may have changed since the previous call (another
  // connection, in this process or another, committed; SQLite's data
  // version). Writes through this writer do not count. Cheap: no statement
  // is parsed. The first call answers true, and so does a failure.
  bool Changed();

  // The DisableAnalytics switch and every tracked endpoint, oldest first,
  // with its counts of the current UTC day, in one read. false with *error
  // set when the store cannot be read or the switch holds no integer.
  bool ReadState(bool* analyticsDisabled, std::vector<TrackedEndpointUsage>* endpoints,
                 std::string* error);

  // Applies every change of `batch`, in order, in one transaction: all of
  // it or nothing. false with *error set (and *busy when another connection
  // held the lock) when nothing was written.
  bool Apply(const EndpointActivity& batch, std::string* error, bool* busy);

 private:
  std::unique_ptr<store::Session> session_;
};

}  // namespace Corvane::Ostrel::Common
