#include <ostrel/RatManager.h>

#include <openssl/evp.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <unordered_set>

#include <ostrel/OstrelLog.h>
#include <ostrel/ThreadAnnotations.h>
#include "common/SettingsStore.h"

namespace Corvane::Ostrel::Common {
namespace {

constexpr char kLogSource[] = "common\\RatManager";

using Digest = std::array<unsigned char, 32>;

// Fetched once: the implicit fetch of EVP_sha256() would search the
// provider tables at every call, under their lock. Never freed.
const EVP_MD* Sha256Method() {
  static const EVP_MD* method = [] {
    const EVP_MD* fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    return fetched != nullptr ? fetched : EVP_sha256();
  }();
  return method;
}

bool Sha256(std::string_view token, Digest* digest) {
  unsigned int size = 0;
  return EVP_Digest(token.data(), token.size(), digest->data(), &size, Sha256Method(), nullptr) ==
             1 &&
         size == digest->size();
}

struct DigestHash {
  std::size_t operator()(const Digest& digest) const {
    // The digest is uniformly distributed: its first bytes are a hash.
    std::size_t value;
    std::memcpy(&value, digest.data(), sizeof value);
    return value;
  }
};

using DigestSet = std::unordered_set<Digest, DigestHash>;

std::int64_t SteadyNowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The in-memory copy of the revoked digests behind IsRatRevokedCached.
//
// Lock order: refreshMutex (only ever try-locked, so nobody waits on it
// while SQLite waits), then setMutex (held only to look up, insert or swap,
// never across a store call).
class RevokedSet {
 public:
  bool Contains(std::string_view token) {
    Refresh();
    // Without the lock: most hosts have no revocations at all.
    if (size_.load(std::memory_order_acquire) == 0) return false;
    Digest digest{};
    if (!Sha256(token, &digest)) {
      // Unknown state: refused, as the exact lookup does.
      OSTREL_LOG(ERROR) << "Cannot hash a token of length " << token.size();
      return true;
    }
    Ostrel::ReaderLock lock(setMutex_);
    return digests_.count(digest) == 1;
  }

  // After this process stored `digest`: in force at once.
  void Add(const Digest& digest) {
    Ostrel::WriterLock lock(setMutex_);
    digests_.insert(digest);
    size_.store(digests_.size(), std::memory_order_release);
    localAdds_.fetch_add(1, std::memory_order_release);
  }

 private:
  void Refresh() {
    const std::int64_t now = SteadyNowNs();
    if (now < nextRefreshNs_.load(std::memory_order_relaxed)) return;
    if (!refreshMutex_.try_lock()) return;  // another caller is refreshing
    Ostrel::MutexLock refreshing(refreshMutex_, std::adopt_lock);
    if (now < nextRefreshNs_.load(std::memory_order_relaxed)) return;
    const std::string path = store::ResolvedPath();
    if (!session_) {
      session_ = std::make_unique<store::Session>(
          static_cast<int>(RatManager::kRefreshBusyTimeout.count()));
    }
    // Taken before the store is read: an Add() after this point may be
    // missing from what is read, and is carried over below.
    const std::uint64_t addsBefore = localAdds_.load(std::memory_order_acquire);
    store::Failure failure;
    const bool changed = session_->Changed(path, &failure);
    DigestSet fresh;
    bool read = false;
    if (failure.reason.empty() && (changed || !loaded_)) {
      read = session_->Transact(
          path, store::Access::kRead,
          [&](sqlite3* db) {
            store::Statement select(db, "SELECT digest FROM revoked_tokens");
            while (select.Step()) {
              const std::string bytes = select.Text(0);
              Digest digest{};
              if (bytes.size() != digest.size()) continue;  // the schema forbids it
              std::memcpy(digest.data(), bytes.data(), digest.size());
              fresh.insert(digest);
            }
          },
          &failure);
    }
    // Set after the store call, so that a busy database is asked again one
    // interval after the wait ended, not at once.
    nextRefreshNs_.store(SteadyNowNs() + std::chrono::duration_cast<std::chrono::nanoseconds>(
                                             RatManager::kRefreshInterval)
                                             .count(),
                         std::memory_order_relaxed);
    if (!failure.reason.empty()) {
      if (!failing_) {
        OSTREL_LOG(ERROR) << "Settings store " << path
                          << ": cannot read the token revocations: " << failure.reason << "; the "
                          << size_.load() << " read before stay in force";
      }
      failing_ = true;
      return;
    }
    if (failing_) {
      OSTREL_LOG(INFO) << "Settings store " << path << ": token revocations read again";
      failing_ = false;
    }
    if (!read) return;  // nothing changed
    loaded_ = true;
    Ostrel::WriterLock lock(setMutex_);
    if (localAdds_.load(std::memory_order_acquire) != addsBefore) {
      // This process stored revocations while the store was read: they are
      // in the store, so keeping them keeps the set the store's.
      for (const Digest& digest : digests_) fresh.insert(digest);
    }
    digests_.swap(fresh);
    size_.store(digests_.size(), std::memory_order_release);
  }

  std::atomic<std::int64_t> nextRefreshNs_{0};
  std::atomic<std::uint64_t> localAdds_{0};
  // digests_.size(), readable without the lock; written under setMutex_.
  std::atomic<std::size_t> size_{0};

  Ostrel::Mutex refreshMutex_ OSTREL_ACQUIRED_BEFORE(setMutex_);  // try-locked only
  std::unique_ptr<store::Session> session_ OSTREL_GUARDED_BY(refreshMutex_);
  bool loaded_ OSTREL_GUARDED_BY(refreshMutex_) = false;
  bool failing_ OSTREL_GUARDED_BY(refreshMutex_) = false;

  Ostrel::SharedMutex setMutex_;
  DigestSet digests_ OSTREL_GUARDED_BY(setMutex_);
};

// Never destroyed, like the instance: a request at exit still finds it.
RevokedSet& Revoked() {
  static auto* set = new RevokedSet;
  return *set;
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
  if (ok) {
    Revoked().Add(digest);
    OSTREL_LOG(INFO) << "Revoked a token of length " << token.size();
  }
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

bool RatManager::IsRatRevokedCached(std::string_view token) {
  if (token.empty()) return false;
  return Revoked().Contains(token);
}

bool RatManager::RevokedCount(std::uint64_t* count) {
  std::int64_t result = 0;
  const bool ok = store::Transact(
      kLogSource, "count the token revocations", store::Access::kRead, [&](sqlite3* db) {
        store::Statement select(db, "SELECT count(*) FROM revoked_tokens");
        if (select.Step()) result = select.Integer(0);
      });
  if (ok) *count = static_cast<std::uint64_t>(result);
  return ok;
}

}  // namespace Corvane::Ostrel::Common
