// The servicer library's round trip over a named pipe beside a bare pipe
// echo of the same frames, as a ratio; run under Wine (or on Windows):
//
//   WINEPATH=Z:<sysroot>/bin wine servicer_pipe_bench.exe [ROUND_TRIPS]
//
// Library: a request frame written by a host side (the pipe communicator),
// read by the servicer's reader, handed to its handler pool, answered by the
// handler through its Responder and read back by the host side. Bare: the
// same request frame written on a pipe and the same answer frame written
// back by a thread that reads the length and the bytes, both ends blocking.
// Google Benchmark has no build for the Windows sysroot, so this is a plain
// program that times a fixed number of round trips after a warm-up
// (`run_benchmarks` of a build configured with OSTREL_BUILD_BENCHMARKS=ON
// runs it).
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <ostrel/CmfMessages.h>
#include <ostrel/CmfStream.h>
#include <ostrel/DevKeyReader.h>
#include <ostrel/NamedPipeCommunicator.h>
#include <ostrel/Servicer.h>
#include "bench/support/win32/PipeBench.h"

namespace {

namespace Cmf = Corvane::Ostrel::Cmf;
namespace Common = Corvane::Ostrel::Common;
namespace Sdk = Corvane::Ostrel::Servicer;
using Clock = std::chrono::steady_clock;
using Common::ScopedHandle;
using ostrel_bench::win32::Bytes;
using ostrel_bench::win32::Fail;
using ostrel_bench::win32::Framed;
using ostrel_bench::win32::ReadFrame;
using ostrel_bench::win32::ToBytes;
using ostrel_bench::win32::WriteAll;

// The host's side over the communicator: frames into a queue.
class HostSide : public Common::IOutOfProcCommCallback {
 public:
  explicit HostSide(ScopedHandle& pipe) : communicator_(Common::MakeNamedPipeCommunicator(pipe)) {
    communicator_->SetMessageCallback(this);
  }
  ~HostSide() override { communicator_->SetMessageCallback(nullptr); }
  void onMessageReceived(Common::IOutOfProcCommunicator*, const void* data, size_t size) override {
    const auto* bytes = static_cast<const uint8_t*>(data);
    std::lock_guard<std::mutex> lock(mutex_);
    frames_.emplace_back(bytes, bytes + size);
    changed_.notify_one();
  }
  void onPipeDisconnected(Common::IOutOfProcCommunicator*) override {}
  Bytes Read() {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!changed_.wait_for(lock, std::chrono::seconds(30), [&] { return !frames_.empty(); })) {
      Fail("no frame from the servicer");
    }
    Bytes frame = std::move(frames_.front());
    frames_.pop_front();
    return frame;
  }
  void Write(const Bytes& frame) {
    if (!communicator_->SendData(frame.data(), frame.size())) Fail("SendData");
  }

 private:
  std::unique_ptr<Common::IOutOfProcCommunicator> communicator_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Bytes> frames_;
};

Bytes Request(size_t bodySize) {
  return ToBytes(Cmf::MakeHttpRequest(Cmf::MessageType::HttpRequest, "gateway-1", "bench/echo", 7,
                                      3, "", "/bench/echo", std::string(bodySize, 'x')));
}

double LibraryMicros(const std::string& self, size_t bodySize, int rounds, Bytes* answerFrame) {
  const std::wstring name = ostrel_bench::win32::PipeName("sdk-" + std::to_string(bodySize));
  ScopedHandle server = ostrel_bench::win32::MakeServer(name, true, self);
  if (Common::DevKeyReader::SetOutOfProcNamedPipeName(name) != Common::DevKeyReader::kStatusDone) {
    Fail("publishing the pipe");
  }
  Sdk::Options options;
  options.hostAccount = self;
  Sdk::Servicer servicer(options);
  servicer.AddCapability("bench/echo", [](const Sdk::Request& request, Sdk::Responder responder) {
    responder.Send({200, "", request.body});
  });
  servicer.Start();
  ostrel_bench::win32::Accept(server.Get());
  HostSide host(server);
  host.Write(ToBytes(Cmf::MakeCmfVersion()));
  (void)host.Read();  // its version
  (void)host.Read();  // its registration
  host.Write(ToBytes(
      Cmf::MakeRegistrationReply("dispatcher", "bench/echo", Cmf::kRegistrationStatusRegistered)));
  if (!servicer.WaitRegistered(std::chrono::seconds(30))) Fail("not registered");
  const Bytes request = Request(bodySize);
  for (int i = 0; i < rounds / 10; ++i) {
    host.Write(request);
    *answerFrame = host.Read();
  }
  const auto start = Clock::now();
  for (int i = 0; i < rounds; ++i) {
    host.Write(request);
    (void)host.Read();
  }
  const double micros =
      std::chrono::duration<double, std::micro>(Clock::now() - start).count() / rounds;
  servicer.Stop();
  return micros;
}

double BareMicros(const std::string& self, size_t bodySize, int rounds, const Bytes& answer) {
  const std::wstring name = ostrel_bench::win32::PipeName("bare-" + std::to_string(bodySize));
  ScopedHandle server = ostrel_bench::win32::MakeServer(name, false, self);
  ScopedHandle client = ostrel_bench::win32::OpenClient(name, false);
  ostrel_bench::win32::Accept(server.Get());
  const int total = rounds + rounds / 10;
  const Bytes answerFramed = Framed(answer);
  std::thread echo([&] {
    Bytes frame;
    for (int i = 0; i < total; ++i) {
      if (!ReadFrame(client.Get(), &frame)) return;
      if (!WriteAll(client.Get(), answerFramed.data(), answerFramed.size())) return;
    }
  });
  const Bytes request = Framed(Request(bodySize));
  Bytes frame;
  auto roundTrip = [&] {
    if (!WriteAll(server.Get(), request.data(), request.size())) Fail("WriteFile");
    if (!ReadFrame(server.Get(), &frame)) Fail("ReadFile");
  };
  for (int i = 0; i < rounds / 10; ++i) roundTrip();
  const auto start = Clock::now();
  for (int i = 0; i < rounds; ++i) roundTrip();
  const double micros =
      std::chrono::duration<double, std::micro>(Clock::now() - start).count() / rounds;
  echo.join();
  return micros;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(10, std::atoi(argv[1])) : 2000;
  char folder[MAX_PATH + 1] = {};
  ::GetTempPathA(MAX_PATH, folder);
  const std::string store =
      std::string(folder) + "ostrel-bench-" + std::to_string(::GetCurrentProcessId()) + ".db";
  Common::DevKeyReader::SetDatabasePath(store);
  const std::string self = ostrel_bench::win32::SelfSid();
  std::printf("%-10s %14s %14s %8s\n", "body", "library us/rt", "bare us/rt", "ratio");
  for (const size_t body : {size_t{64}, size_t{4096}, size_t{60000}, size_t{65536}}) {
    Bytes answer;
    const double library = LibraryMicros(self, body, rounds, &answer);
    const double bare = BareMicros(self, body, rounds, answer);
    std::printf("%-10zu %14.1f %14.1f %8.2f\n", body, library, bare, library / bare);
  }
  for (const char* suffix : {"", "-wal", "-shm"}) ::DeleteFileA((store + suffix).c_str());
  return 0;
}
