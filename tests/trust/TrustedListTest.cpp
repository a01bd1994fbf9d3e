// The trusted list: parsing (and failing closed), the JSON writer, the
// reference-counted singleton, the manager and the embedded text.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <ostrel/SecureStorageRepository.h>
#include <ostrel/TrustedCertManager.h>
#include <ostrel/TrustedCertificates.h>
#include "tests/support/LogCapture.h"
#include "tests/trust/TrustFixture.h"

namespace {

using Corvane::Ostrel::SecureStorageRepository;
using Corvane::Ostrel::Common::Bytes;
using Corvane::Ostrel::Common::GetTrustedCertificatesSingleton;
using Corvane::Ostrel::Common::MakeTrustedCertificatesSingleton;
using Corvane::Ostrel::Common::ReleaseCertificatesSingleton;
using Corvane::Ostrel::Common::TrustedCertificateRecords;
using Corvane::Ostrel::Common::TrustedCertificates;
using Corvane::Ostrel::Common::TrustedRootRecords;
using Corvane::Ostrel::PGM::TrustedCertManager;
using namespace trust_test;

// The log source the list reports under, written with a backslash; captured lines are filtered by
// this exact text.
constexpr char kSource[] = "common\\TrustedCertificates";
// Forty hexadecimal digits make the 20 bytes of a thumbprint, here 0xaa each.
const std::string kThumb(40, 'a');

// The arguments go into the text as raw JSON, so a string value must bring its own quotes. This
// lets a case put a number where a string belongs, or a negative index.
std::string Cert(const std::string& pk, const std::string& subject, const std::string& index) {
  return R"({"TRUSTED_CERT_PK":)" + pk + R"(,"TRUSTED_CERT_SUBJECT":)" + subject +
         R"(,"trustedRootRecordIndex":)" + index + "}";
}
std::string Root(const std::string& index, const std::string& issuer, const std::string& thumb) {
  return R"({"assignedIndex":)" + index + R"(,"issuer":)" + issuer + R"(,"thumbPrint":)" + thumb +
         "}";
}
// Each argument is the inside of an array: several records are joined with a comma by the caller,
// and an empty argument gives an empty array.
std::string List(const std::string& certs, const std::string& roots) {
  return R"({"trustedCerts":[)" + certs + R"(],"trustedRoot":[)" + roots + "]}";
}

TEST(TrustedCertificatesTest, ParsesBothCollections) {
  // Mixed letter case in "0a0B" must decode to 0x0a, 0x0b. The roots are given as 3 then 0, so
  // that a lookup by position would find the wrong record or none.
  const std::string json =
      List(Cert(R"("0a0B")", R"("3000")", "3") + "," + Cert(R"("")", R"("")", "0"),
           Root("3", R"("30")", "\"" + kThumb + "\"") + "," +
               Root("0", R"("31")", "\"" + std::string(40, 'F') + "\""));
  TrustedCertificates list(nullptr, json);
  ASSERT_TRUE(list.LoadTrustedCertificates());
  ASSERT_EQ(list.GetTrustedCertificates().size(), 2u);
  EXPECT_EQ(list.GetTrustedCertificates()[0].publicKey, (Bytes{0x0a, 0x0b}));
  EXPECT_EQ(list.GetTrustedCertificates()[0].subject, (Bytes{0x30, 0x00}));
  EXPECT_EQ(list.GetTrustedCertificates()[0].rootIndex, 3u);
  // Empty strings parse; they simply never match.
  EXPECT_TRUE(list.GetTrustedCertificates()[1].publicKey.empty());
  ASSERT_EQ(list.GetTrustedRoots().size(), 2u);
  // Roots are looked up by their assigned index: 3 finds the record written first.
  EXPECT_EQ(list.GetTrustedRoots().at(3).issuer, Bytes{0x30});
  EXPECT_EQ(list.GetTrustedRoots().at(3).thumbprint, Bytes(20, 0xaa));
  EXPECT_EQ(list.GetTrustedRoots().at(0).thumbprint, Bytes(20, 0xff));
}

TEST(TrustedCertificatesTest, MalformedOrIncompleteTextFailsClosedWithItsReason) {
  const std::string goodCert = Cert(R"("01")", R"("02")", "0");
  const std::string goodRoot = Root("0", R"("03")", "\"" + kThumb + "\"");
  struct Case {
    std::string json;
    std::string reason;
  };
  // Each entry has one fault and names the reason it must give. "0g" has a bad digit, "123" an odd
  // number of digits, and "abcd" is valid hexadecimal but only 4 digits of the required 40. The
  // numbers in brackets count from 0, so a fault in the second record is reported as [1].
  const std::vector<Case> cases = {
      {"{\"trustedCerts\":[", "the text is not valid JSON"},
      {"[1,2]", "the text is not a JSON object"},
      {R"({"trustedRoot":[]})", "missing array \"trustedCerts\""},
      {R"({"trustedCerts":[],"trustedRoot":{}})", "missing array \"trustedRoot\""},
      {List("7", goodRoot), "trustedCerts[0]: not an object"},
      {List(R"({"TRUSTED_CERT_SUBJECT":"02","trustedRootRecordIndex":0})", goodRoot),
       "trustedCerts[0]: missing \"TRUSTED_CERT_PK\""},
      {List(goodCert + "," + Cert(R"("0g")", R"("02")", "0"), goodRoot),
       "trustedCerts[1]: \"TRUSTED_CERT_PK\" is not a hexadecimal string"},
      {List(Cert(R"("01")", R"("123")", "0"), goodRoot),
       "trustedCerts[0]: \"TRUSTED_CERT_SUBJECT\" is not a hexadecimal string"},
      {List(Cert(R"("01")", "5", "0"), goodRoot),
       "trustedCerts[0]: \"TRUSTED_CERT_SUBJECT\" is not a hexadecimal string"},
      {List(Cert(R"("01")", R"("02")", "-1"), goodRoot),
       "trustedCerts[0]: \"trustedRootRecordIndex\" is not a non-negative integer"},
      {List(Cert(R"("01")", R"("02")", "1.5"), goodRoot),
       "trustedCerts[0]: \"trustedRootRecordIndex\" is not a non-negative integer"},
      {List(goodCert, Root("0", R"("03")", R"("abcd")")),
       "trustedRoot[0]: \"thumbPrint\" is not 40 hexadecimal digits"},
      {List(goodCert, R"({"assignedIndex":0,"issuer":"03"})"),
       "trustedRoot[0]: missing \"thumbPrint\""},
      {List(goodCert, goodRoot + "," + goodRoot),
       "trustedRoot[1]: \"assignedIndex\" 0 is used twice"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    // A fresh capture for each case keeps the lines of earlier cases out of the comparison below.
    ostrel_test::LogCapture cap;
    TrustedCertificates list(nullptr, c.json);
    EXPECT_FALSE(list.LoadTrustedCertificates());
    // Some cases have good records before the faulty one. Those must not survive either, or a
    // damaged list would still grant part of its trust.
    EXPECT_TRUE(list.GetTrustedCertificates().empty());
    EXPECT_TRUE(list.GetTrustedRoots().empty());
    // Comparing the whole vector also requires that exactly one error is logged, not one for each
    // record.
    EXPECT_EQ(cap.Texts(kSource, google::GLOG_ERROR),
              std::vector<std::string>{
                  "The trusted certificate list is not valid, nothing is trusted: " + c.reason});
  }
}

TEST(TrustedCertificatesTest, AReloadAfterAFailureLeavesNothingBehind) {
  // A good list that is reloaded stays the same; an empty text is silent.
  TrustedCertificates good(nullptr, ReadFile(Pki("trusted-list.json")));
  ASSERT_TRUE(good.LoadTrustedCertificates());
  // The second load must replace the records, not append to them: the counts below stay at 3 and 1
  // instead of becoming 6 and 2.
  ASSERT_TRUE(good.LoadTrustedCertificates());
  EXPECT_EQ(good.GetTrustedCertificates().size(), 3u);
  EXPECT_EQ(good.GetTrustedRoots().size(), 1u);
  ostrel_test::LogCapture cap;
  // An empty text also fails to load, but means that no list was given, so unlike malformed text
  // it logs nothing.
  TrustedCertificates empty(nullptr, "");
  EXPECT_FALSE(empty.LoadTrustedCertificates());
  EXPECT_TRUE(cap.Lines().empty());
}

TEST(TrustedCertificatesTest, TheWriterReproducesTheDocumentedFormat) {
  // The list the PKI script wrote with openssl alone, parsed and written
  // again, comes out byte for byte.
  const std::string json = ReadFile(Pki("trusted-list.json"));
  TrustedCertificateRecords records;
  TrustedRootRecords roots;
  std::string error;
  ASSERT_TRUE(TrustedCertificates::Parse(json, &records, &roots, &error)) << error;
  // Equality of the whole text covers key order, spacing and letter case as well as the values, so
  // any change to the writer's formatting shows up here.
  EXPECT_EQ(TrustedCertificates::ToJson(records, roots), json);
  // The 270 bytes are a 4-byte sequence header, a 4-byte header and 257 bytes for the modulus (256
  // plus a leading zero that keeps it positive), and 5 bytes for the exponent.
  EXPECT_EQ(records[0].publicKey.size(), 270u);  // DER RSAPublicKey of a 2048-bit key
}

TEST(TrustedCertificatesSingletonTest, ReleasingOneHolderKeepsTheOthersPointer) {
  // The singleton belongs to the whole process, so this test depends on every earlier one having
  // released what it made.
  ASSERT_EQ(GetTrustedCertificatesSingleton(), nullptr);
  const std::string first = ReadFile(Pki("trusted-list.json"));
  MakeTrustedCertificatesSingleton(nullptr, first);
  TrustedCertificates* a = GetTrustedCertificatesSingleton();
  // The capture starts after the first holder, so the warning can only come from the second.
  ostrel_test::LogCapture cap;
  SecureStorageRepository repository;
  // This text lacks both arrays and would fail to load, so the successful load further down also
  // shows that it was discarded.
  MakeTrustedCertificatesSingleton(&repository, "{}");
  EXPECT_EQ(cap.Texts(kSource, google::GLOG_WARNING),
            std::vector<std::string>{"The trusted certificate list exists already; the list given "
                                     "by this holder is not used."});
  // The first text wins, and the second holder's repository holds it.
  EXPECT_EQ(GetTrustedCertificatesSingleton(), a);
  std::string stored;
  // The second holder's repository receives the text in use, not the one that holder passed in.
  ASSERT_TRUE(repository.Retrieve(TrustedCertificates::kTrustedCertificatesKey, &stored));
  EXPECT_EQ(stored, first);

  // Two holders exist, so this release leaves one, and the object must stay at the same address
  // and remain usable.
  ReleaseCertificatesSingleton();
  ASSERT_EQ(GetTrustedCertificatesSingleton(), a);
  EXPECT_TRUE(a->LoadTrustedCertificates());
  EXPECT_EQ(a->GetTrustedCertificates().size(), 3u);
  // The last holder is gone and the object with it; the pointer a must not be used from here on.
  ReleaseCertificatesSingleton();
  EXPECT_EQ(GetTrustedCertificatesSingleton(), nullptr);
  // An unmatched release does nothing.
  ReleaseCertificatesSingleton();
  // An unmatched release that still lowered the count would upset this next pair: one holder must
  // create the object and one release must remove it. Even an empty text creates an object.
  MakeTrustedCertificatesSingleton(nullptr, "");
  EXPECT_NE(GetTrustedCertificatesSingleton(), nullptr);
  ReleaseCertificatesSingleton();
  EXPECT_EQ(GetTrustedCertificatesSingleton(), nullptr);
}

// The manager acts as a holder of the singleton: its constructor takes a share and its destructor
// gives it back, so the nested scopes here set the order of releases.
TEST(TrustedCertManagerTest, GivenTextAndRepositoryAreUsed) {
  const std::string json = ReadFile(Pki("trusted-list.json"));
  SecureStorageRepository repository;
  {
    TrustedCertManager manager(&repository, json);
    std::string stored;
    ASSERT_TRUE(repository.Retrieve(TrustedCertificates::kTrustedCertificatesKey, &stored));
    EXPECT_EQ(stored, json);
    TrustedCertificates* list = manager.GetTrustedCerts();
    ASSERT_NE(list, nullptr);
    // The records are there without a load call in the test, so constructing the manager has
    // already parsed the text.
    EXPECT_EQ(list->GetTrustedCertificates().size(), 3u);
    {
      // A second manager shares the list; its end leaves the first intact.
      TrustedCertManager other(json);
      EXPECT_EQ(other.GetTrustedCerts(), list);
    }
    // The inner manager has ended, yet the pointer obtained before it existed must still be valid.
    EXPECT_EQ(manager.GetTrustedCerts(), list);
    EXPECT_EQ(list->GetTrustedRoots().size(), 1u);
  }
  // Both holders have ended, so nothing may be left for the tests that follow.
  EXPECT_EQ(GetTrustedCertificatesSingleton(), nullptr);
}

TEST(TrustedCertManagerTest, TheDefaultTextIsTheLibrarysEmbeddedList) {
  // The library of this build embeds the configured list, or none.
  const std::string configured = OSTREL_CONFIGURED_TRUSTED_LIST;
  // Both build configurations are covered: without a configured list the expected text is empty,
  // and the manager must still provide a list object holding that empty text.
  const std::string expected = configured.empty() ? "" : ReadFile(configured);
  ostrel_test::LogCapture cap;
  EXPECT_EQ(TrustedCertManager::ReadBuiltInTrustedList(), expected);
  TrustedCertManager manager;
  EXPECT_EQ(manager.GetTrustedCerts()->GetJson(), expected);
  // A build without an embedded list is a normal state, so reading it must not log a warning or an
  // error.
  EXPECT_TRUE(cap.Lines().empty());
}

TEST(TrustedCertManagerTest, AModuleYieldsExactlyItsOwnEmbeddedBytes) {
  // RTLD_LOCAL keeps the module's symbols out of the global scope, so its list has to be found
  // through the module itself.
  void* module = dlopen(FixtureModule().c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(module, nullptr) << dlerror();
  // An address within the module identifies it; the function serves only for its location and is
  // not called.
  void* inModule = dlsym(module, "ostrel_fixture_answer");
  ASSERT_NE(inModule, nullptr);
  const std::string file = ReadFile(Pki("trusted-list.json"));
  const std::string text = TrustedCertManager::ReadTrustedListOfModule(inModule);
  // The size is compared first because an extra zero byte at the end would be hard to see in a
  // failed text comparison.
  EXPECT_EQ(text.size(), file.size());  // no terminator added
  EXPECT_EQ(text, file);
  // The module is unloaded only after the read. The text is held in a string of its own, while
  // inModule is invalid from here on.
  dlclose(module);

  // This executable embeds nothing; that the libraries it links may embed a
  // list does not count for it.
  static int inExecutable = 0;
  ostrel_test::LogCapture cap;
  // The address of a static variable lies in the executable's own image, which a stack or heap
  // address would not. Both this address and null give an empty text without a log line.
  EXPECT_EQ(TrustedCertManager::ReadTrustedListOfModule(&inExecutable), "");
  EXPECT_EQ(TrustedCertManager::ReadTrustedListOfModule(nullptr), "");
  EXPECT_TRUE(cap.Lines().empty());
}

TEST(SecureStorageRepositoryTest, StoresReplacesAndErases) {
  SecureStorageRepository repository;
  std::string value = "unchanged";
  EXPECT_FALSE(repository.Retrieve("k", &value));
  // A failed lookup leaves the caller's string as it was, so a default set beforehand survives.
  EXPECT_EQ(value, "unchanged");
  // The explicit length keeps the zero byte in the value; the next call must replace all three
  // bytes, not add a second entry.
  repository.Store("k", std::string("a\0b", 3));
  repository.Store("k", "second");
  ASSERT_TRUE(repository.Retrieve("k", &value));
  EXPECT_EQ(value, "second");
  repository.Erase("k");
  // Erasing a key that is no longer there is allowed and does nothing.
  repository.Erase("k");
  EXPECT_FALSE(repository.Retrieve("k", &value));
}

}  // namespace
