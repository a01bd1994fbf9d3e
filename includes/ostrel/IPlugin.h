// One loaded plugin, native or wrapped, as the plugin manager handles it.
//
// A plugin owns its library handle and releases it when destroyed; after
// that none of its code may run. The slot order of this interface is fixed.
//
// Threads: used only by the thread driving the plugin manager.
#pragma once

#include <ostrel/IPluginManager.h>
#include <ostrel/InterfaceVersion.h>
#include <ostrel/OstrelExport.h>

namespace Corvane::Ostrel::PGM {

class OSTREL_INTERFACE IPlugin {
 public:
  // The plugin interface version the plugin implements; the manager asks
  // with `version` 0.
  virtual unsigned int GetPluginInterfaceVersion(unsigned int version) = 0;
  // Lets the plugin place its servicers in manager->GetCapabilityManager().
  virtual void RegisterPlugin(IPluginManager* manager) = 0;
  // Lets the plugin remove what it placed there.
  virtual void UnregisterPlugin(IPluginManager* manager) = 0;
  // Releases the plugin's library.
  virtual ~IPlugin() = default;
};

}  // namespace Corvane::Ostrel::PGM
