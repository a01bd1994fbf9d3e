// The answer that tells a requester its request failed: an HttpResponse or
// TokenAuthResponse (matching the request's type) with an error status and
// the JSON error body of ErrorResponse.h, carrying the request's id.
//
// Written once for the dispatcher (no endpoint, delivery time-out) and the
// wrapper of simple libraries (a failing library call). Stateless; any
// thread. Needs the common library (ErrorResponse).
#pragma once

#include <cstdint>
#include <string>
#include <zmq.hpp>

#include <ostrel/CmfMessages.h>
#include <ostrel/ErrorResponse.h>

namespace Corvane::Ostrel::Cmf {

// An error answer from `source` to `destination` for request `requestId`
// of type `requestType`: a TokenAuthResponse for a TokenAuthRequest, an
// HttpResponse for anything else. `headers` is copied as given. Throws the
// codec's texts for addresses or headers the frame cannot hold.
inline zmq::message_t MakeErrorAnswer(MessageType requestType, const std::string& source,
                                      const std::string& destination, uint32_t requestId,
                                      uint16_t status, int reasonCode,
                                      const std::string& headers = std::string()) {
  const std::string body = ErrorResponse(reasonCode, requestId).GetJsonBody();
  if (requestType == MessageType::TokenAuthRequest) {
    return MakeTokenAuthResponse(source, destination, requestId, status, headers, body);
  }
  return MakeHttpResponse(source, destination, requestId, status, headers, body);
}

// The error answer to `request` (an HttpRequest or TokenAuthRequest),
// addressed back to its sender from its destination. Throws the codec's
// texts for a request too short to hold those fields.
inline zmq::message_t MakeErrorAnswerTo(const zmq::message_t& request, uint16_t status,
                                        int reasonCode) {
  return MakeErrorAnswer(ReadType(request), ReadDestination(request), ReadSource(request),
                         ReadRequestId(request), status, reasonCode);
}

}  // namespace Corvane::Ostrel::Cmf
