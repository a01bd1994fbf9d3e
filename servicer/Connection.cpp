/*
 * Turns the host's frames on one connection into handler calls, and sends answers and refusals
 * back. A frame enters at onMessageReceived and passes through Handle, which accepts nothing
 * before the version message; from there it goes to the registration, request or WAMP branch.
 * Registration replies are settled on the spot, while requests and WAMP events go on to the
 * owner's pool. Every way the connection can end leads through EndLocked, whose ended_ flag then
 * turns away later frames, sends and waiting tasks. Sends work only between Attach and Close,
 * since both need communicator_.
 */
#include "servicer/Connection.h"

#include <algorithm>
#include <utility>

#include <ostrel/CmfMessages.h>
#include <ostrel/ErrorResponse.h>
#include <ostrel/OstrelLog.h>
#include "servicer/Responder.h"

namespace Corvane::Ostrel::Servicer::Detail {

namespace {

constexpr char kLogSource[] = "servicer\\Servicer";

}  // namespace

using Common::IOutOfProcCommunicator;

void Connection::Attach(const std::shared_ptr<IOutOfProcCommunicator>& communicator) {
  {
    ::Ostrel::MutexLock lock(mutex_);
    // Stored before the callbacks are set: a frame may arrive at once, and its answer goes out
    // through Send, which needs communicator_.
    communicator_ = communicator;
  }
  communicator->SetMessageCallback(this);
  communicator->SetDisconnectCallback(this);
}

void Connection::Close() {
  std::shared_ptr<IOutOfProcCommunicator> communicator;
  {
    ::Ostrel::MutexLock lock(mutex_);
    // Moving the pointer out leaves communicator_ empty, so a second Close finds nothing to
    // detach. The callbacks are cleared after the lock is released, because clearing waits for a
    // running callback and that callback may itself be waiting for mutex_.
    communicator = std::move(communicator_);
    EndLocked("closed by the servicer");
  }
  if (communicator) {
    communicator->SetMessageCallback(nullptr);
    communicator->SetDisconnectCallback(nullptr);
  }
}

bool Connection::Send(const zmq::message_t& frame) { return Send(frame.data(), frame.size()); }

bool Connection::Send(const void* data, size_t size) {
  std::shared_ptr<IOutOfProcCommunicator> communicator;
  {
    ::Ostrel::MutexLock lock(mutex_);
    if (ended_) return false;
    // The copy keeps the communicator alive through the send even if Close empties communicator_
    // meanwhile, and lets SendData run without mutex_.
    communicator = communicator_;
  }
  return communicator && communicator->SendData(data, size);
}

// Hands out the request returned last, or a new one when none is free. The deleter holds the pool
// strongly, so PutBack finds it alive even when the Connection is gone. A reused request still
// carries its old fields; the caller has to overwrite them all.
std::shared_ptr<Request> Connection::RequestPool::Take() {
  std::unique_ptr<Request> request;
  {
    ::Ostrel::MutexLock lock(mutex_);
    if (!free_.empty()) {
      request = std::move(free_.back());
      free_.pop_back();
    }
  }
  if (!request) request = std::make_unique<Request>();
  // Back into the pool once the task that holds it is done with it.
  return std::shared_ptr<Request>(request.release(), [pool = shared_from_this()](Request* done) {
    pool->PutBack(std::unique_ptr<Request>(done));
  });
}

void Connection::RequestPool::PutBack(std::unique_ptr<Request> request) {
  // A request that held a large body gives its memory back.
  if (request->body.capacity() > kKeptBodyCapacity) std::string().swap(request->body);
  ::Ostrel::MutexLock lock(mutex_);
  // With 64 requests kept, the next one is freed instead. As each keeps at most 1 MiB of body
  // capacity, the idle pool holds no more than 64 MiB of bodies.
  if (free_.size() < kKeptRequests) free_.push_back(std::move(request));
}

bool Connection::VersionReceived() const {
  ::Ostrel::MutexLock lock(mutex_);
  return versionReceived_;
}

// The reason is written whether or not the connection has ended; while it is still running, that
// is an empty text.
bool Connection::Ended(std::string* reason) const {
  ::Ostrel::MutexLock lock(mutex_);
  if (reason != nullptr) *reason = endReason_;
  return ended_;
}

// A second registration of a name returns false and leaves pending_ as it was. An unregistration
// is always recorded, and it takes the name out of the set so that the name can be registered
// again. The entry must be in pending_ before the reply is handled, or the reply is ignored or
// matched to another entry.
bool Connection::NoteRegistrationSent(const std::string& name, bool doRegister) {
  ::Ostrel::MutexLock lock(mutex_);
  if (doRegister && !sentRegistrations_.insert(name).second) return false;
  if (!doRegister) sentRegistrations_.erase(name);
  pending_.push_back({name, doRegister});
  return true;
}

void Connection::EndSession(uint64_t sessionId) {
  ::Ostrel::MutexLock lock(mutex_);
  sessions_.erase(sessionId);
}

void Connection::onMessageReceived(IOutOfProcCommunicator* /*communicator*/, const void* data,
                                   size_t size) {
  // Fail does not detach, so frames can still come in between the end and Close; they are dropped
  // here.
  if (Ended()) return;
  const auto* bytes = static_cast<const uint8_t*>(data);
  try {
    Handle(bytes, size);
  } catch (const char* text) {
    // The codec reports a malformed frame by throwing a text. The type byte is read only when
    // there is one; an empty frame is reported as type 0.
    Fail(std::string("malformed frame of type ") + std::to_string(size > 0 ? bytes[0] : 0) +
         " from the host: " + text);
  }
}

void Connection::onPipeDisconnected(IOutOfProcCommunicator* /*communicator*/) {
  {
    ::Ostrel::MutexLock lock(mutex_);
    EndLocked(versionReceived_ ? "the host closed the connection"
                               : "the host closed the connection before its version message "
                                 "(a servicer the host does not admit is disconnected at "
                                 "once; the host's log says why)");
  }
  owner_->ConnectionChanged();
}

// Only marks the end and tells the owner. Close cannot be called from here, since this runs on the
// reader thread and Close would wait for that very callback. The owner is called after mutex_ is
// released because its own lock comes first in the order.
void Connection::Fail(const std::string& reason) {
  OSTREL_LOG(ERROR) << "Ending the connection to the host: " << reason;
  {
    ::Ostrel::MutexLock lock(mutex_);
    EndLocked(reason);
  }
  owner_->ConnectionChanged();
}

// The first reason stays: a disconnect that follows a protocol error does not hide the error.
// Queued WAMP events are left in place; DrainWampEvents discards them when it sees ended_.
void Connection::EndLocked(const std::string& reason) {
  if (ended_) return;
  ended_ = true;
  endReason_ = reason;
  sessions_.clear();
}

void Connection::Handle(const uint8_t* data, size_t size) {
  const Cmf::MessageType type = Cmf::ReadType(data, size);
  if (!VersionReceived()) {
    if (type != Cmf::MessageType::CmfVersion) {
      Fail("the host sent a frame of type " + std::to_string(Cmf::TypeByte(type)) +
           " before its version message");
      return;
    }
    // Runs before the flag is set, so a version message too short to compare throws and ends the
    // connection with versionReceived_ still false. A version that merely differs is logged, and
    // the connection goes on.
    CheckVersion(data, size);
    {
      ::Ostrel::MutexLock lock(mutex_);
      versionReceived_ = true;
    }
    owner_->ConnectionChanged();
    return;
  }
  switch (type) {
    case Cmf::MessageType::RegistrationReply:
      HandleRegistrationReply(data, size);
      return;
    case Cmf::MessageType::HttpRequest:
      HandleRequest(data, size, Cmf::MessageType::HttpResponse);
      return;
    case Cmf::MessageType::TokenAuthRequest:
      HandleRequest(data, size, Cmf::MessageType::TokenAuthResponse);
      return;
    case Cmf::MessageType::WampSessionOpen:
    case Cmf::MessageType::WampMessage:
    case Cmf::MessageType::WampSessionClose:
      HandleWamp(type, data, size);
      return;
    case Cmf::MessageType::CmfVersion:
      CheckVersion(data, size);
      return;
    default:
      OSTREL_LOG(WARNING) << "Ignoring a frame of type " << int{Cmf::TypeByte(type)} << " (" << size
                          << " bytes) from the host";
      return;
  }
}

void Connection::CheckVersion(const uint8_t* data, size_t size) {
  const Cmf::CmfVersionComparison versions = Cmf::CompareCmfVersions(data, size);
  if (!versions.PrimeMatches()) {
    OSTREL_LOG(ERROR) << "The host's message format version "
                      << Cmf::CmfPrimeVersionText(versions.theirPrime)
                      << " differs from this servicer's "
                      << Cmf::CmfPrimeVersionText(versions.ownPrime);
  } else if (!versions.SecondaryMatches()) {
    OSTREL_LOG(WARNING) << "The host's secondary message format version differs from this "
                           "servicer's";
  }
}

void Connection::HandleRegistrationReply(const uint8_t* data, size_t size) {
  const std::string name = Cmf::ReadDestination(data, size);
  const uint32_t status = Cmf::ReadRegistrationStatus(data, size);
  PendingRegistration answered;
  {
    ::Ostrel::MutexLock lock(mutex_);
    if (pending_.empty()) {
      OSTREL_LOG(WARNING) << "Ignoring a registration reply nothing was sent for";
      return;
    }
    // Replies come in the order the registrations went out; a refusal of
    // a malformed registration may carry no name, so the oldest is taken.
    auto it = std::find_if(pending_.begin(), pending_.end(),
                           [&](const PendingRegistration& p) { return p.name == name; });
    // With registrations of A and B pending, a reply naming B settles B, while one without a name
    // settles A, the oldest. If a name is pending twice, as after a register and an unregister,
    // the earlier entry is taken.
    if (it == pending_.end()) it = pending_.begin();
    answered = *it;
    pending_.erase(it);
    if (answered.doRegister && status != Cmf::kRegistrationStatusRegistered) {
      // A refused name leaves the set, so NoteRegistrationSent lets it be tried again on this
      // connection.
      sentRegistrations_.erase(answered.name);
    }
  }
  owner_->RegistrationAnswered(this, answered.name, answered.doRegister, status);
}

void Connection::HandleRequest(const uint8_t* data, size_t size, Cmf::MessageType answerType) {
  // A Request of an earlier frame, its texts' memory reused: every field is
  // assigned anew, so nothing of the earlier request stays.
  const std::shared_ptr<Request> taken = requests_->Take();
  Request& request = *taken;
  request.capability = Cmf::ReadDestination(data, size);
  request.source = Cmf::ReadSource(data, size);
  request.requestId = Cmf::ReadRequestId(data, size);
  request.methodCode = Cmf::ReadRequestMethod(data, size);
  request.method = Cmf::MethodText(request.methodCode);
  request.headers = Cmf::ReadRequestHeaders(data, size);
  request.uri = Cmf::ReadRequestUri(data, size);
  const size_t bodyAt = Cmf::RequestBodyOffset(data, size);
  request.body.assign(reinterpret_cast<const char*>(data + bodyAt),
                      Cmf::ReadRequestBodyLength(data, size));

  // The state has its own copies of what an answer needs, because the Request may already be back
  // in the pool, or refilled by another frame, when a kept Responder answers. The weak pointer
  // keeps a late Responder from holding the connection.
  auto state = std::make_shared<Responder::State>();
  state->connection = weak_from_this();
  state->answerType = answerType;
  state->capability = request.capability;
  state->requester = request.source;
  state->requestId = request.requestId;

  const std::shared_ptr<const Capability> capability = owner_->FindCapability(request.capability);
  // Points into the capability, so the task below captures the capability along with it to keep
  // the handler valid.
  const RequestHandler* handler = nullptr;
  if (capability) {
    handler = answerType == Cmf::MessageType::TokenAuthResponse ? &capability->onTokenCheck
                                                                : &capability->onRequest;
  }
  // A capability that is known but has no handler for this kind of request gets the same 404 as an
  // unknown one.
  if (handler == nullptr || !*handler) {
    OSTREL_LOG(WARNING) << "Request " << request.requestId << " for " << request.capability
                        << ", which this servicer does not serve";
    state->Answer(ErrorAnswer(404, ErrorResponse::kNotFound, request.requestId));
    return;
  }
  // The handler runs on a pool thread; the reader goes on at once.
  std::function<void()> task = [capability, handler, taken, state] {
    const Request& request = *taken;
    // A request whose connection ended while it waited is not worth
    // running: nothing it answered could reach the host.
    const std::shared_ptr<Connection> connection = state->connection.lock();
    if (!connection || connection->Ended()) {
      // Marked as answered so that releasing the last copy of the state does not try to send the
      // 500.
      state->answered.store(true);
      return;
    }
    try {
      (*handler)(request, Responder(state));
    } catch (const std::exception& error) {
      OSTREL_LOG(ERROR) << "The handler of " << request.capability << " threw: " << error.what();
    } catch (...) {
      OSTREL_LOG(ERROR) << "The handler of " << request.capability << " threw";
    }
    // An unanswered request whose Responder the handler did not keep is
    // answered 500 when the last copy of `state` goes.
  };
  if (owner_->RunHandler(std::move(task), size)) return;
  NoteBusy(state->requestId, state->capability);
  // The refused task is gone by now, but this function's own copy of the state remains to carry
  // the 503.
  state->Answer(ErrorAnswer(503, ErrorResponse::kUnavailable, state->requestId));
}

// Refusals at 0 s, 0.3 s, 0.6 s and 1.2 s give two lines: the first reports 1, the last reports 3,
// as the two silent ones were counted in busyRefusals_.
void Connection::NoteBusy(uint32_t requestId, const std::string& capability) {
  const auto now = Clock::now();
  uint64_t refused = 0;
  {
    ::Ostrel::MutexLock lock(mutex_);
    ++busyRefusals_;
    if (now - lastBusyLog_ < std::chrono::seconds(1)) return;
    lastBusyLog_ = now;
    refused = std::exchange(busyRefusals_, 0);
  }
  OSTREL_LOG(WARNING) << "Every handler is busy and the queue is full: request " << requestId
                      << " of " << capability << " answered 503 (" << refused
                      << " refused since the last such line)";
}

void Connection::HandleWamp(Cmf::MessageType type, const uint8_t* data, size_t size) {
  const std::string capabilityName = Cmf::ReadDestination(data, size);
  const std::string peer = Cmf::ReadSource(data, size);
  WampEvent event;
  event.capability = capabilityName;
  std::shared_ptr<WampSession::Link> link;
  switch (type) {
    case Cmf::MessageType::WampSessionOpen:
      event.kind = WampEvent::Kind::kOpened;
      event.sessionId = Cmf::ReadWampOpenSessionId(data, size);
      event.mode = Cmf::ReadWampOpenMode(data, size);
      event.openValue = Cmf::ReadWampOpenValue(data, size);
      break;
    case Cmf::MessageType::WampMessage:
      event.kind = WampEvent::Kind::kMessage;
      event.sessionId = Cmf::ReadWampSessionId(data, size);
      event.data = Cmf::ReadWampData(data, size);
      break;
    default:
      event.kind = WampEvent::Kind::kClosed;
      event.sessionId = Cmf::ReadWampCloseSessionId(data, size);
      event.reason = Cmf::ReadWampCloseReason(data, size);
      break;
  }
  // Looked up before mutex_ is taken, since the owner's lock comes first.
  const std::shared_ptr<const Capability> capability = owner_->FindCapability(capabilityName);
  const bool served = capability && capability->onWamp;
  {
    ::Ostrel::MutexLock lock(mutex_);
    auto it = sessions_.find(event.sessionId);
    // The limit applies to new ids only: with 1024 sessions held, an unknown id gets no link and
    // is refused below, while an id already in the map gets a fresh link in place of the old one.
    if (event.kind == WampEvent::Kind::kOpened && served && it == sessions_.end() &&
        sessions_.size() >= kMaxWampSessions) {
      OSTREL_LOG(WARNING) << "The host holds " << sessions_.size()
                          << " WAMP sessions open already; refusing another";
    } else if (event.kind == WampEvent::Kind::kOpened && served) {
      link = std::make_shared<WampSession::Link>();
      link->connection = weak_from_this();
      link->capability = capabilityName;
      link->peer = peer;
      sessions_[event.sessionId] = link;
    } else if (it != sessions_.end()) {
      link = it->second;
      // Erased before the close event is queued, so a later message for this id is refused; the
      // event keeps the link alive for the handler.
      if (event.kind == WampEvent::Kind::kClosed) sessions_.erase(it);
    }
  }
  if (!served || !link) {
    // A close is never answered with a close, since the host is already done with that session.
    if (event.kind != WampEvent::Kind::kClosed) {
      OSTREL_LOG(WARNING) << "Refusing a WAMP session on " << capabilityName
                          << (served ? " that was never opened" : ", which serves no WAMP");
      Send(Cmf::MakeWampSessionClose(capabilityName, peer, event.sessionId,
                                     Cmf::kCloseReasonServer));
    }
    return;
  }
  QueueWampEvent(capability, std::move(event), std::move(link), peer);
}

// WAMP events keep their order: they wait in one queue per connection,
// which one pool task at a time works through.
void Connection::QueueWampEvent(std::shared_ptr<const Capability> capability, WampEvent event,
                                std::shared_ptr<WampSession::Link> link, const std::string& peer) {
  // Copied now because the event is moved into the queue, while the log line and the close frame
  // below still need these values.
  const uint64_t sessionId = event.sessionId;
  const std::string capabilityName = event.capability;
  const bool closing = event.kind == WampEvent::Kind::kClosed;
  bool startDrain = false;
  {
    ::Ostrel::MutexLock lock(mutex_);
    const size_t bytes = event.data.size();
    // An event larger than the whole limit is still accepted when no data is waiting. With a limit
    // of 100 bytes and 60 queued, 40 more fit and 41 do not.
    if (wampEvents_.size() < kMaxQueuedWampEvents &&
        (wampQueuedBytes_ == 0 || wampQueuedBytes_ + bytes <= maxQueuedBytes_)) {
      wampQueuedBytes_ += bytes;
      wampEvents_.push_back({std::move(capability), std::move(event), std::move(link)});
      startDrain = !wampDraining_;
      wampDraining_ = true;
      if (!startDrain) return;
    }
  }
  if (startDrain) {
    // Passes 0 bytes because the waiting data is already counted in wampQueuedBytes_.
    if (owner_->RunHandler([self = shared_from_this()] { self->DrainWampEvents(); }, 0)) return;
    ::Ostrel::MutexLock lock(mutex_);
    // Drops just the event added above: wampDraining_ was false, which means the queue was empty,
    // and only the reader thread adds to it.
    wampEvents_.clear();
    wampQueuedBytes_ = 0;
    wampDraining_ = false;
  }
  OSTREL_LOG(WARNING) << "Too many WAMP events wait for a handler; closing session " << sessionId
                      << " of " << capabilityName;
  // The event is lost, so the session is ended rather than continued with a gap. It is forgotten
  // before the close goes out.
  EndSession(sessionId);
  if (!closing) {
    Send(Cmf::MakeWampSessionClose(capabilityName, peer, sessionId, Cmf::kCloseReasonServer));
  }
}

void Connection::DrainWampEvents() {
  for (;;) {
    QueuedWampEvent item;
    {
      ::Ostrel::MutexLock lock(mutex_);
      if (wampEvents_.empty() || ended_) {
        wampEvents_.clear();
        wampQueuedBytes_ = 0;
        // Cleared under the same lock that found the queue empty. An event queued afterwards
        // therefore starts a new drain; with the lock released in between, it could be left
        // waiting with no task to run it.
        wampDraining_ = false;
        return;
      }
      item = std::move(wampEvents_.front());
      wampEvents_.pop_front();
      // The min keeps the unsigned count from wrapping below zero.
      wampQueuedBytes_ -= std::min(wampQueuedBytes_, item.event.data.size());
    }
    try {
      item.capability->onWamp(item.event, WampSession(item.link, item.event.sessionId));
    } catch (...) {
      // A throwing handler costs only its own event; the loop goes on with the next one.
      OSTREL_LOG(ERROR) << "The WAMP handler of " << item.event.capability << " threw";
    }
  }
}

}  // namespace Corvane::Ostrel::Servicer::Detail
