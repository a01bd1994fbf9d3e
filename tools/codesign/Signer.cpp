#include "Signer.h"

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>

#include "GenericScopedHandle.h"
#include "OpenSslHandles.h"
#include "SignatureTrailer.h"

namespace ostrel_codesign {
namespace {

using Corvane::Ostrel::Common::ScopedDescriptor;
namespace PGM = Corvane::Ostrel::PGM;

using Corvane::Ostrel::OpenSsl::BioPtr;
using Corvane::Ostrel::OpenSsl::CmsPtr;
using Corvane::Ostrel::OpenSsl::KeyPtr;
using Corvane::Ostrel::OpenSsl::X509Ptr;

std::string OpenSslError(const std::string& what) {
  unsigned long code = ERR_get_error();
  std::string text = what;
  if (code != 0) {
    char buffer[256];
    ERR_error_string_n(code, buffer, sizeof buffer);
    text += ": ";
    text += buffer;
  }
  ERR_clear_error();
  return text;
}

std::string SystemError(const std::string& what) { return what + ": " + std::strerror(errno); }

bool WriteAll(int fd, const void* data, std::size_t size) {
  const auto* p = static_cast<const std::uint8_t*>(data);
  while (size > 0) {
    ssize_t n = write(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// The number of leading bytes of `fd` that are content: the whole file, or
// what precedes an existing signature when `replace` allows dropping it.
bool ContentSize(int fd, const std::string& path, bool replace, std::uint64_t* size,
                 std::string* error) {
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    *error = SystemError(path);
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    *error = path + " is not a regular file";
    return false;
  }
  const auto fileSize = static_cast<std::uint64_t>(st.st_size);
  std::uint8_t tail[PGM::kSignatureTrailerSize];
  std::size_t tailSize = fileSize < sizeof tail ? static_cast<std::size_t>(fileSize) : sizeof tail;
  if (pread(fd, tail, tailSize, static_cast<off_t>(fileSize - tailSize)) !=
      static_cast<ssize_t>(tailSize)) {
    *error = SystemError(path);
    return false;
  }
  PGM::SignatureLayout layout;
  switch (PGM::ParseSignatureTrailer(tail, tailSize, fileSize, &layout)) {
    case PGM::TrailerStatus::kNoMarker:
      *size = fileSize;
      return true;
    case PGM::TrailerStatus::kSigned:
      if (!replace) {
        *error = path + " is already signed (use --resign to replace the signature)";
        return false;
      }
      *size = layout.contentSize;
      return true;
    case PGM::TrailerStatus::kMalformed:
      break;
  }
  *error = path + " ends with a malformed signature trailer; refusing to sign it";
  return false;
}

bool CopyPrefix(int from, int to, std::uint64_t size, std::string* error) {
  std::unique_ptr<std::uint8_t[]> buffer(new std::uint8_t[1 << 20]);
  std::uint64_t offset = 0;
  while (offset < size) {
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(1 << 20, size - offset));
    ssize_t n = pread(from, buffer.get(), want, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || !WriteAll(to, buffer.get(), static_cast<std::size_t>(n))) {
      *error = SystemError("copying the content");
      return false;
    }
    offset += static_cast<std::uint64_t>(n);
  }
  return true;
}

bool AddSigner(CMS_ContentInfo* cms, const SignerFiles& files, std::string* error) {
  BioPtr keyBio(BIO_new_file(files.key.c_str(), "r"));
  KeyPtr key(keyBio ? PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, nullptr) : nullptr);
  if (!key) {
    *error = OpenSslError("cannot read the private key " + files.key);
    return false;
  }
  BioPtr certBio(BIO_new_file(files.cert.c_str(), "r"));
  X509Ptr cert(certBio ? PEM_read_bio_X509(certBio.get(), nullptr, nullptr, nullptr) : nullptr);
  if (!cert) {
    *error = OpenSslError("cannot read the certificate " + files.cert);
    return false;
  }
  if (X509_check_private_key(cert.get(), key.get()) != 1) {
    *error = OpenSslError(files.key + " is not the key of " + files.cert);
    return false;
  }
  if (CMS_add1_signer(cms, cert.get(), key.get(), EVP_sha256(),
                      CMS_BINARY | CMS_PARTIAL | CMS_NOSMIMECAP) == nullptr) {
    *error = OpenSslError("cannot add the signer " + files.cert);
    return false;
  }
  return true;
}

bool AddChain(CMS_ContentInfo* cms, const std::string& chain, std::string* error) {
  if (chain.empty()) return true;
  BioPtr bio(BIO_new_file(chain.c_str(), "r"));
  if (!bio) {
    *error = OpenSslError("cannot read the chain " + chain);
    return false;
  }
  while (X509* raw = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
    X509Ptr cert(raw);
    if (CMS_add1_cert(cms, cert.get()) != 1) {
      // A certificate that is already embedded (a signer's own) is fine.
      ERR_clear_error();
    }
  }
  ERR_clear_error();
  return true;
}

// Signs the content of `fd` (the whole file) and returns the DER CMS.
bool MakeSignature(const SignRequest& request, const std::string& contentPath, std::string* der,
                   std::string* error) {
  const unsigned flags = CMS_DETACHED | CMS_BINARY | CMS_PARTIAL | CMS_NOSMIMECAP;
  CmsPtr cms(CMS_sign(nullptr, nullptr, nullptr, nullptr, flags));
  if (!cms) {
    *error = OpenSslError("cannot create the signature");
    return false;
  }
  for (const SignerFiles& signer : request.signers) {
    if (!AddSigner(cms.get(), signer, error)) return false;
  }
  if (!AddChain(cms.get(), request.chain, error)) return false;
  BioPtr content(BIO_new_file(contentPath.c_str(), "rb"));
  if (!content || CMS_final(cms.get(), content.get(), nullptr, flags) != 1) {
    *error = OpenSslError("cannot sign the content");
    return false;
  }
  int size = i2d_CMS_ContentInfo(cms.get(), nullptr);
  if (size <= 0 || static_cast<std::uint32_t>(size) > PGM::kMaxSignatureSize) {
    *error = OpenSslError("cannot encode the signature");
    return false;
  }
  der->resize(static_cast<std::size_t>(size));
  auto* p = reinterpret_cast<unsigned char*>(der->data());
  i2d_CMS_ContentInfo(cms.get(), &p);
  return true;
}

// Writes the content of `input` and, when `request` is given, its new
// signature beside the target, then renames it into place.
bool Rewrite(const std::string& input, const std::string& output, bool replace,
             const SignRequest* request, std::string* error) {
  ScopedDescriptor in(open(input.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in) {
    *error = SystemError(input);
    return false;
  }
  std::uint64_t contentSize = 0;
  if (!ContentSize(in.Get(), input, replace, &contentSize, error)) return false;

  const std::string target = output.empty() ? input : output;
  std::string temp = target + ".signing.XXXXXX";
  ScopedDescriptor out(mkstemp(temp.data()));
  if (!out) {
    *error = SystemError("cannot create a file beside " + target);
    return false;
  }
  struct stat st {};
  fstat(in.Get(), &st);
  fchmod(out.Get(), st.st_mode & 07777);

  std::string der;
  bool ok = CopyPrefix(in.Get(), out.Get(), contentSize, error) &&
            (request == nullptr || MakeSignature(*request, temp, &der, error));
  if (ok && request != nullptr) {
    std::string trailer = PGM::MakeSignatureTrailer(static_cast<std::uint32_t>(der.size()));
    ok = WriteAll(out.Get(), der.data(), der.size()) &&
         WriteAll(out.Get(), trailer.data(), trailer.size()) && fsync(out.Get()) == 0;
    if (!ok) *error = SystemError("writing " + temp);
  }
  if (ok && rename(temp.c_str(), target.c_str()) != 0) {
    *error = SystemError("renaming " + temp + " to " + target);
    ok = false;
  }
  if (!ok) unlink(temp.c_str());
  return ok;
}

}  // namespace

bool SignFile(const SignRequest& request, std::string* error) {
  if (request.signers.empty()) {
    *error = "no signer given";
    return false;
  }
  return Rewrite(request.input, request.output, request.resign, &request, error);
}

bool UnsignFile(const std::string& input, const std::string& output, std::string* error) {
  return Rewrite(input, output, /*replace=*/true, nullptr, error);
}

}  // namespace ostrel_codesign
