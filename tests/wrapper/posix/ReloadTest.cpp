// A served library loaded again in place, as Linux loads it: every load
// maps a library of its own, so the new copy serves, with a handle of its
// own, before the old one goes.
#include <gtest/gtest.h>

#include <utility>

#include "tests/wrapper/WrapperProbe.h"
#include "tests/wrapper/WrapperTestSupport.h"

using namespace wrapper_test;
using wrapper_probe::Callbacks;
using wrapper_probe::Handle;

namespace {

TEST(LifecycleTest, LoadingAServedLibraryAgainReplacesItWhileServing) {
  ServedPlugin served(kLevel2Library);
  ASSERT_EQ(served.initializeResult, 0);
  ASSERT_EQ(served.Request("level2", kGet, "/level2/null").status, 200);
  const uint64_t first = Handle();

  // The new copy starts and takes the names back; the old one is finalized
  // once it no longer serves.
  served.manager->LoadSinglePlugin(Wide(kLevel2Library));
  EXPECT_TRUE(served.manager->LastRefusal().empty()) << served.manager->LastRefusal();
  EXPECT_TRUE(served.manager->HasPlugin(Wide(kLevel2Library)));
  EXPECT_EQ(served.Request("level2", kGet, "/level2/null").status, 200);
  auto calls = wrapper_probe::Read(
      [](wrapper_probe::State& s) { return std::make_pair(s.initializeCalls, s.finalizeCalls); });
  EXPECT_EQ(calls, std::make_pair(2, 1));
  // The handle the new copy was given reaches its wrapper; the old one is gone.
  EXPECT_NE(Handle(), first);
  EXPECT_EQ(Callbacks().SetThreadPoolSize(Handle(), 3), 3u);
  EXPECT_EQ(Callbacks().SetThreadPoolSize(first, 3), 0u);
}

}  // namespace
