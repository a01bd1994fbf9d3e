// End-to-end tests: the real ostrel-host process with signed plugins, on a
// free port, driven over HTTP.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <sys/wait.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <ostrel/DevKeyReader.h>
#include "tests/common/StoreLockHolder.h"
#include "tests/host/HostFixture.h"
#include "tests/host/HostProcess.h"
#include "tests/support/TempDir.h"

namespace {

using namespace std::chrono_literals;
using ostrel_test::HostProcess;
using ostrel_test::HostTest;
using ostrel_test::kToken;

TEST_F(HostTest, EchoRoundTripsAOneMebibyteBodyOfAnyContentType) {
  StartHost({"--plugin", OSTREL_LOOPBACK_PLUGIN});
  std::string body(1 << 20, '\0');
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>((i * 131 + 7) & 0xFF);

  // Form types included: the gateway parses no forms, so their bodies pass
  // as they are, whatever their size.
  for (const char* type : {"application/x-e2e", "application/x-www-form-urlencoded",
                           "multipart/form-data; boundary=e2e"}) {
    auto response = Client().Post("/loopback/echo", body, type);
    ASSERT_TRUE(response) << httplib::to_string(response.error()) << Output();
    EXPECT_EQ(response->status, 200) << type;
    EXPECT_EQ(response->get_header_value("Content-Type"), type);
    EXPECT_TRUE(response->body == body)
        << type << ": body of " << response->body.size() << " bytes differs";
  }
  StopHost();
}

TEST_F(HostTest, RoutesByLongestPrefixAndMapsStatuses) {
  StartHost({"--plugin", OSTREL_LOOPBACK_PLUGIN, "--plugin", OSTREL_HOSTTEST_PLUGIN});
  EXPECT_TRUE(host_.HasLine("loaded plugin ")) << Output();
  EXPECT_TRUE(host_.HasLine("capability loopback/echo at {")) << Output();

  struct Case {
    std::string path;
    std::string body;
    int status;
    std::string answer;  // expected body; "*" = not checked
  };
  const std::vector<Case> cases = {
      {"/loopback/reverse", "abc", 200, "cba"},
      {"/hosttest/count/more/parts?x=1", "", 200, "counted"},
      {"/loopback/status?code=303", "", 303, "*"},
      {"/loopback/status?code=404", "", 404, "*"},
      {"/loopback/status?code=201", "", 400, "*"},  // not an allowed status
      {"/loopback/reversed", "abc", 404, "*"},      // no segment boundary
      {"/nobody/home", "", 404, "*"},
  };
  httplib::Client client = Client();
  for (const Case& c : cases) {
    auto response = client.Post(c.path.c_str(), c.body, "text/plain");
    ASSERT_TRUE(response) << c.path;
    EXPECT_EQ(response->status, c.status) << c.path;
    if (c.answer != "*") {
      EXPECT_EQ(response->body, c.answer) << c.path;
    }
  }

  // The 404 for a name nobody registered carries the error body.
  auto missing = client.Get("/nobody/home");
  ASSERT_TRUE(missing);
  const auto error = nlohmann::json::parse(missing->body, nullptr, false);
  ASSERT_TRUE(error.is_object()) << missing->body;
  EXPECT_EQ(error["error"]["reasonCode"], 2) << missing->body;
  StopHost();
}

TEST_F(HostTest, TokenCheckedBeforeTheRequest) {
  StartHost({"--plugin", OSTREL_LOOPBACK_PLUGIN});
  httplib::Client client = Client();

  auto allowed =
      client.Get("/loopback/secure", {{"Authorization", std::string("Bearer ") + kToken}});
  ASSERT_TRUE(allowed);
  EXPECT_EQ(allowed->status, 200);
  EXPECT_EQ(allowed->body, "access granted\n");

  for (const httplib::Headers& headers :
       {httplib::Headers{}, httplib::Headers{{"Authorization", "Bearer wrong-token"}}}) {
    auto refused = client.Get("/loopback/secure", headers);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 403);
    EXPECT_EQ(refused->body.find("access granted"), std::string::npos);
  }
  StopHost();
}

TEST_F(HostTest, OnlyTheGoodFileOfAPluginFolderLoads) {
  namespace fs = std::filesystem;
  const std::string folder = dir_.File("plugins");
  fs::create_directory(folder);
  fs::copy_file(OSTREL_HOSTTEST_UNSIGNED, folder + "/a-unsigned.so");
  fs::copy_file(OSTREL_HOSTTEST_TAMPERED, folder + "/b-tampered.so");
  fs::copy_file(OSTREL_HOSTTEST_PLUGIN, folder + "/c-good.so");
  fs::create_directory(folder + "/d-subfolder");  // not a regular file: not offered

  // The good file named again, as given and in another spelling: it is
  // offered (and loaded) once.
  StartHost({"--plugins", folder, "--plugin", folder + "/c-good.so", "--plugin",
             folder + "/d-subfolder/../c-good.so"});
  const auto loadedLines =
      std::count_if(host_.lines().begin(), host_.lines().end(),
                    [](const std::string& line) { return line.rfind("loaded plugin ", 0) == 0; });
  EXPECT_EQ(loadedLines, 1) << Output();
  EXPECT_TRUE(host_.HasLine("refused plugin " + folder + "/a-unsigned.so")) << Output();
  EXPECT_TRUE(host_.HasLine("refused plugin " + folder + "/b-tampered.so")) << Output();
  EXPECT_TRUE(host_.HasLine("loaded plugin " + folder + "/c-good.so")) << Output();
  EXPECT_FALSE(host_.HasLine("refused plugin " + folder + "/d-subfolder")) << Output();

  const nlohmann::json status = Status();
  ASSERT_TRUE(status.is_object());
  EXPECT_EQ(status["plugins"], nlohmann::json::array({folder + "/c-good.so"}));
  std::vector<std::string> names;
  for (const auto& capability : status["capabilities"]) {
    names.push_back(capability["name"]);
    EXPECT_EQ(capability["socketAddress"].get<std::string>().size(), 38u) << capability;
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names,
            (std::vector<std::string>{"hosttest/count", "hosttest/inflight", "hosttest/listeners",
                                      "hosttest/slow", "hosttest/wamp", "hosttest/wampstate"}));
  auto counted = Client().Get("/hosttest/count");
  ASSERT_TRUE(counted);
  EXPECT_EQ(counted->status, 200);
  StopHost();
}

TEST_F(HostTest, DeadlineAnswers504AndTheHostStaysResponsive) {
  StartHost({"--plugin", OSTREL_LOOPBACK_PLUGIN, "--plugin", OSTREL_HOSTTEST_PLUGIN,
             "--request-timeout", "0.5"});
  WaitForHosttestListeners();
  auto slow = Client().Get("/hosttest/slow?ms=3000");
  ASSERT_TRUE(slow) << Output();
  EXPECT_EQ(slow->status, 504);

  // While the library still blocks, other capabilities and the status page
  // answer.
  auto echo = Client().Post("/loopback/echo", "still here", "text/plain");
  ASSERT_TRUE(echo);
  EXPECT_EQ(echo->status, 200);
  EXPECT_EQ(echo->body, "still here");
  auto inflight = Client().Get("/hosttest/inflight");
  ASSERT_TRUE(inflight);
  EXPECT_EQ(inflight->body, "1");
  EXPECT_TRUE(Status().is_object());
  StopHost();
}

TEST_F(HostTest, SigtermWithRequestsInFlightStopsCleanly) {
  StartHost({"--plugin", OSTREL_HOSTTEST_PLUGIN});
  WaitForHosttestListeners();
  constexpr int kRequests = 3;
  std::vector<std::future<int>> answers;
  answers.reserve(kRequests);
  for (int i = 0; i < kRequests; ++i) {
    answers.push_back(std::async(std::launch::async, [this] {
      auto response = Client().Get("/hosttest/slow?ms=3000");
      return response ? response->status : -1;
    }));
  }
  // Wait (bounded) until the library holds all of them. Requests reach the
  // listeners in turn, so a probe may queue behind a slow request; such a
  // probe is given up quickly and the next one reaches another listener.
  bool allInFlight = false;
  for (auto until = std::chrono::steady_clock::now() + 10s;
       !allInFlight && std::chrono::steady_clock::now() < until;) {
    httplib::Client probe = Client();
    probe.set_read_timeout(0, 200 * 1000);
    auto inflight = probe.Get("/hosttest/inflight");
    allInFlight = inflight && inflight->body == std::to_string(kRequests);
  }
  ASSERT_TRUE(allInFlight) << Output();

  StopHost();
  for (auto& answer : answers) {
    ASSERT_EQ(answer.wait_for(10s), std::future_status::ready);
    const int status = answer.get();
    // Each client got an answer: the result, or 503 because the host stopped.
    EXPECT_TRUE(status == 200 || status == 503) << status << "\n" << Output();
  }
  EXPECT_TRUE(host_.HasLine("stopped")) << Output();
}

TEST_F(HostTest, TracksUsageOfRoutedRequests) {
  StartHost({"--plugin", OSTREL_LOOPBACK_PLUGIN, "--plugin", OSTREL_HOSTTEST_PLUGIN});
  httplib::Client client = Client();
  for (int i = 0; i < 3; ++i) {
    auto counted = client.Get("/hosttest/count");
    ASSERT_TRUE(counted) << Output();
    ASSERT_EQ(counted->status, 200);
  }
  auto echoed = client.Post("/loopback/echo", "x", "text/plain");
  ASSERT_TRUE(echoed) << Output();
  ASSERT_EQ(echoed->status, 200);

  // The monitor counts asynchronously: wait (bounded) for the status page to
  // show the three uses.
  nlohmann::json tracked;
  for (auto until = std::chrono::steady_clock::now() + 10s;
       std::chrono::steady_clock::now() < until;) {
    tracked = Status()["trackedEndpoints"];
    bool done = false;
    for (const auto& entry : tracked)
      done = done || (entry["name"] == "hosttest/count" && entry["total"] == 3);
    if (done) break;
  }
  StopHost();

  // The counts are in the settings database the host was given.
  using Corvane::Ostrel::Common::DevKeyReader;
  DevKeyReader::SetDatabasePath(Registry());
  Corvane::Ostrel::Common::EndpointUsage usage;
  ASSERT_EQ(DevKeyReader::GetEndpointUsage(L"hosttest/count", &usage), DevKeyReader::kStatusDone)
      << tracked.dump() << Output();
  EXPECT_EQ(usage.total, 3);
  EXPECT_EQ(usage.today, 3);
  // Test capabilities are never tracked.
  EXPECT_EQ(DevKeyReader::GetEndpointUsage(L"loopback/echo", &usage),
            DevKeyReader::kStatusNotTracked);
  DevKeyReader::SetDatabasePath("");
}

// A clean stop loses no use: requests answered just before the host is
// told to stop are all in the settings store once it has exited, once each.
TEST_F(HostTest, EveryRequestAnsweredBeforeACleanStopIsCountedOnce) {
  StartHost({"--plugin", OSTREL_HOSTTEST_PLUGIN});
  constexpr int kRequests = 50;
  httplib::Client client = Client();
  for (int i = 0; i < kRequests; ++i) {
    auto counted = client.Get("/hosttest/count");
    ASSERT_TRUE(counted) << Output();
    ASSERT_EQ(counted->status, 200);
  }
  StopHost();  // at once: the last uses may still be on their way

  using Corvane::Ostrel::Common::DevKeyReader;
  DevKeyReader::SetDatabasePath(Registry());
  Corvane::Ostrel::Common::EndpointUsage usage;
  EXPECT_EQ(DevKeyReader::GetEndpointUsage(L"hosttest/count", &usage), DevKeyReader::kStatusDone)
      << Output();
  EXPECT_EQ(usage.total, kRequests) << Output();
  DevKeyReader::SetDatabasePath("");
}

// Another process holds the settings database's write lock for longer than
// the store's busy time-out while requests are served: the status page
// answers from the host's memory meanwhile, with every use counted, and the
// database holds every use once the lock is gone.
TEST_F(HostTest, StatusAnswersFromMemoryWhileAnotherProcessLocksTheStore) {
  StartHost({"--plugin", OSTREL_HOSTTEST_PLUGIN});
  httplib::Client client = Client();
  const auto shownTotal = [&](const nlohmann::json& status) -> std::int64_t {
    if (status.is_null()) return -2;
    for (const auto& entry : status["trackedEndpoints"]) {
      if (entry["name"] == "hosttest/count") return entry["total"].get<std::int64_t>();
    }
    return -1;
  };
  // The registration note makes the name tracked; wait (bounded) for it.
  for (auto until = std::chrono::steady_clock::now() + 10s;
       shownTotal(Status()) != 0 && std::chrono::steady_clock::now() < until;) {
  }
  ASSERT_EQ(shownTotal(Status()), 0) << Output();

  ostrel_test::StoreLockHolder holder(Registry());
  ASSERT_TRUE(holder.Locked());
  const auto start = std::chrono::steady_clock::now();
  std::int64_t served = 0;
  std::chrono::nanoseconds slowestStatus{0};
  while (std::chrono::steady_clock::now() - start < 6s) {  // past the 5 s busy time-out
    auto counted = client.Get("/hosttest/count");
    ASSERT_TRUE(counted) << Output();
    ASSERT_EQ(counted->status, 200);
    ++served;
    const auto asked = std::chrono::steady_clock::now();
    const nlohmann::json status = Status();
    slowestStatus = std::max(slowestStatus, std::chrono::steady_clock::now() - asked);
    ASSERT_LE(shownTotal(status), served);
  }
  const double slowestMs = std::chrono::duration<double, std::milli>(slowestStatus).count();
  std::cout << served << " requests in 6 s with the store locked; slowest status page " << slowestMs
            << " ms" << std::endl;
  // A page that waited for the store would take its 5 s busy time-out;
  // half of it leaves room for a stalled machine.
  EXPECT_LT(slowestMs, 2500.0);
  // Shown at once, though not yet written.
  for (auto until = std::chrono::steady_clock::now() + 10s;
       shownTotal(Status()) != served && std::chrono::steady_clock::now() < until;) {
  }
  EXPECT_EQ(shownTotal(Status()), served);
  EXPECT_GT(Status()["usageNotesPending"].get<std::int64_t>(), 0);

  ASSERT_TRUE(holder.Release());
  for (auto until = std::chrono::steady_clock::now() + 10s;
       Status()["usageNotesPending"] != 0 && std::chrono::steady_clock::now() < until;) {
  }
  StopHost();
  using Corvane::Ostrel::Common::DevKeyReader;
  DevKeyReader::SetDatabasePath(Registry());
  Corvane::Ostrel::Common::EndpointUsage usage;
  ASSERT_EQ(DevKeyReader::GetEndpointUsage(L"hosttest/count", &usage), DevKeyReader::kStatusDone);
  EXPECT_EQ(usage.total, served);
  EXPECT_EQ(usage.today, served);
  DevKeyReader::SetDatabasePath("");
}

TEST_F(HostTest, ExitCodesTellAnswersUsageErrorsAndRuntimeFailuresApart) {
  // A port that is taken already (by a listener that allows port sharing,
  // which the host must not join).
  httplib::Server occupant;
  const int busy = occupant.bind_to_any_port("127.0.0.1");
  ASSERT_GT(busy, 0);
  const std::string anchors = std::string("OSTREL_TRUST_ANCHORS=") + OSTREL_TEST_ANCHORS;
  const std::string emptyList = dir_.File("empty.json");
  std::ofstream(emptyList).close();
  const std::string malformedList = dir_.File("malformed.json");
  std::ofstream(malformedList) << "{\"trustedCerts\":[{\"TRUSTED_CERT_PK\":\"zz\"}]}";

  struct Case {
    std::string what;
    std::vector<std::string> arguments;
    int code;
    std::string firstLine;  // of stdout; empty: not checked
  };
  const std::vector<Case> cases = {
      {"version", {"--version"}, 0, std::string("ostrel-host ") + OSTREL_EXPECTED_VERSION},
      {"help", {"--help"}, 0, ""},
      {"unknown option", {"--no-such-option"}, 2, ""},
      {"malformed address", {"--http", "no-port-here"}, 2, ""},
      {"value out of range", {"--max-connections", "0"}, 2, ""},
      {"missing value", {"--http-threads"}, 2, ""},
      {"port taken", {"--http", "127.0.0.1:" + std::to_string(busy)}, 1, ""},
      {"trusted list missing", {"--trusted-list", dir_.File("missing.json")}, 1, ""},
      // Empty text would otherwise select the built-in list.
      {"trusted list empty", {"--trusted-list", emptyList}, 1, ""},
      // A list that trusts nothing because of a typo must not start a host.
      {"trusted list malformed", {"--trusted-list", malformedList}, 1, ""},
      {"access log unwritable", {"--access-log", dir_.File("no/such/folder/access.log")}, 1, ""},
  };
  for (const Case& c : cases) {
    HostProcess host;
    std::vector<std::string> arguments = c.arguments;
    arguments.insert(arguments.end(), {"--plugin", OSTREL_LOOPBACK_PLUGIN, "--registry", Registry(),
                                       "--servicer-socket-dir", SocketDir()});
    EXPECT_FALSE(
        host.Start(OSTREL_HOST_EXECUTABLE, arguments, {anchors}, dir_.File("fail.log"), 20s))
        << c.what;
    const int status = host.WaitForExit(20s);
    ASSERT_NE(status, -1) << c.what << ": still running";
    ASSERT_TRUE(WIFEXITED(status)) << c.what;
    EXPECT_EQ(WEXITSTATUS(status), c.code) << c.what;
    host.DrainOutput(5s);
    EXPECT_FALSE(host.HasLine("listening on")) << c.what;
    if (!c.firstLine.empty()) {
      ASSERT_FALSE(host.lines().empty()) << c.what;
      EXPECT_EQ(host.lines().front(), c.firstLine) << c.what;
    }
  }
}

}  // namespace
