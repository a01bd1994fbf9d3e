// ostrel-registry against the library: what one writes, the other reads.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include <ostrel/DevKeyReader.h>
#include <ostrel/RatManager.h>
#include <ostrel/StoreText.h>
#include "tests/common/ChildProcess.h"
#include "tests/common/StoreTestSupport.h"
#include "tests/support/DeployedAccounts.h"

namespace ostrel_test {
namespace {

using Corvane::Ostrel::Common::DevKeyReader;
using Corvane::Ostrel::Common::RatManager;
using Corvane::Ostrel::Common::WidenBytes;

// Runs the command-line tool as a child process on the same database that the library calls in
// this process use, so each side can check what the other wrote.
class RegistryCliTest : public StoreTest {
 protected:
  // Runs the tool with --registry pointing at the test database.
  ProcessResult Cli(std::vector<std::string> args) {
    // Goes in front of the caller's words because the option comes before the subcommand. The
    // vector is a copy, so the caller's list stays as it was.
    args.insert(args.begin(), {OSTREL_REGISTRY_CLI, "--registry", db_path()});
    return RunProcess(args);
  }
  // Runs it, expects exit 0, returns its output.
  std::string Out(const std::vector<std::string>& args) {
    const ProcessResult r = Cli(args);
    // A non-fatal check, since gtest's ASSERT macros cannot be used in a function that returns a
    // value; after a failure the output is still returned.
    EXPECT_TRUE(r.exited && r.exit_code == 0) << r.exit_code << ": " << r.err;
    return r.out;
  }
  // For calls expected to fail. In these tests 2 answers arguments refused as written, such as an
  // unknown switch, and 1 a well-formed command that could not be carried out.
  int Exit(const std::vector<std::string>& args) { return Cli(args).exit_code; }
};

TEST_F(RegistryCliTest, SwitchesRoundTrip) {
  struct Case {
    const char* cli_name;
    bool (*is_set)();
    int (*set)(bool);
  };
  const Case cases[] = {
      {"disable-analytics", &DevKeyReader::IsDisableAnalyticsSet,
       &DevKeyReader::SetDisableAnalytics},
      {"disable-sam-update", &DevKeyReader::IsDisableSamUpdateSet,
       &DevKeyReader::SetDisableSamUpdate},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cli_name);
    EXPECT_EQ(Out({"get", c.cli_name}), "false\n");
    Out({"set", c.cli_name, "on"});
    EXPECT_TRUE(c.is_set());
    // A change by the tool is seen by the next read in this process.
    Out({"set", c.cli_name, "off"});
    EXPECT_FALSE(c.is_set());
    Out({"set", c.cli_name, "on"});
    EXPECT_TRUE(c.is_set());
    ASSERT_EQ(c.set(false), DevKeyReader::kStatusDone);
    EXPECT_EQ(Out({"get", c.cli_name}), "false\n");
    Out({"set", c.cli_name, "1"});
    EXPECT_EQ(Out({"get", c.cli_name}), "true\n");
    EXPECT_EQ(Exit({"set", c.cli_name, "maybe"}), 2);
    EXPECT_TRUE(c.is_set()) << "a refused value changes nothing";
  }
  EXPECT_EQ(Exit({"get", "no-such-switch"}), 2);
}

TEST_F(RegistryCliTest, ServicerAccountsRoundTrip) {
  // Accounts every Debian system has; the tool checks that they exist.
  Out({"servicers", "add", "bin"});
  Out({"servicers", "add", "daemon"});
  // A second add of the same account is not merged: the list keeps both entries, in the order they
  // were added.
  Out({"servicers", "add", "bin"});
  ASSERT_EQ(DevKeyReader::AddPluginSid(L"1001"), DevKeyReader::kStatusDone);
  EXPECT_EQ(DevKeyReader::GetPluginSids(),
            (std::vector<std::wstring>{L"bin", L"daemon", L"bin", L"1001"}));
  EXPECT_EQ(Out({"servicers", "list"}), "bin\ndaemon\nbin\n1001\n");
  // One remove takes out both bin entries, leaving daemon and 1001. That is why the same command
  // straight after finds nothing and exits with 1.
  Out({"servicers", "remove", "bin"});
  const ProcessResult absent = Cli({"servicers", "remove", "bin"});
  EXPECT_EQ(absent.exit_code, 1);
  EXPECT_EQ(absent.err, "ostrel-registry: no servicer account bin is registered\n");
  EXPECT_EQ(Out({"servicers", "list"}), "daemon\n1001\n");
}

// `servicers add` judges the account with the listener's own rule: what the
// listener would never use is refused, what it would skip is registered
// with the reason it will be skipped.
TEST_F(RegistryCliTest, ServicerAddChecksTheAccountAsTheListenerWill) {
  std::string why;
  std::optional<DeployedAccount> service = EnsureSystemAccount("ostrel-t-reg-svc", &why);
  if (!service) GTEST_SKIP() << why;
  // A system uid with a login shell: the listener's "login shell" refusal.
  const std::string login = "ostrel-t-reg-login";
  RunProcess({"/usr/sbin/useradd", "--system", "--no-create-home", "--shell", "/bin/bash", login});
  const ProcessResult made = RunProcess({"/usr/bin/getent", "passwd", login});
  ASSERT_EQ(made.exit_code, 0) << "cannot create " << login;

  struct Case {
    std::string account;
    int exitCode;
    std::string err;  // the whole standard error
    bool registered;
  };
  const std::vector<Case> cases = {
      {service->name, 0, "", true},
      {login, 0, "", true},  // the warning is checked below: its uid is the system's choice
      {"ostrel-t-no-such-account", 1,
       "ostrel-registry: no account ostrel-t-no-such-account exists; create it first (a system "
       "account with a non-login shell, e.g. useradd --system --shell /usr/sbin/nologin "
       "ostrel-t-no-such-account)\n",
       false},
      {"root", 1, "ostrel-registry: root is the superuser (uid 0); servicers never run as root\n",
       false},
      {"0", 1, "ostrel-registry: 0 is the superuser (uid 0); servicers never run as root\n", false},
      {"no such/name", 2,
       "ostrel-registry: \"no such/name\" is neither an account name nor a uid\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.account);
    const ProcessResult r = Cli({"servicers", "add", c.account});
    EXPECT_EQ(r.exit_code, c.exitCode) << r.err;
    if (c.account == login) {
      EXPECT_EQ(r.err.rfind("ostrel-registry: warning: " + login + " (uid ", 0), 0u) << r.err;
      EXPECT_NE(r.err.find(") is registered, but the listener will skip it: login shell /bin/bash; "
                           "servicers run under system accounts with a non-login shell\n"),
                std::string::npos)
          << r.err;
    } else {
      EXPECT_EQ(r.err, c.err);
    }
    const std::vector<std::wstring> names = DevKeyReader::GetPluginSids();
    EXPECT_EQ(std::find(names.begin(), names.end(), WidenBytes(c.account)) != names.end(),
              c.registered);
  }
}

TEST_F(RegistryCliTest, ServicersAddGrantsNamesAndTheListShowsThem) {
  Out({"servicers", "add", "daemon", "--names", "sample/*", "--names", "other/x"});
  Out({"servicers", "add", "bin"});
  std::vector<std::string> names;
  ASSERT_TRUE(DevKeyReader::ReadServicerNames({L"daemon"}, &names));
  EXPECT_EQ(names, (std::vector<std::string>{"other/x", "sample/*"}));
  EXPECT_EQ(Out({"servicers", "list"}), "daemon  names: other/x sample/*\nbin\n");
  for (const char* bad : {"", "*", "sample*", "a/*/b", "/*"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(Exit({"servicers", "add", "sys", "--names", bad}), 2);
  }
  // "sys" is missing, so a refused name also keeps the account itself from being registered.
  EXPECT_EQ(DevKeyReader::GetPluginSids(), (std::vector<std::wstring>{L"daemon", L"bin"}));

  // `grant` gives names without an entry in the socket's access list: also
  // to root, the host's own account on a development machine.
  Out({"servicers", "grant", "root", "--names", "sample/*"});
  ASSERT_TRUE(DevKeyReader::ReadServicerNames({L"root"}, &names));
  // The vector still held daemon's two names before the read; an exact match shows that reading
  // replaces the contents instead of adding to them.
  EXPECT_EQ(names, (std::vector<std::string>{"sample/*"}));
  EXPECT_EQ(DevKeyReader::GetPluginSids(), (std::vector<std::wstring>{L"daemon", L"bin"}));
  EXPECT_EQ(Exit({"servicers", "grant", "no-such-account-here", "--names", "x/y"}), 1);
  // Without names there is nothing to grant, which is a usage error (2), unlike the unknown
  // account above (1).
  EXPECT_EQ(Exit({"servicers", "grant", "root"}), 2);
}

TEST_F(RegistryCliTest, EndpointsShowTheLibrarysCountsAndAddNamesInItsForm) {
  // A name the host widened byte by byte from non-ASCII text.
  const std::string narrow = "svc/caf\xC3\xA9";
  // The two bytes of é become two wide characters, so this name has 9 of them where a decoded one
  // would have 8.
  const std::wstring wide = WidenBytes(narrow);
  ASSERT_EQ(DevKeyReader::AddTrackedEndpoint(L"svc/a"), DevKeyReader::kStatusDone);
  ASSERT_EQ(DevKeyReader::AddTrackedEndpoint(wide), DevKeyReader::kStatusDone);
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(DevKeyReader::IncreaseDailyEndpointUsage(wide), DevKeyReader::kStatusDone);
    ASSERT_EQ(DevKeyReader::IncreaseTotalEndpointUsage(wide), DevKeyReader::kStatusDone);
  }
  // One more for the total alone makes the counts 3 and 4, so mixed-up counters or columns would
  // show.
  ASSERT_EQ(DevKeyReader::IncreaseTotalEndpointUsage(wide), DevKeyReader::kStatusDone);

  const auto json = nlohmann::json::parse(Out({"endpoints", "--json"}));
  // Comparing parsed values ignores spacing and key order, but the order of the endpoints in the
  // array still counts.
  EXPECT_EQ(json, nlohmann::json::parse(R"([{"name":"svc/a","today":0,"total":0},
                                             {"name":"svc/café","today":3,"total":4}])"));
  // Padding goes by characters, not bytes: the é name takes 8 columns plus 2 spaces, the same 10
  // as svc/a plus 5, though it is 9 bytes long.
  EXPECT_EQ(Out({"endpoints"}),
            "NAME      TODAY         TOTAL\n"
            "svc/a     0             0\n"
            "svc/caf\xC3\xA9  3             4\n");

  Out({"endpoints", "remove", narrow});
  Out({"endpoints", "add", "svc/new\xFF"});
  // The byte FF never occurs in UTF-8, so this shows that the tool passes a name on byte by byte
  // without requiring valid text.
  EXPECT_EQ(DevKeyReader::GetTrackedEndpoints(),
            (std::vector<std::wstring>{L"svc/a", WidenBytes("svc/new\xFF")}));
  const ProcessResult gone = Cli({"endpoints", "remove", "svc/gone"});
  EXPECT_EQ(gone.exit_code, 1);
  EXPECT_EQ(gone.err, "ostrel-registry: the endpoint svc/gone is not tracked\n");
}

TEST_F(RegistryCliTest, PublishedPathRoundTrips) {
  // With no path published the command exits with 1 instead of printing an empty line; the last
  // check expects the same after a clear.
  EXPECT_EQ(Exit({"pipe"}), 1);
  ASSERT_EQ(DevKeyReader::SetOutOfProcNamedPipeName(L"/run/ostrel/{ABC}"), 1);
  EXPECT_EQ(Out({"pipe"}), "/run/ostrel/{ABC}\n");
  Out({"pipe", "set", "/run/ostrel/{DEF}"});
  std::wstring name;
  ASSERT_EQ(DevKeyReader::GetOutOfProcNamedPipeName(&name), DevKeyReader::kStatusDone);
  EXPECT_EQ(name, L"/run/ostrel/{DEF}");
  Out({"pipe", "clear"});
  EXPECT_EQ(DevKeyReader::GetOutOfProcNamedPipeName(&name), DevKeyReader::kStatusNotFound);
  EXPECT_EQ(Exit({"pipe"}), 1);
}

TEST_F(RegistryCliTest, RevokedCountIsTheLibrarys) {
  EXPECT_EQ(Out({"revoked", "--count"}), "0\n");
  auto rats = RatManager::GetInstance();
  ASSERT_TRUE(rats->DeleteRat("token-one"));
  ASSERT_TRUE(rats->DeleteRat("token-two"));
  ASSERT_TRUE(rats->DeleteRat("token-one"));
  // Three revocations of two different tokens count as 2, because revoking a token again adds no
  // entry.
  EXPECT_EQ(Out({"revoked", "--count"}), "2\n");
}

TEST_F(RegistryCliTest, RegistryOptionWinsOverTheEnvironment) {
  ASSERT_EQ(DevKeyReader::AddPluginSid(L"in-test-db"), DevKeyReader::kStatusDone);
  const std::string other = dir_.File("other.db");
  const ProcessResult from_env =
      RunProcess({OSTREL_REGISTRY_CLI, "servicers", "list"}, {"OSTREL_REGISTRY=" + db_path()});
  EXPECT_EQ(from_env.out, "in-test-db\n");
  const ProcessResult from_option =
      RunProcess({OSTREL_REGISTRY_CLI, "--registry", other, "servicers", "list"},
                 {"OSTREL_REGISTRY=" + db_path()});
  EXPECT_TRUE(from_option.exited && from_option.exit_code == 0) << from_option.err;
  EXPECT_EQ(from_option.out, "");
}

// An empty path, given or from the environment, is refused instead of
// falling back to the default database.
TEST_F(RegistryCliTest, EmptyPathIsRefusedNotTheDefault) {
  // Calls RunProcess directly because Cli would put the test database's path in front.
  const ProcessResult given = RunProcess({OSTREL_REGISTRY_CLI, "--registry", "", "endpoints"});
  EXPECT_EQ(given.exit_code, 2);
  EXPECT_NE(given.err.find("--registry: the path is empty"), std::string::npos) << given.err;

  const ProcessResult from_env =
      RunProcess({OSTREL_REGISTRY_CLI, "endpoints", "add", "svc/x"}, {"OSTREL_REGISTRY="});
  // An empty variable gives 1 and an error naming the failed operation, whereas the empty option
  // above is refused as a bad argument with 2.
  EXPECT_EQ(from_env.exit_code, 1);
  EXPECT_NE(from_env.err.find("cannot add a tracked endpoint: the database path is empty "
                              "(OSTREL_REGISTRY is set to an empty value)"),
            std::string::npos)
      << from_env.err;
}

TEST_F(RegistryCliTest, CorruptStoreExitsWithOneAndTheErrorLine) {
  // A page of the same byte has no SQLite header, so the file exists and can be opened but is
  // rejected on reading.
  std::ofstream(db_path(), std::ios::binary) << std::string(4096, '\x11');
  const ProcessResult r = Cli({"endpoints"});
  EXPECT_EQ(r.exit_code, 1);
  // Nothing may reach standard output, so a failed read cannot pass for a listing.
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("Settings store " + db_path() +
                       ": cannot read the tracked endpoints: file is not a database"),
            std::string::npos)
      << r.err;
}

}  // namespace
}  // namespace ostrel_test
