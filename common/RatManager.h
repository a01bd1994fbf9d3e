// RatManager: revocation of resource access tokens.
//
// A revoked token is recorded in the settings store (see DevKeyReader.h for
// where it lives) as the SHA-256 digest of its bytes; the token itself is
// never stored and never logged (log lines give its length). Revocations
// survive a restart and are seen by every process using the same store.
//
// Logs under "common\RatManager". Any thread may call; the instance is
// process-wide and has no state of its own beyond the store.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "OstrelExport.h"

namespace Corvane::Ostrel::Common {

class OSTREL_EXPORT RatManager {
 public:
  // The process-wide instance. Never empty in this implementation; callers
  // still check, as the contract allows an empty pointer.
  static std::shared_ptr<RatManager> GetInstance();

  // Revokes `token`. true once the revocation is stored (also when it was
  // revoked already); false for an empty token or when the store fails
  // (ERROR logged).
  bool DeleteRat(const std::string& token);

  // true when `token` was revoked. When the store cannot be read the answer
  // is true as well (fail closed: a token whose state is unknown is not
  // honoured), with an ERROR line. An empty token is never valid: true.
  bool IsRatRevoked(const std::string& token);

  // Number of stored revocations: true with *count set, false on failure.
  bool RevokedCount(std::uint64_t* count);

  RatManager(const RatManager&) = delete;
  RatManager& operator=(const RatManager&) = delete;

 private:
  RatManager() = default;
};

}  // namespace Corvane::Ostrel::Common
