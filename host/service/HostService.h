// The reference host service: wires the plugin manager, the reference
// dispatcher, the activity monitor and the HTTP gateway together in the
// documented start order, serves until SIGINT or SIGTERM, and takes
// everything down again in the documented stop order.
//
// Start:
//   1. the shared ZeroMQ context and the dispatcher (binds "dispatcher" and
//      "dispatcher-register"), so servicers can register;
//   2. the TrustedCertManager, whose list the PluginManager uses;
//   3. LoadSinglePlugin for every plugin file;
//   4. ActivityMonitor::Initialize, which binds "activityMonitor" before
//      anything connects to it;
//   5. InitializeCapabilityServicers: the libraries register capabilities;
//   6. the out-of-process servicers' listener (the host goes on without it
//      when it cannot start);
//   7. the gateway's link to the dispatcher and the HTTP listener.
// Stop: the out-of-process servicers' listener (agents detached and
// destroyed, socket and published path removed), the HTTP listener (no new requests; waiting ones answered 503), the
// host's own sockets, context termination (listeners, dispatcher and monitor
// threads end on ETERM), FinalizeCapabilityServicers, UnloadPlugins, the
// plugin manager (registry before plugins), ActivityMonitor::Shutdown, the
// TrustedCertManager.
//
// Threads: Run() is called once, from the main thread, after
// BlockStopSignals().
#pragma once

#include <ostream>

#include "HostOptions.h"

namespace Corvane::Ostrel::Host {

// Runs the host until a stop signal; the exit code of the process: 0 after a
// clean stop, 1 when the start failed. Progress lines go to `out`.
int RunHost(const HostOptions& options, std::ostream& out);

}  // namespace Corvane::Ostrel::Host
