// The servicer agent as its owner, the connection manager, sees it: one
// connected out-of-process servicer relayed to the host's dispatcher.
//
// The virtual slot order is fixed; do not reorder.
#pragma once

#include <functional>
#include <memory>
#include <zmq.hpp>

#include <ostrel/IOutOfProcCommunicator.h>

namespace Corvane::Ostrel {

class ICapabilityServicerAgent {
 public:
  // Slot 0. Ends the relay and every thread of the agent before returning.
  virtual ~ICapabilityServicerAgent() = default;

  // Slot 1. Starts relaying between `communicator` (owned from here on, never
  // null) and the dispatcher of `context`. `onDisconnected` is called once,
  // on the communicator's thread, after the connection has ended; it must
  // not destroy the agent. Called once, on the owner's connection thread; it
  // may wait up to 5 seconds for the agent's listening thread. Success shows
  // only in the log. Throws zmq::error_t when the agent's sockets cannot be
  // created or connected.
  virtual void Initialize(std::shared_ptr<zmq::context_t> context,
                          std::unique_ptr<Common::IOutOfProcCommunicator> communicator,
                          std::function<void()> onDisconnected) = 0;

  // Slot 2. Ends the relay: detaches the communicator, withdraws the
  // servicer's registrations and ends the listening thread. Called by the
  // destructor; on an agent that never became initialized it only logs.
  virtual void Finalize() = 0;

  // Slot 3. Detaches the agent from its communicator: on return no callback
  // of the communicator is running (unless called from one) and none starts,
  // so the agent neither relays from the servicer nor reports its end any
  // more. Any thread; may run while Initialize is still waiting, which then
  // gives up without attaching.
  virtual void DisconnectCommunicationToCs() = 0;
};

}  // namespace Corvane::Ostrel
