// CapabilityServicerManager: the owner of every connection from an
// out-of-process capability servicer. For each accepted connection the
// derived class hands over a communicator, and the manager creates one
// servicer agent for it; when the agent reports that its connection ended,
// the manager's disconnect monitor thread destroys it. Agents never destroy
// themselves and are never destroyed on the thread that reported their end.
//
// The platform part, the listener that accepts and validates connections,
// is the derived class: it implements Initialize (prepare the listener, then
// call CommonInitialize), CsConnectionRequestHandler (the connection thread's
// body: accept, validate, CreateCSAgent, until IsStopRequested()) and
// RequestExit (wake that body so it returns soon).
//
// Threads:
//  - host thread: constructor, Initialize/CommonInitialize, Finalize,
//    destructor;
//  - connection thread: CsConnectionRequestHandler, hence CreateCSAgent
//    (directly or through threads of its own that it joins before it
//    returns);
//  - monitor thread (named "csm-disconnect"; its log lines say
//    "...::CsAgentDisconnectMonitor"): destroys agents on their disconnect
//    reports;
//  - communicator threads: an agent's disconnect callback, which only sends
//    a report on a socket of its own and takes no lock.
// AgentCount and WaitForAgentCount may be called from any thread.
//
// Lock order: agentsLock_ before any lock of an agent (the walk in Finalize
// and the destruction in the monitor hold it while calling into agents);
// never the reverse. It is never held while an agent's Initialize runs.
//
// Derived classes and destruction: the base destructor cannot reach
// RequestExit, so a derived class's destructor must call Finalize() (it is
// idempotent) before any of its own members go. That ends and joins the
// connection thread while the derived part still exists. Should the base
// destructor still find the manager initialized, it finishes the finalization
// itself only if the connection thread has already returned; a connection
// thread still running in a half-destroyed object is a programming error,
// reported with an ERROR line and std::terminate rather than undefined
// behaviour.
//
// Logs under "OutOfProc\CapabilityServicerManager".
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <zmq.hpp>

#include <ostrel/AdmittedPeer.h>
#include <ostrel/ICapabilityServicerAgent.h>
#include <ostrel/IOutOfProcCommunicator.h>
#include <ostrel/OstrelExport.h>
#include <ostrel/ThreadAnnotations.h>

namespace Corvane::Ostrel {

class OSTREL_EXPORT CapabilityServicerManager {
 public:
  // Creates the manager's own ZeroMQ context (used only for the disconnect
  // reports); throws zmq::error_t when it cannot.
  CapabilityServicerManager();
  CapabilityServicerManager(const CapabilityServicerManager&) = delete;
  CapabilityServicerManager& operator=(const CapabilityServicerManager&) = delete;

  // Slot 0. See "Derived classes and destruction" above.
  virtual ~CapabilityServicerManager();

  // Slot 1. Prepares the listener and calls CommonInitialize; 0 on success.
  virtual int Initialize(std::shared_ptr<zmq::context_t> context) = 0;

  // Slot 2. Stops everything, in this order: the stop flag, RequestExit,
  // every agent detached, the connection thread joined, the monitor told to
  // end and joined, the remaining agents destroyed. A derived override calls
  // this one. A second call only logs. Host thread. ZeroMQ failures other
  // than EAGAIN on the shutdown message are thrown as zmq::error_t.
  virtual void Finalize();

  // Slot 3. Body of the connection thread, started by CommonInitialize.
  // Returns once IsStopRequested() is true and RequestExit has woken it.
  virtual void CsConnectionRequestHandler() = 0;

  // Slot 4. Makes a running CsConnectionRequestHandler return soon. Called
  // by Finalize on the host thread after the stop flag is set.
  virtual void RequestExit() = 0;

  // The number of live agents.
  size_t AgentCount() const;
  // Waits until exactly `count` agents live or `timeout` passes; true when
  // they do.
  bool WaitForAgentCount(size_t count, std::chrono::milliseconds timeout) const;

 protected:
  // 0 on success: stores the dispatcher context, binds the monitor endpoint,
  // starts the monitor thread and then the connection thread (which calls
  // CsConnectionRequestHandler virtually, so everything the derived body
  // uses must be ready before this call). -1 with an ERROR line when
  // already initialized. A failed bind throws zmq::error_t before any thread
  // starts. Host thread.
  int CommonInitialize(std::shared_ptr<zmq::context_t> context);

  // Creates, numbers, stores and initializes the agent for one accepted and
  // validated connection; `communicator` (owned, not null) owns the
  // connection. The connection thread, or threads it started and joins
  // before CsConnectionRequestHandler returns; several may call at once.
  // May wait up to 5 seconds for the agent; exceptions of the agent's
  // Initialize pass through (the agent stays in the table until Finalize).
  // `peer` is what the listener learnt about the servicer process.
  void CreateCSAgent(std::unique_ptr<Common::IOutOfProcCommunicator> communicator,
                     AdmittedPeer peer = {});

  // True once Finalize has begun; never cleared. Any thread.
  bool IsStopRequested() const { return stop_.load(std::memory_order_acquire); }

 private:
  void CsAgentDisconnectMonitor(std::shared_ptr<zmq::socket_t> socket);
  // Sends the disconnect report of agent `number` on a socket of its own.
  void ReportDisconnect(int number);
  // Called by CreateCSAgent when the agent's Initialize has returned (or
  // thrown): passes on a disconnect report that arrived meanwhile.
  void AgentInitializeDone(int number);
  // Finalize's steps; `requestExit` false when called from the destructor,
  // where the derived RequestExit no longer exists.
  void FinalizeSteps(bool requestExit);

  bool initialized_ = false;  // host thread only
  std::atomic<bool> stop_{false};
  std::string monitorEndpoint_;
  zmq::context_t ownContext_;
  std::shared_ptr<zmq::context_t> dispatcherContext_;
  std::thread monitorThread_;
  std::thread connectionThread_;
  std::atomic<bool> connectionThreadEnded_{false};
  mutable Ostrel::Mutex agentsLock_;
  mutable Ostrel::CondVar agentsChanged_;  // signalled on every table change
  std::map<int, std::unique_ptr<ICapabilityServicerAgent>> agents_ OSTREL_GUARDED_BY(agentsLock_);
  // Agents whose Initialize runs now, and the disconnect reports held back
  // for them until it has returned (destroying an agent under its running
  // Initialize would be a use after free).
  std::set<int> initializing_ OSTREL_GUARDED_BY(agentsLock_);
  std::set<int> deferredReports_ OSTREL_GUARDED_BY(agentsLock_);
};

}  // namespace Corvane::Ostrel
