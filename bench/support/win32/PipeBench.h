// Pieces shared by the Windows benchmarks over a named pipe: plain programs
// that time themselves (Google Benchmark is not part of the Windows
// sysroot), run under Wine or on Windows.
//
//  - blocking whole reads and writes, and length-prefixed frames on them
//    (the bare pipe echoes);
//  - a pipe instance owned by this process's account (the servicer library
//    accepts a host pipe only from the configured host account), its
//    client accepted on an overlapped instance;
//  - the median of several rounds.
#pragma once

#include <windows.h>

#include <sddl.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>
#include <zmq.hpp>

#include <ostrel/CmfStream.h>
#include <ostrel/GenericScopedHandle.h>
#include <ostrel/StoreText.h>

namespace ostrel_bench::win32 {

using Bytes = std::vector<uint8_t>;
using Corvane::Ostrel::Common::ScopedHandle;

// The largest frame the benchmarks read or frame.
constexpr size_t kMaxFrame = size_t{16} << 20;

[[noreturn]] inline void Fail(const std::string& what) {
  std::fprintf(stderr, "bench: %s (error %lu)\n", what.c_str(), ::GetLastError());
  std::exit(1);
}

// The string SID of this process's account.
inline std::string SelfSid() {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) Fail("OpenProcessToken");
  std::vector<unsigned char> buffer(512);
  DWORD size = 0;
  if (!::GetTokenInformation(token, TokenUser, buffer.data(), static_cast<DWORD>(buffer.size()),
                             &size)) {
    Fail("GetTokenInformation");
  }
  ::CloseHandle(token);
  wchar_t* sid = nullptr;
  if (!::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &sid)) {
    Fail("ConvertSidToStringSidW");
  }
  const std::string text = Corvane::Ostrel::Common::NarrowBytes(sid);
  ::LocalFree(sid);
  return text;
}

// A pipe name of this process, new at every call.
inline std::wstring PipeName(const std::string& what) {
  static std::atomic<int> counter{0};
  return L"\\\\.\\pipe\\ostrel-bench-" + std::to_wstring(::GetCurrentProcessId()) + L"-" +
         Corvane::Ostrel::Common::WidenBytes(what) + L"-" + std::to_wstring(counter++);
}

// The one instance of pipe `name`, byte mode with 64 KiB buffers as the
// servicer listener makes them, overlapped when asked; owned by `ownerSid`
// when one is given.
inline ScopedHandle MakeServer(const std::wstring& name, bool overlapped,
                               const std::string& ownerSid = "") {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!ownerSid.empty()) {
    const std::wstring sddl =
        L"O:" + Corvane::Ostrel::Common::WidenBytes(ownerSid) + L"D:P(A;;GA;;;WD)";
    if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1,
                                                                &descriptor, nullptr)) {
      Fail("descriptor");
    }
  }
  SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor, FALSE};
  ScopedHandle server(::CreateNamedPipeW(
      name.c_str(),
      PIPE_ACCESS_DUPLEX | FILE_FLAG_FIRST_PIPE_INSTANCE | (overlapped ? FILE_FLAG_OVERLAPPED : 0),
      PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_REJECT_REMOTE_CLIENTS, 1, 64 * 1024, 64 * 1024, 0,
      descriptor != nullptr ? &attributes : nullptr));
  if (descriptor != nullptr) ::LocalFree(descriptor);
  if (!server) Fail("CreateNamedPipeW");
  return server;
}

// The client end of pipe `name`, overlapped when asked.
inline ScopedHandle OpenClient(const std::wstring& name, bool overlapped) {
  ScopedHandle client(::CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                    OPEN_EXISTING, overlapped ? FILE_FLAG_OVERLAPPED : 0, nullptr));
  if (!client) Fail("CreateFileW");
  return client;
}

// Waits for the one client of `server`, an instance of either kind.
inline void Accept(HANDLE server) {
  ScopedHandle event(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  OVERLAPPED overlapped{};
  overlapped.hEvent = event.Get();
  if (::ConnectNamedPipe(server, &overlapped)) return;
  const DWORD error = ::GetLastError();
  if (error == ERROR_PIPE_CONNECTED) return;
  if (error != ERROR_IO_PENDING) Fail("ConnectNamedPipe");
  if (::WaitForSingleObject(event.Get(), 30000) != WAIT_OBJECT_0) Fail("no client");
  DWORD ignored = 0;
  if (!::GetOverlappedResult(server, &overlapped, &ignored, FALSE)) Fail("ConnectNamedPipe");
}

// Blocking whole writes and reads on a handle opened without overlapped I/O.
inline bool WriteAll(HANDLE pipe, const uint8_t* data, size_t size) {
  while (size > 0) {
    DWORD done = 0;
    if (!::WriteFile(pipe, data, static_cast<DWORD>(size), &done, nullptr)) return false;
    data += done;
    size -= done;
  }
  return true;
}

inline bool ReadAll(HANDLE pipe, uint8_t* data, size_t size) {
  while (size > 0) {
    DWORD done = 0;
    if (!::ReadFile(pipe, data, static_cast<DWORD>(size), &done, nullptr) || done == 0) {
      return false;
    }
    data += done;
    size -= done;
  }
  return true;
}

inline Bytes ToBytes(const zmq::message_t& message) {
  const auto* data = static_cast<const uint8_t*>(message.data());
  return Bytes(data, data + message.size());
}

// `frame` behind its length prefix.
inline Bytes Framed(const uint8_t* frame, size_t size) {
  namespace Cmf = Corvane::Ostrel::Cmf;
  if (size > kMaxFrame) Fail("a frame above the benchmarks' bound");
  Bytes bytes(Cmf::kStreamLengthSize + size);
  for (size_t i = 0; i < Cmf::kStreamLengthSize; ++i)
    bytes[i] = static_cast<uint8_t>(size >> (8 * i));
  if (size > 0) std::memcpy(bytes.data() + Cmf::kStreamLengthSize, frame, size);
  return bytes;
}

inline Bytes Framed(const Bytes& frame) { return Framed(frame.data(), frame.size()); }

// One length-prefixed frame into *frame; false at the end of the pipe or
// for a frame above kMaxFrame.
inline bool ReadFrame(HANDLE pipe, Bytes* frame) {
  namespace Cmf = Corvane::Ostrel::Cmf;
  uint8_t length[Cmf::kStreamLengthSize];
  if (!ReadAll(pipe, length, sizeof length)) return false;
  uint32_t size = 0;
  for (size_t i = 0; i < sizeof length; ++i) size |= uint32_t{length[i]} << (8 * i);
  if (size > kMaxFrame) return false;
  frame->resize(size);
  return ReadAll(pipe, frame->data(), size);
}

inline double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace ostrel_bench::win32
