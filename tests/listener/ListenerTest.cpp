/*
 * Runs the real servicer listener inside the test process and connects small servicer programs to
 * it as child processes. The fixture prepares the trusted list, a shared ZeroMQ context, a
 * dispatcher and settings. A test adjusts those settings, calls Start(), launches peers on the
 * socket path and then judges the outcome. Evidence comes from the peers' output and exit codes,
 * the captured log, the listener's status lists and the dispatcher's registrations. Settings,
 * registered accounts and the slow-validation hook have to be in place before Start(), and
 * TearDown releases held validations before it finalizes the listener.
 */
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <dirent.h>
#include <fcntl.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>

#include <ostrel/ServicerListener.h>
#include <ostrel/StoreText.h>
#include <ostrel/TrustedCertManager.h>
#include <ostrel/TrustedCertificates.h>
#include "host/dispatcher/DispatcherClient.h"
#include "host/dispatcher/ReferenceDispatcher.h"
#include "pluginmanager/OutOfProc/posix/UnixCSSecurityEnforcer.h"
#include "tests/common/ChildProcess.h"
#include "tests/listener/ListenerTestSupport.h"
#include "tests/support/DeployedAccounts.h"
#include "tests/support/FramedSocket.h"

namespace listener_test {
namespace {

using Corvane::Ostrel::CapabilityServicerManager;
using Corvane::Ostrel::IServicerConnectionStatus;
using Corvane::Ostrel::IServicerListenerControl;
using Corvane::Ostrel::ServicerListenerSettings;
using Corvane::Ostrel::Common::DevKeyReader;
using Corvane::Ostrel::Host::ClientResponse;
using Corvane::Ostrel::Host::DispatcherClient;
using Corvane::Ostrel::Host::ReferenceDispatcher;
using Corvane::Ostrel::Host::WaitOutcome;
using Corvane::Ostrel::PGM::TrustedCertManager;
using Corvane::Ostrel::PGM::UnixCSSecurityEnforcer;
using ostrel_test::ChildProcess;
using namespace std::chrono_literals;
namespace PLATFORM = Corvane::Ostrel::PLATFORM;

constexpr char kSource[] = "OutOfProc\\UnixCSM";
constexpr char kEnforcer[] = "OutOfProc\\UnixCSSecurityEnforcer";
// Upper limit for a single wait, not a delay: a passing wait ends as soon as its event arrives,
// and a missing event fails the test instead of hanging it.
constexpr auto kBound = 20s;

// Returns an empty string when the store does not report success, so comparing with "" is how the
// tests say that no name is published.
std::string Published() {
  std::wstring name;
  if (DevKeyReader::GetOutOfProcNamedPipeName(&name) != DevKeyReader::kStatusDone) return "";
  return Corvane::Ostrel::Common::NarrowBytes(name);
}

// Uses lstat, so a dangling link counts as existing; stat would follow the link and report that
// nothing is there.
bool Exists(const std::string& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0;
}

// readlink does not end its result with a NUL, so the string is built from the returned length.
// Failure gives an empty string.
std::string ReadLink(const std::string& path) {
  char target[4096];
  const ssize_t size = ::readlink(path.c_str(), target, sizeof target);
  return size > 0 ? std::string(target, static_cast<size_t>(size)) : std::string();
}

// The deployed-account prefix with its program found on PATH (children are
// started without a PATH search).
std::vector<std::string> RunAs(const ostrel_test::DeployedAccount& account,
                               ostrel_test::UnitPrivileges privileges) {
  std::vector<std::string> argv = ostrel_test::RunAsArgv(account, privileges);
  // Only a bare program name is searched for; one that already holds a slash is kept. If no folder
  // has an executable of that name, argv[0] stays as it was.
  if (!argv.empty() && argv[0].find('/') == std::string::npos) {
    const char* path = std::getenv("PATH");
    std::istringstream folders(path != nullptr ? path : "/usr/bin:/bin");
    // Splits PATH at the colons and takes the first folder that matches, so the order of PATH
    // decides, as it does in a shell.
    for (std::string folder; std::getline(folders, folder, ':');) {
      if (::access((folder + "/" + argv[0]).c_str(), X_OK) == 0) {
        argv[0] = folder + "/" + argv[0];
        break;
      }
    }
  }
  return argv;
}

// The listener's line for the first refusal of a reason and executable.
std::string RefusedLine(pid_t pid, const std::string& executable, const std::string& reason,
                        std::int64_t uid = ::geteuid()) {
  // Must match the log text to the letter. With pid 41, uid 2 and an empty executable it gives
  // "Refused the process 41 (uid 2, executable unknown): " and then the reason. The reason has to
  // bring its own full stop, because only a space follows it.
  return "Refused the process " + std::to_string(pid) + " (uid " + std::to_string(uid) + ", " +
         (executable.empty() ? std::string("executable unknown") : executable) + "): " + reason +
         " Further refusals for this reason and executable are only counted.";
}

// A folder that cannot be opened gives an empty set. Being a sorted set, the result can be
// compared as a whole without regard to the order in which the folder lists its entries.
std::set<std::string> Entries(const std::string& folder) {
  std::set<std::string> names;
  if (DIR* dir = ::opendir(folder.c_str())) {
    while (dirent* entry = ::readdir(dir)) {
      const std::string name = entry->d_name;
      if (name != "." && name != "..") names.insert(name);
    }
    ::closedir(dir);
  }
  return names;
}

// A peer process; its first line tells its pid.
struct Peer {
  // Blocks until the child has printed its first line, so pid is usable once construction ends:
  // "pid 4711" gives 4711. If no such line comes in time, pid stays -1. The line is consumed
  // either way and WaitLine will not see it.
  explicit Peer(const std::vector<std::string>& argv) : process(argv) {
    std::string line;
    if (process.ReadLine(&line, kBound) && line.rfind("pid ", 0) == 0)
      pid = std::stoi(line.substr(4));
  }
  // Reads lines until one equals `expected`.
  bool WaitLine(const std::string& expected) {
    // Lines that do not match are consumed and lost, so waits must follow the order in which the
    // peer prints. The bound applies to one line at a time, not to the whole search. False means
    // that no further line came.
    std::string line;
    while (process.ReadLine(&line, kBound)) {
      if (line == expected) return true;
    }
    return false;
  }
  ChildProcess process;
  pid_t pid = -1;
};

// The test seam for a slow validation: the session query of a peer whose
// command line names the capability "oop/slow" waits until released (at
// most a minute); every other peer gets the real answer.
class SlowValidation {
 public:
  // The hook keeps a pointer to this object, so it has to be taken out before the object dies;
  // TearDown does that once Finalize has returned. Install it before Start(), so that the first
  // validation already goes through it.
  void Install() {
    UnixCSSecurityEnforcer::SetSessionQueryForTesting([this](int procDirFd) {
      if (!IsSlow(procDirFd)) return UnixCSSecurityEnforcer::QueryLoginSession(procDirFd);
      // The wait below gives the mutex up while it sleeps. That lets several validations be held
      // at once and lets the test thread read the count meanwhile.
      std::unique_lock<std::mutex> lock(mutex_);
      // Counted under the lock before the notification, so a test thread in WaitBlocked cannot
      // miss the change.
      ++blocked_;
      changed_.notify_all();
      // The predicate also covers a release that came earlier: released_ is not set back, so later
      // slow peers pass without waiting.
      changed_.wait_for(lock, 60s, [this] { return released_; });
      --blocked_;
      // A held peer gets the answer "no login session" whatever its real session is, so once
      // released its validation can go on.
      return UnixCSSecurityEnforcer::Session::kNone;
    });
  }
  // Waits until `count` validations are held; false after the bound.
  bool WaitBlocked(int count) {
    std::unique_lock<std::mutex> lock(mutex_);
    // Tests for equality, not for "at least". If more validations than count are held, this waits
    // out the bound and returns false, so a successful wait for 2 also says that there was no
    // third at that moment.
    return changed_.wait_for(lock, kBound, [&] { return blocked_ == count; });
  }
  int Blocked() {
    std::lock_guard<std::mutex> lock(mutex_);
    return blocked_;
  }
  // Lets go of all held validations at once and for good. Calling it again does no harm, which
  // TearDown relies on after tests that released them already.
  void Release() {
    std::lock_guard<std::mutex> lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  // Arguments in /proc/<pid>/cmdline are separated by NUL bytes, so the buffer is searched by
  // length and not as a C string. A part of an argument is enough: "oop/slow3" matches as well. If
  // the file cannot be read, the peer counts as not slow.
  static bool IsSlow(int procDirFd) {
    char buffer[4096];
    ostrel_test::ScopedDescriptor file(::openat(procDirFd, "cmdline", O_RDONLY | O_CLOEXEC));
    const ssize_t size = file ? ::read(file.Get(), buffer, sizeof buffer) : -1;
    return size > 0 &&
           std::string(buffer, static_cast<size_t>(size)).find(std::string("oop/slow")) !=
               std::string::npos;
  }

  // Guards blocked_ and released_, which are shared between the listener's validating threads and
  // the test thread.
  std::mutex mutex_;
  std::condition_variable changed_;
  int blocked_ = 0;
  bool released_ = false;
};

// Fixture for one listener per test. SetUp stops short of creating it, so that a test can still
// change settings_ or the store; Start() then makes and initializes it.
class ListenerTest : public StoreFixture {
 protected:
  void SetUp() override {
    StoreFixture::SetUp();
    // Made before any listener, so the trusted list already exists when the listener comes to use
    // it.
    trust_ = std::make_unique<TrustedCertManager>(
        nullptr, ReadFile(std::string(OSTREL_TEST_PKI_DIR) + "/trusted-list.json"));
    context_ = std::make_shared<zmq::context_t>();
    dispatcher_ = std::make_unique<ReferenceDispatcher>(context_);
    // Only named here, not created. The listener makes the folder itself, except in the tests that
    // need something lying in it before the start.
    settings_.platform.runtimeDirectory = dir_.File("run");
    settings_.platform.loginDefsPath = loginDefs();
    settings_.platform.shellsPath = shells();
  }
  void TearDown() override {
    slow_.Release();  // Finalize waits for the validations it holds
    // manager_ is null in a test that never started a listener or already dropped it. Some tests
    // have called Finalize themselves, so for them this is a second call.
    if (manager_) manager_->Finalize();
    // Comes after Finalize because a validation still running may be inside the hook, which uses
    // slow_.
    UnixCSSecurityEnforcer::SetSessionQueryForTesting({});
    // The listener and the dispatcher go before the context: destroying a ZeroMQ context blocks
    // until the sockets opened on it are closed.
    manager_.reset();
    dispatcher_.reset();
    context_.reset();
    trust_.reset();
    StoreFixture::TearDown();
  }

  // Makes and initializes the listener; returns Initialize's result.
  int Start() {
    // Changes to settings_ belong before this call. A result of 0 means that the listener runs, -1
    // that it did not start.
    manager_ = PLATFORM::MakeCapabilityServicerManager(settings_);
    return manager_->Initialize(context_);
  }
  std::string PathFile() const {
    return settings_.platform.runtimeDirectory + "/servicer-socket.path";
  }
  IServicerConnectionStatus& Status() {
    // Needs a manager, so call it only after Start(). The cast to a reference throws std::bad_cast
    // if the manager does not offer the status interface.
    return dynamic_cast<IServicerConnectionStatus&>(*manager_);
  }
  std::string SocketPath() { return Status().SocketPath(); }
  std::vector<std::string> Program(const char* program, std::vector<std::string> args = {}) {
    // Puts the program and the socket in front of the test's own arguments: {"--capability",
    // "oop/echo"} becomes program, --socket, the path, --capability, oop/echo. The path is asked
    // for at this moment, so the listener must have been started.
    args.insert(args.begin(), {program, "--socket", SocketPath()});
    return args;
  }
  // Looks at the registrations of this instant and does not wait. Let a peer's "registered" line
  // or its exit come first, or the answer depends on timing.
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
  // Declared before manager_ and therefore destroyed after it, so the hook's object outlives the
  // listener that calls it.
  SlowValidation slow_;
  std::unique_ptr<CapabilityServicerManager> manager_;
};

TEST_F(ListenerTest, PublishesAnOwnerOnlySocketAndTakesItAwayAtFinalize) {
  ASSERT_EQ(Start(), 0);
  const std::string path = SocketPath();

  // With no socketName set, the listener makes up a name: a GUID in braces with upper-case digits,
  // such as {0A1B2C3D-0123-4567-89AB-0123456789AB}. The middle group of the pattern stands for the
  // three blocks of four digits.
  EXPECT_TRUE(
      std::regex_match(path, std::regex(settings_.platform.runtimeDirectory +
                                        "/\\{[0-9A-F]{8}-([0-9A-F]{4}-){3}[0-9A-F]{12}\\}")))
      << path;
  EXPECT_EQ(Published(), path);
  struct stat info {};
  ASSERT_EQ(::stat(settings_.platform.runtimeDirectory.c_str(), &info), 0);
  // The mask 07777 drops the file type and keeps the permission bits. Mode 0711 lets other
  // accounts pass through the folder to a name they know but not list it, which is why they need
  // the path file.
  EXPECT_EQ(info.st_mode & 07777, 0711u);
  ASSERT_EQ(::lstat(path.c_str(), &info), 0);
  EXPECT_TRUE(S_ISSOCK(info.st_mode));
  // No servicer account is registered here, so the owner alone has access. With access list
  // entries the group bits would show the list's mask instead of 0.
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  EXPECT_EQ(info.st_uid, ::geteuid());
  EXPECT_TRUE(log_.Contains(google::GLOG_INFO, kSource, "Established CS Pipe: " + path));
  EXPECT_TRUE(
      log_.Contains(google::GLOG_INFO, kSource, "Published pipe name: " + path + " into registry"));
  // The copy for servicers, who cannot read the store.
  const std::string pathFile = PathFile();
  EXPECT_EQ(ReadFile(pathFile), path + "\n");
  ASSERT_EQ(::lstat(pathFile.c_str(), &info), 0);
  EXPECT_TRUE(S_ISREG(info.st_mode));
  // Readable for everyone but writable for the owner alone: servicers have to read the name, and
  // nobody else may point them to another socket.
  EXPECT_EQ(info.st_mode & 07777, 0644u);
  EXPECT_EQ(info.st_uid, ::geteuid());
  EXPECT_EQ(Entries(settings_.platform.runtimeDirectory),
            (std::set<std::string>{path.substr(path.rfind('/') + 1), "servicer-socket.path"}))
      << "no temporary file left";
  // This line may be logged by the accepting thread after Initialize has returned, so it is waited
  // for and not just looked up.
  EXPECT_TRUE(log_.WaitFor(google::GLOG_INFO, kSource,
                           "Wait for either a pipe connection or for an exit request"));
  EXPECT_EQ(manager_->Initialize(context_), -1) << "a second Initialize";

  manager_->Finalize();

  const auto lines = log_.LinesFrom(kSource);
  // Gives the position of the first line with exactly this text, or -1 if there is none.
  auto at = [&](const std::string& text) {
    for (size_t i = 0; i < lines.size(); ++i) {
      if (lines[i].text == text) return static_cast<long>(i);
    }
    return -1L;
  };
  const long exitLine =
      at("Exit request: UnixCSM::CsConnectionRequestHandler thread told to shutdown");
  ASSERT_GE(exitLine, 0);
  // A missing line has position -1 and fails here too, since exitLine is known to be at least 0.
  EXPECT_GT(at("UnixCSM::CsConnectionRequestHandler exiting"), exitLine);
  EXPECT_NE(::lstat(path.c_str(), &info), 0) << "socket file left behind";
  EXPECT_NE(::lstat(pathFile.c_str(), &info), 0) << "path file left behind";
  EXPECT_EQ(Published(), "");
}

// Finalize may withdraw a name only while it is still the listener's own. Removing the store entry
// or the path file regardless would cut servicers off from the listener that took over.
TEST_F(ListenerTest, FinalizeLeavesNamesThatAreNoLongerItsOwn) {
  ASSERT_EQ(Start(), 0);
  // Another listener took over both names meanwhile.
  ASSERT_EQ(DevKeyReader::SetOutOfProcNamedPipeName(L"/run/elsewhere/{other}"), 1);
  WriteFile(PathFile(), "/run/elsewhere/{other}\n");

  manager_->Finalize();

  EXPECT_EQ(Published(), "/run/elsewhere/{other}");
  EXPECT_EQ(ReadFile(PathFile()), "/run/elsewhere/{other}\n");
}

TEST_F(ListenerTest, AServicerAccountReadsThePublishedPathFile) {
  std::string why;
  // Without the account there is nobody to read the file as, so the test is skipped and gives the
  // reason.
  const auto account = ostrel_test::EnsureSystemAccount("ostrel-test-servicer", &why);
  if (!account) GTEST_SKIP() << why;
  // The listener opens its own runtime folder to others, but the test folder above it must let the
  // account through as well.
  ASSERT_TRUE(ostrel_test::OpenPathForOthers(dir_.path(), &why)) << why;
  ASSERT_EQ(Start(), 0);

  std::vector<std::string> argv = RunAs(*account, ostrel_test::UnitPrivileges::kServicer);
  // The command goes after the prefix that switches the account, so cat opens the file with the
  // servicer account's rights and not with those of the test.
  argv.insert(argv.end(), {"/bin/cat", PathFile()});
  ChildProcess reader(argv);
  const auto result = reader.Wait(kBound);

  EXPECT_TRUE(result.exited && result.exit_code == 0) << result.err;
  EXPECT_EQ(result.out, SocketPath() + "\n");
}

TEST_F(ListenerTest, JoinsTheTrustedListThatExistsWithoutAWarning) {
  constexpr char kTrust[] = "common\\TrustedCertificates";
  const std::string list = ReadFile(std::string(OSTREL_TEST_PKI_DIR) + "/trusted-list.json");
  ASSERT_EQ(Start(), 0);
  // The fixture's trust_ brought the list first. The listener joins it without offering one of its
  // own, so there is nothing to warn about.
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

TEST_F(ListenerTest, AFileOrLinkAtTheSocketNameIsLeftAloneAndTheStaleNameWithdrawn) {
  // A fixed name lets the test put something in the listener's way; a generated one could not be
  // foreseen.
  settings_.socketName = "servicers";
  ASSERT_EQ(::mkdir(settings_.platform.runtimeDirectory.c_str(), 0711), 0);
  const std::string path = settings_.platform.runtimeDirectory + "/servicers";
  struct Case {
    const char* what;
    std::function<void()> make;
  } cases[] = {
      {"a plain file", [&] { WriteFile(path, "not a socket"); }},
      {"a dangling link", [&] { ASSERT_EQ(::symlink("/nonexistent/target", path.c_str()), 0); }},
  };
  for (const Case& c : cases) {
    c.make();
    // Names left by a listener that is gone: nothing answers there.
    ASSERT_EQ(DevKeyReader::SetOutOfProcNamedPipeName(L"/gone/listener"), 1);
    WriteFile(PathFile(), "/gone/listener\n");
    struct stat before {};
    // lstat looks at the link itself, so the inode compared below belongs to the link and not to
    // its target, which does not exist.
    ASSERT_EQ(::lstat(path.c_str(), &before), 0);
    // Drops the lines of the previous round, so the exact comparison below covers this start
    // alone.
    log_.Clear();

    EXPECT_EQ(Start(), -1) << c.what;
    // Destroyed before the checks, so they also cover whatever the destructor cleans up: it must
    // not remove the foreign file either.
    manager_.reset();

    // The error number is logged as a line of its own, in digits, followed by the message.
    EXPECT_EQ(log_.Texts(kSource, google::GLOG_ERROR),
              (std::vector<std::string>{std::to_string(EADDRINUSE), "First Cs pipe is not valid"}))
        << c.what;
    struct stat after {};
    ASSERT_EQ(::lstat(path.c_str(), &after), 0) << c.what << " was removed";
    // The same inode shows that the entry was left in place, not removed and made anew under the
    // same name.
    EXPECT_EQ(after.st_ino, before.st_ino) << c.what;
    // The failed start leaves no stale name behind.
    EXPECT_EQ(Published(), "") << c.what;
    EXPECT_FALSE(Exists(PathFile())) << c.what;
    ::unlink(path.c_str());
  }
}

TEST_F(ListenerTest, ASecondListenerOnTheStoreIsRefusedNamingTheFirst) {
  ASSERT_EQ(Start(), 0);
  const std::string first = SocketPath();
  Peer servicer(Program(OSTREL_TEST_SERVICER_SIGNED, {"--capability", "oop/first"}));
  ASSERT_TRUE(servicer.WaitLine("registered oop/first"));
  // Both listeners live in this test process, so the refusal has to name this process's own pid
  // and executable.
  const std::string self = ReadLink("/proc/self/exe");
  // The store names the first listener's socket; the second would bind
  // elsewhere (another folder, or the same folder with a fixed name).
  struct Case {
    const char* what;
    std::string folder;
    std::string name;
  } cases[] = {
      {"another folder", dir_.File("run2"), ""},
      {"the same folder", settings_.platform.runtimeDirectory, "fixed"},
  };
  for (const Case& c : cases) {
    // Only the folder and the socket name differ. The settings store stays the same, and that is
    // where the second listener finds the first one's name.
    ServicerListenerSettings second = settings_;
    second.platform.runtimeDirectory = c.folder;
    second.socketName = c.name;
    log_.Clear();

    auto other = PLATFORM::MakeCapabilityServicerManager(second);
    EXPECT_EQ(other->Initialize(context_), -1) << c.what;
    other.reset();

    // The first listener may log its refusal of the probing connection
    // (this test program is no signed servicer) in between.
    std::vector<std::string> errors = log_.Texts(kSource, google::GLOG_ERROR);
    // Whether the first listener has logged its refusal by now is a matter of timing, so such
    // lines are taken out before the exact comparison. rfind with position 0 tests for a prefix.
    errors.erase(std::remove_if(errors.begin(), errors.end(),
                                [](const std::string& line) {
                                  return line.rfind("Refused the process ", 0) == 0;
                                }),
                 errors.end());
    EXPECT_EQ(errors, (std::vector<std::string>{"Another listener serves this settings store at " +
                                                    first + ": process " +
                                                    std::to_string(::getpid()) + " (" + self + ")",
                                                "First Cs pipe is not valid"}))
        << c.what;
    // The failed start must not run the withdrawal of stale names against a listener that still
    // answers.
    EXPECT_EQ(Published(), first) << c.what;
    EXPECT_EQ(ReadFile(PathFile()), first + "\n") << c.what;
    // In the case of the same folder this shows that the second listener left no socket behind
    // under its fixed name.
    EXPECT_FALSE(Exists(c.folder + "/fixed")) << c.what;
  }
  // The first still serves.
  Peer later(Program(OSTREL_TEST_SERVICER_SIGNED, {"--capability", "oop/later"}));
  EXPECT_TRUE(later.WaitLine("registered oop/later"));
}

TEST_F(ListenerTest, AStaleSocketNameIsWithdrawnAndReplaced) {
  ASSERT_EQ(::mkdir(settings_.platform.runtimeDirectory.c_str(), 0711), 0);
  // A socket that nobody listens on any more, as a crashed host leaves it,
  // named by the store and by the path file.
  const std::string stale = settings_.platform.runtimeDirectory + "/{STALE}";
  {
    // Leaving the block closes the descriptor, but a Unix socket's file outlives its socket. What
    // remains is a name on which connections are refused, and that tells a stale name from a
    // served one.
    ostrel_test::ScopedDescriptor bound = ostrel_test::ListenUnix(stale, 0);
    ASSERT_TRUE(bound);
  }
  ASSERT_TRUE(Exists(stale));
  ASSERT_EQ(DevKeyReader::SetOutOfProcNamedPipeName(Corvane::Ostrel::Common::WidenBytes(stale)), 1);
  WriteFile(PathFile(), stale + "\n");

  ASSERT_EQ(Start(), 0);

  // The stale name is not taken over: the listener binds a fresh one and then publishes that in
  // both places.
  EXPECT_NE(SocketPath(), stale);
  EXPECT_EQ(Published(), SocketPath());
  EXPECT_EQ(ReadFile(PathFile()), SocketPath() + "\n");
  EXPECT_FALSE(Exists(stale)) << "the stale socket file stays";
  EXPECT_TRUE(log_.Contains(google::GLOG_INFO, kSource,
                            "Withdrawing the stale servicer socket name " + stale));
  Peer servicer(Program(OSTREL_TEST_SERVICER_SIGNED, {"--capability", "oop/new"}));
  EXPECT_TRUE(servicer.WaitLine("registered oop/new"));
}

TEST_F(ListenerTest, ASignedServicerIsServedAndOthersAreRefusedWithTheirReasons) {
  ASSERT_EQ(Start(), 0);
  // Stays connected throughout the test, so the refusals below can be shown to leave a served
  // connection alone.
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

  std::map<std::string, pid_t> firstPid;
  // Three runs of the unsigned program and one of the unpinned one. Refusals are grouped by reason
  // and executable, so four runs have to give two entries with the counts 3 and 1.
  for (const char* program : {OSTREL_TEST_SERVICER_UNSIGNED, OSTREL_TEST_SERVICER_UNPINNED,
                              OSTREL_TEST_SERVICER_UNSIGNED, OSTREL_TEST_SERVICER_UNSIGNED}) {
    Peer refused(Program(program, {"--capability", "oop/evil"}));
    // emplace does not overwrite an existing key, so the first pid of a program is kept. That is
    // the one the log names, since later refusals are only counted.
    firstPid.emplace(program, refused.pid);
    // Waiting for the exit before the next peer starts keeps the refusals in a fixed order, on
    // which the indexes 0 and 1 below depend.
    const auto result = refused.process.Wait(kBound);  // the listener closes it
    EXPECT_TRUE(result.exited && result.exit_code == 0) << program << result.err;
  }
  EXPECT_FALSE(HasRegistration("oop/evil"));
  const auto refusals = Status().RefusedServicers();
  ASSERT_EQ(refusals.size(), 2u);
  const auto uid = static_cast<std::int64_t>(::geteuid());
  EXPECT_EQ(refusals[0].reason, "File certificate is not signed by a trusted root.");
  EXPECT_EQ(refusals[0].count, 3u);
  EXPECT_EQ(refusals[0].uid, uid);
  EXPECT_EQ(refusals[0].executable, OSTREL_TEST_SERVICER_UNSIGNED);
  EXPECT_EQ(refusals[1].reason, "File certificate is not trusted.");
  EXPECT_EQ(refusals[1].count, 1u);
  EXPECT_EQ(refusals[1].uid, uid);
  EXPECT_EQ(refusals[1].executable, OSTREL_TEST_SERVICER_UNPINNED);
  EXPECT_EQ(Status().ConnectedServicers().size(), 1u) << "the served one stays";
  // One line per reason and executable, whatever the number of refusals.
  EXPECT_EQ(log_.Texts(kSource, google::GLOG_ERROR),
            (std::vector<std::string>{
                RefusedLine(firstPid[OSTREL_TEST_SERVICER_UNSIGNED], OSTREL_TEST_SERVICER_UNSIGNED,
                            "File certificate is not signed by a trusted root."),
                RefusedLine(firstPid[OSTREL_TEST_SERVICER_UNPINNED], OSTREL_TEST_SERVICER_UNPINNED,
                            "File certificate is not trusted.")}));
  EXPECT_EQ(log_.Texts(kEnforcer, google::GLOG_ERROR), std::vector<std::string>{});
  EXPECT_EQ(log_.Texts("FileVerification", google::GLOG_ERROR), std::vector<std::string>{});
}

TEST_F(ListenerTest, OnlyRegisteredServiceAccountsGetThrough) {
  // daemon (uid 1) is registered; bin (uid 2) is a service account too but
  // not registered; the servicer's folder must be reachable for them.
  ASSERT_EQ(DevKeyReader::AddPluginSid(L"daemon"), 1);
  // Other accounts need search permission on the test folder to reach both the socket and anything
  // else below it.
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0711), 0);
  ASSERT_EQ(Start(), 0);

  // The kernel lets daemon in through its ACL entry, and the listener
  // serves it.
  Peer daemon(Program(OSTREL_TEST_SERVICER_SIGNED,
                      {"--as-uid", "1", "--plain", "--capability", "oop/daemon"}));
  EXPECT_TRUE(daemon.WaitLine("registered oop/daemon"));
  // The kernel refuses bin at connect.
  Peer plain(Program(OSTREL_TEST_SERVICER_SIGNED, {"--as-uid", "2", "--plain"}));
  const auto refusedByKernel = plain.process.Wait(kBound);
  // The exit code tells who said no: 3 goes with a connect that the kernel denied, 0 with a
  // connection that was made and then closed by the listener.
  EXPECT_TRUE(refusedByKernel.exited && refusedByKernel.exit_code == 3);
  EXPECT_NE(refusedByKernel.err.find("Permission denied"), std::string::npos)
      << refusedByKernel.err;
  // bin with the right to pass file permissions reaches the socket; the
  // listener still refuses it by its account.
  Peer bin(Program(OSTREL_TEST_SERVICER_SIGNED, {"--as-uid", "2", "--capability", "oop/bin"}));
  const auto refused = bin.process.Wait(kBound);
  EXPECT_TRUE(refused.exited && refused.exit_code == 0) << refused.err;
  EXPECT_TRUE(log_.Contains(google::GLOG_ERROR, kSource,
                            RefusedLine(bin.pid, "",
                                        "Process connected to the Pipe runs as uid 2, "
                                        "which is neither the host account nor a registered "
                                        "servicer account.",
                                        2)));
  EXPECT_FALSE(HasRegistration("oop/bin"));
  const auto refusals = Status().RefusedServicers();
  // The attempt that the kernel stopped did not reach the listener, so only the second attempt of
  // uid 2 is listed.
  ASSERT_EQ(refusals.size(), 1u);
  EXPECT_EQ(refusals[0].uid, 2);
  EXPECT_EQ(refusals[0].executable, "") << "refused before its executable was looked at";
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
  // The name that is not granted costs the servicer only that name: the connection stays up and
  // the granted one is still registered.
  ASSERT_TRUE(daemon.WaitLine("registered oop/daemon"));
  EXPECT_FALSE(HasRegistration("zzz/daemon"));
  EXPECT_TRUE(log_.AnyTextContains(
      " (account daemon): 1 frame(s) refused since the last line: a name not granted to the "
      "servicer's account; latest: the name zzz/daemon is not granted to account daemon; grant "
      "it with: ostrel-registry servicers grant daemon --names 'zzz/daemon'"));
}

TEST_F(ListenerTest, AtTheConnectionLimitNewPeersWaitUntilAConnectionCloses) {
  // Without this the limit for one account could stop the peer before the limit of the whole
  // listener is reached.
  settings_.maxConnectionsPerAccount = 200;  // one account fills the whole listener here
  ASSERT_EQ(Start(), 0);
  Peer hundred(Program(OSTREL_TEST_SERVICER_SIGNED, {"--connections", "100"}));
  ASSERT_TRUE(hundred.WaitLine("connected 100"));
  // "connected 100" is the peer's view only. The kernel completes a connect before the listener
  // accepts it, so the agents have to be waited for separately.
  ASSERT_TRUE(manager_->WaitForAgentCount(100, 60s));
  ASSERT_TRUE(
      log_.WaitFor(google::GLOG_ERROR, kSource, "Unable to establish pipe for CS connections"));

  // The 101st connects (it waits in the backlog) but is not taken.
  Peer waiting(Program(OSTREL_TEST_SERVICER_SIGNED, {"--capability", "oop/late"}));
  // Shows that the connect has gone through, not that the listener took it; the unchanged agent
  // count and the missing registration show that it is still queued.
  ASSERT_TRUE(waiting.WaitLine("running"));
  EXPECT_EQ(manager_->AgentCount(), 100u);
  EXPECT_FALSE(HasRegistration("oop/late"));
  EXPECT_EQ(log_.Texts(kSource, google::GLOG_ERROR),
            (std::vector<std::string>{std::to_string(EBUSY),
                                      "Unable to establish pipe for CS connections"}))
      << "the limit is reported once";

  // The kernel closes all hundred connections of a killed process, which frees slots for the peer
  // in the backlog.
  hundred.process.Kill(SIGKILL);
  EXPECT_TRUE(waiting.WaitLine("registered oop/late")) << "the listener did not resume";
  // Counts down to 1 and not to 0: the late peer is now the one that is served.
  EXPECT_TRUE(manager_->WaitForAgentCount(1, kBound));
  EXPECT_TRUE(log_.Contains(google::GLOG_INFO, kSource,
                            "A CS connection closed; accepting CS connections again"));
}

TEST_F(ListenerTest, APeerThatRunsAnotherProgramAfterConnectingIsCheckedAsThatProgram) {
  // One connection at a time, so the second peer waits in the backlog while
  // it replaces its program.
  settings_.maxConnections = 1;
  ASSERT_EQ(Start(), 0);
  Peer first(Program(OSTREL_TEST_SERVICER_SIGNED, {"--capability", "oop/first"}));
  ASSERT_TRUE(first.WaitLine("registered oop/first"));
  Peer switching(Program(OSTREL_TEST_SERVICER_SIGNED, {"--exec", OSTREL_TEST_SERVICER_UNSIGNED,
                                                       "--capability", "oop/switched"}));
  // An exec keeps the pid and the open connection but changes the executable. Waiting here ensures
  // that the change is complete before the slot becomes free.
  ASSERT_TRUE(switching.WaitLine("running")) << "the unsigned program did not start";

  // Ends the only served connection, so the listener now takes the waiting peer and looks at it
  // for the first time.
  first.process.Kill(SIGKILL);
  const auto result = switching.process.Wait(kBound);
  EXPECT_TRUE(result.exited && result.exit_code == 0) << result.err;
  EXPECT_TRUE(log_.Contains(google::GLOG_ERROR, kSource,
                            RefusedLine(switching.pid, OSTREL_TEST_SERVICER_UNSIGNED,
                                        "File certificate is not signed by a trusted root.")));
  EXPECT_FALSE(HasRegistration("oop/switched"));
}

TEST_F(ListenerTest, AServicerKilledMidRequestIsAnsweredForAndLosesItsCapabilities) {
  ASSERT_EQ(Start(), 0);
  Peer servicer(Program(OSTREL_TEST_SERVICER_SIGNED, {"--hang", "--capability", "oop/slow"}));
  ASSERT_TRUE(servicer.WaitLine("registered oop/slow"));
  DispatcherClient client(context_, "listener-test");
  const uint32_t id = 1;
  client.SendRequest(id, "oop/slow", 1, "/", "", "");
  // The request must be in the servicer's hands before the kill; otherwise the test would not
  // cover an answer that is owed for a request already delivered.
  ASSERT_TRUE(servicer.WaitLine("request"));

  servicer.process.Kill(SIGKILL);

  ClientResponse response;
  ASSERT_EQ(client.WaitResponse(id, DispatcherClient::Clock::now() + kBound, &response),
            WaitOutcome::kReceived);
  // The two answers differ on purpose: 503 for the request that was under way when its servicer
  // died, and 404 below for a new one, as the name is no longer registered.
  EXPECT_EQ(response.status, 503);
  EXPECT_EQ(response.source, "oop/slow");
  EXPECT_NE(response.body.find("unavailable"), std::string::npos) << response.body;
  ASSERT_TRUE(manager_->WaitForAgentCount(0, kBound));
  EXPECT_FALSE(HasRegistration("oop/slow"));
  EXPECT_TRUE(Status().ConnectedServicers().empty());
  ASSERT_EQ(client.Request(2, "oop/slow", 1, "/", "", "", kBound, &response),
            WaitOutcome::kReceived);
  EXPECT_EQ(response.status, 404);
}

TEST_F(ListenerTest, SlowValidationsOfOneAccountDelayNoOtherPeer) {
  // daemon's eight peers take as long as the test wants; the host account's
  // peer is validated meanwhile.
  ASSERT_EQ(DevKeyReader::AddPluginSid(L"daemon"), 1);
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0711), 0);
  slow_.Install();
  ASSERT_EQ(Start(), 0);
  std::vector<std::unique_ptr<Peer>> slow;
  // Their names all contain "oop/slow", so the hook holds whichever of them get a validation
  // thread; the rest wait for their turn.
  for (int i = 0; i < 8; ++i) {
    slow.push_back(std::make_unique<Peer>(
        Program(OSTREL_TEST_SERVICER_SIGNED,
                {"--as-uid", "1", "--capability", "oop/slow" + std::to_string(i)})));
    ASSERT_TRUE(slow.back()->WaitLine("running"));
  }
  // One account holds at most half of the four validation threads.
  ASSERT_TRUE(slow_.WaitBlocked(2));

  Peer good(Program(OSTREL_TEST_SERVICER_SIGNED, {"--capability", "oop/good"}));
  // Served while the slow peers are still held, which takes a free thread: with four threads and
  // two held, two are left for other accounts.
  EXPECT_TRUE(good.WaitLine("registered oop/good"));
  EXPECT_EQ(slow_.Blocked(), 2) << "the slow ones are still held";
  EXPECT_FALSE(HasRegistration("oop/slow0"));

  slow_.Release();
  for (int i = 0; i < 8; ++i)
    EXPECT_TRUE(slow[i]->WaitLine("registered oop/slow" + std::to_string(i)));
  // Eight released peers and the good one make 9.
  EXPECT_TRUE(manager_->WaitForAgentCount(9, kBound));
}

TEST_F(ListenerTest, AValidationPastItsTimeIsRefusedAndItsThreadReplaced) {
  // With a single thread, one held validation would block all later peers unless the listener
  // replaced the thread.
  settings_.validationThreads = 1;
  settings_.validationTimeout = 200ms;
  slow_.Install();
  ASSERT_EQ(Start(), 0);

  Peer slow(Program(OSTREL_TEST_SERVICER_SIGNED, {"--capability", "oop/slow"}));
  ASSERT_TRUE(slow_.WaitBlocked(1));
  // The listener closes the connection while the check still runs.
  const auto result = slow.process.Wait(kBound);
  EXPECT_TRUE(result.exited && result.exit_code == 0) << result.err;
  // The connection is closed, but the check itself cannot be broken off: its thread is still
  // inside the hook.
  EXPECT_EQ(slow_.Blocked(), 1);
  // The only thread is held, yet another takes its place.
  Peer good(Program(OSTREL_TEST_SERVICER_SIGNED, {"--capability", "oop/good"}));
  EXPECT_TRUE(good.WaitLine("registered oop/good"));

  const std::string reason = "Validation took longer than 200 ms.";
  const auto refusals = Status().RefusedServicers();
  ASSERT_EQ(refusals.size(), 1u);
  EXPECT_EQ(refusals[0].reason, reason);
  EXPECT_EQ(refusals[0].count, 1u);
  EXPECT_EQ(refusals[0].uid, static_cast<std::int64_t>(::geteuid()));
  // The executable is left empty, so the line reads "executable unknown": the refusal came from
  // the time limit while the check was still going on.
  EXPECT_EQ(log_.Texts(kSource, google::GLOG_ERROR),
            std::vector<std::string>{RefusedLine(slow.pid, "", reason)});

  // The late result is dropped: once every thread has ended, only the good
  // peer ever got an agent.
  slow_.Release();
  // Finalize waits for the validation threads. Counting before it returns could miss an agent that
  // the late result wrongly created a moment later.
  manager_->Finalize();
  EXPECT_EQ(log_.Count(google::GLOG_INFO, "OutOfProc\\CapabilityServicerManager",
                       "New request to create a CS agent"),
            1u);
}

TEST_F(ListenerTest, AnAccountPastItsConnectionLimitIsClosedAtOnceAndOthersAreServed) {
  // Ten connections against a limit of 3 leave 7 to be closed. Together with the host account's
  // own peer that makes 3 + 1 = 4 agents.
  settings_.maxConnectionsPerAccount = 3;
  ASSERT_EQ(DevKeyReader::AddPluginSid(L"daemon"), 1);
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0711), 0);
  ASSERT_EQ(Start(), 0);

  Peer many(Program(OSTREL_TEST_SERVICER_SIGNED, {"--as-uid", "1", "--connections", "10"}));
  ASSERT_TRUE(many.WaitLine("connected 10"));
  // Accepted after daemon's ten, so served only after all ten were handled.
  Peer other(Program(OSTREL_TEST_SERVICER_SIGNED, {"--capability", "oop/other"}));
  ASSERT_TRUE(other.WaitLine("registered oop/other"));
  EXPECT_TRUE(manager_->WaitForAgentCount(4, kBound));

  const std::string reason =
      "The account already holds 3 connections, the most one account may hold.";
  const auto refusals = Status().RefusedServicers();
  ASSERT_EQ(refusals.size(), 1u);
  EXPECT_EQ(refusals[0].reason, reason);
  EXPECT_EQ(refusals[0].count, 7u);
  EXPECT_EQ(refusals[0].uid, 1);
  const auto warnings = log_.Texts(kSource, google::GLOG_WARNING);
  ASSERT_FALSE(warnings.empty());
  // Only the first warning has a fixed text. How many follow may vary, but there must be fewer
  // lines than the 7 closed connections.
  EXPECT_EQ(warnings[0], "Closed a connection of uid 1: " + reason);
  EXPECT_LT(warnings.size(), 7u) << "one line per closed connection";

  // Closed connections give their slots back.
  many.process.Kill(SIGKILL);
  // The peer of the host account remains. Waiting for the count ensures that the account's slots
  // are free before it connects again.
  ASSERT_TRUE(manager_->WaitForAgentCount(1, kBound));
  Peer again(Program(OSTREL_TEST_SERVICER_SIGNED, {"--as-uid", "1", "--capability", "oop/again"}));
  EXPECT_TRUE(again.WaitLine("registered oop/again"));
}

TEST_F(ListenerTest, ReloadingTheAccountsRebuildsTheAccessListAndEndsRemovedAccounts) {
  ASSERT_EQ(DevKeyReader::AddPluginSid(L"daemon"), 1);
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0711), 0);
  // Start() is not used here, because the reload has to be tried on a listener that exists but has
  // not been initialized.
  manager_ = PLATFORM::MakeCapabilityServicerManager(settings_);
  auto& control = dynamic_cast<IServicerListenerControl&>(*manager_);
  std::string error;
  EXPECT_FALSE(control.ReloadServicerAccounts(&error));
  EXPECT_EQ(error, "the listener is not running");
  ASSERT_EQ(manager_->Initialize(context_), 0);
  // The registered uid 1 has an entry of its own, while the owning group and others get nothing.
  // The mask has to allow rw, because it limits what named users are granted.
  EXPECT_EQ(AclText(SocketPath()), "user::rw-,user:1:rw-,group::---,mask::rw-,other::---");
  // Without any right to pass file permissions: the access list decides.
  Peer daemon(Program(OSTREL_TEST_SERVICER_SIGNED,
                      {"--as-uid", "1", "--plain", "--capability", "oop/daemon"}));
  ASSERT_TRUE(daemon.WaitLine("registered oop/daemon"));

  // Changing the store does not by itself alter the running listener; the reload below applies
  // both changes together.
  ASSERT_EQ(DevKeyReader::RemovePluginSid(L"daemon"), 1);
  ASSERT_EQ(DevKeyReader::AddPluginSid(L"bin"), 1);
  error.clear();
  ASSERT_TRUE(control.ReloadServicerAccounts(&error)) << error;

  EXPECT_EQ(AclText(SocketPath()), "user::rw-,user:2:rw-,group::---,mask::rw-,other::---");
  // The access list is checked only at connect, so a connection that is already open would survive
  // the new list. The listener has to close it itself, and the peer then exits with 0.
  const auto ended = daemon.process.Wait(kBound);
  EXPECT_TRUE(ended.exited && ended.exit_code == 0) << ended.err;
  EXPECT_TRUE(
      log_.Contains(google::GLOG_INFO, kSource,
                    "Closed the connection of process " + std::to_string(daemon.pid) +
                        " (uid 1): the account is no longer a registered servicer account"));
  EXPECT_TRUE(manager_->WaitForAgentCount(0, kBound));
  Peer bin(Program(OSTREL_TEST_SERVICER_SIGNED,
                   {"--as-uid", "2", "--plain", "--capability", "oop/bin"}));
  EXPECT_TRUE(bin.WaitLine("registered oop/bin")) << "a new account is admitted without a restart";
  Peer removed(Program(OSTREL_TEST_SERVICER_SIGNED, {"--as-uid", "1", "--plain"}));
  // Now it is the kernel that refuses uid 1, since its entry has gone from the access list; hence
  // exit code 3 and not 0.
  const auto refused = removed.process.Wait(kBound);
  EXPECT_TRUE(refused.exited && refused.exit_code == 3);
  EXPECT_NE(refused.err.find("Permission denied"), std::string::npos) << refused.err;
}

TEST_F(ListenerTest, TheListenersThreadsHaveNamesOfTheirOwn) {
  ASSERT_EQ(Start(), 0);
  Peer servicer(Program(OSTREL_TEST_SERVICER_SIGNED, {"--capability", "oop/named"}));
  ASSERT_TRUE(servicer.WaitLine("registered oop/named"));

  std::set<std::string> names;  // threads they start inherit their names
  // Linux lists one folder per thread of the process here, and the comm file in it holds the
  // thread's name.
  for (const std::string& task : Entries("/proc/self/task")) {
    std::string name = ReadFile("/proc/self/task/" + task + "/comm");
    // The kernel ends the name with a newline, which would spoil the comparison.
    if (!name.empty() && name.back() == '\n') name.pop_back();
    // Leaves out threads of the test and of the libraries. As names is a set, threads that
    // inherited a name add nothing to it.
    if (name.rfind("csm-", 0) == 0) names.insert(name);
  }
  // Four validation threads are what the unchanged settings give. Linux keeps at most 15
  // characters of a thread name, and the longest here, such as csm-validate-0, have 14.
  EXPECT_EQ(names, (std::set<std::string>{"csm-accept", "csm-disconnect", "csm-validate-0",
                                          "csm-validate-1", "csm-validate-2", "csm-validate-3",
                                          "csm-watchdog"}));
}

}  // namespace
}  // namespace listener_test
