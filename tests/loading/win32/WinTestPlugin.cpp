// A native plugin for the Windows loading tests. Variants are chosen by
// compile definitions (and, for the forwarded one, its .def file):
//   TEST_PLUGIN_LABEL="..."      the label every event carries (required)
//   TEST_PLUGIN_VERSION_DELTA=n  answers kPluginInterfaceVersion + n
//   TEST_PLUGIN_NO_UNREGISTER    defines no "UnregisterPlugin" of its own
//
// It reports what happens to it (load, unload, calls, its servicer's calls)
// to OstrelTestPluginEvent, which the test executable exports.
#include <windows.h>

#include <memory>
#include <string>

#include <ostrel/ICapabilityService.h>
#include <ostrel/IPlugin.h>
#include <ostrel/IPluginManager.h>

#ifndef TEST_PLUGIN_VERSION_DELTA
#define TEST_PLUGIN_VERSION_DELTA 0
#endif

#define TEST_PLUGIN_EXPORT extern "C" __declspec(dllexport)

namespace {

using Corvane::Ostrel::Capabilities::ICapabilityService;
using Corvane::Ostrel::PGM::IPluginManager;
using EventFunction = void (*)(const char* label, const char* event, const void* address,
                               const char* text, unsigned int value);

void Report(const char* event, const void* address = nullptr, const char* text = "",
            unsigned int value = 0) {
  HMODULE program = ::GetModuleHandleW(nullptr);
  const auto report = reinterpret_cast<EventFunction>(
      reinterpret_cast<void*>(::GetProcAddress(program, "OstrelTestPluginEvent")));
  if (report != nullptr) report(TEST_PLUGIN_LABEL, event, address, text, value);
}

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

// Loaded and unloaded; not reported at process exit, when the recorder may
// be gone.
extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID reserved) {
  if (reason == DLL_PROCESS_ATTACH) Report("load");
  if (reason == DLL_PROCESS_DETACH && reserved == nullptr) Report("unload");
  return TRUE;
}

TEST_PLUGIN_EXPORT unsigned int GetPluginInterfaceVersion(unsigned int version) {
  Report("version", nullptr, "", version);
  return Corvane::Ostrel::PGM::kPluginInterfaceVersion + TEST_PLUGIN_VERSION_DELTA;
}

TEST_PLUGIN_EXPORT void RegisterPlugin(const std::string& name, IPluginManager* manager) {
  Report("register", &name, name.c_str());
  // Keyed by the address of the name, which identifies this plugin object.
  manager->GetCapabilityManager()->AddCapabilityServicer(&name,
                                                         std::make_unique<RecordingServicer>());
}

#ifndef TEST_PLUGIN_NO_UNREGISTER
TEST_PLUGIN_EXPORT void UnregisterPlugin(const std::string& name, IPluginManager* manager) {
  Report("unregister", &name, name.c_str());
  manager->GetCapabilityManager()->RemoveCapabilityServicer(&name);
}
#endif
