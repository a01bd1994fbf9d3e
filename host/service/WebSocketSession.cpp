#include "host/service/WebSocketSession.h"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket.hpp>

#include <deque>
#include <optional>
#include <sstream>

#include <ostrel/CmfMessages.h>
#include <ostrel/OstrelLog.h>
#include "host/service/GatewayConnection.h"

namespace {
constexpr char kLogSource[] = "host\\WebSocketSession";
// How long a stopping host waits for a client's answer to its close.
constexpr auto kStopCloseWait = std::chrono::milliseconds(500);
// The most one read of a WebSocket message takes at once.
constexpr size_t kReadPiece = 64 * 1024;
}  // namespace

namespace Corvane::Ostrel::Host {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;

std::optional<std::string> ChooseWampSubprotocol(const std::string& offered) {
  std::stringstream list(offered);
  std::string item;
  while (std::getline(list, item, ',')) {
    const size_t first = item.find_first_not_of(" \t");
    if (first == std::string::npos) continue;
    const size_t last = item.find_last_not_of(" \t");
    const std::string name = item.substr(first, last - first + 1);
    if (name == kWampJson || name == kWampMsgpack) return name;
  }
  return std::nullopt;
}

namespace {

class WebSocketSession : public GatewayConnection,
                         public WampPeer,
                         public std::enable_shared_from_this<WebSocketSession> {
 public:
  WebSocketSession(beast::tcp_stream stream, std::string capability, std::string subprotocol,
                   const WebSocketLimits& limits, WampBridge* bridge, ConnectionTracker* tracker,
                   ConnectionTracker::Slot slot)
      : slot_(std::move(slot)),
        ws_(std::move(stream)),
        capability_(std::move(capability)),
        subprotocol_(std::move(subprotocol)),
        limits_(limits),
        bridge_(bridge),
        tracker_(tracker),
        incomingShare_(limits.budget),
        outgoingShare_(limits.budget),
        stopTimer_(ws_.get_executor()) {}

  ~WebSocketSession() override {
    if (sessionId_ != 0) bridge_->Close(sessionId_, kCloseReasonLost);
    tracker_->Remove(this);
  }

  void Run(http::request<http::empty_body> request, const std::string& alreadyRead) {
    // The WebSocket stream keeps its own deadlines; the TCP stream's would
    // cut an idle but healthy session.
    beast::get_lowest_layer(ws_).expires_never();
    websocket::stream_base::timeout timeouts{};
    timeouts.handshake_timeout = limits_.handshakeTimeout;
    timeouts.idle_timeout = limits_.idleTimeout;
    timeouts.keep_alive_pings = true;
    ws_.set_option(timeouts);
    ws_.read_message_max(limits_.maxMessageBytes);
    const std::string subprotocol = subprotocol_;
    ws_.set_option(websocket::stream_base::decorator([subprotocol](websocket::response_type& res) {
      res.set(http::field::sec_websocket_protocol, subprotocol);
    }));
    ws_.binary(subprotocol_ == kWampMsgpack);
    auto accepted = [self = shared_from_this()](beast::error_code ec) { self->OnAccept(ec); };
    if (alreadyRead.empty()) return ws_.async_accept(request, std::move(accepted));
    // The stream can only be handed bytes read ahead together with the
    // request they follow: the head is written out again in front of them,
    // and the stream reads it once more and keeps the rest as its input.
    std::ostringstream head;
    head << request.base();
    acceptInput_ = head.str() + alreadyRead;
    ws_.async_accept(boost::asio::buffer(acceptInput_), std::move(accepted));
  }

  std::string Describe() const override {
    return "websocket session=" + std::to_string(sessionId_) +
           " writing=" + std::to_string(writing_) +
           " closeRequested=" + std::to_string(closeRequested_) +
           " closePending=" + std::to_string(closePending_) +
           " open=" + std::to_string(ws_.is_open()) + " queued=" + std::to_string(outgoing_.size());
  }

  void Stop() override {
    boost::asio::post(ws_.get_executor(), [self = shared_from_this()] {
      self->stopping_ = true;
      if (self->sessionId_ != 0) self->bridge_->Close(self->sessionId_, Cmf::kCloseReasonServer);
      self->sessionId_ = 0;
      self->CloseFromServer(websocket::close_code::going_away, "Server Closed Connection");
      // A client that does not answer the close must not hold the stop.
      self->ForceCloseAfter(kStopCloseWait);
    });
  }

  // Bridge thread.
  void OnWampMessage(std::string data) override {
    boost::asio::post(ws_.get_executor(),
                      [self = shared_from_this(), data = std::move(data)]() mutable {
                        self->Queue(std::move(data));
                      });
  }

  void OnWampClose(uint8_t reason) override {
    boost::asio::post(ws_.get_executor(), [self = shared_from_this(), reason] {
      // The capability side forgot the session already.
      self->sessionId_ = 0;
      self->CloseFromServer(websocket::close_code::normal, Cmf::CloseReasonText(reason));
    });
  }

 private:
  void OnAccept(beast::error_code ec) {
    if (ec) return;  // the handshake failed; the session ends with this
    if (stopping_) return;
    sessionId_ =
        bridge_->Open(capability_, subprotocol_ == kWampMsgpack ? kWampModeMsgpack : kWampModeJson,
                      0, std::static_pointer_cast<WampPeer>(shared_from_this()));
    if (sessionId_ == 0) {
      CloseFromServer(websocket::close_code::try_again_later, "Server Closed Connection");
      return;
    }
    OSTREL_LOG(INFO) << "WAMP session " << sessionId_ << " opened with " << capability_ << " ("
                     << subprotocol_ << ")";
    Read();
  }

  // A message is read in pieces, each taken from the memory budget as it
  // arrives, so that sessions that each send one large message cannot
  // together hold more than the budget.
  void Read() {
    ws_.async_read_some(
        readBuffer_, kReadPiece,
        [self = shared_from_this()](beast::error_code ec, size_t n) { self->OnRead(ec, n); });
  }

  void OnRead(beast::error_code ec, size_t n) {
    if (ec) {
      if (sessionId_ != 0) {
        const bool byClient = ec == websocket::error::closed;
        OSTREL_LOG(INFO) << "WAMP session " << sessionId_ << " with " << capability_
                         << (byClient ? " closed by the client" : " lost: ")
                         << (byClient ? "" : ec.message());
        bridge_->Close(sessionId_, byClient ? Cmf::kCloseReasonClient : kCloseReasonLost);
        sessionId_ = 0;
      }
      return;  // the last handler: the session ends
    }
    if (!incomingShare_.Take(n)) return OverBudget("a message from the client");
    if (!ws_.is_message_done()) return Read();
    const std::string data = beast::buffers_to_string(readBuffer_.data());
    readBuffer_.consume(readBuffer_.size());
    incomingShare_.Reset();
    if (sessionId_ != 0 && !bridge_->Send(sessionId_, data)) {
      bridge_->Close(sessionId_, kCloseReasonLost);
      sessionId_ = 0;
      CloseFromServer(websocket::close_code::try_again_later, "Server Closed Connection");
    }
    Read();
  }

  // The gateway's memory budget cannot hold `what`: the session ends.
  void OverBudget(const char* what) {
    OSTREL_LOG(WARNING) << "WAMP session " << sessionId_ << " with " << capability_ << ": " << what
                        << " would pass the memory budget; closing it";
    if (sessionId_ != 0) bridge_->Close(sessionId_, kCloseReasonLost);
    sessionId_ = 0;
    readBuffer_.consume(readBuffer_.size());
    incomingShare_.Reset();
    CloseFromServer(websocket::close_code::policy_error, "Server Closed Connection");
  }

  void Queue(std::string data) {
    if (closeRequested_) return;
    queuedBytes_ += data.size();
    if (queuedBytes_ > limits_.maxQueuedBytes) {
      OSTREL_LOG(WARNING) << "WAMP session " << sessionId_ << ": the client reads too slowly ("
                          << queuedBytes_ << " bytes waiting); closing it";
      if (sessionId_ != 0) bridge_->Close(sessionId_, kCloseReasonLost);
      sessionId_ = 0;
      CloseFromServer(websocket::close_code::policy_error, "Server Closed Connection");
      return;
    }
    if (!outgoingShare_.Take(data.size())) return OverBudget("a message to the client");
    outgoing_.push_back(std::move(data));
    if (!writing_) Write();
  }

  void Write() {
    writing_ = true;
    ws_.async_write(
        boost::asio::buffer(outgoing_.front()),
        [self = shared_from_this()](beast::error_code ec, size_t) { self->OnWrite(ec); });
  }

  void OnWrite(beast::error_code ec) {
    writing_ = false;
    queuedBytes_ -= outgoing_.front().size();
    outgoingShare_.Give(outgoing_.front().size());
    outgoing_.pop_front();
    if (ec) return;  // the read side sees the failure too
    if (closePending_) {
      SendClose();
    } else if (!outgoing_.empty()) {
      Write();
    }
  }

  // Closes the WebSocket from the server's side once queued messages went
  // out; a close and a write may not overlap.
  void CloseFromServer(websocket::close_code code, const char* text) {
    if (closeRequested_) return;
    closeRequested_ = true;
    closeReason_ = websocket::close_reason(code, text);
    if (writing_) {
      closePending_ = true;
    } else {
      SendClose();
    }
    // Whatever the client and the stream's close do, the session ends
    // within the handshake time: a close whose answer never comes (or
    // whose operation never completes once the client has gone) must not
    // keep the session and its slot.
    ForceCloseAfter(limits_.handshakeTimeout);
  }

  // Closes the TCP connection after `wait` unless the session ended first
  // (the wait holds no reference: a session whose operations are all done
  // goes at once); a later call replaces the wait.
  void ForceCloseAfter(std::chrono::milliseconds wait) {
    stopTimer_.expires_after(wait);
    stopTimer_.async_wait([weak = weak_from_this()](beast::error_code ec) {
      if (ec) return;
      auto self = weak.lock();
      if (!self) return;
      beast::get_lowest_layer(self->ws_).close();
      // The stream's operations end with the closed socket, and the session
      // with them. Should one of them stay suspended inside the stream (a
      // close beside a failing read, seen under fuzzing), the session gives
      // back what it counts for now, so that it cannot hold a slot or the
      // budget; its object goes when that operation or the loop ends.
      self->slot_.reset();
      self->incomingShare_.Reset();
      self->outgoingShare_.Reset();
      self->tracker_->Remove(self.get());
    });
  }

  void SendClose() {
    closePending_ = false;
    // A stream that is no longer open is closing already, by itself (a
    // protocol error of the client's, found by the pending read, which
    // ends with it); a second close beside that one would never complete.
    if (!ws_.is_open()) return;
    ws_.async_close(closeReason_, [self = shared_from_this()](beast::error_code) {});
  }

  // This session's admission, released at its end (or when it is forced
  // closed).
  std::optional<ConnectionTracker::Slot> slot_;
  websocket::stream<beast::tcp_stream> ws_;
  const std::string capability_;
  const std::string subprotocol_;
  const WebSocketLimits limits_;
  WampBridge* const bridge_;
  ConnectionTracker* const tracker_;
  // Everything below on the session's event loop only.
  beast::flat_buffer readBuffer_;
  std::string acceptInput_;  // the upgrade head and the bytes read after it
  std::deque<std::string> outgoing_;
  MemoryBudget::Share incomingShare_;  // the message being read
  MemoryBudget::Share outgoingShare_;  // outgoing_
  uint64_t queuedBytes_ = 0;
  uint64_t sessionId_ = 0;  // 0: no session open with the capability
  bool writing_ = false;
  bool closeRequested_ = false;
  bool closePending_ = false;
  bool stopping_ = false;
  websocket::close_reason closeReason_;
  boost::asio::steady_timer stopTimer_;
};

}  // namespace

void StartWebSocketSession(beast::tcp_stream stream, http::request<http::empty_body> request,
                           const std::string& alreadyRead, const std::string& capability,
                           const std::string& subprotocol, const WebSocketLimits& limits,
                           WampBridge* bridge, ConnectionTracker* tracker,
                           ConnectionTracker::Slot slot) {
  auto session = std::make_shared<WebSocketSession>(std::move(stream), capability, subprotocol,
                                                    limits, bridge, tracker, std::move(slot));
  tracker->Add(session);
  session->Run(std::move(request), alreadyRead);
}

}  // namespace Corvane::Ostrel::Host
