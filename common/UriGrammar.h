// The generic URI syntax, read and written: a URI reference split into its
// components, or the offset at which the text stops being one.
//
// Internal to the common library (Uri.cpp is its user). Components are views
// into the text given to ParseUriReference, which must outlive them.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace CP::UriGrammar {

struct Components {
  bool hasScheme = false;
  std::string_view scheme;
  bool hasAuthority = false;
  bool hasUserInfo = false;
  std::string_view userInfo;
  std::string_view host;  // an IP literal with its brackets
  bool hasPort = false;
  std::string_view port;
  std::string_view path;
  bool hasQuery = false;
  std::string_view query;
  bool hasFragment = false;
  std::string_view fragment;
};

// Parses `text` as a URI reference. On failure returns false and sets
// `*errorOffset` to the furthest offset the reading reached: the first byte
// that no reading of the text so far can take, or the size of the text when
// it ends too early.
bool ParseUriReference(std::string_view text, Components* out, std::size_t* errorOffset);

// The text of `parts`, each component with its delimiter.
std::string Compose(const Components& parts);

// Scheme and host in lower case, percent-encodings in upper case and decoded
// where they stand for unreserved characters, dot segments removed from the
// path. Returns the normalised text; the components of `parts` are not
// touched.
std::string NormaliseSyntax(const Components& parts);

}  // namespace CP::UriGrammar
