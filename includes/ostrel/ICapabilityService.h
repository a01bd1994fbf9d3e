// One in-process capability servicer, as the servicer registry sees it.
//
// The registry (ICapabilityServicersManager) owns every servicer it holds,
// starts it with the host's shared ZeroMQ context and stops it again. The
// slot order of this interface is fixed: plugins built separately from this
// library implement it.
//
// Threads: the registry calls Initialize and Finalize from the host thread
// that drives the plugin manager. A servicer may run threads of its own
// between the two; its destructor must leave it safe whatever state it is
// in, because removal and replacement destroy a servicer without Finalize.
#pragma once

#include <zmq.hpp>

#include <memory>

#include <ostrel/OstrelExport.h>

namespace Corvane::Ostrel::Capabilities {

class OSTREL_INTERFACE ICapabilityService {
 public:
  // Starts the servicer on the shared context. 0 means success; any other
  // value counts as a failure (and is added into the registry's sum).
  virtual int Initialize(const std::shared_ptr<zmq::context_t>& context) = 0;
  // Stops the servicer. 0 means success.
  virtual int Finalize() = 0;
  // The servicer interface version this servicer implements.
  virtual unsigned int GetInterfaceVersion(unsigned int version) = 0;
  virtual ~ICapabilityService() = default;
};

}  // namespace Corvane::Ostrel::Capabilities
