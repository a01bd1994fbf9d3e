// The HANDLE holder on real Win32 handles.
#include <windows.h>

#include <gtest/gtest.h>

#include <ostrel/GenericScopedHandle.h>

namespace {

using Corvane::Ostrel::Common::ScopedHandle;

bool IsOpen(HANDLE handle) {
  DWORD flags = 0;
  // The call fails on a handle that is no longer open, which is how the test sees that it was
  // closed.
  return ::GetHandleInformation(handle, &flags) != 0;
}

TEST(ScopedHandleWin32Test, ClosesARealHandleAndTreatsNullAndInvalidAsEmpty) {
  HANDLE event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ASSERT_NE(event, nullptr);
  HANDLE other = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ASSERT_NE(other, nullptr);
  {
    // One event is left to its holder, the other taken back: `event` must be closed at the end of
    // the scope, `other` must outlive it because Release gave up ownership.
    ScopedHandle held(event);
    EXPECT_TRUE(held.IsValid());
    ScopedHandle kept(other);
    EXPECT_EQ(kept.Release(), other);
  }
  EXPECT_FALSE(IsOpen(event));
  EXPECT_TRUE(IsOpen(other));
  ::CloseHandle(other);

  EXPECT_FALSE(ScopedHandle().IsValid());
  EXPECT_FALSE(ScopedHandle(nullptr).IsValid());
  // What CreateFileW and CreateNamedPipeW give on failure.
  EXPECT_FALSE(ScopedHandle(INVALID_HANDLE_VALUE).IsValid());
  // A real failed open: the file does not exist, so the holder is given INVALID_HANDLE_VALUE.
  ScopedHandle failed(::CreateFileW(L"Z:\\no\\such\\folder\\file", GENERIC_READ, 0, nullptr,
                                    OPEN_EXISTING, 0, nullptr));
  EXPECT_FALSE(failed);
}

}  // namespace
