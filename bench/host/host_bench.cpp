// HTTP through ostrel-host to loopback/echo, beside two HTTP servers that
// answer the same echo themselves: one on Boost.Beast over Asio and one on
// cpp-httplib, and a third Beast server ("hops") that passes each request
// through the same three thread hand-offs over ZeroMQ that a host's request
// must take and does nothing else: the floor that the endpoint contract
// sets on this machine. Each server runs in a process of its own (this
// program started again with --serve), so the wake-ups counted are the
// server's.
//
// For 1, 8 and 64 keep-alive clients and 64-byte and 64 KiB bodies it
// reports requests per second, p50 and p99 latency, voluntary context
// switches of the server process per request, and listen-queue overflows;
// then it opens 1,000 idle connections and times one request beside them.
// The load comes from this program's own blocking HTTP/1.1 client (one
// connection per client thread, no pipelining). Figures go to standard
// output and, as gnuplot data, to the --out directory.
//
// The same host also serves sample/echo of the sample out-of-process
// servicer (started with the host's registry, so it finds the host's
// servicer socket); at 8, 64 and 256 clients that path is measured beside
// loopback/echo in process and the ratio printed. Its wake-ups are the
// host's only: the servicer is a process of its own.
//
// Options: --out DIR, --seconds S (per run), --host-exe, --plugin,
// --trusted-list, --anchors (another ostrel-host build to measure),
// --label TEXT (names the host in the output), --servers
// host,beast,httplib,hops,servicer (which to run; servicer needs host),
// --clients N[,N...] (only these client counts), --servicer-exe (another
// sample servicer build), --io-threads N (the host's
// --http-io-threads; not passed unless given, for builds without it).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dirent.h>
#include <httplib.h>
#include <algorithm>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>
#include <zmq.hpp>

#include <ostrel/DevKeyReader.h>
#include <ostrel/StoreText.h>

#include <ostrel/ThreadAnnotations.h>
#include "tests/common/ChildProcess.h"
#include "tests/host/HostProcess.h"
#include "tests/support/TempDir.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr char kPath[] = "/loopback/echo";
constexpr char kServicerPath[] = "/sample/echo";
// Client counts of the out-of-process rows (in-process rows at the same
// counts, where run, give their ratios).
const int kServicerClients[] = {8, 64, 256};
constexpr int kServerThreads = 16;  // the gateway's default worker count
constexpr int kBeastLoops = 4;      // event-loop threads of the Beast server
constexpr auto kIoTimeout = std::chrono::seconds(10);

// ---- The servers that answer directly -------------------------------------

namespace beast = boost::beast;
namespace http = beast::http;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// The hand-offs of the "hops" server: what the endpoint contract alone
// costs. Each request goes from its connection's event loop over an inproc
// PUSH socket (shared by the loops under a lock, as a host's bound endpoint
// socket is) to one of four listener threads (the loopback plugin's pool),
// which copies the body into an answer and pushes it to one dispatcher
// thread's PULL socket, which posts it back to the connection's loop. No
// frame codec, no URI work, no activity notes, no token checks.
constexpr int kHopsListeners = 4;
constexpr char kHopsRequests[] = "inproc://bench-requests";
constexpr char kHopsAnswers[] = "inproc://bench-answers";

class EchoSession;

struct Hops {
  zmq::context_t context{1};
  Ostrel::Mutex outletMutex;
  zmq::socket_t outlet OSTREL_GUARDED_BY(outletMutex){context, zmq::socket_type::push};
  Ostrel::Mutex callsMutex;
  std::unordered_map<uint64_t, std::shared_ptr<EchoSession>> calls OSTREL_GUARDED_BY(callsMutex);
  std::atomic<uint64_t> nextId{1};
};

// One keep-alive connection of a Beast echo server: it answers each request
// itself, or, given hand-offs, once the body has come back through them.
class EchoSession : public std::enable_shared_from_this<EchoSession> {
 public:
  // The read buffer starts at 128 KiB: a buffer that grows from empty
  // reads a 64 KiB body 512 bytes per event-loop turn. `hops` may be null.
  EchoSession(tcp::socket socket, Hops* hops) : stream_(std::move(socket)), hops_(hops) {
    buffer_.reserve(128 * 1024);
  }
  void Read() {
    request_ = {};
    http::async_read(stream_, buffer_, request_,
                     beast::bind_front_handler(&EchoSession::OnRead, shared_from_this()));
  }
  // On the hand-offs' dispatcher thread.
  void Answered(zmq::message_t answer) {
    asio::post(
        stream_.get_executor(), [self = shared_from_this(), answer = std::move(answer)]() mutable {
          self->Answer(std::string(static_cast<const char*>(answer.data()) + sizeof(uint64_t),
                                   answer.size() - sizeof(uint64_t)));
        });
  }

 private:
  void OnRead(beast::error_code error, size_t) {
    if (error) return Close();
    if (hops_ == nullptr) return Answer(std::move(request_.body()));
    const uint64_t id = hops_->nextId++;
    {
      Ostrel::MutexLock lock(hops_->callsMutex);
      hops_->calls.emplace(id, shared_from_this());
    }
    const std::string& body = request_.body();
    zmq::message_t frame(sizeof id + body.size());
    std::memcpy(frame.data(), &id, sizeof id);
    std::memcpy(static_cast<char*>(frame.data()) + sizeof id, body.data(), body.size());
    Ostrel::MutexLock lock(hops_->outletMutex);
    (void)hops_->outlet.send(frame, zmq::send_flags::none);
  }
  void Answer(std::string body) {
    response_ = http::response<http::string_body>(http::status::ok, request_.version());
    response_.set(http::field::content_type, request_[http::field::content_type]);
    response_.keep_alive(request_.keep_alive());
    response_.body() = std::move(body);
    response_.prepare_payload();
    http::async_write(stream_, response_,
                      beast::bind_front_handler(&EchoSession::OnWrite, shared_from_this()));
  }
  void OnWrite(beast::error_code error, size_t) {
    if (error || !response_.keep_alive()) return Close();
    Read();
  }
  void Close() {
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
  }

  beast::tcp_stream stream_;
  Hops* const hops_;
  beast::flat_buffer buffer_;
  http::request<http::string_body> request_;
  http::response<http::string_body> response_;
};

// Accepts for ever, handing each connection to the next event loop in turn.
void Accept(tcp::acceptor& acceptor, std::vector<std::unique_ptr<asio::io_context>>& loops,
            Hops* hops, size_t next) {
  asio::io_context& loop = *loops[next % loops.size()];
  acceptor.async_accept(
      loop, [&acceptor, &loops, hops, next](beast::error_code error, tcp::socket socket) {
        if (!error) {
          socket.set_option(tcp::no_delay(true));
          std::make_shared<EchoSession>(std::move(socket), hops)->Read();
        }
        Accept(acceptor, loops, hops, next + 1);
      });
}

// One event loop per thread, each connection on one of them: no handler
// hops between threads, the usual way to run Asio for throughput. Runs
// until the process is signalled, with `threads` (already started) beside
// the loops.
int ServeEcho(int loopCount, Hops* hops, std::vector<std::thread> threads) {
  std::vector<std::unique_ptr<asio::io_context>> loops;
  loops.reserve(loopCount);
  for (int i = 0; i < loopCount; ++i) loops.push_back(std::make_unique<asio::io_context>(1));
  tcp::acceptor acceptor(*loops[0]);
  const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
  acceptor.open(endpoint.protocol());
  acceptor.set_option(asio::socket_base::reuse_address(true));
  acceptor.bind(endpoint);
  acceptor.listen(asio::socket_base::max_listen_connections);
  std::cout << "listening on http://127.0.0.1:" << acceptor.local_endpoint().port() << std::endl;
  Accept(acceptor, loops, hops, 0);
  for (auto& loop : loops) {
    threads.emplace_back([&loop] {
      auto work = asio::make_work_guard(*loop);
      loop->run();
    });
  }
  for (auto& thread : threads) thread.join();
  return 0;
}

int ServeBeast() { return ServeEcho(kBeastLoops, nullptr, {}); }

// The Beast server behind the hand-offs, with as many event loops as the
// host's gateway runs by default: half the hardware threads, within 2 and 8.
int ServeHops() {
  Hops hops;  // the threads run until the process ends, within this call
  zmq::socket_t answers(hops.context, zmq::socket_type::pull);
  answers.bind(kHopsAnswers);
  {
    Ostrel::MutexLock lock(hops.outletMutex);
    hops.outlet.bind(kHopsRequests);
  }
  std::vector<std::thread> threads;
  threads.reserve(kHopsListeners + 1);
  for (int i = 0; i < kHopsListeners; ++i) {
    threads.emplace_back([&hops] {
      zmq::socket_t in(hops.context, zmq::socket_type::pull);
      zmq::socket_t out(hops.context, zmq::socket_type::push);
      in.connect(kHopsRequests);
      out.connect(kHopsAnswers);
      for (zmq::message_t request; in.recv(request, zmq::recv_flags::none);) {
        // The plugin side builds a fresh answer from what it was given.
        zmq::message_t answer(request.data(), request.size());
        (void)out.send(answer, zmq::send_flags::none);
      }
    });
  }
  threads.emplace_back([&hops, &answers] {
    for (zmq::message_t answer; answers.recv(answer, zmq::recv_flags::none);) {
      uint64_t id = 0;
      std::memcpy(&id, answer.data(), sizeof id);
      std::shared_ptr<EchoSession> session;
      {
        Ostrel::MutexLock lock(hops.callsMutex);
        const auto it = hops.calls.find(id);
        if (it == hops.calls.end()) continue;
        session = std::move(it->second);
        hops.calls.erase(it);
      }
      session->Answered(std::move(answer));
    }
  });
  const int loopCount =
      static_cast<int>(std::clamp(std::thread::hardware_concurrency() / 2, 2u, 8u));
  return ServeEcho(loopCount, &hops, std::move(threads));
}

// ---- The nginx baseline ------------------------------------------------------

// What an operator would set up instead of an out-of-process servicer:
// nginx with four workers proxying over a Unix socket, keep-alive both
// ways, to a small echo backend. The backend is this one: a thread per
// upstream connection, blocking reads and writes, HTTP/1.1 with a
// Content-Length body (what nginx sends upstream with buffered request
// bodies), the body written back.
bool ReadFull(int fd, char* at, size_t size) {
  while (size > 0) {
    const ssize_t got = ::read(fd, at, size);
    if (got <= 0) {
      if (got < 0 && errno == EINTR) continue;
      return false;
    }
    at += got;
    size -= static_cast<size_t>(got);
  }
  return true;
}

void ServeUdsConnection(int fd) {
  std::string input;
  std::vector<char> chunk(256 * 1024);
  for (;;) {
    size_t end;
    while ((end = input.find("\r\n\r\n")) == std::string::npos) {
      if (input.size() > 64 * 1024) return ::close(fd), void();
      const ssize_t got = ::read(fd, chunk.data(), chunk.size());
      if (got <= 0) return ::close(fd), void();
      input.append(chunk.data(), static_cast<size_t>(got));
    }
    std::string head = input.substr(0, end + 2);
    for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    size_t length = 0;
    const size_t field = head.find("\r\ncontent-length:");
    if (field != std::string::npos) length = std::strtoul(head.c_str() + field + 17, nullptr, 10);
    if (length > (size_t{16} << 20)) return ::close(fd), void();
    std::string body = input.substr(end + 4, std::min(length, input.size() - end - 4));
    const size_t had = body.size();
    input.erase(0, end + 4 + had);
    body.resize(length);
    if (!ReadFull(fd, body.data() + had, length - had)) return ::close(fd), void();
    const std::string answer =
        "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(length) +
        "\r\n\r\n";
    iovec parts[2] = {{const_cast<char*>(answer.data()), answer.size()}, {body.data(), length}};
    size_t left = answer.size() + length;
    iovec* next = parts;
    int count = 2;
    while (left > 0) {
      const ssize_t sent = ::writev(fd, next, count);
      if (sent <= 0) return ::close(fd), void();
      left -= static_cast<size_t>(sent);
      size_t done = static_cast<size_t>(sent);
      while (count > 0 && done >= next->iov_len) {
        done -= next->iov_len;
        ++next;
        --count;
      }
      if (count > 0) {
        next->iov_base = static_cast<char*>(next->iov_base) + done;
        next->iov_len -= done;
      }
    }
  }
}

// A free TCP port of 127.0.0.1 (bound and released: nginx takes it next).
int FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  ::close(fd);
  return ntohs(address.sin_port);
}

bool Connectable(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  const bool ok =
      fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  if (fd >= 0) ::close(fd);
  return ok;
}

// `--serve nginx --nginx PATH --dir DIR`: the backend on DIR/echo.sock,
// nginx in front of it on a free port; prints the "listening on" line once
// nginx accepts, and ends both on SIGTERM.
int ServeNginx(const std::string& nginx, const std::string& dir) {
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);  // the threads below inherit it

  const std::string socketPath = dir + "/echo.sock";
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (listener < 0 || socketPath.size() >= sizeof address.sun_path) return 1;
  std::memcpy(address.sun_path, socketPath.c_str(), socketPath.size() + 1);
  ::unlink(socketPath.c_str());
  if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener, 1024) != 0) {
    std::perror("echo backend");
    return 1;
  }
  ::chmod(socketPath.c_str(), 0777);
  std::thread([listener] {
    for (;;) {
      const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::thread(ServeUdsConnection, fd).detach();
    }
  }).detach();

  const int port = FreePort();
  std::ofstream conf(dir + "/nginx.conf");
  conf << (::geteuid() == 0 ? "user root;\n" : "") << "daemon off;\nmaster_process on;\n"
       << "worker_processes 4;\npid " << dir << "/nginx.pid;\nerror_log " << dir
       << "/nginx-error.log error;\nevents { worker_connections 8192; }\nhttp {\n"
       << "  access_log off;\n  client_body_temp_path " << dir << "/body;\n  proxy_temp_path "
       << dir << "/proxy;\n  fastcgi_temp_path " << dir << "/fastcgi;\n  uwsgi_temp_path " << dir
       << "/uwsgi;\n  scgi_temp_path " << dir << "/scgi;\n"
       << "  client_max_body_size 16m;\n  client_body_buffer_size 128k;\n"
       << "  proxy_buffer_size 16k;\n  proxy_buffers 8 128k;\n  proxy_busy_buffers_size 256k;\n"
       << "  keepalive_requests 1000000;\n"
       << "  upstream echo { server unix:" << socketPath << "; keepalive 512; }\n"
       << "  server {\n    listen 127.0.0.1:" << port << " backlog=4096;\n"
       << "    location / {\n      proxy_pass http://echo;\n      proxy_http_version 1.1;\n"
       << "      proxy_set_header Connection \"\";\n    }\n  }\n}\n";
  conf.close();
  const pid_t child = ::fork();
  if (child == 0) {
    sigset_t none;
    sigemptyset(&none);
    pthread_sigmask(SIG_SETMASK, &none, nullptr);
    ::execl(nginx.c_str(), nginx.c_str(), "-p", dir.c_str(), "-e",
            (dir + "/nginx-error.log").c_str(), "-c", (dir + "/nginx.conf").c_str(), nullptr);
    _exit(127);
  }
  if (child < 0) return 1;
  for (int i = 0; i < 200 && !Connectable(port); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  if (!Connectable(port)) {
    ::kill(child, SIGTERM);
    std::fprintf(stderr, "nginx did not start; see %s/nginx-error.log\n", dir.c_str());
    return 1;
  }
  std::cout << "listening on http://127.0.0.1:" << port << std::endl;
  int signal = 0;
  sigwait(&stop, &signal);
  ::kill(child, SIGTERM);
  int status = 0;
  ::waitpid(child, &status, 0);
  return 0;
}

int ServeHttplib() {
  httplib::Server server;
  server.new_task_queue = [] { return new httplib::ThreadPool(kServerThreads); };
  server.set_tcp_nodelay(true);
  server.set_keep_alive_timeout(2);
  server.set_keep_alive_max_count(100);
  server.Post(kPath, [](const httplib::Request& request, httplib::Response& response) {
    response.set_content(request.body, request.get_header_value("Content-Type").c_str());
  });
  const int port = server.bind_to_any_port("127.0.0.1");
  std::cout << "listening on http://127.0.0.1:" << port << std::endl;
  server.listen_after_bind();
  return 0;
}

// ---- The load generator ----------------------------------------------------

// A connect that gives up at `deadline`; -1 on failure.
int Connect(int port, Clock::time_point deadline) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 &&
      errno != EINPROGRESS) {
    close(fd);
    return -1;
  }
  pollfd item{fd, POLLOUT, 0};
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  int error = 0;
  socklen_t length = sizeof error;
  if (poll(&item, 1, static_cast<int>(std::max<int64_t>(0, left.count()))) != 1 ||
      getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) {
    close(fd);
    return -1;
  }
  const int flags = fcntl(fd, F_GETFL);
  fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  const int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  const timeval timeout{static_cast<time_t>(kIoTimeout.count()), 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  return fd;
}

// One keep-alive client connection; reconnects when the server closes it.
class Client {
 public:
  explicit Client(int port) : port_(port) {}
  ~Client() { Disconnect(); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends `request` and reads the answer; true for a 200 whose body has
  // `bodySize` bytes.
  bool Exchange(const std::string& request, size_t bodySize) {
    // A kept-alive connection that the server has just closed fails at
    // once; that one attempt is repeated on a new connection.
    for (int attempt = 0; attempt < 2; ++attempt) {
      const bool fresh = fd_ < 0;
      if (fd_ < 0 && (fd_ = Connect(port_, Clock::now() + kIoTimeout)) < 0) return false;
      int status = 0;
      size_t length = 0;
      bool closing = false;
      if (Send(request) && ReadAnswer(&status, &length, &closing)) {
        if (closing) Disconnect();
        return status == 200 && length == bodySize;
      }
      Disconnect();
      if (fresh) return false;
    }
    return false;
  }

 private:
  bool Send(const std::string& bytes) {
    for (size_t sent = 0; sent < bytes.size();) {
      const ssize_t n = send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return false;
      sent += static_cast<size_t>(n);
    }
    return true;
  }
  bool Fill() {
    char chunk[65536];
    const ssize_t n = recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buffer_.append(chunk, static_cast<size_t>(n));
    return true;
  }
  bool ReadAnswer(int* status, size_t* bodyLength, bool* closing) {
    size_t end;
    while ((end = buffer_.find("\r\n\r\n")) == std::string::npos) {
      if (buffer_.size() > 65536 || !Fill()) return false;
    }
    std::string head = buffer_.substr(0, end);
    std::transform(head.begin(), head.end(), head.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (head.compare(0, 9, "http/1.1 ") != 0) return false;
    *status = std::atoi(head.c_str() + 9);
    const size_t field = head.find("\r\ncontent-length:");
    if (field == std::string::npos) return false;
    *bodyLength = std::strtoul(head.c_str() + field + 17, nullptr, 10);
    *closing = head.find("\r\nconnection: close") != std::string::npos;
    const size_t total = end + 4 + *bodyLength;
    while (buffer_.size() < total) {
      if (!Fill()) return false;
    }
    buffer_.erase(0, total);
    return true;
  }
  void Disconnect() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
    buffer_.clear();
  }

  const int port_;
  int fd_ = -1;
  std::string buffer_;
};

std::string EchoRequest(size_t bodySize, const char* path = kPath) {
  return std::string("POST ") + path +
         " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/octet-stream\r\n"
         "Content-Length: " +
         std::to_string(bodySize) + "\r\n\r\n" + std::string(bodySize, 'x');
}

// ---- What the kernel counts ------------------------------------------------

// Voluntary context switches of the threads of `pid` now, summed by
// thread name.
std::map<std::string, uint64_t> SwitchesByThread(pid_t pid) {
  std::map<std::string, uint64_t> byName;
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  DIR* dir = opendir(tasks.c_str());
  if (dir == nullptr) return byName;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    const std::string task = tasks + "/" + entry->d_name;
    std::string name;
    std::getline(std::ifstream(task + "/comm"), name);
    std::ifstream status(task + "/status");
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0) {
        byName[name] += std::strtoull(line.c_str() + 24, nullptr, 10);
      }
    }
  }
  closedir(dir);
  return byName;
}

// What the counts of each thread name grew by between two readings. A
// name whose threads ended meanwhile (its count fell) adds nothing, rather
// than wrapping the unsigned total round.
uint64_t Growth(const std::map<std::string, uint64_t>& before,
                const std::map<std::string, uint64_t>& after) {
  uint64_t total = 0;
  for (const auto& [name, count] : after) {
    const auto earlier = before.find(name);
    const uint64_t was = earlier == before.end() ? 0 : earlier->second;
    if (count > was) total += count - was;
  }
  return total;
}

// CPU time (user and system) that process `pid` has used, in microseconds.
double CpuMicroseconds(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // Fields after the command name, which is in parentheses and may hold
  // blanks: state is field 3, utime 14, stime 15.
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  double ticks = 0;
  for (int index = 3; index <= 15 && fields >> field; ++index) {
    if (index >= 14) ticks += std::strtod(field.c_str(), nullptr);
  }
  return ticks * 1e6 / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// What /proc counts for a process: CPU (user and system) and minor page
// faults of the whole process, and CPU by thread name (threads of one name
// added up), in microseconds.
struct ProcessCounts {
  double cpuUs = 0;
  uint64_t minorFaults = 0;
  std::map<std::string, double> cpuUsByThread;
};

// Fields 10 (minflt), 14 (utime) and 15 (stime) of a stat file.
void ReadStat(const std::string& path, double* cpuUs, uint64_t* minorFaults) {
  std::ifstream stat(path);
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  double ticks = 0;
  for (int index = 3; index <= 15 && fields >> field; ++index) {
    if (index == 10 && minorFaults != nullptr)
      *minorFaults = std::strtoull(field.c_str(), nullptr, 10);
    if (index >= 14) ticks += std::strtod(field.c_str(), nullptr);
  }
  *cpuUs = ticks * 1e6 / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// A child of this process whose executable's name begins with `prefix`
// (the kernel's 15-byte command name), or 0.
pid_t FindChild(const std::string& prefix) {
  pid_t found = 0;
  DIR* dir = opendir("/proc");
  if (dir == nullptr) return 0;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
    std::ifstream stat(std::string("/proc/") + entry->d_name + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const size_t open = text.find('(');
    const size_t close = text.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) continue;
    const std::string comm = text.substr(open + 1, close - open - 1);
    std::istringstream fields(text.substr(close + 2));
    std::string state;
    pid_t parent = 0;
    fields >> state >> parent;
    if (parent == getpid() && comm.compare(0, prefix.size(), prefix) == 0) {
      found = static_cast<pid_t>(std::strtol(entry->d_name, nullptr, 10));
    }
  }
  closedir(dir);
  return found;
}

ProcessCounts CountProcess(pid_t pid) {
  ProcessCounts counts;
  if (pid <= 0) return counts;
  const std::string proc = "/proc/" + std::to_string(pid);
  ReadStat(proc + "/stat", &counts.cpuUs, &counts.minorFaults);
  DIR* dir = opendir((proc + "/task").c_str());
  if (dir == nullptr) return counts;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    const std::string task = proc + "/task/" + entry->d_name;
    std::string name;
    std::getline(std::ifstream(task + "/comm"), name);
    double cpu = 0;
    ReadStat(task + "/stat", &cpu, nullptr);
    counts.cpuUsByThread[name] += cpu;
  }
  closedir(dir);
  return counts;
}

// The machine's count of connections dropped because a listen queue was
// full (TcpExt ListenOverflows); other processes add to it too.
uint64_t ListenOverflows() {
  std::ifstream netstat("/proc/net/netstat");
  std::string names, values;
  while (std::getline(netstat, names) && std::getline(netstat, values)) {
    if (names.rfind("TcpExt:", 0) != 0) continue;
    std::istringstream n(names), v(values);
    for (std::string name, value; n >> name && v >> value;) {
      if (name == "ListenOverflows") return std::strtoull(value.c_str(), nullptr, 10);
    }
  }
  return 0;
}

// ---- Runs ------------------------------------------------------------------

struct Figures {
  double requestsPerSecond = 0;
  double p50Us = 0;
  double p99Us = 0;
  double switchesPerRequest = 0;
  double cpuUsPerRequest = 0;
  std::map<std::string, double> switchesByThread;  // per request
  // Per request: minor faults of the server and of the second process (the
  // servicer), its CPU, and CPU by thread name of both (threads that exited
  // during the run are not counted).
  double faultsPerRequest = 0;
  double otherFaultsPerRequest = 0;
  double otherCpuUsPerRequest = 0;
  std::map<std::string, double> cpuUsByThread;
  std::map<std::string, double> otherCpuUsByThread;
  uint64_t overflows = 0;
  uint64_t failures = 0;
};

double Percentile(std::vector<double>& values, double fraction) {
  if (values.empty()) return 0;
  const size_t index = std::min(values.size() - 1, static_cast<size_t>(fraction * values.size()));
  std::nth_element(values.begin(), values.begin() + index, values.end());
  return values[index];
}

// `clients` threads, each on its own connection, send echo requests of
// `bodySize` bytes for `seconds` after a short warm-up.
Figures Run(int port, pid_t server, int clients, size_t bodySize, double seconds,
            const char* path = kPath, pid_t other = 0) {
  const std::string request = EchoRequest(bodySize, path);
  // The clients' warm-up count, and the start of the measured run.
  struct Gate {
    Ostrel::Mutex mutex;
    Ostrel::CondVar changed;
    int warm OSTREL_GUARDED_BY(mutex) = 0;
    bool measuring OSTREL_GUARDED_BY(mutex) = false;
  } gate;
  std::atomic<bool> done{false};
  std::vector<std::vector<double>> latencies(clients);
  std::vector<uint64_t> failures(clients, 0);
  std::vector<std::thread> threads;
  threads.reserve(clients);
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      Client client(port);
      for (int i = 0; i < 20; ++i) (void)client.Exchange(request, bodySize);
      {
        Ostrel::MutexLock lock(gate.mutex);
        ++gate.warm;
        gate.changed.NotifyAll();
        gate.changed.Wait(lock, [&]() OSTREL_REQUIRES(gate.mutex) { return gate.measuring; });
      }
      while (!done) {
        const auto sent = Clock::now();
        if (!client.Exchange(request, bodySize)) {
          ++failures[c];
          continue;
        }
        latencies[c].push_back(
            std::chrono::duration<double, std::micro>(Clock::now() - sent).count());
      }
    });
  }
  Ostrel::MutexLock lock(gate.mutex);
  gate.changed.Wait(lock, [&]() OSTREL_REQUIRES(gate.mutex) { return gate.warm == clients; });
  const std::map<std::string, uint64_t> switchesBefore = SwitchesByThread(server);
  const double cpuBefore = CpuMicroseconds(server);
  const ProcessCounts serverBefore = CountProcess(server);
  const ProcessCounts otherBefore = CountProcess(other);
  const uint64_t overflowsBefore = ListenOverflows();
  const auto start = Clock::now();
  gate.measuring = true;
  gate.changed.NotifyAll();
  lock.Unlock();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  done = true;
  for (auto& thread : threads) thread.join();
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  const std::map<std::string, uint64_t> switchesAfter = SwitchesByThread(server);
  const uint64_t switches = Growth(switchesBefore, switchesAfter);
  const double cpu = CpuMicroseconds(server) - cpuBefore;
  const ProcessCounts serverAfter = CountProcess(server);
  const ProcessCounts otherAfter = CountProcess(other);

  std::vector<double> all;
  Figures figures;
  for (int c = 0; c < clients; ++c) {
    all.insert(all.end(), latencies[c].begin(), latencies[c].end());
    figures.failures += failures[c];
  }
  figures.requestsPerSecond = all.size() / elapsed;
  figures.p50Us = Percentile(all, 0.50);
  figures.p99Us = Percentile(all, 0.99);
  figures.switchesPerRequest = all.empty() ? 0 : static_cast<double>(switches) / all.size();
  figures.cpuUsPerRequest = all.empty() ? 0 : cpu / all.size();
  if (!all.empty()) {
    const double n = static_cast<double>(all.size());
    figures.faultsPerRequest = double(serverAfter.minorFaults - serverBefore.minorFaults) / n;
    figures.otherFaultsPerRequest = double(otherAfter.minorFaults - otherBefore.minorFaults) / n;
    figures.otherCpuUsPerRequest = (otherAfter.cpuUs - otherBefore.cpuUs) / n;
    const auto perThread = [n](const ProcessCounts& before, const ProcessCounts& after) {
      std::map<std::string, double> result;
      for (const auto& [name, us] : after.cpuUsByThread) {
        const auto old = before.cpuUsByThread.find(name);
        const double delta = us - (old == before.cpuUsByThread.end() ? 0 : old->second);
        if (delta > 0) result[name] = delta / n;
      }
      return result;
    };
    figures.cpuUsByThread = perThread(serverBefore, serverAfter);
    figures.otherCpuUsByThread = perThread(otherBefore, otherAfter);
  }
  for (const auto& [name, count] : switchesAfter) {
    const auto before = switchesBefore.find(name);
    const uint64_t delta = count - (before == switchesBefore.end() ? 0 : before->second);
    if (!all.empty() && delta > 0) figures.switchesByThread[name] = double(delta) / all.size();
  }
  figures.overflows = ListenOverflows() - overflowsBefore;
  return figures;
}

// With 1,000 idle connections open, the milliseconds until one request is
// answered; -1 when it is not answered within 10 s. The idle connections
// come from five other client addresses (127.0.0.2 to 127.0.0.6, 200 each):
// from the probe's own address they would be one client past its share of
// the host's connections, and the probe would be refused for that.
double IdleProbe(int port) {
  constexpr int kIdle = 1000;
  constexpr int kPerAddress = 200;
  std::vector<int> idle;
  for (int i = 0; i < kIdle; ++i) {
    // Not waited for one by one: a full listen queue must not stall the
    // probe; the kernel completes them as the server accepts.
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) break;
    sockaddr_in source{};
    source.sin_family = AF_INET;
    source.sin_addr.s_addr = htonl(INADDR_LOOPBACK + 1 + static_cast<uint32_t>(i / kPerAddress));
    if (bind(fd, reinterpret_cast<sockaddr*>(&source), sizeof source) != 0) {
      close(fd);
      break;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    (void)connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    idle.push_back(fd);
  }
  double result = -1;
  const auto start = Clock::now();
  std::atomic<bool> answered{false};
  std::thread probe([&] {
    Client client(port);
    answered = client.Exchange(EchoRequest(64), 64);
  });
  probe.join();  // bounded by the client's 10 s connect and I/O time-outs
  if (answered) {
    result = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  }
  for (int fd : idle) close(fd);
  return result;
}

struct Server {
  std::string name;
  ostrel_test::HostProcess process;
  bool started = false;
};

std::string Option(int argc, char** argv, const std::string& name, const std::string& fallback) {
  for (int i = 1; i + 1 < argc; ++i) {
    if (name == argv[i]) return argv[i + 1];
  }
  return fallback;
}

// Starts the sample servicer, which finds the host through its settings
// store `registry`, and waits until it has registered sample/echo.
std::unique_ptr<ostrel_test::ChildProcess> StartServicer(const std::string& exe,
                                                         const std::string& registry) {
  // The host admits a servicer's names only as its account's grants allow:
  // this process's account, by number, may register sample/*.
  using Corvane::Ostrel::Common::DevKeyReader;
  DevKeyReader::SetDatabasePath(registry);
  if (DevKeyReader::GrantServicerNames(
          Corvane::Ostrel::Common::WidenBytes(std::to_string(getuid())), {"sample/*"}) !=
      DevKeyReader::kStatusDone) {
    std::fprintf(stderr, "could not grant sample/* in %s\n", registry.c_str());
  }
  auto servicer = std::make_unique<ostrel_test::ChildProcess>(
      std::vector<std::string>{exe, "--registry", registry},
      std::vector<std::string>{"GLOG_minloglevel=1"});
  std::string line;
  while (servicer->ReadLine(&line, std::chrono::seconds(20))) {
    if (line == "registered sample/echo") return servicer;
  }
  servicer->Kill(SIGTERM);
  servicer->Wait(std::chrono::seconds(30));
  return nullptr;
}

std::string SelfPath() {
  char path[4096];
  const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  return n > 0 ? std::string(path, static_cast<size_t>(n)) : std::string();
}

int Main(int argc, char** argv) {
  const std::string serve = Option(argc, argv, "--serve", "");
  if (serve == "beast") return ServeBeast();
  if (serve == "httplib") return ServeHttplib();
  if (serve == "hops") return ServeHops();
  if (serve == "nginx")
    return ServeNginx(Option(argc, argv, "--nginx", ""), Option(argc, argv, "--dir", ""));

  const std::string out = Option(argc, argv, "--out", ".");
  const double seconds = std::stod(Option(argc, argv, "--seconds", "2"));
  const std::string label = Option(argc, argv, "--label", "host");
  const std::string hostExe = Option(argc, argv, "--host-exe", OSTREL_HOST_EXECUTABLE);
  const std::string plugin = Option(argc, argv, "--plugin", OSTREL_LOOPBACK_PLUGIN);
  const std::string trusted = Option(argc, argv, "--trusted-list", OSTREL_TEST_TRUSTED_LIST);
  const std::string anchors = Option(argc, argv, "--anchors", OSTREL_TEST_ANCHORS);

  // 1,000 idle connections plus the clients need more than the usual 1,024
  // descriptors, in this process and in the servers it starts.
  rlimit files{};
  if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);
  }
  signal(SIGPIPE, SIG_IGN);

  ostrel_test::TempDir dir;
  std::vector<std::unique_ptr<Server>> servers;
  const std::string only =
      Option(argc, argv, "--servers", "host,beast,httplib,hops,servicer,nginx");
  // nginx (Debian's nginx-light) is measured only where it is installed.
  const std::string nginx = Option(argc, argv, "--nginx", "/usr/sbin/nginx");
  for (const char* name : {"host", "beast", "httplib", "hops", "nginx"}) {
    if (("," + only + ",").find(std::string(",") + name + ",") == std::string::npos) continue;
    if (std::string(name) == "nginx" && ::access(nginx.c_str(), X_OK) != 0) {
      std::fprintf(stderr, "no nginx at %s: the nginx baseline is left out\n", nginx.c_str());
      continue;
    }
    auto server = std::make_unique<Server>();
    server->name = name;
    if (server->name == "host") {
      std::vector<std::string> args = {"--plugin",
                                       plugin,
                                       "--trusted-list",
                                       trusted,
                                       "--http",
                                       "127.0.0.1:0",
                                       "--registry",
                                       dir.File("registry.db"),
                                       "--http-threads",
                                       std::to_string(kServerThreads),
                                       "--servicer-socket-dir",
                                       dir.File("run")};
      const std::string ioThreads = Option(argc, argv, "--io-threads", "");
      if (!ioThreads.empty()) {
        args.push_back("--http-io-threads");
        args.push_back(ioThreads);
      }
      server->started = server->process.Start(
          hostExe, args, {"OSTREL_TRUST_ANCHORS=" + anchors, "GLOG_minloglevel=1"},
          dir.File("host.log"));
    } else if (server->name == "nginx") {
      const std::string folder = dir.File("nginx");
      ::mkdir(folder.c_str(), 0755);
      server->started =
          server->process.Start(SelfPath(), {"--serve", "nginx", "--nginx", nginx, "--dir", folder},
                                {}, dir.File("nginx.log"));
    } else {
      server->started =
          server->process.Start(SelfPath(), {"--serve", name}, {}, dir.File(server->name + ".log"));
    }
    if (!server->started) std::fprintf(stderr, "%s did not start\n", name);
    servers.push_back(std::move(server));
  }

  std::unique_ptr<ostrel_test::ChildProcess> servicer;
  const bool wantServicer = ("," + only + ",").find(",servicer,") != std::string::npos;
  const Server* host = nullptr;
  for (const auto& server : servers) {
    if (server->name == "host" && server->started) host = server.get();
  }
  if (host != nullptr && wantServicer) {
    servicer = StartServicer(Option(argc, argv, "--servicer-exe", OSTREL_SAMPLE_SERVICER),
                             dir.File("registry.db"));
    if (!servicer) std::fprintf(stderr, "the sample servicer did not register sample/echo\n");
  }

  std::vector<int> clientCounts = {1, 8, 64, 256};
  const std::string onlyClients = Option(argc, argv, "--clients", "");
  if (!onlyClients.empty()) {
    // A comma-separated list.
    clientCounts.clear();
    std::stringstream list(onlyClients);
    for (std::string item; std::getline(list, item, ',');) clientCounts.push_back(std::stoi(item));
  }
  const std::vector<size_t> bodySizes = {64, 65536};
  // figures[server][size][clients]
  std::map<std::string, std::map<size_t, std::map<int, Figures>>> figures;
  std::printf("%-8s %6s %7s %10s %9s %9s %9s %10s %9s %7s\n", "server", "body", "clients", "req/s",
              "p50_us", "p99_us", "wakes/req", "cpu_us/req", "overflow", "failed");
  for (size_t size : bodySizes) {
    for (int clients : clientCounts) {
      for (auto& server : servers) {
        if (!server->started) continue;
        const Figures f =
            Run(server->process.port(), server->process.pid(), clients, size, seconds);
        figures[server->name][size][clients] = f;
        std::printf("%-8s %6zu %7d %10.0f %9.0f %9.0f %9.2f %10.1f %9llu %7llu\n",
                    server->name == "host" ? label.c_str() : server->name.c_str(), size, clients,
                    f.requestsPerSecond, f.p50Us, f.p99Us, f.switchesPerRequest, f.cpuUsPerRequest,
                    static_cast<unsigned long long>(f.overflows),
                    static_cast<unsigned long long>(f.failures));
        std::fflush(stdout);
      }
    }
  }

  // sample/echo through the same host, after the in-process runs so that
  // those stand as they would without a servicer.
  // servicerFigures[size][clients]
  std::map<size_t, std::map<int, Figures>> servicerFigures;
  if (servicer) {
    const pid_t servicerPid = FindChild("ostrel-sample-s");
    for (size_t size : bodySizes) {
      for (int clients : kServicerClients) {
        const Figures f = Run(host->process.port(), host->process.pid(), clients, size, seconds,
                              kServicerPath, servicerPid);
        servicerFigures[size][clients] = f;
        figures["servicer"][size][clients] = f;
        std::printf("%-8s %6zu %7d %10.0f %9.0f %9.0f %9.2f %10.1f %9llu %7llu\n", "servicer", size,
                    clients, f.requestsPerSecond, f.p50Us, f.p99Us, f.switchesPerRequest,
                    f.cpuUsPerRequest, static_cast<unsigned long long>(f.overflows),
                    static_cast<unsigned long long>(f.failures));
        std::fflush(stdout);
      }
    }
  }

  std::printf("\n");
  for (const auto& [size, byClients] : servicerFigures) {
    for (const auto& [clients, outOfProcess] : byClients) {
      const auto inProcess = figures["host"][size].find(clients);
      if (inProcess == figures["host"][size].end() || inProcess->second.requestsPerSecond <= 0 ||
          inProcess->second.p50Us <= 0) {
        continue;
      }
      std::printf(
          "sample/echo out of process / loopback/echo in process, %zu-byte body, %d clients: "
          "throughput %.2fx (%.0f vs %.0f req/s), p50 %.2fx (%.0f vs %.0f us)\n",
          size, clients, outOfProcess.requestsPerSecond / inProcess->second.requestsPerSecond,
          outOfProcess.requestsPerSecond, inProcess->second.requestsPerSecond,
          outOfProcess.p50Us / inProcess->second.p50Us, outOfProcess.p50Us,
          inProcess->second.p50Us);
    }
  }
  // Against what an operator would run instead: nginx proxying over a Unix
  // socket to an echo backend.
  for (const auto& [size, byClients] : servicerFigures) {
    for (const auto& [clients, outOfProcess] : byClients) {
      const auto proxy = figures["nginx"][size].find(clients);
      if (proxy == figures["nginx"][size].end() || proxy->second.requestsPerSecond <= 0 ||
          proxy->second.p50Us <= 0) {
        continue;
      }
      std::printf(
          "sample/echo out of process / nginx->UDS echo, %zu-byte body, %d clients: "
          "throughput %.2fx (%.0f vs %.0f req/s), p50 %.2fx (%.0f vs %.0f us)\n",
          size, clients, outOfProcess.requestsPerSecond / proxy->second.requestsPerSecond,
          outOfProcess.requestsPerSecond, proxy->second.requestsPerSecond,
          outOfProcess.p50Us / proxy->second.p50Us, outOfProcess.p50Us, proxy->second.p50Us);
    }
  }
  // Where the out-of-process path spends its time: faults and CPU per
  // request of both processes, by thread name (1 us and more).
  for (const auto& [size, byClients] : servicerFigures) {
    for (const auto& [clients, f] : byClients) {
      std::printf(
          "sample/echo, %zu-byte body, %d clients: minor faults per request host %.2f, "
          "servicer %.2f; CPU us per request host %.1f, servicer %.1f\n",
          size, clients, f.faultsPerRequest, f.otherFaultsPerRequest, f.cpuUsPerRequest,
          f.otherCpuUsPerRequest);
      for (const auto* side : {&f.cpuUsByThread, &f.otherCpuUsByThread}) {
        std::printf("    %s:", side == &f.cpuUsByThread ? "host" : "servicer");
        for (const auto& [name, us] : *side) {
          if (us >= 1) std::printf(" %s %.1f;", name.c_str(), us);
        }
        std::printf("\n");
      }
    }
  }
  for (const char* baseline : {"beast", "httplib", "hops", "nginx"}) {
    if (!figures.count("host") || !figures.count(baseline)) continue;
    for (size_t size : bodySizes) {
      for (int clients : clientCounts) {
        const Figures& h = figures["host"][size][clients];
        const Figures& b = figures[baseline][size][clients];
        if (b.requestsPerSecond <= 0 || b.p50Us <= 0 || b.p99Us <= 0) continue;
        std::printf(
            "%s/%s, %zu-byte body, %d clients: throughput %.2fx, p50 %.2fx, p99 %.2fx, "
            "wake-ups per request %.2f vs %.2f\n",
            label.c_str(), baseline, size, clients, h.requestsPerSecond / b.requestsPerSecond,
            h.p50Us / b.p50Us, h.p99Us / b.p99Us, h.switchesPerRequest, b.switchesPerRequest);
      }
    }
  }

  // The in-process path's faults and CPU per request, by thread name (1 us
  // and more).
  if (figures.count("host")) {
    std::printf("\n");
    for (size_t size : bodySizes) {
      for (int clients : clientCounts) {
        const Figures& f = figures["host"][size][clients];
        std::printf("loopback/echo, %zu-byte body, %d clients: minor faults per request %.2f;",
                    size, clients, f.faultsPerRequest);
        for (const auto& [name, us] : f.cpuUsByThread) {
          if (us >= 1) std::printf(" %s %.1f;", name.c_str(), us);
        }
        std::printf("\n");
      }
    }
  }

  if (figures.count("host")) {
    std::printf("\n%s wake-ups per request by thread name, 64-byte body:\n", label.c_str());
    for (int clients : clientCounts) {
      std::printf("  %2d clients:", clients);
      for (const auto& [name, perRequest] : figures["host"][64][clients].switchesByThread) {
        if (perRequest >= 0.01) std::printf(" %s %.2f;", name.c_str(), perRequest);
      }
      std::printf("\n");
    }
  }

  std::printf("\nwith 1,000 idle connections open, one request answered after:\n");
  for (auto& server : servers) {
    if (!server->started) continue;
    const double ms = IdleProbe(server->process.port());
    if (ms < 0) {
      std::printf("  %-8s not answered within 10 s\n", server->name.c_str());
    } else {
      std::printf("  %-8s %.1f ms\n", server->name.c_str(), ms);
    }
  }

  // gnuplot data: one block per body size (throughput by clients), and
  // one line per body size at 8 clients (latency by body size).
  std::ofstream throughput(out + "/host_bench_throughput.dat");
  std::ofstream latency(out + "/host_bench_latency.dat");
  throughput << "# clients host beast httplib hops servicer nginx (req/s; 0: not run)\n";
  latency << "# body host_p50 beast_p50 httplib_p50 hops_p50 host_p99 beast_p99 httplib_p99 "
             "hops_p99 (us, 8 clients)\n";
  const char* const kPlotted[] = {"host", "beast", "httplib", "hops"};
  const char* const kThroughputPlotted[] = {"host", "beast",    "httplib",
                                            "hops", "servicer", "nginx"};
  for (size_t size : bodySizes) {
    throughput << "# body " << size << "\n";
    for (int clients : clientCounts) {
      throughput << clients;
      for (const char* name : kThroughputPlotted) {
        throughput << " " << figures[name][size][clients].requestsPerSecond;
      }
      throughput << "\n";
    }
    throughput << "\n\n";
    latency << (size < 1024 ? std::to_string(size) + "B" : std::to_string(size / 1024) + "KiB");
    for (const char* name : kPlotted) latency << " " << figures[name][size][8].p50Us;
    for (const char* name : kPlotted) latency << " " << figures[name][size][8].p99Us;
    latency << "\n";
  }

  if (servicer) {
    servicer->Kill(SIGTERM);
    servicer->Wait(std::chrono::seconds(30));
  }
  for (auto& server : servers) {
    if (!server->started) continue;
    server->process.Signal(SIGTERM);
    if (server->process.WaitForExit(std::chrono::seconds(10)) < 0) {
      server->process.Signal(SIGKILL);
      server->process.WaitForExit(std::chrono::seconds(10));
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // A failed setup (a server that did not start, a bad option) ends the run
  // with its reason rather than with std::terminate.
  try {
    return Main(argc, argv);
  } catch (const std::exception& error) {
    std::cerr << "host_bench: " << error.what() << "\n";
    return 1;
  }
}
