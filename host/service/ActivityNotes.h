// Activity notes from the host to the activity monitor for in-process
// capabilities: a registration change when a capability registers or
// unregisters, a relayed request for each request the gateway routes to one.
//
// Construct only after ActivityMonitor::Initialize has bound its endpoint.
// Threads: any thread may send. The notes go out through one PUSH socket,
// so they reach the monitor in the order they were handed over (a
// capability's registration before the requests routed to it); one thread
// at a time sends what all have handed over. Close() must run before the
// host terminates the context.
#pragma once

#include <zmq.hpp>

#include <memory>
#include <string>
#include <vector>

#include <ostrel/CmfMessages.h>
#include <ostrel/ThreadAnnotations.h>
#include "host/service/HandOff.h"

namespace Corvane::Ostrel::Host {

class ActivityNotes {
 public:
  // `source` names the gateway in the notes of relayed requests.
  ActivityNotes(const std::shared_ptr<zmq::context_t>& context, std::string source);
  ~ActivityNotes();
  ActivityNotes(const ActivityNotes&) = delete;
  ActivityNotes& operator=(const ActivityNotes&) = delete;

  // A registration change: source = the capability name, flag = registered.
  void RegistrationChanged(const std::string& capability, bool registered);
  // A relayed request (destination = the capability name) for each of
  // `capabilities`, in order, handed over as one batch:
  // the monitor, woken by the first, finds the rest already queued.
  void RequestsRelayed(const std::vector<std::string>& capabilities);
  // Closes the socket; later notes are dropped.
  void Close();

 private:
  void Send(const std::string& source, const std::string& destination, Cmf::ActivityKind kind,
            bool flag);
  // Builds a note; false (logged) if it cannot be built.
  static bool Make(const std::string& source, const std::string& destination,
                   Cmf::ActivityKind kind, bool flag, zmq::message_t* note);
  // Sends `batch` after the batches handed over before it; on this thread
  // unless another is sending, which then sends it.
  void Hand(std::vector<zmq::message_t> batch);

  const std::string source_;
  // One thread at a time sends, so the I/O threads do not wait for each
  // other at the socket.
  HandOff<std::vector<zmq::message_t>> handOff_;
  // Held by the sender and by Close(); contended only at the close.
  ::Ostrel::Mutex mutex_;
  std::unique_ptr<zmq::socket_t> socket_ OSTREL_GUARDED_BY(mutex_);  // null once closed
};

}  // namespace Corvane::Ostrel::Host
