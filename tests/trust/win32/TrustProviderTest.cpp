// The trust provider on Windows over the build's Authenticode-signed DLLs:
// the report for each signing variant, paths that are no signed file, the
// anchors from the setting and the machine's Root store, the held file,
// the bound on the signature's size and the handles left behind.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include <ostrel/TrustedCertificates.h>
#include "pluginmanager/CodeSignature.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TempDir.h"
#include "tests/trust/win32/WinTrustFixture.h"

namespace {

using Corvane::Ostrel::Common::Bytes;
using Corvane::Ostrel::Common::HexDecode;
using Corvane::Ostrel::PGM::SignatureReport;
using Corvane::Ostrel::PGM::VerifyFileSignature;
namespace TrustResult = Corvane::Ostrel::PGM::TrustResult;
using namespace wintrust_test;

constexpr std::uint32_t kSharingViolation = 0x80070020;  // HRESULT of ERROR_SHARING_VIOLATION

// What the PKI script wrote into the trusted list with openssl: the pinned
// signer's subject and key, and the root's thumbprint.
struct PkiFacts {
  Bytes trustedSubject;
  Bytes trustedKey;
  Bytes rootThumbprint;
};

PkiFacts ReadPkiFacts() {
  const auto list = nlohmann::json::parse(ReadFile(Pki("trusted-list.json")));
  PkiFacts facts;
  EXPECT_TRUE(HexDecode(list["trustedCerts"][0]["TRUSTED_CERT_SUBJECT"], &facts.trustedSubject));
  EXPECT_TRUE(HexDecode(list["trustedCerts"][0]["TRUSTED_CERT_PK"], &facts.trustedKey));
  EXPECT_TRUE(HexDecode(list["trustedRoot"][0]["thumbPrint"], &facts.rootThumbprint));
  return facts;
}

bool Names(const Corvane::Ostrel::PGM::CertificateSummary& cert, const std::string& commonName) {
  return cert.subjectText.find("CN=" + commonName) != std::string::npos;
}

struct ReportCase {
  const char* file;
  std::uint32_t result;
  bool signatureFound;
  // The one signer, when the signature was found.
  const char* signer;  // its common name
  bool signatureVerified;
  bool chainBuilt;
  bool expired;
  bool codeSigningUsage;
};

TEST(TrustProviderTest, EachSigningVariantGivesItsReport) {
  const PkiFacts facts = ReadPkiFacts();
  // clang-format off
  const std::vector<ReportCase> cases = {
      {"unsigned.dll", TrustResult::kNoSignature, false, "", false, false, false, false},
      {"trusted.dll", TrustResult::kSuccess, true, "Ostrel Trusted Signer", true, true, false, true},
      {"second.dll", TrustResult::kSuccess, true, "Ostrel Second Signer", true, true, false, true},
      {"unpinned.dll", TrustResult::kSuccess, true, "Ostrel Unpinned Signer", true, true, false, true},
      {"embedded-pinned.dll", TrustResult::kSuccess, true, "Ostrel Unpinned Signer", true, true, false, true},
      {"foreign.dll", TrustResult::kChaining, true, "Ostrel Foreign Signer", true, false, false, false},
      {"foreign-root-embedded.dll", TrustResult::kUntrustedRoot, true, "Ostrel Foreign Signer", true, false, false, false},
      {"expired.dll", TrustResult::kExpired, true, "Ostrel Expired Signer", true, true, true, true},
      {"noeku.dll", TrustResult::kWrongUsage, true, "Ostrel Server Only", true, true, false, false},
      {"tampered.dll", TrustResult::kBadDigest, true, "Ostrel Trusted Signer", false, true, false, true},
  };
  // clang-format on
  for (const ReportCase& c : cases) {
    SCOPED_TRACE(c.file);
    const SignatureReport report = VerifyFileSignature(Fixture(c.file));
    EXPECT_EQ(report.result, c.result) << report.detail;
    EXPECT_EQ(report.signatureFound, c.signatureFound);
    if (!c.signatureFound) {
      EXPECT_EQ(report.lastError, TrustResult::kNoSignature);
      EXPECT_TRUE(report.signers.empty());
      continue;
    }
    ASSERT_EQ(report.signers.size(), 1u);
    const auto& signer = report.signers.front();
    EXPECT_EQ(signer.result, c.result);
    EXPECT_TRUE(signer.certificateFound);
    ASSERT_FALSE(signer.chain.empty());
    EXPECT_TRUE(Names(signer.chain.front(), c.signer)) << signer.chain.front().subjectText;
    EXPECT_EQ(signer.signatureVerified, c.signatureVerified);
    EXPECT_EQ(signer.chainBuilt, c.chainBuilt);
    EXPECT_EQ(signer.expired, c.expired);
    EXPECT_EQ(signer.codeSigningUsage, c.codeSigningUsage);
    if (c.chainBuilt) {
      // Signer, intermediate, and the anchor last.
      ASSERT_EQ(signer.chain.size(), 3u);
      EXPECT_TRUE(Names(signer.chain[1], "Ostrel Test Code Signing CA"));
      EXPECT_EQ(signer.chain[2].thumbprint, facts.rootThumbprint);
      EXPECT_EQ(signer.rootThumbprint, facts.rootThumbprint);
    } else {
      EXPECT_EQ(signer.chain.size(), 1u);
      EXPECT_TRUE(signer.rootThumbprint.empty());
    }
  }
}

TEST(TrustProviderTest, TheSignersCertificateCarriesTheListsBytes) {
  const PkiFacts facts = ReadPkiFacts();
  const SignatureReport report = VerifyFileSignature(Fixture("trusted.dll"));
  ASSERT_EQ(report.signers.size(), 1u);
  const auto& signer = report.signers.front().chain.front();
  EXPECT_EQ(signer.subject, facts.trustedSubject);
  EXPECT_EQ(signer.publicKey, facts.trustedKey);
  EXPECT_TRUE(signer.codeSigningLeaf);
  // The signature embeds the signer and the intermediate.
  EXPECT_EQ(report.embedded.size(), 2u);
}

TEST(TrustProviderTest, ABadSignatureValueIsRefusedAsWinTrustSaysAndTheSignerDoesNotVerify) {
  const SignatureReport report = VerifyFileSignature(Fixture("bad-signature.dll"));
  // Wine says TRUST_E_CERT_SIGNATURE; the integrity family is what counts.
  EXPECT_TRUE(report.result == TrustResult::kCertSignature ||
              report.result == TrustResult::kBadDigest || report.result == 0x80090006)
      << std::hex << report.result;
  ASSERT_EQ(report.signers.size(), 1u);
  EXPECT_FALSE(report.signers.front().signatureVerified);
  EXPECT_NE(report.signers.front().result, TrustResult::kSuccess);
}

TEST(TrustProviderTest, PathsThatAreNoSignedFile) {
  ostrel_test::TempDir dir;
  WriteFile(dir.File("empty.dll"), "");
  WriteFile(dir.File("text.dll"), "no image at all\n");
  struct Case {
    const char* name;
    std::string path;
    std::uint32_t result;
    std::uint32_t lastError;
  };
  const std::vector<Case> cases = {
      {"missing", dir.File("missing.dll"), TrustResult::kNoSignature, TrustResult::kFileNotFound},
      {"missing folder", dir.File("no/such.dll"), TrustResult::kNoSignature,
       TrustResult::kFileNotFound},
      {"directory", dir.path(), TrustResult::kSubjectFormUnknown, TrustResult::kSubjectFormUnknown},
      {"device", "NUL", TrustResult::kSubjectFormUnknown, TrustResult::kSubjectFormUnknown},
      {"empty path", "", TrustResult::kNoSignature, TrustResult::kFileNotFound},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const SignatureReport report = VerifyFileSignature(c.path);
    EXPECT_EQ(report.result, c.result) << std::hex << report.result;
    EXPECT_EQ(report.lastError, c.lastError) << std::hex << report.lastError;
    EXPECT_FALSE(report.signatureFound);
  }
  // Files that are no signed image: WinTrust refuses them, and nothing is
  // read as a signature.
  for (const char* name : {"empty.dll", "text.dll"}) {
    SCOPED_TRACE(name);
    const SignatureReport report = VerifyFileSignature(dir.File(name));
    EXPECT_NE(report.result, TrustResult::kSuccess);
    EXPECT_FALSE(report.signatureFound);
  }
}

TEST(TrustProviderTest, AnchorsComeFromTheSetting) {
  const std::string path = Fixture("trusted.dll");
  ostrel_test::TempDir dir;
  // A directory's files whose names start with a dot are not read.
  WriteFile(dir.File(".trusted-root.pem"), ReadFile(Pki("trusted-root.pem")));
  struct Case {
    std::string anchors;
    std::uint32_t result;
    bool warned;
  };
  const std::vector<Case> cases = {
      {Pki("anchors"), TrustResult::kSuccess, false},
      {Pki("trusted-root.pem"), TrustResult::kSuccess, false},
      // The chain stops at the intermediate: its root is neither embedded
      // nor an anchor.
      {Pki("foreign-root.pem"), TrustResult::kChaining, false},
      {dir.File("no-such-anchors"), TrustResult::kChaining, true},
      {dir.path(), TrustResult::kChaining, true},
      // A long value is read whole, never taken for no setting.
      {dir.path() + "/" + std::string(600, 'x'), TrustResult::kChaining, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.anchors);
    AnchorsSetting setting(c.anchors);
    EXPECT_EQ(Corvane::Ostrel::PGM::TrustAnchorsLocation(), c.anchors);
    ostrel_test::LogCapture cap;
    EXPECT_EQ(VerifyFileSignature(path).result, c.result);
    const std::vector<std::string> warnings = cap.Texts("FileVerification", google::GLOG_WARNING);
    EXPECT_EQ(warnings,
              c.warned ? std::vector<std::string>{"No trust anchor could be read from " + c.anchors}
                       : std::vector<std::string>{});
    // The explicit argument wins over the setting.
    EXPECT_EQ(VerifyFileSignature(path, Pki("anchors")).result, TrustResult::kSuccess);
  }
}

// Without a setting the local machine's Root store holds the roots, and the
// PKI's root is not among them: no chain of the file reaches a root the
// machine trusts. Windows refuses the file for it; Wine's WinVerifyTrust
// does not.
TEST(TrustProviderTest, WithoutTheSettingTheMachinesRootStoreDecides) {
  AnchorsSetting setting("");
  EXPECT_EQ(Corvane::Ostrel::PGM::TrustAnchorsLocation(), "the local machine's Root store");
  const SignatureReport report = VerifyFileSignature(Fixture("trusted.dll"));
  ASSERT_EQ(report.signers.size(), 1u);
  EXPECT_FALSE(report.signers.front().chainBuilt);
  EXPECT_NE(report.signers.front().result, TrustResult::kSuccess);
  if (ostrel_test::RunningUnderWine()) {
    GTEST_SKIP() << "Windows only: Wine's WinVerifyTrust accepts a chain to a root that is in "
                    "no store, so the file's verdict here is Windows's alone";
  }
  EXPECT_TRUE(report.result == TrustResult::kUntrustedRoot ||
              report.result == TrustResult::kChaining)
      << std::hex << report.result;
}

TEST(TrustProviderTest, AFileOpenForWritingIsRefusedAndAHeldOneIsKeptFromWriters) {
  ostrel_test::TempDir dir;
  const std::string copy = dir.File("copy.dll");
  ASSERT_TRUE(CopyFileA(Fixture("trusted.dll").c_str(), copy.c_str(), FALSE));
  {
    // Someone may write it: the check cannot hold it still.
    HANDLE writer = CreateFileA(copy.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(writer, INVALID_HANDLE_VALUE);
    const SignatureReport report = VerifyFileSignature(copy);
    EXPECT_EQ(report.result, TrustResult::kNoSignature);
    EXPECT_EQ(report.lastError, kSharingViolation) << std::hex << report.lastError;
    CloseHandle(writer);
  }
  // Held for reading by another (as the loader holds a plugin from check
  // to load): the check reads it all the same.
  HANDLE reader = CreateFileA(copy.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(reader, INVALID_HANDLE_VALUE);
  EXPECT_EQ(VerifyFileSignature(copy).result, TrustResult::kSuccess);
  CloseHandle(reader);
}

TEST(TrustProviderTest, ASignatureTableLargerThanTheBoundIsNotParsed) {
  ostrel_test::TempDir dir;
  std::string bytes = ReadFile(Fixture("trusted.dll"));
  // The certificate table's size: data directory 4 of the PE32+ optional
  // header (24 bytes after the PE signature, 112 bytes to the directories).
  const std::size_t pe =
      static_cast<unsigned char>(bytes[0x3C]) | static_cast<unsigned char>(bytes[0x3D]) << 8;
  ASSERT_EQ(bytes.substr(pe, 4), std::string("PE\0\0", 4));
  const std::size_t sizeField = pe + 24 + 112 + 4 * 8 + 4;
  struct Case {
    std::uint32_t size;
    bool parsed;
  };
  const std::uint32_t actual = static_cast<unsigned char>(bytes[sizeField]) |
                               static_cast<unsigned char>(bytes[sizeField + 1]) << 8 |
                               static_cast<unsigned char>(bytes[sizeField + 2]) << 16;
  for (const Case& c : {Case{actual, true}, Case{(1u << 20) + 1, false}}) {
    SCOPED_TRACE(c.size);
    for (int i = 0; i < 4; ++i) bytes[sizeField + i] = static_cast<char>(c.size >> (8 * i));
    const std::string path = dir.File("table-" + std::to_string(c.size) + ".dll");
    WriteFile(path, bytes);
    const SignatureReport report = VerifyFileSignature(path);
    EXPECT_EQ(report.signatureFound, c.parsed);
    if (!c.parsed) {
      EXPECT_EQ(report.result, TrustResult::kNoSignature);
      EXPECT_EQ(report.detail, "the embedded signature is larger than 1048576 bytes");
    }
  }
}

TEST(TrustProviderTest, NoHandleIsLeftBehind) {
  // Copies of the fixtures: other test processes may be reading the
  // originals at the same time.
  ostrel_test::TempDir dir;
  std::vector<std::string> files;
  for (const char* name : {"trusted.dll", "unsigned.dll", "foreign.dll", "tampered.dll"}) {
    files.push_back(dir.File(name));
    ASSERT_TRUE(CopyFileA(Fixture(name).c_str(), files.back().c_str(), FALSE));
  }
  const std::string missing = dir.File("missing.dll");
  auto verifyAll = [&] {
    for (const auto& file : files) VerifyFileSignature(file);
    VerifyFileSignature(missing);
  };
  verifyAll();
  DWORD before = 0, after = 0;
  ASSERT_TRUE(GetProcessHandleCount(GetCurrentProcess(), &before));
  for (int round = 0; round < 20; ++round) verifyAll();
  ASSERT_TRUE(GetProcessHandleCount(GetCurrentProcess(), &after));
  EXPECT_EQ(after, before);
  // Nothing holds the files: each opens for exclusive writing.
  for (const auto& file : files) {
    SCOPED_TRACE(file);
    HANDLE exclusive = CreateFileA(file.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                   FILE_ATTRIBUTE_NORMAL, nullptr);
    EXPECT_NE(exclusive, INVALID_HANDLE_VALUE) << GetLastError();
    if (exclusive != INVALID_HANDLE_VALUE) CloseHandle(exclusive);
  }
}

}  // namespace
