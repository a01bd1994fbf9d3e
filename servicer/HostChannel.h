// The platform's half of a connection to the host, before the first frame:
// find where the host listens, connect within a bound, check that whoever
// listens there is the host, and hand the connected channel to a
// communicator. One implementation per platform backend:
//  - posix/HostChannel.cpp: a Unix stream socket, found through the
//    published path file or the settings store, its file and the listening
//    process checked against the host's uid (posix/HostLocator.h);
//  - win32/HostChannel.cpp: a byte-mode named pipe \\.\pipe\{GUID}, its name
//    from the settings store, reached with WaitNamedPipeW and CreateFileW,
//    the pipe's owner checked against the host's account.
//
// Internal to the library; any thread. Nothing here logs: the reasons go
// back to the caller.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include <ostrel/IOutOfProcCommunicator.h>

namespace Corvane::Ostrel::Servicer::Detail {

// How a step ended: kDone went well; kUnavailable is worth another try
// soon (nothing listens yet, nothing is published yet); kRefused means the
// host found is not to be trusted (logged as an error, tried again later).
enum class Verdict { kDone, kUnavailable, kRefused };

// The Options fields the platform reads (Servicer.h says what each means).
struct ChannelOptions {
  std::string socketPath;
  std::string runtimeDirectory;
  std::string hostAccount;
  std::chrono::milliseconds connectTimeout{5000};
  size_t maxFrameSize = 0;
};

// The runtime folder when neither the options nor OSTREL_RUNTIME_DIR name
// one (unused where the platform publishes no file).
const char* DefaultRuntimeDirectory();

// kDone: *communicator holds the connected channel (no callback attached
// yet) and *where names it for logs. Otherwise *reason says why; a host
// that failed a check (kRefused) was sent nothing and read nothing.
// `stopping` is polled while waiting and ends the wait early.
Verdict OpenHostChannel(const ChannelOptions& options, const std::function<bool()>& stopping,
                        std::shared_ptr<Common::IOutOfProcCommunicator>* communicator,
                        std::string* where, std::string* reason);

}  // namespace Corvane::Ostrel::Servicer::Detail
