#include "host/service/Readiness.h"

#include <systemd/sd-daemon.h>
#include <time.h>

#include <string>

namespace Corvane::Ostrel::Host {

void NotifyReady() { (void)sd_notify(0, "READY=1"); }

void NotifyReloading() {
  // The service manager matches the reload to its request by this clock.
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  const unsigned long long micros =
      static_cast<unsigned long long>(now.tv_sec) * 1000000ull + now.tv_nsec / 1000;
  const std::string state = "RELOADING=1\nMONOTONIC_USEC=" + std::to_string(micros);
  (void)sd_notify(0, state.c_str());
}

void NotifyStopping() { (void)sd_notify(0, "STOPPING=1"); }

}  // namespace Corvane::Ostrel::Host
