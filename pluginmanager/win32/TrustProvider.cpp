// The trust provider on this platform: the Authenticode signature embedded
// in a PE file, judged by WinTrust, and each signer's chain built and
// checked with CryptoAPI so that the report says what held for every
// signer, as the Linux provider's does.
//
// One verification:
//  1. The file is opened and held, shared for reading only, until the end:
//     nobody can write, rename or replace it while it is read by path
//     below, so every reading sees the same bytes. A path that is no
//     regular file is refused here, as on Linux.
//  2. The size of the signature is read from the PE header and bounded
//     before anything parses it.
//  3. WinVerifyTrust with the generic Authenticode action, no revocation
//     check, no retrieval of anything not cached, no user interface; its
//     state is closed again at once.
//  4. CryptQueryObject gives the embedded message and its certificates;
//     each signer's certificate is found, its signature over the signed
//     attributes verified, its chain built for the code-signing usage
//     (cached URL retrieval only, nothing fetched) and the Authenticode
//     chain policy applied.
//
// Trust anchors: without a setting, the local machine's Root store, and
// WinVerifyTrust's verdict is the file's. OSTREL_TRUST_ANCHORS (or the
// `anchors` argument) names a PEM file or a directory of them instead, as
// on Linux; those certificates become the exclusive roots of a chain engine
// of the verification's own, so no other root counts and the machine's
// stores are neither read for roots nor changed. WinVerifyTrust knows no
// such anchors: under them it still decides whether the file is intact and
// its signature readable, while its verdict on the chain (untrusted root,
// chaining, expiry, usage) gives way to the chains built here, which then
// decide as on Linux: success when one signer is valid in every respect.
// Chains are judged at the current time: a timestamp does not extend an
// expired signer under those anchors.
//
// Nothing is kept between verifications. Safe to call from any thread.
#include <windows.h>

#include <softpub.h>
#include <wincrypt.h>
#include <wintrust.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include <ostrel/OstrelLog.h>
#include "pluginmanager/CodeSignature.h"
#include "pluginmanager/SignatureTrailer.h"
#include "pluginmanager/win32/Certificates.h"
#include "pluginmanager/win32/CryptHandles.h"

namespace Corvane::Ostrel::PGM {
namespace {

constexpr char kLogSource[] = "FileVerification";
// What TrustAnchorsLocation names when no setting is given.
constexpr char kMachineRootStore[] = "the local machine's Root store";
// Signers examined in one signature; real ones have one.
constexpr DWORD kMaxSigners = 16;
// Files read from an anchor directory.
constexpr std::size_t kMaxAnchorFiles = 256;

constexpr std::uint32_t kRevoked = 0x800B010C;            // CERT_E_REVOKED
constexpr std::uint32_t kUntrustedTestRoot = 0x800B010D;  // CERT_E_UNTRUSTEDTESTROOT
constexpr std::uint32_t kUntrustedCa = 0x800B0112;        // CERT_E_UNTRUSTEDCA
constexpr std::uint32_t kHashValue = 0x80091007;          // CRYPT_E_HASH_VALUE
constexpr std::uint32_t kBadSignatureValue = 0x80090006;  // NTE_BAD_SIGNATURE

using trust::CertificatePtr;
using trust::ChainPtr;
using trust::kEncoding;
using trust::MessagePtr;
using trust::ScopedChainEngine;
using trust::ScopedFile;
using trust::StorePtr;

std::uint32_t AsHresult(DWORD error) {
  return error == 0 || (error & 0x80000000u) != 0
             ? error
             : static_cast<std::uint32_t>(HRESULT_FROM_WIN32(error));
}

std::string Hex32(std::uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", value);
  return text;
}

void Refuse(SignatureReport* report, std::uint32_t result, std::uint32_t lastError,
            std::string detail) {
  report->result = result;
  report->lastError = lastError;
  report->detail = std::move(detail);
}

// The refusal of a file that could not be opened, by the Win32 error.
void RefuseForError(SignatureReport* report, DWORD error) {
  std::uint32_t lastError;
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_PATHNAME:
    case ERROR_FILENAME_EXCED_RANGE:
    case ERROR_INVALID_DRIVE:
      lastError = TrustResult::kFileNotFound;
      break;
    case ERROR_ACCESS_DENIED:
      lastError = TrustResult::kAccessDenied;
      break;
    default:
      lastError = AsHresult(error);
  }
  Refuse(report, TrustResult::kNoSignature, lastError,
         "the file cannot be opened (error " + std::to_string(error) + ")");
}

// --- The file ------------------------------------------------------------------

// Opens `path` and keeps it from writers until `file` is closed. False with
// the refusal in *report.
bool HoldFile(const std::wstring& path, ScopedFile* file, SignatureReport* report) {
  // Backup semantics only so that a directory opens and is refused below
  // for what it is rather than as unreadable.
  file->Reset(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                          FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!*file) {
    RefuseForError(report, GetLastError());
    return false;
  }
  BY_HANDLE_FILE_INFORMATION info{};
  if (GetFileType(file->Get()) != FILE_TYPE_DISK ||
      !GetFileInformationByHandle(file->Get(), &info) ||
      (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    Refuse(report, TrustResult::kSubjectFormUnknown, TrustResult::kSubjectFormUnknown,
           "not a regular file");
    return false;
  }
  return true;
}

bool ReadAt(HANDLE file, void* buffer, DWORD size, std::uint64_t offset) {
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(offset);
  at.OffsetHigh = static_cast<DWORD>(offset >> 32);
  DWORD done = 0;
  return ReadFile(file, buffer, size, &done, &at) && done == size;
}

std::uint32_t Le32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

// The size the PE header gives its certificate table (the embedded
// signature); 0 when the file is no PE image or has none, which WinTrust
// then reports.
std::uint32_t SignatureTableSize(HANDLE file) {
  std::uint8_t dos[64];
  if (!ReadAt(file, dos, sizeof dos, 0) || dos[0] != 'M' || dos[1] != 'Z') return 0;
  const std::uint32_t peOffset = Le32(dos + 0x3C);
  // Signature, file header, then the optional header up to the end of its
  // fifth data directory in the PE32+ layout (the longer one).
  std::uint8_t pe[4 + 20 + 112 + 5 * 8];
  if (peOffset > (1u << 20) || !ReadAt(file, pe, sizeof pe, peOffset) || Le32(pe) != 0x00004550) {
    return 0;
  }
  const std::uint8_t* optional = pe + 24;
  const std::uint16_t magic = static_cast<std::uint16_t>(optional[0] | optional[1] << 8);
  std::size_t directories;
  if (magic == 0x10b) {
    directories = 96;  // PE32
  } else if (magic == 0x20b) {
    directories = 112;  // PE32+
  } else {
    return 0;
  }
  const std::uint32_t count = Le32(optional + directories - 4);
  constexpr std::size_t kSecurityDirectory = 4;
  if (count <= kSecurityDirectory) return 0;
  return Le32(optional + directories + kSecurityDirectory * 8 + 4);
}

// --- WinTrust --------------------------------------------------------------------

struct WinTrustVerdict {
  std::uint32_t result = TrustResult::kNoSignature;
  std::uint32_t lastError = TrustResult::kNoSignature;
};

WinTrustVerdict VerifyWithWinTrust(const std::wstring& path) {
  WINTRUST_FILE_INFO fileInfo{};
  fileInfo.cbStruct = sizeof fileInfo;
  fileInfo.pcwszFilePath = path.c_str();
  WINTRUST_DATA data{};
  data.cbStruct = sizeof data;
  data.dwUIChoice = WTD_UI_NONE;
  data.fdwRevocationChecks = WTD_REVOKE_NONE;
  data.dwUnionChoice = WTD_CHOICE_FILE;
  data.pFile = &fileInfo;
  data.dwStateAction = WTD_STATEACTION_VERIFY;
  // Missing issuers are not fetched from the addresses a certificate
  // names: a file must not make the check wait on the network.
  data.dwProvFlags = WTD_CACHE_ONLY_URL_RETRIEVAL;
  GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
  WinTrustVerdict verdict;
  verdict.result = static_cast<std::uint32_t>(WinVerifyTrust(nullptr, &action, &data));
  verdict.lastError = AsHresult(GetLastError());
  // Release the provider's state, whatever the verdict.
  data.dwStateAction = WTD_STATEACTION_CLOSE;
  WinVerifyTrust(nullptr, &action, &data);
  return verdict;
}

// Verdicts on the chain, which the anchors of a setting decide instead.
bool IsChainVerdict(std::uint32_t result) {
  switch (result) {
    case TrustResult::kUntrustedRoot:
    case TrustResult::kChaining:
    case TrustResult::kExpired:
    case TrustResult::kWrongUsage:
    case kUntrustedTestRoot:
    case kUntrustedCa:
      return true;
    default:
      return false;
  }
}

// Verdicts that say the content is not what was signed, or could not be
// compared with it.
bool IsContentRefusal(std::uint32_t result) {
  switch (result) {
    case TrustResult::kBadDigest:
    case TrustResult::kNoSignature:
    case TrustResult::kSubjectFormUnknown:
    case TrustResult::kProviderUnknown:
    case kHashValue:
    case kBadSignatureValue:
      return true;
    default:
      return false;
  }
}

// --- Trust anchors -----------------------------------------------------------------

struct Anchors {
  std::string location;
  bool exclusive = false;  // from a setting, rather than the machine's stores
  HCERTCHAINENGINE engine = HCCE_LOCAL_MACHINE;
  ScopedChainEngine owned;  // the engine over the setting's anchors
  std::size_t count = 0;    // certificates read from the setting
};

// Adds every certificate of the PEM file or directory at `location` to
// `store`; returns how many were added.
std::size_t AddAnchors(const std::string& location, HCERTSTORE store) {
  std::size_t added = 0;
  auto add = [&](PCCERT_CONTEXT cert) {
    if (CertAddCertificateContextToStore(store, cert, CERT_STORE_ADD_USE_EXISTING, nullptr)) {
      ++added;
    }
  };
  std::wstring wide;
  DWORD error = 0;
  if (!trust::WidePath(location, &wide, &error)) return 0;
  const DWORD attributes = GetFileAttributesW(wide.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return 0;
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    trust::ForEachPemCertificate(location, add);
    return added;
  }
  WIN32_FIND_DATAA entry{};
  HANDLE find = FindFirstFileA((location + "\\*").c_str(), &entry);
  if (find == INVALID_HANDLE_VALUE) return 0;
  std::size_t files = 0;
  do {
    // As on Linux: regular files whose names do not start with a dot.
    if ((entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 || entry.cFileName[0] == '.') {
      continue;
    }
    if (++files > kMaxAnchorFiles) break;
    trust::ForEachPemCertificate(location + "\\" + entry.cFileName, add);
  } while (FindNextFileA(find, &entry));
  FindClose(find);
  return added;
}

// False only when the setting's engine cannot be set up.
bool LoadAnchors(const std::string& anchors, Anchors* loaded) {
  loaded->location = anchors.empty() ? TrustAnchorsLocation() : anchors;
  if (loaded->location == kMachineRootStore) return true;
  loaded->exclusive = true;
  StorePtr roots(CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr));
  if (!roots) return false;
  loaded->count = AddAnchors(loaded->location, roots.get());
  if (loaded->count == 0) {
    OSTREL_LOG(WARNING) << "No trust anchor could be read from " << loaded->location;
  }
  CERT_CHAIN_ENGINE_CONFIG config{};
  // The layout that ends with the exclusive stores: every version that has
  // them takes it (the later one with exclusive flags is not known
  // everywhere).
  config.cbSize = static_cast<DWORD>(offsetof(CERT_CHAIN_ENGINE_CONFIG, hExclusiveTrustedPeople) +
                                     sizeof(HCERTSTORE));
  config.hExclusiveRoot = roots.get();
  config.dwFlags = CERT_CHAIN_CACHE_ONLY_URL_RETRIEVAL;
  HCERTCHAINENGINE engine = nullptr;
  if (!CertCreateCertificateChainEngine(&config, &engine)) return false;
  // The engine holds its own reference to the store.
  loaded->owned.Reset(engine);
  loaded->engine = engine;
  return true;
}

// --- One signer ----------------------------------------------------------------------

std::uint32_t ResultOfChainStatus(DWORD status) {
  if (status & CERT_TRUST_IS_NOT_SIGNATURE_VALID) return TrustResult::kCertSignature;
  if (status & CERT_TRUST_IS_REVOKED) return kRevoked;
  if (status & CERT_TRUST_IS_EXPLICIT_DISTRUST) return TrustResult::kExplicitDistrust;
  if (status & CERT_TRUST_IS_PARTIAL_CHAIN) return TrustResult::kChaining;
  if (status & CERT_TRUST_IS_UNTRUSTED_ROOT) return TrustResult::kUntrustedRoot;
  return TrustResult::kChaining;
}

// The SHA-1 thumbprint property of a chain's root, read as size then bytes;
// empty when either read fails.
std::vector<std::uint8_t> RootThumbprint(PCCERT_CONTEXT root) {
  DWORD size = 0;
  if (!CertGetCertificateContextProperty(root, CERT_HASH_PROP_ID, nullptr, &size) || size == 0) {
    return {};
  }
  std::vector<std::uint8_t> thumbprint(size);
  if (!CertGetCertificateContextProperty(root, CERT_HASH_PROP_ID, thumbprint.data(), &size)) {
    return {};
  }
  thumbprint.resize(size);
  return thumbprint;
}

void CheckChain(HCERTCHAINENGINE engine, PCCERT_CONTEXT signer, HCERTSTORE embedded,
                SignerReport* report) {
  LPSTR usages[] = {const_cast<LPSTR>(szOID_PKIX_KP_CODE_SIGNING)};
  CERT_CHAIN_PARA para{};
  para.cbSize = sizeof para;
  para.RequestedUsage.dwType = USAGE_MATCH_TYPE_AND;
  para.RequestedUsage.Usage.cUsageIdentifier = 1;
  para.RequestedUsage.Usage.rgpszUsageIdentifier = usages;
  PCCERT_CHAIN_CONTEXT built = nullptr;
  if (!CertGetCertificateChain(
          engine, signer, nullptr, embedded, &para,
          CERT_CHAIN_CACHE_ONLY_URL_RETRIEVAL | CERT_CHAIN_RETURN_LOWER_QUALITY_CONTEXTS, nullptr,
          &built)) {
    report->chainResult = TrustResult::kOutOfMemory;
    return;
  }
  ChainPtr chain(built);
  // An expired certificate and a missing usage are tolerated here and
  // reported on their own; every other error means no chain.
  const DWORD status = chain->TrustStatus.dwErrorStatus;
  constexpr DWORD kTolerated = CERT_TRUST_IS_NOT_TIME_VALID | CERT_TRUST_IS_NOT_VALID_FOR_USAGE;
  if ((status & ~kTolerated) != 0 || chain->cChain == 0) {
    report->chainResult = ResultOfChainStatus(status);
    return;
  }
  CERT_CHAIN_POLICY_PARA policy{};
  policy.cbSize = sizeof policy;
  CERT_CHAIN_POLICY_STATUS verdict{};
  verdict.cbSize = sizeof verdict;
  if (!CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_AUTHENTICODE, chain.get(), &policy,
                                        &verdict)) {
    report->chainResult = AsHresult(GetLastError());
    return;
  }
  if (verdict.dwError != 0 && verdict.dwError != TrustResult::kExpired &&
      verdict.dwError != TrustResult::kWrongUsage) {
    report->chainResult = verdict.dwError;
    return;
  }
  report->chainBuilt = true;
  report->expired = (status & CERT_TRUST_IS_NOT_TIME_VALID) != 0;
  report->codeSigningUsage = (status & CERT_TRUST_IS_NOT_VALID_FOR_USAGE) == 0 &&
                             verdict.dwError != TrustResult::kWrongUsage &&
                             trust::LeafAllowsCodeSigning(signer);
  report->chain.clear();
  PCCERT_CONTEXT root = nullptr;
  for (DWORD c = 0; c < chain->cChain; ++c) {
    const CERT_SIMPLE_CHAIN* simple = chain->rgpChain[c];
    for (DWORD e = 0; e < simple->cElement; ++e) {
      report->chain.push_back(trust::Summarize(simple->rgpElement[e]->pCertContext));
      root = simple->rgpElement[e]->pCertContext;
    }
  }
  if (root != nullptr) report->rootThumbprint = RootThumbprint(root);
  report->chainResult = TrustResult::kSuccess;
}

SignerReport CheckSigner(HCRYPTMSG message, HCERTSTORE embedded, DWORD index,
                         HCERTCHAINENGINE engine, bool contentRefused) {
  SignerReport report;
  report.result = TrustResult::kNoSignerCert;
  DWORD size = 0;
  if (!CryptMsgGetParam(message, CMSG_SIGNER_INFO_PARAM, index, nullptr, &size) || size == 0) {
    return report;
  }
  // Signer information holds pointers: keep the buffer aligned for them.
  std::vector<std::uint64_t> buffer((size + sizeof(std::uint64_t) - 1) / sizeof(std::uint64_t));
  if (!CryptMsgGetParam(message, CMSG_SIGNER_INFO_PARAM, index, buffer.data(), &size)) {
    return report;
  }
  const auto* signerInfo = reinterpret_cast<const CMSG_SIGNER_INFO*>(buffer.data());
  CERT_INFO id{};
  id.Issuer = signerInfo->Issuer;
  id.SerialNumber = signerInfo->SerialNumber;
  CertificatePtr signer(CertGetSubjectCertificateFromStore(embedded, kEncoding, &id));
  if (!signer) return report;
  report.certificateFound = true;
  report.chain.push_back(trust::Summarize(signer.get()));

  // The signature over the signed attributes, which carry the digest of
  // the content description; WinTrust compares that with the file.
  CMSG_CTRL_VERIFY_SIGNATURE_EX_PARA verify{};
  verify.cbSize = sizeof verify;
  verify.dwSignerIndex = index;
  verify.dwSignerType = CMSG_VERIFY_SIGNER_CERT;
  verify.pvSigner = const_cast<CERT_CONTEXT*>(signer.get());
  report.signatureVerified =
      CryptMsgControl(message, 0, CMSG_CTRL_VERIFY_SIGNATURE_EX, &verify) && !contentRefused;

  CheckChain(engine, signer.get(), embedded, &report);
  if (!report.signatureVerified) {
    report.result = TrustResult::kBadDigest;
  } else if (report.chainResult != TrustResult::kSuccess) {
    report.result = report.chainResult;
  } else if (!report.codeSigningUsage) {
    report.result = TrustResult::kWrongUsage;
  } else if (report.expired) {
    report.result = TrustResult::kExpired;
  } else {
    report.result = TrustResult::kSuccess;
  }
  return report;
}

// The result of the signers: success when one of them holds, else the
// first signer's failure.
std::uint32_t SignersResult(const std::vector<SignerReport>& signers) {
  if (signers.empty()) return TrustResult::kNoSignature;
  const bool anyValid = std::any_of(signers.begin(), signers.end(),
                                    [](const SignerReport& s) { return s.result == 0; });
  return anyValid ? TrustResult::kSuccess : signers.front().result;
}

}  // namespace

std::string TrustAnchorsLocation() {
  // The size with its terminator, then the value; a value that changed in
  // between is read again.
  std::string value;
  DWORD size = GetEnvironmentVariableA(kTrustAnchorsVariable, nullptr, 0);
  while (size > 1) {
    value.resize(size);
    const DWORD read = GetEnvironmentVariableA(kTrustAnchorsVariable, value.data(), size);
    if (read < size) {
      value.resize(read);
      break;
    }
    size = read;
  }
  return value.empty() ? std::string(kMachineRootStore) : value;
}

SignatureReport VerifyFileSignature(const std::string& path, const std::string& anchorLocation) {
  SignatureReport report;
  std::wstring wide;
  DWORD pathError = 0;
  if (!trust::WidePath(path, &wide, &pathError)) {
    RefuseForError(&report, pathError);
    return report;
  }
  ScopedFile held;
  if (!HoldFile(wide, &held, &report)) return report;
  if (SignatureTableSize(held.Get()) > kMaxSignatureSize) {
    Refuse(&report, TrustResult::kNoSignature, TrustResult::kNoSignature,
           "the embedded signature is larger than " + std::to_string(kMaxSignatureSize) + " bytes");
    return report;
  }
  Anchors anchors;
  if (!LoadAnchors(anchorLocation, &anchors)) {
    Refuse(&report, TrustResult::kOutOfMemory, TrustResult::kOutOfMemory,
           "no chain engine could be set up for " + anchors.location);
    return report;
  }

  const WinTrustVerdict wintrust = VerifyWithWinTrust(wide);
  // Under the setting's anchors the chains built below decide what the
  // chain is worth; every other verdict of WinTrust stands.
  const bool signersDecide = anchors.exclusive && (wintrust.result == TrustResult::kSuccess ||
                                                   IsChainVerdict(wintrust.result));
  if (!signersDecide) {
    report.result = wintrust.result;
    report.lastError =
        wintrust.result == TrustResult::kNoSignature ? wintrust.lastError : wintrust.result;
    if (wintrust.result != TrustResult::kSuccess) {
      report.detail = "WinVerifyTrust refused the file: " + Hex32(wintrust.result);
    }
  }

  HCERTSTORE rawStore = nullptr;
  HCRYPTMSG rawMessage = nullptr;
  if (!CryptQueryObject(CERT_QUERY_OBJECT_FILE, wide.c_str(),
                        CERT_QUERY_CONTENT_FLAG_PKCS7_SIGNED_EMBED, CERT_QUERY_FORMAT_FLAG_BINARY,
                        0, nullptr, nullptr, nullptr, &rawStore, &rawMessage, nullptr)) {
    const std::uint32_t error = AsHresult(GetLastError());
    if (signersDecide) {
      Refuse(&report, TrustResult::kNoSignature, error, "no embedded signature can be read");
    } else if (report.result != TrustResult::kNoSignature) {
      report.lastError = error;
    }
    return report;
  }
  StorePtr store(rawStore);
  MessagePtr message(rawMessage);
  report.signatureFound = true;
  for (PCCERT_CONTEXT cert = CertEnumCertificatesInStore(store.get(), nullptr); cert != nullptr;
       cert = CertEnumCertificatesInStore(store.get(), cert)) {
    report.embedded.push_back(trust::Summarize(cert));
  }

  DWORD count = 0;
  DWORD countSize = sizeof count;
  if (!CryptMsgGetParam(message.get(), CMSG_SIGNER_COUNT_PARAM, 0, &count, &countSize)) count = 0;
  if (count > kMaxSigners) {
    Refuse(&report, TrustResult::kNoSignature, TrustResult::kNoSignature,
           "the signature has more than " + std::to_string(kMaxSigners) + " signers");
    return report;
  }
  const bool contentRefused = IsContentRefusal(wintrust.result);
  for (DWORD i = 0; i < count; ++i) {
    report.signers.push_back(
        CheckSigner(message.get(), store.get(), i, anchors.engine, contentRefused));
  }
  if (signersDecide) {
    report.result = SignersResult(report.signers);
    report.lastError = report.result;
    if (report.result != TrustResult::kSuccess) {
      report.detail = report.signers.empty() ? "the signature has no signers"
                                             : "no signer holds: " + Hex32(report.result);
    }
  }
  return report;
}

}  // namespace Corvane::Ostrel::PGM
