// The listener's settings that only its Windows form has: whose pipe it is.
// ServicerListenerSettings::platform holds them; the portable settings are
// in ServicerListener.h.
#pragma once

#include <string>

namespace Corvane::Ostrel::PLATFORM {

struct ServicerListenerPlatformSettings {
  // The string form of the host service's SID, the owner of the pipe and
  // the one account besides the registered servicers that may open it (for
  // a service its per-service SID, S-1-5-80-...). Empty: the user of this
  // process's token.
  std::string hostServiceSid;
};

}  // namespace Corvane::Ostrel::PLATFORM
