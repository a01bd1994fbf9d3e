#include "pluginmanager/PluginWrapper.h"

#include <utility>

#include <ostrel/OstrelLog.h>
#include "pluginmanager/CapabilityServicerWrapper.h"

namespace Corvane::Ostrel::PGM {

namespace {
constexpr char kLogSource[] = "PluginWrapper";
}

std::unique_ptr<IPlugin> PluginWrapper::GetPluginWrapper(const std::string& name,
                                                         HMODULE const& module) {
  auto servicer = CapabilityServicerWrapper::GetCapabilityServicerWrapper(module);
  // No ScopedLibrary exists yet, so a null return leaves the caller's ownership of the handle
  // untouched.
  if (!servicer) return nullptr;
  return std::unique_ptr<IPlugin>(new PluginWrapper(std::move(servicer), module, name));
}

PluginWrapper::PluginWrapper(std::unique_ptr<Capabilities::ICapabilityService> servicer,
                             HMODULE module, std::string name)
    : servicer(std::move(servicer)), name(std::move(name)), module(module) {}

PluginWrapper::~PluginWrapper() = default;

unsigned int PluginWrapper::GetPluginInterfaceVersion(unsigned int /*version*/) {
  return kPluginInterfaceVersion;
}

void PluginWrapper::RegisterPlugin(IPluginManager* manager) {
  if (!servicer) {
    servicer = CapabilityServicerWrapper::GetCapabilityServicerWrapper(module.Get());
    if (!servicer) {
      // The registry must never hold an empty servicer; nothing of this
      // plugin is served until a later registration succeeds.
      OSTREL_LOG(ERROR) << "Unable to create a CapabilityServicerWrapper for " << name
                        << "; the plugin's servicer is not registered";
      return;
    }
  }
  // The move leaves the member null, which is how a later registration knows to build a fresh
  // servicer. Because the key is an object address, a replacement for the same path can register
  // while the old plugin's servicer is still in the registry.
  manager->GetCapabilityManager()->AddCapabilityServicer(RegistryKey(), std::move(servicer));
}

void PluginWrapper::UnregisterPlugin(IPluginManager* manager) {
  manager->GetCapabilityManager()->RemoveCapabilityServicer(RegistryKey());
}

}  // namespace Corvane::Ostrel::PGM
