// Stop requests are SIGINT and SIGTERM, blocked in every thread and taken
// by sigwait on the main thread.
#include "samples/servicer/SamplePlatform.h"

#include <signal.h>

namespace Sample {
namespace {

sigset_t StopSignals() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  return signals;
}

}  // namespace

bool PrepareStopRequests() {
  const sigset_t signals = StopSignals();
  return pthread_sigmask(SIG_BLOCK, &signals, nullptr) == 0;
}

int WaitForStopRequest() {
  const sigset_t signals = StopSignals();
  int signal = 0;
  return sigwait(&signals, &signal) == 0 ? signal : -1;
}

bool UtcTime(std::time_t seconds, std::tm* calendar) {
  return gmtime_r(&seconds, calendar) != nullptr;
}

}  // namespace Sample
