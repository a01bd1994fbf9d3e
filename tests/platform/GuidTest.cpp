// MakeGuid on every platform: the registry form, and a new value each call.
#include <ostrel/Platform.h>

#include <gtest/gtest.h>

#include <cctype>
#include <set>
#include <string>

namespace PLATFORM = Corvane::Ostrel::PLATFORM;

namespace {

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

}  // namespace
