#include <ostrel/Platform.h>

#include <gtest/gtest.h>
#include <pthread.h>

#include <cctype>
#include <set>
#include <string>
#include <thread>

namespace PLATFORM = Corvane::Ostrel::PLATFORM;

namespace {

std::string CurrentThreadName() {
  char name[16] = {};
  pthread_getname_np(pthread_self(), name, sizeof(name));
  return name;
}

TEST(MakeGuid, HasRegistryForm) {
  const std::string guid = PLATFORM::MakeGuid();
  ASSERT_EQ(guid.size(), 38u);
  EXPECT_EQ(guid.front(), '{');
  EXPECT_EQ(guid.back(), '}');
  for (size_t i = 1; i < 37; ++i) {
    if (i == 9 || i == 14 || i == 19 || i == 24) {
      EXPECT_EQ(guid[i], '-') << "position " << i << " of " << guid;
    } else {
      EXPECT_TRUE(std::isxdigit(static_cast<unsigned char>(guid[i])) &&
                  !std::islower(static_cast<unsigned char>(guid[i])))
          << "position " << i << " of " << guid;
    }
  }
}

TEST(MakeGuid, CallsGiveDistinctTexts) {
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) seen.insert(PLATFORM::MakeGuid());
  EXPECT_EQ(seen.size(), 1000u);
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
    PLATFORM::SetThreadName(nullptr);
    seen = CurrentThreadName();
  });
  t.join();
  EXPECT_EQ(seen, "before");
}

}  // namespace
