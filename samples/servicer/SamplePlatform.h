// What the sample servicer needs from its operating system: a stop request
// from the operator (SIGINT or SIGTERM on Linux, Ctrl+C, Ctrl+Break, the
// console's close or the system's shutdown on Windows) and the UTC calendar
// time. One implementation per platform (posix/, win32/).
#pragma once

#include <ctime>

namespace Sample {

// Sets up the stop requests. Must run on the main thread before any other
// thread starts (on Linux every thread inherits the blocked signals, so only
// WaitForStopRequest takes them). False when they cannot be set up.
bool PrepareStopRequests();

// Blocks until a stop request arrives; returns its signal number (on
// Windows the C runtime's: SIGINT, SIGBREAK, SIGTERM), -1 when the wait
// failed.
int WaitForStopRequest();

// The UTC calendar time of `seconds`; false when it cannot be represented.
// Any thread.
bool UtcTime(std::time_t seconds, std::tm* calendar);

}  // namespace Sample
