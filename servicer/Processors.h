// How many processors this process may run on, for the default size of the
// handler pool. Internal to the library.
#pragma once

#include <cstddef>

namespace Corvane::Ostrel::Servicer::Detail {

// The processors in this process's affinity set; 0 when it cannot be read.
size_t AllowedProcessorCount();

}  // namespace Corvane::Ostrel::Servicer::Detail
