// The plugin manager over real signed libraries: trusted load, binding,
// version check, registration, the map and its lifecycle.
#include <ostrel/PluginManager.h>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>

#include <ostrel/GenericScopedHandle.h>
#include <ostrel/SharedLibraryHelper.h>
#include <ostrel/TrustedCertManager.h>
#include <ostrel/TrustedCertificates.h>
#include "tests/loading/PluginEvents.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TempDir.h"

namespace {

using Corvane::Ostrel::Common::ScopedDescriptor;
using Corvane::Ostrel::PGM::PluginManager;
using Corvane::Ostrel::PGM::SharedLibraryHelper;
using Corvane::Ostrel::PGM::TrustedCertManager;
using loading_test::Ev;
using loading_test::PluginEvent;
using loading_test::TakePluginEvents;
using Events = std::vector<PluginEvent>;

// Filter for the manager's own log lines: an empty result means the manager said nothing, whatever
// other sources logged.
constexpr char kSource[] = "PluginManager";

// Binary mode and stream-buffer iterators keep whitespace and null bytes, which a library image
// needs. Throwing on an unreadable file stops the test instead of letting it go on with an empty
// string.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Widens char by char, so it is right for ASCII alone; a UTF-8 sequence would come out as several
// unrelated characters. The temporary and build directories therefore need ASCII paths.
std::wstring Wide(const std::string& s) { return std::wstring(s.begin(), s.end()); }

// The count includes the descriptor the iterator itself holds on the directory. Two counts carry
// the same extra one, so compare them with each other and do not read a single count as exact.
size_t OpenDescriptors() {
  size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    ++count;
  }
  return count;
}

// Tests compare complete log texts, so a change of wording in the manager has to be made here as
// well.
std::string RefusalLine(const std::string& path, const std::string& error) {
  return "Error loading shared library: " + path + " as a plugin. Got error: " + error;
}

// The signed and unsigned variants built by this folder's CMakeLists.
std::string Built(const std::string& file) { return std::string(TEST_PLUGIN_DIR) + "/" + file; }

class PluginManagerTest : public testing::Test {
 protected:
  PluginManagerTest()
      : certManager(ReadFile(TEST_TRUSTED_LIST)), manager(certManager.GetTrustedCerts()) {}
  // The hook is set through a static call and outlives the fixture, while the tests' lambdas
  // capture locals by reference. Clearing it here also covers a test that an ASSERT ends early;
  // otherwise the next load could call into a dead stack frame.
  ~PluginManagerTest() override { SharedLibraryHelper::SetVerifiedHookForTesting(nullptr); }

  // The event list is shared by the whole process, and the previous test's manager may report
  // finalize, destroy and unload from its destructor, after that test's last drain. Without this
  // drain those events would lead the next expected sequence.
  void SetUp() override {
    TakePluginEvents();
    log.Clear();
  }

  // Copies a built variant into the temporary directory as `name`.
  std::string Install(const std::string& builtFile, const std::string& name) {
    std::string target = dir.File(name);
    std::filesystem::copy_file(Built(builtFile), target,
                               std::filesystem::copy_options::overwrite_existing);
    return target;
  }

  // Initializes and finalizes the registry; returns the servicer events.
  Events CycleRegistry() {
    // Drain the events before calling this: it returns whatever has gathered since the last drain,
    // so older events would appear in front of the servicers'.
    auto* registry = manager.GetCapabilityManager();
    EXPECT_EQ(registry->InitializeCapabilityServicers(context), 0);
    EXPECT_EQ(registry->FinalizeCapabilityServicers(), 0);
    return TakePluginEvents();
  }

  // Neither the map nor the registry holds anything.
  void ExpectNothingKept() {
    // A servicer left in the registry would report "initialize" and "finalize" here, and a plugin
    // left in the map would report at least "unload" in the next step. Events the caller has not
    // drained also fail the first check. The manager's map is empty afterwards.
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

TEST_F(PluginManagerTest, LoadsRegistersAndUnloadsATrustedPlugin) {
  const std::string path = Install("good.trusted.so", "good.so");
  manager.LoadSinglePlugin(Wide(path));

  Events events = TakePluginEvents();
  ASSERT_EQ(events, (Events{Ev("good", "load"), Ev("good", "version"), Ev("good", "register")}));
  EXPECT_EQ(events[1].value, 0u);
  EXPECT_EQ(events[2].text, path);
  const void* identity = events[2].address;
  EXPECT_TRUE(manager.HasPlugin(Wide(path)));
  EXPECT_TRUE(log.LinesFrom(kSource).empty());
  EXPECT_TRUE(log.LinesFrom("FileVerification").empty());

  EXPECT_EQ(CycleRegistry(), (Events{Ev("good", "initialize"), Ev("good", "finalize")}));

  manager.UnloadPlugins();
  events = TakePluginEvents();
  ASSERT_EQ(events,
            (Events{Ev("good", "unregister"), Ev("good", "destroy"), Ev("good", "unload")}));
  EXPECT_EQ(events[0].address, identity);

  // Nothing is left; a second call is harmless.
  EXPECT_FALSE(manager.HasPlugin(Wide(path)));
  manager.UnloadPlugins();
  ExpectNothingKept();
}

TEST_F(PluginManagerTest, RefusesWhatFailsTheTrustedLoad) {
  struct Case {
    const char* built;  // null: no file at all
    const char* error;
    bool verificationRefuses;  // the signature check logs its reason
  };
  const Case cases[] = {
      {nullptr, "Unable to open dll file", false},
      {"good.unsigned.so", "The DLL is not trusted", true},
      {"good.unpinned.so", "The certificate is not trusted", false},
  };
  for (const Case& c : cases) {
    const std::string path = c.built ? Install(c.built, "plugin.so") : dir.File("absent.so");
    SCOPED_TRACE(path + " " + c.error);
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
      // Never loaded as a library: its initialisation code did not run.
      EXPECT_TRUE(TakePluginEvents().empty());
      EXPECT_FALSE(manager.HasPlugin(Wide(path)));
    }
    ExpectNothingKept();
  }
}

// Opening a FIFO for reading normally blocks until someone opens it for writing, and nobody does
// here, so a blocking open would hang this test rather than fail it. The expected reason is "not
// trusted" and not "Unable to open dll file": the open succeeds and the signature check refuses
// the file.
TEST_F(PluginManagerTest, RefusesAFifoWithoutWaitingForAWriter) {
  const std::string path = dir.File("fifo.so");
  ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
  manager.LoadSinglePlugin(Wide(path));
  EXPECT_EQ(log.Texts(kSource, google::GLOG_INFO),
            std::vector<std::string>{RefusalLine(path, "The DLL is not trusted")});
  EXPECT_EQ(log.Texts("FileVerification", google::GLOG_ERROR),
            std::vector<std::string>{"Error: The file signature subject form is unknown."});
  ExpectNothingKept();
}

// The library passes the trusted load and fails only at binding, so its constructor does run,
// unlike in the refusals above.
TEST_F(PluginManagerTest, RefusesATrustedLibraryThatIsNotAPlugin) {
  const std::string path = Install("nounregister.trusted.so", "two-exports.so");
  manager.LoadSinglePlugin(Wide(path));
  // The native binding, the wrapped binding and the manager each say why, in
  // this order.
  using ostrel_test::LogLine;
  // Compares the lines of all sources, so an additional line from anywhere fails the test too.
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
  // Loaded, found wanting, released; never asked for its version.
  EXPECT_EQ(TakePluginEvents(), (Events{Ev("nounregister", "load"), Ev("nounregister", "unload")}));
  ExpectNothingKept();
}

// The version is asked after binding and before registration. A mismatch therefore shows "version"
// followed directly by "unload", with no "register" or "unregister" between them.
TEST_F(PluginManagerTest, RefusesAnotherInterfaceVersionSilently) {
  const std::string path = Install("versionless.trusted.so", "old.so");
  for (bool probe : {false, true}) {
    SCOPED_TRACE(probe ? "IsLoadable" : "LoadSinglePlugin");
    log.Clear();
    if (probe) {
      EXPECT_FALSE(manager.IsLoadable(Wide(path)));
    } else {
      manager.LoadSinglePlugin(Wide(path));
    }
    EXPECT_TRUE(log.LinesFrom(kSource).empty());
    // This source logs failed releases, so its silence, together with the single "unload" below,
    // shows that the handle was released once.
    EXPECT_TRUE(log.LinesFrom("pluginmanager\\SharedLibraryHelper").empty());
    // Released exactly once (a second release would fail and log).
    EXPECT_EQ(TakePluginEvents(), (Events{Ev("versionless", "load"), Ev("versionless", "version"),
                                          Ev("versionless", "unload")}));
  }
  ExpectNothingKept();
}

// A probe goes as far as the version check and stops before registration. The library's
// constructor and destructor still run, so probing is not free of side effects for the plugin.
TEST_F(PluginManagerTest, IsLoadableProbesWithoutKeepingAnything) {
  const std::string path = Install("good.trusted.so", "good.so");
  EXPECT_TRUE(manager.IsLoadable(Wide(path)));
  EXPECT_EQ(TakePluginEvents(),
            (Events{Ev("good", "load"), Ev("good", "version"), Ev("good", "unload")}));
  ExpectNothingKept();
}

TEST_F(PluginManagerTest, ThrowingRegistrationLeavesTheMapAndRegistryUnchanged) {
  // The plugin is unregistered before its library goes, so a servicer it
  // placed before throwing does not stay behind without its code.
  struct Case {
    const char* label;
    Events servicerEvents;  // between "unregister" and "unload"
  };
  // "throwing" throws before it adds a servicer, so unregistering finds nothing to destroy.
  // "addthrowing" throws afterwards, giving load, version, register, unregister, destroy, unload.
  const Case cases[] = {{"throwing", {}}, {"addthrowing", {Ev("addthrowing", "destroy")}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string label = c.label;
    const std::string path = Install(label + ".trusted.so", label + ".so");
    // The plugin's exception reaches the caller; it is not turned into a log line as a refusal is.
    // The cleanup checked below has already happened by then.
    EXPECT_THROW(manager.LoadSinglePlugin(Wide(path)), std::runtime_error);
    Events expected{Ev(c.label, "load"), Ev(c.label, "version"), Ev(c.label, "register"),
                    Ev(c.label, "unregister")};
    expected.insert(expected.end(), c.servicerEvents.begin(), c.servicerEvents.end());
    expected.push_back(Ev(c.label, "unload"));
    EXPECT_EQ(TakePluginEvents(), expected);
    EXPECT_FALSE(manager.HasPlugin(Wide(path)));
    ExpectNothingKept();
  }
}

TEST_F(PluginManagerTest, ReplacingTheFileAfterVerificationCannotGetTheReplacementLoaded) {
  const std::string path = Install("good.trusted.so", "plugin.so");
  const std::string impostor = Install("evil.unsigned.so", "impostor.so");
  int hookCalls = 0;
  SharedLibraryHelper::SetVerifiedHookForTesting([&](const std::wstring& verified) {
    ++hookCalls;
    EXPECT_EQ(verified, Wide(path));
    std::filesystem::rename(impostor, path);
  });
  manager.LoadSinglePlugin(Wide(path));
  EXPECT_EQ(hookCalls, 1);
  // The path now names the impostor, but the verified file is what runs.
  EXPECT_EQ(TakePluginEvents(),
            (Events{Ev("good", "load"), Ev("good", "version"), Ev("good", "register")}));
  EXPECT_EQ(CycleRegistry(), (Events{Ev("good", "initialize"), Ev("good", "finalize")}));
}

TEST_F(PluginManagerTest, WritingTheFileInPlaceAfterVerificationCannotChangeWhatRuns) {
  const std::string path = Install("good.trusted.so", "plugin.so");
  const std::string impostor = ReadFile(Built("evil.unsigned.so"));
  struct stat before {};
  ASSERT_EQ(stat(path.c_str(), &before), 0);
  SharedLibraryHelper::SetVerifiedHookForTesting([&](const std::wstring&) {
    // The same inode, its bytes replaced by an unsigned library's.
    ScopedDescriptor out(open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC));
    ASSERT_TRUE(out);
    ASSERT_EQ(write(out.Get(), impostor.data(), impostor.size()),
              static_cast<ssize_t>(impostor.size()));
  });
  manager.LoadSinglePlugin(Wide(path));
  SharedLibraryHelper::SetVerifiedHookForTesting(nullptr);
  struct stat after {};
  ASSERT_EQ(stat(path.c_str(), &after), 0);
  ASSERT_EQ(after.st_ino, before.st_ino);
  ASSERT_EQ(ReadFile(path), impostor);

  EXPECT_EQ(TakePluginEvents(),
            (Events{Ev("good", "load"), Ev("good", "version"), Ev("good", "register")}));
  // The loaded code does not depend on the file any more: emptied, it would
  // fault every page of the library still mapped from it.
  ASSERT_EQ(truncate(path.c_str(), 0), 0);
  EXPECT_EQ(CycleRegistry(), (Events{Ev("good", "initialize"), Ev("good", "finalize")}));
  manager.UnloadPlugins();
  EXPECT_EQ(TakePluginEvents(),
            (Events{Ev("good", "unregister"), Ev("good", "destroy"), Ev("good", "unload")}));
}

TEST_F(PluginManagerTest, LoadsAndRefusalsLeaveNoDescriptorOpen) {
  const std::string good = Install("good.trusted.so", "good.so");
  const std::string unsigned_ = Install("good.unsigned.so", "unsigned.so");
  const std::string unpinned = Install("good.unpinned.so", "unpinned.so");
  const std::string notAPlugin = Install("nounregister.trusted.so", "two-exports.so");
  const std::string fifo = dir.File("fifo.so");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string paths[] = {
      good, unsigned_, unpinned, notAPlugin, fifo, dir.path(), dir.File("absent.so")};
  const size_t open = OpenDescriptors();
  for (int round = 0; round < 20; ++round) {
    for (const std::string& path : paths) {
      manager.LoadSinglePlugin(Wide(path));
      manager.IsLoadable(Wide(path));
    }
  }
  manager.UnloadPlugins();
  TakePluginEvents();
  EXPECT_EQ(OpenDescriptors(), open);
}

TEST_F(PluginManagerTest, EachLoadRunsTheFileItVerified) {
  // Descriptor numbers are reused after each load; the loader must not take
  // a later file for an earlier one that is still loaded, also when one
  // file has been loaded twice.
  const std::string first = Install("good.trusted.so", "first.so");
  const std::string second = Install("other.trusted.so", "second.so");
  const std::string third = Install("versionless.trusted.so", "third.so");
  manager.LoadSinglePlugin(Wide(first));
  manager.LoadSinglePlugin(Wide(first));
  EXPECT_FALSE(manager.IsLoadable(Wide(third)));
  manager.LoadSinglePlugin(Wide(second));
  EXPECT_TRUE(manager.IsLoadable(Wide(first)));

  Events events = TakePluginEvents();
  Events registered;
  for (const auto& e : events) {
    if (e.event == "register" || e.event == "load" || e.event == "unload") registered.push_back(e);
  }
  // Each load maps its own copy; the first copy of "first" goes when the
  // second replaces it.
  EXPECT_EQ(registered,
            (Events{Ev("good", "load"), Ev("good", "register"), Ev("good", "load"),
                    Ev("good", "register"), Ev("good", "unload"), Ev("versionless", "load"),
                    Ev("versionless", "unload"), Ev("other", "load"), Ev("other", "register"),
                    Ev("good", "load"), Ev("good", "unload")}));
}

TEST_F(PluginManagerTest, SecondLoadOfAPathReplacesAndUnregistersTheFirst) {
  const std::string path = Install("good.trusted.so", "good.so");
  manager.LoadSinglePlugin(Wide(path));
  const void* firstIdentity = TakePluginEvents().back().address;

  manager.LoadSinglePlugin(Wide(path));
  Events events = TakePluginEvents();
  // The second load maps a copy of its own; the new plugin registers before
  // the old one leaves, and the old copy goes with it.
  ASSERT_EQ(events,
            (Events{Ev("good", "load"), Ev("good", "version"), Ev("good", "register"),
                    Ev("good", "unregister"), Ev("good", "destroy"), Ev("good", "unload")}));
  const void* secondIdentity = events[2].address;
  EXPECT_NE(secondIdentity, firstIdentity);
  EXPECT_EQ(events[3].address, firstIdentity);

  // Exactly one servicer and one plugin remain.
  EXPECT_EQ(CycleRegistry(), (Events{Ev("good", "initialize"), Ev("good", "finalize")}));
  manager.UnloadPlugins();
  events = TakePluginEvents();
  ASSERT_EQ(events,
            (Events{Ev("good", "unregister"), Ev("good", "destroy"), Ev("good", "unload")}));
  EXPECT_EQ(events[0].address, secondIdentity);
}

TEST_F(PluginManagerTest, PathsDifferingInCaseAreDifferentPlugins) {
  const std::string upper = Install("good.trusted.so", "Plugin.so");
  const std::string lower = Install("good.trusted.so", "plugin.so");
  manager.LoadSinglePlugin(Wide(lower));
  manager.LoadSinglePlugin(Wide(upper));
  TakePluginEvents();
  EXPECT_TRUE(manager.HasPlugin(Wide(lower)));
  EXPECT_TRUE(manager.HasPlugin(Wide(upper)));
  // A third spelling that was never loaded: a lookup that ignored case would find it.
  EXPECT_FALSE(manager.HasPlugin(Wide(dir.File("PLUGIN.so"))));
  EXPECT_EQ(CycleRegistry().size(), 4u);  // two servicers, each initialized and finalized

  manager.UnloadPlugins();
  std::vector<std::string> unregistered;
  for (const auto& e : TakePluginEvents()) {
    // The text of "unregister" is the plugin's path, which shows the order in which the map was
    // walked.
    if (e.event == "unregister") unregistered.push_back(e.text);
  }
  // Ascending key order: 'P' sorts before 'p'.
  EXPECT_EQ(unregistered, (std::vector<std::string>{upper, lower}));
}

TEST_F(PluginManagerTest, RefusesPathsOutsideAscii) {
  const std::string path = Install("good.trusted.so", "plugin.so");
  // A character whose low byte is '/' would make the narrow form another path.
  const std::wstring wide = Wide(dir.path()) + L"/\u012Fplugin.so";
  manager.LoadSinglePlugin(wide);
  EXPECT_EQ(
      log.Texts(kSource, google::GLOG_INFO),
      std::vector<std::string>{RefusalLine(SharedLibraryHelper::NarrowPath(wide),
                                           "The path contains a null or non-ASCII character")});
  EXPECT_FALSE(manager.IsLoadable(Wide(path) + std::wstring(1, L'\0') + L"x"));
  EXPECT_TRUE(TakePluginEvents().empty());
  ExpectNothingKept();
}

TEST(PluginManagerWithBrokenList, LetsTheSignerCheckExceptionThrough) {
  // Every pinned certificate names a root the list does not have.
  std::string json = ReadFile(TEST_TRUSTED_LIST);
  // The search restarts at the same position after a replacement, which ends because the new text
  // has 9 where the pattern needs 0. Both texts are 26 characters long, so the rest of the JSON
  // stays in place.
  for (size_t at = 0; (at = json.find("\"trustedRootRecordIndex\":0", at)) != std::string::npos;) {
    json.replace(at, 26, "\"trustedRootRecordIndex\":9");
  }
  Corvane::Ostrel::Common::TrustedCertificates list(nullptr, json);
  // The list still loads; the bad index comes to light only when a signer is checked against it.
  ASSERT_TRUE(list.LoadTrustedCertificates());
  ostrel_test::LogCapture log;
  TakePluginEvents();
  PluginManager manager(&list);
  // A broken list is not reported as an untrusted plugin: the exception passes through both entry
  // points, no refusal is logged and no library code runs.
  EXPECT_THROW(manager.LoadSinglePlugin(Wide(Built("good.trusted.so"))), std::out_of_range);
  EXPECT_THROW(manager.IsLoadable(Wide(Built("good.trusted.so"))), std::out_of_range);
  EXPECT_TRUE(log.LinesFrom(kSource).empty());
  EXPECT_TRUE(TakePluginEvents().empty());
}

// Without a list the manager still gives an ordinary refusal, with the same reason as for an
// unpinned certificate, even though this file is accepted when the list is there.
TEST(PluginManagerWithoutList, TrustsNoSigner) {
  ostrel_test::LogCapture log;
  TakePluginEvents();
  const std::string path = Built("good.trusted.so");
  PluginManager manager(nullptr);
  EXPECT_FALSE(manager.IsLoadable(Wide(path)));
  EXPECT_EQ(log.Texts(kSource, google::GLOG_INFO),
            std::vector<std::string>{RefusalLine(path, "The certificate is not trusted")});
  EXPECT_TRUE(TakePluginEvents().empty());
}

TEST(PluginManagerLifecycle, DestructionFinalizesServicersBeforeReleasingLibraries) {
  ostrel_test::TempDir dir;
  const std::string path = dir.File("good.so");
  std::filesystem::copy_file(Built("good.trusted.so"), path);
  TrustedCertManager certManager(ReadFile(TEST_TRUSTED_LIST));
  {
    PluginManager manager(certManager.GetTrustedCerts());
    manager.LoadSinglePlugin(Wide(path));
    // Only an initialized servicer makes the "finalize" below meaningful, so the registry is
    // started before the manager goes.
    manager.GetCapabilityManager()->InitializeCapabilityServicers(
        std::make_shared<zmq::context_t>());
    // Drops the load, register and initialize events. What is taken after the scope closes
    // therefore comes from the manager's destructor alone.
    TakePluginEvents();
  }
  // Not unregistered: the host did not call UnloadPlugins.
  EXPECT_EQ(TakePluginEvents(),
            (Events{Ev("good", "finalize"), Ev("good", "destroy"), Ev("good", "unload")}));
}

}  // namespace
