// The registry of in-process capability servicers, as plugins and the host
// see it.
//
// Plugins add and remove their servicers from within their registration
// calls; the host starts and stops all of them at once. Keys are identities
// chosen by the adding plugin (typically the address of the plugin's name
// field): they are compared, never dereferenced. The registry owns every
// servicer handed to it. The slot order of this interface is fixed.
//
// Threads: none of its own and no locks; one thread at a time (the host
// thread driving the plugin manager).
#pragma once

#include <zmq.hpp>

#include <memory>

#include <ostrel/ICapabilityService.h>
#include <ostrel/OstrelExport.h>

namespace Corvane::Ostrel::PGM {

class OSTREL_INTERFACE ICapabilityServicersManager {
 public:
  // Stores `servicer` under `key`, destroying (without Finalize) a servicer
  // already stored there. The servicer is not initialized here.
  virtual void AddCapabilityServicer(
      const void* key, std::unique_ptr<Capabilities::ICapabilityService> servicer) = 0;
  // Destroys (without Finalize) the servicer stored under `key`, if any.
  virtual void RemoveCapabilityServicer(const void* key) = 0;
  // Initializes every servicer; returns the sum of their results.
  virtual int InitializeCapabilityServicers(const std::shared_ptr<zmq::context_t>& context) = 0;
  // Finalizes every servicer; returns the sum of their results.
  virtual int FinalizeCapabilityServicers() = 0;
  virtual ~ICapabilityServicersManager() = default;
};

}  // namespace Corvane::Ostrel::PGM
