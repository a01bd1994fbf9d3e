// ostrel-host: the reference host service. See HostService.h; for the
// service options (Windows' service control manager), ServiceManager.h.
#include <glog/logging.h>

#include <cstdlib>
#include <iostream>

#include "host/service/HostOptions.h"
#include "host/service/HostService.h"
#include "host/service/ServiceManager.h"
#include "host/service/StopSignal.h"

int main(int argc, char** argv) {
  using namespace Corvane::Ostrel::Host;
  // Before any thread exists, so every thread inherits the blocked mask.
  if (!BlockStopSignals()) {
    std::cerr << "ostrel-host: unable to block the stop signals\n";
    return 1;
  }
  const HostProgram host = [](int hostArgc, char** hostArgv, bool asService) {
    const ParseResult parsed = ParseHostOptions(hostArgc, hostArgv);
    if (!parsed.options) return parsed.exitCode;
    // On Linux a service logs to stderr (the journal) unless glog is told
    // otherwise. A Windows service has no stderr: its lines go to the files
    // of GLOG_log_dir, else of glog's default folder (the temporary folder
    // of the service's account).
    if (std::getenv("GLOG_logtostderr") == nullptr && std::getenv("GLOG_log_dir") == nullptr) {
      FLAGS_logtostderr = !asService || ServiceLogsToStderr();
    }
    google::InitGoogleLogging(hostArgv[0]);
    const int code = RunHost(*parsed.options, std::cout);
    google::ShutdownGoogleLogging();
    return code;
  };
  return RunHostProgram(argc, argv, host, std::cout, std::cerr);
}
