// RatManager: revocation of resource access tokens.
//
// A revoked token is recorded in the settings store (see DevKeyReader.h for
// where it lives) as the SHA-256 digest of its bytes; the token itself is
// never stored and never logged (log lines give its length). Revocations
// survive a restart and are seen by every process using the same store.
//
// A request path asks IsRatRevokedCached, which answers from memory: the
// set of stored digests, kept current as that method says.
//
// Logs under "common\RatManager". Any thread may call; the instance is
// process-wide. Its only state beyond the store is that in-memory set.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <ostrel/OstrelExport.h>

namespace Corvane::Ostrel::Common {

class OSTREL_COMMON_EXPORT RatManager {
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

  // Whether `token` is revoked, answered from an in-memory set of the
  // stored digests, for a caller on a request path: no store access unless
  // a refresh is due, and no hashing while the set is empty. The set
  // follows the store:
  //   - a revocation stored by this process's DeleteRat is in the set when
  //     DeleteRat returns;
  //   - one stored by another process is seen at the latest by a call made
  //     kRefreshInterval after it committed: at most that often, the one
  //     caller that finds a refresh due asks the store whether another
  //     connection committed since (its data version, usually answered from
  //     shared memory without a statement), and reads the digests again
  //     only then. Callers that find a refresh running answer from the set.
  //     A refresh waits at most kRefreshBusyTimeout for the database.
  //   - when the store cannot be read, the set last read stays in force,
  //     with one ERROR line until a read succeeds again (then one INFO).
  // The set holds what the store holds, no more. An empty token is not
  // revoked here (there is nothing to refuse); IsRatRevoked is the exact,
  // fail-closed answer.
  bool IsRatRevokedCached(std::string_view token);
  static constexpr std::chrono::milliseconds kRefreshInterval{250};
  static constexpr std::chrono::milliseconds kRefreshBusyTimeout{50};

  // Number of stored revocations: true with *count set, false on failure.
  bool RevokedCount(std::uint64_t* count);

  RatManager(const RatManager&) = delete;
  RatManager& operator=(const RatManager&) = delete;

 private:
  RatManager() = default;
};

}  // namespace Corvane::Ostrel::Common
