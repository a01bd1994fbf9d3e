/*
 * File helpers for the listener suites: writing a file, reading one whole, and rendering its
 * access ACL as text that tests compare exactly.
 */
#include "tests/listener/ListenerTestSupport.h"

#include <acl/libacl.h>
#include <sys/acl.h>

#include <fstream>
#include <sstream>

namespace listener_test {

// A failed ASSERT_TRUE returns from this helper only, so the calling test carries on.
void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  ASSERT_TRUE(out.good()) << path;
}

std::string ReadFile(const std::string& path) {
  // A missing file reads as an empty string.
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string AclText(const std::string& path) {
  acl_t acl = acl_get_file(path.c_str(), ACL_TYPE_ACCESS);
  if (acl == nullptr) return "acl_get_file failed";
  char* text = acl_to_any_text(acl, nullptr, ',', TEXT_NUMERIC_IDS);
  std::string result = text != nullptr ? text : "";
  acl_free(text);
  acl_free(acl);
  return result;
}

}  // namespace listener_test
