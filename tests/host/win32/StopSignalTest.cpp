// The host's stop requests on Windows: real console control events, raised
// with GenerateConsoleCtrlEvent on a console of the test's own.
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <future>
#include <memory>
#include <thread>

#include "host/service/StopSignal.h"
#include "tests/support/win32/Wine.h"

namespace {

using namespace Corvane::Ostrel::Host;

// The next request, or 0 when none came within ten seconds. The waiting
// thread is left behind then (WaitForStopSignal has no time limit); the
// process ends it.
int NextRequest() {
  auto result = std::make_shared<std::promise<int>>();
  std::future<int> next = result->get_future();
  std::thread([result] { result->set_value(WaitForStopSignal()); }).detach();
  if (next.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return 0;
  return next.get();
}

class StopSignalTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    // A console of this process alone: the events reach every process on
    // the console, and the one the test was started from has others.
    ::FreeConsole();
    ASSERT_TRUE(::AllocConsole()) << ::GetLastError();
    ASSERT_TRUE(BlockStopSignals());
  }
};

TEST_F(StopSignalTest, CtrlCIsAStopRequestAndRequestsBeforeTheWaitAreKept) {
  ASSERT_TRUE(::GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0)) << ::GetLastError();
  EXPECT_EQ(NextRequest(), SIGINT);
  // Two that arrive while nobody waits: both are kept, in order; the process
  // goes on after each (the handler took it; the default would end it).
  ASSERT_TRUE(::GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0));
  ASSERT_TRUE(::GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(NextRequest(), SIGINT);
  EXPECT_EQ(NextRequest(), SIGINT);
}

TEST_F(StopSignalTest, CtrlBreakIsAStopRequest) {
  if (!::GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, 0)) {
    const DWORD error = ::GetLastError();
    if (ostrel_test::RunningUnderWine()) {
      GTEST_SKIP() << "Windows-only: Wine raises no Ctrl+Break for a console's processes (error "
                   << error << ")";
    }
    FAIL() << "GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT) failed: " << error;
  }
  EXPECT_EQ(NextRequest(), SIGBREAK);
}

TEST(StopSignalNumbersTest, NoStopRequestIsTakenForAReload) {
  for (int stop : {SIGINT, SIGBREAK, SIGTERM, -1}) EXPECT_NE(ReloadSignal(), stop);
}

}  // namespace
