/*
 * Starts a child process with its standard output and error on two pipes and collects what it
 * writes until it ends. The constructor spawns the child and keeps the read ends and a pidfd, so
 * that poll can watch output and exit together. ReadLine hands out lines while the child runs;
 * Wait gathers the rest, reaps the child and gives its result once. Both methods empty both pipes,
 * since a child blocks when a pipe is full. A child still running when Wait's time is up is
 * killed.
 */
#include "tests/common/ChildProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

extern char** environ;

namespace ostrel_test {

static_assert(kKillSignal == SIGKILL);

struct ChildProcess::State {
  pid_t pid = -1;
  int pidfd = -1;
  int out_fd = -1;
  int err_fd = -1;
  std::string out_buffer;  // stdout read but not yet handed out by ReadLine
  std::string err;
};

namespace {

using Clock = std::chrono::steady_clock;

// Not below zero, as poll would take a negative number for no time limit at all.
int RemainingMs(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

// Reads what is available from the non-blocking *fd into *to; closes it
// and sets -1 at its end. Returns whether it read anything.
bool Drain(int* fd, std::string* to) {
  char buffer[4096];
  const ssize_t n = ::read(*fd, buffer, sizeof buffer);
  if (n > 0) {
    to->append(buffer, static_cast<size_t>(n));
    return true;
  }
  // An interrupted read or an empty pipe leaves the descriptor open; end of file and other errors
  // close it. Callers tell the two apart by *fd.
  if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
    ::close(*fd);
    *fd = -1;
  }
  return false;
}

void CloseIfOpen(int* fd) {
  if (*fd >= 0) ::close(*fd);
  *fd = -1;
}

}  // namespace

ChildProcess::ChildProcess(const std::vector<std::string>& argv,
                           const std::vector<std::string>& env)
    : state_(std::make_unique<State>()) {
  State& s = *state_;
  int out_pipe[2];
  int err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) {
    throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
  }
  std::vector<std::string> environment;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    const std::string name = entry.substr(0, entry.find('='));
    bool replaced = false;
    // Names are compared whole, up to the '=': an extra "A=2" drops an inherited "A=1" but not
    // "AB=1".
    for (const auto& extra : env) replaced |= extra.substr(0, extra.find('=')) == name;
    if (!replaced) environment.push_back(entry);
  }
  environment.insert(environment.end(), env.begin(), env.end());
  std::vector<char*> args;
  args.reserve(argv.size());
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char*> envp;
  envp.reserve(environment.size());
  for (const auto& e : environment) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], STDERR_FILENO);
  // The error comes back as the return value, not in errno. The program is taken as a path,
  // without a search of PATH.
  const int rc = posix_spawn(&s.pid, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  // Only the read ends are kept: with a write end still open here the pipes would never report
  // their end.
  s.out_fd = out_pipe[0];
  s.err_fd = err_pipe[0];
  ::fcntl(s.out_fd, F_SETFL, O_NONBLOCK);
  ::fcntl(s.err_fd, F_SETFL, O_NONBLOCK);
  if (rc != 0) {
    ::close(s.out_fd);
    ::close(s.err_fd);
    throw std::runtime_error(std::string("posix_spawn ") + argv[0] + ": " + std::strerror(rc));
  }
  s.pidfd = static_cast<int>(::syscall(SYS_pidfd_open, s.pid, 0));
  if (s.pidfd < 0) throw std::runtime_error(std::string("pidfd_open: ") + std::strerror(errno));
}

ChildProcess::~ChildProcess() {
  // With no time given, a child still running is killed at once; either way it is reaped, so no
  // zombie is left.
  if (state_->pid > 0) Wait(std::chrono::milliseconds(0));
}

bool ChildProcess::ReadLine(std::string* line, std::chrono::milliseconds timeout) {
  State& s = *state_;
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    const auto newline = s.out_buffer.find('\n');
    if (newline != std::string::npos) {
      *line = s.out_buffer.substr(0, newline);
      s.out_buffer.erase(0, newline + 1);
      return true;
    }
    // Looked at only after the buffer, so lines read before the end are still handed out. A last
    // line without a newline gives false and is left for Wait.
    if (s.out_fd < 0) return false;
    pollfd fds[2] = {{s.out_fd, POLLIN, 0}, {s.err_fd, POLLIN, 0}};
    const int ready = ::poll(fds, s.err_fd >= 0 ? 2 : 1, RemainingMs(deadline));
    if (ready == 0) return false;
    if (ready < 0 && errno != EINTR) return false;
    // Any event counts, not just POLLIN: a hang-up without data has to reach Drain too, which
    // closes the descriptor; otherwise poll would keep returning at once.
    if (fds[0].revents != 0) Drain(&s.out_fd, &s.out_buffer);
    if (s.err_fd >= 0 && fds[1].revents != 0) Drain(&s.err_fd, &s.err);
  }
}

void ChildProcess::Kill(int signal) {
  if (state_->pid > 0) ::kill(state_->pid, signal);
}

ProcessResult ChildProcess::Wait(std::chrono::milliseconds timeout) {
  State& s = *state_;
  ProcessResult result;
  if (s.pid <= 0) return result;
  const auto deadline = Clock::now() + timeout;
  bool exited = false;
  while (!exited) {
    pollfd fds[3];
    nfds_t count = 0;
    fds[count++] = {s.pidfd, POLLIN, 0};
    if (s.out_fd >= 0) fds[count++] = {s.out_fd, POLLIN, 0};
    if (s.err_fd >= 0) fds[count++] = {s.err_fd, POLLIN, 0};
    const int ready = ::poll(fds, count, RemainingMs(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) {
      result.timed_out = true;
      ::kill(s.pid, SIGKILL);
      break;
    }
    for (nfds_t i = 1; i < count; ++i) {
      if (fds[i].revents == 0) continue;
      if (fds[i].fd == s.out_fd)
        Drain(&s.out_fd, &s.out_buffer);
      else
        Drain(&s.err_fd, &s.err);
    }
    // The child has ended once its pidfd is readable and its pipes are
    // drained (a grandchild could hold them open: stop at the exit then).
    const bool ended = (fds[0].revents & POLLIN) != 0;
    // ready == 1 means that only the pidfd had an event, so the pipes held nothing to read even if
    // someone keeps them open. With 10000 bytes left in a pipe, the rounds read 4096, 4096 and
    // 1808 before a fourth read finds the end.
    exited = ended && ((s.out_fd < 0 && s.err_fd < 0) || ready == 1);
  }
  int status = 0;
  while (::waitpid(s.pid, &status, 0) < 0 && errno == EINTR) {
  }
  // Whatever is still buffered in the pipes.
  while (s.out_fd >= 0 && Drain(&s.out_fd, &s.out_buffer)) {
  }
  while (s.err_fd >= 0 && Drain(&s.err_fd, &s.err)) {
  }
  CloseIfOpen(&s.out_fd);
  CloseIfOpen(&s.err_fd);
  ::close(s.pidfd);
  s.pidfd = -1;
  // Turns a second Wait, a later Kill and the destructor into no-ops, so no signal can reach a
  // process that was given the same pid.
  s.pid = -1;
  result.exited = WIFEXITED(status);
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  result.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  result.out = std::move(s.out_buffer);
  result.err = std::move(s.err);
  return result;
}

ProcessResult RunProcess(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                         std::chrono::milliseconds timeout) {
  ChildProcess child(argv, env);
  return child.Wait(timeout);
}

}  // namespace ostrel_test
