// The operator's registry tool as a process against the store the monitor
// writes; built wherever the tool is (tests/activity/CMakeLists.txt).
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>

#include "tests/activity/ActivityMonitorFixture.h"
#include "tests/common/ChildProcess.h"

namespace activity_test {
namespace {

// The operator's tool shows what the monitor stored, also for a name that is
// no ASCII, and a name the operator adds is the one the monitor counts.
TEST_F(ActivityMonitorTest, RegistryToolShowsTheStoredCounts) {
  const std::string accented = "caf\xC3\xA9/menu";
  const ostrel_test::ProcessResult added =
      ostrel_test::RunProcess({OSTREL_REGISTRY_CLI, "endpoints", "add", accented});
  ASSERT_TRUE(added.exited && added.exit_code == 0) << added.err;
  for (int i = 0; i < 3; ++i) Send(Activity("agent", "svc/tracked", 2, false));
  Send(Activity("agent", accented, 3, false));
  Send(Activity("svc/new", "x", 1, true));
  Sync();

  const ostrel_test::ProcessResult shown =
      ostrel_test::RunProcess({OSTREL_REGISTRY_CLI, "endpoints", "--json"});
  ASSERT_TRUE(shown.exited && shown.exit_code == 0) << shown.err;
  std::map<std::string, std::pair<int64_t, int64_t>> rows;
  for (const auto& row : nlohmann::json::parse(shown.out)) {
    rows[row.at("name").get<std::string>()] = {row.at("today").get<int64_t>(),
                                               row.at("total").get<int64_t>()};
  }
  const std::map<std::string, std::pair<int64_t, int64_t>> expected = {
      {"svc/tracked", {3, 3}}, {"loopback/echo", {0, 0}}, {accented, {1, 1}}, {"svc/new", {0, 0}}};
  EXPECT_EQ(rows, expected);
}

// The operator's tool changes the switch in another process; the next note
// after it follows the new value, with no restart.
TEST_F(ActivityMonitorTest, SwitchChangedByTheCliTakesEffectForTheNextNote) {
  const auto cli = [](const char* value) {
    const ostrel_test::ProcessResult set =
        ostrel_test::RunProcess({OSTREL_REGISTRY_CLI, "set", "disable-analytics", value});
    EXPECT_TRUE(set.exited && set.exit_code == 0) << set.err;
  };
  Send(Activity("agent", "svc/tracked", 2, false));
  Sync();
  cli("on");
  Send(Activity("agent", "svc/tracked", 2, false));
  Send(Activity("svc/new", "x", 1, true));
  Sync();
  EXPECT_EQ(UsageOf(L"svc/tracked").total, 1);
  EXPECT_EQ(Tracked(), kInitial);
  cli("off");
  Send(Activity("agent", "svc/tracked", 3, false));
  Sync();
  EXPECT_EQ(UsageOf(L"svc/tracked").total, 2);
}

}  // namespace
}  // namespace activity_test
