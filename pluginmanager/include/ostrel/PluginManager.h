// PluginManager: loads the host's plugin libraries, keeps them while they
// are in use, and owns the capability servicer registry they fill.
//
// A library is loaded only after it has passed both code-trust checks
// (SharedLibraryHelper), is bound as a native plugin (or, failing that, as a
// wrapped simple capability library), must answer kPluginInterfaceVersion,
// and then registers itself. Every refusal is logged and swallowed; ask
// IsLoadable for an answer, or LastRefusal for the reason.
//
// Loaded into a running registry (InitializeCapabilityServicers has run),
// a plugin's servicers start at once, and a plugin that fails to start, or
// that takes a capability name another kept plugin serves, is retired again
// and refused. A retired plugin's names are withdrawn from the dispatcher
// first, its listeners joined (requests in progress end), then its servicers
// are finalized and unregistered and its library released. The dispatcher's
// names are seen through the lookup a host sets (SetNamesAtAddress); only
// the servicers of wrapped simple libraries have addresses the manager
// knows, so a native plugin's names are left to its own UnregisterPlugin.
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

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <ostrel/CapabilityServicersManager.h>
#include <ostrel/ICapabilityServicersManager.h>
#include <ostrel/IPlugin.h>
#include <ostrel/IPluginManager.h>
#include <ostrel/OstrelExport.h>
#include <ostrel/SharedLibraryHelper.h>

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

  // The names the dispatcher routes to `socketAddress` now.
  using NamesAtAddress = std::function<std::vector<std::string>(const std::string& socketAddress)>;

  // Loads, binds, registers and keeps the library at `path` under `path`
  // exactly as given. Refusals are logged and their reason kept for
  // LastRefusal. An exception from the plugin's RegisterPlugin passes
  // through after the plugin has been unregistered (taking out what it
  // placed before it threw) and destroyed; the map is unchanged. While the
  // registry is initialized the new plugin's servicers are initialized at
  // once; a sum other than 0, or a name taken from a plugin kept under
  // another path (an ERROR names both files), retires it again, hands the
  // taken names back and refuses it. A plugin already kept under `path` is
  // retired once the new one has started (the replacement of a changed
  // file); on a refusal it stays.
  void LoadSinglePlugin(std::wstring path);

  // Retires the plugin kept under `path` (see above); false when none is.
  bool UnloadSinglePlugin(const std::wstring& path);

  // Why the last LoadSinglePlugin refused its file; empty after a success.
  const std::string& LastRefusal() const { return lastRefusal_; }

  // The paths of the kept plugins, ascending.
  std::vector<std::wstring> PluginPaths() const;

  // The dispatcher lookup; empty: no name is withdrawn or compared.
  void SetNamesAtAddress(NamesAtAddress lookup) { namesAt_ = std::move(lookup); }

  // The list later loads check against (a host that read its trusted list
  // again); not owned, must outlive the manager or the next call.
  void SetTrustedCertificates(Common::TrustedCertificates* trustedCertificates) {
    trustedCertificates_ = trustedCertificates;
  }

  // Whether the library at `path` would be accepted: it is really loaded and
  // bound (its initialisation code runs), then released again without
  // RegisterPlugin. The map and the registry stay as they are.
  bool IsLoadable(const std::wstring& path);

  // Whether a plugin is kept under `path` exactly as given (a host asks this
  // after LoadSinglePlugin to learn whether the file was accepted).
  bool HasPlugin(const std::wstring& path) const;

 private:
  // The trusted load, binding and version check; null on refusal.
  std::unique_ptr<IPlugin> LoadPlugin(const std::wstring& path);
  // Each name served by the wrapped servicers under `keys`, with the
  // servicer's address.
  std::vector<std::pair<std::string, std::string>> NamesOf(
      const std::vector<const void*>& keys) const;
  // Withdraws the names, joins the listeners, finalizes and unregisters the
  // servicers under `keys` of `plugin`, then destroys it.
  void Retire(std::unique_ptr<IPlugin> plugin, const std::vector<const void*>& keys);
  // The wrapped form of a library without the native exports; null when the
  // library is not a simple capability library either. `module` stays owned
  // by the caller when null is returned.
  static std::unique_ptr<IPlugin> BindWrappedPlugin(const std::string& name, HMODULE module);

  std::unique_ptr<CapabilityServicersManager> capabilityManager_;
  // Keyed by the path as given: case-sensitive, not normalised.
  std::map<std::wstring, std::unique_ptr<IPlugin>> plugins_;
  // The registry keys each kept plugin added while it registered.
  std::map<std::wstring, std::vector<const void*>> servicerKeys_;
  // The library of each kept wrapped plugin. A simple capability library
  // has one instance per loaded module, and where the platform's loader
  // hands back the module already loaded from a file (Windows), two wrapped
  // plugins could share one: a module is wrapped under one path at a time.
  std::map<std::wstring, HMODULE> wrappedModules_;
  Common::TrustedCertificates* trustedCertificates_;  // not owned
  NamesAtAddress namesAt_;
  std::string lastRefusal_;
};

}  // namespace Corvane::Ostrel::PGM
