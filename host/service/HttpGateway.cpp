#include "host/service/HttpGateway.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include <ostrel/CmfFrame.h>
#include <ostrel/CmfMessages.h>
#include <ostrel/CmfStream.h>
#include <ostrel/ErrorResponse.h>
#include <ostrel/LineBudget.h>
#include <ostrel/OstrelLog.h>
#include <ostrel/Platform.h>
#include <ostrel/ThreadAnnotations.h>
#include "host/service/ActivityNotes.h"
#include "host/service/AnswerBytes.h"
#include "host/service/CallDeadlines.h"
#include "host/service/CapabilityRoutes.h"
#include "host/service/DispatcherLink.h"
#include "host/service/GatewayConnection.h"
#include "host/service/HeaderText.h"
#include "host/service/HttpRules.h"
#include "host/service/MemoryBudget.h"
#include "host/service/Processors.h"
#include "host/service/WebSocketSession.h"

namespace {
constexpr char kLogSource[] = "host\\HttpGateway";
constexpr size_t kMaxFrameText = std::numeric_limits<uint16_t>::max();
// The default number of I/O threads: half the hardware threads, since each
// request also takes the dispatcher's thread and a listener thread; at
// least two, so that one busy connection does not hold every other, and at
// most eight. The I/O threads do most of a request's work (TCP, parsing,
// the hand-off to the listener), so with fewer loops than busy connections
// requests queue behind each other on a loop: at 64 keep-alive clients
// seven loops answered twice as many requests as three. Past eight, loops
// that each hold a connection or two sleep and are woken for nearly every
// request, which costs CPU and gains nothing.
constexpr unsigned kMinDefaultIoThreads = 2;
constexpr unsigned kMaxDefaultIoThreads = 8;
// How long a request's activity note waits for others to go with it.
constexpr auto kNoteDelay = std::chrono::milliseconds(5);
// The most notes an I/O thread holds for its next batch; one more sends
// them at once.
constexpr size_t kMaxPendingNotes = 4096;
// How long NotesAtOnce() waits for the loops to send what they hold.
constexpr auto kNotesAtOnceBound = std::chrono::seconds(1);
// How long Stop() lets connections finish their answers.
constexpr auto kStopGrace = std::chrono::seconds(3);
// After an answer that leaves a body unread, the rest of it is read and
// dropped for a moment before the socket closes, so the close does not
// reset the connection before the client has read the answer.
constexpr auto kLingerTime = std::chrono::milliseconds(500);
constexpr size_t kLingerBytes = 4u << 20;
// The most a body read asks for at once.
constexpr uint64_t kBodyReadSize = 64 * 1024;
// Chunked bodies: the extensions of one chunk-header line, and the trailer
// (its fields are read but never forwarded).
constexpr size_t kMaxChunkExtensionBytes = 4096;
constexpr size_t kMaxTrailerFields = 32;
constexpr size_t kMaxTrailerBytes = 8192;
// Empty lines a client may send before a request line (robustness for
// clients that end a body with an extra CRLF).
constexpr size_t kMaxLeadingEmptyLineBytes = 16;
// A request frame to a servicer's connection holds, besides the body, its
// headers, URI, both names and fixed fields; this leaves room for the
// longest source name.
constexpr size_t kMaxFrameNameBytes = 256;
}  // namespace

namespace Corvane::Ostrel::Host {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

// Writes an AnswerBytes as one buffer. Responses only: nothing parses into
// it.
struct AnswerBody {
  using value_type = AnswerBytes;

  static std::uint64_t size(const value_type& body) { return body.size(); }

  class writer {
   public:
    using const_buffers_type = asio::const_buffer;

    template <bool isRequest, class Fields>
    writer(const http::header<isRequest, Fields>&, const value_type& body) : body_(body) {}

    void init(beast::error_code& ec) { ec = {}; }

    boost::optional<std::pair<const_buffers_type, bool>> get(beast::error_code& ec) {
      ec = {};
      const std::string_view bytes = body_.View();
      return {{const_buffers_type(bytes.data(), bytes.size()), false}};
    }

   private:
    const value_type& body_;
  };
};

using Response = http::response<AnswerBody>;

bool IsForwardedMethod(http::verb method) {
  switch (method) {
    case http::verb::get:
    case http::verb::head:
    case http::verb::post:
    case http::verb::put:
    case http::verb::patch:
    case http::verb::delete_:
    case http::verb::options:
      return true;
    default:
      return false;
  }
}

void SetError(Response& response, http::status status, int reason, uint32_t requestId) {
  response.result(status);
  response.set(http::field::content_type, "application/json");
  response.body() = ErrorResponse(reason, requestId).GetJsonBody();
}

void SetAnswer(Response& response, FrameAnswer& answer, uint32_t requestId) {
  const HeaderList headers = ParseHeaderLines(answer.headers);
  if (const auto refused = RefuseAnswer(answer.status, headers)) {
    OSTREL_LOG(ERROR) << "Capability answer to request " << requestId
                      << " cannot be written: " << *refused;
    SetError(response, http::status::bad_gateway, ErrorResponse::kInternalError, requestId);
    return;
  }
  response.result(answer.status);
  for (const auto& [name, value] : headers) {
    if (IsHopByHopHeader(name)) continue;
    response.insert(name, value);
  }
  response.body() = std::move(answer.body);
}

// Counts refusals and tells when a line about them is due: at most once a
// second, with the number since the last line. Any thread.
class RefusalLines {
 public:
  // The count to report now (this refusal included), or 0 when the last
  // line is less than a second old.
  uint64_t Note() {
    const auto now = LineBudget::Clock::now();
    ::Ostrel::MutexLock lock(mutex_);
    return lines_.Count(now) ? lines_.Written(now) : 0;
  }

 private:
  ::Ostrel::Mutex mutex_;
  LineBudget lines_ OSTREL_GUARDED_BY(mutex_){std::chrono::seconds(1)};
};

std::string RefusalText(ConnectionTracker::Refusal refusal, size_t total, size_t perAddress,
                        const std::string& address, const char* what) {
  if (refusal == ConnectionTracker::Refusal::kAddressFull) {
    return std::to_string(perAddress) + " " + what + " from " + address + " are open";
  }
  return std::to_string(total) + " " + what + " are open";
}

// What the gateway's connections share: the settings, the link, the
// limits and budgets, and the event loops. HttpGateway::Impl is this, kept
// out of the public header.
class GatewayState {
 public:
  using Settings = HttpGateway::Settings;

  // One event loop per I/O thread, run by that thread alone.
  struct Loop {
    Loop(std::chrono::milliseconds requestTimeout, ActivityNotes* notes)
        : context(1),
          work(context.get_executor()),
          deadlines(context, requestTimeout),
          notes(notes),
          notesTimer(context) {}

    // Queues a request note. The first note of a batch sets a timer, and
    // the batch goes to the monitor when it fires, with every note queued
    // by then: the monitor wakes, and writes the settings store, once a
    // batch rather than once a request. Once the host has begun to stop
    // (NotesAtOnce), a batch goes from a handler posted with its first
    // note instead, after the handlers already queued (their notes join
    // it). The loop's thread only.
    void NoteRequest(const std::string& capability) {
      if (notes == nullptr) return;
      pendingNotes.push_back(capability);
      if (pendingNotes.size() >= kMaxPendingNotes) return FlushNotes();
      if (flushPending) return;
      flushPending = true;
      if (notesAtOnce) {
        asio::post(context, [this] { FlushNotes(); });
        return;
      }
      notesTimer.expires_after(kNoteDelay);
      notesTimer.async_wait([this](beast::error_code) { FlushNotes(); });
    }
    // Sends what is queued; later notes go without delay. On the loop's
    // thread (posted by the gateway's NotesAtOnce).
    void NotesAtOnce() {
      notesAtOnce = true;
      FlushNotes();
    }
    // Memory of request bodies already sent, for the next bodies read on
    // this loop, empty. A body let go once its frame is built and read anew
    // into new memory would be given back to the system and faulted in
    // again for each request. The loop's thread only.
    std::string TakeSpareBody() {
      if (spareBodies.empty()) return std::string();
      std::string body = std::move(spareBodies.back());
      spareBodies.pop_back();
      spareBytes -= body.capacity();
      body.clear();
      return body;
    }
    // Keeps `body`'s memory for a later body while the kept ones hold at
    // most kSpareBodyBytes.
    void KeepSpareBody(std::string& body) {
      const size_t bytes = body.capacity();
      if (bytes < kSmallestSpareBody || spareBytes + bytes > kSpareBodyBytes) return;
      spareBytes += bytes;
      spareBodies.push_back(std::move(body));
    }
    // Also from Stop(), once the loop's thread has ended.
    void FlushNotes() {
      flushPending = false;
      if (pendingNotes.empty()) return;
      notes->RequestsRelayed(pendingNotes);
      pendingNotes.clear();
    }

    asio::io_context context;
    // Keeps the loop running while no socket operation is pending: a
    // request whose answer is awaited has none until the answer is posted
    // back.
    asio::executor_work_guard<asio::io_context::executor_type> work;
    CallDeadlines deadlines;
    ActivityNotes* const notes;  // null: no notes
    // Each loop keeps at most this much (an I/O thread's share of the
    // bodies being read at once), and no body too small to matter.
    static constexpr size_t kSpareBodyBytes = size_t{2} << 20;
    static constexpr size_t kSmallestSpareBody = 4096;
    std::vector<std::string> spareBodies;
    size_t spareBytes = 0;
    std::vector<std::string> pendingNotes;
    asio::steady_timer notesTimer;
    bool flushPending = false;  // a timer or a handler will send pendingNotes
    bool notesAtOnce = false;
  };
  static std::vector<std::unique_ptr<Loop>> MakeLoops(int count,
                                                      std::chrono::milliseconds requestTimeout,
                                                      ActivityNotes* notes) {
    std::vector<std::unique_ptr<Loop>> loops;
    const int n = count > 0 ? count : HttpGateway::DefaultIoThreads();
    loops.reserve(n);
    for (int i = 0; i < n; ++i) loops.push_back(std::make_unique<Loop>(requestTimeout, notes));
    return loops;
  }

  GatewayState(Settings settings, DispatcherLink* link, ActivityNotes* notes,
               std::function<std::string()> status, std::unique_ptr<WampBridge> bridge)
      : settings(std::move(settings)),
        link(link),
        status(std::move(status)),
        bridge(std::move(bridge)),
        budget(this->settings.memoryBudget),
        loops(MakeLoops(this->settings.ioThreads, this->settings.requestTimeout, notes)),
        workers(static_cast<size_t>(std::max(1, this->settings.threads))),
        acceptor(loops.front()->context) {}

  void Accept();
  void OnAccept(beast::error_code ec, Loop& loop, tcp::socket socket);

  // The id of the next forwarded request; unique among the requests in
  // flight, never 0 (which stands for "not forwarded" in error bodies). Any
  // thread.
  uint32_t NextRequestId() {
    uint32_t id = nextRequestId.fetch_add(1, std::memory_order_relaxed);
    while (id == 0) id = nextRequestId.fetch_add(1, std::memory_order_relaxed);
    return id;
  }

  // Counts a request refused for a revoked token, and logs the count at
  // most once a second (a client can send such requests as fast as it
  // likes). The token is never logged, only its length. Any thread.
  void NoteRevokedToken(const std::string& capability, size_t tokenLength) {
    const uint64_t refused = revokedRefused.fetch_add(1, std::memory_order_relaxed) + 1;
    if (revokedLines.Note() == 0) return;
    OSTREL_LOG(WARNING) << "Refused a revoked token of length " << tokenLength << " for "
                        << capability << " (" << refused << " refused in all)";
  }

  const Settings settings;
  DispatcherLink* const link;
  const std::function<std::string()> status;
  const std::unique_ptr<WampBridge> bridge;
  ConnectionTracker tracker;
  MemoryBudget budget;
  RefusalLines refusedBudget;
  RefusalLines refusedConnections;
  RefusalLines refusedSessions;
  std::atomic<bool> stopping{false};
  std::atomic<uint32_t> nextRequestId{1};
  std::atomic<uint64_t> revokedRefused{0};
  RefusalLines revokedLines;
  // Declared after the tracker: handlers still queued hold sessions, whose
  // destructors reach the tracker when the loops go. Each connection lives
  // on one loop, given in turn at accept, so its handlers never run on two
  // threads and need no strand; the acceptor is on the first loop.
  const std::vector<std::unique_ptr<Loop>> loops;
  size_t nextLoop = 0;  // on the acceptor's loop only
  asio::thread_pool workers;
  tcp::acceptor acceptor;
  std::vector<std::thread> ioThreads;
  bool stopped = false;
};

// One HTTP connection: reads a request head, decides, reads the body only
// when it will be delivered, answers, and reads the next request.
class HttpSession : public GatewayConnection,
                    public AwaitedCall,
                    public std::enable_shared_from_this<HttpSession> {
 public:
  // `socket` belongs to `loop`'s context; `slot` is its admission.
  HttpSession(GatewayState& gateway, GatewayState::Loop& loop, tcp::socket socket,
              ConnectionTracker::Slot slot)
      : slot_(std::move(slot)),
        share_(&gateway.budget),
        gateway_(gateway),
        loop_(loop),
        settings_(gateway.settings),
        stream_(std::move(socket)),
        // Whatever a client sends is parsed out of this buffer, so its
        // bound is the bound on every line the parser must see whole (a
        // request head, a chunk-header line, a trailer): a head within
        // the header limit and one body read beside it.
        buffer_(static_cast<size_t>(settings_.maxHeaderBytes) + 2 * kBodyReadSize) {
    chunkHeaderCheck_ = [this](std::uint64_t size, beast::string_view extensions,
                               beast::error_code& ec) { CheckChunkHeader(size, extensions, ec); };
  }

  ~HttpSession() override {
    // An awaited call holds the session alive; this covers a link that
    // dropped a completion without running it.
    loop_.deadlines.Forget(*this);
    gateway_.tracker.Remove(this);
  }

  void Run() { ReadHead(); }
  std::string Describe() const override {
    return "http busy=" + std::to_string(busy_) + " stopping=" + std::to_string(stopping_) +
           " awaiting=" + std::to_string(static_cast<int>(awaiting_)) +
           " answered=" + std::to_string(answered_);
  }
  // The loop the connection was given; its handlers all run there.
  asio::any_io_executor Executor() { return stream_.get_executor(); }

  void Stop() override {
    asio::post(stream_.get_executor(), [self = shared_from_this()] {
      self->stopping_ = true;
      // A connection between requests closes now; one whose request is
      // being answered closes after the answer.
      if (!self->busy_) self->stream_.socket().close();
    });
  }

 private:
  void ReadHead() {
    if (stopping_) return Close();
    busy_ = false;
    idle.store(answered_ && buffer_.size() == 0, std::memory_order_relaxed);
    // The previous request's body and answer are gone.
    share_.Reset();
    overBudget_ = false;
    // Nothing of the previous request may colour an error answer to this one.
    requestId_ = 0;
    route_ = nullptr;
    routes_.reset();
    keepAlive_ = false;
    isHead_ = false;
    accessMethod_.clear();
    accessPath_.clear();
    version_ = 11;
    head_.emplace();
    head_->header_limit(settings_.maxHeaderBytes);
    // Bodies are judged after the head (route, size, token), not by the
    // parser's default limit.
    head_->body_limit(std::numeric_limits<std::uint64_t>::max());
    stream_.expires_after(settings_.headTimeout);
    http::async_read_header(
        stream_, buffer_, *head_,
        [self = shared_from_this()](beast::error_code ec, size_t) { self->OnHead(ec); });
  }

  void OnHead(beast::error_code ec) {
    idle.store(false, std::memory_order_relaxed);
    if (ec && SkipLeadingEmptyLines()) return ReadHead();
    if (ec) {
      if (ec == http::error::header_limit || ec == http::error::buffer_overflow) {
        return Refuse(http::status::request_header_fields_too_large, ErrorResponse::kBadRequest);
      }
      if (ec == http::error::end_of_stream || ec == beast::error::timeout ||
          ec == asio::error::operation_aborted || ec == asio::error::connection_reset ||
          ec == asio::error::eof) {
        return Close();  // the client went away or kept us waiting
      }
      return Refuse(http::status::bad_request, ErrorResponse::kBadRequest);
    }
    stream_.expires_never();
    headAt_ = std::chrono::steady_clock::now();
    headTime_ = std::chrono::system_clock::now();
    const auto& request = head_->get();
    if (settings_.accessLog) {
      accessMethod_ = std::string(request.method_string());
      const std::string target(request.target());
      accessPath_ = target.substr(0, target.find('?'));
    }
    keepAlive_ = request.keep_alive();
    isHead_ = request.method() == http::verb::head;
    version_ = request.version() == 10 ? 10 : 11;
    leadingEmptyBytes_ = 0;
    if (const auto refused = RefuseRequestHead(request)) {
      // What follows this head cannot be told from a next request.
      keepAlive_ = false;
      OSTREL_LOG(WARNING) << "Refused a request: " << *refused;
      return Refuse(http::status::bad_request, ErrorResponse::kBadRequest);
    }

    size_t count = 0;
    for (auto it = request.begin(); it != request.end(); ++it) ++count;
    if (count > settings_.maxHeaderCount) {
      return Refuse(http::status::request_header_fields_too_large, ErrorResponse::kBadRequest);
    }
    const bool upgrade = beast::websocket::is_upgrade(request);
    if (!IsForwardedMethod(request.method())) {
      return Refuse(http::status::method_not_allowed, ErrorResponse::kBadRequest);
    }
    const std::string rawTarget(request.target());
    const auto target = NormaliseTarget(rawTarget);
    if (!target) return Refuse(http::status::bad_request, ErrorResponse::kBadRequest);
    if ("/" + target->path == HttpGateway::kStatusPath) return StatusPage(request.method());

    // The snapshot is kept with the route, which points into it.
    routes_ = gateway_.link->Routes();
    route_ = FindRoute(*routes_, target->path);
    if (route_ == nullptr) return Refuse(http::status::not_found, ErrorResponse::kNotFound);
    // One id for everything sent for this request: its token check and the
    // request itself.
    requestId_ = gateway_.NextRequestId();
    // A revoked token is refused for every capability, before any token
    // check can let it through, with the answer a failed check gives.
    if (CarriesRevokedToken(request)) {
      return Refuse(http::status::forbidden, ErrorResponse::kForbidden);
    }
    const auto length = head_->content_length();
    if (length && *length > settings_.maxBodyBytes) {
      return Refuse(http::status::payload_too_large, ErrorResponse::kBadRequest);
    }
    bodyLimit_ = settings_.maxBodyBytes;

    frame_ = FrameRequest{};
    frame_.method = MethodCode(std::string(request.method_string()));
    // "Name: value\r\n" per field, in one string sized once.
    size_t headerBytes = 0;
    for (const auto& field : request) {
      headerBytes += field.name_string().size() + field.value().size() + 4;
    }
    frame_.headers.reserve(headerBytes);
    for (const auto& field : request) {
      AppendHeaderLine(frame_.headers, {field.name_string().data(), field.name_string().size()},
                       {field.value().data(), field.value().size()});
    }
    frame_.uri = target->uri;
    if (frame_.headers.size() > kMaxFrameText) {
      return Refuse(http::status::request_header_fields_too_large, ErrorResponse::kBadRequest);
    }
    if (frame_.uri.size() > kMaxFrameText) {
      return Refuse(http::status::uri_too_long, ErrorResponse::kBadRequest);
    }
    if (route_->servedByAgent) {
      // A servicer's connection carries frames up to its cap: a larger
      // body could never be delivered, so it is refused before it is read.
      const size_t frameWithoutBody =
          Cmf::HttpRequestLength(std::string(kMaxFrameNameBytes, 'x'), route_->name, frame_.headers,
                                 frame_.uri, std::string());
      const uint64_t room = Cmf::kDefaultMaxStreamFrameSize > frameWithoutBody
                                ? Cmf::kDefaultMaxStreamFrameSize - frameWithoutBody
                                : 0;
      bodyLimit_ = std::min<uint64_t>(bodyLimit_, room);
      if (length && *length > bodyLimit_) {
        return Refuse(http::status::payload_too_large, ErrorResponse::kBadRequest);
      }
    }
    if (upgrade) {
      const auto key = request[http::field::sec_websocket_key];
      if (!IsWebSocketKey(std::string_view(key.data(), key.size()))) {
        return Refuse(http::status::bad_request, ErrorResponse::kBadRequest);
      }
      if (!gateway_.bridge) {
        return Refuse(http::status::not_implemented, ErrorResponse::kBadRequest);
      }
      subprotocol_ =
          ChooseWampSubprotocol(std::string(request[http::field::sec_websocket_protocol]));
      if (!subprotocol_) return Refuse(http::status::bad_request, ErrorResponse::kBadRequest);
    }
    deadline_ = std::chrono::steady_clock::now() + settings_.requestTimeout;
    if (route_->authAddress.empty()) return AfterToken(upgrade);

    FrameRequest token = frame_;
    token.type = Cmf::MessageType::TokenAuthRequest;
    token.destination = route_->authAddress;
    upgrade_ = upgrade;
    Call(std::move(token), Awaiting::kToken);
  }

  template <class Request>
  bool CarriesRevokedToken(const Request& request) {
    if (!settings_.tokenRevoked) return false;
    const auto fields = request.equal_range(http::field::authorization);
    for (auto field = fields.first; field != fields.second; ++field) {
      const auto value = field->value();
      const auto token = BearerToken({value.data(), value.size()});
      if (token && settings_.tokenRevoked(*token)) {
        gateway_.NoteRevokedToken(route_->name, token->size());
        return true;
      }
    }
    return false;
  }

  void AfterToken(bool upgrade) {
    // The token check may end after the stop began: no body is waited for,
    // no session opened then.
    if (stopping_) {
      return Refuse(http::status::service_unavailable, ErrorResponse::kUnavailable);
    }
    if (upgrade) {
      const HttpGateway::Settings& settings = gateway_.settings;
      ConnectionTracker::Refusal refusal;
      auto sessionSlot = gateway_.tracker.Admit(
          ConnectionKind::kWebSocket, slot_.address(),
          {static_cast<size_t>(std::max(0, settings.maxWebSocketSessions)),
           static_cast<size_t>(std::max(0, settings.maxWebSocketSessionsPerClient))},
          &refusal);
      if (!sessionSlot) {
        if (const uint64_t count = gateway_.refusedSessions.Note()) {
          OSTREL_LOG(WARNING) << "Refused " << count << " WebSocket sessions in the last second: "
                              << RefusalText(refusal, settings.maxWebSocketSessions,
                                             settings.maxWebSocketSessionsPerClient,
                                             slot_.address(), "WebSocket sessions");
        }
        keepAlive_ = false;
        return Refuse(http::status::service_unavailable, ErrorResponse::kUnavailable);
      }
      if (!route_->servedByAgent) loop_.NoteRequest(route_->name);
      WebSocketLimits limits;
      limits.handshakeTimeout = settings_.headTimeout;
      limits.idleTimeout = settings_.webSocketIdleTimeout;
      limits.maxMessageBytes = settings_.maxBodyBytes;
      limits.maxQueuedBytes = settings_.maxBodyBytes;
      limits.budget = &gateway_.budget;
      StartWebSocketSession(std::move(stream_), head_->release(),
                            beast::buffers_to_string(buffer_.data()), route_->name, *subprotocol_,
                            limits, gateway_.bridge.get(), &gateway_.tracker,
                            std::move(*sessionSlot));
      return;  // this session ends; the stream lives on in the WebSocket session
    }
    if (head_->is_done()) return Forward();
    const auto& request = head_->get();
    if (beast::iequals(request[http::field::expect], "100-continue")) {
      // The client waits for this before it sends the body.
      static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      stream_.expires_after(settings_.bodyTimeout);
      asio::async_write(stream_, asio::buffer(kContinue),
                        [self = shared_from_this()](beast::error_code ec, size_t) {
                          if (ec) return self->Close();
                          self->ReadBody();
                        });
      return;
    }
    ReadBody();
  }

  void ReadBody() {
    busy_ = false;  // waiting for the client again
    // Room for large reads: each read takes at most the buffer's free
    // space, which after a head is a few hundred bytes, and a 64 KiB body
    // would otherwise arrive in a hundred reads and wake-ups. Only
    // connections that send bodies get it: a known length up to 64 KiB at
    // a time, a chunked body 64 KiB.
    const auto length = head_->content_length();
    // A body of known length is taken from the budget whole before a byte
    // of it is read (the parser makes room for all of it at once); a
    // chunked one chunk by chunk.
    if (length && !share_.Take(*length)) return RefuseOverBudget("a request body");
    Reserve(static_cast<size_t>(std::min<uint64_t>(length.value_or(kBodyReadSize), kBodyReadSize)));
    body_.emplace(std::move(*head_));
    head_.reset();
    body_->get().body() = loop_.TakeSpareBody();
    body_->body_limit(bodyLimit_);
    body_->on_chunk_header(chunkHeaderCheck_);
    stream_.expires_after(settings_.bodyTimeout);
    http::async_read(
        stream_, buffer_, *body_,
        [self = shared_from_this()](beast::error_code ec, size_t) { self->OnBody(ec); });
  }

  void OnBody(beast::error_code ec) {
    stream_.expires_never();
    if (ec && overBudget_) {
      // The chunks read so far go with the refused request: their share is
      // free before the refusal is written, not only when the connection
      // ends, so that a client who reads the 503 finds it free.
      std::string().swap(body_->get().body());
      share_.Reset();
      return RefuseOverBudget("a chunked request body");
    }
    if (ec) {
      if (ec == http::error::body_limit) {
        return Refuse(http::status::payload_too_large, ErrorResponse::kBadRequest);
      }
      if (ec == http::error::header_limit) {
        return Refuse(http::status::request_header_fields_too_large, ErrorResponse::kBadRequest);
      }
      if (ec == http::error::buffer_overflow || ec == http::error::bad_chunk ||
          ec == http::error::bad_chunk_extension) {
        return Refuse(http::status::bad_request, ErrorResponse::kBadRequest);
      }
      if (ec == beast::error::timeout) {
        OSTREL_LOG(WARNING) << "A request body for " << route_->name << " did not arrive within "
                            << settings_.bodyTimeout.count() << " ms";
      }
      return Close();
    }
    frame_.body = std::move(body_->get().body());
    body_.reset();
    Forward();
  }

  void Forward() {
    frame_.type = Cmf::MessageType::HttpRequest;
    frame_.destination = route_->name;
    if (!route_->servedByAgent) loop_.NoteRequest(route_->name);
    Call(std::move(frame_), Awaiting::kRequest);
  }

  // What the session does with the end of its call.
  enum class Awaiting { kNothing, kToken, kRequest };

  // Sends the request without blocking this I/O thread; OnCallEnd() runs
  // back on this session's loop, once: with the answer (handed over on
  // the dispatcher's thread), or with kTimedOut when the loop's deadline
  // sweep finds the deadline passed and the call could still be
  // cancelled. One call at a time per session.
  // By value: the caller's frame, body included, is let go once it is sent.
  // NOLINTNEXTLINE(performance-unnecessary-value-param)
  void Call(FrameRequest request, Awaiting awaiting) {
    busy_ = true;
    awaiting_ = awaiting;
    loop_.deadlines.Await(*this, deadline_);
    gateway_.link->CallAsync(
        request, requestId_,
        [self = shared_from_this()](CallOutcome outcome, FrameAnswer& answer) mutable {
          // The reference moves on with the answer, so that the session
          // ends on its own loop.
          auto executor = self->stream_.get_executor();
          asio::post(executor,
                     [self = std::move(self), outcome, answer = std::move(answer)]() mutable {
                       self->OnCallEnd(outcome, answer);
                     });
        });
    // The frame is built: the body's memory serves the next one read here.
    loop_.KeepSpareBody(request.body);
  }

  void OnDeadline() override {
    // Cancel() may drop the completion, and with it the last reference.
    auto self = shared_from_this();
    if (!gateway_.link->Cancel(requestId_)) return;  // the answer is on its way
    FrameAnswer none;
    OnCallEnd(CallOutcome::kTimedOut, none);
  }

  void OnCallEnd(CallOutcome outcome, FrameAnswer& answer) {
    loop_.deadlines.Forget(*this);
    const Awaiting awaiting = std::exchange(awaiting_, Awaiting::kNothing);
    if (awaiting == Awaiting::kToken && outcome == CallOutcome::kAnswered && answer.status == 200) {
      return AfterToken(upgrade_);
    }
    Finish(outcome, answer);
  }

  void Finish(CallOutcome outcome, FrameAnswer& answer) {
    Response response;
    switch (outcome) {
      case CallOutcome::kAnswered:
        // The answer is held until the client has read it.
        if (!share_.Take(answer.body.size() + answer.headers.size())) {
          answer = FrameAnswer();
          return RefuseOverBudget("an answer");
        }
        SetAnswer(response, answer, requestId_);
        break;
      case CallOutcome::kTimedOut:
        OSTREL_LOG(WARNING) << "No answer from " << route_->name << " for request " << requestId_
                            << " within " << settings_.requestTimeout.count() << " ms";
        SetError(response, http::status::gateway_timeout, ErrorResponse::kUnavailable, requestId_);
        break;
      case CallOutcome::kStopping:
        SetError(response, http::status::service_unavailable, ErrorResponse::kUnavailable,
                 requestId_);
        break;
      case CallOutcome::kFailed:
        SetError(response, http::status::bad_gateway, ErrorResponse::kInternalError, requestId_);
        break;
    }
    Write(std::move(response));
  }

  void StatusPage(http::verb method) {
    if (method != http::verb::get && method != http::verb::head) {
      return Refuse(http::status::method_not_allowed, ErrorResponse::kBadRequest);
    }
    busy_ = true;
    // The status text reads the settings store: not on an I/O thread.
    asio::post(gateway_.workers, [self = shared_from_this()] {
      std::string text = self->gateway_.status ? self->gateway_.status() : std::string("{}");
      asio::post(self->stream_.get_executor(), [self, text = std::move(text)]() mutable {
        Response response;
        response.result(http::status::ok);
        response.set(http::field::content_type, "application/json");
        response.body() = std::move(text);
        self->Write(std::move(response));
      });
    });
  }

  // The budget cannot hold what this request needs now: 503, and the
  // connection closes (a body may stay unread).
  void RefuseOverBudget(const char* what) {
    if (const uint64_t count = gateway_.refusedBudget.Note()) {
      OSTREL_LOG(WARNING) << "Refused " << count << " requests in the last second: " << what
                          << " would pass the memory budget of " << gateway_.budget.Limit()
                          << " bytes";
    }
    keepAlive_ = false;
    Refuse(http::status::service_unavailable, ErrorResponse::kUnavailable);
  }

  // An error answer decided before the body (if any) was read.
  void Refuse(http::status status, int reason) {
    Response response;
    SetError(response, status, reason, requestId_);
    Write(std::move(response));
  }

  void Write(Response response) {
    busy_ = true;
    // The body of a request still unread: the connection cannot carry
    // another request.
    const bool bodyUnread = (head_ && !head_->is_done()) || (body_ && !body_->is_done());
    const bool keepAlive = keepAlive_ && !bodyUnread && !stopping_ &&
                           !gateway_.stopping.load(std::memory_order_relaxed);
    // An HTTP/1.0 client gets a 1.0 answer, which says "Connection:
    // keep-alive" when the connection stays open.
    response.version(version_);
    response.keep_alive(keepAlive);
    const unsigned code = response.result_int();
    if (code == 204 || code == 304 || (code >= 100 && code < 200)) {
      // No body and no length for these, whatever the capability sent.
      response.body().clear();
      response.erase(http::field::content_length);
    } else {
      response.prepare_payload();
      // A HEAD answer states the length of the body it leaves out.
      if (isHead_) response.body().clear();
    }
    if (settings_.accessLog) NoteAccess(response);
    response_ = std::make_shared<Response>(std::move(response));
    stream_.expires_after(settings_.bodyTimeout);
    http::async_write(stream_, *response_,
                      [self = shared_from_this(), keepAlive](beast::error_code ec, size_t) {
                        self->OnWrite(ec, keepAlive);
                      });
  }

  // The access record of the answer being written, handed over when the
  // write completes.
  void NoteAccess(const Response& response) {
    access_.emplace();
    AccessRecord& record = *access_;
    const bool parsed = !accessMethod_.empty();
    record.time = parsed ? headTime_ : std::chrono::system_clock::now();
    beast::error_code ec;
    const tcp::endpoint peer = stream_.socket().remote_endpoint(ec);
    record.peer = ec ? std::string("-")
                     : (peer.address().is_v6() ? "[" + peer.address().to_string() + "]"
                                               : peer.address().to_string()) +
                           ":" + std::to_string(peer.port());
    record.method = parsed ? accessMethod_ : "-";
    record.path = parsed ? accessPath_ : "-";
    record.status = response.result_int();
    record.bytes = response.body().size();
    record.requestId = requestId_;
    writeStart_ = parsed ? headAt_ : std::chrono::steady_clock::now();
  }

  void OnWrite(beast::error_code ec, bool keepAlive) {
    if (access_) {
      access_->duration = std::chrono::duration_cast<std::chrono::microseconds>(
          std::chrono::steady_clock::now() - writeStart_);
      settings_.accessLog(*access_);
      access_.reset();
    }
    answered_ = true;
    response_.reset();
    body_.reset();
    // Neither the body nor the answer is held any more, also while the
    // connection lingers.
    share_.Reset();
    if (ec) return Close();
    if (!keepAlive) return Linger();
    ReadHead();
  }

  // Half-closed: read and drop what the client still sends (the rest of an
  // unread body, or a request sent before it saw the close), for a bounded
  // time and amount, then close.
  void Linger() {
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    lingerBuffer_.resize(64 * 1024);
    lingered_ = 0;
    stream_.expires_after(kLingerTime);
    DrainSome();
  }

  void DrainSome() {
    stream_.async_read_some(asio::buffer(lingerBuffer_),
                            [self = shared_from_this()](beast::error_code ec, size_t n) {
                              self->lingered_ += n;
                              if (ec || self->lingered_ > kLingerBytes) return self->Close();
                              self->DrainSome();
                            });
  }

  void Close() {
    beast::error_code ignored;
    stream_.socket().close(ignored);
  }

  // Room for `room` more bytes in the read buffer, within its bound (a
  // reserve past the bound would raise it).
  void Reserve(size_t room) {
    buffer_.reserve(std::min(buffer_.max_size(), buffer_.size() + room));
  }

  // A head that failed to parse because empty lines came first: drops them
  // (a few bytes at most per request) and tells whether the head may be
  // read again.
  bool SkipLeadingEmptyLines() {
    size_t skipped = 0;
    while (buffer_.size() > 0) {
      const char c = *static_cast<const char*>(buffer_.data().data());
      if (c != '\r' && c != '\n') break;
      buffer_.consume(1);
      ++skipped;
    }
    leadingEmptyBytes_ += skipped;
    return skipped > 0 && leadingEmptyBytes_ <= kMaxLeadingEmptyLineBytes;
  }

  // Runs for every chunk-header line of a chunked body, once the line is in
  // the read buffer: extensions are bounded, and the final chunk's trailer
  // is judged while it is still unparsed bytes in that buffer. The parser
  // may take several chunks from one read before it consumes any of them,
  // so the final chunk's line is found from its extensions, which the parser
  // hands over as a view into the buffer (empty, but placed, when there are
  // none): the line ends in the CRLF right after them, the trailer follows.
  void CheckChunkHeader(std::uint64_t size, beast::string_view extensions, beast::error_code& ec) {
    if (extensions.size() > kMaxChunkExtensionBytes) {
      ec = http::error::bad_chunk_extension;
      return;
    }
    if (size != 0) {
      if (!share_.Take(size)) {
        overBudget_ = true;
        ec = http::error::body_limit;
      }
      return;
    }
    const auto* begin = static_cast<const char*>(buffer_.data().data());
    const auto at = reinterpret_cast<std::uintptr_t>(extensions.data()) + extensions.size();
    const auto first = reinterpret_cast<std::uintptr_t>(begin);
    // Outside the read buffer the line cannot be judged: refused.
    if (extensions.data() == nullptr || at < first || at - first + 2 > buffer_.size()) {
      ec = http::error::header_limit;
      return;
    }
    const std::string_view rest(begin + (at - first), buffer_.size() - (at - first));
    if (rest.compare(0, 2, "\r\n") != 0 ||
        !TrailerWithinBounds(rest.substr(2), kMaxTrailerFields, kMaxTrailerBytes)) {
      ec = http::error::header_limit;
    }
  }

  ConnectionTracker::Slot slot_;  // this connection's admission, released at its end
  MemoryBudget::Share share_;     // the current request's body and answer
  GatewayState& gateway_;
  GatewayState::Loop& loop_;
  const HttpGateway::Settings& settings_;
  beast::tcp_stream stream_;
  // Everything below on the session's loop only.
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::empty_body>> head_;
  std::optional<http::request_parser<http::string_body>> body_;
  std::shared_ptr<Response> response_;
  // The route snapshot of the current request and its route in it (null
  // before routing).
  std::shared_ptr<const std::vector<CapabilityRoute>> routes_;
  const CapabilityRoute* route_ = nullptr;
  std::optional<std::string> subprotocol_;
  FrameRequest frame_;
  std::chrono::steady_clock::time_point deadline_;
  uint32_t requestId_ = 0;
  // When the current request's head arrived, and its access record.
  std::chrono::steady_clock::time_point headAt_;
  std::chrono::system_clock::time_point headTime_;
  std::chrono::steady_clock::time_point writeStart_;
  std::optional<AccessRecord> access_;
  std::string accessMethod_;  // of the current request; empty before its head
  std::string accessPath_;
  Awaiting awaiting_ = Awaiting::kNothing;
  bool upgrade_ = false;  // the token check is for a WebSocket upgrade
  bool keepAlive_ = false;
  bool isHead_ = false;
  unsigned version_ = 11;         // HTTP version of the answer: the request's, 1.0 or 1.1
  size_t leadingEmptyBytes_ = 0;  // CR and LF bytes skipped before this request's line
  uint64_t bodyLimit_ = 0;        // the most this request's body may hold
  // Checks each chunk-header line; the parser keeps a reference to it.
  std::function<void(std::uint64_t, beast::string_view, beast::error_code&)> chunkHeaderCheck_;
  bool busy_ = false;  // an answer is awaited or being written: Stop() lets it finish
  bool stopping_ = false;
  bool answered_ = false;    // some answer was written: the connection is kept alive for more
  bool overBudget_ = false;  // a chunk of the body did not fit the budget
  std::vector<char> lingerBuffer_;
  size_t lingered_ = 0;
};

void GatewayState::Accept() {
  Loop& loop = *loops[nextLoop++ % loops.size()];
  acceptor.async_accept(loop.context, [this, &loop](beast::error_code ec, tcp::socket socket) {
    OnAccept(ec, loop, std::move(socket));
  });
}

void GatewayState::OnAccept(beast::error_code ec, Loop& loop, tcp::socket socket) {
  if (ec == asio::error::operation_aborted || !acceptor.is_open()) return;
  if (ec) {
    // Out of descriptors and the like: the listener itself is fine.
    OSTREL_LOG(WARNING) << "Accepting a connection failed: " << ec.message();
    return Accept();
  }
  beast::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  const auto peer = socket.remote_endpoint(ignored);
  const std::string address = ignored ? std::string() : peer.address().to_string();
  const ConnectionLimits limits{static_cast<size_t>(std::max(0, settings.maxConnections)),
                                static_cast<size_t>(std::max(0, settings.maxConnectionsPerClient))};
  // Near the limit, connections that only wait for a next request make
  // room: they close first, before any client is refused.
  const size_t open = tracker.Count(ConnectionKind::kHttp);
  const size_t roomy = limits.total - limits.total / 8;
  if (open >= roomy) tracker.StopIdle(std::min<size_t>(open - roomy + 1, 64));
  ConnectionTracker::Refusal refusal = ConnectionTracker::Refusal::kFull;
  auto slot =
      stopping ? std::nullopt : tracker.Admit(ConnectionKind::kHttp, address, limits, &refusal);
  if (!slot) {
    // A short answer the client can read, written without waiting: a full
    // send buffer on a brand-new socket cannot happen for these few bytes.
    static const std::string kBusy =
        "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    socket.non_blocking(true, ignored);
    socket.write_some(asio::buffer(kBusy), ignored);
    socket.shutdown(tcp::socket::shutdown_send, ignored);
    socket.close(ignored);
    if (!stopping) {
      if (const uint64_t count = refusedConnections.Note()) {
        OSTREL_LOG(WARNING) << "Refused " << count << " connections in the last second: "
                            << RefusalText(refusal, limits.total, limits.perAddress, address,
                                           "connections");
      }
    }
    return Accept();
  }
  auto session = std::make_shared<HttpSession>(*this, loop, std::move(socket), std::move(*slot));
  tracker.Add(session);
  // The session starts on its own loop, which may not be the acceptor's.
  asio::post(session->Executor(), [session] { session->Run(); });
  Accept();
}

}  // namespace

class HttpGateway::Impl : public GatewayState {
 public:
  using GatewayState::GatewayState;
};

HttpGateway::HttpGateway(Settings settings, DispatcherLink* link, ActivityNotes* notes,
                         std::function<std::string()> status, std::unique_ptr<WampBridge> bridge)
    : impl_(std::make_unique<Impl>(std::move(settings), link, notes, std::move(status),
                                   std::move(bridge))) {}

HttpGateway::HttpGateway(Settings settings, DispatcherLink* link, ActivityNotes* notes,
                         std::function<std::string()> status)
    : HttpGateway(std::move(settings), link, notes, std::move(status), nullptr) {}

HttpGateway::~HttpGateway() { Stop(); }

int HttpGateway::DefaultIoThreads() {
  // The processors this process may run on (a service may be confined to
  // a few), else all the machine has; 0 when neither is known.
  unsigned cores = AllowedProcessorCount();
  if (cores == 0) cores = std::thread::hardware_concurrency();
  return static_cast<int>(std::clamp(cores / 2, kMinDefaultIoThreads, kMaxDefaultIoThreads));
}

int HttpGateway::Bind() {
  const Settings& settings = impl_->settings;
  beast::error_code ec;
  const auto address = asio::ip::make_address(settings.address, ec);
  tcp::acceptor& acceptor = impl_->acceptor;
  if (!ec) {
    const tcp::endpoint endpoint(address, static_cast<unsigned short>(settings.port));
    acceptor.open(endpoint.protocol(), ec);
    // SO_REUSEADDR alone: a restart may bind while old connections linger
    // in TIME_WAIT, yet a second host cannot share the port.
    if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(std::max(1, settings.maxConnections), ec);
  }
  if (ec) {
    OSTREL_LOG(ERROR) << "Unable to listen on " << settings.address << ":" << settings.port << ": "
                      << ec.message();
    return -1;
  }
  return acceptor.local_endpoint().port();
}

HttpGateway::Usage HttpGateway::CurrentUsage() const {
  Usage usage;
  usage.connections = impl_->tracker.Count();
  usage.memoryHeld = impl_->budget.Used();
  usage.memoryBudget = impl_->budget.Limit();
  usage.described = impl_->tracker.DescribeAll();
  return usage;
}

bool HttpGateway::Start() {
  if (!impl_->acceptor.is_open()) {
    OSTREL_LOG(ERROR) << "The HTTP server did not start: nothing is bound";
    return false;
  }
  if (impl_->bridge && !impl_->bridge->Start()) {
    OSTREL_LOG(ERROR) << "The HTTP server did not start: no WAMP bridge";
    return false;
  }
  asio::post(impl_->acceptor.get_executor(), [impl = impl_.get()] { impl->Accept(); });
  for (const auto& loop : impl_->loops) {
    impl_->ioThreads.emplace_back([context = &loop->context] {
      PLATFORM::SetThreadName("Host::HttpGateway::Io");
      context->run();
    });
  }
  return true;
}

void HttpGateway::NotesAtOnce() {
  Impl& impl = *impl_;
  if (impl.ioThreads.empty()) return;
  struct Count {
    ::Ostrel::Mutex mutex;
    ::Ostrel::CondVar changed;
    size_t done OSTREL_GUARDED_BY(mutex) = 0;
  };
  auto count = std::make_shared<Count>();
  for (const auto& loop : impl.loops) {
    asio::post(loop->context, [loop = loop.get(), count] {
      loop->NotesAtOnce();
      ::Ostrel::MutexLock lock(count->mutex);
      ++count->done;
      count->changed.NotifyAll();
    });
  }
  ::Ostrel::MutexLock lock(count->mutex);
  const size_t loops = impl.loops.size();
  if (!count->changed.WaitFor(lock, kNotesAtOnceBound, [&]() OSTREL_REQUIRES(count->mutex) {
        return count->done == loops;
      })) {
    OSTREL_LOG(WARNING) << "Activity notes of " << loops - count->done << " of " << loops
                        << " I/O threads not sent before the stop";
  }
}

void HttpGateway::Stop() {
  Impl& impl = *impl_;
  if (impl.stopped) return;
  impl.stopped = true;
  impl.stopping = true;
  if (impl.link != nullptr) impl.link->Stop();
  asio::post(impl.acceptor.get_executor(), [&impl] {
    beast::error_code ignored;
    impl.acceptor.close(ignored);
  });
  if (!impl.ioThreads.empty() &&
      !impl.tracker.StopAll(std::chrono::steady_clock::now() + kStopGrace)) {
    OSTREL_LOG(WARNING) << impl.tracker.Count() << " connections were still open at the stop";
  }
  // Workers return at once: the link refuses calls and the context is shut
  // down, so a waiting call ends with kStopping.
  impl.workers.join();
  for (const auto& loop : impl.loops) {
    loop->work.reset();
    loop->context.stop();
  }
  for (std::thread& thread : impl.ioThreads) thread.join();
  impl.ioThreads.clear();
  // Notes whose flush was still queued when the loops stopped.
  for (const auto& loop : impl.loops) loop->FlushNotes();
  if (impl.bridge) impl.bridge->Join();
}

}  // namespace Corvane::Ostrel::Host
