// Both file checks on Windows over the build's Authenticode-signed DLLs: the
// table of signing variants with the results and the exact ERROR lines the
// Linux checks give for the same variants, paths that are no signed file,
// and the machine's Root store without the setting.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <ostrel/FileVerification.h>
#include <ostrel/TrustedCertificates.h>
#include "pluginmanager/CodeSignature.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TempDir.h"
#include "tests/trust/win32/WinTrustFixture.h"

namespace {

using Corvane::Ostrel::Common::TrustedCertificateRecord;
using Corvane::Ostrel::Common::TrustedCertificateRecords;
using Corvane::Ostrel::Common::TrustedCertificates;
using Corvane::Ostrel::Common::TrustedRootRecords;
using Corvane::Ostrel::PGM::FileVerification;
using Verdict = Corvane::Ostrel::PGM::FileVerification::Verdict;
using namespace wintrust_test;

constexpr char kSource[] = "FileVerification";
constexpr char kNotSigned[] = "Error: The file is not signed or does not pass the integrity check.";
constexpr char kNoHandle[] =
    "CryptQueryObject Error. Could not get handle for the signed file. Error: ";
constexpr char kChainError[] =
    "CertGetCertificateChain Error. The Chain had an error while building.";
constexpr char kBadSignature[] = "The signer's signature does not verify over the file content.";

std::wstring Wide(const std::string& s) { return std::wstring(s.begin(), s.end()); }

class FileVerificationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    list_ = std::make_unique<TrustedCertificates>(nullptr, ReadFile(Pki("trusted-list.json")));
    ASSERT_TRUE(list_->LoadTrustedCertificates());
  }

  static std::vector<std::string> Errors(const ostrel_test::LogCapture& cap) {
    return cap.Texts(kSource, google::GLOG_ERROR);
  }

  std::unique_ptr<TrustedCertificates> list_;
};

struct SigningCase {
  const char* file;
  bool libraryTrusted;
  std::string libraryError;  // the ERROR line of IsLibraryTrusted, "" when trusted
  bool certificateTrusted;   // against the PKI's list (trusted, second, expired pinned)
  std::vector<std::string> certificateErrors;  // every ERROR line of IsCertificateTrusted
};

TEST_F(FileVerificationTest, SigningVariantsGiveTheExpectedResultsAndLines) {
  // clang-format off
  const std::vector<SigningCase> cases = {
      {"unsigned.dll", false, kNotSigned, false, {std::string(kNoHandle) + "-2146885623"}},
      {"trusted.dll", true, "", true, {}},
      {"second.dll", true, "", true, {}},
      {"tampered.dll", false, "Error: An error occurred: 2148098064", false, {kBadSignature}},
      {"foreign.dll", false, "Error: An error occurred: 2148204810", false, {kChainError}},
      {"foreign-root-embedded.dll", false, "Error: An error occurred: 2148204809", false,
       {kChainError}},
      // Expired but pinned: refused by the signature check, while the pin
      // check tolerates the expiry.
      {"expired.dll", false, "Error: An error occurred: 2148204801", true, {}},
      {"noeku.dll", false, "Error: An error occurred: 2148204816", false,
       {"The Certificate Chain has an error. Error: 2148204816"}},
      // The pinned certificate rides along in the signature of an unpinned
      // signer: only the signer's chain counts for the pin.
      {"embedded-pinned.dll", true, "", false, {}},
      {"unpinned.dll", true, "", false, {}},
  };
  // clang-format on
  for (const SigningCase& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string path = Fixture(c.file);

    ostrel_test::LogCapture libraryLog;
    EXPECT_EQ(FileVerification::IsLibraryTrusted(Wide(path), nullptr), c.libraryTrusted);
    std::vector<std::string> expectedLibrary;
    if (!c.libraryError.empty()) expectedLibrary.push_back(c.libraryError);
    EXPECT_EQ(Errors(libraryLog), expectedLibrary);

    ostrel_test::LogCapture certificateLog;
    EXPECT_EQ(FileVerification::IsCertificateTrusted(path, list_.get()), c.certificateTrusted);
    EXPECT_EQ(Errors(certificateLog), c.certificateErrors);

    ostrel_test::LogCapture bothLog;
    const Verdict expected = !c.libraryTrusted      ? Verdict::kLibraryNotTrusted
                             : c.certificateTrusted ? Verdict::kTrusted
                                                    : Verdict::kCertificateNotTrusted;
    EXPECT_EQ(FileVerification::CheckLibraryAndCertificate(path, list_.get()), expected);
    std::vector<std::string> expectedBoth = expectedLibrary;
    if (c.libraryTrusted) {
      expectedBoth.insert(expectedBoth.end(), c.certificateErrors.begin(),
                          c.certificateErrors.end());
    }
    EXPECT_EQ(Errors(bothLog), expectedBoth);
  }
}

// Records made from the PKI's PEM files match the chain the file's signer
// has: by key and subject, under the root the record is assigned to.
TEST_F(FileVerificationTest, RecordsMatchOnlyByKeySubjectAndAssignedRoot) {
  auto summary = [](const std::string& pem) {
    std::vector<Corvane::Ostrel::PGM::CertificateSummary> summaries;
    std::string error;
    EXPECT_TRUE(Corvane::Ostrel::PGM::ReadCertificateSummaries(pem, &summaries, &error)) << error;
    return summaries.at(0);
  };
  auto record = [&](const std::string& pem, std::uint64_t root) {
    const auto cert = summary(pem);
    return TrustedCertificateRecord{root, cert.publicKey, cert.subject};
  };
  const auto trustedRoot = summary(Pki("trusted-root.pem"));
  const auto foreignRoot = summary(Pki("foreign-root.pem"));
  const TrustedRootRecords roots{{0, {trustedRoot.issuer, trustedRoot.thumbprint}},
                                 {1, {foreignRoot.issuer, foreignRoot.thumbprint}}};
  auto otherSubject = record(Pki("trusted.pem"), 0);
  otherSubject.subject = record(Pki("second.pem"), 0).subject;
  struct Case {
    const char* name;
    TrustedCertificateRecords records;
    bool trusted;
  };
  const std::vector<Case> cases = {
      {"exact record", {record(Pki("trusted.pem"), 0)}, true},
      {"pinned intermediate admits its leaves", {record(Pki("intermediate.pem"), 0)}, true},
      {"pinned root admits its chains", {record(Pki("trusted-root.pem"), 0)}, true},
      {"same key, other subject", {otherSubject}, false},
      {"assigned to another root", {record(Pki("trusted.pem"), 1)}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TrustedCertificates list(nullptr, TrustedCertificates::ToJson(c.records, roots));
    ASSERT_TRUE(list.LoadTrustedCertificates());
    ostrel_test::LogCapture cap;
    EXPECT_EQ(FileVerification::IsCertificateTrusted(Fixture("trusted.dll"), &list), c.trusted);
    EXPECT_TRUE(Errors(cap).empty());
  }
}

TEST_F(FileVerificationTest, ABadSignatureValueFailsBothChecks) {
  const std::string path = Fixture("bad-signature.dll");
  ostrel_test::LogCapture cap;
  EXPECT_FALSE(FileVerification::IsLibraryTrusted(Wide(path), nullptr));
  EXPECT_FALSE(FileVerification::IsCertificateTrusted(path, list_.get()));
  const std::vector<std::string> errors = Errors(cap);
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors[0].rfind("Error: An error occurred: ", 0), 0u) << errors[0];
  EXPECT_EQ(errors[1], kBadSignature);
}

TEST_F(FileVerificationTest, PathsThatAreNoSignedFile) {
  ostrel_test::TempDir dir;
  struct Case {
    const char* name;
    std::string path;
    std::string libraryError;
    std::string certificateError;
  };
  const std::vector<Case> cases = {
      {"missing", dir.File("missing.dll"),
       "Error: An unknown error occurred trying to verify the signature of the file.",
       std::string(kNoHandle) + "-2147024894"},
      {"directory", dir.path(), "Error: The file signature subject form is unknown.",
       std::string(kNoHandle) + "-2146762749"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ostrel_test::LogCapture cap;
    EXPECT_FALSE(FileVerification::IsLibraryTrusted(Wide(c.path), nullptr));
    EXPECT_FALSE(FileVerification::IsCertificateTrusted(c.path, list_.get()));
    EXPECT_EQ(Errors(cap), (std::vector<std::string>{c.libraryError, c.certificateError}));
  }
}

// Without the setting the machine's Root store holds the roots, and the
// PKI's root is not among them.
TEST_F(FileVerificationTest, WithoutTheSettingTheMachinesRootStoreDecides) {
  AnchorsSetting setting("");
  const std::string path = Fixture("trusted.dll");
  {
    // The pin needs a chain to the pinned root; none reaches a root the
    // machine trusts. Wine's chain calls say so as Windows's do.
    ostrel_test::LogCapture cap;
    EXPECT_FALSE(FileVerification::IsCertificateTrusted(path, list_.get()));
    EXPECT_EQ(Errors(cap), std::vector<std::string>{kChainError});
  }
  if (ostrel_test::RunningUnderWine()) {
    GTEST_SKIP() << "Windows only: Wine's WinVerifyTrust accepts a chain to a root that is in "
                    "no store, so IsLibraryTrusted's refusal here is Windows's alone";
  }
  ostrel_test::LogCapture cap;
  EXPECT_FALSE(FileVerification::IsLibraryTrusted(Wide(path), nullptr));
  const std::vector<std::string> errors = Errors(cap);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_TRUE(errors[0] == "Error: An error occurred: 2148204809" ||
              errors[0] == "Error: An error occurred: 2148204810")
      << errors[0];
}

}  // namespace
