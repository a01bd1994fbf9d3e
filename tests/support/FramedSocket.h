// The test's side of a framed stream connection: Unix socket set-up,
// blocking writes and framed reads with the stream framing, for everything
// that plays a peer of the communicator or the listener (the servicer end of
// a socketpair, a scripted host, the test servicer program, the benchmarks'
// servicers and echo threads).
//
// Unlike the communicator, a writer here sends whatever length it is given
// (also 0 or more than a real peer's cap), so tests can send frames no real
// peer would; a reader takes any length the field can hold.
//
// Header-only, so that the stand-alone test servicer program and the
// benchmarks can use it without the test support library. One thread at a
// time per object. A read with a timeout waits at most that long; one with
// kNoDeadline blocks until a frame or the connection's end (for the
// programs and threads that run until their socket closes).
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <ostrel/CmfStream.h>
#include <ostrel/GenericScopedHandle.h>

namespace ostrel_test {

using Bytes = std::vector<uint8_t>;

// A copy of contiguous bytes with data() and size() (a ZeroMQ message).
template <typename Message>
Bytes ToBytes(const Message& message) {
  const auto* data = static_cast<const uint8_t*>(message.data());
  return Bytes(data, data + message.size());
}

using Corvane::Ostrel::Common::ScopedDescriptor;

// The address of a Unix socket at `path`; false (errno ENAMETOOLONG) when
// the path does not fit.
inline bool UnixAddress(const std::string& path, sockaddr_un* address) {
  *address = sockaddr_un{};
  address->sun_family = AF_UNIX;
  if (path.size() >= sizeof address->sun_path) {
    errno = ENAMETOOLONG;
    return false;
  }
  std::memcpy(address->sun_path, path.c_str(), path.size() + 1);
  return true;
}

// A stream socket connected to `path`, or an empty holder (errno says why).
// `flags` are added to the socket type: SOCK_CLOEXEC unless the descriptor
// is to survive an exec.
inline ScopedDescriptor ConnectUnix(const std::string& path, int flags = SOCK_CLOEXEC) {
  sockaddr_un address;
  if (!UnixAddress(path, &address)) return ScopedDescriptor();
  ScopedDescriptor fd(::socket(AF_UNIX, SOCK_STREAM | flags, 0));
  if (!fd || ::connect(fd.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
    return ScopedDescriptor();
  return fd;
}

// A stream socket bound at `path` (which must not exist) and, unless
// `backlog` is 0, listening; an empty holder on failure (errno says why).
inline ScopedDescriptor ListenUnix(const std::string& path, int backlog) {
  sockaddr_un address;
  if (!UnixAddress(path, &address)) return ScopedDescriptor();
  ScopedDescriptor fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd || ::bind(fd.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      (backlog > 0 && ::listen(fd.Get(), backlog) != 0))
    return ScopedDescriptor();
  return fd;
}

// Writes all `size` bytes (EINTR retried, never SIGPIPE); false when the
// connection failed.
inline bool WriteAll(int fd, const void* data, size_t size) {
  const auto* p = static_cast<const uint8_t*>(data);
  while (size > 0) {
    const ssize_t n = ::send(fd, p, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// Writes one frame: its 4-byte little-endian length, then the bytes.
inline bool WriteFrame(int fd, const void* data, size_t size) {
  uint8_t prefix[Corvane::Ostrel::Cmf::kStreamLengthSize];
  const auto length = static_cast<uint32_t>(size);
  for (size_t i = 0; i < sizeof prefix; ++i) prefix[i] = static_cast<uint8_t>(length >> (8 * i));
  return WriteAll(fd, prefix, sizeof prefix) && WriteAll(fd, data, size);
}

inline constexpr std::chrono::milliseconds kNoDeadline{-1};

// The frames arriving on one descriptor, which it does not own.
class FrameInput {
 public:
  // The next frame, valid until the next call; null when the connection
  // ended, the stream was refused (Error() says why) or `timeout` passed
  // first (TimedOut()).
  const Bytes* Next(int fd, std::chrono::milliseconds timeout = kNoDeadline) {
    timedOut_ = false;
    if (reader_.HasFrame()) reader_.NextFrame();
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      while (used_ < filled_ && !reader_.HasFrame() && reader_.Error() == nullptr) {
        used_ += reader_.Consume(buffer_.get() + used_, filled_ - used_);
      }
      if (reader_.HasFrame()) return &reader_.Frame();
      if (reader_.Error() != nullptr) return nullptr;
      if (timeout != kNoDeadline && !Wait(fd, deadline)) return nullptr;
      const ssize_t n = ::recv(fd, buffer_.get(), kBufferSize, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        // A non-blocking descriptor: wait for it (bounded when asked to be).
        if (timeout == kNoDeadline) {
          pollfd item{fd, POLLIN, 0};
          (void)::poll(&item, 1, -1);
        }
        continue;
      }
      if (n <= 0) return nullptr;
      used_ = 0;
      filled_ = static_cast<size_t>(n);
    }
  }
  bool TimedOut() const { return timedOut_; }
  const char* Error() const { return reader_.Error(); }

  // Drops arriving bytes until the other side closes or resets the
  // connection; true when it did within `timeout`.
  bool WaitForEnd(int fd, std::chrono::milliseconds timeout) {
    used_ = filled_ = 0;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      if (!Wait(fd, deadline)) return false;
      const ssize_t n = ::recv(fd, buffer_.get(), kBufferSize, 0);
      if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
      if (n <= 0) return true;
    }
  }

 private:
  // Waits until `fd` is readable; false (TimedOut() set on a time-out) when
  // it did not become so before `deadline`.
  bool Wait(int fd, std::chrono::steady_clock::time_point deadline) {
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd item{fd, POLLIN, 0};
      const int ms = static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, 0x7FFFFFFF));
      const int ready = ::poll(&item, 1, ms);
      if (ready > 0) return true;
      if (ready < 0 && errno == EINTR) continue;
      timedOut_ = ready == 0;
      return false;
    }
  }

  Corvane::Ostrel::Cmf::StreamFrameReader reader_{Corvane::Ostrel::Cmf::kMaxStreamFrameSizeLimit};
  static constexpr size_t kBufferSize = 64 * 1024;
  // Not zero-filled: only the bytes a read fills are touched.
  std::unique_ptr<uint8_t[]> buffer_{new uint8_t[kBufferSize]};
  size_t used_ = 0;    // bytes of buffer_ handed to the reader
  size_t filled_ = 0;  // bytes of buffer_ read from the socket
  bool timedOut_ = false;
};

// How long FramedSocket waits for a frame, or for the connection's end,
// unless told otherwise.
inline constexpr std::chrono::milliseconds kFrameWait{60000};

// An owned connected socket with its frame input.
class FramedSocket {
 public:
  explicit FramedSocket(ScopedDescriptor fd) : fd_(std::move(fd)) {}

  int Fd() const { return fd_.Get(); }

  // Bytes exactly as given (no prefix added).
  bool WriteRaw(const Bytes& bytes) { return WriteAll(fd_.Get(), bytes.data(), bytes.size()); }
  // A frame with its length prefix; false when the write failed.
  bool WriteFrame(const void* data, size_t size) {
    return ostrel_test::WriteFrame(fd_.Get(), data, size);
  }
  // Any contiguous bytes with data() and size(): Bytes, a ZeroMQ message.
  template <class Frame>
  bool WriteFrame(const Frame& frame) {
    return WriteFrame(frame.data(), frame.size());
  }

  // The next frame, or nothing when the connection ended, the stream was
  // refused, or `timeout` passed first (then TimedOut() tells). The default
  // bound is wide: it only keeps a broken test from hanging, and a
  // sanitizer build on a loaded two-core machine can take seconds for a
  // frame of a megabyte.
  std::optional<Bytes> ReadFrame(std::chrono::milliseconds timeout = kFrameWait) {
    const Bytes* frame = input_.Next(fd_.Get(), timeout);
    if (frame == nullptr) return std::nullopt;
    return *frame;
  }
  bool TimedOut() const { return input_.TimedOut(); }
  // True when the other side closed (or reset) within `timeout`; frames
  // that arrive meanwhile are dropped.
  bool WaitForEnd(std::chrono::milliseconds timeout = kFrameWait) {
    return input_.WaitForEnd(fd_.Get(), timeout);
  }

  void Close() { fd_.Reset(); }

 private:
  ScopedDescriptor fd_;
  FrameInput input_;
};

}  // namespace ostrel_test
