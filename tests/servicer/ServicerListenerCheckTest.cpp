// The servicer library refuses a listener that is not the host's account,
// before a single frame goes either way: a fake host runs in a forked child
// under a system account of its own and listens on a socket named by a
// published path file the host's account owns (a member of the store's group
// who managed to publish its own socket). The child counts what reaches it.
// The host's own account, listening the same way, is talked to.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>

#include <ostrel/CmfMessages.h>
#include <ostrel/DevKeyReader.h>
#include <ostrel/Servicer.h>
#include "tests/support/DeployedAccounts.h"
#include "tests/support/FramedSocket.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TempDir.h"

namespace ostrel_test {
namespace {

namespace Cmf = Corvane::Ostrel::Cmf;
namespace Sdk = Corvane::Ostrel::Servicer;
using Corvane::Ostrel::Common::DevKeyReader;
using namespace std::chrono_literals;

constexpr char kSource[] = "servicer\\Servicer";

// What the fake host saw once told to stop.
struct Seen {
  int connections = 0;
  long bytesReceived = 0;
};

// The fake host, in a forked child of a threaded process: system calls
// only. Listens at `address` as `account`, reports 'L' on `report`, then
// takes every connection (sending the version frame a host sends first and
// counting what comes back until the peer closes) until `control` closes,
// and reports what it saw.
[[noreturn]] void FakeHost(const DeployedAccount& account, const sockaddr_un& address,
                           const Bytes& versionFrame, int control, int report) {
  if (::setgroups(0, nullptr) != 0 || ::setresgid(account.gid, account.gid, account.gid) != 0 ||
      ::setresuid(account.uid, account.uid, account.uid) != 0) {
    ::_exit(2);
  }
  const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
  if (listener < 0 ||
      ::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener, 4) != 0) {
    ::_exit(3);
  }
  if (::write(report, "L", 1) != 1) ::_exit(4);
  Seen seen;
  for (;;) {
    pollfd items[2] = {{listener, POLLIN, 0}, {control, POLLIN, 0}};
    if (::poll(items, 2, 30000) <= 0) ::_exit(5);
    if ((items[0].revents & POLLIN) == 0) break;  // only the control pipe: told to stop
    const int connection = ::accept(listener, nullptr, nullptr);
    if (connection < 0) ::_exit(6);
    ++seen.connections;
    (void)::send(connection, versionFrame.data(), versionFrame.size(), MSG_NOSIGNAL);
    char buffer[256];
    for (ssize_t got; (got = ::read(connection, buffer, sizeof buffer)) > 0;) {
      seen.bytesReceived += got;
    }
    ::close(connection);
  }
  ::_exit(::write(report, &seen, sizeof seen) == sizeof seen ? 0 : 7);
}

// Reads exactly `size` bytes from `fd` within 10 s.
bool ReadWithin(int fd, void* data, size_t size) {
  auto* at = static_cast<char*>(data);
  while (size > 0) {
    pollfd item{fd, POLLIN, 0};
    if (::poll(&item, 1, 10000) <= 0) return false;
    const ssize_t got = ::read(fd, at, size);
    if (got <= 0) return false;
    at += got;
    size -= static_cast<size_t>(got);
  }
  return true;
}

// Who listens, and who owns the socket file and the published file.
enum class Listener {
  kIntruderWithItsOwnSocket,   // the intruder's socket file, the host's published file
  kIntruderInTheStore,         // no published file; the intruder's path in a store it replaced
  kIntruderBehindHostsSocket,  // the socket file given to the host afterwards
  kHostAccount,                // the host's own account throughout (it must be let in)
};

struct ListenerCase {
  const char* name;
  Listener listener;
};

void PrintTo(const ListenerCase& c, std::ostream* os) { *os << c.name; }

class ServicerListenerCheckTest : public ::testing::TestWithParam<ListenerCase> {
 protected:
  ~ServicerListenerCheckTest() override { DevKeyReader::SetDatabasePath(""); }
  LogCapture log_;
  TempDir dir_;
};

TEST_P(ServicerListenerCheckTest, OnlyTheHostAccountsListenerIsSentAFrame) {
  const Listener listener = GetParam().listener;
  if (::geteuid() != 0) GTEST_SKIP() << "a listener under another account needs root";
  std::string why;
  const auto account = EnsureSystemAccount(
      listener == Listener::kHostAccount ? "ostrel-test-host" : "ostrel-test-intruder", &why);
  if (!account) GTEST_SKIP() << why;

  const std::string socketDir = dir_.File("listener");
  ASSERT_EQ(::mkdir(socketDir.c_str(), 0700), 0);
  ASSERT_TRUE(GiveTo(socketDir, *account, &why)) << why;
  ASSERT_TRUE(OpenPathForOthers(socketDir, &why)) << why;
  const std::string socketPath = socketDir + "/host.sock";
  // The published file as a real host writes it: owner, mode and content.
  // Its owner is the host: root for an intruder, else the host's account.
  const std::string runtimeDir = dir_.File("run");
  ASSERT_EQ(::mkdir(runtimeDir.c_str(), 0711), 0);
  const std::string published = runtimeDir + "/servicer-socket.path";
  if (listener == Listener::kIntruderInTheStore) {
    // A member of the store's group replaced the store (its folder stays
    // the host's, root here) and published its own socket there.
    DevKeyReader::SetDatabasePath(dir_.File("registry.db"));
    ASSERT_EQ(
        DevKeyReader::SetOutOfProcNamedPipeName(std::wstring(socketPath.begin(), socketPath.end())),
        DevKeyReader::kStatusDone);
  } else {
    std::ofstream(published) << socketPath << "\n";
  }
  if (listener == Listener::kHostAccount) {
    ASSERT_TRUE(GiveTo(published, *account, &why)) << why;
  }

  sockaddr_un address{};
  ASSERT_TRUE(UnixAddress(socketPath, &address));
  Bytes versionFrame = ToBytes(Cmf::MakeCmfVersion());
  const auto length = static_cast<uint32_t>(versionFrame.size());
  versionFrame.insert(versionFrame.begin(),
                      {static_cast<uint8_t>(length), static_cast<uint8_t>(length >> 8),
                       static_cast<uint8_t>(length >> 16), static_cast<uint8_t>(length >> 24)});
  int control[2];
  int report[2];
  ASSERT_EQ(::pipe2(control, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(control[1]);
    ::close(report[0]);
    FakeHost(*account, address, versionFrame, control[0], report[1]);
  }
  ::close(control[0]);
  ::close(report[1]);
  char ready = 0;
  ASSERT_TRUE(ReadWithin(report[0], &ready, 1));
  ASSERT_EQ(ready, 'L');
  if (listener == Listener::kIntruderBehindHostsSocket) {
    ASSERT_EQ(::lchown(socketPath.c_str(), 0, 0), 0);
  }

  {
    Sdk::Options options;
    options.runtimeDirectory = runtimeDir;
    if (listener == Listener::kIntruderInTheStore) options.registryPath = dir_.File("registry.db");
    if (listener == Listener::kHostAccount) options.hostAccount = account->name;
    // One attempt within the test: the pause before the next is long.
    options.initialBackoff = 60s;
    options.maxBackoff = 60s;
    Sdk::Servicer servicer(options);
    ASSERT_TRUE(
        servicer.AddCapability("t/echo", [](const Sdk::Request&, const Sdk::Responder&) {}));
    ASSERT_TRUE(servicer.Start());
    const std::string uid = std::to_string(account->uid);
    switch (listener) {
      case Listener::kIntruderWithItsOwnSocket:
      case Listener::kIntruderInTheStore:
        EXPECT_TRUE(log_.WaitFor(google::GLOG_ERROR, kSource,
                                 "Refusing to talk to the host (the socket " + socketPath +
                                     " is owned by uid " + uid +
                                     ", not by the host's uid 0); trying again, at most every "
                                     "60000 ms"));
        break;
      case Listener::kIntruderBehindHostsSocket:
        EXPECT_TRUE(log_.WaitFor(google::GLOG_ERROR, kSource,
                                 "Refusing to talk to the host (the process listening at " +
                                     socketPath + " (pid " + std::to_string(child) +
                                     ") runs as uid " + uid +
                                     ", not as the host's uid 0); trying again, at most every "
                                     "60000 ms"));
        break;
      case Listener::kHostAccount:
        EXPECT_TRUE(log_.WaitFor(
            google::GLOG_INFO, kSource,
            "Connected to the host at " + socketPath + "; registering 1 capabilities"));
        break;
    }
  }                     // the servicer stops: the fake host sees the end of a connection it got
  ::close(control[1]);  // the fake host reports and ends
  Seen seen;
  EXPECT_TRUE(ReadWithin(report[0], &seen, sizeof seen));
  ::close(report[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  switch (listener) {
    case Listener::kIntruderWithItsOwnSocket:  // never even connected
    case Listener::kIntruderInTheStore:
      EXPECT_EQ(seen.connections, 0);
      EXPECT_EQ(seen.bytesReceived, 0);
      break;
    case Listener::kIntruderBehindHostsSocket:  // connected, then closed unused
      EXPECT_EQ(seen.connections, 1);
      EXPECT_EQ(seen.bytesReceived, 0);
      break;
    case Listener::kHostAccount:  // at least the servicer's own version frame
      EXPECT_EQ(seen.connections, 1);
      EXPECT_GE(seen.bytesReceived, static_cast<long>(versionFrame.size()));
      break;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Listeners, ServicerListenerCheckTest,
    ::testing::Values(ListenerCase{"IntruderWithItsOwnSocket", Listener::kIntruderWithItsOwnSocket},
                      ListenerCase{"IntruderInTheStore", Listener::kIntruderInTheStore},
                      ListenerCase{"IntruderBehindTheHostsSocketFile",
                                   Listener::kIntruderBehindHostsSocket},
                      ListenerCase{"TheHostAccount", Listener::kHostAccount}),
    [](const ::testing::TestParamInfo<ListenerCase>& info) { return info.param.name; });

}  // namespace
}  // namespace ostrel_test
