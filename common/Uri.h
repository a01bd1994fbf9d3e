// CP::Uri: a parsed and normalised URI reference (absolute or relative).
//
// Normalisation: scheme and host in lower case, percent-encodings in upper
// case and decoded where they stand for unreserved characters, "." and ".."
// path segments removed. The parts are those of the normalised text, still
// percent-encoded; a part that is absent is empty.
//
// A text that is no URI reference (a space, a bad percent-encoding, an
// unclosed "[", a NUL byte, ...) makes the constructor throw
// CP::UriSyntaxError, a std::invalid_argument whose what() says where the
// text went wrong. The text itself is not quoted in the message, as it may
// carry a token. A plain value; any thread.
#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>

#include "OstrelExport.h"

namespace CP {

class OSTREL_EXPORT UriSyntaxError : public std::invalid_argument {
 public:
  UriSyntaxError(const std::string& what, std::size_t offset);
  // Byte offset in the input at which parsing failed.
  std::size_t offset() const noexcept { return offset_; }

 private:
  std::size_t offset_;
};

class OSTREL_EXPORT Uri {
 public:
  explicit Uri(const std::string& text);

  std::string uri;  // the whole normalised URI text; first member by contract
  std::string scheme;
  std::string userInfo;
  std::string host;  // an IPv6 literal without its brackets
  std::string port;
  std::string path;  // "/a/b" for an absolute path, "a/b" for a relative one
  std::string query;     // without "?"
  std::string fragment;  // without "#"
};

}  // namespace CP
