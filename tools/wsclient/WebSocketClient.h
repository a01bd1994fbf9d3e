// A small WebSocket client for the demo and the host's tests: connects to a
// gateway on a numeric address, upgrades one target with the offered
// subprotocols, then sends and reads whole messages. Every operation waits
// at most its time-out; one that times out closes the connection.
//
// Threads: one thread at a time per client (it runs its own I/O context).
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace Corvane::Ostrel::Tools {

class WebSocketClient {
 public:
  using Timeout = std::chrono::milliseconds;

  WebSocketClient();
  ~WebSocketClient();
  WebSocketClient(const WebSocketClient&) = delete;
  WebSocketClient& operator=(const WebSocketClient&) = delete;

  // Connects to address:port and upgrades `target` ("/loopback/wamp"),
  // offering `subprotocols` (a Sec-WebSocket-Protocol value; empty: none)
  // and sending `headers` ("Name: value" each) with the upgrade. Returns
  // false with Error() set on failure; HttpStatus() then gives the status
  // of a refused upgrade (0 if none arrived).
  bool Connect(const std::string& address, int port, const std::string& target,
               const std::string& subprotocols, const std::vector<std::string>& headers,
               Timeout timeout);

  // The subprotocol the server chose (empty: none).
  const std::string& Subprotocol() const { return subprotocol_; }
  int HttpStatus() const { return httpStatus_; }
  const std::string& Error() const { return error_; }

  bool Send(const std::string& data, bool binary, Timeout timeout);
  // Reads one message. False when the connection ended or the time-out
  // passed; Closed() then tells whether the server closed it with a close
  // frame, whose reason is CloseReason().
  bool Read(std::string* data, bool* binary, Timeout timeout);
  // Sends a normal close and waits for the server's answering close.
  bool Close(Timeout timeout);

  bool Closed() const { return closed_; }
  const std::string& CloseReason() const { return closeReason_; }
  int CloseCode() const { return closeCode_; }

 private:
  struct State;
  std::unique_ptr<State> state_;
  std::string subprotocol_;
  std::string error_;
  std::string closeReason_;
  int closeCode_ = 0;
  int httpStatus_ = 0;
  bool closed_ = false;
};

}  // namespace Corvane::Ostrel::Tools
