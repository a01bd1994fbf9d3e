#include "ActivityNotes.h"

#include "CmfMessages.h"
#include "EndpointNames.h"
#include "OstrelLog.h"

namespace {
constexpr char kLogSource[] = "host\\ActivityNotes";
}

namespace Corvane::Ostrel::Host {

ActivityNotes::ActivityNotes(const std::shared_ptr<zmq::context_t>& context, std::string source)
    : source_(std::move(source)) {
  auto socket = std::make_unique<zmq::socket_t>(*context, zmq::socket_type::push);
  socket->set(zmq::sockopt::linger, 1);
  socket->connect(InprocAddress(kActivityMonitorEndpoint));
  socket_ = std::move(socket);
}

ActivityNotes::~ActivityNotes() { Close(); }

void ActivityNotes::RegistrationChanged(const std::string& capability, bool registered) {
  Send(capability, kActivityMonitorEndpoint, kRegistrationChange, registered);
}

void ActivityNotes::RequestRelayed(const std::string& capability) {
  Send(source_, capability, kRequestRelayed, false);
}

void ActivityNotes::Close() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (socket_) socket_->close();
  socket_.reset();
}

void ActivityNotes::Send(const std::string& source, const std::string& destination,
                         uint16_t kind, bool flag) {
  zmq::message_t message;
  try {
    // Built before the lock: the I/O threads share the socket.
    message = Cmf::MakeActivity(source, destination, kind, flag);
  } catch (const char* text) {
    OSTREL_LOG(ERROR) << "Activity note not sent: " << text;
    return;
  } catch (const zmq::error_t& e) {
    OSTREL_LOG(ERROR) << "ZMQ error occured: " << e.what();
    return;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  if (!socket_) return;
  try {
    // A full queue (monitor not keeping up) drops the note instead of
    // holding a request up.
    (void)socket_->send(message, zmq::send_flags::dontwait);
  } catch (const zmq::error_t& e) {
    if (e.num() == ETERM) {
      OSTREL_LOG(ERROR) << "ZMQ context terminated: " << e.what();
      socket_->close();
      socket_.reset();
    } else {
      OSTREL_LOG(ERROR) << "ZMQ error occured: " << e.what();
    }
  }
}

}  // namespace Corvane::Ostrel::Host
