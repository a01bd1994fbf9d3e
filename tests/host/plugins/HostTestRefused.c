/*
 * Simple capability libraries that the host must refuse, one per build
 * flag:
 *   HOSTTEST_FAILING_INITIALIZE  every export present; Initialize registers
 *                                "refused/started" and then answers false
 *   HOSTTEST_NO_PROCESS_REQUEST  no ProcessRequest export, so neither form
 *                                of plugin binds
 */
#include <stdlib.h>

#include <ostrel/CapabilityLibrary.h>

OSTREL_CAPABILITY_EXPORT bool Initialize(uint64_t handle, const CapabilityCallbacks* callbacks) {
  callbacks->RegisterCapability(handle, "refused/started");
  return false;
}

OSTREL_CAPABILITY_EXPORT void Finalize(void) {}

#ifndef HOSTTEST_NO_PROCESS_REQUEST
OSTREL_CAPABILITY_EXPORT void ProcessRequest(const char* method, const char* uri,
                                             const char* headers, uint32_t bodyLength,
                                             const void* body, uint16_t* status,
                                             uint32_t* responseHeadersLength,
                                             char** responseHeaders, uint32_t* responseBodyLength,
                                             char** responseBody) {
  (void)method;
  (void)uri;
  (void)headers;
  (void)bodyLength;
  (void)body;
  (void)responseHeadersLength;
  (void)responseHeaders;
  (void)responseBodyLength;
  (void)responseBody;
  *status = 500;
}
#endif

OSTREL_CAPABILITY_EXPORT void FreeMem(void* block) { free(block); }
