// The gateway's view of the capabilities registered with the dispatcher, and
// the choice of the capability that serves a request path.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace Corvane::Ostrel::Host {

struct CapabilityRoute {
  std::string name;           // registered endpoint name, e.g. "loopback/echo"
  std::string socketAddress;  // the endpoint's socket address (a GUID text)
  std::string authAddress;    // endpoint name that checks tokens; empty: none
};

// The route whose name is the longest prefix of `path` ending at a segment
// boundary: the name equals the path, the path continues with '/' right
// after it, or the name itself ends with '/'. `path` is the request path
// without its leading slash and without the query. Returns nothing when no
// name matches; an empty name never matches.
std::optional<CapabilityRoute> FindRoute(const std::vector<CapabilityRoute>& routes,
                                         const std::string& path);

}  // namespace Corvane::Ostrel::Host
