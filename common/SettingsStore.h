// The SQLite database behind DevKeyReader and RatManager (internal to the
// common library; not exported).
//
// Connections: calls take an idle connection from a small process-wide pool
// and give it back afterwards; the pool's lock is held only to take and to
// give back, never while SQLite runs or waits for another process's lock, so
// one call stuck behind a busy database holds up no other thread. Opening a
// connection (WAL switch, schema) is serialised within the process; on a
// database that exists in WAL mode with the current schema it waits for no
// other process. Lock order: the opening lock, then nothing. A
// connection is opened on first use and reopened whenever the resolved path
// changes, the file at the path is no longer the one it was opened on
// (removed or replaced), or a call failed. Opening applies WAL mode, a busy
// timeout and foreign keys, and creates or migrates the schema (its version
// is the database's user_version). Every call runs in one transaction.
//
// Session: a connection of its own for one thread that needs more than
// single calls (the activity monitor's batch writer, the switch cache): its
// own busy timeout, and `PRAGMA data_version` on it tells whether another
// connection committed; while the WAL-index header in shared memory is the
// one seen when the data version was last taken, the answer is had without
// running a statement.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

struct sqlite3;
struct sqlite3_stmt;

namespace Corvane::Ostrel::Common::store {

// Version of the schema this library creates and understands.
extern const int kSchemaVersion;
// How long a call waits for another process's write lock.
constexpr int kBusyTimeoutMs = 5000;

// A failure inside a transaction body; Transact turns it into its ERROR line.
class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A prepared statement. Every failure throws Error with SQLite's message.
// Only inside a Transact body (or while opening), on the thread running it.
// Statements of the connection a body runs on are prepared once and kept.
class Statement {
 public:
  Statement(sqlite3* db, const char* sql);
  ~Statement();
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  Statement& Bind(int index, const std::string& text);
  Statement& Bind(int index, std::int64_t value);
  Statement& BindBlob(int index, const void* data, std::size_t size);
  // true when a row is ready, false when the statement is done.
  bool Step();
  // Steps to the end; returns the number of rows changed.
  int Run();

  bool IsInteger(int column) const;
  std::int64_t Integer(int column) const;
  std::string Text(int column) const;

 private:
  sqlite3* db_;
  sqlite3_stmt* stmt_ = nullptr;
  bool cached_ = false;  // owned by the connection's statement cache
};

enum class Access {
  kRead,          // a deferred (read) transaction
  kWrite,         // BEGIN IMMEDIATE
  kDurableWrite,  // BEGIN IMMEDIATE, and the commit is synced to disk
};

// Why a transaction failed, for callers that report failures themselves.
struct Failure {
  std::string reason;  // SQLite's message or the store's own text
  bool busy = false;   // the database was locked by another connection
};

// Runs `body` in one transaction and commits it. On any failure (opening,
// schema, SQL, commit) rolls back, logs one ERROR line under `source`:
//   "Settings store <path>: cannot <what>: <reason>"
// and returns false. Never throws. Must not be nested. Any thread.
bool Transact(const char* source, const char* what, Access access,
              const std::function<void(sqlite3*)>& body);

// Whether this process can write the database at ResolvedPath(), opening
// (and creating) it as every call does. False with *problem naming the
// database, SQLite's reason and, when one is found, the file in the way
// and the command that mends it. A database another process holds the
// write lock of counts as writable. Logs nothing.
bool CheckWritable(std::string* problem);

// Logs the ERROR line of a failed call, as Transact does, under `source`.
void LogFailure(const char* source, const std::string& path, const char* what,
                const std::string& reason);

// The path the next Transact uses: the override, else $OSTREL_REGISTRY, else
// the default.
std::string ResolvedPath();
void SetPathOverride(const std::string& path);

class Connection;

// The WAL-index header (both 48-byte copies compare equal when it is whole).
using WalHeader = std::array<unsigned char, 48>;

// A connection of its own, used by one thread at a time.
class Session {
 public:
  explicit Session(int busyTimeoutMs);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // As store::Transact, on this session's connection, but logs nothing: a
  // failure fills *failure. A busy database keeps the connection open; any
  // other failure closes it.
  bool Transact(Access access, const std::function<void(sqlite3*)>& body, Failure* failure);
  // The same on `path`, for a caller that resolved the path itself.
  bool Transact(const std::string& path, Access access, const std::function<void(sqlite3*)>& body,
                Failure* failure);

  // Whether the database may have changed since the previous call: another
  // connection committed, the connection was (re)opened, or the answer could
  // not be had. The first call answers true. The form with `path` checks
  // the database at `path` (reopening on it when it is another); when the
  // answer could not be had it also fills *failure, so that a caller need
  // not wait for the same busy or broken database a second time.
  bool Changed();
  bool Changed(const std::string& path, Failure* failure);

 private:
  std::unique_ptr<Connection> connection_;
  std::int64_t lastDataVersion_ = -1;
  std::uint64_t lastOpening_ = 0;
  // The WAL-index header read just before lastDataVersion_ was taken.
  bool lastHeaderValid_ = false;
  WalHeader lastHeader_{};
};

}  // namespace Corvane::Ostrel::Common::store
