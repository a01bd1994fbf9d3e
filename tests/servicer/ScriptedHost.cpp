#include "ScriptedHost.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace ostrel_test {

using Corvane::Ostrel::Common::ScopedDescriptor;

ScriptedHost::ScriptedHost(const std::string& path) : path_(path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof(address.sun_path)) throw std::runtime_error("socket path too long");
  std::memcpy(address.sun_path, path.data(), path.size());
  listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (!listener_ ||
      ::bind(listener_.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener_.Get(), 16) != 0) {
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
  if (ready <= 0) return std::nullopt;
  ScopedDescriptor socket(::accept4(listener_.Get(), nullptr, nullptr, SOCK_CLOEXEC));
  if (!socket) return std::nullopt;
  return ScriptedConnection(std::move(socket));
}

}  // namespace ostrel_test
