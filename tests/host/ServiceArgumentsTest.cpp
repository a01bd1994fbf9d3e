// The service options ostrel-host takes out of its command line before its
// own options are parsed.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "host/service/ServiceManager.h"

namespace {

using namespace Corvane::Ostrel::Host;
using Command = ServiceRequest::Command;

// argv from `args` (argv[0] added), kept alive with the result.
ServiceArguments Take(std::vector<std::string> args, std::vector<std::string>* storage) {
  *storage = std::move(args);
  // The program name goes in before any pointer is taken: inserting shifts the strings and may
  // reallocate, which would leave earlier pointers dangling.
  storage->insert(storage->begin(), "ostrel-host");
  // The result points into the strings, not into this array.
  std::vector<char*> argv;
  // A short string may keep its characters inside the string object itself, so the caller must
  // neither resize nor destroy `storage` while it still reads `remaining`.
  for (std::string& arg : *storage) argv.push_back(arg.data());
  return TakeServiceArguments(static_cast<int>(argv.size()), argv.data());
}

// Builds a string from each C string, so that comparing two lists compares characters and not
// addresses.
std::vector<std::string> Texts(const std::vector<char*>& argv) {
  return std::vector<std::string>(argv.begin(), argv.end());
}

// Each row must parse without an error, and its host arguments must show up in two places: alone
// in the request, and behind the program name in `remaining`.
TEST(ServiceArgumentsTest, ServiceOptionsAreTakenOutAndTheHostsKeptInOrder) {
  struct Case {
    std::vector<std::string> args;
    Command command;
    std::string name;
    std::string account;
    std::vector<std::string> hostArguments;
  };
  // Rows leave out the program name, which Take adds. In the third row "--service-name" uses up
  // "ostrel-b" as its value and "--service" follows it, so of five words only "--plugins" and
  // "C:/p" are left, although they came first.
  const Case cases[] = {
      {{"--http", "127.0.0.1:0"},
       Command::kNone,
       kDefaultServiceName,
       "",
       {"--http", "127.0.0.1:0"}},
      {{"--service", "--plugins", "C:/p"},
       Command::kRun,
       kDefaultServiceName,
       "",
       {"--plugins", "C:/p"}},
      {{"--plugins", "C:/p", "--service-name", "ostrel-b", "--service"},
       Command::kRun,
       "ostrel-b",
       "",
       {"--plugins", "C:/p"}},
      {{"--install-service", "--service-account=NT SERVICE\\ostrel", "--registry", "C:/r.db"},
       Command::kInstall,
       kDefaultServiceName,
       "NT SERVICE\\ostrel",
       {"--registry", "C:/r.db"}},
      {{"--remove-service", "--service-name=x.y_z-1"}, Command::kRemove, "x.y_z-1", "", {}},
      // After "--" everything is the host's, also what looks like a service option.
      {{"--service", "--", "--service-name", "v"},
       Command::kRun,
       kDefaultServiceName,
       "",
       {"--", "--service-name", "v"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> storage;
    const ServiceArguments parsed = Take(c.args, &storage);
    // Names the failing row, since all rows share the same expectations.
    SCOPED_TRACE(testing::PrintToString(c.args));
    EXPECT_EQ(parsed.error, "");
    EXPECT_EQ(parsed.request.command, c.command);
    EXPECT_EQ(parsed.request.name, c.name);
    EXPECT_EQ(parsed.request.account, c.account);
    EXPECT_EQ(parsed.request.hostArguments, c.hostArguments);
    std::vector<std::string> remaining = c.hostArguments;
    remaining.insert(remaining.begin(), "ostrel-host");
    EXPECT_EQ(Texts(parsed.remaining), remaining);
  }
}

// Covers repeated commands, options without the command they depend on, and bad values. A value
// that is absent and one that is empty after "=" are told apart by their messages.
TEST(ServiceArgumentsTest, ConflictsAndMissingValuesAreUsageErrors) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  // Giving the same command twice is refused just like two different ones. The 257 letters are all
  // allowed characters, so that row is refused for its length.
  const Case cases[] = {
      {{"--service", "--install-service"}, "only one of"},
      {{"--remove-service", "--remove-service"}, "only one of"},
      {{"--install-service", "--service-name"}, "--service-name needs a value"},
      {{"--service-account", "someone"}, "--service-account needs --install-service"},
      {{"--service", "--service-account", "someone"}, "--service-account needs --install-service"},
      {{"--install-service", "--service-account="}, "the account name is empty"},
      {{"--service-name", "ostrel"}, "--service-name needs --service"},
      {{"--service", "--service-name", "a b"}, "letters, digits"},
      {{"--service", "--service-name="}, "letters, digits"},
      {{"--service", "--service-name", std::string(257, 'a')}, "letters, digits"},
      {{"--remove-service", "--plugins", "C:/p"}, "takes no host options"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> storage;
    const ServiceArguments parsed = Take(c.args, &storage);
    SCOPED_TRACE(testing::PrintToString(c.args));
    // Matches only a fragment of the message. An empty error fails too, because no fragment in the
    // table is empty.
    EXPECT_NE(parsed.error.find(c.error), std::string::npos) << parsed.error;
  }
}

TEST(ServiceArgumentsTest, AUsageErrorEndsTheProgramWithTwoBeforeTheHostRuns) {
  std::vector<std::string> storage;
  storage = {"ostrel-host", "--service", "--remove-service"};
  std::vector<char*> argv;
  argv.reserve(storage.size());
  for (std::string& arg : storage) argv.push_back(arg.data());
  bool ran = false;
  std::ostringstream out, err;
  const int code = RunHostProgram(
      static_cast<int>(argv.size()), argv.data(),
      [&](int, char**, bool) {
        ran = true;
        return 0;
      },
      out, err);
  // The callback would return 0, so the 2 has to come from RunHostProgram itself.
  EXPECT_EQ(code, 2);
  EXPECT_FALSE(ran);
  EXPECT_NE(err.str().find("only one of"), std::string::npos) << err.str();
}

TEST(ServiceArgumentsTest, WithoutServiceOptionsTheHostRunsAsAProgramWithItsOwnArguments) {
  std::vector<std::string> storage = {"ostrel-host", "--http", "127.0.0.1:0"};
  std::vector<char*> argv;
  argv.reserve(storage.size());
  for (std::string& arg : storage) argv.push_back(arg.data());
  std::vector<std::string> seen;
  // Starts as the opposite of the expected value, so the check below also fails if the callback
  // never runs.
  bool sawService = true;
  std::ostringstream out, err;
  const int code = RunHostProgram(
      static_cast<int>(argv.size()), argv.data(),
      [&](int argc, char** given, bool asService) {
        for (int i = 0; i < argc; ++i) seen.emplace_back(given[i]);
        // The array built above has no null after its last entry, so the terminator seen here has
        // to come from RunHostProgram.
        EXPECT_EQ(given[argc], nullptr);
        sawService = asService;
        // Differs from 0 and from the usage error's 2, so getting it back shows that the host's
        // own exit code is passed through.
        return 7;
      },
      out, err);
  EXPECT_EQ(code, 7);
  EXPECT_FALSE(sawService);
  EXPECT_EQ(seen, storage);
}

}  // namespace
