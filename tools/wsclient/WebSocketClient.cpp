#include "WebSocketClient.h"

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
  asio::io_context io;
  websocket::stream<beast::tcp_stream> ws{io};
  beast::flat_buffer buffer;

  // Runs the started operation until `done` or the time-out; a time-out
  // closes the socket, which completes the operation with an error.
  bool Wait(const bool& done, Timeout timeout) {
    io.restart();
    io.run_for(timeout);
    if (done) return true;
    beast::get_lowest_layer(ws).close();
    io.restart();
    io.run_for(std::chrono::seconds(1));
    return false;
  }
};

WebSocketClient::WebSocketClient() : state_(std::make_unique<State>()) {}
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
  bool done = false;
  beast::get_lowest_layer(state_->ws)
      .async_connect(tcp::endpoint(ip, static_cast<unsigned short>(port)),
                     [&](beast::error_code e) {
                       ec = e;
                       done = true;
                     });
  if (!state_->Wait(done, timeout) || ec) {
    error_ = "connect: " + (ec ? ec.message() : std::string("timed out"));
    return false;
  }
  state_->ws.set_option(websocket::stream_base::decorator([subprotocols, headers](
                                                               websocket::request_type& request) {
    if (!subprotocols.empty()) request.set(http::field::sec_websocket_protocol, subprotocols);
    for (const std::string& line : headers) {
      const size_t colon = line.find(':');
      if (colon == std::string::npos) continue;
      const size_t value = line.find_first_not_of(' ', colon + 1);
      request.set(line.substr(0, colon), value == std::string::npos ? "" : line.substr(value));
    }
  }));
  websocket::response_type response;
  done = false;
  const std::string host = address + ":" + std::to_string(port);
  state_->ws.async_handshake(response, host, target, [&](beast::error_code e) {
    ec = e;
    done = true;
  });
  const bool finished = state_->Wait(done, timeout);
  httpStatus_ = static_cast<int>(response.result_int());
  if (!finished || ec) {
    error_ = "upgrade: " + (ec ? ec.message() : std::string("timed out"));
    return false;
  }
  subprotocol_ = std::string(response[http::field::sec_websocket_protocol]);
  return true;
}

bool WebSocketClient::Send(const std::string& data, bool binary, Timeout timeout) {
  state_->ws.binary(binary);
  beast::error_code ec;
  bool done = false;
  state_->ws.async_write(asio::buffer(data), [&](beast::error_code e, size_t) {
    ec = e;
    done = true;
  });
  if (!state_->Wait(done, timeout) || ec) {
    error_ = "send: " + (ec ? ec.message() : std::string("timed out"));
    return false;
  }
  return true;
}

bool WebSocketClient::Read(std::string* data, bool* binary, Timeout timeout) {
  beast::error_code ec;
  bool done = false;
  state_->ws.async_read(state_->buffer, [&](beast::error_code e, size_t) {
    ec = e;
    done = true;
  });
  if (!state_->Wait(done, timeout)) {
    error_ = "read: timed out";
    return false;
  }
  if (ec) {
    closed_ = ec == websocket::error::closed;
    if (closed_) {
      closeReason_ = std::string(state_->ws.reason().reason.c_str());
      closeCode_ = static_cast<int>(state_->ws.reason().code);
    }
    error_ = "read: " + ec.message();
    return false;
  }
  *data = beast::buffers_to_string(state_->buffer.data());
  state_->buffer.consume(state_->buffer.size());
  if (binary != nullptr) *binary = state_->ws.got_binary();
  return true;
}

bool WebSocketClient::Close(Timeout timeout) {
  beast::error_code ec;
  bool done = false;
  state_->ws.async_close(websocket::close_code::normal, [&](beast::error_code e) {
    ec = e;
    done = true;
  });
  if (!state_->Wait(done, timeout) || ec) {
    error_ = "close: " + (ec ? ec.message() : std::string("timed out"));
    return false;
  }
  return true;
}

}  // namespace Corvane::Ostrel::Tools
