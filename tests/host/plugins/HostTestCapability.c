/*
 * A simple capability library for the host's end-to-end tests.
 *
 *   hosttest/slow?ms=N   blocks for N milliseconds (at most 60000), then
 *                        answers 200 "slow done"
 *   hosttest/inflight    200 with the number of hosttest/slow requests
 *                        currently blocked, as decimal text
 *   hosttest/count       200 "counted"; a name the activity monitor tracks
 *   hosttest/listeners   200 with the number of distinct listener threads
 *                        that have served this library so far
 *   hosttest/wamp        WAMP echo: every message goes back on its session;
 *                        the message "unregister" first unregisters this
 *                        name, so the capability is gone for the next one
 *   hosttest/wampstate   200 "opens=N closes=N mode=M reason=TEXT": the
 *                        sessions opened and closed so far, the last
 *                        open's modeNotOne and the last close's reason
 *
 * It asks for eight listener threads, so requests to the other capabilities
 * are served while slow ones block. The extra listeners connect one by one
 * after start-up, and until they have, requests queue at the first one;
 * tests that need parallel service wait until hosttest/listeners says 8.
 */
/* The feature-test macro is the documented way to ask for POSIX. */
/* NOLINTNEXTLINE(bugprone-reserved-identifier) */
#define _POSIX_C_SOURCE 200809L

#include <pthread.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <ostrel/CapabilityLibrary.h>

static atomic_int g_inflight;

static uint64_t g_handle;
static CapabilityCallbacks g_callbacks;

static pthread_mutex_t g_wampLock = PTHREAD_MUTEX_INITIALIZER;
static int g_wampOpens;         // guarded by g_wampLock
static int g_wampCloses;        // guarded by g_wampLock
static int g_wampMode;          // guarded by g_wampLock
static char g_wampReason[128];  // guarded by g_wampLock

enum { kListeners = 8 };
static pthread_mutex_t g_servedLock = PTHREAD_MUTEX_INITIALIZER;
static pthread_t g_served[kListeners];
static int g_servedCount;  // guarded by g_servedLock

// Records the calling listener thread; returns how many distinct ones have
// served so far.
static int NoteServingThread(void) {
  pthread_mutex_lock(&g_servedLock);
  const pthread_t self = pthread_self();
  int known = 0;
  for (int i = 0; i < g_servedCount && !known; ++i) known = pthread_equal(g_served[i], self);
  if (!known && g_servedCount < kListeners) g_served[g_servedCount++] = self;
  const int count = g_servedCount;
  pthread_mutex_unlock(&g_servedLock);
  return count;
}

static void Answer(const char* text, uint16_t* status, uint32_t* length, char** body) {
  size_t size = strlen(text);
  *body = malloc(size == 0 ? 1 : size);
  if (*body == NULL) {
    *status = 500;
    return;
  }
  memcpy(*body, text, size);
  *length = (uint32_t)size;
  *status = 200;
}

static long QueryMilliseconds(const char* uri) {
  const char* query = strchr(uri, '?');
  const char* ms = query == NULL ? NULL : strstr(query, "ms=");
  if (ms == NULL) return 0;
  long value = strtol(ms + 3, NULL, 10);
  if (value < 0) return 0;
  return value > 60000 ? 60000 : value;
}

static int Names(const char* uri, const char* name) {
  const char* path = uri[0] == '/' ? uri + 1 : uri;
  size_t length = strlen(name);
  return strncmp(path, name, length) == 0 &&
         (path[length] == '\0' || path[length] == '?' || path[length] == '/');
}

OSTREL_CAPABILITY_EXPORT bool Initialize(uint64_t handle, const CapabilityCallbacks* callbacks) {
  static const char* const kNames[] = {"hosttest/slow",  "hosttest/inflight",
                                       "hosttest/count", "hosttest/listeners",
                                       "hosttest/wamp",  "hosttest/wampstate"};
  g_handle = handle;
  g_callbacks = *callbacks;  // the table is valid only during this call
  bool ok = true;
  for (size_t i = 0; i < sizeof kNames / sizeof kNames[0]; ++i) {
    ok = callbacks->RegisterCapability(handle, kNames[i]) && ok;
  }
  callbacks->SetThreadPoolSize(handle, kListeners);
  return ok;
}

OSTREL_CAPABILITY_EXPORT void Finalize(void) {}

OSTREL_CAPABILITY_EXPORT void ProcessRequest(const char* method, const char* uri,
                                             const char* headers, uint32_t bodyLength,
                                             const void* body, uint16_t* status,
                                             uint32_t* responseHeadersLength,
                                             char** responseHeaders, uint32_t* responseBodyLength,
                                             char** responseBody) {
  (void)method;
  (void)headers;
  (void)bodyLength;
  (void)body;
  (void)responseHeadersLength;
  (void)responseHeaders;
  const int listeners = NoteServingThread();
  if (Names(uri, "hosttest/slow")) {
    long ms = QueryMilliseconds(uri);
    atomic_fetch_add(&g_inflight, 1);
    struct timespec wait = {ms / 1000, (ms % 1000) * 1000000L};
    while (nanosleep(&wait, &wait) != 0) {
    }
    atomic_fetch_sub(&g_inflight, 1);
    Answer("slow done", status, responseBodyLength, responseBody);
  } else if (Names(uri, "hosttest/inflight")) {
    char text[32];
    snprintf(text, sizeof text, "%d", atomic_load(&g_inflight));
    Answer(text, status, responseBodyLength, responseBody);
  } else if (Names(uri, "hosttest/count")) {
    Answer("counted", status, responseBodyLength, responseBody);
  } else if (Names(uri, "hosttest/wampstate")) {
    char text[256];
    pthread_mutex_lock(&g_wampLock);
    snprintf(text, sizeof text, "opens=%d closes=%d mode=%d reason=%s", g_wampOpens, g_wampCloses,
             g_wampMode, g_wampReason);
    pthread_mutex_unlock(&g_wampLock);
    Answer(text, status, responseBodyLength, responseBody);
  } else if (Names(uri, "hosttest/listeners")) {
    char text[32];
    snprintf(text, sizeof text, "%d", listeners);
    Answer(text, status, responseBodyLength, responseBody);
  } else {
    *status = 404;
  }
}

OSTREL_CAPABILITY_EXPORT void FreeMem(void* block) { free(block); }

/* No name of this library registers an authentication path, so no token
 * request reaches it; the export is what WAMP support requires. */
OSTREL_CAPABILITY_EXPORT void AuthenticateToken(const char* method, const char* uri,
                                                const char* headers, uint32_t bodyLength,
                                                const void* body, uint16_t* status,
                                                uint32_t* responseHeadersLength,
                                                char** responseHeaders,
                                                uint32_t* responseBodyLength, char** responseBody) {
  (void)method;
  (void)uri;
  (void)headers;
  (void)bodyLength;
  (void)body;
  (void)responseHeadersLength;
  (void)responseHeaders;
  (void)responseBodyLength;
  (void)responseBody;
  *status = 403;
}

OSTREL_CAPABILITY_EXPORT void WampMessageReceive(uint64_t sessionId, uint32_t length,
                                                 const void* data) {
  if (length == 10 && memcmp(data, "unregister", 10) == 0) {
    g_callbacks.UnregisterCapability(g_handle, "hosttest/wamp");
  }
  g_callbacks.SendWampMessage(g_handle, sessionId, length, data);
}

OSTREL_CAPABILITY_EXPORT void WampConnectionInitialize(uint64_t sessionId, bool modeNotOne,
                                                       uint64_t openValue) {
  (void)sessionId;
  (void)openValue;
  pthread_mutex_lock(&g_wampLock);
  ++g_wampOpens;
  g_wampMode = modeNotOne ? 1 : 0;
  pthread_mutex_unlock(&g_wampLock);
}

OSTREL_CAPABILITY_EXPORT void WampConnectionFinalize(uint64_t sessionId, const char* text,
                                                     const char* reason) {
  (void)sessionId;
  (void)text;
  pthread_mutex_lock(&g_wampLock);
  ++g_wampCloses;
  snprintf(g_wampReason, sizeof g_wampReason, "%s", reason);
  pthread_mutex_unlock(&g_wampLock);
}
