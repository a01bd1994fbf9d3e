// Connecting to the host's servicer socket: the platform's half of what the
// supervisor does before a connection exists. Implemented once per platform
// backend (posix/: a Unix stream socket).
//
// Internal to the library; any thread. Nothing here logs: the reasons go
// back to the caller.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include <ostrel/GenericScopedHandle.h>

namespace Corvane::Ostrel::Servicer::Detail {

// Connects to the socket at `path`, waiting at most `timeout` (a full
// backlog makes connect wait) and giving up early once `stopping` answers
// true. Returns the connected, non-blocking socket, or an empty holder with
// *reason set.
Common::ScopedDescriptor ConnectToHost(const std::string& path, std::chrono::milliseconds timeout,
                                       const std::function<bool()>& stopping, std::string* reason);

}  // namespace Corvane::Ostrel::Servicer::Detail
