// The host's options for the servicer listener that only one platform's
// listener has (posix/: the socket's folder and owner; win32/: the pipe's
// owner, the host's service SID). Any thread.
#pragma once

#include <string>

#include <ostrel/ServicerListenerPlatform.h>
#include "host/service/HostOptions.h"

namespace Corvane::Ostrel::Host {

// Fills *settings from `options`; false with *error when an option names
// nothing the platform knows (on Windows an account without a SID).
bool ListenerPlatformSettings(const HostOptions& options,
                              PLATFORM::ServicerListenerPlatformSettings* settings,
                              std::string* error);

}  // namespace Corvane::Ostrel::Host
