// The host's out-of-process servicers: the connection manager made through
// PLATFORM::MakeCapabilityServicerManager, started after the in-process
// servicers (start step 6) and finalized before anything else stops (stop
// step 1), and its part of the status page.
//
// A listener that cannot be made or started is reported with an ERROR line
// and left out; the host goes on serving its in-process capabilities.
//
// Threads: Start and Stop on the host thread; StatusJson from any thread
// (the gateway's workers) while the object lives.
#pragma once

#include <nlohmann/json.hpp>
#include <zmq.hpp>

#include <memory>
#include <string>

#include <ostrel/ServicerListener.h>
#include <ostrel/ThreadAnnotations.h>
#include "host/service/DispatcherLink.h"
#include "host/service/HostOptions.h"

namespace Corvane::Ostrel::Host {

class OutOfProcServicers {
 public:
  OutOfProcServicers() = default;
  ~OutOfProcServicers();  // Stop()
  OutOfProcServicers(const OutOfProcServicers&) = delete;
  OutOfProcServicers& operator=(const OutOfProcServicers&) = delete;

  // Makes and initializes the listener; false (ERROR logged) when it could
  // not, which leaves the host without out-of-process servicers.
  bool Start(const HostOptions& options, std::shared_ptr<zmq::context_t> context);
  // Finalizes and destroys the listener: every agent detached and
  // destroyed, the socket and its published path removed. Idempotent.
  void Stop();

  // The published socket path; empty when no listener runs.
  std::string SocketPath() const;

  // Has the listener read the registered servicer accounts again; false
  // with *error when it could not (or none runs): the entries in force stay.
  bool ReloadAccounts(std::string* error);

  // {"socket": path or null, "state": "running", "failed" or "stopped",
  // "error": why it failed (only then), "connected": [{"agent", "pid", "uid",
  // "executable", "capabilities"}], "refused": [{"reason", "count", "uid",
  // "executable"}]}.
  // "agent" is the socket address under which the dispatcher routes the
  // servicer's capabilities (null until it registered one).
  nlohmann::json StatusJson(DispatcherLink* link) const;

 private:
  void Failed(const std::string& error);

  // Guards the members against StatusJson during Stop.
  mutable Ostrel::Mutex mutex_;
  std::unique_ptr<CapabilityServicerManager> manager_ OSTREL_GUARDED_BY(mutex_);
  std::string state_ OSTREL_GUARDED_BY(mutex_) = "stopped";
  std::string error_ OSTREL_GUARDED_BY(mutex_);  // why the start failed
};

}  // namespace Corvane::Ostrel::Host
