// Reads a small /proc entry of a process whole, relative to the process's
// open /proc directory, with a cap on its size decided before the bytes are
// kept. (Plain files by path: Common::ReadWholeFile.)
//
// Pure functions over the file system; any thread.
#pragma once

#include <cstddef>
#include <string>

namespace Corvane::Ostrel::PGM::posix {

// Opens `name` relative to `dirFd` (AT_FDCWD for a plain path), without
// blocking on a FIFO and without following a final symbolic link when
// `noFollow` is set, and reads at most `limit` bytes into *text. Returns 0,
// EFBIG when the file holds more than `limit` bytes, or the errno of the
// open or read that failed (*text is then empty).
int ReadBoundedAt(int dirFd, const char* name, size_t limit, std::string* text,
                  bool noFollow = false);

// The same for a file already open as `fd`, read from its start with
// pread (the descriptor's offset is neither used nor moved), so one open
// /proc entry can be read again later.
int ReadBounded(int fd, size_t limit, std::string* text);

}  // namespace Corvane::Ostrel::PGM::posix
