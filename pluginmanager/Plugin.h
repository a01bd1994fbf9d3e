// Plugin: a native plugin library bound to IPlugin.
//
// A native plugin exports "GetPluginInterfaceVersion", "RegisterPlugin" and
// "UnregisterPlugin" with the signatures below. The Plugin owns the library
// handle and releases it when destroyed. Its name field (the plugin's narrow
// path) is passed by reference to the entry points: its address is the
// plugin's identity, the same for both registration calls and valid until
// the Plugin is destroyed.
//
// The forwarding operations add nothing: whatever an entry point throws
// passes through. Threads: the plugin manager's thread only. Logs as "Plugin".
#pragma once

#include <memory>
#include <string>

#include <ostrel/IPlugin.h>
#include <ostrel/IPluginManager.h>
#include <ostrel/OstrelExport.h>
#include <ostrel/SharedLibraryHelper.h>

namespace Corvane::Ostrel::PGM {

class OSTREL_EXPORT Plugin : public IPlugin {
 public:
  using GetPluginInterfaceVersionFn = unsigned int (*)(unsigned int version);
  using RegisterPluginFn = void (*)(const std::string& name, IPluginManager* manager);
  using UnregisterPluginFn = void (*)(const std::string& name, IPluginManager* manager);

  // Binds the three exports of `module`. Returns null, after an INFO line,
  // when one is missing; `module` then stays loaded and owned by the caller.
  // On success the Plugin owns `module`. Never throws.
  static std::unique_ptr<IPlugin> GetPlugin(const std::string& name, HMODULE const& module);

  unsigned int GetPluginInterfaceVersion(unsigned int version) override;
  void RegisterPlugin(IPluginManager* manager) override;
  void UnregisterPlugin(IPluginManager* manager) override;
  // Releases the library (an INFO line if that fails), then the name. Does
  // not call the unregister entry.
  ~Plugin() override = default;

  Plugin(const Plugin&) = delete;
  Plugin& operator=(const Plugin&) = delete;

 private:
  Plugin(std::string name, HMODULE module, GetPluginInterfaceVersionFn getVersion,
         RegisterPluginFn registerPlugin, UnregisterPluginFn unregisterPlugin);

  std::string name_;
  ScopedLibrary module_;  // released before name_
  GetPluginInterfaceVersionFn getVersion_;
  RegisterPluginFn register_;
  UnregisterPluginFn unregister_;
};

}  // namespace Corvane::Ostrel::PGM
