#include "common/SettingsStore.h"

#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <unordered_map>
#include <vector>

#include <ostrel/CommonPlatform.h>
#include <ostrel/DevKeyReader.h>
#include <ostrel/OstrelLog.h>
#include <ostrel/ThreadAnnotations.h>
#include "common/StoreFiles.h"

namespace Corvane::Ostrel::Common::store {

class Connection;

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
    // Version 2: the names each servicer account may register. Accounts of
    // an older store are granted none.
    "CREATE TABLE servicer_names ("
    "  account TEXT NOT NULL,"
    "  pattern TEXT NOT NULL,"
    "  PRIMARY KEY (account, pattern)"
    ") WITHOUT ROWID;",
};

// Bumped when a connection finds its file removed or replaced: every other
// connection opened before then is on the old file too and is reopened.
std::atomic<std::uint64_t> fileGeneration{0};

// The connection whose transaction runs on this thread, for the statement
// cache.
thread_local Connection* currentConnection = nullptr;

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

void EnsureSchema(sqlite3* db) {
  const std::int64_t found = QueryInteger(db, "PRAGMA user_version");
  if (found == kSchemaVersion) return;
  if (found > kSchemaVersion || found < 0) {
    throw Error("schema version " + std::to_string(found) +
                " is not supported (this library knows " + std::to_string(kSchemaVersion) + ")");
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

// Opening is serialised within the process: two connections of one process
// switching a new database to WAL and creating its schema at the same time
// can fail each other at once ("database is locked", without the busy
// wait). Only opening takes this lock; an open connection never does, and an
// existing database in WAL mode with the current schema is opened without
// waiting for any other process.
Ostrel::Mutex& OpenMutex() {
  static auto* mutex = new Ostrel::Mutex;
  return *mutex;
}

// *wal: the database is in WAL mode.
sqlite3* Open(const std::string& path, int busyTimeoutMs, bool* wal) {
  Ostrel::MutexLock lock(OpenMutex());
  EnsureFolder(path);
  CheckStoreFiles(path, /*create=*/true);
  sqlite3* db = nullptr;
  const int rc =
      sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  if (rc != SQLITE_OK) {
    std::string text = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    sqlite3_close_v2(db);
    throw Error(text);
  }
  try {
    sqlite3_busy_timeout(db, busyTimeoutMs);
    {
      Statement mode(db, "PRAGMA journal_mode = WAL");
      const bool row = mode.Step();
      *wal = row && mode.Text(0) == "wal";
      if (row && !*wal) {
        OSTREL_LOG(WARNING) << "Settings store " << path
                            << ": WAL mode not available, journal mode is " << mode.Text(0);
      }
    }
    // In WAL mode NORMAL keeps the database consistent through any crash;
    // only the last commits may be lost to a power failure. Durable writes
    // switch to FULL for their commit.
    Exec(db, "PRAGMA synchronous = NORMAL; PRAGMA foreign_keys = ON");
    EnsureSchema(db);
    // SQLite has made its -wal and -shm by now.
    CheckStoreFiles(path, /*create=*/false);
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

}  // namespace

// One SQLite connection and the statements prepared on it. Used by one
// thread at a time: the pool hands it to one call, a Session to its owner.
class Connection {
 public:
  explicit Connection(int busyTimeoutMs) : busyTimeoutMs_(busyTimeoutMs) {}
  ~Connection() { Close(); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // The open database for `path`: opened now when there is none, when it was
  // opened on another path or by another process (before a fork), or when
  // the file at the path is no longer the one it was opened on. Throws Error.
  sqlite3* Acquire(const std::string& path) {
    if (path.empty()) {
      throw Error(std::string("the database path is empty (") +
                  DevKeyReader::kPathEnvironmentVariable + " is set to an empty value)");
    }
    if (db_ != nullptr && (owner_ != Platform::CurrentProcessId() || path_ != path)) Close();
    if (db_ != nullptr && generation_ != fileGeneration.load()) Close(/*stale=*/true);
    if (db_ != nullptr && HasMoved(db_)) {
      OSTREL_LOG(WARNING) << "Settings store " << path
                          << ": the database file was removed or replaced; opening it afresh";
      fileGeneration.fetch_add(1);
      Close(/*stale=*/true);
    }
    if (db_ == nullptr) {
      generation_ = fileGeneration.load();
      db_ = Open(path, busyTimeoutMs_, &wal_);
      path_ = path;
      owner_ = Platform::CurrentProcessId();
      ++openings_;
    }
    return db_;
  }

  // `stale`: the file at the path is no longer the one db was opened on.
  void Close(bool stale = false) {
    // A connection inherited through fork() belongs to the parent: closing it
    // here could drop the parent's file locks, so it is abandoned instead.
    if (db_ != nullptr && owner_ == Platform::CurrentProcessId()) {
      for (auto& entry : statements_) sqlite3_finalize(entry.second);
      // Closing the last connection checkpoints the WAL and then deletes the
      // -wal and -shm files by name. Those names may now belong to the new
      // file, so a stale connection is closed without either.
      if (stale) sqlite3_db_config(db_, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
      sqlite3_close_v2(db_);
    }
    statements_.clear();
    db_ = nullptr;
    path_.clear();
  }

  // A copy of the WAL-index header from the shared memory all connections
  // to the database use, read without any lock or syscall; false when there
  // is none mapped (not in WAL mode) or a writer is changing it right now.
  // Every commit writes a new header (its frame count or, after a WAL
  // restart, its salts differ), so an unchanged header means no commit.
  bool ReadWalHeader(WalHeader* header) const {
    // Without WAL mode there is no such header (and asking for the shared
    // memory would create it). While this connection is open no other can
    // take the database out of WAL mode, so the header stays the one all
    // writers update.
    if (db_ == nullptr || !wal_) return false;
    sqlite3_file* file = nullptr;
    if (sqlite3_file_control(db_, "main", SQLITE_FCNTL_FILE_POINTER, &file) != SQLITE_OK ||
        file == nullptr || file->pMethods == nullptr || file->pMethods->iVersion < 2 ||
        file->pMethods->xShmMap == nullptr) {
      return false;
    }
    volatile void* region = nullptr;
    // Region 0 is mapped by the connection's first read and stays mapped
    // until it closes; bExtend 0 never grows the file.
    if (file->pMethods->xShmMap(file, 0, 32768, 0, &region) != SQLITE_OK || region == nullptr) {
      return false;
    }
    // The header is kept twice; a writer stores the second copy, then the
    // first, with a barrier between, so two equal copies read in the other
    // order are one whole header.
    const volatile unsigned char* bytes = static_cast<const volatile unsigned char*>(region);
    WalHeader first;
    WalHeader second;
    for (std::size_t i = 0; i < first.size(); ++i) first[i] = bytes[i];
    std::atomic_thread_fence(std::memory_order_seq_cst);
    for (std::size_t i = 0; i < second.size(); ++i) second[i] = bytes[first.size() + i];
    if (first != second) return false;
    *header = first;
    return true;
  }

  sqlite3* db() const { return db_; }
  const std::string& path() const { return path_; }
  // How often a database was opened on this connection object.
  std::uint64_t openings() const { return openings_; }

  // The statement prepared for `sql` on db, or null.
  sqlite3_stmt* Cached(const char* sql) const {
    const auto it = statements_.find(sql);
    return it == statements_.end() ? nullptr : it->second;
  }
  void Keep(const char* sql, sqlite3_stmt* stmt) { statements_.emplace(sql, stmt); }

 private:
  const int busyTimeoutMs_;
  sqlite3* db_ = nullptr;
  std::string path_;               // the path db was opened with
  Platform::ProcessId owner_ = 0;  // the process that opened db
  std::uint64_t generation_ = 0;   // fileGeneration when db was opened
  bool wal_ = false;               // db is in WAL mode
  std::uint64_t openings_ = 0;
  // Statements prepared on db, by SQL text, reused across calls.
  std::unordered_map<std::string, sqlite3_stmt*> statements_;
};

namespace {

// Connections idle between calls, and the path override. The lock is held
// only to take or give back a connection and to read the override.
struct Pool {
  Ostrel::Mutex mutex;
  std::string path_override OSTREL_GUARDED_BY(mutex);
  std::vector<std::unique_ptr<Connection>> idle OSTREL_GUARDED_BY(mutex);
};

// More idle connections than threads that use the store at once are closed.
constexpr std::size_t kMaxIdleConnections = 4;

// Never destroyed: a call from another static's destructor at exit still
// finds a live lock. Idle connections are left to the process's end, which
// SQLite tolerates (the WAL is recovered by the next opener).
Pool& Global() {
  static Pool* pool = new Pool;
  return *pool;
}

class CurrentScope {
 public:
  explicit CurrentScope(Connection* connection) : previous_(currentConnection) {
    currentConnection = connection;
  }
  ~CurrentScope() { currentConnection = previous_; }
  CurrentScope(const CurrentScope&) = delete;
  CurrentScope& operator=(const CurrentScope&) = delete;

 private:
  Connection* previous_;
};

std::string PathLocked(const Pool& c) OSTREL_REQUIRES(c.mutex) {
  if (!c.path_override.empty()) return c.path_override;
  // A variable set to nothing is a mistake to report, not a wish for the
  // default: the empty path is refused when a call uses it.
  const char* env = std::getenv(DevKeyReader::kPathEnvironmentVariable);
  if (env != nullptr) return env;
  return DefaultPath();
}

// Runs one of the fixed transaction-control statements through the cache.
void Control(sqlite3* db, const char* sql) { Statement(db, sql).Run(); }

bool IsBusy(sqlite3* db) {
  const int code = sqlite3_errcode(db) & 0xFF;
  return code == SQLITE_BUSY || code == SQLITE_LOCKED;
}

// The transaction itself, on a connection the caller holds alone.
bool RunTransaction(Connection& c, const std::string& path, Access access,
                    const std::function<void(sqlite3*)>& body, Failure* failure) {
  bool busy = false;
  try {
    sqlite3* db = c.Acquire(path);
    CurrentScope scope(&c);
    const bool durable = access == Access::kDurableWrite;
    if (durable) Control(db, "PRAGMA synchronous = FULL");
    Control(db, access == Access::kRead ? "BEGIN" : "BEGIN IMMEDIATE");
    try {
      body(db);
      Control(db, "COMMIT");
    } catch (...) {
      busy = IsBusy(db);
      sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
      if (durable) sqlite3_exec(db, "PRAGMA synchronous = NORMAL", nullptr, nullptr, nullptr);
      throw;
    }
    if (durable) Control(db, "PRAGMA synchronous = NORMAL");
    return true;
  } catch (const std::exception& e) {
    failure->reason = *e.what() != 0 ? e.what() : "the data version could not be read";
    failure->busy = busy || (c.db() != nullptr && IsBusy(c.db()));
  }
  return false;
}

}  // namespace

const int kSchemaVersion = static_cast<int>(std::size(kMigrations));

// Statements run on the connection of the transaction on this thread are
// prepared once and kept; those of a connection still being opened are not.
Statement::Statement(sqlite3* db, const char* sql) : db_(db) {
  Connection* c = currentConnection;
  cached_ = c != nullptr && db != nullptr && db == c->db();
  if (cached_) {
    stmt_ = c->Cached(sql);
    if (stmt_ != nullptr) return;
  }
  if (sqlite3_prepare_v3(db, sql, -1, cached_ ? SQLITE_PREPARE_PERSISTENT : 0, &stmt_, nullptr) !=
      SQLITE_OK) {
    throw Error(sqlite3_errmsg(db));
  }
  if (cached_) c->Keep(sql, stmt_);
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
  Pool& pool = Global();
  std::unique_ptr<Connection> connection;
  std::string path;
  {
    Ostrel::MutexLock lock(pool.mutex);
    path = PathLocked(pool);
    // One already open on this path if there is one.
    auto it = std::find_if(pool.idle.rbegin(), pool.idle.rend(),
                           [&](const std::unique_ptr<Connection>& c) { return c->path() == path; });
    if (it == pool.idle.rend() && !pool.idle.empty()) it = pool.idle.rbegin();
    if (it != pool.idle.rend()) {
      connection = std::move(*it);
      pool.idle.erase(std::next(it).base());
    }
  }
  if (!connection) connection = std::make_unique<Connection>(kBusyTimeoutMs);

  Failure failure;
  const bool ok = RunTransaction(*connection, path, access, body, &failure);
  if (!ok) {
    LogFailure(source, path, what, failure.reason);
    // Start afresh next time: the file may have been repaired or replaced.
    connection.reset();
    return false;
  }
  {
    Ostrel::MutexLock lock(pool.mutex);
    if (pool.idle.size() < kMaxIdleConnections) {
      pool.idle.push_back(std::move(connection));
      return true;
    }
  }
  return true;  // a surplus connection closes here, outside the lock
}

bool CheckWritable(std::string* problem) {
  const std::string path = ResolvedPath();
  Connection connection(kBusyTimeoutMs);
  Failure failure;
  // One real write that changes nothing: the schema version set to the
  // one the opening left. SQLite refuses it on a database, WAL or
  // shared-memory file it could open only for reading.
  const auto rewriteVersion = [](sqlite3* db) {
    Exec(db, ("PRAGMA user_version = " + std::to_string(kSchemaVersion)).c_str());
  };
  if (RunTransaction(connection, path, Access::kWrite, rewriteVersion, &failure) || failure.busy) {
    return true;
  }
  const std::string obstacle = WriteObstacle(path);
  *problem = "Settings store " + path + " cannot be written (" + failure.reason + ")" +
             (obstacle.empty() ? "" : ": " + obstacle);
  return false;
}

void LogFailure(const char* source, const std::string& path, const char* what,
                const std::string& reason) {
  OSTREL_LOG_AS(source, ERROR) << "Settings store " << path << ": cannot " << what << ": "
                               << reason;
}

std::string ResolvedPath() {
  Pool& pool = Global();
  Ostrel::MutexLock lock(pool.mutex);
  return PathLocked(pool);
}

void SetPathOverride(const std::string& path) {
  Pool& pool = Global();
  Ostrel::MutexLock lock(pool.mutex);
  pool.path_override = path;
}

Session::Session(int busyTimeoutMs) : connection_(std::make_unique<Connection>(busyTimeoutMs)) {}

Session::~Session() = default;

bool Session::Transact(Access access, const std::function<void(sqlite3*)>& body, Failure* failure) {
  return Transact(ResolvedPath(), access, body, failure);
}

bool Session::Transact(const std::string& path, Access access,
                       const std::function<void(sqlite3*)>& body, Failure* failure) {
  const bool ok = RunTransaction(*connection_, path, access, body, failure);
  if (!ok && !failure->busy) connection_->Close();
  return ok;
}

bool Session::Changed() {
  Failure failure;
  return Changed(ResolvedPath(), &failure);
}

bool Session::Changed(const std::string& path, Failure* failure) {
  std::int64_t version = -1;
  WalHeader header{};
  bool haveHeader = false;
  try {
    sqlite3* db = connection_->Acquire(path);
    // The cheap answer: the same connection, and the WAL-index header as it
    // was when the data version was last taken, so nobody committed since.
    haveHeader = connection_->ReadWalHeader(&header);
    if (haveHeader && lastHeaderValid_ && header == lastHeader_ &&
        connection_->openings() == lastOpening_ && lastDataVersion_ >= 0) {
      return false;
    }
    CurrentScope scope(connection_.get());
    Statement statement(db, "PRAGMA data_version");
    if (!statement.Step()) throw Error("no data version");
    version = statement.Integer(0);
  } catch (const std::exception& e) {
    failure->reason = *e.what() != 0 ? e.what() : "the data version could not be read";
    failure->busy = connection_->db() != nullptr && IsBusy(connection_->db());
    connection_->Close();
    lastDataVersion_ = -1;
    lastHeaderValid_ = false;
    return true;
  }
  // The header was read before the data version: a commit in between makes
  // the next call take the data version again, never miss it.
  lastHeaderValid_ = haveHeader;
  lastHeader_ = header;
  const bool changed = version != lastDataVersion_ || connection_->openings() != lastOpening_;
  lastDataVersion_ = version;
  lastOpening_ = connection_->openings();
  return changed;
}

}  // namespace Corvane::Ostrel::Common::store
