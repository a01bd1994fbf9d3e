/*
 * Hands the servicer socket folder and host account on unchanged; nothing is checked, so the error
 * text stays untouched.
 */
#include "host/service/ListenerSettings.h"

namespace Corvane::Ostrel::Host {

bool ListenerPlatformSettings(const HostOptions& options,
                              PLATFORM::ServicerListenerPlatformSettings* settings, std::string*) {
  settings->runtimeDirectory = options.servicerSocketDirectory;
  settings->hostAccount = options.servicerHostAccount;
  return true;
}

}  // namespace Corvane::Ostrel::Host
