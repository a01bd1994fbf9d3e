/*
 * Builds activity notes as ZeroMQ messages and pushes them to the monitor's in-process endpoint. A
 * note is built by Make, which turns a failure into a log line, and then goes to Hand, where
 * handOff_ settles which thread sends it. Once constructed, socket_ is touched only under mutex_,
 * by the sending step and by Close, and a null socket_ means that notes are dropped.
 */
#include "host/service/ActivityNotes.h"

#include <ostrel/CmfMessages.h>
#include <ostrel/EndpointNames.h>
#include <ostrel/OstrelLog.h>
#include <ostrel/ZmqHelpers.h>

namespace {
constexpr char kLogSource[] = "host\\ActivityNotes";
}

namespace Corvane::Ostrel::Host {

ActivityNotes::ActivityNotes(const std::shared_ptr<zmq::context_t>& context, std::string source)
    : source_(std::move(source)) {
  auto socket = std::make_unique<zmq::socket_t>(*context, zmq::socket_type::push);
  // Linger is in milliseconds: after the close, unsent notes can hold up the context's termination
  // for about 1 ms at most.
  socket->set(zmq::sockopt::linger, 1);
  socket->connect(InprocAddress(kActivityMonitorEndpoint));
  socket_ = std::move(socket);
}

void ActivityNotes::RegistrationChanged(const std::string& capability, bool registered) {
  Send(capability, kActivityMonitorEndpoint, Cmf::kActivityRegistrationChange, registered);
}

ActivityNotes::~ActivityNotes() { Close(); }

void ActivityNotes::Close() {
  ::Ostrel::MutexLock lock(mutex_);
  if (socket_) socket_->close();
  socket_.reset();
}

void ActivityNotes::RequestsRelayed(const std::vector<std::string>& capabilities) {
  std::vector<zmq::message_t> batch(capabilities.size());
  size_t count = 0;
  for (const std::string& capability : capabilities) {
    // The slot index advances only on success, so a failed note's slot is reused: if the second of
    // three fails, the third lands in slot 1 and count ends at 2.
    if (Make(source_, capability, Cmf::kActivityRequestRelayed, false, &batch[count])) ++count;
  }
  batch.resize(count);
  if (count != 0) Hand(std::move(batch));
}

void ActivityNotes::Send(const std::string& source, const std::string& destination,
                         Cmf::ActivityKind kind, bool flag) {
  std::vector<zmq::message_t> batch(1);
  if (Make(source, destination, kind, flag, &batch[0])) Hand(std::move(batch));
}

bool ActivityNotes::Make(const std::string& source, const std::string& destination,
                         Cmf::ActivityKind kind, bool flag, zmq::message_t* note) {
  try {
    *note = Cmf::MakeActivity(source, destination, kind, flag);
    return true;
  } catch (const char* text) {
    OSTREL_LOG(ERROR) << "Activity note not sent: " << text;
  } catch (const zmq::error_t& e) {
    OSTREL_LOG_ZMQ_ERROR(e);
  }
  return false;
}

void ActivityNotes::Hand(std::vector<zmq::message_t> batch) {
  handOff_.Hand(std::move(batch), [this](std::vector<std::vector<zmq::message_t>>& batches) {
    ::Ostrel::MutexLock lock(mutex_);
    for (std::vector<zmq::message_t>& notes : batches) {
      for (zmq::message_t& note : notes) {
        // Checked for each note, because the error branch below may have reset the socket earlier
        // in this same loop.
        if (!socket_) return;
        try {
          // A full queue (monitor not keeping up) drops the note instead
          // of holding a request up.
          (void)socket_->send(note, zmq::send_flags::dontwait);
        } catch (const zmq::error_t& e) {
          OSTREL_LOG_ZMQ_ERROR(e);
          // A terminated context waits for its sockets to close, so this one goes at once; after
          // other errors it stays open for the next note.
          if (IsContextTerminated(e)) {
            socket_->close();
            socket_.reset();
          }
        }
      }
    }
  });
}

}  // namespace Corvane::Ostrel::Host
