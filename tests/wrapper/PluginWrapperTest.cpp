// PluginWrapper: the plugin form of a simple capability library, and its
// registration in the servicer registry.
#include <gtest/gtest.h>

#include <map>
#include <memory>

#include "pluginmanager/CapabilityServicerWrapper.h"
#include "pluginmanager/PluginWrapper.h"
#include "tests/support/LogCapture.h"
#include "tests/wrapper/WrapperTestSupport.h"

using namespace Corvane::Ostrel;
using PGM::PluginWrapper;

namespace {

// A registry that keeps what it is given, so the tests can look at it.
class RecordingRegistry : public PGM::ICapabilityServicersManager {
 public:
  // The registry takes ownership. Adding under a key that is already present destroys the servicer
  // held there before.
  void AddCapabilityServicer(const void* key,
                             std::unique_ptr<Capabilities::ICapabilityService> servicer) override {
    servicers[key] = std::move(servicer);
  }
  // Erasing the entry destroys the servicer, because the map owns it. An unknown key is ignored.
  void RemoveCapabilityServicer(const void* key) override { servicers.erase(key); }
  // Reports success without starting anything, so these tests see registration alone.
  int InitializeCapabilityServicers(const std::shared_ptr<zmq::context_t>&) override { return 0; }
  int FinalizeCapabilityServicers() override { return 0; }

  std::map<const void*, std::unique_ptr<Capabilities::ICapabilityService>> servicers;
};

class RecordingManager : public PGM::IPluginManager {
 public:
  // Lends out its own member, so the pointer is good only as long as this manager.
  PGM::ICapabilityServicersManager* GetCapabilityManager() override { return &registry; }
  void UnloadPlugins() override {}
  RecordingRegistry registry;
};

// If no wrapper can be made, the module is unloaded here; otherwise it stays loaded for the
// plugin's use. Ownership moves from the interface pointer to the concrete type, and a null result
// passes through as null, which lets the tests check for failure.
std::unique_ptr<PluginWrapper> Wrap(const std::string& path) {
  HMODULE module = wrapper_test::LoadTrusted(path);
  auto plugin = PluginWrapper::GetPluginWrapper(path, module);
  if (!plugin) PGM::SharedLibraryHelper::UnloadSharedLibrary(module);
  return std::unique_ptr<PluginWrapper>(static_cast<PluginWrapper*>(plugin.release()));
}

}  // namespace

TEST(PluginWrapperTest, AnswersThePluginInterfaceVersionWhateverItIsAsked) {
  auto plugin = Wrap(wrapper_test::kLevel2Library);
  ASSERT_TRUE(plugin);
  EXPECT_EQ(plugin->GetPluginInterfaceVersion(0), 2014031201u);
  // Two unrelated arguments must give the same number, so the caller's value has no influence on
  // the answer.
  EXPECT_EQ(plugin->GetPluginInterfaceVersion(12345), 2014031201u);
}

TEST(PluginWrapperTest, LibraryWithoutFreeMemIsNotWrapped) {
  // The library's dependency exports a "FreeMem"; only the library's own
  // exports count.
  ostrel_test::LogCapture cap;
  // Wrap loads the library first, so a null result means that wrapping was refused, not that the
  // file was missing.
  EXPECT_FALSE(Wrap(wrapper_test::kNoFreeMemLibrary));
  EXPECT_TRUE(cap.Contains(google::GLOG_INFO, "CapabilityServicerWrapper",
                           "Unable to get a CapabilityServicerWrapper instance because the "
                           "necessary functions were not present in the shared library."));
}

TEST(PluginWrapperTest, RegistrationHandsTheServicerOverUnderTheNameFieldAddress) {
  auto plugin = Wrap(wrapper_test::kLevel2Library);
  ASSERT_TRUE(plugin);
  // Remembered as a plain pointer because registration moves the ownership away; the address then
  // proves that the same object arrived.
  const Capabilities::ICapabilityService* held = plugin->HeldServicer();
  ASSERT_NE(held, nullptr);

  RecordingManager manager;
  plugin->RegisterPlugin(&manager);
  ASSERT_EQ(manager.registry.servicers.size(), 1u);
  auto entry = manager.registry.servicers.begin();
  // The address of the name member is the key. It differs between living plugins and does not
  // change while the plugin exists, whatever the name says.
  EXPECT_EQ(entry->first, static_cast<const void*>(&plugin->Name()));
  EXPECT_EQ(entry->second.get(), held);
  EXPECT_EQ(plugin->HeldServicer(), nullptr);

  // Unregistering destroys the servicer; registering again makes a fresh
  // one from the same library.
  plugin->UnregisterPlugin(&manager);
  EXPECT_TRUE(manager.registry.servicers.empty());
  plugin->RegisterPlugin(&manager);
  ASSERT_EQ(manager.registry.servicers.size(), 1u);
  // Looking it up through RegistryKey() shows that the second registration used the key the plugin
  // itself reports.
  auto* fresh = dynamic_cast<PGM::CapabilityServicerWrapper*>(
      manager.registry.servicers.at(plugin->RegistryKey()).get());
  ASSERT_NE(fresh, nullptr);
  EXPECT_EQ(fresh->GetSupportLevel(), 2u);
  // Destroys the servicer while the plugin still exists, since the servicer works on the plugin's
  // library.
  manager.registry.servicers.clear();
}

TEST(CapabilityServicerWrapperTest, SupportLevelFollowsTheOptionalExports) {
  struct Case {
    const std::string& library;
    unsigned level;
  };
  // Levels build on each other: the first library has all WAMP exports but no AuthenticateToken
  // and stays at 0, while the second has the token export and reaches 1. Level 2 needs both.
  const Case cases[] = {
      {wrapper_test::kLevel0Library, 0},  // no AuthenticateToken, all WAMP exports
      {wrapper_test::kLevel1Library, 1},  // no WampConnectionInitialize
      {wrapper_test::kLevel2Library, 2},
      {wrapper_test::kLoopbackLibrary, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.library);
    HMODULE module = wrapper_test::LoadTrusted(c.library);
    {
      // The inner scope destroys the servicer before its module is unloaded.
      auto servicer = PGM::CapabilityServicerWrapper::GetCapabilityServicerWrapper(module);
      auto* wrapper = dynamic_cast<PGM::CapabilityServicerWrapper*>(servicer.get());
      ASSERT_NE(wrapper, nullptr);
      EXPECT_EQ(wrapper->GetSupportLevel(), c.level);
      // The identity is a fresh GUID text.
      EXPECT_EQ(wrapper->GetGuid().size(), 38u);
      EXPECT_EQ(wrapper->GetIdentity(), wrapper->GetGuid());
    }
    PGM::SharedLibraryHelper::UnloadSharedLibrary(module);
  }
}
