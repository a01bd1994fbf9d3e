// The reference dispatcher and its client, against raw sockets of the same
// context: the registration contract, who may take or remove a name, the
// sockets of agents released when they go, routing, the answers for unknown
// and unreachable names, token revocation, matching by request id, stopping.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stdexcept>
#include <thread>

#include "DevKeyReader.h"
#include "DispatcherClient.h"
#include "EndpointFixtures.h"
#include "ErrorResponse.h"
#include "LogCapture.h"
#include "RatManager.h"
#include "ReferenceDispatcher.h"
#include "TempDir.h"

namespace endpoint_test {
namespace {

using Corvane::Ostrel::ErrorResponse;
using Corvane::Ostrel::Host::ClientResponse;
using Corvane::Ostrel::Host::DispatcherClient;
using Corvane::Ostrel::Host::ReferenceDispatcher;
using Corvane::Ostrel::Host::WaitOutcome;

class DispatcherTest : public ::testing::Test {
 protected:
  // One registration exchange on a REQ socket of the test; the reply's
  // status, or nullopt when none came within the bound.
  std::optional<uint32_t> Exchange(zmq::message_t request) {
    zmq::socket_t socket(*context, zmq::socket_type::req);
    socket.set(zmq::sockopt::linger, 0);
    socket.set(zmq::sockopt::rcvtimeo, static_cast<int>(kBound / 1ms));
    socket.connect(InprocAddress("dispatcher-register"));
    (void)socket.send(request, zmq::send_flags::none);
    zmq::message_t reply;
    if (!socket.recv(reply)) return std::nullopt;
    EXPECT_EQ(Cmf::ReadType(reply), static_cast<uint8_t>(Cmf::MessageType::RegistrationReply));
    return Cmf::ReadRegistrationStatus(reply);
  }
  std::optional<uint32_t> Register(const std::string& name, const std::string& address,
                                   bool doRegister = true, uint8_t flag = 1) {
    return Exchange(Cmf::MakeEndpointRegistration(name, "dispatcher", doRegister, address, flag));
  }
  // Sends a request for `name` and checks that `listener` receives it.
  static void ExpectReaches(DispatcherClient& client, zmq::socket_t& listener,
                            const std::string& name, uint32_t id, const std::string& uri) {
    client.SendRequest(id, name, 1, uri, "", "");
    zmq::message_t request;
    ASSERT_TRUE(listener.recv(request)) << name;
    EXPECT_EQ(Cmf::ReadRequestId(request), id);
    EXPECT_EQ(Cmf::ReadRequestUri(request), uri);
  }
  // The address a name is registered under now; empty when it is not.
  static std::string Holder(const ReferenceDispatcher& dispatcher, const std::string& name) {
    for (const auto& registration : dispatcher.Registrations()) {
      if (registration.name == name) return registration.socketAddress;
    }
    return std::string();
  }

  // A PULL socket standing for an endpoint's listener at `address`.
  zmq::socket_t Listener(const std::string& address) {
    zmq::socket_t socket(*context, zmq::socket_type::pull);
    socket.set(zmq::sockopt::linger, 0);
    socket.set(zmq::sockopt::rcvtimeo, static_cast<int>(kBound / 1ms));
    socket.connect(InprocAddress(address));
    return socket;
  }
  // A PUSH socket to "inproc://dispatcher", as endpoints and agents have.
  zmq::socket_t Front() {
    zmq::socket_t socket(*context, zmq::socket_type::push);
    socket.set(zmq::sockopt::linger, 0);
    socket.connect(InprocAddress("dispatcher"));
    return socket;
  }

  ostrel_test::LogCapture log;
  std::shared_ptr<zmq::context_t> context = std::make_shared<zmq::context_t>();
};

TEST_F(DispatcherTest, RegistrationBindsTheAddressBeforeItIsConfirmed) {
  ReferenceDispatcher dispatcher(context);
  std::vector<std::pair<std::string, bool>> observed;
  dispatcher.SetRegistrationObserver(
      [&](const auto& registration, bool registered) {
        observed.emplace_back(registration.name, registered);
      });

  EXPECT_EQ(Register("reg/a", "{ADDR-1}"), 3u);
  // The address is bound already: nobody else can bind it.
  zmq::socket_t rival(*context, zmq::socket_type::push);
  rival.set(zmq::sockopt::linger, 0);
  try {
    rival.bind(InprocAddress("{ADDR-1}"));
    ADD_FAILURE() << "the address was not bound";
  } catch (const zmq::error_t& error) {
    EXPECT_EQ(error.num(), EADDRINUSE);
  }

  // Several names share one address; an unregistration forgets one name.
  EXPECT_EQ(Register("reg/b", "{ADDR-1}"), 3u);
  EXPECT_EQ(Register("reg/c", "{ADDR-2}"), 3u);
  EXPECT_EQ(Register("reg/a", "{ADDR-1}", false), 4u);
  const auto registrations = dispatcher.Registrations();
  ASSERT_EQ(registrations.size(), 2u);
  EXPECT_EQ(registrations[0].name, "reg/b");
  EXPECT_EQ(registrations[0].socketAddress, "{ADDR-1}");
  EXPECT_EQ(registrations[0].capabilityFlag, 1);
  EXPECT_EQ(registrations[1].name, "reg/c");
  EXPECT_EQ(registrations[1].socketAddress, "{ADDR-2}");

  // Requests for both remaining names reach the listener of their address.
  zmq::socket_t listener = Listener("{ADDR-1}");
  DispatcherClient client(context, "reg-client");
  client.SendRequest(1, "reg/b", 1, "/one", "", "");
  zmq::message_t request;
  ASSERT_TRUE(listener.recv(request));
  EXPECT_EQ(Cmf::ReadDestination(request), "reg/b");
  EXPECT_EQ(Cmf::ReadSource(request), "reg-client");
  EXPECT_EQ(Cmf::ReadRequestUri(request), "/one");

  // A malformed registration gets status 0 and changes nothing.
  EXPECT_EQ(Exchange(Cmf::MakeHttpResponse("x", "dispatcher", 1, 200, "", "")), 0u);
  EXPECT_EQ(Register("reg/d", ""), 0u);
  EXPECT_EQ(dispatcher.Registrations().size(), 2u);

  dispatcher.Stop();  // the observer ran on the dispatcher's thread; it has ended
  const std::vector<std::pair<std::string, bool>> expected = {
      {"reg/a", true}, {"reg/b", true}, {"reg/c", true}, {"reg/a", false}};
  EXPECT_EQ(observed, expected);
}

// A servicer's agent cannot take a name another address holds, nor can
// anyone take an agent's name; nobody but the holder removes a name. Only
// an in-process endpoint may take over another one's name (a plugin loaded
// again after its first copy was finalized).
TEST_F(DispatcherTest, ANameStaysWithItsHolderUnlessBothAreInProcess) {
  constexpr char kSource[] = "ReferenceDispatcher";
  ReferenceDispatcher dispatcher(context);
  std::vector<std::pair<std::string, bool>> observed;
  ASSERT_EQ(Register("own/cap", "{FIRST}"), 3u);
  ASSERT_EQ(Register("{AGENT}", "{AGENT}", true, 0), 3u);
  ASSERT_EQ(Register("agent/cap", "{AGENT}"), 3u);
  dispatcher.SetRegistrationObserver([&](const auto& registration, bool registered) {
    observed.emplace_back(registration.name, registered);
  });
  zmq::socket_t first = Listener("{FIRST}");
  zmq::socket_t agent = Listener("{AGENT}");
  DispatcherClient client(context, "own-client", &dispatcher);

  struct Case {
    const char* name;
    const char* address;
    bool doRegister;
    uint32_t status;
    const char* warning;  // empty: none
  };
  const Case cases[] = {
      {"own/cap", "{AGENT}", true, 4,
       "Refusing the registration of own/cap under {AGENT}: it is registered under {FIRST}"},
      {"agent/cap", "{OTHER}", true, 4,
       "Refusing the registration of agent/cap under {OTHER}: it is registered under {AGENT}"},
      {"own/cap", "{AGENT}", false, 4,
       "Ignoring the unregistration of own/cap from {AGENT}: it is registered under {FIRST}"},
      {"agent/cap", "{OTHER}", false, 4,
       "Ignoring the unregistration of agent/cap from {OTHER}: it is registered under {AGENT}"},
      {"own/cap", "{FIRST}", true, 3, ""},
  };
  uint32_t id = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + c.address);
    EXPECT_EQ(Register(c.name, c.address, c.doRegister), c.status);
    if (*c.warning != '\0') EXPECT_TRUE(log.Contains(google::GLOG_WARNING, kSource, c.warning));
    EXPECT_EQ(Holder(dispatcher, "own/cap"), "{FIRST}");
    EXPECT_EQ(Holder(dispatcher, "agent/cap"), "{AGENT}");
    // The holders' listeners still get their names' requests.
    ExpectReaches(client, first, "own/cap", id++, "/still");
    ExpectReaches(client, agent, "agent/cap", id++, "/still");
  }
  // A refused address got no socket of its own.
  EXPECT_EQ(dispatcher.OutletCount(), 2u);

  // Another in-process endpoint takes the in-process name over.
  zmq::socket_t second = Listener("{SECOND}");
  EXPECT_EQ(Register("own/cap", "{SECOND}"), 3u);
  EXPECT_TRUE(log.Contains(google::GLOG_WARNING, kSource,
                           "The registration of own/cap under {SECOND} replaces the one under "
                           "{FIRST}"));
  ExpectReaches(client, second, "own/cap", id++, "/moved");

  // The holder's unregistration removes the name.
  EXPECT_EQ(Register("own/cap", "{SECOND}", false), 4u);
  EXPECT_EQ(Holder(dispatcher, "own/cap"), "");
  dispatcher.Stop();
  const std::vector<std::pair<std::string, bool>> expected = {
      {"own/cap", true}, {"own/cap", true}, {"own/cap", false}};
  EXPECT_EQ(observed, expected);
}

// An agent (its own identity registered with capability flag 0) gives up
// its socket with its last name; frames held for it are answered. An
// in-process endpoint keeps its socket, so its connected listeners serve
// again when a name comes back.
TEST_F(DispatcherTest, AnAgentsSocketGoesWithItsLastNameAnEndpointsStays) {
  ReferenceDispatcher dispatcher(context, 60s);
  ASSERT_EQ(Register("{AGENT}", "{AGENT}", true, 0), 3u);
  ASSERT_EQ(Register("agent/cap", "{AGENT}"), 3u);
  ASSERT_EQ(Register("ep/cap", "{ENDPOINT}"), 3u);
  for (const auto& registration : dispatcher.Registrations()) {
    EXPECT_EQ(registration.servedByAgent, registration.socketAddress == "{AGENT}")
        << registration.name;
  }
  EXPECT_EQ(dispatcher.OutletCount(), 2u);

  // Nobody listens at the agent's address: the request is held (a later
  // 404 shows it), then answered when the agent goes, long before the
  // delivery time-out.
  DispatcherClient client(context, "release-client", &dispatcher);
  client.SendRequest(1, "agent/cap", 1, "/held", "", "");
  ClientResponse response;
  ASSERT_EQ(client.Request(2, "no/such", 1, "/x", "", "", kBound, &response),
            WaitOutcome::kReceived);
  ASSERT_EQ(Register("agent/cap", "{AGENT}", false), 4u);
  EXPECT_EQ(dispatcher.OutletCount(), 2u);  // its identity is still registered
  ASSERT_EQ(Register("{AGENT}", "{AGENT}", false, 1), 4u);
  EXPECT_EQ(dispatcher.OutletCount(), 1u);
  ASSERT_EQ(client.WaitResponse(1, DispatcherClient::Clock::now() + kBound, &response),
            WaitOutcome::kReceived);
  EXPECT_EQ(response.status, 503);
  // The address is free again.
  zmq::socket_t rebind(*context, zmq::socket_type::push);
  rebind.set(zmq::sockopt::linger, 0);
  EXPECT_NO_THROW(rebind.bind(InprocAddress("{AGENT}")));

  zmq::socket_t listener = Listener("{ENDPOINT}");
  ASSERT_EQ(Register("ep/cap", "{ENDPOINT}", false), 4u);
  EXPECT_EQ(dispatcher.OutletCount(), 1u);
  ASSERT_EQ(Register("ep/cap", "{ENDPOINT}"), 3u);
  ExpectReaches(client, listener, "ep/cap", 3, "/back");
}

// Agents with fresh addresses come and go more often than a context has
// sockets, while another thread keeps sending to their names directly:
// every socket is released, and the dispatcher serves on.
TEST_F(DispatcherTest, AgentsComingAndGoingDoNotUseUpTheContextsSockets) {
  ReferenceDispatcher dispatcher(context);
  std::atomic<bool> done{false};
  std::atomic<int> sent{0};
  std::thread requester([&] {
    const zmq::message_t request = Cmf::MakeHttpRequest(Cmf::MessageType::HttpRequest, "hammer",
                                                        "cycle/cap", 1, 1, "", "/x", "");
    while (!done) {
      zmq::message_t frame(request.data(), request.size());
      if (dispatcher.TrySendDirect("cycle/cap", frame)) ++sent;
    }
  });
  // Stops the requester however the test ends.
  struct Joiner {
    std::atomic<bool>& done;
    std::thread& thread;
    ~Joiner() {
      done = true;
      thread.join();
    }
  } joiner{done, requester};
  constexpr int kCycles = 1100;  // more than the 1023 sockets of a context
  for (int i = 0; i < kCycles; ++i) {
    const std::string address = "{CYCLE-" + std::to_string(i) + "}";
    ASSERT_EQ(Register(address, address, true, 0), 3u) << i;
    ASSERT_EQ(Register("cycle/cap", address), 3u) << i;
    {
      zmq::socket_t listener = Listener(address);
      // Unregistered while direct sends reach the agent's socket.
      const int before = sent;
      for (auto until = std::chrono::steady_clock::now() + kBound;
           sent == before && std::chrono::steady_clock::now() < until;) {
        std::this_thread::yield();
      }
      ASSERT_GT(sent.load(), before) << i;
      ASSERT_EQ(Register("cycle/cap", address, false), 4u) << i;
      ASSERT_EQ(Register(address, address, false, 1), 4u) << i;
    }
    ASSERT_EQ(dispatcher.OutletCount(), 0u) << i;
  }

  ASSERT_EQ(Register("after/cap", "{AFTER}"), 3u);
  zmq::socket_t listener = Listener("{AFTER}");
  DispatcherClient client(context, "after-client", &dispatcher);
  ExpectReaches(client, listener, "after/cap", 1, "/after");
}

TEST_F(DispatcherTest, UnknownNamesAreAnsweredAtOnce) {
  ReferenceDispatcher dispatcher(context);
  DispatcherClient client(context, "unknown-client");
  struct Case {
    Cmf::MessageType request;
    Cmf::MessageType answer;
  };
  for (const Case c : {Case{Cmf::MessageType::HttpRequest, Cmf::MessageType::HttpResponse},
                       Case{Cmf::MessageType::TokenAuthRequest,
                            Cmf::MessageType::TokenAuthResponse}}) {
    ClientResponse response;
    ASSERT_EQ(client.Request(static_cast<uint32_t>(c.request), "no/such", 1, "/x", "", "", kBound,
                             &response, c.request),
              WaitOutcome::kReceived);
    EXPECT_EQ(response.type, c.answer);
    EXPECT_EQ(response.status, 404);
    EXPECT_EQ(response.source, "no/such");
    EXPECT_EQ(response.body,
              ErrorResponse(ErrorResponse::kNotFound, response.requestId).GetJsonBody());
  }

  // A WAMP session for an unknown name is closed by the server side.
  zmq::message_t open = Cmf::MakeWampSessionOpen(client.Name(), "no/such", 77, 0, 5);
  client.SendFrame(open);
  zmq::message_t close;
  ASSERT_EQ(client.ReceiveFrame(DispatcherClient::Clock::now() + kBound, &close),
            WaitOutcome::kReceived);
  EXPECT_EQ(Cmf::ReadType(close), static_cast<uint8_t>(Cmf::MessageType::WampSessionClose));
  EXPECT_EQ(Cmf::ReadWampCloseSessionId(close), 77u);
  EXPECT_EQ(Cmf::ReadWampCloseReason(close), Cmf::kCloseReasonServer);
  EXPECT_EQ(Cmf::ReadDestination(close), client.Name());
}

TEST_F(DispatcherTest, RequestsWaitForAListenerAndThenGet503) {
  ReferenceDispatcher dispatcher(context, 300ms);
  ASSERT_EQ(Register("late/cap", "{LATE}"), 3u);
  DispatcherClient client(context, "late-client");

  // Nobody listens: the request is held, then answered 503.
  ClientResponse response;
  ASSERT_EQ(client.Request(1, "late/cap", 1, "/x", "", "", kBound, &response),
            WaitOutcome::kReceived);
  EXPECT_EQ(response.status, 503);
  EXPECT_EQ(response.body,
            ErrorResponse(ErrorResponse::kUnavailable, response.requestId).GetJsonBody());
}

TEST_F(DispatcherTest, AHeldRequestReachesAListenerThatConnectsLater) {
  // The default delivery time-out: a slow test machine must not turn the
  // held request into a 503 before the listener connects.
  ReferenceDispatcher dispatcher(context);
  ASSERT_EQ(Register("late/cap", "{LATE}"), 3u);
  DispatcherClient client(context, "late-client");
  const uint32_t id = 7;
  client.SendRequest(id, "late/cap", 1, "/held", "", "");
  // The dispatcher reads one requester's frames in order: once a later
  // request to an unknown name is answered, the first one is being held.
  ClientResponse unknown;
  ASSERT_EQ(client.Request(8, "no/such", 1, "/x", "", "", kBound, &unknown),
            WaitOutcome::kReceived);
  ASSERT_EQ(unknown.status, 404);
  zmq::socket_t listener = Listener("{LATE}");
  zmq::message_t request;
  ASSERT_TRUE(listener.recv(request));
  EXPECT_EQ(Cmf::ReadRequestId(request), id);
}

TEST_F(DispatcherTest, ClientMatchesAnswersByRequestId) {
  ReferenceDispatcher dispatcher(context);
  ASSERT_EQ(Register("match/cap", "{MATCH}"), 3u);
  zmq::socket_t listener = Listener("{MATCH}");
  zmq::socket_t front = Front();
  DispatcherClient client(context, "match-client");
  auto answer = [&](const zmq::message_t& request, const std::string& body) {
    zmq::message_t response =
        Cmf::MakeHttpResponse("match/cap", Cmf::ReadSource(request),
                              Cmf::ReadRequestId(request), 200, "", body);
    (void)front.send(response, zmq::send_flags::none);
  };

  // The deadline passes; the late answer is dropped, not taken for the next.
  ClientResponse response;
  const auto started = DispatcherClient::Clock::now();
  EXPECT_EQ(client.Request(1, "match/cap", 1, "/slow", "", "", 100ms, &response),
            WaitOutcome::kTimedOut);
  EXPECT_GE(DispatcherClient::Clock::now() - started, 100ms);
  zmq::message_t slow;
  ASSERT_TRUE(listener.recv(slow));
  answer(slow, "late");

  // Two outstanding requests answered in reverse order.
  const uint32_t first = 2;
  const uint32_t second = 3;
  client.SendRequest(first, "match/cap", 1, "/1", "", "");
  client.SendRequest(second, "match/cap", 1, "/2", "", "");
  // An id still outstanding on the client is refused: it would take the
  // other request's answer.
  EXPECT_THROW(client.SendRequest(first, "match/cap", 1, "/again", "", ""),
               std::invalid_argument);
  zmq::message_t r1, r2;
  ASSERT_TRUE(listener.recv(r1));
  ASSERT_TRUE(listener.recv(r2));
  answer(r2, "second");
  answer(r1, "first");
  ASSERT_EQ(client.WaitResponse(first, DispatcherClient::Clock::now() + kBound, &response),
            WaitOutcome::kReceived);
  EXPECT_EQ(response.body, "first");
  ASSERT_EQ(client.WaitResponse(second, DispatcherClient::Clock::now() + kBound, &response),
            WaitOutcome::kReceived);
  EXPECT_EQ(response.body, "second");
}

TEST_F(DispatcherTest, DirectSendsTakeTheRoutingStepOnlyWhenTheSocketIsFree) {
  ReferenceDispatcher dispatcher(context);
  ASSERT_EQ(Register("direct/cap", "{DIRECT}"), 3u);
  auto request = [](const std::string& destination, uint32_t id, const std::string& uri) {
    return Cmf::MakeHttpRequest(Cmf::MessageType::HttpRequest, "direct-client", destination, id,
                                1, "", uri, "");
  };

  // An unregistered name, and a registered one that nobody listens to yet:
  // refused, the frame left as it was.
  zmq::message_t unknown = request("no/such", 9, "/x");
  zmq::message_t early = request("direct/cap", 9, "/early");
  const size_t size = early.size();
  EXPECT_FALSE(dispatcher.TrySendDirect("no/such", unknown));
  EXPECT_FALSE(dispatcher.TrySendDirect("direct/cap", early));
  EXPECT_EQ(early.size(), size);

  // The client's request falls back to the dispatcher, which holds it; a
  // later request answered 404 shows it is being held. While it is, direct
  // sends back off, so nothing overtakes it.
  DispatcherClient client(context, "direct-client", &dispatcher);
  client.SendRequest(1, "direct/cap", 1, "/held", "", "");
  ClientResponse response;
  ASSERT_EQ(client.Request(2, "no/such", 1, "/x", "", "", kBound, &response),
            WaitOutcome::kReceived);
  ASSERT_EQ(response.status, 404);
  EXPECT_FALSE(dispatcher.TrySendDirect("direct/cap", early));

  zmq::socket_t listener = Listener("{DIRECT}");
  zmq::message_t received;
  ASSERT_TRUE(listener.recv(received));
  EXPECT_EQ(Cmf::ReadRequestUri(received), "/held");

  // Nothing held any more: the client's request goes straight to the
  // listener, and the answer comes back through the dispatcher.
  client.SendRequest(3, "direct/cap", 1, "/direct", "", "");
  ASSERT_TRUE(listener.recv(received));
  EXPECT_EQ(Cmf::ReadRequestUri(received), "/direct");
  zmq::socket_t front = Front();
  zmq::message_t answer = Cmf::MakeHttpResponse("direct/cap", "direct-client", 3, 200, "", "ok");
  (void)front.send(answer, zmq::send_flags::none);
  ASSERT_EQ(client.WaitResponse(3, DispatcherClient::Clock::now() + kBound, &response),
            WaitOutcome::kReceived);
  EXPECT_EQ(response.body, "ok");

  // A stopped dispatcher has closed the socket: refused, not touched.
  dispatcher.Stop();
  EXPECT_FALSE(dispatcher.TrySendDirect("direct/cap", early));
  EXPECT_EQ(early.size(), size);
}

TEST_F(DispatcherTest, RevokeRatReachesTheRatManager) {
  ostrel_test::TempDir dir;
  Corvane::Ostrel::Common::DevKeyReader::SetDatabasePath(dir.File("registry.db"));
  ReferenceDispatcher dispatcher(context);
  zmq::socket_t front = Front();
  const std::string token = "rat-to-revoke-0123456789";
  auto manager = Corvane::Ostrel::Common::RatManager::GetInstance();
  ASSERT_TRUE(manager);
  EXPECT_FALSE(manager->IsRatRevoked(token));

  const uint64_t seen = dispatcher.StateVersion();
  zmq::message_t revoke = Cmf::MakeRevokeRat(token, "{SENDER}");
  (void)front.send(revoke, zmq::send_flags::none);
  ASSERT_TRUE(dispatcher.WaitForStateChange(seen, kBound));
  EXPECT_TRUE(manager->IsRatRevoked(token));
  EXPECT_FALSE(manager->IsRatRevoked("another-token"));
  EXPECT_FALSE(log.AnyTextContains(token));
  Corvane::Ostrel::Common::DevKeyReader::SetDatabasePath("");
}

TEST_F(DispatcherTest, EndsOnStopOrOnContextTermination) {
  {
    ReferenceDispatcher dispatcher(context);
    EXPECT_TRUE(dispatcher.Running());
    dispatcher.Stop();
    EXPECT_FALSE(dispatcher.Running());
  }
  auto other = std::make_shared<zmq::context_t>();
  ReferenceDispatcher dispatcher(other);
  auto terminated = std::async(std::launch::async, [&] { other->close(); });
  ASSERT_EQ(terminated.wait_for(kBound), std::future_status::ready);
  EXPECT_FALSE(dispatcher.Running());
  dispatcher.Stop();  // nothing left to stop
}

}  // namespace
}  // namespace endpoint_test
