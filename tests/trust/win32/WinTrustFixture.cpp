#include "tests/trust/win32/WinTrustFixture.h"

#include <windows.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace wintrust_test {

namespace {
constexpr char kAnchors[] = "OSTREL_TRUST_ANCHORS";
}

std::string Pki(const std::string& name) { return std::string(OSTREL_TEST_PKI_DIR) + "/" + name; }
std::string Fixture(const std::string& name) {
  return std::string(OSTREL_FIXTURE_DIR) + "/" + name;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

AnchorsSetting::AnchorsSetting(const std::string& value) {
  char buffer[4096];
  const DWORD size = GetEnvironmentVariableA(kAnchors, buffer, sizeof buffer);
  hadValue_ = size > 0 && size < sizeof buffer;
  if (hadValue_) saved_.assign(buffer, size);
  SetEnvironmentVariableA(kAnchors, value.empty() ? nullptr : value.c_str());
}

AnchorsSetting::~AnchorsSetting() {
  SetEnvironmentVariableA(kAnchors, hadValue_ ? saved_.c_str() : nullptr);
}

}  // namespace wintrust_test
