#include <ostrel/CapabilityServicerManager.h>

#include <zmq.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <exception>
#include <iterator>

#include <ostrel/EndpointNames.h>
#include <ostrel/OstrelLog.h>
#include <ostrel/Platform.h>
#include <ostrel/ZmqHelpers.h>
#include "pluginmanager/OutOfProc/CapabilityServicerAgent.h"

namespace Corvane::Ostrel {
namespace {

constexpr char kLogSource[] = "OutOfProc\\CapabilityServicerManager";
constexpr const char* kMonitorThread =
    "Corvane::Ostrel::CapabilityServicerManager::CsAgentDisconnectMonitor";
constexpr const char* kMonitorEndpoint = "CsDisconnectMonitor";
// Linux keeps 15 bytes of a thread name: a short one of its own.
constexpr const char* kMonitorThreadName = "csm-disconnect";

// Agent numbers of the whole process: the first agent is 0, no number is
// used twice. Connection threads of several managers may draw at once.
std::atomic<int> g_nextAgentNumber{0};

}  // namespace

CapabilityServicerManager::CapabilityServicerManager()
    : monitorEndpoint_(InprocAddress(kMonitorEndpoint)) {}

CapabilityServicerManager::~CapabilityServicerManager() {
  if (!initialized_) return;
  if (!connectionThreadEnded_.load()) {
    // The connection thread runs the derived class's body, whose object is
    // gone by now: joining would wait on code using destroyed members.
    OSTREL_LOG(ERROR) << "Capability servicer manager destroyed while its connection thread "
                         "runs; the derived class must call Finalize in its destructor";
    std::terminate();
  }
  try {
    FinalizeSteps(false);
  } catch (const zmq::error_t& error) {
    OSTREL_LOG_ZMQ_ERROR(error);
  }
}

int CapabilityServicerManager::CommonInitialize(std::shared_ptr<zmq::context_t> context) {
  if (initialized_) {
    OSTREL_LOG(ERROR) << "Capability servicer manager already initialized";
    return -1;
  }
  dispatcherContext_ = std::move(context);

  auto socket = std::make_shared<zmq::socket_t>(ownContext_, zmq::socket_type::pull);
  socket->set(zmq::sockopt::linger, 0);
  socket->bind(monitorEndpoint_);
  monitorThread_ =
      std::thread(&CapabilityServicerManager::CsAgentDisconnectMonitor, this, std::move(socket));

  connectionThreadEnded_ = false;
  try {
    connectionThread_ = std::thread([this] {
      try {
        CsConnectionRequestHandler();
      } catch (const zmq::error_t& error) {
        OSTREL_LOG_ZMQ_ERROR(error);
      } catch (const std::exception& error) {
        OSTREL_LOG(ERROR) << "Connection thread ended: " << error.what();
      } catch (const char* text) {
        OSTREL_LOG(ERROR) << "Connection thread ended: " << text;
      }
      connectionThreadEnded_ = true;
    });
  } catch (...) {
    // No connection thread: the monitor must not outlive this call.
    zmq::message_t empty;
    SendOnce(ownContext_, monitorEndpoint_, empty, zmq::send_flags::dontwait);
    monitorThread_.join();
    throw;
  }
  initialized_ = true;
  return 0;
}

void CapabilityServicerManager::CreateCSAgent(
    std::unique_ptr<Common::IOutOfProcCommunicator> communicator, AdmittedPeer peer) {
  OSTREL_LOG(INFO) << "New request to create a CS agent";
  const int number = g_nextAgentNumber.fetch_add(1);
  auto agent = std::make_unique<CapabilityServicerAgent>();
  agent->SetAdmittedPeer(std::move(peer));
  ICapabilityServicerAgent* raw = agent.get();
  {
    Ostrel::MutexLock guard(agentsLock_);
    agents_[number] = std::move(agent);
    initializing_.insert(number);
  }
  agentsChanged_.NotifyAll();

  // Once Initialize has attached the communicator the connection may end at
  // once; the monitor holds back that report until Initialize has returned,
  // so the agent is never destroyed under the running Initialize.
  struct Done {
    CapabilityServicerManager* self;
    int number;
    ~Done() { self->AgentInitializeDone(number); }
  } done{this, number};
  raw->Initialize(dispatcherContext_, std::move(communicator),
                  [this, number] { ReportDisconnect(number); });
  OSTREL_LOG(INFO) << "CS request successful";
}

void CapabilityServicerManager::AgentInitializeDone(int number) {
  bool reported;
  {
    Ostrel::MutexLock guard(agentsLock_);
    initializing_.erase(number);
    reported = deferredReports_.erase(number) > 0;
  }
  if (reported) ReportDisconnect(number);
}

void CapabilityServicerManager::ReportDisconnect(int number) {
  try {
    zmq::message_t report(sizeof(int32_t));
    const int32_t value = number;
    std::memcpy(report.data(), &value, sizeof value);  // machine byte order
    (void)SendOnce(ownContext_, monitorEndpoint_, report);
  } catch (const zmq::error_t& error) {
    // The manager is being torn down; Finalize destroys the agent instead.
    OSTREL_LOG_ZMQ_ERROR(error);
  }
}

void CapabilityServicerManager::CsAgentDisconnectMonitor(std::shared_ptr<zmq::socket_t> socket) {
  PLATFORM::SetThreadName(kMonitorThreadName);
  OSTREL_LOG(INFO) << "Starting thread: " << kMonitorThread;
  for (;;) {
    zmq::message_t message;
    try {
      (void)socket->recv(message, zmq::recv_flags::none);
    } catch (const zmq::error_t& error) {
      if (error.num() == EINTR) continue;
      OSTREL_LOG_ZMQ_ERROR(error);
      break;
    }
    if (message.size() < sizeof(int32_t)) {
      OSTREL_LOG(INFO) << "Thread: " << kMonitorThread << " told to shutdown";
      break;
    }
    int32_t number;
    std::memcpy(&number, message.data(), sizeof number);
    OSTREL_LOG(INFO) << "Cleaning up agent " << number << " after disconnect";
    {
      Ostrel::MutexLock guard(agentsLock_);
      if (initializing_.count(number) != 0) {
        deferredReports_.insert(number);
      } else {
        agents_.erase(number);  // the agent's destructor runs here, under the lock
      }
    }
    agentsChanged_.NotifyAll();
  }
  OSTREL_LOG(INFO) << "Exiting thread: " << kMonitorThread;
  socket.reset();
}

void CapabilityServicerManager::Finalize() {
  if (!initialized_) {
    OSTREL_LOG(INFO) << "Capability servicer manager already finalized";
    return;
  }
  FinalizeSteps(true);
}

void CapabilityServicerManager::FinalizeSteps(bool requestExit) {
  stop_.store(true, std::memory_order_release);
  if (requestExit) RequestExit();
  {
    Ostrel::MutexLock guard(agentsLock_);
    for (auto& entry : agents_) entry.second->DisconnectCommunicationToCs();
  }
  if (connectionThread_.joinable()) connectionThread_.join();

  zmq::message_t empty;
  OSTREL_LOG(INFO) << "Telling the CS disconnect monitor thread to shutdown";
  // The monitor's socket is bound while it runs, so the message never waits
  // for room; a monitor that ended on an error needs none.
  (void)SendOnce(ownContext_, monitorEndpoint_, empty, zmq::send_flags::dontwait);
  if (monitorThread_.joinable()) {
    OSTREL_LOG(INFO) << "Waiting for the CS disconnect monitor thread to shutdown";
    monitorThread_.join();
  }

  OSTREL_LOG(INFO) << "Removing all existing servicer agents";
  {
    Ostrel::MutexLock guard(agentsLock_);
    while (!agents_.empty()) agents_.erase(std::prev(agents_.end()));
    initializing_.clear();
    deferredReports_.clear();
  }
  agentsChanged_.NotifyAll();
  initialized_ = false;
}

size_t CapabilityServicerManager::AgentCount() const {
  Ostrel::MutexLock guard(agentsLock_);
  return agents_.size();
}

bool CapabilityServicerManager::WaitForAgentCount(size_t count,
                                                  std::chrono::milliseconds timeout) const {
  Ostrel::MutexLock lock(agentsLock_);
  return agentsChanged_.WaitFor(
      lock, timeout, [&]() OSTREL_REQUIRES(agentsLock_) { return agents_.size() == count; });
}

}  // namespace Corvane::Ostrel
