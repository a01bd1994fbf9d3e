// Signing on Windows: the plugin manager there checks the Authenticode
// signature a PE file embeds (pluginmanager/win32/TrustProvider.cpp), not the
// appended signature this tool writes on Linux, so the tool signs nothing
// here and says what to use instead. Verifying and the trusted lists work as
// on Linux.
#include "tools/codesign/Signer.h"

namespace ostrel_codesign {
namespace {

constexpr char kUseAuthenticode[] =
    "on Windows, plugin libraries and servicer executables carry an Authenticode signature "
    "embedded in the PE file: sign them with an Authenticode tool (signtool, or osslsigncode on "
    "Linux); ostrel-codesign writes its appended signature for the Linux build only";

}  // namespace

bool CanSign(std::string* reason) {
  *reason = kUseAuthenticode;
  return false;
}

bool SignFile(const SignRequest& /*request*/, std::string* error) {
  *error = kUseAuthenticode;
  return false;
}

bool UnsignFile(const std::string& /*input*/, const std::string& /*output*/, std::string* error) {
  *error = kUseAuthenticode;
  return false;
}

}  // namespace ostrel_codesign
