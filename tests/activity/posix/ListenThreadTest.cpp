// The listen thread seen through Linux's own means: its name in the
// process's thread listing (/proc), and a signal that interrupts its wait.
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <dirent.h>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/activity/ActivityMonitorFixture.h"

namespace activity_test {
namespace {

struct ThreadInfo {
  pid_t tid;
  std::string name;
};

// This process's threads and the names the kernel keeps for them.
std::vector<ThreadInfo> Threads() {
  std::vector<ThreadInfo> threads;
  DIR* tasks = opendir("/proc/self/task");
  if (tasks == nullptr) return threads;
  while (dirent* entry = readdir(tasks)) {
    if (entry->d_name[0] == '.') continue;
    std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
    std::string name;
    if (std::getline(comm, name)) threads.push_back({std::atoi(entry->d_name), name});
  }
  closedir(tasks);
  return threads;
}

pid_t ListenThreadId() {
  for (const ThreadInfo& thread : Threads()) {
    if (thread.name == "ActivityMonitor") return thread.tid;
  }
  return -1;
}

TEST_F(ActivityMonitorTest, ListenThreadIsNamed) {
  Sync();  // the thread names itself before its first receive
  EXPECT_GT(ListenThreadId(), 0) << "no thread named ActivityMonitor";
}

std::atomic<int> signalsHandled{0};
void CountSignal(int) { signalsHandled.fetch_add(1); }

// Whether a thread of this process is blocked in poll(), where ZeroMQ waits
// for its next message (and not, say, on a lock inside the logger).
bool BlockedInPoll(pid_t tid) {
  std::ifstream syscallFile("/proc/self/task/" + std::to_string(tid) + "/syscall");
  long number = -1;
  syscallFile >> number;
#ifdef SYS_poll
  if (number == SYS_poll) return true;
#endif
  return number == SYS_ppoll;
}

TEST_F(ActivityMonitorTest, SignalDoesNotStopTheListener) {
  Sync();
  const pid_t tid = ListenThreadId();
  ASSERT_GT(tid, 0);
  // Without SA_RESTART a blocked receive fails with EINTR.
  struct sigaction action = {};
  action.sa_handler = CountSignal;
  struct sigaction previous = {};
  ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);
  for (int round = 0; round < 3; ++round) {
    // Signal the thread while it is blocked in its receive.
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    while (!BlockedInPoll(tid) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::yield();
    }
    ASSERT_TRUE(BlockedInPoll(tid));
    const int handled = signalsHandled.load();
    ASSERT_EQ(syscall(SYS_tgkill, getpid(), tid, SIGUSR1), 0);
    // Only send once the handler has run: a message arriving first would end
    // the poll before the signal is looked at.
    while (signalsHandled.load() == handled && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::yield();
    }
    ASSERT_NE(signalsHandled.load(), handled);
    Send(Activity("agent", "svc/tracked", 2, false));
    Sync();
  }
  sigaction(SIGUSR1, &previous, nullptr);
  EXPECT_EQ(UsageOf(L"svc/tracked").total, 3);
  EXPECT_EQ(cap_.Texts(kSource, google::GLOG_ERROR),
            std::vector<std::string>(syncs_, kInvalidData));
}

}  // namespace
}  // namespace activity_test
