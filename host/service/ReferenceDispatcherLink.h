// DispatcherLink over the reference dispatcher: owns the dispatcher and a
// pool of requester clients, one per concurrently waiting gateway thread.
//
// A DispatcherClient owns one ZeroMQ socket and serves one thread at a time,
// so a call takes an idle client from the pool (or makes one with a fresh
// name), uses it, and gives it back after an answer or a time-out (a late
// answer is dropped by its request id). A client whose request failed is
// closed instead; the dispatcher drops answers for clients that are gone.
//
// Threads: Routes(), Call(), CallAsync(), Cancel() and
// SetRegistrationObserver() from any thread; Stop(), CloseClients() and the destructor from the host thread.
#pragma once

#include <zmq.hpp>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <string>
#include <vector>

#include "DispatcherLink.h"
#include "HandOff.h"
#include "ReferenceDispatcher.h"

namespace Corvane::Ostrel::Host {

class DispatcherClient;

class ReferenceDispatcherLink : public DispatcherLink {
 public:
  // Starts the dispatcher in `context` (it binds "dispatcher" and
  // "dispatcher-register"); throws zmq::error_t when it cannot. Clients are
  // named `clientPrefix` + "/" + a number.
  ReferenceDispatcherLink(std::shared_ptr<zmq::context_t> context, std::string clientPrefix);
  ~ReferenceDispatcherLink() override;

  std::shared_ptr<const std::vector<CapabilityRoute>> Routes() override;
  CallOutcome Call(const FrameRequest& request, uint32_t requestId,
                   std::chrono::steady_clock::time_point deadline, FrameAnswer* answer) override;
  // Requests go straight to the endpoint when its socket can take them,
  // else through a PUSH socket to "inproc://dispatcher", sent by one
  // calling thread at a time (another caller's thread may send this one);
  // answers are handed over on the dispatcher's thread, where `done` runs.
  void CallAsync(const FrameRequest& request, uint32_t requestId, Completion done) override;
  bool Cancel(uint32_t requestId) override;
  // Refuses new calls. Callers already waiting return when the context is
  // shut down (their receive fails with ETERM) or at their deadline.
  void Stop() override;

  // Called on the dispatcher's thread when a capability (capability flag 1)
  // that no servicer agent serves registers or unregisters; null detaches.
  void SetRegistrationObserver(std::function<void(const std::string& name, bool registered)> observer);

  // Closes every client socket; call after the last Call() returned and
  // before the context is terminated.
  void CloseClients();

 private:
  std::unique_ptr<DispatcherClient> TakeClient();
  void GiveBack(std::unique_ptr<DispatcherClient> client);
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
  const std::string clientPrefix_;
  const std::string asyncName_;  // the source of asynchronous calls
  // The outstanding asynchronous calls, sharded by request id so that the
  // I/O threads adding and cancelling calls and the dispatcher's thread
  // ending them seldom meet at one lock (consecutive ids fall in different
  // shards).
  struct alignas(64) CallShard {
    std::mutex mutex;
    std::unordered_map<uint32_t, Completion> calls;  // guarded by mutex
    bool ended = false;                              // guarded by mutex
  };
  static constexpr size_t kCallShards = 16;
  CallShard& ShardOf(uint32_t requestId) { return callShards_[requestId % kCallShards]; }
  // Lock order: a shard's mutex is never held with another shard's, with
  // pushMutex_, poolMutex_ or routesMutex_; pushMutex_ never with the other
  // two either.
  CallShard callShards_[kCallShards];
  std::mutex pushMutex_;
  std::optional<zmq::socket_t> push_;  // guarded by pushMutex_; made at first use
  bool pushClosed_ = false;            // guarded by pushMutex_; set by CloseClients()
  std::unique_ptr<ReferenceDispatcher> dispatcher_;
  // Declared after dispatcher_, so frames still queued (none once every
  // caller returned) go before it.
  HandOff<Outgoing> outgoing_;
  std::atomic<bool> stopping_{false};
  std::mutex poolMutex_;
  std::vector<std::unique_ptr<DispatcherClient>> idle_;  // guarded by poolMutex_
  uint64_t nextClient_ = 1;                               // guarded by poolMutex_
  bool closed_ = false;                                   // guarded by poolMutex_
  std::mutex routesMutex_;  // never held with poolMutex_
  // The routes made from routesSource_; both guarded by routesMutex_.
  std::shared_ptr<const std::vector<CapabilityRoute>> routes_;
  std::shared_ptr<const ReferenceDispatcher::Snapshot> routesSource_;
};

}  // namespace Corvane::Ostrel::Host
