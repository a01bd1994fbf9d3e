#include "host/service/ReferenceDispatcherLink.h"

#include <stdexcept>

#include <ostrel/CmfMessages.h>
#include <ostrel/EndpointNames.h>
#include <ostrel/OstrelLog.h>
#include <ostrel/ZmqHelpers.h>
#include "host/dispatcher/ReferenceDispatcher.h"
#include "pluginmanager/OutOfProc/FrameBufferPool.h"

namespace {
constexpr char kLogSource[] = "host\\ReferenceDispatcherLink";
}

namespace Corvane::Ostrel::Host {
namespace {

// The outcome of a request to `destination` that failed with the exception
// being handled, which is logged unless it is the context's termination.
// Call only from a catch block; other exceptions propagate.
CallOutcome SendFailure(const std::string& destination) {
  try {
    throw;
  } catch (const zmq::error_t& e) {
    if (IsContextTerminated(e)) return CallOutcome::kStopping;
    OSTREL_LOG_ZMQ_ERROR(e);
  } catch (const char* text) {
    OSTREL_LOG(ERROR) << "Request to " << destination << " not sent: " << text;
  } catch (const std::invalid_argument& error) {
    OSTREL_LOG(ERROR) << "Request to " << destination << " not sent: " << error.what();
  }
  return CallOutcome::kFailed;
}

}  // namespace

ReferenceDispatcherLink::ReferenceDispatcherLink(std::shared_ptr<zmq::context_t> context,
                                                 const std::string& namePrefix)
    : context_(std::move(context)),
      asyncName_(namePrefix + "/async"),
      requestPool_(FrameBufferPool::Make()),
      dispatcher_(std::make_unique<ReferenceDispatcher>(
          context_, ReferenceDispatcher::kDeliveryTimeout,
          ReferenceDispatcher::FrameSink{asyncName_,
                                         [this](zmq::message_t& frame) { DeliverAsync(frame); },
                                         [this] { EndAsyncCalls(); }},
          ReferenceDispatcher::Policy{{namePrefix}})) {}

ReferenceDispatcherLink::~ReferenceDispatcherLink() {
  SetRegistrationObserver(nullptr);
  CloseSockets();
  dispatcher_.reset();
  EndAsyncCalls();  // the dispatcher ended them; this covers a failed start
}

std::shared_ptr<const std::vector<CapabilityRoute>> ReferenceDispatcherLink::Routes() {
  std::shared_ptr<const ReferenceDispatcher::Snapshot> snapshot = dispatcher_->CurrentSnapshot();
  ::Ostrel::MutexLock lock(routesMutex_);
  // Rebuilt once per dispatcher snapshot, i.e. per registration change.
  if (routesSource_ != snapshot) {
    auto routes = std::make_shared<std::vector<CapabilityRoute>>();
    for (const Registration& registration : snapshot->registrations) {
      if (registration.capabilityFlag != 1) continue;
      routes->push_back({registration.name, registration.socketAddress,
                         registration.authenticationAddress, registration.servedByAgent});
    }
    routes_ = std::move(routes);
    routesSource_ = std::move(snapshot);
  }
  return routes_;
}

void ReferenceDispatcherLink::CallAsync(const FrameRequest& request, uint32_t requestId,
                                        Completion done) {
  FrameAnswer none;
  if (stopping_) {
    done(CallOutcome::kStopping, none);
    return;
  }
  {
    CallShard& shard = ShardOf(requestId);
    ::Ostrel::MutexLock lock(shard.mutex);
    if (shard.ended) {
      lock.Unlock();
      done(CallOutcome::kStopping, none);
      return;
    }
    const auto [it, added] = shard.calls.try_emplace(requestId);
    if (!added) {
      lock.Unlock();
      OSTREL_LOG(ERROR) << "Request to " << request.destination << " not sent: request id "
                        << requestId << " is already outstanding";
      done(CallOutcome::kFailed, none);
      return;
    }
    it->second = std::move(done);
  }
  Outgoing outgoing{zmq::message_t(), request.destination, requestId};
  try {
    const size_t length = Cmf::HttpRequestLength(asyncName_, request.destination, request.headers,
                                                 request.uri, request.body);
    outgoing.frame = requestPool_->Allocate(length);
    Cmf::BuildHttpRequest(static_cast<uint8_t*>(outgoing.frame.data()), length, request.type,
                          asyncName_, request.destination, requestId, request.method,
                          request.headers, request.uri, request.body);
  } catch (...) {
    const CallOutcome failure = SendFailure(request.destination);
    if (std::optional<Completion> taken = Take(requestId)) (*taken)(failure, none);
    return;
  }
  // The I/O threads would otherwise meet at the endpoint's socket lock
  // with every request; the frames go out one thread at a time instead,
  // in the order they were handed over.
  outgoing_.Hand(std::move(outgoing), [this](std::vector<Outgoing>& frames) {
    for (Outgoing& frame : frames) Send(frame);
  });
}

void ReferenceDispatcherLink::Send(Outgoing& outgoing) {
  CallOutcome failure = CallOutcome::kFailed;
  try {
    if (dispatcher_->TrySendDirect(outgoing.destination, outgoing.frame)) return;
    // The dispatcher holds it or answers it; the answer comes back the
    // same way.
    ::Ostrel::MutexLock lock(pushMutex_);
    if (pushClosed_) {
      failure = CallOutcome::kStopping;
    } else if (!push_) {
      push_.emplace(*context_, zmq::socket_type::push);
      push_->set(zmq::sockopt::linger, 0);
      push_->connect(InprocAddress(kDispatcherEndpoint));
    }
    if (push_) {
      if (push_->send(outgoing.frame, zmq::send_flags::dontwait)) return;
      OSTREL_LOG(ERROR) << "Request to " << outgoing.destination
                        << " not sent: the dispatcher is not reading";
    }
  } catch (...) {
    try {
      failure = SendFailure(outgoing.destination);
    } catch (...) {
      OSTREL_LOG(ERROR) << "Request to " << outgoing.destination << " not sent";
    }
  }
  // Not sent: the completion runs here unless it has run already (the
  // stop ended it) or the caller cancelled it meanwhile.
  FrameAnswer none;
  if (std::optional<Completion> taken = Take(outgoing.requestId)) (*taken)(failure, none);
}

std::optional<DispatcherLink::Completion> ReferenceDispatcherLink::Take(uint32_t requestId) {
  CallShard& shard = ShardOf(requestId);
  ::Ostrel::MutexLock lock(shard.mutex);
  const auto it = shard.calls.find(requestId);
  if (it == shard.calls.end()) return std::nullopt;
  std::optional<Completion> done(std::move(it->second));
  shard.calls.erase(it);
  return done;
}

bool ReferenceDispatcherLink::Cancel(uint32_t requestId) {
  // Destroyed outside the shard's lock: the completion may hold the last
  // reference to its caller's state.
  return Take(requestId).has_value();
}

void ReferenceDispatcherLink::DeliverAsync(zmq::message_t& frame) {
  try {
    if (!Cmf::IsAnswer(Cmf::ReadType(frame))) {
      OSTREL_LOG(WARNING) << "Dropping a frame of type " << static_cast<int>(Cmf::ReadType(frame))
                          << " for " << asyncName_;
      return;
    }
    const uint32_t requestId = Cmf::ReadResponseRequestId(frame);
    // Read whole before the call is taken: a malformed answer must leave
    // the call to be cancelled by its caller, not consume it.
    FrameAnswer answer;
    answer.status = Cmf::ReadResponseStatus(frame);
    answer.headers = Cmf::ReadResponseHeaders(frame);
    const std::string_view body = Cmf::ReadResponseBodyView(frame);
    std::optional<Completion> done = Take(requestId);
    if (!done) {
      OSTREL_LOG(INFO) << "Dropping a late answer to request " << requestId;
      return;
    }
    // The body stays where it is: the frame goes with the answer, and is let
    // go wherever the answer is (after the gateway has written it), so no
    // copy of it is made on this thread.
    answer.body.Adopt(std::move(frame), body);
    (*done)(CallOutcome::kAnswered, answer);
  } catch (const char* text) {
    // The call, if one was found, stays to be cancelled by its caller.
    OSTREL_LOG(WARNING) << "Dropping a malformed frame: " << text;
  } catch (const std::exception& error) {
    OSTREL_LOG(ERROR) << "An asynchronous call's completion failed: " << error.what();
  }
}

void ReferenceDispatcherLink::EndAsyncCalls() {
  FrameAnswer none;
  for (CallShard& shard : callShards_) {
    std::unordered_map<uint32_t, Completion> calls;
    {
      ::Ostrel::MutexLock lock(shard.mutex);
      shard.ended = true;
      calls.swap(shard.calls);
    }
    for (auto& [requestId, done] : calls) {
      try {
        done(CallOutcome::kStopping, none);
      } catch (const std::exception& error) {
        OSTREL_LOG(ERROR) << "An asynchronous call's completion failed: " << error.what();
      }
    }
  }
}

void ReferenceDispatcherLink::Stop() { stopping_ = true; }

void ReferenceDispatcherLink::SetRegistrationObserver(
    std::function<void(const std::string& name, bool registered)> observer) {
  if (!observer) {
    dispatcher_->SetRegistrationObserver(nullptr);
    return;
  }
  dispatcher_->SetRegistrationObserver(
      [observer = std::move(observer)](const Registration& registration, bool registered) {
        // An agent notes its servicer's registrations itself, and the end of
        // its connection withdraws them without a note, so a servicer that
        // reconnects keeps its capabilities' counts.
        if (registration.capabilityFlag == 1 && !registration.servedByAgent) {
          observer(registration.name, registered);
        }
      });
}

void ReferenceDispatcherLink::CloseSockets() {
  ::Ostrel::MutexLock lock(pushMutex_);
  push_.reset();
  pushClosed_ = true;
}

}  // namespace Corvane::Ostrel::Host
