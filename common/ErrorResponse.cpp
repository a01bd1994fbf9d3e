#include <ostrel/ErrorResponse.h>

#include <nlohmann/json.hpp>

namespace Corvane::Ostrel {

ErrorResponse::ErrorResponse(int reasonCode, std::uint32_t requestId)
    : reasonCode_(reasonCode), requestId_(requestId) {}

const char* ErrorResponse::ReasonText(int reasonCode) {
  switch (reasonCode) {
    case kBadRequest:
      return "bad request";
    case kNotFound:
      return "not found";
    case kForbidden:
      return "forbidden";
    case kInternalError:
      return "internal error";
    case kUnavailable:
      return "unavailable";
    default:
      return "unknown error";
  }
}

std::string ErrorResponse::GetJsonBody() const {
  // ordered_json keeps the documented member order.
  nlohmann::ordered_json body;
  // Indexing the null body creates the nested object, and the order of these assignments is the
  // member order in the output.
  body["error"]["reasonCode"] = reasonCode_;
  body["error"]["reason"] = ReasonText(reasonCode_);
  body["error"]["requestId"] = requestId_;
  return body.dump();
}

}  // namespace Corvane::Ostrel
