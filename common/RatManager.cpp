#include "RatManager.h"

#include <openssl/evp.h>

#include <array>
#include <chrono>

#include "OstrelLog.h"
#include "SettingsStore.h"

namespace Corvane::Ostrel::Common {
namespace {

constexpr char kLogSource[] = "common\\RatManager";

using Digest = std::array<unsigned char, 32>;

bool Sha256(const std::string& token, Digest* digest) {
  unsigned int size = 0;
  return EVP_Digest(token.data(), token.size(), digest->data(), &size, EVP_sha256(), nullptr) ==
             1 &&
         size == digest->size();
}

}  // namespace

std::shared_ptr<RatManager> RatManager::GetInstance() {
  // Never destroyed, so a holder at exit keeps a valid object.
  static auto* instance = new std::shared_ptr<RatManager>(new RatManager);
  return *instance;
}

bool RatManager::DeleteRat(const std::string& token) {
  if (token.empty()) {
    OSTREL_LOG(ERROR) << "Refused to revoke an empty token";
    return false;
  }
  Digest digest{};
  if (!Sha256(token, &digest)) {
    OSTREL_LOG(ERROR) << "Cannot hash a token of length " << token.size();
    return false;
  }
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  const bool ok = store::Transact(
      kLogSource, "record a token revocation", store::Access::kDurableWrite, [&](sqlite3* db) {
        store::Statement insert(db,
                                "INSERT INTO revoked_tokens (digest, revoked_at) VALUES (?1, ?2) "
                                "ON CONFLICT (digest) DO NOTHING");
        insert.BindBlob(1, digest.data(), digest.size()).Bind(2, std::int64_t{now}).Run();
      });
  if (ok) OSTREL_LOG(INFO) << "Revoked a token of length " << token.size();
  return ok;
}

bool RatManager::IsRatRevoked(const std::string& token) {
  if (token.empty()) return true;
  Digest digest{};
  if (!Sha256(token, &digest)) {
    OSTREL_LOG(ERROR) << "Cannot hash a token of length " << token.size();
    return true;
  }
  bool revoked = true;
  const bool ok = store::Transact(
      kLogSource, "look up a token revocation", store::Access::kRead, [&](sqlite3* db) {
        store::Statement select(db, "SELECT 1 FROM revoked_tokens WHERE digest = ?1");
        select.BindBlob(1, digest.data(), digest.size());
        revoked = select.Step();
      });
  return !ok || revoked;
}

bool RatManager::RevokedCount(std::uint64_t* count) {
  std::int64_t result = 0;
  const bool ok = store::Transact(kLogSource, "count the token revocations", store::Access::kRead,
                                  [&](sqlite3* db) {
                                    store::Statement select(db, "SELECT count(*) FROM revoked_tokens");
                                    if (select.Step()) result = select.Integer(0);
                                  });
  if (ok) *count = static_cast<std::uint64_t>(result);
  return ok;
}

}  // namespace Corvane::Ostrel::Common
