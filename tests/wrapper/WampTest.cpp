// WAMP sessions between requesters and wrapped test libraries, through the
// reference dispatcher.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include <ostrel/CmfMessages.h>
#include "pluginmanager/CapabilityServicerWrapper.h"
#include "tests/support/LogCapture.h"
#include "tests/wrapper/WrapperProbe.h"
#include "tests/wrapper/WrapperTestSupport.h"

using namespace wrapper_test;
namespace Cmf = Corvane::Ostrel::Cmf;
using Cmf::MessageType;
using wrapper_probe::Callbacks;
using wrapper_probe::Handle;
using wrapper_probe::WampEvent;

namespace {

// Waits for the library to have recorded `count` WAMP events.
std::vector<WampEvent> WaitForEvents(size_t count) {
  wrapper_probe::WaitUntil([&](wrapper_probe::State& s) { return s.wamp.size() >= count; });
  return wrapper_probe::Read([](wrapper_probe::State& s) { return s.wamp; });
}

void Open(DispatcherClient& client, const std::string& to, uint64_t session, int8_t mode,
          uint64_t value = 0) {
  zmq::message_t frame = Cmf::MakeWampSessionOpen(client.Name(), to, session, mode, value);
  client.SendFrame(frame);
}

void Message(DispatcherClient& client, const std::string& to, uint64_t session,
             const std::string& data) {
  zmq::message_t frame = Cmf::MakeWampMessage(client.Name(), to, session, data);
  client.SendFrame(frame);
}

void Close(DispatcherClient& client, const std::string& to, uint64_t session, uint8_t reason) {
  zmq::message_t frame = Cmf::MakeWampSessionClose(client.Name(), to, session, reason);
  client.SendFrame(frame);
}

}  // namespace

TEST(WampRefusedTest, EveryWampFrameIsAnsweredWithACloseAtLevelsZeroAndOne) {
  for (const std::string* library : {&kLevel0Library, &kLevel1Library}) {
    SCOPED_TRACE(*library);
    ServedPlugin served(*library);
    const std::string name = library == &kLevel0Library ? "level0" : "level1";
    DispatcherClient& client = *served.client;
    for (MessageType type :
         {MessageType::WampSessionOpen, MessageType::WampMessage, MessageType::WampSessionClose}) {
      SCOPED_TRACE(static_cast<int>(type));
      const uint64_t session = 0x1122334455667788ull + static_cast<int>(type);
      if (type == MessageType::WampSessionOpen) Open(client, name, session, 0);
      if (type == MessageType::WampMessage) Message(client, name, session, "echo");
      if (type == MessageType::WampSessionClose) Close(client, name, session, 2);
      zmq::message_t answer = served.NextFrame(client);
      ASSERT_GT(answer.size(), 0u);
      EXPECT_EQ(Cmf::ReadType(answer), MessageType::WampSessionClose);
      EXPECT_EQ(Cmf::ReadSource(answer), name);
      EXPECT_EQ(Cmf::ReadDestination(answer), client.Name());
      EXPECT_EQ(Cmf::ReadWampCloseSessionId(answer), session);
      EXPECT_EQ(Cmf::ReadWampCloseReason(answer), 1);
    }
    // The library was never called.
    EXPECT_TRUE(wrapper_probe::Read([](wrapper_probe::State& s) { return s.wamp.empty(); }));
  }
}

class WampTest : public testing::Test {
 protected:
  ServedPlugin served{kLevel2Library};
  DispatcherClient& first = *served.client;
  DispatcherClient second{served.context, "wamp-second-client"};
};

TEST_F(WampTest, OpenPassesTheModeAndASecondOpenKeepsTheFirstAddresses) {
  // One at a time: frames from two peers, or served by two listeners, have
  // no order between them.
  Open(first, "level2", 7, 1, 99);
  WaitForEvents(1);
  Open(second, "level2", 7, 0, 5);  // same id from another peer
  WaitForEvents(2);
  Open(first, "level2", 8, 2, 6);
  std::vector<WampEvent> events = WaitForEvents(3);
  ASSERT_EQ(events.size(), 3u);
  // The mode byte 1 gives false, 0 and 2 give true.
  struct Expected {
    uint64_t session;
    bool modeNotOne;
    uint64_t value;
  };
  const Expected expected[] = {{7, false, 99}, {7, true, 5}, {8, true, 6}};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(events[i].kind, "open");
    EXPECT_EQ(events[i].sessionId, expected[i].session);
    EXPECT_EQ(events[i].modeNotOne, expected[i].modeNotOne);
    EXPECT_EQ(events[i].openValue, expected[i].value);
  }

  // The library echoes on session 7: the answer goes to the first peer.
  Message(second, "level2", 7, "echo-7");
  zmq::message_t echo = served.NextFrame(first);
  ASSERT_GT(echo.size(), 0u);
  EXPECT_EQ(Cmf::ReadType(echo), MessageType::WampMessage);
  EXPECT_EQ(Cmf::ReadSource(echo), "level2");
  EXPECT_EQ(Cmf::ReadDestination(echo), first.Name());
  EXPECT_EQ(Cmf::ReadWampSessionId(echo), 7u);
  EXPECT_EQ(Cmf::ReadWampData(echo), "echo-7");
  EXPECT_EQ(WaitForEvents(4).back().text, "sent");
}

TEST_F(WampTest, CloseFromTheDispatcherTellsTheReasonAndEndsTheSession) {
  struct Case {
    uint64_t session;
    uint8_t reason;
    const char* text;
  };
  const Case cases[] = {{21, 1, "Client Closed Connection"},
                        {22, 2, "Server Closed Connection"},
                        {23, 7, "Connection closed unexpectedly"}};
  for (const Case& c : cases) Open(first, "level2", c.session, 0);
  WaitForEvents(3);
  wrapper_probe::ResetRequests();

  for (const Case& c : cases) Close(first, "level2", c.session, c.reason);
  Close(first, "level2", 999, 1);  // never opened: ignored
  std::vector<WampEvent> events = WaitForEvents(3);
  ASSERT_EQ(events.size(), 3u);
  // Served by several listeners: in any order.
  std::sort(events.begin(), events.end(),
            [](const WampEvent& a, const WampEvent& b) { return a.sessionId < b.sessionId; });
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(events[i].kind, "close");
    EXPECT_EQ(events[i].sessionId, cases[i].session);
    EXPECT_EQ(events[i].text, "");
    EXPECT_EQ(events[i].data, cases[i].text);
  }

  // Messages of a closed session still reach the library, which can no
  // longer send on it.
  Message(first, "level2", 21, "echo-after-close");
  events = WaitForEvents(4);
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[3].kind, "message");
  EXPECT_EQ(events[3].data, "echo-after-close");
  EXPECT_EQ(events[3].text, "refused");
}

TEST_F(WampTest, SendAndCloseFromTheLibrary) {
  const CapabilityCallbacks c = Callbacks();
  const uint64_t h = Handle();
  EXPECT_FALSE(c.SendWampMessage(h, 31, 2, "hi"));  // never opened
  EXPECT_FALSE(c.CloseWampSession(h, 31, nullptr, nullptr));

  Open(first, "level2", 31, 0);
  WaitForEvents(1);
  const std::string data("x\0y", 3);
  EXPECT_TRUE(c.SendWampMessage(h, 31, static_cast<unsigned>(data.size()), data.data()));
  zmq::message_t frame = served.NextFrame(first);
  ASSERT_GT(frame.size(), 0u);
  EXPECT_EQ(Cmf::ReadWampData(frame), data);

  EXPECT_TRUE(c.CloseWampSession(h, 31, "a", "b"));
  EXPECT_FALSE(c.CloseWampSession(h, 31, "a", "b"));
  EXPECT_FALSE(c.SendWampMessage(h, 31, 2, "hi"));
}

TEST_F(WampTest, SendAfterTheListenersStoppedOnContextTerminationIsRefused) {
  ostrel_test::LogCapture log;
  Open(first, "level2", 41, 0);
  WaitForEvents(1);
  const CapabilityCallbacks c = Callbacks();
  const uint64_t h = Handle();

  served.context->shutdown();
  ASSERT_TRUE(log.WaitFor(google::GLOG_ERROR, "includes\\DispatcherEndPoint",
                          "ZMQ context terminated: Context was terminated"));
  // Joining the listeners guarantees that the first one to end has closed
  // the dispatcher socket; the wrapper and its session stay.
  served.manager->GetCapabilityManager()->FinalizeCapabilityServicers();
  log.Clear();
  EXPECT_FALSE(c.SendWampMessage(h, 41, 2, "hi"));
  // Refused on the closed socket: neither unmapped nor a failure in the send.
  EXPECT_TRUE(log.LinesFrom("CapabilityServicerWrapper").empty());
}

TEST_F(WampTest, FramesThatOvertakeTheirOpeningAreKeptForIt) {
  // Four listeners, and a library that records each opening only after a
  // pause: a session's next frame usually reaches another listener while
  // the opening is still on its way to the library.
  ASSERT_EQ(Callbacks().SetThreadPoolSize(Handle(), 4), 4u);
  constexpr uint64_t kSessions = 100;
  constexpr uint64_t kClosedAtOnce = 1000;  // ids of the second round

  // Each first message is echoed: the library has recorded the opening.
  for (uint64_t session = 1; session <= kSessions; ++session) {
    Open(first, "level2", session, 0, wrapper_probe::kSlowRecordingOpen);
    Message(first, "level2", session, "echo-if-open");
  }
  std::set<uint64_t> echoed;
  while (echoed.size() < kSessions) {
    zmq::message_t echo = served.NextFrame(first);
    if (echo.size() == 0) {
      ADD_FAILURE() << echoed.size() << " of " << kSessions << " sessions echoed";
      break;
    }
    EXPECT_EQ(Cmf::ReadWampData(echo), "echo-if-open");
    echoed.insert(Cmf::ReadWampSessionId(echo));
  }
  if (!echoed.empty()) {
    EXPECT_EQ(*echoed.begin(), 1u);
    EXPECT_EQ(*echoed.rbegin(), kSessions);
  }

  // A close right behind its opening ends the session in the library and
  // in the wrapper.
  for (uint64_t session = kClosedAtOnce + 1; session <= kClosedAtOnce + kSessions; ++session) {
    Open(first, "level2", session, 0, wrapper_probe::kSlowRecordingOpen);
    Close(first, "level2", session, 1);
  }
  auto closes = [](const wrapper_probe::State& s) {
    return std::count_if(s.wamp.begin(), s.wamp.end(), [](const WampEvent& e) {
      return e.kind == "close" && e.sessionId > kClosedAtOnce;
    });
  };
  ASSERT_TRUE(wrapper_probe::WaitUntil([&](wrapper_probe::State& s) {
    return closes(s) == static_cast<long>(kSessions);
  })) << wrapper_probe::Read(closes)
      << " of " << kSessions << " closes reached the library";
  const CapabilityCallbacks c = Callbacks();
  for (uint64_t session = kClosedAtOnce + 1; session <= kClosedAtOnce + kSessions; ++session) {
    EXPECT_FALSE(c.SendWampMessage(Handle(), session, 2, "hi")) << session;
  }
}

TEST_F(WampTest, FramesOfAnUnopenedSessionAreKeptWithoutHoldingTheListenerAndFollowItsOpening) {
  using Corvane::Ostrel::PGM::CapabilityServicerWrapper;
  // One listener: frames and requests are handled in the order sent.
  ASSERT_EQ(Callbacks().SetThreadPoolSize(Handle(), 1), 1u);
  ostrel_test::LogCapture log;
  constexpr uint64_t kSession = 51;
  constexpr size_t kOver = 6;
  const size_t sent = CapabilityServicerWrapper::kPendingFrames + kOver;
  for (size_t i = 0; i < sent; ++i) Message(first, "level2", kSession, "m" + std::to_string(i));
  Close(first, "level2", kSession, 2);

  // The request behind them is answered while they wait for the opening.
  EXPECT_EQ(served.Request("level2", kGet, "/level2/null").status, 200);
  EXPECT_TRUE(wrapper_probe::Read([](wrapper_probe::State& s) { return s.wamp.empty(); }));

  Open(first, "level2", kSession, 0);
  const size_t expected = 1 + CapabilityServicerWrapper::kPendingFrames + 1;
  std::vector<WampEvent> events = WaitForEvents(expected);
  ASSERT_EQ(events.size(), expected);
  EXPECT_EQ(events.front().kind, "open");
  for (size_t i = 0; i < CapabilityServicerWrapper::kPendingFrames; ++i) {
    EXPECT_EQ(events[1 + i].kind, "message");
    EXPECT_EQ(events[1 + i].data, "m" + std::to_string(i));
  }
  EXPECT_EQ(events.back().kind, "close");
  EXPECT_EQ(events.back().data, "Server Closed Connection");
  EXPECT_TRUE(log.WaitFor(google::GLOG_WARNING, "CapabilityServicerWrapper",
                          "Dropped " + std::to_string(kOver) + " frames of WAMP session " +
                              std::to_string(kSession) +
                              " that arrived before its opening: more than 64 frames or "
                              "4194304 bytes"));
  EXPECT_FALSE(Callbacks().SendWampMessage(Handle(), kSession, 2, "hi")) << "closed";
}

TEST_F(WampTest, UnopenedSessionsPastTheTotalAreRefusedWithOneCountedLine) {
  using Corvane::Ostrel::PGM::CapabilityServicerWrapper;
  ASSERT_EQ(Callbacks().SetThreadPoolSize(Handle(), 1), 1u);
  ostrel_test::LogCapture log;
  constexpr uint64_t kFirst = 100000;
  const uint64_t sessions = CapabilityServicerWrapper::kPendingSessions + 3;
  for (uint64_t i = 0; i < sessions; ++i) Message(first, "level2", kFirst + i, "x");
  // Handled after every frame above (one listener).
  EXPECT_EQ(served.Request("level2", kGet, "/level2/null").status, 200);
  const std::string refused = "Dropped a frame of WAMP session " +
                              std::to_string(kFirst + CapabilityServicerWrapper::kPendingSessions) +
                              ": 256 sessions hold 256 bytes of frames waiting for their opening, "
                              "the most kept (1 frames dropped so far)";
  EXPECT_EQ(log.Texts("CapabilityServicerWrapper", google::GLOG_WARNING),
            std::vector<std::string>{refused});
  EXPECT_TRUE(wrapper_probe::Read([](wrapper_probe::State& s) { return s.wamp.empty(); }));
}
