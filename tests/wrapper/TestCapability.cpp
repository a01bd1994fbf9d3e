// A simple capability library for the wrapper tests, built in variants that
// differ in the exports they define (compile definitions TEST_HAS_*), and
// named by TEST_CAPABILITY, the capability it registers.
//
// What a request does depends on the last path segment of its URI:
//   status?code=N   status N, a body block and a headers block
//   null            status 200, no blocks at all
//   nulllength      status 200, null blocks with non-zero lengths
//   echo            200, body = method \n uri \n headers \n body (bytes kept)
//   bigheaders      200 with a headers block of 70000 bytes
//   block           200 once ten requests wait here together (bounded wait)
//   thread          200, body = an id of the calling (listener) thread
// A token request answers the status of its "?code=N". Every received call
// is recorded in the probe (WrapperProbe.h).
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include <ostrel/CapabilityLibrary.h>
#include "tests/wrapper/WrapperProbe.h"

namespace {

using wrapper_probe::Probe;

// Blocks carry a hidden tag byte in front, so FreeMem can tell which output
// it is given back.
char* NewBlock(char tag, const std::string& text) {
  char* raw = static_cast<char*>(std::malloc(text.size() + 1));
  raw[0] = tag;
  std::memcpy(raw + 1, text.data(), text.size());
  return raw + 1;
}

void SetBlock(char tag, const std::string& text, char** block, uint32_t* length) {
  *block = NewBlock(tag, text);
  *length = static_cast<uint32_t>(text.size());
}

std::string LastSegment(const std::string& uri) {
  size_t slash = uri.rfind('/');
  return slash == std::string::npos ? uri : uri.substr(slash + 1);
}

int QueryCode(const std::string& uri) {
  size_t at = uri.find("code=");
  return at == std::string::npos ? 0 : std::atoi(uri.c_str() + at + 5);
}

bool StartsWith(const std::string& text, const char* prefix) {
  return text.compare(0, std::strlen(prefix), prefix) == 0;
}

}  // namespace

extern "C" {

OSTREL_CAPABILITY_EXPORT bool Initialize(uint64_t handle, const CapabilityCallbacks* callbacks) {
  auto& state = Probe();
  {
    std::lock_guard<std::mutex> lock(state.mutex);
    state.initializeHandle = handle;
    state.initializeAddress = reinterpret_cast<uint64_t>(&Initialize);
    state.callbacks = *callbacks;
    ++state.initializeCalls;
  }
  state.changed.notify_all();
  // TEST_INITIALIZE_FAILS: registers, then reports a failed start.
  return callbacks->RegisterCapability(handle, TEST_CAPABILITY) && !TEST_INITIALIZE_FAILS;
}

OSTREL_CAPABILITY_EXPORT void Finalize(void) {
  auto& state = Probe();
  std::lock_guard<std::mutex> lock(state.mutex);
  ++state.finalizeCalls;
}

OSTREL_CAPABILITY_EXPORT void ProcessRequest(const char* method, const char* uri,
                                             const char* headers, uint32_t bodyLength,
                                             const void* body, uint16_t* status,
                                             uint32_t* responseHeadersLength,
                                             char** responseHeaders, uint32_t* responseBodyLength,
                                             char** responseBody) {
  auto& state = Probe();
  const std::string action = LastSegment(uri);
  {
    std::lock_guard<std::mutex> lock(state.mutex);
    ++state.processRequestCalls;
    state.methods.push_back(method);
  }
  state.changed.notify_all();

  if (StartsWith(action, "status")) {
    *status = static_cast<uint16_t>(QueryCode(uri));
    SetBlock('B', "status body", responseBody, responseBodyLength);
    SetBlock('H', "X-Test: status\r\n", responseHeaders, responseHeadersLength);
  } else if (action == "null") {
    *status = 200;
  } else if (action == "nulllength") {
    *status = 200;
    *responseBodyLength = 5;
    *responseHeadersLength = 7;
  } else if (action == "echo") {
    *status = 200;
    std::string text = std::string(method) + "\n" + uri + "\n" + headers + "\n" +
                       std::string(static_cast<const char*>(body), bodyLength);
    SetBlock('B', text, responseBody, responseBodyLength);
  } else if (action == "bigheaders") {
    *status = 200;
    SetBlock('H', std::string(70000, 'h'), responseHeaders, responseHeadersLength);
    SetBlock('B', "big", responseBody, responseBodyLength);
  } else if (action == "thread") {
    *status = 200;
    SetBlock('B', std::to_string(std::hash<std::thread::id>()(std::this_thread::get_id())),
             responseBody, responseBodyLength);
  } else if (action == "block") {
    std::unique_lock<std::mutex> lock(state.mutex);
    ++state.waiting;
    state.changed.notify_all();
    bool all =
        state.changed.wait_for(lock, std::chrono::seconds(20), [&] { return state.waiting >= 10; });
    *status = all ? 200 : 500;
  } else {
    *status = 404;
  }
}

#if TEST_HAS_FREEMEM
OSTREL_CAPABILITY_EXPORT void FreeMem(void* block) {
  char* raw = static_cast<char*>(block) - 1;
  auto& state = Probe();
  {
    std::lock_guard<std::mutex> lock(state.mutex);
    state.freed.push_back(raw[0] == 'B' ? "body" : raw[0] == 'H' ? "headers" : "unknown");
  }
  std::free(raw);
}
#elif defined(TEST_USES_DECOY)
// Takes the decoy's FreeMem, so that the library depends on the decoy: the
// Windows linker keeps a dependency only when something is taken from it.
void* TestDecoyFreeMem() { return reinterpret_cast<void*>(&FreeMem); }
#endif

#if TEST_HAS_AUTHENTICATE
OSTREL_CAPABILITY_EXPORT void AuthenticateToken(const char* method, const char* uri,
                                                const char* headers, uint32_t bodyLength,
                                                const void* body, uint16_t* status,
                                                uint32_t* responseHeadersLength,
                                                char** responseHeaders,
                                                uint32_t* responseBodyLength, char** responseBody) {
  auto& state = Probe();
  {
    std::lock_guard<std::mutex> lock(state.mutex);
    ++state.authenticateTokenCalls;
  }
  *status = static_cast<uint16_t>(QueryCode(uri));
  SetBlock('B',
           std::string("token ") + method + " " + uri + " " + headers + " " +
               std::string(static_cast<const char*>(body), bodyLength),
           responseBody, responseBodyLength);
  SetBlock('H', "X-Token: checked\r\n", responseHeaders, responseHeadersLength);
}
#endif

namespace {
void RecordWamp(wrapper_probe::WampEvent event) {
  auto& state = Probe();
  {
    std::lock_guard<std::mutex> lock(state.mutex);
    state.wamp.push_back(std::move(event));
  }
  state.changed.notify_all();
}
}  // namespace

#if TEST_HAS_WAMP_RECEIVE
OSTREL_CAPABILITY_EXPORT void WampMessageReceive(uint64_t sessionId, uint32_t length,
                                                 const void* data) {
  std::string text(static_cast<const char*>(data), length);
  wrapper_probe::WampEvent event;
  event.kind = "message";
  event.sessionId = sessionId;
  event.data = text;
  bool send = StartsWith(text, "echo");
  if (StartsWith(text, "echo-if-open")) {
    auto& state = Probe();
    std::lock_guard<std::mutex> lock(state.mutex);
    send = std::any_of(state.wamp.begin(), state.wamp.end(), [&](const auto& recorded) {
      return recorded.kind == "open" && recorded.sessionId == sessionId;
    });
    if (!send) event.text = "unopened";
  }
  if (send) {
    // Sending back from here is allowed: no lock of the wrapper is held.
    auto& state = Probe();
    CapabilityCallbacks callbacks;
    uint64_t handle;
    {
      std::lock_guard<std::mutex> lock(state.mutex);
      callbacks = state.callbacks;
      handle = state.initializeHandle;
    }
    event.text = callbacks.SendWampMessage(handle, sessionId, length, data) ? "sent" : "refused";
  }
  RecordWamp(std::move(event));
}
#endif

#if TEST_HAS_WAMP_INIT
OSTREL_CAPABILITY_EXPORT void WampConnectionInitialize(uint64_t sessionId, bool modeNotOne,
                                                       uint64_t openValue) {
  if (openValue == wrapper_probe::kSlowRecordingOpen) {
    // Stands for work the library does before the session is its own.
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  wrapper_probe::WampEvent event;
  event.kind = "open";
  event.sessionId = sessionId;
  event.modeNotOne = modeNotOne;
  event.openValue = openValue;
  RecordWamp(std::move(event));
}
#endif

#if TEST_HAS_WAMP_FINALIZE
OSTREL_CAPABILITY_EXPORT void WampConnectionFinalize(uint64_t sessionId, const char* text,
                                                     const char* reason) {
  wrapper_probe::WampEvent event;
  event.kind = "close";
  event.sessionId = sessionId;
  event.text = text;
  event.data = reason;
  RecordWamp(std::move(event));
}
#endif

}  // extern "C"
