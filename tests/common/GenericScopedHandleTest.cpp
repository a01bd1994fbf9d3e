#include <ostrel/GenericScopedHandle.h>

#include <gtest/gtest.h>

#include <vector>

namespace {

using Corvane::Ostrel::Common::GenericScopedHandle;

// Traits with two empty values, like a handle type where both 0 and -1 mean
// "none"; records what is closed.
struct RecordingTraits {
  using Handle = int;
  static std::vector<int>& closed() {
    static std::vector<int> list;
    return list;
  }
  static Handle Empty() { return 0; }
  static bool IsEmpty(Handle h) { return h == 0 || h == -1; }
  static void Close(Handle h) { closed().push_back(h); }
};
using Recorded = GenericScopedHandle<RecordingTraits>;

class ScopedHandleTest : public testing::Test {
 protected:
  // The list is a static that outlives the handles, so closes left from an earlier test would
  // otherwise count in the next.
  void SetUp() override { RecordingTraits::closed().clear(); }
  std::vector<int>& closed() { return RecordingTraits::closed(); }
};

TEST_F(ScopedHandleTest, ClosesOnResetAssignAndDestructionAndIsEmptyAfter) {
  {
    Recorded h(5);
    EXPECT_TRUE(h.IsValid());
    h = 5;  // the value it holds: nothing happens
    EXPECT_TRUE(closed().empty());
    h = 6;
    EXPECT_EQ(closed(), (std::vector<int>{5}));
    h.Reset();
    EXPECT_EQ(closed(), (std::vector<int>{5, 6}));
    EXPECT_EQ(h.Get(), 0);
    EXPECT_FALSE(h);
    // Still held when the block ends, so the 7 in the list afterwards comes from the destructor.
    h = 7;
  }
  EXPECT_EQ(closed(), (std::vector<int>{5, 6, 7}));
}

TEST_F(ScopedHandleTest, EmptyValuesAreNeverClosedAndReleaseHandsOver) {
  {
    Recorded minus_one(-1);
    EXPECT_FALSE(minus_one.IsValid());
    Recorded zero;
    // Swaps one empty value for the other: neither the assignment nor the two destructors may
    // record a close.
    zero = -1;
  }
  EXPECT_TRUE(closed().empty());

  Recorded owner(9);
  Recorded taker(std::move(owner));
  // The moved-from state is what is under test.
  // NOLINTNEXTLINE(bugprone-use-after-move)
  EXPECT_FALSE(owner.IsValid());
  EXPECT_EQ(taker.Release(), 9);
  EXPECT_FALSE(taker.IsValid());
  Recorded assigned(3);
  // Closes the 3 held before. The 4 moves over, so the temporary's end must not close it; a list
  // of 3 and 4 here would mean it did.
  assigned = Recorded(4);
  EXPECT_EQ(closed(), (std::vector<int>{3}));
  assigned.Reset();
  EXPECT_EQ(closed(), (std::vector<int>{3, 4}));
}

}  // namespace
