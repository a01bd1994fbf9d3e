// A running ostrel-host process for end-to-end tests and benchmarks.
//
// Start() launches the executable with the given arguments and extra
// environment, reads its standard output line by line and returns once the
// "listening on http://ADDRESS:PORT" line arrived (or the process ended, or
// the deadline passed). Standard error (the log) goes to a file. Every wait
// is bounded; the destructor kills a process that is still running.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace ostrel_test {

class HostProcess {
 public:
  HostProcess() = default;
  ~HostProcess();
  HostProcess(const HostProcess&) = delete;
  HostProcess& operator=(const HostProcess&) = delete;

  // Returns true when the host is listening; port() then gives its port.
  bool Start(const std::string& executable, const std::vector<std::string>& arguments,
             const std::vector<std::string>& environment, const std::string& logFile,
             std::chrono::milliseconds timeout = std::chrono::seconds(30));

  int port() const { return port_; }
  pid_t pid() const { return pid_; }
  // Every line the host wrote to standard output so far.
  const std::vector<std::string>& lines() const { return lines_; }
  // Whether some output line starts with `prefix`.
  bool HasLine(const std::string& prefix) const;

  // Reads output until a line starting with `prefix` arrives (only lines
  // read by this call count); false at the deadline or the end of output.
  bool WaitForLine(const std::string& prefix, std::chrono::milliseconds timeout);

  bool Signal(int signal) const;
  // Waits for the process to end; returns its wait status, or -1 if it was
  // still running at the deadline.
  int WaitForExit(std::chrono::milliseconds timeout);
  // Reads the remaining output lines (after the process ended).
  void DrainOutput(std::chrono::milliseconds timeout);

 private:
  bool ReadLines(std::chrono::steady_clock::time_point deadline, const std::string& until);

  pid_t pid_ = -1;
  int outFd_ = -1;
  int port_ = -1;
  std::string pending_;
  std::vector<std::string> lines_;
};

}  // namespace ostrel_test
