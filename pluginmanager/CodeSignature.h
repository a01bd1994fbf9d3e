// The trust provider: verifies the CMS signature appended to a file (see
// SignatureTrailer.h) against the trust anchors, and reports per signer what
// held. FileVerification builds its two checks on it; ostrel-codesign prints
// its report.
//
// Results are the HRESULT values of the Windows verifier, so one table maps
// them to texts on both platforms.
//
// Trust anchors: self-signed root certificates in PEM, read from the file or
// directory (every regular file in it) named by OSTREL_TRUST_ANCHORS, or from
// the platform's default location (TrustAnchorsLocation) when the variable
// is unset or empty. Once parsed they are kept until one of their files
// changes (identity, size or modification time; a file modified within the
// last two seconds is parsed again on every use). The report for a signature
// is kept too (a few of them), and reused only for the same signature bytes
// over content of the same digests, under the same anchors, while no
// certificate involved reaches a validity boundary. Revocation is not
// checked; nothing is fetched from a network.
//
// Safe to call from any thread; the kept anchors and reports are guarded by
// locks of their own, never held while a file is read.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <ostrel/OstrelExport.h>

namespace Corvane::Ostrel::PGM {

namespace TrustResult {
constexpr std::uint32_t kSuccess = 0;
constexpr std::uint32_t kProviderUnknown = 0x800B0001;     // TRUST_E_PROVIDER_UNKNOWN
constexpr std::uint32_t kActionUnknown = 0x800B0002;       // TRUST_E_ACTION_UNKNOWN
constexpr std::uint32_t kSubjectFormUnknown = 0x800B0003;  // TRUST_E_SUBJECT_FORM_UNKNOWN
constexpr std::uint32_t kSubjectNotTrusted = 0x800B0004;   // TRUST_E_SUBJECT_NOT_TRUSTED
constexpr std::uint32_t kNoSignature = 0x800B0100;         // TRUST_E_NOSIGNATURE
constexpr std::uint32_t kExpired = 0x800B0101;             // CERT_E_EXPIRED
constexpr std::uint32_t kUntrustedRoot = 0x800B0109;       // CERT_E_UNTRUSTEDROOT
constexpr std::uint32_t kChaining = 0x800B010A;            // CERT_E_CHAINING
constexpr std::uint32_t kWrongUsage = 0x800B0110;          // CERT_E_WRONG_USAGE
constexpr std::uint32_t kExplicitDistrust = 0x800B0111;    // TRUST_E_EXPLICIT_DISTRUST
constexpr std::uint32_t kNoSignerCert = 0x80096002;        // TRUST_E_NO_SIGNER_CERT
constexpr std::uint32_t kCertSignature = 0x80096004;       // TRUST_E_CERT_SIGNATURE
constexpr std::uint32_t kBadDigest = 0x80096010;           // TRUST_E_BAD_DIGEST
constexpr std::uint32_t kMalformed = 0x800B0108;           // CERT_E_MALFORMED
constexpr std::uint32_t kSecuritySettings = 0x80092026;    // CRYPT_E_SECURITY_SETTINGS
constexpr std::uint32_t kNotFound = 0x80092004;            // CRYPT_E_NOT_FOUND
constexpr std::uint32_t kNoMatch = 0x80092009;             // CRYPT_E_NO_MATCH
constexpr std::uint32_t kInvalidMessageType = 0x80091004;  // CRYPT_E_INVALID_MSG_TYPE
constexpr std::uint32_t kBadEncode = 0x80092002;           // CRYPT_E_BAD_ENCODE
constexpr std::uint32_t kFileNotFound = 0x80070002;        // HRESULT of ERROR_FILE_NOT_FOUND
constexpr std::uint32_t kAccessDenied = 0x80070005;        // HRESULT of ERROR_ACCESS_DENIED
constexpr std::uint32_t kReadFault = 0x8007001E;           // HRESULT of ERROR_READ_FAULT
constexpr std::uint32_t kOutOfMemory = 0x8007000E;         // E_OUTOFMEMORY
}  // namespace TrustResult

constexpr char kTrustAnchorsVariable[] = "OSTREL_TRUST_ANCHORS";

// What identifies one certificate to the checks and the tools.
struct CertificateSummary {
  std::string subjectText;               // one-line form, for people
  std::string issuerText;                // the same for the issuer
  std::string notBefore, notAfter;       // validity, ISO 8601 text
  bool codeSigningLeaf = false;          // may sign code itself (codeSigning, digitalSignature)
  std::vector<std::uint8_t> subject;     // DER subject name
  std::vector<std::uint8_t> issuer;      // DER issuer name
  std::vector<std::uint8_t> publicKey;   // subject public key bits
  std::vector<std::uint8_t> thumbprint;  // SHA-1 of the certificate's DER
};

struct SignerReport {
  // 0 when this signer is valid in every respect, else its first failure.
  std::uint32_t result = TrustResult::kNoSignature;
  bool certificateFound = false;   // the signer's certificate is embedded
  bool signatureVerified = false;  // its signature over the content holds
  bool chainBuilt = false;         // chain to an anchor, expiry tolerated
  bool expired = false;            // some certificate of the chain has expired
  bool codeSigningUsage = false;   // leaf has codeSigning; issuers allow it
  // kSuccess when the chain was built, else why not (kOutOfMemory when the
  // verification context could not be set up at all).
  std::uint32_t chainResult = TrustResult::kChaining;
  // Signer first, anchor last when chainBuilt; else the signer alone (when
  // found).
  std::vector<CertificateSummary> chain;
  std::vector<std::uint8_t> rootThumbprint;  // SHA-1 of chain.back() when built
};

struct SignatureReport {
  // kSuccess when at least one signer is valid in every respect; otherwise
  // the first signer's failure, or the failure to read the signature.
  std::uint32_t result = TrustResult::kNoSignature;
  // For kNoSignature: why there is none (kNoSignature for a file without
  // the marker or with an unreadable signature, kFileNotFound, ...).
  std::uint32_t lastError = TrustResult::kNoSignature;
  bool signatureFound = false;               // a CMS SignedData was parsed
  std::vector<SignerReport> signers;         // in the order of the parsed set
  std::vector<CertificateSummary> embedded;  // every embedded certificate
  std::string detail;                        // a short human-readable reason for a failure
};

// Verifies the file at `path`. `anchors` names a PEM file or directory; ""
// means OSTREL_TRUST_ANCHORS or the default.
OSTREL_EXPORT SignatureReport VerifyFileSignature(const std::string& path,
                                                  const std::string& anchors = "");

// The log text for a verification result, as IsLibraryTrusted writes it;
// "" for kSuccess. `lastError` only matters for kNoSignature.
OSTREL_EXPORT std::string TrustResultText(std::uint32_t result, std::uint32_t lastError);

// The one-line form of a DER name; "" when `der` is no whole name.
OSTREL_EXPORT std::string NameText(const std::vector<std::uint8_t>& der);

// What a verification result means, for people: its name and a sentence,
// e.g. "chaining (no chain of certificates leads from the signer to a trust
// anchor)"; "unknown result 0x........" for a value outside the table.
OSTREL_EXPORT std::string TrustResultMeaning(std::uint32_t result);

// The anchor location used when none is given: OSTREL_TRUST_ANCHORS, else
// the platform's default.
OSTREL_EXPORT std::string TrustAnchorsLocation();

// Reads every certificate of a PEM file. Returns false with *error set when
// the file cannot be read or holds no certificate.
OSTREL_EXPORT bool ReadCertificateSummaries(const std::string& pemPath,
                                            std::vector<CertificateSummary>* summaries,
                                            std::string* error);

}  // namespace Corvane::Ostrel::PGM
