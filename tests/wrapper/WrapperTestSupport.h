// Shared pieces of the wrapper tests: the signed test libraries, the trusted
// list they are checked against, and a served plugin (shared context,
// reference dispatcher, plugin manager) with a requester.
#pragma once

#include <zmq.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <ostrel/CmfMessages.h>
#include <ostrel/PluginManager.h>
#include <ostrel/SharedLibraryHelper.h>
#include "host/dispatcher/DispatcherClient.h"
#include "host/dispatcher/ReferenceDispatcher.h"

namespace Corvane::Ostrel::Common {
class TrustedCertificates;
}

namespace wrapper_test {

// Signed test libraries (TestCapability.cpp variants) and the loopback
// sample; each test variant registers the capability of its name.
extern const std::string kNoFreeMemLibrary;  // no FreeMem
extern const std::string kLevel0Library;     // "level0": no AuthenticateToken, all WAMP exports
extern const std::string kLevel1Library;     // "level1": no WampConnectionInitialize, and
                                             // its Initialize answers false
extern const std::string kLevel2Library;     // "level2": all eight exports
extern const std::string kLoopbackLibrary;   // the sample

std::wstring Wide(const std::string& text);

// The test PKI's trusted list; lives for the whole test process.
Corvane::Ostrel::Common::TrustedCertificates* TrustedList();

// A trusted load of `path`; the caller releases the handle.
HMODULE LoadTrusted(const std::string& path);

}  // namespace wrapper_test

// ---------------------------------------------------------------------------
// A served plugin: a shared context, the reference dispatcher, a plugin
// manager that loaded `library` and initialized its servicers, and a
// requester. Destroyed in the host's order: servicers finalized, plugins
// unloaded, dispatcher stopped, context closed.

namespace wrapper_test {

using Corvane::Ostrel::Host::ClientResponse;
using Corvane::Ostrel::Host::DispatcherClient;
using Corvane::Ostrel::Host::ReferenceDispatcher;
using Corvane::Ostrel::Host::WaitOutcome;

constexpr std::chrono::seconds kWait{10};
constexpr uint8_t kGet = 1;
constexpr uint8_t kPost = 3;

// Waits until `done()` holds, re-checking after each change the dispatcher
// makes; false when it still does not hold after a quiet kWait.
bool WaitForDispatcher(const ReferenceDispatcher& dispatcher, const std::function<bool()>& done);

class ServedPlugin {
 public:
  explicit ServedPlugin(const std::string& library);
  ~ServedPlugin();
  ServedPlugin(const ServedPlugin&) = delete;
  ServedPlugin& operator=(const ServedPlugin&) = delete;

  // A request through the dispatcher; a missing answer fails the test and
  // gives a response with status 0.
  ClientResponse Request(
      const std::string& destination, uint8_t method, const std::string& uri,
      const std::string& headers = "", const std::string& body = "",
      Corvane::Ostrel::Cmf::MessageType type = Corvane::Ostrel::Cmf::MessageType::HttpRequest);
  // The next non-answer frame the requester receives; empty when none came.
  zmq::message_t NextFrame(DispatcherClient& from, std::chrono::milliseconds timeout = kWait);

  // Finalizes the servicers and unloads the plugins ahead of destruction.
  void Stop();

  std::shared_ptr<zmq::context_t> context;
  std::unique_ptr<ReferenceDispatcher> dispatcher;
  std::unique_ptr<Corvane::Ostrel::PGM::PluginManager> manager;
  int initializeResult = 0;
  std::unique_ptr<DispatcherClient> client;
  uint32_t nextRequestId = 1;  // ids of Request()

 private:
  bool stopped = false;
};

}  // namespace wrapper_test
