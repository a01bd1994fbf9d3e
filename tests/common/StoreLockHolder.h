// Another process holding the write lock of a settings database, as a
// backup or a report would: the child opens the database, runs
// BEGIN EXCLUSIVE and keeps the transaction open until Release. In WAL mode
// that stops writers only; kEveryone takes the file lock in exclusive
// locking mode, so that readers wait too (it can be had only while no other
// connection has the database open).
#pragma once

#include <chrono>
#include <string>

#include "tests/common/ChildProcess.h"

namespace ostrel_test {

class StoreLockHolder {
 public:
  enum class Blocks { kWriters, kEveryone };
  // Returns once the child holds the lock (Locked()) or failed to take it
  // within `timeout`.
  explicit StoreLockHolder(const std::string& dbPath,
                           std::chrono::milliseconds timeout = std::chrono::seconds(30),
                           Blocks blocks = Blocks::kWriters);
  ~StoreLockHolder();
  StoreLockHolder(const StoreLockHolder&) = delete;
  StoreLockHolder& operator=(const StoreLockHolder&) = delete;

  bool Locked() const { return locked_; }
  // Ends the transaction (commit of nothing) and waits for the child to
  // exit; true when it did so cleanly.
  bool Release();

 private:
  std::string releaseFile_;  // made by Release; the child then ends
  ChildProcess child_;
  bool locked_ = false;
  bool released_ = false;
};

}  // namespace ostrel_test
