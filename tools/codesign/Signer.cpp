/*
 * Signs a file by appending a detached, DER-encoded CMS signature and a trailer through which the
 * signature is found again from the end of the file, and strips such a signature. SignFile and
 * UnsignFile both go through Rewrite, which asks ContentSize where the content ends, copies that
 * much into a new file beside the target and renames it into place. When signing, MakeSignature
 * runs between the copy and the append, while the new file still holds the content alone. Failures
 * travel up as false with a message in *error.
 */
#include "tools/codesign/Signer.h"

#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstdint>
#include <memory>

#include "common/openssl/OpenSslHandles.h"
#include "pluginmanager/SignatureTrailer.h"
#include "tools/codesign/SignerFiles.h"

namespace ostrel_codesign {
namespace {

namespace PGM = Corvane::Ostrel::PGM;

using Corvane::Ostrel::OpenSsl::BioPtr;
using Corvane::Ostrel::OpenSsl::CmsPtr;
using Corvane::Ostrel::OpenSsl::KeyPtr;
using Corvane::Ostrel::OpenSsl::X509Ptr;

// Reports the oldest entry of OpenSSL's error queue, which is nearest to the cause, and clears the
// rest so that a later failure is not blamed on it. With an empty queue the text is `what` alone.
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

// The number of leading bytes of `in` that are content: the whole file, or
// what precedes an existing signature when `replace` allows dropping it.
bool ContentSize(const SourceFile& in, const std::string& path, bool replace, std::uint64_t* size,
                 std::string* error) {
  bool regular = false;
  std::uint64_t fileSize = 0;
  std::string reason;
  if (!in.Examine(&regular, &fileSize, &reason)) {
    *error = path + ": " + reason;
    return false;
  }
  if (!regular) {
    *error = path + " is not a regular file";
    return false;
  }
  std::uint8_t tail[PGM::kSignatureTrailerSize];
  // A file shorter than a trailer is read whole: tailSize becomes fileSize and the read offset 0.
  // Without this limit the unsigned fileSize - tailSize would wrap around.
  std::size_t tailSize = fileSize < sizeof tail ? static_cast<std::size_t>(fileSize) : sizeof tail;
  if (!in.ReadAt(tail, tailSize, fileSize - tailSize, &reason)) {
    *error = path + ": " + reason;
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
    // Refused even with `replace`: a malformed trailer gives no content size to cut at.
    case PGM::TrailerStatus::kMalformed:
      break;
  }
  *error = path + " ends with a malformed signature trailer; refusing to sign it";
  return false;
}

bool CopyPrefix(const SourceFile& from, ReplacementFile* to, std::uint64_t size,
                std::string* error) {
  std::unique_ptr<std::uint8_t[]> buffer(new std::uint8_t[1 << 20]);
  std::uint64_t offset = 0;
  std::string reason;
  while (offset < size) {
    // At most 1 MiB a round, so 2.5 MiB goes as 1, 1 and 0.5. The last round has to be cut short,
    // since what follows `size` may be the old signature. A size of 0 copies nothing.
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(1 << 20, size - offset));
    if (!from.ReadAt(buffer.get(), want, offset, &reason) ||
        !to->Write(buffer.get(), want, &reason)) {
      *error = "copying the content: " + reason;
      return false;
    }
    offset += want;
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
  // Checked before the signer is added, so that the message can name both files of the mismatched
  // pair.
  if (X509_check_private_key(cert.get(), key.get()) != 1) {
    *error = OpenSslError(files.key + " is not the key of " + files.cert);
    return false;
  }
  // CMS_PARTIAL leaves this signer unfinished; CMS_final in MakeSignature fills in its digest and
  // signature once the content is read. The CMS takes its own references to the key and
  // certificate, so the handles here may release theirs on return.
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
  // The read that finds no further certificate ends the loop and leaves an error in the queue,
  // which OpenSslError would otherwise attach to a later failure.
  ERR_clear_error();
  return true;
}

// Signs the content of `fd` (the whole file) and returns the DER CMS.
bool MakeSignature(const SignRequest& request, const std::string& contentPath, std::string* der,
                   std::string* error) {
  // Detached keeps the content out of the CMS, binary signs the bytes without converting line
  // endings, and partial keeps CMS_sign from finishing before the signers and chain are added.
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
  // The first call only measures. The second writes into the resized string and moves the pointer
  // it is given past the output, which is why it gets a separate `p`.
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
  std::string reason;
  SourceFile in;
  if (!in.Open(input, &reason)) {
    *error = input + ": " + reason;
    return false;
  }
  std::uint64_t contentSize = 0;
  if (!ContentSize(in, input, replace, &contentSize, error)) return false;

  // Removed again on every way out, unless renamed into place.
  const std::string target = output.empty() ? input : output;
  ReplacementFile out;
  if (!out.Create(target, in, &reason)) {
    *error = "cannot create a file beside " + target + ": " + reason;
    return false;
  }
  const std::string& temp = out.Path();

  std::string der;
  // The input is only read here, so the target may be the input itself: its name keeps the old
  // bytes until the rename below.
  if (!CopyPrefix(in, &out, contentSize, error) ||
      (request != nullptr && !MakeSignature(*request, temp, &der, error))) {
    return false;
  }
  if (request != nullptr) {
    // The trailer goes last because ContentSize looks for it in the final bytes of a file. The
    // size fits 32 bits, as MakeSignature refuses anything above kMaxSignatureSize.
    std::string trailer = PGM::MakeSignatureTrailer(static_cast<std::uint32_t>(der.size()));
    if (!out.Write(der.data(), der.size(), &reason) ||
        !out.Write(trailer.data(), trailer.size(), &reason) || !out.Flush(&reason)) {
      *error = "writing " + temp + ": " + reason;
      return false;
    }
  }
  if (!out.Rename(target, &reason)) {
    *error = "renaming " + temp + " to " + target + ": " + reason;
    return false;
  }
  return true;
}

}  // namespace

bool CanSign(std::string* /*reason*/) { return true; }

bool SignFile(const SignRequest& request, std::string* error) {
  if (request.signers.empty()) {
    *error = "no signer given";
    return false;
  }
  return Rewrite(request.input, request.output, request.resign, &request, error);
}

// A null request adds no signature, and replace=true lets ContentSize leave out an existing one.
bool UnsignFile(const std::string& input, const std::string& output, std::string* error) {
  return Rewrite(input, output, /*replace=*/true, nullptr, error);
}

}  // namespace ostrel_codesign
