// Stop requests are console control events. Windows calls the handler on a
// thread of its own for each event; the handler only wakes the main thread,
// which stops the servicer. For the console's close and the system's
// shutdown the handler then waits, because the system ends the process as
// soon as it returns: the servicer unregisters and leaves through main().
#include "samples/servicer/SamplePlatform.h"

#include <windows.h>

#include <atomic>
#include <csignal>

namespace Sample {
namespace {

// The C runtime's number of the last request: SIGINT for Ctrl+C, SIGBREAK
// for Ctrl+Break, SIGTERM for the console's close and the system's shutdown.
std::atomic<int> lastRequest{0};
// Manual-reset: once asked to stop, the servicer stays stopping.
HANDLE StopEvent() {
  static const HANDLE event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  return event;
}

BOOL WINAPI OnConsoleControl(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      lastRequest = event == CTRL_C_EVENT ? SIGINT : SIGBREAK;
      ::SetEvent(StopEvent());
      return TRUE;
    case CTRL_CLOSE_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      lastRequest = SIGTERM;
      ::SetEvent(StopEvent());
      ::Sleep(INFINITE);
      return TRUE;
    default:
      // A logoff of some user is no request to stop.
      return event == CTRL_LOGOFF_EVENT;
  }
}

}  // namespace

bool PrepareStopRequests() {
  return StopEvent() != nullptr && ::SetConsoleCtrlHandler(&OnConsoleControl, TRUE) != 0;
}

int WaitForStopRequest() {
  if (::WaitForSingleObject(StopEvent(), INFINITE) != WAIT_OBJECT_0) return -1;
  return lastRequest.load();
}

bool UtcTime(std::time_t seconds, std::tm* calendar) { return gmtime_s(calendar, &seconds) == 0; }

}  // namespace Sample
