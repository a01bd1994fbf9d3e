#include <ostrel/PluginManager.h>

#include <algorithm>
#include <exception>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>

#include <ostrel/CapabilityServicersManager.h>
#include <ostrel/OstrelLog.h>
#include "pluginmanager/CapabilityServicerWrapper.h"
#include "pluginmanager/Plugin.h"
#include "pluginmanager/PluginWrapper.h"

namespace {
constexpr char kLogSource[] = "PluginManager";

void LogRefusal(const std::string& name, const char* error) {
  OSTREL_LOG(INFO) << "Error loading shared library: " << name
                   << " as a plugin. Got error: " << error;
}

// The first of `names` that `module` does not export itself; null when it
// has them all.
const char* FirstMissingExport(HMODULE module, std::initializer_list<const char*> names) {
  for (const char* name : names) {
    if (Corvane::Ostrel::PGM::SharedLibraryHelper::GetExportedSymbol(module, name) == nullptr) {
      return name;
    }
  }
  return nullptr;
}

Corvane::Ostrel::PGM::CapabilityServicerWrapper* AsWrapper(
    Corvane::Ostrel::Capabilities::ICapabilityService* servicer) {
  return dynamic_cast<Corvane::Ostrel::PGM::CapabilityServicerWrapper*>(servicer);
}
}  // namespace

namespace Corvane::Ostrel::PGM {

PluginManager::PluginManager(Common::TrustedCertificates* trustedCertificates)
    : capabilityManager_(std::make_unique<CapabilityServicersManager>()),
      trustedCertificates_(trustedCertificates) {}

PluginManager::~PluginManager() {
  // The registry goes first: its servicers are finalized and destroyed while
  // the libraries holding their code are still loaded.
  trustedCertificates_ = nullptr;
  capabilityManager_.reset();
  plugins_.clear();
}

ICapabilityServicersManager* PluginManager::GetCapabilityManager() {
  return capabilityManager_.get();
}

void PluginManager::UnloadPlugins() {
  for (auto& entry : plugins_) entry.second->UnregisterPlugin(this);
  plugins_.clear();
  servicerKeys_.clear();
  wrappedModules_.clear();
}

void PluginManager::LoadSinglePlugin(std::wstring path) {
  lastRefusal_.clear();
  const std::string name = SharedLibraryHelper::NarrowPath(path);
  std::unique_ptr<IPlugin> plugin = LoadPlugin(path);
  if (!plugin) return;
  const auto* wrapper = dynamic_cast<const PluginWrapper*>(plugin.get());
  HMODULE wrapped = wrapper != nullptr ? wrapper->Module() : nullptr;
  if (wrapped != nullptr) {
    // A second load of a file the loader holds already gives its module
    // back (Windows); a simple capability library's one instance then
    // belongs to the plugin kept for it. Under another path, the new one is
    // refused; under its own, the kept one is retired first, so that the
    // library is never initialized twice or finalized under its successor.
    for (const auto& [heldPath, heldModule] : wrappedModules_) {
      if (heldModule != wrapped) continue;
      if (heldPath == path) {
        UnloadSinglePlugin(path);
        break;
      }
      const std::string other = SharedLibraryHelper::NarrowPath(heldPath);
      OSTREL_LOG(ERROR) << "The library of " << name << " is wrapped already as " << other << "; "
                        << name << " is refused";
      lastRefusal_ = "its library is wrapped already as " + other;
      return;  // destroying `plugin` gives back its reference to the module
    }
  }

  // If this throws, `plugin` is destroyed on the way out and the map is
  // left as it was. A plugin may have placed servicers before it threw;
  // it takes them out again first, since none may outlive its library.
  const std::vector<const void*> before = capabilityManager_->Keys();
  try {
    plugin->RegisterPlugin(this);
  } catch (...) {
    try {
      plugin->UnregisterPlugin(this);
    } catch (...) {
      // The registration's exception is the one the caller gets.
    }
    throw;
  }
  std::vector<const void*> keys;
  for (const void* key : capabilityManager_->Keys()) {
    if (!std::binary_search(before.begin(), before.end(), key)) keys.push_back(key);
  }

  if (capabilityManager_->IsInitialized()) {
    // Who serves each name before this plugin starts: a name it takes is
    // either its own old one (a replacement) or another plugin's.
    struct Owner {
      std::wstring path;
      CapabilityServicerWrapper* servicer;
    };
    std::map<std::string, Owner> owners;
    for (const auto& [keptPath, keptKeys] : servicerKeys_) {
      for (const void* key : keptKeys) {
        CapabilityServicerWrapper* servicer = AsWrapper(capabilityManager_->Find(key));
        if (servicer == nullptr || !namesAt_) continue;
        for (const std::string& served : namesAt_(servicer->GetGuid())) {
          owners[served] = Owner{keptPath, servicer};
        }
      }
    }
    std::string refusal;
    try {
      if (capabilityManager_->InitializeServicers(keys) != 0) {
        refusal = "its initialization failed (Initialize returned false)";
      }
    } catch (const std::exception& e) {
      refusal = std::string("its initialization failed: ") + e.what();
    }
    std::vector<std::pair<std::string, Owner>> taken;
    for (const auto& entry : NamesOf(keys)) {
      const auto owner = owners.find(entry.first);
      if (owner == owners.end()) continue;
      taken.emplace_back(entry.first, owner->second);
      if (owner->second.path != path && refusal.empty()) {
        const std::string other = SharedLibraryHelper::NarrowPath(owner->second.path);
        OSTREL_LOG(ERROR) << "The capability " << entry.first << " of " << name
                          << " is registered by " << other << " already; " << name << " is refused";
        refusal = "the capability " + entry.first + " is registered by " + other + " already";
      }
    }
    if (!refusal.empty()) {
      Retire(std::move(plugin), keys);
      for (const auto& [served, owner] : taken) {
        try {
          owner.servicer->RegisterCapability(served.c_str());
        } catch (...) {
          OSTREL_LOG(ERROR) << "Unable to give the capability " << served << " back to "
                            << SharedLibraryHelper::NarrowPath(owner.path);
        }
      }
      lastRefusal_ = refusal;
      return;
    }
  }

  if (wrapped != nullptr) {
    wrappedModules_[path] = wrapped;
  } else {
    wrappedModules_.erase(path);
  }
  auto existing = plugins_.find(path);
  if (existing == plugins_.end()) {
    servicerKeys_[path] = std::move(keys);
    plugins_.emplace(std::move(path), std::move(plugin));
    return;
  }
  // The old plugin goes once the new one serves; outside a running
  // registry it just takes its servicers out before it (and possibly its
  // library) goes.
  std::unique_ptr<IPlugin> replaced = std::exchange(existing->second, std::move(plugin));
  std::vector<const void*> replacedKeys = std::exchange(servicerKeys_[path], std::move(keys));
  Retire(std::move(replaced), replacedKeys);
}

bool PluginManager::UnloadSinglePlugin(const std::wstring& path) {
  auto kept = plugins_.find(path);
  if (kept == plugins_.end()) return false;
  std::unique_ptr<IPlugin> plugin = std::move(kept->second);
  plugins_.erase(kept);
  wrappedModules_.erase(path);
  std::vector<const void*> keys = std::move(servicerKeys_[path]);
  servicerKeys_.erase(path);
  Retire(std::move(plugin), keys);
  return true;
}

std::vector<std::wstring> PluginManager::PluginPaths() const {
  std::vector<std::wstring> paths;
  for (const auto& entry : plugins_) paths.push_back(entry.first);
  return paths;
}

std::vector<std::pair<std::string, std::string>> PluginManager::NamesOf(
    const std::vector<const void*>& keys) const {
  std::vector<std::pair<std::string, std::string>> names;
  if (!namesAt_) return names;
  for (const void* key : keys) {
    CapabilityServicerWrapper* servicer = AsWrapper(capabilityManager_->Find(key));
    if (servicer == nullptr) continue;
    for (std::string& served : namesAt_(servicer->GetGuid())) {
      names.emplace_back(std::move(served), servicer->GetGuid());
    }
  }
  return names;
}

void PluginManager::Retire(std::unique_ptr<IPlugin> plugin, const std::vector<const void*>& keys) {
  if (capabilityManager_->IsInitialized()) {
    // No new request reaches the servicers once their names are gone; the
    // join lets the requests they are serving end before the library is
    // told to stop.
    for (const auto& [served, address] : NamesOf(keys)) {
      CapabilityServicerWrapper* servicer = nullptr;
      for (const void* key : keys) {
        CapabilityServicerWrapper* candidate = AsWrapper(capabilityManager_->Find(key));
        if (candidate != nullptr && candidate->GetGuid() == address) servicer = candidate;
      }
      try {
        if (servicer != nullptr) servicer->UnregisterCapability(served.c_str());
      } catch (...) {
        OSTREL_LOG(WARNING) << "Unable to withdraw the capability " << served;
      }
    }
    for (const void* key : keys) {
      if (CapabilityServicerWrapper* servicer = AsWrapper(capabilityManager_->Find(key))) {
        servicer->StopListeners();
      }
    }
    capabilityManager_->FinalizeServicers(keys);
  }
  try {
    plugin->UnregisterPlugin(this);
  } catch (const std::exception& e) {
    OSTREL_LOG(ERROR) << "Unregistering a plugin failed: " << e.what();
  } catch (...) {
    OSTREL_LOG(ERROR) << "Unregistering a plugin failed";
  }
  // Whatever it left in the registry must not outlive its library.
  for (const void* key : keys) capabilityManager_->RemoveCapabilityServicer(key);
  plugin.reset();
}

bool PluginManager::IsLoadable(const std::wstring& path) {
  // The probed plugin is destroyed, releasing its library, before returning.
  return LoadPlugin(path) != nullptr;
}

bool PluginManager::HasPlugin(const std::wstring& path) const { return plugins_.count(path) != 0; }

std::unique_ptr<IPlugin> PluginManager::LoadPlugin(const std::wstring& path) {
  const std::string name = SharedLibraryHelper::NarrowPath(path);
  try {
    ScopedLibrary module(SharedLibraryHelper::LoadSharedLibrary(path, trustedCertificates_));

    std::unique_ptr<IPlugin> plugin = Plugin::GetPlugin(name, module.Get());
    if (!plugin) plugin = BindWrappedPlugin(name, module.Get());
    if (!plugin) {
      OSTREL_LOG(INFO) << "Couldn't load shared library: " << name
                       << " as a plugin or wrapped plugin.";
      const char* nativeMissing = FirstMissingExport(
          module.Get(), {"GetPluginInterfaceVersion", "RegisterPlugin", "UnregisterPlugin"});
      const char* simpleMissing =
          FirstMissingExport(module.Get(), {"Initialize", "Finalize", "ProcessRequest", "FreeMem"});
      lastRefusal_ = std::string("it is not a plugin (no export ") +
                     (nativeMissing != nullptr ? nativeMissing : "?") +
                     ") nor a simple capability library (no export " +
                     (simpleMissing != nullptr ? simpleMissing : "?") + ")";
      return nullptr;  // `module` releases the library
    }
    module.Release();  // the plugin owns the library now

    const unsigned int version = plugin->GetPluginInterfaceVersion(0);
    if (version == kPluginInterfaceVersion) return plugin;
    lastRefusal_ = "it implements plugin interface version " + std::to_string(version) + ", not " +
                   std::to_string(kPluginInterfaceVersion);
    return nullptr;  // destroying `plugin` releases its library once
  } catch (const std::runtime_error& e) {
    LogRefusal(name, e.what());
    lastRefusal_ = e.what();
    return nullptr;
  }
}

std::unique_ptr<IPlugin> PluginManager::BindWrappedPlugin(const std::string& name, HMODULE module) {
  // A simple capability library; null (after its INFO line) when it lacks
  // the required exports, and `module` then stays with the caller.
  return PluginWrapper::GetPluginWrapper(name, module);
}

}  // namespace Corvane::Ostrel::PGM
