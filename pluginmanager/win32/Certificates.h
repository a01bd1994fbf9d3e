// What the trust provider reads from certificates on this platform: the
// summaries its report carries, the signer's own part of the code-signing
// rule, the certificates of a PEM file, and the wide form of a path. Any
// thread.
#pragma once

#include <windows.h>

#include <wincrypt.h>

#include <functional>
#include <string>

#include "pluginmanager/CodeSignature.h"

namespace Corvane::Ostrel::PGM::trust {

// The encoding of every certificate and message handled here.
constexpr DWORD kEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;

// The wide form of a narrow path, read in the ANSI code page as
// LoadLibraryExA reads it, so a check opens the file that the loader opens.
// False (with the Win32 error in *error) when the path has no such form.
bool WidePath(const std::string& path, std::wstring* wide, DWORD* error);

CertificateSummary Summarize(PCCERT_CONTEXT cert);

// The signer's own part of the code-signing rule: it names codeSigning
// among its extended usages and, when it restricts its key usages,
// digitalSignature among them.
bool LeafAllowsCodeSigning(PCCERT_CONTEXT cert);

// Calls `use` with each certificate of the PEM file at `path`, in file
// order, up to the first block that does not decode; each is freed after
// its call. False when the file cannot be read (or is larger than a PEM
// file of certificates has reason to be).
bool ForEachPemCertificate(const std::string& path, const std::function<void(PCCERT_CONTEXT)>& use);

}  // namespace Corvane::Ostrel::PGM::trust
