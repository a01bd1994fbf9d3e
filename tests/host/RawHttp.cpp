/*
 * Sends raw bytes over one TCP connection and picks the answers apart by hand. Fill is the path by
 * which Read and ReadBytes take data from the socket: it appends to pending_, and they remove what
 * they have consumed, so a pipelined answer waits there for the next call. Waits after Connect
 * take an absolute deadline, so several polls share one time limit.
 */
#include "tests/host/RawHttp.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

namespace ostrel_test {

namespace {

// A negative timeout would make poll wait forever, so a passed deadline becomes 0, which still
// picks up data that is ready.
int MillisecondsUntil(RawHttp::Clock::time_point deadline) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - RawHttp::Clock::now());
  return static_cast<int>(std::max<long long>(0, left.count()));
}

std::string Lower(std::string text) {
  // tolower is undefined for negative values, which a plain char may hold; hence the cast.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

}  // namespace

RawHttp::~RawHttp() {
  if (fd_ >= 0) close(fd_);
}

bool RawHttp::Connect(int port, const char* fromAddress) {
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return false;
  if (fromAddress != nullptr) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    if (inet_pton(AF_INET, fromAddress, &local.sin_addr) != 1 ||
        bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
      // fd_ stays set on failure, and the destructor closes it.
      return false;
    }
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return false;
  const int yes = 1;
  // Small partial writes leave at once instead of being held back to be merged.
  setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
  return true;
}

size_t RawHttp::Send(const std::string& bytes, Clock::time_point deadline) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    pollfd item{fd_, POLLOUT, 0};
    if (poll(&item, 1, MillisecondsUntil(deadline)) <= 0) break;
    // A closed peer gives an error instead of a SIGPIPE that would end the test. Without
    // MSG_DONTWAIT, a large send could block past the deadline.
    const ssize_t n =
        send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      break;
    }
    sent += static_cast<size_t>(n);
  }
  return sent;
}

bool RawHttp::Fill(Clock::time_point deadline) {
  pollfd item{fd_, POLLIN, 0};
  if (poll(&item, 1, MillisecondsUntil(deadline)) <= 0) return false;
  char buffer[65536];
  const ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
  if (n <= 0) return false;
  pending_.append(buffer, static_cast<size_t>(n));
  return true;
}

std::string RawHttp::ReadBytes(size_t count, Clock::time_point deadline) {
  while (pending_.size() < count) {
    if (!Fill(deadline)) break;
  }
  std::string bytes = pending_.substr(0, count);
  pending_.erase(0, bytes.size());
  return bytes;
}

RawResponse RawHttp::Read(Clock::time_point deadline) {
  RawResponse response;
  size_t headEnd;
  while ((headEnd = pending_.find("\r\n\r\n")) == std::string::npos) {
    if (!Fill(deadline)) return response;
  }
  // Keeping the last header's CRLF means that every search for a line end below succeeds.
  const std::string head = pending_.substr(0, headEnd + 2);
  size_t lineEnd = head.find("\r\n");
  const std::string statusLine = head.substr(0, lineEnd);
  const bool known = statusLine.rfind("HTTP/1.1 ", 0) == 0 || statusLine.rfind("HTTP/1.0 ", 0) == 0;
  // Nine characters of prefix and three status digits make 12.
  if (!known || statusLine.size() < 12) return response;
  response.version = statusLine.substr(5, 3);
  const int status = std::atoi(statusLine.c_str() + 9);
  for (size_t start = lineEnd + 2; start < head.size();) {
    lineEnd = head.find("\r\n", start);
    const std::string line = head.substr(start, lineEnd - start);
    start = lineEnd + 2;
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    const size_t value = line.find_first_not_of(' ', colon + 1);
    // A repeated header name keeps its last value.
    response.headers[Lower(line.substr(0, colon))] =
        value == std::string::npos ? "" : line.substr(value);
  }
  size_t length = 0;
  const bool bodyless = status < 200 || status == 204 || status == 304;
  if (!bodyless && response.HasHeader("content-length")) {
    length = std::strtoull(response.headers["content-length"].c_str(), nullptr, 10);
  }
  // Fill only appends, so headEnd stays valid. Nothing leaves pending_ until the whole body is
  // there.
  while (pending_.size() < headEnd + 4 + length) {
    if (!Fill(deadline)) return response;
  }
  response.body = pending_.substr(headEnd + 4, length);
  pending_.erase(0, headEnd + 4 + length);
  // Set last, so a body cut short leaves 0 even though the headers are filled in.
  response.status = status;
  return response;
}

// Reads the socket directly and leaves pending_ alone. Data only keeps the loop going; an end of
// stream or a reset counts as closed.
bool RawHttp::ClosedBy(Clock::time_point deadline) {
  for (;;) {
    pollfd item{fd_, POLLIN, 0};
    if (poll(&item, 1, MillisecondsUntil(deadline)) <= 0) return false;
    char buffer[65536];
    const ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
    if (n == 0) return true;
    if (n < 0) return errno == ECONNRESET;
  }
}

}  // namespace ostrel_test
