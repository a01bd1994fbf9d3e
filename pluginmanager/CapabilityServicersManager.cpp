#include <ostrel/CapabilityServicersManager.h>

#include <cstdint>
#include <exception>
#include <utility>

#include <ostrel/OstrelLog.h>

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

// Only stores the servicer, even while the registry is initialized; starting it takes a later
// InitializeServicers with its key. A null pointer returns before the assignment, so an entry
// already under the key survives.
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
  // Results of 0, -1 and -1 add up to 4294967294, which converts back to -2. Results of opposite
  // sign can cancel out.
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
  // Reached whatever the sum is, so servicers that answered -1 still count as initialized and get
  // their Finalize later.
  initialized_ = true;
  context_ = context;
  return sum;
}

std::vector<const void*> CapabilityServicersManager::Keys() const {
  std::vector<const void*> keys;
  keys.reserve(servicers_.size());
  for (const auto& entry : servicers_) keys.push_back(entry.first);
  return keys;
}

Capabilities::ICapabilityService* CapabilityServicersManager::Find(const void* key) const {
  const auto found = servicers_.find(key);
  return found == servicers_.end() ? nullptr : found->second.get();
}

int CapabilityServicersManager::InitializeServicers(const std::vector<const void*>& keys) {
  if (!initialized_) return 0;
  std::uint32_t sum = 0;
  for (const void* key : keys) {
    // The lookup happens per listed key, so a key listed twice has its servicer initialized twice.
    if (Capabilities::ICapabilityService* servicer = Find(key)) {
      sum += static_cast<std::uint32_t>(servicer->Initialize(context_));
    }
  }
  return static_cast<int>(sum);
}

int CapabilityServicersManager::FinalizeServicers(const std::vector<const void*>& keys) {
  if (!initialized_) return 0;
  std::uint32_t sum = 0;
  for (const void* key : keys) {
    Capabilities::ICapabilityService* servicer = Find(key);
    if (servicer == nullptr) continue;
    // The try sits inside the loop so that one throwing servicer doesn't keep the later keys from
    // being finalized.
    try {
      sum += static_cast<std::uint32_t>(servicer->Finalize());
    } catch (const std::exception& e) {
      OSTREL_LOG(ERROR) << "Finalizing a capability servicer failed: " << e.what();
      sum += static_cast<std::uint32_t>(-1);
    }
  }
  return static_cast<int>(sum);
}

int CapabilityServicersManager::FinalizeCapabilityServicers() {
  if (!initialized_) {
    OSTREL_LOG(INFO) << "Capability servicers already finalized";
    return 0;
  }
  const int sum =
      SumOverServicers([](Capabilities::ICapabilityService& s) { return s.Finalize(); });
  initialized_ = false;
  context_.reset();
  return sum;
}

}  // namespace Corvane::Ostrel::PGM
