// Shared pieces of the Windows trust tests: where the build put the test
// PKI and the signed fixture DLLs, whether the tests run under Wine, and
// small file helpers.
#pragma once

#include <string>
#include "tests/support/win32/Wine.h"

namespace wintrust_test {

// The PKI and fixtures, as Windows paths. ctest sets OSTREL_TRUST_ANCHORS
// to the PKI's anchors.
std::string Pki(const std::string& name);
std::string Fixture(const std::string& name);  // e.g. "trusted.dll"

// Under Wine (ostrel_test::RunningUnderWine), WinVerifyTrust checks that a
// file is intact and its signature sound, but accepts a chain to a root that
// no store holds and an expired signer; its chain calls report both.

std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& bytes);

// Sets (or, with "", removes) OSTREL_TRUST_ANCHORS while it lives, and
// restores the value before.
class AnchorsSetting {
 public:
  explicit AnchorsSetting(const std::string& value);
  ~AnchorsSetting();
  AnchorsSetting(const AnchorsSetting&) = delete;
  AnchorsSetting& operator=(const AnchorsSetting&) = delete;

 private:
  std::string saved_;
  bool hadValue_ = false;
};

}  // namespace wintrust_test
