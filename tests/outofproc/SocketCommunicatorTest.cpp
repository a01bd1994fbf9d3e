// The stream-socket communicator over real socketpairs.
#include <ostrel/SocketCommunicator.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <iterator>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/outofproc/PeerSocket.h"
#include "tests/support/LogCapture.h"

namespace Common = Corvane::Ostrel::Common;
using Common::IOutOfProcCommCallback;
using Common::IOutOfProcCommunicator;
using ostrel_test::Bytes;
using ostrel_test::PeerSocket;

namespace {

// The source name the log checks filter on. The escaped pair is a single backslash in the string,
// so it must match the logged source exactly.
constexpr char kSource[] = "common\\SocketCommunicator";
// Bounds each wait on the reader thread, so a frame or disconnect that never comes fails the test
// instead of hanging it.
constexpr auto kWait = std::chrono::seconds(10);

// Collects what the communicator reports on its reader thread and lets the test thread wait for
// it. The mutex guards the frames and the disconnect count. A Recorder must outlive its
// attachment, since the communicator is handed a plain pointer to it.
class Recorder : public IOutOfProcCommCallback {
 public:
  // Runs on the reader thread for each frame, after it was recorded.
  std::function<void(const Bytes&)> hook;

  void onMessageReceived(IOutOfProcCommunicator*, const void* data, size_t size) override {
    const auto* bytes = static_cast<const uint8_t*>(data);
    Bytes frame(bytes, bytes + size);
    {
      // The lock ends before the hook runs, so a hook that blocks or destroys the communicator
      // does not keep the test thread out of Frames() or the waits.
      std::lock_guard<std::mutex> guard(mutex_);
      frames_.push_back(frame);
    }
    // Waiters wake before the hook runs, so WaitFrames(n) shows that frame n was recorded, not
    // that its hook has finished.
    changed_.notify_all();
    if (hook) hook(frame);
  }
  void onPipeDisconnected(IOutOfProcCommunicator*) override {
    {
      std::lock_guard<std::mutex> guard(mutex_);
      // A count rather than a flag, so that a test can tell one report from two.
      ++disconnects_;
    }
    changed_.notify_all();
  }

  bool WaitFrames(size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    // The predicate is checked before the first sleep, so frames recorded before this call count
    // as well. False means the count was not reached within kWait.
    return changed_.wait_for(lock, kWait, [&] { return frames_.size() >= count; });
  }
  bool WaitDisconnect() {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, kWait, [&] { return disconnects_ > 0; });
  }
  std::vector<Bytes> Frames() {
    std::lock_guard<std::mutex> guard(mutex_);
    // Returns a copy made under the lock, so the caller can compare it while the reader thread
    // goes on adding frames.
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

// The communicator is declared last so that it is destroyed first: the peer
// closing while it still runs would report the end to a callback that is gone
// already. For the same reason each test declares its callbacks before the
// Connection: the communicator's reader thread may still be inside a callback
// (after the frame was recorded) when the test's last check passes.
struct Connection {
  PeerSocket peer;
  std::unique_ptr<IOutOfProcCommunicator> communicator;
};

// Makes a connected pair and gives one end to the communicator, the other to the peer. Default
// settings apply unless the test passes its own.
Connection Connect(const Common::SocketCommunicatorSettings& settings = {}) {
  auto [mine, theirs] = ostrel_test::StreamPair();
  return Connection{PeerSocket(std::move(theirs)),
                    Common::MakeSocketCommunicator(std::move(mine), settings)};
}

// Registers the same object for messages and for disconnects. A null callback detaches both, which
// is how the detach test uses it.
void Attach(IOutOfProcCommunicator& communicator, IOutOfProcCommCallback* callback) {
  communicator.SetMessageCallback(callback);
  communicator.SetDisconnectCallback(callback);
}

// Byte i is seed + 7 * i modulo 256, so Pattern(3, 1) is 1, 8, 15. Neighbouring bytes differ and
// the seed sets the first byte, so swapped frames and most lost or shifted pieces show up in a
// comparison.
Bytes Pattern(size_t size, uint8_t seed) {
  Bytes bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(seed + i * 7);
  return bytes;
}

// The frame length as four bytes, lowest first: 100 gives 64 00 00 00 in hex and 1025 gives 01 04
// 00 00. Tests write it by hand to announce a length that the bytes after it do not honour.
Bytes LengthPrefix(uint32_t n) {
  return Bytes{static_cast<uint8_t>(n), static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n >> 16),
               static_cast<uint8_t>(n >> 24)};
}

TEST(SocketCommunicator, CarriesFramesWholeAndInOrderBothWays) {
  Recorder recorder;
  Connection c = Connect();
  Attach(*c.communicator, &recorder);

  // Large frames cross the socket buffer in several pieces each way.
  const std::vector<Bytes> inbound = {Pattern(1, 1), Pattern(1 << 20, 2), Pattern(300, 3)};
  for (const Bytes& frame : inbound) ASSERT_TRUE(c.peer.WriteFrame(frame));
  ASSERT_TRUE(recorder.WaitFrames(inbound.size()));
  EXPECT_EQ(recorder.Frames(), inbound);

  const std::vector<Bytes> outbound = {Pattern(2 << 20, 4), Pattern(5, 5)};
  auto sent = std::async(std::launch::async, [&] {
    bool all = true;
    for (const Bytes& frame : outbound)
      all = c.communicator->SendData(frame.data(), frame.size()) && all;
    return all;
  });
  for (const Bytes& frame : outbound) {
    auto got = c.peer.ReadFrame();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, frame);
  }
  EXPECT_TRUE(sent.get());
  EXPECT_EQ(recorder.Disconnects(), 0);
}

TEST(SocketCommunicator, ConcurrentSendersNeverInterleave) {
  Connection c = Connect();
  constexpr int kThreads = 4;
  constexpr int kEach = 40;
  std::vector<std::thread> senders;
  senders.reserve(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    senders.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        const Bytes frame(20000 + t, static_cast<uint8_t>(t));
        EXPECT_TRUE(c.communicator->SendData(frame.data(), frame.size()));
      }
    });
  }
  std::vector<int> counts(kThreads, 0);
  for (int i = 0; i < kThreads * kEach; ++i) {
    auto got = c.peer.ReadFrame();
    ASSERT_TRUE(got.has_value());
    const int t = static_cast<int>(got->size()) - 20000;
    ASSERT_GE(t, 0);
    ASSERT_LT(t, kThreads);
    EXPECT_EQ(*got, Bytes(got->size(), static_cast<uint8_t>(t)));
    ++counts[t];
  }
  for (std::thread& sender : senders) sender.join();
  EXPECT_EQ(counts, std::vector<int>(kThreads, kEach));
}

TEST(SocketCommunicator, FramesSentBeforeTheAttachWaitForIt) {
  Recorder recorder;
  Connection c = Connect();
  ASSERT_TRUE(c.peer.WriteFrame(Pattern(10, 9)));
  Attach(*c.communicator, &recorder);
  ASSERT_TRUE(recorder.WaitFrames(1));
  EXPECT_EQ(recorder.Frames(), std::vector<Bytes>{Pattern(10, 9)});
}

TEST(SocketCommunicator, RefusedOrCutStreamsEndTheConnectionOnce) {
  struct Case {
    const char* name;
    Bytes bytes;
    bool peerCloses;
    google::LogSeverity severity;
    std::string line;
    // The peer leaves a frame of ours unread when it closes, so that the
    // communicator's read sees the connection reset rather than its end.
    bool unread = false;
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
      {"reset between frames", Bytes{}, true, google::GLOG_INFO,
       "Connection closed by the peer (Connection reset by peer)", true},
      {"reset mid-frame", cut, true, google::GLOG_ERROR,
       "Connection closed in the middle of a frame (10 of 100 bytes) (Connection reset by peer)",
       true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    ostrel_test::LogCapture log;
    Common::SocketCommunicatorSettings settings;
    settings.maxFrameSize = 1024;
    Recorder recorder;
    Connection c = Connect(settings);
    Attach(*c.communicator, &recorder);
    // A good frame first: the refusal must not cost what came before it.
    ASSERT_TRUE(c.peer.WriteFrame(Pattern(3, 1)));
    ASSERT_TRUE(c.peer.WriteRaw(k.bytes));
    if (k.unread) {
      ASSERT_TRUE(c.communicator->SendData("unread", 6));
    }
    if (k.peerCloses) c.peer.Close();
    ASSERT_TRUE(recorder.WaitDisconnect());
    EXPECT_EQ(recorder.Frames(), std::vector<Bytes>{Pattern(3, 1)});
    EXPECT_TRUE(log.Contains(k.severity, kSource, k.line));
    if (k.severity == google::GLOG_INFO) {
      EXPECT_TRUE(log.Texts(kSource, google::GLOG_ERROR).empty());
    }
    if (!k.peerCloses) {
      EXPECT_TRUE(c.peer.WaitForEnd());
    }
    EXPECT_FALSE(c.communicator->SendData("x", 1));
    c.communicator.reset();
    EXPECT_EQ(recorder.Disconnects(), 1);
  }
}

TEST(SocketCommunicator, AnExceptionFromTheCallbackEndsOnlyThatMessage) {
  ostrel_test::LogCapture log;
  Recorder recorder;
  Connection c = Connect();
  recorder.hook = [](const Bytes& frame) {
    if (frame[0] == 1) throw "buffer too small";
    if (frame[0] == 2) throw std::runtime_error("bad frame");
  };
  Attach(*c.communicator, &recorder);
  for (uint8_t type : {1, 2, 3}) ASSERT_TRUE(c.peer.WriteFrame(Bytes{type, 0, 0}));
  ASSERT_TRUE(recorder.WaitFrames(3));
  EXPECT_EQ(log.Texts(kSource, google::GLOG_ERROR),
            (std::vector<std::string>{"Handling a message of 3 bytes failed: buffer too small",
                                      "Handling a message of 3 bytes failed: bad frame"}));
  EXPECT_EQ(recorder.Disconnects(), 0);
}

TEST(SocketCommunicator, SendToAPeerThatStoppedReadingFailsAfterTheBound) {
  ostrel_test::LogCapture log;
  Common::SocketCommunicatorSettings settings;
  settings.sendTimeout = std::chrono::milliseconds(200);
  Recorder recorder;
  Connection c = Connect(settings);
  Attach(*c.communicator, &recorder);
  const Bytes big = Pattern(4 << 20, 1);  // far more than the socket buffers hold
  EXPECT_FALSE(c.communicator->SendData(big.data(), big.size()));
  EXPECT_TRUE(log.Contains(google::GLOG_ERROR, kSource,
                           "Send of 4194304 bytes did not complete within 200 ms; closing the "
                           "connection"));
  ASSERT_TRUE(recorder.WaitDisconnect());
  EXPECT_FALSE(c.communicator->SendData("x", 1));
  EXPECT_TRUE(c.peer.WaitForEnd());
}

// The peer reads nothing until TrySendData refuses a frame: every frame it
// took arrives whole and in order, the refused one left no byte behind (the
// marker sent next is the very next frame), the connection lives on, and
// once the peer has read, the next try goes through again.
TEST(SocketCommunicator, TrySendWritesWholeFramesOrNothingAndAFullSocketRefuses) {
  for (const size_t size : {size_t{64}, size_t{4096}, size_t{64} << 10}) {
    SCOPED_TRACE(size);
    Recorder recorder;
    Connection c = Connect();
    Attach(*c.communicator, &recorder);
    std::vector<Bytes> taken;
    for (uint8_t seed = 0;; ++seed) {
      ASSERT_LT(taken.size(), size_t{100000}) << "the socket never filled";
      const Bytes frame = Pattern(size, seed);
      if (!c.communicator->TrySendData(frame.data(), frame.size())) break;
      taken.push_back(frame);
    }
    ASSERT_FALSE(taken.empty());
    const Bytes marker = Pattern(3, 99);
    auto sent = std::async(std::launch::async,
                           [&] { return c.communicator->SendData(marker.data(), marker.size()); });
    for (const Bytes& frame : taken) {
      auto got = c.peer.ReadFrame();
      ASSERT_TRUE(got.has_value());
      ASSERT_EQ(*got, frame);
    }
    auto got = c.peer.ReadFrame();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, marker);
    EXPECT_TRUE(sent.get());

    const Bytes after = Pattern(size, 7);
    EXPECT_TRUE(c.communicator->TrySendData(after.data(), after.size()));
    got = c.peer.ReadFrame();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, after);
    EXPECT_EQ(recorder.Disconnects(), 0);
  }
}

// The reader keeps its buffers from frame to frame: frames of mixed sizes,
// each of its own pattern, written in one stream so that several arrive in
// one read and frames straddle reads, come out exactly as sent; a short
// frame after a long one carries nothing of it.
TEST(SocketCommunicator, ReusedBuffersCarryNothingOfAnEarlierFrame) {
  Recorder recorder;
  Connection c = Connect();
  Attach(*c.communicator, &recorder);
  const size_t sizes[] = {65600, 1, 300, 1 << 20, 5, 65600, 16, 200000, 3, 1 << 20, 70000, 2};
  std::vector<Bytes> frames;
  Bytes stream;
  for (size_t i = 0; i < std::size(sizes); ++i) {
    frames.push_back(Pattern(sizes[i], static_cast<uint8_t>(i * 31 + 1)));
    const Bytes prefix = LengthPrefix(static_cast<uint32_t>(sizes[i]));
    stream.insert(stream.end(), prefix.begin(), prefix.end());
    stream.insert(stream.end(), frames.back().begin(), frames.back().end());
  }
  auto written = std::async(std::launch::async, [&] { return c.peer.WriteRaw(stream); });
  ASSERT_TRUE(recorder.WaitFrames(frames.size()));
  EXPECT_TRUE(written.get());
  const std::vector<Bytes> got = recorder.Frames();
  ASSERT_EQ(got.size(), frames.size());
  for (size_t i = 0; i < frames.size(); ++i) EXPECT_TRUE(got[i] == frames[i]) << "frame " << i;
}

// A batch goes whole and in order, or (TrySendBatch, no room) not at all;
// SendBatch carries what TrySendBatch could not, and a batch with a message
// SendData refuses sends the others and reports the failure.
TEST(SocketCommunicator, BatchesGoWholeAndInOrder) {
  using Message = IOutOfProcCommunicator::Message;
  Recorder recorder;
  Connection c = Connect();
  Attach(*c.communicator, &recorder);
  const std::vector<Bytes> frames = {Pattern(64, 1), Pattern(65600, 2), Pattern(1, 3),
                                     Pattern(4096, 4)};
  std::vector<Message> batch;
  for (const Bytes& frame : frames) batch.push_back({frame.data(), frame.size()});
  ASSERT_TRUE(c.communicator->TrySendBatch(batch.data(), batch.size()));
  for (const Bytes& frame : frames) {
    auto got = c.peer.ReadFrame();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, frame);
  }

  // Filled up: TrySendBatch refuses without sending a part of a batch.
  std::vector<Bytes> taken;
  for (uint8_t seed = 10;; ++seed) {
    ASSERT_LT(taken.size(), size_t{100000}) << "the socket never filled";
    const Bytes frame = Pattern(8192, seed);
    if (!c.communicator->TrySendData(frame.data(), frame.size())) break;
    taken.push_back(frame);
  }
  EXPECT_FALSE(c.communicator->TrySendBatch(batch.data(), batch.size()));
  auto sent = std::async(std::launch::async,
                         [&] { return c.communicator->SendBatch(batch.data(), batch.size()); });
  for (const Bytes& frame : taken) {
    auto got = c.peer.ReadFrame();
    ASSERT_TRUE(got.has_value());
    ASSERT_EQ(*got, frame);
  }
  for (const Bytes& frame : frames) {
    auto got = c.peer.ReadFrame();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, frame);
  }
  EXPECT_TRUE(sent.get());

  const Bytes empty;
  const Message withEmpty[] = {{frames[0].data(), frames[0].size()}, {empty.data(), 0}};
  EXPECT_FALSE(c.communicator->TrySendBatch(withEmpty, 2));
  EXPECT_FALSE(c.communicator->SendBatch(withEmpty, 2));
  auto got = c.peer.ReadFrame();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, frames[0]);
  EXPECT_EQ(recorder.Disconnects(), 0);
}

// What TrySendData cannot send at once it refuses without ending anything;
// SendData still carries what is sendable. Nothing is sent on an ended
// connection and nothing raises SIGPIPE.
TEST(SocketCommunicator, TrySendRefusesWhatCannotGoAtOnceAndSendDataStillCarriesIt) {
  Common::SocketCommunicatorSettings settings;
  // Twice the size of beyondBuffer, so that frame is refused for lack of room and not for its
  // length, while beyondCap is one byte over.
  settings.maxFrameSize = 8 << 20;
  Connection c = Connect(settings);
  const Bytes beyondBuffer = Pattern(4 << 20, 1);  // more than the socket buffer holds
  const Bytes beyondCap = Pattern((8 << 20) + 1, 2);
  struct Case {
    const char* what;
    const void* data;
    size_t size;
  };
  // Each entry breaks one condition only: the empty one has a valid pointer, the null one a size
  // that would be fine.
  const Case refused[] = {{"empty", beyondBuffer.data(), 0},
                          {"null", nullptr, 10},
                          {"over the frame cap", beyondCap.data(), beyondCap.size()},
                          {"more than the buffer", beyondBuffer.data(), beyondBuffer.size()}};
  for (const Case& item : refused) {
    SCOPED_TRACE(item.what);
    EXPECT_FALSE(c.communicator->TrySendData(item.data, item.size));
  }
  // Nothing of the refused frames reached the peer: the first frame it sees
  // is the one SendData sends now.
  auto sent = std::async(std::launch::async, [&] {
    // Runs beside the ReadFrame below, since 4 MiB can go through only while the peer reads.
    return c.communicator->SendData(beyondBuffer.data(), beyondBuffer.size());
  });
  auto got = c.peer.ReadFrame();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, beyondBuffer);
  EXPECT_TRUE(sent.get());

  c.peer.Close();
  const Bytes small = Pattern(16, 3);
  // Writing to a closed peer would raise SIGPIPE and end this process.
  EXPECT_FALSE(c.communicator->TrySendData(small.data(), small.size()));
  EXPECT_FALSE(c.communicator->SendData(small.data(), small.size()));
  EXPECT_FALSE(c.communicator->TrySendData(small.data(), small.size()));
}

TEST(SocketCommunicator, RefusesEmptyOrOversizedSendsAndNeverRaisesSigpipe) {
  ostrel_test::LogCapture log;
  Common::SocketCommunicatorSettings settings;
  settings.maxFrameSize = 16;
  Connection c = Connect(settings);
  // One byte over the cap of 16. The last send of this test uses just 16 of these bytes, so it
  // fails because of the closed peer and not because of its size.
  const Bytes tooBig(17, 1);
  EXPECT_FALSE(c.communicator->SendData(tooBig.data(), 0));
  EXPECT_FALSE(c.communicator->SendData(tooBig.data(), tooBig.size()));
  EXPECT_TRUE(log.Contains(google::GLOG_ERROR, kSource,
                           "Refusing to send a message of 17 bytes: stream frame length exceeds "
                           "the cap"));
  c.peer.Close();
  // Writing to a closed peer would raise SIGPIPE and end this process.
  EXPECT_FALSE(c.communicator->SendData(tooBig.data(), 16));
}

TEST(SocketCommunicator, DetachWaitsForTheRunningCallbackAndStopsDeliveries) {
  Recorder first;
  Recorder second;
  Connection c = Connect();
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  first.hook = [&](const Bytes&) {
    entered.set_value();
    released.wait();
  };
  Attach(*c.communicator, &first);
  ASSERT_TRUE(c.peer.WriteFrame(Pattern(4, 1)));
  entered.get_future().wait();

  auto detached = std::async(std::launch::async, [&] { Attach(*c.communicator, nullptr); });
  EXPECT_EQ(detached.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout)
      << "detach returned while the callback still ran";
  release.set_value();
  detached.get();

  // Frames after the detach go to whoever attaches next, never to `first`.
  ASSERT_TRUE(c.peer.WriteFrame(Pattern(4, 2)));
  Attach(*c.communicator, &second);
  ASSERT_TRUE(second.WaitFrames(1));
  EXPECT_EQ(second.Frames(), std::vector<Bytes>{Pattern(4, 2)});
  EXPECT_EQ(first.Frames().size(), 1u);
}

TEST(SocketCommunicator, MayBeDestroyedFromItsOwnCallback) {
  Recorder recorder;
  Connection c = Connect();
  std::promise<void> destroyed;
  recorder.hook = [&](const Bytes&) {
    c.communicator.reset();
    destroyed.set_value();
  };
  Attach(*c.communicator, &recorder);
  ASSERT_TRUE(c.peer.WriteFrame(Pattern(4, 1)));
  ASSERT_EQ(destroyed.get_future().wait_for(kWait), std::future_status::ready);
  EXPECT_TRUE(c.peer.WaitForEnd());
  EXPECT_EQ(recorder.Disconnects(), 0);
}

TEST(SocketCommunicator, AFrameLeftIncompleteEndsTheConnection) {
  ostrel_test::LogCapture log;
  Common::SocketCommunicatorSettings settings;
  settings.frameTimeout = std::chrono::milliseconds(100);
  Recorder recorder;
  Connection c = Connect(settings);
  Attach(*c.communicator, &recorder);
  Bytes partial = LengthPrefix(100);
  partial.insert(partial.end(), 10, 1);
  ASSERT_TRUE(c.peer.WriteRaw(partial));
  ASSERT_TRUE(recorder.WaitDisconnect());
  EXPECT_TRUE(log.Contains(google::GLOG_ERROR, kSource,
                           "Frame of 100 bytes incomplete after 100 ms; closing the connection"));
  EXPECT_TRUE(c.peer.WaitForEnd());
}

}  // namespace
