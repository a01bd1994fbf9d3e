// The settings store as deployed: a folder owned by the service account,
// opened by root's tools and by the host under its own account.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "tests/common/ChildProcess.h"
#include "tests/support/DeployedAccounts.h"
#include "tests/support/TempDir.h"

namespace ostrel_test {
namespace {

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

class StoreOwnershipTest : public testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0)
      GTEST_SKIP() << "needs root: runs the tools as root and as a system account";
    std::string why;
    account_ = EnsureSystemAccount("ostrel-t-store", &why);
    ASSERT_TRUE(account_) << why;
    ASSERT_TRUE(OpenPathForOthers(dir_.path(), &why)) << why;
    state_ = dir_.File("state");
    ASSERT_EQ(::mkdir(state_.c_str(), 0750), 0);
    ASSERT_TRUE(GiveTo(state_, *account_, &why)) << why;
    db_ = state_ + "/registry.db";
  }

  std::vector<std::string> Tool(const std::vector<std::string>& args) const {
    std::vector<std::string> argv = {OSTREL_REGISTRY_CLI, "--registry", db_};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
  }
  std::vector<std::string> AsAccount(const std::vector<std::string>& argv) const {
    std::vector<std::string> prefixed = RunAsArgv(*account_, UnitPrivileges::kHost);
    // RunProcess does not search PATH.
    if (prefixed[0].find('/') == std::string::npos) prefixed[0] = "/usr/bin/" + prefixed[0];
    // The prefix goes first and the tool's own argv follows as the command to run under the
    // account.
    prefixed.insert(prefixed.end(), argv.begin(), argv.end());
    return prefixed;
  }
  // The owner of each of the store's files that exists.
  std::vector<uid_t> Owners() const {
    std::vector<uid_t> owners;
    for (const char* suffix : {"", "-wal", "-shm"}) {
      struct stat info {};
      // lstat reports a link itself, not its target. A missing file is passed over, because SQLite
      // normally removes -wal and -shm when the last connection closes.
      if (::lstat((db_ + suffix).c_str(), &info) == 0) owners.push_back(info.st_uid);
    }
    return owners;
  }

  TempDir dir_;
  std::optional<DeployedAccount> account_;
  std::string state_, db_;
};

TEST_F(StoreOwnershipTest, RootCreatesTheStoreForTheFoldersOwner) {
  ProcessResult root = RunProcess(Tool({"set", "disable-analytics", "on"}));
  ASSERT_EQ(root.exit_code, 0) << root.err;
  const std::vector<uid_t> owners = Owners();
  ASSERT_FALSE(owners.empty());
  for (uid_t owner : owners) EXPECT_EQ(owner, account_->uid);

  // The service account writes what root made.
  ProcessResult write = RunProcess(AsAccount(Tool({"set", "disable-sam-update", "on"})));
  EXPECT_EQ(write.exit_code, 0) << write.err;
  ProcessResult read = RunProcess(AsAccount(Tool({"get", "disable-sam-update"})));
  EXPECT_EQ(read.out, "true\n") << read.err;

  // A file an older tool left to root is given back, and says so.
  ASSERT_EQ(::chown(db_.c_str(), 0, 0), 0);
  root = RunProcess(Tool({"get", "disable-analytics"}));
  EXPECT_EQ(root.out, "true\n") << root.err;
  EXPECT_TRUE(Contains(
      root.err, "Settings store " + db_ + " belonged to root; given to " + account_->name + ":"))
      << root.err;
  for (uid_t owner : Owners()) EXPECT_EQ(owner, account_->uid);
}

// The file outside the folder is the witness: after each refusal it must still belong to root and
// hold the same text.
TEST_F(StoreOwnershipTest, RootRefusesALinkPlantedInTheFolder) {
  const std::string outside = dir_.File("outside");
  std::ofstream(outside) << "root's own file";
  ASSERT_EQ(::chmod(outside.c_str(), 0600), 0);
  struct Case {
    const char* what;
    const char* name;
    bool hard;
  };
  // The name is a suffix of the database path: "-wal" plants the link at state/registry.db-wal,
  // where SQLite would look for the log.
  const Case cases[] = {{"symbolic link as the WAL", "-wal", false},
                        {"hard link as the database", "", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Clears the store's names so that link and symlink do not fail with EEXIST. The results are
    // ignored because a name may well not exist.
    for (const char* suffix : {"", "-wal", "-shm"}) ::unlink((db_ + suffix).c_str());
    const std::string planted = db_ + c.name;
    // A hard link needs both names on one file system; the outside file and the state folder share
    // the same temporary directory.
    ASSERT_EQ(c.hard ? ::link(outside.c_str(), planted.c_str())
                     : ::symlink(outside.c_str(), planted.c_str()),
              0);
    ProcessResult root = RunProcess(Tool({"get", "disable-analytics"}));
    EXPECT_EQ(root.exit_code, 1);
    EXPECT_TRUE(Contains(root.err, planted + " is ")) << root.err;
    EXPECT_TRUE(Contains(root.err, "root does not open the store through it")) << root.err;
    struct stat info {};
    // Opening the store through the link could show up as a changed owner or as overwritten
    // content, so both are compared.
    ASSERT_EQ(::stat(outside.c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, 0u);
    std::ifstream in(outside);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "root's own file");
    // Removes only the planted name; the outside file stays for the next case. The assertion also
    // shows that the tool left the link in place.
    ASSERT_EQ(::unlink(planted.c_str()), 0);
  }
}

TEST_F(StoreOwnershipTest, HostThatCannotWriteItsStoreExitsWithTheFix) {
  // A store made by root before the account owned the folder.
  ASSERT_EQ(::chown(state_.c_str(), 0, 0), 0);
  ASSERT_EQ(RunProcess(Tool({"set", "disable-analytics", "on"})).exit_code, 0);
  ASSERT_EQ(::chown(state_.c_str(), account_->uid, account_->gid), 0);
  for (uid_t owner : Owners()) ASSERT_EQ(owner, 0u);

  std::string why;
  const std::string plugins = dir_.File("plugins");
  const std::string sockets = dir_.File("run");
  ASSERT_EQ(::mkdir(plugins.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(sockets.c_str(), 0755), 0);
  ASSERT_TRUE(GiveTo(sockets, *account_, &why)) << why;
  ProcessResult host =
      RunProcess(AsAccount({OSTREL_HOST_EXECUTABLE, "--plugins", plugins, "--registry", db_,
                            "--http", "127.0.0.1:0", "--servicer-socket-dir", sockets}),
                 {}, std::chrono::seconds(30));
  ASSERT_TRUE(host.exited) << "the host ran on a store it cannot write";
  EXPECT_EQ(host.exit_code, 1);
  EXPECT_TRUE(Contains(host.err, "Settings store " + db_ + " cannot be written (")) << host.err;
  EXPECT_TRUE(Contains(host.err, " belongs to root:root and is not writable by " + account_->name))
      << host.err;
  EXPECT_TRUE(Contains(host.err, "fix: chown " + account_->name + ":")) << host.err;
  EXPECT_FALSE(Contains(host.out, "listening on")) << host.out;
}

}  // namespace
}  // namespace ostrel_test
