// The communicator over a connected stream socket (SocketCommunicator.h):
// the descriptor I/O under the rules of CommunicatorRules.h.
//
// Why it is built this way:
//  - Everything the reader thread touches lives in one shared State, held by
//    the communicator and by the thread. The destructor may run on the
//    reader thread itself (a callback destroying its owner); the thread is
//    then detached, and after the callback returns it sees the stop and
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
//  - Bytes are read as they have arrived, up to a chunk, into one buffer per
//    connection, and handed to FrameIntake, which refuses a bad length at
//    its fourth byte, grows its frame buffer only as frame bytes arrive and
//    keeps it for the next frame.
#include <ostrel/SocketCommunicator.h>

#include "common/CommunicatorRules.h"

#include <fcntl.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <ostrel/OstrelLog.h>

namespace Corvane::Ostrel::Common {
namespace {

constexpr char kLogSource[] = "common\\SocketCommunicator";
// What one read may take: everything that has arrived, up to this, so
// frames that wait are read in one system call and a 64 KiB frame in one
// or two. The buffer is made once per connection and reused.
constexpr size_t kReadChunk = 256 * 1024;
// Messages of one batch written in one system call (two parts each, well
// within IOV_MAX).
constexpr size_t kMaxBatch = 64;

using Clock = CommunicatorClock;

std::string ErrnoText(int error) {
  return std::error_code(error, std::generic_category()).message();
}

// Milliseconds left until `deadline` for poll(), at least 0.
int RemainingMs(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  if (left.count() <= 0) return 0;
  return left.count() > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(left.count());
}

struct State {
  State(ScopedDescriptor s, ScopedDescriptor w, const SocketCommunicatorSettings& settings,
        IOutOfProcCommunicator* owner)
      : socket(std::move(s)),
        wake(std::move(w)),
        settings(settings),
        delivery(owner),
        send(settings, [this] { (void)::shutdown(socket.Get(), SHUT_RDWR); }) {}

  ScopedDescriptor socket;
  ScopedDescriptor wake;  // eventfd; readable once the destructor began
  const SocketCommunicatorSettings settings;
  CallbackDelivery delivery;
  SendRules send;  // its End shuts the connection down (the peer sees its end, the reader wakes)

  // Serialises the sends: a frame is written whole before the next begins.
  std::mutex sendLock;
  int sendBuffer = 0;  // SO_SNDBUF as read at the start; 0 when unknown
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
    state_ = std::make_shared<State>(std::move(socket), std::move(wake), settings, this);
    socklen_t length = sizeof state_->sendBuffer;
    if (::getsockopt(state_->socket.Get(), SOL_SOCKET, SO_SNDBUF, &state_->sendBuffer, &length) !=
        0) {
      state_->sendBuffer = 0;
    }
    // The thread reads nothing before the first attach, which the id is
    // set before (Attach compares against it).
    thread_ = std::thread(&SocketCommunicator::ReaderThread, state_);
    state_->delivery.SetReader(thread_.get_id());
  }

  ~SocketCommunicator() override {
    const bool onReader = state_->delivery.Stop();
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
    if (!state_->send.Prefix(data, size, prefix, false)) return false;
    std::lock_guard<std::mutex> guard(state_->sendLock);
    if (state_->send.Ended()) return false;

    iovec parts[2] = {{prefix, sizeof prefix}, {const_cast<void*>(data), size}};
    return WriteAll(parts, 2, 0, &size);
  }

  bool TrySendData(const void* data, size_t size) override {
    uint8_t prefix[Cmf::kStreamLengthSize];
    // A refused message: SendData refuses it with its line.
    if (!state_->send.Prefix(data, size, prefix, true)) return false;
    std::unique_lock<std::mutex> guard(state_->sendLock, std::try_to_lock);
    if (!guard.owns_lock() || state_->send.Ended()) return false;
    const size_t total = sizeof prefix + size;
    if (!HasRoomFor(total)) return false;

    iovec parts[2] = {{prefix, sizeof prefix}, {const_cast<void*>(data), size}};
    return WriteNowOrFinish(parts, 2, total, size, &size);
  }

  bool TrySendBatch(const Message* messages, size_t count) override {
    if (count == 0 || count > kMaxBatch) return false;
    Batch batch;
    if (!Prepare(messages, count, &batch, true)) return false;
    std::unique_lock<std::mutex> guard(state_->sendLock, std::try_to_lock);
    if (!guard.owns_lock() || state_->send.Ended()) return false;
    if (!HasRoomFor(batch.total)) return false;
    return WriteNowOrFinish(batch.parts, static_cast<int>(2 * count), batch.total, batch.total,
                            batch.sizes);
  }

  bool SendBatch(const Message* messages, size_t count) override {
    if (count == 0) return true;
    Batch batch;
    // A batch too long for one write, or with a message SendData refuses,
    // goes message by message (SendData says what it refused).
    if (count > kMaxBatch || !Prepare(messages, count, &batch, true)) {
      return IOutOfProcCommunicator::SendBatch(messages, count);
    }
    std::lock_guard<std::mutex> guard(state_->sendLock);
    if (state_->send.Ended()) return false;
    return WriteAll(batch.parts, static_cast<int>(2 * count), 0, batch.sizes);
  }

  void SetMessageCallback(IOutOfProcCommCallback* callback) override {
    state_->delivery.Attach(CallbackDelivery::Slot::kMessage, callback);
  }

  void SetDisconnectCallback(IOutOfProcCommCallback* callback) override {
    state_->delivery.Attach(CallbackDelivery::Slot::kDisconnect, callback);
  }

 private:
  // The write of the Try sends, under the send lock, after the room check:
  // false when nothing went (EAGAIN) or the send failed (logged with
  // `failedSize`); true when all `total` bytes of `parts` went. When the
  // room check misjudged and only part went, the rest must follow before
  // anything else: it is written as SendData would, still holding the send
  // lock, bounded by the send time limit.
  bool WriteNowOrFinish(iovec* parts, int count, size_t total, size_t failedSize,
                        const size_t* sizes) {
    msghdr header{};
    header.msg_iov = parts;
    header.msg_iovlen = static_cast<size_t>(count);
    ssize_t sent;
    do {
      sent = ::sendmsg(state_->socket.Get(), &header, MSG_NOSIGNAL | MSG_DONTWAIT);
    } while (sent < 0 && errno == EINTR);
    if (sent < 0) {
      const int error = errno;
      if (error == EAGAIN || error == EWOULDBLOCK) return false;  // nothing went
      state_->send.Failed(failedSize, ErrnoText(error));
      return false;
    }
    return static_cast<size_t>(sent) == total ||
           WriteAll(parts, count, static_cast<size_t>(sent), sizes);
  }

  // true when the kernel can take `bytes` more at once: what it holds for
  // the connection, plus the frame and its buffers' overhead, stays within
  // the send buffer. A socket that cannot tell is simply tried.
  bool HasRoomFor(size_t bytes) {
    int queued = 0;
    if (::ioctl(state_->socket.Get(), SIOCOUTQ, &queued) != 0 || state_->sendBuffer <= 0) {
      return true;
    }
    const size_t overhead = (bytes / 16384 + 1) * 1024;
    return static_cast<size_t>(queued) + bytes + overhead <=
           static_cast<size_t>(state_->sendBuffer);
  }

  // The parts of one write of a batch: each message's prefix and bytes.
  struct Batch {
    uint8_t prefixes[kMaxBatch][Cmf::kStreamLengthSize];
    iovec parts[2 * kMaxBatch];
    size_t sizes[kMaxBatch];
    size_t total = 0;  // prefixes included
  };

  // Fills `batch` for `count` (at most kMaxBatch) messages; false when
  // SendData would refuse one of them.
  bool Prepare(const Message* messages, size_t count, Batch* batch, bool quiet) const {
    for (size_t i = 0; i < count; ++i) {
      if (!state_->send.Prefix(messages[i].data, messages[i].size, batch->prefixes[i], quiet)) {
        return false;
      }
      batch->parts[2 * i] = {batch->prefixes[i], Cmf::kStreamLengthSize};
      batch->parts[2 * i + 1] = {const_cast<void*>(messages[i].data), messages[i].size};
      batch->sizes[i] = messages[i].size;
      batch->total += Cmf::kStreamLengthSize + messages[i].size;
    }
    return true;
  }

  // Writes `total` parts (each message's prefix and its bytes, in pairs)
  // whole, of which `done` bytes were written already, waiting for room up
  // to the send time limit; the caller holds sendLock. sizes[i] is the
  // length of message i, named in the line of a failure.
  bool WriteAll(iovec* parts, int total, size_t done, const size_t* sizes) {
    iovec* next = parts;
    int count = total;
    const auto skip = [&next, &count](size_t bytes) {
      while (count > 0 && bytes >= next->iov_len) {
        bytes -= next->iov_len;
        ++next;
        --count;
      }
      if (count > 0) {
        next->iov_base = static_cast<uint8_t*>(next->iov_base) + bytes;
        next->iov_len -= bytes;
      }
    };
    skip(done);
    // Each message of a batch has the send time limit of its own, as it
    // would sent alone: the clock starts again when one is complete.
    auto deadline = state_->send.Deadline();
    while (count > 0) {
      msghdr header{};
      header.msg_iov = next;
      header.msg_iovlen = static_cast<size_t>(count);
      const ssize_t sent = ::sendmsg(state_->socket.Get(), &header, MSG_NOSIGNAL);
      if (sent >= 0) {
        const ptrdiff_t message = (next - parts) / 2;
        skip(static_cast<size_t>(sent));
        if ((next - parts) / 2 != message) deadline = state_->send.Deadline();
        continue;
      }
      const int error = errno;
      if (error == EINTR) continue;
      // The message being written when the send gave up.
      const size_t size = sizes[(next - parts) / 2];
      if (error != EAGAIN && error != EWOULDBLOCK) {
        state_->send.Failed(size, ErrnoText(error));
        return false;
      }
      if (!WaitWritable(deadline)) {
        state_->send.TimedOut(size);
        return false;
      }
    }
    return true;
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

  // Reads until the connection ends or the destructor begins. Returns true
  // when the connection ended (its end is to be delivered).
  static bool ReadFrames(State& state) {
    FrameIntake intake(state.settings);
    std::vector<uint8_t> buffer(kReadChunk);
    uint8_t* const chunk = buffer.data();
    for (;;) {
      const std::optional<Clock::time_point> deadline = intake.Deadline();
      pollfd items[2] = {{state.socket.Get(), POLLIN, 0}, {state.wake.Get(), POLLIN, 0}};
      const int ready = ::poll(items, 2, deadline ? RemainingMs(*deadline) : -1);
      if (ready < 0) {
        if (errno == EINTR) continue;
        OSTREL_LOG(ERROR) << "Waiting for the connection failed: " << ErrnoText(errno);
        return true;
      }
      if (items[1].revents != 0) return false;
      if (ready == 0) {
        intake.TimedOut();
        return true;
      }
      const ssize_t got = ::recv(state.socket.Get(), chunk, buffer.size(), 0);
      if (got < 0) {
        const int error = errno;
        if (error == EINTR || error == EAGAIN || error == EWOULDBLOCK) continue;
        if (state.send.EndedBySend()) return true;
        // A peer that went away with bytes of ours unread (a killed servicer)
        // resets the connection: the same end as a close.
        if (error == ECONNRESET || error == EPIPE) {
          intake.PeerEnded(" (" + ErrnoText(error) + ")");
        } else {
          OSTREL_LOG(ERROR) << "Receive failed: " << ErrnoText(error) << "; closing the connection";
        }
        return true;
      }
      if (got == 0) {
        if (!state.send.EndedBySend()) intake.PeerEnded("");
        return true;
      }
      switch (intake.Take(chunk, static_cast<size_t>(got), state.delivery)) {
        case FrameIntake::Outcome::kMore:
          break;
        case FrameIntake::Outcome::kEnded:
          return true;
        case FrameIntake::Outcome::kStop:
          return false;
      }
    }
  }

  static void ReaderThread(const std::shared_ptr<State>& state) {
    if (!state->delivery.WaitForFirstAttach()) return;
    if (ReadFrames(*state)) {
      state->send.End();
      state->delivery.DeliverEnd();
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
