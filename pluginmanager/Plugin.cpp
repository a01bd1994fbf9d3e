#include "pluginmanager/Plugin.h"

#include <stdexcept>
#include <utility>

#include <ostrel/OstrelLog.h>

namespace {
constexpr char kLogSource[] = "Plugin";

// The address of an export of `module`; throws when it is absent.
template <typename Fn>
Fn FindExport(HMODULE module, const char* name) {
  void* address = Corvane::Ostrel::PGM::SharedLibraryHelper::GetExportedSymbol(module, name);
  if (address == nullptr) throw std::runtime_error("Could not find exported function");
  // The cast checks nothing: Fn must match the signature the library was built with, or the later
  // call is undefined behaviour.
  return reinterpret_cast<Fn>(address);
}
}  // namespace

namespace Corvane::Ostrel::PGM {

std::unique_ptr<IPlugin> Plugin::GetPlugin(const std::string& name, HMODULE const& module) {
  std::unique_ptr<IPlugin> result;
  try {
    // Looked up in this order; the first missing export ends the lookups.
    auto getVersion = FindExport<GetPluginInterfaceVersionFn>(module, "GetPluginInterfaceVersion");
    auto registerPlugin = FindExport<RegisterPluginFn>(module, "RegisterPlugin");
    auto unregisterPlugin = FindExport<UnregisterPluginFn>(module, "UnregisterPlugin");
    result.reset(new Plugin(name, module, getVersion, registerPlugin, unregisterPlugin));
  } catch (...) {
    OSTREL_LOG(INFO) << "Unable to get a Plugin instance.  The shared library might be a third "
                        "party simple plugin";
  }
  return result;
}

Plugin::Plugin(std::string name, HMODULE module, GetPluginInterfaceVersionFn getVersion,
               RegisterPluginFn registerPlugin, UnregisterPluginFn unregisterPlugin)
    : name_(std::move(name)),
      module_(module),
      getVersion_(getVersion),
      register_(registerPlugin),
      unregister_(unregisterPlugin) {}

unsigned int Plugin::GetPluginInterfaceVersion(unsigned int version) {
  return getVersion_(version);
}

void Plugin::RegisterPlugin(IPluginManager* manager) { register_(name_, manager); }

// Must pass name_ itself, since a copy would have a different address from the one given at
// registration.
void Plugin::UnregisterPlugin(IPluginManager* manager) { unregister_(name_, manager); }

}  // namespace Corvane::Ostrel::PGM
