#include <ostrel/GenericScopedHandle.h>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <vector>

namespace {

using Corvane::Ostrel::Common::GenericScopedHandle;
using Corvane::Ostrel::Common::ScopedDescriptor;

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
    h = 7;
  }
  EXPECT_EQ(closed(), (std::vector<int>{5, 6, 7}));
}

TEST_F(ScopedHandleTest, EmptyValuesAreNeverClosedAndReleaseHandsOver) {
  {
    Recorded minus_one(-1);
    EXPECT_FALSE(minus_one.IsValid());
    Recorded zero;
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
  assigned = Recorded(4);
  EXPECT_EQ(closed(), (std::vector<int>{3}));
  assigned.Reset();
  EXPECT_EQ(closed(), (std::vector<int>{3, 4}));
}

bool IsOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

TEST(ScopedDescriptorTest, OwnsARealDescriptorAndTreatsMinusOneAsEmpty) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  {
    ScopedDescriptor read_end(fds[0]);
    ScopedDescriptor write_end(fds[1]);
    EXPECT_TRUE(read_end.IsValid());
    write_end.Reset();
    EXPECT_FALSE(IsOpen(fds[1]));
    EXPECT_TRUE(IsOpen(fds[0]));
  }
  EXPECT_FALSE(IsOpen(fds[0]));
  EXPECT_FALSE(ScopedDescriptor().IsValid());
  EXPECT_FALSE(ScopedDescriptor(-1).IsValid());
}

TEST(ScopedDescriptorTest, ZeroIsAValidDescriptor) {
  // Descriptor 0 held and closed like any other: duplicate standard input
  // onto a spare number first so the test can put it back.
  const int saved = ::dup(0);
  ASSERT_GE(saved, 0);
  {
    ScopedDescriptor zero(0);
    EXPECT_TRUE(zero.IsValid());
  }
  EXPECT_FALSE(IsOpen(0));
  ASSERT_EQ(::dup2(saved, 0), 0);
  ::close(saved);
}

}  // namespace
