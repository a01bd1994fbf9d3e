// CP::Uri on arbitrary text: it either throws its syntax error or gives a
// normalised text that parses again to itself.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "Uri.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  try {
    const CP::Uri uri(text);
    const CP::Uri again(uri.uri);
    if (again.uri != uri.uri) std::abort();
  } catch (const CP::UriSyntaxError& e) {
    if (e.offset() > size) std::abort();
  }
  return 0;
}
