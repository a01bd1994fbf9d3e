// What the trust provider reads from certificates: the summaries its report
// carries, the signer's own part of the code-signing rule, and the
// certificates of a PEM file. Any thread.
#pragma once

#include <openssl/x509.h>

#include <functional>
#include <string>

#include "pluginmanager/CodeSignature.h"

namespace Corvane::Ostrel::PGM::trust {

CertificateSummary Summarize(X509* cert);

// The signer's own part of the code-signing rule: it names codeSigning
// among its extended usages and, when it restricts its key usages,
// digitalSignature among them.
bool LeafAllowsCodeSigning(X509* cert);

// Calls `use` with each certificate of the PEM file at `path`, in file
// order; each is freed after its call. False when the file cannot be opened.
bool ForEachPemCertificate(const std::string& path, const std::function<void(X509*)>& use);

}  // namespace Corvane::Ostrel::PGM::trust
