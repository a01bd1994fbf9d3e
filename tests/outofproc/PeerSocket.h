// The servicer's side of a connection in tests: one end of a socketpair,
// written and read with the stream framing (FramedSocket), every wait
// bounded.
#pragma once

#include <sys/socket.h>

#include <utility>

#include <ostrel/GenericScopedHandle.h>
#include "tests/support/FramedSocket.h"

namespace ostrel_test {

using Corvane::Ostrel::Common::ScopedDescriptor;

// Two connected stream sockets: {the communicator's end, the peer's end}.
inline std::pair<ScopedDescriptor, ScopedDescriptor> StreamPair() {
  int fds[2] = {-1, -1};
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return {};
  return {ScopedDescriptor(fds[0]), ScopedDescriptor(fds[1])};
}

// The servicer's end of a socketpair.
using PeerSocket = FramedSocket;

}  // namespace ostrel_test
