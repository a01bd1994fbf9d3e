// A host in miniature for the service tests: the host's own main() flow
// (stop requests set up first, then RunHostProgram with its service
// options) around a body that only records what happens to it, one line per
// step, in the file given by --marker:
//   "start service=<0|1>", then "ready" once it reports that it serves,
//   then "stop <signal>" after the stop request it was given.
// --exit-code N: the exit code after the stop; --fail-start: return it at
// once, as a host whose start failed.
//
// Linked statically: the service control manager starts it without the
// test's search path for the compiler's runtime DLLs.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

#include "host/service/Readiness.h"
#include "host/service/ServiceManager.h"
#include "host/service/StopSignal.h"

namespace {

using namespace Corvane::Ostrel::Host;

void Record(const std::string& marker, const std::string& line) {
  if (marker.empty()) return;
  if (FILE* file = std::fopen(marker.c_str(), "a")) {
    std::fprintf(file, "%s\n", line.c_str());
    std::fclose(file);
  }
}

int Body(int argc, char** argv, bool asService) {
  std::string marker;
  int exitCode = 0;
  bool failStart = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--marker") == 0 && i + 1 < argc) {
      marker = argv[++i];
    } else if (std::strcmp(argv[i], "--exit-code") == 0 && i + 1 < argc) {
      exitCode = std::atoi(argv[++i]);
    } else if (std::strcmp(argv[i], "--servicer-host-account") == 0 && i + 1 < argc) {
      ++i;  // what --install-service adds for the host; nothing here
    } else if (std::strcmp(argv[i], "--fail-start") == 0) {
      failStart = true;
    } else {
      std::cerr << "unknown argument " << argv[i] << "\n";
      return 2;
    }
  }
  Record(marker, std::string("start service=") + (asService ? "1" : "0"));
  if (failStart) return exitCode;
  NotifyReady();
  Record(marker, "ready");
  const int signal = WaitForStopSignal();
  NotifyStopping();
  Record(marker, "stop " + std::to_string(signal));
  return exitCode;
}

}  // namespace

int main(int argc, char** argv) {
  if (!BlockStopSignals()) return 1;
  return RunHostProgram(argc, argv, &Body, std::cout, std::cerr);
}
