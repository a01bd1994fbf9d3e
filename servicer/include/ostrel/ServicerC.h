/* The servicer library from C: a servicer with request handlers (and token
 * checks) for its capabilities, on top of the C++ API of Servicer.h. WAMP is
 * only in the C++ API.
 *
 *   static void echo(void* user, ostrel_request* request) {
 *     size_t n;
 *     const char* body = ostrel_request_body(request, &n);
 *     ostrel_request_answer(request, 200, "Content-Type: text/plain\r\n", body, n);
 *   }
 *   ostrel_servicer* s = ostrel_servicer_new(NULL);   // socket from the settings store
 *   ostrel_servicer_add_capability(s, "sample/echo", echo, NULL, NULL);
 *   ostrel_servicer_start(s);
 *
 * Threads: every function may be called from any thread, except that
 * ostrel_servicer_free must not be called from inside a handler (it waits
 * for the handlers still running). Handlers run on the servicer's handler
 * threads (as many as the processors it may run on, at most 16, unless
 * made with ostrel_servicer_new_with_threads), several at a time, never on the thread that reads
 * the connection; a request that finds them all busy and 256 waiting is answered 503. A handler may
 * keep the request and answer it later from any thread.
 *
 * The host: the path it publishes in $OSTREL_RUNTIME_DIR (default
 * /run/ostrel)/servicer-socket.path, else the settings store; the socket and
 * the process listening on it must belong to $OSTREL_HOST_ACCOUNT when set,
 * else to the owner of that file (Servicer.h, Options::hostAccount).
 *
 * Ownership: a request belongs to the handler from the call on and is freed
 * by exactly one ostrel_request_answer (which frees it also when sending
 * fails) or ostrel_request_drop (which answers 500). Texts returned by the
 * accessors live as long as the request. `user` is passed back unchanged and
 * must stay valid until ostrel_servicer_free has returned.
 *
 * Results: 0 success, -1 failure (the library logged why). */
#ifndef OSTREL_SERVICER_C_H
#define OSTREL_SERVICER_C_H

#include <stddef.h>
#include <stdint.h>

#include <ostrel/OstrelExport.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct ostrel_servicer ostrel_servicer;
typedef struct ostrel_request ostrel_request;

typedef void (*ostrel_request_fn)(void* user, ostrel_request* request);

/* socket_path NULL or "": the path the host published in the settings store.
 * NULL when the servicer cannot be made. */
OSTREL_SERVICER_EXPORT ostrel_servicer* ostrel_servicer_new(const char* socket_path);
/* The same with `handler_threads` threads running the handlers (0: the
 * default above). */
OSTREL_SERVICER_EXPORT ostrel_servicer* ostrel_servicer_new_with_threads(const char* socket_path,
                                                                         size_t handler_threads);
/* Stops the servicer and frees it; NULL is ignored. */
OSTREL_SERVICER_EXPORT void ostrel_servicer_free(ostrel_servicer* servicer);

/* on_token NULL: no token check. */
OSTREL_SERVICER_EXPORT int ostrel_servicer_add_capability(ostrel_servicer* servicer,
                                                          const char* name,
                                                          ostrel_request_fn on_request,
                                                          ostrel_request_fn on_token, void* user);
OSTREL_SERVICER_EXPORT int ostrel_servicer_remove_capability(ostrel_servicer* servicer,
                                                             const char* name);
OSTREL_SERVICER_EXPORT int ostrel_servicer_start(ostrel_servicer* servicer);
/* Waits up to timeout_ms until every capability is registered: 0 when they
 * are, -1 on time-out or when the host refused one. */
OSTREL_SERVICER_EXPORT int ostrel_servicer_wait_registered(ostrel_servicer* servicer,
                                                           int timeout_ms);
OSTREL_SERVICER_EXPORT int ostrel_servicer_revoke_token(ostrel_servicer* servicer,
                                                        const char* token, size_t length);

OSTREL_SERVICER_EXPORT const char* ostrel_request_capability(const ostrel_request* request);
OSTREL_SERVICER_EXPORT const char* ostrel_request_method(const ostrel_request* request);
OSTREL_SERVICER_EXPORT const char* ostrel_request_uri(const ostrel_request* request);
/* "Name: value\r\n" lines. */
OSTREL_SERVICER_EXPORT const char* ostrel_request_headers(const ostrel_request* request);
/* The first header of that name (case ignored), or NULL. */
OSTREL_SERVICER_EXPORT const char* ostrel_request_header(ostrel_request* request, const char* name);
/* The body and its length (it may hold NUL bytes; a NUL follows it). */
OSTREL_SERVICER_EXPORT const char* ostrel_request_body(const ostrel_request* request,
                                                       size_t* length);

/* Answers and frees the request. headers may be NULL; body may be NULL when
 * body_length is 0. For a token check, status 200 admits the request. */
OSTREL_SERVICER_EXPORT int ostrel_request_answer(ostrel_request* request, int status,
                                                 const char* headers, const char* body,
                                                 size_t body_length);
/* Frees the request unanswered; the host gets a 500. */
OSTREL_SERVICER_EXPORT void ostrel_request_drop(ostrel_request* request);

#ifdef __cplusplus
}
#endif

#endif /* OSTREL_SERVICER_C_H */
