#include "HttpGateway.h"

#include <httplib.h>

#include <limits>

#include "ActivityNotes.h"
#include "CapabilityRoutes.h"
#include "CmfFrame.h"
#include "DispatcherLink.h"
#include "ErrorResponse.h"
#include "HeaderText.h"
#include "OstrelLog.h"
#include "Platform.h"

namespace {
constexpr char kLogSource[] = "host\\HttpGateway";

// Headers the HTTP server adds to a request for its own handlers; they did
// not come from the client and are not passed on.
bool IsServerAddedHeader(const std::string& name) {
  return name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" ||
         name == "LOCAL_PORT";
}

constexpr size_t kMaxFrameText = std::numeric_limits<uint16_t>::max();
}  // namespace

namespace Corvane::Ostrel::Host {

namespace {

void SetError(httplib::Response& response, int status, int reason, uint32_t requestId) {
  response.status = status;
  response.set_content(ErrorResponse(reason, requestId).GetJsonBody(), "application/json");
}

void SetAnswer(httplib::Response& response, const FrameAnswer& answer, uint32_t requestId) {
  if (answer.status < 100 || answer.status > 599) {
    OSTREL_LOG(ERROR) << "Capability answered with invalid HTTP status " << answer.status
                      << " for request " << requestId;
    SetError(response, 502, ErrorResponse::kInternalError, requestId);
    return;
  }
  response.status = answer.status;
  for (const auto& [name, value] : ParseHeaderLines(answer.headers)) {
    if (IsHopByHopHeader(name)) continue;
    response.headers.emplace(name, value);
  }
  response.body = answer.body;
}

}  // namespace

HttpGateway::HttpGateway(Settings settings, DispatcherLink* link, ActivityNotes* notes,
                         std::function<std::string()> status)
    : settings_(std::move(settings)),
      link_(link),
      notes_(notes),
      status_(std::move(status)),
      server_(std::make_unique<httplib::Server>()) {
  const int threads = settings_.threads;
  server_->new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
  // Request bodies travel in frames with a 32-bit length.
  server_->set_payload_max_length(std::numeric_limits<uint32_t>::max());
  // Idle keep-alive connections hold a worker; keep them short so a stop
  // is not held up by them.
  server_->set_keep_alive_timeout(2);
  server_->set_keep_alive_max_count(100);
  // Answers are written in several pieces (status line and headers, then
  // the body); without this, Nagle's algorithm and the client's delayed
  // acknowledgement hold each response back by tens of milliseconds.
  server_->set_tcp_nodelay(true);
  // The server library's default also sets SO_REUSEPORT, which would let a
  // second host bind the same port and silently take half of the
  // connections. SO_REUSEADDR alone still allows a restart while old
  // connections linger in TIME_WAIT.
  server_->set_socket_options([](socket_t sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  auto handler = [this](const httplib::Request& request, httplib::Response& response) {
    Handle(request, response);
  };
  const std::string any = ".*";
  server_->Get(any, handler);
  server_->Post(any, handler);
  server_->Put(any, handler);
  server_->Patch(any, handler);
  server_->Delete(any, handler);
  server_->Options(any, handler);
  server_->set_exception_handler(
      [](const httplib::Request&, httplib::Response& response, std::exception_ptr error) {
        std::string text = "unknown exception";
        try {
          if (error) std::rethrow_exception(error);
        } catch (const std::exception& e) {
          text = e.what();
        } catch (...) {
        }
        OSTREL_LOG(ERROR) << "Request failed in the gateway: " << text;
        SetError(response, 500, ErrorResponse::kInternalError, 0);
      });
}

HttpGateway::~HttpGateway() { Stop(); }

int HttpGateway::Bind() {
  int port = -1;
  if (settings_.port == 0) {
    port = server_->bind_to_any_port(settings_.address);
  } else if (server_->bind_to_port(settings_.address, settings_.port)) {
    port = settings_.port;
  }
  if (port <= 0) {
    OSTREL_LOG(ERROR) << "Unable to listen on " << settings_.address << ":" << settings_.port;
    return -1;
  }
  return port;
}

bool HttpGateway::Start() {
  listenThread_ = std::thread([this] {
    PLATFORM::SetThreadName("Host::HttpGateway::Listen");
    server_->listen_after_bind();
  });
  // The server's stop() only takes effect once its loop runs, so wait for
  // that before anyone may call Stop().
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!server_->is_running()) {
    if (std::chrono::steady_clock::now() > until) {
      OSTREL_LOG(ERROR) << "The HTTP server did not start";
      return false;
    }
    std::this_thread::yield();
  }
  return true;
}

void HttpGateway::Stop() {
  if (link_ != nullptr) link_->Stop();
  server_->stop();
  if (listenThread_.joinable()) listenThread_.join();
}

uint32_t HttpGateway::NextRequestId() {
  // 0 stands for "not forwarded" in error bodies; it is skipped on wrap.
  uint32_t id = nextRequestId_.fetch_add(1, std::memory_order_relaxed);
  while (id == 0) id = nextRequestId_.fetch_add(1, std::memory_order_relaxed);
  return id;
}

void HttpGateway::Handle(const httplib::Request& request, httplib::Response& response) {
  if (request.path == kStatusPath) {
    if (request.method != "GET" && request.method != "HEAD") {
      SetError(response, 405, ErrorResponse::kBadRequest, 0);
      return;
    }
    response.set_content(status_ ? status_() : std::string("{}"), "application/json");
    return;
  }
  Forward(request, response);
}

void HttpGateway::Forward(const httplib::Request& request, httplib::Response& response) {
  uint32_t requestId = 0;  // the request id, once the request is forwarded

  HeaderList headerList;
  for (const auto& [name, value] : request.headers) {
    if (!IsServerAddedHeader(name)) headerList.emplace_back(name, value);
  }
  FrameRequest frame;
  frame.method = MethodCode(request.method);
  frame.headers = FormatHeaderLines(headerList);
  frame.uri = request.target;
  if (frame.headers.size() > kMaxFrameText) {
    SetError(response, 431, ErrorResponse::kBadRequest, requestId);
    return;
  }
  if (frame.uri.size() > kMaxFrameText) {
    SetError(response, 414, ErrorResponse::kBadRequest, requestId);
    return;
  }

  const std::string path = request.path.empty() ? std::string() : request.path.substr(1);
  const std::optional<CapabilityRoute> route = FindRoute(*link_->Routes(), path);
  if (!route) {
    SetError(response, 404, ErrorResponse::kNotFound, requestId);
    return;
  }
  // One id per forwarded request, for its token check and the request.
  requestId = NextRequestId();

  const auto deadline = std::chrono::steady_clock::now() + settings_.requestTimeout;
  auto finish = [&](CallOutcome outcome, const FrameAnswer& answer) {
    switch (outcome) {
      case CallOutcome::kAnswered:
        SetAnswer(response, answer, requestId);
        return;
      case CallOutcome::kTimedOut:
        OSTREL_LOG(WARNING) << "No answer from " << route->name << " for request " << requestId
                            << " within " << settings_.requestTimeout.count() << " ms";
        SetError(response, 504, ErrorResponse::kUnavailable, requestId);
        return;
      case CallOutcome::kStopping:
        SetError(response, 503, ErrorResponse::kUnavailable, requestId);
        return;
      case CallOutcome::kFailed:
        SetError(response, 502, ErrorResponse::kInternalError, requestId);
        return;
    }
  };

  FrameAnswer answer;
  if (!route->authAddress.empty()) {
    FrameRequest token = frame;
    token.type = Cmf::MessageType::TokenAuthRequest;
    token.destination = route->authAddress;
    const CallOutcome outcome = link_->Call(token, requestId, deadline, &answer);
    if (outcome != CallOutcome::kAnswered || answer.status != 200) {
      finish(outcome, answer);
      return;
    }
    answer = FrameAnswer{};
  }

  frame.type = Cmf::MessageType::HttpRequest;
  frame.destination = route->name;
  frame.body = request.body;
  if (notes_ != nullptr) notes_->RequestRelayed(route->name);
  finish(link_->Call(frame, requestId, deadline, &answer), answer);
}

}  // namespace Corvane::Ostrel::Host
