// Admission as deployed: the real ostrel-host under a system account of its
// own with exactly the host unit's privileges (CAP_SYS_PTRACE, ambient, and
// nothing else), and servicers under other system accounts with none. A
// check that only passes when host and servicer share an account, or when
// one of them is root, fails here.
//
// The peer checks themselves are also run as deployed, with this program
// in two roles: "validate" runs one UnixCSSecurityEnforcer under the host's
// account and privileges, "peer" connects under a servicer's account (the
// build signs this program with the pinned test signer). That is where the
// code a peer maps (a preloaded library and its folder), the executable
// size bound and the identity check after an exec are tested.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <ostrel/TrustedCertificates.h>
#include "pluginmanager/OutOfProc/posix/UnixCSSecurityEnforcer.h"
#include "tests/common/ChildProcess.h"
#include "tests/host/HostProcess.h"
#include "tests/support/DeployedAccounts.h"
#include "tests/support/FramedSocket.h"
#include "tests/support/TempDir.h"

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

// The environment that preloads `library`. A sanitizer build would refuse
// to start with any library ahead of its runtime; that order check is
// turned off for the peer (the library preloaded here replaces nothing).
std::vector<std::string> Preloading(const std::string& library) {
  const char* asan = std::getenv("ASAN_OPTIONS");
  return {"LD_PRELOAD=" + library, std::string("ASAN_OPTIONS=") + (asan ? asan : "") +
                                       (asan && *asan ? ":" : "") + "verify_asan_link_order=0"};
}

bool Readable(int fd) {
  pollfd ready{fd, POLLIN, 0};
  return ::poll(&ready, 1, static_cast<int>(std::chrono::milliseconds(kBound).count())) == 1;
}

// validate SOCKET MAX_EXECUTABLE_BYTES: accepts one peer on SOCKET and
// validates it (any account permitted). Prints "admitted", or "refused",
// "reason TEXT" and "found TEXT". An admitted peer's identity check is
// printed ("identity holds" or "identity lost") at once and again after
// the validator has sent one byte and the peer has answered, ended or run
// exec.
OSTREL_TEST_CHILD(validate) {
  using Corvane::Ostrel::PGM::UnixCSSecurityEnforcer;
  if (argc < 2) return 2;
  Corvane::Ostrel::Common::TrustedCertificates list(nullptr, ReadText(OSTREL_TEST_TRUSTED_LIST));
  if (!list.LoadTrustedCertificates()) return 3;
  ScopedDescriptor listener = ListenUnix(argv[0], 1);
  if (!listener || ::chmod(argv[0], 0666) != 0) return 4;
  std::cout << "listening" << std::endl;
  if (!Readable(listener.Get())) return 5;
  ScopedDescriptor connection(::accept4(listener.Get(), nullptr, nullptr, SOCK_CLOEXEC));
  UnixCSSecurityEnforcer enforcer(connection.Get(), &list, [](uid_t) { return true; });
  enforcer.SetMaxExecutableSize(std::strtoull(argv[1], nullptr, 10));
  if (!enforcer.ValidateCS()) {
    std::cout << "refused\nreason " << enforcer.RefusalReason() << "\nfound "
              << enforcer.RefusalFound() << std::endl;
    return 0;
  }
  const std::function<bool()> stillAdmitted = enforcer.MakeIdentityCheck();
  const auto say = [&] {
    std::cout << (stillAdmitted() ? "identity holds" : "identity lost") << std::endl;
  };
  std::cout << "admitted" << std::endl;
  say();
  if (!WriteAll(connection.Get(), "A", 1) || !Readable(connection.Get())) return 6;
  say();
  return 0;
}

// peer SOCKET [--anon-exec] [--unlink FILE] [--exec PROGRAM | --exit]:
// maps an anonymous executable page, removes FILE (a preloaded library),
// then connects and prints "connected", after "preloaded" when the test
// library is loaded. On the validator's byte it runs
// PROGRAM --fd N (which speaks first on the kept connection), ends, or
// sends a byte back; then it waits until the validator closes.
OSTREL_TEST_CHILD(peer) {
  if (argc < 1) return 2;
  std::string exec;
  bool exitNow = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--anon-exec") {
      if (::mmap(nullptr, 4096, PROT_READ | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0) ==
          MAP_FAILED)
        return 3;
    } else if (arg == "--unlink" && i + 1 < argc) {
      if (::unlink(argv[++i]) != 0) return 4;
    } else if (arg == "--exec" && i + 1 < argc) {
      exec = argv[++i];
    } else if (arg == "--exit") {
      exitNow = true;
    }
  }
  if (::dlsym(RTLD_DEFAULT, "ostrel_test_preloaded_library") != nullptr)
    std::cout << "preloaded" << std::endl;
  ScopedDescriptor connection = ConnectUnix(argv[0], 0);  // kept across an exec
  if (!connection) return 5;  // the exit code the tests expect of a refused connect
  std::cout << "connected" << std::endl;
  char byte = 0;
  if (!Readable(connection.Get()) || ::read(connection.Get(), &byte, 1) != 1) return 0;  // refused
  // Ends without closing the connection first: the validator sees it
  // closed only as the process ends.
  if (exitNow) ::_exit(0);
  if (!exec.empty()) {
    const std::string fd = std::to_string(connection.Get());
    ::execl(exec.c_str(), exec.c_str(), "--fd", fd.c_str(), "--capability", "oop/after", nullptr);
    return 6;
  }
  if (!WriteAll(connection.Get(), "B", 1)) return 7;
  while (Readable(connection.Get()) && ::read(connection.Get(), &byte, 1) > 0) {
  }
  return 0;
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
                          servicer_->name, "--names", "sample/echo", "--names", "sample/secure"}),
                   {}, kBound);
    ASSERT_TRUE(added.exited && added.exit_code == 0) << added.err;
  }
  void TearDown() override {
    if (oldUmask_ != static_cast<mode_t>(-1)) ::umask(oldUmask_);
  }

  // How a servicer under `account` learns where the host's socket is. The
  // servicer library reads the path file in the runtime folder first, and
  // the settings store only while no such file exists, as now: reading the
  // store takes membership of the host's group and a state folder (mode
  // 2770, as StateDirectory= makes it) that the group may write, since
  // SQLite's WAL mode writes even to read. Returns the servicer's arguments
  // that point it at both.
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
    return {"--runtime-dir", RunDir(), "--registry", Registry()};
  }

  std::string RunDir() const { return dir_.File("run"); }
  std::string Registry() const { return dir_.File("state") + "/registry.db"; }
  std::string HostLog() const { return ReadText(dir_.File("host.log")); }

  void StartHost() {
    std::vector<std::string> argv =
        RunAs(*host_, UnitPrivileges::kHost,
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

  // The status page once it lists a refused peer (the listener counts a
  // refusal just after the enforcer logged it), for at most kBound.
  nlohmann::json PageWithARefusal() const {
    nlohmann::json page;
    for (const auto until = std::chrono::steady_clock::now() + kBound;
         std::chrono::steady_clock::now() < until;) {
      page = StatusPage();
      if (page.is_object() && !page["servicers"]["refused"].empty()) break;
      std::this_thread::sleep_for(20ms);  // polling another process's state
    }
    return page;
  }

  // Reads the child's lines until one equals `wanted`.
  static bool WaitLine(ChildProcess& child, const std::string& wanted) {
    std::string line;
    while (child.ReadLine(&line, kBound)) {
      if (line == wanted) return true;
    }
    return false;
  }

  // Runs the validator under the host's account and one peer under the
  // servicer's; returns the validator's lines after "listening".
  std::vector<std::string> Validate(
      const std::vector<std::string>& peerArguments,
      const std::vector<std::string>& peerEnvironment = {},
      std::uint64_t maxExecutableSize =
          Corvane::Ostrel::PGM::UnixCSSecurityEnforcer::kDefaultMaxExecutableSize) {
    const std::string socket = RunDir() + "/validator";
    ::unlink(socket.c_str());
    const std::string self = SelfExecutable();
    ChildProcess validator(
        RunAs(*host_, UnitPrivileges::kHost,
              {self, "--ostrel-child=validate", socket, std::to_string(maxExecutableSize)}),
        {std::string("OSTREL_TRUST_ANCHORS=") + OSTREL_TEST_ANCHORS});
    std::string line;
    EXPECT_TRUE(validator.ReadLine(&line, kBound) && line == "listening") << line;
    std::vector<std::string> program = {self, "--ostrel-child=peer", socket};
    program.insert(program.end(), peerArguments.begin(), peerArguments.end());
    ChildProcess peer(RunAs(*servicer_, UnitPrivileges::kServicer, program), peerEnvironment);
    std::vector<std::string> lines;
    while (validator.ReadLine(&line, kBound)) lines.push_back(line);
    const ProcessResult validated = validator.Wait(kBound);
    EXPECT_TRUE(validated.exited && validated.exit_code == 0) << validated.err;
    const ProcessResult peered = peer.Wait(kBound);
    EXPECT_TRUE(peered.exited && peered.exit_code == 0) << peered.out << peered.err;
    peerOutput_ = peered.out;
    return lines;
  }

  TempDir dir_;
  std::optional<DeployedAccount> host_, servicer_, stranger_;
  HostProcess host_process_;
  std::string peerOutput_;  // of the last peer Validate ran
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
  // The sample registers sample/time too, which its account was not
  // granted: the admitted servicer does not get it.
  EXPECT_TRUE(HostLogged("the name sample/time is not granted to account " + servicer_->name))
      << HostLog();
  auto time = client.Get("/sample/time");
  ASSERT_TRUE(time) << HostLog();
  EXPECT_EQ(time->status, 404);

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

// A process of an account that is not registered: with the servicer
// unit's privileges the socket's access list keeps it out at connect; one
// that holds CAP_DAC_OVERRIDE gets past that, and the host's own check of
// the account refuses it.
TEST_F(DeployedAdmissionTest, AServicerOfAnUnregisteredAccountIsRefusedByItsAccount) {
  StartHost();
  const ProcessResult plain =
      RunProcess(RunAs(*stranger_, UnitPrivileges::kServicer,
                       {SelfExecutable(), "--ostrel-child=peer", SocketPath()}),
                 {}, kBound);
  EXPECT_TRUE(plain.exited && plain.exit_code == 5) << "connected past the access list";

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
  const nlohmann::json page = PageWithARefusal();
  EXPECT_EQ(page["servicers"]["connected"], nlohmann::json::array()) << page.dump();
  ASSERT_GE(page["servicers"]["refused"].size(), 1u) << page.dump();
  EXPECT_EQ(page["servicers"]["refused"][0]["reason"], reason);
  stranger.Kill(SIGTERM);
  stranger.Wait(kBound);
  StopHost();
}

// The identity check after admission: it holds while the peer runs the
// program it was admitted with, and fails once the peer ran an unsigned
// program (exec keeps the connection) or ended.
TEST_F(DeployedAdmissionTest, TheIdentityCheckFailsAfterAnExecOrTheEndOfThePeer) {
  struct Case {
    std::vector<std::string> peer;
    const char* afterwards;
  } cases[] = {
      {{}, "identity holds"},
      {{"--exec", OSTREL_TEST_SERVICER_UNSIGNED}, "identity lost"},
      {{"--exit"}, "identity lost"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Validate(c.peer),
              (std::vector<std::string>{"admitted", "identity holds", c.afterwards}))
        << (c.peer.empty() ? "no exec" : c.peer.front());
  }
}

// A folder for libraries inside the build tree, whose folders are root's
// alone where the suite runs as root (unlike /tmp); removed at the end.
class BuildTreeFolder {
 public:
  BuildTreeFolder() {
    std::string pattern = std::string(OSTREL_TEST_BINARY_DIR) + "/libs-XXXXXX";
    if (::mkdtemp(pattern.data()) != nullptr && ::chmod(pattern.c_str(), 0755) == 0)
      path_ = pattern;
  }
  ~BuildTreeFolder() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  const std::string& path() const { return path_; }
  // Whether every folder from "/" down to it is owned by root and writable
  // by no one else.
  bool RootAlone() const {
    for (std::filesystem::path at = path_;; at = at.parent_path()) {
      struct stat info {};
      if (::stat(at.c_str(), &info) != 0 || info.st_uid != 0 || (info.st_mode & 022) != 0)
        return false;
      if (at == at.root_path()) return true;
    }
  }

 private:
  std::string path_;
};

// What a peer has mapped executable decides too: a library preloaded from
// a folder its account controls is refused (naming it) unless its own
// signature passes; one that only root can have put there passes.
TEST_F(DeployedAdmissionTest, APeerIsJudgedByEveryFileItHasMappedExecutable) {
  BuildTreeFolder libs;
  ASSERT_FALSE(libs.path().empty());
  if (!libs.RootAlone()) GTEST_SKIP() << libs.path() << " lies in folders not root's alone";
  std::string why;
  const std::string rootOwned = libs.path() + "/root/libpreloaded.so";
  const std::string servicerFolder = libs.path() + "/servicer";
  const std::string inServicerFolder = servicerFolder + "/libpreloaded.so";
  const std::string servicerOwned = dir_.File("mine/libpreloaded.so");
  const std::string signedCopy = dir_.File("mine/libsigned.so");
  const std::string removed = dir_.File("mine/libremoved.so");
  // A folder like /tmp: root's, sticky, writable by all. Root's entries in
  // it stay put; another account's do not count as root's alone.
  const std::string sticky = libs.path() + "/sticky";
  const std::string rootInSticky = sticky + "/root/libpreloaded.so";
  const std::string servicerInSticky = sticky + "/servicer/libpreloaded.so";
  namespace fs = std::filesystem;
  for (const std::string& folder : {libs.path() + "/root", servicerFolder, dir_.File("mine"),
                                    sticky, sticky + "/root", sticky + "/servicer"}) {
    ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0) << folder;
    ASSERT_EQ(::chmod(folder.c_str(), 0755), 0) << folder;  // past the unit's umask
  }
  ASSERT_EQ(::chmod(sticky.c_str(), 01777), 0);
  fs::copy_file(OSTREL_TEST_PRELOADED_LIBRARY, rootInSticky);
  fs::copy_file(OSTREL_TEST_PRELOADED_LIBRARY, servicerInSticky);
  ASSERT_EQ(::chmod(rootInSticky.c_str(), 0644), 0);
  ASSERT_EQ(::chmod(servicerInSticky.c_str(), 0644), 0);
  ASSERT_TRUE(GiveTo(sticky + "/servicer", *servicer_, &why)) << why;
  fs::copy_file(OSTREL_TEST_PRELOADED_LIBRARY, rootOwned);
  fs::copy_file(OSTREL_TEST_PRELOADED_LIBRARY, inServicerFolder);
  fs::copy_file(OSTREL_TEST_PRELOADED_LIBRARY, servicerOwned);
  fs::copy_file(OSTREL_TEST_PRELOADED_LIBRARY_SIGNED, signedCopy);
  fs::copy_file(OSTREL_TEST_PRELOADED_LIBRARY, removed);
  for (const std::string& path :
       {servicerOwned, signedCopy, removed, dir_.File("mine"), servicerFolder}) {
    ASSERT_TRUE(GiveTo(path, *servicer_, &why)) << why;
  }
  for (const std::string& path :
       {rootOwned, inServicerFolder, servicerOwned, signedCopy, removed}) {
    ASSERT_EQ(::chmod(path.c_str(), 0644), 0) << path;
  }
  const std::string uid = std::to_string(servicer_->uid);
  const auto notTrusted = [](const std::string& file) {
    return "Process connected to the Pipe runs code from " + file +
           ", which is neither its executable nor a library only root can change, and is not "
           "trusted.";
  };
  struct Case {
    std::string preload;            // empty: none
    std::vector<std::string> peer;  // the peer's own options
    std::string reason, found;      // empty: admitted
  } cases[] = {
      {rootOwned, {}, "", ""},
      {signedCopy, {}, "", ""},
      {rootInSticky, {}, "", ""},
      {servicerInSticky,
       {},
       notTrusted(servicerInSticky),
       "its folder " + sticky +
           " is not root's alone (owner uid 0, mode 1777) and the entry in "
           "it is not root's, and it is not signed by a trusted root."},
      {servicerOwned,
       {},
       notTrusted(servicerOwned),
       "it belongs to uid " + uid + ", and it is not signed by a trusted root."},
      {inServicerFolder,
       {},
       notTrusted(inServicerFolder),
       "its folder " + servicerFolder + " is not root's alone (owner uid " + uid +
           ", mode 0755), and it is not signed by a trusted root."},
      {removed,
       {"--unlink", removed},
       "Process connected to the Pipe runs code from " + removed +
           ", which was deleted after it was mapped.",
       "a file no longer on disk cannot be examined; restart the servicer."},
      {"",
       {"--anon-exec"},
       "Process connected to the Pipe runs code from an anonymous executable mapping.",
       ""},
  };
  for (const Case& c : cases) {
    const std::vector<std::string> lines =
        Validate(c.peer, c.preload.empty() ? std::vector<std::string>() : Preloading(c.preload));
    ASSERT_FALSE(lines.empty()) << c.preload;
    if (!c.preload.empty() && c.peer.empty()) {
      EXPECT_EQ(peerOutput_, "preloaded\nconnected\n") << c.preload;
    }
    if (c.reason.empty()) {
      EXPECT_EQ(lines.front(), "admitted") << c.preload;
      continue;
    }
    ASSERT_EQ(lines.size(), 3u) << c.preload;
    EXPECT_EQ(lines[0], "refused");
    EXPECT_EQ(lines[1], "reason " + c.reason);
    if (!c.found.empty()) {
      EXPECT_EQ(lines[2], "found " + c.found);
    } else {  // an address, which changes from run to run
      EXPECT_EQ(lines[2].rfind("found the region ", 0), 0u) << lines[2];
      EXPECT_NE(lines[2].find("(anonymous memory) is executable and comes from no file."),
                std::string::npos)
          << lines[2];
    }
  }
}

// The executable is measured before it is hashed.
TEST_F(DeployedAdmissionTest, AnExecutableAboveTheSizeBoundIsRefusedBeforeItIsHashed) {
  struct stat self {};
  ASSERT_EQ(::stat(SelfExecutable().c_str(), &self), 0);
  const auto size = static_cast<std::uint64_t>(self.st_size);
  EXPECT_EQ(Validate({}, {}, size).front(), "admitted");
  EXPECT_EQ(Validate({}, {}, size - 1),
            (std::vector<std::string>{
                "refused",
                "reason The executable of the process connected to the Pipe is too large to be "
                "checked.",
                "found " + SelfExecutable() + " holds " + std::to_string(size) +
                    " bytes; at most " + std::to_string(size - 1) + " are checked."}));
}

// The real host refuses a preloaded library of the servicer's own and says
// which, on its status page too.
TEST_F(DeployedAdmissionTest, TheHostRefusesAServicerWithALibraryPreloadedFromItsOwnFolder) {
  std::string why;
  const std::string library = dir_.File("mine/libpreloaded.so");
  ASSERT_EQ(::mkdir(dir_.File("mine").c_str(), 0755), 0);
  ASSERT_EQ(::chmod(dir_.File("mine").c_str(), 0755), 0);  // past the unit's umask
  std::filesystem::copy_file(OSTREL_TEST_PRELOADED_LIBRARY, library);
  ASSERT_EQ(::chmod(library.c_str(), 0644), 0);
  for (const std::string& path : {library, dir_.File("mine")}) {
    ASSERT_TRUE(GiveTo(path, *servicer_, &why)) << why;
  }
  StartHost();
  std::vector<std::string> program = {OSTREL_SAMPLE_SERVICER};
  const auto where = PublishSocketPathTo(*servicer_);
  program.insert(program.end(), where.begin(), where.end());
  ChildProcess servicer(RunAs(*servicer_, UnitPrivileges::kServicer, program), Preloading(library));
  const std::string reason = "Process connected to the Pipe runs code from " + library +
                             ", which is neither its executable nor a library only root can "
                             "change, and is not trusted.";
  ASSERT_TRUE(HostLogged(reason)) << HostLog();
  EXPECT_TRUE(HostLogged("uid " + std::to_string(servicer_->uid) + ": it belongs to uid " +
                         std::to_string(servicer_->uid) +
                         ", and it is not signed by a trusted root."))
      << HostLog();
  const nlohmann::json page = PageWithARefusal();
  EXPECT_EQ(page["servicers"]["connected"], nlohmann::json::array()) << page.dump();
  ASSERT_GE(page["servicers"]["refused"].size(), 1u) << page.dump();
  EXPECT_EQ(page["servicers"]["refused"][0]["reason"], reason);
  servicer.Kill(SIGTERM);
  servicer.Wait(kBound);
  StopHost();
}

}  // namespace
}  // namespace ostrel_test
