#include <ostrel/Platform.h>

#include <gtest/gtest.h>
#include <pthread.h>

#include <string>
#include <thread>

namespace PLATFORM = Corvane::Ostrel::PLATFORM;

namespace {

std::string CurrentThreadName() {
  // Linux thread names hold 15 characters and a terminating null.
  char name[16] = {};
  pthread_getname_np(pthread_self(), name, sizeof(name));
  return name;
}

TEST(SetThreadName, NamesTheCallingThread) {
  struct Case {
    const char* given;
    const char* expected;
  };
  const Case cases[] = {
      {"short", "short"},
      {"ActivityMonitor::VekActivityListenLoop", "ActivityMonitor"},
      {"Corvane::Ostrel::Agent::Run", "Agent::Run"},
      {"exactly15bytes!", "exactly15bytes!"},
      {"sixteen-bytes-xx", "sixteen-bytes-x"},
  };
  for (const Case& c : cases) {
    std::string seen;
    std::thread t([&] {
      PLATFORM::SetThreadName(c.given);
      PLATFORM::SetThreadName(c.given);  // a second call is harmless
      seen = CurrentThreadName();
    });
    t.join();
    EXPECT_EQ(seen, c.expected) << c.given;
  }
}

TEST(SetThreadName, NullIsIgnored) {
  std::string seen;
  std::thread t([&] {
    PLATFORM::SetThreadName("before");
    // Must leave the name set just before untouched, neither clearing it nor crashing.
    PLATFORM::SetThreadName(nullptr);
    seen = CurrentThreadName();
  });
  t.join();
  EXPECT_EQ(seen, "before");
}

}  // namespace
