#include <sys/stat.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <signal.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <regex>

#include "ChildProcess.h"
#include "DispatcherClient.h"
#include "ListenerTestSupport.h"
#include "ReferenceDispatcher.h"
#include "ServicerListener.h"
#include "StoreText.h"
#include "TrustedCertManager.h"
#include "TrustedCertificates.h"
#include "UnixCSSecurityEnforcer.h"

namespace listener_test {
namespace {

using Corvane::Ostrel::CapabilityServicerManager;
using Corvane::Ostrel::ConnectedServicer;
using Corvane::Ostrel::IServicerConnectionStatus;
using Corvane::Ostrel::ServicerListenerSettings;
using Corvane::Ostrel::Common::DevKeyReader;
using Corvane::Ostrel::Host::ClientResponse;
using Corvane::Ostrel::Host::DispatcherClient;
using Corvane::Ostrel::Host::ReferenceDispatcher;
using Corvane::Ostrel::Host::WaitOutcome;
using Corvane::Ostrel::PGM::TrustedCertManager;
using ostrel_test::ChildProcess;
using namespace std::chrono_literals;
namespace PLATFORM = Corvane::Ostrel::PLATFORM;

constexpr char kSource[] = "OutOfProc\\UnixCSM";
constexpr char kEnforcer[] = "OutOfProc\\UnixCSSecurityEnforcer";
constexpr auto kBound = 20s;

std::string Published() {
  std::wstring name;
  if (DevKeyReader::GetOutOfProcNamedPipeName(&name) != DevKeyReader::kStatusDone) return "";
  return Corvane::Ostrel::Common::NarrowBytes(name);
}

// A peer process; its first line tells its pid.
struct Peer {
  explicit Peer(std::vector<std::string> argv) : process(argv) {
    std::string line;
    if (process.ReadLine(&line, kBound) && line.rfind("pid ", 0) == 0) pid = std::stoi(line.substr(4));
  }
  // Reads lines until one equals `expected`.
  bool WaitLine(const std::string& expected) {
    std::string line;
    while (process.ReadLine(&line, kBound)) {
      if (line == expected) return true;
    }
    return false;
  }
  ChildProcess process;
  pid_t pid = -1;
};

class ListenerTest : public StoreFixture {
 protected:
  void SetUp() override {
    StoreFixture::SetUp();
    trust_ = std::make_unique<TrustedCertManager>(
        nullptr, ReadFile(std::string(OSTREL_TEST_PKI_DIR) + "/trusted-list.json"));
    context_ = std::make_shared<zmq::context_t>();
    dispatcher_ = std::make_unique<ReferenceDispatcher>(context_);
    settings_.runtimeDirectory = dir_.File("run");
    settings_.loginDefsPath = loginDefs();
    settings_.shellsPath = shells();
  }
  void TearDown() override {
    if (manager_) manager_->Finalize();
    manager_.reset();
    dispatcher_.reset();
    context_.reset();
    trust_.reset();
    StoreFixture::TearDown();
  }

  // Makes and initializes the listener; returns Initialize's result.
  int Start() {
    manager_ = PLATFORM::MakeCapabilityServicerManager(settings_);
    return manager_->Initialize(context_);
  }
  IServicerConnectionStatus& Status() { return dynamic_cast<IServicerConnectionStatus&>(*manager_); }
  std::string SocketPath() { return Status().SocketPath(); }
  std::vector<std::string> Program(const char* program, std::vector<std::string> args = {}) {
    args.insert(args.begin(), {program, "--socket", SocketPath()});
    return args;
  }
  bool HasRegistration(const std::string& name) const {
    for (const auto& r : dispatcher_->Registrations()) {
      if (r.name == name) return true;
    }
    return false;
  }

  std::unique_ptr<TrustedCertManager> trust_;
  std::shared_ptr<zmq::context_t> context_;
  std::unique_ptr<ReferenceDispatcher> dispatcher_;
  ServicerListenerSettings settings_;
  std::unique_ptr<CapabilityServicerManager> manager_;
};

TEST_F(ListenerTest, PublishesAnOwnerOnlySocketAndTakesItAwayAtFinalize) {
  ASSERT_EQ(Start(), 0);
  const std::string path = SocketPath();

  EXPECT_TRUE(std::regex_match(path, std::regex(settings_.runtimeDirectory +
                                                "/\\{[0-9A-F]{8}-([0-9A-F]{4}-){3}[0-9A-F]{12}\\}")))
      << path;
  EXPECT_EQ(Published(), path);
  struct stat info {};
  ASSERT_EQ(::stat(settings_.runtimeDirectory.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0711u);
  ASSERT_EQ(::lstat(path.c_str(), &info), 0);
  EXPECT_TRUE(S_ISSOCK(info.st_mode));
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  EXPECT_EQ(info.st_uid, ::geteuid());
  EXPECT_TRUE(log_.Contains(google::GLOG_INFO, kSource, "Established CS Pipe: " + path));
  EXPECT_TRUE(log_.Contains(google::GLOG_INFO, kSource, "Published pipe name: " + path + " into registry"));
  EXPECT_TRUE(log_.WaitFor(google::GLOG_INFO, kSource,
                           "Wait for either a pipe connection or for an exit request"));
  EXPECT_EQ(manager_->Initialize(context_), -1) << "a second Initialize";

  manager_->Finalize();

  const auto lines = log_.LinesFrom(kSource);
  auto at = [&](const std::string& text) {
    for (size_t i = 0; i < lines.size(); ++i) {
      if (lines[i].text == text) return static_cast<long>(i);
    }
    return -1L;
  };
  const long exitLine = at("Exit request: UnixCSM::CsConnectionRequestHandler thread told to shutdown");
  ASSERT_GE(exitLine, 0);
  EXPECT_GT(at("UnixCSM::CsConnectionRequestHandler exiting"), exitLine);
  EXPECT_NE(::lstat(path.c_str(), &info), 0) << "socket file left behind";
  EXPECT_EQ(Published(), "");
}

TEST_F(ListenerTest, JoinsTheTrustedListThatExistsWithoutAWarning) {
  constexpr char kTrust[] = "common\\TrustedCertificates";
  const std::string list = ReadFile(std::string(OSTREL_TEST_PKI_DIR) + "/trusted-list.json");
  ASSERT_EQ(Start(), 0);
  EXPECT_EQ(log_.Texts(kTrust, google::GLOG_WARNING), std::vector<std::string>{});
  // The listener's reference keeps the list alive after the first holder's.
  trust_.reset();
  ASSERT_NE(Corvane::Ostrel::Common::GetTrustedCertificatesSingleton(), nullptr);
  EXPECT_EQ(Corvane::Ostrel::Common::CurrentTrustedCertificatesJson(), list);
  // A holder that brings a list of its own is still told it is not used.
  TrustedCertManager other(nullptr, R"({"trustedCerts":[],"trustedRoot":[]})");
  EXPECT_EQ(log_.Texts(kTrust, google::GLOG_WARNING),
            std::vector<std::string>{"The trusted certificate list exists already; the list given "
                                     "by this holder is not used."});
  EXPECT_EQ(Corvane::Ostrel::Common::CurrentTrustedCertificatesJson(), list);
}

TEST_F(ListenerTest, ASecondListenerLeavesWhateverHoldsThePathAlone) {
  settings_.socketName = "servicers";
  ASSERT_EQ(::mkdir(settings_.runtimeDirectory.c_str(), 0711), 0);
  const std::string path = settings_.runtimeDirectory + "/servicers";
  struct Case {
    const char* what;
    std::function<void()> make;
  } cases[] = {
      {"a live listener", [&] {
         auto first = PLATFORM::MakeCapabilityServicerManager(settings_);
         ASSERT_EQ(first->Initialize(context_), 0);
         // Keep it serving while the second one tries.
         manager_ = std::move(first);
       }},
      {"a plain file", [&] { WriteFile(path, "not a socket"); }},
      {"a dangling link", [&] { ASSERT_EQ(::symlink("/nonexistent/target", path.c_str()), 0); }},
  };
  for (const Case& c : cases) {
    c.make();
    ASSERT_EQ(DevKeyReader::SetOutOfProcNamedPipeName(L"/published/by/the/first"), 1);
    struct stat before {};
    ASSERT_EQ(::lstat(path.c_str(), &before), 0);
    log_.Clear();

    auto second = PLATFORM::MakeCapabilityServicerManager(settings_);
    EXPECT_EQ(second->Initialize(context_), -1) << c.what;
    second.reset();

    EXPECT_EQ(log_.Texts(kSource, google::GLOG_ERROR),
              (std::vector<std::string>{std::to_string(EADDRINUSE), "First Cs pipe is not valid"}))
        << c.what;
    struct stat after {};
    ASSERT_EQ(::lstat(path.c_str(), &after), 0) << c.what << " was removed";
    EXPECT_EQ(after.st_ino, before.st_ino) << c.what;
    EXPECT_EQ(Published(), "/published/by/the/first") << c.what;
    if (manager_) {
      manager_->Finalize();
      manager_.reset();
    }
    ::unlink(path.c_str());
  }
}

TEST_F(ListenerTest, ASignedServicerIsServedAndOthersAreRefusedWithTheirReasons) {
  ASSERT_EQ(Start(), 0);
  Peer servicer(Program(OSTREL_TEST_SERVICER_SIGNED, {"--capability", "oop/echo"}));
  ASSERT_TRUE(servicer.WaitLine("registered oop/echo"));

  DispatcherClient client(context_, "listener-test");
  ClientResponse response;
  ASSERT_EQ(client.Request(1, "oop/echo", 1, "/path", "", "hello", kBound, &response),
            WaitOutcome::kReceived);
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.body, "oop /path hello");
  const auto connected = Status().ConnectedServicers();
  ASSERT_EQ(connected.size(), 1u);
  EXPECT_EQ(connected[0].pid, servicer.pid);
  EXPECT_EQ(connected[0].uid, static_cast<std::int64_t>(::geteuid()));
  EXPECT_EQ(connected[0].executable, OSTREL_TEST_SERVICER_SIGNED);
  EXPECT_EQ(connected[0].capabilities, (std::vector<std::string>{"oop/echo"}));

  for (const char* program : {OSTREL_TEST_SERVICER_UNSIGNED, OSTREL_TEST_SERVICER_UNPINNED,
                              OSTREL_TEST_SERVICER_UNSIGNED}) {
    Peer refused(Program(program, {"--capability", "oop/evil"}));
    const auto result = refused.process.Wait(kBound);  // the listener closes it
    EXPECT_TRUE(result.exited && result.exit_code == 0) << program << result.err;
  }
  EXPECT_FALSE(HasRegistration("oop/evil"));
  const auto refusals = Status().RefusedServicers();
  ASSERT_EQ(refusals.size(), 2u);
  EXPECT_EQ(refusals[0].reason, "File certificate is not signed by a trusted root.");
  EXPECT_EQ(refusals[0].count, 2u);
  EXPECT_EQ(refusals[1].reason, "File certificate is not trusted.");
  EXPECT_EQ(refusals[1].count, 1u);
  EXPECT_EQ(Status().ConnectedServicers().size(), 1u) << "the served one stays";
}

TEST_F(ListenerTest, OnlyRegisteredServiceAccountsGetThrough) {
  // daemon (uid 1) is registered; bin (uid 2) is a service account too but
  // not registered; the servicer's folder must be reachable for them.
  ASSERT_EQ(DevKeyReader::AddPluginSid(L"daemon"), 1);
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0711), 0);
  ASSERT_EQ(Start(), 0);

  // The kernel lets daemon in through its ACL entry, and the listener
  // serves it.
  Peer daemon(Program(OSTREL_TEST_SERVICER_SIGNED, {"--as-uid", "1", "--plain", "--capability", "oop/daemon"}));
  EXPECT_TRUE(daemon.WaitLine("registered oop/daemon"));
  // The kernel refuses bin at connect.
  Peer plain(Program(OSTREL_TEST_SERVICER_SIGNED, {"--as-uid", "2", "--plain"}));
  const auto refusedByKernel = plain.process.Wait(kBound);
  EXPECT_TRUE(refusedByKernel.exited && refusedByKernel.exit_code == 3);
  EXPECT_NE(refusedByKernel.err.find("Permission denied"), std::string::npos) << refusedByKernel.err;
  // bin with the right to pass file permissions reaches the socket; the
  // listener still refuses it by its account.
  Peer bin(Program(OSTREL_TEST_SERVICER_SIGNED, {"--as-uid", "2", "--capability", "oop/bin"}));
  const auto refused = bin.process.Wait(kBound);
  EXPECT_TRUE(refused.exited && refused.exit_code == 0) << refused.err;
  EXPECT_TRUE(log_.Contains(google::GLOG_ERROR, kEnforcer,
                            "Process connected to the Pipe runs as uid 2, which is neither the host "
                            "account nor a registered servicer account."));
  EXPECT_FALSE(HasRegistration("oop/bin"));
  ASSERT_EQ(Status().ConnectedServicers().size(), 1u);
  EXPECT_EQ(Status().ConnectedServicers()[0].uid, 1);
}

// What an admitted account may register is its grant: the listener hands
// the peer's account to its agent, which refuses the rest.
TEST_F(ListenerTest, AServicerAccountRegistersOnlyTheNamesGrantedToIt) {
  ASSERT_EQ(DevKeyReader::AddPluginSid(L"daemon"), 1);
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0711), 0);
  ASSERT_EQ(Start(), 0);
  Peer daemon(Program(OSTREL_TEST_SERVICER_SIGNED, {"--as-uid", "1", "--plain", "--capability",
                                                    "zzz/daemon", "--capability", "oop/daemon"}));
  ASSERT_TRUE(daemon.WaitLine("registered oop/daemon"));
  EXPECT_FALSE(HasRegistration("zzz/daemon"));
  EXPECT_TRUE(log_.AnyTextContains(
      " (account daemon): 1 frame(s) refused since the last line: a name not granted to the "
      "servicer's account; latest: the name zzz/daemon is not granted to account daemon; grant "
      "it with: ostrel-registry servicers add daemon --names 'zzz/daemon'"));
}

TEST_F(ListenerTest, AtTheConnectionLimitNewPeersWaitUntilAConnectionCloses) {
  ASSERT_EQ(Start(), 0);
  Peer hundred(Program(OSTREL_TEST_SERVICER_SIGNED, {"--connections", "100"}));
  ASSERT_TRUE(hundred.WaitLine("connected 100"));
  ASSERT_TRUE(manager_->WaitForAgentCount(100, 60s));
  ASSERT_TRUE(log_.WaitFor(google::GLOG_ERROR, kSource, "Unable to establish pipe for CS connections"));

  // The 101st connects (it waits in the backlog) but is not taken.
  Peer waiting(Program(OSTREL_TEST_SERVICER_SIGNED, {"--capability", "oop/late"}));
  ASSERT_TRUE(waiting.WaitLine("running"));
  EXPECT_EQ(manager_->AgentCount(), 100u);
  EXPECT_FALSE(HasRegistration("oop/late"));

  hundred.process.Kill(SIGKILL);
  EXPECT_TRUE(waiting.WaitLine("registered oop/late")) << "the listener did not resume";
  EXPECT_TRUE(manager_->WaitForAgentCount(1, kBound));
  EXPECT_TRUE(log_.Contains(google::GLOG_INFO, kSource,
                            "A CS connection closed; accepting CS connections again"));
  EXPECT_EQ(log_.Texts(kSource, google::GLOG_ERROR),
            (std::vector<std::string>{std::to_string(EBUSY), "Unable to establish pipe for CS connections"}))
      << "the limit is reported once";
}

TEST_F(ListenerTest, APeerThatRunsAnotherProgramAfterConnectingIsCheckedAsThatProgram) {
  // One connection at a time, so the second peer waits in the backlog while
  // it replaces its program.
  settings_.maxConnections = 1;
  ASSERT_EQ(Start(), 0);
  Peer first(Program(OSTREL_TEST_SERVICER_SIGNED, {"--capability", "oop/first"}));
  ASSERT_TRUE(first.WaitLine("registered oop/first"));
  Peer switching(Program(OSTREL_TEST_SERVICER_SIGNED,
                         {"--exec", OSTREL_TEST_SERVICER_UNSIGNED, "--capability", "oop/switched"}));
  ASSERT_TRUE(switching.WaitLine("running")) << "the unsigned program did not start";

  first.process.Kill(SIGKILL);
  const auto result = switching.process.Wait(kBound);
  EXPECT_TRUE(result.exited && result.exit_code == 0) << result.err;
  EXPECT_TRUE(log_.Contains(google::GLOG_ERROR, kEnforcer,
                            "File certificate is not signed by a trusted root."));
  EXPECT_FALSE(HasRegistration("oop/switched"));
}

TEST_F(ListenerTest, AServicerKilledMidRequestIsAnsweredForAndLosesItsCapabilities) {
  ASSERT_EQ(Start(), 0);
  Peer servicer(Program(OSTREL_TEST_SERVICER_SIGNED, {"--hang", "--capability", "oop/slow"}));
  ASSERT_TRUE(servicer.WaitLine("registered oop/slow"));
  DispatcherClient client(context_, "listener-test");
  const uint32_t id = 1;
  client.SendRequest(id, "oop/slow", 1, "/", "", "");
  ASSERT_TRUE(servicer.WaitLine("request"));

  servicer.process.Kill(SIGKILL);

  ClientResponse response;
  ASSERT_EQ(client.WaitResponse(id, DispatcherClient::Clock::now() + kBound, &response),
            WaitOutcome::kReceived);
  EXPECT_EQ(response.status, 503);
  EXPECT_EQ(response.source, "oop/slow");
  EXPECT_NE(response.body.find("unavailable"), std::string::npos) << response.body;
  ASSERT_TRUE(manager_->WaitForAgentCount(0, kBound));
  EXPECT_FALSE(HasRegistration("oop/slow"));
  EXPECT_TRUE(Status().ConnectedServicers().empty());
  ASSERT_EQ(client.Request(2, "oop/slow", 1, "/", "", "", kBound, &response), WaitOutcome::kReceived);
  EXPECT_EQ(response.status, 404);
}

}  // namespace
}  // namespace listener_test
