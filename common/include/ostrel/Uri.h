// CP::Uri: a parsed and normalised URI reference (absolute or relative).
//
// Normalisation: scheme and host in lower case (a host's percent-encodings
// too), other percent-encodings in upper case and all of them decoded where
// they stand for unreserved characters, an IPv6 literal in its long form
// (eight groups of four hex digits), "." and ".." path segments removed. A
// reference without a scheme keeps the ".." segments that climb past its
// start, which only resolving it against a base can remove. The parts are those of the normalised
// text, still percent-encoded; a part that is absent is empty.
//
// A text that is no URI reference (a space, a bad percent-encoding, an
// unclosed "[", a NUL byte, ...) makes the constructor throw
// CP::UriSyntaxError, a std::invalid_argument whose what() says where the
// text went wrong. The text itself is not quoted in the message, as it may
// carry a token. A plain value; any thread.
//
// Nearly every request target is already normal ("/svc/cap", "/a/b?x=1"),
// and the full normalisation parses the text several times. The
// constructor therefore takes a text of a narrow, plainly normal shape as it
// stands (IsPlainlyNormal) and sends every other text through the full
// normalisation (FullyNormalised); both give the same members.
#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>

#include <ostrel/OstrelExport.h>

namespace CP {

class OSTREL_COMMON_EXPORT UriSyntaxError : public std::invalid_argument {
 public:
  UriSyntaxError(const std::string& what, std::size_t offset);
  // Byte offset in the input at which parsing failed.
  std::size_t offset() const noexcept { return offset_; }

 private:
  std::size_t offset_;
};

class OSTREL_COMMON_EXPORT Uri {
 public:
  explicit Uri(const std::string& text);

  // The full normalisation, never the shortcut: what the constructor gives
  // for any text, so that tests and the fuzzer can compare the two.
  static Uri FullyNormalised(const std::string& text);

  // Whether `text` is of the shape the constructor takes as it stands: an
  // absolute path of non-empty segments (the last may be empty), none of
  // them "." or "..", then an optional "?query" and "#fragment", all of
  // unreserved characters, sub-delimiters, ":" and "@" ("/" and "?" too in
  // the query and fragment), with no "%". Normalising such a text leaves it
  // unchanged; the answer false says nothing about the text.
  static bool IsPlainlyNormal(std::string_view text);

  std::string uri;  // the whole normalised URI text; first member by contract
  std::string scheme;
  std::string userInfo;
  std::string host;  // an IPv6 literal without its brackets
  std::string port;
  std::string path;      // "/a/b" for an absolute path, "a/b" for a relative one
  std::string query;     // without "?"
  std::string fragment;  // without "#"

 private:
  Uri() = default;
  void NormaliseFully(const std::string& text);
};

}  // namespace CP
