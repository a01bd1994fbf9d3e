// The operator's stop requests on Windows: console control events.
//
// Windows delivers them by calling a handler on a thread it creates for
// each event. The handler only records the request and wakes
// WaitForStopSignal; the host stops on its own main thread, as on Linux.
// A request that arrives before anyone waits stays pending. The numbers
// returned are those of the C runtime's signals: SIGINT for Ctrl+C,
// SIGBREAK for Ctrl+Break, SIGTERM for the console being closed and the
// system shutting down, and for the service control manager's stop and
// shutdown controls (win32/ServiceManager.cpp queues them).
#include "host/service/StopSignal.h"

#include <windows.h>

#include <csignal>
#include <deque>
#include <mutex>

#include "host/service/win32/ServiceStatus.h"

namespace Corvane::Ostrel::Host {
namespace {

struct Requests {
  std::mutex mutex;
  std::deque<int> pending;  // guarded by mutex
  // Auto-reset; set after each request is queued.
  HANDLE arrived = ::CreateEventW(nullptr, FALSE, FALSE, nullptr);
};

// Never destroyed: a handler thread may still run while the process exits.
Requests& State() {
  static auto* requests = new Requests;
  return *requests;
}

}  // namespace

void QueueStopRequest(int signal) {
  Requests& state = State();
  {
    std::lock_guard<std::mutex> lock(state.mutex);
    state.pending.push_back(signal);
  }
  ::SetEvent(state.arrived);
}

namespace {

BOOL WINAPI OnConsoleControl(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
      QueueStopRequest(SIGINT);
      return TRUE;
    case CTRL_BREAK_EVENT:
      QueueStopRequest(SIGBREAK);
      return TRUE;
    case CTRL_CLOSE_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      QueueStopRequest(SIGTERM);
      // The system ends the process as soon as this handler returns (and
      // at the latest after its own time limit): keep it waiting, so the
      // host stops in order and leaves through main().
      ::Sleep(INFINITE);
      return TRUE;
    case CTRL_LOGOFF_EVENT:
      // A service sees every user's logoff: not a request to stop it.
      return TRUE;
    default:
      return FALSE;
  }
}

}  // namespace

// Windows has no reload request (SIGHUP's number, which no event gives).
int ReloadSignal() { return 1; }

bool BlockStopSignals() {
  if (State().arrived == nullptr) return false;
  return ::SetConsoleCtrlHandler(&OnConsoleControl, TRUE) != 0;
}

int WaitForStopSignal() {
  Requests& state = State();
  if (state.arrived == nullptr) return -1;
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(state.mutex);
      if (!state.pending.empty()) {
        const int signal = state.pending.front();
        state.pending.pop_front();
        return signal;
      }
    }
    if (::WaitForSingleObject(state.arrived, INFINITE) != WAIT_OBJECT_0) return -1;
  }
}

}  // namespace Corvane::Ostrel::Host
