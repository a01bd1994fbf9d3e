// The trust provider on this platform: the CMS SignedData appended to a file,
// each signer checked on its own with OpenSSL (CMS_verify would fail the
// whole message for one bad signer and applies the S/MIME purpose).
//
// The parsed trust anchors and the reports of signatures verified before are
// kept (TrustAnchorCache.h, SignatureReportCache.h); this file holds the
// verification itself.
#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include <ostrel/GenericScopedHandle.h>
#include <ostrel/OstrelLog.h>
#include "common/openssl/OpenSslHandles.h"
#include "pluginmanager/CodeSignature.h"
#include "pluginmanager/SignatureTrailer.h"
#include "pluginmanager/posix/Certificates.h"
#include "pluginmanager/posix/ContentDigests.h"
#include "pluginmanager/posix/ErrorQueueGuard.h"
#include "pluginmanager/posix/SignatureReportCache.h"
#include "pluginmanager/posix/TrustAnchorCache.h"

namespace Corvane::Ostrel::PGM {
namespace {

constexpr char kLogSource[] = "FileVerification";
// Where the anchors are installed when the setting names none.
constexpr char kDefaultTrustAnchors[] = "/etc/ostrel/trust-anchors";
constexpr std::size_t kReadChunk = 1 << 20;
// Digest algorithms a signature may list. Each listed entry, duplicates
// included, becomes one more hash pass over the content; real signatures
// name one or two.
constexpr std::size_t kMaxDigestAlgorithms = 16;

using OpenSsl::BioPtr;
using OpenSsl::CertStackPtr;
using OpenSsl::CmsPtr;
using OpenSsl::StoreCtxPtr;
using OpenSsl::StorePtr;
using trust::DigestChain;

// --- Reading the file ---------------------------------------------------------

std::uint32_t ResultOfErrno(int error) {
  switch (error) {
    case ENOENT:
    case ENOTDIR:
    case ENAMETOOLONG:
      return TrustResult::kFileNotFound;
    case EACCES:
    case EPERM:
      return TrustResult::kAccessDenied;
    default:
      return TrustResult::kReadFault;
  }
}

void Refuse(SignatureReport* report, std::uint32_t result, std::uint32_t lastError,
            std::string detail) {
  report->result = result;
  report->lastError = lastError;
  report->detail = std::move(detail);
}

// The refusal of a file that could not be opened or read, by the errno the
// failed call left.
void RefuseForErrno(SignatureReport* report) {
  const int error = errno;
  Refuse(report, TrustResult::kNoSignature, ResultOfErrno(error), std::strerror(error));
}

bool ReadAt(int fd, void* buffer, std::size_t size, std::uint64_t offset) {
  auto* out = static_cast<std::uint8_t*>(buffer);
  while (size > 0) {
    ssize_t n = pread(fd, out, size, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;  // the file shrank under us
      return false;
    }
    out += n;
    size -= static_cast<std::size_t>(n);
    offset += static_cast<std::uint64_t>(n);
  }
  return true;
}

// Streams the signed content through the digest chain: one pass, bounded
// memory whatever the file size.
bool DigestContent(int fd, std::uint64_t contentSize, BIO* digests) {
  std::vector<std::uint8_t> buffer(static_cast<std::size_t>(
      std::min<std::uint64_t>(kReadChunk, std::max<std::uint64_t>(contentSize, 1))));
  std::uint64_t offset = 0;
  while (offset < contentSize) {
    std::size_t n =
        static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), contentSize - offset));
    if (!ReadAt(fd, buffer.data(), n, offset)) return false;
    if (BIO_write(digests, buffer.data(), static_cast<int>(n)) != static_cast<int>(n)) {
      return false;
    }
    offset += n;
  }
  return true;
}

// Opens `path` as a regular file. False with the refusal in *report.
bool OpenRegularFile(const std::string& path, Common::ScopedDescriptor* fd, std::uint64_t* fileSize,
                     SignatureReport* report) {
  // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a
  // writer; it opens at once and is then refused as no regular file. Reads
  // of a regular file are not affected by the flag.
  fd->Reset(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  struct stat st {};
  if (!*fd || fstat(fd->Get(), &st) != 0) {
    RefuseForErrno(report);
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    Refuse(report, TrustResult::kSubjectFormUnknown, TrustResult::kSubjectFormUnknown,
           "not a regular file");
    return false;
  }
  *fileSize = static_cast<std::uint64_t>(st.st_size);
  return true;
}

// Reads the trailer at the end of the file and the DER signature it
// describes. False with the refusal in *report.
bool ReadAppendedSignature(int fd, std::uint64_t fileSize, SignatureLayout* layout,
                           std::vector<std::uint8_t>* der, SignatureReport* report) {
  std::uint8_t tail[kSignatureTrailerSize];
  std::size_t tailSize = static_cast<std::size_t>(std::min<std::uint64_t>(fileSize, sizeof tail));
  if (!ReadAt(fd, tail, tailSize, fileSize - tailSize)) {
    RefuseForErrno(report);
    return false;
  }
  switch (ParseSignatureTrailer(tail, tailSize, fileSize, layout)) {
    case TrailerStatus::kSigned:
      break;
    case TrailerStatus::kNoMarker:
      Refuse(report, TrustResult::kNoSignature, TrustResult::kNoSignature,
             "no signature is appended to the file");
      return false;
    case TrailerStatus::kMalformed:
      Refuse(report, TrustResult::kNoSignature, TrustResult::kNoSignature,
             "the signature descriptor is malformed");
      return false;
  }
  der->resize(layout->signatureSize);
  if (!ReadAt(fd, der->data(), der->size(), layout->signatureOffset)) {
    RefuseForErrno(report);
    return false;
  }
  return true;
}

// --- Trust anchors --------------------------------------------------------------

struct Anchors {
  std::string location;
  StorePtr store;  // null only when none could be allocated
  std::size_t count = 0;
  std::uint64_t generation = 0;
};

Anchors LoadAnchors(const std::string& anchors) {
  Anchors loaded;
  loaded.location = anchors.empty() ? TrustAnchorsLocation() : anchors;
  loaded.store = trust::AnchorStore(loaded.location, &loaded.count, &loaded.generation);
  return loaded;
}

void WarnIfNoAnchors(const Anchors& anchors) {
  if (anchors.count == 0) {
    OSTREL_LOG(WARNING) << "No trust anchor could be read from " << anchors.location;
  }
}

// --- A report kept before --------------------------------------------------------

// Hashes the content under the algorithms of a report kept for `der` and
// reuses the report when the digests match. True when *report is final: the
// kept report, or the refusal of a content that could not be read. False
// when there is no kept report or the content differs: verify in full.
bool ReuseKeptReport(int fd, std::uint64_t contentSize, const std::vector<std::uint8_t>& der,
                     const Anchors& anchors, time_t now, SignatureReport* report) {
  trust::KeptReport kept;
  if (!anchors.store || !trust::FindKept(der, anchors.generation, now, &kept)) return false;
  BioPtr keptSink(BIO_new(BIO_s_null()));
  DigestChain chain(keptSink ? trust::MakeDigestChain(kept.digestTypes, keptSink.get()) : nullptr,
                    keptSink.get());
  if (chain.get() == nullptr) return false;
  if (!DigestContent(fd, contentSize, chain.get())) {
    RefuseForErrno(report);
    return true;
  }
  std::vector<int> types;
  std::vector<trust::Digest> digests;
  if (!trust::ReadDigests(chain, &types, &digests) || digests != kept.digests) return false;
  WarnIfNoAnchors(anchors);
  *report = std::move(kept.report);
  return true;
}

// --- The signature's structure ----------------------------------------------------

// The signature as a detached CMS SignedData; null with the refusal in
// *report when it is not one.
CmsPtr ParseSignedData(const std::vector<std::uint8_t>& der, SignatureReport* report) {
  const unsigned char* p = der.data();
  CmsPtr cms(d2i_CMS_ContentInfo(nullptr, &p, static_cast<long>(der.size())));
  if (!cms || p != der.data() + der.size()) {
    Refuse(report, TrustResult::kNoSignature, TrustResult::kNoSignature,
           "the appended signature is not a DER CMS message");
    return CmsPtr();
  }
  if (OBJ_obj2nid(CMS_get0_type(cms.get())) != NID_pkcs7_signed ||
      CMS_is_detached(cms.get()) != 1) {
    Refuse(report, TrustResult::kNoSignature, TrustResult::kNoSignature,
           "the appended signature is not a detached CMS SignedData");
    return CmsPtr();
  }
  report->signatureFound = true;
  return cms;
}

// Every certificate the signature embeds, summarised into the report.
CertStackPtr EmbeddedCertificates(CMS_ContentInfo* cms, SignatureReport* report) {
  CertStackPtr embedded(CMS_get1_certs(cms));
  for (int i = 0; embedded && i < sk_X509_num(embedded.get()); ++i) {
    report->embedded.push_back(trust::Summarize(sk_X509_value(embedded.get(), i)));
  }
  return embedded;
}

// Hashes the content through the digests the signature names. False with
// the refusal in *report.
bool HashContent(int fd, std::uint64_t contentSize, const DigestChain& digests,
                 SignatureReport* report) {
  if (digests.get() == nullptr) {
    Refuse(report, TrustResult::kNoSignature, TrustResult::kNoSignature,
           "the signature names an unsupported digest");
    return false;
  }
  if (trust::DigestCount(digests) > kMaxDigestAlgorithms) {
    Refuse(report, TrustResult::kNoSignature, TrustResult::kNoSignature,
           "the signature names too many digest algorithms");
    return false;
  }
  if (!DigestContent(fd, contentSize, digests.get())) {
    RefuseForErrno(report);
    return false;
  }
  return true;
}

// --- One signer ----------------------------------------------------------------

int ToleratingExpiry(int ok, X509_STORE_CTX* ctx) {
  if (ok == 0 && X509_STORE_CTX_get_error(ctx) == X509_V_ERR_CERT_HAS_EXPIRED) {
    // The context keeps the error set, so the expiry is recorded here.
    *static_cast<bool*>(X509_STORE_CTX_get_app_data(ctx)) = true;
    return 1;
  }
  return ok;
}

std::uint32_t ResultOfChainError(int error, STACK_OF(X509) * chain) {
  switch (error) {
    case X509_V_ERR_CERT_SIGNATURE_FAILURE:
      return TrustResult::kCertSignature;
    case X509_V_ERR_CERT_NOT_YET_VALID:
      return TrustResult::kExpired;
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
      return TrustResult::kUntrustedRoot;
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY: {
      // A chain that reached a self-signed certificate outside the anchors
      // has an untrusted root; one that stopped short has no path at all.
      int n = chain != nullptr ? sk_X509_num(chain) : 0;
      X509* last = n > 0 ? sk_X509_value(chain, n - 1) : nullptr;
      return last != nullptr && X509_self_signed(last, 0) == 1 ? TrustResult::kUntrustedRoot
                                                               : TrustResult::kChaining;
    }
    default:
      return TrustResult::kChaining;
  }
}

// The leaf must name codeSigning; an issuer may name no usage at all, or
// codeSigning, or anyExtendedKeyUsage.
bool AllowsCodeSigning(STACK_OF(X509) * chain) {
  for (int i = 0; i < sk_X509_num(chain); ++i) {
    X509* cert = sk_X509_value(chain, i);
    std::uint32_t flags = X509_get_extension_flags(cert);
    std::uint32_t eku = X509_get_extended_key_usage(cert);
    if (i == 0) {
      if (!trust::LeafAllowsCodeSigning(cert)) return false;
    } else if ((flags & EXFLAG_XKUSAGE) != 0 && (eku & (XKU_CODE_SIGN | XKU_ANYEKU)) == 0) {
      return false;
    }
  }
  return true;
}

void CheckChain(X509_STORE* store, X509* signer, STACK_OF(X509) * embedded, SignerReport* report,
                std::uint32_t* chainResult) {
  StoreCtxPtr ctx(X509_STORE_CTX_new());
  bool expired = false;
  if (!ctx || X509_STORE_CTX_init(ctx.get(), store, signer, embedded) != 1) {
    *chainResult = TrustResult::kOutOfMemory;
    return;
  }
  X509_STORE_CTX_set_app_data(ctx.get(), &expired);
  X509_STORE_CTX_set_verify_cb(ctx.get(), &ToleratingExpiry);
  int verified = X509_verify_cert(ctx.get());
  STACK_OF(X509)* chain = X509_STORE_CTX_get0_chain(ctx.get());
  if (verified != 1) {
    *chainResult = ResultOfChainError(X509_STORE_CTX_get_error(ctx.get()), chain);
    return;
  }
  report->chainBuilt = true;
  report->expired = expired;
  report->chain.clear();
  for (int i = 0; i < sk_X509_num(chain); ++i) {
    report->chain.push_back(trust::Summarize(sk_X509_value(chain, i)));
  }
  report->rootThumbprint = report->chain.back().thumbprint;
  report->codeSigningUsage = AllowsCodeSigning(chain);
  *chainResult = TrustResult::kSuccess;
}

SignerReport CheckSigner(CMS_SignerInfo* signerInfo, BIO* digests, STACK_OF(X509) * embedded,
                         X509_STORE* store) {
  SignerReport report;
  X509* signer = nullptr;
  for (int i = 0; embedded != nullptr && i < sk_X509_num(embedded); ++i) {
    if (CMS_SignerInfo_cert_cmp(signerInfo, sk_X509_value(embedded, i)) == 0) {
      signer = sk_X509_value(embedded, i);
      break;
    }
  }
  if (signer == nullptr) {
    report.result = TrustResult::kNoSignerCert;
    return report;
  }
  report.certificateFound = true;
  report.chain.push_back(trust::Summarize(signer));
  CMS_SignerInfo_set1_signer_cert(signerInfo, signer);

  // With signed attributes the signature covers them and they carry the
  // content digest; without, the signature covers the content digest.
  bool attributesOk =
      CMS_signed_get_attr_count(signerInfo) < 0 || CMS_SignerInfo_verify(signerInfo) == 1;
  report.signatureVerified =
      attributesOk && CMS_SignerInfo_verify_content(signerInfo, digests) == 1;

  CheckChain(store, signer, embedded, &report, &report.chainResult);
  std::uint32_t chainResult = report.chainResult;

  if (!report.signatureVerified) {
    report.result = TrustResult::kBadDigest;
  } else if (chainResult != TrustResult::kSuccess) {
    report.result = chainResult;
  } else if (!report.codeSigningUsage) {
    report.result = TrustResult::kWrongUsage;
  } else if (report.expired) {
    report.result = TrustResult::kExpired;
  } else {
    report.result = TrustResult::kSuccess;
  }
  return report;
}

// Checks every signer; the result is success when one of them holds, else
// the first signer's failure.
void CheckSigners(STACK_OF(CMS_SignerInfo) * signerInfos, BIO* digests, STACK_OF(X509) * embedded,
                  X509_STORE* store, SignatureReport* report) {
  for (int i = 0; i < sk_CMS_SignerInfo_num(signerInfos); ++i) {
    report->signers.push_back(
        CheckSigner(sk_CMS_SignerInfo_value(signerInfos, i), digests, embedded, store));
  }
  bool anyValid = std::any_of(report->signers.begin(), report->signers.end(),
                              [](const SignerReport& s) { return s.result == 0; });
  report->result = anyValid ? TrustResult::kSuccess : report->signers.front().result;
  report->lastError = report->result;
}

// Keeps `report` for the next verification of the same signature, valid
// until the nearest validity boundary of the certificates involved.
void KeepReport(std::vector<std::uint8_t> der, const DigestChain& digests,
                STACK_OF(X509) * embedded, const Anchors& anchors, time_t now,
                const SignatureReport& report) {
  if (der.size() > trust::kMaxKeptSignature) return;
  trust::KeptReport entry;
  entry.validAfter = std::numeric_limits<time_t>::min();
  entry.validBefore = std::numeric_limits<time_t>::max();
  CertStackPtr anchorCerts(X509_STORE_get1_all_certs(anchors.store.get()));
  if (trust::ReadDigests(digests, &entry.digestTypes, &entry.digests) &&
      trust::NarrowWindow(embedded, now, &entry.validAfter, &entry.validBefore) &&
      trust::NarrowWindow(anchorCerts.get(), now, &entry.validAfter, &entry.validBefore)) {
    entry.signature = std::move(der);
    entry.anchorGeneration = anchors.generation;
    entry.report = report;
    trust::Keep(std::move(entry));
  }
}

}  // namespace

std::string TrustAnchorsLocation() {
  const char* value = std::getenv(kTrustAnchorsVariable);
  return value != nullptr && value[0] != '\0' ? std::string(value)
                                              : std::string(kDefaultTrustAnchors);
}

SignatureReport VerifyFileSignature(const std::string& path, const std::string& anchorLocation) {
  trust::ErrorQueueGuard errorQueue;
  SignatureReport report;

  Common::ScopedDescriptor fd;
  std::uint64_t fileSize = 0;
  SignatureLayout layout;
  std::vector<std::uint8_t> der;
  if (!OpenRegularFile(path, &fd, &fileSize, &report) ||
      !ReadAppendedSignature(fd.Get(), fileSize, &layout, &der, &report)) {
    return report;
  }
  const Anchors anchors = LoadAnchors(anchorLocation);
  const time_t now = time(nullptr);
  if (ReuseKeptReport(fd.Get(), layout.contentSize, der, anchors, now, &report)) return report;

  CmsPtr cms = ParseSignedData(der, &report);
  if (!cms) return report;
  CertStackPtr embedded = EmbeddedCertificates(cms.get(), &report);
  STACK_OF(CMS_SignerInfo)* signerInfos = CMS_get0_SignerInfos(cms.get());
  if (signerInfos == nullptr || sk_CMS_SignerInfo_num(signerInfos) == 0) {
    Refuse(&report, TrustResult::kNoSignature, TrustResult::kNoSignature,
           "the signature has no signers");
    return report;
  }
  if (!anchors.store) {
    Refuse(&report, TrustResult::kOutOfMemory, TrustResult::kOutOfMemory, "out of memory");
    return report;
  }
  WarnIfNoAnchors(anchors);

  BioPtr sink(BIO_new(BIO_s_null()));
  if (!sink) {
    Refuse(&report, TrustResult::kOutOfMemory, TrustResult::kOutOfMemory, "out of memory");
    return report;
  }
  DigestChain digests(CMS_dataInit(cms.get(), sink.get()), sink.get());
  if (!HashContent(fd.Get(), layout.contentSize, digests, &report)) return report;

  CheckSigners(signerInfos, digests.get(), embedded.get(), anchors.store.get(), &report);
  KeepReport(std::move(der), digests, embedded.get(), anchors, now, report);
  return report;
}

}  // namespace Corvane::Ostrel::PGM
