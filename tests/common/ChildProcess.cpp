/*
 * Starts a program with posix_spawn, its standard output and error tied to two non-blocking pipes,
 * and gathers both until the exit status is known. ReadLine and Wait share the same buffers: both
 * poll the pipes against a deadline and let Drain append what arrived, so a line handed out by
 * ReadLine is no longer part of the result of Wait. Wait also polls a pidfd for the exit, reaps
 * the child and resets the descriptors and pid_, after which Kill and a second Wait do nothing.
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
namespace {

using Clock = std::chrono::steady_clock;

// Clamped to 0 because poll takes a negative timeout as no limit at all.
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
  // Reading 0 bytes is the end of the pipe. EAGAIN only means that nothing is there now, and EINTR
  // that a signal came first, so the descriptor stays open for a later call.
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
                           const std::vector<std::string>& env) {
  int out_pipe[2];
  int err_pipe[2];
  // Close-on-exec keeps the original pipe ends out of the child; the copies made by dup2 lack that
  // flag and survive as its descriptors 1 and 2.
  if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) {
    throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
  }
  std::vector<std::string> environment;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    const std::string name = entry.substr(0, entry.find('='));
    bool replaced = false;
    // Names are compared whole, up to the '=': A=2 in env drops an inherited A=1 but leaves AB=1.
    for (const auto& extra : env) replaced |= extra.substr(0, extra.find('=')) == name;
    if (!replaced) environment.push_back(entry);
  }
  environment.insert(environment.end(), env.begin(), env.end());
  // The pointer arrays borrow the characters of argv and environment, so neither may change until
  // posix_spawn has returned.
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
  const int rc = posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), envp.data());
  // The parent's write ends have to be closed after the spawn: a pipe reports its end only once no
  // writer is left.
  posix_spawn_file_actions_destroy(&actions);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  out_fd_ = out_pipe[0];
  err_fd_ = err_pipe[0];
  ::fcntl(out_fd_, F_SETFL, O_NONBLOCK);
  ::fcntl(err_fd_, F_SETFL, O_NONBLOCK);
  // posix_spawn returns its error number instead of setting errno. The destructor does not run
  // when a constructor throws, so the read ends are closed here.
  if (rc != 0) {
    ::close(out_fd_);
    ::close(err_fd_);
    throw std::runtime_error(std::string("posix_spawn ") + argv[0] + ": " + std::strerror(rc));
  }
  pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
  if (pidfd_ < 0) throw std::runtime_error(std::string("pidfd_open: ") + std::strerror(errno));
}

ChildProcess::~ChildProcess() {
  // With no time allowed, a child still running is killed after the first poll and then reaped.
  if (pid_ > 0) Wait(std::chrono::milliseconds(0));
}

bool ChildProcess::ReadLine(std::string* line, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    const auto newline = out_buffer_.find('\n');
    if (newline != std::string::npos) {
      *line = out_buffer_.substr(0, newline);
      out_buffer_.erase(0, newline + 1);
      return true;
    }
    // An unfinished last line is not returned; it stays in out_buffer_ and comes out with the
    // result of Wait.
    if (out_fd_ < 0) return false;
    pollfd fds[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
    // Standard error is read here too, or a child that fills that pipe would block before printing
    // the awaited line.
    const int ready = ::poll(fds, err_fd_ >= 0 ? 2 : 1, RemainingMs(deadline));
    if (ready == 0) return false;
    if (ready < 0 && errno != EINTR) return false;
    if (fds[0].revents != 0) Drain(&out_fd_, &out_buffer_);
    if (err_fd_ >= 0 && fds[1].revents != 0) Drain(&err_fd_, &err_);
  }
}

void ChildProcess::Kill(int signal) {
  // After Wait pid_ is -1, and kill with -1 would signal every process the caller may signal.
  if (pid_ > 0) ::kill(pid_, signal);
}

ProcessResult ChildProcess::Wait(std::chrono::milliseconds timeout) {
  ProcessResult result;
  if (pid_ <= 0) return result;
  const auto deadline = Clock::now() + timeout;
  bool exited = false;
  while (!exited) {
    pollfd fds[3];
    nfds_t count = 0;
    fds[count++] = {pidfd_, POLLIN, 0};
    if (out_fd_ >= 0) fds[count++] = {out_fd_, POLLIN, 0};
    if (err_fd_ >= 0) fds[count++] = {err_fd_, POLLIN, 0};
    const int ready = ::poll(fds, count, RemainingMs(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) {
      result.timed_out = true;
      ::kill(pid_, SIGKILL);
      break;
    }
    for (nfds_t i = 1; i < count; ++i) {
      if (fds[i].revents == 0) continue;
      if (fds[i].fd == out_fd_)
        Drain(&out_fd_, &out_buffer_);
      else
        Drain(&err_fd_, &err_);
    }
    // The child has ended once its pidfd is readable and its pipes are
    // drained (a grandchild could hold them open: stop at the exit then).
    const bool ended = (fds[0].revents & POLLIN) != 0;
    // A count of 1 with the pidfd readable means that neither pipe had anything to report in this
    // round, so an open pipe no longer delays the end.
    exited = ended && ((out_fd_ < 0 && err_fd_ < 0) || ready == 1);
  }
  int status = 0;
  // Reaping comes before the last reads: the child can write nothing more by then, even when it
  // was killed at the deadline.
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  // Whatever is still buffered in the pipes.
  while (out_fd_ >= 0 && Drain(&out_fd_, &out_buffer_)) {
  }
  while (err_fd_ >= 0 && Drain(&err_fd_, &err_)) {
  }
  CloseIfOpen(&out_fd_);
  CloseIfOpen(&err_fd_);
  ::close(pidfd_);
  pidfd_ = -1;
  pid_ = -1;
  result.exited = WIFEXITED(status);
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  result.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  result.out = std::move(out_buffer_);
  result.err = std::move(err_);
  return result;
}

ProcessResult RunProcess(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                         std::chrono::milliseconds timeout) {
  ChildProcess child(argv, env);
  return child.Wait(timeout);
}

}  // namespace ostrel_test
