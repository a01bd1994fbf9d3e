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

#include <sddl.h>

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
#include <ostrel/StoreText.h>

namespace {

namespace Cmf = Corvane::Ostrel::Cmf;
namespace Common = Corvane::Ostrel::Common;
namespace Sdk = Corvane::Ostrel::Servicer;
using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;
using Common::ScopedHandle;

Bytes ToBytes(const zmq::message_t& message) {
  const auto* data = static_cast<const uint8_t*>(message.data());
  return Bytes(data, data + message.size());
}

Bytes Framed(const Bytes& frame) {
  Bytes bytes(Cmf::kStreamLengthSize);
  for (size_t i = 0; i < bytes.size(); ++i)
    bytes[i] = static_cast<uint8_t>(frame.size() >> (8 * i));
  bytes.insert(bytes.end(), frame.begin(), frame.end());
  return bytes;
}

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "servicer_pipe_bench: %s (error %lu)\n", what.c_str(), ::GetLastError());
  std::exit(1);
}

std::string SelfSid() {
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
  const std::string text = Common::NarrowBytes(sid);
  ::LocalFree(sid);
  return text;
}

std::wstring PipeName(const char* what) {
  return L"\\\\.\\pipe\\ostrel-bench-" + std::to_wstring(::GetCurrentProcessId()) + L"-" +
         Common::WidenBytes(what);
}

// A server instance owned by `ownerSid` with a client connected to it.
struct PipePair {
  ScopedHandle server;
  ScopedHandle client;
};

ScopedHandle MakeServer(const std::wstring& name, const std::string& ownerSid, bool overlapped) {
  const std::wstring sddl = L"O:" + Common::WidenBytes(ownerSid) + L"D:P(A;;GA;;;WD)";
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1,
                                                              &descriptor, nullptr)) {
    Fail("descriptor");
  }
  SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor, FALSE};
  ScopedHandle server(::CreateNamedPipeW(
      name.c_str(),
      PIPE_ACCESS_DUPLEX | FILE_FLAG_FIRST_PIPE_INSTANCE | (overlapped ? FILE_FLAG_OVERLAPPED : 0),
      PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_REJECT_REMOTE_CLIENTS, 1, 64 * 1024, 64 * 1024, 0,
      &attributes));
  ::LocalFree(descriptor);
  if (!server) Fail("CreateNamedPipeW");
  return server;
}

// Waits for the one client of `server` (overlapped instance).
void AcceptOverlapped(HANDLE server) {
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

bool WriteAll(HANDLE pipe, const uint8_t* data, size_t size) {
  while (size > 0) {
    DWORD done = 0;
    if (!::WriteFile(pipe, data, static_cast<DWORD>(size), &done, nullptr)) return false;
    data += done;
    size -= done;
  }
  return true;
}

bool ReadAll(HANDLE pipe, uint8_t* data, size_t size) {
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

bool ReadFrame(HANDLE pipe, Bytes* frame) {
  uint8_t length[Cmf::kStreamLengthSize];
  if (!ReadAll(pipe, length, sizeof length)) return false;
  uint32_t size = 0;
  for (size_t i = 0; i < sizeof length; ++i) size |= uint32_t{length[i]} << (8 * i);
  frame->resize(size);
  return ReadAll(pipe, frame->data(), size);
}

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
  const std::wstring name = PipeName(("sdk-" + std::to_string(bodySize)).c_str());
  ScopedHandle server = MakeServer(name, self, true);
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
  AcceptOverlapped(server.Get());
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
  const std::wstring name = PipeName(("bare-" + std::to_string(bodySize)).c_str());
  ScopedHandle server = MakeServer(name, self, false);
  ScopedHandle client(::CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                    OPEN_EXISTING, 0, nullptr));
  if (!client) Fail("CreateFileW");
  if (!::ConnectNamedPipe(server.Get(), nullptr) && ::GetLastError() != ERROR_PIPE_CONNECTED) {
    Fail("ConnectNamedPipe");
  }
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
  const std::string self = SelfSid();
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
