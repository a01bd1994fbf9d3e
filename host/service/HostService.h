// The reference host service: wires the plugin manager, the reference
// dispatcher, the activity monitor and the HTTP gateway together in the
// documented start order, serves until SIGINT or SIGTERM (reloading on
// SIGHUP), and takes everything down again in the documented stop order.
//
// Start:
//   1. the shared ZeroMQ context and the dispatcher (binds "dispatcher" and
//      "dispatcher-register"), so servicers can register;
//   2. the trusted list: the process-wide one (TrustedCertManager), which
//      the listener re-reads for each peer, and the host's own parsed copy
//      that the PluginManager checks against; a list that cannot be read or
//      parsed ends the start (exit 1);
//   3. ActivityMonitor::Initialize, which binds "activityMonitor" before
//      anything connects to it;
//   4. InitializeCapabilityServicers on the still empty registry, so that
//   5. LoadSinglePlugin for every plugin file starts each plugin's servicers
//      as it is loaded, in load order (a later file that registers a name
//      again is refused);
//   6. the out-of-process servicers' listener (the host goes on without it
//      when it cannot start);
//   7. the gateway's link to the dispatcher and the HTTP listener; then
//      READY=1 to the service manager.
// Reload (SIGHUP): the trusted list, the servicer accounts and the plugin
// folder are read again (new files loaded, gone ones retired, changed ones
// replaced, kept ones checked against the list in force); whatever cannot be
// read again stays as it was, with an ERROR line.
// Stop: the out-of-process servicers' listener (agents detached and
// destroyed, socket and published path removed), the HTTP listener (no new
// requests; waiting ones answered 503), the host's own sockets, context
// termination (listeners, dispatcher and monitor threads end on ETERM),
// FinalizeCapabilityServicers, UnloadPlugins, the plugin manager (registry
// before plugins), ActivityMonitor::Shutdown, the trusted lists.
//
// Threads: Run() is called once, from the main thread, after
// BlockStopSignals(); the reload runs there too, between two waits.
#pragma once

#include <ostream>

#include "host/service/HostOptions.h"

namespace Corvane::Ostrel::Host {

// Runs the host until a stop signal; the exit code of the process: 0 after a
// clean stop, 1 when the start failed. Progress lines (and the access log
// when it is "-") go to `out`.
int RunHost(const HostOptions& options, std::ostream& out);

}  // namespace Corvane::Ostrel::Host
