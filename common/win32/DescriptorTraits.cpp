#include <io.h>
#include <windows.h>

#include <ostrel/GenericScopedHandle.h>

namespace Corvane::Ostrel::Common {

void DescriptorTraits::Close(Handle fd) noexcept { (void)::_close(fd); }

void HandleTraits::Close(Handle handle) noexcept {
  // A failed CloseHandle leaves nothing to retry: the handle is invalid
  // either way.
  (void)::CloseHandle(handle);
}

}  // namespace Corvane::Ostrel::Common
