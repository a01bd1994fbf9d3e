#include <ostrel/FileVerification.h>

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <vector>

#include <ostrel/OstrelLog.h>
#include <ostrel/SharedLibraryHelper.h>
#include <ostrel/TrustedCertificates.h>
#include "pluginmanager/CodeSignature.h"

namespace Corvane::Ostrel::PGM {
namespace {

constexpr char kLogSource[] = "FileVerification";

// Open QuietScopes of this thread.
thread_local int tQuietScopes = 0;
// A refusal line, unless a QuietScope is open (written as an if-else so it
// stays one statement wherever it is used).
#define FILE_VERIFICATION_ERROR \
  if (tQuietScopes != 0) {      \
  } else                        \
    OSTREL_LOG(ERROR)

using Common::Bytes;
using Common::TrustedCertificateRecord;
using Common::TrustedRootRecords;

// The subject name and public key bits of one gathered certificate.
struct GatheredCertificate {
  Bytes subject;
  Bytes publicKey;
};

struct FileCertificates {
  Bytes rootThumbprint;  // root of the first signer chain that passed the policy
  std::vector<std::shared_ptr<GatheredCertificate>> certificates;
};

std::int32_t AsSigned(std::uint32_t value) { return static_cast<std::int32_t>(value); }

// The policy step: the chain must allow code signing; an expired
// certificate is tolerated (the chain was built with expiry tolerated).
// Writes the root's thumbprint into *thumbprint on success.
bool GetRootThumbprint(const SignerReport& signer, Bytes* thumbprint) {
  if (signer.rootThumbprint.empty()) {
    FILE_VERIFICATION_ERROR << "CertGetCertificateContextProperty Error. Could not get the size of "
                               "the thumbprint (hash) of the certificate. Error: "
                            << TrustResult::kNotFound;
    return false;
  }
  *thumbprint = signer.rootThumbprint;
  if (!signer.codeSigningUsage) {
    FILE_VERIFICATION_ERROR << "The Certificate Chain has an error. Error: "
                            << TrustResult::kWrongUsage;
    return false;
  }
  return true;
}

// Gathers, for each signer whose signature over the content verified and
// whose chain passed, the certificates of that chain (signer first). A
// signer that fails is logged and skipped: the signers of a CMS message are
// kept in encoding order, so none of them comes first by intent and one bad
// signer must not hide a good one.
void WalkSigners(const SignatureReport& report, FileCertificates* info) {
  for (const SignerReport& signer : report.signers) {
    if (!signer.certificateFound) {
      FILE_VERIFICATION_ERROR
          << "CertGetSubjectCertificateFromStore Error. Could not get context for "
             "the certificate. Error: "
          << AsSigned(TrustResult::kNotFound);
      continue;
    }
    if (!signer.signatureVerified) {
      FILE_VERIFICATION_ERROR << "The signer's signature does not verify over the file content.";
      continue;
    }
    if (signer.chainResult == TrustResult::kOutOfMemory) {
      FILE_VERIFICATION_ERROR << "The signer certificate chain could not be created.";
      continue;
    }
    if (!signer.chainBuilt) {
      FILE_VERIFICATION_ERROR
          << "CertGetCertificateChain Error. The Chain had an error while building.";
      continue;
    }
    Bytes thumbprint;
    if (!GetRootThumbprint(signer, &thumbprint)) continue;
    if (info->rootThumbprint.empty()) info->rootThumbprint = thumbprint;
    for (const CertificateSummary& cert : signer.chain) {
      info->certificates.push_back(
          std::make_shared<GatheredCertificate>(GatheredCertificate{cert.subject, cert.publicKey}));
    }
  }
}

FileCertificates GetFileCertificates(const SignatureReport& report) {
  FileCertificates info;
  if (!report.signatureFound) {
    std::uint32_t error =
        report.lastError == TrustResult::kNoSignature ? TrustResult::kNoMatch : report.lastError;
    FILE_VERIFICATION_ERROR
        << "CryptQueryObject Error. Could not get handle for the signed file. Error: "
        << AsSigned(error);
    return info;
  }
  WalkSigners(report, &info);
  return info;
}

bool MatchTrustedCertificate(const GatheredCertificate& cert, const Bytes& rootThumbprint,
                             const TrustedCertificateRecord& record,
                             const TrustedRootRecords& roots) {
  if (record.publicKey.empty() || record.subject.empty()) return false;
  if (cert.publicKey != record.publicKey) return false;
  if (cert.subject != record.subject) return false;
  auto root = roots.find(record.rootIndex);
  if (root == roots.end()) throw std::out_of_range("invalid map<K, T> key");
  return root->second.thumbprint == rootThumbprint;
}

// IsLibraryTrusted's decision on a report: logs the refusal.
bool LibraryTrusted(const SignatureReport& report) {
  if (report.result == TrustResult::kSuccess) return true;
  FILE_VERIFICATION_ERROR << TrustResultText(report.result, report.lastError);
  return false;
}

// IsCertificateTrusted's decision on a report.
bool CertificateTrusted(const SignatureReport& report,
                        Common::TrustedCertificates* trustedCertificates) {
  FileCertificates info = GetFileCertificates(report);
  const Common::TrustedCertificateRecords& records = trustedCertificates->GetTrustedCertificates();
  const TrustedRootRecords& roots = trustedCertificates->GetTrustedRoots();
  bool matched = false;
  // Every pair is compared, without an early exit, so a malformed record is
  // found whatever the order.
  for (const auto& cert : info.certificates) {
    for (const auto& record : records) {
      if (MatchTrustedCertificate(*cert, info.rootThumbprint, record, roots)) matched = true;
    }
  }
  return matched;
}

}  // namespace

std::string TrustResultText(std::uint32_t result, std::uint32_t lastError) {
  switch (result) {
    case TrustResult::kSuccess:
      return "";
    case TrustResult::kNoSignature:
      if (lastError == TrustResult::kNoSignature || lastError == TrustResult::kSubjectFormUnknown ||
          lastError == TrustResult::kProviderUnknown) {
        return "Error: The file is not signed or does not pass the integrity check.";
      }
      return "Error: An unknown error occurred trying to verify the signature of the file.";
    case TrustResult::kExplicitDistrust:
      return "Error: The signature is present, but specifically disallowed";
    case TrustResult::kSubjectNotTrusted:
      return "Error: The file signature subject is not trusted.";
    case TrustResult::kSubjectFormUnknown:
      return "Error: The file signature subject form is unknown.";
    case TrustResult::kSecuritySettings:
      return "Error: The hash representing the subject or the publisher wasn't explicitly trusted "
             "by the admin and admin policy has disabled user trust. No signature, publisher or "
             "timestamp errors";
    case TrustResult::kProviderUnknown:
      return "Error: The file signature provider is unknown.";
    case TrustResult::kActionUnknown:
      return "Error: The file signature action is unknown.";
    default:
      return "Error: An error occurred: " + std::to_string(result);
  }
}

bool FileVerification::IsLibraryTrusted(const std::wstring& path,
                                        Common::TrustedCertificates* /*trustedCertificates*/) {
  // The provider's state (descriptor, parsed message, digest contexts)
  // lives inside VerifyFileSignature and is released there on every path.
  return LibraryTrusted(VerifyFileSignature(SharedLibraryHelper::NarrowPath(path)));
}

bool FileVerification::IsCertificateTrusted(const std::string& path,
                                            Common::TrustedCertificates* trustedCertificates) {
  return CertificateTrusted(VerifyFileSignature(path), trustedCertificates);
}

FileVerification::Verdict FileVerification::CheckLibraryAndCertificate(
    const std::string& path, Common::TrustedCertificates* trustedCertificates) {
  const SignatureReport report = VerifyFileSignature(path);
  if (!LibraryTrusted(report)) return Verdict::kLibraryNotTrusted;
  if (trustedCertificates == nullptr || !CertificateTrusted(report, trustedCertificates)) {
    return Verdict::kCertificateNotTrusted;
  }
  return Verdict::kTrusted;
}

bool FileVerification::ShouldVerifyFiles() { return true; }

FileVerification::QuietScope::QuietScope() { ++tQuietScopes; }
FileVerification::QuietScope::~QuietScope() { --tQuietScopes; }

}  // namespace Corvane::Ostrel::PGM
