#include "CapabilityRoutes.h"

namespace Corvane::Ostrel::Host {

std::optional<CapabilityRoute> FindRoute(const std::vector<CapabilityRoute>& routes,
                                         const std::string& path) {
  const CapabilityRoute* best = nullptr;
  for (const CapabilityRoute& route : routes) {
    const std::string& name = route.name;
    if (name.empty() || name.size() > path.size()) continue;
    if (path.compare(0, name.size(), name) != 0) continue;
    const bool boundary =
        path.size() == name.size() || path[name.size()] == '/' || name.back() == '/';
    if (!boundary) continue;
    if (best == nullptr || name.size() > best->name.size()) best = &route;
  }
  if (best == nullptr) return std::nullopt;
  return *best;
}

}  // namespace Corvane::Ostrel::Host
