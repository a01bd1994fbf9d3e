#include "tests/common/StoreLockHolder.h"

#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>

#include "tests/support/TempDir.h"

namespace ostrel_test {
namespace {

// argv[0]: the database; argv[1] "everyone" to block readers as well;
// argv[2]: a file that the parent creates to release the lock. Holds
// BEGIN EXCLUSIVE until that file exists (for at most two minutes), then
// commits and exits 0. A file rather than a signal: Windows has none to
// send, and a child that sees it has only ever to look.
OSTREL_TEST_CHILD(hold_store_lock) {
  if (argc < 3) return 2;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(argv[0], &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) return 1;
  sqlite3_busy_timeout(db, 10000);
  const bool everyone = argc > 1 && std::string(argv[1]) == "everyone";
  if (everyone &&
      sqlite3_exec(db, "PRAGMA locking_mode = EXCLUSIVE", nullptr, nullptr, nullptr) != SQLITE_OK) {
    std::cerr << sqlite3_errmsg(db) << std::endl;
    return 1;
  }
  if (sqlite3_exec(db, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr) != SQLITE_OK) {
    std::cerr << sqlite3_errmsg(db) << std::endl;
    return 1;
  }
  std::cout << "locked" << std::endl;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  std::error_code ignored;
  while (!std::filesystem::exists(argv[2], ignored)) {
    if (std::chrono::steady_clock::now() > deadline) return 1;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const bool committed = sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK;
  sqlite3_close_v2(db);
  return committed ? 0 : 1;
}

}  // namespace

StoreLockHolder::StoreLockHolder(const std::string& dbPath, std::chrono::milliseconds timeout,
                                 Blocks blocks)
    : releaseFile_(dbPath + ".release"),
      child_({SelfExecutable(), "--ostrel-child=hold_store_lock", dbPath,
              blocks == Blocks::kEveryone ? "everyone" : "writers", releaseFile_}) {
  std::string line;
  locked_ = child_.ReadLine(&line, timeout) && line == "locked";
}

StoreLockHolder::~StoreLockHolder() {
  if (!released_) Release();
}

bool StoreLockHolder::Release() {
  released_ = true;
  std::ofstream(releaseFile_).flush();
  const ProcessResult result = child_.Wait(std::chrono::seconds(30));
  std::error_code ignored;
  std::filesystem::remove(releaseFile_, ignored);
  return result.exited && result.exit_code == 0;
}

}  // namespace ostrel_test
