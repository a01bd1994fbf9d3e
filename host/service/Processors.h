// How many processors the host may use: a platform query, defined in the
// backend folder (posix/Processors.cpp), so that the gateway's own code
// makes no platform call.
//
// Stateless; any thread.
#pragma once

namespace Corvane::Ostrel::Host {

// The processors this process may run on (a service may be confined to a
// few by its affinity); 0 when the system does not say.
unsigned AllowedProcessorCount();

}  // namespace Corvane::Ostrel::Host
