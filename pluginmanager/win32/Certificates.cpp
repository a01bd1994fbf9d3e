/*
 * Reads certificates through the Windows CryptoAPI and copies what callers need from them into
 * plain summaries. For a file, the path is widened, the whole file is loaded, and each PEM block
 * is decoded into a context and passed to a callback, which for summaries copies its fields and
 * appends them. A field that cannot be converted comes back empty rather than failing the summary.
 * Nothing is kept between calls.
 */
#include "pluginmanager/win32/Certificates.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "pluginmanager/win32/CryptHandles.h"

namespace Corvane::Ostrel::PGM {
namespace {

// Anchor and certificate files hold a few certificates; anything larger is
// not read.
constexpr DWORD kMaxPemFile = 4u << 20;
constexpr char kBegin[] = "-----BEGIN CERTIFICATE-----";
constexpr char kEnd[] = "-----END CERTIFICATE-----";

std::vector<std::uint8_t> BytesOf(const BYTE* data, DWORD size) {
  return data != nullptr ? std::vector<std::uint8_t>(data, data + size)
                         : std::vector<std::uint8_t>();
}

// The one-line form of a name, most specific part first.
std::string TextOfName(const CERT_NAME_BLOB& name) {
  constexpr DWORD kFlags =
      CERT_X500_NAME_STR | CERT_NAME_STR_REVERSE_FLAG | CERT_NAME_STR_NO_QUOTING_FLAG;
  CERT_NAME_BLOB blob = name;
  // The first call only measures. The size includes the terminating NUL, so 1 means an empty name,
  // and the resize after the second call drops that NUL from the string.
  DWORD size = CertNameToStrA(X509_ASN_ENCODING, &blob, kFlags, nullptr, 0);
  if (size <= 1) return {};
  std::string text(size, '\0');
  size = CertNameToStrA(X509_ASN_ENCODING, &blob, kFlags, text.data(), size);
  text.resize(size > 0 ? size - 1 : 0);
  return text;
}

// ISO 8601, as the Linux provider writes it: "2026-01-03 21:30:48Z".
std::string TextOfTime(const FILETIME& time) {
  SYSTEMTIME utc{};
  // A time outside the range SYSTEMTIME can hold gives an empty string.
  if (!FileTimeToSystemTime(&time, &utc)) return {};
  char text[32];
  std::snprintf(text, sizeof text, "%04u-%02u-%02u %02u:%02u:%02uZ", utc.wYear, utc.wMonth,
                utc.wDay, utc.wHour, utc.wMinute, utc.wSecond);
  return text;
}

std::vector<std::uint8_t> Sha1Thumbprint(PCCERT_CONTEXT cert) {
  BYTE hash[20];
  DWORD size = sizeof hash;
  if (!CertGetCertificateContextProperty(cert, CERT_SHA1_HASH_PROP_ID, hash, &size)) return {};
  return BytesOf(hash, size);
}

// Reads only the extension inside the certificate, not usages attached to the context as a
// property. A certificate without the extension names no usage and is refused, and
// anyExtendedKeyUsage does not stand in for code signing.
bool HasCodeSigningUsage(PCCERT_CONTEXT cert) {
  DWORD size = 0;
  if (!CertGetEnhancedKeyUsage(cert, CERT_FIND_EXT_ONLY_ENHKEY_USAGE_FLAG, nullptr, &size) ||
      size == 0) {
    return false;
  }
  // The usage structure and the strings it points to both lie in this buffer, so it must outlive
  // the loop below.
  std::vector<std::uint8_t> buffer(size);
  auto* usage = reinterpret_cast<CERT_ENHKEY_USAGE*>(buffer.data());
  if (!CertGetEnhancedKeyUsage(cert, CERT_FIND_EXT_ONLY_ENHKEY_USAGE_FLAG, usage, &size)) {
    return false;
  }
  for (DWORD i = 0; i < usage->cUsageIdentifier; ++i) {
    if (std::strcmp(usage->rgpszUsageIdentifier[i], szOID_PKIX_KP_CODE_SIGNING) == 0) return true;
  }
  return false;
}

// Loads the whole file or fails. An empty file succeeds with no bytes; pipes and devices are
// refused by the file type check.
bool ReadSmallFile(const std::string& path, std::string* bytes) {
  std::wstring wide;
  DWORD error = 0;
  if (!trust::WidePath(path, &wide, &error)) return false;
  trust::ScopedFile file(CreateFileW(wide.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                     OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  LARGE_INTEGER size{};
  if (!file || GetFileType(file.Get()) != FILE_TYPE_DISK || !GetFileSizeEx(file.Get(), &size) ||
      size.QuadPart > kMaxPemFile) {
    return false;
  }
  bytes->resize(static_cast<std::size_t>(size.QuadPart));
  DWORD done = 0;
  std::size_t offset = 0;
  while (offset < bytes->size()) {
    // ReadFile may return fewer bytes than asked. Zero bytes before the expected size means the
    // file ended early, and that fails instead of returning a partial text.
    if (!ReadFile(file.Get(), bytes->data() + offset, static_cast<DWORD>(bytes->size() - offset),
                  &done, nullptr) ||
        done == 0) {
      return false;
    }
    offset += done;
  }
  return true;
}

}  // namespace

bool trust::WidePath(const std::string& path, std::wstring* wide, DWORD* error) {
  wide->clear();
  if (path.empty()) {
    *error = ERROR_PATH_NOT_FOUND;
    return false;
  }
  // The wide path is later passed as a NUL-terminated string, so an embedded NUL would cut it
  // short and name a different file.
  if (path.find('\0') != std::string::npos) {
    *error = ERROR_INVALID_NAME;
    return false;
  }
  // Bytes invalid in the ANSI code page fail here instead of being replaced, which could name
  // another file. The length is explicit, so the size counts no terminator.
  const int size = MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, path.data(),
                                       static_cast<int>(path.size()), nullptr, 0);
  if (size <= 0) {
    *error = GetLastError();
    return false;
  }
  wide->resize(static_cast<std::size_t>(size));
  MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, path.data(), static_cast<int>(path.size()),
                      wide->data(), size);
  return true;
}

// Two conditions must hold: the extended usage names code signing, and a key usage, if present,
// includes digital signature. A first usage byte of 0x06 (certificate and CRL signing) fails,
// since 0x06 & 0x80 is 0.
bool trust::LeafAllowsCodeSigning(PCCERT_CONTEXT cert) {
  if (!HasCodeSigningUsage(cert)) return false;
  BYTE usage[2] = {0, 0};
  // False when the certificate does not restrict its key usages.
  if (!CertGetIntendedKeyUsage(kEncoding, cert->pCertInfo, usage, sizeof usage)) return true;
  return (usage[0] & CERT_DIGITAL_SIGNATURE_KEY_USAGE) != 0;
}

CertificateSummary trust::Summarize(PCCERT_CONTEXT cert) {
  const CERT_INFO& info = *cert->pCertInfo;
  CertificateSummary summary;
  summary.subjectText = TextOfName(info.Subject);
  summary.issuerText = TextOfName(info.Issuer);
  summary.notBefore = TextOfTime(info.NotBefore);
  summary.notAfter = TextOfTime(info.NotAfter);
  summary.codeSigningLeaf = LeafAllowsCodeSigning(cert);
  summary.subject = BytesOf(info.Subject.pbData, info.Subject.cbData);
  summary.issuer = BytesOf(info.Issuer.pbData, info.Issuer.cbData);
  summary.publicKey = BytesOf(info.SubjectPublicKeyInfo.PublicKey.pbData,
                              info.SubjectPublicKeyInfo.PublicKey.cbData);
  summary.thumbprint = Sha1Thumbprint(cert);
  return summary;
}

// False means the file could not be read. A missing end marker or an undecodable block ends the
// walk but still returns true, and certificates before it have already been passed on. The
// callback must not keep the context, which is released after each round.
bool trust::ForEachPemCertificate(const std::string& path,
                                  const std::function<void(PCCERT_CONTEXT)>& use) {
  std::string pem;
  if (!ReadSmallFile(path, &pem)) return false;
  std::size_t pos = 0;
  while ((pos = pem.find(kBegin, pos)) != std::string::npos) {
    const std::size_t end = pem.find(kEnd, pos);
    if (end == std::string::npos) break;
    // sizeof counts the NUL, hence the 1 taken off: an end marker found at 1000 is 25 characters
    // long, so the block ends at 1025.
    const std::size_t blockEnd = end + sizeof kEnd - 1;
    const char* block = pem.data() + pos;
    const DWORD blockSize = static_cast<DWORD>(blockEnd - pos);
    pos = blockEnd;
    DWORD size = 0;
    if (!CryptStringToBinaryA(block, blockSize, CRYPT_STRING_BASE64HEADER, nullptr, &size, nullptr,
                              nullptr)) {
      break;
    }
    std::vector<BYTE> der(size);
    if (!CryptStringToBinaryA(block, blockSize, CRYPT_STRING_BASE64HEADER, der.data(), &size,
                              nullptr, nullptr)) {
      break;
    }
    CertificatePtr cert(CertCreateCertificateContext(X509_ASN_ENCODING, der.data(), size));
    if (!cert) break;
    use(cert.get());
  }
  return true;
}

bool ReadCertificateSummaries(const std::string& pemPath,
                              std::vector<CertificateSummary>* summaries, std::string* error) {
  // The vector may already hold entries; new ones are appended, and comparing sizes shows whether
  // this file gave any.
  const std::size_t before = summaries->size();
  if (!trust::ForEachPemCertificate(
          pemPath, [&](PCCERT_CONTEXT cert) { summaries->push_back(trust::Summarize(cert)); })) {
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
  // The whole of `der` must be one name: a SEQUENCE whose length covers it.
  if (der.size() < 2 || der[0] != 0x30) return {};
  std::size_t length = der[1], header = 2;
  if (length & 0x80) {
    // Long form: the low seven bits count the length bytes. For 30 82 01 2C that is 2 bytes,
    // length 300 and header 4, so the input must be 304 bytes. A count of 0 (indefinite length) is
    // refused.
    const std::size_t bytes = length & 0x7f;
    if (bytes == 0 || bytes > 4 || der.size() < 2 + bytes) return {};
    length = 0;
    for (std::size_t i = 0; i < bytes; ++i) length = length << 8 | der[2 + i];
    header += bytes;
  }
  if (header + length != der.size()) return {};
  DWORD decodedSize = 0;
  // Only whether the name decodes matters here; the measured size is not used.
  if (!CryptDecodeObjectEx(X509_ASN_ENCODING, X509_NAME, der.data(), static_cast<DWORD>(der.size()),
                           0, nullptr, nullptr, &decodedSize)) {
    return {};
  }
  CERT_NAME_BLOB blob{static_cast<DWORD>(der.size()), const_cast<BYTE*>(der.data())};
  return TextOfName(blob);
}

}  // namespace Corvane::Ostrel::PGM
