#include "ScriptedHost.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "CmfStream.h"

namespace ostrel_test {

using Corvane::Ostrel::Common::ScopedDescriptor;
using Clock = std::chrono::steady_clock;

namespace {

// Milliseconds left until `deadline`, at least 0.
int Left(Clock::time_point deadline) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

}  // namespace

ScriptedConnection::ScriptedConnection(ScopedDescriptor socket) : socket_(std::move(socket)) {}

std::optional<Bytes> ScriptedConnection::ReadFrame(std::chrono::milliseconds timeout) {
  timedOut_ = false;
  Corvane::Ostrel::Cmf::StreamFrameReader reader(Corvane::Ostrel::Cmf::kMaxStreamFrameSizeLimit);
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    if (!pending_.empty()) {
      const size_t used = reader.Consume(pending_.data(), pending_.size());
      pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(used));
      if (reader.HasFrame()) return reader.Frame();
      if (reader.Error() != nullptr) throw std::runtime_error(reader.Error());
    }
    pollfd item{socket_.Get(), POLLIN, 0};
    const int ready = ::poll(&item, 1, Left(deadline));
    if (ready == 0) {
      timedOut_ = true;
      return std::nullopt;
    }
    if (ready < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    uint8_t buffer[65536];
    const ssize_t got = ::recv(socket_.Get(), buffer, sizeof buffer, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return std::nullopt;
    pending_.insert(pending_.end(), buffer, buffer + got);
  }
}

bool ScriptedConnection::WaitClosed(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (Clock::now() < deadline) {
    pollfd item{socket_.Get(), POLLIN, 0};
    const int ready = ::poll(&item, 1, Left(deadline));
    if (ready == 0) return false;
    if (ready < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    uint8_t buffer[65536];
    const ssize_t got = ::recv(socket_.Get(), buffer, sizeof buffer, 0);
    if (got == 0 || (got < 0 && errno == ECONNRESET)) return true;
  }
  return false;
}

bool ScriptedConnection::WriteFrame(const void* data, size_t size) {
  Bytes bytes(Corvane::Ostrel::Cmf::kStreamLengthSize);
  Corvane::Ostrel::Cmf::EncodeStreamLength(bytes.data(), size,
                                           Corvane::Ostrel::Cmf::kMaxStreamFrameSizeLimit);
  const auto* begin = static_cast<const uint8_t*>(data);
  bytes.insert(bytes.end(), begin, begin + size);
  return WriteRaw(bytes);
}

bool ScriptedConnection::WriteRaw(const Bytes& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t sent =
        ::send(socket_.Get(), bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    done += static_cast<size_t>(sent);
  }
  return true;
}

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
