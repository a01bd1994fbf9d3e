// DispatcherLink over the reference dispatcher, which the link owns and
// starts. A call registers its completion under its request id and sends
// its frame without waiting: straight to the endpoint's socket when it can
// take the frame, else through the dispatcher. The frame's source is a name
// the dispatcher hands to this link instead of a socket, so answers come
// back on the dispatcher's thread, where the completion runs. A late answer
// finds no call under its id and is dropped.
//
// Threads: Routes(), CallAsync(), Cancel() and SetRegistrationObserver()
// from any thread; Stop(), CloseSockets() and the destructor from the host
// thread.
#pragma once

#include <zmq.hpp>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <ostrel/ThreadAnnotations.h>
#include "host/dispatcher/ReferenceDispatcher.h"
#include "host/service/DispatcherLink.h"
#include "host/service/HandOff.h"

namespace Corvane::Ostrel {
class FrameBufferPool;
}

namespace Corvane::Ostrel::Host {

class ReferenceDispatcherLink : public DispatcherLink {
 public:
  // Starts the dispatcher in `context` (it binds "dispatcher" and
  // "dispatcher-register"); throws zmq::error_t when it cannot. Requests
  // come from `namePrefix` + "/async"; the dispatcher reserves the prefix
  // with every name under it.
  ReferenceDispatcherLink(std::shared_ptr<zmq::context_t> context, const std::string& namePrefix);
  ~ReferenceDispatcherLink() override;

  std::shared_ptr<const std::vector<CapabilityRoute>> Routes() override;
  // Requests go straight to the endpoint when its socket can take them,
  // else through a PUSH socket to "inproc://dispatcher", sent by one
  // calling thread at a time (another caller's thread may send this one);
  // answers are handed over on the dispatcher's thread, where `done` runs.
  void CallAsync(const FrameRequest& request, uint32_t requestId, Completion done) override;
  bool Cancel(uint32_t requestId) override;
  // Refuses new calls. Calls still outstanding end with kStopping when the
  // dispatcher ends (the context's termination, or the destructor).
  void Stop() override;

  // Called on the dispatcher's thread when a capability (capability flag 1)
  // that no servicer agent serves registers or unregisters; null detaches.
  void SetRegistrationObserver(
      std::function<void(const std::string& name, bool registered)> observer);

  // Closes the link's own socket to the dispatcher; later sends fail with
  // kStopping. Call before the context is terminated.
  void CloseSockets();

 private:
  // A request frame on its way to its endpoint.
  struct Outgoing {
    zmq::message_t frame;
    std::string destination;
    uint32_t requestId = 0;
  };
  // Sends `outgoing` straight to its endpoint, else to the dispatcher;
  // ends its call with a failure when neither takes it. Does not throw.
  void Send(Outgoing& outgoing);
  // Removes the call `requestId` and hands its completion over; nothing if
  // it is not outstanding.
  std::optional<Completion> Take(uint32_t requestId);
  // The dispatcher's thread: a frame addressed to asyncName_.
  void DeliverAsync(zmq::message_t& frame);
  // Ends every asynchronous call still waiting with kStopping.
  void EndAsyncCalls();

  const std::shared_ptr<zmq::context_t> context_;
  const std::string asyncName_;  // the source of every request
  // The outstanding asynchronous calls, sharded by request id so that the
  // I/O threads adding and cancelling calls and the dispatcher's thread
  // ending them seldom meet at one lock (consecutive ids fall in different
  // shards).
  struct alignas(64) CallShard {
    ::Ostrel::Mutex mutex;
    std::unordered_map<uint32_t, Completion> calls OSTREL_GUARDED_BY(mutex);
    bool ended OSTREL_GUARDED_BY(mutex) = false;
  };
  static constexpr size_t kCallShards = 16;
  CallShard& ShardOf(uint32_t requestId) { return callShards_[requestId % kCallShards]; }
  // Lock order: a shard's mutex is never held with another shard's, with
  // pushMutex_ or routesMutex_; pushMutex_ never with routesMutex_ either.
  CallShard callShards_[kCallShards];
  ::Ostrel::Mutex pushMutex_;
  std::optional<zmq::socket_t> push_ OSTREL_GUARDED_BY(pushMutex_);  // made at first use
  bool pushClosed_ OSTREL_GUARDED_BY(pushMutex_) = false;            // set by CloseSockets()
  // Memory of the request frames, reused from request to request: a frame
  // is built on an I/O thread and let go on another (the endpoint's, once
  // it has read it), where memory freed would be taken anew, and faulted
  // in, for each request. A frame still out holds the pool.
  const std::shared_ptr<FrameBufferPool> requestPool_;
  std::unique_ptr<ReferenceDispatcher> dispatcher_;
  // Declared after dispatcher_, so frames still queued (none once every
  // caller returned) go before it.
  HandOff<Outgoing> outgoing_;
  std::atomic<bool> stopping_{false};
  ::Ostrel::Mutex routesMutex_;
  // The routes made from routesSource_.
  std::shared_ptr<const std::vector<CapabilityRoute>> routes_ OSTREL_GUARDED_BY(routesMutex_);
  std::shared_ptr<const ReferenceDispatcher::Snapshot> routesSource_
      OSTREL_GUARDED_BY(routesMutex_);
};

}  // namespace Corvane::Ostrel::Host
