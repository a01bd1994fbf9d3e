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
#include "bench/support/win32/PipeBench.h"

namespace {

namespace Common = Corvane::Ostrel::Common;
using Clock = std::chrono::steady_clock;
using Common::ScopedHandle;
using ostrel_bench::win32::Median;
using ostrel_bench::win32::ReadAll;
using ostrel_bench::win32::WriteAll;

// Both ends of a new pipe, overlapped (for the communicators) or not.
void MakePair(bool overlapped, ScopedHandle* server, ScopedHandle* client) {
  const std::wstring name = ostrel_bench::win32::PipeName(overlapped ? "comm" : "bare");
  *server = ostrel_bench::win32::MakeServer(name, overlapped);
  *client = ostrel_bench::win32::OpenClient(name, overlapped);
  ostrel_bench::win32::Accept(server->Get());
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
  MakePair(true, &server, &client);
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
  MakePair(false, &server, &client);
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
