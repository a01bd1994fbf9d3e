// The servicer agent between a real socketpair and the reference dispatcher
// (or the stand-in registrar) in a real ZeroMQ context.
#include "pluginmanager/OutOfProc/CapabilityServicerAgent.h"

#include <gtest/gtest.h>
#include <zmq.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <ostrel/ActivityMonitor.h>
#include <ostrel/CmfMessages.h>
#include <ostrel/DevKeyReader.h>
#include <ostrel/RatManager.h>
#include "host/dispatcher/DispatcherClient.h"
#include "tests/outofproc/AgentFixture.h"
#include "tests/support/LogCapture.h"

using Corvane::Ostrel::CapabilityServicerAgent;
using Corvane::Ostrel::Common::DevKeyReader;
using Corvane::Ostrel::Common::SocketCommunicatorSettings;
using Corvane::Ostrel::Host::ClientResponse;
using Corvane::Ostrel::Host::DispatcherClient;
using Corvane::Ostrel::Host::WaitOutcome;
using namespace ostrel_test;

namespace {

// Spelled out here instead of being read from the message builder, so a changed secondary in the
// builder fails the tests that compare against this text.
constexpr char kOwnSecondary[] = "0993DC1562413D5E2920DA8DD2556964";

Bytes OwnVersion() { return ToBytes(Cmf::MakeCmfVersion()); }

// A version message with a prime and secondary of the test's choosing.
Bytes Version(const char* prime, const char* secondary) {
  // Either part may differ from the agent's own or hold odd bytes; the tests send the result as
  // the servicer's side of the version comparison.
  return ToBytes(Cmf::MakeCmfVersion(prime, secondary));
}

using AgentTest = AgentFixture;

TEST_F(AgentTest, VersionMessageIsTheAgentsOwn46Bytes) {
  // Nine header bytes, then the payload. The header is the type 0x14 (20), four zero bytes and the
  // payload length 0x25 in little-endian order: 4 characters of prime, 32 of secondary and a
  // closing zero make 37, and 9 + 37 = 46. The explicit 9 keeps the embedded zeros. "1000" must
  // stay a literal of its own, because "\01000" would be read as the octal escape \010 followed by
  // "00".
  const std::string text =
      std::string("\x14\0\0\0\0\x25\0\0\0", 9) + "1000" + kOwnSecondary + std::string(1, '\0');
  const Bytes expected(text.begin(), text.end());
  ASSERT_EQ(expected.size(), 46u);
  EXPECT_EQ(OwnVersion(), expected);
  uint8_t small[45];
  // One byte less than the 46 needed. The builder reports this by throwing a plain const char*, so
  // a handler for std::exception would not catch it.
  EXPECT_THROW(CapabilityServicerAgent::BuildCmfVersion(small, sizeof small), const char*);
}

TEST_F(AgentTest, RelaysFramesByteForByteButNeverTheVersionMessage) {
  StartDispatcher();
  ostrel_test::LogCapture log;
  Signal disconnected;
  std::optional<PeerSocket> peer;
  auto agent = Connect(&peer, &disconnected);
  EXPECT_TRUE(log.Contains(google::GLOG_INFO, kAgentSource,
                           "OOP Capability Servicer Agent is Initialized"));
  DispatcherClient client(context_, "tester");

  // A version message addressed to the client, then a WAMP message of a
  // session the client opened: the client's first frame is the WAMP one.
  Register(*peer, "loopback/echo");
  OpenSession(*peer, client, "loopback/echo", 77);
  Bytes version = OwnVersion();
  Bytes addressed = Frame(20, "tester", "", std::string(version.begin() + 9, version.end()));
  ASSERT_TRUE(peer->WriteFrame(addressed));
  Marker(*peer, client, "loopback/echo", 77, "wamp payload");

  // The dispatcher's request reaches the servicer unchanged; the answer
  // reaches the requester.
  const std::string body("body\0bytes", 10);
  const uint32_t id = 1;
  client.SendRequest(id, "loopback/echo", 1, "/loopback/echo?q", "h: v", body);
  const Bytes requestBytes =
      ToBytes(Cmf::MakeHttpRequest(Cmf::MessageType::HttpRequest, "tester", "loopback/echo", id, 1,
                                   "h: v", "/loopback/echo?q", body));
  auto got = peer->ReadFrame();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, requestBytes);
  ASSERT_TRUE(
      peer->WriteFrame(Cmf::MakeHttpResponse("loopback/echo", "tester", id, 201, "", "done")));
  ClientResponse response;
  ASSERT_EQ(client.WaitResponse(id, DispatcherClient::Clock::now() + kWait, &response),
            WaitOutcome::kReceived);
  EXPECT_EQ(response.status, 201);
  EXPECT_EQ(response.body, "done");
  agent.reset();
  EXPECT_EQ(disconnected.Count(), 0);
}

// Many requesters at once, bodies of mixed sizes: the servicer reads every
// request byte for byte and each requester's in the order sent (however the
// agent batches them), and every answer, of its own size and pattern,
// reaches its requester whole, nothing of one answer in another (the
// agent's message memory is reused from answer to answer).
TEST_F(AgentTest, ManyRequestersMixedSizesOrderAndBytesKept) {
  StartDispatcher();
  Signal disconnected;
  std::optional<PeerSocket> peer;
  auto agent = Connect(&peer, &disconnected);
  Register(*peer, "loopback/echo");
  constexpr int kClients = 8;
  constexpr uint32_t kRequests = 16;
  const size_t sizes[] = {0, 64, 70000, 3, 9000, 4096, 65536, 17};
  const auto body = [&](int client, uint32_t id, size_t salt) {
    const size_t size = sizes[(id + static_cast<uint32_t>(client) + salt) % std::size(sizes)];
    std::string text(size, '\0');
    for (size_t i = 0; i < size; ++i) {
      text[i] = static_cast<char>('a' + (client * 7 + id * 3 + salt + i) % 26);
    }
    return text;
  };
  const auto name = [](int client) { return "req-" + std::to_string(client); };

  std::vector<std::unique_ptr<DispatcherClient>> clients;
  clients.reserve(kClients);
  for (int c = 0; c < kClients; ++c) {
    clients.push_back(std::make_unique<DispatcherClient>(context_, name(c)));
  }
  std::vector<std::thread> senders;
  senders.reserve(kClients);
  for (int c = 0; c < kClients; ++c) {
    senders.emplace_back([&, c] {
      for (uint32_t id = 1; id <= kRequests; ++id) {
        clients[c]->SendRequest(id, "loopback/echo", 1, "/loopback/echo", "", body(c, id, 0));
      }
    });
  }
  // The servicer reads them all, then answers them from the last to the
  // first, each answer of another size than its request.
  std::map<std::string, uint32_t> lastId;
  std::vector<std::pair<std::string, uint32_t>> seen;
  for (uint32_t n = 0; n < kClients * kRequests; ++n) {
    auto frame = peer->ReadFrame();
    ASSERT_TRUE(frame.has_value()) << n;
    const std::string source = Cmf::ReadSource(frame->data(), frame->size());
    const uint32_t id = Cmf::ReadRequestId(frame->data(), frame->size());
    const int c = std::stoi(source.substr(4));
    EXPECT_EQ(*frame,
              ToBytes(Cmf::MakeHttpRequest(Cmf::MessageType::HttpRequest, source, "loopback/echo",
                                           id, 1, "", "/loopback/echo", body(c, id, 0))))
        << source << " " << id;
    EXPECT_EQ(id, lastId[source] + 1) << source;
    lastId[source] = id;
    seen.emplace_back(source, id);
  }
  for (std::thread& sender : senders) sender.join();
  for (auto it = seen.rbegin(); it != seen.rend(); ++it) {
    const int c = std::stoi(it->first.substr(4));
    ASSERT_TRUE(peer->WriteFrame(Cmf::MakeHttpResponse("loopback/echo", it->first, it->second, 200,
                                                       "", body(c, it->second, 5))));
  }
  for (int c = 0; c < kClients; ++c) {
    for (uint32_t id = 1; id <= kRequests; ++id) {
      ClientResponse response;
      ASSERT_EQ(clients[c]->WaitResponse(id, DispatcherClient::Clock::now() + kWait, &response),
                WaitOutcome::kReceived)
          << c << " " << id;
      EXPECT_TRUE(response.body == body(c, id, 5)) << c << " " << id;
    }
  }
  agent.reset();
  EXPECT_EQ(disconnected.Count(), 0);
}

TEST_F(AgentTest, ComparesEachVersionMessageAndGoesOn) {
  StartDispatcher();
  Signal disconnected;
  std::optional<PeerSocket> peer;
  auto agent = Connect(&peer, &disconnected);
  DispatcherClient client(context_, "tester");
  const std::string own = std::string("1000/") + kOwnSecondary;

  const Bytes ownVersion = OwnVersion();
  Bytes longer = ownVersion;
  longer.resize(60, 0x55);
  struct Case {
    const char* name;
    Bytes message;
    std::vector<std::string> info;
    std::vector<std::string> errors;
  };
  const Case cases[] = {
      {"own version back", OwnVersion(), {"version messages: ours: " + own + "theirs: " + own}, {}},
      {"other prime",
       Version("1001", kOwnSecondary),
       {"version messages: ours: " + own + "theirs: 1001/" + kOwnSecondary},
       {"Prime CMF versions do not match. Own: 1000, Other: 1001"}},
      {"other secondary",
       Version("1000", "0993DC1562413D5E2920DA8DD255696X"),
       {"version messages: ours: " + own + "theirs: 1000/0993DC1562413D5E2920DA8DD255696X"},
       {std::string("Secondary CMF versions do not match. Own: ") + kOwnSecondary +
        ", Other: 0993DC1562413D5E2920DA8DD255696X"}},
      {"20 bytes", Bytes(ownVersion.begin(), ownVersion.begin() + 20), {}, {}},
      {"60 bytes starting with the own",
       longer,
       {"version messages: ours: " + own + "theirs: " + own},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ostrel_test::LogCapture log;
    ASSERT_TRUE(peer->WriteFrame(c.message));
    Sync(*peer);
    std::vector<std::string> info;
    for (const std::string& text : log.Texts(kAgentSource, google::GLOG_INFO)) {
      if (text.rfind("version messages: ", 0) == 0) info.push_back(text);
    }
    EXPECT_EQ(info, c.info);
    EXPECT_EQ(log.Texts(kAgentSource, google::GLOG_ERROR), c.errors);
  }
  // A servicer's odd bytes never reach the log as they are.
  ostrel_test::LogCapture log;
  ASSERT_TRUE(peer->WriteFrame(Version("1\n00", "line\nbreak")));
  Sync(*peer);
  EXPECT_TRUE(log.Contains(google::GLOG_ERROR, kAgentSource,
                           "Prime CMF versions do not match. Own: 1000, Other: 1\\x0A00"));
  EXPECT_FALSE(log.AnyTextContains("line\nbreak"));
}

TEST_F(AgentTest, RegistrationsTravelUnderTheAgentsAddressAndEndWithTheConnection) {
  StartDispatcher();
  ostrel_test::LogCapture log;
  Signal disconnected;
  std::optional<PeerSocket> peer;
  auto agent = Connect(&peer, &disconnected);

  const Bytes reply = Register(*peer, "loopback/echo");
  EXPECT_EQ(Cmf::ReadType(reply.data(), reply.size()), Cmf::MessageType::RegistrationReply);
  EXPECT_EQ(Cmf::ReadRegistrationStatus(reply.data(), reply.size()),
            Cmf::kRegistrationStatusRegistered);
  bool found = false;
  for (const auto& r : dispatcher_->Registrations()) {
    if (r.name != "loopback/echo") continue;
    found = true;
    EXPECT_EQ(r.socketAddress, agent->Identity());
    EXPECT_EQ(r.capabilityFlag, 1);
  }
  EXPECT_TRUE(found);
  EXPECT_TRUE(log.Contains(google::GLOG_INFO, kAgentSource,
                           "Register source: loopback/echo destination: svc-dest"));

  // Twice registered, once withdrawn: gone.
  Register(*peer, "twice");
  Register(*peer, "twice");
  Register(*peer, "twice", false);
  EXPECT_FALSE(Registered("twice"));
  Register(*peer, "other/cap");

  // The end of the connection withdraws every name still relayed, towards
  // "dispatcher", and tells the owner once.
  peer->Close();
  ASSERT_TRUE(disconnected.Wait());
  EXPECT_FALSE(Registered("loopback/echo"));
  EXPECT_FALSE(Registered("other/cap"));
  EXPECT_TRUE(Registered(agent->Identity()));  // the agent's own endpoint lives on
  EXPECT_TRUE(log.Contains(google::GLOG_INFO, kAgentSource, "Pipe disconnected"));
  EXPECT_TRUE(log.Contains(google::GLOG_INFO, kAgentSource,
                           "Unregister source: loopback/echo destination: dispatcher"));
  EXPECT_TRUE(log.Contains(google::GLOG_INFO, kAgentSource,
                           "Unregister source: other/cap destination: dispatcher"));
  EXPECT_EQ(log.Count(google::GLOG_INFO, kAgentSource,
                      "Unregister source: twice destination: dispatcher"),
            0u);
  agent.reset();
  EXPECT_EQ(disconnected.Count(), 1);
  for (const auto& r : dispatcher_->Registrations()) ADD_FAILURE() << "left registered: " << r.name;
}

// A servicer cannot take a name that an in-process endpoint or another
// agent holds, nor remove it, explicitly or by going away; an agent that
// has gone leaves no socket behind.
TEST_F(AgentTest, AServicerCannotTakeOrRemoveANameAnotherRegistrantHolds) {
  StartDispatcher();
  BindActivitySink();
  // Gives the socket address that the dispatcher holds for a name, or an empty string if nobody
  // holds it. Comparing addresses shows who owns the name, which a mere check for its presence
  // would not.
  auto holder = [&](const std::string& name) {
    for (const auto& r : dispatcher_->Registrations()) {
      if (r.name == name) return r.socketAddress;
    }
    return std::string();
  };
  // An in-process endpoint's registration, as the wrapper makes it.
  {
    // A bare request socket stands in for the in-process endpoint. It registers before either
    // agent connects, so "loopback/echo" is already held when the second servicer asks for it. The
    // block closes the socket once the reply has been read.
    zmq::socket_t request(*context_, zmq::socket_type::req);
    request.set(zmq::sockopt::linger, 0);
    request.connect(Corvane::Ostrel::InprocAddress("dispatcher-register"));
    (void)request.send(
        Cmf::MakeEndpointRegistration("loopback/echo", "dispatcher", true, "{IN-PROCESS}", 1),
        zmq::send_flags::none);
    zmq::message_t reply;
    ASSERT_TRUE(request.recv(reply));
    ASSERT_EQ(Cmf::ReadRegistrationStatus(reply), Cmf::kRegistrationStatusRegistered);
  }
  Signal firstGone, secondGone;
  std::optional<PeerSocket> first, second;
  auto firstAgent = Connect(&first, &firstGone);
  auto secondAgent = Connect(&second, &secondGone);
  const Bytes own = Register(*first, "oop/cap");
  ASSERT_EQ(Cmf::ReadRegistrationStatus(own.data(), own.size()),
            Cmf::kRegistrationStatusRegistered);
  ASSERT_TRUE(NextNote().has_value());  // the first servicer's registration
  // One outlet for the in-process endpoint and one for each of the two agents. "oop/cap" adds
  // none, since it is registered under the first agent's address.
  EXPECT_EQ(dispatcher_->OutletCount(), 3u);

  for (const char* name : {"loopback/echo", "oop/cap"}) {
    SCOPED_TRACE(name);
    const std::string before = holder(name);
    // A refused registration and a refused removal both answer "unregistered", which is also the
    // answer to a removal that worked. The reply alone therefore cannot show that the name
    // survived; the unchanged holder does.
    for (const bool reg : {true, false}) {
      const Bytes reply = Register(*second, name, reg);
      ASSERT_FALSE(reply.empty());
      EXPECT_EQ(Cmf::ReadRegistrationStatus(reply.data(), reply.size()),
                Cmf::kRegistrationStatusUnregistered);
      EXPECT_EQ(holder(name), before);
    }
  }
  // None of the refused attempts reached the activity monitor (which would
  // track or untrack, and so forget the counts of, the holder's name): the
  // next note of the second agent is that of a frame it relays.
  Register(*second, "other/marker");
  auto note = NextNote();
  ASSERT_TRUE(note.has_value());
  // Kind 0 and no flag, because the note reflects the flag 0 in the servicer's frame and not the
  // flag 1 under which the agent registers the name.
  EXPECT_EQ(*note, ToBytes(Cmf::MakeActivity("other/marker", "svc-dest", 0, false)));

  Register(*second, "loopback/echo");  // refused, so not withdrawn at the end either
  second->Close();
  ASSERT_TRUE(secondGone.Wait());
  // The second agent is completely gone before the holders are checked, so whatever it withdraws
  // on its way out would show here.
  secondAgent.reset();
  EXPECT_EQ(holder("loopback/echo"), "{IN-PROCESS}");
  EXPECT_EQ(holder("oop/cap"), firstAgent->Identity());

  // The first servicer still gets its name's requests.
  DispatcherClient client(context_, "tester", dispatcher_.get());
  client.SendRequest(1, "oop/cap", 1, "/oop/cap", "", "");
  auto got = first->ReadFrame();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(Cmf::ReadDestination(got->data(), got->size()), "oop/cap");

  first->Close();
  ASSERT_TRUE(firstGone.Wait());
  firstAgent.reset();
  EXPECT_EQ(holder("oop/cap"), "");
  EXPECT_EQ(dispatcher_->OutletCount(), 1u);  // the in-process endpoint's only
}

TEST_F(AgentTest, AServicerCannotHoldMoreThan1024Registrations) {
  StartDispatcher();
  ostrel_test::LogCapture log;
  Signal disconnected;
  std::optional<PeerSocket> peer;
  auto agent = Connect(&peer, &disconnected);
  // The same name each time: the limit counts registrations, not distinct names. The 1024th is
  // still accepted and the 1025th is refused.
  for (int i = 0; i < 1024; ++i) {
    ASSERT_EQ(Status(Register(*peer, "many")), Cmf::kRegistrationStatusRegistered);
  }
  EXPECT_EQ(Status(Register(*peer, "many")), Cmf::kRegistrationStatusUnregistered);
  // Comparing the whole list proves that exactly one error was logged, and that it counts one
  // refused frame, for the single attempt over the limit.
  EXPECT_EQ(log.Texts(kAgentSource, google::GLOG_ERROR),
            std::vector<std::string>{
                "Servicer " + agent->Identity() +
                " (account svc-test): 1 frame(s) refused since the last line: more "
                "registrations than a servicer may hold; latest: registration of many: the "
                "servicer holds 1024 registrations already"});
  // A single removal gives up the name with all of its 1024 registrations, and it is still
  // accepted while the servicer is at its limit.
  EXPECT_EQ(Status(Register(*peer, "many", false)), Cmf::kRegistrationStatusUnregistered);
  EXPECT_FALSE(Registered("many"));
}

TEST_F(AgentTest, TheRegistrarsReplyReachesTheServicerUnchanged) {
  // Must exist before Connect, because Initialize waits for a reply to the agent's own
  // registration.
  FakeRegistrar registrar(context_);
  Signal disconnected;
  std::optional<PeerSocket> peer;
  auto agent = Connect(&peer, &disconnected);
  // A 9-byte header with payload length 4, and four bytes that are no ordinary status. An agent
  // that interpreted the reply and built its own would not reproduce them. The reply is set after
  // Connect, so the agent's own registration was answered without it.
  const Bytes odd = {7, 0, 0, 0, 0, 4, 0, 0, 0, 0xDE, 0xAD, 0xBE, 0xEF};
  registrar.SetReply(odd);
  EXPECT_EQ(Register(*peer, "loopback/echo"), odd);
  // The last request is the servicer's registration as the agent passed it on; the first, read
  // further down, is the one the agent made for itself while connecting.
  const Bytes relayed = registrar.Requests().back();
  EXPECT_EQ(Cmf::ReadRegistrationSocketAddress(relayed.data(), relayed.size()), agent->Identity());
  EXPECT_EQ(Cmf::ReadRegistrationCapabilityFlag(relayed.data(), relayed.size()), 1);
  EXPECT_EQ(Cmf::ReadSource(relayed.data(), relayed.size()), "loopback/echo");
  // The agent's own registration carried flag 0.
  const Bytes own = registrar.Requests().front();
  EXPECT_EQ(Cmf::ReadSource(own.data(), own.size()), agent->Identity());
  EXPECT_EQ(Cmf::ReadRegistrationCapabilityFlag(own.data(), own.size()), 0);
  EXPECT_EQ(Cmf::ReadDestination(own.data(), own.size()), "dispatcher");
}

TEST_F(AgentTest, RevokesTokensAtTheLengthLimitsWithoutLoggingThem) {
  StartDispatcher();
  Signal disconnected;
  std::optional<PeerSocket> peer;
  auto agent = Connect(&peer, &disconnected);
  DispatcherClient client(context_, "tester");
  const char kSuspect[] =
      "Request to revoke rat contained suspect payload (RAT value too short or exceeds 4kb)!";
  const char kProcessing[] = "Processing revoke rat message received on zmq socket";
  struct Case {
    size_t length;
    bool suspect;
  };
  // Lengths from 10 to 4096 are accepted quietly, while 9 and 5000 fall outside and cause the
  // warning. The warning changes only what is logged: in all four cases the token must end up
  // revoked and the success line must give its length.
  for (const Case c : {Case{9, true}, Case{10, false}, Case{4096, false}, Case{5000, true}}) {
    SCOPED_TRACE(c.length);
    ostrel_test::LogCapture log;
    // Each length gets its own letter (9 gives 'j', 10 gives 'k', 4096 gives 'o', 5000 gives 'i'),
    // so no token is part of another and a revocation left from an earlier case cannot satisfy the
    // check.
    const std::string token(c.length, static_cast<char>('a' + c.length % 26));
    ASSERT_TRUE(peer->WriteFrame(Cmf::MakeRevokeRat(token, agent->Identity())));
    Sync(*peer);
    EXPECT_TRUE(log.Contains(google::GLOG_INFO, kAgentSource, "RevokeRat message received"));
    EXPECT_EQ(log.Contains(google::GLOG_WARNING, kAgentSource, kSuspect), c.suspect);
    EXPECT_EQ(log.Contains(google::GLOG_INFO, kAgentSource, kProcessing), !c.suspect);
    EXPECT_TRUE(log.Contains(google::GLOG_INFO, kAgentSource,
                             "Successfully revoked rat [" + std::to_string(c.length) + "]"));
    EXPECT_TRUE(Corvane::Ostrel::Common::RatManager::GetInstance()->IsRatRevoked(token));
    EXPECT_FALSE(log.AnyTextContains(token));
  }
  // A length the signed field cannot hold is refused as too short.
  ostrel_test::LogCapture log;
  // The two length bytes are 0x8000 in little-endian order, which is 32768, or -32768 in a signed
  // 16-bit field. "abc" is a separate literal because "\x80abc" would be read as one long hex
  // escape.
  Bytes tooLong = Frame(19, "cs_agent", "svc", std::string("\x00\x80", 2) + "abc");
  ASSERT_TRUE(peer->WriteFrame(tooLong));
  Sync(*peer);
  // The error is logged under the communicator's source, not the agent's: the failure leaves the
  // message handler and is reported there. The Sync before it shows that the connection goes on.
  EXPECT_TRUE(log.Contains(google::GLOG_ERROR, "common\\SocketCommunicator",
                           "Handling a message of " + std::to_string(tooLong.size()) +
                               " bytes failed: buffer too small"));
}

TEST_F(AgentTest, ActivityNotesByKind) {
  StartDispatcher();
  BindActivitySink();
  Signal disconnected;
  std::optional<PeerSocket> peer;
  auto agent = Connect(&peer, &disconnected);
  DispatcherClient client(context_, "tester");

  struct Case {
    const char* name;
    Bytes fromServicer;
    uint16_t kind;
    bool flag;
    std::string source;
    std::string destination;
  };
  Bytes noFlag = Registration("svc/cap/x", true, "d", 1);
  noFlag.pop_back();  // ends before its capability flag
  const Case cases[] = {
      {"registration, flag 0", Registration("svc/cap/x", true, "d", 0), 0, false, "svc/cap", "d"},
      {"registration, flag 1", Registration("svc/cap/x", true, "d", 1), 1, true, "svc/cap", "d"},
      {"unregistration, flag 1", Registration("svc/cap/x", false, "d", 1), 1, false, "svc/cap",
       "d"},
      {"registration without flag", noFlag, 1, true, "svc/cap", "d"},
      {"revocation", ToBytes(Cmf::MakeRevokeRat("0123456789", "x")), 0, false,
       "pluginmanager_cswrapper", "cs_agent"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(peer->WriteFrame(c.fromServicer));
    auto note = NextNote();
    ASSERT_TRUE(note.has_value());
    EXPECT_EQ(*note, ToBytes(Cmf::MakeActivity(c.source, c.destination, c.kind, c.flag)));
    if (c.fromServicer[0] == 1) {
      ASSERT_TRUE(peer->ReadFrame().has_value());  // the reply
    }
  }

  // A request from the dispatcher: kind 2, base address of its source.
  Register(*peer, "loopback/echo");
  ASSERT_TRUE(NextNote().has_value());  // the registration's own note
  DispatcherClient deep(context_, "req/client/deep");
  zmq::message_t request = Cmf::MakeHttpRequest(Cmf::MessageType::HttpRequest, "req/client/deep",
                                                "loopback/echo", 5, 1, "", "/", "");
  deep.SendFrame(request);
  ASSERT_TRUE(peer->ReadFrame().has_value());
  auto note = NextNote();
  ASSERT_TRUE(note.has_value());
  EXPECT_EQ(*note, ToBytes(Cmf::MakeActivity("req/client", "loopback/echo", 2, false)));
  // A session opening from the dispatcher: kind 3.
  zmq::message_t open = Cmf::MakeWampSessionOpen("req/client/deep", "loopback/echo", 1, 0, 2);
  deep.SendFrame(open);
  ASSERT_TRUE(peer->ReadFrame().has_value());
  note = NextNote();
  ASSERT_TRUE(note.has_value());
  EXPECT_EQ(*note, ToBytes(Cmf::MakeActivity("req/client", "loopback/echo", 3, false)));
}

// A communicator that hands the agent one frame of the servicer's from the
// thread that attaches the message callback, before the attach returns: the
// earliest moment a real reader thread can deliver.
class DeliversOnAttach : public Corvane::Ostrel::Common::IOutOfProcCommunicator {
 public:
  DeliversOnAttach(std::unique_ptr<IOutOfProcCommunicator> inner, Bytes frame)
      : inner_(std::move(inner)), frame_(std::move(frame)) {}
  bool SendData(const void* data, size_t size) override { return inner_->SendData(data, size); }
  bool TrySendData(const void* data, size_t size) override {
    return inner_->TrySendData(data, size);
  }
  void SetMessageCallback(Corvane::Ostrel::Common::IOutOfProcCommCallback* callback) override {
    inner_->SetMessageCallback(callback);
    if (callback == nullptr || delivered_) return;
    delivered_ = true;
    callback->onMessageReceived(this, frame_.data(), frame_.size());
  }
  void SetDisconnectCallback(Corvane::Ostrel::Common::IOutOfProcCommCallback* callback) override {
    inner_->SetDisconnectCallback(callback);
  }

 private:
  std::unique_ptr<IOutOfProcCommunicator> inner_;
  Bytes frame_;
  bool delivered_ = false;
};

// A servicer registers the moment its connection is attached, before the
// agent has finished initializing: the registration is still noted, so the
// monitor tracks the name and counts its requests.
TEST_F(AgentTest, ARegistrationHandledWhileTheAgentInitializesIsNoted) {
  StartDispatcher();
  BindActivitySink();
  Signal disconnected;
  std::optional<PeerSocket> peer;
  CapabilityServicerAgent agent;
  agent.SetAdmittedPeer(TestPeer());
  agent.Initialize(context_,
                   std::make_unique<DeliversOnAttach>(NewConnection(&peer),
                                                      Registration("oop/first", true, "d", 1)),
                   disconnected.Callback());
  // The reply to the registration, then the agent's version message.
  auto reply = peer->ReadFrame();
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(Status(*reply), Cmf::kRegistrationStatusRegistered);
  EXPECT_TRUE(Registered("oop/first"));
  auto note = NextNote();
  ASSERT_TRUE(note.has_value()) << "the registration's note was lost";
  EXPECT_EQ(*note, ToBytes(Cmf::MakeActivity("oop/first", "d", 1, true)));
}

TEST_F(AgentTest, NoActivityNotesOnlyWhenBothSwitchesAreSet) {
  StartDispatcher();
  BindActivitySink();
  DispatcherClient client(context_, "tester");
  struct Case {
    bool samUpdateOff;
    bool analyticsOff;
    bool notes;
  };
  // The silent case comes first, while the sink cannot yet hold a note from another case that
  // would be mistaken for one of its own.
  for (const Case c : {Case{true, true, false}, Case{true, false, true}, Case{false, true, true}}) {
    SCOPED_TRACE(std::to_string(c.samUpdateOff) + std::to_string(c.analyticsOff));
    // Both switches are set before the agent of the case is created, so it runs under them from
    // its start.
    ASSERT_EQ(DevKeyReader::SetDisableSamUpdate(c.samUpdateOff), DevKeyReader::kStatusDone);
    ASSERT_EQ(DevKeyReader::SetDisableAnalytics(c.analyticsOff), DevKeyReader::kStatusDone);
    Signal disconnected;
    std::optional<PeerSocket> peer;
    auto agent = Connect(&peer, &disconnected);
    Register(*peer, "svc/traffic");
    // With notes on, the registration's note is there; with notes off,
    // nothing arrives while the sink waits a while.
    auto note = NextNote(c.notes ? kWait : std::chrono::milliseconds(300));
    EXPECT_EQ(note.has_value(), c.notes);
  }
}

TEST_F(AgentTest, RealActivityMonitorSeesTheRelayedTraffic) {
  StartDispatcher();
  ActivityMonitor::Initialize(context_);
  {
    Signal disconnected;
    std::optional<PeerSocket> peer;
    auto agent = Connect(&peer, &disconnected);
    DispatcherClient client(context_, "tester");
    // Taken after the agent has connected and just before the registration, so that the clock has
    // to move past this point for the test to pass.
    const auto before = ActivityMonitor::GetInstance()->GetLastActiveTime();
    Register(*peer, "svc/traffic");
    // The monitor has no reply to wait for: watch its clock, bounded.
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    bool advanced = false;
    while (!advanced && std::chrono::steady_clock::now() < deadline) {
      advanced = ActivityMonitor::GetInstance()->GetLastActiveTime() > before;
      if (!advanced) std::this_thread::yield();
    }
    EXPECT_TRUE(advanced);
  }
  // The block above has already ended the agent and the client. The dispatcher stops next, then
  // the context shutdown ends the monitor's thread, and only then is the monitor itself shut down.
  dispatcher_->Stop();
  context_->shutdown();  // ends the monitor's thread
  ActivityMonitor::Shutdown();
}

// Uses wait a moment to go to the monitor together; a clean stop sends what
// waits. Requests relayed just before the agent is finalized are all
// counted, once each, with none left out.
TEST_F(AgentTest, EveryRequestRelayedBeforeACleanStopIsCountedOnce) {
  StartDispatcher();
  ActivityMonitor::Initialize(context_);
  auto monitor = ActivityMonitor::GetInstance();
  constexpr int kRequests = 40;
  {
    Signal disconnected;
    std::optional<PeerSocket> peer;
    auto agent = Connect(&peer, &disconnected);
    DispatcherClient client(context_, "tester");
    ASSERT_EQ(Status(Exchange(*peer, Registration("svc/counted", true, "svc-dest", 1))),
              Cmf::kRegistrationStatusRegistered);
    for (uint32_t id = 1; id <= kRequests; ++id) {
      client.SendRequest(id, "svc/counted", 1, "/svc/counted", "", "x");
      ASSERT_TRUE(peer->ReadFrame().has_value());  // relayed, and so noted
    }
    agent.reset();  // at once: the last uses are still held by the agent
  }
  const auto total = [&] {
    for (const auto& endpoint : monitor->GetEndpointCounts()) {
      if (endpoint.name == "svc/counted") return endpoint.total;
    }
    return std::int64_t{-1};
  };
  for (auto until = std::chrono::steady_clock::now() + kWait;
       total() < kRequests && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(monitor->WaitUntilWritten(kWait));
  EXPECT_EQ(total(), kRequests);
  monitor.reset();
  dispatcher_->Stop();
  context_->shutdown();  // ends the monitor's thread
  ActivityMonitor::Shutdown();
}

TEST_F(AgentTest, BadStreamsFromTheServicerEndTheConnectionAndItsRegistrations) {
  StartDispatcher();
  DispatcherClient client(context_, "tester");
  // The length prefix announces 100 bytes, but only three follow before the peer closes.
  Bytes cut = {100, 0, 0, 0, 1, 2, 3};
  struct Case {
    const char* name;
    Bytes bytes;
    bool close;
  };
  // In the first two cases the peer keeps its end open, so the agent has to end the connection by
  // itself on reading the length. Only the third case closes from the servicer's side.
  const Case cases[] = {
      {"zero length", {0, 0, 0, 0}, false},
      {"oversized length", {0x01, 0x00, 0x00, 0x01}, false},  // 16 MiB + 1
      {"closed mid-frame", cut, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ostrel_test::LogCapture log;
    Signal disconnected;
    std::optional<PeerSocket> peer;
    auto agent = Connect(&peer, &disconnected);
    Register(*peer, "bad/stream");
    // Garbage inside a good frame is refused by the handler only.
    ASSERT_TRUE(peer->WriteFrame(Bytes{200, 9, 9}));
    // The reply proves that the connection survived the bad frame, so the disconnect awaited below
    // can only come from the raw bytes.
    Sync(*peer);
    ASSERT_TRUE(peer->WriteRaw(c.bytes));
    if (c.close) peer->Close();
    ASSERT_TRUE(disconnected.Wait());
    EXPECT_FALSE(Registered("bad/stream"));
    EXPECT_TRUE(log.Contains(google::GLOG_INFO, kAgentSource, "Pipe disconnected"));
    EXPECT_FALSE(log.Texts("common\\SocketCommunicator", google::GLOG_ERROR).empty());
  }
}

TEST_F(AgentTest, AServicerThatStopsReadingIsCutOffWithoutBlockingTheDispatcher) {
  StartDispatcher();
  ostrel_test::LogCapture log;
  SocketCommunicatorSettings settings;
  settings.sendTimeout = std::chrono::milliseconds(300);
  Signal disconnected;
  std::optional<PeerSocket> peer;
  auto agent = Connect(&peer, &disconnected, settings);
  Register(*peer, "slow/cap");
  DispatcherClient client(context_, "tester");
  const std::string body(256 * 1024, 'b');
  // The servicer reads nothing more; requests keep coming until the agent
  // gives up on it.
  for (int i = 0; i < 400 && disconnected.Count() == 0; ++i) {
    client.SendRequest(static_cast<uint32_t>(i + 1), "slow/cap", 1, "/slow/cap", "", body);
    if (i % 16 == 15) disconnected.Wait();
  }
  ASSERT_TRUE(disconnected.Wait());
  EXPECT_TRUE(log.Contains(
      google::GLOG_ERROR, "common\\SocketCommunicator",
      "Send of " +
          std::to_string(Cmf::HttpRequestLength("tester", "slow/cap", "", "/slow/cap", body)) +
          " bytes did not complete within 300 ms; closing the connection"));
  // The writer says so once its send returns, which may be after the
  // connection's end reached the test.
  EXPECT_TRUE(
      log.WaitFor(google::GLOG_ERROR, kAgentSource, "Failed to send data on the named pipe"));
  EXPECT_FALSE(Registered("slow/cap"));
  // The dispatcher still serves: the name is unknown now.
  ClientResponse response;
  ASSERT_EQ(client.Request(1000, "slow/cap", 1, "/slow/cap", "", "", kWait, &response),
            WaitOutcome::kReceived);
  EXPECT_EQ(response.status, 404);
}

TEST_F(AgentTest, DetachedWhileInitializeWaitsItNeverAttaches) {
  FakeRegistrar registrar(context_);
  registrar.HoldFirst();
  ostrel_test::LogCapture log;
  Signal disconnected;
  std::optional<PeerSocket> peer;
  CapabilityServicerAgent agent;
  std::thread init(
      [&] { agent.Initialize(context_, NewConnection(&peer), disconnected.Callback()); });
  ASSERT_TRUE(registrar.WaitRequests(1));  // the listening thread waits for its reply
  agent.DisconnectCommunicationToCs();
  registrar.Release();
  init.join();
  EXPECT_TRUE(log.Contains(google::GLOG_INFO, kAgentSource,
                           "communication disconnected by other thread already. Abort any further "
                           "attempt to connect"));
  // The communicator was destroyed unattached: no version message, just the end.
  EXPECT_FALSE(peer->ReadFrame().has_value());
  EXPECT_FALSE(peer->TimedOut());
  EXPECT_FALSE(log.Contains(google::GLOG_INFO, kAgentSource,
                            "OOP Capability Servicer Agent is Initialized"));
}

TEST_F(AgentTest, ContextTerminationEndsTheListeningThreadNotTheProcess) {
  StartDispatcher();
  ostrel_test::LogCapture log;
  Signal disconnected;
  std::optional<PeerSocket> peer;
  auto agent = Connect(&peer, &disconnected);
  Register(*peer, "loopback/echo");
  context_->shutdown();
  EXPECT_TRUE(log.WaitFor(google::GLOG_ERROR, kAgentSource,
                          std::string("ZMQ context terminated: ") + zmq_strerror(ETERM)));
  EXPECT_TRUE(log.WaitFor(
      google::GLOG_INFO, kAgentSource,
      "Exiting: Corvane::Ostrel::CapabilityServicerAgent::ZmqListenFunction " + agent->Identity()));
  // A frame from the servicer now fails in the handler only.
  ASSERT_TRUE(peer->WriteFrame(Frame(200, "x", "y", "z")));
  // The agent still ends cleanly, its connection with it.
  agent.reset();
  EXPECT_TRUE(peer->WaitForEnd());
}

TEST_F(AgentTest, FinalizeOfAnAgentNeverInitializedOnlyLogs) {
  ostrel_test::LogCapture log;
  CapabilityServicerAgent agent;
  agent.Finalize();
  EXPECT_EQ(log.Texts(kAgentSource, google::GLOG_INFO),
            std::vector<std::string>{"Agent not initialized"});
}

TEST_F(AgentTest, ThreadNameAndLinesCarryTheIdentity) {
  StartDispatcher();
  ostrel_test::LogCapture log;
  Signal disconnected;
  std::optional<PeerSocket> peer;
  auto agent = Connect(&peer, &disconnected);
  const std::string f = "Corvane::Ostrel::CapabilityServicerAgent::ZmqListenFunction";
  const std::string identity = agent->Identity();
  EXPECT_EQ(identity.size(), 38u);
  // Two agents' threads are told apart by a part of their identities.
  std::optional<PeerSocket> otherPeer;
  auto other = Connect(&otherPeer, &disconnected);
  std::vector<std::string> expected;
  for (const std::string& id : {identity, other->Identity()}) {
    for (const char* prefix : {"CSA ", "CSA-tx "}) {
      expected.push_back(std::string(prefix) + id.substr(1, 8));
      EXPECT_LE(expected.back().size(), 15u);
    }
  }
  // Each thread names itself as it starts, which may be just after the
  // connection is up: read the names until all four are there, or 5 s.
  std::vector<std::string> names;
  const auto allNamedOnce = [&] {
    return std::all_of(expected.begin(), expected.end(), [&](const std::string& name) {
      return std::count(names.begin(), names.end(), name) == 1;
    });
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  do {
    names.clear();
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
      std::ifstream comm(task.path() / "comm");
      std::string name;
      std::getline(comm, name);
      names.push_back(name);
    }
  } while (!allNamedOnce() && std::chrono::steady_clock::now() < deadline &&
           (std::this_thread::yield(), true));
  for (const std::string& name : expected) {
    EXPECT_EQ(std::count(names.begin(), names.end(), name), 1) << name;
  }
  other.reset();
  agent.reset();
  const std::vector<std::string> lines = log.Texts(kAgentSource, google::GLOG_INFO);
  auto at = [&](const std::string& text) {
    return std::find(lines.begin(), lines.end(), text) - lines.begin();
  };
  const auto n = static_cast<decltype(at(""))>(lines.size());
  EXPECT_LT(at("Starting thread: " + f + " " + identity), n);
  EXPECT_LT(at("Thread " + f + " told to shutdown"),
            at("Unregister source: " + identity + " destination: dispatcher"));
  EXPECT_LT(at("Unregister source: " + identity + " destination: dispatcher"),
            at("Exiting: " + f + " " + identity));
  EXPECT_LT(at("Exiting: " + f + " " + identity), n);
}

}  // namespace
