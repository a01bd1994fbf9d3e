// The host's socket is a Unix stream socket; connect is made non-blocking so
// a host with a full backlog, or a stop asked for meanwhile, cannot hold the
// supervisor past its bound.
#include "servicer/posix/HostConnect.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

namespace Corvane::Ostrel::Servicer::Detail {

namespace {

using Clock = std::chrono::steady_clock;
using Common::ScopedDescriptor;

std::string ErrnoText(int error) { return std::strerror(error); }

}  // namespace

// OpenHostChannel puts the path in front of the reason, so most reasons here name only the step
// that failed. Every failure return hands back an empty holder, and the descriptor opened here is
// closed when its own holder goes out of scope.
ScopedDescriptor ConnectToHost(const std::string& path, std::chrono::milliseconds timeout,
                               const std::function<bool()>& stopping, std::string* reason) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // One byte of sun_path stays free for the terminating NUL: with the 108 bytes Linux gives it, a
  // path of 107 bytes passes and one of 108 is refused.
  if (path.empty() || path.size() >= sizeof(address.sun_path)) {
    *reason = "socket path is empty or longer than " +
              std::to_string(sizeof(address.sun_path) - 1) + " bytes";
    return ScopedDescriptor();
  }
  // Copies no terminator; the zeroed address already holds it.
  std::memcpy(address.sun_path, path.data(), path.size());
  ScopedDescriptor socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!socket) {
    *reason = "socket: " + ErrnoText(errno);
    return ScopedDescriptor();
  }
  if (::connect(socket.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0) {
    return socket;
  }
  if (errno != EAGAIN && errno != EINPROGRESS && errno != EINTR) {
    *reason = "connect: " + ErrnoText(errno);
    return ScopedDescriptor();
  }
  const auto deadline = Clock::now() + timeout;
  while (!stopping()) {
    // Taken anew from one fixed deadline, so interrupted or short polls don't restart the timeout.
    // The cast truncates, so less than a millisecond left counts as none.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) break;
    pollfd item{socket.Get(), POLLOUT, 0};
    // Waits in slices of at most 100 ms so that stopping is asked between them: 250 ms without an
    // event become 100, 100 and about 50.
    const int ready = ::poll(&item, 1, static_cast<int>(std::min<int64_t>(left.count(), 100)));
    if (ready < 0 && errno != EINTR) {
      *reason = "poll: " + ErrnoText(errno);
      return ScopedDescriptor();
    }
    if (ready > 0) {
      int error = 0;
      socklen_t size = sizeof(error);
      if (::getsockopt(socket.Get(), SOL_SOCKET, SO_ERROR, &error, &size) != 0) error = errno;
      if (error != 0) {
        *reason = "connect: " + ErrnoText(error);
        return ScopedDescriptor();
      }
      return socket;
    }
  }
  *reason = stopping() ? "stopping" : "connect timed out";
  return ScopedDescriptor();
}

}  // namespace Corvane::Ostrel::Servicer::Detail
