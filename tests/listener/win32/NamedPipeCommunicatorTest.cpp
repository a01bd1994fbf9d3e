// The named-pipe communicator over real pipes: one end a communicator, the
// other a raw peer doing blocking I/O (or a second communicator).
#include <ostrel/NamedPipeCommunicator.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/listener/win32/PipePair.h"
#include "tests/support/LogCapture.h"

namespace Common = Corvane::Ostrel::Common;
using Common::IOutOfProcCommCallback;
using Common::IOutOfProcCommunicator;
using namespace ostrel_test;

namespace {

constexpr char kSource[] = "common\\SocketCommunicator";
constexpr auto kWait = std::chrono::seconds(10);

class Recorder : public IOutOfProcCommCallback {
 public:
  std::function<void(const Bytes&)> hook;

  void onMessageReceived(IOutOfProcCommunicator*, const void* data, size_t size) override {
    const auto* bytes = static_cast<const uint8_t*>(data);
    Bytes frame(bytes, bytes + size);
    {
      std::lock_guard<std::mutex> guard(mutex_);
      frames_.push_back(frame);
    }
    changed_.notify_all();
    if (hook) hook(frame);
  }
  void onPipeDisconnected(IOutOfProcCommunicator*) override {
    {
      std::lock_guard<std::mutex> guard(mutex_);
      ++disconnects_;
    }
    changed_.notify_all();
  }
  bool WaitFrames(size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, kWait, [&] { return frames_.size() >= count; });
  }
  bool WaitDisconnect() {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, kWait, [&] { return disconnects_ > 0; });
  }
  std::vector<Bytes> Frames() {
    std::lock_guard<std::mutex> guard(mutex_);
    return frames_;
  }
  int Disconnects() {
    std::lock_guard<std::mutex> guard(mutex_);
    return disconnects_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Bytes> frames_;
  int disconnects_ = 0;
};

// The communicator is declared last so that it is destroyed first.
struct Connection {
  ScopedHandle peer;  // the client end, blocking I/O
  std::unique_ptr<IOutOfProcCommunicator> communicator;
};

Connection Connect(const Common::SocketCommunicatorSettings& settings = {}) {
  PipePair pair = MakePipePair(false);
  Connection c;
  c.peer = std::move(pair.client);
  c.communicator = Common::MakeNamedPipeCommunicator(pair.server, settings);
  EXPECT_FALSE(pair.server.IsValid());  // taken out of the holder
  return c;
}

void Attach(IOutOfProcCommunicator& communicator, IOutOfProcCommCallback* callback) {
  communicator.SetMessageCallback(callback);
  communicator.SetDisconnectCallback(callback);
}

// Sends `outbound` from another thread and reads it back on the peer:
// each frame whole, in order, every send reported done.
void ExpectSentWholeAndInOrder(Connection& c, const std::vector<Bytes>& outbound) {
  auto sent = std::async(std::launch::async, [&] {
    bool all = true;
    for (const Bytes& frame : outbound)
      all = c.communicator->SendData(frame.data(), frame.size()) && all;
    return all;
  });
  for (const Bytes& frame : outbound) {
    Bytes got;
    ASSERT_TRUE(ReadFrameFrom(c.peer.Get(), &got));
    EXPECT_EQ(got, frame);
  }
  EXPECT_TRUE(sent.get());
}

// The raw peer sees the end of the pipe: its read fails.
bool PeerSeesEnd(HANDLE peer) {
  auto end = std::async(std::launch::async, [peer] {
    Bytes rest;
    for (;;) {
      if (!ReadExactly(peer, 1, &rest)) return true;
    }
  });
  return end.wait_for(kWait) == std::future_status::ready && end.get();
}

TEST(NamedPipeCommunicator, CarriesFramesWholeAndInOrderBothWays) {
  Recorder recorder;
  Connection c = Connect();
  Attach(*c.communicator, &recorder);

  // Two frames in one write, one in single bytes, one larger than the pipe's
  // buffer.
  Bytes joined = Framed(Pattern(1, 1));
  const Bytes second = Framed(Pattern(300, 2));
  joined.insert(joined.end(), second.begin(), second.end());
  ASSERT_TRUE(WriteAllTo(c.peer.Get(), joined));
  for (uint8_t byte : Framed(Pattern(7, 3))) {
    ASSERT_TRUE(WriteAllTo(c.peer.Get(), Bytes{byte}));
  }
  ASSERT_TRUE(WriteAllTo(c.peer.Get(), Framed(Pattern(300000, 4))));
  ASSERT_TRUE(recorder.WaitFrames(4));
  EXPECT_EQ(recorder.Frames(), (std::vector<Bytes>{Pattern(1, 1), Pattern(300, 2), Pattern(7, 3),
                                                   Pattern(300000, 4)}));

  // Both sizes of send: prefix joined to the frame, and apart.
  const std::vector<Bytes> outbound = {Pattern(5, 5), Pattern(1 << 20, 6), Pattern(70000, 7)};
  ExpectSentWholeAndInOrder(c, outbound);
  EXPECT_EQ(recorder.Disconnects(), 0);
}

// The read buffer grows with frames above 64 KiB, stays while they follow
// each other and shrinks at a smaller one; the joined send copy likewise.
// Sizes that go up, down and across those points, several frames to one
// read, each frame of its own pattern: a frame that showed a byte of an
// earlier one, or lost one, would differ.
TEST(NamedPipeCommunicator, BuffersThatFollowTheFrameSizesNeverShowAnEarlierFrame) {
  Recorder recorder;
  Connection c = Connect();
  Attach(*c.communicator, &recorder);

  const std::vector<size_t> sizes = {300000, 200000,  70000, 10,     65600, 65600,
                                     5,      1 << 20, 66000, 131072, 64,    100000};
  std::vector<Bytes> inbound;
  Bytes stream;
  for (size_t i = 0; i < sizes.size(); ++i) {
    inbound.push_back(Pattern(sizes[i], static_cast<uint8_t>(i + 1)));
    const Bytes framed = Framed(inbound.back());
    stream.insert(stream.end(), framed.begin(), framed.end());
  }
  // All in one write, then again in pieces that cut frames and prefixes.
  ASSERT_TRUE(WriteAllTo(c.peer.Get(), stream));
  for (size_t at = 0; at < stream.size(); at += 50001) {
    const size_t end = std::min(stream.size(), at + 50001);
    ASSERT_TRUE(WriteAllTo(c.peer.Get(), Bytes(stream.begin() + at, stream.begin() + end)));
  }
  ASSERT_TRUE(recorder.WaitFrames(2 * sizes.size()));
  std::vector<Bytes> twice = inbound;
  twice.insert(twice.end(), inbound.begin(), inbound.end());
  EXPECT_EQ(recorder.Frames(), twice);

  std::vector<Bytes> outbound;
  for (size_t i = 0; i < sizes.size(); ++i)
    outbound.push_back(Pattern(sizes[i], static_cast<uint8_t>(100 + i)));
  ExpectSentWholeAndInOrder(c, outbound);
}

TEST(NamedPipeCommunicator, ConcurrentSendersNeverInterleave) {
  Connection c = Connect();
  constexpr int kThreads = 4;
  constexpr int kEach = 30;
  std::vector<std::thread> senders;
  for (int t = 0; t < kThreads; ++t) {
    senders.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        const Bytes frame(20000 + t * 30000, static_cast<uint8_t>(t));
        EXPECT_TRUE(c.communicator->SendData(frame.data(), frame.size()));
      }
    });
  }
  std::vector<int> counts(kThreads, 0);
  for (int i = 0; i < kThreads * kEach; ++i) {
    Bytes got;
    ASSERT_TRUE(ReadFrameFrom(c.peer.Get(), &got));
    const int t = (static_cast<int>(got.size()) - 20000) / 30000;
    ASSERT_GE(t, 0);
    ASSERT_LT(t, kThreads);
    EXPECT_EQ(got, Bytes(got.size(), static_cast<uint8_t>(t)));
    ++counts[t];
  }
  for (std::thread& sender : senders) sender.join();
  EXPECT_EQ(counts, std::vector<int>(kThreads, kEach));
}

TEST(NamedPipeCommunicator, FramesSentBeforeTheAttachWaitForIt) {
  Recorder recorder;
  Connection c = Connect();
  ASSERT_TRUE(WriteAllTo(c.peer.Get(), Framed(Pattern(10, 9))));
  Attach(*c.communicator, &recorder);
  ASSERT_TRUE(recorder.WaitFrames(1));
  EXPECT_EQ(recorder.Frames(), std::vector<Bytes>{Pattern(10, 9)});
}

TEST(NamedPipeCommunicator, RefusedOrCutStreamsEndTheConnectionOnce) {
  struct Case {
    const char* name;
    Bytes bytes;
    bool peerCloses;
    google::LogSeverity severity;
    std::string line;
  };
  Bytes cut = LengthPrefix(100);
  cut.insert(cut.end(), 10, 0x42);
  const Case cases[] = {
      {"zero length", LengthPrefix(0), false, google::GLOG_ERROR,
       "Refused a frame: stream frame length is zero; closing the connection"},
      {"over the cap", LengthPrefix(1025), false, google::GLOG_ERROR,
       "Refused a frame: stream frame length exceeds the cap; closing the connection"},
      {"closed mid-frame", cut, true, google::GLOG_ERROR,
       "Connection closed in the middle of a frame (10 of 100 bytes)"},
      {"closed mid-length", Bytes{1, 0}, true, google::GLOG_ERROR,
       "Connection closed in the middle of a frame length"},
      {"clean close", Bytes{}, true, google::GLOG_INFO, "Connection closed by the peer"},
  };
  for (const Case& item : cases) {
    SCOPED_TRACE(item.name);
    LogCapture log;
    Recorder recorder;
    Common::SocketCommunicatorSettings settings;
    settings.maxFrameSize = 1024;
    Connection c = Connect(settings);
    Attach(*c.communicator, &recorder);
    // A good frame first: the refusal ends a connection that worked.
    ASSERT_TRUE(WriteAllTo(c.peer.Get(), Framed(Pattern(3, 1))));
    if (!item.bytes.empty()) {
      ASSERT_TRUE(WriteAllTo(c.peer.Get(), item.bytes));
    }
    if (item.peerCloses) c.peer.Reset();
    ASSERT_TRUE(recorder.WaitDisconnect());
    EXPECT_EQ(recorder.Frames(), std::vector<Bytes>{Pattern(3, 1)});
    EXPECT_TRUE(log.Contains(item.severity, kSource, item.line)) << item.line;
    if (!item.peerCloses) {
      EXPECT_TRUE(PeerSeesEnd(c.peer.Get()));
    }
    // Nothing is sent on an ended connection.
    const Bytes late = Pattern(4, 2);
    EXPECT_FALSE(c.communicator->SendData(late.data(), late.size()));
    c.communicator.reset();
    EXPECT_EQ(recorder.Disconnects(), 1);
  }
}

TEST(NamedPipeCommunicator, AFrameLeftIncompleteEndsTheConnectionAtItsTimeLimit) {
  LogCapture log;
  Recorder recorder;
  Common::SocketCommunicatorSettings settings;
  settings.frameTimeout = std::chrono::milliseconds(300);
  Connection c = Connect(settings);
  Attach(*c.communicator, &recorder);
  Bytes partial = LengthPrefix(50);
  partial.insert(partial.end(), 20, 0x11);
  ASSERT_TRUE(WriteAllTo(c.peer.Get(), partial));
  ASSERT_TRUE(recorder.WaitDisconnect());
  EXPECT_TRUE(log.Contains(google::GLOG_ERROR, kSource,
                           "Frame of 50 bytes incomplete after 300 ms; closing the connection"));
  EXPECT_TRUE(PeerSeesEnd(c.peer.Get()));
  EXPECT_TRUE(recorder.Frames().empty());
}

TEST(NamedPipeCommunicator, ASendThePeerDoesNotTakeInTimeEndsTheConnection) {
  LogCapture log;
  Recorder recorder;
  Common::SocketCommunicatorSettings settings;
  settings.sendTimeout = std::chrono::milliseconds(300);
  Connection c = Connect(settings);
  Attach(*c.communicator, &recorder);
  // The peer reads nothing: a frame far above the pipe's buffer cannot go.
  const Bytes big = Pattern(4 << 20, 3);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(c.communicator->SendData(big.data(), big.size()));
  EXPECT_LT(std::chrono::steady_clock::now() - start, kWait);
  EXPECT_TRUE(log.Contains(google::GLOG_ERROR, kSource,
                           "Send of 4194304 bytes did not complete within 300 ms; closing the "
                           "connection"));
  ASSERT_TRUE(recorder.WaitDisconnect());
  EXPECT_FALSE(c.communicator->SendData(big.data(), 10));
}

TEST(NamedPipeCommunicator, RefusesToSendWhatNoPeerMayReceive) {
  LogCapture log;
  Recorder recorder;
  Common::SocketCommunicatorSettings settings;
  settings.maxFrameSize = 1024;
  Connection c = Connect(settings);
  Attach(*c.communicator, &recorder);
  const Bytes over(1025, 1);
  EXPECT_FALSE(c.communicator->SendData(over.data(), over.size()));
  EXPECT_FALSE(c.communicator->SendData(over.data(), 0));
  EXPECT_FALSE(c.communicator->TrySendData(over.data(), 5));
  EXPECT_TRUE(log.Contains(google::GLOG_ERROR, kSource,
                           "Refusing to send a message of 1025 bytes: stream frame length "
                           "exceeds the cap"));
  // The connection goes on.
  const Bytes fine = Pattern(8, 4);
  ASSERT_TRUE(c.communicator->SendData(fine.data(), fine.size()));
  Bytes got;
  ASSERT_TRUE(ReadFrameFrom(c.peer.Get(), &got));
  EXPECT_EQ(got, fine);
  EXPECT_EQ(recorder.Disconnects(), 0);
}

// Two communicators, one on each end (the servicer's client end is
// overlapped too); one destroyed from inside its own callback.
TEST(NamedPipeCommunicator, BothEndsAndADestructionFromInsideACallback) {
  PipePair pair = MakePipePair(true);
  Recorder serverSide;
  Recorder clientSide;
  auto server = Common::MakeNamedPipeCommunicator(pair.server);
  auto client = Common::MakeNamedPipeCommunicator(pair.client);
  std::promise<void> destroyed;
  clientSide.hook = [&](const Bytes&) {
    client.reset();
    destroyed.set_value();
  };
  Attach(*server, &serverSide);
  Attach(*client, &clientSide);

  const Bytes ping = Pattern(12, 1);
  ASSERT_TRUE(client->SendData(ping.data(), ping.size()));
  ASSERT_TRUE(serverSide.WaitFrames(1));
  EXPECT_EQ(serverSide.Frames(), std::vector<Bytes>{ping});
  ASSERT_TRUE(server->SendData(ping.data(), ping.size()));
  ASSERT_EQ(destroyed.get_future().wait_for(kWait), std::future_status::ready);
  // The client end closed with its communicator: the server sees the end.
  ASSERT_TRUE(serverSide.WaitDisconnect());
  EXPECT_EQ(clientSide.Disconnects(), 0);
}

TEST(NamedPipeCommunicator, AnEmptyHolderIsRefused) {
  ScopedHandle none;
  EXPECT_THROW(Common::MakeNamedPipeCommunicator(none), std::invalid_argument);
}

}  // namespace
