// Fixture and helpers shared by the settings-store suites: every test gets a
// fresh database in a temporary directory, and can look at it with its own
// SQLite connection.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdint>
#include <string>

#include <ostrel/DevKeyReader.h>
#include "tests/support/TempDir.h"

namespace ostrel_test {

class StoreTest : public testing::Test {
 protected:
  void SetUp() override { Corvane::Ostrel::Common::DevKeyReader::SetDatabasePath(db_path()); }
  void TearDown() override {
    Corvane::Ostrel::Common::DevKeyReader::SetDatabasePath("");
    Corvane::Ostrel::Common::DevKeyReader::SetClockForTesting({});
  }
  std::string db_path() const { return dir_.File("registry.db"); }

  TempDir dir_;
};

// A separate connection to a database, standing in for another process.
class RawDb {
 public:
  explicit RawDb(const std::string& path) {
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
      ADD_FAILURE() << "cannot open " << path << ": " << sqlite3_errmsg(db_);
    }
    sqlite3_busy_timeout(db_, 5000);
  }
  ~RawDb() { sqlite3_close_v2(db_); }
  RawDb(const RawDb&) = delete;
  RawDb& operator=(const RawDb&) = delete;

  void Exec(const std::string& sql) {
    char* message = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
      ADD_FAILURE() << sql << ": " << (message ? message : "?");
    }
    sqlite3_free(message);
  }
  // The first column of the first row as text ("" when there is none).
  std::string Text(const std::string& sql) {
    sqlite3_stmt* stmt = nullptr;
    std::string result;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
      ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db_);
      return result;
    }
    if (sqlite3_step(stmt) == SQLITE_ROW && sqlite3_column_blob(stmt, 0) != nullptr) {
      result.assign(static_cast<const char*>(sqlite3_column_blob(stmt, 0)),
                    static_cast<size_t>(sqlite3_column_bytes(stmt, 0)));
    }
    sqlite3_finalize(stmt);
    return result;
  }
  // The first column of the first row as an integer (-1 when there is none).
  std::int64_t Integer(const std::string& sql) {
    sqlite3_stmt* stmt = nullptr;
    std::int64_t result = -1;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
      ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db_);
      return result;
    }
    if (sqlite3_step(stmt) == SQLITE_ROW) result = sqlite3_column_int64(stmt, 0);
    sqlite3_finalize(stmt);
    return result;
  }

 private:
  sqlite3* db_ = nullptr;
};

}  // namespace ostrel_test
