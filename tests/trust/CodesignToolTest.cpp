// ostrel-codesign as a packager runs it: sign, verify, trustlist, including
// a round trip with a PKI made here with openssl rather than by the build.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "TempDir.h"
#include "TrustFixture.h"

namespace {

using namespace trust_test;

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

class CodesignToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    file_ = dir_.File("plugin.so");
    WriteFile(file_, Content(10000));
  }
  ProcessResult Tool(std::vector<std::string> args) {
    args.insert(args.begin(), Codesign());
    return RunProcess(args);
  }
  std::vector<std::string> SignArgs(const std::string& signer) {
    return {"sign",
            "--key",
            Pki(signer + ".key"),
            "--cert",
            Pki(signer + ".pem"),
            "--chain",
            Pki("intermediate.pem")};
  }

  ostrel_test::TempDir dir_;
  std::string file_;
};

TEST_F(CodesignToolTest, SignsInPlaceOnceAndReplacesOnlyOnRequest) {
  const std::string content = ReadFile(file_);
  auto args = SignArgs("trusted");
  args.push_back(file_);
  ASSERT_EQ(Tool(args).exitCode, 0);
  const std::string signedOnce = ReadFile(file_);
  EXPECT_EQ(signedOnce.compare(0, content.size(), content), 0);
  EXPECT_GT(signedOnce.size(), content.size());

  ProcessResult again = Tool(args);
  EXPECT_EQ(again.exitCode, 1);
  EXPECT_TRUE(Contains(again.output, "is already signed (use --resign")) << again.output;
  EXPECT_EQ(ReadFile(file_), signedOnce);

  // Re-signing replaces the signature rather than signing it.
  auto resign = SignArgs("second");
  resign.insert(resign.end(), {"--resign", file_});
  ASSERT_EQ(Tool(resign).exitCode, 0);
  ProcessResult verify = Tool({"verify", "--trusted-list", Pki("trusted-list.json"), file_});
  EXPECT_EQ(verify.exitCode, 0) << verify.output;
  EXPECT_TRUE(Contains(verify.output, "subject: CN=Ostrel Second Signer,O=Ostrel Test"));
  EXPECT_FALSE(Contains(verify.output, "Ostrel Trusted Signer"));

  std::string stripped = dir_.File("stripped.so");
  ASSERT_EQ(Tool({"unsign", file_, "-o", stripped}).exitCode, 0);
  EXPECT_EQ(ReadFile(stripped), content);
}

TEST_F(CodesignToolTest, VerifyReportsAndExitsByTrustAndPin) {
  std::string trusted = dir_.File("trusted.so"), unpinned = dir_.File("unpinned.so");
  SignWith(file_, trusted, {"trusted"});
  SignWith(file_, unpinned, {"unpinned"});
  std::string fingerprint = RunProcess({"/usr/bin/openssl", "x509", "-in", Pki("trusted-root.pem"),
                                        "-noout", "-fingerprint", "-sha1"})
                                .output;
  std::string thumb;
  for (char ch : fingerprint.substr(fingerprint.find('=') + 1)) {
    if (std::isxdigit(static_cast<unsigned char>(ch))) thumb += static_cast<char>(std::tolower(ch));
  }
  const std::string list = Pki("trusted-list.json");
  struct Case {
    std::vector<std::string> args;
    int exitCode;
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      {{"verify", trusted},
       0,
       {"result: 0x00000000 The signature is valid.", "root thumbprint: " + thumb, "trusted"}},
      {{"verify", "--trusted-list", list, trusted}, 0, {"trusted, pinned"}},
      {{"verify", "--trusted-list", list, unpinned}, 1, {"trusted, NOT pinned"}},
      {{"verify", file_},
       1,
       {"result: 0x800B0100 Error: The file is not signed or does not pass the integrity check."}},
      {{"verify", "--anchors", Pki("foreign-root.pem"), trusted},
       1,
       {"result: 0x800B010A Error: An error occurred: 2148204810", "NOT trusted"}},
  };
  for (const Case& c : cases) {
    ProcessResult result = Tool(c.args);
    SCOPED_TRACE(result.output);
    EXPECT_EQ(result.exitCode, c.exitCode);
    for (const auto& line : c.lines) EXPECT_TRUE(Contains(result.output, line + "\n")) << line;
  }
}

TEST_F(CodesignToolTest, TrustlistWritesTheListOfTheBuild) {
  std::string out = dir_.File("list.json");
  ProcessResult result =
      Tool({"trustlist", "--root", Pki("trusted-root.pem"), "--cert", Pki("trusted.pem") + "=0",
            "--cert", Pki("second.pem") + "=0", "--cert", Pki("expired.pem") + "=0", "-o", out});
  ASSERT_EQ(result.exitCode, 0) << result.output;
  EXPECT_EQ(ReadFile(out), ReadFile(Pki("trusted-list.json")));

  ProcessResult badIndex =
      Tool({"trustlist", "--root", Pki("trusted-root.pem"), "--cert", Pki("trusted.pem") + "=1"});
  EXPECT_EQ(badIndex.exitCode, 2);
  EXPECT_TRUE(Contains(badIndex.output, "names root index 1")) << badIndex.output;
}

TEST_F(CodesignToolTest, RoundTripWithAnOutsideEllipticCurvePki) {
  // A root and a code-signing leaf made here, with EC keys, and two
  // co-signers in one signature.
  const std::string d = dir_.path();
  const std::string ext = dir_.File("ext.cnf");
  WriteFile(ext,
            "[leaf]\nbasicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\n"
            "extendedKeyUsage=codeSigning\n");
  auto openssl = [](std::vector<std::string> args) {
    args.insert(args.begin(), "/usr/bin/openssl");
    ProcessResult r = RunProcess(args);
    ASSERT_EQ(r.exitCode, 0) << r.output;
  };
  openssl({"ecparam", "-name", "prime256v1", "-genkey", "-noout", "-out", d + "/root.key"});
  openssl({"req", "-x509", "-new", "-key", d + "/root.key", "-subj", "/CN=Outside Root", "-days",
           "30", "-out", d + "/root.pem"});
  openssl({"ecparam", "-name", "prime256v1", "-genkey", "-noout", "-out", d + "/leaf.key"});
  openssl({"req", "-new", "-key", d + "/leaf.key", "-subj", "/CN=Outside Signer", "-out",
           d + "/leaf.csr"});
  openssl({"x509", "-req", "-in", d + "/leaf.csr", "-CA", d + "/root.pem", "-CAkey",
           d + "/root.key", "-set_serial", "7", "-days", "30", "-extfile", ext, "-extensions",
           "leaf", "-out", d + "/leaf.pem"});

  std::string out = dir_.File("signed.so");
  ASSERT_EQ(Tool({"sign", "--key", d + "/leaf.key", "--cert", d + "/leaf.pem", "--signer",
                  Pki("trusted.key") + ":" + Pki("trusted.pem"), "--chain", Pki("intermediate.pem"),
                  file_, "-o", out})
                .exitCode,
            0);
  ASSERT_EQ(Tool({"trustlist", "--root", d + "/root.pem", "--cert", d + "/leaf.pem=0", "-o",
                  d + "/list.json"})
                .exitCode,
            0);
  ProcessResult verify =
      Tool({"verify", "--anchors", d + "/root.pem", "--trusted-list", d + "/list.json", out});
  EXPECT_EQ(verify.exitCode, 0) << verify.output;
  EXPECT_TRUE(Contains(verify.output, "trusted, pinned\n")) << verify.output;
  // Against the build's anchors the outside signer is unknown, and the
  // build's pinned co-signer is valid but not in the outside list.
  ProcessResult other = Tool({"verify", "--trusted-list", d + "/list.json", out});
  EXPECT_EQ(other.exitCode, 1);
  EXPECT_TRUE(Contains(other.output, "trusted, NOT pinned\n")) << other.output;
}

}  // namespace
