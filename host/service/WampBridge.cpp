/*
 * Carries WAMP frames between sessions and the dispatcher through one thread that owns both
 * receiving sockets. Outbound, Open(), Send() and Close() build a frame and pass it to Post(),
 * which counts its bytes and pushes it to the inbox that Run() forwards from. Inbound, Run()
 * drains the requester and Deliver() looks up the session and calls its peer. The session map and
 * the push socket have separate mutexes, and neither is held during a peer callback. Start() must
 * succeed before frames can flow.
 */
#include "host/service/WampBridge.h"

#include <zmq.h>

#include <cstdint>
#include <vector>

#include <ostrel/CmfMessages.h>
#include <ostrel/EndpointNames.h>
#include <ostrel/OstrelLog.h>
#include <ostrel/Platform.h>
#include <ostrel/ZmqHelpers.h>
#include "host/dispatcher/ReferenceDispatcher.h"

namespace {
constexpr char kLogSource[] = "host\\WampBridge";
}  // namespace

namespace Corvane::Ostrel::Host {

// The object's address is part of the inbox name, so two live bridges in one context get different
// inboxes even under equal names.
WampBridge::WampBridge(std::shared_ptr<zmq::context_t> context, std::string name)
    : context_(std::move(context)),
      name_(std::move(name)),
      inboxAddress_(
          InprocAddress(name_ + "#bridge-" + std::to_string(reinterpret_cast<uintptr_t>(this)))) {}

WampBridge::~WampBridge() { Join(); }

bool WampBridge::Start() {
  thread_ = std::thread([this] { Run(); });
  {
    ::Ostrel::MutexLock lock(startMutex_);
    while (startState_ == 0) started_.Wait(lock);
    // Run() has set -1 and is returning, so this join is short and leaves thread_ unjoinable for a
    // later Join().
    if (startState_ < 0) {
      lock.Unlock();
      thread_.join();
      return false;
    }
  }
  // Made only after Run() reported 1, when the inbox is already bound and has a reader.
  try {
    auto outbox = std::make_unique<zmq::socket_t>(*context_, zmq::socket_type::push);
    outbox->set(zmq::sockopt::linger, 0);
    // A frame that cannot be queued at once is refused (Send() returns
    // false) rather than blocking a gateway thread.
    outbox->set(zmq::sockopt::sndtimeo, 0);
    outbox->connect(inboxAddress_);
    ::Ostrel::MutexLock outboxLock(outboxMutex_);
    // Published once connected; until then Post() finds null and refuses, so Open() returns 0.
    outbox_ = std::move(outbox);
  } catch (const zmq::error_t& e) {
    OSTREL_LOG_ZMQ_ERROR(e);
    return false;
  }
  return true;
}

void WampBridge::Join() {
  {
    ::Ostrel::MutexLock lock(outboxMutex_);
    // Once this is reset, Post() refuses under the same mutex. A second Join(), such as the
    // destructor's after an explicit one, finds nothing left to do.
    if (outbox_) {
      // An empty frame asks the thread to end while the context lives.
      try {
        (void)outbox_->send(zmq::message_t(), zmq::send_flags::dontwait);
      } catch (const zmq::error_t&) {
        // ETERM: the thread ends on its own.
      }
      outbox_->close();
      outbox_.reset();
    }
  }
  if (thread_.joinable()) thread_.join();
}

// Both sockets are created, used and destroyed on this thread, because ZeroMQ sockets must not be
// used from several threads at once.
void WampBridge::Run() {
  PLATFORM::SetThreadName("Host::WampBridge::Run");
  std::unique_ptr<zmq::socket_t> requester;
  std::unique_ptr<zmq::socket_t> inbox;
  try {
    requester = std::make_unique<zmq::socket_t>(*context_, zmq::socket_type::dealer);
    requester->set(zmq::sockopt::linger, 0);
    // Must come before connect(): ZeroMQ applies a routing id only to connections made afterwards.
    requester->set(zmq::sockopt::routing_id, name_);
    requester->connect(InprocAddress(kDispatcherClientEndpoint));
    inbox = std::make_unique<zmq::socket_t>(*context_, zmq::socket_type::pull);
    inbox->set(zmq::sockopt::linger, 0);
    inbox->bind(inboxAddress_);
  } catch (const zmq::error_t& e) {
    OSTREL_LOG_ZMQ_ERROR(e);
    ::Ostrel::MutexLock lock(startMutex_);
    startState_ = -1;
    started_.NotifyAll();
    return;
  }
  {
    ::Ostrel::MutexLock lock(startMutex_);
    startState_ = 1;
    started_.NotifyAll();
  }
  try {
    std::vector<zmq::pollitem_t> items = {{requester->handle(), 0, ZMQ_POLLIN, 0},
                                          {inbox->handle(), 0, ZMQ_POLLIN, 0}};
    for (;;) {
      // Waits without a time limit; shutting down the context makes it throw ETERM, which leaves
      // the loop through the catch below.
      zmq::poll(items, std::chrono::milliseconds(-1));
      if (items[0].revents & ZMQ_POLLIN) {
        zmq::message_t frame;
        while (requester->recv(frame, zmq::recv_flags::dontwait)) Deliver(frame);
      }
      if (items[1].revents & ZMQ_POLLIN) {
        zmq::message_t frame;
        while (inbox->recv(frame, zmq::recv_flags::dontwait)) {
          if (frame.size() == 0) return;  // Join(); the sockets close below
          // Undoes what Post() added, and must precede the send, which empties the frame. The
          // count drops even if the dispatcher then refuses the frame.
          outboxBytes_.fetch_sub(frame.size(), std::memory_order_relaxed);
          // The dispatcher's own queue to it is never full for long; a frame
          // that cannot go now is lost like one to a vanished capability.
          if (!requester->send(frame, zmq::send_flags::dontwait)) {
            OSTREL_LOG(WARNING) << "The dispatcher is not reading; a WAMP frame was dropped";
          }
        }
      }
    }
  } catch (const zmq::error_t& e) {
    OSTREL_LOG_ZMQ_ERROR(e);
  }
}

void WampBridge::Deliver(zmq::message_t& frame) {
  try {
    const Cmf::MessageType type = Cmf::ReadType(frame);
    uint64_t sessionId = 0;
    if (type == Cmf::MessageType::WampMessage) {
      sessionId = Cmf::ReadWampSessionId(frame);
    } else if (type == Cmf::MessageType::WampSessionClose) {
      sessionId = Cmf::ReadWampCloseSessionId(frame);
    } else {
      OSTREL_LOG(WARNING) << "Dropping a frame of type " << static_cast<int>(type)
                          << " sent to the WAMP bridge";
      return;
    }
    const std::string source = Cmf::ReadSource(frame);
    // Declared outside the lock's scope: if this becomes the last reference, the peer's destructor
    // may call Close(), which takes sessionsMutex_ itself.
    std::shared_ptr<WampPeer> peer;
    {
      ::Ostrel::MutexLock lock(sessionsMutex_);
      const auto it = sessions_.find(sessionId);
      // Another capability must not speak into someone else's session.
      if (it == sessions_.end() || it->second.capability != source) {
        OSTREL_LOG(WARNING) << "Dropping a WAMP frame from " << source << " for session "
                            << sessionId << ", which it does not hold";
        return;
      }
      peer = it->second.peer.lock();
      // Erased before OnWampClose() runs, so a later Close() for this id finds nothing and sends
      // no close back to the capability.
      if (type == Cmf::MessageType::WampSessionClose) sessions_.erase(it);
    }
    if (!peer) return;
    if (type == Cmf::MessageType::WampMessage) {
      peer->OnWampMessage(Cmf::ReadWampData(frame));
    } else {
      peer->OnWampClose(Cmf::ReadWampCloseReason(frame));
    }
  } catch (const char* text) {
    OSTREL_LOG(WARNING) << "Dropping a malformed frame: " << text;
  }
}

bool WampBridge::Post(zmq::message_t frame) {
  const size_t size = frame.size();
  // Adding before comparing lets concurrent callers see each other's bytes, so they cannot jointly
  // pass the cap. With 268435000 bytes held, a frame of 456 reaches exactly 268435456 and is
  // accepted; one of 457 is refused and its bytes are taken off again.
  if (outboxBytes_.fetch_add(size, std::memory_order_relaxed) + size > kMaxOutboxBytes) {
    outboxBytes_.fetch_sub(size, std::memory_order_relaxed);
    OSTREL_LOG(WARNING) << "The WAMP bridge holds " << kMaxOutboxBytes
                        << " bytes for the dispatcher already; a frame was refused";
    return false;
  }
  bool sent = false;
  {
    ::Ostrel::MutexLock lock(outboxMutex_);
    try {
      sent = outbox_ && outbox_->send(frame, zmq::send_flags::dontwait).has_value();
    } catch (const zmq::error_t&) {
      // ETERM: the host is stopping
    }
  }
  // A refused frame never reaches Run(), so its bytes are returned here.
  if (!sent) outboxBytes_.fetch_sub(size, std::memory_order_relaxed);
  return sent;
}

uint64_t WampBridge::Open(const std::string& capability, int8_t mode, uint64_t openValue,
                          std::weak_ptr<WampPeer> peer) {
  uint64_t sessionId = 0;
  {
    ::Ostrel::MutexLock lock(sessionsMutex_);
    sessionId = nextSessionId_++;
    // Registered before the open frame is posted, since the capability's first answer may reach
    // Deliver() before Post() returns. Ids start at 1, which leaves 0 free to mean failure.
    sessions_[sessionId] = Session{capability, std::move(peer)};
  }
  try {
    if (Post(Cmf::MakeWampSessionOpen(name_, capability, sessionId, mode, openValue))) {
      return sessionId;
    }
  } catch (const char* text) {
    OSTREL_LOG(ERROR) << "Unable to open a WAMP session with " << capability << ": " << text;
  }
  ::Ostrel::MutexLock lock(sessionsMutex_);
  sessions_.erase(sessionId);
  return 0;
}

bool WampBridge::Send(uint64_t sessionId, const std::string& data) {
  std::string capability;
  {
    ::Ostrel::MutexLock lock(sessionsMutex_);
    const auto it = sessions_.find(sessionId);
    if (it == sessions_.end()) return false;
    // Copied so that the lock is released before Post() takes outboxMutex_. True from Send() means
    // queued for the bridge's thread, not received by the capability.
    capability = it->second.capability;
  }
  try {
    return Post(Cmf::MakeWampMessage(name_, capability, sessionId, data));
  } catch (const char* text) {
    OSTREL_LOG(WARNING) << "Unable to send a WAMP message of " << data.size() << " bytes: " << text;
    return false;
  }
}

void WampBridge::Close(uint64_t sessionId, uint8_t reason) {
  std::string capability;
  {
    ::Ostrel::MutexLock lock(sessionsMutex_);
    const auto it = sessions_.find(sessionId);
    if (it == sessions_.end()) return;
    capability = std::move(it->second.capability);
    // Of two racing calls only the one that finds the entry sends a close. Frames still arriving
    // for this id are then dropped by Deliver(), and the session stays forgotten even if Post()
    // refuses the frame.
    sessions_.erase(it);
  }
  (void)Post(Cmf::MakeWampSessionClose(name_, capability, sessionId, reason));
}

}  // namespace Corvane::Ostrel::Host
