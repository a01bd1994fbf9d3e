// Includes nothing that brings in <windows.h> (see TestEnvironment.h).
#include "tests/wrapper/TestEnvironment.h"

#include <ostrel/CommonPlatform.h>

namespace ostrel_test {

namespace Platform = Corvane::Ostrel::Common::Platform;

bool SetVariable(const std::string& name, const std::string& value) {
  if (Platform::SetEnvironmentVariable(name, value)) return true;
  return value.empty() && Platform::UnsetEnvironmentVariable(name);
}

bool UnsetVariable(const std::string& name) { return Platform::UnsetEnvironmentVariable(name); }

}  // namespace ostrel_test
