// CP::Uri on arbitrary text: it either throws its syntax error or gives a
// normalised text that parses again to itself, and it gives exactly what the
// full normalisation gives (the same members, or the same refusal), whether
// or not it took its shortcut for text that is already normal.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

#include <ostrel/Uri.h>

namespace {

bool SameMembers(const CP::Uri& a, const CP::Uri& b) {
  return a.uri == b.uri && a.scheme == b.scheme && a.userInfo == b.userInfo && a.host == b.host &&
         a.port == b.port && a.path == b.path && a.query == b.query && a.fragment == b.fragment;
}

struct Refusal {
  std::size_t offset;
  std::string what;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::optional<CP::Uri> shortcut;
  std::optional<Refusal> shortcutRefusal;
  try {
    shortcut.emplace(text);
  } catch (const CP::UriSyntaxError& e) {
    if (e.offset() > size) std::abort();
    shortcutRefusal = Refusal{e.offset(), e.what()};
  }
  std::optional<CP::Uri> full;
  try {
    full.emplace(CP::Uri::FullyNormalised(text));
  } catch (const CP::UriSyntaxError& e) {
    if (!shortcutRefusal || shortcutRefusal->offset != e.offset() ||
        shortcutRefusal->what != e.what()) {
      std::abort();
    }
  }
  if (shortcut.has_value() != full.has_value()) std::abort();
  if (!shortcut) return 0;
  if (!SameMembers(*shortcut, *full)) std::abort();
  if (CP::Uri::IsPlainlyNormal(text) && full->uri != text) std::abort();

  const CP::Uri again(shortcut->uri);
  if (again.uri != shortcut->uri) std::abort();
  if (!SameMembers(again, CP::Uri::FullyNormalised(shortcut->uri))) std::abort();
  return 0;
}
