// The servicer library against the real ostrel-host process. This test
// program is itself the servicer: the build signs it with the pinned test
// signer, so the host's peer validation admits it (same account as the
// host, no login session on a test machine). Registration, serving through
// the HTTP gateway, an answer sent late from another thread, a stranger
// cutting its connection mid-frame, and the host restarted under the
// connected servicer, which connects to the new host and serves again
// without a restart of its own.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <cstring>
#include <fstream>
#include <future>

#include "GenericScopedHandle.h"
#include "HostProcess.h"
#include "Inbox.h"
#include "Servicer.h"
#include "TempDir.h"

namespace ostrel_test {
namespace {

using namespace std::chrono_literals;

class ServicerHostTest : public ::testing::Test {
 protected:
  void StartHost(HostProcess& host) {
    ASSERT_TRUE(host.Start(
        OSTREL_HOST_EXECUTABLE,
        {"--plugin", OSTREL_LOOPBACK_PLUGIN, "--trusted-list", OSTREL_TEST_TRUSTED_LIST, "--http",
         "127.0.0.1:0", "--registry", Registry(), "--servicer-socket-dir", dir_.File("run"),
         "--request-timeout", "20"},
        {std::string("OSTREL_TRUST_ANCHORS=") + OSTREL_TEST_ANCHORS}, dir_.File("host.log")))
        << Log();
  }
  static void StopHost(HostProcess& host) {
    ASSERT_TRUE(host.Signal(SIGTERM));
    const int status = host.WaitForExit(30s);
    ASSERT_TRUE(status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  std::string Registry() const { return dir_.File("registry.db"); }
  std::string Log() const {
    std::ifstream log(dir_.File("host.log"));
    return std::string(std::istreambuf_iterator<char>(log), {});
  }
  std::string SocketPath(const HostProcess& host) const {
    const std::string prefix = "servicer socket ";
    for (const std::string& line : host.lines()) {
      if (line.rfind(prefix, 0) == 0) return line.substr(prefix.size());
    }
    return std::string();
  }

  Sdk::Options Options() const {
    Sdk::Options options;
    options.registryPath = Registry();  // the path the host publishes
    options.initialBackoff = 20ms;
    options.maxBackoff = 200ms;
    return options;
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

TEST_F(ServicerHostTest, RegistersServesAnswersLateAndComesBackAfterAHostRestart) {
  HostProcess host;
  StartHost(host);
  Inbox late;
  Sdk::Servicer servicer(Options());
  std::mutex eventsMutex;
  std::condition_variable eventsChanged;
  int disconnects = 0;
  servicer.SetEventCallback([&](const Sdk::Event& event) {
    if (event.kind != Sdk::Event::Kind::kDisconnected) return;
    std::lock_guard<std::mutex> lock(eventsMutex);
    ++disconnects;
    eventsChanged.notify_all();
  });
  ASSERT_TRUE(
      servicer.AddCapability("oop/echo", [](const Sdk::Request& request, Sdk::Responder responder) {
        responder.Send({200, "Content-Type: text/plain\r\n", "oop " + request.body});
      }));
  ASSERT_TRUE(servicer.AddCapability("oop/late",
                                     [&](const Sdk::Request& request, Sdk::Responder responder) {
                                       late.Put(request, std::move(responder));
                                     }));
  ASSERT_TRUE(servicer.Start());
  ASSERT_TRUE(servicer.WaitRegistered(20s)) << Log();

  auto echoed = Post(host, "/oop/echo", "hello");
  ASSERT_TRUE(echoed) << Log();
  EXPECT_EQ(echoed->status, 200);
  EXPECT_EQ(echoed->body, "oop hello");

  // The gateway waits while the answer is sent from this thread, after the
  // handler returned.
  auto pending = std::async(std::launch::async, [&] { return Post(host, "/oop/late", "x"); });
  auto parked = late.Take(20s);
  ASSERT_TRUE(parked.has_value());
  EXPECT_EQ(parked->first.body, "x");
  EXPECT_TRUE(parked->second.Send({202, "Content-Type: text/plain\r\n", "later"}));
  ASSERT_EQ(pending.wait_for(20s), std::future_status::ready);
  auto answered = pending.get();
  ASSERT_TRUE(answered) << Log();
  EXPECT_EQ(answered->status, 202);
  EXPECT_EQ(answered->body, "later");

  // A stranger on the same socket announces a frame, sends part of it and
  // goes away; the host drops that connection and serves on.
  {
    const std::string path = SocketPath(host);
    ASSERT_FALSE(path.empty());
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    ASSERT_LT(path.size(), sizeof address.sun_path);
    std::memcpy(address.sun_path, path.data(), path.size());
    Corvane::Ostrel::Common::ScopedDescriptor stranger(::socket(AF_UNIX, SOCK_STREAM, 0));
    ASSERT_EQ(::connect(stranger.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    const uint8_t cut[] = {100, 0, 0, 0, 2, 0, 0};
    ASSERT_EQ(::send(stranger.Get(), cut, sizeof cut, MSG_NOSIGNAL),
              static_cast<ssize_t>(sizeof cut));
  }
  auto still = Post(host, "/oop/echo", "still");
  ASSERT_TRUE(still) << Log();
  EXPECT_EQ(still->body, "oop still");

  // The host goes away and a new one starts, with a new socket path.
  const std::string firstPath = SocketPath(host);
  StopHost(host);
  {
    std::unique_lock<std::mutex> lock(eventsMutex);
    ASSERT_TRUE(eventsChanged.wait_for(lock, 20s, [&] { return disconnects == 1; }));
  }
  HostProcess second;
  StartHost(second);
  EXPECT_NE(SocketPath(second), firstPath);
  ASSERT_TRUE(servicer.WaitRegistered(20s)) << Log();
  auto again = Post(second, "/oop/echo", "again");
  ASSERT_TRUE(again) << Log();
  EXPECT_EQ(again->status, 200);
  EXPECT_EQ(again->body, "oop again");

  // The new host's status page lists this process with its capabilities.
  httplib::Client client("127.0.0.1", second.port());
  auto status = client.Get("/_ostrel/status");
  ASSERT_TRUE(status);
  const auto connected = nlohmann::json::parse(status->body)["servicers"]["connected"];
  ASSERT_EQ(connected.size(), 1u) << status->body;
  EXPECT_EQ(connected[0]["pid"], static_cast<long long>(::getpid()));
  EXPECT_EQ(connected[0]["capabilities"], nlohmann::json::array({"oop/echo", "oop/late"}));

  servicer.Stop();
  StopHost(second);
}

}  // namespace
}  // namespace ostrel_test
