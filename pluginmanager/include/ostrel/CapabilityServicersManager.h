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
#include <vector>

#include <ostrel/ICapabilityService.h>
#include <ostrel/ICapabilityServicersManager.h>
#include <ostrel/OstrelExport.h>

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

  // The keys held now, ascending.
  std::vector<const void*> Keys() const;
  // The servicer held under `key`; null when none. Owned by the registry.
  Capabilities::ICapabilityService* Find(const void* key) const;
  // While the registry is initialized: Initialize on the servicers under
  // `keys` (added since) with the context of that initialization, and the
  // wrapping sum; keys not held are skipped. 0 and nothing called while it
  // is not. Exceptions from a servicer pass through. This is how a plugin
  // loaded into a running host starts.
  int InitializeServicers(const std::vector<const void*>& keys);
  // While initialized: Finalize on the servicers under `keys`, and the sum.
  // Exceptions are logged at ERROR and count as -1.
  int FinalizeServicers(const std::vector<const void*>& keys);

 private:
  using Servicers = std::map<const void*, std::unique_ptr<Capabilities::ICapabilityService>>;

  // Calls `step` on every servicer in key order; returns the wrapping sum.
  template <typename Step>
  int SumOverServicers(Step step);

  Servicers servicers_;
  bool initialized_ = false;
  // The context of the initialization in force; null while finalized.
  std::shared_ptr<zmq::context_t> context_;
};

}  // namespace Corvane::Ostrel::PGM
