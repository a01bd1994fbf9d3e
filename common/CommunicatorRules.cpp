// The stream communicator's rules (CommunicatorRules.h).
#include "common/CommunicatorRules.h"

#include <exception>

#include <ostrel/OstrelLog.h>

namespace Corvane::Ostrel::Common {
namespace {
constexpr char kLogSource[] = "common\\SocketCommunicator";
}  // namespace

void CallbackDelivery::SetReader(std::thread::id reader) {
  ::Ostrel::MutexLock lock(mutex_);
  reader_ = reader;
}

void CallbackDelivery::Attach(Slot slot, IOutOfProcCommCallback* callback) {
  ::Ostrel::MutexLock lock(mutex_);
  SlotOf(slot) = callback;
  changed_.NotifyAll();
  if (callback == nullptr && std::this_thread::get_id() != reader_) {
    while (delivering_) changed_.Wait(lock);
  }
}

bool CallbackDelivery::WaitForFirstAttach() {
  ::Ostrel::MutexLock lock(mutex_);
  while (!stopping_ && message_ == nullptr) changed_.Wait(lock);
  return !stopping_;
}

// Waits until `slot` holds a callback (returned, with delivering set) or
// the destructor began (nullptr).
IOutOfProcCommCallback* CallbackDelivery::WaitForCallback(Slot slot) {
  ::Ostrel::MutexLock lock(mutex_);
  while (!stopping_ && SlotOf(slot) == nullptr) changed_.Wait(lock);
  if (stopping_) return nullptr;
  delivering_ = true;
  return SlotOf(slot);
}

// Marks the end of a delivery; false when the destructor began meanwhile
// (the owner may be gone: the thread must not touch it again).
bool CallbackDelivery::EndDelivery() {
  ::Ostrel::MutexLock lock(mutex_);
  delivering_ = false;
  changed_.NotifyAll();
  return !stopping_;
}

bool CallbackDelivery::Deliver(const std::vector<uint8_t>& frame) {
  IOutOfProcCommCallback* callback = WaitForCallback(Slot::kMessage);
  if (callback == nullptr) return false;
  try {
    callback->onMessageReceived(owner_, frame.data(), frame.size());
  } catch (const char* text) {
    OSTREL_LOG(ERROR) << "Handling a message of " << frame.size() << " bytes failed: " << text;
  } catch (const std::exception& e) {
    OSTREL_LOG(ERROR) << "Handling a message of " << frame.size() << " bytes failed: " << e.what();
  } catch (...) {
    OSTREL_LOG(ERROR) << "Handling a message of " << frame.size()
                      << " bytes failed: unknown exception";
  }
  return EndDelivery();
}

void CallbackDelivery::DeliverEnd() {
  IOutOfProcCommCallback* callback = WaitForCallback(Slot::kDisconnect);
  if (callback == nullptr) return;
  try {
    callback->onPipeDisconnected(owner_);
  } catch (const std::exception& e) {
    OSTREL_LOG(ERROR) << "Handling the end of the connection failed: " << e.what();
  } catch (...) {
    OSTREL_LOG(ERROR) << "Handling the end of the connection failed";
  }
  EndDelivery();
}

bool CallbackDelivery::Stop() {
  bool onReader;
  {
    ::Ostrel::MutexLock lock(mutex_);
    stopping_ = true;
    message_ = nullptr;
    disconnect_ = nullptr;
    onReader = std::this_thread::get_id() == reader_;
  }
  changed_.NotifyAll();
  return onReader;
}

std::optional<CommunicatorClock::time_point> FrameIntake::Deadline() const {
  if (!reader_.MidFrame()) return std::nullopt;
  return deadline_;
}

void FrameIntake::TimedOut() const {
  OSTREL_LOG(ERROR) << "Frame of " << reader_.ExpectedLength() << " bytes incomplete after "
                    << frameTimeout_.count() << " ms; closing the connection";
}

FrameIntake::Outcome FrameIntake::Take(const uint8_t* bytes, size_t size,
                                       CallbackDelivery& delivery) {
  // A frame's clock starts with its first byte.
  if (!reader_.MidFrame()) deadline_ = CommunicatorClock::now() + frameTimeout_;
  size_t used = 0;
  while (used < size) {
    used += reader_.Consume(bytes + used, size - used);
    if (reader_.Error() != nullptr) {
      OSTREL_LOG(ERROR) << "Refused a frame: " << reader_.Error() << "; closing the connection";
      return Outcome::kEnded;
    }
    if (reader_.HasFrame()) {
      lastFrame_ = reader_.Frame().size();
      if (!delivery.Deliver(reader_.Frame())) return Outcome::kStop;
      // The frame's buffer is kept for the next one (up to a bound), so a
      // connection that carries frames of similar sizes allocates, and
      // faults in, its buffer once rather than per frame.
      reader_.NextFrame(kKeptFrameCapacity);
      // A frame that begins in this same chunk starts its own clock.
      deadline_ = CommunicatorClock::now() + frameTimeout_;
    }
  }
  return Outcome::kMore;
}

void FrameIntake::PeerEnded(const std::string& how) const {
  if (reader_.MidFrame() && reader_.ExpectedLength() == 0) {
    OSTREL_LOG(ERROR) << "Connection closed in the middle of a frame length" << how;
  } else if (reader_.MidFrame()) {
    OSTREL_LOG(ERROR) << "Connection closed in the middle of a frame (" << reader_.Frame().size()
                      << " of " << reader_.ExpectedLength() << " bytes)" << how;
  } else {
    OSTREL_LOG(INFO) << "Connection closed by the peer" << how;
  }
}

bool SendRules::Prefix(const void* data, size_t size, uint8_t (&prefix)[Cmf::kStreamLengthSize],
                       bool quiet) const {
  try {
    Cmf::EncodeStreamLength(prefix, size, settings_.maxFrameSize);
  } catch (const char* text) {
    if (!quiet) {
      OSTREL_LOG(ERROR) << "Refusing to send a message of " << size << " bytes: " << text;
    }
    return false;
  }
  return data != nullptr;
}

void SendRules::Failed(size_t size, const std::string& why) {
  OSTREL_LOG(ERROR) << "Send of " << size << " bytes failed: " << why << "; closing the connection";
  endedBySend_ = true;
  End();
}

void SendRules::TimedOut(size_t size) {
  OSTREL_LOG(ERROR) << "Send of " << size << " bytes did not complete within "
                    << settings_.sendTimeout.count() << " ms; closing the connection";
  endedBySend_ = true;
  End();
}

}  // namespace Corvane::Ostrel::Common
