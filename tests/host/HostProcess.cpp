/*
 * Runs a child program with its standard output on a pipe and its standard error in a log file,
 * and collects the output as lines. Start forks, waits for the listening line and takes the port
 * from it. Later waits and drains go through the same ReadLines, which keeps a cut line in
 * pending_ between calls, while lines_ keeps what earlier calls read. pid_ and outFd_ are -1 when
 * there is nothing to signal, reap or read.
 */
#include "tests/host/HostProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

extern char** environ;

namespace ostrel_test {

namespace {
constexpr char kListening[] = "listening on http://";
}

HostProcess::~HostProcess() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
  if (outFd_ >= 0) close(outFd_);
}

bool HostProcess::Start(const std::string& executable, const std::vector<std::string>& arguments,
                        const std::vector<std::string>& environment, const std::string& logFile,
                        std::chrono::milliseconds timeout) {
  int pipeFds[2];
  if (pipe2(pipeFds, O_CLOEXEC) != 0) return false;

  std::vector<std::string> argvText{executable};
  argvText.insert(argvText.end(), arguments.begin(), arguments.end());
  std::vector<std::string> envText;
  for (char** entry = environ; *entry != nullptr; ++entry) envText.emplace_back(*entry);
  envText.insert(envText.end(), environment.begin(), environment.end());
  std::vector<char*> argv;
  argv.reserve(argvText.size());
  // The pointers lead into argvText and envText, so neither may change before execve. Building
  // them before fork keeps allocation out of the child.
  for (std::string& text : argvText) argv.push_back(text.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  envp.reserve(envText.size());
  for (std::string& text : envText) envp.push_back(text.data());
  envp.push_back(nullptr);

  const pid_t child = fork();
  if (child < 0) {
    close(pipeFds[0]);
    close(pipeFds[1]);
    return false;
  }
  if (child == 0) {
    // Only async-signal-safe calls from here on.
    const int log = open(logFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (log >= 0) dup2(log, STDERR_FILENO);
    // dup2 leaves close-on-exec off the copy, so standard output survives execve.
    dup2(pipeFds[1], STDOUT_FILENO);
    sigset_t none;
    sigemptyset(&none);
    // The signal mask passes through execve; clearing it lets the host receive signals the test
    // had blocked.
    sigprocmask(SIG_SETMASK, &none, nullptr);
    execve(executable.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  // While the parent held a write end, the end of the output would never show.
  close(pipeFds[1]);
  pid_ = child;
  outFd_ = pipeFds[0];
  ReadLines(std::chrono::steady_clock::now() + timeout, kListening);
  for (const std::string& line : lines_) {
    if (line.rfind(kListening, 0) == 0) {
      // The last colon is the one before the port, so a line ending in :8080 gives 8080, whatever
      // colons the address has.
      const size_t colon = line.rfind(':');
      port_ = std::atoi(line.c_str() + colon + 1);
    }
  }
  return port_ > 0;
}

bool HostProcess::ReadLines(std::chrono::steady_clock::time_point deadline,
                            const std::string& until) {
  while (outFd_ >= 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd fd{outFd_, POLLIN, 0};
    const int ready = poll(&fd, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    char buffer[4096];
    const ssize_t got = read(outFd_, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      close(outFd_);
      outFd_ = -1;
      // Text without a final newline still becomes a line, but does not count as a match.
      if (!pending_.empty()) lines_.push_back(pending_);
      pending_.clear();
      return false;
    }
    pending_.append(buffer, static_cast<size_t>(got));
    bool found = false;
    // Every complete line of the chunk is stored even after a match, so none is left waiting in
    // pending_.
    for (size_t end; (end = pending_.find('\n')) != std::string::npos;) {
      lines_.push_back(pending_.substr(0, end));
      if (!until.empty() && lines_.back().rfind(until, 0) == 0) found = true;
      pending_.erase(0, end + 1);
    }
    if (found) return true;
  }
  return false;
}

bool HostProcess::WaitForLine(const std::string& prefix, std::chrono::milliseconds timeout) {
  return ReadLines(std::chrono::steady_clock::now() + timeout, prefix);
}

bool HostProcess::HasLine(const std::string& prefix) const {
  for (const std::string& line : lines_) {
    if (line.rfind(prefix, 0) == 0) return true;
  }
  return false;
}

// Without the check, kill with -1 would signal every process the test is allowed to signal.
bool HostProcess::Signal(int signal) const { return pid_ > 0 && kill(pid_, signal) == 0; }

int HostProcess::WaitForExit(std::chrono::milliseconds timeout) {
  if (pid_ <= 0) return -1;
  // A pidfd becomes readable when the process ends, so the wait needs no
  // polling loop.
  const int pidFd = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
  if (pidFd >= 0) {
    pollfd fd{pidFd, POLLIN, 0};
    int ready;
    do {
      ready = poll(&fd, 1, static_cast<int>(timeout.count()));
    } while (ready < 0 && errno == EINTR);
    close(pidFd);
    if (ready == 0) return -1;
  }
  int status = 0;
  if (waitpid(pid_, &status, pidFd >= 0 ? 0 : WNOHANG) != pid_) return -1;
  // Once reaped, the number may go to another process, so the destructor and Signal must not use
  // it again.
  pid_ = -1;
  return status;
}

void HostProcess::DrainOutput(std::chrono::milliseconds timeout) {
  ReadLines(std::chrono::steady_clock::now() + timeout, "");
}

}  // namespace ostrel_test
