// Both file checks over files signed with the test PKI: a table of signing
// variants against the expected results and the exact ERROR lines, the
// trusted-list match rules, anchors, paths and resource release.
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include <ostrel/FileVerification.h>
#include <ostrel/TrustedCertificates.h>
#include "pluginmanager/CodeSignature.h"
#include "pluginmanager/SignatureTrailer.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TempDir.h"
#include "tests/trust/TrustFixture.h"

namespace {

using Corvane::Ostrel::Common::TrustedCertificateRecords;
using Corvane::Ostrel::Common::TrustedCertificates;
using Corvane::Ostrel::Common::TrustedRootRecords;
using Corvane::Ostrel::PGM::FileVerification;
using Verdict = Corvane::Ostrel::PGM::FileVerification::Verdict;
using Corvane::Ostrel::PGM::SignatureReport;
using Corvane::Ostrel::PGM::VerifyFileSignature;
namespace TrustResult = Corvane::Ostrel::PGM::TrustResult;
using namespace trust_test;

// The source name under which the checks log. Errors() filters by it, so lines from other
// components do not disturb the comparisons.
constexpr char kSource[] = "FileVerification";
constexpr char kNotSigned[] = "Error: The file is not signed or does not pass the integrity check.";
// Only the beginning of the line: each case appends its error number, written here as a signed
// decimal, while the "An error occurred" lines carry unsigned ones.
constexpr char kNoHandle[] =
    "CryptQueryObject Error. Could not get handle for the signed file. Error: ";
constexpr char kChainError[] =
    "CertGetCertificateChain Error. The Chain had an error while building.";
constexpr char kBadSignature[] = "The signer's signature does not verify over the file content.";

// Widens character by character without decoding, which gives the right path as long as the name
// is plain ASCII.
std::wstring Wide(const std::string& s) { return std::wstring(s.begin(), s.end()); }

// One DER element: its tag, its content and its whole encoding.
struct Der {
  unsigned char tag;
  std::string content;
  std::string whole;
};

// Reads the element at *pos and moves *pos behind it, so repeated calls walk through siblings. It
// handles one-byte tags and definite lengths, and at() throws if the header runs past the end of
// the data.
Der ReadDer(const std::string& der, std::size_t* pos) {
  const std::size_t start = *pos;
  const unsigned char tag = static_cast<unsigned char>(der.at((*pos)++));
  std::size_t length = static_cast<unsigned char>(der.at((*pos)++));
  // In the long form the low seven bits count the length bytes that follow, highest first: 82 01
  // 2C means two bytes, 0x012C, so 300 bytes of content.
  if (length & 0x80) {
    std::size_t bytes = length & 0x7f;
    length = 0;
    while (bytes-- > 0) length = length << 8 | static_cast<unsigned char>(der.at((*pos)++));
  }
  Der element{tag, der.substr(*pos, length), ""};
  *pos += length;
  // Holds the header too, so an element that stays unchanged can be copied as it is rather than
  // encoded again.
  element.whole = der.substr(start, *pos - start);
  return element;
}

// The counterpart of ReadDer. It always picks the shortest length form, as DER demands, so an
// element read and written back without change keeps its bytes.
std::string WriteDer(unsigned char tag, const std::string& content) {
  std::string length;
  // Each round puts the lowest byte in front of the earlier ones: 300 first gives 2C, then 01
  // before it. The cast drops the higher bits.
  for (std::size_t n = content.size(); n > 0; n >>= 8) length.insert(0, 1, static_cast<char>(n));
  std::string header(1, static_cast<char>(tag));
  // Content of up to 127 bytes has its length in a single byte. From 128 on, the first byte is
  // 0x80 plus the number of length bytes, so 300 is written as 82 01 2C.
  if (content.size() < 0x80) {
    header += static_cast<char>(content.size());
  } else {
    header += static_cast<char>(0x80 | length.size());
    header += length;
  }
  return header + content;
}

// The signed file at `path` re-encoded with the SignedData's digestAlgorithms
// set listing its entries `times` times; everything else is kept.
std::string WithDigestAlgorithmsRepeated(const std::string& path, int times) {
  const std::string bytes = ReadFile(path);
  Corvane::Ostrel::PGM::SignatureLayout layout;
  // The trailer has a fixed size and stands at the very end. Parsing it tells where the signature
  // starts and how long the content before it is.
  const std::size_t tail = Corvane::Ostrel::PGM::kSignatureTrailerSize;
  EXPECT_EQ(Corvane::Ostrel::PGM::ParseSignatureTrailer(
                reinterpret_cast<const std::uint8_t*>(bytes.data()) + bytes.size() - tail, tail,
                bytes.size(), &layout),
            Corvane::Ostrel::PGM::TrailerStatus::kSigned);
  const std::string cms = bytes.substr(layout.signatureOffset, layout.signatureSize);
  // ContentInfo { contentType, [0] { SignedData { version, digestAlgorithms, rest } } }
  std::size_t pos = 0;
  // ReadDer counts positions within the string it is given, so pos goes back to 0 on each step
  // down into an element's content and runs on between siblings.
  const Der contentInfo = ReadDer(cms, &pos);
  pos = 0;
  const Der contentType = ReadDer(contentInfo.content, &pos);
  const Der explicitTag = ReadDer(contentInfo.content, &pos);
  pos = 0;
  const Der signedData = ReadDer(explicitTag.content, &pos);
  pos = 0;
  const Der version = ReadDer(signedData.content, &pos);
  // Afterwards pos stands just behind the digest algorithms. The rebuild uses it to copy the rest
  // of the SignedData, signers included, without looking inside.
  const Der algorithms = ReadDer(signedData.content, &pos);
  EXPECT_EQ(algorithms.tag, 0x31);  // SET
  std::string repeated;
  for (int i = 0; i < times; ++i) repeated += algorithms.content;
  // Built from the inside out, because each enclosing header holds the length of what it wraps: a
  // longer algorithm set changes the lengths of the SignedData, the explicit tag and the
  // ContentInfo.
  const std::string rebuilt = WriteDer(
      contentInfo.tag,
      contentType.whole +
          WriteDer(explicitTag.tag,
                   WriteDer(signedData.tag, version.whole + WriteDer(algorithms.tag, repeated) +
                                                signedData.content.substr(pos))));
  // The content is taken over unchanged, but the trailer has to be made anew because it records
  // the size of the signature, which grows with the repetitions.
  return bytes.substr(0, layout.contentSize) + rebuilt +
         Corvane::Ostrel::PGM::MakeSignatureTrailer(static_cast<std::uint32_t>(rebuilt.size()));
}

// Builds a list from JSON text and loads it at once, so a test that breaks the JSON fails here and
// not later as an unexplained missing pin.
std::unique_ptr<TrustedCertificates> LoadList(const std::string& json) {
  auto list = std::make_unique<TrustedCertificates>(nullptr, json);
  EXPECT_TRUE(list->LoadTrustedCertificates());
  return list;
}

// Prepares the unsigned content and the build's list, which pins the trusted, second and expired
// signers. Tests sign copies, so content_ stays the clean source for further files within the same
// test.
class FileVerificationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    content_ = dir_.File("content.bin");
    WriteFile(content_, Content(64 * 1024));
    testList_ = LoadList(ReadFile(Pki("trusted-list.json")));
  }

  // Signs a copy of the content; `signers` empty leaves it unsigned.
  std::string Make(const std::string& name, const std::vector<std::string>& signers,
                   const std::string& chain = "") {
    std::string path = dir_.File(name);
    if (signers.empty()) {
      WriteFile(path, ReadFile(content_));
    } else {
      SignWith(content_, path, signers, chain);
    }
    return path;
  }

  // Returns the error texts this capture has seen so far, in the order written. Warnings and
  // information lines are left out, so tests do not depend on them.
  std::vector<std::string> Errors(const ostrel_test::LogCapture& cap) const {
    return cap.Texts(kSource, google::GLOG_ERROR);
  }

  ostrel_test::TempDir dir_;
  std::string content_;
  std::unique_ptr<TrustedCertificates> testList_;
};

// One row of the table, with what each of the two checks must answer and log on its own. The
// result of the combined check is not stored, as the test derives it from these fields.
struct SigningCase {
  const char* name;
  std::vector<std::string> signers;  // empty: unsigned
  std::string chain;                 // PKI file embedded beside the signers ("" = intermediate)
  bool tamper;
  bool libraryTrusted;
  std::string libraryError;  // the ERROR line of IsLibraryTrusted, "" when trusted
  bool certificateTrusted;   // against the test list (trusted, second, expired)
  std::vector<std::string> certificateErrors;  // every ERROR line of IsCertificateTrusted
};

// The two checks judge different things, and the rows keep them apart. An expired signer that is
// pinned fails the library check but passes the certificate check, an unpinned one does the
// reverse without an error line, and a valid second signer makes up for a foreign first one, whose
// chain error is still logged.
TEST_F(FileVerificationTest, SigningVariantsGiveTheExpectedResultsAndLines) {
  // trusted-with-trusted-embedded: the attacker signs with the unpinned key
  // (valid chain to the same root) and embeds the pinned signer's
  // certificate, which did not sign.
  WriteFile(dir_.File("attack-chain.pem"),
            ReadFile(Pki("intermediate.pem")) + ReadFile(Pki("trusted.pem")));
  // clang-format off
  const std::vector<SigningCase> cases = {
      {"unsigned", {}, "", false, false, kNotSigned, false, {std::string(kNoHandle) + "-2146885623"}},
      {"trusted", {"trusted"}, "", false, true, "", true, {}},
      {"second", {"second"}, "", false, true, "", true, {}},
      {"tampered", {"trusted"}, "", true, false, "Error: An error occurred: 2148098064", false,
       {kBadSignature}},
      {"foreign", {"foreign"}, "", false, false, "Error: An error occurred: 2148204810", false,
       {kChainError}},
      {"foreign-root-embedded", {"foreign"}, Pki("foreign-root.pem"), false, false,
       "Error: An error occurred: 2148204809", false, {kChainError}},
      {"expired-pinned", {"expired"}, "", false, false, "Error: An error occurred: 2148204801",
       true, {}},
      {"wrong-usage", {"noeku"}, "", false, false, "Error: An error occurred: 2148204816", false,
       {"The Certificate Chain has an error. Error: 2148204816"}},
      {"foreign-then-second", {"foreign", "second"}, "", false, true, "", true, {kChainError}},
      {"embedded-pinned-certificate", {"unpinned"}, dir_.File("attack-chain.pem"), false, true, "",
       false, {}},
      {"valid-but-unpinned", {"unpinned"}, "", false, true, "", false, {}},
  };
  // clang-format on
  for (const SigningCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = Make(std::string(c.name) + ".bin", c.signers, c.chain);
    // Byte 1000 lies inside the 64 KiB content, well before the signature. The signature therefore
    // stays readable and the result is a failed digest rather than an unsigned file.
    if (c.tamper) FlipByte(path, 1000);

    // Each capture lives to the end of the round and also receives what the later calls write. Its
    // errors must therefore be compared before the next check runs.
    ostrel_test::LogCapture libraryLog;
    EXPECT_EQ(FileVerification::IsLibraryTrusted(Wide(path), nullptr), c.libraryTrusted);
    std::vector<std::string> expectedLibrary;
    if (!c.libraryError.empty()) expectedLibrary.push_back(c.libraryError);
    EXPECT_EQ(Errors(libraryLog), expectedLibrary);

    ostrel_test::LogCapture certificateLog;
    EXPECT_EQ(FileVerification::IsCertificateTrusted(path, testList_.get()), c.certificateTrusted);
    EXPECT_EQ(Errors(certificateLog), c.certificateErrors);

    // Both checks on one reading: the first failing check, and the lines
    // the two calls would have written up to it.
    ostrel_test::LogCapture bothLog;
    // The library check comes first and decides alone when it fails: expired-pinned has to give
    // kLibraryNotTrusted although its certificate would be accepted.
    const Verdict expected = !c.libraryTrusted      ? Verdict::kLibraryNotTrusted
                             : c.certificateTrusted ? Verdict::kTrusted
                                                    : Verdict::kCertificateNotTrusted;
    EXPECT_EQ(FileVerification::CheckLibraryAndCertificate(path, testList_.get()), expected);
    std::vector<std::string> expectedBoth = expectedLibrary;
    // Lines of the certificate check appear only if the library check passed. The tampered file
    // thus gives one line and not kBadSignature as well, while foreign-then-second still reports
    // its chain error.
    if (c.libraryTrusted) {
      expectedBoth.insert(expectedBoth.end(), c.certificateErrors.begin(),
                          c.certificateErrors.end());
    }
    EXPECT_EQ(Errors(bothLog), expectedBoth);
  }
}

// A null list is a valid argument that pins nobody, so the signed file gets as far as the
// certificate check and fails there. The unsigned file is already stopped by the library check.
TEST_F(FileVerificationTest, WithoutAListASignedFileFailsTheCertificateCheck) {
  EXPECT_EQ(FileVerification::CheckLibraryAndCertificate(Make("trusted.bin", {"trusted"}), nullptr),
            Verdict::kCertificateNotTrusted);
  EXPECT_EQ(FileVerification::CheckLibraryAndCertificate(Make("unsigned.bin", {}), nullptr),
            Verdict::kLibraryNotTrusted);
}

// The verdict for a signature is kept, but it never vouches for content
// whose digest differs: the same signature bytes over other content fail.
TEST_F(FileVerificationTest, AKeptVerdictDoesNotVouchForOtherContent) {
  const std::string good = Make("trusted.bin", {"trusted"});
  const std::string bad = dir_.File("tampered.bin");
  // Copied and then changed in one content byte, so both files carry the same signature bytes and
  // differ only in what the signature should cover.
  WriteFile(bad, ReadFile(good));
  FlipByte(bad, 1000);
  // The good file is checked first, so a kept verdict may exist when the bad one follows. The
  // second round repeats both with whatever the first has left behind.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    EXPECT_EQ(VerifyFileSignature(good).result, TrustResult::kSuccess);
    EXPECT_EQ(VerifyFileSignature(bad).result, TrustResult::kBadDigest);
  }
}

// The parsed anchors (and verdicts made with them) are kept while the anchor
// file keeps its identity, size and modification time; a rewrite of the
// same size in place, dated in the past, is still seen.
TEST_F(FileVerificationTest, KeptAnchorsFollowTheirFile) {
  const std::string path = Make("trusted.bin", {"trusted"});
  const std::string anchors = dir_.File("anchors.pem");
  struct Step {
    const char* root;
    bool trusted;
  };
  // Goes back to the first root at the end, so a rejection kept from the middle step must not
  // outlive the change either.
  const Step steps[] = {
      {"trusted-root.pem", true}, {"foreign-root.pem", false}, {"trusted-root.pem", true}};
  // The variable has to be set when the test starts, since its value is copied here and put back
  // at the end for the tests that follow.
  const std::string saved = std::getenv("OSTREL_TRUST_ANCHORS");
  setenv("OSTREL_TRUST_ANCHORS", anchors.c_str(), 1);
  // Padded to one size with trailing newlines (which PEM skips), so only
  // the modification time tells the versions apart.
  const std::size_t size =
      std::max(ReadFile(Pki("trusted-root.pem")).size(), ReadFile(Pki("foreign-root.pem")).size());
  // Grows by 600 seconds per step, so each version is dated older than the one before it: 3600,
  // 4200, then 4800 seconds back. Looking only for a newer time would miss these rewrites; any
  // difference has to count.
  time_t age = 3600;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.root);
    std::string pem = ReadFile(Pki(step.root));
    pem.resize(size, '\n');
    WriteFile(anchors, pem);
    // Dated well in the past, each step differently: a settled file whose
    // parse is kept.
    const timespec times[2] = {{time(nullptr) - age, 0}, {time(nullptr) - age, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, anchors.c_str(), times, 0), 0);
    age += 600;
    // The first call has to notice the changed file, and the second may use the parse just kept.
    // Both must give the same answer.
    for (int call = 0; call < 2; ++call) {
      EXPECT_EQ(FileVerification::IsLibraryTrusted(Wide(path), nullptr), step.trusted) << call;
    }
  }
  setenv("OSTREL_TRUST_ANCHORS", saved.c_str(), 1);
}

TEST_F(FileVerificationTest, WithoutAValidSignerTheFirstSignersFailureIsTheResult) {
  // Both signers fail, but for different reasons: one has no chain to an anchor, the other lacks
  // the code-signing usage.
  std::string path = Make("two-bad.bin", {"foreign", "noeku"});
  SignatureReport report = VerifyFileSignature(path);
  ASSERT_EQ(report.signers.size(), 2u);
  // Without this the next comparison would prove nothing, as equal results would not show which
  // signer the overall one was taken from.
  EXPECT_NE(report.signers[0].result, report.signers[1].result);
  EXPECT_EQ(report.result, report.signers.front().result);

  ostrel_test::LogCapture cap;
  EXPECT_FALSE(FileVerification::IsLibraryTrusted(Wide(path), nullptr));
  // The logged number is the first signer's result in decimal. The second signer's failure adds no
  // line of its own.
  EXPECT_EQ(Errors(cap), std::vector<std::string>{"Error: An error occurred: " +
                                                  std::to_string(report.signers.front().result)});
}

TEST_F(FileVerificationTest, ASignerThatFailedThePolicyNoLongerCountsForThePin) {
  // The list pins the server-only certificate. It chains to the pinned root
  // but lacks the code-signing usage; the unpinned co-signer is valid.
  TrustedRootRecords roots{{0, RootOf(Pki("trusted-root.pem"))}};
  // Record and root agree, so the pin itself would match. What has to keep the certificate from
  // counting is its failed usage check alone.
  auto list = LoadList(TrustedCertificates::ToJson({RecordOf(Pki("noeku.pem"), 0)}, roots));
  std::string path = Make("noeku-and-unpinned.bin", {"noeku", "unpinned"});
  // The unpinned co-signer is enough for the library check. It is not in the list, though, and the
  // pinned signer has dropped out, so nobody is left to satisfy the second check.
  EXPECT_TRUE(FileVerification::IsLibraryTrusted(Wide(path), nullptr));
  EXPECT_FALSE(FileVerification::IsCertificateTrusted(path, list.get()));
}

TEST_F(FileVerificationTest, RecordsMatchOnlyByKeySubjectAndAssignedRoot) {
  std::string path = Make("trusted.bin", {"trusted"});
  // The variants below start from this matching record and change one field each, so a rejected
  // case points at exactly the field that was compared.
  auto trusted = RecordOf(Pki("trusted.pem"), 0);
  auto second = RecordOf(Pki("second.pem"), 0);
  TrustedRootRecords roots{{0, RootOf(Pki("trusted-root.pem"))},
                           {1, RootOf(Pki("foreign-root.pem"))}};
  auto emptyKey = trusted;
  emptyKey.publicKey.clear();
  auto emptySubject = trusted;
  emptySubject.subject.clear();
  auto otherSubject = trusted;
  otherSubject.subject = second.subject;
  auto otherRoot = trusted;
  // Index 1 exists but belongs to the foreign root, so the lookup succeeds and the comparison with
  // the chain's root fails. An index that is not in the list at all is a different case, which
  // throws.
  otherRoot.rootIndex = 1;
  struct Case {
    const char* name;
    TrustedCertificateRecords records;
    bool trusted;
  };
  // An empty key or subject must not act as a wildcard. The intermediate is accepted because the
  // certificates of the signer's chain are compared too, so pinning it admits each signer below
  // it.
  const std::vector<Case> cases = {
      {"exact record", {trusted}, true},
      {"record after a non-matching one", {second, trusted}, true},
      {"pinned intermediate admits its leaves", {RecordOf(Pki("intermediate.pem"), 0)}, true},
      {"empty public key", {emptyKey}, false},
      {"empty subject", {emptySubject}, false},
      {"same key, other subject", {otherSubject}, false},
      {"assigned to another root", {otherRoot}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto list = LoadList(TrustedCertificates::ToJson(c.records, roots));
    ostrel_test::LogCapture cap;
    EXPECT_EQ(FileVerification::IsCertificateTrusted(path, list.get()), c.trusted);
    // A signer that is merely not pinned is no error for the log: the check returns false without
    // an ERROR line.
    EXPECT_TRUE(Errors(cap).empty());
  }
}

TEST_F(FileVerificationTest, AMatchingRecordWithAMissingRootIndexThrows) {
  std::string path = Make("trusted.bin", {"trusted"});
  TrustedRootRecords roots{{0, RootOf(Pki("trusted-root.pem"))}};
  // The list has only root 0 while the record names 7. Loading accepts this, and the gap shows
  // only when a matching record has its root looked up.
  auto list = LoadList(TrustedCertificates::ToJson({RecordOf(Pki("trusted.pem"), 7)}, roots));
  // Written out with FAIL because the message is compared as well as the type, which EXPECT_THROW
  // alone would not do.
  try {
    FileVerification::IsCertificateTrusted(path, list.get());
    FAIL() << "no exception";
  } catch (const std::out_of_range& e) {
    EXPECT_STREQ(e.what(), "invalid map<K, T> key");
  }
  // A record that matches no gathered certificate is never looked up.
  auto unrelated = LoadList(TrustedCertificates::ToJson({RecordOf(Pki("second.pem"), 7)}, roots));
  EXPECT_FALSE(FileVerification::IsCertificateTrusted(path, unrelated.get()));
}

TEST_F(FileVerificationTest, ASignatureListingItsDigestOverAndOverIsRefused) {
  // Every listed digest algorithm is one more pass over the content, so a
  // crafted list would make a large file take arbitrarily long to check.
  const std::string path = Make("trusted.bin", {"trusted"});
  // Twice is still accepted, so repetition as such is allowed and only an excessive number is
  // refused.
  struct Case {
    int times;
    bool trusted;
  };
  // Once re-encodes the signature as it was: the rebuild itself is sound.
  for (const Case& c : {Case{1, true}, Case{2, true}, Case{1000, false}}) {
    SCOPED_TRACE(c.times);
    const std::string copy = dir_.File("repeated-" + std::to_string(c.times) + ".bin");
    // The content and the signers' data are the same in all three copies, so the length of the
    // algorithm list is the only thing that can change the answer.
    WriteFile(copy, WithDigestAlgorithmsRepeated(path, c.times));
    ostrel_test::LogCapture cap;
    EXPECT_EQ(FileVerification::IsLibraryTrusted(Wide(copy), nullptr), c.trusted);
    EXPECT_EQ(FileVerification::IsCertificateTrusted(copy, testList_.get()), c.trusted);
    // The expected lines cover both calls together. A refused signature leaves one line, whereas a
    // file without any signature leaves two.
    const std::vector<std::string> expected =
        c.trusted ? std::vector<std::string>{} : std::vector<std::string>{kNotSigned};
    EXPECT_EQ(Errors(cap), expected);
  }
}

TEST_F(FileVerificationTest, PathsThatAreNoSignedFile) {
  std::string truncated = Make("truncated.bin", {"trusted"});
  // Keep the marker but announce a signature longer than the file.
  std::string bytes = ReadFile(truncated);
  // The trailer starts kSignatureTrailerSize bytes before the end, and the byte changed is the one
  // at offset 8 in it. The bytes before that keep their values, so the trailer is still
  // recognised.
  bytes[bytes.size() - Corvane::Ostrel::PGM::kSignatureTrailerSize + 8] = 0x7f;
  WriteFile(truncated, bytes);
  WriteFile(dir_.File("empty.bin"), "");
  // Opening a FIFO for reading must not wait for a writer that never comes.
  ASSERT_EQ(mkfifo(dir_.File("fifo").c_str(), 0600), 0);
  struct Case {
    const char* name;
    std::string path;
    std::string libraryError;
    std::string certificateError;
  };
  // A directory and a FIFO exist but are no regular files, and share one pair of lines. An empty
  // file and one with an impossible signature size give the same pair as an unsigned file, so
  // neither is mistaken for a missing one.
  const std::vector<Case> cases = {
      {"missing", dir_.File("missing.so"),
       "Error: An unknown error occurred trying to verify the signature of the file.",
       std::string(kNoHandle) + "-2147024894"},
      {"directory", dir_.path(), "Error: The file signature subject form is unknown.",
       std::string(kNoHandle) + "-2146762749"},
      {"empty", dir_.File("empty.bin"), kNotSigned, std::string(kNoHandle) + "-2146885623"},
      {"fifo", dir_.File("fifo"), "Error: The file signature subject form is unknown.",
       std::string(kNoHandle) + "-2146762749"},
      {"bad descriptor", truncated, kNotSigned, std::string(kNoHandle) + "-2146885623"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ostrel_test::LogCapture cap;
    EXPECT_FALSE(FileVerification::IsLibraryTrusted(Wide(c.path), nullptr));
    EXPECT_FALSE(FileVerification::IsCertificateTrusted(c.path, testList_.get()));
    // The library check runs first, so its line stands before that of the certificate check.
    // Exactly these two lines may appear.
    EXPECT_EQ(Errors(cap), (std::vector<std::string>{c.libraryError, c.certificateError}));
  }
}

TEST_F(FileVerificationTest, ChecksWorkThroughADescriptorPathAndTheSignedModuleLoads) {
  const std::string module = FixtureModule();
  int fd = open(module.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // Descriptor 5 gives "/proc/self/fd/5", which leads to the file already opened. Checking and
  // loading through it concern the same file even if the module's own path is replaced in between.
  std::string fdPath = "/proc/self/fd/" + std::to_string(fd);
  EXPECT_TRUE(FileVerification::IsLibraryTrusted(Wide(fdPath), nullptr));
  EXPECT_TRUE(FileVerification::IsCertificateTrusted(fdPath, testList_.get()));
  // The appended signature does not disturb the loader.
  void* handle = dlopen(fdPath.c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(handle, nullptr) << dlerror();
  auto answer = reinterpret_cast<int (*)()>(dlsym(handle, "ostrel_fixture_answer"));
  ASSERT_NE(answer, nullptr);
  // Calling into the module shows that it was really loaded and can run, not just that a handle
  // came back.
  EXPECT_EQ(answer(), 42);
  dlclose(handle);
  // The descriptor has to stay open until dlopen has returned, because the path used for loading
  // goes through it.
  close(fd);
}

TEST_F(FileVerificationTest, CopiesMadeByTheBuild) {
  struct Case {
    const char* file;
    bool libraryTrusted;
    bool certificateTrusted;
  };
  const std::vector<Case> cases = {
      {"second.so", true, true}, {"unsigned.so", false, false}, {"tampered.so", false, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    std::string path = FixtureDir() + "/" + c.file;
    EXPECT_EQ(FileVerification::IsLibraryTrusted(Wide(path), nullptr), c.libraryTrusted);
    EXPECT_EQ(FileVerification::IsCertificateTrusted(path, testList_.get()), c.certificateTrusted);
  }
  // The table only says that tampered.so is refused. This shows the reason: its signature was read
  // and the digest did not match, unlike unsigned.so, which fails for want of a signature.
  EXPECT_EQ(VerifyFileSignature(FixtureDir() + "/tampered.so").result, TrustResult::kBadDigest);
}

TEST_F(FileVerificationTest, AnchorsComeFromTheSetting) {
  std::string path = Make("trusted.bin", {"trusted"});
  const std::string saved = std::getenv("OSTREL_TRUST_ANCHORS");
  struct Case {
    std::string anchors;
    bool trusted;
  };
  // The setting may name a directory or a single file. A path that does not exist leaves no
  // anchors at all, so the checks fail rather than fall back to some other source.
  const std::vector<Case> cases = {{Pki("anchors"), true},
                                   {Pki("trusted-root.pem"), true},
                                   {Pki("foreign-root.pem"), false},
                                   {dir_.File("no-such-anchors"), false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.anchors);
    setenv("OSTREL_TRUST_ANCHORS", c.anchors.c_str(), 1);
    EXPECT_EQ(FileVerification::IsLibraryTrusted(Wide(path), nullptr), c.trusted);
    // The list pins the signer in all four cases, so a refusal here comes from the anchors: a pin
    // does not replace a valid chain.
    EXPECT_EQ(FileVerification::IsCertificateTrusted(path, testList_.get()), c.trusted);
    // The explicit argument wins over the setting.
    EXPECT_EQ(VerifyFileSignature(path, Pki("anchors")).result, TrustResult::kSuccess);
  }
  // Restored because the environment belongs to the whole process and later tests rely on the
  // build's anchors.
  setenv("OSTREL_TRUST_ANCHORS", saved.c_str(), 1);
}

TEST_F(FileVerificationTest, NoDescriptorIsLeftBehind) {
  // Chosen to end the checks at different points: success, no signature, a failing first signer, a
  // wrong digest and a file that cannot be opened. Each way out has to release what it opened.
  const std::vector<std::string> files = {Make("trusted.bin", {"trusted"}),
                                          Make("unsigned.bin", {}),
                                          Make("foreign.bin", {"foreign", "second"}),
                                          FixtureDir() + "/tampered.so", dir_.File("missing.bin")};
  // Warm up once: the first call loads OpenSSL's configuration and tables.
  for (const auto& file : files) FileVerification::IsCertificateTrusted(file, testList_.get());
  // Counted after the warm-up, so that descriptors opened once and kept are part of the starting
  // value.
  const std::size_t before = OpenDescriptors();
  // Two checks on five files over 50 rounds make 500 calls. One descriptor lost by a single check
  // on a single file would already add 50 to the count.
  for (int round = 0; round < 50; ++round) {
    for (const auto& file : files) {
      FileVerification::IsLibraryTrusted(Wide(file), nullptr);
      FileVerification::IsCertificateTrusted(file, testList_.get());
    }
  }
  EXPECT_EQ(OpenDescriptors(), before);
}

}  // namespace
