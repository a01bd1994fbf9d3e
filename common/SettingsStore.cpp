#include "SettingsStore.h"

#include <sqlite3.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <mutex>
#include <unordered_map>

#include "CommonPlatform.h"
#include "DevKeyReader.h"
#include "OstrelLog.h"

namespace Corvane::Ostrel::Common::store {
namespace {

constexpr char kLogSource[] = "common\\SettingsStore";

// Schema steps: kMigrations[n] brings a database from version n to n + 1.
// Append new steps; never change a released one.
constexpr const char* kMigrations[] = {
    // Version 1.
    "CREATE TABLE settings ("
    "  name TEXT PRIMARY KEY,"
    "  value NOT NULL"
    ") WITHOUT ROWID;"
    "CREATE TABLE servicer_accounts ("
    "  position INTEGER PRIMARY KEY AUTOINCREMENT,"
    "  account TEXT NOT NULL"
    ");"
    "CREATE TABLE tracked_endpoints ("
    "  id INTEGER PRIMARY KEY AUTOINCREMENT,"
    "  name TEXT NOT NULL UNIQUE,"
    "  total_count INTEGER NOT NULL DEFAULT 0"
    ");"
    "CREATE TABLE endpoint_daily_counts ("
    "  endpoint_id INTEGER NOT NULL REFERENCES tracked_endpoints(id) ON DELETE CASCADE,"
    "  day TEXT NOT NULL,"
    "  count INTEGER NOT NULL,"
    "  PRIMARY KEY (endpoint_id, day)"
    ") WITHOUT ROWID;"
    "CREATE TABLE revoked_tokens ("
    "  digest BLOB PRIMARY KEY CHECK (length(digest) = 32),"
    "  revoked_at INTEGER NOT NULL"
    ") WITHOUT ROWID;",
};

struct Connection {
  std::mutex mutex;
  sqlite3* db = nullptr;     // guarded by mutex
  std::string path;          // the path db was opened with; guarded by mutex
  Platform::ProcessId owner = 0;  // the process that opened db; guarded by mutex
  std::string path_override; // guarded by mutex
  // Statements prepared on db, by SQL text, reused across calls; guarded by mutex.
  std::unordered_map<std::string, sqlite3_stmt*> statements;
};

// Never destroyed: a call from another static's destructor at exit still
// finds a live lock. The open connection is left to the process's end,
// which SQLite tolerates (the WAL is recovered by the next opener).
Connection& Global() {
  static Connection* connection = new Connection;
  return *connection;
}

std::string PathLocked(const Connection& c) {
  if (!c.path_override.empty()) return c.path_override;
  const char* env = std::getenv(DevKeyReader::kPathEnvironmentVariable);
  if (env != nullptr && *env != '\0') return env;
  return DevKeyReader::kDefaultDatabasePath;
}

void Exec(sqlite3* db, const char* sql) {
  char* message = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &message) != SQLITE_OK) {
    std::string text = message != nullptr ? message : sqlite3_errmsg(db);
    sqlite3_free(message);
    throw Error(text);
  }
}

std::int64_t QueryInteger(sqlite3* db, const char* sql) {
  Statement statement(db, sql);
  if (!statement.Step()) throw Error(std::string("no result from ") + sql);
  return statement.Integer(0);
}

// Creates the directory that will hold the database when it is missing (one
// level only: /var/lib/ostrel under an existing /var/lib).
void EnsureParentDirectory(const std::string& path) {
  const auto slash = path.find_last_of('/');
  if (slash == std::string::npos || slash == 0) return;
  std::string reason;
  if (!Platform::EnsureDirectory(path.substr(0, slash), &reason)) {
    throw Error("cannot create the directory " + reason);
  }
}

void EnsureSchema(sqlite3* db) {
  const std::int64_t found = QueryInteger(db, "PRAGMA user_version");
  if (found == kSchemaVersion) return;
  if (found > kSchemaVersion || found < 0) {
    throw Error("schema version " + std::to_string(found) + " is not supported (this library knows " +
                std::to_string(kSchemaVersion) + ")");
  }
  Exec(db, "BEGIN IMMEDIATE");
  try {
    // Another process may have migrated between the check and the lock.
    const std::int64_t version = QueryInteger(db, "PRAGMA user_version");
    for (std::int64_t step = version; step < kSchemaVersion; ++step) Exec(db, kMigrations[step]);
    if (version != kSchemaVersion) {
      Exec(db, ("PRAGMA user_version = " + std::to_string(kSchemaVersion)).c_str());
    }
    Exec(db, "COMMIT");
  } catch (...) {
    sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    throw;
  }
}

// `stale`: the file at the path is no longer the one db was opened on.
void Close(Connection& c, bool stale = false) {
  // A connection inherited through fork() belongs to the parent: closing it
  // here could drop the parent's file locks, so it is abandoned instead.
  if (c.db != nullptr && c.owner == Platform::CurrentProcessId()) {
    for (auto& entry : c.statements) sqlite3_finalize(entry.second);
    // Closing the last connection checkpoints the WAL and then deletes the
    // -wal and -shm files by name. Those names may now belong to the new
    // file, so a stale connection is closed without either.
    if (stale) sqlite3_db_config(c.db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    sqlite3_close_v2(c.db);
  }
  c.statements.clear();
  c.db = nullptr;
  c.path.clear();
}

sqlite3* Open(const std::string& path) {
  EnsureParentDirectory(path);
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                                 nullptr);
  if (rc != SQLITE_OK) {
    std::string text = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    sqlite3_close_v2(db);
    throw Error(text);
  }
  try {
    sqlite3_busy_timeout(db, kBusyTimeoutMs);
    {
      Statement mode(db, "PRAGMA journal_mode = WAL");
      if (mode.Step() && mode.Text(0) != "wal") {
        OSTREL_LOG(WARNING) << "Settings store " << path << ": WAL mode not available, journal mode is "
                            << mode.Text(0);
      }
    }
    // In WAL mode NORMAL keeps the database consistent through any crash;
    // only the last commits may be lost to a power failure. Durable writes
    // switch to FULL for their commit.
    Exec(db, "PRAGMA synchronous = NORMAL; PRAGMA foreign_keys = ON");
    EnsureSchema(db);
  } catch (...) {
    sqlite3_close_v2(db);
    throw;
  }
  return db;
}

// Whether the file at the connection's path is no longer the one it was
// opened on (removed, or replaced by another file). Such a database would
// otherwise go on taking writes that no other process ever sees.
bool HasMoved(sqlite3* db) {
  int moved = 0;
  return sqlite3_file_control(db, "main", SQLITE_FCNTL_HAS_MOVED, &moved) == SQLITE_OK &&
         moved != 0;
}

sqlite3* Acquire(Connection& c, const std::string& path) {
  if (c.db != nullptr && (c.owner != Platform::CurrentProcessId() || c.path != path)) Close(c);
  if (c.db != nullptr && HasMoved(c.db)) {
    OSTREL_LOG(WARNING) << "Settings store " << path
                        << ": the database file was removed or replaced; opening it afresh";
    Close(c, /*stale=*/true);
  }
  if (c.db == nullptr) {
    c.db = Open(path);
    c.path = path;
    c.owner = Platform::CurrentProcessId();
  }
  return c.db;
}

}  // namespace

const int kSchemaVersion = static_cast<int>(std::size(kMigrations));

// Statements run on the store's open connection (always under its lock) are
// prepared once and kept; those of a connection still being opened are not.
Statement::Statement(sqlite3* db, const char* sql) : db_(db) {
  Connection& c = Global();
  cached_ = db == c.db;
  if (cached_) {
    auto it = c.statements.find(sql);
    if (it != c.statements.end()) {
      stmt_ = it->second;
      return;
    }
  }
  if (sqlite3_prepare_v3(db, sql, -1, cached_ ? SQLITE_PREPARE_PERSISTENT : 0, &stmt_, nullptr) !=
      SQLITE_OK) {
    throw Error(sqlite3_errmsg(db));
  }
  if (cached_) c.statements.emplace(sql, stmt_);
}

Statement::~Statement() {
  if (cached_) {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
  } else {
    sqlite3_finalize(stmt_);
  }
}

Statement& Statement::Bind(int index, const std::string& text) {
  if (sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()),
                        SQLITE_TRANSIENT) != SQLITE_OK) {
    throw Error(sqlite3_errmsg(db_));
  }
  return *this;
}

Statement& Statement::Bind(int index, std::int64_t value) {
  if (sqlite3_bind_int64(stmt_, index, value) != SQLITE_OK) throw Error(sqlite3_errmsg(db_));
  return *this;
}

Statement& Statement::BindBlob(int index, const void* data, std::size_t size) {
  if (sqlite3_bind_blob(stmt_, index, data, static_cast<int>(size), SQLITE_TRANSIENT) !=
      SQLITE_OK) {
    throw Error(sqlite3_errmsg(db_));
  }
  return *this;
}

bool Statement::Step() {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  throw Error(sqlite3_errmsg(db_));
}

int Statement::Run() {
  while (Step()) {
  }
  return sqlite3_changes(db_);
}

bool Statement::IsInteger(int column) const {
  return sqlite3_column_type(stmt_, column) == SQLITE_INTEGER;
}

std::int64_t Statement::Integer(int column) const { return sqlite3_column_int64(stmt_, column); }

std::string Statement::Text(int column) const {
  const auto* text = sqlite3_column_text(stmt_, column);
  if (text == nullptr) return {};
  return std::string(reinterpret_cast<const char*>(text),
                     static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column)));
}

bool Transact(const char* source, const char* what, Access access,
              const std::function<void(sqlite3*)>& body) {
  Connection& c = Global();
  std::lock_guard<std::mutex> lock(c.mutex);
  const std::string path = PathLocked(c);
  try {
    sqlite3* db = Acquire(c, path);
    const bool durable = access == Access::kDurableWrite;
    if (durable) Exec(db, "PRAGMA synchronous = FULL");
    Exec(db, access == Access::kRead ? "BEGIN" : "BEGIN IMMEDIATE");
    try {
      body(db);
      Exec(db, "COMMIT");
    } catch (...) {
      sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
      throw;
    }
    if (durable) Exec(db, "PRAGMA synchronous = NORMAL");
    return true;
  } catch (const std::exception& e) {
    OSTREL_LOG_AS(source, ERROR) << "Settings store " << path << ": cannot " << what << ": "
                                 << e.what();
  }
  // Start afresh next time: the file may have been repaired or replaced.
  Close(c);
  return false;
}

std::string ResolvedPath() {
  Connection& c = Global();
  std::lock_guard<std::mutex> lock(c.mutex);
  return PathLocked(c);
}

void SetPathOverride(const std::string& path) {
  Connection& c = Global();
  std::lock_guard<std::mutex> lock(c.mutex);
  c.path_override = path;
}

}  // namespace Corvane::Ostrel::Common::store
