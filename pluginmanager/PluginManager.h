// PluginManager: loads the host's plugin libraries, keeps them while they
// are in use, and owns the capability servicer registry they fill.
//
// A library is loaded only after it has passed both code-trust checks
// (SharedLibraryHelper), is bound as a native plugin (or, failing that, as a
// wrapped simple capability library), must answer kPluginInterfaceVersion,
// and then registers itself. Every refusal is logged and swallowed; ask
// IsLoadable for an answer.
//
// Ownership: the manager owns the registry and the plugins; the trusted
// list is not owned and must outlive the manager. Destruction destroys the
// registry (finalizing its servicers) before the plugins, so every servicer
// dies while its code is still loaded; plugins still loaded then are not
// unregistered (call UnloadPlugins first when they must be told).
//
// Threads: no locks; one thread at a time, including the calls plugins make
// back from within RegisterPlugin and UnregisterPlugin. Logs as
// "PluginManager".
#pragma once

#include <map>
#include <memory>
#include <string>

#include "CapabilityServicersManager.h"
#include "ICapabilityServicersManager.h"
#include "IPlugin.h"
#include "IPluginManager.h"
#include "OstrelExport.h"
#include "SharedLibraryHelper.h"

namespace Corvane::Ostrel::Common {
class TrustedCertificates;
}

namespace Corvane::Ostrel::PGM {

class OSTREL_EXPORT PluginManager : public IPluginManager {
 public:
  // `trustedCertificates`: the list every trust check uses; not owned.
  explicit PluginManager(Common::TrustedCertificates* trustedCertificates);
  ~PluginManager() override;

  PluginManager(const PluginManager&) = delete;
  PluginManager& operator=(const PluginManager&) = delete;

  ICapabilityServicersManager* GetCapabilityManager() override;
  // Calls UnregisterPlugin on every plugin in ascending path order, then
  // destroys them all.
  void UnloadPlugins() override;

  // Loads, binds, registers and keeps the library at `path` under `path`
  // exactly as given. Refusals are logged only. An exception from the
  // plugin's RegisterPlugin passes through after the plugin has been
  // unregistered (taking out what it placed before it threw) and destroyed;
  // the map is unchanged. A plugin already kept under `path` is unregistered
  // and destroyed once the new one has registered. While the servicers are
  // initialized such a second load is refused (logged) and the running
  // plugin stays: the registry would not start the new plugin's servicers,
  // and the old ones would go without their Finalize.
  void LoadSinglePlugin(std::wstring path);

  // Whether the library at `path` would be accepted: it is really loaded and
  // bound (its initialisation code runs), then released again without
  // RegisterPlugin. The map and the registry stay as they are.
  bool IsLoadable(std::wstring path);

  // Whether a plugin is kept under `path` exactly as given (a host asks this
  // after LoadSinglePlugin to learn whether the file was accepted).
  bool HasPlugin(const std::wstring& path) const;

 private:
  // The trusted load, binding and version check; null on refusal.
  std::unique_ptr<IPlugin> LoadPlugin(const std::wstring& path);
  // The wrapped form of a library without the native exports; null when the
  // library is not a simple capability library either. `module` stays owned
  // by the caller when null is returned.
  static std::unique_ptr<IPlugin> BindWrappedPlugin(const std::string& name, HMODULE module);

  std::unique_ptr<CapabilityServicersManager> capabilityManager_;
  // Keyed by the path as given: case-sensitive, not normalised.
  std::map<std::wstring, std::unique_ptr<IPlugin>> plugins_;
  Common::TrustedCertificates* trustedCertificates_;  // not owned
};

}  // namespace Corvane::Ostrel::PGM
