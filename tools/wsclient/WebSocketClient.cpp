#include "tools/wsclient/WebSocketClient.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <optional>

namespace Corvane::Ostrel::Tools {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

struct WebSocketClient::State {
  // Declared before ws, which is built on it and must be destroyed first.
  asio::io_context io;
  websocket::stream<beast::tcp_stream> ws{io};
  beast::flat_buffer buffer;

  // Starts an operation with `start(handler)` and runs it until it completes
  // or the time-out passes; a time-out closes the socket, which completes
  // the operation with an error. False (and `*error` says what) on either.
  template <typename Start>
  bool Run(const char* what, Timeout timeout, Start start, std::string* error,
           beast::error_code* result = nullptr) {
    beast::error_code ec;
    bool done = false;
    // The trailing pack swallows the byte count that reads and writes pass after the error code;
    // connect, handshake and close pass none.
    start([&](beast::error_code e, auto&&...) {
      ec = e;
      done = true;
    });
    // A context that ran out of work stays stopped, and run_for would return at once without this.
    io.restart();
    io.run_for(timeout);
    if (!done) {
      beast::get_lowest_layer(ws).close();
      io.restart();
      // The handler refers to the locals ec and done, so the aborted operation is given time to
      // complete before they go out of scope.
      io.run_for(std::chrono::seconds(1));
    }
    if (result != nullptr) *result = ec;
    if (done && !ec) return true;
    *error = std::string(what) + ": " + (done ? ec.message() : std::string("timed out"));
    return false;
  }
};

WebSocketClient::WebSocketClient() : state_(std::make_unique<State>()) {}
// Defined here because unique_ptr can delete State only where its type is complete.
WebSocketClient::~WebSocketClient() = default;

bool WebSocketClient::Connect(const std::string& address, int port, const std::string& target,
                              const std::string& subprotocols,
                              const std::vector<std::string>& headers, Timeout timeout) {
  beast::error_code ec;
  const auto ip = asio::ip::make_address(address, ec);
  if (ec) {
    error_ = "bad address " + address + ": " + ec.message();
    return false;
  }
  const tcp::endpoint endpoint(ip, static_cast<unsigned short>(port));
  if (!state_->Run(
          "connect", timeout,
          [&](auto handler) {
            beast::get_lowest_layer(state_->ws).async_connect(endpoint, handler);
          },
          &error_)) {
    return false;
  }
  // Must be set before the handshake, which calls the decorator while building the request. The
  // stream keeps it, hence the captures by copy.
  state_->ws.set_option(
      websocket::stream_base::decorator([subprotocols, headers](websocket::request_type& request) {
        if (!subprotocols.empty()) request.set(http::field::sec_websocket_protocol, subprotocols);
        for (const std::string& line : headers) {
          const size_t colon = line.find(':');
          if (colon == std::string::npos) continue;
          // "X-Id:  7" has its colon at 4 and its value at 7, giving "X-Id" and "7"; "X-Id:" gives
          // an empty value. A repeated name replaces the earlier field.
          const size_t value = line.find_first_not_of(' ', colon + 1);
          request.set(line.substr(0, colon), value == std::string::npos ? "" : line.substr(value));
        }
      }));
  websocket::response_type response;
  const std::string host = address + ":" + std::to_string(port);
  const bool upgraded = state_->Run(
      "upgrade", timeout,
      [&](auto handler) { state_->ws.async_handshake(response, host, target, handler); }, &error_);
  // Copied before the result is tested, so that a refused upgrade still reports its status.
  httpStatus_ = static_cast<int>(response.result_int());
  if (!upgraded) return false;
  subprotocol_ = std::string(response[http::field::sec_websocket_protocol]);
  return true;
}

bool WebSocketClient::Send(const std::string& data, bool binary, Timeout timeout) {
  // The mode sticks to the stream, so it is set for each message.
  state_->ws.binary(binary);
  return state_->Run(
      "send", timeout, [&](auto handler) { state_->ws.async_write(asio::buffer(data), handler); },
      &error_);
}

bool WebSocketClient::Read(std::string* data, bool* binary, Timeout timeout) {
  beast::error_code ec;
  if (!state_->Run(
          "read", timeout, [&](auto handler) { state_->ws.async_read(state_->buffer, handler); },
          &error_, &ec)) {
    // A time-out or dropped connection gives another error and leaves closed_ false.
    closed_ = ec == websocket::error::closed;
    if (closed_) {
      closeReason_ = std::string(state_->ws.reason().reason.c_str());
      closeCode_ = static_cast<int>(state_->ws.reason().code);
    }
    return false;
  }
  *data = beast::buffers_to_string(state_->buffer.data());
  // async_read appends to the buffer, so a message left here would be returned again in front of
  // the next.
  state_->buffer.consume(state_->buffer.size());
  if (binary != nullptr) *binary = state_->ws.got_binary();
  return true;
}

// Messages that arrive while waiting for the answering close are discarded, so wanted ones must be
// read first.
bool WebSocketClient::Close(Timeout timeout) {
  return state_->Run(
      "close", timeout,
      [&](auto handler) { state_->ws.async_close(websocket::close_code::normal, handler); },
      &error_);
}

}  // namespace Corvane::Ostrel::Tools
