#include <ostrel/Uri.h>

#include <array>

#include "common/UriGrammar.h"

namespace CP {

UriSyntaxError::UriSyntaxError(const std::string& what, std::size_t offset)
    : std::invalid_argument(what), offset_(offset) {}

namespace {

using UriGrammar::Components;

Components Parse(const std::string& text) {
  Components parts;
  std::size_t offset = 0;
  if (!UriGrammar::ParseUriReference(text, &parts, &offset)) {
    throw UriSyntaxError("Invalid URI: syntax error at offset " + std::to_string(offset) + " of " +
                             std::to_string(text.size()),
                         offset);
  }
  return parts;
}

// One pass of syntax normalisation over `text`, with the RFC's remedies for
// a result that would read as something else: removing dot segments can
// turn ".///a" into "//a" (an authority) and "x/../a:b" into "a:b" (a
// scheme); "/." before a path that starts with "//" and "./" before a first
// segment with a colon keep the meaning.
std::string NormaliseOnce(const std::string& text) {
  const Components parsed = Parse(text);
  std::string normal = UriGrammar::NormaliseSyntax(parsed);
  const Components check = Parse(normal);
  if (!parsed.hasScheme && check.hasScheme) {
    normal.insert(0, "./");
  } else if (!parsed.hasAuthority && check.hasAuthority) {
    normal.insert(parsed.hasScheme ? normal.find(':') + 1 : 0, "/.");
  }
  const Components again = Parse(normal);
  if (again.hasScheme != parsed.hasScheme || again.hasAuthority != parsed.hasAuthority) {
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
  // The parts are taken from the normalised text so that they match `uri`.
  const Components normal = Parse(uri);
  scheme = normal.scheme;
  userInfo = normal.userInfo;
  host = normal.host;
  if (!host.empty() && host.front() == '[') host = host.substr(1, host.size() - 2);
  port = normal.port;
  path = normal.path;
  query = normal.query;
  fragment = normal.fragment;
}

}  // namespace CP
