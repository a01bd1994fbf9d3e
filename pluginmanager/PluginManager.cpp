#include "PluginManager.h"

#include <stdexcept>
#include <string>
#include <utility>

#include "CapabilityServicersManager.h"
#include "OstrelLog.h"
#include "Plugin.h"
#include "PluginWrapper.h"

namespace {
constexpr char kLogSource[] = "PluginManager";

void LogRefusal(const std::string& name, const char* error) {
  OSTREL_LOG(INFO) << "Error loading shared library: " << name
                   << " as a plugin. Got error: " << error;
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
}

void PluginManager::LoadSinglePlugin(std::wstring path) {
  if (capabilityManager_->IsInitialized() && HasPlugin(path)) {
    LogRefusal(SharedLibraryHelper::NarrowPath(path),
               "The plugin is already loaded and its servicers are running");
    return;
  }
  std::unique_ptr<IPlugin> plugin = LoadPlugin(path);
  if (!plugin) return;

  // If this throws, `plugin` is destroyed on the way out and the map is
  // left as it was. A plugin may have placed servicers before it threw;
  // it takes them out again first, since none may outlive its library.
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

  auto existing = plugins_.find(path);
  if (existing == plugins_.end()) {
    plugins_.emplace(std::move(path), std::move(plugin));
    return;
  }
  // The old plugin takes its servicers out of the registry before it (and
  // possibly its library) goes.
  std::unique_ptr<IPlugin> replaced = std::exchange(existing->second, std::move(plugin));
  replaced->UnregisterPlugin(this);
}

bool PluginManager::IsLoadable(std::wstring path) {
  // The probed plugin is destroyed, releasing its library, before returning.
  return LoadPlugin(path) != nullptr;
}

bool PluginManager::HasPlugin(const std::wstring& path) const {
  return plugins_.count(path) != 0;
}

std::unique_ptr<IPlugin> PluginManager::LoadPlugin(const std::wstring& path) {
  const std::string name = SharedLibraryHelper::NarrowPath(path);
  try {
    ScopedLibrary module(SharedLibraryHelper::LoadSharedLibrary(path, trustedCertificates_));

    std::unique_ptr<IPlugin> plugin = Plugin::GetPlugin(name, module.Get());
    if (!plugin) plugin = BindWrappedPlugin(name, module.Get());
    if (!plugin) {
      OSTREL_LOG(INFO) << "Couldn't load shared library: " << name
                       << " as a plugin or wrapped plugin.";
      return nullptr;  // `module` releases the library
    }
    module.Release();  // the plugin owns the library now

    if (plugin->GetPluginInterfaceVersion(0) == kPluginInterfaceVersion) return plugin;
    return nullptr;  // destroying `plugin` releases its library once
  } catch (const std::runtime_error& e) {
    LogRefusal(name, e.what());
    return nullptr;
  }
}

std::unique_ptr<IPlugin> PluginManager::BindWrappedPlugin(const std::string& name,
                                                          HMODULE module) {
  // A simple capability library; null (after its INFO line) when it lacks
  // the required exports, and `module` then stays with the caller.
  return PluginWrapper::GetPluginWrapper(name, module);
}

}  // namespace Corvane::Ostrel::PGM
