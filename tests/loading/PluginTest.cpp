// Binding of native plugin libraries, on libraries opened directly (the
// trusted load is covered with the plugin manager).
#include "pluginmanager/Plugin.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include <ostrel/IPluginManager.h>
#include <ostrel/SharedLibraryHelper.h>
#include "tests/loading/PluginEvents.h"
#include "tests/support/LogCapture.h"

namespace {

using Corvane::Ostrel::PGM::ICapabilityServicersManager;
using Corvane::Ostrel::PGM::IPluginManager;
using Corvane::Ostrel::PGM::kPluginInterfaceVersion;
using Corvane::Ostrel::PGM::Plugin;
using Corvane::Ostrel::PGM::SharedLibraryHelper;
using loading_test::Ev;
using loading_test::PluginEvent;
using loading_test::TakePluginEvents;
using Events = std::vector<PluginEvent>;

constexpr char kNotAPlugin[] =
    "Unable to get a Plugin instance.  The shared library might be a third party simple plugin";

// A manager whose registry just records what is added and removed.
class RecordingRegistry : public ICapabilityServicersManager {
 public:
  // Ownership of the servicer passes in here, but only the key is kept. Keys are compared as
  // addresses and never dereferenced.
  void AddCapabilityServicer(
      const void* key,
      std::unique_ptr<Corvane::Ostrel::Capabilities::ICapabilityService> servicer) override {
    added.push_back(key);
    // The servicer's destructor is code inside the plugin library, so it has to run while that
    // library is still loaded.
    servicer.reset();
  }
  void RemoveCapabilityServicer(const void* key) override { removed.push_back(key); }
  int InitializeCapabilityServicers(const std::shared_ptr<zmq::context_t>&) override { return 0; }
  int FinalizeCapabilityServicers() override { return 0; }
  std::vector<const void*> added, removed;
};

class RecordingManager : public IPluginManager {
 public:
  ICapabilityServicersManager* GetCapabilityManager() override { return &registry; }
  void UnloadPlugins() override {}
  RecordingRegistry registry;
};

class PluginBindingTest : public testing::Test {
 protected:
  // Events collect across tests in one process. Draining them first keeps an earlier test's
  // leftovers, such as an unload, out of the exact comparisons.
  void SetUp() override { TakePluginEvents(); }
  static HMODULE Open(const char* file) {
    // RTLD_LOCAL keeps the plugin's exports out of the global symbol scope, so equally named
    // exports of several plugins do not bind to each other.
    HMODULE module = ::dlopen(file, RTLD_NOW | RTLD_LOCAL);
    EXPECT_NE(module, nullptr) << ::dlerror();
    return module;
  }
  ostrel_test::LogCapture log;
};

TEST_F(PluginBindingTest, ForwardsToTheExportsWithTheNameField) {
  HMODULE module = Open(TEST_PLUGIN_GOOD);
  std::unique_ptr<Corvane::Ostrel::PGM::IPlugin> plugin = Plugin::GetPlugin("/some/name", module);
  ASSERT_NE(plugin, nullptr);
  // Opening the library ran its constructor function, which reported "load". Dropping that makes
  // the version call events[0] below.
  TakePluginEvents();

  // The plugin reports its argument as the event's value, so the 7 must come back in
  // events[0].value, while the return value does not depend on it.
  EXPECT_EQ(plugin->GetPluginInterfaceVersion(7), kPluginInterfaceVersion);
  RecordingManager manager;
  plugin->RegisterPlugin(&manager);
  plugin->UnregisterPlugin(&manager);

  const Events events = TakePluginEvents();
  // The recording registry destroys the added servicer at once.
  ASSERT_EQ(events, (Events{Ev("good", "version"), Ev("good", "register"), Ev("good", "destroy"),
                            Ev("good", "unregister")}));
  EXPECT_EQ(events[0].value, 7u);
  // Both calls see the one name field, by reference: same address, same text.
  EXPECT_EQ(events[1].text, "/some/name");
  EXPECT_EQ(events[3].text, "/some/name");
  EXPECT_EQ(events[1].address, events[3].address);
  // The plugin uses the address of the name reference it receives as its registry key. A temporary
  // copy of the string on the way could give register and unregister different keys.
  EXPECT_EQ(manager.registry.added, std::vector<const void*>{events[1].address});
  EXPECT_EQ(manager.registry.removed, std::vector<const void*>{events[1].address});

  // Destruction releases the library and does not unregister.
  plugin.reset();
  EXPECT_EQ(TakePluginEvents(), Events{Ev("good", "unload")});
  EXPECT_TRUE(log.LinesFrom("Plugin").empty());
}

TEST_F(PluginBindingTest, TwoPluginObjectsHaveDifferentIdentities) {
  // Opening one file twice yields the same handle with a higher reference count, and the names are
  // equal too. Only the address of each object's own name can tell the two apart.
  auto first = Plugin::GetPlugin("same", Open(TEST_PLUGIN_GOOD));
  auto second = Plugin::GetPlugin("same", Open(TEST_PLUGIN_GOOD));
  ASSERT_TRUE(first && second);
  RecordingManager manager;
  first->RegisterPlugin(&manager);
  second->RegisterPlugin(&manager);
  ASSERT_EQ(manager.registry.added.size(), 2u);
  EXPECT_NE(manager.registry.added[0], manager.registry.added[1]);
}

TEST_F(PluginBindingTest, MissingExportGivesNullAndLeavesTheLibraryLoaded) {
  for (const char* file : {TEST_PLUGIN_NO_REGISTER, TEST_PLUGIN_NO_UNREGISTER}) {
    SCOPED_TRACE(file);
    // One capture serves both passes; without this the second pass would count two messages
    // instead of one.
    log.Clear();
    HMODULE module = Open(file);
    TakePluginEvents();
    EXPECT_EQ(Plugin::GetPlugin("name", module), nullptr);
    EXPECT_EQ(log.Count(google::GLOG_INFO, "Plugin", kNotAPlugin), 1u);
    EXPECT_EQ(log.Lines().size(), 1u);
    // Still loaded and owned by the caller: nothing was unloaded yet.
    EXPECT_TRUE(TakePluginEvents().empty());
    // This drops the last reference, so the library's destructor function reports exactly one
    // event. A reference kept by GetPlugin would leave the list empty.
    EXPECT_EQ(::dlclose(module), 0);
    ASSERT_EQ(TakePluginEvents().size(), 1u);
  }
}

TEST_F(PluginBindingTest, FailedReleaseIsLoggedNotThrown) {
  EXPECT_NO_THROW(SharedLibraryHelper::UnloadSharedLibrary(nullptr));
  EXPECT_TRUE(log.Contains(google::GLOG_INFO, "pluginmanager\\SharedLibraryHelper",
                           "FreeLibrary returned null when trying to unload DLL"));
}

}  // namespace
