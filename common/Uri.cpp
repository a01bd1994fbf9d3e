#include "Uri.h"

#include <uriparser/Uri.h>

#include <memory>
#include <vector>

namespace CP {
namespace {

// Owns the members uriparser allocates for a parsed URI.
struct ParsedUri {
  UriUriA value{};
  bool parsed = false;
  ~ParsedUri() {
    if (parsed) uriFreeUriMembersA(&value);
  }
};

std::string RangeText(const UriTextRangeA& range) {
  if (range.first == nullptr || range.afterLast == nullptr) return {};
  return std::string(range.first, range.afterLast);
}

void Parse(const std::string& text, ParsedUri* out) {
  const char* error_position = nullptr;
  const char* first = text.data();
  const int rc = uriParseSingleUriExA(&out->value, first, first + text.size(), &error_position);
  if (rc == URI_SUCCESS) {
    out->parsed = true;
    return;
  }
  if (rc == URI_ERROR_SYNTAX && error_position != nullptr) {
    const auto offset = static_cast<std::size_t>(error_position - first);
    throw UriSyntaxError("Invalid URI: syntax error at offset " + std::to_string(offset) +
                             " of " + std::to_string(text.size()),
                         offset);
  }
  throw UriSyntaxError("Invalid URI: cannot parse (error " + std::to_string(rc) + ")", 0);
}

bool HasScheme(const UriUriA& u) { return u.scheme.first != nullptr; }
bool HasAuthority(const UriUriA& u) { return u.hostText.first != nullptr; }

// Writes a parsed URI as text.
std::string ToText(const UriUriA& u) {
  int size = 0;
  if (uriToStringCharsRequiredA(&u, &size) != URI_SUCCESS) {
    throw UriSyntaxError("Invalid URI: cannot write the normalised form", 0);
  }
  std::vector<char> buffer(static_cast<std::size_t>(size) + 1);
  int written = 0;
  if (uriToStringA(buffer.data(), &u, size + 1, &written) != URI_SUCCESS) {
    throw UriSyntaxError("Invalid URI: cannot write the normalised form", 0);
  }
  return std::string(buffer.data(), static_cast<std::size_t>(written > 0 ? written - 1 : 0));
}

}  // namespace

UriSyntaxError::UriSyntaxError(const std::string& what, std::size_t offset)
    : std::invalid_argument(what), offset_(offset) {}

Uri::Uri(const std::string& text) {
  bool had_scheme = false;
  bool had_authority = false;
  {
    ParsedUri parsed;
    Parse(text, &parsed);
    had_scheme = HasScheme(parsed.value);
    had_authority = HasAuthority(parsed.value);
    if (uriNormalizeSyntaxA(&parsed.value) != URI_SUCCESS) {
      throw UriSyntaxError("Invalid URI: cannot normalise", 0);
    }
    uri = ToText(parsed.value);
  }

  // Removing dot segments can make a path read as something else: ".///a"
  // would become "//a" (an authority) and "x/../a:b" would become "a:b" (a
  // scheme). The RFC's remedies keep the meaning: "/." before a path that
  // starts with "//", "./" before a first segment with a colon.
  auto normal = std::make_unique<ParsedUri>();
  Parse(uri, normal.get());
  if (!had_scheme && HasScheme(normal->value)) {
    uri.insert(0, "./");
  } else if (!had_authority && HasAuthority(normal->value)) {
    uri.insert(had_scheme ? uri.find(':') + 1 : 0, "/.");
  }
  normal = std::make_unique<ParsedUri>();
  Parse(uri, normal.get());
  if (HasScheme(normal->value) != had_scheme || HasAuthority(normal->value) != had_authority) {
    throw UriSyntaxError("Invalid URI: normalising would change its meaning", 0);
  }

  // The parts are taken from the normalised text so that they match `uri`.
  const UriUriA& u = normal->value;
  scheme = RangeText(u.scheme);
  userInfo = RangeText(u.userInfo);
  host = RangeText(u.hostText);
  port = RangeText(u.portText);
  query = RangeText(u.query);
  fragment = RangeText(u.fragment);
  if (u.pathHead != nullptr) {
    const bool has_host = u.hostText.first != nullptr;
    if (u.absolutePath || has_host) path = "/";
    for (const UriPathSegmentA* segment = u.pathHead; segment != nullptr; segment = segment->next) {
      path += RangeText(segment->text);
      if (segment->next != nullptr) path += '/';
    }
  } else if (u.absolutePath) {
    path = "/";
  }
}

}  // namespace CP
