/*
 * The interface of a simple capability library, for plugin authors.
 *
 * A simple capability library is a shared library that exports the plain,
 * unmangled C functions declared below. The plugin manager loads it (only
 * after its signature has been verified), wraps it in a dispatcher endpoint,
 * and calls these functions to serve the requests that the host's message
 * dispatcher routes to the library's capabilities. The library talks back
 * through the table of callbacks it receives in Initialize.
 *
 * Usable from C (C11 or later) and C++. Include it as <ostrel/CapabilityLibrary.h>
 * from an installed tree. Mark each export with OSTREL_CAPABILITY_EXPORT, or
 * build the library with default symbol visibility.
 *
 * Exports, looked up by these exact names:
 *   Initialize, Finalize, ProcessRequest, FreeMem        required
 *   AuthenticateToken                                    optional (token requests)
 *   WampMessageReceive, WampConnectionInitialize,
 *   WampConnectionFinalize                               optional, all three together,
 *                                                        and only with AuthenticateToken
 * A library without one of the four required exports is not loaded. Without
 * AuthenticateToken every token request is answered 404 and every WAMP
 * message is answered with a session close; with AuthenticateToken but not all
 * three WAMP exports, tokens are served and WAMP is still refused.
 *
 * Memory rules:
 *   - Every text handed to the library (method, uri, headers) is a NUL-terminated
 *     copy that is valid only during the call. `body` and WAMP `data` point into
 *     the received message, are NOT terminated, and are valid only during the
 *     call for exactly the given number of bytes.
 *   - The five outputs of ProcessRequest and AuthenticateToken are zeroed before
 *     the call. The library sets *status and may set each response block to
 *     memory of its own allocation with its length. A null block is an empty
 *     text. Blocks are copied by their length (a NUL inside is kept, none is
 *     needed at the end).
 *   - After copying, the plugin manager hands each non-null block back to the
 *     library's FreeMem: the body block first, then the headers block. The
 *     library must not free them itself, and must not return the same block
 *     for both outputs. FreeMem is never called with a null pointer.
 *   - A headers block must stay below 65536 bytes: longer headers cannot be
 *     framed and the request is answered 500.
 *   - Every text given to a callback is read during the call only.
 *
 * Status codes a request answer may carry: 200, 202, 204, 303, 400, 403, 404,
 * 500, 501. Any other value, 0 (no status set) included, is sent as 400. A
 * token answer is 200 when the library set 200, and 403 otherwise.
 *
 * Threads:
 *   - Initialize and Finalize run on the host's thread, once each, Initialize
 *     first. Initialize should register the library's capabilities (or start
 *     something that will); requests flow only after the first confirmed
 *     registration.
 *   - ProcessRequest, AuthenticateToken, FreeMem and WampMessageReceive run on
 *     the endpoint's listener threads: one at first, up to ten after
 *     SetThreadPoolSize, all of them concurrently. They must be thread-safe.
 *   - WampConnectionInitialize and WampConnectionFinalize run on listener
 *     threads while the plugin manager holds the lock of its WAMP sessions:
 *     they must NOT call SendWampMessage or CloseWampSession from inside
 *     (directly or by waiting for another thread that does), or they deadlock.
 *     Hand the work to another thread, or do it on the next WampMessageReceive.
 *   - The callbacks may be called from any thread of the library at any time
 *     between Initialize and the return of Finalize, and never after Finalize
 *     has returned. They are safe to call concurrently.
 *
 * Callbacks never raise an error into the library: a failure is reported as
 * false (0 for SetThreadPoolSize) and logged by the plugin manager. A handle
 * other than the one received in Initialize is refused the same way.
 */
#ifndef OSTREL_CAPABILITY_LIBRARY_H
#define OSTREL_CAPABILITY_LIBRARY_H

#include <stdint.h>

#ifndef __cplusplus
#include <stdbool.h>
#endif

#if defined(_WIN32)
#define OSTREL_CAPABILITY_EXPORT __declspec(dllexport)
#else
#define OSTREL_CAPABILITY_EXPORT __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/*
 * The callbacks a library may call, handed to its Initialize. `handle` is
 * always the handle the library received in Initialize. The table pointer is
 * valid only during Initialize: copy the table (or the pointers you need).
 * Seven 8-byte function pointers at byte offsets 0 to 48.
 */
typedef struct CapabilityCallbacks {
  /* Registers `capability` (a name like "loopback/echo") with the dispatcher
   * for this library. Waits up to 5 seconds for the dispatcher's answer;
   * true when it confirmed. */
  bool (*RegisterCapability)(uint64_t handle, const char* capability);
  /* Withdraws a registered capability; true when the dispatcher confirmed. */
  bool (*UnregisterCapability)(uint64_t handle, const char* capability);
  /* Grows the pool of listener threads to `threads` (at most 10; it never
   * shrinks) and returns the pool size afterwards, 0 on failure. */
  unsigned (*SetThreadPoolSize)(uint64_t handle, unsigned threads);
  /* Asks for a resource access token (NUL-terminated, at most 32767 bytes) to
   * be revoked; true when the request was sent. */
  bool (*RevokeRat)(uint64_t handle, const char* token);
  /* Tells the dispatcher that requests to `capability` are authenticated by
   * token requests to `authenticationAddress`; true when sent. */
  bool (*RegisterAuthenticationPath)(uint64_t handle, const char* capability,
                                     const char* authenticationAddress);
  /* Sends `length` bytes of WAMP data on an open session; false when the
   * session is not open (never opened, or closed by either side) or the
   * endpoint has stopped. */
  bool (*SendWampMessage)(uint64_t handle, uint64_t sessionId, unsigned length, const void* data);
  /* Forgets an open session (nothing is sent); false when it was not open.
   * The two texts are not used and may be null. */
  bool (*CloseWampSession)(uint64_t handle, uint64_t sessionId, const char* text1,
                           const char* text2);
} CapabilityCallbacks;

/* Signatures of the exports, as the plugin manager calls them. */
typedef bool (*CapabilityInitializeFn)(uint64_t handle, const CapabilityCallbacks* callbacks);
typedef void (*CapabilityFinalizeFn)(void);
/* ProcessRequest and AuthenticateToken share one signature. */
typedef void (*CapabilityRequestFn)(const char* method, const char* uri, const char* headers,
                                    uint32_t bodyLength, const void* body, uint16_t* status,
                                    uint32_t* responseHeadersLength, char** responseHeaders,
                                    uint32_t* responseBodyLength, char** responseBody);
typedef void (*CapabilityFreeMemFn)(void* block);
typedef void (*CapabilityWampMessageReceiveFn)(uint64_t sessionId, uint32_t length,
                                               const void* data);
typedef void (*CapabilityWampConnectionInitializeFn)(uint64_t sessionId, bool modeNotOne,
                                                     uint64_t openValue);
typedef void (*CapabilityWampConnectionFinalizeFn)(uint64_t sessionId, const char* text,
                                                   const char* reason);

/*
 * Declarations of the exports. Define those your library offers; the
 * optional ones may simply be left out.
 */

/* Called once after loading. `handle` identifies this library in every
 * callback (it is the address of this very function). Return true on
 * success; false is reported to the host as a failed start. */
OSTREL_CAPABILITY_EXPORT bool Initialize(uint64_t handle, const CapabilityCallbacks* callbacks);

/* Called once at stop, before the listener threads are joined. Stop the
 * library's own threads here: no callback may be made after it returns.
 * Requests already being served may still run in ProcessRequest,
 * AuthenticateToken, FreeMem and the WAMP exports during and just after
 * this call, so keep the state they read valid (do not free it here). */
OSTREL_CAPABILITY_EXPORT void Finalize(void);

/* Serves one request. `method` is "GET", "HEAD", "POST", "PUT", "DELETE",
 * "TRACE", "OPTIONS", "CONNECT", "PATCH" or "UNKNOWN"; `uri` is the normalised request URI (path
 * and query); `headers` the request's header lines. Set *status and the
 * response blocks (see the memory rules above). */
OSTREL_CAPABILITY_EXPORT void ProcessRequest(const char* method, const char* uri,
                                             const char* headers, uint32_t bodyLength,
                                             const void* body, uint16_t* status,
                                             uint32_t* responseHeadersLength,
                                             char** responseHeaders, uint32_t* responseBodyLength,
                                             char** responseBody);

/* Frees a block that ProcessRequest or AuthenticateToken returned. Never
 * called with null. */
OSTREL_CAPABILITY_EXPORT void FreeMem(void* block);

/* Optional. Checks the token of a request (usually in `headers`); set *status
 * to 200 to let the request through. Same parameters and memory rules as
 * ProcessRequest; `uri` is passed as received, not normalised. */
OSTREL_CAPABILITY_EXPORT void AuthenticateToken(const char* method, const char* uri,
                                                const char* headers, uint32_t bodyLength,
                                                const void* body, uint16_t* status,
                                                uint32_t* responseHeadersLength,
                                                char** responseHeaders,
                                                uint32_t* responseBodyLength, char** responseBody);

/* Optional, with the next two. A WAMP message arrived on a session. It is
 * delivered whether or not the session is open, but never before the
 * session's WampConnectionInitialize has returned (a message that overtook
 * its opening waits for it, at most half a second). */
OSTREL_CAPABILITY_EXPORT void WampMessageReceive(uint64_t sessionId, uint32_t length,
                                                 const void* data);

/* Optional. A session was opened; `modeNotOne` is true unless the open's mode
 * byte was 1. Also called again for a second open of the same id. Must not
 * call SendWampMessage or CloseWampSession (see Threads). */
OSTREL_CAPABILITY_EXPORT void WampConnectionInitialize(uint64_t sessionId, bool modeNotOne,
                                                       uint64_t openValue);

/* Optional. The dispatcher closed an open session. `text` is always empty;
 * `reason` is "Client Closed Connection", "Server Closed Connection" or
 * "Connection closed unexpectedly". Must not call SendWampMessage or
 * CloseWampSession (see Threads). */
OSTREL_CAPABILITY_EXPORT void WampConnectionFinalize(uint64_t sessionId, const char* text,
                                                     const char* reason);

#ifdef __cplusplus
} /* extern "C" */
#endif

#ifdef __cplusplus
static_assert(sizeof(bool) == 1, "bool must be one byte");
static_assert(sizeof(CapabilityCallbacks) == 56, "seven 8-byte pointers");
#else
_Static_assert(sizeof(bool) == 1, "bool must be one byte");
_Static_assert(sizeof(CapabilityCallbacks) == 56, "seven 8-byte pointers");
#endif

#endif /* OSTREL_CAPABILITY_LIBRARY_H */
