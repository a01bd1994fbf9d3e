// The C API over Servicer: a request handed to C is a heap copy of the
// Request with its Responder, freed by the one answer or drop.
#include <ostrel/ServicerC.h>

#include <limits>
#include <list>
#include <memory>
#include <new>
#include <string>
#include <utility>

#include <ostrel/OstrelLog.h>
#include <ostrel/Servicer.h>

namespace {
constexpr char kLogSource[] = "servicer\\Servicer";
}  // namespace

using Corvane::Ostrel::Servicer::Capability;
using Corvane::Ostrel::Servicer::Request;
using Corvane::Ostrel::Servicer::Responder;
using Corvane::Ostrel::Servicer::Response;
using Corvane::Ostrel::Servicer::Servicer;

struct ostrel_servicer {
  explicit ostrel_servicer(Corvane::Ostrel::Servicer::Options options)
      : servicer(std::move(options)) {}
  Servicer servicer;
};

struct ostrel_request {
  Request request;
  Responder responder;
  // A list, because push_back leaves existing elements where they are; a vector could move short
  // strings on growth and leave pointers already handed to C dangling.
  std::list<std::string> headerValues;  // texts handed out by ostrel_request_header
};

namespace {

// A null function gives an empty handler, not one that calls null: as onRequest it makes adding
// the capability fail, as onTokenCheck it means the capability has no token check. `user` is
// passed on as it is and must stay valid while handlers can run.
Corvane::Ostrel::Servicer::RequestHandler Wrap(ostrel_request_fn fn, void* user) {
  if (fn == nullptr) return nullptr;
  return [fn, user](const Request& request, Responder responder) {
    auto* copy = new (std::nothrow) ostrel_request{request, std::move(responder), {}};
    if (copy == nullptr) return;  // the Responder's last copy answers 500
    // Ownership passes to the callback, which may free the request before returning or keep it and
    // answer later, so `copy` must not be touched after this call.
    fn(user, copy);
  };
}

}  // namespace

extern "C" {

ostrel_servicer* ostrel_servicer_new(const char* socket_path) {
  // Zero threads selects the default: the processors this process may use, at least 1 and at most
  // kMaxDefaultHandlerThreads.
  return ostrel_servicer_new_with_threads(socket_path, 0);
}

ostrel_servicer* ostrel_servicer_new_with_threads(const char* socket_path, size_t handler_threads) {
  Corvane::Ostrel::Servicer::Options options;
  if (socket_path != nullptr) options.socketPath = socket_path;
  options.handlerThreads = handler_threads;
  try {
    return new ostrel_servicer(options);
  } catch (const std::exception& error) {
    OSTREL_LOG(ERROR) << "Cannot make a servicer: " << error.what();
    return nullptr;
  }
}

// Stops the servicer first, waiting for the supervisor and for running handlers, so calling this
// from a handler would make a pool thread wait for itself. Null is allowed.
void ostrel_servicer_free(ostrel_servicer* servicer) { delete servicer; }

int ostrel_servicer_add_capability(ostrel_servicer* servicer, const char* name,
                                   ostrel_request_fn on_request, ostrel_request_fn on_token,
                                   void* user) {
  if (servicer == nullptr || name == nullptr) return -1;
  Capability capability;
  capability.name = name;
  capability.onRequest = Wrap(on_request, user);
  capability.onTokenCheck = Wrap(on_token, user);
  return servicer->servicer.AddCapability(std::move(capability)) ? 0 : -1;
}

int ostrel_servicer_remove_capability(ostrel_servicer* servicer, const char* name) {
  if (servicer == nullptr || name == nullptr) return -1;
  return servicer->servicer.RemoveCapability(name) ? 0 : -1;
}

int ostrel_servicer_start(ostrel_servicer* servicer) {
  if (servicer == nullptr) return -1;
  // A second start gives -1, because the supervisor thread of the first is still held.
  return servicer->servicer.Start() ? 0 : -1;
}

int ostrel_servicer_wait_registered(ostrel_servicer* servicer, int timeout_ms) {
  if (servicer == nullptr || timeout_ms < 0) return -1;
  // Gives 0 once all added capabilities are registered on a ready connection. A refusal by the
  // host ends the wait early with -1, the same result as a timeout.
  return servicer->servicer.WaitRegistered(std::chrono::milliseconds(timeout_ms)) ? 0 : -1;
}

int ostrel_servicer_revoke_token(ostrel_servicer* servicer, const char* token, size_t length) {
  if (servicer == nullptr || token == nullptr) return -1;
  // The explicit length keeps zero bytes inside the token. An empty or overlong token gives -1, as
  // does having no ready connection; 0 says the message was sent, not that the host acted on it.
  return servicer->servicer.RevokeToken(std::string(token, length)) ? 0 : -1;
}

// The text belongs to the request, as with the other getters below, and is valid until the request
// is answered or dropped.
const char* ostrel_request_capability(const ostrel_request* request) {
  return request == nullptr ? nullptr : request->request.capability.c_str();
}
const char* ostrel_request_method(const ostrel_request* request) {
  return request == nullptr ? nullptr : request->request.method.c_str();
}
const char* ostrel_request_uri(const ostrel_request* request) {
  return request == nullptr ? nullptr : request->request.uri.c_str();
}
const char* ostrel_request_headers(const ostrel_request* request) {
  return request == nullptr ? nullptr : request->request.headers.c_str();
}

const char* ostrel_request_header(ostrel_request* request, const char* name) {
  if (request == nullptr || name == nullptr) return nullptr;
  std::string value;
  // FindHeader tells a missing header from an empty one: the first gives null, the second an empty
  // string.
  if (!request->request.FindHeader(name, &value)) return nullptr;
  request->headerValues.push_back(std::move(value));
  return request->headerValues.back().c_str();
}

const char* ostrel_request_body(const ostrel_request* request, size_t* length) {
  if (request == nullptr) return nullptr;
  // The body may hold zero bytes, so C callers need this length; it does not count the terminator
  // that c_str() adds.
  if (length != nullptr) *length = request->request.body.size();
  return request->request.body.c_str();
}

int ostrel_request_answer(ostrel_request* request, int status, const char* headers,
                          const char* body, size_t body_length) {
  if (request == nullptr) return -1;
  // Owned from here on, so every later return frees the request: the pointer is dead after this
  // call even when the result is -1.
  std::unique_ptr<ostrel_request> owned(request);
  // The status must fit 16 bits: 65536 would become 0 in the cast below. A null body is accepted
  // only with length 0 and means an empty body.
  if (status < 0 || status > std::numeric_limits<uint16_t>::max() ||
      (body == nullptr && body_length != 0)) {
    OSTREL_LOG(ERROR) << "Invalid answer to request " << request->request.requestId
                      << "; answering 500";
    return -1;  // the Responder's last copy answers 500
  }
  Response response;
  response.status = static_cast<uint16_t>(status);
  if (headers != nullptr) response.headers = headers;
  if (body != nullptr) response.body.assign(body, body_length);
  // -1 can mean that the connection has ended or that a 500 went out instead. Either way the
  // request is gone and cannot be answered again.
  return owned->responder.Send(response) ? 0 : -1;
}

void ostrel_request_drop(ostrel_request* request) { delete request; }

}  // extern "C"
