/*
 * Reads a file with pread into a local string and hands it over only once the end is reached, so a
 * failed read leaves the caller with an empty text.
 */
#include "pluginmanager/OutOfProc/posix/BoundedRead.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include <ostrel/GenericScopedHandle.h>

namespace Corvane::Ostrel::PGM::posix {

int ReadBoundedAt(int dirFd, const char* name, size_t limit, std::string* text, bool noFollow) {
  text->clear();
  const int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | (noFollow ? O_NOFOLLOW : 0);
  Common::ScopedDescriptor fd(::openat(dirFd, name, flags));
  if (!fd) return errno;
  return ReadBounded(fd.Get(), limit, text);
}

int ReadBounded(int fd, size_t limit, std::string* text) {
  text->clear();
  std::string content;
  // Up to 64 KiB a call: a process's maps take one or two.
  std::vector<char> buffer(std::min<size_t>(limit, 64 * 1024 - 1) + 1);
  for (;;) {
    // The bytes kept so far are the next offset, so a short read simply continues where it ended.
    const ssize_t got =
        ::pread(fd, buffer.data(), buffer.size(), static_cast<off_t>(content.size()));
    if (got < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (got == 0) break;
    // With limit 10 the buffer holds 11 bytes: a longer file shows its eleventh byte and fails
    // before that piece is appended.
    if (content.size() + static_cast<size_t>(got) > limit) return EFBIG;
    content.append(buffer.data(), static_cast<size_t>(got));
  }
  *text = std::move(content);
  return 0;
}

}  // namespace Corvane::Ostrel::PGM::posix
