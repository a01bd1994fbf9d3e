// The host side of the servicer socket, played by a test: a listening Unix
// socket, and on each accepted connection framed reads and writes with
// deadlines (raw writes for frames no real host would send). Frames are
// parsed and built with the project's codec and stream framing.
//
// One thread at a time per object; every wait is bounded.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "GenericScopedHandle.h"

namespace ostrel_test {

using Bytes = std::vector<uint8_t>;

class ScriptedConnection {
 public:
  explicit ScriptedConnection(Corvane::Ostrel::Common::ScopedDescriptor socket);

  // The next whole frame, or nothing when the peer closed or `timeout`
  // passed (then TimedOut() tells which).
  std::optional<Bytes> ReadFrame(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  bool TimedOut() const { return timedOut_; }
  // Waits for the peer to close; true when it did within `timeout` (frames
  // that arrive meanwhile are dropped).
  bool WaitClosed(std::chrono::milliseconds timeout = std::chrono::seconds(10));

  // A frame with its length prefix; false when the write failed.
  bool WriteFrame(const void* data, size_t size);
  bool WriteFrame(const Bytes& frame) { return WriteFrame(frame.data(), frame.size()); }
  // Bytes exactly as given.
  bool WriteRaw(const Bytes& bytes);
  void Close() { socket_.Reset(); }

 private:
  Corvane::Ostrel::Common::ScopedDescriptor socket_;
  Bytes pending_;  // read but not yet taken
  bool timedOut_ = false;
};

class ScriptedHost {
 public:
  // Listens at `path` (which must not exist).
  explicit ScriptedHost(const std::string& path);
  ~ScriptedHost();
  const std::string& Path() const { return path_; }
  // The next connection, or nothing after `timeout`.
  std::optional<ScriptedConnection> Accept(
      std::chrono::milliseconds timeout = std::chrono::seconds(10));

 private:
  std::string path_;
  Corvane::Ostrel::Common::ScopedDescriptor listener_;
};

// The message bytes of a zmq::message_t-returning codec Make... call.
template <typename Message>
Bytes ToBytes(const Message& message) {
  const auto* data = static_cast<const uint8_t*>(message.data());
  return Bytes(data, data + message.size());
}

}  // namespace ostrel_test
