#include "pluginmanager/posix/SignatureReportCache.h"

#include <openssl/asn1.h>

#include <algorithm>
#include <deque>
#include <utility>

#include <ostrel/ThreadAnnotations.h>

namespace Corvane::Ostrel::PGM::trust {
namespace {

constexpr std::size_t kKeptReports = 8;

bool TimeOf(const ASN1_TIME* asn1, time_t* out) {
  std::tm tm{};
  if (asn1 == nullptr || ASN1_TIME_to_tm(asn1, &tm) != 1) return false;
  *out = timegm(&tm);
  return true;
}

class ReportCache {
 public:
  bool Find(const std::vector<std::uint8_t>& signature, std::uint64_t generation, time_t now,
            KeptReport* found) OSTREL_EXCLUDES(mutex_) {
    ::Ostrel::MutexLock lock(mutex_);
    for (const KeptReport& kept : kept_) {
      if (kept.anchorGeneration == generation && kept.validAfter < now && now < kept.validBefore &&
          kept.signature == signature) {
        *found = kept;
        return true;
      }
    }
    return false;
  }

  void Keep(KeptReport entry) OSTREL_EXCLUDES(mutex_) {
    ::Ostrel::MutexLock lock(mutex_);
    for (auto it = kept_.begin(); it != kept_.end(); ++it) {
      if (it->signature == entry.signature) {
        kept_.erase(it);
        break;
      }
    }
    kept_.push_front(std::move(entry));
    if (kept_.size() > kKeptReports) kept_.pop_back();
  }

 private:
  ::Ostrel::Mutex mutex_;
  std::deque<KeptReport> kept_ OSTREL_GUARDED_BY(mutex_);  // most recent first
};

// Never destroyed: OpenSSL may have cleaned up by the time static
// destructors run.
ReportCache& Reports() {
  static auto* cache = new ReportCache;
  return *cache;
}

}  // namespace

bool NarrowWindow(STACK_OF(X509) * certs, time_t now, time_t* after, time_t* before) {
  for (int i = 0; certs != nullptr && i < sk_X509_num(certs); ++i) {
    X509* cert = sk_X509_value(certs, i);
    for (const ASN1_TIME* bound : {X509_get0_notBefore(cert), X509_get0_notAfter(cert)}) {
      time_t t = 0;
      if (!TimeOf(bound, &t)) return false;
      // A certificate is valid from notBefore to notAfter inclusive, so the
      // verdict may change within the second of either: a boundary at `now`
      // closes the window.
      if (t < now) {
        *after = std::max(*after, t);
      } else {
        *before = std::min(*before, t);
      }
    }
  }
  return true;
}

bool FindKept(const std::vector<std::uint8_t>& signature, std::uint64_t generation, time_t now,
              KeptReport* found) {
  return Reports().Find(signature, generation, now, found);
}

void Keep(KeptReport entry) { Reports().Keep(std::move(entry)); }

}  // namespace Corvane::Ostrel::PGM::trust
