// Shared state between the wrapper tests and the test capability libraries.
//
// The test libraries link this small shared library, and so does the test
// executable; the library is loaded once per process, so both sides see the
// same State. The test libraries record what the plugin manager handed them
// and what they were asked to free; the tests read it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include <ostrel/CapabilityLibrary.h>

// The probe library's own functions: exported by it, imported by the others
// (on Windows a DLL exports only what is marked, and its users import it).
#if defined(_WIN32)
#if defined(WRAPPER_PROBE_BUILDING)
#define WRAPPER_PROBE_API __declspec(dllexport)
#else
#define WRAPPER_PROBE_API __declspec(dllimport)
#endif
#else
#define WRAPPER_PROBE_API __attribute__((visibility("default")))
#endif

namespace wrapper_probe {

struct WampEvent {
  std::string kind;  // "open", "message", "close"
  uint64_t sessionId = 0;
  bool modeNotOne = false;  // open
  uint64_t openValue = 0;   // open
  std::string data;         // message: the data; close: the reason
  std::string text;         // close: the text
};

// An open value that makes the test library record the opening only after a
// pause, as a library doing real work there would; its "echo-if-open"
// messages are echoed only on sessions whose opening it has recorded.
constexpr uint64_t kSlowRecordingOpen = 0x510e;

struct State {
  std::mutex mutex;
  std::condition_variable changed;

  // Initialize
  uint64_t initializeHandle = 0;
  uint64_t initializeAddress = 0;  // the library's own Initialize export
  CapabilityCallbacks callbacks{};
  int initializeCalls = 0;
  int finalizeCalls = 0;

  // Requests
  int processRequestCalls = 0;
  int authenticateTokenCalls = 0;
  std::vector<std::string> methods;  // as ProcessRequest received them
  std::vector<std::string> freed;    // "body" / "headers" / "unknown", in FreeMem order
  int waiting = 0;                   // requests inside the "block" barrier

  std::vector<WampEvent> wamp;
};

WRAPPER_PROBE_API State& Probe();
// Clears the counts and records, keeping what Initialize received.
WRAPPER_PROBE_API void ResetRequests();

// Reads the state under its lock: Read([](State& s) { return s.freed; }).
template <typename Reader>
auto Read(Reader read) {
  State& state = Probe();
  std::lock_guard<std::mutex> lock(state.mutex);
  return read(state);
}

// What the library received in Initialize: the callback table and its handle.
inline CapabilityCallbacks Callbacks() {
  return Read([](State& s) { return s.callbacks; });
}
inline uint64_t Handle() {
  return Read([](State& s) { return s.initializeHandle; });
}

// Waits (bounded) until `done(state)` holds; returns whether it did.
template <typename Predicate>
bool WaitUntil(Predicate done, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  State& state = Probe();
  std::unique_lock<std::mutex> lock(state.mutex);
  return state.changed.wait_for(lock, timeout, [&] { return done(state); });
}

}  // namespace wrapper_probe
