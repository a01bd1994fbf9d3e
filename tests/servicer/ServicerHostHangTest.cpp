// The servicer library with a hung handler against the real ostrel-host
// process (this test program is the servicer; the build signs it): while
// one request hangs in its handler, another capability of the same
// servicer answers through the HTTP gateway; the host is restarted under
// it and the servicer, handler still hung, registers with the new host and
// serves again; the hung handler's late answer goes nowhere.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <sys/wait.h>

#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>

#include <ostrel/Servicer.h>
#include "tests/host/HostProcess.h"
#include "tests/support/Gate.h"
#include "tests/support/GrantedNames.h"
#include "tests/support/TempDir.h"

namespace ostrel_test {
namespace {

namespace Sdk = Corvane::Ostrel::Servicer;
using namespace std::chrono_literals;

class ServicerHostHangTest : public ::testing::Test {
 protected:
  void StartHost(HostProcess& host) {
    ASSERT_TRUE(host.Start(
        OSTREL_HOST_EXECUTABLE,
        {"--plugin", OSTREL_LOOPBACK_PLUGIN, "--trusted-list", OSTREL_TEST_TRUSTED_LIST, "--http",
         "127.0.0.1:0", "--registry", dir_.File("registry.db"), "--servicer-socket-dir",
         dir_.File("run"), "--request-timeout", "20"},
        {std::string("OSTREL_TRUST_ANCHORS=") + OSTREL_TEST_ANCHORS}, dir_.File("host.log")))
        << Log();
    ostrel_test::GrantTestServicerNames(dir_.File("registry.db"));
  }
  void StopHost(HostProcess& host) {
    ASSERT_TRUE(host.Signal(SIGTERM));
    const int status = host.WaitForExit(30s);
    ASSERT_TRUE(status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n"
                                                                               << Log();
  }
  std::string Log() const {
    std::ifstream log(dir_.File("host.log"));
    return std::string(std::istreambuf_iterator<char>(log), {});
  }
  static httplib::Result Post(const HostProcess& host, const std::string& path,
                              const std::string& body) {
    httplib::Client client("127.0.0.1", host.port());
    client.set_connection_timeout(5s);
    client.set_read_timeout(30s);
    return client.Post(path, body, "text/plain");
  }

  TempDir dir_;
};

TEST_F(ServicerHostHangTest, AHungHandlerStallsNoOtherCapabilityNorTheMoveToARestartedHost) {
  Gate gate;
  std::promise<bool> lateAnswer;
  std::mutex mutex;
  std::condition_variable changed;
  int connections = 0;

  HostProcess first;
  StartHost(first);
  Sdk::Options options;
  options.registryPath = dir_.File("registry.db");
  options.runtimeDirectory = dir_.File("run");
  options.initialBackoff = 20ms;
  options.maxBackoff = 200ms;
  Sdk::Servicer servicer(options);
  const OpenOnExit release{gate};
  servicer.SetEventCallback([&](const Sdk::Event& event) {
    if (event.kind != Sdk::Event::Kind::kConnected) return;
    std::lock_guard<std::mutex> lock(mutex);
    ++connections;
    changed.notify_all();
  });
  ASSERT_TRUE(servicer.AddCapability(
      "oop/echo", [](const Sdk::Request& request, const Sdk::Responder& responder) {
        responder.Send({200, "Content-Type: text/plain\r\n", "oop " + request.body});
      }));
  ASSERT_TRUE(
      servicer.AddCapability("oop/hang", [&](const Sdk::Request&, const Sdk::Responder& responder) {
        gate.Pass();
        lateAnswer.set_value(responder.Send({200, "", "too late"}));
      }));
  ASSERT_TRUE(servicer.Start());
  ASSERT_TRUE(servicer.WaitRegistered(20s)) << Log();

  auto hung = std::async(std::launch::async, [&] { return Post(first, "/oop/hang", "x"); });
  ASSERT_TRUE(gate.WaitInside(1)) << Log();
  auto echoed = Post(first, "/oop/echo", "while hung");
  ASSERT_TRUE(echoed) << Log();
  EXPECT_EQ(echoed->status, 200);
  EXPECT_EQ(echoed->body, "oop while hung");

  // The host goes away with the request still in the handler; its client
  // gets no 200 from it.
  StopHost(first);
  ASSERT_EQ(hung.wait_for(30s), std::future_status::ready);
  const auto hungResult = hung.get();
  EXPECT_TRUE(!hungResult || hungResult->status != 200);

  HostProcess second;
  StartHost(second);
  {
    std::unique_lock<std::mutex> lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, 20s, [&] { return connections >= 2; })) << Log();
  }
  ASSERT_TRUE(servicer.WaitRegistered(20s)) << Log();
  auto again = Post(second, "/oop/echo", "after the restart");
  ASSERT_TRUE(again) << Log();
  EXPECT_EQ(again->status, 200);
  EXPECT_EQ(again->body, "oop after the restart");

  gate.Open();
  auto sent = lateAnswer.get_future();
  ASSERT_EQ(sent.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(sent.get());
  StopHost(second);
}

}  // namespace
}  // namespace ostrel_test
