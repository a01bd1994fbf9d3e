// Runs a program as a child process with its output captured, for the
// multi-process and CLI tests. Every wait is bounded; a child still running
// when its object is destroyed is killed and reaped.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace ostrel_test {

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
  void Kill(int signal);
  // Collects the rest of the output and the exit status, for at most
  // `timeout`; a child still running then is killed (timed_out is set).
  ProcessResult Wait(std::chrono::milliseconds timeout = std::chrono::seconds(60));

 private:
  pid_t pid_ = -1;
  int pidfd_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  std::string out_buffer_;  // stdout read but not yet handed out by ReadLine
  std::string err_;
};

// Starts, waits and returns the result.
ProcessResult RunProcess(const std::vector<std::string>& argv,
                         const std::vector<std::string>& env = {},
                         std::chrono::milliseconds timeout = std::chrono::seconds(60));

}  // namespace ostrel_test
