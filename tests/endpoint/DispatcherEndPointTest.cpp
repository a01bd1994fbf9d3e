// DispatcherEndPoint<T> with a real shared context: registration replies,
// the wait for the first registration, dispatch by type, the listener pool,
// context termination and Finalize while the context lives.
#include <gtest/gtest.h>

#include <cstring>
#include <future>
#include <thread>

#include "host/dispatcher/DispatcherClient.h"
#include "host/dispatcher/ReferenceDispatcher.h"
#include "tests/endpoint/EndpointFixtures.h"
#include "tests/support/LogCapture.h"

namespace endpoint_test {
namespace {

using Corvane::Ostrel::Host::ClientResponse;
using Corvane::Ostrel::Host::DispatcherClient;
using Corvane::Ostrel::Host::ReferenceDispatcher;
using Corvane::Ostrel::Host::WaitOutcome;

constexpr char kSource[] = "includes\\DispatcherEndPoint";

std::string NewIdentity() {
  static std::atomic<int> next{0};
  return "{ENDPOINT-TEST-" + std::to_string(++next) + "}";
}

class EndpointTest : public ::testing::Test {
 protected:
  // Starts terminating the shared context on another thread; the future
  // becomes ready once every socket of the context is closed.
  std::future<void> StartTermination() {
    auto done = std::make_shared<std::promise<void>>();
    auto finished = done->get_future();
    std::thread([c = context, done] {
      c->close();
      done->set_value();
    }).detach();
    return finished;
  }
  bool TerminateContext() {
    return StartTermination().wait_for(kBound) == std::future_status::ready;
  }

  // Registers `name` for `servicer` through the scripted dispatcher, which
  // answers with `reply`; returns RegisterEndpoint's result.
  bool RegisterScripted(ScriptedDispatcher& script, TestServicer& servicer, bool doRegister,
                        const std::string& name, std::optional<zmq::message_t> reply,
                        std::string* sent = nullptr) {
    auto result = std::async(std::launch::async, [&] {
      return servicer.RegisterEndpoint(doRegister, name, servicer.GetIdentity(), 1);
    });
    auto request = script.ReceiveRegistration();
    EXPECT_TRUE(request.has_value());
    if (request && sent) *sent = request->to_string();
    if (reply) script.Reply(std::move(*reply));
    return result.get();
  }

  ostrel_test::LogCapture log;
  std::shared_ptr<zmq::context_t> context = std::make_shared<zmq::context_t>();
};

TEST_F(EndpointTest, PoolGrowsToTenAndNeverShrinks) {
  ReferenceDispatcher dispatcher(context);
  TestServicer servicer(NewIdentity(), {{"pool/cap", "", 1}});
  ASSERT_EQ(servicer.Initialize(context), 0);
  EXPECT_EQ(servicer.GetInterfaceVersion(7), 2014031201u);

  EXPECT_EQ(servicer.SetThreadPoolSize(0), 1u);
  EXPECT_EQ(servicer.SetThreadPoolSize(50), 10u);
  EXPECT_EQ(servicer.SetThreadPoolSize(3), 10u);
  EXPECT_TRUE(servicer.WaitForServingListeners(10, kBound));
  EXPECT_EQ(servicer.Finalize(), 0);
  EXPECT_EQ(servicer.ServingListeners(), 0u);
}

TEST_F(EndpointTest, RegistrationCountsOnlyMatchingReplies) {
  ScriptedDispatcher script(*context);
  struct Case {
    const char* what;
    bool doRegister;
    uint8_t replyType;
    uint32_t status;
    bool result;
    int count;
  };
  const Case cases[] = {
      {"registration confirmed", true, 7, 3, true, 1},
      {"status 4 to a registration", true, 7, 4, false, 0},
      {"unregistration confirmed", false, 7, 4, true, -1},
      {"status 3 to an unregistration", false, 7, 3, false, 0},
      {"a reply of another type", true, 3, 3, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TestServicer servicer(NewIdentity());
    ASSERT_EQ(servicer.Initialize(context), 0);
    zmq::message_t reply = Cmf::MakeRegistrationReply("dispatcher", "cap", c.status);
    static_cast<uint8_t*>(reply.data())[0] = c.replyType;
    std::string sent;
    EXPECT_EQ(RegisterScripted(script, servicer, c.doRegister, "reg/cap", std::move(reply), &sent),
              c.result);
    EXPECT_EQ(servicer.RegistrationCount(), c.count);

    // What was sent: an EndpointRegistration of 12 + 10 + |name| + |address| bytes.
    const auto* bytes = reinterpret_cast<const uint8_t*>(sent.data());
    ASSERT_EQ(sent.size(), 12 + 10 + 7 + servicer.GetIdentity().size());
    EXPECT_EQ(Cmf::ReadType(bytes, sent.size()), Cmf::MessageType::EndpointRegistration);
    EXPECT_EQ(Cmf::ReadDestination(bytes, sent.size()), "dispatcher");
    EXPECT_EQ(Cmf::ReadSource(bytes, sent.size()), "reg/cap");
    EXPECT_EQ(Cmf::ReadRegistrationRegister(bytes, sent.size()), c.doRegister);
    EXPECT_EQ(Cmf::ReadRegistrationSocketAddress(bytes, sent.size()), servicer.GetIdentity());
    EXPECT_EQ(Cmf::ReadRegistrationCapabilityFlag(bytes, sent.size()), 1);
  }

  // An empty reply is a codec error for the caller.
  TestServicer servicer(NewIdentity());
  ASSERT_EQ(servicer.Initialize(context), 0);
  try {
    RegisterScripted(script, servicer, true, "reg/cap", zmq::message_t());
    ADD_FAILURE() << "an empty reply was accepted";
  } catch (const char* text) {
    EXPECT_STREQ(text, "buffer too small");
  }
  EXPECT_EQ(servicer.RegistrationCount(), 0);
}

TEST_F(EndpointTest, ListenersWaitForTheFirstConfirmedRegistration) {
  ScriptedDispatcher script(*context);
  const std::string identity = NewIdentity();
  script.BindIdentity(identity);
  TestServicer servicer(identity);
  ASSERT_EQ(servicer.Initialize(context), 0);
  ASSERT_EQ(servicer.SetThreadPoolSize(3), 3u);

  // A registration that gets no answer times out and leaves them waiting.
  EXPECT_FALSE(RegisterScripted(script, servicer, true, "wait/cap", std::nullopt));
  EXPECT_TRUE(log.Contains(google::GLOG_ERROR, kSource,
                           "Timeout out after 5 seconds waiting for register/unregister response"));
  script.ReplyStatus(3);  // completes the scripted side's exchange; nobody reads it
  EXPECT_EQ(servicer.RegistrationCount(), 0);
  EXPECT_EQ(servicer.ServingListeners(), 0u);
  EXPECT_FALSE(script.TryPush(Request(identity, 1, "/x"))) << "a listener is connected";

  // The first confirmed registration lets all of them connect and serve.
  ASSERT_TRUE(RegisterScripted(script, servicer, true, "wait/cap",
                               Cmf::MakeRegistrationReply("dispatcher", "wait/cap", 3)));
  ASSERT_TRUE(servicer.WaitForServingListeners(3, kBound));
  script.Push(Request(identity, 7, "/x", "hello"));
  auto answer = script.Receive();
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(Cmf::ReadType(*answer), Cmf::MessageType::HttpResponse);
  EXPECT_EQ(Cmf::ReadResponseRequestId(*answer), 7u);
  EXPECT_EQ(Cmf::ReadResponseBody(*answer), "hello");
  EXPECT_EQ(Cmf::ReadSource(*answer), identity);
  EXPECT_EQ(Cmf::ReadDestination(*answer), "tester");
  EXPECT_EQ(servicer.handled, 1);
}

zmq::message_t RawFrame(uint8_t type, size_t payloadBytes, const std::string& destination) {
  zmq::message_t frame(Cmf::FrameLength("peer", destination, payloadBytes));
  std::memset(frame.data(), 0, frame.size());
  Cmf::WriteFrameHeader(static_cast<uint8_t*>(frame.data()), frame.size(), "peer", destination,
                        static_cast<uint32_t>(payloadBytes), type);
  return frame;
}

TEST_F(EndpointTest, OtherTypesGetNoAnswerAndBadFramesAreDropped) {
  ScriptedDispatcher script(*context);
  const std::string identity = NewIdentity();
  script.BindIdentity(identity);
  TestServicer servicer(identity);
  ASSERT_EQ(servicer.Initialize(context), 0);  // one listener: frames are served in order
  ASSERT_TRUE(RegisterScripted(script, servicer, true, "types/cap",
                               Cmf::MakeRegistrationReply("dispatcher", "types/cap", 3)));
  ASSERT_TRUE(servicer.WaitForServingListeners(1, kBound));

  zmq::message_t truncated = Request(identity, 5, "/x", "body");
  zmq::message_t shortBody(truncated.data(), truncated.size() - 1);
  zmq::message_t overrun = RawFrame(2, 0, identity);
  static_cast<uint8_t*>(overrun.data())[1] = 0xFF;  // destination length beyond the end

  struct Case {
    const char* what;
    zmq::message_t frame;
    bool refused;  // logged as an unparsable frame
  };
  Case cases[] = {
      {"HttpResponse", Cmf::MakeHttpResponse("peer", identity, 1, 200, "", "x"), false},
      {"RegistrationReply", Cmf::MakeRegistrationReply("peer", identity, 3), false},
      {"CmfVersion", RawFrame(20, 4, identity), false},
      {"empty frame", zmq::message_t(), true},
      {"two bytes", zmq::message_t("\x02\x00", 2), true},
      {"addresses past the end", std::move(overrun), true},
      {"request body past the end", std::move(shortBody), true},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    log.Clear();
    script.Push(std::move(c.frame));
    script.Push(Request(identity, 99, "/x", "after"));
    auto answer = script.Receive();
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(Cmf::ReadType(*answer), Cmf::MessageType::HttpResponse);
    EXPECT_EQ(Cmf::ReadResponseRequestId(*answer), 99u) << "the frame was answered";
    EXPECT_EQ(
        log.Contains(google::GLOG_ERROR, kSource,
                     "Dropping a received message that could not be parsed: buffer too small"),
        c.refused);
  }
  EXPECT_FALSE(script.Receive(100ms).has_value());
  EXPECT_EQ(servicer.onStopCalls, 0);
}

TEST_F(EndpointTest, ServesRequestsTokensAndWampThroughTheDispatcher) {
  ReferenceDispatcher dispatcher(context);
  const std::string identity = NewIdentity();
  const uint64_t seen = dispatcher.StateVersion();
  // The authentication address is a name of the same endpoint: the
  // dispatcher takes an authentication path to no other.
  TestServicer servicer(identity, {{"serve/auth", "", 1}, {"serve/cap", "serve/auth", 1}});
  ASSERT_EQ(servicer.Initialize(context), 0);
  ASSERT_TRUE(servicer.WaitForServingListeners(1, kBound));
  EXPECT_TRUE(log.Contains(google::GLOG_INFO, kSource,
                           "Done registering endpoints and authentication paths"));
  for (uint64_t v = seen; dispatcher.AuthenticationAddress("serve/cap") == std::nullopt;) {
    ASSERT_TRUE(dispatcher.WaitForStateChange(v, kBound));
    v = dispatcher.StateVersion();
  }
  EXPECT_EQ(dispatcher.AuthenticationAddress("serve/cap"), "serve/auth");

  DispatcherClient client(context, "serve-client");
  ClientResponse response;
  ASSERT_EQ(client.Request(1, "serve/cap", 3, "/echo", "h", "payload", kBound, &response),
            WaitOutcome::kReceived);
  EXPECT_EQ(response.type, Cmf::MessageType::HttpResponse);
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.headers, "echo");
  EXPECT_EQ(response.body, "payload");
  EXPECT_EQ(response.source, "serve/cap");

  ASSERT_EQ(client.Request(2, "serve/cap", 1, "/t", "tok", "", kBound, &response,
                           Cmf::MessageType::TokenAuthRequest),
            WaitOutcome::kReceived);
  EXPECT_EQ(response.type, Cmf::MessageType::TokenAuthResponse);
  EXPECT_EQ(response.body, "token:tok");

  zmq::message_t wamp = Cmf::MakeWampMessage(client.Name(), "serve/cap", 42, "[1,\"hi\"]");
  client.SendFrame(wamp);
  zmq::message_t echoed;
  ASSERT_EQ(client.ReceiveFrame(DispatcherClient::Clock::now() + kBound, &echoed),
            WaitOutcome::kReceived);
  EXPECT_EQ(Cmf::ReadType(echoed), Cmf::MessageType::WampMessage);
  EXPECT_EQ(Cmf::ReadWampSessionId(echoed), 42u);
  EXPECT_EQ(Cmf::ReadWampData(echoed), "[1,\"hi\"]");

  // Unregistering the path and the name: the dispatcher forgets both.
  const uint64_t before = dispatcher.StateVersion();
  EXPECT_TRUE(servicer.RegisterAuthenticationPath("serve/cap", "serve/auth", false));
  ASSERT_TRUE(dispatcher.WaitForStateChange(before, kBound));
  EXPECT_EQ(dispatcher.AuthenticationAddress("serve/cap"), std::nullopt);
  EXPECT_TRUE(servicer.RegisterEndpoint(false, "serve/cap", identity, 1));
  EXPECT_EQ(servicer.RegistrationCount(), 1);  // serve/auth
  ASSERT_EQ(client.Request(3, "serve/cap", 1, "/echo", "", "", kBound, &response),
            WaitOutcome::kReceived);
  EXPECT_EQ(response.status, 404);
}

TEST_F(EndpointTest, TenListenersServeInParallel) {
  ReferenceDispatcher dispatcher(context);
  TestServicer servicer(NewIdentity(), {{"parallel/cap", "", 1}});
  ASSERT_EQ(servicer.Initialize(context), 0);
  ASSERT_EQ(servicer.SetThreadPoolSize(10), 10u);
  ASSERT_TRUE(servicer.WaitForServingListeners(10, kBound));

  std::vector<std::future<ClientResponse>> answers;
  answers.reserve(10);
  for (int i = 0; i < 10; ++i) {
    answers.push_back(std::async(std::launch::async, [&, i] {
      DispatcherClient client(context, "parallel-" + std::to_string(i));
      ClientResponse response;
      EXPECT_EQ(client.Request(1, "parallel/cap", 1, "/parallel", "", "", 2 * kBound, &response),
                WaitOutcome::kReceived);
      return response;
    }));
  }
  for (auto& answer : answers) {
    const ClientResponse response = answer.get();
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.body, "10") << "most handlers inside at once";
  }
}

// The three states a listener can be in when the endpoint is stopped.
enum class ListenerState { kWaiting, kIdle, kServing };

struct StopCase {
  const char* what;
  ListenerState state;
};
void PrintTo(const StopCase& c, std::ostream* os) { *os << c.what; }

class EndpointStopTest : public EndpointTest, public ::testing::WithParamInterface<StopCase> {
 protected:
  // Brings three listeners of `servicer` into the case's state; a serving
  // one is held inside its handler by the servicer's gate.
  void Prepare(TestServicer& servicer, std::unique_ptr<DispatcherClient>& client) {
    ASSERT_EQ(servicer.Initialize(context), 0);
    ASSERT_EQ(servicer.SetThreadPoolSize(3), 3u);
    if (GetParam().state == ListenerState::kWaiting) return;
    ASSERT_TRUE(servicer.RegisterEndpoint(true, "stop/cap", servicer.GetIdentity(), 1));
    ASSERT_TRUE(servicer.WaitForServingListeners(3, kBound));
    if (GetParam().state == ListenerState::kIdle) return;
    client = std::make_unique<DispatcherClient>(context, "stop-client");
    client->SendRequest(1, "stop/cap", 1, "/block", "", "");
    ASSERT_TRUE(servicer.gate.WaitInside(1));
  }
};

TEST_P(EndpointStopTest, ContextTerminationEndsEveryListener) {
  ReferenceDispatcher dispatcher(context);
  TestServicer servicer(NewIdentity());
  std::unique_ptr<DispatcherClient> client;
  Prepare(servicer, client);
  client.reset();  // the test's own socket must not hold the context

  auto terminated = StartTermination();
  // A held handler finishes after termination has begun; its answer fails.
  if (GetParam().state == ListenerState::kServing) {
    ASSERT_TRUE(log.WaitFor(google::GLOG_ERROR, kSource,
                            "ZMQ context terminated: Context was terminated", kBound));
    servicer.gate.Open();
  }
  ASSERT_EQ(terminated.wait_for(kBound), std::future_status::ready)
      << "context termination did not complete";

  EXPECT_EQ(servicer.onStopCalls, 1);
  EXPECT_TRUE(servicer.IsStopped());
  EXPECT_FALSE(dispatcher.Running());
  EXPECT_GE(
      log.Count(google::GLOG_ERROR, kSource, "ZMQ context terminated: Context was terminated"), 3u);
  zmq::message_t late = Cmf::MakeWampMessage("a", "b", 1, "x");
  EXPECT_FALSE(servicer.SendToDispatcher(late));

  // Registration calls on the ended context fail with their log lines.
  log.Clear();
  EXPECT_FALSE(servicer.RegisterEndpoint(true, "late/cap", servicer.GetIdentity(), 1));
  EXPECT_FALSE(servicer.RegisterAuthenticationPath("late/cap", "late/auth", true));
  EXPECT_EQ(servicer.RegistrationCount(), GetParam().state == ListenerState::kWaiting ? 0 : 1);
  EXPECT_TRUE(log.Contains(google::GLOG_INFO, kSource,
                           " when trying to register the authentication address: late/auth, for "
                           "the capabilty: late/cap"));
  EXPECT_EQ(log.Texts(kSource, google::GLOG_ERROR).size(), 2u);
  EXPECT_EQ(servicer.Finalize(), 0);
}

TEST_P(EndpointStopTest, FinalizeWhileTheContextLivesReturns) {
  ReferenceDispatcher dispatcher(context);
  {
    TestServicer servicer(NewIdentity());
    std::unique_ptr<DispatcherClient> client;
    Prepare(servicer, client);
    auto finalized = std::async(std::launch::async, [&] { return servicer.Finalize(); });
    if (GetParam().state == ListenerState::kServing) servicer.gate.Open();
    ASSERT_EQ(finalized.wait_for(kBound), std::future_status::ready) << "Finalize blocked";
    EXPECT_EQ(finalized.get(), 0);
    EXPECT_EQ(servicer.ServingListeners(), 0u);
    EXPECT_EQ(servicer.onStopCalls, 0);
    // The pool does not grow again once stopped.
    EXPECT_EQ(servicer.SetThreadPoolSize(5), 0u);
  }
  // Nothing of the endpoint is left to hold the context.
  EXPECT_TRUE(TerminateContext());
}

TEST_P(EndpointStopTest, DestructionWithoutFinalizeReturns) {
  ReferenceDispatcher dispatcher(context);
  auto servicer = std::make_unique<TestServicer>(NewIdentity());
  std::unique_ptr<DispatcherClient> client;
  Prepare(*servicer, client);
  auto destroyed = std::async(std::launch::async, [&] { servicer.reset(); });
  ASSERT_EQ(destroyed.wait_for(kBound), std::future_status::ready) << "destructor blocked";
  client.reset();
  EXPECT_TRUE(TerminateContext());
}

INSTANTIATE_TEST_SUITE_P(States, EndpointStopTest,
                         ::testing::Values(StopCase{"waiting", ListenerState::kWaiting},
                                           StopCase{"idle", ListenerState::kIdle},
                                           StopCase{"serving", ListenerState::kServing}),
                         [](const auto& info) { return std::string(info.param.what); });

}  // namespace
}  // namespace endpoint_test
