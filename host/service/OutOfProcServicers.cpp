/*
 * Runs the listener for out-of-process servicers and reports on it as JSON. Start builds the
 * manager in a local and puts it in manager_ only once initialization succeeded; Stop moves it out
 * again before finalizing, so a non-null manager_ has started and not begun to stop. The readers
 * and ReloadAccounts reach it by dynamic_cast to a narrower interface and fall back to an empty
 * answer or an error when that yields null. mutex_ guards the manager, the state and the error
 * text.
 */
#include "host/service/OutOfProcServicers.h"

#include <exception>
#include <map>

#include <ostrel/OstrelLog.h>
#include "host/service/ListenerSettings.h"

namespace {
constexpr char kLogSource[] = "host\\OutOfProcServicers";
}

namespace Corvane::Ostrel::Host {

OutOfProcServicers::~OutOfProcServicers() { Stop(); }

bool OutOfProcServicers::Start(const HostOptions& options,
                               std::shared_ptr<zmq::context_t> context) {
  ServicerListenerSettings settings;
  std::string invalid;
  if (!ListenerPlatformSettings(options, &settings.platform, &invalid)) {
    OSTREL_LOG(ERROR) << "The out-of-process servicer listener did not start (" << invalid
                      << "); serving in-process capabilities only";
    Failed(invalid);
    return false;
  }
  settings.admitLoginSessions = options.admitLoginSessionServicers;
  std::unique_ptr<CapabilityServicerManager> manager;
  try {
    manager = PLATFORM::MakeCapabilityServicerManager(settings);
    if (manager->Initialize(std::move(context)) != 0) {
      OSTREL_LOG(ERROR) << "The out-of-process servicer listener did not start; serving in-process "
                           "capabilities only";
      // manager_ is not set yet, so Stop() would never reach this one; it is finalized here,
      // before the local is destroyed.
      manager->Finalize();
      Failed("the listener's initialization failed (the log says why)");
      return false;
    }
  } catch (const std::exception& e) {
    OSTREL_LOG(ERROR) << "The out-of-process servicer listener did not start (" << e.what()
                      << "); serving in-process capabilities only";
    Failed(e.what());
    return false;
  }
  // Locked only now, so status calls do not wait for the initialization; manager, state and error
  // then change together.
  Ostrel::MutexLock lock(mutex_);
  manager_ = std::move(manager);
  state_ = "running";
  // Otherwise StatusJson would go on showing the reason of an earlier failed start.
  error_.clear();
  return true;
}

// Takes mutex_ itself, so the caller must not hold it.
void OutOfProcServicers::Failed(const std::string& error) {
  Ostrel::MutexLock lock(mutex_);
  state_ = "failed";
  error_ = error;
}

bool OutOfProcServicers::ReloadAccounts(std::string* error) {
  Ostrel::MutexLock lock(mutex_);
  // Null both without a manager and for one that lacks this interface. The lock stays held through
  // the reload, so Stop() cannot take the manager away meanwhile.
  auto* control = dynamic_cast<IServicerListenerControl*>(manager_.get());
  if (control == nullptr) {
    *error = "no servicer listener runs";
    return false;
  }
  return control->ReloadServicerAccounts(error);
}

void OutOfProcServicers::Stop() {
  std::unique_ptr<CapabilityServicerManager> manager;
  {
    Ostrel::MutexLock lock(mutex_);
    // Finalize then runs without the lock, and status calls answer "stopped" instead of waiting. A
    // repeated call finds null and returns; after a failed start the state stays "failed".
    manager = std::move(manager_);
    if (manager) state_ = "stopped";
  }
  if (!manager) return;
  // The destructor calls Stop(), and an exception leaving a destructor would end the process.
  try {
    manager->Finalize();
  } catch (const std::exception& e) {
    OSTREL_LOG(ERROR) << "Finalizing the out-of-process servicers failed: " << e.what();
  }
}

std::string OutOfProcServicers::SocketPath() const {
  Ostrel::MutexLock lock(mutex_);
  const auto* listener = dynamic_cast<const IServicerConnectionStatus*>(manager_.get());
  return listener != nullptr ? listener->SocketPath() : std::string();
}

nlohmann::json OutOfProcServicers::StatusJson(DispatcherLink* link) const {
  nlohmann::json status{{"socket", nullptr},
                        {"connected", nlohmann::json::array()},
                        {"refused", nlohmann::json::array()}};
  Ostrel::MutexLock lock(mutex_);
  status["state"] = state_;
  if (!error_.empty()) status["error"] = error_;
  const auto* listener = dynamic_cast<const IServicerConnectionStatus*>(manager_.get());
  if (listener == nullptr) return status;
  status["socket"] = listener->SocketPath();
  std::map<std::string, std::string> addressOf;
  for (const CapabilityRoute& route : link->Capabilities())
    addressOf[route.name] = route.socketAddress;
  for (const ConnectedServicer& servicer : listener->ConnectedServicers()) {
    nlohmann::json agent = nullptr;
    // The first capability with a route decides: with {"a", "b"} and only "b" routed, agent is the
    // address of "b"; with neither routed it stays null.
    for (const std::string& name : servicer.capabilities) {
      const auto it = addressOf.find(name);
      if (it != addressOf.end()) {
        agent = it->second;
        break;
      }
    }
    status["connected"].push_back({{"agent", agent},
                                   {"pid", servicer.pid},
                                   {"uid", servicer.uid},
                                   {"executable", servicer.executable},
                                   {"capabilities", servicer.capabilities}});
  }
  for (const ServicerRefusal& refusal : listener->RefusedServicers())
    status["refused"].push_back({{"reason", refusal.reason},
                                 {"count", refusal.count},
                                 {"uid", refusal.uid},
                                 {"executable", refusal.executable}});
  return status;
}

}  // namespace Corvane::Ostrel::Host
