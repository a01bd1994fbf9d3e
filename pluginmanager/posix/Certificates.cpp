#include "pluginmanager/posix/Certificates.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <cstdint>
#include <vector>

#include "common/openssl/OpenSslHandles.h"
#include "pluginmanager/posix/ErrorQueueGuard.h"

namespace Corvane::Ostrel::PGM {
namespace {

using OpenSsl::BioPtr;
using OpenSsl::X509Ptr;

std::vector<std::uint8_t> DerOfName(const X509_NAME* name) {
  std::vector<std::uint8_t> der;
  int size = i2d_X509_NAME(name, nullptr);
  if (size <= 0) return der;
  der.resize(static_cast<std::size_t>(size));
  unsigned char* p = der.data();
  i2d_X509_NAME(name, &p);
  return der;
}

std::string TextOfName(const X509_NAME* name) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || X509_NAME_print_ex(bio.get(), name, 0, XN_FLAG_RFC2253) < 0) return {};
  char* data = nullptr;
  long size = BIO_get_mem_data(bio.get(), &data);
  return size > 0 ? std::string(data, static_cast<std::size_t>(size)) : std::string();
}

std::vector<std::uint8_t> Sha1Thumbprint(const X509* cert) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (X509_digest(cert, EVP_sha1(), digest, &size) != 1) return {};
  return std::vector<std::uint8_t>(digest, digest + size);
}

std::string TextOfTime(const ASN1_TIME* time) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || time == nullptr || ASN1_TIME_print_ex(bio.get(), time, ASN1_DTFLGS_ISO8601) != 1) {
    return {};
  }
  char* data = nullptr;
  long size = BIO_get_mem_data(bio.get(), &data);
  return size > 0 ? std::string(data, static_cast<std::size_t>(size)) : std::string();
}

}  // namespace

bool trust::LeafAllowsCodeSigning(X509* cert) {
  const std::uint32_t flags = X509_get_extension_flags(cert);
  if ((flags & EXFLAG_XKUSAGE) == 0 || (X509_get_extended_key_usage(cert) & XKU_CODE_SIGN) == 0) {
    return false;
  }
  return (flags & EXFLAG_KUSAGE) == 0 || (X509_get_key_usage(cert) & KU_DIGITAL_SIGNATURE) != 0;
}

CertificateSummary trust::Summarize(X509* cert) {
  CertificateSummary summary;
  summary.subjectText = TextOfName(X509_get_subject_name(cert));
  summary.issuerText = TextOfName(X509_get_issuer_name(cert));
  summary.notBefore = TextOfTime(X509_get0_notBefore(cert));
  summary.notAfter = TextOfTime(X509_get0_notAfter(cert));
  summary.codeSigningLeaf = LeafAllowsCodeSigning(cert);
  summary.subject = DerOfName(X509_get_subject_name(cert));
  summary.issuer = DerOfName(X509_get_issuer_name(cert));
  if (const ASN1_BIT_STRING* bits = X509_get0_pubkey_bitstr(cert)) {
    const unsigned char* data = ASN1_STRING_get0_data(bits);
    summary.publicKey.assign(data, data + ASN1_STRING_length(bits));
  }
  summary.thumbprint = Sha1Thumbprint(cert);
  return summary;
}

bool trust::ForEachPemCertificate(const std::string& path, const std::function<void(X509*)>& use) {
  BioPtr bio(BIO_new_file(path.c_str(), "r"));
  if (!bio) return false;
  while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
    X509Ptr owned(cert);
    use(cert);
  }
  return true;
}

bool ReadCertificateSummaries(const std::string& pemPath,
                              std::vector<CertificateSummary>* summaries, std::string* error) {
  trust::ErrorQueueGuard errorQueue;
  const std::size_t before = summaries->size();
  if (!trust::ForEachPemCertificate(
          pemPath, [&](X509* cert) { summaries->push_back(trust::Summarize(cert)); })) {
    *error = "cannot open " + pemPath;
    return false;
  }
  if (summaries->size() == before) {
    *error = "no PEM certificate in " + pemPath;
    return false;
  }
  return true;
}

std::string NameText(const std::vector<std::uint8_t>& der) {
  const unsigned char* data = der.data();
  X509_NAME* name = d2i_X509_NAME(nullptr, &data, static_cast<long>(der.size()));
  if (name == nullptr || data != der.data() + der.size()) {
    X509_NAME_free(name);
    ERR_clear_error();
    return {};
  }
  std::string text = TextOfName(name);
  X509_NAME_free(name);
  return text;
}

}  // namespace Corvane::Ostrel::PGM
