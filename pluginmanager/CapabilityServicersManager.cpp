#include "CapabilityServicersManager.h"

#include <cstdint>
#include <exception>
#include <utility>

#include "OstrelLog.h"

namespace {
constexpr char kLogSource[] = "CapabilityServicersManager";
}

namespace Corvane::Ostrel::PGM {

CapabilityServicersManager::CapabilityServicersManager() = default;

CapabilityServicersManager::~CapabilityServicersManager() {
  // An exception must not leave a destructor (that would end the process);
  // the servicers are destroyed in any case, which they must survive.
  try {
    FinalizeCapabilityServicers();
  } catch (const std::exception& e) {
    OSTREL_LOG(ERROR) << "Finalizing capability servicers failed: " << e.what();
  } catch (...) {
    OSTREL_LOG(ERROR) << "Finalizing capability servicers failed";
  }
  servicers_.clear();
}

void CapabilityServicersManager::AddCapabilityServicer(
    const void* key, std::unique_ptr<Capabilities::ICapabilityService> servicer) {
  if (!servicer) {
    OSTREL_LOG(WARNING) << "Refusing to add an empty capability servicer";
    return;
  }
  // Assigning over an existing entry destroys the previous servicer now.
  servicers_[key] = std::move(servicer);
}

void CapabilityServicersManager::RemoveCapabilityServicer(const void* key) {
  servicers_.erase(key);
}

template <typename Step>
int CapabilityServicersManager::SumOverServicers(Step step) {
  // Unsigned arithmetic gives the two's-complement wrap-around without
  // signed overflow.
  std::uint32_t sum = 0;
  for (auto& entry : servicers_) {
    sum += static_cast<std::uint32_t>(step(*entry.second));
  }
  return static_cast<int>(sum);
}

int CapabilityServicersManager::InitializeCapabilityServicers(
    const std::shared_ptr<zmq::context_t>& context) {
  if (initialized_) {
    OSTREL_LOG(INFO) << "Capability servicers already initialized";
    return 0;
  }
  const int sum = SumOverServicers(
      [&context](Capabilities::ICapabilityService& s) { return s.Initialize(context); });
  initialized_ = true;
  return sum;
}

int CapabilityServicersManager::FinalizeCapabilityServicers() {
  if (!initialized_) {
    OSTREL_LOG(INFO) << "Capability servicers already finalized";
    return 0;
  }
  const int sum = SumOverServicers([](Capabilities::ICapabilityService& s) { return s.Finalize(); });
  initialized_ = false;
  return sum;
}

}  // namespace Corvane::Ostrel::PGM
