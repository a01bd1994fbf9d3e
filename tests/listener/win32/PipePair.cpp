/*
 * Makes connected named-pipe pairs for the tests and speaks the framed protocol on a raw end with
 * blocking calls. MakePipePair opens the server instance, opens the client on the same fresh name,
 * then completes the server's connect before handing both over. A frame built by Framed goes out
 * through WriteAllTo, and ReadFrameFrom takes one in with two ReadExactly calls, prefix then body.
 * The read and write helpers report failure by returning false, while pair setup throws.
 */
#include "tests/listener/win32/PipePair.h"

#include <atomic>
#include <stdexcept>

namespace ostrel_test {

std::wstring FreshPipeName() {
  // The process id keeps concurrent test processes apart; the atomic counter does the same for
  // threads and repeated calls.
  static std::atomic<int> counter{0};
  return L"\\\\.\\pipe\\ostrel-test-" + std::to_wstring(::GetCurrentProcessId()) + L"-" +
         std::to_wstring(counter.fetch_add(1));
}

PipePair MakePipePair(bool overlappedClient, DWORD bufferSize) {
  const std::wstring name = FreshPipeName();
  PipePair pair;
  pair.server = ScopedHandle(::CreateNamedPipeW(
      name.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
      PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, bufferSize,
      bufferSize, 0, nullptr));
  if (!pair.server) throw std::runtime_error("CreateNamedPipeW failed");
  pair.client = ScopedHandle(::CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                           OPEN_EXISTING,
                                           overlappedClient ? FILE_FLAG_OVERLAPPED : 0, nullptr));
  if (!pair.client) throw std::runtime_error("CreateFileW on the pipe failed");
  // The client is connected already: the server's connect says so.
  OVERLAPPED overlapped{};
  overlapped.hEvent = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  const BOOL connected = ::ConnectNamedPipe(pair.server.Get(), &overlapped);
  // Saved before CloseHandle, which may overwrite it. A client that connected first makes
  // ConnectNamedPipe return FALSE with ERROR_PIPE_CONNECTED, which counts as success here.
  const DWORD error = ::GetLastError();
  ::CloseHandle(overlapped.hEvent);
  if (!connected && error != ERROR_PIPE_CONNECTED) {
    throw std::runtime_error("ConnectNamedPipe failed");
  }
  return pair;
}

bool WriteAllTo(HANDLE pipe, const Bytes& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    DWORD wrote = 0;
    if (!::WriteFile(pipe, bytes.data() + done, static_cast<DWORD>(bytes.size() - done), &wrote,
                     nullptr)) {
      return false;
    }
    done += wrote;
  }
  return true;
}

bool ReadExactly(HANDLE pipe, size_t size, Bytes* out) {
  out->assign(size, 0);
  size_t done = 0;
  while (done < size) {
    DWORD got = 0;
    if (!::ReadFile(pipe, out->data() + done, static_cast<DWORD>(size - done), &got, nullptr)) {
      return false;
    }
    done += got;
  }
  return true;
}

bool ReadFrameFrom(HANDLE pipe, Bytes* frame) {
  Bytes prefix;
  if (!ReadExactly(pipe, 4, &prefix)) return false;
  // Bytes 2C 01 00 00 give 0x2C + (1 << 8) = 300. The cast keeps the top byte's shift out of a
  // signed int's sign bit.
  const uint32_t n =
      prefix[0] | (prefix[1] << 8) | (prefix[2] << 16) | (static_cast<uint32_t>(prefix[3]) << 24);
  return ReadExactly(pipe, n, frame);
}

Bytes LengthPrefix(uint32_t n) {
  return Bytes{static_cast<uint8_t>(n), static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n >> 16),
               static_cast<uint8_t>(n >> 24)};
}

Bytes Framed(const Bytes& frame) {
  Bytes out = LengthPrefix(static_cast<uint32_t>(frame.size()));
  out.insert(out.end(), frame.begin(), frame.end());
  return out;
}

Bytes Pattern(size_t size, uint8_t seed) {
  Bytes bytes(size);
  // Wraps modulo 256: Pattern(3, 1) is 1, 8, 15.
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(seed + i * 7);
  return bytes;
}

}  // namespace ostrel_test
