/*
 * The loopback sample: a simple capability library written against
 * <ostrel/CapabilityLibrary.h> only.
 *
 * Capabilities:
 *   loopback/echo             200 with the request body and its Content-Type
 *   loopback/reverse          200 with the request body reversed
 *   loopback/status?code=N    answers status N (the plugin manager sends
 *                             statuses it does not allow as 400)
 *   loopback/secure           200 "access granted"; token-protected: the
 *                             dispatcher first sends a token request to
 *                             loopback/auth, and only a request carrying
 *                             "Authorization: Bearer <token>" passes
 *   loopback/wamp             WAMP echo: every message is sent back on its
 *                             session
 *
 * The token is LOOPBACK_TOKEN from the environment when set and not empty at
 * Initialize, else the build-time default LOOPBACK_DEFAULT_TOKEN; at most
 * 1016 bytes, or Initialize fails.
 *
 * The library keeps no state that requests change: ProcessRequest and
 * AuthenticateToken may run on several threads at once.
 */
/* The feature-test macro is the documented way to ask for POSIX. */
/* NOLINTNEXTLINE(bugprone-reserved-identifier) */
#define _POSIX_C_SOURCE 200809L

#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <ostrel/CapabilityLibrary.h>

#ifndef LOOPBACK_DEFAULT_TOKEN
#define LOOPBACK_DEFAULT_TOKEN "loopback-demo-token"
#endif

/* The Authorization value is read into a buffer of this size, so a token
 * can be at most that minus "Bearer " and the NUL. */
enum { kAuthorizationSize = 1024, kMaxTokenLength = kAuthorizationSize - 8 };

/* Written in Initialize, before the first request can arrive; read-only
 * afterwards, also after Finalize, which runs before the listener threads
 * are joined. The token is a static buffer for that reason: nothing to free
 * while an AuthenticateToken may still read it. Empty until Initialize. */
static uint64_t g_handle;
static CapabilityCallbacks g_callbacks;
static char g_token[kMaxTokenLength + 1];

static const char* const kCapabilities[] = {"loopback/echo",   "loopback/reverse",
                                            "loopback/status", "loopback/secure",
                                            "loopback/auth",   "loopback/wamp"};

/* A block of `length` bytes for the plugin manager, which gives it back
 * through FreeMem. */
static char* NewBlock(const void* bytes, size_t length) {
  char* block = malloc(length == 0 ? 1 : length);
  if (block != NULL && length != 0) memcpy(block, bytes, length);
  return block;
}

static void SetText(char** block, uint32_t* length, const char* text, size_t textLength) {
  *block = NewBlock(text, textLength);
  *length = *block == NULL ? 0 : (uint32_t)textLength;
}

/* The value of header `name` (case-insensitive) in a block of "Name: value"
 * lines, copied into `value` with its NUL. Returns whether it was found and
 * fits: a value cut short could otherwise pass for a shorter one. */
static bool FindHeader(const char* headers, const char* name, char* value, size_t size) {
  size_t nameLength = strlen(name);
  const char* line = headers;
  while (line != NULL && *line != '\0') {
    const char* end = strpbrk(line, "\r\n");
    size_t lineLength = end == NULL ? strlen(line) : (size_t)(end - line);
    if (lineLength > nameLength && line[nameLength] == ':' &&
        strncasecmp(line, name, nameLength) == 0) {
      const char* v = line + nameLength + 1;
      const char* vEnd = line + lineLength;
      while (v < vEnd && isspace((unsigned char)*v)) ++v;
      while (vEnd > v && isspace((unsigned char)vEnd[-1])) --vEnd;
      size_t n = (size_t)(vEnd - v);
      if (n >= size) return false;
      memcpy(value, v, n);
      value[n] = '\0';
      return true;
    }
    if (end == NULL) break;
    line = end + strspn(end, "\r\n");
  }
  return false;
}

/* The capability part of a URI: "/loopback/echo?x=1" -> "loopback/echo". */
static size_t PathOf(const char* uri, const char** path) {
  while (*uri == '/') ++uri;
  *path = uri;
  return strcspn(uri, "?#");
}

static bool PathIs(const char* path, size_t length, const char* name) {
  return length == strlen(name) && strncmp(path, name, length) == 0;
}

/* The integer value of query parameter `code`, or -1. */
static long QueryCode(const char* uri) {
  const char* query = strchr(uri, '?');
  while (query != NULL) {
    ++query;
    if (strncmp(query, "code=", 5) == 0) {
      char* end;
      long code = strtol(query + 5, &end, 10);
      return (end == query + 5 || code < 0 || code > 65535) ? -1 : code;
    }
    query = strchr(query, '&');
  }
  return -1;
}

OSTREL_CAPABILITY_EXPORT bool Initialize(uint64_t handle, const CapabilityCallbacks* callbacks) {
  size_t i;
  size_t tokenLength;
  const char* token = getenv("LOOPBACK_TOKEN");
  if (token == NULL || *token == '\0') token = LOOPBACK_DEFAULT_TOKEN;
  tokenLength = strlen(token);
  if (tokenLength > kMaxTokenLength) return false; /* it could never match */
  memcpy(g_token, token, tokenLength + 1);

  g_handle = handle;
  g_callbacks = *callbacks; /* the table is valid only during this call */

  for (i = 0; i < sizeof kCapabilities / sizeof kCapabilities[0]; ++i) {
    if (!g_callbacks.RegisterCapability(g_handle, kCapabilities[i])) return false;
  }
  g_callbacks.RegisterAuthenticationPath(g_handle, "loopback/secure", "loopback/auth");
  g_callbacks.SetThreadPoolSize(g_handle, 4);
  return true;
}

OSTREL_CAPABILITY_EXPORT void Finalize(void) {
  /* No threads of its own to stop; the registrations end with the host. */
}

OSTREL_CAPABILITY_EXPORT void ProcessRequest(const char* method, const char* uri,
                                             const char* headers, uint32_t bodyLength,
                                             const void* body, uint16_t* status,
                                             uint32_t* responseHeadersLength,
                                             char** responseHeaders, uint32_t* responseBodyLength,
                                             char** responseBody) {
  const char* path;
  size_t pathLength = PathOf(uri, &path);
  char contentType[256];
  char line[320];
  (void)method;

  if (PathIs(path, pathLength, "loopback/echo") || PathIs(path, pathLength, "loopback/reverse")) {
    *status = 200;
    *responseBody = NewBlock(body, bodyLength);
    if (*responseBody == NULL) {
      *status = 500;
      return;
    }
    *responseBodyLength = bodyLength;
    if (PathIs(path, pathLength, "loopback/reverse")) {
      char* b = *responseBody;
      uint32_t i;
      for (i = 0; i < bodyLength / 2; ++i) {
        char c = b[i];
        b[i] = b[bodyLength - 1 - i];
        b[bodyLength - 1 - i] = c;
      }
    }
    if (FindHeader(headers, "Content-Type", contentType, sizeof contentType)) {
      int n = snprintf(line, sizeof line, "Content-Type: %s\r\n", contentType);
      SetText(responseHeaders, responseHeadersLength, line, (size_t)n);
    }
    return;
  }

  if (PathIs(path, pathLength, "loopback/status")) {
    long code = QueryCode(uri);
    int n;
    if (code < 0) {
      *status = 400;
      n = snprintf(line, sizeof line, "give the status as ?code=N\n");
    } else {
      *status = (uint16_t)code;
      n = snprintf(line, sizeof line, "status %ld requested\n", code);
    }
    SetText(responseBody, responseBodyLength, line, (size_t)n);
    SetText(responseHeaders, responseHeadersLength, "Content-Type: text/plain\r\n", 26);
    return;
  }

  if (PathIs(path, pathLength, "loopback/secure")) {
    *status = 200;
    SetText(responseBody, responseBodyLength, "access granted\n", 15);
    SetText(responseHeaders, responseHeadersLength, "Content-Type: text/plain\r\n", 26);
    return;
  }

  *status = 404;
  SetText(responseBody, responseBodyLength, "no such loopback path\n", 22);
}

OSTREL_CAPABILITY_EXPORT void FreeMem(void* block) { free(block); }

OSTREL_CAPABILITY_EXPORT void AuthenticateToken(const char* method, const char* uri,
                                                const char* headers, uint32_t bodyLength,
                                                const void* body, uint16_t* status,
                                                uint32_t* responseHeadersLength,
                                                char** responseHeaders,
                                                uint32_t* responseBodyLength, char** responseBody) {
  char authorization[kAuthorizationSize];
  bool granted = false;
  (void)method;
  (void)uri;
  (void)bodyLength;
  (void)body;
  (void)responseHeadersLength;
  (void)responseHeaders;

  if (g_token[0] != '\0' &&
      FindHeader(headers, "Authorization", authorization, sizeof authorization) &&
      strncmp(authorization, "Bearer ", 7) == 0) {
    /* Compare every byte, so the time taken does not tell how much matched. */
    const char* given = authorization + 7;
    size_t givenLength = strlen(given);
    size_t tokenLength = strlen(g_token);
    unsigned char difference = givenLength != tokenLength;
    size_t i;
    for (i = 0; i < givenLength; ++i) {
      difference |= (unsigned char)(given[i] ^ g_token[i % (tokenLength == 0 ? 1 : tokenLength)]);
    }
    granted = difference == 0;
  }
  if (granted) {
    *status = 200;
  } else {
    *status = 403;
    SetText(responseBody, responseBodyLength, "missing or wrong token\n", 23);
  }
}

OSTREL_CAPABILITY_EXPORT void WampMessageReceive(uint64_t sessionId, uint32_t length,
                                                 const void* data) {
  /* Runs without any lock held by the plugin manager, so sending back from
   * here is allowed. */
  g_callbacks.SendWampMessage(g_handle, sessionId, length, data);
}

OSTREL_CAPABILITY_EXPORT void WampConnectionInitialize(uint64_t sessionId, bool modeNotOne,
                                                       uint64_t openValue) {
  (void)sessionId;
  (void)modeNotOne;
  (void)openValue;
}

OSTREL_CAPABILITY_EXPORT void WampConnectionFinalize(uint64_t sessionId, const char* text,
                                                     const char* reason) {
  (void)sessionId;
  (void)text;
  (void)reason;
}
