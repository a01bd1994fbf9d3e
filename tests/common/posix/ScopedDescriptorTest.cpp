// The descriptor holder on real POSIX descriptors.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <ostrel/GenericScopedHandle.h>

namespace {

using Corvane::Ostrel::Common::ScopedDescriptor;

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
