// The plugin manager on Windows over real Authenticode-signed DLLs: trusted
// load, refusal and unloading; the file held from the checks to the load;
// exports another module defines; one module for two loads of one file; the
// trusted list read from a module's resource.
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <ostrel/CapabilityServicersManager.h>
#include <ostrel/PluginManager.h>
#include <ostrel/SharedLibraryHelper.h>
#include <ostrel/TrustedCertManager.h>
#include "tests/loading/PluginEvents.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TempDir.h"

namespace {

using Corvane::Ostrel::PGM::CapabilityServicersManager;
using Corvane::Ostrel::PGM::PluginManager;
using Corvane::Ostrel::PGM::SharedLibraryHelper;
using Corvane::Ostrel::PGM::TrustedCertManager;
using loading_test::Ev;
using loading_test::PluginEvent;
using loading_test::TakePluginEvents;
using Events = std::vector<PluginEvent>;
namespace fs = std::filesystem;

constexpr char kSource[] = "PluginManager";

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::wstring Wide(const std::string& s) { return std::wstring(s.begin(), s.end()); }

std::string RefusalLine(const std::string& path, const std::string& error) {
  return "Error loading shared library: " + path + " as a plugin. Got error: " + error;
}

// The signed and unsigned variants built by this folder's CMakeLists.
std::string Built(const std::string& file) { return std::string(TEST_PLUGIN_DIR) + "/" + file; }

bool IsLoadedAt(const std::string& path) {
  wchar_t full[MAX_PATH] = {};
  const DWORD length = ::GetFullPathNameW(Wide(path).c_str(), MAX_PATH, full, nullptr);
  HMODULE module = nullptr;
  return length != 0 && length < MAX_PATH &&
         ::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT, full, &module) != 0;
}

class PluginManagerWinTest : public testing::Test {
 protected:
  PluginManagerWinTest()
      : certManager(ReadFile(TEST_TRUSTED_LIST)), manager(certManager.GetTrustedCerts()) {}
  ~PluginManagerWinTest() override { SharedLibraryHelper::SetVerifiedHookForTesting(nullptr); }

  void SetUp() override {
    TakePluginEvents();
    log.Clear();
  }

  // Copies a built variant into the temporary directory as `name`.
  std::string Install(const std::string& builtFile, const std::string& name) {
    const std::string target = dir.File(name);
    fs::copy_file(Built(builtFile), target, fs::copy_options::overwrite_existing);
    return target;
  }

  // Initializes and finalizes the registry; returns the servicer events.
  Events CycleRegistry() {
    auto* registry = manager.GetCapabilityManager();
    EXPECT_EQ(registry->InitializeCapabilityServicers(context), 0);
    EXPECT_EQ(registry->FinalizeCapabilityServicers(), 0);
    return TakePluginEvents();
  }

  // Neither the map nor the registry holds anything.
  void ExpectNothingKept() {
    EXPECT_TRUE(CycleRegistry().empty());
    manager.UnloadPlugins();
    EXPECT_TRUE(TakePluginEvents().empty());
  }

  ostrel_test::LogCapture log;  // first in, last out: sees the destructors' lines
  ostrel_test::TempDir dir;
  std::shared_ptr<zmq::context_t> context = std::make_shared<zmq::context_t>();
  TrustedCertManager certManager;
  PluginManager manager;
};

TEST_F(PluginManagerWinTest, LoadsRegistersAndUnloadsATrustedPlugin) {
  const std::string path = Install("good.trusted.dll", "good.dll");
  manager.LoadSinglePlugin(Wide(path));

  Events events = TakePluginEvents();
  ASSERT_EQ(events, (Events{Ev("good", "load"), Ev("good", "version"), Ev("good", "register")}));
  EXPECT_EQ(events[1].value, 0u);
  EXPECT_EQ(events[2].text, path);
  EXPECT_TRUE(manager.HasPlugin(Wide(path)));
  EXPECT_TRUE(IsLoadedAt(path));
  EXPECT_TRUE(log.LinesFrom(kSource).empty());
  EXPECT_TRUE(log.LinesFrom("FileVerification").empty());

  EXPECT_EQ(CycleRegistry(), (Events{Ev("good", "initialize"), Ev("good", "finalize")}));
  manager.UnloadPlugins();
  EXPECT_EQ(TakePluginEvents(),
            (Events{Ev("good", "unregister"), Ev("good", "destroy"), Ev("good", "unload")}));
  EXPECT_FALSE(IsLoadedAt(path));
  ExpectNothingKept();
}

TEST_F(PluginManagerWinTest, RefusesWhatFailsTheTrustedLoadWithoutLoadingIt) {
  struct Case {
    const char* built;  // null: no file at all
    const char* error;
    bool verificationRefuses;  // the signature check logs its reason
  };
  const Case cases[] = {
      {nullptr, "Unable to open dll file", false},
      {"good.unsigned.dll", "The DLL is not trusted", true},
      {"good.tampered.dll", "The DLL is not trusted", true},
      {"good.foreign.dll", "The DLL is not trusted", true},
      {"good.unpinned.dll", "The certificate is not trusted", false},
  };
  for (const Case& c : cases) {
    const std::string path = c.built ? Install(c.built, "plugin.dll") : dir.File("absent.dll");
    SCOPED_TRACE(std::string(c.built ? c.built : "absent") + ": " + c.error);
    for (bool probe : {false, true}) {
      log.Clear();
      if (probe) {
        EXPECT_FALSE(manager.IsLoadable(Wide(path)));
      } else {
        manager.LoadSinglePlugin(Wide(path));
      }
      EXPECT_EQ(log.Texts(kSource, google::GLOG_INFO),
                std::vector<std::string>{RefusalLine(path, c.error)});
      EXPECT_EQ(!log.Texts("FileVerification", google::GLOG_ERROR).empty(), c.verificationRefuses);
      if (!c.built) {
        EXPECT_TRUE(log.LinesFrom("FileVerification").empty());
      }
      // Never loaded as a library: its DllMain did not run.
      EXPECT_TRUE(TakePluginEvents().empty());
      EXPECT_FALSE(manager.HasPlugin(Wide(path)));
      EXPECT_FALSE(IsLoadedAt(path));
    }
    ExpectNothingKept();
  }
}

TEST_F(PluginManagerWinTest, RefusesAFolderWithoutReadingIt) {
  const std::string path = dir.File("folder.dll");
  fs::create_directories(path);
  manager.LoadSinglePlugin(Wide(path));
  EXPECT_EQ(log.Texts(kSource, google::GLOG_INFO),
            std::vector<std::string>{RefusalLine(path, "The DLL is not trusted")});
  EXPECT_FALSE(log.Texts("FileVerification", google::GLOG_ERROR).empty());
  ExpectNothingKept();
}

TEST_F(PluginManagerWinTest, AnExportThatAnotherModuleDefinesDoesNotCount) {
  // Its "UnregisterPlugin" forwards to another module: not a plugin.
  const std::string path = Install("forwarded.trusted.dll", "forwarded.dll");
  manager.LoadSinglePlugin(Wide(path));
  using ostrel_test::LogLine;
  EXPECT_EQ(log.Lines(),
            (std::vector<LogLine>{
                {google::GLOG_INFO, "Plugin", 0,
                 "Unable to get a Plugin instance.  The shared library might be a third party "
                 "simple plugin"},
                {google::GLOG_INFO, "CapabilityServicerWrapper", 0,
                 "Unable to get a CapabilityServicerWrapper instance because the necessary "
                 "functions were not present in the shared library."},
                {google::GLOG_INFO, kSource, 0,
                 "Couldn't load shared library: " + path + " as a plugin or wrapped plugin."}}));
  EXPECT_EQ(TakePluginEvents(), (Events{Ev("forwarded", "load"), Ev("forwarded", "unload")}));
  EXPECT_FALSE(IsLoadedAt(path));
  ExpectNothingKept();
}

TEST_F(PluginManagerWinTest, ASignedSimpleCapabilityLibraryIsWrapped) {
  const std::string path = dir.File("loopback.dll");
  fs::copy_file(TEST_LOOPBACK, path);
  manager.LoadSinglePlugin(Wide(path));
  EXPECT_TRUE(manager.HasPlugin(Wide(path)));
  EXPECT_TRUE(IsLoadedAt(path));
  // Not a native plugin (its INFO line), then bound as a wrapped one.
  EXPECT_EQ(log.Texts("Plugin", google::GLOG_INFO),
            std::vector<std::string>{"Unable to get a Plugin instance.  The shared library might "
                                     "be a third party simple plugin"});
  EXPECT_TRUE(log.LinesFrom(kSource).empty());
  auto* registry = dynamic_cast<CapabilityServicersManager*>(manager.GetCapabilityManager());
  ASSERT_NE(registry, nullptr);
  EXPECT_EQ(registry->Keys().size(), 1u);  // its wrapper servicer
  manager.UnloadPlugins();
  EXPECT_TRUE(registry->Keys().empty());
  EXPECT_FALSE(IsLoadedAt(path));
}

TEST_F(PluginManagerWinTest, RefusesAnotherInterfaceVersionSilently) {
  const std::string path = Install("versionless.trusted.dll", "old.dll");
  manager.LoadSinglePlugin(Wide(path));
  EXPECT_TRUE(log.LinesFrom(kSource).empty());
  EXPECT_TRUE(log.LinesFrom("pluginmanager\\SharedLibraryHelper").empty());
  // Released exactly once (a second release would fail and log).
  EXPECT_EQ(TakePluginEvents(), (Events{Ev("versionless", "load"), Ev("versionless", "version"),
                                        Ev("versionless", "unload")}));
  EXPECT_FALSE(IsLoadedAt(path));
  ExpectNothingKept();
}

TEST_F(PluginManagerWinTest, TheFileIsHeldFromTheChecksToTheLoad) {
  const std::string path = Install("good.trusted.dll", "plugin.dll");
  const std::string impostor = Install("other.unsigned.dll", "impostor.dll");
  const std::wstring widePath = Wide(path);
  int hookCalls = 0;
  SharedLibraryHelper::SetVerifiedHookForTesting([&](const std::wstring& verified) {
    ++hookCalls;
    EXPECT_EQ(verified, widePath);
    // Rewriting in place, deleting, renaming away and replacing are refused.
    HANDLE writer = ::CreateFileW(widePath.c_str(), GENERIC_WRITE,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, 0, nullptr);
    EXPECT_EQ(writer, INVALID_HANDLE_VALUE);
    if (writer != INVALID_HANDLE_VALUE) ::CloseHandle(writer);
    EXPECT_FALSE(::DeleteFileW(widePath.c_str()));
    EXPECT_FALSE(::MoveFileExW(widePath.c_str(), Wide(dir.File("away.dll")).c_str(), 0));
    EXPECT_FALSE(
        ::MoveFileExW(Wide(impostor).c_str(), widePath.c_str(), MOVEFILE_REPLACE_EXISTING));
  });
  manager.LoadSinglePlugin(widePath);
  SharedLibraryHelper::SetVerifiedHookForTesting(nullptr);
  EXPECT_EQ(hookCalls, 1);
  EXPECT_EQ(ReadFile(path), ReadFile(Built("good.trusted.dll")));
  // The verified file is what runs.
  EXPECT_EQ(TakePluginEvents(),
            (Events{Ev("good", "load"), Ev("good", "version"), Ev("good", "register")}));
  manager.UnloadPlugins();
  TakePluginEvents();
  // Released with the library: the same replacement now goes through.
  EXPECT_TRUE(::MoveFileExW(Wide(impostor).c_str(), widePath.c_str(), MOVEFILE_REPLACE_EXISTING));
}

TEST_F(PluginManagerWinTest, TwoLoadsOfOneFileShareTheModuleUntilBothAreGone) {
  // Windows hands back the loaded module for a second load of its file:
  // the new plugin object binds the same module, whose reference count
  // keeps it loaded until the last plugin holding it is destroyed.
  const std::string path = Install("good.trusted.dll", "good.dll");
  manager.LoadSinglePlugin(Wide(path));
  const void* firstIdentity = TakePluginEvents().back().address;

  EXPECT_TRUE(manager.IsLoadable(Wide(path)));
  EXPECT_EQ(TakePluginEvents(), (Events{Ev("good", "version")}));  // no load, no unload

  manager.LoadSinglePlugin(Wide(path));
  Events events = TakePluginEvents();
  ASSERT_EQ(events, (Events{Ev("good", "version"), Ev("good", "register"), Ev("good", "unregister"),
                            Ev("good", "destroy")}));
  EXPECT_NE(events[1].address, firstIdentity);
  EXPECT_EQ(events[2].address, firstIdentity);
  EXPECT_TRUE(IsLoadedAt(path));

  EXPECT_EQ(CycleRegistry(), (Events{Ev("good", "initialize"), Ev("good", "finalize")}));
  manager.UnloadPlugins();
  EXPECT_EQ(TakePluginEvents(),
            (Events{Ev("good", "unregister"), Ev("good", "destroy"), Ev("good", "unload")}));
  EXPECT_FALSE(IsLoadedAt(path));
}

TEST_F(PluginManagerWinTest, PathsDifferingInCaseAreDifferentPluginsOfOneFile) {
  // The file system ignores the case: both keys name one file, and so one
  // module, held twice.
  const std::string lower = Install("good.trusted.dll", "plugin.dll");
  const std::string upper = dir.File("Plugin.dll");
  manager.LoadSinglePlugin(Wide(lower));
  manager.LoadSinglePlugin(Wide(upper));
  EXPECT_EQ(TakePluginEvents(),
            (Events{Ev("good", "load"), Ev("good", "version"), Ev("good", "register"),
                    Ev("good", "version"), Ev("good", "register")}));
  EXPECT_TRUE(manager.HasPlugin(Wide(lower)));
  EXPECT_TRUE(manager.HasPlugin(Wide(upper)));
  EXPECT_EQ(CycleRegistry().size(), 4u);  // two servicers, each initialized and finalized

  manager.UnloadPlugins();
  std::vector<std::string> unregistered;
  Events unloads;
  for (const auto& e : TakePluginEvents()) {
    if (e.event == "unregister") unregistered.push_back(e.text);
    if (e.event == "unload") unloads.push_back(e);
  }
  // Ascending key order: 'P' sorts before 'p'; the module goes once.
  EXPECT_EQ(unregistered, (std::vector<std::string>{upper, lower}));
  EXPECT_EQ(unloads, (Events{Ev("good", "unload")}));
}

TEST_F(PluginManagerWinTest, AWrappedLibraryHasOneInstancePerModule) {
  // A simple capability library keeps its state in the module, and a second
  // load of its file gives the same module back: reloaded in place, the kept
  // plugin is finalized before its successor is initialized; under a second
  // name for the same file, the library is refused.
  const std::string path = Install("simple.trusted.dll", "simple.dll");
  auto* registry = manager.GetCapabilityManager();
  ASSERT_EQ(registry->InitializeCapabilityServicers(context), 0);
  manager.LoadSinglePlugin(Wide(path));
  ASSERT_TRUE(manager.HasPlugin(Wide(path))) << manager.LastRefusal();
  Events events = TakePluginEvents();
  ASSERT_EQ(events, (Events{Ev("simple", "initialize")}));
  EXPECT_EQ(events[0].value, 1u);

  manager.LoadSinglePlugin(Wide(path));
  EXPECT_TRUE(manager.HasPlugin(Wide(path))) << manager.LastRefusal();
  events = TakePluginEvents();
  ASSERT_EQ(events, (Events{Ev("simple", "finalize"), Ev("simple", "initialize")}));
  EXPECT_EQ(events[1].value, 1u);  // one instance, the new plugin's

  const std::string other = dir.File("SIMPLE.dll");
  manager.LoadSinglePlugin(Wide(other));
  EXPECT_FALSE(manager.HasPlugin(Wide(other)));
  EXPECT_EQ(manager.LastRefusal(), "its library is wrapped already as " + path);
  EXPECT_TRUE(TakePluginEvents().empty());
  EXPECT_TRUE(IsLoadedAt(path));  // the refused load gave its reference back, the kept one holds

  EXPECT_EQ(registry->FinalizeCapabilityServicers(), 0);
  events = TakePluginEvents();
  ASSERT_EQ(events, (Events{Ev("simple", "finalize")}));
  EXPECT_EQ(events[0].value, 0u);
  manager.UnloadPlugins();
  EXPECT_FALSE(IsLoadedAt(path));
}

TEST(PluginManagerWinList, TheTrustedListIsReadFromTheModulesResource) {
  const std::string expected = ReadFile(TEST_EMBEDDED_LIST);
  HMODULE withList = ::LoadLibraryW(Wide(TEST_LIST_MODULE).c_str());
  ASSERT_NE(withList, nullptr);
  EXPECT_EQ(TrustedCertManager::ReadTrustedListOfModule(withList), expected);
  ::FreeLibrary(withList);
  // The plugin manager DLL's own list: the one the build embedded, or none.
  const std::string builtIn = TEST_BUILT_IN_LIST;
  EXPECT_EQ(TrustedCertManager::ReadBuiltInTrustedList(),
            builtIn.empty() ? std::string() : ReadFile(builtIn));
}

TEST(PluginManagerWinList, WithoutAListNoSignerIsTrusted) {
  ostrel_test::LogCapture log;
  TakePluginEvents();
  const std::string path = Built("good.trusted.dll");
  PluginManager manager(nullptr);
  EXPECT_FALSE(manager.IsLoadable(Wide(path)));
  EXPECT_EQ(log.Texts(kSource, google::GLOG_INFO),
            std::vector<std::string>{RefusalLine(path, "The certificate is not trusted")});
  EXPECT_TRUE(TakePluginEvents().empty());
}

}  // namespace
