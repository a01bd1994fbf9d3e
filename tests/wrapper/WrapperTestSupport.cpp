#include "tests/wrapper/WrapperTestSupport.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <stdexcept>

#include <ostrel/TrustedCertManager.h>
#include "tests/wrapper/WrapperProbe.h"

namespace wrapper_test {

const std::string kNoFreeMemLibrary =
    WRAPPER_TEST_LIBRARY_DIR "/nofreemem.trusted" WRAPPER_TEST_LIBRARY_SUFFIX;
const std::string kLevel0Library =
    WRAPPER_TEST_LIBRARY_DIR "/level0.trusted" WRAPPER_TEST_LIBRARY_SUFFIX;
const std::string kLevel1Library =
    WRAPPER_TEST_LIBRARY_DIR "/level1.trusted" WRAPPER_TEST_LIBRARY_SUFFIX;
const std::string kLevel2Library =
    WRAPPER_TEST_LIBRARY_DIR "/level2.trusted" WRAPPER_TEST_LIBRARY_SUFFIX;
const std::string kLoopbackLibrary = WRAPPER_TEST_LOOPBACK_LIBRARY;

// Widens byte by byte, so it suits ASCII paths only.
std::wstring Wide(const std::string& text) { return std::wstring(text.begin(), text.end()); }

Corvane::Ostrel::Common::TrustedCertificates* TrustedList() {
  // Built on the first call; a throw leaves it unset, so the next call tries again.
  static auto* manager = [] {
    std::ifstream in(WRAPPER_TEST_TRUSTED_LIST, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read the test trusted list");
    return new Corvane::Ostrel::PGM::TrustedCertManager(
        std::string(std::istreambuf_iterator<char>(in), {}));
  }();
  return manager->GetTrustedCerts();
}

HMODULE LoadTrusted(const std::string& path) {
  return Corvane::Ostrel::PGM::SharedLibraryHelper::LoadSharedLibrary(Wide(path), TrustedList());
}

}  // namespace wrapper_test

namespace wrapper_test {

bool WaitForDispatcher(const ReferenceDispatcher& dispatcher, const std::function<bool()>& done) {
  // The version is read before `done()` is tested, so a change between the test and the wait ends
  // the wait at once.
  for (uint64_t seen = dispatcher.StateVersion(); !done(); seen = dispatcher.StateVersion()) {
    // A timeout gets one last check.
    if (!dispatcher.WaitForStateChange(seen, kWait)) return done();
  }
  return true;
}

ServedPlugin::ServedPlugin(const std::string& library)
    : context(std::make_shared<zmq::context_t>()),
      dispatcher(std::make_unique<ReferenceDispatcher>(context)),
      manager(std::make_unique<Corvane::Ostrel::PGM::PluginManager>(TrustedList())) {
  // Cleared before the load, so the counts belong to this plugin alone.
  wrapper_probe::ResetRequests();
  manager->LoadSinglePlugin(Wide(library));
  // The library registers its capabilities from its Initialize; each
  // registration is confirmed before Initialize returns.
  initializeResult = manager->GetCapabilityManager()->InitializeCapabilityServicers(context);
  client = std::make_unique<DispatcherClient>(context, "wrapper-test-client");
}

ServedPlugin::~ServedPlugin() {
  Stop();
  client.reset();
  dispatcher.reset();
  // Closing a context waits for its sockets, so their owners are gone by now.
  context->close();
}

void ServedPlugin::Stop() {
  // A test may stop early; the destructor's second call must not touch the reset manager.
  if (stopped) return;
  stopped = true;
  manager->GetCapabilityManager()->FinalizeCapabilityServicers();
  manager->UnloadPlugins();
  manager.reset();
}

ClientResponse ServedPlugin::Request(const std::string& destination, uint8_t method,
                                     const std::string& uri, const std::string& headers,
                                     const std::string& body,
                                     Corvane::Ostrel::Cmf::MessageType type) {
  ClientResponse response;
  EXPECT_EQ(client->Request(nextRequestId++, destination, method, uri, headers, body, kWait,
                            &response, type),
            WaitOutcome::kReceived)
      << "no answer to " << uri;
  return response;
}

zmq::message_t ServedPlugin::NextFrame(DispatcherClient& from, std::chrono::milliseconds timeout) {
  zmq::message_t frame;
  if (from.ReceiveFrame(DispatcherClient::Clock::now() + timeout, &frame) !=
      WaitOutcome::kReceived) {
    return zmq::message_t();
  }
  return frame;
}

}  // namespace wrapper_test
