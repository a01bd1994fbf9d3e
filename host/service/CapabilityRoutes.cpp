#include "host/service/CapabilityRoutes.h"

#include <cstddef>
#include <string_view>

#include <ostrel/AsciiCase.h>
#include <ostrel/Uri.h>

namespace Corvane::Ostrel::Host {

namespace {

bool IsDotSegment(std::string_view segment) { return segment == "." || segment == ".."; }

// One pass over a target that starts with "/". False for a "#" or "\"
// anywhere, and in the path for an empty segment other than the last or a
// percent-encoded "/" or "\": a capability or a library that decodes its
// URI would split segments there that routing did not see.
bool IsUnambiguousTarget(std::string_view target) {
  bool inPath = true;
  std::size_t segmentStart = 1;
  for (std::size_t i = 1; i < target.size(); ++i) {
    const char c = target[i];
    if (c == '#' || c == '\\') return false;
    if (!inPath) continue;
    if (c == '?') {
      inPath = false;
    } else if (c == '/') {
      if (i == segmentStart) return false;
      segmentStart = i + 1;
    } else if (c == '%' && i + 2 < target.size() &&
               (EqualsIgnoringAsciiCase(target.substr(i + 1, 2), "2F") ||
                EqualsIgnoringAsciiCase(target.substr(i + 1, 2), "5C"))) {
      return false;
    }
  }
  return true;
}

// Whether a "/"-separated path (with its leading slash) has a "." or ".."
// segment or an empty one other than the last: "/loopback/" names a folder.
bool HasOddSegment(std::string_view path) {
  std::size_t start = 1;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view segment = path.substr(start, end - start);
    if (segment.empty() && end != path.size()) return true;
    if (IsDotSegment(segment)) return true;
    start = end + 1;
  }
  return false;
}

}  // namespace

std::optional<NormalTarget> NormaliseTarget(const std::string& target) {
  if (target.empty() || target[0] != '/' || !IsUnambiguousTarget(target)) return std::nullopt;
  try {
    CP::Uri uri(target);
    if (!uri.scheme.empty() || !uri.host.empty() || uri.path.empty() || uri.path[0] != '/' ||
        HasOddSegment(uri.path)) {
      return std::nullopt;
    }
    NormalTarget normal{std::move(uri.uri), std::move(uri.path)};
    normal.path.erase(0, 1);
    return normal;
  } catch (const CP::UriSyntaxError&) {
    return std::nullopt;
  }
}

std::optional<std::string_view> BearerToken(std::string_view value) {
  constexpr std::string_view kScheme = "Bearer";
  auto isBlank = [](char c) { return c == ' ' || c == '\t'; };
  while (!value.empty() && isBlank(value.front())) value.remove_prefix(1);
  while (!value.empty() && isBlank(value.back())) value.remove_suffix(1);
  if (value.size() <= kScheme.size() || !StartsWithIgnoringAsciiCase(value, kScheme) ||
      value[kScheme.size()] != ' ') {
    return std::nullopt;
  }
  value.remove_prefix(kScheme.size());
  while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  if (value.empty()) return std::nullopt;
  return value;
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
