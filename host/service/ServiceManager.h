// The host under the system's service manager.
//
// On Windows `ostrel-host --service` is started by the service control
// manager: RunAsService hands the host to it, turns its stop and shutdown
// controls into the stop request (SIGTERM) that WaitForStopSignal returns,
// so the host stops in the order it stops in on SIGTERM, and reports the
// start, the running state and the stop with wait hints (Readiness.h sends
// the reports). `--install-service` and `--remove-service` register and
// unregister it. On Linux systemd runs the host as a plain process (the
// packaged unit): RunAsService runs the host as it is, and installing or
// removing a service is the package's work, refused here.
//
// Arguments: TakeServiceArguments runs on the main thread before the host's
// own options are parsed; the other functions on the main thread too.
#pragma once

#include <functional>
#include <ostream>
#include <string>
#include <vector>

namespace Corvane::Ostrel::Host {

// The name the host's service is registered under unless --service-name
// says otherwise.
constexpr char kDefaultServiceName[] = "ostrel-host";

struct ServiceRequest {
  enum class Command { kNone, kRun, kInstall, kRemove };
  Command command = Command::kNone;
  // --service-name NAME: 1 to 256 characters of letters, digits, '-', '_'
  // and '.'.
  std::string name = kDefaultServiceName;
  // --service-account NAME (install only): the account the service runs
  // as; empty: LocalService.
  std::string account;
  // Install: the program the service runs (this one) and the host options
  // it passes on (everything but the service options above).
  std::string executable;
  std::vector<std::string> hostArguments;
};

struct ServiceArguments {
  ServiceRequest request;
  // argv without the service options, argv[0] first: what the host's own
  // option parser reads.
  std::vector<char*> remaining;
  // Empty: the arguments are sound; else the usage error to report (exit 2).
  std::string error;
};

// Takes --service, --install-service, --remove-service, --service-name NAME
// and --service-account NAME out of argv (`--name=value` is accepted too).
// At most one of the three commands; --service-account only with
// --install-service; --service-name with any of them. argv must outlive the
// result (remaining points into it).
ServiceArguments TakeServiceArguments(int argc, char** argv);

// Runs `host` (the whole host; it returns the process's exit code) under
// the service manager and returns that code, or 1 with a line on `err` when
// the service manager cannot be reached (on Windows: the program was not
// started by it).
int RunAsService(const ServiceRequest& request, const std::function<int()>& host,
                 std::ostream& err);

// Registers and unregisters the service. 0 with a line on `out` when done;
// otherwise 1 (2 where the platform has no such step) with the reason on
// `err`. Removing stops a running service first.
int InstallService(const ServiceRequest& request, std::ostream& out, std::ostream& err);
int RemoveService(const ServiceRequest& request, std::ostream& out, std::ostream& err);

// Whether a service's standard error reaches a log (systemd's journal:
// yes; Windows' service control manager: no, so the host logs to files).
bool ServiceLogsToStderr();

// What main() does: takes the service options out of argv, then installs,
// removes, or runs `host` with the remaining arguments (argv[0] first),
// under the service manager for --service, as it is otherwise. `asService`
// tells `host` which. Returns the process's exit code: 2 after a usage error
// (reported on `err`).
using HostProgram = std::function<int(int argc, char** argv, bool asService)>;
int RunHostProgram(int argc, char** argv, const HostProgram& host, std::ostream& out,
                   std::ostream& err);

}  // namespace Corvane::Ostrel::Host
