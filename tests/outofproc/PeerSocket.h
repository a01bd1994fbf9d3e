// The servicer's side of a connection in tests: one end of a socketpair,
// written and read with the stream framing, every wait bounded.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>
#include <zmq.hpp>

#include "CmfStream.h"
#include "GenericScopedHandle.h"

namespace ostrel_test {

using Bytes = std::vector<uint8_t>;
using Corvane::Ostrel::Common::ScopedDescriptor;

inline Bytes ToBytes(const zmq::message_t& message) {
  const auto* data = static_cast<const uint8_t*>(message.data());
  return Bytes(data, data + message.size());
}

// Two connected stream sockets: {the communicator's end, the peer's end}.
inline std::pair<ScopedDescriptor, ScopedDescriptor> StreamPair() {
  int fds[2] = {-1, -1};
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return {};
  return {ScopedDescriptor(fds[0]), ScopedDescriptor(fds[1])};
}

class PeerSocket {
 public:
  explicit PeerSocket(ScopedDescriptor fd) : fd_(std::move(fd)) {}

  int Fd() const { return fd_.Get(); }

  // Writes all of `bytes` as they stand (no prefix added); false on failure.
  bool SendRaw(const Bytes& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::send(fd_.Get(), bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n < 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }

  // Writes one frame with its length prefix.
  bool Send(const Bytes& frame) {
    Bytes out(4);
    const uint32_t n = static_cast<uint32_t>(frame.size());
    for (int i = 0; i < 4; ++i) out[i] = static_cast<uint8_t>(n >> (8 * i));
    out.insert(out.end(), frame.begin(), frame.end());
    return SendRaw(out);
  }
  bool Send(const zmq::message_t& frame) { return Send(ToBytes(frame)); }

  // The next frame, or nothing when the connection ended or `timeout`
  // passed first (then TimedOut() tells which).
  std::optional<Bytes> Receive(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    timedOut_ = false;
    for (;;) {
      Drain();
      if (reader_.HasFrame()) {
        Bytes frame = reader_.Frame();
        reader_.NextFrame();
        return frame;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd item{fd_.Get(), POLLIN, 0};
      if (left.count() <= 0 || ::poll(&item, 1, static_cast<int>(left.count())) <= 0) {
        timedOut_ = true;
        return std::nullopt;
      }
      const ssize_t n = ::recv(fd_.Get(), buffer_.data() + pending_, buffer_.size() - pending_, 0);
      if (n <= 0) return std::nullopt;
      pending_ += static_cast<size_t>(n);
    }
  }
  bool TimedOut() const { return timedOut_; }

  // True when the other side has closed: a read sees the end (bytes still
  // unread before it are skipped).
  bool WaitForEnd(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd item{fd_.Get(), POLLIN, 0};
      if (left.count() <= 0 || ::poll(&item, 1, static_cast<int>(left.count())) <= 0) return false;
      uint8_t scratch[4096];
      const ssize_t n = ::recv(fd_.Get(), scratch, sizeof scratch, 0);
      if (n <= 0) return true;
    }
  }

  void Close() { fd_.Reset(); }

 private:
  // Moves buffered bytes into the reader until it holds a frame.
  void Drain() {
    size_t used = 0;
    while (used < pending_ && !reader_.HasFrame() && reader_.Error() == nullptr) {
      used += reader_.Consume(buffer_.data() + used, pending_ - used);
    }
    std::memmove(buffer_.data(), buffer_.data() + used, pending_ - used);
    pending_ -= used;
  }

  ScopedDescriptor fd_;
  Corvane::Ostrel::Cmf::StreamFrameReader reader_;
  std::vector<uint8_t> buffer_ = std::vector<uint8_t>(64 * 1024);
  size_t pending_ = 0;
  bool timedOut_ = false;
};

}  // namespace ostrel_test
