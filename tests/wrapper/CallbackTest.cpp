// The callbacks a wrapped library calls: routing by handle through the
// process-wide registry, refusals that never throw into the library, and
// RevokeRat.
#include <gtest/gtest.h>

#include <functional>

#include <ostrel/RatManager.h>
#include "pluginmanager/CapabilityServicerWrapper.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TempDir.h"
#include "tests/wrapper/TestEnvironment.h"
#include "tests/wrapper/WrapperProbe.h"
#include "tests/wrapper/WrapperTestSupport.h"

using namespace wrapper_test;
using Corvane::Ostrel::PGM::CapabilityServicerWrapper;
using wrapper_probe::Callbacks;
using wrapper_probe::Handle;

namespace {

// Filtering on this source keeps lines logged by the dispatcher or the plugin manager out of the
// exact comparisons below.
constexpr char kSource[] = "CapabilityServicerWrapper";

// Each of the seven callbacks, called with `handle`; true when it answered
// false (0 for SetThreadPoolSize).
struct CallbackCase {
  // Shown by SCOPED_TRACE, so a failure inside the loop tells which callback it was.
  const char* name;
  // The exact information message expected when the handle belongs to no wrapper.
  const char* unmapped;
  // Turns the different return types into one answer: the callbacks that return a bool are
  // negated, and the thread pool size is compared with 0.
  std::function<bool(const CapabilityCallbacks&, uint64_t)> refused;
};

// Texts are compared literally, including their uneven wording, so a change to a message in the
// wrapper must be repeated here.
const CallbackCase kCallbackCases[] = {
    {"RegisterCapability",
     "Global Register Capability Callback called, but unable to map to member callback",
     [](const CapabilityCallbacks& c, uint64_t h) { return !c.RegisterCapability(h, "x/y"); }},
    {"UnregisterCapability",
     "Global Unregister Capability Callback called, but unable to map to member callback",
     [](const CapabilityCallbacks& c, uint64_t h) { return !c.UnregisterCapability(h, "x/y"); }},
    {"SetThreadPoolSize",
     "Global SetThreadPoolSize Callback called, but unable to map to member callback",
     [](const CapabilityCallbacks& c, uint64_t h) { return c.SetThreadPoolSize(h, 3) == 0; }},
    {"RevokeRat", "Global RevokeRat Callback called, but unable to map to member callback",
     [](const CapabilityCallbacks& c, uint64_t h) { return !c.RevokeRat(h, "token"); }},
    {"RegisterAuthenticationPath",
     "Global Register Authentication Path Callback called, but unable to map to member callback",
     [](const CapabilityCallbacks& c, uint64_t h) {
       return !c.RegisterAuthenticationPath(h, "x/y", "x/auth");
     }},
    {"SendWampMessage",
     "GlobalSendWampMessageCall Callback called, but unable to map to member callback",
     [](const CapabilityCallbacks& c, uint64_t h) { return !c.SendWampMessage(h, 1, 2, "ab"); }},
    {"CloseWampSession",
     "GlobalCloseWampSessionCall Callback called, but unable to map to member callback",
     [](const CapabilityCallbacks& c, uint64_t h) {
       // The last two arguments are null, yet the test expects the message about the handle, so
       // the handle must be what decides.
       return !c.CloseWampSession(h, 1, nullptr, nullptr);
     }},
};

}  // namespace

TEST(CallbackTest, LibraryInitializeGetsItsOwnAddressAsHandle) {
  ServedPlugin served(kLevel2Library);
  ASSERT_EQ(served.initializeResult, 0);
  auto& state = wrapper_probe::Probe();
  EXPECT_EQ(state.initializeCalls, 1);
  // Checked on its own because the equality below would also hold if both values were 0.
  EXPECT_NE(state.initializeHandle, 0u);
  EXPECT_EQ(state.initializeHandle, state.initializeAddress);
  // The capability it registered from Initialize is known to the dispatcher.
  auto registrations = served.dispatcher->Registrations();
  // Stops the test before registrations[0] is read from an empty list.
  ASSERT_EQ(registrations.size(), 1u);
  EXPECT_EQ(registrations[0].name, "level2");
  EXPECT_EQ(registrations[0].capabilityFlag, 1);
}

TEST(CallbackTest, UnknownHandleIsRefusedByEveryCallback) {
  ServedPlugin served(kLevel2Library);
  ostrel_test::LogCapture log;
  const CapabilityCallbacks callbacks = Callbacks();
  // Handles are addresses of a library's Initialize function. One past the served library's
  // address is therefore a number that no wrapper was registered under.
  const uint64_t unknown = Handle() + 1;
  for (const CallbackCase& c : kCallbackCases) {
    SCOPED_TRACE(c.name);
    // Without this, messages from the callbacks tried earlier would pile up and the one-element
    // comparison would fail from the second case on.
    log.Clear();
    EXPECT_TRUE(c.refused(callbacks, unknown));
    EXPECT_EQ(log.Texts(kSource, google::GLOG_INFO), std::vector<std::string>{c.unmapped});
  }
}

TEST(CallbackTest, NullTextsAreRefusedWithoutThrowingIntoTheLibrary) {
  ServedPlugin served(kLevel2Library);
  ostrel_test::LogCapture log;
  const CapabilityCallbacks c = Callbacks();
  // A valid handle gets the calls past the routing step, so the refusals that follow come from the
  // arguments.
  const uint64_t h = Handle();
  EXPECT_FALSE(c.RegisterCapability(h, nullptr));
  EXPECT_FALSE(c.UnregisterCapability(h, nullptr));
  // Only the second text is null here; a valid capability name must not hide it.
  EXPECT_FALSE(c.RegisterAuthenticationPath(h, "level2", nullptr));
  EXPECT_FALSE(c.RevokeRat(h, nullptr));
  EXPECT_FALSE(c.SendWampMessage(h, 99, 4, nullptr));  // not open: refused before the data
  // Five calls give four errors, in call order. The refused SendWampMessage logs none at this
  // severity, and RevokeRat reports through the wrapper's own exception message instead of the
  // "null text pointer" one.
  EXPECT_EQ(log.Texts(kSource, google::GLOG_ERROR),
            (std::vector<std::string>{
                "Global Register Capability Callback failed: null text pointer",
                "Global Unregister Capability Callback failed: null text pointer",
                "Global Register Authentication Path Callback failed: null text pointer",
                "CS wrapper caught exception during attempt to invoke RevokeRat message for"}));
}

TEST(CallbackTest, CallbacksReachTheirWrapperFromAnyThread) {
  ServedPlugin served(kLevel2Library);
  const CapabilityCallbacks c = Callbacks();
  const uint64_t h = Handle();
  // The library may call back from threads the wrapper did not create, so the calls are made from
  // a fresh one. It is joined before the locals it captures by reference are used again.
  std::thread library([&] {
    // Success returns the size that was asked for, since 0 is the sign of a refusal.
    EXPECT_EQ(c.SetThreadPoolSize(h, 3), 3u);
    EXPECT_TRUE(c.RegisterCapability(h, "level2/extra"));
    EXPECT_TRUE(c.RegisterAuthenticationPath(h, "level2/extra", "level2"));
  });
  library.join();
  // An authentication path is sent to the dispatcher without an answer, so its arrival has to be
  // waited for. The ASSERT also guards the dereference of the optional below.
  ASSERT_TRUE(WaitForDispatcher(*served.dispatcher, [&] {
    return served.dispatcher->AuthenticationAddress("level2/extra").has_value();
  }));
  EXPECT_EQ(*served.dispatcher->AuthenticationAddress("level2/extra"), "level2");
  // The new name is served by the same library.
  EXPECT_EQ(served.Request("level2/extra", kGet, "/level2/extra/null").status, 200);

  std::thread unregister([&] { EXPECT_TRUE(c.UnregisterCapability(h, "level2/extra")); });
  unregister.join();
  // No wait comes before this request: once UnregisterCapability has returned true, the name must
  // already be gone and the answer must be 404.
  EXPECT_EQ(served.Request("level2/extra", kGet, "/level2/extra/null").status, 404);
}

TEST(CallbackTest, TwoWrappersOverOneLibraryShareTheKeyAndTheNewerKeepsIt) {
  auto context = std::make_shared<zmq::context_t>();
  ReferenceDispatcher dispatcher(context);
  HMODULE module = LoadTrusted(kLevel2Library);
  {
    auto first = CapabilityServicerWrapper::GetCapabilityServicerWrapper(module);
    auto second = CapabilityServicerWrapper::GetCapabilityServicerWrapper(module);
    auto* a = dynamic_cast<CapabilityServicerWrapper*>(first.get());
    auto* b = dynamic_cast<CapabilityServicerWrapper*>(second.get());
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->GetCallbackKey(), b->GetCallbackKey());
    EXPECT_EQ(a->GetCallbackKey(), reinterpret_cast<uint64_t>(
                                       Corvane::Ostrel::PGM::SharedLibraryHelper::GetExportedSymbol(
                                           module, "Initialize")));
    EXPECT_NE(a->GetGuid(), b->GetGuid());

    // The second construction took the entry: the library's callbacks now
    // reach the second wrapper, which alone was initialized.
    ASSERT_EQ(second->Initialize(context), 0);
    const CapabilityCallbacks c = Callbacks();
    const uint64_t h = Handle();
    EXPECT_EQ(h, b->GetCallbackKey());
    EXPECT_EQ(c.SetThreadPoolSize(h, 2), 2u);

    // Destroying the first wrapper, whose entry was taken over, leaves the
    // second one reachable.
    ostrel_test::LogCapture log;
    first.reset();
    EXPECT_EQ(c.SetThreadPoolSize(h, 3), 3u);

    // Destroying the wrapper that holds the entry removes it.
    EXPECT_EQ(second->Finalize(), 0);
    second.reset();
    EXPECT_EQ(c.SetThreadPoolSize(h, 4), 0u);
    EXPECT_TRUE(log.Contains(
        google::GLOG_INFO, kSource,
        "Global SetThreadPoolSize Callback called, but unable to map to member callback"));
  }
  Corvane::Ostrel::PGM::SharedLibraryHelper::UnloadSharedLibrary(module);
  dispatcher.Stop();
  context->close();
}

TEST(CallbackTest, RevokeRatReachesTheTokenStoreAndNeverLogsTheToken) {
  ostrel_test::TempDir dir;
  ASSERT_TRUE(ostrel_test::SetVariable("OSTREL_REGISTRY", dir.File("settings.db")));
  ServedPlugin served(kLevel2Library);
  ostrel_test::LogCapture log;
  const CapabilityCallbacks c = Callbacks();
  const uint64_t h = Handle();
  auto store = Corvane::Ostrel::Common::RatManager::GetInstance();

  const std::string token = "secret-token-0123456789";
  EXPECT_TRUE(c.RevokeRat(h, token.c_str()));
  // In force in this process when the callback returns, before the
  // dispatcher handled the message.
  EXPECT_TRUE(store->IsRatRevokedCached(token));
  EXPECT_EQ(log.Texts(kSource, google::GLOG_INFO),
            (std::vector<std::string>{
                "CS wrapper is sending zmq message instructing servicer agent to revoke rat",
                "CS wrapper successfully sent message to revoke rat"}));
  EXPECT_TRUE(WaitForDispatcher(*served.dispatcher, [&] { return store->IsRatRevoked(token); }));
  EXPECT_FALSE(store->IsRatRevoked("another-token"));

  // Longer than the message's token field allows.
  log.Clear();
  const std::string tooLong(32768, 'k');
  EXPECT_FALSE(c.RevokeRat(h, tooLong.c_str()));
  EXPECT_EQ(log.Texts(kSource, google::GLOG_ERROR),
            std::vector<std::string>{
                "CS wrapper caught exception during attempt to invoke RevokeRat message for"});
  EXPECT_FALSE(log.AnyTextContains(token));
  EXPECT_FALSE(log.AnyTextContains(tooLong.substr(0, 64)));
}

TEST(LifecycleTest, FailedLibraryInitializeIsReportedAndTheEndpointStaysStarted) {
  ServedPlugin served(kLevel1Library);
  EXPECT_EQ(served.initializeResult, -1);
  // The failure is reported as -1, but it does not take down what was already started: the
  // capability still answers with 200.
  EXPECT_EQ(served.Request("level1", kGet, "/level1/null").status, 200);
}

TEST(LifecycleTest, LibraryAddedAfterInitializationStartsAtOnceAndIsFinalizedWithTheRest) {
  ServedPlugin served(kLevel2Library);
  // A second library joins the registry after it was initialized.
  served.manager->LoadSinglePlugin(Wide(kLevel0Library));
  EXPECT_TRUE(served.manager->HasPlugin(Wide(kLevel0Library)));
  EXPECT_EQ(served.manager->GetCapabilityManager()->FinalizeCapabilityServicers(), 0);
  // Both counters are taken in one read, so the pair belongs to a single moment.
  auto calls = wrapper_probe::Read(
      [](wrapper_probe::State& s) { return std::make_pair(s.initializeCalls, s.finalizeCalls); });
  EXPECT_EQ(calls, std::make_pair(2, 2));  // each library started and stopped once
}
