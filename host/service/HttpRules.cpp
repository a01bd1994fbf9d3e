/*
 * Tests HTTP message parts against framing and character rules, changing nothing and leaving it to
 * the caller to act on the result. The two Refuse functions stop at the first broken rule and
 * return its reason as text, while the other checks return a bool. RefuseAnswer is built on the
 * token and field value checks, RefuseRequestHead on the local trimming helper.
 */
#include "host/service/HttpRules.h"

#include <boost/beast/core/string.hpp>

namespace Corvane::Ostrel::Host {

namespace http = boost::beast::http;

namespace {

std::string_view TrimSpace(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

bool IsBase64Char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '/';
}

}  // namespace

std::optional<std::string> RefuseRequestHead(const RequestHead& head) {
  // Beast keeps repeated fields as separate entries, so the range has to be counted: find() alone
  // would not reveal a second one.
  const auto codings = head.equal_range(http::field::transfer_encoding);
  const size_t encodingFields = static_cast<size_t>(std::distance(codings.first, codings.second));
  if (encodingFields > 0) {
    if (encodingFields > 1) return "more than one Transfer-Encoding field";
    const auto value = codings.first->value();
    const std::string_view coding = TrimSpace(std::string_view(value.data(), value.size()));
    // The whole value is compared, ignoring case: "Chunked" passes, "gzip, chunked" does not.
    if (!boost::beast::iequals(boost::beast::string_view(coding.data(), coding.size()),
                               "chunked")) {
      return "a Transfer-Encoding other than chunked alone";
    }
    if (head.find(http::field::content_length) != head.end()) {
      return "Transfer-Encoding together with Content-Length";
    }
  }
  const auto hosts = head.equal_range(http::field::host);
  const size_t hostFields = static_cast<size_t>(std::distance(hosts.first, hosts.second));
  // Beast writes the version as major * 10 + minor, so 11 is HTTP/1.1.
  if (head.version() >= 11 && hostFields != 1) return "an HTTP/1.1 request without one Host field";
  if (hostFields > 1) return "more than one Host field";
  return std::nullopt;
}

bool IsWebSocketKey(std::string_view key) {
  // 16 bytes are 22 base64 characters and the padding "==".
  if (key.size() != 24 || key.substr(22) != "==") return false;
  for (size_t i = 0; i < 22; ++i) {
    if (!IsBase64Char(key[i])) return false;
  }
  return true;
}

bool IsHttpToken(std::string_view text) {
  if (text.empty()) return false;
  for (unsigned char c : text) {
    const bool alnum = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (!alnum &&
        std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) == std::string_view::npos) {
      return false;
    }
  }
  return true;
}

bool IsHttpFieldValue(std::string_view text) {
  // The unsigned type matters: as a negative signed char, a byte from 0x80 up would count as below
  // 0x20 and be refused.
  for (unsigned char c : text) {
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  }
  return true;
}

std::optional<std::string> RefuseAnswer(uint16_t status, const HeaderList& headers) {
  if (status < 200 || status > 599)
    return "status " + std::to_string(status) + " is no final status";
  for (const auto& [name, value] : headers) {
    if (!IsHttpToken(name)) return "a header name that is no token";
    // The name has passed the token check by now, so the reason text cannot pick up control bytes
    // from it.
    if (!IsHttpFieldValue(value)) return "a control byte in the value of header " + name;
  }
  return std::nullopt;
}

bool TrailerWithinBounds(std::string_view afterLastChunk, size_t maxFields, size_t maxBytes) {
  size_t fields = 0;
  size_t at = 0;
  for (;;) {
    const size_t end = afterLastChunk.find("\r\n", at);
    // The parser only hands over the final chunk once the whole trailer is
    // in; without its end the text is not what this check was given for.
    if (end == std::string_view::npos) return false;
    if (end == at) return true;  // the empty line that ends the message
    // The size includes each CRLF but not the closing empty line: "A: 1\r\n\r\n" has end 4, so it
    // counts as one field of 6 bytes.
    if (++fields > maxFields || end + 2 > maxBytes) return false;
    at = end + 2;
  }
}

}  // namespace Corvane::Ostrel::Host
