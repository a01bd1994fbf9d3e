/*
 * Keeps a Unix socket listening for the object's lifetime and turns each connection it accepts
 * into a framed one the caller owns.
 */
#include "tests/servicer/ScriptedHost.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace ostrel_test {

using Corvane::Ostrel::Common::ScopedDescriptor;

ScriptedHost::ScriptedHost(const std::string& path) : path_(path), listener_(ListenUnix(path, 16)) {
  if (!listener_) {
    // Throwing here means the destructor never runs, so it does not unlink the path.
    throw std::runtime_error(std::string("cannot listen at ") + path + ": " + std::strerror(errno));
  }
}

ScriptedHost::~ScriptedHost() {
  listener_.Reset();
  ::unlink(path_.c_str());
}

std::optional<ScriptedConnection> ScriptedHost::Accept(std::chrono::milliseconds timeout) {
  pollfd item{listener_.Get(), POLLIN, 0};
  int ready;
  do {
    ready = ::poll(&item, 1, static_cast<int>(timeout.count()));
  } while (ready < 0 && errno == EINTR);
  // Zero is a timeout, negative a poll error other than EINTR; the caller gets nullopt for both.
  if (ready <= 0) return std::nullopt;
  ScopedDescriptor socket(::accept4(listener_.Get(), nullptr, nullptr, SOCK_CLOEXEC));
  if (!socket) return std::nullopt;
  return ScriptedConnection(std::move(socket));
}

}  // namespace ostrel_test
