// How many processors the host may use: a platform query, one definition
// per backend (posix/, win32/).
//
// Stateless; any thread.
#pragma once

namespace Corvane::Ostrel::Host {

// The processors this process may run on (a service may be confined to a
// few by its affinity); 0 when the system does not say.
unsigned AllowedProcessorCount();

}  // namespace Corvane::Ostrel::Host
