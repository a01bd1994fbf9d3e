// The fixture of the host's end-to-end tests: one ostrel-host process with
// the test trusted list, a free port and a settings database of its own,
// and the helpers every such test uses.
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <sys/wait.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "tests/host/HostProcess.h"
#include "tests/support/GrantedNames.h"
#include "tests/support/TempDir.h"

namespace ostrel_test {

using namespace std::chrono_literals;

inline constexpr char kToken[] = "e2e-secret-token";

// Everything one host run needs: its folder (log, settings database) and the
// process.
class HostTest : public ::testing::Test {
 protected:
  // Starts the host with `arguments` plus the trusted list, a free port, a
  // settings database and a servicer socket folder of its own.
  void StartHost(std::vector<std::string> arguments) {
    arguments.insert(arguments.end(),
                     {"--trusted-list", OSTREL_TEST_TRUSTED_LIST, "--http", "127.0.0.1:0",
                      "--registry", Registry(), "--servicer-socket-dir", SocketDir()});
    ASSERT_TRUE(host_.Start(OSTREL_HOST_EXECUTABLE, arguments,
                            {std::string("OSTREL_TRUST_ANCHORS=") + OSTREL_TEST_ANCHORS,
                             std::string("LOOPBACK_TOKEN=") + kToken},
                            dir_.File("host.log")))
        << Output();
    // The listener binds in the folder given, never in the default one.
    ASSERT_TRUE(host_.HasLine("servicer socket " + SocketDir() + "/")) << Output();
    // The names the suites' servicers register, granted once the host has
    // made its store (it is read at every registration).
    GrantTestServicerNames(Registry());
  }

  std::string Registry() const { return dir_.File("registry.db"); }
  // The servicers' socket folder: inside the test's folder, so that a test
  // run binds nothing in the machine's runtime folder.
  std::string SocketDir() const { return dir_.File("run"); }

  httplib::Client Client() {
    httplib::Client client("127.0.0.1", host_.port());
    client.set_connection_timeout(5s);
    client.set_read_timeout(20s);
    return client;
  }

  // Stops the host with SIGTERM and expects a clean exit within the bound.
  void StopHost() {
    ASSERT_TRUE(host_.Signal(SIGTERM));
    const int status = host_.WaitForExit(30s);
    ASSERT_NE(status, -1) << "host still running 30 s after SIGTERM\n" << Output();
    ASSERT_TRUE(WIFEXITED(status)) << "status " << status << "\n" << Output();
    EXPECT_EQ(WEXITSTATUS(status), 0) << Output();
    host_.DrainOutput(5s);
  }

  // The test library's extra listeners connect after start-up; until they
  // have, its requests queue at the first one. Waits (bounded) until all
  // eight have served, so requests that must run side by side do.
  void WaitForHosttestListeners() {
    httplib::Client client = Client();
    std::string served;
    for (auto until = std::chrono::steady_clock::now() + 10s;
         served != "8" && std::chrono::steady_clock::now() < until;) {
      auto response = client.Get("/hosttest/listeners");
      ASSERT_TRUE(response) << Output();
      served = response->body;
    }
    ASSERT_EQ(served, "8") << Output();
  }

  nlohmann::json Status() {
    auto response = Client().Get("/_ostrel/status");
    if (!response || response->status != 200) return nullptr;
    return nlohmann::json::parse(response->body, nullptr, false);
  }

  std::string Output() const {
    std::string text = "--- stdout\n";
    for (const std::string& line : host_.lines()) text += line + "\n";
    std::ifstream log(dir_.File("host.log"));
    text += "--- log\n";
    text += std::string(std::istreambuf_iterator<char>(log), {});
    return text;
  }

  TempDir dir_;
  HostProcess host_;
};

}  // namespace ostrel_test
