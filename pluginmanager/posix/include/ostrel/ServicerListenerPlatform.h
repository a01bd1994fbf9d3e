// The listener's settings that only its Linux form has: where the Unix
// socket lives and who owns it, and where the service-account rule reads the
// system's account conventions. ServicerListenerSettings::platform holds
// them; the portable settings are in ServicerListener.h.
#pragma once

#include <string>

namespace Corvane::Ostrel::PLATFORM {

struct ServicerListenerPlatformSettings {
  // Folder of the socket; created with mode 0711 when missing. An existing
  // folder must be owned by this process's account or root and writable by
  // nobody else.
  std::string runtimeDirectory = "/run/ostrel";
  // Account that owns the socket file (a name or a numeric uid); empty: the
  // account the process runs as.
  std::string hostAccount;
  // Where the service-account rule reads the system uid range and the login
  // shells.
  std::string loginDefsPath = "/etc/login.defs";
  std::string shellsPath = "/etc/shells";
};

}  // namespace Corvane::Ostrel::PLATFORM
