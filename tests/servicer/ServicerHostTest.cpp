// The servicer library against the real ostrel-host process. This test
// program is itself the servicer: the build signs it with the pinned test
// signer, so the host's peer validation admits it (same account as the
// host, no login session on a test machine). Registration, serving through
// the HTTP gateway, an answer sent late from another thread, a stranger
// cutting its connection mid-frame, and the host restarted under the
// connected servicer, which connects to the new host and serves again
// without a restart of its own. A servicer that asks for an in-process
// capability's name is refused and cannot remove its route; a request to
// an out-of-process capability counts once. And the host's development
// switch that admits servicers started inside a login session.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <future>
#include <map>
#include <thread>

#include <ostrel/DevKeyReader.h>
#include <ostrel/GenericScopedHandle.h>
#include <ostrel/Servicer.h>
#include <ostrel/TrustedCertificates.h>
#include "pluginmanager/OutOfProc/posix/UnixCSSecurityEnforcer.h"
#include "tests/host/HostProcess.h"
#include "tests/servicer/Inbox.h"
#include "tests/support/FramedSocket.h"
#include "tests/support/GrantedNames.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TempDir.h"

namespace ostrel_test {
namespace {

using namespace std::chrono_literals;

class ServicerHostTest : public ::testing::Test {
 protected:
  void StartHost(HostProcess& host, const std::vector<std::string>& extra = {}) {
    ostrel_test::GrantTestServicerNames(Registry());
    std::vector<std::string> arguments = {"--plugin",
                                          OSTREL_LOOPBACK_PLUGIN,
                                          "--trusted-list",
                                          OSTREL_TEST_TRUSTED_LIST,
                                          "--http",
                                          "127.0.0.1:0",
                                          "--registry",
                                          Registry(),
                                          "--servicer-socket-dir",
                                          dir_.File("run"),
                                          "--request-timeout",
                                          "20"};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    ASSERT_TRUE(host.Start(OSTREL_HOST_EXECUTABLE, arguments,
                           {std::string("OSTREL_TRUST_ANCHORS=") + OSTREL_TEST_ANCHORS},
                           dir_.File("host.log")))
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
    // The host's own folder, where it publishes its path file too: never a
    // machine-wide one that another host on this machine may have written.
    options.runtimeDirectory = dir_.File("run");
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
  ASSERT_TRUE(servicer.AddCapability(
      "oop/echo", [](const Sdk::Request& request, const Sdk::Responder& responder) {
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
    Corvane::Ostrel::Common::ScopedDescriptor stranger = ostrel_test::ConnectUnix(path);
    ASSERT_TRUE(stranger) << std::strerror(errno);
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
  const auto page = nlohmann::json::parse(status->body);
  EXPECT_EQ(page["developmentSwitches"], nlohmann::json::array());
  const auto connected = page["servicers"]["connected"];
  ASSERT_EQ(connected.size(), 1u) << status->body;
  EXPECT_EQ(connected[0]["pid"], static_cast<long long>(::getpid()));
  EXPECT_EQ(connected[0]["capabilities"], nlohmann::json::array({"oop/echo", "oop/late"}));

  servicer.Stop();
  StopHost(second);
}

TEST_F(ServicerHostTest, AnInProcessNameIsRefusedAndARequestCountsOnce) {
  HostProcess host;
  StartHost(host);
  Sdk::Servicer servicer(Options());
  std::mutex eventsMutex;
  std::condition_variable eventsChanged;
  std::vector<Sdk::Event> answered;  // registration answers, in order
  servicer.SetEventCallback([&](const Sdk::Event& event) {
    if (event.kind != Sdk::Event::Kind::kRegistered && event.kind != Sdk::Event::Kind::kRefused)
      return;
    std::lock_guard<std::mutex> lock(eventsMutex);
    answered.push_back(event);
    eventsChanged.notify_all();
  });
  const auto reply = [](const std::string& text) {
    return [text](const Sdk::Request&, const Sdk::Responder& responder) {
      responder.Send({200, "Content-Type: text/plain\r\n", text});
    };
  };
  ASSERT_TRUE(servicer.AddCapability("loopback/echo", reply("taken")));
  ASSERT_TRUE(servicer.AddCapability("oop/count", reply("counted")));
  ASSERT_TRUE(servicer.AddCapability("oop/marker", reply("marker")));
  ASSERT_TRUE(servicer.Start());
  {
    std::unique_lock<std::mutex> lock(eventsMutex);
    ASSERT_TRUE(eventsChanged.wait_for(lock, 20s, [&] { return answered.size() == 3; })) << Log();
    for (const Sdk::Event& event : answered) {
      const bool taken = event.capability == "loopback/echo";
      EXPECT_EQ(event.kind, taken ? Sdk::Event::Kind::kRefused : Sdk::Event::Kind::kRegistered)
          << event.capability;
      if (taken) {
        EXPECT_EQ(event.detail, "status 4");
      }
    }
  }
  EXPECT_FALSE(servicer.WaitRegistered(1s));  // answers at once: one was refused

  auto echoed = Post(host, "/loopback/echo", "in process");
  ASSERT_TRUE(echoed) << Log();
  EXPECT_EQ(echoed->body, "in process");

  // One request each; the marker is counted after the first request by the
  // same agent, so once it shows, the first request's notes are all in.
  httplib::Client client("127.0.0.1", host.port());
  for (const char* path : {"/oop/count", "/oop/marker"}) {
    auto got = client.Get(path);
    ASSERT_TRUE(got) << Log();
    ASSERT_EQ(got->status, 200) << path;
  }
  const auto totals = [&] {
    std::map<std::string, std::int64_t> result;
    auto status = client.Get("/_ostrel/status");
    if (!status) return result;
    const nlohmann::json page = nlohmann::json::parse(status->body);
    for (const auto& entry : page["trackedEndpoints"]) {
      result[entry["name"].get<std::string>()] = entry["total"].get<std::int64_t>();
    }
    return result;
  };
  std::map<std::string, std::int64_t> counted;
  for (auto until = std::chrono::steady_clock::now() + 20s;
       std::chrono::steady_clock::now() < until;) {
    counted = totals();
    if (counted["oop/marker"] >= 1) break;
    std::this_thread::sleep_for(10ms);
  }
  const auto page = [&] {
    auto status = client.Get("/_ostrel/status");
    return status ? status->body : std::string("no status page");
  };
  EXPECT_EQ(counted["oop/marker"], 1) << page();
  EXPECT_EQ(counted["oop/count"], 1) << page() << Log();

  // The servicer goes; its agent withdraws the names it holds (the refused
  // one it never recorded), and the in-process capability keeps its route.
  servicer.Stop();
  for (auto until = std::chrono::steady_clock::now() + 20s;
       Log().find("Unregister source: oop/count complete") == std::string::npos &&
       std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_NE(Log().find("Unregister source: oop/count complete"), std::string::npos) << Log();
  EXPECT_EQ(Log().find("Unregister source: loopback/echo"), std::string::npos) << Log();
  auto still = Post(host, "/loopback/echo", "still in process");
  ASSERT_TRUE(still) << Log();
  EXPECT_EQ(still->status, 200);
  EXPECT_EQ(still->body, "still in process");

  // The servicer comes back: the end of its connection did not make the
  // host forget its capabilities' counts, so they go on from 1.
  Sdk::Servicer again(Options());
  ASSERT_TRUE(again.AddCapability("oop/count", reply("counted")));
  ASSERT_TRUE(again.AddCapability("oop/marker", reply("marker")));
  ASSERT_TRUE(again.Start());
  ASSERT_TRUE(again.WaitRegistered(20s)) << Log();
  for (const char* path : {"/oop/count", "/oop/marker"}) {
    auto got = client.Get(path);
    ASSERT_TRUE(got) << Log();
    ASSERT_EQ(got->status, 200) << path;
  }
  for (auto until = std::chrono::steady_clock::now() + 20s;
       std::chrono::steady_clock::now() < until;) {
    counted = totals();
    if (counted["oop/marker"] >= 2) break;
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(counted["oop/marker"], 2) << page();
  EXPECT_EQ(counted["oop/count"], 2) << page() << Log();

  // A name the servicer withdraws itself is no longer tracked (the host
  // sees it unregistered when the note comes); the other keeps its counts.
  ASSERT_TRUE(again.RemoveCapability("oop/marker"));
  for (auto until = std::chrono::steady_clock::now() + 20s;
       std::chrono::steady_clock::now() < until;) {
    counted = totals();
    if (counted.count("oop/marker") == 0) break;
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(counted.count("oop/marker"), 0u) << page();
  EXPECT_EQ(counted["oop/count"], 2) << page();
  again.Stop();
  StopHost(host);
}

// Answers of many clients at once, large enough to come in pooled blocks
// and to be written from where they arrived: each client gets its own bytes
// back, out of process and in process, while the blocks and frames of the
// answers around it come and go (a body let go or reused before its write
// ends would show another client's bytes, or freed memory under ASan).
TEST_F(ServicerHostTest, AnswersOfManyClientsAtOnceKeepTheirOwnBytes) {
  HostProcess host;
  StartHost(host);
  Sdk::Servicer servicer(Options());
  ASSERT_TRUE(servicer.AddCapability(
      "oop/echo", [](const Sdk::Request& request, const Sdk::Responder& responder) {
        responder.Send({200, "Content-Type: application/octet-stream\r\n", request.body});
      }));
  ASSERT_TRUE(servicer.Start());
  ASSERT_TRUE(servicer.WaitRegistered(20s)) << Log();

  constexpr int kClients = 8;
  constexpr int kRequests = 12;
  std::vector<std::future<std::string>> clients;
  clients.reserve(kClients);
  for (int c = 0; c < kClients; ++c) {
    clients.push_back(std::async(std::launch::async, [&host, c] {
      httplib::Client client("127.0.0.1", host.port());
      client.set_read_timeout(30s);
      for (int i = 0; i < kRequests; ++i) {
        // Sizes around the pool's block sizes and the 64 KiB mark.
        std::string body(60000 + 3000 * ((c + i) % 5), '\0');
        for (size_t k = 0; k < body.size(); ++k) {
          body[k] = static_cast<char>((k * 31 + c * 7 + i * 13) & 0xFF);
        }
        const char* path = i % 3 == 2 ? "/loopback/echo" : "/oop/echo";
        auto got = client.Post(path, body, "application/octet-stream");
        if (!got) return std::string(path) + ": " + httplib::to_string(got.error());
        if (got->status != 200)
          return std::string(path) + ": status " + std::to_string(got->status);
        if (got->body != body) {
          return std::string(path) + ": client " + std::to_string(c) + " request " +
                 std::to_string(i) + " got other bytes (" + std::to_string(got->body.size()) +
                 " of " + std::to_string(body.size()) + ")";
        }
      }
      return std::string();
    }));
  }
  for (auto& client : clients) EXPECT_EQ(client.get(), "") << Log();
  servicer.Stop();
  StopHost(host);
}

// A clean stop loses no use: requests answered just before the host is
// told to stop are all in the settings store once it has exited, once each.
TEST_F(ServicerHostTest, EveryRequestAnsweredBeforeACleanStopIsCountedOnce) {
  HostProcess host;
  StartHost(host);
  Sdk::Servicer servicer(Options());
  ASSERT_TRUE(
      servicer.AddCapability("oop/count", [](const Sdk::Request&, const Sdk::Responder& responder) {
        responder.Send({200, "Content-Type: text/plain\r\n", "counted"});
      }));
  ASSERT_TRUE(servicer.Start());
  ASSERT_TRUE(servicer.WaitRegistered(20s)) << Log();
  constexpr int kRequests = 50;
  httplib::Client client("127.0.0.1", host.port());
  for (int i = 0; i < kRequests; ++i) {
    auto got = client.Get("/oop/count");
    ASSERT_TRUE(got) << Log();
    ASSERT_EQ(got->status, 200);
  }
  StopHost(host);  // at once: the last uses may still be on their way
  servicer.Stop();

  using Corvane::Ostrel::Common::DevKeyReader;
  DevKeyReader::SetDatabasePath(Registry());
  Corvane::Ostrel::Common::EndpointUsage usage;
  EXPECT_EQ(DevKeyReader::GetEndpointUsage(L"oop/count", &usage), DevKeyReader::kStatusDone)
      << Log();
  EXPECT_EQ(usage.total, kRequests) << Log();
  DevKeyReader::SetDatabasePath("");
}

// The development switch: off, a peer inside a login session is refused; on,
// it is admitted with a WARNING, and the host says so at start and on its
// status page. No test machine can put a process into a login session, so
// the session query is the seam here; the peer is this (signed) process.
TEST_F(ServicerHostTest, TheDevelopmentSwitchAdmitsALoginSessionPeerAndSaysSo) {
  using Corvane::Ostrel::PGM::UnixCSSecurityEnforcer;
  LogCapture log;
  std::ifstream listFile(OSTREL_TEST_TRUSTED_LIST);
  Corvane::Ostrel::Common::TrustedCertificates list(
      nullptr, std::string(std::istreambuf_iterator<char>(listFile), {}));
  ASSERT_TRUE(list.LoadTrustedCertificates());
  UnixCSSecurityEnforcer::SetSessionQueryForTesting(
      [](int) { return UnixCSSecurityEnforcer::Session::kLogin; });
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  Corvane::Ostrel::Common::ScopedDescriptor one(pair[0]), other(pair[1]);
  const auto anyone = [](uid_t) { return true; };
  for (const bool admit : {false, true}) {
    UnixCSSecurityEnforcer enforcer(one.Get(), &list, anyone);
    enforcer.SetAdmitLoginSessions(admit);
    EXPECT_EQ(enforcer.ValidateCS(), admit) << enforcer.RefusalReason();
  }
  UnixCSSecurityEnforcer::SetSessionQueryForTesting({});
  constexpr char kEnforcer[] = "OutOfProc\\UnixCSSecurityEnforcer";
  EXPECT_EQ(log.Count(google::GLOG_ERROR, kEnforcer,
                      "Process connected to the Pipe returned with an invalid session ID."),
            1u);
  EXPECT_TRUE(log.Contains(google::GLOG_WARNING, kEnforcer,
                           "Process connected to the Pipe runs inside a login session; admitted "
                           "by the development switch"));

  HostProcess host;
  StartHost(host, {"--dev-admit-login-session-servicers"});
  httplib::Client client("127.0.0.1", host.port());
  auto status = client.Get("/_ostrel/status");
  ASSERT_TRUE(status);
  EXPECT_EQ(nlohmann::json::parse(status->body)["developmentSwitches"],
            nlohmann::json::array({"admit-login-session-servicers"}));
  StopHost(host);
  EXPECT_NE(Log().find("Development switch --dev-admit-login-session-servicers is on: servicers "
                       "started inside a login session are admitted"),
            std::string::npos);
}

}  // namespace
}  // namespace ostrel_test
