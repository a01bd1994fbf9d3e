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

}  // namespace

UriSyntaxError::UriSyntaxError(const std::string& what, std::size_t offset)
    : std::invalid_argument(what), offset_(offset) {}

Uri::Uri(const std::string& text) {
  {
    ParsedUri parsed;
    Parse(text, &parsed);
    if (uriNormalizeSyntaxA(&parsed.value) != URI_SUCCESS) {
      throw UriSyntaxError("Invalid URI: cannot normalise", 0);
    }
    int size = 0;
    if (uriToStringCharsRequiredA(&parsed.value, &size) != URI_SUCCESS) {
      throw UriSyntaxError("Invalid URI: cannot write the normalised form", 0);
    }
    std::vector<char> buffer(static_cast<std::size_t>(size) + 1);
    int written = 0;
    if (uriToStringA(buffer.data(), &parsed.value, size + 1, &written) != URI_SUCCESS) {
      throw UriSyntaxError("Invalid URI: cannot write the normalised form", 0);
    }
    uri.assign(buffer.data(), static_cast<std::size_t>(written > 0 ? written - 1 : 0));
  }

  // The parts are taken from the normalised text so that they match `uri`.
  ParsedUri normal;
  Parse(uri, &normal);
  const UriUriA& u = normal.value;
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
