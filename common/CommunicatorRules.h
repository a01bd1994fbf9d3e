// What a stream communicator does whatever carries its bytes (a socket, a
// pipe): the delivery of frames to the attached callbacks by one reader
// thread with the detaching guarantee of IOutOfProcCommunicator.h, the frame
// cap and the slow-frame bound on what is read, and the frame cap, the send
// bound and the end of the connection on what is sent. A platform's
// communicator adds only the I/O: it waits for bytes until FrameIntake's
// deadline, hands them to Take, and writes the prefix and the frame within
// SendRules' deadline.
//
// Logs under "common\SocketCommunicator" (lengths only, never contents).
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <ostrel/CmfStream.h>
#include <ostrel/CommunicatorSettings.h>
#include <ostrel/IOutOfProcCommunicator.h>
#include <ostrel/ThreadAnnotations.h>

namespace Corvane::Ostrel::Common {

using CommunicatorClock = std::chrono::steady_clock;

// The two callbacks, the reader thread that alone calls them, and the
// destructor's stop. Shared by the communicator and its reader thread.
class CallbackDelivery {
 public:
  enum class Slot { kMessage, kDisconnect };

  // `owner` is the communicator named in every callback; it is not touched
  // once Stop has begun.
  explicit CallbackDelivery(IOutOfProcCommunicator* owner) : owner_(owner) {}

  // The reader thread's id, before it reads anything.
  void SetReader(std::thread::id reader);

  // Attaches `callback` to `slot`, or detaches with nullptr. A detach on any
  // thread but the reader returns only once no callback runs.
  void Attach(Slot slot, IOutOfProcCommCallback* callback);

  // Reader thread: waits until the first message callback is attached
  // (true) or Stop began (false). Nothing is read before.
  bool WaitForFirstAttach();

  // Reader thread: delivers one frame to the message callback once one is
  // attached; an exception out of it is logged and ends the handling of this
  // frame only. False when the thread must end at once (Stop began: the
  // owner may be gone).
  bool Deliver(const std::vector<uint8_t>& frame);

  // Reader thread: delivers the end of the connection, once, to the
  // disconnect callback once one is attached (nothing when Stop began).
  void DeliverEnd();

  // The destructor: no callback is called from here on; a detach waiting
  // returns. True when called on the reader thread itself (the caller then
  // lets the thread end on its own).
  bool Stop();

 private:
  IOutOfProcCommCallback* WaitForCallback(Slot slot);
  bool EndDelivery();
  IOutOfProcCommCallback*& SlotOf(Slot slot) OSTREL_REQUIRES(mutex_) {
    return slot == Slot::kMessage ? message_ : disconnect_;
  }

  IOutOfProcCommunicator* const owner_;
  ::Ostrel::Mutex mutex_;
  ::Ostrel::CondVar changed_;
  IOutOfProcCommCallback* message_ OSTREL_GUARDED_BY(mutex_) = nullptr;
  IOutOfProcCommCallback* disconnect_ OSTREL_GUARDED_BY(mutex_) = nullptr;
  bool delivering_ OSTREL_GUARDED_BY(mutex_) = false;  // a callback runs now
  bool stopping_ OSTREL_GUARDED_BY(mutex_) = false;    // the destructor began
  std::thread::id reader_ OSTREL_GUARDED_BY(mutex_);
};

// The reading side's bounds: frames cut into pieces as they arrive, a
// length of 0 or above the cap refused at its last byte, a frame left
// incomplete past the frame time limit refused. One per reader thread.
class FrameIntake {
 public:
  enum class Outcome {
    kMore,   // all bytes taken; read on
    kEnded,  // a frame was refused (logged): the connection ends
    kStop,   // Stop began during a delivery: the thread ends at once
  };

  // Bytes of buffer a connection keeps between frames: a frame up to this
  // size reuses the previous frame's memory.
  static constexpr size_t kKeptFrameCapacity = size_t{1} << 20;

  explicit FrameIntake(const SocketCommunicatorSettings& settings)
      : reader_(settings.maxFrameSize), frameTimeout_(settings.frameTimeout) {}

  // Until when the reader may wait for more bytes: set while a frame is
  // incomplete, none between frames.
  std::optional<CommunicatorClock::time_point> Deadline() const;
  // The deadline passed with the frame incomplete (logs it; the connection
  // ends).
  void TimedOut() const;
  // The length of the last frame delivered; 0 before the first.
  size_t LastFrameSize() const { return lastFrame_; }
  // Takes `size` bytes (at least 1), delivering each complete frame.
  Outcome Take(const uint8_t* bytes, size_t size, CallbackDelivery& delivery);
  // The peer ended the connection: ordinary between frames, an error when it
  // cut one. `how` follows the text ("" for a close).
  void PeerEnded(const std::string& how) const;

 private:
  Cmf::StreamFrameReader reader_;
  const std::chrono::milliseconds frameTimeout_;
  CommunicatorClock::time_point deadline_{};
  size_t lastFrame_ = 0;
};

// The sending side's rules: the frame cap, the send time limit, and the end
// of the connection after a failed send. Sends are serialised by the
// platform communicator's send lock, which the caller holds around Ended,
// the write and its failure.
class SendRules {
 public:
  // `shutdown` ends the connection (the peer sees its end, the reader
  // wakes); called at most once.
  SendRules(const SocketCommunicatorSettings& settings, std::function<void()> shutdown)
      : settings_(settings), shutdown_(std::move(shutdown)) {}

  // The length prefix of a message of `size` bytes; false (with a line
  // unless `quiet`) when `data` is null or the size is 0 or above the cap.
  bool Prefix(const void* data, size_t size, uint8_t (&prefix)[Cmf::kStreamLengthSize],
              bool quiet) const;
  // When a send starting now must have finished.
  CommunicatorClock::time_point Deadline() const {
    return CommunicatorClock::now() + settings_.sendTimeout;
  }
  // A send failed (`why`) or did not finish in time: logged, and the
  // connection ends.
  void Failed(size_t size, const std::string& why);
  void TimedOut(size_t size);

  // Ends the connection (once).
  void End() {
    if (!ended_.exchange(true)) shutdown_();
  }
  bool Ended() const { return ended_.load(); }
  // True when a send ended it (the reader then writes no line of its own).
  bool EndedBySend() const { return endedBySend_.load(); }

 private:
  const SocketCommunicatorSettings settings_;
  const std::function<void()> shutdown_;
  std::atomic<bool> ended_{false};
  std::atomic<bool> endedBySend_{false};
};

}  // namespace Corvane::Ostrel::Common
