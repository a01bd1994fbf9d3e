#include "CapabilityRoutes.h"

#include <strings.h>

#include "Uri.h"

namespace Corvane::Ostrel::Host {

namespace {

// Whether `path` holds a percent-encoded "/" or "\": a capability or a
// library that decodes its URI would split segments there that routing
// did not see.
bool HasEncodedSeparator(const std::string& path) {
  for (size_t i = 0; i + 2 < path.size(); ++i) {
    if (path[i] != '%') continue;
    if (strncasecmp(path.c_str() + i + 1, "2F", 2) == 0 ||
        strncasecmp(path.c_str() + i + 1, "5C", 2) == 0) {
      return true;
    }
  }
  return false;
}

// Whether a "/"-separated path (with its leading slash) has an empty, "."
// or ".." segment.
bool HasOddSegment(const std::string& path, bool allowDots) {
  size_t start = 1;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    const std::string segment = path.substr(start, end - start);
    // The last segment may be empty: "/loopback/" names a folder.
    if (segment.empty() && end != path.size()) return true;
    if (!allowDots && (segment == "." || segment == "..")) return true;
    start = end + 1;
  }
  return false;
}

}  // namespace

std::optional<NormalTarget> NormaliseTarget(const std::string& target) {
  if (target.empty() || target[0] != '/') return std::nullopt;
  if (target.find_first_of("#\\") != std::string::npos) return std::nullopt;
  const std::string rawPath = target.substr(0, target.find('?'));
  if (HasEncodedSeparator(rawPath) || HasOddSegment(rawPath, true)) return std::nullopt;
  try {
    const CP::Uri uri(target);
    if (!uri.scheme.empty() || !uri.host.empty() || uri.path.empty() || uri.path[0] != '/' ||
        HasOddSegment(uri.path, false)) {
      return std::nullopt;
    }
    return NormalTarget{uri.uri, uri.path.substr(1)};
  } catch (const CP::UriSyntaxError&) {
    return std::nullopt;
  }
}

const CapabilityRoute* FindRoute(const std::vector<CapabilityRoute>& routes,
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
  return best;
}

}  // namespace Corvane::Ostrel::Host
