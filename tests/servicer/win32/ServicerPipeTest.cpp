// The servicer library on Windows against a host played by the test over a
// real named pipe: the pipe is made as the host makes it (byte mode,
// overlapped, first instance, an owner of its own) and read and written
// through the common library's pipe communicator. The pipe's name is
// published in a settings store of the test's own.
#include <windows.h>

#include <sddl.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <ostrel/CmfMessages.h>
#include <ostrel/CmfStream.h>
#include <ostrel/DevKeyReader.h>
#include <ostrel/NamedPipeCommunicator.h>
#include <ostrel/Servicer.h>
#include <ostrel/StoreText.h>
#include "tests/support/LogCapture.h"
#include "tests/support/TempDir.h"

namespace ostrel_test {
namespace {

namespace Cmf = Corvane::Ostrel::Cmf;
namespace Common = Corvane::Ostrel::Common;
namespace Sdk = Corvane::Ostrel::Servicer;
using Common::DevKeyReader;
using Common::ScopedHandle;
using Bytes = std::vector<uint8_t>;
using namespace std::chrono_literals;

constexpr char kSource[] = "servicer\\Servicer";

Bytes ToBytes(const zmq::message_t& message) {
  const auto* data = static_cast<const uint8_t*>(message.data());
  return Bytes(data, data + message.size());
}

Bytes WithLength(uint32_t length, const Bytes& tail = {}) {
  Bytes bytes(Cmf::kStreamLengthSize + tail.size());
  for (size_t i = 0; i < Cmf::kStreamLengthSize; ++i) {
    bytes[i] = static_cast<uint8_t>(length >> (8 * i));
  }
  std::copy(tail.begin(), tail.end(), bytes.begin() + Cmf::kStreamLengthSize);
  return bytes;
}

Bytes Framed(const Bytes& frame) {
  Bytes bytes = WithLength(static_cast<uint32_t>(frame.size()));
  bytes.insert(bytes.end(), frame.begin(), frame.end());
  return bytes;
}

// One overlapped read or write on the host's instance, waited for up to
// `timeout`; false when it failed, ended or took longer (then cancelled).
bool Transfer(HANDLE pipe, bool write, uint8_t* data, size_t size,
              std::chrono::milliseconds timeout) {
  while (size > 0) {
    ScopedHandle event(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    OVERLAPPED overlapped{};
    overlapped.hEvent = event.Get();
    DWORD done = 0;
    const DWORD chunk = static_cast<DWORD>(std::min<size_t>(size, 1 << 20));
    BOOL ok = write ? ::WriteFile(pipe, data, chunk, nullptr, &overlapped)
                    : ::ReadFile(pipe, data, chunk, nullptr, &overlapped);
    if (!ok && ::GetLastError() != ERROR_IO_PENDING) return false;
    if (::WaitForSingleObject(event.Get(), static_cast<DWORD>(timeout.count())) != WAIT_OBJECT_0) {
      ::CancelIoEx(pipe, &overlapped);
      ::GetOverlappedResult(pipe, &overlapped, &done, TRUE);
      return false;
    }
    if (!::GetOverlappedResult(pipe, &overlapped, &done, FALSE) || done == 0) return false;
    data += done;
    size -= done;
  }
  return true;
}

// The host's side of one connection read and written byte by byte, for
// frames the communicator would never send.
class RawSide {
 public:
  explicit RawSide(ScopedHandle pipe) : pipe_(std::move(pipe)) {}
  ~RawSide() { Close(); }
  bool Write(Bytes bytes) { return Transfer(pipe_.Get(), true, bytes.data(), bytes.size(), 10s); }
  std::optional<Bytes> ReadFrame(std::chrono::milliseconds timeout = 10s) {
    Bytes length(Cmf::kStreamLengthSize);
    if (!Transfer(pipe_.Get(), false, length.data(), length.size(), timeout)) return std::nullopt;
    uint32_t size = 0;
    for (size_t i = 0; i < length.size(); ++i) size |= uint32_t{length[i]} << (8 * i);
    if (size == 0 || size > (1u << 20)) return std::nullopt;
    Bytes frame(size);
    if (!Transfer(pipe_.Get(), false, frame.data(), frame.size(), timeout)) return std::nullopt;
    return frame;
  }
  // True once the servicer has closed its end.
  bool WaitForEnd(std::chrono::milliseconds timeout = 10s) {
    uint8_t byte = 0;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      if (!Transfer(pipe_.Get(), false, &byte, 1, 200ms)) {
        const DWORD error = ::GetLastError();
        if (error == ERROR_BROKEN_PIPE || error == ERROR_PIPE_NOT_CONNECTED ||
            error == ERROR_NO_DATA) {
          return true;
        }
      }
    }
    return false;
  }
  void Close() {
    if (!pipe_) return;
    ::DisconnectNamedPipe(pipe_.Get());
    pipe_.Reset();
  }

 private:
  ScopedHandle pipe_;
};

std::string SelfSid() {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return "";
  std::vector<unsigned char> buffer(512);
  DWORD size = 0;
  std::string text;
  if (::GetTokenInformation(token, TokenUser, buffer.data(), static_cast<DWORD>(buffer.size()),
                            &size)) {
    wchar_t* sid = nullptr;
    if (::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &sid)) {
      text = Common::NarrowBytes(sid);
      ::LocalFree(sid);
    }
  }
  ::CloseHandle(token);
  return text;
}

std::wstring FreshName() {
  static int counter = 0;
  return L"\\\\.\\pipe\\ostrel-sdk-test-" + std::to_wstring(::GetCurrentProcessId()) + L"-" +
         std::to_wstring(++counter);
}

// The host's side of one connection: frames in a queue, the end noted.
class HostSide : public Common::IOutOfProcCommCallback {
 public:
  explicit HostSide(ScopedHandle& pipe) : communicator_(Common::MakeNamedPipeCommunicator(pipe)) {
    communicator_->SetDisconnectCallback(this);
    communicator_->SetMessageCallback(this);
  }
  ~HostSide() override { Close(); }

  void onMessageReceived(Common::IOutOfProcCommunicator*, const void* data, size_t size) override {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto* bytes = static_cast<const uint8_t*>(data);
    frames_.emplace_back(bytes, bytes + size);
    changed_.notify_all();
  }
  void onPipeDisconnected(Common::IOutOfProcCommunicator*) override {
    std::lock_guard<std::mutex> lock(mutex_);
    ended_ = true;
    changed_.notify_all();
  }

  std::optional<Bytes> Read(std::chrono::milliseconds timeout = 10s) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, timeout, [&] { return !frames_.empty() || ended_; });
    if (frames_.empty()) return std::nullopt;
    Bytes frame = std::move(frames_.front());
    frames_.pop_front();
    return frame;
  }
  bool WaitEnded(std::chrono::milliseconds timeout = 10s) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return ended_; });
  }
  size_t FramesSeen() {
    std::lock_guard<std::mutex> lock(mutex_);
    return frames_.size();
  }
  bool Write(const Bytes& frame) { return communicator_->SendData(frame.data(), frame.size()); }
  void Close() {
    if (!communicator_) return;
    communicator_->SetMessageCallback(nullptr);
    communicator_->SetDisconnectCallback(nullptr);
    communicator_.reset();
  }

 private:
  std::unique_ptr<Common::IOutOfProcCommunicator> communicator_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Bytes> frames_;
  bool ended_ = false;
};

// The pipe, owned by `ownerSid`; each Accept takes the next client on a
// fresh instance (the first one made with FILE_FLAG_FIRST_PIPE_INSTANCE).
class PipeHost {
 public:
  // `instances`: how many may exist at once (PIPE_UNLIMITED_INSTANCES).
  explicit PipeHost(const std::string& ownerSid, DWORD instances = PIPE_UNLIMITED_INSTANCES)
      : name_(FreshName()), instances_(instances) {
    const std::wstring sddl = L"O:" + Common::WidenBytes(ownerSid) + L"D:P(A;;GA;;;WD)";
    if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1,
                                                                &descriptor_, nullptr)) {
      ADD_FAILURE() << "descriptor: " << ::GetLastError();
    }
    next_ = MakeInstance(true);
  }
  ~PipeHost() { ::LocalFree(descriptor_); }

  std::string Name() const { return Common::NarrowBytes(name_); }

  std::unique_ptr<HostSide> Accept(std::chrono::milliseconds timeout = 10s) {
    ScopedHandle pipe = AcceptPipe(timeout);
    if (!pipe) return nullptr;
    return std::make_unique<HostSide>(pipe);
  }
  // makeNext false: no further instance is made (a pipe of one instance
  // stays busy while this connection lasts).
  std::unique_ptr<RawSide> AcceptRaw(std::chrono::milliseconds timeout = 10s,
                                     bool makeNext = true) {
    ScopedHandle pipe = AcceptPipe(timeout, makeNext);
    if (!pipe) return nullptr;
    return std::make_unique<RawSide>(std::move(pipe));
  }

 private:
  ScopedHandle AcceptPipe(std::chrono::milliseconds timeout, bool makeNext = true) {
    if (!next_) next_ = MakeInstance(false);
    if (!next_) return ScopedHandle();
    ScopedHandle event(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    OVERLAPPED overlapped{};
    overlapped.hEvent = event.Get();
    bool connected = ::ConnectNamedPipe(next_.Get(), &overlapped) != FALSE;
    DWORD error = ::GetLastError();
    // A client that opened the instance and closed it again before the
    // wait is a connection that has ended.
    if (!connected && (error == ERROR_PIPE_CONNECTED || error == ERROR_NO_DATA)) connected = true;
    if (!connected && error == ERROR_IO_PENDING) {
      if (::WaitForSingleObject(event.Get(), static_cast<DWORD>(timeout.count())) ==
          WAIT_OBJECT_0) {
        DWORD ignored = 0;
        connected = ::GetOverlappedResult(next_.Get(), &overlapped, &ignored, FALSE) != FALSE;
      } else {
        ::CancelIoEx(next_.Get(), &overlapped);
        DWORD ignored = 0;
        ::GetOverlappedResult(next_.Get(), &overlapped, &ignored, TRUE);
      }
    }
    if (!connected) return ScopedHandle();
    ScopedHandle pipe = std::move(next_);
    // The next instance exists before this one is handed on, as the host
    // does it, so the pipe's name never disappears between connections.
    if (makeNext) next_ = MakeInstance(false);
    return pipe;
  }

  ScopedHandle MakeInstance(bool first) {
    SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor_, FALSE};
    const DWORD openMode =
        PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | (first ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0);
    ScopedHandle pipe(::CreateNamedPipeW(
        name_.c_str(), openMode, PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_REJECT_REMOTE_CLIENTS,
        instances_, 64 * 1024, 64 * 1024, 0, &attributes));
    // A pipe of few instances has none to spare while they are all taken.
    const DWORD error = ::GetLastError();
    if (!pipe && !(error == ERROR_PIPE_BUSY && instances_ != PIPE_UNLIMITED_INSTANCES)) {
      ADD_FAILURE() << "CreateNamedPipeW: " << error;
    }
    return pipe;
  }

  std::wstring name_;
  DWORD instances_;
  PSECURITY_DESCRIPTOR descriptor_ = nullptr;
  ScopedHandle next_;
};

class ServicerPipeTest : public testing::Test {
 protected:
  void SetUp() override {
    DevKeyReader::SetDatabasePath(dir_.File("registry.db"));
    self_ = SelfSid();
    ASSERT_FALSE(self_.empty());
  }
  void TearDown() override { DevKeyReader::SetDatabasePath(""); }

  void Publish(const PipeHost& host) {
    ASSERT_EQ(DevKeyReader::SetOutOfProcNamedPipeName(Common::WidenBytes(host.Name())),
              DevKeyReader::kStatusDone);
  }

  Sdk::Options FastOptions(const std::string& hostAccount) {
    Sdk::Options options;
    options.hostAccount = hostAccount;
    options.initialBackoff = 10ms;
    options.maxBackoff = 50ms;
    return options;
  }

  // The host's side of the handshake and the registrations of `names`.
  static void Serve(HostSide& side, const std::vector<std::string>& names) {
    ASSERT_TRUE(side.Write(ToBytes(Cmf::MakeCmfVersion())));
    const auto version = side.Read();
    ASSERT_TRUE(version.has_value());
    EXPECT_EQ(*version, ToBytes(Cmf::MakeCmfVersion()));
    for (const std::string& name : names) {
      const auto frame = side.Read();
      ASSERT_TRUE(frame.has_value());
      ASSERT_EQ(Cmf::ReadType(frame->data(), frame->size()),
                Cmf::MessageType::EndpointRegistration);
      EXPECT_EQ(Cmf::ReadSource(frame->data(), frame->size()), name);
      ASSERT_TRUE(side.Write(ToBytes(
          Cmf::MakeRegistrationReply("dispatcher", name, Cmf::kRegistrationStatusRegistered))));
    }
  }

  static void Echo(const Sdk::Request& request, const Sdk::Responder& responder) {
    responder.Send({200, "Content-Type: text/plain\r\n", "echo:" + request.body});
  }

  LogCapture log_;
  TempDir dir_;
  std::string self_;
};

TEST_F(ServicerPipeTest, FindsThePublishedPipeRegistersAnswersAndComesBackAfterTheHostLeaves) {
  PipeHost host(self_);
  Publish(host);
  Sdk::Servicer servicer(FastOptions(self_));
  std::mutex eventsMutex;
  std::vector<Sdk::Event::Kind> events;
  servicer.SetEventCallback([&](const Sdk::Event& event) {
    std::lock_guard<std::mutex> lock(eventsMutex);
    events.push_back(event.kind);
  });
  ASSERT_TRUE(servicer.AddCapability("t/echo", &Echo));
  ASSERT_TRUE(servicer.Start());

  auto side = host.Accept();
  ASSERT_NE(side, nullptr);
  Serve(*side, {"t/echo"});
  ASSERT_TRUE(servicer.WaitRegistered(10s));
  ASSERT_TRUE(side->Write(ToBytes(Cmf::MakeHttpRequest(Cmf::MessageType::HttpRequest, "gateway-1",
                                                       "t/echo", 41, 3, "", "/t/echo", "ping"))));
  const auto answer = side->Read();
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(Cmf::ReadResponseRequestId(answer->data(), answer->size()), 41u);
  EXPECT_EQ(Cmf::ReadResponseStatus(answer->data(), answer->size()), 200);
  EXPECT_EQ(Cmf::ReadResponseBody(answer->data(), answer->size()), "echo:ping");

  // The host goes away: the servicer connects again and registers again.
  side.reset();
  auto again = host.Accept();
  ASSERT_NE(again, nullptr);
  Serve(*again, {"t/echo"});
  EXPECT_TRUE(servicer.WaitRegistered(10s));
  servicer.Stop();
  std::lock_guard<std::mutex> lock(eventsMutex);
  EXPECT_EQ(std::count(events.begin(), events.end(), Sdk::Event::Kind::kConnected), 2);
  EXPECT_GE(std::count(events.begin(), events.end(), Sdk::Event::Kind::kDisconnected), 1);
}

TEST_F(ServicerPipeTest, APipeOwnedByAnotherAccountIsSentNothing) {
  struct Case {
    std::string hostAccount;  // "self": the test's own SID
    std::string reason;
  };
  const Case cases[] = {
      // A configured host account that is not the pipe's owner.
      {"S-1-5-80-1-2-3-4-5", "is owned by SELF, not by the host account S-1-5-80-1-2-3-4-5"},
      // None configured: the owner must be a service account, which a
      // user's own account is not.
      {"", "is owned by SELF, not by a service account"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hostAccount);
    log_.Clear();
    PipeHost host(self_);
    Publish(host);
    Sdk::Servicer servicer(FastOptions(c.hostAccount));
    ASSERT_TRUE(servicer.AddCapability("t/echo", &Echo));
    ASSERT_TRUE(servicer.Start());
    auto side = host.Accept();
    ASSERT_NE(side, nullptr);
    // The servicer may have closed its end already.
    (void)side->Write(ToBytes(Cmf::MakeCmfVersion()));
    // Closed at once, without a byte sent.
    EXPECT_TRUE(side->WaitEnded());
    EXPECT_EQ(side->FramesSeen(), 0u);
    std::string reason = c.reason;
    reason.replace(reason.find("SELF"), 4, self_);
    const std::string line = "Refusing to talk to the host (the pipe " + host.Name() + " " +
                             reason + "); trying again, at most every 50 ms";
    EXPECT_TRUE(log_.WaitFor(google::GLOG_ERROR, kSource, line)) << line;
    EXPECT_FALSE(servicer.Connected());
    servicer.Stop();
  }
}

TEST_F(ServicerPipeTest, NamesThatAreNoLocalPipeAreRefusedWithoutAnOpen) {
  for (const std::string name :
       {"C:\\Windows\\win.ini", "\\\\server\\pipe\\x", "\\\\.\\pipe\\", "\\\\.\\pipe\\a\\..\\b"}) {
    SCOPED_TRACE(name);
    log_.Clear();
    Sdk::Options options = FastOptions(self_);
    options.socketPath = name;
    Sdk::Servicer servicer(options);
    ASSERT_TRUE(servicer.AddCapability("t/echo", &Echo));
    ASSERT_TRUE(servicer.Start());
    const std::string line = "Refusing to talk to the host (\"" + name +
                             "\" is no local pipe name (\\\\.\\pipe\\NAME)); trying again, at "
                             "most every 50 ms";
    EXPECT_TRUE(log_.WaitFor(google::GLOG_ERROR, kSource, line)) << line;
    servicer.Stop();
  }
}

TEST_F(ServicerPipeTest, NothingPublishedOrNobodyListeningIsWaitedFor) {
  Sdk::Servicer servicer(FastOptions(self_));
  ASSERT_TRUE(servicer.AddCapability("t/echo", &Echo));
  ASSERT_TRUE(servicer.Start());
  EXPECT_TRUE(log_.WaitFor(google::GLOG_WARNING, kSource,
                           "Cannot connect to the host (no servicer pipe is published in " +
                               DevKeyReader::DatabasePath() +
                               "); trying again, at most every 50 ms"));
  // A name published whose pipe is gone: tried again until one exists.
  const std::wstring gone = FreshName();
  ASSERT_EQ(DevKeyReader::SetOutOfProcNamedPipeName(gone), DevKeyReader::kStatusDone);
  EXPECT_TRUE(log_.WaitFor(google::GLOG_WARNING, kSource,
                           "Cannot connect to the host (" + Common::NarrowBytes(gone) +
                               ": no such pipe (is the host running?)); trying again, at most "
                               "every 50 ms"));
  PipeHost host(self_);
  Publish(host);
  auto side = host.Accept();
  ASSERT_NE(side, nullptr);
  Serve(*side, {"t/echo"});
  EXPECT_TRUE(servicer.WaitRegistered(10s));
  servicer.Stop();
}

TEST_F(ServicerPipeTest, HostileFramesEndOnlyTheConnectionAndTheServicerComesBack) {
  struct Case {
    const char* what;
    Bytes bytes;       // written raw after the handshake
    bool closeAfter;   // the host then closes (a frame cut short)
    std::string line;  // the servicer's ERROR line, if it writes one
  };
  Bytes truncated = ToBytes(
      Cmf::MakeHttpRequest(Cmf::MessageType::HttpRequest, "gw", "t/echo", 1, 1, "", "/", "body"));
  truncated.resize(truncated.size() - 2);  // the body length now reaches past the end
  const Case cases[] = {
      {"truncated", Framed(truncated), false,
       "Ending the connection to the host: malformed frame of type 2 from the host: buffer too "
       "small"},
      {"zero length", WithLength(0), false, ""},
      {"above the cap", WithLength(4096, Bytes(16, 0x41)), false, ""},
      {"cut mid-frame", WithLength(100, Bytes(10, 0x02)), true, ""},
  };
  PipeHost host(self_);
  Publish(host);
  Sdk::Options options = FastOptions(self_);
  options.maxFrameSize = 1024;
  Sdk::Servicer servicer(options);
  ASSERT_TRUE(servicer.AddCapability("t/echo", &Echo));
  ASSERT_TRUE(servicer.Start());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    log_.Clear();
    auto side = host.AcceptRaw();
    ASSERT_NE(side, nullptr);
    ASSERT_TRUE(side->Write(Framed(ToBytes(Cmf::MakeCmfVersion()))));
    ASSERT_TRUE(side->ReadFrame().has_value());
    const auto registration = side->ReadFrame();
    ASSERT_TRUE(registration.has_value());
    ASSERT_TRUE(side->Write(Framed(ToBytes(
        Cmf::MakeRegistrationReply("dispatcher", "t/echo", Cmf::kRegistrationStatusRegistered)))));
    ASSERT_TRUE(servicer.WaitRegistered(10s));
    ASSERT_TRUE(side->Write(c.bytes));
    if (c.closeAfter) {
      side->Close();
    } else {
      EXPECT_TRUE(side->WaitForEnd());
    }
    if (!c.line.empty()) {
      EXPECT_TRUE(log_.WaitFor(google::GLOG_ERROR, kSource, c.line));
    }
  }
  // The same servicer, not restarted, connects again and serves.
  auto side = host.Accept();
  ASSERT_NE(side, nullptr);
  Serve(*side, {"t/echo"});
  ASSERT_TRUE(servicer.WaitRegistered(10s));
  ASSERT_TRUE(side->Write(ToBytes(Cmf::MakeHttpRequest(Cmf::MessageType::HttpRequest, "gateway-1",
                                                       "t/echo", 9, 3, "", "/t/echo", "back"))));
  const auto answer = side->Read();
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(Cmf::ReadResponseBody(answer->data(), answer->size()), "echo:back");
  servicer.Stop();
}

TEST_F(ServicerPipeTest, WhileEveryInstanceIsTakenTheServicerWaitsForOne) {
  // One instance, taken by another client: WaitNamedPipeW holds the
  // servicer until the host lets that client go.
  PipeHost host(self_, 1);
  Publish(host);
  ScopedHandle other;
  std::thread taker([&] {
    for (int i = 0; i < 200 && !other; ++i) {
      other.Reset(::CreateFileW(Common::WidenBytes(host.Name()).c_str(),
                                GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0,
                                nullptr));
      if (!other) std::this_thread::sleep_for(10ms);
    }
  });
  auto first = host.AcceptRaw(10s, /*makeNext=*/false);
  taker.join();
  ASSERT_NE(first, nullptr);
  ASSERT_TRUE(other);
  Sdk::Options options = FastOptions(self_);
  options.handshakeTimeout = 10s;
  Sdk::Servicer servicer(options);
  ASSERT_TRUE(servicer.AddCapability("t/echo", &Echo));
  ASSERT_TRUE(servicer.Start());
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(servicer.Connected());
  // The instance is free again: the waiting servicer takes it.
  first->Close();
  other.Reset();
  auto side = host.Accept();
  ASSERT_NE(side, nullptr);
  Serve(*side, {"t/echo"});
  EXPECT_TRUE(servicer.WaitRegistered(10s));
  servicer.Stop();
}

}  // namespace
}  // namespace ostrel_test
