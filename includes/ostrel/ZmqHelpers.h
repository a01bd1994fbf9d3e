// Small ZeroMQ jobs that every component does the same way: the one wording
// of a caught ZeroMQ error, telling the termination of the shared context
// apart from a fault, and the PUSH socket made for one send.
//
// Stateless and header-only; any thread. SendOnce makes, uses and closes its
// socket on the calling thread.
#pragma once

#include <zmq.h>

#include <cerrno>
#include <string>
#include <zmq.hpp>

#include <ostrel/OstrelLog.h>

namespace Corvane::Ostrel {

// True for ETERM: the host terminated the shared context, which is how every
// thread of the system learns that it is stopping.
inline bool IsContextTerminated(const zmq::error_t& error) { return error.num() == ETERM; }

// Writes the line for a caught ZeroMQ error under `source` and `line`:
// "ZMQ context terminated: " + text for ETERM (at `terminatedSeverity`,
// ERROR unless a caller that expects the termination lowers it), else
// "ZMQ error occured: " + text at ERROR. Use the macros below, which pass
// the caller's source name and line.
inline void LogZmqError(const char* source, int line, const zmq::error_t& error,
                        google::LogSeverity terminatedSeverity = google::GLOG_ERROR) {
  if (IsContextTerminated(error)) {
    google::LogMessage(source, line, terminatedSeverity).stream()
        << "ZMQ context terminated: " << error.what();
  } else {
    google::LogMessage(source, line, google::GLOG_ERROR).stream()
        << "ZMQ error occured: " << error.what();
  }
}

#define OSTREL_LOG_ZMQ_ERROR_AS(source, error) \
  ::Corvane::Ostrel::LogZmqError((source), __LINE__, (error))
#define OSTREL_LOG_ZMQ_ERROR(error) OSTREL_LOG_ZMQ_ERROR_AS(kLogSource, error)

// Sends `message` over a PUSH socket made for this one send: ZMQ_LINGER 0,
// connected to `address`, closed before the return. True when sent; false
// when the send would have blocked (EAGAIN). Throws zmq::error_t for any
// other failure, ETERM while the context terminates. On success the
// message's content has moved to ZeroMQ.
inline bool SendOnce(zmq::context_t& context, const std::string& address, zmq::message_t& message,
                     zmq::send_flags flags = zmq::send_flags::none) {
  zmq::socket_t socket(context, zmq::socket_type::push);
  socket.set(zmq::sockopt::linger, 0);
  socket.connect(address);
  return socket.send(message, flags).has_value();
}

}  // namespace Corvane::Ostrel
