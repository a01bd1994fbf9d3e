// systemd starts the host as a plain process and learns its state from the
// readiness notifications; the package installs and removes its unit.
#include "host/service/ServiceManager.h"

namespace Corvane::Ostrel::Host {

bool ServiceLogsToStderr() { return true; }

int RunAsService(const ServiceRequest&, const std::function<int()>& host, std::ostream&) {
  return host();
}

int InstallService(const ServiceRequest&, std::ostream&, std::ostream& err) {
  err << "ostrel-host: --install-service is for Windows; on Linux the package installs the "
         "systemd unit ostrel-host.service\n";
  return 2;
}

int RemoveService(const ServiceRequest&, std::ostream&, std::ostream& err) {
  err << "ostrel-host: --remove-service is for Windows; on Linux the package removes the "
         "systemd unit ostrel-host.service\n";
  return 2;
}

}  // namespace Corvane::Ostrel::Host
