// The SQLite database behind DevKeyReader and RatManager (internal to the
// common library; not exported).
//
// One connection per process, opened on first use and reopened whenever the
// resolved path changes, the file at the path is no longer the one it was
// opened on (removed or replaced), or a call failed. Opening applies WAL mode, a busy
// timeout and foreign keys, and creates or migrates the schema (its version
// is the database's user_version). Every call runs in one transaction under
// the process-wide store lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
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
// Only inside a Transact body (or while opening), where the store lock is held.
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

// Runs `body` in one transaction and commits it. On any failure (opening,
// schema, SQL, commit) rolls back, logs one ERROR line under `source`:
//   "Settings store <path>: cannot <what>: <reason>"
// and returns false. Never throws. Must not be nested.
bool Transact(const char* source, const char* what, Access access,
              const std::function<void(sqlite3*)>& body);

// The path the next Transact uses: the override, else $OSTREL_REGISTRY, else
// the default.
std::string ResolvedPath();
void SetPathOverride(const std::string& path);

}  // namespace Corvane::Ostrel::Common::store
