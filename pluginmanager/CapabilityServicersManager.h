// CapabilityServicersManager: the registry of in-process capability
// servicers that plugins contribute, each under the key its plugin chose.
//
// Owns every servicer it holds. Initializes and finalizes them all at once,
// in ascending key order, and answers the sum of their results. Removal and
// replacement destroy a servicer without finalizing it. Keys are compared,
// never dereferenced. A null servicer is refused and never stored.
//
// Threads: no locks; one thread at a time (the host thread driving the plugin
// manager). Logs as "CapabilityServicersManager".
#pragma once

#include <zmq.hpp>

#include <map>
#include <memory>

#include "ICapabilityService.h"
#include "ICapabilityServicersManager.h"
#include "OstrelExport.h"

namespace Corvane::Ostrel::PGM {

class OSTREL_EXPORT CapabilityServicersManager : public ICapabilityServicersManager {
 public:
  CapabilityServicersManager();
  // Finalizes the servicers (or logs that they already are), then destroys
  // them. An exception from a servicer is logged at ERROR here, not thrown.
  ~CapabilityServicersManager() override;

  CapabilityServicersManager(const CapabilityServicersManager&) = delete;
  CapabilityServicersManager& operator=(const CapabilityServicersManager&) = delete;

  void AddCapabilityServicer(const void* key,
                             std::unique_ptr<Capabilities::ICapabilityService> servicer) override;
  void RemoveCapabilityServicer(const void* key) override;
  // Calls every servicer's Initialize, whatever the earlier ones answered,
  // and returns the sum (wrapping). A second call without a Finalize between
  // logs and returns 0. An exception from a servicer leaves at once and the
  // state stays as it was.
  int InitializeCapabilityServicers(const std::shared_ptr<zmq::context_t>& context) override;
  // The counterpart of InitializeCapabilityServicers, with Finalize.
  int FinalizeCapabilityServicers() override;

  // True from an InitializeCapabilityServicers until the next
  // FinalizeCapabilityServicers.
  bool IsInitialized() const { return initialized_; }

 private:
  using Servicers = std::map<const void*, std::unique_ptr<Capabilities::ICapabilityService>>;

  // Calls `step` on every servicer in key order; returns the wrapping sum.
  template <typename Step>
  int SumOverServicers(Step step);

  Servicers servicers_;
  bool initialized_ = false;
};

}  // namespace Corvane::Ostrel::PGM
