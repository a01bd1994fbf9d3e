// A simple capability library for the Windows loading tests: it reports its
// Initialize and Finalize calls, with the number of instances the module
// holds after each, to OstrelTestPluginEvent in the test executable. It
// answers no request.
#include <windows.h>

#include <ostrel/CapabilityLibrary.h>

namespace {

using EventFunction = void (*)(const char* label, const char* event, const void* address,
                               const char* text, unsigned int value);

unsigned int g_instances = 0;  // the library's global state: Initialize to Finalize

void Report(const char* event, unsigned int value) {
  HMODULE program = ::GetModuleHandleW(nullptr);
  const auto report = reinterpret_cast<EventFunction>(
      reinterpret_cast<void*>(::GetProcAddress(program, "OstrelTestPluginEvent")));
  if (report != nullptr) report("simple", event, nullptr, "", value);
}

}  // namespace

extern "C" {

OSTREL_CAPABILITY_EXPORT bool Initialize(uint64_t /*handle*/,
                                         const CapabilityCallbacks* /*callbacks*/) {
  Report("initialize", ++g_instances);
  return true;
}

OSTREL_CAPABILITY_EXPORT void Finalize(void) { Report("finalize", --g_instances); }

OSTREL_CAPABILITY_EXPORT void ProcessRequest(const char* /*method*/, const char* /*uri*/,
                                             const char* /*headers*/, uint32_t /*bodyLength*/,
                                             const void* /*body*/, uint16_t* status,
                                             uint32_t* responseHeadersLength,
                                             char** responseHeaders, uint32_t* responseBodyLength,
                                             char** responseBody) {
  *status = 404;
  *responseHeadersLength = 0;
  *responseHeaders = nullptr;
  *responseBodyLength = 0;
  *responseBody = nullptr;
}

OSTREL_CAPABILITY_EXPORT void FreeMem(void* /*block*/) {}

}  // extern "C"
