// ErrorResponse: the JSON body of an error answer (docs/error-body.md).
//
//   {"error":{"reasonCode":2,"reason":"not found","requestId":7}}
//
// A plain value: construct it, take the body. Any thread.
#pragma once

#include <cstdint>
#include <string>

#include <ostrel/OstrelExport.h>

namespace Corvane::Ostrel {

class OSTREL_COMMON_EXPORT ErrorResponse {
 public:
  // Reason codes and their texts. A code outside this list gets
  // "unknown error" as its text, the code itself is kept.
  static constexpr int kBadRequest = 1;     // "bad request"
  static constexpr int kNotFound = 2;       // "not found"
  static constexpr int kForbidden = 3;      // "forbidden"
  static constexpr int kInternalError = 4;  // "internal error"
  static constexpr int kUnavailable = 5;    // "unavailable"

  ErrorResponse(int reasonCode, std::uint32_t requestId);

  // The body, compact JSON, UTF-8.
  std::string GetJsonBody() const;

  int ReasonCode() const { return reasonCode_; }
  std::uint32_t RequestId() const { return requestId_; }
  // The text for a reason code ("unknown error" for codes not listed).
  static const char* ReasonText(int reasonCode);

 private:
  int reasonCode_;
  std::uint32_t requestId_;
};

}  // namespace Corvane::Ostrel
