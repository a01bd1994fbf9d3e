// Names and meanings of the verification results, for the tools and the
// operator's documentation (docs/code-signing.md has the same table).
#include <cstdio>
#include <string>

#include "pluginmanager/CodeSignature.h"

namespace Corvane::Ostrel::PGM {

std::string TrustResultMeaning(std::uint32_t result) {
  struct Entry {
    std::uint32_t result;
    const char* text;
  };
  static constexpr Entry kTable[] = {
      {TrustResult::kSuccess, "success (the signature is valid)"},
      {TrustResult::kProviderUnknown, "provider unknown (no verifier for this kind of file)"},
      {TrustResult::kActionUnknown,
       "action unknown (the verifier does not know the check asked for)"},
      {TrustResult::kSubjectFormUnknown, "subject form unknown (the file cannot be checked)"},
      {TrustResult::kSubjectNotTrusted, "subject not trusted (the signer is not trusted)"},
      {TrustResult::kNoSignature, "no signature (the file carries no readable signature)"},
      {TrustResult::kExpired, "expired (a certificate of the chain is outside its validity)"},
      {TrustResult::kUntrustedRoot,
       "untrusted root (the chain ends in a root that is not among the trust anchors)"},
      {TrustResult::kChaining,
       "chaining (no chain of certificates leads from the signer to a trust anchor)"},
      {TrustResult::kWrongUsage,
       "wrong usage (the signer's certificate does not allow code signing: it needs the "
       "codeSigning extended key usage and, if it limits key usages, digitalSignature)"},
      {TrustResult::kExplicitDistrust, "explicit distrust (the signer is specifically refused)"},
      {TrustResult::kNoSignerCert,
       "no signer certificate (the signature does not embed its signer's certificate)"},
      {TrustResult::kCertSignature,
       "certificate signature (a certificate of the chain is not signed by its issuer)"},
      {TrustResult::kBadDigest,
       "bad digest (the file's content does not match its signature: it was changed after "
       "signing)"},
      {TrustResult::kMalformed, "malformed (a certificate cannot be decoded)"},
      {TrustResult::kSecuritySettings, "security settings (refused by the local policy)"},
      {TrustResult::kNotFound, "not found (an expected part of the signature is missing)"},
      {TrustResult::kNoMatch, "no match (no certificate matches the signer's identifier)"},
      {TrustResult::kInvalidMessageType, "invalid message type (the signature is no signed data)"},
      {TrustResult::kBadEncode, "bad encoding (the signature cannot be decoded)"},
      {TrustResult::kFileNotFound, "file not found"},
      {TrustResult::kAccessDenied, "access denied (the file cannot be read)"},
      {TrustResult::kReadFault, "read fault (reading the file failed)"},
      {TrustResult::kOutOfMemory, "out of memory (the check could not be set up)"},
  };
  for (const Entry& entry : kTable) {
    if (entry.result == result) return entry.text;
  }
  char hex[16];
  std::snprintf(hex, sizeof hex, "0x%08X", result);
  return std::string("unknown result ") + hex;
}

}  // namespace Corvane::Ostrel::PGM
