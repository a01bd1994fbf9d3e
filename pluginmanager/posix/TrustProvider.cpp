// The trust provider on this platform: the CMS SignedData appended to a file,
// each signer checked on its own with OpenSSL (CMS_verify would fail the
// whole message for one bad signer and applies the S/MIME purpose).
#include <dirent.h>
#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "CodeSignature.h"
#include "GenericScopedHandle.h"
#include "OpenSslHandles.h"
#include "OstrelLog.h"
#include "SignatureTrailer.h"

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
using OpenSsl::X509Ptr;

// Leaves the thread's OpenSSL error queue empty on every way out, so no
// state of one verification is seen by the next caller on the thread.
struct ErrorQueueGuard {
  ~ErrorQueueGuard() { ERR_clear_error(); }
};

// The digest BIO chain that CMS_dataInit puts in front of a caller's BIO;
// freeing it leaves the caller's BIO alone.
class DigestChain {
 public:
  DigestChain(BIO* chain, BIO* sink) : chain_(chain), sink_(sink) {}
  ~DigestChain() {
    BIO* b = chain_;
    while (b != nullptr && b != sink_) {
      BIO* next = BIO_pop(b);
      BIO_free(b);
      b = next;
    }
  }
  DigestChain(const DigestChain&) = delete;
  DigestChain& operator=(const DigestChain&) = delete;
  BIO* get() const { return chain_; }

 private:
  BIO* chain_;
  BIO* sink_;
};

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

// The signer's own part of the code-signing rule: it names codeSigning
// among its extended usages and, when it restricts its key usages,
// digitalSignature among them.
bool LeafAllowsCodeSigning(X509* cert) {
  const std::uint32_t flags = X509_get_extension_flags(cert);
  if ((flags & EXFLAG_XKUSAGE) == 0 || (X509_get_extended_key_usage(cert) & XKU_CODE_SIGN) == 0) {
    return false;
  }
  return (flags & EXFLAG_KUSAGE) == 0 || (X509_get_key_usage(cert) & KU_DIGITAL_SIGNATURE) != 0;
}

CertificateSummary Summarize(X509* cert) {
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

// Adds every certificate of one PEM file; returns how many were read.
std::size_t AddPemFile(const std::string& path, X509_STORE* store) {
  BioPtr bio(BIO_new_file(path.c_str(), "r"));
  if (!bio) return 0;
  std::size_t count = 0;
  while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
    X509Ptr owned(cert);
    if (X509_STORE_add_cert(store, cert) == 1) ++count;
  }
  return count;
}

// ---------------------------------------------------------------------------
// Trust anchors, parsed once and kept until their files change.
//
// Parsing the PEM files costs more than verifying a small file's signature,
// so the parsed store is kept and reused for as long as every file it was
// read from keeps its identity, size and modification time (and a directory
// lists the same files). A file modified so recently that a further change
// within the file system's timestamp granularity would not show is not
// trusted to stay unchanged: such a store is parsed again on the next use.

// What stat(2) tells of one file; a change of its content shows in one of
// these fields.
struct FileStamp {
  std::string path;
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  timespec modified{};
  mode_t mode = 0;

  bool operator==(const FileStamp& other) const {
    return path == other.path && device == other.device && inode == other.inode &&
           size == other.size && modified.tv_sec == other.modified.tv_sec &&
           modified.tv_nsec == other.modified.tv_nsec && mode == other.mode;
  }
};

// A stamp younger than this may hide a later change of the same second.
constexpr time_t kSettledSeconds = 2;

bool Stamp(const std::string& path, FileStamp* stamp) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return false;
  *stamp = FileStamp{path, st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_mode};
  return true;
}

// The files that make up the anchors at `location` as they are now: the
// location itself, then for a directory each regular file in it (names
// starting with '.' left out) in name order. Empty when the location
// cannot be examined.
std::vector<FileStamp> AnchorFiles(const std::string& location) {
  std::vector<FileStamp> files(1);
  if (!Stamp(location, &files[0])) return {};
  if (!S_ISDIR(files[0].mode)) return files;
  std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(location.c_str()), &closedir);
  if (!dir) return {};
  std::vector<FileStamp> entries;
  while (dirent* entry = readdir(dir.get())) {
    FileStamp stamp;
    if (entry->d_name[0] == '.' || !Stamp(location + "/" + entry->d_name, &stamp) ||
        !S_ISREG(stamp.mode)) {
      continue;
    }
    entries.push_back(std::move(stamp));
  }
  std::sort(entries.begin(), entries.end(),
            [](const FileStamp& a, const FileStamp& b) { return a.path < b.path; });
  files.insert(files.end(), entries.begin(), entries.end());
  return files;
}

struct AnchorSet {
  std::vector<FileStamp> files;  // as AnchorFiles found them before parsing
  StorePtr store;
  std::size_t count = 0;         // certificates added to the store
  bool settled = false;          // every file older than kSettledSeconds when parsed
  std::uint64_t generation = 0;  // tells this parse apart from every other
};

StorePtr ShareStore(X509_STORE* store) {
  if (store == nullptr || X509_STORE_up_ref(store) != 1) return StorePtr();
  return StorePtr(store);
}

// The process's one kept set (the last location used), guarded by
// gAnchorMutex. Parsing happens outside the lock. Never destroyed: OpenSSL
// may have cleaned up by the time static destructors run, and a store must
// not be freed after that.
std::mutex gAnchorMutex;
AnchorSet& gAnchors = *new AnchorSet;
std::uint64_t gAnchorGenerations = 0;  // guarded by gAnchorMutex

// A store of the anchors at `location` (a PEM file or a directory of them),
// shared with the kept set; *count is how many certificates it holds and
// *generation names this parse of them. Null only when no store can be
// allocated.
StorePtr AnchorStore(const std::string& location, std::size_t* count, std::uint64_t* generation) {
  std::vector<FileStamp> files = AnchorFiles(location);
  {
    std::lock_guard<std::mutex> lock(gAnchorMutex);
    if (gAnchors.store && gAnchors.settled && gAnchors.files == files) {
      *count = gAnchors.count;
      *generation = gAnchors.generation;
      return ShareStore(gAnchors.store.get());
    }
  }
  AnchorSet fresh;
  fresh.store.reset(X509_STORE_new());
  if (!fresh.store) return StorePtr();
  const time_t now = time(nullptr);
  fresh.settled = !files.empty();
  for (std::size_t i = files.empty() ? 0 : (S_ISDIR(files[0].mode) ? 1 : 0); i < files.size();
       ++i) {
    fresh.count += AddPemFile(files[i].path, fresh.store.get());
  }
  for (const FileStamp& file : files) {
    if (file.modified.tv_sec + kSettledSeconds > now) fresh.settled = false;
  }
  fresh.files = std::move(files);
  *count = fresh.count;
  StorePtr result = ShareStore(fresh.store.get());
  std::lock_guard<std::mutex> lock(gAnchorMutex);
  fresh.generation = ++gAnchorGenerations;
  *generation = fresh.generation;
  gAnchors = std::move(fresh);
  return result;
}

// ---------------------------------------------------------------------------
// Reports kept for signatures verified before.
//
// A report depends on the signature's bytes; on the content only through its
// digests under the algorithms the signature names; on the anchors; and on
// the time only through the validity periods of the certificates involved.
// So a report is reused for the same signature bytes over content with the
// same digests, under the same parse of the anchors, while the time stays
// between the same two validity boundaries. Parsing a signature (decoding
// the keys of its certificates above all) costs many times the hashing of a
// small file, and the same files are verified again and again: a plugin
// probed and then loaded, a servicer's executable on every connection.

using Digest = std::vector<std::uint8_t>;

struct KeptReport {
  std::vector<std::uint8_t> signature;  // the DER CMS, byte for byte
  std::vector<int> digestTypes;         // NIDs, in the order of the digest chain
  std::vector<Digest> digests;          // of the content, one per type
  std::uint64_t anchorGeneration = 0;
  time_t validAfter = 0;  // the report holds while validAfter < now < validBefore
  time_t validBefore = 0;
  SignatureReport report;
};

constexpr std::size_t kKeptReports = 8;
// Larger signatures are verified every time rather than kept.
constexpr std::size_t kMaxKeptSignature = 64 << 10;

std::mutex gKeptMutex;
// Guarded by gKeptMutex; most recent first. Never destroyed, like gAnchors.
std::deque<KeptReport>& gKept = *new std::deque<KeptReport>;

// The digests held by the digest BIOs of `chain` (up to `sink`), without
// finishing them. False when one cannot be read.
bool ReadDigests(BIO* chain, BIO* sink, std::vector<int>* types, std::vector<Digest>* values) {
  for (BIO* b = chain; b != nullptr && b != sink; b = BIO_next(b)) {
    EVP_MD_CTX* context = nullptr;
    if (BIO_get_md_ctx(b, &context) != 1 || context == nullptr) return false;
    std::unique_ptr<EVP_MD_CTX, OpenSsl::Deleter<EVP_MD_CTX_free>> copy(EVP_MD_CTX_new());
    unsigned char value[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (!copy || EVP_MD_CTX_copy_ex(copy.get(), context) != 1 ||
        EVP_DigestFinal_ex(copy.get(), value, &size) != 1) {
      return false;
    }
    types->push_back(EVP_MD_get_type(EVP_MD_CTX_get0_md(context)));
    values->emplace_back(value, value + size);
  }
  return true;
}

// A chain of digest BIOs for `types` in front of `sink`; null on failure.
BIO* MakeDigestChain(const std::vector<int>& types, BIO* sink) {
  BIO* head = sink;
  for (auto type = types.rbegin(); type != types.rend(); ++type) {
    const EVP_MD* md = EVP_get_digestbynid(*type);
    BIO* digest = md != nullptr ? BIO_new(BIO_f_md()) : nullptr;
    if (digest == nullptr || BIO_set_md(digest, md) != 1) {
      BIO_free(digest);
      DigestChain partial(head, sink);  // frees what was built
      return nullptr;
    }
    head = BIO_push(digest, head);
  }
  return head;
}

bool TimeOf(const ASN1_TIME* asn1, time_t* out) {
  std::tm tm{};
  if (asn1 == nullptr || ASN1_TIME_to_tm(asn1, &tm) != 1) return false;
  *out = timegm(&tm);
  return true;
}

// Narrows (*after, *before) around `now` to the nearest validity boundaries
// of the certificates in `certs`. False when a validity time is unreadable.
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

// The kept report for `signature` under `generation` at `now`, with the
// digests it was made for; false when there is none.
bool FindKept(const std::vector<std::uint8_t>& signature, std::uint64_t generation, time_t now,
              KeptReport* found) {
  std::lock_guard<std::mutex> lock(gKeptMutex);
  for (const KeptReport& kept : gKept) {
    if (kept.anchorGeneration == generation && kept.validAfter < now && now < kept.validBefore &&
        kept.signature == signature) {
      *found = kept;
      return true;
    }
  }
  return false;
}

void Keep(KeptReport entry) {
  std::lock_guard<std::mutex> lock(gKeptMutex);
  for (auto it = gKept.begin(); it != gKept.end(); ++it) {
    if (it->signature == entry.signature) {
      gKept.erase(it);
      break;
    }
  }
  gKept.push_front(std::move(entry));
  if (gKept.size() > kKeptReports) gKept.pop_back();
}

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
      if (!LeafAllowsCodeSigning(cert)) return false;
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
    report->chain.push_back(Summarize(sk_X509_value(chain, i)));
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
  report.chain.push_back(Summarize(signer));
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

void Refuse(SignatureReport* report, std::uint32_t result, std::uint32_t lastError,
            std::string detail) {
  report->result = result;
  report->lastError = lastError;
  report->detail = std::move(detail);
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

}  // namespace

std::string TrustAnchorsLocation() {
  const char* value = std::getenv(kTrustAnchorsVariable);
  return value != nullptr && value[0] != '\0' ? std::string(value)
                                              : std::string(kDefaultTrustAnchors);
}

SignatureReport VerifyFileSignature(const std::string& path, const std::string& anchors) {
  ErrorQueueGuard errorQueue;
  SignatureReport report;

  // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a
  // writer; it opens at once and is then refused as no regular file. Reads
  // of a regular file are not affected by the flag.
  Common::ScopedDescriptor fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) {
    int error = errno;
    Refuse(&report, TrustResult::kNoSignature, ResultOfErrno(error), std::strerror(error));
    return report;
  }
  struct stat st {};
  if (fstat(fd.Get(), &st) != 0) {
    int error = errno;
    Refuse(&report, TrustResult::kNoSignature, ResultOfErrno(error), std::strerror(error));
    return report;
  }
  if (!S_ISREG(st.st_mode)) {
    Refuse(&report, TrustResult::kSubjectFormUnknown, TrustResult::kSubjectFormUnknown,
           "not a regular file");
    return report;
  }
  const auto fileSize = static_cast<std::uint64_t>(st.st_size);
  std::uint8_t tail[kSignatureTrailerSize];
  std::size_t tailSize = static_cast<std::size_t>(std::min<std::uint64_t>(fileSize, sizeof tail));
  if (!ReadAt(fd.Get(), tail, tailSize, fileSize - tailSize)) {
    int error = errno;
    Refuse(&report, TrustResult::kNoSignature, ResultOfErrno(error), std::strerror(error));
    return report;
  }
  SignatureLayout layout;
  switch (ParseSignatureTrailer(tail, tailSize, fileSize, &layout)) {
    case TrailerStatus::kSigned:
      break;
    case TrailerStatus::kNoMarker:
      Refuse(&report, TrustResult::kNoSignature, TrustResult::kNoSignature,
             "no signature is appended to the file");
      return report;
    case TrailerStatus::kMalformed:
      Refuse(&report, TrustResult::kNoSignature, TrustResult::kNoSignature,
             "the signature descriptor is malformed");
      return report;
  }

  std::vector<std::uint8_t> der(layout.signatureSize);
  if (!ReadAt(fd.Get(), der.data(), der.size(), layout.signatureOffset)) {
    int error = errno;
    Refuse(&report, TrustResult::kNoSignature, ResultOfErrno(error), std::strerror(error));
    return report;
  }
  const std::string anchorLocation = anchors.empty() ? TrustAnchorsLocation() : anchors;
  std::size_t anchorCount = 0;
  std::uint64_t anchorGeneration = 0;
  StorePtr store = AnchorStore(anchorLocation, &anchorCount, &anchorGeneration);
  const time_t now = time(nullptr);

  KeptReport kept;
  if (store && FindKept(der, anchorGeneration, now, &kept)) {
    BioPtr keptSink(BIO_new(BIO_s_null()));
    DigestChain chain(keptSink ? MakeDigestChain(kept.digestTypes, keptSink.get()) : nullptr,
                      keptSink.get());
    if (chain.get() != nullptr) {
      if (!DigestContent(fd.Get(), layout.contentSize, chain.get())) {
        int error = errno;
        Refuse(&report, TrustResult::kNoSignature, ResultOfErrno(error), std::strerror(error));
        return report;
      }
      std::vector<int> types;
      std::vector<Digest> digests;
      if (ReadDigests(chain.get(), keptSink.get(), &types, &digests) && digests == kept.digests) {
        if (anchorCount == 0) {
          OSTREL_LOG(WARNING) << "No trust anchor could be read from " << anchorLocation;
        }
        return std::move(kept.report);
      }
    }
    // Other content under the same signature: verified in full below.
  }

  const unsigned char* p = der.data();
  CmsPtr cms(d2i_CMS_ContentInfo(nullptr, &p, static_cast<long>(der.size())));
  if (!cms || p != der.data() + der.size()) {
    Refuse(&report, TrustResult::kNoSignature, TrustResult::kNoSignature,
           "the appended signature is not a DER CMS message");
    return report;
  }
  if (OBJ_obj2nid(CMS_get0_type(cms.get())) != NID_pkcs7_signed ||
      CMS_is_detached(cms.get()) != 1) {
    Refuse(&report, TrustResult::kNoSignature, TrustResult::kNoSignature,
           "the appended signature is not a detached CMS SignedData");
    return report;
  }
  report.signatureFound = true;

  CertStackPtr embedded(CMS_get1_certs(cms.get()));
  for (int i = 0; embedded && i < sk_X509_num(embedded.get()); ++i) {
    report.embedded.push_back(Summarize(sk_X509_value(embedded.get(), i)));
  }
  STACK_OF(CMS_SignerInfo)* signerInfos = CMS_get0_SignerInfos(cms.get());
  if (signerInfos == nullptr || sk_CMS_SignerInfo_num(signerInfos) == 0) {
    Refuse(&report, TrustResult::kNoSignature, TrustResult::kNoSignature,
           "the signature has no signers");
    return report;
  }

  if (!store) {
    Refuse(&report, TrustResult::kOutOfMemory, TrustResult::kOutOfMemory, "out of memory");
    return report;
  }
  if (anchorCount == 0) {
    OSTREL_LOG(WARNING) << "No trust anchor could be read from " << anchorLocation;
  }

  BioPtr sink(BIO_new(BIO_s_null()));
  if (!sink) {
    Refuse(&report, TrustResult::kOutOfMemory, TrustResult::kOutOfMemory, "out of memory");
    return report;
  }
  DigestChain digests(CMS_dataInit(cms.get(), sink.get()), sink.get());
  if (digests.get() == nullptr) {
    Refuse(&report, TrustResult::kNoSignature, TrustResult::kNoSignature,
           "the signature names an unsupported digest");
    return report;
  }
  std::size_t digestCount = 0;
  for (BIO* b = digests.get(); b != nullptr && b != sink.get(); b = BIO_next(b)) ++digestCount;
  if (digestCount > kMaxDigestAlgorithms) {
    Refuse(&report, TrustResult::kNoSignature, TrustResult::kNoSignature,
           "the signature names too many digest algorithms");
    return report;
  }
  if (!DigestContent(fd.Get(), layout.contentSize, digests.get())) {
    int error = errno;
    Refuse(&report, TrustResult::kNoSignature, ResultOfErrno(error), std::strerror(error));
    return report;
  }

  for (int i = 0; i < sk_CMS_SignerInfo_num(signerInfos); ++i) {
    report.signers.push_back(CheckSigner(sk_CMS_SignerInfo_value(signerInfos, i), digests.get(),
                                         embedded.get(), store.get()));
  }
  bool anyValid = std::any_of(report.signers.begin(), report.signers.end(),
                              [](const SignerReport& s) { return s.result == 0; });
  report.result = anyValid ? TrustResult::kSuccess : report.signers.front().result;
  report.lastError = report.result;

  if (der.size() <= kMaxKeptSignature) {
    KeptReport entry;
    entry.validAfter = std::numeric_limits<time_t>::min();
    entry.validBefore = std::numeric_limits<time_t>::max();
    CertStackPtr anchorCerts(X509_STORE_get1_all_certs(store.get()));
    if (ReadDigests(digests.get(), sink.get(), &entry.digestTypes, &entry.digests) &&
        NarrowWindow(embedded.get(), now, &entry.validAfter, &entry.validBefore) &&
        NarrowWindow(anchorCerts.get(), now, &entry.validAfter, &entry.validBefore)) {
      entry.signature = std::move(der);
      entry.anchorGeneration = anchorGeneration;
      entry.report = report;
      Keep(std::move(entry));
    }
  }
  return report;
}

bool ReadCertificateSummaries(const std::string& pemPath,
                              std::vector<CertificateSummary>* summaries, std::string* error) {
  ErrorQueueGuard errorQueue;
  BioPtr bio(BIO_new_file(pemPath.c_str(), "r"));
  if (!bio) {
    *error = "cannot open " + pemPath;
    return false;
  }
  std::size_t before = summaries->size();
  while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
    X509Ptr owned(cert);
    summaries->push_back(Summarize(cert));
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
