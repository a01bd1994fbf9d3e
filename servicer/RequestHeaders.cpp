// A request's header lines, read by the same rules as the gateway reads an
// answer's (HeaderLines.h).
#include <ostrel/HeaderLines.h>
#include <ostrel/Servicer.h>

namespace Corvane::Ostrel::Servicer {

std::string Request::Header(const std::string& name) const {
  std::string value;
  FindHeader(name, &value);
  return value;
}

bool Request::FindHeader(const std::string& name, std::string* value) const {
  const std::optional<std::string_view> found = Cmf::FindHeaderLine(headers, name);
  value->assign(found.value_or(std::string_view()));
  return found.has_value();
}

}  // namespace Corvane::Ostrel::Servicer
