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

void ActivityNotes::RequestsRelayed(const std::vector<std::string>& capabilities) {
  auto batch = std::make_unique<Batch>();
  batch->notes.resize(capabilities.size());
  size_t count = 0;
  for (const std::string& capability : capabilities) {
    if (Make(source_, capability, kRequestRelayed, false, &batch->notes[count])) ++count;
  }
  batch->notes.resize(count);
  if (count != 0) Hand(std::move(batch));
}

void ActivityNotes::Send(const std::string& source, const std::string& destination,
                         uint16_t kind, bool flag) {
  auto batch = std::make_unique<Batch>();
  batch->notes.resize(1);
  if (Make(source, destination, kind, flag, &batch->notes[0])) Hand(std::move(batch));
}

bool ActivityNotes::Make(const std::string& source, const std::string& destination,
                         uint16_t kind, bool flag, zmq::message_t* note) {
  try {
    *note = Cmf::MakeActivity(source, destination, kind, flag);
    return true;
  } catch (const char* text) {
    OSTREL_LOG(ERROR) << "Activity note not sent: " << text;
  } catch (const zmq::error_t& e) {
    OSTREL_LOG(ERROR) << "ZMQ error occured: " << e.what();
  }
  return false;
}

void ActivityNotes::Hand(std::unique_ptr<Batch> batch) {
  Batch* const node = batch.release();
  node->next = queued_.load(std::memory_order_relaxed);
  while (!queued_.compare_exchange_weak(node->next, node)) {
  }
  // Whoever finds no sender at work sends everything queued, including
  // what others queue meanwhile; the others return at once. A sender that
  // stops looks once more, so a batch queued as it stopped is not left
  // (all sequentially consistent: the queue's push and the sender's look
  // must not both miss the other's flag).
  while (!sending_.exchange(true)) {
    for (Batch* taken = queued_.exchange(nullptr); taken != nullptr;
         taken = queued_.exchange(nullptr)) {
      SendAll(taken);
    }
    sending_.store(false);
    if (queued_.load() == nullptr) return;
  }
}

void ActivityNotes::SendAll(Batch* newestFirst) {
  // The stack holds the newest batch first; the monitor gets them in the
  // order they were queued.
  std::vector<std::unique_ptr<Batch>> batches;
  for (Batch* batch = newestFirst; batch != nullptr;) {
    Batch* const next = batch->next;
    batches.emplace_back(batch);
    batch = next;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto it = batches.rbegin(); it != batches.rend(); ++it) {
    for (zmq::message_t& note : (*it)->notes) {
      if (!socket_) return;
      try {
        // A full queue (monitor not keeping up) drops the note instead of
        // holding a request up.
        (void)socket_->send(note, zmq::send_flags::dontwait);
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
  }
}

ActivityNotes::~ActivityNotes() {
  Close();
  // Batches queued by a sender that found another at work and the socket
  // closed since.
  for (Batch* batch = queued_.exchange(nullptr); batch != nullptr;) {
    std::unique_ptr<Batch> owned(batch);
    batch = batch->next;
  }
}

}  // namespace Corvane::Ostrel::Host
