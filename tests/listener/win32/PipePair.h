// Both ends of a fresh byte-mode named pipe, as the listener makes them: the
// server instance opened for overlapped I/O, the client end opened for
// overlapped I/O or not (a raw peer in a test reads and writes blocking).
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

#include <ostrel/GenericScopedHandle.h>
#include "tests/support/win32/Wine.h"

namespace ostrel_test {

using Bytes = std::vector<uint8_t>;
using Corvane::Ostrel::Common::ScopedHandle;

// A name no other pipe has: \\.\pipe\ostrel-test-<pid>-<counter>.
std::wstring FreshPipeName();

struct PipePair {
  ScopedHandle server;
  ScopedHandle client;
};

// Throws std::runtime_error when either end cannot be made.
PipePair MakePipePair(bool overlappedClient, DWORD bufferSize = 64 * 1024);

// Blocking I/O on a client end opened without FILE_FLAG_OVERLAPPED.
bool WriteAllTo(HANDLE pipe, const Bytes& bytes);
// Reads exactly `size` bytes; false at the end of the pipe or an error.
bool ReadExactly(HANDLE pipe, size_t size, Bytes* out);
// Reads one length-prefixed frame.
bool ReadFrameFrom(HANDLE pipe, Bytes* frame);
// The 4-byte little-endian length prefix, and a frame with it.
Bytes LengthPrefix(uint32_t n);
Bytes Framed(const Bytes& frame);
Bytes Pattern(size_t size, uint8_t seed);

}  // namespace ostrel_test
