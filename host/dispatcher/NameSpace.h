// The shape of the dispatcher's name space: which texts may be registered
// names, and when two names are the same path or one lies below the other.
// A name and every path below it belong to one holder, so the dispatcher
// asks these questions before it lets a registration change anything.
//
// Stateless; any thread may call.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

namespace Corvane::Ostrel::Host::Names {

// The longest name the dispatcher takes, in bytes.
constexpr size_t kMaxNameLength = 256;

// Why `name` cannot be registered, or nullptr when it can: a name is 1 to
// kMaxNameLength bytes of printable ASCII without spaces, made of segments
// separated by single '/', none of them empty, "." or "..".
const char* SyntaxError(std::string_view name);

// True when `a` and `b` are the same path, or one lies below the other at a
// segment boundary: "a/b" and "a/b/c" lie below "a", "ab" does not.
bool Overlap(std::string_view a, std::string_view b);

// The key of a set element or of a map entry, for FindOverlap.
inline const std::string& KeyOf(const std::string& key) { return key; }
template <typename Value>
const std::string& KeyOf(const std::pair<const std::string, Value>& entry) {
  return entry.first;
}

// The first key of the ordered map or set `keys` (a std::less<> comparator,
// so string_view lookups need no copy) that overlaps `name` and satisfies
// `accept(element)`, or end(). Looks at the equal key, then at each key
// above `name`, then at the keys below it: a few lookups plus the run of
// keys below `name`.
template <typename Keys, typename Accept>
typename Keys::const_iterator FindOverlap(const Keys& keys, std::string_view name, Accept accept) {
  if (const auto it = keys.find(name); it != keys.end() && accept(*it)) return it;
  for (size_t slash = name.find('/'); slash != std::string_view::npos;
       slash = name.find('/', slash + 1)) {
    if (const auto it = keys.find(name.substr(0, slash)); it != keys.end() && accept(*it)) {
      return it;
    }
  }
  const std::string below = std::string(name) + '/';
  for (auto it = keys.lower_bound(std::string_view(below));
       it != keys.end() && std::string_view(KeyOf(*it)).substr(0, below.size()) == below; ++it) {
    if (accept(*it)) return it;
  }
  return keys.end();
}

// `text` fit for a log line: at most kMaxNameLength bytes (longer texts end
// in "..."), every byte outside printable ASCII written as \xNN.
std::string ForLog(std::string_view text);

}  // namespace Corvane::Ostrel::Host::Names
