// Admission as deployed: the real ostrel-host under a system account of its
// own with exactly the host unit's privileges (CAP_SYS_PTRACE, ambient, and
// nothing else), and servicers under other system accounts with none. A
// check that only passes when host and servicer share an account, or when
// one of them is root, fails here.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ChildProcess.h"
#include "DeployedAccounts.h"
#include "HostProcess.h"
#include "TempDir.h"

namespace ostrel_test {
namespace {

using namespace std::chrono_literals;

constexpr auto kBound = 20s;
constexpr char kSetpriv[] = "/usr/bin/setpriv";

// The setpriv prefix with the program path in argv[0], as posix_spawn
// wants it.
std::vector<std::string> RunAs(const DeployedAccount& account, UnitPrivileges privileges,
                               const std::vector<std::string>& program) {
  std::vector<std::string> argv = RunAsArgv(account, privileges);
  argv.front() = kSetpriv;
  argv.insert(argv.end(), program.begin(), program.end());
  return argv;
}

std::string ReadText(const std::string& path) {
  std::ifstream file(path);
  return std::string(std::istreambuf_iterator<char>(file), {});
}

class DeployedAdmissionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    host_ = EnsureSystemAccount("ostrel-adm-host", &why);
    if (host_) servicer_ = EnsureSystemAccount("ostrel-adm-svc", &why);
    if (servicer_) stranger_ = EnsureSystemAccount("ostrel-adm-other", &why);
    if (!stranger_) GTEST_SKIP() << why;
    // The unit's UMask: the store's files stay writable by its group.
    oldUmask_ = ::umask(0007);
    ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
    ASSERT_TRUE(OpenPathForOthers(dir_.path(), &why)) << why;
    // The runtime folder, as RuntimeDirectory= makes it.
    ASSERT_EQ(::mkdir(RunDir().c_str(), 0755), 0);
    ASSERT_TRUE(GiveTo(RunDir(), *host_, &why)) << why;
    PublishSocketPathTo(*servicer_);
    const ProcessResult added =
        RunProcess(RunAs(*host_, UnitPrivileges::kHost,
                         {OSTREL_REGISTRY_TOOL, "--registry", Registry(), "servicers", "add",
                          servicer_->name}),
                   {}, kBound);
    ASSERT_TRUE(added.exited && added.exit_code == 0) << added.err;
  }
  void TearDown() override {
    if (oldUmask_ != static_cast<mode_t>(-1)) ::umask(oldUmask_);
  }

  // How a servicer under `account` learns where the host's socket is. Today
  // it reads the path the host publishes in the settings store, which takes
  // what the shipped servicer unit grants: membership of the host's group,
  // and a state folder (mode 2770, as StateDirectory= makes it) that the
  // group may write, since SQLite's WAL mode writes even to read. Returns
  // the servicer's arguments that point it there.
  std::vector<std::string> PublishSocketPathTo(const DeployedAccount& account) {
    std::string why;
    const std::string state = dir_.File("state");
    struct stat info {};
    if (::stat(state.c_str(), &info) != 0) {
      EXPECT_EQ(::mkdir(state.c_str(), 0770), 0);
      EXPECT_TRUE(GiveTo(state, *host_, &why)) << why;
      EXPECT_EQ(::chmod(state.c_str(), 02770), 0);
    }
    EXPECT_TRUE(EnsureGroupMember(account, host_->name, &why)) << why;
    return {"--registry", Registry()};
  }

  std::string RunDir() const { return dir_.File("run"); }
  std::string Registry() const { return dir_.File("state") + "/registry.db"; }
  std::string HostLog() const { return ReadText(dir_.File("host.log")); }

  void StartHost() {
    std::vector<std::string> argv = RunAs(
        *host_, UnitPrivileges::kHost,
        {OSTREL_HOST_EXECUTABLE, "--plugin", OSTREL_LOOPBACK_PLUGIN, "--trusted-list",
         OSTREL_TEST_TRUSTED_LIST, "--http", "127.0.0.1:0", "--registry", Registry(),
         "--servicer-socket-dir", RunDir(), "--request-timeout", "20"});
    const std::string program = argv.front();
    argv.erase(argv.begin());
    ASSERT_TRUE(host_process_.Start(program, argv,
                                    {std::string("OSTREL_TRUST_ANCHORS=") + OSTREL_TEST_ANCHORS},
                                    dir_.File("host.log")))
        << HostLog();
  }
  void StopHost() {
    ASSERT_TRUE(host_process_.Signal(SIGTERM));
    const int status = host_process_.WaitForExit(30s);
    EXPECT_TRUE(status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  std::string SocketPath() const {
    const std::string prefix = "servicer socket ";
    for (const std::string& line : host_process_.lines()) {
      if (line.rfind(prefix, 0) == 0) return line.substr(prefix.size());
    }
    return std::string();
  }

  // Waits, for at most kBound, until the host's log holds `text`.
  bool HostLogged(const std::string& text) const {
    for (const auto until = std::chrono::steady_clock::now() + kBound;
         std::chrono::steady_clock::now() < until;) {
      if (HostLog().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(20ms);  // polling a file another process writes
    }
    return false;
  }

  nlohmann::json StatusPage() const {
    httplib::Client client("127.0.0.1", host_process_.port());
    client.set_read_timeout(10s);
    auto status = client.Get("/_ostrel/status");
    return status ? nlohmann::json::parse(status->body, nullptr, false) : nlohmann::json();
  }

  // Reads the child's lines until one equals `wanted`.
  static bool WaitLine(ChildProcess& child, const std::string& wanted) {
    std::string line;
    while (child.ReadLine(&line, kBound)) {
      if (line == wanted) return true;
    }
    return false;
  }

  TempDir dir_;
  std::optional<DeployedAccount> host_, servicer_, stranger_;
  HostProcess host_process_;
  mode_t oldUmask_ = static_cast<mode_t>(-1);
};

TEST_F(DeployedAdmissionTest, AServicerUnderItsOwnAccountIsAdmittedAndServesThroughTheGateway) {
  StartHost();
  std::vector<std::string> program = {OSTREL_SAMPLE_SERVICER};
  const auto where = PublishSocketPathTo(*servicer_);
  program.insert(program.end(), where.begin(), where.end());
  ChildProcess servicer(RunAs(*servicer_, UnitPrivileges::kServicer, program));
  ASSERT_TRUE(WaitLine(servicer, "registered sample/echo")) << HostLog();

  httplib::Client client("127.0.0.1", host_process_.port());
  client.set_read_timeout(30s);
  auto echoed = client.Post("/sample/echo", "as deployed", "text/plain");
  ASSERT_TRUE(echoed) << HostLog();
  EXPECT_EQ(echoed->status, 200);
  EXPECT_EQ(echoed->body, "as deployed");

  const nlohmann::json page = StatusPage();
  ASSERT_EQ(page["servicers"]["connected"].size(), 1u) << page.dump();
  const nlohmann::json& connected = page["servicers"]["connected"][0];
  EXPECT_EQ(connected["uid"], static_cast<long long>(servicer_->uid));
  EXPECT_EQ(connected["executable"], OSTREL_SAMPLE_SERVICER);
  EXPECT_EQ(page["servicers"]["refused"], nlohmann::json::array()) << page.dump();

  servicer.Kill(SIGTERM);
  EXPECT_TRUE(servicer.Wait(kBound).exited);
  StopHost();
}

// A process of an account that is not registered. It holds
// CAP_DAC_OVERRIDE so that the socket's access list lets it connect and the
// host's own check of the account is what refuses it.
TEST_F(DeployedAdmissionTest, AServicerOfAnUnregisteredAccountIsRefusedByItsAccount) {
  StartHost();
  std::vector<std::string> argv = RunAs(*stranger_, UnitPrivileges::kServicer,
                                        {OSTREL_SAMPLE_SERVICER, "--socket", SocketPath()});
  for (std::string& arg : argv) {
    if (arg.rfind("--inh-caps=", 0) == 0 || arg.rfind("--ambient-caps=", 0) == 0 ||
        arg.rfind("--bounding-set=", 0) == 0)
      arg += ",+dac_override";
  }
  ChildProcess stranger(argv);
  const std::string reason = "Process connected to the Pipe runs as uid " +
                             std::to_string(stranger_->uid) +
                             ", which is neither the host account nor a registered servicer "
                             "account.";
  ASSERT_TRUE(HostLogged(reason)) << HostLog();
  const nlohmann::json page = StatusPage();
  EXPECT_EQ(page["servicers"]["connected"], nlohmann::json::array()) << page.dump();
  ASSERT_GE(page["servicers"]["refused"].size(), 1u) << page.dump();
  EXPECT_EQ(page["servicers"]["refused"][0]["reason"], reason);
  stranger.Kill(SIGTERM);
  stranger.Wait(kBound);
  StopHost();
}

}  // namespace
}  // namespace ostrel_test
