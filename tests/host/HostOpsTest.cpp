// The host as an operator runs it, against the real ostrel-host process:
// reload on SIGHUP, the plugin folder's rules, readiness notifications, the
// status page and the access log.
#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "tests/common/ChildProcess.h"
#include "tests/host/HostFixture.h"
#include "tests/host/HostProcess.h"
#include "tests/support/DeployedAccounts.h"
#include "tests/support/TempDir.h"

namespace {

using namespace std::chrono_literals;
using ostrel_test::HostTest;
using ostrel_test::kToken;
namespace fs = std::filesystem;

// A file that cannot be opened gives "" rather than an error, so a search in the text then finds
// nothing and a JSON parse of it throws.
std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The stream is a temporary, so the file is flushed and closed when the statement ends. Callers
// rely on this: they send SIGHUP right after, and the host must read the whole new text.
void WriteText(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// Lower-case hex of the DER subject of a test signer's certificate, as the
// trusted list records it.
std::string SubjectHex(const std::string& signer) {
  const std::string path = std::string(OSTREL_TEST_PKI_DIR) + "/" + signer + ".pem";
  FILE* file = std::fopen(path.c_str(), "r");
  // An unreadable file or certificate gives "", which ListWithout then reports through its count
  // check, since no entry of the list matches.
  if (file == nullptr) return "";
  X509* certificate = PEM_read_X509(file, nullptr, nullptr, nullptr);
  std::fclose(file);
  if (certificate == nullptr) return "";
  // With a null pointer given, i2d_X509_NAME allocates the buffer itself, hence the OPENSSL_free
  // below. The subject name belongs to the certificate, so the certificate is freed only after the
  // encoding.
  unsigned char* der = nullptr;
  const int length = i2d_X509_NAME(X509_get_subject_name(certificate), &der);
  std::string hex;
  for (int i = 0; i < length; ++i) {
    // Two digits and the closing NUL. The leading zero matters: the byte 10 has to become "0a",
    // not "a", or the text would not equal the one in the list.
    char digits[3];
    std::snprintf(digits, sizeof digits, "%02x", der[i]);
    hex += digits;
  }
  OPENSSL_free(der);
  X509_free(certificate);
  return hex;
}

// The test trusted list without the entry of `signer`.
std::string ListWithout(const std::string& signer) {
  nlohmann::json list = nlohmann::json::parse(ReadText(OSTREL_TEST_TRUSTED_LIST));
  const std::string subject = SubjectHex(signer);
  auto& certs = list["trustedCerts"];
  // Taken before the erase to prove that exactly one entry went: with 3 entries before, 2 must be
  // left. A misspelt signer would otherwise hand back the full list, and the test using it would
  // fail far from the cause.
  const size_t before = certs.size();
  certs.erase(std::remove_if(certs.begin(), certs.end(),
                             [&](const nlohmann::json& entry) {
                               return entry["TRUSTED_CERT_SUBJECT"] == subject;
                             }),
              certs.end());
  EXPECT_EQ(certs.size() + 1, before) << "the list should name " << signer << " once";
  return list.dump();
}

// Adds to the fixture a start whose trusted list and environment the test chooses, and helpers
// that read the host's state over HTTP. Start reports failure by its return value, so each test
// asserts on it, and it does not insist on a bound servicer socket as StartHost does.
class OpsTest : public HostTest {
 protected:
  // Starts the host with `arguments`, the trusted list `list`, a free port,
  // a settings database and a socket folder of its own, and `environment`
  // added to the test's anchors and token.
  bool Start(std::vector<std::string> arguments, const std::string& list,
             std::vector<std::string> environment = {}) {
    arguments.insert(arguments.end(),
                     {"--trusted-list", list, "--http", "127.0.0.1:0", "--registry", Registry(),
                      "--servicer-socket-dir", SocketDir()});
    // Appended after the caller's entries on purpose: a test that passes its own
    // OSTREL_TRUST_ANCHORS needs it ahead of this one, because the first of two entries is the one
    // that counts.
    environment.push_back(std::string("OSTREL_TRUST_ANCHORS=") + OSTREL_TEST_ANCHORS);
    environment.push_back(std::string("LOOPBACK_TOKEN=") + kToken);
    if (!host_.Start(OSTREL_HOST_EXECUTABLE, arguments, environment, dir_.File("host.log"))) {
      return false;
    }
    ostrel_test::GrantTestServicerNames(Registry());
    return true;
  }

  // A copy of the test trusted list the test may change.
  std::string OwnList() {
    // The path stays the same for the whole test: the host is started with it, and later WriteText
    // calls on it change what the next reload reads.
    std::string list = dir_.File("trusted-list.json");
    WriteText(list, ReadText(OSTREL_TEST_TRUSTED_LIST));
    return list;
  }

  // May be called again for the same test, since create_directories accepts a folder that exists
  // already.
  std::string Folder() {
    std::string folder = dir_.File("plugins");
    fs::create_directories(folder);
    return folder;
  }

  // Sends SIGHUP and waits for the reload to finish.
  void Reload() {
    // A failed ASSERT leaves only this helper, as gtest's fatal assertions return from the
    // function they stand in; the calling test goes on.
    ASSERT_TRUE(host_.Signal(SIGHUP));
    ASSERT_TRUE(host_.WaitForLine("reloaded", 30s)) << Output();
  }

  // Gives "" for a capability that is not listed. Tests compare the address before and after a
  // reload to tell whether the plugin was loaded anew.
  std::string AddressOf(const std::string& capability) {
    const nlohmann::json status = Status();
    for (const auto& entry : status["capabilities"]) {
      if (entry["name"] == capability) return entry["socketAddress"];
    }
    return "";
  }

  // Sends the three bytes "abc" by POST on a new client each time. -1 means that no HTTP answer
  // came at all, which keeps a dead host apart from a 404 for a name nobody serves.
  int StatusOf(const std::string& path) {
    auto response = Client().Post(path.c_str(), "abc", "text/plain");
    return response ? response->status : -1;
  }
};

TEST_F(OpsTest, ThePluginFolderOffersOnlySoFilesAndRefusalsSayWhy) {
  const std::string folder = Folder();
  // `source` is the built library and `file` the name it gets in the plugin folder. `line` is the
  // complete expected output line; the reason looked for in the log and on the status page is cut
  // out of it, so each text is written down once.
  struct Case {
    std::string file;
    std::string source;
    std::string line;  // the stdout line; empty: the file is never offered
  };
  // The letters in front fix the order of loading: a-good.so has to come before b-same-names.so, a
  // copy of the same library, for the second to be the one refused. The .bak file is a different,
  // loadable plugin, so loading it by mistake would show as an answer from /loopback/reverse.
  const std::vector<Case> cases = {
      {"a-good.so", OSTREL_HOSTTEST_PLUGIN, "loaded plugin " + folder + "/a-good.so"},
      {"a-good.so.bak", OSTREL_LOOPBACK_PLUGIN, ""},
      {"b-same-names.so", OSTREL_HOSTTEST_PLUGIN,
       "refused plugin " + folder +
           "/b-same-names.so: the capability hosttest/count is "
           "registered by " +
           folder + "/a-good.so already"},
      {"c-failing.so", OSTREL_HOSTTEST_FAILING_INITIALIZE,
       "refused plugin " + folder +
           "/c-failing.so: its initialization failed (Initialize returned false)"},
      {"d-no-request.so", OSTREL_HOSTTEST_NO_PROCESS_REQUEST,
       "refused plugin " + folder +
           "/d-no-request.so: it is not a plugin (no export GetPluginInterfaceVersion) nor a "
           "simple capability library (no export ProcessRequest)"},
      {"e-unsigned.so", OSTREL_HOSTTEST_UNSIGNED,
       "refused plugin " + folder + "/e-unsigned.so: The DLL is not trusted"},
  };
  // All files are in place before the start, so the host's first look at the folder meets every
  // case at once.
  for (const Case& c : cases) fs::copy_file(c.source, folder + "/" + c.file);
  ASSERT_TRUE(Start({"--plugins", folder}, OSTREL_TEST_TRUSTED_LIST)) << Output();

  const std::string log = ReadText(dir_.File("host.log"));
  nlohmann::json refused = nlohmann::json::array();
  for (const Case& c : cases) {
    const std::string path = folder + "/" + c.file;
    if (c.line.empty()) {
      EXPECT_FALSE(host_.HasLine("loaded plugin " + path)) << Output();
      EXPECT_FALSE(host_.HasLine("refused plugin " + path)) << Output();
      continue;
    }
    // Compares the whole line, not just its beginning, so the reason is checked to its last
    // character.
    EXPECT_TRUE(std::find(host_.lines().begin(), host_.lines().end(), c.line) !=
                host_.lines().end())
        << c.line << "\n"
        << Output();
    if (c.line.rfind("refused plugin ", 0) == 0) {
      // 15 is the length of "refused plugin ", so the search for ": " starts at the path, and 2
      // more skips the separator. "refused plugin /p/e-unsigned.so: The DLL is not trusted" gives
      // "The DLL is not trusted".
      const std::string reason = c.line.substr(c.line.find(": ", 15) + 2);
      // The same reason in the log.
      EXPECT_NE(log.find("] Refused plugin " + path + ": " + reason + "\n"), std::string::npos)
          << c.file << "\n"
          << log;
      // Collected in the order of the cases. The comparison with refusedPlugins below therefore
      // also checks the order and that no further file is listed.
      refused.push_back({{"file", path}, {"reason", reason}});
    }
  }
  EXPECT_NE(log.find("] The capability hosttest/count of " + folder +
                     "/b-same-names.so is registered by " + folder + "/a-good.so already; " +
                     folder + "/b-same-names.so is refused\n"),
            std::string::npos)
      << log;

  const nlohmann::json status = Status();
  EXPECT_EQ(status["plugins"], nlohmann::json::array({folder + "/a-good.so"}));
  EXPECT_EQ(status["refusedPlugins"], refused);
  // The first file keeps its names; what the refused ones registered is gone.
  std::set<std::string> addresses;
  for (const auto& capability : status["capabilities"]) {
    EXPECT_EQ(capability["name"].get<std::string>().rfind("hosttest/", 0), 0u) << capability;
    addresses.insert(capability["socketAddress"].get<std::string>());
  }
  // The count and the addresses work together. A capability left over from b-same-names.so would
  // have the same hosttest/ prefix and pass the check in the loop, but it would add a seventh
  // entry or a second socket address.
  EXPECT_EQ(status["capabilities"].size(), 6u) << status.dump();
  EXPECT_EQ(addresses.size(), 1u) << status.dump();
  EXPECT_EQ(StatusOf("/hosttest/count"), 200);
  EXPECT_EQ(StatusOf("/refused/started"), 404);
  EXPECT_EQ(StatusOf("/loopback/reverse"), 404);
  StopHost();
}

// The packaged folder first, the operator's second: both are read, and the
// operator's file of a packaged file's name is the one loaded, also when it
// appears (or goes) at a reload.
TEST_F(OpsTest, ALaterPluginFolderAddsPluginsAndReplacesOnesOfTheSameName) {
  const std::string packaged = dir_.File("packaged");
  const std::string local = dir_.File("local");
  fs::create_directories(packaged);
  fs::create_directories(local);
  fs::copy_file(OSTREL_HOSTTEST_PLUGIN, packaged + "/hosttest.so");
  fs::copy_file(OSTREL_LOOPBACK_PLUGIN, packaged + "/loopback.so");
  fs::copy_file(OSTREL_LOOPBACK_PLUGIN, local + "/loopback.so");
  // The order of the two --plugins options decides: on equal file names the later folder wins.
  ASSERT_TRUE(Start({"--plugins", packaged, "--plugins", local}, OSTREL_TEST_TRUSTED_LIST))
      << Output();
  // (The status page lists the loaded files by path.)
  EXPECT_EQ(Status()["plugins"],
            nlohmann::json::array({local + "/loopback.so", packaged + "/hosttest.so"}));
  // The packaged copy must not be loaded even for a moment and then replaced, which the status
  // page alone would not show.
  EXPECT_FALSE(host_.HasLine("loaded plugin " + packaged + "/loopback.so")) << Output();
  EXPECT_EQ(StatusOf("/loopback/reverse"), 200);

  // The operator's copy goes: the packaged one serves again.
  fs::remove(local + "/loopback.so");
  Reload();
  EXPECT_TRUE(host_.HasLine("unloaded plugin " + local + "/loopback.so: its file is gone"))
      << Output();
  EXPECT_EQ(Status()["plugins"],
            nlohmann::json::array({packaged + "/hosttest.so", packaged + "/loopback.so"}));

  // And comes back: it replaces the packaged one, which is still there.
  fs::copy_file(OSTREL_LOOPBACK_PLUGIN, local + "/loopback.so");
  Reload();
  EXPECT_TRUE(host_.HasLine("unloaded plugin " + packaged +
                            "/loopback.so: a file of the same name in a later folder replaces it"))
      << Output();
  EXPECT_EQ(Status()["plugins"],
            nlohmann::json::array({local + "/loopback.so", packaged + "/hosttest.so"}));
  EXPECT_EQ(StatusOf("/loopback/reverse"), 200);
  StopHost();
}

// Keeps one slow request running while its plugin file is overwritten and another file is added,
// then reloads. The running request must still get its full answer, and the new socket address
// shows that the changed file was really loaded. A second reload removes the added plugin.
TEST_F(OpsTest, ReloadAddsRemovesAndReplacesPluginsWhileRequestsRun) {
  const std::string folder = Folder();
  const std::string hosttest = folder + "/hosttest.so";
  const std::string loopback = folder + "/loopback.so";
  fs::copy_file(OSTREL_HOSTTEST_PLUGIN, hosttest);
  ASSERT_TRUE(Start({"--plugins", folder}, OSTREL_TEST_TRUSTED_LIST)) << Output();
  // Without all listeners connected, the inflight questions below could queue behind the slow
  // request instead of being answered beside it.
  WaitForHosttestListeners();
  const std::string before = AddressOf("hosttest/slow");
  ASSERT_FALSE(before.empty());

  // A request that is being served while its plugin is replaced.
  auto slow = std::async(std::launch::async, [this] {
    // Runs on its own thread with its own client and returns text instead of asserting, so the
    // test's thread judges the result. Should the test return early, the future's destructor still
    // waits for this request, which keeps `this` valid.
    auto response = Client().Get("/hosttest/slow?ms=1500");
    return response ? std::to_string(response->status) + " " + response->body : "no answer";
  });
  std::string inflight;
  // Goes on only when the plugin itself reports one request in progress. Replacing the file
  // earlier might let the slow request reach the new copy, and nothing would be tested.
  for (auto until = std::chrono::steady_clock::now() + 10s;
       inflight != "1" && std::chrono::steady_clock::now() < until;) {
    auto response = Client().Get("/hosttest/inflight");
    ASSERT_TRUE(response);
    inflight = response->body;
  }
  ASSERT_EQ(inflight, "1");

  fs::copy_file(OSTREL_HOSTTEST_PLUGIN, hosttest, fs::copy_options::overwrite_existing);
  // The copied bytes equal the old ones, so the moved time stamp is the difference that marks the
  // file as changed.
  fs::last_write_time(hosttest, fs::last_write_time(hosttest) + 1s);  // surely another stamp
  fs::copy_file(OSTREL_LOOPBACK_PLUGIN, loopback);
  Reload();
  // Blocks until the slow request has its answer. A connection cut by the reload would give "no
  // answer" here.
  EXPECT_EQ(slow.get(), "200 slow done");
  EXPECT_TRUE(host_.HasLine("loaded plugin " + loopback)) << Output();
  const std::string after = AddressOf("hosttest/slow");
  EXPECT_FALSE(after.empty());
  EXPECT_NE(after, before) << "the changed file was not loaded again";
  auto reversed = Client().Post("/loopback/reverse", "abc", "text/plain");
  ASSERT_TRUE(reversed);
  EXPECT_EQ(reversed->body, "cba");
  EXPECT_EQ(StatusOf("/hosttest/count"), 200);

  fs::remove(loopback);
  Reload();
  EXPECT_TRUE(host_.HasLine("unloaded plugin " + loopback + ": its file is gone")) << Output();
  // Its names went with it: no request waits for a servicer that is gone.
  EXPECT_EQ(StatusOf("/loopback/reverse"), 404);
  EXPECT_EQ(Status()["plugins"], nlohmann::json::array({hosttest}));
  StopHost();
}

// --trust-anchors names the roots in place of OSTREL_TRUST_ANCHORS (a
// Windows service gets no environment from its install command): whichever
// way the variable points, the option's roots decide.
class TrustAnchorsOptionTest : public OpsTest {
 protected:
  // An anchors folder with a single root to which the test plugin's signature does not lead.
  std::string ForeignAnchors() {
    const std::string folder = dir_.File("foreign-anchors");
    fs::create_directories(folder);
    fs::copy_file(std::string(OSTREL_TEST_PKI_DIR) + "/foreign-root.pem",
                  folder + "/foreign-root.pem");
    return folder;
  }
  // `variable` goes ahead of the anchors that Start adds, so it is what the option has to
  // override.
  bool StartWith(const std::string& option, const std::string& variable) {
    return Start({"--trust-anchors", option, "--plugin", OSTREL_HOSTTEST_PLUGIN},
                 OSTREL_TEST_TRUSTED_LIST, {"OSTREL_TRUST_ANCHORS=" + variable});
  }
  // Held as a std::string so that the tests can join it to literals with +.
  const std::string plugin_ = OSTREL_HOSTTEST_PLUGIN;
};

// This test and the next are mirror images: option and variable swap their roots. A host that
// ignored the option would refuse here and load there, so both must pass to show that the option
// decides.
TEST_F(TrustAnchorsOptionTest, TheOptionsRootAdmitsWhatTheVariablesWouldNot) {
  ASSERT_TRUE(StartWith(OSTREL_TEST_ANCHORS, ForeignAnchors())) << Output();
  EXPECT_TRUE(host_.HasLine("loaded plugin " + plugin_)) << Output();
  EXPECT_EQ(StatusOf("/hosttest/count"), 200);
  StopHost();
}

TEST_F(TrustAnchorsOptionTest, TheOptionsRootRefusesWhatTheVariablesWouldAdmit) {
  ASSERT_TRUE(StartWith(ForeignAnchors(), OSTREL_TEST_ANCHORS)) << Output();
  EXPECT_FALSE(host_.HasLine("loaded plugin " + plugin_)) << Output();
  EXPECT_TRUE(host_.HasLine("refused plugin " + plugin_ + ": ")) << Output();
  EXPECT_EQ(StatusOf("/hosttest/count"), 404);
  StopHost();
}

// One host goes through four reloads, each building on the state the last one left: signer
// removed, list broken, signer restored, anchors emptied. The number of trusted signers follows as
// 3, 2, 2, 3, so the steps cannot be reordered without changing the expectations.
TEST_F(OpsTest, ReloadReadsTheTrustedListAndTheAnchorsAgainAndKeepsAListThatIsBroken) {
  const std::string list = OwnList();
  const std::string anchors = dir_.File("anchors");
  // A copy of its own, because the test empties this folder at the end and must not touch the
  // anchors shared with other tests.
  fs::copy(OSTREL_TEST_ANCHORS, anchors);
  // Named before the fixture's own anchors, so this folder is the one used.
  ASSERT_TRUE(
      Start({"--plugin", OSTREL_HOSTTEST_PLUGIN}, list, {"OSTREL_TRUST_ANCHORS=" + anchors}))
      << Output();
  EXPECT_EQ(Status()["trustedSigners"], 3);

  // Signed by `trusted`, which the new list no longer names.
  WriteText(list, ListWithout("trusted"));
  Reload();
  const std::string plugin = OSTREL_HOSTTEST_PLUGIN;
  // The same file gets two lines in one reload: it is unloaded as no longer trusted, then offered
  // again and refused with the reason.
  EXPECT_TRUE(host_.HasLine("unloaded plugin " + plugin + ": no longer trusted")) << Output();
  EXPECT_TRUE(host_.HasLine("refused plugin " + plugin + ": The certificate is not trusted"))
      << Output();
  EXPECT_EQ(StatusOf("/hosttest/count"), 404);
  nlohmann::json status = Status();
  EXPECT_EQ(status["trustedSigners"], 2);
  EXPECT_EQ(status["plugins"], nlohmann::json::array());

  // A broken list is not taken: the one in force stays.
  WriteText(list, "{\"trustedCerts\":[");
  // A list that does not parse does not stop the reload from finishing, so the wait for "reloaded"
  // still holds; the failure shows on the status page and in the log instead.
  Reload();
  status = Status();
  EXPECT_EQ(status["trustedSigners"], 2);
  ASSERT_FALSE(status["lastReloadFailures"].empty()) << status.dump();
  // rfind with position 0 tests for a prefix. What follows "is not valid: " is left open, so the
  // test does not depend on the parser's wording.
  EXPECT_EQ(status["lastReloadFailures"][0].get<std::string>().rfind(
                "trusted list: the trusted list " + list + " is not valid: ", 0),
            0u)
      << status.dump();
  EXPECT_NE(ReadText(dir_.File("host.log"))
                .find("] Reload: keeping the trusted list in force: the trusted list " + list +
                      " is not valid: "),
            std::string::npos);

  // The signer named again: the refused file is offered again.
  WriteText(list, ReadText(OSTREL_TEST_TRUSTED_LIST));
  Reload();
  EXPECT_EQ(StatusOf("/hosttest/count"), 200);
  EXPECT_EQ(Status()["trustedSigners"], 3);

  // Without its anchor the signature's chain no longer verifies.
  for (const auto& entry : fs::directory_iterator(anchors)) fs::remove(entry.path());
  Reload();
  // A different reason from the one above: "The DLL is not trusted" when the signature's chain
  // fails, "The certificate is not trusted" when the chain holds but the list does not name the
  // signer.
  EXPECT_TRUE(host_.HasLine("refused plugin " + plugin + ": The DLL is not trusted")) << Output();
  EXPECT_EQ(StatusOf("/hosttest/count"), 404);
  StopHost();
}

TEST_F(OpsTest, TheReloadedTrustedListDecidesTheNextServicer) {
  const std::string list = OwnList();
  ASSERT_TRUE(Start({"--plugin", OSTREL_LOOPBACK_PLUGIN}, list)) << Output();
  auto servicer = [this] {
    // Each call starts a new process, which connects through the socket it finds by the test's own
    // settings database.
    return std::make_unique<ostrel_test::ChildProcess>(
        std::vector<std::string>{OSTREL_TEST_SERVICER_SIGNED, "--capability", "oop/echo"},
        std::vector<std::string>{"OSTREL_REGISTRY=" + Registry()});
  };
  {
    auto admitted = servicer();
    std::string line;
    bool registered = false;
    // Skips other output until the registration line. The 20 s bound applies to each read, not to
    // the loop as a whole.
    while (!registered && admitted->ReadLine(&line, 20s))
      registered = line == "registered oop/echo";
    ASSERT_TRUE(registered) << Output();
    // The admitted servicer is ended before the list changes, so that the one refused later is
    // surely a new connection.
    admitted->Kill(SIGTERM);
    admitted->Wait(20s);
  }

  // Its signer is no longer named: the next connection is refused.
  WriteText(list, ListWithout("trusted"));
  Reload();
  auto refused = servicer();
  nlohmann::json refusals;
  // The servicer is refused some time after its process starts, so the status page is asked again
  // until an entry appears or 20 s have passed.
  for (auto until = std::chrono::steady_clock::now() + 20s;
       std::chrono::steady_clock::now() < until;) {
    refusals = Status()["servicers"]["refused"];
    if (!refusals.empty()) break;
  }
  ASSERT_EQ(refusals.size(), 1u) << Output();
  EXPECT_EQ(refusals[0]["reason"], "File certificate is not trusted.");
  EXPECT_EQ(refusals[0]["count"], 1);
  refused->Kill(SIGTERM);
  refused->Wait(20s);
  StopHost();
}

// A list that is valid but empty does not keep the host from starting, unlike a broken one being
// rejected at a reload. The log, the status page's warnings and the plugin's refusal each have to
// tell the operator why nothing loads.
TEST_F(OpsTest, AFirstStartWithoutATrustedSignerWarnsAndSaysSoOnTheStatusPage) {
  const std::string list = dir_.File("nobody.json");
  WriteText(list, R"({"trustedCerts":[],"trustedRoot":[]})");
  ASSERT_TRUE(Start({"--plugin", OSTREL_HOSTTEST_PLUGIN}, list)) << Output();
  EXPECT_NE(ReadText(dir_.File("host.log"))
                .find("] No signer is trusted by " + list +
                      ": every plugin and servicer will be refused\n"),
            std::string::npos)
      << Output();
  const nlohmann::json status = Status();
  EXPECT_EQ(status["trustedSigners"], 0);
  EXPECT_EQ(status["warnings"],
            nlohmann::json::array({"no signer is trusted: every plugin and servicer is refused"}));
  EXPECT_EQ(status["refusedPlugins"][0]["reason"], "The certificate is not trusted");
  StopHost();
}

TEST_F(OpsTest, StatusPageShowsVersionStartTimeAndTheListenersState) {
  // A regular file where the socket folder should be: the listener fails,
  // the host serves on.
  WriteText(SocketDir(), "");
  // Taken before the start, so the host's own start time can only be the same or later.
  const auto started = std::chrono::system_clock::now();
  // StartHost would not do here: it asserts the "servicer socket" line, and this listener is meant
  // to fail.
  ASSERT_TRUE(Start({"--plugin", OSTREL_LOOPBACK_PLUGIN}, OSTREL_TEST_TRUSTED_LIST)) << Output();
  const nlohmann::json status = Status();
  EXPECT_EQ(status["version"], OSTREL_EXPECTED_VERSION);
  const std::string startTime = status["startTime"];
  EXPECT_TRUE(std::regex_match(startTime, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")))
      << startTime;
  // The page gives whole seconds in UTC, so the earlier time is written in the same form. A start
  // at 12:00:00.9 is compared as 12:00:00 and passes when the host reports that same second.
  const std::time_t startSeconds = std::chrono::system_clock::to_time_t(started);
  std::tm utc{};
  gmtime_r(&startSeconds, &utc);
  char earliest[32];
  std::strftime(earliest, sizeof earliest, "%Y-%m-%dT%H:%M:%SZ", &utc);
  // Comparing as text is enough: all fields have a fixed width and run from year to second, so
  // alphabetical order is order in time.
  EXPECT_GE(startTime, std::string(earliest));
  const nlohmann::json& servicers = status["servicers"];
  EXPECT_TRUE(servicers["socket"].is_null()) << servicers.dump();
  EXPECT_EQ(servicers["state"], "failed") << servicers.dump();
  EXPECT_FALSE(servicers["error"].get<std::string>().empty()) << servicers.dump();
  StopHost();
}

TEST_F(OpsTest, TheAccessLogHasOneLinePerRequestAndNoSecret) {
  const std::string accessLog = dir_.File("access.log");
  ASSERT_TRUE(Start({"--plugin", OSTREL_LOOPBACK_PLUGIN, "--access-log", accessLog},
                    OSTREL_TEST_TRUSTED_LIST))
      << Output();
  httplib::Client client = Client();
  // One secret in the query and one in a header, both containing the word "secret", so that a
  // single search of the log covers both.
  auto reversed = client.Post("/loopback/reverse?access_token=query-secret",
                              {{"Authorization", "Bearer header-secret"}}, "abc", "text/plain");
  ASSERT_TRUE(reversed);
  EXPECT_EQ(reversed->body, "cba");
  auto missing = client.Get("/nobody/home");
  ASSERT_TRUE(missing);
  // The log is read only after the host has exited, when it has nothing left to write.
  StopHost();

  const std::string text = ReadText(accessLog);
  EXPECT_EQ(text.find("secret"), std::string::npos) << text;
  std::vector<std::string> lines;
  // Takes only lines closed by a newline; "a\nb\n" gives "a" and "b", and a half-written last line
  // would be missing from the count.
  for (size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos;
       start = end + 1) {
    lines.push_back(text.substr(start, end - start));
  }
  ASSERT_EQ(lines.size(), 2u) << text;
  const std::string stamp = R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z 127\.0\.0\.1:\d+ )";
  // regex_match must cover the whole line, so a query left after the path would fail. The 3 is the
  // size of the answer "cba". The last number must not be zero for a request a plugin served, and
  // is 0 below where nobody did.
  EXPECT_TRUE(std::regex_match(lines[0],
                               std::regex(stamp + R"(POST /loopback/reverse 200 3 \d+ [1-9]\d*)")))
      << lines[0];
  // The size is taken from the answer the client received, so the wording of the 404 page may
  // change freely.
  EXPECT_TRUE(
      std::regex_match(lines[1], std::regex(stamp + "GET /nobody/home 404 " +
                                            std::to_string(missing->body.size()) + R"( \d+ 0)")))
      << lines[1];
}

// A datagram socket in the test's folder, standing in for the service
// manager's notification socket.
class NotifySocket {
 public:
  // Has to exist before the host is started with its path in NOTIFY_SOCKET. Failures are kept in
  // bound_ instead of thrown, for the test to assert on.
  explicit NotifySocket(const std::string& path) : path_(path) {
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Copies at most one byte less than the field holds; since `address` was zeroed, the path
    // stays closed by a NUL. The path must fit in that length.
    path.copy(address.sun_path, sizeof address.sun_path - 1);
    bound_ = fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  ~NotifySocket() {
    if (fd_ >= 0) close(fd_);
  }
  bool bound() const { return bound_; }
  // The next datagram's text; "" when none arrives within `timeout`.
  std::string Next(std::chrono::milliseconds timeout) {
    // poll gives 1 only when the socket is ready; 0 (time over) and -1 (error) both end as "".
    pollfd ready{fd_, POLLIN, 0};
    if (poll(&ready, 1, static_cast<int>(timeout.count())) != 1) return "";
    char buffer[512];
    // One recv takes exactly one datagram, so messages never run together. Those not yet read wait
    // in the socket's queue in the order they came.
    const ssize_t got = recv(fd_, buffer, sizeof buffer, 0);
    return got > 0 ? std::string(buffer, static_cast<size_t>(got)) : "";
  }

 private:
  std::string path_;
  int fd_ = -1;
  bool bound_ = false;
};

// Every Next takes one message from the queue, so the sequence is checked too: an extra or missing
// notification would shift all that follow.
TEST_F(OpsTest, ReadinessIsNotifiedAroundStartReloadAndStop) {
  NotifySocket manager(dir_.File("notify"));
  ASSERT_TRUE(manager.bound());
  ASSERT_TRUE(Start({"--plugin", OSTREL_LOOPBACK_PLUGIN}, OSTREL_TEST_TRUSTED_LIST,
                    {"NOTIFY_SOCKET=" + dir_.File("notify")}))
      << Output();
  EXPECT_EQ(manager.Next(10s), "READY=1");
  Reload();
  const std::string reloading = manager.Next(10s);
  // Both fields must arrive in the same datagram, which is why one pattern spans the line break.
  EXPECT_TRUE(std::regex_match(reloading, std::regex("RELOADING=1\nMONOTONIC_USEC=[1-9][0-9]*")))
      << reloading;
  EXPECT_EQ(manager.Next(10s), "READY=1");
  StopHost();
  // The host has exited by now; its last datagram was kept in the manager's queue.
  EXPECT_EQ(manager.Next(10s), "STOPPING=1");
}

// The host under an account of its own with only the unit's capability, as
// the shipped unit runs it: it reloads its folder and trusted list, tells
// the service manager, and writes its access log, all with what that
// account may do.
TEST_F(OpsTest, UnderTheDeployedAccountTheHostReloadsNotifiesAndLogs) {
  std::string why;
  const auto account = ostrel_test::EnsureSystemAccount("ostrel-test-host", &why);
  // Where the account cannot be set up, the test is skipped with the reason, not failed.
  if (!account) GTEST_SKIP() << why;
  ASSERT_TRUE(ostrel_test::OpenPathForOthers(dir_.path(), &why)) << why;
  // The host creates its database, socket folder and access log in this folder, so the account
  // must own it. The plugins and lists written later by the test need only be readable to it.
  ASSERT_TRUE(ostrel_test::GiveTo(dir_.path(), *account, &why)) << why;
  const std::string folder = Folder();
  const std::string anchors = dir_.File("anchors");
  fs::create_directories(anchors);
  for (const auto& entry : fs::directory_iterator(OSTREL_TEST_ANCHORS)) {
    fs::copy_file(entry.path(), anchors + "/" + entry.path().filename().string());
  }
  fs::copy_file(OSTREL_HOSTTEST_PLUGIN, folder + "/hosttest.so");
  const std::string list = OwnList();
  NotifySocket manager(dir_.File("notify"));
  ASSERT_TRUE(manager.bound());
  fs::permissions(dir_.File("notify"),
                  fs::perms::all);  // the manager's socket takes anyone's datagram

  std::vector<std::string> command =
      ostrel_test::RunAsArgv(*account, ostrel_test::UnitPrivileges::kHost);
  // HostProcess executes a path: the prefix names setpriv by its name.
  const std::string program = "/usr/bin/" + command.front();
  // HostProcess takes the program apart from its arguments, so the name is dropped from the front
  // once `program` holds it. The host's path and options then follow the prefix's own arguments.
  command.erase(command.begin());
  command.insert(command.end(),
                 {OSTREL_HOST_EXECUTABLE, "--plugins", folder, "--trusted-list", list, "--http",
                  "127.0.0.1:0", "--registry", Registry(), "--servicer-socket-dir", SocketDir(),
                  "--access-log", dir_.File("access.log")});
  // Goes to host_ directly, since OpsTest::Start always runs the host's executable itself. Nothing
  // is granted to the test servicers here, as none connects.
  ASSERT_TRUE(host_.Start(
      program, command, {"OSTREL_TRUST_ANCHORS=" + anchors, "NOTIFY_SOCKET=" + dir_.File("notify")},
      dir_.File("host.log")))
      << Output();
  EXPECT_EQ(manager.Next(10s), "READY=1");
  EXPECT_EQ(StatusOf("/hosttest/count"), 200);

  fs::copy_file(OSTREL_LOOPBACK_PLUGIN, folder + "/loopback.so");
  fs::remove(folder + "/hosttest.so");
  Reload();
  // Only the beginning is compared, because the time after it differs from run to run.
  EXPECT_EQ(manager.Next(10s).rfind("RELOADING=1\n", 0), 0u);
  EXPECT_EQ(manager.Next(10s), "READY=1");
  EXPECT_EQ(StatusOf("/loopback/reverse"), 200);
  EXPECT_EQ(StatusOf("/hosttest/count"), 404);
  const nlohmann::json status = Status();
  EXPECT_EQ(status["plugins"], nlohmann::json::array({folder + "/loopback.so"})) << status.dump();
  for (const auto& failure : status["lastReloadFailures"]) {
    // Only the listener's account step may fail here, never a file the
    // account cannot read.
    EXPECT_EQ(failure.get<std::string>().rfind("servicer accounts: ", 0), 0u) << failure;
  }
  StopHost();
  EXPECT_EQ(manager.Next(10s), "STOPPING=1");

  struct stat written {};
  ASSERT_EQ(stat(dir_.File("access.log").c_str(), &written), 0);
  // The owner proves that the host wrote the log while running under the account, not under the
  // user who runs the test.
  EXPECT_EQ(written.st_uid, account->uid);
  const std::string accessLog = ReadText(dir_.File("access.log"));
  // StatusOf posted "abc", so the answer has 3 bytes. The spaces around the pattern keep the
  // numbers whole.
  EXPECT_NE(accessLog.find(" POST /loopback/reverse 200 3 "), std::string::npos) << accessLog;
}

}  // namespace
