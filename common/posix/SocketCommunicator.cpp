// The communicator over a connected stream socket (SocketCommunicator.h).
//
// Why it is built this way:
//  - Everything the reader thread touches lives in one shared State, held by
//    the communicator and by the thread. The destructor may run on the
//    reader thread itself (a callback destroying its owner); the thread is
//    then detached, and after the callback returns it sees `stopping` and
//    ends without touching the destroyed communicator, closing the socket
//    when it drops the last reference.
//  - The socket is non-blocking. The reader waits in poll() on the socket
//    and an eventfd that the destructor signals, so it never sits in a
//    blocking read it cannot be woken from. A sender waits in poll() for
//    room, bounded by the send time limit, so a peer that stops reading
//    costs the sender at most that long. TrySendData writes only when the
//    kernel reports room for the whole frame, so it neither waits nor,
//    normally, writes part of a frame; should it write part, it finishes the
//    frame as SendData would before releasing the send lock.
//  - Bytes are read in small pieces and handed to StreamFrameReader, which
//    refuses a bad length at its fourth byte and grows its buffer only as
//    frame bytes arrive.
#include "SocketCommunicator.h"

#include <fcntl.h>
#include <poll.h>
#include <linux/sockios.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>

#include "OstrelLog.h"

namespace Corvane::Ostrel::Common {
namespace {

constexpr char kLogSource[] = "common\\SocketCommunicator";
constexpr size_t kReadChunk = 16 * 1024;

using Clock = std::chrono::steady_clock;

std::string ErrnoText(int error) { return std::error_code(error, std::generic_category()).message(); }

// Milliseconds left until `deadline` for poll(), at least 0.
int RemainingMs(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  if (left.count() <= 0) return 0;
  return left.count() > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(left.count());
}

struct State {
  State(ScopedDescriptor s, ScopedDescriptor w, const SocketCommunicatorSettings& settings)
      : socket(std::move(s)), wake(std::move(w)), settings(settings) {}

  ScopedDescriptor socket;
  ScopedDescriptor wake;  // eventfd; readable once the destructor began
  const SocketCommunicatorSettings settings;
  IOutOfProcCommunicator* owner = nullptr;  // valid while !stopping

  std::mutex lock;
  std::condition_variable changed;
  IOutOfProcCommCallback* message = nullptr;     // guarded by lock
  IOutOfProcCommCallback* disconnect = nullptr;  // guarded by lock
  bool delivering = false;                       // a callback runs now; guarded by lock
  bool stopping = false;                         // the destructor began; guarded by lock
  std::thread::id reader;                        // set before the thread starts

  std::mutex sendLock;               // serialises SendData
  std::atomic<bool> ended{false};    // no further sends; the connection is shut down
  std::atomic<bool> endedBySend{false};
  int sendBuffer = 0;  // SO_SNDBUF as read at the start; 0 when unknown

  // Shuts the connection down (the peer sees its end, the reader wakes).
  void End() {
    if (!ended.exchange(true)) (void)::shutdown(socket.Get(), SHUT_RDWR);
  }
};

class SocketCommunicator final : public IOutOfProcCommunicator {
 public:
  SocketCommunicator(ScopedDescriptor socket, const SocketCommunicatorSettings& settings) {
    if (!socket) throw std::invalid_argument("SocketCommunicator needs a connected socket");
    const int fd = socket.Get();
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0 ||
        ::fcntl(fd, F_SETFD, FD_CLOEXEC) < 0) {
      throw std::system_error(errno, std::generic_category(), "socket flags");
    }
    ScopedDescriptor wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!wake) throw std::system_error(errno, std::generic_category(), "eventfd");
    state_ = std::make_shared<State>(std::move(socket), std::move(wake), settings);
    state_->owner = this;
    socklen_t length = sizeof state_->sendBuffer;
    if (::getsockopt(state_->socket.Get(), SOL_SOCKET, SO_SNDBUF, &state_->sendBuffer, &length) != 0) {
      state_->sendBuffer = 0;
    }
    // The thread id is written under the lock the thread reads it under.
    std::lock_guard<std::mutex> guard(state_->lock);
    thread_ = std::thread(&SocketCommunicator::ReaderThread, state_);
    state_->reader = thread_.get_id();
  }

  ~SocketCommunicator() override {
    bool onReader;
    {
      std::lock_guard<std::mutex> guard(state_->lock);
      state_->stopping = true;
      state_->message = nullptr;
      state_->disconnect = nullptr;
      onReader = std::this_thread::get_id() == state_->reader;
    }
    state_->changed.notify_all();
    const uint64_t one = 1;
    (void)!::write(state_->wake.Get(), &one, sizeof one);
    if (onReader) {
      thread_.detach();
    } else if (thread_.joinable()) {
      thread_.join();
    }
  }

  bool SendData(const void* data, size_t size) override {
    uint8_t prefix[Cmf::kStreamLengthSize];
    try {
      Cmf::EncodeStreamLength(prefix, size, state_->settings.maxFrameSize);
    } catch (const char* text) {
      OSTREL_LOG(ERROR) << "Refusing to send a message of " << size << " bytes: " << text;
      return false;
    }
    if (data == nullptr) return false;
    std::lock_guard<std::mutex> guard(state_->sendLock);
    if (state_->ended.load()) return false;

    iovec parts[2] = {{prefix, sizeof prefix}, {const_cast<void*>(data), size}};
    return WriteAll(parts, 2, size);
  }

  bool TrySendData(const void* data, size_t size) override {
    uint8_t prefix[Cmf::kStreamLengthSize];
    try {
      Cmf::EncodeStreamLength(prefix, size, state_->settings.maxFrameSize);
    } catch (const char*) {
      return false;  // SendData refuses it with its line
    }
    if (data == nullptr) return false;
    std::unique_lock<std::mutex> guard(state_->sendLock, std::try_to_lock);
    if (!guard.owns_lock() || state_->ended.load()) return false;
    const size_t total = sizeof prefix + size;
    if (!HasRoomFor(total)) return false;

    iovec parts[2] = {{prefix, sizeof prefix}, {const_cast<void*>(data), size}};
    msghdr header{};
    header.msg_iov = parts;
    header.msg_iovlen = 2;
    ssize_t sent;
    do {
      sent = ::sendmsg(state_->socket.Get(), &header, MSG_NOSIGNAL | MSG_DONTWAIT);
    } while (sent < 0 && errno == EINTR);
    if (sent < 0) {
      const int error = errno;
      if (error == EAGAIN || error == EWOULDBLOCK) return false;  // nothing went
      OSTREL_LOG(ERROR) << "Send of " << size << " bytes failed: " << ErrnoText(error)
                        << "; closing the connection";
      EndBySend();
      return false;
    }
    if (static_cast<size_t>(sent) == total) return true;
    // The room check misjudged: part of the frame is on the connection, so
    // the rest must follow before anything else. It is written here as
    // SendData would, still holding the send lock, bounded by the send time
    // limit.
    size_t left = static_cast<size_t>(sent);
    iovec* next = parts;
    int count = 2;
    while (count > 0 && left >= next->iov_len) {
      left -= next->iov_len;
      ++next;
      --count;
    }
    next->iov_base = static_cast<uint8_t*>(next->iov_base) + left;
    next->iov_len -= left;
    return WriteAll(next, count, size);
  }

  void SetMessageCallback(IOutOfProcCommCallback* callback) override {
    Attach(&State::message, callback);
  }

  void SetDisconnectCallback(IOutOfProcCommCallback* callback) override {
    Attach(&State::disconnect, callback);
  }

 private:
  // true when the kernel can take `bytes` more at once: what it holds for
  // the connection, plus the frame and its buffers' overhead, stays within
  // the send buffer. A socket that cannot tell is simply tried.
  bool HasRoomFor(size_t bytes) {
    int queued = 0;
    if (::ioctl(state_->socket.Get(), SIOCOUTQ, &queued) != 0 || state_->sendBuffer <= 0) {
      return true;
    }
    const size_t overhead = (bytes / 16384 + 1) * 1024;
    return static_cast<size_t>(queued) + bytes + overhead <= static_cast<size_t>(state_->sendBuffer);
  }

  // Writes `count` parts at `next` whole, waiting for room up to the send
  // time limit; the caller holds sendLock. `size` names the message in lines.
  bool WriteAll(iovec* next, int count, size_t size) {
    const auto deadline = Clock::now() + state_->settings.sendTimeout;
    while (count > 0) {
      msghdr header{};
      header.msg_iov = next;
      header.msg_iovlen = static_cast<size_t>(count);
      const ssize_t sent = ::sendmsg(state_->socket.Get(), &header, MSG_NOSIGNAL);
      if (sent >= 0) {
        size_t left = static_cast<size_t>(sent);
        while (count > 0 && left >= next->iov_len) {
          left -= next->iov_len;
          ++next;
          --count;
        }
        if (count > 0) {
          next->iov_base = static_cast<uint8_t*>(next->iov_base) + left;
          next->iov_len -= left;
        }
        continue;
      }
      const int error = errno;
      if (error == EINTR) continue;
      if (error != EAGAIN && error != EWOULDBLOCK) {
        OSTREL_LOG(ERROR) << "Send of " << size << " bytes failed: " << ErrnoText(error)
                          << "; closing the connection";
        EndBySend();
        return false;
      }
      if (!WaitWritable(deadline)) {
        OSTREL_LOG(ERROR) << "Send of " << size << " bytes did not complete within "
                          << state_->settings.sendTimeout.count()
                          << " ms; closing the connection";
        EndBySend();
        return false;
      }
    }
    return true;
  }

  void Attach(IOutOfProcCommCallback* State::*slot, IOutOfProcCommCallback* callback) {
    std::unique_lock<std::mutex> guard(state_->lock);
    (*state_).*slot = callback;
    state_->changed.notify_all();
    if (callback == nullptr && std::this_thread::get_id() != state_->reader) {
      state_->changed.wait(guard, [&] { return !state_->delivering; });
    }
  }

  void EndBySend() {
    state_->endedBySend = true;
    state_->End();
  }

  // true when the socket can take bytes before `deadline`.
  bool WaitWritable(Clock::time_point deadline) {
    for (;;) {
      pollfd item{state_->socket.Get(), POLLOUT, 0};
      const int ready = ::poll(&item, 1, RemainingMs(deadline));
      if (ready > 0) return true;  // writable, or an error the next send reports
      if (ready == 0) return false;
      if (errno != EINTR) return false;
    }
  }

  // Waits until `slot` holds a callback (returned, with delivering set) or
  // the destructor began (nullptr).
  static IOutOfProcCommCallback* WaitForCallback(State& state, IOutOfProcCommCallback* State::*slot) {
    std::unique_lock<std::mutex> guard(state.lock);
    state.changed.wait(guard, [&] { return state.stopping || state.*slot != nullptr; });
    if (state.stopping) return nullptr;
    state.delivering = true;
    return state.*slot;
  }

  // Marks the end of a delivery; false when the destructor began meanwhile
  // (the owner may be gone: the thread must not touch it again).
  static bool EndDelivery(State& state) {
    std::lock_guard<std::mutex> guard(state.lock);
    state.delivering = false;
    state.changed.notify_all();
    return !state.stopping;
  }

  // Delivers one frame; false when the thread must end at once.
  static bool Deliver(State& state, const std::vector<uint8_t>& frame) {
    IOutOfProcCommCallback* callback = WaitForCallback(state, &State::message);
    if (callback == nullptr) return false;
    try {
      callback->onMessageReceived(state.owner, frame.data(), frame.size());
    } catch (const char* text) {
      OSTREL_LOG(ERROR) << "Handling a message of " << frame.size() << " bytes failed: " << text;
    } catch (const std::exception& e) {
      OSTREL_LOG(ERROR) << "Handling a message of " << frame.size()
                        << " bytes failed: " << e.what();
    } catch (...) {
      OSTREL_LOG(ERROR) << "Handling a message of " << frame.size()
                        << " bytes failed: unknown exception";
    }
    return EndDelivery(state);
  }

  static void DeliverEnd(State& state) {
    IOutOfProcCommCallback* callback = WaitForCallback(state, &State::disconnect);
    if (callback == nullptr) return;
    try {
      callback->onPipeDisconnected(state.owner);
    } catch (const std::exception& e) {
      OSTREL_LOG(ERROR) << "Handling the end of the connection failed: " << e.what();
    } catch (...) {
      OSTREL_LOG(ERROR) << "Handling the end of the connection failed";
    }
    EndDelivery(state);
  }

  // The line for a peer that ended the connection: ordinary between frames,
  // an error when it cut one. `how` follows the text ("" for a close).
  static void LogPeerEnd(const Cmf::StreamFrameReader& reader, const std::string& how) {
    if (reader.MidFrame() && reader.ExpectedLength() == 0) {
      OSTREL_LOG(ERROR) << "Connection closed in the middle of a frame length" << how;
    } else if (reader.MidFrame()) {
      OSTREL_LOG(ERROR) << "Connection closed in the middle of a frame (" << reader.Frame().size()
                        << " of " << reader.ExpectedLength() << " bytes)" << how;
    } else {
      OSTREL_LOG(INFO) << "Connection closed by the peer" << how;
    }
  }

  // Reads until the connection ends or the destructor begins. Returns true
  // when the connection ended (its end is to be delivered).
  static bool ReadFrames(State& state) {
    Cmf::StreamFrameReader reader(state.settings.maxFrameSize);
    uint8_t chunk[kReadChunk];
    Clock::time_point frameDeadline{};
    for (;;) {
      const bool midFrame = reader.MidFrame();
      pollfd items[2] = {{state.socket.Get(), POLLIN, 0}, {state.wake.Get(), POLLIN, 0}};
      const int ready = ::poll(items, 2, midFrame ? RemainingMs(frameDeadline) : -1);
      if (ready < 0) {
        if (errno == EINTR) continue;
        OSTREL_LOG(ERROR) << "Waiting for the connection failed: " << ErrnoText(errno);
        return true;
      }
      if (items[1].revents != 0) return false;
      if (ready == 0) {
        OSTREL_LOG(ERROR) << "Frame of " << reader.ExpectedLength()
                          << " bytes incomplete after " << state.settings.frameTimeout.count()
                          << " ms; closing the connection";
        return true;
      }
      const ssize_t got = ::recv(state.socket.Get(), chunk, sizeof chunk, 0);
      if (got < 0) {
        const int error = errno;
        if (error == EINTR || error == EAGAIN || error == EWOULDBLOCK) continue;
        if (state.endedBySend) return true;
        // A peer that went away with bytes of ours unread (a killed servicer)
        // resets the connection: the same end as a close.
        if (error == ECONNRESET || error == EPIPE) {
          LogPeerEnd(reader, " (" + ErrnoText(error) + ")");
        } else {
          OSTREL_LOG(ERROR) << "Receive failed: " << ErrnoText(error) << "; closing the connection";
        }
        return true;
      }
      if (got == 0) {
        if (!state.endedBySend) LogPeerEnd(reader, "");
        return true;
      }
      if (!midFrame) frameDeadline = Clock::now() + state.settings.frameTimeout;
      size_t used = 0;
      const size_t n = static_cast<size_t>(got);
      while (used < n) {
        used += reader.Consume(chunk + used, n - used);
        if (reader.Error() != nullptr) {
          OSTREL_LOG(ERROR) << "Refused a frame: " << reader.Error() << "; closing the connection";
          return true;
        }
        if (reader.HasFrame()) {
          if (!Deliver(state, reader.Frame())) return false;
          reader.NextFrame();
          // A frame that begins in this same chunk starts its own clock.
          frameDeadline = Clock::now() + state.settings.frameTimeout;
        }
      }
    }
  }

  static void ReaderThread(std::shared_ptr<State> state) {
    {
      // Nothing is read before the first message callback is attached.
      std::unique_lock<std::mutex> guard(state->lock);
      state->changed.wait(guard, [&] { return state->stopping || state->message != nullptr; });
      if (state->stopping) return;
    }
    if (ReadFrames(*state)) {
      state->End();
      DeliverEnd(*state);
    }
  }

  std::shared_ptr<State> state_;
  std::thread thread_;
};

}  // namespace

std::unique_ptr<IOutOfProcCommunicator> MakeSocketCommunicator(
    ScopedDescriptor socket, const SocketCommunicatorSettings& settings) {
  return std::make_unique<SocketCommunicator>(std::move(socket), settings);
}

}  // namespace Corvane::Ostrel::Common
