// The named-pipe communicator's round trip beside a bare pipe echo of the
// same frames, under Wine (or on Windows), printed as a ratio.
//
// Communicator path: the caller's SendData on the client end, the server
// end's reader thread, an echo callback that sends the frame back, the
// client end's reader thread, a hand-over to the caller. Bare path over the
// same hops: the caller writes the length-prefixed frame, an echo thread
// reads it and writes it back, a reader thread reads the answer and hands
// it over to the caller. Both cross the same threads and pipe writes, so
// the ratio shows what the communicator (overlapped I/O, framing, its
// bounds, the callbacks) adds.
//
// Google Benchmark is not part of the Windows sysroot: this program times
// itself (the median of several rounds) and prints its lines.
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <ostrel/NamedPipeCommunicator.h>

namespace {

namespace Common = Corvane::Ostrel::Common;
using Clock = std::chrono::steady_clock;
using Common::ScopedHandle;

std::wstring PipeName(const char* role) {
  static std::atomic<int> counter{0};
  return L"\\\\.\\pipe\\ostrel-bench-" + std::to_wstring(::GetCurrentProcessId()) + L"-" +
         std::wstring(role, role + std::strlen(role)) + L"-" + std::to_wstring(counter++);
}

// Both ends of a new pipe; the server end overlapped when asked.
bool MakePair(bool overlapped, ScopedHandle* server, ScopedHandle* client) {
  const std::wstring name = PipeName(overlapped ? "comm" : "bare");
  server->Reset(::CreateNamedPipeW(
      name.c_str(), PIPE_ACCESS_DUPLEX | (overlapped ? FILE_FLAG_OVERLAPPED : 0),
      PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 64 * 1024,
      64 * 1024, 0, nullptr));
  if (!*server) return false;
  client->Reset(::CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                              overlapped ? FILE_FLAG_OVERLAPPED : 0, nullptr));
  if (!*client) return false;
  if (!overlapped)
    return ::ConnectNamedPipe(server->Get(), nullptr) || ::GetLastError() == ERROR_PIPE_CONNECTED;
  return true;
}

bool WriteAll(HANDLE pipe, const uint8_t* bytes, size_t size) {
  while (size > 0) {
    DWORD wrote = 0;
    if (!::WriteFile(pipe, bytes, static_cast<DWORD>(size), &wrote, nullptr)) return false;
    bytes += wrote;
    size -= wrote;
  }
  return true;
}

bool ReadAll(HANDLE pipe, uint8_t* bytes, size_t size) {
  while (size > 0) {
    DWORD got = 0;
    if (!::ReadFile(pipe, bytes, static_cast<DWORD>(size), &got, nullptr)) return false;
    bytes += got;
    size -= got;
  }
  return true;
}

// The caller waits for the answer; a reader thread says it came.
class Handover {
 public:
  void Arrived() {
    {
      std::lock_guard<std::mutex> guard(mutex_);
      ++arrived_;
    }
    changed_.notify_one();
  }
  void WaitFor(long count) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return arrived_ >= count; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  long arrived_ = 0;
};

class Echo : public Common::IOutOfProcCommCallback {
 public:
  void onMessageReceived(Common::IOutOfProcCommunicator* c, const void* data,
                         size_t size) override {
    c->SendData(data, size);
  }
  void onPipeDisconnected(Common::IOutOfProcCommunicator*) override {}
};

class Answered : public Common::IOutOfProcCommCallback {
 public:
  explicit Answered(Handover* handover) : handover_(handover) {}
  void onMessageReceived(Common::IOutOfProcCommunicator*, const void*, size_t) override {
    handover_->Arrived();
  }
  void onPipeDisconnected(Common::IOutOfProcCommunicator*) override {}

 private:
  Handover* handover_;
};

// Microseconds per round trip over the communicators.
double CommunicatorRoundTrip(size_t size, int count) {
  ScopedHandle server, client;
  if (!MakePair(true, &server, &client)) return -1;
  Handover handover;
  Echo echo;
  Answered answered(&handover);
  auto echoing = Common::MakeNamedPipeCommunicator(server);
  auto asking = Common::MakeNamedPipeCommunicator(client);
  echoing->SetMessageCallback(&echo);
  echoing->SetDisconnectCallback(&echo);
  asking->SetMessageCallback(&answered);
  asking->SetDisconnectCallback(&answered);
  const std::vector<uint8_t> frame(size, 0x5A);
  const auto start = Clock::now();
  for (int i = 1; i <= count; ++i) {
    if (!asking->SendData(frame.data(), frame.size())) return -1;
    handover.WaitFor(i);
  }
  const double us = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
  asking->SetMessageCallback(nullptr);
  echoing->SetMessageCallback(nullptr);
  return us / count;
}

// Microseconds per round trip of the same frames over a bare pipe echo.
double BareRoundTrip(size_t size, int count) {
  ScopedHandle server, client;
  if (!MakePair(false, &server, &client)) return -1;
  std::vector<uint8_t> framed(4 + size, 0x5A);
  const uint32_t length = static_cast<uint32_t>(size);
  std::memcpy(framed.data(), &length, 4);  // little-endian machine
  Handover handover;
  std::thread echo([&] {
    std::vector<uint8_t> buffer(framed.size());
    for (int i = 0; i < count; ++i) {
      if (!ReadAll(server.Get(), buffer.data(), buffer.size()) ||
          !WriteAll(server.Get(), buffer.data(), buffer.size()))
        return;
    }
  });
  std::thread reader([&] {
    std::vector<uint8_t> buffer(framed.size());
    for (int i = 0; i < count; ++i) {
      if (!ReadAll(client.Get(), buffer.data(), buffer.size())) return;
      handover.Arrived();
    }
  });
  const auto start = Clock::now();
  for (int i = 1; i <= count; ++i) {
    // The caller and the reader use the client end from two threads, as
    // the communicator does; a byte-mode pipe keeps the directions apart.
    if (!WriteAll(client.Get(), framed.data(), framed.size())) break;
    handover.WaitFor(i);
  }
  const double us = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
  echo.join();
  reader.join();
  return us / count;
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main() {
  struct Size {
    size_t bytes;
    int count;
    const char* name;
  };
  const Size sizes[] = {{64, 2000, "64 B"}, {64 * 1024, 300, "64 KiB"}};
  int failed = 0;
  for (const Size& size : sizes) {
    std::vector<double> communicator, bare;
    for (int round = 0; round < 5; ++round) {
      communicator.push_back(CommunicatorRoundTrip(size.bytes, size.count));
      bare.push_back(BareRoundTrip(size.bytes, size.count));
    }
    const double c = Median(communicator);
    const double b = Median(bare);
    if (c <= 0 || b <= 0) {
      std::printf("pipe round trip %s: failed\n", size.name);
      failed = 1;
      continue;
    }
    std::printf("pipe round trip %s: communicator %.1f us, bare pipe echo %.1f us, ratio %.2f\n",
                size.name, c, b, c / b);
  }
  return failed;
}
