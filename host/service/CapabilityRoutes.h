// The gateway's view of the capabilities registered with the dispatcher, the
// one reading of a request target that routing, the token check and the
// capability all share, and the choice of the capability that serves a path.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Corvane::Ostrel::Host {

struct CapabilityRoute {
  std::string name;           // registered endpoint name, e.g. "loopback/echo"
  std::string socketAddress;  // the endpoint's socket address (a GUID text)
  std::string authAddress;    // endpoint name that checks tokens; empty: none
  // Served by an out-of-process servicer's agent, which sends the activity
  // notes for the name's traffic itself: the gateway sends none.
  bool servedByAgent = false;
};

// A request target as the capability will see it.
struct NormalTarget {
  std::string uri;   // the normalised target ("/a/b?q"): what the frame carries
  std::string path;  // its path without the leading slash, still percent-encoded
};

// Normalises an origin-form request target ("/path?query") once, with the
// same normalisation the plugin manager applies before a capability sees
// the URI, so that the route, the token check and the capability agree on
// one path. Returns nothing (the gateway answers 400) for a target whose
// meaning a reader could take another way: not starting with a single "/",
// an empty path segment, a "#", an encoded "/" or "\" in the path, a text
// the URI parser refuses, or a path that still holds "." or ".." segments
// after normalisation.
std::optional<NormalTarget> NormaliseTarget(const std::string& target);

// The route whose name is the longest prefix of `path` ending at a segment
// boundary: the name equals the path, the path continues with '/' right
// after it, or the name itself ends with '/'. `path` is the request path
// without its leading slash and without the query. Returns null when no
// name matches; an empty name never matches. The route returned is
// an element of `routes`, valid as long as that vector is.
const CapabilityRoute* FindRoute(const std::vector<CapabilityRoute>& routes,
                                 const std::string& path);

// The token of one Authorization field value in the Bearer scheme: the
// scheme name in any case, one or more spaces, then the token, without the
// spaces or tabs around the value. Nothing for another scheme or an empty
// token. The view points into `value`.
std::optional<std::string_view> BearerToken(std::string_view value);

}  // namespace Corvane::Ostrel::Host
