// The HTTP gateway of ostrel-host: turns HTTP requests into request frames
// for the capability whose name is the longest prefix of the path, and the
// answers back into HTTP responses.
//
//   METHOD /cap/name/rest?query  ->  HttpRequest to "cap/name" (URI = target
//                                    as received, headers = header lines,
//                                    body = request body)
//   capability with an authentication address: a TokenAuthRequest with the
//   request's headers goes there first; only a 200 lets the request through,
//   any other token answer goes back to the client.
//   no capability: 404 with an ErrorResponse body; no answer before the
//   request timeout: 504; host stopping: 503.
//   GET /_ostrel/status: JSON from the status callback.
//
// Threads: the server's listen thread and its worker pool; Start() and
// Stop() from the host thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace Corvane::Ostrel::Host {

class ActivityNotes;
class DispatcherLink;

class HttpGateway {
 public:
  static constexpr char kStatusPath[] = "/_ostrel/status";

  struct Settings {
    std::string address = "127.0.0.1";
    int port = 8080;  // 0 picks a free port
    std::chrono::milliseconds requestTimeout{30000};
    int threads = 16;
  };

  // `link` and `notes` (which may be null) must outlive the gateway.
  // `status` gives the JSON text of the status page.
  HttpGateway(Settings settings, DispatcherLink* link, ActivityNotes* notes,
              std::function<std::string()> status);
  ~HttpGateway();
  HttpGateway(const HttpGateway&) = delete;
  HttpGateway& operator=(const HttpGateway&) = delete;

  // Binds the listening socket; returns the bound port, or -1 (logged).
  int Bind();
  // Serves on a thread of its own until Stop(); returns once the server
  // runs (false if it did not start within 10 s).
  bool Start();
  // Stops accepting, answers waiting requests with 503 and joins the
  // server's threads. Safe to call twice.
  void Stop();

 private:
  void Handle(const httplib::Request& request, httplib::Response& response);
  void Forward(const httplib::Request& request, httplib::Response& response);
  // The id of the next forwarded request; unique among the requests in
  // flight, never 0. Any thread.
  uint32_t NextRequestId();

  const Settings settings_;
  DispatcherLink* const link_;
  ActivityNotes* const notes_;
  const std::function<std::string()> status_;
  std::unique_ptr<httplib::Server> server_;
  std::thread listenThread_;
  std::atomic<uint32_t> nextRequestId_{1};
};

}  // namespace Corvane::Ostrel::Host
