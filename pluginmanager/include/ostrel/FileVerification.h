// FileVerification: the two code-trust checks run on every plugin library
// and every servicer executable before it is used.
//
//  - IsLibraryTrusted: the file carries a signature that the trust provider
//    accepts (see CodeSignature.h: a signer whose signature over the content
//    verifies, whose chain reaches a trust anchor and which carries the
//    code-signing usage). Refusals log one ERROR line.
//  - IsCertificateTrusted: the file was signed by a certificate of the
//    trusted list anchored at the root the file's valid signer chains to.
//    Only certificates on the validated chains of signers whose signature
//    verified are compared, so a certificate merely carried in the
//    signature never matches.
//
// Both accept any path that the platform's file API opens, including the
// name of a descriptor or snapshot the caller holds open
// (LibraryBackend::Snapshot::CheckPath). Each reads the file anew;
// CheckLibraryAndCertificate runs both on one reading. Static operations:
// safe to call from any thread, provided the trusted list is not reloaded
// meanwhile (the trust anchors are kept parsed until their files change; see
// CodeSignature.h). Log source "FileVerification".
#pragma once

#include <string>

#include <ostrel/OstrelExport.h>

namespace Corvane::Ostrel::Common {
class TrustedCertificates;
}

namespace Corvane::Ostrel::PGM {

class OSTREL_EXPORT FileVerification {
 public:
  FileVerification() = delete;

  // `path` is narrowed (each unit reduced to its low byte) before it is
  // opened. `trustedCertificates` is not used and may be null. Never throws.
  static bool IsLibraryTrusted(const std::wstring& path,
                               Corvane::Ostrel::Common::TrustedCertificates* trustedCertificates);

  // `trustedCertificates` is the loaded list, not owned, not null. Throws
  // std::out_of_range("invalid map<K, T> key") when a record that matches a
  // gathered certificate names a root index absent from the list.
  static bool IsCertificateTrusted(
      const std::string& path, Corvane::Ostrel::Common::TrustedCertificates* trustedCertificates);

  // What CheckLibraryAndCertificate found: the first check that failed.
  enum class Verdict { kTrusted, kLibraryNotTrusted, kCertificateNotTrusted };

  // IsLibraryTrusted and then, when it holds, IsCertificateTrusted, both
  // decided on one reading of the file: one parse of its signature and one
  // hash of its content, with the same log lines as the two calls. A null
  // `trustedCertificates` trusts no signer (kCertificateNotTrusted once the
  // signature holds). Throws as IsCertificateTrusted does.
  static Verdict CheckLibraryAndCertificate(
      const std::string& path, Corvane::Ostrel::Common::TrustedCertificates* trustedCertificates);

  // Offered to hosts; always true.
  static bool ShouldVerifyFiles();

  // While one lives, the checks on the constructing thread write none of
  // their ERROR lines: for a caller that logs each distinct refusal once
  // itself (the servicer listener). Scopes nest.
  class OSTREL_EXPORT QuietScope {
   public:
    QuietScope();
    ~QuietScope();
    QuietScope(const QuietScope&) = delete;
    QuietScope& operator=(const QuietScope&) = delete;
  };
};

}  // namespace Corvane::Ostrel::PGM
