#include "tests/loading/PluginEvents.h"

#include <mutex>
#include <utility>

namespace {
std::mutex gMutex;
std::vector<loading_test::PluginEvent> gEvents;  // guarded by gMutex
}  // namespace

extern "C" __attribute__((visibility("default"))) void OstrelTestPluginEvent(const char* label,
                                                                             const char* event,
                                                                             const void* address,
                                                                             const char* text,
                                                                             unsigned int value) {
  std::lock_guard<std::mutex> lock(gMutex);
  gEvents.push_back({label, event, address, text, value});
}

namespace loading_test {

std::ostream& operator<<(std::ostream& os, const PluginEvent& e) {
  return os << e.label << ":" << e.event;
}

std::vector<PluginEvent> TakePluginEvents() {
  std::lock_guard<std::mutex> lock(gMutex);
  return std::exchange(gEvents, {});
}

}  // namespace loading_test
