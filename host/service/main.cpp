// ostrel-host: the reference host service. See HostService.h.
#include <glog/logging.h>

#include <cstdlib>
#include <iostream>

#include "host/service/HostOptions.h"
#include "host/service/HostService.h"
#include "host/service/StopSignal.h"

int main(int argc, char** argv) {
  using namespace Corvane::Ostrel::Host;
  // Before any thread exists, so every thread inherits the blocked mask.
  if (!BlockStopSignals()) {
    std::cerr << "ostrel-host: unable to block the stop signals\n";
    return 1;
  }
  const ParseResult parsed = ParseHostOptions(argc, argv);
  if (!parsed.options) return parsed.exitCode;

  // A service logs to stderr (the journal) unless glog is told otherwise.
  if (std::getenv("GLOG_logtostderr") == nullptr && std::getenv("GLOG_log_dir") == nullptr) {
    FLAGS_logtostderr = true;
  }
  google::InitGoogleLogging(argv[0]);
  const int code = RunHost(*parsed.options, std::cout);
  google::ShutdownGoogleLogging();
  return code;
}
