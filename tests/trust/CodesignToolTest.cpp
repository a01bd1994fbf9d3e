// ostrel-codesign as a packager runs it: sign, verify, trustlist, including
// a round trip with a PKI made here with openssl rather than by the build.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/TempDir.h"
#include "tests/trust/TrustFixture.h"

namespace {

using namespace trust_test;

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// Gives each test its own directory with a newly written plugin.so, so a test may sign that file
// in place without disturbing another.
class CodesignToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    file_ = dir_.File("plugin.so");
    WriteFile(file_, Content(10000));
  }
  // Runs the tool with the given arguments and returns its exit code and output. The vector is
  // taken by value, so the program path inserted in front does not reach the caller's copy and the
  // same arguments can be used for a second run.
  ProcessResult Tool(std::vector<std::string> args) {
    args.insert(args.begin(), Codesign());
    return RunProcess(args);
  }
  // The common front of a sign command for one PKI signer, with the intermediate embedded as
  // chain. The caller still has to append the file and any further options.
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
  // Kept from before the first signing: it is compared with the signed file's beginning and, at
  // the end, with the unsigned copy.
  const std::string content = ReadFile(file_);
  auto args = SignArgs("trusted");
  args.push_back(file_);
  ASSERT_EQ(Tool(args).exitCode, 0);
  const std::string signedOnce = ReadFile(file_);
  // The signature is appended: the first content.size() bytes stay as they were and the file only
  // grows.
  EXPECT_EQ(signedOnce.compare(0, content.size(), content), 0);
  EXPECT_GT(signedOnce.size(), content.size());

  // The same command again must fail and leave the file byte for byte as it was, so a repeated
  // packaging step cannot stack signatures.
  ProcessResult again = Tool(args);
  EXPECT_EQ(again.exitCode, 1);
  EXPECT_TRUE(Contains(again.output, "is already signed (use --resign")) << again.output;
  EXPECT_EQ(ReadFile(file_), signedOnce);

  // Re-signing replaces the signature rather than signing it.
  auto resign = SignArgs("second");
  resign.insert(resign.end(), {"--resign", file_});
  ASSERT_EQ(Tool(resign).exitCode, 0);
  // The output must name the second signer and no longer the first. Had the new signature been
  // added beside the old one, the first signer's subject would still be listed.
  ProcessResult verify = Tool({"verify", "--trusted-list", Pki("trusted-list.json"), file_});
  EXPECT_EQ(verify.exitCode, 0) << verify.output;
  EXPECT_TRUE(Contains(verify.output, "subject: CN=Ostrel Second Signer,O=Ostrel Test"));
  EXPECT_FALSE(Contains(verify.output, "Ostrel Trusted Signer"));

  std::string stripped = dir_.File("stripped.so");
  // Unsigning gives back the original bytes even after two signings, which also shows that nothing
  // of the replaced signature was left in the file.
  ASSERT_EQ(Tool({"unsign", file_, "-o", stripped}).exitCode, 0);
  EXPECT_EQ(ReadFile(stripped), content);
}

TEST_F(CodesignToolTest, VerifyReportsAndExitsByTrustAndPin) {
  std::string trusted = dir_.File("trusted.so"), unpinned = dir_.File("unpinned.so");
  SignWith(file_, trusted, {"trusted"});
  SignWith(file_, unpinned, {"unpinned"});
  // The expected thumbprint comes from openssl rather than from the tool itself, so the two have
  // to agree independently.
  std::string fingerprint = RunProcess({"/usr/bin/openssl", "x509", "-in", Pki("trusted-root.pem"),
                                        "-noout", "-fingerprint", "-sha1"})
                                .output;
  std::string thumb;
  // Keeps what follows the equals sign, drops the colons and the newline, and lowers the case:
  // "AB:0C" becomes "ab0c", the form the tool prints.
  for (char ch : fingerprint.substr(fingerprint.find('=') + 1)) {
    if (std::isxdigit(static_cast<unsigned char>(ch))) thumb += static_cast<char>(std::tolower(ch));
  }
  const std::string list = Pki("trusted-list.json");
  struct Case {
    std::vector<std::string> args;
    int exitCode;
    std::vector<std::string> lines;
  };
  // The exit code follows the pin as well as the chain: without a list a valid chain is enough for
  // 0, but with a list an unpinned signer gives 1 although its chain is trusted. In the last case
  // the hexadecimal and decimal numbers are one value: 0x800B010A is 2148204810.
  const std::vector<Case> cases = {
      {{"verify", trusted},
       0,
       {"result: 0x00000000 success (the signature is valid)", "root thumbprint: " + thumb,
        "trusted"}},
      {{"verify", "--trusted-list", list, trusted}, 0, {"trusted, pinned"}},
      {{"verify", "--trusted-list", list, unpinned}, 1, {"trusted, NOT pinned"}},
      {{"verify", file_},
       1,
       {"result: 0x800B0100 no signature (the file carries no readable signature)",
        "logged as: Error: The file is not signed or does not pass the integrity check."}},
      // A result is named and explained, and the line the plugin manager
      // logs for it is shown to find it in a log.
      {{"verify", "--anchors", Pki("foreign-root.pem"), trusted},
       1,
       {"result: 0x800B010A chaining (no chain of certificates leads from the signer to a trust "
        "anchor)",
        "logged as: Error: An error occurred: 2148204810", "NOT trusted"}},
  };
  for (const Case& c : cases) {
    ProcessResult result = Tool(c.args);
    SCOPED_TRACE(result.output);
    EXPECT_EQ(result.exitCode, c.exitCode);
    // The added newline makes each text end its line. Without it, "trusted" would also be found in
    // "trusted, pinned".
    for (const auto& line : c.lines) EXPECT_TRUE(Contains(result.output, line + "\n")) << line;
  }
}

TEST_F(CodesignToolTest, TrustlistWritesTheListOfTheBuild) {
  std::string out = dir_.File("list.json");
  // The "=0" after each certificate assigns it to the first --root. The result is compared byte
  // for byte with the build's list, so the order of the certificates and the formatting count too.
  ProcessResult result =
      Tool({"trustlist", "--root", Pki("trusted-root.pem"), "--cert", Pki("trusted.pem") + "=0",
            "--cert", Pki("second.pem") + "=0", "--cert", Pki("expired.pem") + "=0", "-o", out});
  ASSERT_EQ(result.exitCode, 0) << result.output;
  EXPECT_EQ(ReadFile(out), ReadFile(Pki("trusted-list.json")));

  // With one --root the only valid index is 0, so "=1" points at nothing. This is reported with
  // exit code 2, where a refused signing or a failed verification gives 1.
  ProcessResult badIndex =
      Tool({"trustlist", "--root", Pki("trusted-root.pem"), "--cert", Pki("trusted.pem") + "=1"});
  EXPECT_EQ(badIndex.exitCode, 2);
  EXPECT_TRUE(Contains(badIndex.output, "names root index 1")) << badIndex.output;
}

TEST_F(CodesignToolTest, SignRefusesACertificateWithoutCodeSigningUsage) {
  const std::string out = dir_.File("noeku.so");
  auto args = SignArgs("noeku");
  args.insert(args.end(), {file_, "-o", out});
  ProcessResult refused = Tool(args);
  EXPECT_EQ(refused.exitCode, 1);
  EXPECT_TRUE(Contains(
      refused.output, Pki("noeku.pem") + " (CN=Ostrel Server Only,O=Ostrel Test) "
                                         "does not allow code signing; nothing was signed: a "
                                         "signer's certificate needs extendedKeyUsage=codeSigning"))
      << refused.output;
  // A file that cannot be opened shows that the refusal came before any output was created.
  EXPECT_FALSE(std::ifstream(out).good()) << "a refused signing wrote " << out;

  // A co-signer is checked as well as the first signer.
  auto cosigned = SignArgs("trusted");
  // The first signer here is acceptable, so the failure can only come from the second. It is given
  // as one argument, with key and certificate separated by a colon.
  cosigned.insert(cosigned.end(),
                  {"--signer=" + Pki("noeku.key") + ":" + Pki("noeku.pem"), file_, "-o", out});
  EXPECT_EQ(Tool(cosigned).exitCode, 1);
  EXPECT_FALSE(std::ifstream(out).good());

  // Told to, it signs, and the plugin manager refuses the file for its usage.
  args.insert(args.begin() + 1, "--allow-any-usage");
  ASSERT_EQ(Tool(args).exitCode, 0);
  // The override applies to signing only: verification still judges the usage and fails with its
  // own result code.
  ProcessResult verify = Tool({"verify", out});
  EXPECT_EQ(verify.exitCode, 1);
  EXPECT_TRUE(Contains(verify.output, "result: 0x800B0110 wrong usage (")) << verify.output;
}

// add, show and remove edit a list that the plugin manager then reads.
TEST_F(CodesignToolTest, TrustlistAddShowRemove) {
  const std::string list = dir_.File("list.json");
  const std::string trusted = dir_.File("trusted.so");
  SignWith(file_, trusted, {"trusted"});
  // Adds one certificate under one root, both named by their PKI file without the extension. The
  // list file does not exist before the first call, so that call also has to create it.
  auto add = [&](const std::string& root, const std::string& cert) {
    return Tool(
        {"trustlist", "add", list, "--root", Pki(root + ".pem"), "--cert", Pki(cert + ".pem")});
  };
  ProcessResult first = add("trusted-root", "trusted");
  ASSERT_EQ(first.exitCode, 0) << first.output;
  EXPECT_TRUE(Contains(first.output,
                       "added CN=Ostrel Trusted Signer,O=Ostrel Test under root 0 "
                       "(CN=Ostrel Test Root,O=Ostrel Test)"))
      << first.output;
  // Adding a certificate that is already listed succeeds and says so. The later count of 3 signers
  // shows that it made no second entry.
  ProcessResult again = add("trusted-root", "trusted");
  EXPECT_EQ(again.exitCode, 0);
  EXPECT_TRUE(Contains(again.output, "is already trusted")) << again.output;
  // The second signer shares root 0 and the foreign one brings root 1, which gives the three
  // entries over two roots that show must report.
  ASSERT_EQ(add("trusted-root", "second").exitCode, 0);
  ASSERT_EQ(add("foreign-root", "foreign").exitCode, 0);
  EXPECT_EQ(Tool({"verify", "--trusted-list", list, trusted}).exitCode, 0);

  // Each entry's subject, issuer, fingerprint and validity, as openssl
  // prints them for the certificate.
  auto openssl = [](const std::string& pem, const char* what) {
    // Returns what stands between the first equals sign and the end of the line:
    // "Fingerprint=AB:CD" followed by a newline gives "AB:CD".
    std::string line = RunProcess({"/usr/bin/openssl", "x509", "-in", pem, "-noout", what}).output;
    return line.substr(line.find('=') + 1, line.find('\n') - line.find('=') - 1);
  };
  // Only trusted.pem is supplied through --certs, and the anchors hold no foreign root. The
  // validity of entry 1 and of root 1 therefore has to be shown as not known.
  ProcessResult show =
      Tool({"trustlist", "show", list, "--anchors", Pki("anchors"), "--certs", Pki("trusted.pem")});
  ASSERT_EQ(show.exitCode, 0) << show.output;
  const std::vector<std::string> lines = {
      "3 trusted signers, 2 roots\n",
      "entry 0:\n  subject: CN=Ostrel Trusted Signer,O=Ostrel Test\n"
      "  issuer: CN=Ostrel Test Code Signing CA,O=Ostrel Test\n"
      "  fingerprint (SHA-1): " +
          openssl(Pki("trusted.pem"), "-fingerprint") + "\n  validity: ",
      "entry 1:\n  subject: CN=Ostrel Second Signer,O=Ostrel Test\n  validity: not known",
      "root 0:\n  issuer: CN=Ostrel Test Root,O=Ostrel Test\n  fingerprint (SHA-1): " +
          openssl(Pki("trusted-root.pem"), "-fingerprint") + "\n  validity: ",
      "root 1:\n  issuer: CN=Ostrel Foreign Root,O=Ostrel Foreign\n",
      "  validity: not known (not among the trust anchors " + Pki("anchors") + ")\n",
  };
  for (const std::string& line : lines) EXPECT_TRUE(Contains(show.output, line)) << line;
  // Only entry 0 and root 0 have a known validity. Each prints a start and an end date closing
  // with a Z, so 2 times 2 gives 4.
  EXPECT_EQ(std::count(show.output.begin(), show.output.end(), 'Z'), 4)
      << "two validities of two dates each: " << show.output;

  ProcessResult removed = Tool({"trustlist", "remove", list, "--cert", Pki("trusted.pem")});
  EXPECT_EQ(removed.exitCode, 0) << removed.output;
  // The file itself is unchanged and its chain still leads to an anchor. Only the pin is gone, and
  // that alone turns the exit code from 0 to 1.
  ProcessResult verify = Tool({"verify", "--trusted-list", list, trusted});
  EXPECT_EQ(verify.exitCode, 1);
  EXPECT_TRUE(Contains(verify.output, "trusted, NOT pinned")) << verify.output;
  // Unlike a repeated add, a repeated remove is a failure, so a caller notices that the
  // certificate it named was not in the list.
  ProcessResult absent = Tool({"trustlist", "remove", list, "--cert", Pki("trusted.pem")});
  EXPECT_EQ(absent.exitCode, 1);
  EXPECT_TRUE(Contains(absent.output,
                       "CN=Ostrel Trusted Signer,O=Ostrel Test is not in the "
                       "trusted list " +
                           list))
      << absent.output;
  // The foreign root goes with its last entry.
  ASSERT_EQ(Tool({"trustlist", "remove", list, "--entry", "1"}).exitCode, 0);
  // After the first removal the remaining entries moved up: the second signer became entry 0 and
  // the foreign one entry 1, which is the one just removed. Root 0 stays because the second signer
  // still uses it.
  show = Tool({"trustlist", "show", list});
  EXPECT_TRUE(Contains(show.output, "1 trusted signer, 1 root\n")) << show.output;
  EXPECT_FALSE(Contains(show.output, "Foreign")) << show.output;
}

TEST_F(CodesignToolTest, RoundTripWithAnOutsideEllipticCurvePki) {
  // A root and a code-signing leaf made here, with EC keys, and two
  // co-signers in one signature.
  const std::string d = dir_.path();
  const std::string ext = dir_.File("ext.cnf");
  // The section name has to match the -extensions argument below. The codeSigning usage is needed
  // because the tool refuses to sign with a certificate that lacks it.
  WriteFile(ext,
            "[leaf]\nbasicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\n"
            "extendedKeyUsage=codeSigning\n");
  // ASSERT_EQ returns from the function it stands in, which must therefore return void; here that
  // function is the lambda.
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
  // The root signs the request directly, with no intermediate between them. The extensions are
  // passed in here because the request does not carry them.
  openssl({"x509", "-req", "-in", d + "/leaf.csr", "-CA", d + "/root.pem", "-CAkey",
           d + "/root.key", "-set_serial", "7", "-days", "30", "-extfile", ext, "-extensions",
           "leaf", "-out", d + "/leaf.pem"});

  std::string out = dir_.File("signed.so");
  // The first signer is the outside leaf and the second the build's trusted signer. The embedded
  // intermediate serves the second one only, since the leaf hangs directly under its own root.
  ASSERT_EQ(Tool({"sign", "--key", d + "/leaf.key", "--cert", d + "/leaf.pem", "--signer",
                  Pki("trusted.key") + ":" + Pki("trusted.pem"), "--chain", Pki("intermediate.pem"),
                  file_, "-o", out})
                .exitCode,
            0);
  ASSERT_EQ(Tool({"trustlist", "--root", d + "/root.pem", "--cert", d + "/leaf.pem=0", "-o",
                  d + "/list.json"})
                .exitCode,
            0);
  // Both the anchors and the list must be the outside ones: the anchor makes the leaf's chain
  // valid, and the list pins that leaf under that root.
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
