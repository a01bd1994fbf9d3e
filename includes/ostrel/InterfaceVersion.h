// The plugin interface version that plugins must answer and that every
// dispatcher endpoint reports (0x780BAD61). One definition for the plugin
// manager, the endpoints and the plugins. Header-only constant.
#pragma once

namespace Corvane::Ostrel {

constexpr unsigned int kPluginInterfaceVersion = 2014031201;

namespace PGM {
using Corvane::Ostrel::kPluginInterfaceVersion;
}  // namespace PGM

}  // namespace Corvane::Ostrel
