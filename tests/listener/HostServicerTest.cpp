// The out-of-process listener inside the real ostrel-host: a signed test
// servicer served through the HTTP gateway, refusals on the status page, a
// servicer killed mid-request, and stopping with servicers connected.
#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <fstream>
#include <future>

#include "ChildProcess.h"
#include "DevKeyReader.h"
#include "GrantedNames.h"
#include "HostProcess.h"
#include "StoreText.h"
#include "TempDir.h"

namespace {

using namespace std::chrono_literals;
using ostrel_test::ChildProcess;

class HostServicerTest : public testing::Test {
 protected:
  void StartHost(const std::string& socketDir) {
    ostrel_test::GrantTestServicerNames(Registry());
    ASSERT_TRUE(host_.Start(OSTREL_HOST_EXECUTABLE,
                            {"--plugin", OSTREL_LOOPBACK_PLUGIN, "--trusted-list", OSTREL_TEST_TRUSTED_LIST,
                             "--http", "127.0.0.1:0", "--registry", Registry(),
                             "--servicer-socket-dir", socketDir, "--request-timeout", "20"},
                            {std::string("OSTREL_TRUST_ANCHORS=") + OSTREL_TEST_ANCHORS},
                            dir_.File("host.log")))
        << Output();
  }
  std::string Registry() const { return dir_.File("registry.db"); }

  // A test servicer that finds the socket through the host's settings store.
  std::unique_ptr<ChildProcess> Servicer(const char* program, std::vector<std::string> args) {
    args.insert(args.begin(), program);
    return std::make_unique<ChildProcess>(args, std::vector<std::string>{"OSTREL_REGISTRY=" + Registry()});
  }
  static bool WaitLine(ChildProcess& process, const std::string& expected) {
    std::string line;
    while (process.ReadLine(&line, 20s)) {
      if (line == expected) return true;
    }
    return false;
  }

  httplib::Client Client() {
    httplib::Client client("127.0.0.1", host_.port());
    client.set_connection_timeout(5s);
    client.set_read_timeout(30s);
    return client;
  }
  nlohmann::json Status() {
    auto response = Client().Get("/_ostrel/status");
    if (!response || response->status != 200) return nullptr;
    return nlohmann::json::parse(response->body, nullptr, false)["servicers"];
  }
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
    ASSERT_NE(status, -1) << "host still running 30 s after SIGTERM\n" << Output();
    ASSERT_TRUE(WIFEXITED(status)) << Output();
    EXPECT_EQ(WEXITSTATUS(status), 0) << Output();
    host_.DrainOutput(5s);
  }
  std::string Output() const {
    std::string text = "--- stdout\n";
    for (const std::string& line : host_.lines()) text += line + "\n";
    std::ifstream log(dir_.File("host.log"));
    return text + "--- log\n" + std::string(std::istreambuf_iterator<char>(log), {});
  }

  ostrel_test::TempDir dir_;
  ostrel_test::HostProcess host_;
};

TEST_F(HostServicerTest, ASignedServicerIsServedThroughTheGatewayAndTheHostStopsWithItConnected) {
  StartHost(dir_.File("run"));
  ASSERT_TRUE(host_.HasLine("servicer socket " + dir_.File("run") + "/{")) << Output();
  const std::string socket = Published();
  ASSERT_FALSE(socket.empty());

  auto servicer = Servicer(OSTREL_TEST_SERVICER_SIGNED, {"--capability", "oop/echo"});
  ASSERT_TRUE(WaitLine(*servicer, "registered oop/echo")) << Output();
  auto response = Client().Post("/oop/echo", "hello", "text/plain");
  ASSERT_TRUE(response) << Output();
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(response->body.rfind("oop ", 0), 0u) << response->body;
  EXPECT_EQ(response->body.substr(response->body.size() - 6), " hello");

  const auto refused = Servicer(OSTREL_TEST_SERVICER_UNPINNED, {"--capability", "oop/evil"})->Wait(20s);
  EXPECT_TRUE(refused.exited && refused.exit_code == 0) << refused.err;
  nlohmann::json status = Status();
  ASSERT_TRUE(status.is_object()) << Output();
  EXPECT_EQ(status["socket"], socket);
  ASSERT_EQ(status["connected"].size(), 1u) << status.dump();
  const nlohmann::json& connected = status["connected"][0];
  EXPECT_EQ(connected["executable"], OSTREL_TEST_SERVICER_SIGNED);
  EXPECT_EQ(connected["uid"], static_cast<long long>(::geteuid()));
  EXPECT_GT(connected["pid"].get<long long>(), 0);
  EXPECT_EQ(connected["capabilities"], nlohmann::json::array({"oop/echo"}));
  EXPECT_TRUE(connected["agent"].is_string() && connected["agent"].get<std::string>().size() == 38)
      << connected.dump();
  EXPECT_EQ(status["refused"], nlohmann::json::parse(
                                   R"([{"reason":"File certificate is not trusted.","count":1}])"));

  StopHost();
  const auto ended = servicer->Wait(20s);
  EXPECT_TRUE(ended.exited && ended.exit_code == 0) << "the servicer saw its connection end";
  struct stat info {};
  EXPECT_NE(::lstat(socket.c_str(), &info), 0) << "socket file left behind";
  EXPECT_EQ(Published(), "");
}

TEST_F(HostServicerTest, ARequestToAServicerKilledMeanwhileIsAnswered) {
  StartHost(dir_.File("run"));
  auto servicer = Servicer(OSTREL_TEST_SERVICER_SIGNED, {"--hang", "--capability", "oop/slow"});
  ASSERT_TRUE(WaitLine(*servicer, "registered oop/slow")) << Output();
  auto pending = std::async(std::launch::async, [this] { return Client().Get("/oop/slow"); });
  ASSERT_TRUE(WaitLine(*servicer, "request"));

  servicer->Kill(SIGKILL);

  ASSERT_EQ(pending.wait_for(20s), std::future_status::ready);
  auto response = pending.get();
  ASSERT_TRUE(response) << Output();
  EXPECT_EQ(response->status, 503);
  StopHost();
}

TEST_F(HostServicerTest, TheHostServesWithoutTheListenerWhenItCannotStart) {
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
  EXPECT_NE(Output().find("The out-of-process servicer listener did not start"), std::string::npos)
      << Output();
}

}  // namespace
