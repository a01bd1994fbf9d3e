// A plain TCP client for the gateway tests that must send what an HTTP
// library would not (odd targets, partial heads, pipelined requests, a
// declared body that never comes) and read the answers byte for byte.
// Every wait is bounded by its deadline.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <string>

namespace ostrel_test {

struct RawResponse {
  int status = 0;                              // 0: no complete answer
  std::string version;                         // "1.0" or "1.1"
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  bool HasHeader(const std::string& lowerName) const { return headers.count(lowerName) != 0; }
};

class RawHttp {
 public:
  using Clock = std::chrono::steady_clock;

  RawHttp() = default;
  ~RawHttp();
  RawHttp(const RawHttp&) = delete;
  RawHttp& operator=(const RawHttp&) = delete;

  // To 127.0.0.1:port, from `fromAddress` (another loopback address, say)
  // when given.
  bool Connect(int port, const char* fromAddress = nullptr);
  // Sends all of `bytes` unless the peer stops taking them before the
  // deadline; returns how many were sent.
  size_t Send(const std::string& bytes, Clock::time_point deadline);
  // Reads one response (status line, headers, a Content-Length body; no
  // body for 1xx, 204 and 304). Bytes after it stay for the next call.
  RawResponse Read(Clock::time_point deadline);
  // The next `count` bytes after what Read() took; fewer when the stream
  // ends or the deadline passes first.
  std::string ReadBytes(size_t count, Clock::time_point deadline);
  // Whether the peer closed the connection (end of stream or reset) before
  // the deadline; what it still sent is dropped.
  bool ClosedBy(Clock::time_point deadline);
  int fd() const { return fd_; }

 private:
  // Appends what arrives to pending_; false at end of stream, an error or
  // the deadline.
  bool Fill(Clock::time_point deadline);

  int fd_ = -1;
  std::string pending_;
};

}  // namespace ostrel_test
