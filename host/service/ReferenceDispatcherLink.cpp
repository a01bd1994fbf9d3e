#include "ReferenceDispatcherLink.h"

#include <stdexcept>

#include "DispatcherClient.h"
#include "OstrelLog.h"
#include "ReferenceDispatcher.h"

namespace {
constexpr char kLogSource[] = "host\\ReferenceDispatcherLink";
}

namespace Corvane::Ostrel::Host {

ReferenceDispatcherLink::ReferenceDispatcherLink(std::shared_ptr<zmq::context_t> context,
                                                 std::string clientPrefix)
    : context_(std::move(context)),
      clientPrefix_(std::move(clientPrefix)),
      dispatcher_(std::make_unique<ReferenceDispatcher>(context_)) {}

ReferenceDispatcherLink::~ReferenceDispatcherLink() {
  SetRegistrationObserver(nullptr);
  CloseClients();
}

std::shared_ptr<const std::vector<CapabilityRoute>> ReferenceDispatcherLink::Routes() {
  std::shared_ptr<const ReferenceDispatcher::Snapshot> snapshot = dispatcher_->CurrentSnapshot();
  std::lock_guard<std::mutex> lock(routesMutex_);
  // Rebuilt once per dispatcher snapshot, i.e. per registration change.
  if (routesSource_ != snapshot) {
    auto routes = std::make_shared<std::vector<CapabilityRoute>>();
    for (const Registration& registration : snapshot->registrations) {
      if (registration.capabilityFlag != 1) continue;
      routes->push_back(
          {registration.name, registration.socketAddress, registration.authenticationAddress});
    }
    routes_ = std::move(routes);
    routesSource_ = std::move(snapshot);
  }
  return routes_;
}

CallOutcome ReferenceDispatcherLink::Call(const FrameRequest& request, uint32_t requestId,
                                          std::chrono::steady_clock::time_point deadline,
                                          FrameAnswer* answer) {
  if (stopping_) return CallOutcome::kStopping;
  std::unique_ptr<DispatcherClient> client;
  try {
    client = TakeClient();
  } catch (const zmq::error_t& e) {
    if (e.num() == ETERM) return CallOutcome::kStopping;
    OSTREL_LOG(ERROR) << "ZMQ error occured: " << e.what();
    return CallOutcome::kFailed;
  }
  if (!client) return CallOutcome::kStopping;

  CallOutcome outcome = CallOutcome::kFailed;
  try {
    client->SendRequest(requestId, request.destination, request.method, request.uri,
                        request.headers, request.body, request.type);
    ClientResponse response;
    switch (client->WaitResponse(requestId, deadline, &response)) {
      case WaitOutcome::kReceived:
        answer->status = response.status;
        answer->headers = std::move(response.headers);
        answer->body = std::move(response.body);
        outcome = CallOutcome::kAnswered;
        break;
      case WaitOutcome::kTimedOut:
        outcome = CallOutcome::kTimedOut;
        break;
      case WaitOutcome::kTerminated:
        outcome = CallOutcome::kStopping;
        break;
    }
  } catch (const zmq::error_t& e) {
    if (e.num() == ETERM) {
      outcome = CallOutcome::kStopping;
    } else {
      OSTREL_LOG(ERROR) << "ZMQ error occured: " << e.what();
    }
  } catch (const char* text) {
    OSTREL_LOG(ERROR) << "Request to " << request.destination << " not sent: " << text;
  } catch (const std::invalid_argument& error) {
    OSTREL_LOG(ERROR) << "Request to " << request.destination << " not sent: " << error.what();
  }
  // A client whose context is gone is of no further use. One whose request
  // timed out has forgotten it (the late answer is dropped by its id, which
  // the host never hands out twice) and serves on.
  if (outcome == CallOutcome::kAnswered || outcome == CallOutcome::kTimedOut) {
    GiveBack(std::move(client));
  } else {
    client.reset();
  }
  return outcome;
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
        if (registration.capabilityFlag == 1) observer(registration.name, registered);
      });
}

void ReferenceDispatcherLink::CloseClients() {
  std::vector<std::unique_ptr<DispatcherClient>> clients;
  {
    std::lock_guard<std::mutex> lock(poolMutex_);
    closed_ = true;
    clients.swap(idle_);
  }
}

std::unique_ptr<DispatcherClient> ReferenceDispatcherLink::TakeClient() {
  std::string name;
  {
    std::lock_guard<std::mutex> lock(poolMutex_);
    if (closed_) return nullptr;
    if (!idle_.empty()) {
      std::unique_ptr<DispatcherClient> client = std::move(idle_.back());
      idle_.pop_back();
      return client;
    }
    name = clientPrefix_ + "/" + std::to_string(nextClient_++);
  }
  return std::make_unique<DispatcherClient>(context_, name, dispatcher_.get());
}

void ReferenceDispatcherLink::GiveBack(std::unique_ptr<DispatcherClient> client) {
  std::lock_guard<std::mutex> lock(poolMutex_);
  if (!closed_) idle_.push_back(std::move(client));
}

}  // namespace Corvane::Ostrel::Host
