// Readiness on Windows is the service's status: running once the host
// serves, stop pending once it stops. A reload has no state of its own
// there (the service keeps running). Outside a service nothing listens.
#include "host/service/Readiness.h"

#include "host/service/win32/ServiceStatus.h"

namespace Corvane::Ostrel::Host {

namespace {
// Long enough for the ordered stop of every servicer and plugin; each
// further report advances the checkpoint.
constexpr DWORD kStopWaitHintMs = 30000;
}  // namespace

void NotifyReady() { ReportServiceStatus(SERVICE_RUNNING, 0); }

void NotifyReloading() {}

void NotifyStopping() { ReportServiceStatus(SERVICE_STOP_PENDING, kStopWaitHintMs); }

}  // namespace Corvane::Ostrel::Host
