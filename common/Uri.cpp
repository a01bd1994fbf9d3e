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
    throw UriSyntaxError("Invalid URI: syntax error at offset " + std::to_string(offset) + " of " +
                             std::to_string(text.size()),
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

namespace {

// One pass of syntax normalisation over `text`, with the RFC's remedies for
// a result that would read as something else: removing dot segments can
// turn ".///a" into "//a" (an authority) and "x/../a:b" into "a:b" (a
// scheme); "/." before a path that starts with "//" and "./" before a first
// segment with a colon keep the meaning.
std::string NormaliseOnce(const std::string& text) {
  bool had_scheme = false;
  bool had_authority = false;
  std::string normal;
  {
    ParsedUri parsed;
    Parse(text, &parsed);
    had_scheme = HasScheme(parsed.value);
    had_authority = HasAuthority(parsed.value);
    if (uriNormalizeSyntaxA(&parsed.value) != URI_SUCCESS) {
      throw UriSyntaxError("Invalid URI: cannot normalise", 0);
    }
    normal = ToText(parsed.value);
  }
  auto check = std::make_unique<ParsedUri>();
  Parse(normal, check.get());
  if (!had_scheme && HasScheme(check->value)) {
    normal.insert(0, "./");
  } else if (!had_authority && HasAuthority(check->value)) {
    normal.insert(had_scheme ? normal.find(':') + 1 : 0, "/.");
  }
  check = std::make_unique<ParsedUri>();
  Parse(normal, check.get());
  if (HasScheme(check->value) != had_scheme || HasAuthority(check->value) != had_authority) {
    throw UriSyntaxError("Invalid URI: normalising would change its meaning", 0);
  }
  return normal;
}

}  // namespace

Uri::Uri(const std::string& text) {
  // One pass is not always a fixed point ("./:/.." gives "./", which gives
  // ""), yet whoever normalises the result again must get the same text:
  // a gateway routes on the text that a capability normalises once more.
  // Each pass that changes the text removes a segment or a remedy, so a few
  // passes reach the fixed point.
  constexpr int kMaxPasses = 8;
  std::string current = NormaliseOnce(text);
  for (int pass = 1;; ++pass) {
    std::string next = NormaliseOnce(current);
    if (next == current) break;
    if (pass == kMaxPasses) {
      throw UriSyntaxError("Invalid URI: normalising does not settle", 0);
    }
    current = std::move(next);
  }
  uri = std::move(current);
  auto normal = std::make_unique<ParsedUri>();
  Parse(uri, normal.get());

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
