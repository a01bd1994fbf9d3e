// The process environment for the suites, through the common library's
// platform calls. Kept apart from <ostrel/CommonPlatform.h> because the
// suites include <windows.h> (through ZeroMQ's header) on Windows, whose
// macro SetEnvironmentVariable would rename that header's function at
// every call.
#pragma once

#include <string>

namespace ostrel_test {

// Sets `name` to `value`. Where the platform cannot hold a variable set to
// nothing (Windows), an empty `value` removes the variable instead, which
// every reader here takes the same way. False when neither worked.
bool SetVariable(const std::string& name, const std::string& value);
// Removes `name`; true also when it was not set.
bool UnsetVariable(const std::string& name);

}  // namespace ostrel_test
