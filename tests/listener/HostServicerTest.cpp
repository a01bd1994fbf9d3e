// The out-of-process listener inside the real ostrel-host: a signed test
// servicer served through the HTTP gateway, refusals on the status page, a
// servicer killed mid-request, stopping with servicers connected, and one
// host per settings store.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <future>

#include <ostrel/DevKeyReader.h>
#include <ostrel/StoreText.h>
#include "tests/common/ChildProcess.h"
#include "tests/host/HostProcess.h"
#include "tests/support/DeployedAccounts.h"
#include "tests/support/GrantedNames.h"
#include "tests/support/TempDir.h"

namespace {

using namespace std::chrono_literals;
using ostrel_test::ChildProcess;

// Each test has its own temporary folder with its own settings store. The store's path is what
// ties the parts together: the host publishes its socket there, and servicers and Published() look
// it up.
class HostServicerTest : public testing::Test {
 protected:
  void StartHost(const std::string& socketDir) {
    // The grants go into the store before the host is started on it, so they are in place when the
    // first servicer registers.
    ostrel_test::GrantTestServicerNames(Registry());
    // Port 0 lets the system choose a free port, so tests can run side by side; Client() asks
    // host_ for the one chosen.
    ASSERT_TRUE(host_.Start(
        OSTREL_HOST_EXECUTABLE,
        {"--plugin", OSTREL_LOOPBACK_PLUGIN, "--trusted-list", OSTREL_TEST_TRUSTED_LIST, "--http",
         "127.0.0.1:0", "--registry", Registry(), "--servicer-socket-dir", socketDir,
         "--request-timeout", "20"},
        {std::string("OSTREL_TRUST_ANCHORS=") + OSTREL_TEST_ANCHORS}, dir_.File("host.log")))
        << Output();
  }
  std::string Registry() const { return dir_.File("registry.db"); }

  // A test servicer that finds the socket through the host's settings store.
  std::unique_ptr<ChildProcess> Servicer(const char* program, std::vector<std::string> args) {
    // The program becomes the first argument: {"--capability", "oop/echo"} turns into {program,
    // "--capability", "oop/echo"}. args is a copy, so the caller's list is untouched.
    args.insert(args.begin(), program);
    return std::make_unique<ChildProcess>(
        args, std::vector<std::string>{"OSTREL_REGISTRY=" + Registry()});
  }
  // Lines that do not match are read and dropped, so wait for lines in the order the process
  // prints them. The 20 seconds apply to each line, not to the whole wait.
  static bool WaitLine(ChildProcess& process, const std::string& expected) {
    std::string line;
    while (process.ReadLine(&line, 20s)) {
      if (line == expected) return true;
    }
    return false;
  }

  // A new client for each call: the request sent from another thread below shares no connection
  // with the test's own.
  httplib::Client Client() {
    httplib::Client client("127.0.0.1", host_.port());
    client.set_connection_timeout(5s);
    client.set_read_timeout(30s);
    return client;
  }
  // Gives a null JSON value when there is no answer or its status is not 200; is_object() tells
  // that from a real page.
  nlohmann::json Status() {
    auto response = Client().Get("/_ostrel/status");
    if (!response || response->status != 200) return nullptr;
    return nlohmann::json::parse(response->body, nullptr, false)["servicers"];
  }
  // The database path is a static setting of this test process, so it is pointed at the host's
  // store just for the one read. Anything but kStatusDone gives "", which the tests take as
  // nothing published.
  std::string Published() const {
    Corvane::Ostrel::Common::DevKeyReader::SetDatabasePath(Registry());
    std::wstring name;
    const int status = Corvane::Ostrel::Common::DevKeyReader::GetOutOfProcNamedPipeName(&name);
    Corvane::Ostrel::Common::DevKeyReader::SetDatabasePath("");
    return status == Corvane::Ostrel::Common::DevKeyReader::kStatusDone
               ? Corvane::Ostrel::Common::NarrowBytes(name)
               : "";
  }

  void StopHost() {
    ASSERT_TRUE(host_.Signal(SIGTERM));
    const int status = host_.WaitForExit(30s);
    // -1 means the time ran out and is no wait status, so it must be ruled out before WIFEXITED
    // looks at the value.
    ASSERT_NE(status, -1) << "host still running 30 s after SIGTERM\n" << Output();
    // A host killed by SIGTERM's default action would fail here: it has to catch the signal and
    // exit by itself with 0.
    ASSERT_TRUE(WIFEXITED(status)) << Output();
    EXPECT_EQ(WEXITSTATUS(status), 0) << Output();
    host_.DrainOutput(5s);
  }
  // A log file that cannot be opened simply adds no text, so this can be used in failure messages
  // at any point.
  std::string Output() const {
    std::string text = "--- stdout\n";
    for (const std::string& line : host_.lines()) text += line + "\n";
    std::ifstream log(dir_.File("host.log"));
    return text + "--- log\n" + std::string(std::istreambuf_iterator<char>(log), {});
  }

  // Declared before host_ and therefore destroyed after it: the folder with the store, the log and
  // the sockets outlasts the host object.
  ostrel_test::TempDir dir_;
  ostrel_test::HostProcess host_;
};

TEST_F(HostServicerTest, ASignedServicerIsServedThroughTheGatewayAndTheHostStopsWithItConnected) {
  StartHost(dir_.File("run"));
  ASSERT_TRUE(host_.HasLine("servicer socket " + dir_.File("run") + "/{")) << Output();
  // Kept for after the stop, when the store no longer names the socket but its file must be looked
  // for.
  const std::string socket = Published();
  ASSERT_FALSE(socket.empty());

  auto servicer = Servicer(OSTREL_TEST_SERVICER_SIGNED, {"--capability", "oop/echo"});
  // A request sent before the registration would find nobody serving the path.
  ASSERT_TRUE(WaitLine(*servicer, "registered oop/echo")) << Output();
  auto response = Client().Post("/oop/echo", "hello", "text/plain");
  ASSERT_TRUE(response) << Output();
  EXPECT_EQ(response->status, 200);
  // rfind with position 0 is a starts-with test. Only the start and the final " hello" are
  // compared; what the servicer puts between them is left open.
  EXPECT_EQ(response->body.rfind("oop ", 0), 0u) << response->body;
  EXPECT_EQ(response->body.substr(response->body.size() - 6), " hello");

  // Waits for the refused program to end, since a status page read earlier could miss the refusal.
  const auto refused =
      Servicer(OSTREL_TEST_SERVICER_UNPINNED, {"--capability", "oop/evil"})->Wait(20s);
  EXPECT_TRUE(refused.exited && refused.exit_code == 0) << refused.err;
  nlohmann::json status = Status();
  ASSERT_TRUE(status.is_object()) << Output();
  EXPECT_EQ(status["socket"], socket);
  // Fatal, and ahead of the [0] below: on a non-const JSON array that index would add a null
  // element to an empty list instead of failing.
  ASSERT_EQ(status["connected"].size(), 1u) << status.dump();
  const nlohmann::json& connected = status["connected"][0];
  EXPECT_EQ(connected["executable"], OSTREL_TEST_SERVICER_SIGNED);
  EXPECT_EQ(connected["uid"], static_cast<long long>(::geteuid()));
  EXPECT_GT(connected["pid"].get<long long>(), 0);
  EXPECT_EQ(connected["capabilities"], nlohmann::json::array({"oop/echo"}));
  EXPECT_TRUE(connected["agent"].is_string() && connected["agent"].get<std::string>().size() == 38)
      << connected.dump();
  ASSERT_EQ(status["refused"].size(), 1u) << status.dump();
  EXPECT_EQ(status["refused"][0]["reason"], "File certificate is not trusted.");
  EXPECT_EQ(status["refused"][0]["count"], 1);

  // The servicer is still connected here on purpose: the host must end that connection itself and
  // still exit with 0.
  StopHost();
  const auto ended = servicer->Wait(20s);
  EXPECT_TRUE(ended.exited && ended.exit_code == 0) << "the servicer saw its connection end";
  // lstat also finds a symbolic link whose target is gone, which stat would report as absent.
  struct stat info {};
  EXPECT_NE(::lstat(socket.c_str(), &info), 0) << "socket file left behind";
  EXPECT_EQ(Published(), "");
}

TEST_F(HostServicerTest, ARequestToAServicerKilledMeanwhileIsAnswered) {
  StartHost(dir_.File("run"));
  auto servicer = Servicer(OSTREL_TEST_SERVICER_SIGNED, {"--hang", "--capability", "oop/slow"});
  ASSERT_TRUE(WaitLine(*servicer, "registered oop/slow")) << Output();
  // Get blocks until the answer comes, so it needs a thread of its own. If a later assertion
  // leaves the test, the future's destructor waits for that thread, and the client's read timeout
  // limits how long.
  auto pending = std::async(std::launch::async, [this] { return Client().Get("/oop/slow"); });
  // The kill must come after the request has reached the servicer; earlier, the test would cover a
  // servicer that was already gone.
  ASSERT_TRUE(WaitLine(*servicer, "request"));

  // SIGKILL cannot be caught, so the servicer has no chance to answer or sign off.
  servicer->Kill(SIGKILL);

  ASSERT_EQ(pending.wait_for(20s), std::future_status::ready);
  auto response = pending.get();
  // Empty if the gateway dropped the connection without an HTTP answer; a proper 503 is required
  // instead.
  ASSERT_TRUE(response) << Output();
  EXPECT_EQ(response->status, 503);
  StopHost();
}

TEST_F(HostServicerTest, TheHostServesWithoutTheListenerWhenItCannotStart) {
  // A regular file where the socket folder should be. Unlike missing permissions, this stops root
  // as well.
  const std::string notAFolder = dir_.File("file");
  std::ofstream(notAFolder) << "x";
  StartHost(notAFolder);
  EXPECT_FALSE(host_.HasLine("servicer socket ")) << Output();

  auto response = Client().Post("/loopback/echo", "still here", "text/plain");
  ASSERT_TRUE(response) << Output();
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(response->body, "still here");
  EXPECT_TRUE(Status()["socket"].is_null());
  StopHost();
  // Searched after the stop, when the host has finished writing its log.
  EXPECT_NE(Output().find("The out-of-process servicer listener did not start"), std::string::npos)
      << Output();
}

// Two hosts on one folder and store, both under the host's deployed account:
// the second one's listener does not start and names the first, and its
// stop leaves the first one's published names alone.
TEST_F(HostServicerTest, ASecondHostOnTheSameStoreNamesTheFirstAndLeavesItsNamesAlone) {
  namespace fs = std::filesystem;
  std::string why;
  const auto account = ostrel_test::EnsureSystemAccount("ostrel-test-host", &why);
  // The account may not be obtainable on this machine; that skips the test with the reason rather
  // than failing it.
  if (!account) GTEST_SKIP() << why;
  // The hosts run under another account, which may have no access to the build tree, so their
  // input files are copied into the test's folder.
  const std::string anchors = dir_.File("anchors");
  fs::create_directories(anchors);
  for (const auto& entry : fs::directory_iterator(OSTREL_TEST_ANCHORS))
    fs::copy_file(entry.path(), anchors + "/" + entry.path().filename().string());
  fs::copy_file(OSTREL_TEST_TRUSTED_LIST, dir_.File("trusted-list.json"));
  fs::copy_file(OSTREL_LOOPBACK_PLUGIN, dir_.File("loopback.so"));
  ASSERT_TRUE(ostrel_test::OpenPathForOthers(dir_.path(), &why)) << why;
  // Comes after the copying, so that the files already placed are handed over too.
  ASSERT_TRUE(ostrel_test::GiveTo(dir_.path(), *account, &why)) << why;
  const std::string run = dir_.File("run");
  auto start = [&](ostrel_test::HostProcess& host, const std::string& log) {
    std::vector<std::string> command =
        ostrel_test::RunAsArgv(*account, ostrel_test::UnitPrivileges::kHost);
    // For a command {"tool", "a"} this starts "/usr/bin/tool" and leaves {"a"}, to which the
    // host's own command line is appended.
    const std::string program = "/usr/bin/" + command.front();  // HostProcess runs a path
    command.erase(command.begin());
    // Both hosts share the store and the socket folder, while port 0 gives each its own HTTP port,
    // so the gateways do not collide.
    command.insert(command.end(),
                   {OSTREL_HOST_EXECUTABLE, "--plugin", dir_.File("loopback.so"), "--trusted-list",
                    dir_.File("trusted-list.json"), "--http", "127.0.0.1:0", "--registry",
                    Registry(), "--servicer-socket-dir", run});
    return host.Start(program, command, {"OSTREL_TRUST_ANCHORS=" + anchors}, dir_.File(log));
  };
  ASSERT_TRUE(start(host_, "host.log")) << Output();
  ASSERT_TRUE(host_.HasLine("servicer socket " + run + "/{")) << Output();
  const std::string socket = Published();
  const std::string pathFile = run + "/servicer-socket.path";
  // Opens the file anew on each call, so the later comparison sees its content at that moment.
  auto pathFileText = [&] {
    std::ifstream in(pathFile);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  ASSERT_EQ(pathFileText(), socket + "\n");
  struct stat info {};
  ASSERT_EQ(::stat(pathFile.c_str(), &info), 0);
  // The owner shows that the host really ran under the account. The mask drops the file type bits,
  // leaving 0644: readable by everyone, writable by the owner.
  EXPECT_EQ(info.st_uid, account->uid);
  EXPECT_EQ(info.st_mode & 07777, 0644u);

  ostrel_test::HostProcess second;
  ASSERT_TRUE(start(second, "second.log"));
  EXPECT_FALSE(second.HasLine("servicer socket "));
  ASSERT_TRUE(second.Signal(SIGTERM));
  // The second host must be gone before the names are checked, because its stop is what could
  // remove them.
  ASSERT_NE(second.WaitForExit(30s), -1);
  std::ifstream secondLog(dir_.File("second.log"));
  const std::string log{std::istreambuf_iterator<char>(secondLog), {}};
  // The pid matches only if the launching command replaced itself with the host instead of
  // starting a child. canonical resolves symbolic links in the expected path.
  EXPECT_NE(log.find("Another listener serves this settings store at " + socket + ": process " +
                     std::to_string(host_.pid()) + " (" +
                     fs::canonical(OSTREL_HOST_EXECUTABLE).string() + ")"),
            std::string::npos)
      << log;

  // A host that cleared the names on every stop, without having published them, would fail these
  // three checks.
  EXPECT_EQ(Published(), socket);
  EXPECT_EQ(pathFileText(), socket + "\n");
  EXPECT_EQ(Status()["socket"], socket);
  StopHost();
  // The first host did publish the names, so its stop has to remove both the store entry and the
  // path file.
  EXPECT_EQ(Published(), "");
  EXPECT_FALSE(fs::exists(pathFile));
}

}  // namespace
