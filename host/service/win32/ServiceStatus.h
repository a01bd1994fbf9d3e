// Between the Windows backend's files: the status the host reports to the
// service control manager while it runs as a service, and the stop requests
// its controls turn into. Without a service (a console program) the reports
// do nothing.
//
// Any thread.
#pragma once

#include <windows.h>

namespace Corvane::Ostrel::Host {

// Reports `state` (SERVICE_START_PENDING, SERVICE_RUNNING, ...) with
// `waitHint` milliseconds for a pending state; a pending state reported
// again advances its checkpoint. `exitCode` is the host's exit code for
// SERVICE_STOPPED (0: no error). Does nothing outside a service.
void ReportServiceStatus(DWORD state, DWORD waitHint, int exitCode = 0);

// Queues a stop request for WaitForStopSignal (win32/StopSignal.cpp).
void QueueStopRequest(int signal);

}  // namespace Corvane::Ostrel::Host
