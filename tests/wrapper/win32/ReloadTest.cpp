// A served library loaded again in place, as Windows loads it: a second
// load of a loaded file gives the same module, whose one instance the kept
// wrapper retires (Finalize) before the new one starts (Initialize). The
// library's handle, the address of its Initialize, stays the same and then
// reaches the new wrapper.
#include <gtest/gtest.h>

#include <utility>

#include "tests/wrapper/WrapperProbe.h"
#include "tests/wrapper/WrapperTestSupport.h"

using namespace wrapper_test;
using wrapper_probe::Callbacks;
using wrapper_probe::Handle;

namespace {

TEST(LifecycleTest, LoadingAServedLibraryAgainRetiresItAndServesAgain) {
  ServedPlugin served(kLevel2Library);
  ASSERT_EQ(served.initializeResult, 0);
  ASSERT_EQ(served.Request("level2", kGet, "/level2/null").status, 200);
  const uint64_t first = Handle();

  served.manager->LoadSinglePlugin(Wide(kLevel2Library));
  EXPECT_TRUE(served.manager->LastRefusal().empty()) << served.manager->LastRefusal();
  EXPECT_TRUE(served.manager->HasPlugin(Wide(kLevel2Library)));
  auto calls = wrapper_probe::Read(
      [](wrapper_probe::State& s) { return std::make_pair(s.initializeCalls, s.finalizeCalls); });
  EXPECT_EQ(calls, std::make_pair(2, 1));
  // The names are served again, by the new wrapper, under the same handle.
  EXPECT_EQ(served.Request("level2", kGet, "/level2/null").status, 200);
  EXPECT_EQ(Handle(), first);
  EXPECT_EQ(Callbacks().SetThreadPoolSize(first, 3), 3u);

  // Finalizing the new wrapper ends the module's instance once more.
  served.Stop();
  calls = wrapper_probe::Read(
      [](wrapper_probe::State& s) { return std::make_pair(s.initializeCalls, s.finalizeCalls); });
  EXPECT_EQ(calls, std::make_pair(2, 2));
  EXPECT_EQ(Callbacks().SetThreadPoolSize(first, 3), 0u);
}

}  // namespace
