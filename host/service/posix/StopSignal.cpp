/*
 * Takes SIGINT, SIGTERM and SIGHUP as values read from a signalfd, one per wait. BlockStopSignals
 * must come first: an unblocked signal takes its default action instead of reaching the
 * descriptor.
 */
#include "host/service/StopSignal.h"

#include <pthread.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>

#include <ostrel/GenericScopedHandle.h>

namespace Corvane::Ostrel::Host {

namespace {

sigset_t StopSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  return set;
}

}  // namespace

int ReloadSignal() { return SIGHUP; }

bool BlockStopSignals() {
  // A write to a closed peer then fails with EPIPE instead of ending the process.
  signal(SIGPIPE, SIG_IGN);
  const sigset_t set = StopSet();
  return pthread_sigmask(SIG_BLOCK, &set, nullptr) == 0;
}

int WaitForStopSignal() {
  const sigset_t set = StopSet();
  // A blocked signal sent before this call is still pending and is read at once.
  Common::ScopedDescriptor fd(signalfd(-1, &set, SFD_CLOEXEC));
  if (!fd.IsValid()) return -1;
  signalfd_siginfo info{};
  for (;;) {
    const ssize_t got = read(fd.Get(), &info, sizeof info);
    if (got == static_cast<ssize_t>(sizeof info)) return static_cast<int>(info.ssi_signo);
    if (got < 0 && errno == EINTR) continue;
    return -1;
  }
}

}  // namespace Corvane::Ostrel::Host
