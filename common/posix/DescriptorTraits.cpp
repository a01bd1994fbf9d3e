#include <unistd.h>

#include <cerrno>

#include <ostrel/GenericScopedHandle.h>

namespace Corvane::Ostrel::Common {

void DescriptorTraits::Close(Handle fd) noexcept {
  // On Linux the descriptor is released even when close() reports EINTR, so
  // it is never retried (a retry could close a descriptor reused meanwhile).
  (void)::close(fd);
}

}  // namespace Corvane::Ostrel::Common
