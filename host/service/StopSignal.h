// Waiting for SIGINT or SIGTERM without a signal handler.
//
// BlockStopSignals() must run on the main thread before any other thread is
// started, so every thread inherits the blocked mask and the signals stay
// pending until WaitForStopSignal() takes them from a signalfd.
#pragma once

namespace Corvane::Ostrel::Host {

// Blocks SIGINT and SIGTERM for the calling thread (and the threads it starts
// afterwards) and ignores SIGPIPE, so a client that hangs up cannot end the
// process. Returns false if the mask could not be set.
bool BlockStopSignals();

// Blocks until SIGINT or SIGTERM arrives and returns its number; -1 if the
// signalfd could not be made or read.
int WaitForStopSignal();

}  // namespace Corvane::Ostrel::Host
