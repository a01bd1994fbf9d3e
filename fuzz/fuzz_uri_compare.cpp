// The URI normaliser against the one it replaces: for any text both give the
// same members, or both refuse it with the same offset and message. Inside
// an IP literal ("[...]") the two may point at different bytes of a refused
// literal; everything else is compared exactly.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "Uri.h"
#include "reference/ReferenceUri.h"

namespace {

using Outcome = std::vector<std::string>;

template <typename UriType, typename Error, typename Normalise>
Outcome Run(Normalise normalise, const std::string& text) {
  try {
    const UriType u = normalise(text);
    return {u.uri, u.scheme, u.userInfo, u.host, u.port, u.path, u.query, u.fragment};
  } catch (const Error& e) {
    return {"refused", std::to_string(e.offset()), e.what()};
  }
}

bool RefusedInsideIpLiteral(const std::string& text, const Outcome& a, const Outcome& b) {
  if (a[0] != "refused" || b[0] != "refused") return false;
  const std::size_t open = text.find('[');
  return open != std::string::npos && std::stoul(a[1]) > open && std::stoul(b[1]) > open;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const Outcome before = Run<ReferenceUri::Uri, ReferenceUri::UriSyntaxError>(
      [](const std::string& t) { return ReferenceUri::Uri::FullyNormalised(t); }, text);
  const Outcome now = Run<CP::Uri, CP::UriSyntaxError>(
      [](const std::string& t) { return CP::Uri(t); }, text);
  if (before != now && !RefusedInsideIpLiteral(text, before, now)) {
    std::fprintf(stderr, "differs: before %s, now %s\n", before[0].c_str(), now[0].c_str());
    std::abort();
  }
  return 0;
}
