#include "ReferenceUri.h"

#include <uriparser/Uri.h>

#include <array>
#include <memory>
#include <vector>

namespace ReferenceUri {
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

namespace {

// Characters that stand for themselves in a path segment and that the
// parser takes and the normaliser keeps as they are: unreserved ones,
// sub-delimiters, ":" and "@". "%" is not among them, as its encodings may
// be rewritten.
constexpr std::array<bool, 256> kPlainSegmentChar = [] {
  std::array<bool, 256> table{};
  for (char c = 'a'; c <= 'z'; ++c) table[static_cast<unsigned char>(c)] = true;
  for (char c = 'A'; c <= 'Z'; ++c) table[static_cast<unsigned char>(c)] = true;
  for (char c = '0'; c <= '9'; ++c) table[static_cast<unsigned char>(c)] = true;
  for (char c : std::string_view("-._~!$&'()*+,;=:@")) table[static_cast<unsigned char>(c)] = true;
  return table;
}();

bool IsPlainSegmentChar(char c) { return kPlainSegmentChar[static_cast<unsigned char>(c)]; }
bool IsPlainQueryChar(char c) { return IsPlainSegmentChar(c) || c == '/' || c == '?'; }

bool IsDotSegment(std::string_view segment) { return segment == "." || segment == ".."; }

// Where a plainly normal text's path and query end; false for any other
// text. `queryEnd` is the offset of "#" or the size of the text.
bool SplitPlain(std::string_view text, std::size_t* pathEnd, std::size_t* queryEnd) {
  if (text.empty() || text[0] != '/') return false;
  std::size_t i = 1;
  std::size_t segmentStart = 1;
  for (; i < text.size() && text[i] != '?' && text[i] != '#'; ++i) {
    if (text[i] == '/') {
      // An empty segment is left to the full normalisation ("//" first
      // opens an authority), as is a dot segment, which it removes.
      const std::string_view segment = text.substr(segmentStart, i - segmentStart);
      if (segment.empty() || IsDotSegment(segment)) return false;
      segmentStart = i + 1;
    } else if (!IsPlainSegmentChar(text[i])) {
      return false;
    }
  }
  if (IsDotSegment(text.substr(segmentStart, i - segmentStart))) return false;
  *pathEnd = i;
  if (i < text.size() && text[i] == '?') {
    for (++i; i < text.size() && text[i] != '#'; ++i) {
      if (!IsPlainQueryChar(text[i])) return false;
    }
  }
  *queryEnd = i;
  if (i < text.size()) {
    for (++i; i < text.size(); ++i) {
      if (!IsPlainQueryChar(text[i])) return false;
    }
  }
  return true;
}

}  // namespace

bool Uri::IsPlainlyNormal(std::string_view text) {
  std::size_t pathEnd = 0;
  std::size_t queryEnd = 0;
  return SplitPlain(text, &pathEnd, &queryEnd);
}

Uri::Uri(const std::string& text) {
  std::size_t pathEnd = 0;
  std::size_t queryEnd = 0;
  if (!SplitPlain(text, &pathEnd, &queryEnd)) {
    NormaliseFully(text);
    return;
  }
  uri = text;
  path.assign(text, 0, pathEnd);
  if (pathEnd < queryEnd) query.assign(text, pathEnd + 1, queryEnd - pathEnd - 1);
  if (queryEnd < text.size()) fragment.assign(text, queryEnd + 1, std::string::npos);
}

Uri Uri::FullyNormalised(const std::string& text) {
  Uri result;
  result.NormaliseFully(text);
  return result;
}

void Uri::NormaliseFully(const std::string& text) {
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

}  // namespace ReferenceUri
