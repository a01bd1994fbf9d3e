// Waiting for the operator's requests without a handler that runs inside an
// arbitrary thread: stop (SIGINT or SIGTERM, Ctrl+C) and reload (SIGHUP).
//
// BlockStopSignals() must run on the main thread before any other thread is
// started, so that every thread inherits what it sets up and a request
// stays pending until WaitForStopSignal() takes it. Each platform implements
// both in its backend folder (posix/StopSignal.cpp: a blocked signal mask
// and a signal descriptor; win32/StopSignal.cpp: a console control handler
// that turns Ctrl+C into SIGINT, Ctrl+Break into SIGBREAK, and the console's
// close and the system's shutdown into SIGTERM; Windows has no reload
// request).
#pragma once

namespace Corvane::Ostrel::Host {

// The number WaitForStopSignal returns for a reload request.
int ReloadSignal();

// Blocks SIGINT, SIGTERM and SIGHUP for the calling thread (and the threads
// it starts afterwards) and ignores SIGPIPE, so a client that hangs up
// cannot end the process. Returns false if the mask could not be set.
bool BlockStopSignals();

// Blocks until SIGINT, SIGTERM or SIGHUP arrives and returns its number; -1
// if the wait could not be set up or failed.
int WaitForStopSignal();

}  // namespace Corvane::Ostrel::Host
