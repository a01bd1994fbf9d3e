// The plugin manager as a plugin sees it: the object handed to a plugin's
// registration calls. The slot order of this interface is fixed.
//
// Threads: a plugin calls it only from within RegisterPlugin and
// UnregisterPlugin, on the thread that made that call.
#pragma once

#include <ostrel/ICapabilityServicersManager.h>
#include <ostrel/OstrelExport.h>

namespace Corvane::Ostrel::PGM {

class OSTREL_INTERFACE IPluginManager {
 public:
  virtual ~IPluginManager() = default;
  // The servicer registry; never null, owned by the manager.
  virtual ICapabilityServicersManager* GetCapabilityManager() = 0;
  // Unregisters and destroys every loaded plugin.
  virtual void UnloadPlugins() = 0;
};

}  // namespace Corvane::Ostrel::PGM
