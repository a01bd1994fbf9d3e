/*
 * Runs the Unix peer check against real sockets. Each test but the last produces a connected
 * descriptor whose peer is this process, a spawned test servicer or a child already reaped, and
 * hands it to the fixture's Validate. The verdict is then read back from the return value, from
 * the captured error lines and from the enforcer kept in the fixture. The session answer can be
 * replaced through a static setter, so a test installs its answer before validating and TearDown
 * takes it out again. The last test needs no peer and calls the session query directly on made-up
 * folders.
 */
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <memory>

#include <ostrel/GenericScopedHandle.h>
#include <ostrel/TrustedCertificates.h>
#include "pluginmanager/OutOfProc/posix/UnixCSSecurityEnforcer.h"
#include "tests/common/ChildProcess.h"
#include "tests/listener/ListenerTestSupport.h"
#include "tests/support/FramedSocket.h"

namespace listener_test {
namespace {

using Corvane::Ostrel::Common::ScopedDescriptor;
using Corvane::Ostrel::Common::TrustedCertificates;
using Corvane::Ostrel::PGM::UnixCSSecurityEnforcer;
using Session = UnixCSSecurityEnforcer::Session;
using namespace std::chrono_literals;

// Captured lines are filtered by this source, so what other components log does not disturb the
// exact comparisons below.
constexpr char kSource[] = "OutOfProc\\UnixCSSecurityEnforcer";
// Closes the error list when the session, the account or a vanished process decides; kNotTrusted
// closes it when the executable does. The last line thus tells which stage refused.
constexpr char kNotService[] = "Capability is not running as a service.";
constexpr char kNotTrusted[] = "Capability binary was not trusted or found in the whitelist.";

class EnforcerTest : public testing::Test {
 protected:
  void SetUp() override {
    list_ = std::make_unique<TrustedCertificates>(
        nullptr, ReadFile(std::string(OSTREL_TEST_PKI_DIR) + "/trusted-list.json"));
    // A fatal failure in SetUp makes gtest skip the test body, so no test validates against an
    // empty list.
    ASSERT_TRUE(list_->LoadTrustedCertificates());
  }
  // The setting is static and would outlive the test. One replacement also captures locals by
  // reference, which are gone once its test body returns.
  void TearDown() override { UnixCSSecurityEnforcer::SetSessionQueryForTesting({}); }

  // Validates the process at the other end of `fd` (every uid permitted
  // unless `permitted` says otherwise).
  bool Validate(
      int fd, std::function<bool(uid_t)> permitted = [](uid_t) { return true; }) {
    // The enforcer stays in the fixture so that a test can question it after the verdict; the next
    // call replaces it. The descriptor remains the caller's to close.
    enforcer_ = std::make_unique<UnixCSSecurityEnforcer>(fd, list_.get(), std::move(permitted));
    return enforcer_->ValidateCS();
  }
  // Tests compare this whole list, so an additional or reordered error fails them as surely as a
  // missing one.
  std::vector<std::string> Errors() const { return log_.Texts(kSource, google::GLOG_ERROR); }

  // A listening socket in the temporary folder.
  ScopedDescriptor Listen() {
    // A connect to a listening Unix socket completes before anyone accepts it, so a peer may
    // connect, and even exit, before Accept is called.
    ScopedDescriptor fd = ostrel_test::ListenUnix(socketPath(), 8);
    EXPECT_TRUE(fd) << std::strerror(errno);
    return fd;
  }
  std::string socketPath() const { return dir_.File("s"); }

  ScopedDescriptor Accept(int listener) {
    pollfd ready{listener, POLLIN, 0};
    EXPECT_EQ(::poll(&ready, 1, 10000), 1) << "no peer connected";
    // Close-on-exec matters here: a copy inherited by a program started later would keep the
    // connection open after the test closed its own.
    return ScopedDescriptor(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
  }

  ostrel_test::TempDir dir_;
  ostrel_test::LogCapture log_;
  // Declared before enforcer_, which gets a raw pointer to the list: members are destroyed in
  // reverse order, so the list goes last.
  std::unique_ptr<TrustedCertificates> list_;
  std::unique_ptr<UnixCSSecurityEnforcer> enforcer_;
};

// The start of the line that says what was found about a refused peer,
// from the peer's "pid P" line; the peer runs under this test's account.
std::string PeerLine(const std::string& pidLine) {
  // With "pid 4711" and uid 1000 this gives "Peer pid 4711 uid 1000: ". A spawned peer inherits
  // the account, hence geteuid.
  return "Peer " + pidLine + " uid " + std::to_string(::geteuid()) + ": ";
}

// The peer of a socket pair is this process, whose executable (the test
// program) carries no signature.
struct SelfPair {
  SelfPair() { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0); }
  ~SelfPair() {
    ::close(fds[0]);
    ::close(fds[1]);
  }
  // Both descriptors stay owned here until the end of the scope, so the pair must outlive the
  // validation that uses it.
  int fds[2] = {-1, -1};
};

// No test machine can put a peer into a login session, or make the query
// fail, on demand: these cases replace the session query itself.
TEST_F(EnforcerTest, APeerInALoginSessionOrOfUnknownSessionIsRefusedBeforeItsImageIsExamined) {
  struct Case {
    Session session;
    const char* reason;
  } cases[] = {
      {Session::kLogin, "Process connected to the Pipe returned with an invalid session ID."},
      {Session::kUnknown, "Process connected to the Pipe is not running as a service."},
  };
  for (const Case& c : cases) {
    // Without this the second row would also see the errors of the first.
    log_.Clear();
    UnixCSSecurityEnforcer::SetSessionQueryForTesting([&](int) { return c.session; });
    SelfPair pair;
    EXPECT_FALSE(Validate(pair.fds[0]));
    // No line about the executable or kNotTrusted may appear. This program is unsigned, so
    // examining its image would have added them.
    EXPECT_EQ(Errors(), (std::vector<std::string>{c.reason, kNotService}));
    EXPECT_EQ(enforcer_->RefusalReason(), c.reason);
  }
}

TEST_F(EnforcerTest, APeerOfAnAccountNotPermittedIsRefused) {
  // Lets the session stage pass, so that the account stage is the one that decides.
  UnixCSSecurityEnforcer::SetSessionQueryForTesting([](int) { return Session::kNone; });
  SelfPair pair;
  // A marker value: had the callback not been asked, or been given another uid, the comparison
  // with geteuid below would show it.
  uid_t asked = 12345;
  EXPECT_FALSE(Validate(pair.fds[0], [&](uid_t uid) {
    asked = uid;
    return false;
  }));
  EXPECT_EQ(asked, ::geteuid());
  EXPECT_EQ(Errors(),
            (std::vector<std::string>{
                "Process connected to the Pipe runs as uid " + std::to_string(::geteuid()) +
                    ", which is neither the host account nor a registered servicer account.",
                kNotService}));
}

TEST_F(EnforcerTest, SignedPeersPassAndOthersAreRefusedByTheirExecutable) {
  // Spawned peers inherit the session of whoever runs the tests, which may be a login; the fixed
  // answer keeps that from deciding.
  UnixCSSecurityEnforcer::SetSessionQueryForTesting([](int) { return Session::kNone; });
  struct Case {
    const char* program;
    const char* reason;  // nullptr: accepted
  } cases[] = {
      {OSTREL_TEST_SERVICER_SIGNED, nullptr},
      {OSTREL_TEST_SERVICER_UNSIGNED, "File certificate is not signed by a trusted root."},
      {OSTREL_TEST_SERVICER_UNPINNED, "File certificate is not trusted."},
  };
  for (const Case& c : cases) {
    // Clears what the previous row left: its log lines and, next, its socket file, on which a new
    // bind would fail as address in use.
    log_.Clear();
    ::unlink(socketPath().c_str());
    ScopedDescriptor listener = Listen();
    ostrel_test::ChildProcess peer({c.program, "--socket", socketPath()});
    std::string pidLine;
    // The peer prints its own pid first. That line is the independent value the enforcer's
    // findings are compared with.
    ASSERT_TRUE(peer.ReadLine(&pidLine, 10s)) << c.program;
    ScopedDescriptor connection = Accept(listener.Get());
    ASSERT_TRUE(connection);

    const bool accepted = Validate(connection.Get());

    if (c.reason == nullptr) {
      EXPECT_TRUE(accepted) << c.program;
      // The message is evaluated only when the check fails, so front() is not called on an empty
      // list.
      EXPECT_TRUE(Errors().empty()) << Errors().front();
      EXPECT_TRUE(log_.Contains(google::GLOG_INFO, kSource,
                                "Verification of Library and certificates was successful"));
      EXPECT_EQ("pid " + std::to_string(enforcer_->GetPeer().pid), pidLine);
      EXPECT_EQ(enforcer_->GetPeer().uid, ::geteuid());
      EXPECT_EQ(enforcer_->GetPeer().executable, c.program);
      // The identity check outlives the enforcer and fails once the peer
      // has ended.
      const std::function<bool()> stillAdmitted = enforcer_->MakeIdentityCheck();
      ASSERT_TRUE(stillAdmitted);
      // Destroyed before the check is first called, so a check that still leaned on the enforcer
      // would be exposed.
      enforcer_.reset();
      EXPECT_TRUE(stillAdmitted());
      connection.Reset();
      // The peer must have ended before the last call below, which expects the check to turn
      // false.
      const auto result = peer.Wait(10s);
      EXPECT_TRUE(result.exited && result.exit_code == 0) << result.err;
      EXPECT_FALSE(stillAdmitted());
      // This branch has already closed the connection and waited for the peer, so it skips the
      // shared ending below.
      continue;
    } else {
      EXPECT_FALSE(accepted) << c.program;
      // Three lines in order: the reason, what was found about this peer, and the closing line of
      // the executable stage.
      EXPECT_EQ(Errors(), (std::vector<std::string>{
                              c.reason, PeerLine(pidLine) + "its executable is " + c.program + ".",
                              kNotTrusted}))
          << c.program;
      EXPECT_EQ(enforcer_->RefusalReason(), c.reason);
      EXPECT_FALSE(enforcer_->MakeIdentityCheck()) << "nothing admitted, nothing to re-check";
    }
    connection.Reset();  // the peer sees the end and exits
    const auto result = peer.Wait(10s);
    EXPECT_TRUE(result.exited && result.exit_code == 0) << result.err;
  }
}

// No session answer is installed here: the real query has to meet a process that no longer exists.
TEST_F(EnforcerTest, APeerThatIsGoneBeforeValidationIsRefused) {
  ScopedDescriptor listener = Listen();
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // _exit skips the exit handlers and stdio buffers copied from the parent, which would otherwise
  // run or be written twice.
  if (child == 0) {
    ::_exit(ostrel_test::ConnectUnix(socketPath()) ? 0 : 1);
  }
  int status = 0;
  // Reaping is needed, not just exiting: a zombie keeps its /proc entry until it is waited for.
  ASSERT_EQ(::waitpid(child, &status, 0), child);  // exited and reaped
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // The connection is still queued although its maker is dead, and the socket keeps the pid
  // recorded at connect time, which the expected error names.
  ScopedDescriptor connection = Accept(listener.Get());

  EXPECT_FALSE(Validate(connection.Get()));
  EXPECT_EQ(Errors(),
            (std::vector<std::string>{"Process connected to the Pipe is not running as a service.",
                                      PeerLine("pid " + std::to_string(child)) +
                                          "the process ended before it could be examined.",
                                      kNotService}));
  // The finding alone, without the "Peer pid P uid U: " start that the log line carries.
  EXPECT_EQ(enforcer_->RefusalFound(), "the process ended before it could be examined.");
}

// The real session query, run over folders laid out like /proc/PID.
TEST_F(EnforcerTest, SessionQueryReadsTheAuditSessionAndTheCgroups) {
  // A missing sessionid file counts as no session, while a missing or malformed cgroup file makes
  // the answer unknown. The id 4294967295 is the kernel's 32-bit value for an unset audit session.
  struct Case {
    const char* sessionid;  // nullptr: no such file
    const char* cgroup;     // nullptr: no such file
    Session expected;
    // Goes into a log line, so the control byte after "abc" is expected as "?".
    const char* found;  // what the query says it found
  } cases[] = {
      {"4294967295", "0::/system.slice/ostrel-servicer.service\n", Session::kNone, ""},
      {nullptr, "0::/system.slice/x.service\n", Session::kNone, ""},  // kernel without audit
      {"3", "0::/system.slice/x.service\n", Session::kLogin,
       "its audit session id is 3 (a login sets it; a service has none)."},
      {"4294967295", "0::/user.slice/user-1000.slice/session-3.scope\n", Session::kLogin,
       "its cgroup \"/user.slice/user-1000.slice/session-3.scope\" is a login session's scope."},
      {"4294967295", "1:name=systemd:/user.slice/session-c2.scope\n0::/\n", Session::kLogin,
       "its cgroup \"/user.slice/session-c2.scope\" is a login session's scope."},
      {"4294967295", "0::/user.slice/user-1000.slice/user@1000.service/app.slice\n", Session::kNone,
       ""},
      {"4294967295", "0::/x/session-.scope\n", Session::kNone, ""},
      {"abc\x01", "0::/\n", Session::kUnknown, "its audit session id \"abc?\" is not a number."},
      {"4294967295", nullptr, Session::kUnknown,
       "its cgroups could not be read: No such file or directory."},
      {"4294967295", "garbage\n", Session::kUnknown, "its cgroup line \"garbage\" is malformed."},
  };
  for (const Case& c : cases) {
    // A new folder for each row, so that a file the row leaves out is really absent.
    ostrel_test::TempDir proc;
    if (c.sessionid != nullptr) WriteFile(proc.File("sessionid"), c.sessionid);
    if (c.cgroup != nullptr) WriteFile(proc.File("cgroup"), c.cgroup);
    ScopedDescriptor dir(::open(proc.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // Rows that find nothing expect an empty text, so the query must overwrite what the caller
    // passed in.
    std::string found = "stale";
    EXPECT_EQ(UnixCSSecurityEnforcer::QueryLoginSession(dir.Get(), &found), c.expected)
        << (c.sessionid ? c.sessionid : "-") << " / " << (c.cgroup ? c.cgroup : "-");
    EXPECT_EQ(found, c.found);
  }
}

}  // namespace
}  // namespace listener_test
