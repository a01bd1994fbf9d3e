// One connection of a servicer to the host, from the handshake to its end.
//
// Frames arrive on the communicator's reader thread (the common library's
// stream-socket communicator, which also bounds frame sizes and times),
// where the Connection parses them with the frame codec and hands each
// request to the handler pool through its Owner; the reader never runs a
// handler, so a handler that hangs cannot keep it from reading, from seeing
// the connection end, or the supervisor from closing the connection and
// making the next. WAMP events go through one queue that a single pool task
// at a time works through, so a session's events keep their order. A frame
// that breaks the protocol ends this connection with an ERROR line.
//
// Lifetimes: shared by the supervisor (while it is the current one) and,
// weakly, by the Responders and WAMP sessions made on it; a queued WAMP
// drain holds it strongly until it returns. The communicator is held by
// shared_ptr, so a late Send from any thread keeps it alive for the length
// of that send; Close detaches from the communicator, after which no
// callback runs on this object.
//
// Threads: every public function from any thread but the reader's for
// Close (it waits for a running callback). mutex_ comes after the owner's
// own lock and before the handler pool's; it is never held while sending,
// calling a handler or the owner, or detaching. Sends from many threads are
// serialised by the communicator, one whole frame at a time.
//
// Internal to the library; logs under "servicer\Servicer".
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>
#include <zmq.hpp>

#include <ostrel/CmfFrame.h>
#include <ostrel/IOutOfProcCommunicator.h>
#include <ostrel/Servicer.h>
#include <ostrel/ThreadAnnotations.h>

namespace Corvane::Ostrel::Servicer::Detail {

class Connection : public Common::IOutOfProcCommCallback,
                   public std::enable_shared_from_this<Connection> {
 public:
  // What the reader thread needs of the servicer: the handlers and the
  // registration bookkeeping. Implemented by Servicer::Impl.
  class Owner {
   public:
    virtual ~Owner() = default;
    virtual std::shared_ptr<const Capability> FindCapability(const std::string& name) = 0;
    virtual void RegistrationAnswered(Connection* connection, const std::string& name,
                                      bool doRegister, uint32_t status) = 0;
    virtual void ConnectionChanged() = 0;
    // Runs `task`, which holds a frame of `bytes` bytes, on a handler
    // thread; false (`task` dropped unrun) when every thread is busy and the
    // queue is full, by count or by bytes.
    virtual bool RunHandler(std::function<void()> task, size_t bytes) = 0;
  };

  // The most WAMP sessions the host may hold open on one connection; the
  // host opening more gets them closed at once.
  static constexpr size_t kMaxWampSessions = 1024;

  // `owner` outlives the connection. `maxQueuedBytes` bounds the WAMP data
  // waiting for the handler.
  Connection(Owner* owner, size_t maxFrameSize, size_t maxQueuedBytes)
      : owner_(owner), maxFrameSize_(maxFrameSize), maxQueuedBytes_(maxQueuedBytes) {}

  size_t MaxFrameSize() const { return maxFrameSize_; }

  // Takes the communicator and attaches to it; from now on frames arrive.
  void Attach(const std::shared_ptr<Common::IOutOfProcCommunicator>& communicator);
  // Detaches and lets go of the communicator; after it returns no callback
  // runs on this object. Not on the reader thread.
  void Close();
  // Sends one frame; false when the connection has ended or the send failed.
  bool Send(const zmq::message_t& frame);
  bool Send(const void* data, size_t size);

  bool VersionReceived() const;
  // Whether the connection has ended, and (into *reason) why.
  bool Ended(std::string* reason = nullptr) const;

  // Records a registration or unregistration sent, so its reply can be
  // matched; returns false when it was sent on this connection already.
  bool NoteRegistrationSent(const std::string& name, bool doRegister);
  // Forgets a WAMP session (closed by this side).
  void EndSession(uint64_t sessionId);

 private:
  using Clock = std::chrono::steady_clock;

  struct PendingRegistration {
    std::string name;
    bool doRegister = true;
  };
  struct QueuedWampEvent {
    std::shared_ptr<const Capability> capability;
    WampEvent event;
    std::shared_ptr<WampSession::Link> link;
  };
  static constexpr size_t kMaxQueuedWampEvents = 4096;

  // Request objects reused from frame to frame, so that their texts' memory
  // (the body above all) is allocated, and faulted in, once rather than per
  // request. A request goes back when the last holder of its task lets go,
  // on whatever thread that is; the pool lives as long as any is out.
  class RequestPool : public std::enable_shared_from_this<RequestPool> {
   public:
    std::shared_ptr<Request> Take();

   private:
    static constexpr size_t kKeptRequests = 64;
    static constexpr size_t kKeptBodyCapacity = size_t{1} << 20;
    void PutBack(std::unique_ptr<Request> request);
    ::Ostrel::Mutex mutex_;
    std::vector<std::unique_ptr<Request>> free_ OSTREL_GUARDED_BY(mutex_);
  };

  // Common::IOutOfProcCommCallback, on the reader thread.
  void onMessageReceived(Common::IOutOfProcCommunicator* communicator, const void* data,
                         size_t size) override;
  void onPipeDisconnected(Common::IOutOfProcCommunicator* communicator) override;

  // Ends the connection for a frame that breaks the protocol.
  void Fail(const std::string& reason);
  void EndLocked(const std::string& reason) OSTREL_REQUIRES(mutex_);

  void Handle(const uint8_t* data, size_t size);
  // Throws the codec's text for a message too short to compare.
  static void CheckVersion(const uint8_t* data, size_t size);
  void HandleRegistrationReply(const uint8_t* data, size_t size);
  void HandleRequest(const uint8_t* data, size_t size, Cmf::MessageType answerType);
  // A request refused because every handler thread is busy and the queue is
  // full; logged at most once a second with how many were refused.
  void NoteBusy(uint32_t requestId, const std::string& capability);
  void HandleWamp(Cmf::MessageType type, const uint8_t* data, size_t size);
  void QueueWampEvent(std::shared_ptr<const Capability> capability, WampEvent event,
                      std::shared_ptr<WampSession::Link> link, const std::string& peer);
  void DrainWampEvents();

  Owner* const owner_;
  const std::shared_ptr<RequestPool> requests_ = std::make_shared<RequestPool>();
  const size_t maxFrameSize_;
  const size_t maxQueuedBytes_;
  mutable ::Ostrel::Mutex mutex_;
  std::shared_ptr<Common::IOutOfProcCommunicator> communicator_ OSTREL_GUARDED_BY(mutex_);
  bool versionReceived_ OSTREL_GUARDED_BY(mutex_) = false;
  bool ended_ OSTREL_GUARDED_BY(mutex_) = false;
  std::string endReason_ OSTREL_GUARDED_BY(mutex_);
  std::set<std::string> sentRegistrations_ OSTREL_GUARDED_BY(mutex_);
  std::deque<PendingRegistration> pending_ OSTREL_GUARDED_BY(mutex_);
  std::map<uint64_t, std::shared_ptr<WampSession::Link>> sessions_ OSTREL_GUARDED_BY(mutex_);
  std::deque<QueuedWampEvent> wampEvents_ OSTREL_GUARDED_BY(mutex_);
  size_t wampQueuedBytes_ OSTREL_GUARDED_BY(mutex_) = 0;  // data of wampEvents_
  bool wampDraining_ OSTREL_GUARDED_BY(mutex_) = false;   // a pool task works through wampEvents_
  uint64_t busyRefusals_ OSTREL_GUARDED_BY(mutex_) = 0;
  Clock::time_point lastBusyLog_ OSTREL_GUARDED_BY(mutex_){};
};

}  // namespace Corvane::Ostrel::Servicer::Detail
