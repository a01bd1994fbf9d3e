// The deployed-accounts fixture must give a child exactly the unit's
// privileges, or every test built on it proves less than it claims.
#include "tests/support/DeployedAccounts.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace ostrel_test {
namespace {

// Runs argv and returns what it printed on standard output.
std::string Output(const std::vector<std::string>& argv) {
  int pipeFds[2];
  if (::pipe(pipeFds) != 0) return {};
  const pid_t child = ::fork();
  if (child == 0) {
    ::dup2(pipeFds[1], STDOUT_FILENO);
    ::close(pipeFds[0]);
    std::vector<char*> args;
    args.reserve(argv.size());
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  ::close(pipeFds[1]);
  std::string text;
  char buffer[4096];
  for (ssize_t n; (n = ::read(pipeFds[0], buffer, sizeof buffer)) > 0;) text.append(buffer, n);
  ::close(pipeFds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  return text;
}

// The value of one "Name:\tvalue" line of /proc/self/status as the child saw it.
std::string StatusField(const std::string& status, const std::string& field) {
  const size_t at = status.find("\n" + field + ":\t");
  if (at == std::string::npos) return {};
  const size_t start = at + field.size() + 3;
  return status.substr(start, status.find('\n', start) - start);
}

TEST(DeployedAccounts, ChildrenRunUnderTheAccountWithTheUnitsCapabilitiesOnly) {
  std::string why;
  auto account = EnsureSystemAccount("ostrel-test-host", &why);
  if (!account) GTEST_SKIP() << why;
  ASSERT_NE(account->uid, 0u);
  ASSERT_EQ(EnsureSystemAccount("ostrel-test-host", &why)->uid, account->uid);  // kept, not remade

  struct Case {
    UnitPrivileges privileges;
    const char* capabilities;  // CapEff, CapPrm and CapAmb as the kernel prints them
  };
  for (const Case& c : {Case{UnitPrivileges::kHost, "0000000000080000"},  // CAP_SYS_PTRACE
                        Case{UnitPrivileges::kServicer, "0000000000000000"}}) {
    std::vector<std::string> argv = RunAsArgv(*account, c.privileges);
    argv.insert(argv.end(), {"cat", "/proc/self/status"});
    const std::string status = "\n" + Output(argv);
    const std::string uid = std::to_string(account->uid);
    EXPECT_EQ(StatusField(status, "Uid"), uid + "\t" + uid + "\t" + uid + "\t" + uid);
    EXPECT_EQ(StatusField(status, "CapEff"), c.capabilities);
    EXPECT_EQ(StatusField(status, "CapPrm"), c.capabilities);
    EXPECT_EQ(StatusField(status, "CapAmb"), c.capabilities);
    EXPECT_EQ(StatusField(status, "CapBnd"), c.capabilities);
    EXPECT_EQ(StatusField(status, "NoNewPrivs"), "1");
  }
}

}  // namespace
}  // namespace ostrel_test
