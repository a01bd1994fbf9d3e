// A native plugin for the loading tests. Variants are chosen by compile
// definitions:
//   TEST_PLUGIN_LABEL="..."        the label every event carries (required)
//   TEST_PLUGIN_NO_REGISTER        no "RegisterPlugin" export
//   TEST_PLUGIN_NO_UNREGISTER      no "UnregisterPlugin" export
//   TEST_PLUGIN_OLDER_VERSION      answers kPluginInterfaceVersion - 1
//   TEST_PLUGIN_THROWING_REGISTER  RegisterPlugin throws std::runtime_error
//   TEST_PLUGIN_THROW_AFTER_ADD    RegisterPlugin adds its servicer, then throws
//
// It reports what happens to it (load, unload, calls, its servicer's calls)
// to OstrelTestPluginEvent when the loading process provides one; the test
// executable exports it.
#include <memory>
#include <stdexcept>
#include <string>

#include <ostrel/ICapabilityService.h>
#include <ostrel/IPlugin.h>
#include <ostrel/IPluginManager.h>

#ifdef TEST_PLUGIN_OLDER_VERSION
#define TEST_PLUGIN_VERSION_DELTA (-1)
#else
#define TEST_PLUGIN_VERSION_DELTA 0
#endif

// An attribute list cannot be parenthesised.
// NOLINTNEXTLINE(bugprone-macro-parentheses)
#define TEST_PLUGIN_EXPORT extern "C" __attribute__((visibility("default")))

extern "C" void OstrelTestPluginEvent(const char* label, const char* event, const void* address,
                                      const char* text, unsigned int value) __attribute__((weak));

namespace {

using Corvane::Ostrel::Capabilities::ICapabilityService;
using Corvane::Ostrel::PGM::IPluginManager;

void Report(const char* event, const void* address = nullptr, const char* text = "",
            unsigned int value = 0) {
  if (OstrelTestPluginEvent != nullptr) {
    OstrelTestPluginEvent(TEST_PLUGIN_LABEL, event, address, text, value);
  }
}

__attribute__((constructor)) void OnLoad() { Report("load"); }
__attribute__((destructor)) void OnUnload() { Report("unload"); }

class RecordingServicer : public ICapabilityService {
 public:
  int Initialize(const std::shared_ptr<zmq::context_t>&) override {
    Report("initialize", this);
    return 0;
  }
  int Finalize() override {
    Report("finalize", this);
    return 0;
  }
  unsigned int GetInterfaceVersion(unsigned int) override {
    return Corvane::Ostrel::PGM::kPluginInterfaceVersion;
  }
  ~RecordingServicer() override { Report("destroy", this); }
};

}  // namespace

TEST_PLUGIN_EXPORT unsigned int GetPluginInterfaceVersion(unsigned int version) {
  Report("version", nullptr, "", version);
  return Corvane::Ostrel::PGM::kPluginInterfaceVersion + TEST_PLUGIN_VERSION_DELTA;
}

#ifndef TEST_PLUGIN_NO_REGISTER
TEST_PLUGIN_EXPORT void RegisterPlugin(const std::string& name, IPluginManager* manager) {
  Report("register", &name, name.c_str());
#ifdef TEST_PLUGIN_THROWING_REGISTER
  throw std::runtime_error("registration refused");
#endif
  // Keyed by the address of the name, which identifies this plugin object.
  manager->GetCapabilityManager()->AddCapabilityServicer(&name,
                                                         std::make_unique<RecordingServicer>());
#ifdef TEST_PLUGIN_THROW_AFTER_ADD
  throw std::runtime_error("registration failed half-way");
#endif
}
#endif

#ifndef TEST_PLUGIN_NO_UNREGISTER
TEST_PLUGIN_EXPORT void UnregisterPlugin(const std::string& name, IPluginManager* manager) {
  Report("unregister", &name, name.c_str());
  manager->GetCapabilityManager()->RemoveCapabilityServicer(&name);
}
#endif
