// The listener's connection table on its own: the bounds on what refused
// peers can make it hold, the cutting off of connections at a reload, and
// the slot counts the connection limits read.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "pluginmanager/OutOfProc/ServicerConnections.h"

namespace {

using Corvane::Ostrel::ConnectedServicer;
using Corvane::Ostrel::ConnectionSlot;
using Corvane::Ostrel::ConnectionTable;
using Corvane::Ostrel::PeerAccount;

ConnectedServicer Servicer(std::int64_t pid, std::int64_t uid) { return {pid, uid, "/bin/s", {}}; }

TEST(ConnectionTableTest, RefusalsByManyReasonsShareOneEntryPastTheBoundAndStopBeingLogged) {
  ConnectionTable table(nullptr);
  // 64 distinct reasons get entries of their own; every further one is
  // counted under "other reasons", with the last refused peer noted.
  for (int i = 0; i < 70; ++i) {
    EXPECT_TRUE(table.Refused("reason " + std::to_string(i), 1000 + i, "/bin/x")) << i;
  }
  EXPECT_TRUE(table.Refused("reason 3", 5, "/bin/y"));    // known reason, new executable
  EXPECT_FALSE(table.Refused("reason 3", 6, "/bin/y"));   // said before: counted only
  EXPECT_FALSE(table.Refused("reason 66", 7, "/bin/x"));  // said before, past the bound

  const auto refusals = table.Refusals();
  ASSERT_EQ(refusals.size(), 65u);
  EXPECT_EQ(refusals[3].reason, "reason 3");
  EXPECT_EQ(refusals[3].count, 3u);
  EXPECT_EQ(refusals[3].uid, 6);
  EXPECT_EQ(refusals[3].executable, "/bin/y");
  EXPECT_EQ(refusals[63].reason, "reason 63");
  EXPECT_EQ(refusals[64].reason, "other reasons");
  EXPECT_EQ(refusals[64].count, 7u);  // reasons 64..69 and 66 again
  EXPECT_EQ(refusals[64].uid, 7);

  // The lines said are bounded too: past 256 distinct reason and executable
  // pairs, new ones are counted without a line.
  for (int i = 0; i < 300; ++i) (void)table.Refused("reason 0", 1, "/bin/e" + std::to_string(i));
  EXPECT_FALSE(table.Refused("reason 1", 1, "/bin/never-seen"));
  EXPECT_EQ(table.Refusals().size(), 65u);
}

TEST(ConnectionTableTest,
     AReloadCutsOffListedConnectionsOfRefusedAccountsOnceAndNeverADetachedOne) {
  ConnectionTable table(nullptr);
  std::map<std::string, int> cuts;
  auto cutter = [&cuts](const std::string& name) { return [&cuts, name] { ++cuts[name]; }; };
  auto onlyUid = [](PeerAccount allowed) {
    return [allowed](PeerAccount account) { return account == allowed; };
  };
  auto everyone = [](PeerAccount) { return true; };

  const int kept = table.Add(Servicer(10, 100), cutter("kept"), everyone);
  const int removed = table.Add(Servicer(11, 200), cutter("removed"), everyone);
  const int detached = table.Add(Servicer(12, 200), cutter("detached"), everyone);
  ASSERT_GE(kept, 0);
  ASSERT_GE(removed, 0);
  ASSERT_GE(detached, 0);
  EXPECT_NE(kept, removed);
  table.Detach(detached);  // its owner is closing it

  // A connection whose account lost its place during validation is not listed.
  EXPECT_EQ(table.Add(Servicer(13, 200), cutter("late"), onlyUid(100)), -1);

  const auto closed = table.CloseUnpermitted(onlyUid(100));
  ASSERT_EQ(closed.size(), 1u);
  EXPECT_EQ(closed[0].pid, 11);
  EXPECT_EQ(cuts, (std::map<std::string, int>{{"removed", 1}}));
  // A second reload finds nothing left to cut.
  EXPECT_TRUE(table.CloseUnpermitted(onlyUid(100)).empty());
  EXPECT_EQ(cuts, (std::map<std::string, int>{{"removed", 1}}));

  table.Registered(kept, "svc/a", true);
  table.Registered(kept, "svc/b", true);
  table.Registered(kept, "svc/a", false);
  table.Remove(removed);
  table.Remove(detached);
  const auto open = table.OpenList();
  ASSERT_EQ(open.size(), 1u);
  EXPECT_EQ(open[0].pid, 10);
  EXPECT_EQ(open[0].capabilities, std::vector<std::string>{"svc/b"});
}

TEST(ConnectionTableTest, SlotsAreCountedPerAccountAndEachReleaseWakesTheListener) {
  int wakes = 0;
  auto table = std::make_shared<ConnectionTable>([&wakes] { ++wakes; });
  EXPECT_TRUE(table->Reserve(1, 2));
  EXPECT_TRUE(table->Reserve(1, 2));
  EXPECT_FALSE(table->Reserve(1, 2));  // the account holds its most
  EXPECT_TRUE(table->Reserve(2, 2));
  EXPECT_FALSE(table->Reserve(3, 0));  // a limit of 0 admits nobody, and counts nothing
  EXPECT_EQ(table->SlotCount(), 3u);

  {
    // A slot releases once, however it is moved around.
    ConnectionSlot slot(table, 1);
    ConnectionSlot moved(std::move(slot));
    ConnectionSlot assigned;
    assigned = std::move(moved);
    EXPECT_TRUE(assigned.Held());
    EXPECT_FALSE(slot.Held());  // NOLINT(bugprone-use-after-move): moved-from is empty
  }
  EXPECT_EQ(wakes, 1);
  EXPECT_EQ(table->SlotCount(), 2u);
  EXPECT_TRUE(table->Reserve(1, 2));  // account 1 has room again
  EXPECT_EQ(table->SlotCount(), 3u);
}

}  // namespace
