// Runs a program as a child process with its output captured, for the
// multi-process and CLI tests. Every wait is bounded; a child still running
// when its object is destroyed is killed and reaped. One implementation per
// platform (posix/ChildProcess.cpp, win32/ChildProcess.cpp).
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace ostrel_test {

// The signal number that ends a process at once (SIGKILL on Linux), for
// Kill on every platform.
constexpr int kKillSignal = 9;

struct ProcessResult {
  bool exited = false;  // exited normally (else killed by a signal or timed out)
  int exit_code = -1;   // when exited
  int signal = 0;       // the signal that ended it, if any
  bool timed_out = false;
  std::string out;
  std::string err;
};

class ChildProcess {
 public:
  // Starts argv[0] with the given arguments; `env` entries ("NAME=value")
  // are added to (or replace) the current environment.
  ChildProcess(const std::vector<std::string>& argv, const std::vector<std::string>& env = {});
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Reads one line of the child's standard output (without "\n"); false at
  // end of output or when `timeout` passed.
  bool ReadLine(std::string* line, std::chrono::milliseconds timeout);
  // Sends `signal` to the child. Windows has no signals: there the child is
  // ended at once (TerminateProcess) whatever the number, and its result
  // then reports `signal` as the signal that ended it.
  void Kill(int signal);
  // Collects the rest of the output and the exit status, for at most
  // `timeout`; a child still running then is killed (timed_out is set).
  ProcessResult Wait(std::chrono::milliseconds timeout = std::chrono::seconds(60));

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Starts, waits and returns the result.
ProcessResult RunProcess(const std::vector<std::string>& argv,
                         const std::vector<std::string>& env = {},
                         std::chrono::milliseconds timeout = std::chrono::seconds(60));

}  // namespace ostrel_test
