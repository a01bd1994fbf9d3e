#include "tests/common/StoreLockHolder.h"

#include <signal.h>
#include <sqlite3.h>

#include <iostream>
#include <string>

#include "tests/support/TempDir.h"

namespace ostrel_test {
namespace {

// argv[0]: the database; argv[1] "everyone" to block readers as well. Holds
// BEGIN EXCLUSIVE until SIGTERM arrives, then commits and exits 0.
OSTREL_TEST_CHILD(hold_store_lock) {
  if (argc < 1) return 2;
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  if (pthread_sigmask(SIG_BLOCK, &stop, nullptr) != 0) return 1;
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
  int signal = 0;
  sigwait(&stop, &signal);
  const bool committed = sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK;
  sqlite3_close_v2(db);
  return committed ? 0 : 1;
}

}  // namespace

StoreLockHolder::StoreLockHolder(const std::string& dbPath, std::chrono::milliseconds timeout,
                                 Blocks blocks)
    : child_({SelfExecutable(), "--ostrel-child=hold_store_lock", dbPath,
              blocks == Blocks::kEveryone ? "everyone" : "writers"}) {
  std::string line;
  locked_ = child_.ReadLine(&line, timeout) && line == "locked";
}

StoreLockHolder::~StoreLockHolder() {
  if (!released_) Release();
}

bool StoreLockHolder::Release() {
  released_ = true;
  child_.Kill(SIGTERM);
  const ProcessResult result = child_.Wait(std::chrono::seconds(30));
  return result.exited && result.exit_code == 0;
}

}  // namespace ostrel_test
