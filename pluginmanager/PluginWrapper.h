// PluginWrapper: a simple capability library treated as a plugin.
//
// It owns the library handle and one CapabilityServicerWrapper made from that
// library. RegisterPlugin hands the servicer to the registry under the
// address of the plugin's name field; UnregisterPlugin removes it again, and
// a later RegisterPlugin makes a fresh servicer from the same library.
// The plugin manager tries this form when a library is not a native plugin.
//
// Threads: all operations run on the thread driving the plugin manager.
// Logs as "PluginWrapper".
#pragma once

#include <memory>
#include <string>

#include <ostrel/ICapabilityService.h>
#include <ostrel/IPlugin.h>
#include <ostrel/OstrelExport.h>
#include <ostrel/SharedLibraryHelper.h>

namespace Corvane::Ostrel::PGM {

class OSTREL_EXPORT PluginWrapper : public IPlugin {
 public:
  // Wraps `module` (already trusted and loaded). Returns null when the
  // library lacks a required simple export; `module` then stays loaded and
  // owned by the caller. On success the plugin owns `module`.
  static std::unique_ptr<IPlugin> GetPluginWrapper(const std::string& name, HMODULE const& module);

  ~PluginWrapper() override;
  PluginWrapper(const PluginWrapper&) = delete;
  PluginWrapper& operator=(const PluginWrapper&) = delete;

  // Always kPluginInterfaceVersion, whatever `version` is.
  unsigned int GetPluginInterfaceVersion(unsigned int version) override;
  // Hands the servicer (a fresh one when an earlier registration gave it
  // away) to manager->GetCapabilityManager() under RegistryKey(). When no
  // fresh servicer can be made, logs an ERROR line and registers nothing.
  void RegisterPlugin(IPluginManager* manager) override;
  // Removes the servicer stored under RegistryKey(); the registry destroys it.
  void UnregisterPlugin(IPluginManager* manager) override;

  // The key under which this plugin's servicer sits in the registry: the
  // address of the name field.
  const void* RegistryKey() const { return &name; }
  const std::string& Name() const { return name; }
  // The wrapped library.
  HMODULE Module() const { return module.Get(); }
  // The servicer still held by the plugin; null once it went to the registry.
  const Capabilities::ICapabilityService* HeldServicer() const { return servicer.get(); }

 private:
  PluginWrapper(std::unique_ptr<Capabilities::ICapabilityService> servicer, HMODULE module,
                std::string name);

  // Declaration order matters for the destructor: the library (declared
  // last) is released first, and a servicer still held here was never
  // initialized, so destroying it afterwards runs nothing in the released
  // library.
  std::unique_ptr<Capabilities::ICapabilityService> servicer;
  std::string name;
  ScopedLibrary module;
};

}  // namespace Corvane::Ostrel::PGM
