// The Windows listener over a real pipe: the published name, the exit, the
// clients refused by session and by signature, the served client (a signed
// copy of this executable, run as a child), the connection limit with its
// pause and resumption, and the disconnect of a served client.
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <zmq.hpp>

#include <ostrel/CmfFrame.h>
#include <ostrel/CmfMessages.h>
#include <ostrel/DevKeyReader.h>
#include <ostrel/EndpointNames.h>
#include <ostrel/FileText.h>
#include <ostrel/ServicerListener.h>
#include <ostrel/StoreText.h>
#include <ostrel/TrustedCertManager.h>
#include "pluginmanager/OutOfProc/win32/SuitableDacl.h"
#include "pluginmanager/OutOfProc/win32/Win32CSSecurityEnforcer.h"
#include "tests/common/ChildProcess.h"
#include "tests/listener/win32/PipePair.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TempDir.h"

namespace {

using Corvane::Ostrel::CapabilityServicerManager;
using Corvane::Ostrel::IServicerConnectionStatus;
using Corvane::Ostrel::ServicerListenerSettings;
using Corvane::Ostrel::Common::DevKeyReader;
using Corvane::Ostrel::PGM::TrustedCertManager;
using Corvane::Ostrel::PGM::Win32CSSecurityEnforcer;
using ostrel_test::ChildProcess;
using ostrel_test::ScopedHandle;
using namespace std::chrono_literals;
namespace PLATFORM = Corvane::Ostrel::PLATFORM;

constexpr char kSource[] = "OutOfProc\\Win32CSM";
constexpr char kEnforcer[] = "OutOfProc\\Win32CSSecurityEnforcer";
constexpr auto kBound = 20s;

std::string Published() {
  std::wstring name;
  if (DevKeyReader::GetOutOfProcNamedPipeName(&name) != DevKeyReader::kStatusDone) return "";
  return Corvane::Ostrel::Common::NarrowBytes(name);
}

std::wstring Wide(const std::string& text) { return std::wstring(text.begin(), text.end()); }

// Opens the pipe as a client, waiting (bounded) while every instance is busy.
ScopedHandle OpenClient(const std::string& name, std::chrono::milliseconds bound = kBound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  for (;;) {
    ScopedHandle pipe(::CreateFileW(Wide(name).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                    OPEN_EXISTING, 0, nullptr));
    if (pipe) return pipe;
    const DWORD error = ::GetLastError();
    if (std::chrono::steady_clock::now() >= deadline) return ScopedHandle();
    if (error == ERROR_PIPE_BUSY) {
      (void)::WaitNamedPipeW(Wide(name).c_str(), 200);
    } else {
      std::this_thread::sleep_for(50ms);
    }
  }
}

// A client: opens `count` connections to the pipe, reads the agent's first
// frame on each and says so, then holds them until the listener ends them.
OSTREL_TEST_CHILD(pipe_client) {
  if (argc < 2) return 2;
  const std::string name = argv[0];
  const int count = std::atoi(argv[1]);
  std::vector<ScopedHandle> pipes;
  for (int i = 0; i < count; ++i) {
    ScopedHandle pipe = OpenClient(name, 60s);
    if (!pipe) {
      std::printf("connect failed %lu\n", ::GetLastError());
      std::fflush(stdout);
      return 3;
    }
    ostrel_test::Bytes frame;
    if (!ostrel_test::ReadFrameFrom(pipe.Get(), &frame)) {
      std::printf("ended %d\n", i + 1);
      std::fflush(stdout);
      return 0;
    }
    std::printf("served %d type %d\n", i + 1, frame.empty() ? -1 : static_cast<int>(frame[0]));
    std::fflush(stdout);
    pipes.push_back(std::move(pipe));
  }
  for (ScopedHandle& pipe : pipes) {
    ostrel_test::Bytes rest;
    while (ostrel_test::ReadExactly(pipe.Get(), 1, &rest)) {
    }
  }
  std::printf("ended\n");
  std::fflush(stdout);
  return 0;
}

// A client that opens the pipe and leaves at once.
OSTREL_TEST_CHILD(pipe_client_leaving) {
  if (argc < 1) return 2;
  return OpenClient(argv[0], 60s) ? 0 : 3;
}

// Answers the agents' registrations as the dispatcher's registration
// endpoint does (the reference dispatcher is no part of this build): binds
// the agent's socket address and replies "registered".
class Registrar {
 public:
  explicit Registrar(std::shared_ptr<zmq::context_t> context) : context_(std::move(context)) {
    socket_.set(zmq::sockopt::linger, 0);
    socket_.bind(Corvane::Ostrel::InprocAddress(Corvane::Ostrel::kDispatcherRegisterEndpoint));
    thread_ = std::thread([this] { Run(); });
  }
  ~Registrar() {
    stop_ = true;
    thread_.join();
  }

 private:
  void Run() {
    namespace Cmf = Corvane::Ostrel::Cmf;
    while (!stop_) {
      zmq::pollitem_t item{socket_.handle(), 0, ZMQ_POLLIN, 0};
      zmq::poll(&item, 1, std::chrono::milliseconds(20));
      if (!(item.revents & ZMQ_POLLIN)) continue;
      zmq::message_t request;
      (void)socket_.recv(request, zmq::recv_flags::none);
      const auto* bytes = static_cast<const uint8_t*>(request.data());
      const bool reg = Cmf::ReadRegistrationRegister(bytes, request.size());
      const std::string address = Cmf::ReadRegistrationSocketAddress(bytes, request.size());
      if (reg && pushes_.count(address) == 0) {
        auto push = std::make_unique<zmq::socket_t>(*context_, zmq::socket_type::push);
        push->set(zmq::sockopt::linger, 0);
        push->bind(Corvane::Ostrel::InprocAddress(address));
        pushes_[address] = std::move(push);
      }
      zmq::message_t answer = Cmf::MakeRegistrationReply(
          "dispatcher", Cmf::ReadSource(bytes, request.size()),
          reg ? Cmf::kRegistrationStatusRegistered : Cmf::kRegistrationStatusUnregistered);
      (void)socket_.send(answer, zmq::send_flags::none);
    }
  }

  std::shared_ptr<zmq::context_t> context_;
  zmq::socket_t socket_{*context_, zmq::socket_type::rep};
  std::map<std::string, std::unique_ptr<zmq::socket_t>> pushes_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
};

class ListenerWinTest : public testing::Test {
 protected:
  void SetUp() override {
    DevKeyReader::SetDatabasePath(dir_.File("registry.db"));
    std::string list;
    ASSERT_TRUE(Corvane::Ostrel::Common::ReadWholeFile(TEST_TRUSTED_LIST, &list));
    trust_ = std::make_unique<TrustedCertManager>(list);
    Win32CSSecurityEnforcer::SetSessionQueryForTesting([this](DWORD, DWORD* session) {
      *session = session_;
      return true;
    });
  }
  void TearDown() override {
    if (manager_) manager_->Finalize();
    manager_.reset();
    registrar_.reset();
    Win32CSSecurityEnforcer::SetSessionQueryForTesting({});
    context_->shutdown();
    context_->close();
    trust_.reset();
    DevKeyReader::SetDatabasePath("");
  }

  int Start() {
    manager_ = PLATFORM::MakeCapabilityServicerManager(settings_);
    return manager_->Initialize(context_);
  }
  IServicerConnectionStatus& Status() {
    return *dynamic_cast<IServicerConnectionStatus*>(manager_.get());
  }
  std::unique_ptr<ChildProcess> Client(const std::string& program, int connections) {
    return std::make_unique<ChildProcess>(std::vector<std::string>{
        program, "--ostrel-child=pipe_client", Published(), std::to_string(connections)});
  }
  static bool WaitLine(ChildProcess& child, const std::string& expected) {
    std::string line;
    while (child.ReadLine(&line, kBound)) {
      if (line == expected) return true;
    }
    return false;
  }

  ostrel_test::TempDir dir_;
  ostrel_test::LogCapture log_;
  std::unique_ptr<TrustedCertManager> trust_;
  std::shared_ptr<zmq::context_t> context_ = std::make_shared<zmq::context_t>();
  std::unique_ptr<Registrar> registrar_ = std::make_unique<Registrar>(context_);
  ServicerListenerSettings settings_;
  DWORD session_ = 0;  // what the session seam answers
  std::unique_ptr<CapabilityServicerManager> manager_;
};

TEST_F(ListenerWinTest, PublishesAFreshPipeNameAndTakesItAwayAtFinalize) {
  ASSERT_EQ(Start(), 0);
  const std::string name = Published();
  EXPECT_TRUE(std::regex_match(
      name, std::regex(R"(\\\\\.\\pipe\\\{[0-9A-F]{8}(-[0-9A-F]{4}){3}-[0-9A-F]{12}\})")))
      << name;
  EXPECT_EQ(Status().SocketPath(), name);
  EXPECT_TRUE(log_.Contains(google::GLOG_INFO, kSource, "Established CS Pipe: " + name));
  EXPECT_TRUE(
      log_.Contains(google::GLOG_INFO, kSource, "Published pipe name: " + name + " into registry"));
  ASSERT_TRUE(log_.WaitFor(google::GLOG_INFO, kSource,
                           "Wait for either a pipe connection or for an exit request"));
  EXPECT_TRUE(::WaitNamedPipeW(Wide(name).c_str(), 1)) << "an instance waits for clients";
  // The destructor finalizes: the name is withdrawn, the pipe closed.
  manager_.reset();
  EXPECT_EQ(Published(), "");
  EXPECT_FALSE(::WaitNamedPipeW(Wide(name).c_str(), 1));
}

TEST_F(ListenerWinTest, FinalizeWhileWaitingEndsTheThreadWithItsLines) {
  ASSERT_EQ(Start(), 0);
  EXPECT_EQ(manager_->Initialize(context_), -1) << "initialized already";
  const std::string name = Published();
  ASSERT_TRUE(log_.WaitFor(google::GLOG_INFO, kSource,
                           "Wait for either a pipe connection or for an exit request"));
  manager_->Finalize();
  std::vector<std::string> lines = log_.Texts(kSource, google::GLOG_INFO);
  const std::vector<std::string> tail(lines.end() - 2, lines.end());
  EXPECT_EQ(tail, (std::vector<std::string>{
                      "Exit request: Win32CSM::CsConnectionRequestHandler thread told to shutdown",
                      "Win32CSM::CsConnectionRequestHandler exiting"}));
  EXPECT_EQ(Published(), "");
  EXPECT_FALSE(::WaitNamedPipeW(Wide(name).c_str(), 1)) << "the listening instance is closed";
}

TEST_F(ListenerWinTest, ASecondListenerOnTheStoreIsRefused) {
  ASSERT_EQ(Start(), 0);
  const std::string first = Published();
  auto second = PLATFORM::MakeCapabilityServicerManager(settings_);
  EXPECT_EQ(second->Initialize(context_), -1);
  EXPECT_TRUE(log_.Contains(google::GLOG_ERROR, kSource, "First Cs pipe is not valid"));
  second.reset();
  EXPECT_EQ(Published(), first) << "the failed one leaves the first one's name";
}

// Refused clients (this unsigned executable, in this process): the lines
// of each refusal in order, the client's end of the pipe closed, and the
// listener listening on.
TEST_F(ListenerWinTest, RefusedClientsAreDisconnectedWithTheirLinesAndListeningGoesOn) {
  struct Case {
    DWORD session;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {1,
       {"Process connected to the Pipe returned with an invalid session ID.",
        "Capability is not running as a service."}},
      {0,
       {"File certificate is not signed by a trusted root.",
        "Capability binary was not trusted or found in the whitelist."}},
  };
  ASSERT_EQ(Start(), 0);
  const std::string name = Published();
  for (const Case& item : cases) {
    SCOPED_TRACE(item.session);
    log_.Clear();
    session_ = item.session;
    ScopedHandle client = OpenClient(name);
    ASSERT_TRUE(client.IsValid());
    ostrel_test::Bytes rest;
    EXPECT_FALSE(ostrel_test::ReadExactly(client.Get(), 1, &rest)) << "disconnected";
    ASSERT_TRUE(log_.WaitUntil([](const std::vector<ostrel_test::LogLine>& lines) {
      for (const auto& line : lines) {
        if (line.text == "Wait for either a pipe connection or for an exit request") return true;
      }
      return false;
    }));
    EXPECT_EQ(log_.Texts(kEnforcer, google::GLOG_ERROR), item.lines);
  }
  EXPECT_EQ(manager_->AgentCount(), 0u);
  const auto refusals = Status().RefusedServicers();
  ASSERT_EQ(refusals.size(), 2u);
  EXPECT_EQ(refusals[0].reason, cases[0].lines[0]);
  EXPECT_EQ(refusals[1].reason, cases[1].lines[0]);
  EXPECT_EQ(refusals[1].executable, ostrel_test::SelfExecutable());
}

// Clients that close their end at once, some before the listener has begun
// to wait on the instance they opened: the listener goes on, and the next
// client is served.
TEST_F(ListenerWinTest, ClientsThatLeaveAtOnceLeaveTheListenerServing) {
  session_ = 1;  // refused at the first check: the flood costs little
  ASSERT_EQ(Start(), 0);
  const std::string name = Published();
  std::atomic<int> opened{0};
  std::vector<std::thread> flood;
  for (int t = 0; t < 4; ++t) {
    flood.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        if (OpenClient(name, 5s)) ++opened;  // closed as it goes out of scope
      }
    });
  }
  for (std::thread& thread : flood) thread.join();
  EXPECT_GT(opened.load(), 0);
  EXPECT_FALSE(
      log_.Contains(google::GLOG_ERROR, kSource,
                    "Failed to start waiting for a connection on the CS pipe.  Got error: " +
                        std::to_string(ERROR_NO_DATA)));

  session_ = 0;
  auto served = Client(TEST_CLIENT_TRUSTED, 1);
  EXPECT_TRUE(
      WaitLine(*served, "served 1 type " + std::to_string(static_cast<int>(
                                               Corvane::Ostrel::Cmf::MessageType::CmfVersion))));
}

// A client that is gone by the time it is checked is refused at the
// opening of its process: the session query (on the listener's thread)
// waits for the client to exit first.
TEST_F(ListenerWinTest, AClientThatExitedBeforeItsCheckIsRefused) {
  Win32CSSecurityEnforcer::SetSessionQueryForTesting([](DWORD pid, DWORD* session) {
    ScopedHandle process(::OpenProcess(SYNCHRONIZE, FALSE, pid));
    if (process) (void)::WaitForSingleObject(process.Get(), 20000);
    *session = 0;
    return true;
  });
  ASSERT_EQ(Start(), 0);
  ChildProcess leaving(
      {ostrel_test::SelfExecutable(), "--ostrel-child=pipe_client_leaving", Published()});
  const auto result = leaving.Wait(kBound);
  EXPECT_TRUE(result.exited && result.exit_code == 0) << result.out << result.err;
  ASSERT_TRUE(log_.WaitFor(google::GLOG_ERROR, kEnforcer,
                           "Capability binary was not trusted or found in the whitelist."));
  EXPECT_EQ(
      log_.Texts(kEnforcer, google::GLOG_ERROR),
      (std::vector<std::string>{"Process handle is invalid.",
                                "Capability binary was not trusted or found in the whitelist."}));
  EXPECT_EQ(manager_->AgentCount(), 0u);
}

// Where Wine does not enforce the pipe's DACL, the listener's own account
// check still refuses a client of an account the DACL does not name.
TEST_F(ListenerWinTest, AClientOfAnAccountTheDaclDoesNotNameIsRefused) {
  settings_.platform.hostServiceSid = "S-1-5-19";  // not this process's account
  ASSERT_EQ(Start(), 0);
  const std::string name = Published();
  ScopedHandle client = OpenClient(name);
  if (!client && !ostrel_test::RunningUnderWine()) {
    // Windows refuses this client at CreateFileW already.
    EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    return;
  }
  ASSERT_TRUE(client.IsValid());
  ostrel_test::Bytes rest;
  EXPECT_FALSE(ostrel_test::ReadExactly(client.Get(), 1, &rest)) << "disconnected";
  const std::string own = Corvane::Ostrel::PGM::CurrentUserSid();
  ASSERT_TRUE(
      log_.WaitFor(google::GLOG_ERROR, kEnforcer, "Capability is not running as a service."));
  EXPECT_EQ(log_.Texts(kEnforcer, google::GLOG_ERROR),
            (std::vector<std::string>{
                "Process connected to the Pipe runs under an account that is not registered: " +
                    own + ".",
                "Capability is not running as a service."}));
  EXPECT_EQ(manager_->AgentCount(), 0u);
}

TEST_F(ListenerWinTest, ASignedClientIsServedAndAnUnpinnedSignerRefused) {
  ASSERT_EQ(Start(), 0);
  auto served = Client(TEST_CLIENT_TRUSTED, 1);
  // The agent's first frame is its CmfVersion.
  ASSERT_TRUE(
      WaitLine(*served, "served 1 type " + std::to_string(static_cast<int>(
                                               Corvane::Ostrel::Cmf::MessageType::CmfVersion))));
  ASSERT_TRUE(manager_->WaitForAgentCount(1, kBound));
  const auto connected = Status().ConnectedServicers();
  ASSERT_EQ(connected.size(), 1u);
  EXPECT_EQ(connected[0].executable.empty(), false);
  EXPECT_TRUE(log_.Contains(google::GLOG_INFO, kEnforcer,
                            "Verification of Library and certificates was successful"));

  auto unpinned = Client(TEST_CLIENT_UNPINNED, 1);
  EXPECT_TRUE(WaitLine(*unpinned, "ended 1"));
  EXPECT_TRUE(log_.Contains(google::GLOG_ERROR, kEnforcer, "File certificate is not trusted."));
  EXPECT_EQ(manager_->AgentCount(), 1u);

  // The served client goes: its agent goes with it.
  served->Kill(ostrel_test::kKillSignal);
  EXPECT_TRUE(manager_->WaitForAgentCount(0, kBound));
  EXPECT_TRUE(Status().ConnectedServicers().empty());
}

TEST_F(ListenerWinTest, AtTheConnectionLimitTheListenerPausesUntilAConnectionCloses) {
  settings_.maxConnections = 2;
  ASSERT_EQ(Start(), 0);
  auto two = Client(TEST_CLIENT_TRUSTED, 2);
  ASSERT_TRUE(WaitLine(
      *two, "served 2 type " +
                std::to_string(static_cast<int>(Corvane::Ostrel::Cmf::MessageType::CmfVersion))));
  ASSERT_TRUE(manager_->WaitForAgentCount(2, kBound));
  ASSERT_TRUE(
      log_.WaitFor(google::GLOG_ERROR, kSource, "Unable to establish pipe for CS connections"));

  // No instance waits: the next client finds the pipe busy and waits.
  auto late = Client(TEST_CLIENT_TRUSTED, 1);
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(manager_->AgentCount(), 2u);

  two->Kill(ostrel_test::kKillSignal);
  ASSERT_TRUE(WaitLine(
      *late, "served 1 type " +
                 std::to_string(static_cast<int>(Corvane::Ostrel::Cmf::MessageType::CmfVersion))))
      << "the listener did not resume";
  EXPECT_TRUE(log_.Contains(google::GLOG_INFO, kSource,
                            "A CS connection closed; accepting CS connections again"));
  ASSERT_TRUE(manager_->WaitForAgentCount(1, kBound));

  // One below the limit, a refused client's instance is still open while
  // the next one is made: listening goes on.
  session_ = 1;
  for (int i = 0; i < 2; ++i) {
    ScopedHandle refused = OpenClient(Published());
    ASSERT_TRUE(refused.IsValid());
    ostrel_test::Bytes rest;
    EXPECT_FALSE(ostrel_test::ReadExactly(refused.Get(), 1, &rest));
  }
  EXPECT_EQ(log_.Count(google::GLOG_ERROR, kSource, "Unable to establish pipe for CS connections"),
            1u)
      << "only the pause said so";
  late.reset();
}

}  // namespace
