// What the test plugins report about themselves (see TestPlugin.cpp): the
// test executable exports the function they call and keeps the events here.
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace loading_test {

struct PluginEvent {
  std::string label;    // which plugin variant
  std::string event;    // load, unload, version, register, unregister,
                        // initialize, finalize, destroy
  const void* address;  // the name's address, or the servicer's
  std::string text;     // the name's text for register and unregister
  unsigned int value;   // the argument of version

  bool operator==(const PluginEvent& other) const {
    return label == other.label && event == other.event;
  }
};

std::ostream& operator<<(std::ostream& os, const PluginEvent& e);

// Events since the last call, in order; clears them.
std::vector<PluginEvent> TakePluginEvents();

// Shorthand for expected sequences: {"good", "load"}, ...
inline PluginEvent Ev(std::string label, std::string event) {
  return PluginEvent{std::move(label), std::move(event), nullptr, "", 0};
}

}  // namespace loading_test
