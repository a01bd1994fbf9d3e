// The communicator over a connected byte-mode named pipe
// (NamedPipeCommunicator.h): overlapped pipe I/O under the rules of
// CommunicatorRules.h.
//
// Why it is built this way:
//  - Everything the reader thread touches lives in one shared State, held by
//    the communicator and by the thread. The destructor may run on the
//    reader thread itself (a callback destroying its owner); the thread is
//    then detached, and after the callback returns it sees the stop and
//    ends without touching the destroyed communicator, closing the pipe when
//    it drops the last reference.
//  - Every read is overlapped: the reader waits for its read, the
//    destructor's wake event and the end event together, bounded by the
//    frame time limit while a frame is incomplete, and cancels the read
//    (CancelIoEx, then waits for the cancellation to land) before it leaves,
//    so no I/O into its buffer outlives it.
//  - Every write is overlapped too and bounded by the send time limit: a
//    write the peer does not take in time is cancelled and ends the
//    connection, so a stuck servicer costs its sender at most that long. A
//    short write goes on from where it stopped.
//  - The end of the connection (a refused frame, a failed send, the peer's
//    close) disconnects a server instance, cancels what is pending and, once
//    the reader is out, closes the handle under the send lock, so a client
//    end is seen as closed by its peer at once as well.
//  - TrySendData is the interface's default (nothing sent): a pipe cannot
//    tell how much its peer's side will take without waiting, so a caller
//    always falls back to SendData.
#include <ostrel/NamedPipeCommunicator.h>

#include <windows.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <ostrel/OstrelLog.h>

#include "common/CommunicatorRules.h"
#include "common/win32/WideText.h"

namespace Corvane::Ostrel::Common {
namespace {

constexpr char kLogSource[] = "common\\SocketCommunicator";
// One read takes a pipe buffer's worth of frame (the listener's instances
// have 64 KiB) with its length prefix: under Wine every read is a round trip
// to its server, and a frame that fills the buffer then needs no second one.
constexpr size_t kReadChunk = 64 * 1024 + Cmf::kStreamLengthSize;
// Larger frames: the read buffer follows the last frame that arrived (with
// a prefix), up to this much, so a connection that carries frames above
// 64 KiB takes each with one read once one has come. Back to kReadChunk
// once a frame fits that. It never follows a length only announced: what
// a peer holds of the host's memory grows with the bytes it has sent.
constexpr size_t kLargestRead = FrameIntake::kKeptFrameCapacity + Cmf::kStreamLengthSize;
// Frames up to this size go out with their prefix in one write (one round
// trip under Wine, and the peer reads them whole); larger ones as the
// prefix and the frame. The joined copy keeps its size while frames above
// kKeptJoined follow each other and gives it back at the next smaller one.
constexpr size_t kJoinedWrite = FrameIntake::kKeptFrameCapacity;
constexpr size_t kKeptJoined = 64 * 1024 + Cmf::kStreamLengthSize;

// The read buffer's size for the next read (see kLargestRead).
size_t ReadSize(const FrameIntake& intake) {
  return std::clamp(intake.LastFrameSize() + Cmf::kStreamLengthSize, kReadChunk, kLargestRead);
}

using Clock = CommunicatorClock;

DWORD RemainingMs(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  if (left.count() <= 0) return 0;
  return left.count() >= 0x7FFFFFFF ? 0x7FFFFFFE : static_cast<DWORD>(left.count());
}

ScopedHandle MakeEvent() {
  ScopedHandle event(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!event) {
    throw std::system_error(static_cast<int>(::GetLastError()), std::system_category(),
                            "CreateEventW");
  }
  return event;
}

struct State {
  State(ScopedHandle p, const SocketCommunicatorSettings& settings, IOutOfProcCommunicator* owner)
      : pipe(std::move(p)),
        wake(MakeEvent()),
        ended(MakeEvent()),
        readEvent(MakeEvent()),
        writeEvent(MakeEvent()),
        settings(settings),
        delivery(owner),
        send(settings, [this] { Shutdown(); }) {}

  // Ends the connection: the peer of a server instance sees its end now,
  // pending reads and writes of this process on the pipe are cancelled, and
  // the reader wakes. Runs once (SendRules::End), before the handle closes.
  void Shutdown() {
    ::SetEvent(ended.Get());
    (void)::DisconnectNamedPipe(pipe.Get());  // fails, harmlessly, on a client end
    (void)::CancelIoEx(pipe.Get(), nullptr);
  }

  ScopedHandle pipe;        // closed under sendLock once the reader is out
  ScopedHandle wake;        // set once the destructor began
  ScopedHandle ended;       // set once the connection ended
  ScopedHandle readEvent;   // the reader's overlapped reads
  ScopedHandle writeEvent;  // the senders' overlapped writes (under sendLock)
  const SocketCommunicatorSettings settings;
  CallbackDelivery delivery;
  SendRules send;

  // Serialises the sends: a frame is written whole before the next begins.
  std::mutex sendLock;
  std::vector<uint8_t> joined;  // prefix and frame of a small send (under sendLock)
};

class NamedPipeCommunicator final : public IOutOfProcCommunicator {
 public:
  NamedPipeCommunicator(ScopedHandle& pipe, const SocketCommunicatorSettings& settings) {
    if (!pipe) throw std::invalid_argument("NamedPipeCommunicator needs a connected pipe");
    ScopedHandle owned(pipe.Release());
    state_ = std::make_shared<State>(std::move(owned), settings, this);
    thread_ = std::thread(&NamedPipeCommunicator::ReaderThread, state_);
    state_->delivery.SetReader(thread_.get_id());
  }

  ~NamedPipeCommunicator() override {
    const bool onReader = state_->delivery.Stop();
    ::SetEvent(state_->wake.Get());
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
    const auto deadline = state_->send.Deadline();
    if (size <= kJoinedWrite) {
      auto& joined = state_->joined;
      if (joined.capacity() > kKeptJoined && sizeof prefix + size <= kKeptJoined) {
        std::vector<uint8_t>().swap(joined);
      }
      joined.resize(sizeof prefix + size);
      std::memcpy(joined.data(), prefix, sizeof prefix);
      std::memcpy(joined.data() + sizeof prefix, data, size);
      return WriteAll(joined.data(), joined.size(), size, deadline);
    }
    return WriteAll(prefix, sizeof prefix, size, deadline) &&
           WriteAll(static_cast<const uint8_t*>(data), size, size, deadline);
  }

  void SetMessageCallback(IOutOfProcCommCallback* callback) override {
    state_->delivery.Attach(CallbackDelivery::Slot::kMessage, callback);
  }

  void SetDisconnectCallback(IOutOfProcCommCallback* callback) override {
    state_->delivery.Attach(CallbackDelivery::Slot::kDisconnect, callback);
  }

 private:
  // Writes `length` bytes at `bytes` whole before `deadline`; the caller
  // holds sendLock. `size` names the message in lines.
  bool WriteAll(const uint8_t* bytes, size_t length, size_t size, Clock::time_point deadline) {
    State& s = *state_;
    while (length > 0) {
      OVERLAPPED overlapped{};
      overlapped.hEvent = s.writeEvent.Get();
      ::ResetEvent(overlapped.hEvent);
      const DWORD piece = length > 0x40000000 ? 0x40000000 : static_cast<DWORD>(length);
      if (!::WriteFile(s.pipe.Get(), bytes, piece, nullptr, &overlapped)) {
        const DWORD error = ::GetLastError();
        if (error != ERROR_IO_PENDING) {
          s.send.Failed(size, win32::ErrorText(error));
          return false;
        }
        if (::WaitForSingleObject(overlapped.hEvent, RemainingMs(deadline)) != WAIT_OBJECT_0) {
          (void)::CancelIoEx(s.pipe.Get(), &overlapped);
          DWORD done = 0;
          // The write may have completed before the cancellation reached it.
          if (::GetOverlappedResult(s.pipe.Get(), &overlapped, &done, TRUE) && done == piece) {
            bytes += done;
            length -= done;
            continue;
          }
          s.send.TimedOut(size);
          return false;
        }
      }
      DWORD done = 0;
      if (!::GetOverlappedResult(s.pipe.Get(), &overlapped, &done, TRUE)) {
        s.send.Failed(size, win32::ErrorText(::GetLastError()));
        return false;
      }
      bytes += done;
      length -= done;
    }
    return true;
  }

  enum class ReadEnd { kConnectionEnded, kStop };

  // Reads until the connection ends or the destructor begins.
  static ReadEnd ReadFrames(State& s) {
    FrameIntake intake(s.settings);
    std::vector<uint8_t> chunk(kReadChunk);
    for (;;) {
      // A send that ended the connection stops the reading too, even while
      // bytes are still there to be read at once.
      if (s.send.Ended()) return ReadEnd::kConnectionEnded;
      // Bounded by kLargestRead.
      const size_t want = ReadSize(intake);
      if (want != chunk.size()) {
        chunk.resize(want);
        if (want == kReadChunk) chunk.shrink_to_fit();
      }
      OVERLAPPED overlapped{};
      overlapped.hEvent = s.readEvent.Get();
      ::ResetEvent(overlapped.hEvent);
      DWORD got = 0;
      BOOL ok = ::ReadFile(s.pipe.Get(), chunk.data(), static_cast<DWORD>(chunk.size()), nullptr,
                           &overlapped);
      DWORD error = ok ? 0 : ::GetLastError();
      if (ok || error == ERROR_IO_PENDING) {
        if (!ok) {
          const std::optional<Clock::time_point> deadline = intake.Deadline();
          HANDLE waits[3] = {s.wake.Get(), s.ended.Get(), overlapped.hEvent};
          const DWORD which = ::WaitForMultipleObjects(
              3, waits, FALSE, deadline ? RemainingMs(*deadline) : INFINITE);
          if (which != WAIT_OBJECT_0 + 2) {
            (void)::CancelIoEx(s.pipe.Get(), &overlapped);
            const bool landed = ::GetOverlappedResult(s.pipe.Get(), &overlapped, &got, TRUE);
            if (which == WAIT_OBJECT_0) return ReadEnd::kStop;
            if (which == WAIT_OBJECT_0 + 1) return ReadEnd::kConnectionEnded;
            if (which == WAIT_TIMEOUT && !(landed && got > 0)) {
              intake.TimedOut();
              return ReadEnd::kConnectionEnded;
            }
            if (which == WAIT_FAILED) {
              OSTREL_LOG(ERROR) << "Waiting for the connection failed: "
                                << win32::ErrorText(::GetLastError());
              return ReadEnd::kConnectionEnded;
            }
            // Bytes that arrived just as the time ran out are taken.
          }
        }
        ok = ::GetOverlappedResult(s.pipe.Get(), &overlapped, &got, TRUE);
        error = ok ? 0 : ::GetLastError();
      }
      if (!ok && error != ERROR_MORE_DATA) {
        if (s.send.EndedBySend()) return ReadEnd::kConnectionEnded;
        if (error == ERROR_BROKEN_PIPE || error == ERROR_PIPE_NOT_CONNECTED ||
            error == ERROR_NO_DATA) {
          intake.PeerEnded("");
        } else {
          OSTREL_LOG(ERROR) << "Receive failed: " << win32::ErrorText(error)
                            << "; closing the connection";
        }
        return ReadEnd::kConnectionEnded;
      }
      // A zero-byte write of the peer completes a read with nothing.
      if (got == 0) continue;
      switch (intake.Take(chunk.data(), got, s.delivery)) {
        case FrameIntake::Outcome::kMore:
          break;
        case FrameIntake::Outcome::kEnded:
          return ReadEnd::kConnectionEnded;
        case FrameIntake::Outcome::kStop:
          return ReadEnd::kStop;
      }
    }
  }

  static void ReaderThread(const std::shared_ptr<State>& state) {
    if (!state->delivery.WaitForFirstAttach()) return;
    if (ReadFrames(*state) == ReadEnd::kStop) return;
    state->send.End();
    {
      // Senders check Ended under this lock before they touch the handle.
      std::lock_guard<std::mutex> guard(state->sendLock);
      state->pipe.Reset();
    }
    state->delivery.DeliverEnd();
  }

  std::shared_ptr<State> state_;
  std::thread thread_;
};

}  // namespace

std::unique_ptr<IOutOfProcCommunicator> MakeNamedPipeCommunicator(
    ScopedHandle& pipe, const SocketCommunicatorSettings& settings) {
  return std::make_unique<NamedPipeCommunicator>(pipe, settings);
}

}  // namespace Corvane::Ostrel::Common
