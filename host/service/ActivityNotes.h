// Activity notes from the host to the activity monitor for in-process
// capabilities: kind 1 when a capability registers or unregisters, kind 2
// for each request the gateway routes to one.
//
// Construct only after ActivityMonitor::Initialize has bound its endpoint.
// Threads: any thread may send; one mutex guards the PUSH socket. Close()
// must run before the host terminates the context.
#pragma once

#include <zmq.hpp>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace Corvane::Ostrel::Host {

class ActivityNotes {
 public:
  static constexpr uint16_t kRegistrationChange = 1;
  static constexpr uint16_t kRequestRelayed = 2;

  // `source` names the gateway in the notes of kind 2.
  ActivityNotes(const std::shared_ptr<zmq::context_t>& context, std::string source);
  ~ActivityNotes();
  ActivityNotes(const ActivityNotes&) = delete;
  ActivityNotes& operator=(const ActivityNotes&) = delete;

  // Kind 1: source = the capability name, flag = registered.
  void RegistrationChanged(const std::string& capability, bool registered);
  // Kind 2: destination = the capability name.
  void RequestRelayed(const std::string& capability);
  // Kind 2 for each of `capabilities`, in order, sent under one lock: the
  // monitor, woken by the first, finds the rest already queued.
  void RequestsRelayed(const std::vector<std::string>& capabilities);
  // Closes the socket; later notes are dropped.
  void Close();

 private:
  void Send(const std::string& source, const std::string& destination, uint16_t kind, bool flag);
  // Builds a note; false (logged) if it cannot be built.
  static bool Make(const std::string& source, const std::string& destination, uint16_t kind,
                   bool flag, zmq::message_t* note);
  // Sends `notes` in order; the caller holds mutex_.
  void SendLocked(zmq::message_t* notes, size_t count);

  const std::string source_;
  std::mutex mutex_;
  std::unique_ptr<zmq::socket_t> socket_;  // guarded by mutex_; null once closed
};

}  // namespace Corvane::Ostrel::Host
