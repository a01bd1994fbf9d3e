// An admitted servicer that sends what it should not, as raw frames over a
// real agent connection to the reference dispatcher: the agent passes on
// only what a servicer in its place may send, refuses registrations outside
// its grants, and ends connections that stop answering or run other code.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <ostrel/ErrorResponse.h>
#include "tests/outofproc/AgentFixture.h"
#include "tests/support/LogCapture.h"

namespace ostrel_test {
namespace {

using Corvane::Ostrel::ErrorResponse;
using Corvane::Ostrel::ServicerAgentLimits;
using Corvane::Ostrel::ServicerFramePolicy;
using Corvane::Ostrel::Common::DevKeyReader;
using Corvane::Ostrel::Common::SocketCommunicatorSettings;
using Corvane::Ostrel::Host::ClientResponse;
using Corvane::Ostrel::Host::WaitOutcome;
using Refusal = ServicerFramePolicy::Refusal;
using MT = Cmf::MessageType;

// Turns the enum into the byte it has on the wire, so that it compares directly with the first
// byte of a reply.
constexpr uint8_t T(MT type) { return static_cast<uint8_t>(type); }

// The start of every refusal line of `agent`.
std::string Who(const Corvane::Ostrel::CapabilityServicerAgent& agent,
                const std::string& account = kServicerAccount) {
  // Built from the agent's own identity, so call it while the agent still exists. It ends in a
  // colon and a space, which puts whatever the line says next, such as a frame count, exactly at
  // the prefix's length.
  return "Servicer " + agent.Identity() + " (account " + account + "): ";
}

// Sums the counts of the refusal lines of one kind.
uint64_t CountedInLines(const std::vector<LogLine>& lines, const std::string& who, Refusal kind) {
  // The leading space ends the number in front of it, and the closing semicolon keeps a kind from
  // matching a longer text that merely starts the same way.
  const std::string middle = " frame(s) refused since the last line: " +
                             std::string(ServicerFramePolicy::RefusalText(kind)) + ";";
  uint64_t sum = 0;
  for (const LogLine& line : lines) {
    if (line.severity != google::GLOG_ERROR || line.source != kAgentSource) continue;
    // A search from position 0 backwards is a test for "starts with", so lines about other agents
    // or other accounts are left out of the sum.
    if (line.text.rfind(who, 0) != 0) continue;
    const size_t at = line.text.find(middle);
    if (at == std::string::npos) continue;
    // Only the digits stand between the prefix and the middle part: in a line reading "12 frame(s)
    // refused since the last line", the cut-out text is "12" and the sum grows by 12.
    sum += std::stoull(line.text.substr(who.size(), at - who.size()));
  }
  return sum;
}

// Waits, bounded, until the refusal lines of `kind` add up to `expected`
// (what a second leaves over is written at the listening thread's next
// tick); true when they do exactly.
bool LinesAddUpTo(const LogCapture& log, const std::string& who, Refusal kind, uint64_t expected) {
  // The wait stops at "at least" so that a count that is too high ends it as well. Its result is
  // not needed, because the comparison below decides.
  log.WaitUntil([&](const std::vector<LogLine>& lines) {
    return CountedInLines(lines, who, kind) >= expected;
  });
  // Reads the lines afresh and asks for equality, so frames counted twice in the log fail here
  // just as missing ones do.
  return CountedInLines(log.Lines(), who, kind) == expected;
}

class HostileServicerTest : public AgentFixture {
 protected:
  // The dispatcher is built on the context that the base set-up prepares, and agents register with
  // it, so it has to run before a test calls Connect.
  void SetUp() override {
    AgentFixture::SetUp();
    StartDispatcher();
  }
};

// The hostile servicer holds loopback/echo and has a request (id 1) and a
// WAMP session (5) of the client "tester" outstanding, and a session (8)
// that the client has closed; a victim servicer
// holds other/victim, with a request of "tester" (id 9) and one of
// "bystander" (id 1) outstanding. Nothing the hostile servicer forges may
// reach the client, the bystander, the victim or the dispatcher's tables;
// what it may send still passes.
TEST_F(HostileServicerTest, ForgedFramesAreRefusedCountedAndNeverDelivered) {
  LogCapture log;
  Signal hostileGone, victimGone;
  std::optional<PeerSocket> hostile, victim;
  auto agent = Connect(&hostile, &hostileGone);
  auto victimAgent = Connect(&victim, &victimGone);
  ASSERT_EQ(Status(Register(*hostile, "loopback/echo")), Cmf::kRegistrationStatusRegistered);
  ASSERT_EQ(Status(Register(*victim, "other/victim")), Cmf::kRegistrationStatusRegistered);

  Client tester(context_, "tester");
  Client bystander(context_, "bystander");
  tester.SendRequest(1, "loopback/echo", 1, "/loopback/echo", "", "");
  ASSERT_TRUE(hostile->ReadFrame().has_value());
  OpenSession(*hostile, tester, "loopback/echo", 5);
  OpenSession(*hostile, tester, "loopback/echo", 8);
  zmq::message_t closed = Cmf::MakeWampSessionClose("tester", "loopback/echo", 8);
  tester.SendFrame(closed);
  ASSERT_TRUE(hostile->ReadFrame().has_value());
  tester.SendRequest(9, "other/victim", 1, "/other/victim", "", "");
  bystander.SendRequest(1, "other/victim", 1, "/other/victim", "", "");
  ASSERT_TRUE(victim->ReadFrame().has_value());
  ASSERT_TRUE(victim->ReadFrame().has_value());

  auto answer = [](MT type, const std::string& from, const std::string& to, uint32_t id) {
    return ToBytes(type == MT::HttpResponse
                       ? Cmf::MakeHttpResponse(from, to, id, 200, "", "forged")
                       : Cmf::MakeTokenAuthResponse(from, to, id, 200, "", "forged"));
  };
  struct Case {
    const char* what;
    Bytes frame;
    Refusal refusal;
  };
  const Case cases[] = {
      {"answer under another holder's name", answer(MT::HttpResponse, "other/victim", "tester", 9),
       Refusal::kAnswer},
      {"answer with a guessed id (sent to another capability)",
       answer(MT::HttpResponse, "loopback/echo", "tester", 9), Refusal::kAnswer},
      {"right id to the wrong requester", answer(MT::HttpResponse, "loopback/echo", "bystander", 1),
       Refusal::kAnswer},
      {"right id, answer of the other type",
       answer(MT::TokenAuthResponse, "loopback/echo", "tester", 1), Refusal::kAnswer},
      {"WAMP message of a session never opened",
       ToBytes(Cmf::MakeWampMessage("loopback/echo", "tester", 6, "forged")), Refusal::kSession},
      {"WAMP message of an open session under another name",
       ToBytes(Cmf::MakeWampMessage("other/victim", "tester", 5, "forged")), Refusal::kSession},
      {"WAMP message of a session its requester closed",
       ToBytes(Cmf::MakeWampMessage("loopback/echo", "tester", 8, "forged")), Refusal::kSession},
      {"WAMP close of a session never opened",
       ToBytes(Cmf::MakeWampSessionClose("loopback/echo", "tester", 6)), Refusal::kSession},
      {"auth path set on a name it does not hold",
       ToBytes(Cmf::MakeAuthPath("other/victim", "resourceaccesstoken", "other/victim",
                                 "loopback/echo", true)),
       Refusal::kAuthPath},
      {"auth path of another's capability, sent from its own name",
       ToBytes(Cmf::MakeAuthPath("loopback/echo", "resourceaccesstoken", "other/victim",
                                 "loopback/echo", true)),
       Refusal::kAuthPath},
      {"auth path removed from another's capability",
       ToBytes(
           Cmf::MakeAuthPath("loopback/echo", "resourceaccesstoken", "other/victim", "", false)),
       Refusal::kAuthPath},
      {"auth path frame to a requester",
       ToBytes(Cmf::MakeAuthPath("loopback/echo", "tester", "loopback/echo", "x", true)),
       Refusal::kAuthPath},
      {"request to another capability",
       ToBytes(Cmf::MakeHttpRequest(MT::HttpRequest, "loopback/echo", "other/victim", 3, 1, "",
                                    "/other/victim", "")),
       Refusal::kType},
      {"token check of another capability",
       ToBytes(Cmf::MakeHttpRequest(MT::TokenAuthRequest, "loopback/echo", "other/victim", 4, 1, "",
                                    "/", "")),
       Refusal::kType},
      {"request to a requester",
       ToBytes(Cmf::MakeHttpRequest(MT::HttpRequest, "loopback/echo", "tester", 3, 1, "", "/", "")),
       Refusal::kType},
      {"session opening", ToBytes(Cmf::MakeWampSessionOpen("loopback/echo", "tester", 7, 0, 0)),
       Refusal::kType},
      {"registration reply", ToBytes(Cmf::MakeRegistrationReply("loopback/echo", "tester", 3)),
       Refusal::kType},
      {"activity note", ToBytes(Cmf::MakeActivity("loopback/echo", "tester", 2, false)),
       Refusal::kType},
      {"unknown type", Frame(200, "tester", "loopback/echo", "x"), Refusal::kType},
      {"answer cut short", Bytes{3, 6, 0, 0, 0, 0, 0, 0, 0, 't', 'e', 's', 't', 'e', 'r'},
       Refusal::kMalformed},
  };
  std::map<Refusal, uint64_t> expected;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(hostile->WriteFrame(c.frame));
    ++expected[c.refusal];
  }
  Sync(*hostile);

  // Nothing reached the client as a frame, and the forged answers were not
  // taken for the victim's.
  Marker(*hostile, tester, "loopback/echo", 5, "genuine wamp");
  ASSERT_TRUE(
      victim->WriteFrame(Cmf::MakeHttpResponse("other/victim", "tester", 9, 200, "", "genuine")));
  ASSERT_TRUE(victim->WriteFrame(
      Cmf::MakeHttpResponse("other/victim", "bystander", 1, 200, "", "genuine")));
  ClientResponse response;
  ASSERT_EQ(tester.WaitResponse(9, Client::Clock::now() + kWait, &response),
            WaitOutcome::kReceived);
  EXPECT_EQ(response.body, "genuine");
  ASSERT_EQ(bystander.WaitResponse(1, Client::Clock::now() + kWait, &response),
            WaitOutcome::kReceived);
  EXPECT_EQ(response.body, "genuine");
  // The victim's next frame is the next real request, not the forged one.
  tester.SendRequest(10, "other/victim", 1, "/other/victim", "", "");
  auto next = victim->ReadFrame();
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(Cmf::ReadRequestId(next->data(), next->size()), 10u);
  EXPECT_EQ(Cmf::ReadSource(next->data(), next->size()), "tester");
  EXPECT_EQ(dispatcher_->AuthenticationAddress("other/victim").value_or(""), "");

  // What the hostile servicer may send still passes: its own answer, once.
  ASSERT_TRUE(
      hostile->WriteFrame(Cmf::MakeHttpResponse("loopback/echo", "tester", 1, 201, "", "mine")));
  ASSERT_EQ(tester.WaitResponse(1, Client::Clock::now() + kWait, &response),
            WaitOutcome::kReceived);
  EXPECT_EQ(response.status, 201);
  ASSERT_TRUE(
      hostile->WriteFrame(Cmf::MakeHttpResponse("loopback/echo", "tester", 1, 201, "", "again")));
  Sync(*hostile);
  ++expected[Refusal::kAnswer];

  const std::string who = Who(*agent);
  for (const auto& [kind, count] : expected) {
    SCOPED_TRACE(ServicerFramePolicy::RefusalText(kind));
    EXPECT_EQ(agent->RefusedFrames(kind), count);
    EXPECT_TRUE(LinesAddUpTo(log, who, kind, count));
  }
  EXPECT_TRUE(log.Contains(google::GLOG_ERROR, kAgentSource,
                           who + "1 frame(s) refused since the last line: an answer to no request "
                                 "outstanding at this servicer; latest: type 3 from other/victim "
                                 "to tester"));
  EXPECT_EQ(victimAgent->RefusedFrames(Refusal::kAnswer), 0u);
}

// A flood of forged answers is counted, not logged frame by frame.
TEST_F(HostileServicerTest, AFloodOfRefusalsGivesAboutOneLineASecond) {
  LogCapture log;
  Signal gone;
  std::optional<PeerSocket> peer;
  auto agent = Connect(&peer, &gone);
  ASSERT_EQ(Status(Register(*peer, "loopback/echo")), Cmf::kRegistrationStatusRegistered);
  constexpr uint64_t kFrames = 20000;
  // No client has sent a request in this test, so every copy is refused for the same reason and
  // falls under one counter.
  const Bytes forged = ToBytes(Cmf::MakeHttpResponse("loopback/echo", "tester", 1, 200, "", "x"));
  // Taken before the first write and read again after Sync, so the time covers the whole flood and
  // the bound below grows on a slow machine.
  const auto start = std::chrono::steady_clock::now();
  for (uint64_t i = 0; i < kFrames; ++i) ASSERT_TRUE(peer->WriteFrame(forged));
  Sync(*peer);
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
  const std::string who = Who(*agent);
  // Comes before the lines are counted below, so that the last line, holding what was left over,
  // is already among them.
  EXPECT_TRUE(LinesAddUpTo(log, who, Refusal::kAnswer, kFrames));
  EXPECT_EQ(agent->RefusedFrames(Refusal::kAnswer), kFrames);
  // The cast cuts off the fraction, and the 3 makes up for that and for the lines at both ends: a
  // flood lasting 2.4 seconds counts as 2 and may give up to 5 lines.
  EXPECT_LE(log.Texts(kAgentSource, google::GLOG_ERROR).size(),
            static_cast<size_t>(seconds.count()) + 3);
}

// Registrations: validated whole, then checked against the account's
// grants, read anew each time.
TEST_F(HostileServicerTest, RegistrationsAreValidatedWholeAndLimitedToTheGrantedNames) {
  LogCapture log;
  Signal gone;
  std::optional<PeerSocket> peer;
  auto agent = Connect(&peer, &gone);
  Bytes flagTwo = Registration("svc/flag", true, "dispatcher", 2);
  Bytes registerTwo = Registration("svc/reg", true);
  registerTwo[Cmf::PayloadOffset(registerTwo.data(), registerTwo.size())] = 2;
  Bytes cut = Registration("svc/cut", true);
  cut[Cmf::PayloadOffset(cut.data(), cut.size()) + 1] = 200;  // address runs past the end
  struct Case {
    const char* what;
    Bytes registration;
    uint32_t status;
    std::optional<Refusal> refusal;
  };
  const Case cases[] = {
      {"capability flag 2", flagTwo, 4, Refusal::kRegistration},
      {"register byte 2", registerTwo, 4, Refusal::kRegistration},
      {"socket address past the end", cut, 4, Refusal::kRegistration},
      {"no grant", Registration("elsewhere/x", true), 4, Refusal::kNameNotGranted},
      {"beside a pattern's prefix", Registration("svcx", true), 4, Refusal::kNameNotGranted},
      {"below an exact grant", Registration("twice/below", true), 4, Refusal::kNameNotGranted},
      {"the agent's own name", Registration(agent->Identity(), true), 4, Refusal::kNameNotGranted},
      {"a pattern's prefix itself", Registration("svc", true), 3, std::nullopt},
      {"below a pattern", Registration("svc/a/b", true), 3, std::nullopt},
      {"an exact grant", Registration("twice", true), 3, std::nullopt},
      {"withdrawing the agent's own name", Registration(agent->Identity(), false), 4, std::nullopt},
  };
  std::map<Refusal, uint64_t> expected;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Bytes reply = Exchange(*peer, c.registration);
    ASSERT_FALSE(reply.empty());
    EXPECT_EQ(reply[0], T(MT::RegistrationReply));
    EXPECT_EQ(Status(reply), c.status);
    const std::string name = Cmf::ReadSource(c.registration.data(), c.registration.size());
    EXPECT_EQ(Registered(name), c.status == 3 || name == agent->Identity());
    if (c.refusal) ++expected[*c.refusal];
  }
  for (const auto& [kind, count] : expected) {
    EXPECT_EQ(agent->RefusedFrames(kind), count) << ServicerFramePolicy::RefusalText(kind);
  }
  EXPECT_TRUE(log.Contains(google::GLOG_ERROR, kAgentSource,
                           Who(*agent) + "1 frame(s) refused since the last line: a malformed "
                                         "registration; latest: registration of svc/flag: "
                                         "invalid state"));
  EXPECT_TRUE(log.Contains(
      google::GLOG_ERROR, kAgentSource,
      Who(*agent) +
          "1 frame(s) refused since the last line: a name not granted to the servicer's "
          "account; latest: the name elsewhere/x is not granted to account svc-test; "
          "grant it with: ostrel-registry servicers grant svc-test --names 'elsewhere/x'"));

  // A grant applies to the next registration, without a restart.
  ASSERT_EQ(DevKeyReader::GrantServicerNames(L"svc-test", {"elsewhere/*"}),
            DevKeyReader::kStatusDone);
  EXPECT_EQ(Status(Register(*peer, "elsewhere/x")), Cmf::kRegistrationStatusRegistered);

  // The names the malformed registrations carried are free for a servicer
  // that registers them properly once the hostile one has gone.
  peer->Close();
  ASSERT_TRUE(gone.Wait());
  agent.reset();
  Signal otherGone;
  std::optional<PeerSocket> other;
  auto good = Connect(&other, &otherGone);
  EXPECT_EQ(Status(Register(*other, "svc/flag")), Cmf::kRegistrationStatusRegistered);
}

// An account entered by number is granted what that number is granted; an
// unknown account nothing.
TEST_F(HostileServicerTest, GrantsFollowTheAccountByNameOrNumber) {
  // The number is stored in the place of an account name, as text, and has to be matched with the
  // numeric uid of the first case.
  ASSERT_EQ(DevKeyReader::GrantServicerNames(L"4242", {"numbered/*"}), DevKeyReader::kStatusDone);
  struct Case {
    const char* what;
    std::string account;
    int64_t uid;
    uint32_t status;
  };
  // The named account does have grants, but none that covers numbered/x, so it is refused like the
  // unknown one.
  for (const Case& c : {Case{"by number", "", 4242, 3}, Case{"by name", kServicerAccount, -1, 4},
                        Case{"unknown", "", -1, 4}}) {
    SCOPED_TRACE(c.what);
    Corvane::Ostrel::AdmittedPeer admitted;
    admitted.account = c.account;
    admitted.uid = c.uid;
    Signal gone;
    std::optional<PeerSocket> peer;
    // Agent and peer live for one round only, so the name registered in the first case is not held
    // by its connection when the next case asks for it.
    auto agent = Connect(&peer, &gone, {}, {}, admitted);
    EXPECT_EQ(Status(Register(*peer, "numbered/x")), c.status);
  }
}

// Requests that stay unanswered past the bound end the connection, and
// every outstanding one is answered 503.
TEST_F(HostileServicerTest, AServicerThatAnswersNothingIsDisconnectedAndItsRequestsAnswered) {
  LogCapture log;
  ServicerAgentLimits limits;
  // Short enough to keep the test quick, yet the two reads and the session opening below must all
  // fit into it.
  limits.unansweredBound = std::chrono::milliseconds(300);
  Signal gone;
  std::optional<PeerSocket> peer;
  auto agent = Connect(&peer, &gone, {}, limits);
  ASSERT_EQ(Status(Register(*peer, "loopback/echo")), Cmf::kRegistrationStatusRegistered);
  Client tester(context_, "tester");
  tester.SendRequest(1, "loopback/echo", 1, "/", "", "");
  // A token check beside a plain request, because each has to be answered with the response type
  // that belongs to it.
  tester.SendRequest(2, "loopback/echo", 1, "/", "", "", MT::TokenAuthRequest);
  ASSERT_TRUE(peer->ReadFrame().has_value());
  ASSERT_TRUE(peer->ReadFrame().has_value());
  // An open session is not an outstanding request, so the log line below counts 2, but the client
  // still has to be told that it is over.
  OpenSession(*peer, tester, "loopback/echo", 5);
  ASSERT_TRUE(gone.Wait());
  EXPECT_TRUE(log.Contains(google::GLOG_ERROR, kAgentSource,
                           Who(*agent) + "2 request(s) outstanding, none answered for 300 ms; "
                                         "disconnecting and answering them 503"));
  for (const uint32_t id : {1u, 2u}) {
    SCOPED_TRACE(id);
    ClientResponse response;
    ASSERT_EQ(tester.WaitResponse(id, Client::Clock::now() + kWait, &response),
              WaitOutcome::kReceived);
    EXPECT_EQ(response.status, 503);
    EXPECT_EQ(response.type, id == 1 ? MT::HttpResponse : MT::TokenAuthResponse);
    // The error body is built with the request's id, so each answer is compared with a text of its
    // own.
    EXPECT_EQ(response.body, ErrorResponse(ErrorResponse::kUnavailable, id).GetJsonBody());
  }
  zmq::message_t close;
  // The close reaches the client as a frame and not as a response, hence the separate call. It
  // carries the reason for an end on the server's side.
  ASSERT_EQ(tester.ReceiveFrame(Client::Clock::now() + kWait, &close), WaitOutcome::kReceived);
  EXPECT_EQ(ToBytes(close), ToBytes(Cmf::MakeWampSessionClose("loopback/echo", "tester", 5,
                                                              Cmf::kCloseReasonServer)));
  EXPECT_FALSE(Registered("loopback/echo"));
  EXPECT_TRUE(peer->WaitForEnd());
}

// What does not fit is answered at once instead of waiting: the bytes
// queued towards a servicer that does not read, and the requests a servicer
// may have outstanding.
TEST_F(HostileServicerTest, RequestsPastTheBoundsAreAnswered503AtOnce) {
  struct Case {
    const char* what;
    size_t maxQueuedBytes;
    size_t maxOutstanding;
    size_t bodySize;
    uint32_t firstRefused;  // requests 1 .. firstRefused - 1 reach the servicer
  };
  const Case cases[] = {
      // The first request fills the socket's buffer and holds the writer,
      // the next two wait in the queue; a fourth would pass 4 MiB.
      {"queued bytes", 4u << 20, 65536, 1u << 20, 4},
      {"outstanding requests", 64u << 20, 3, 16, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ServicerAgentLimits limits;
    limits.maxQueuedBytes = c.maxQueuedBytes;
    limits.tables.maxOutstandingRequests = c.maxOutstanding;
    SocketCommunicatorSettings settings;
    // Far beyond what the servicer takes to read a frame once it reads,
    // even in a sanitizer build on a loaded machine.
    settings.sendTimeout = std::chrono::seconds(120);
    Signal gone;
    std::optional<PeerSocket> peer;
    auto agent = Connect(&peer, &gone, settings, limits);
    ASSERT_EQ(Status(Register(*peer, "loopback/echo")), Cmf::kRegistrationStatusRegistered);
    Client tester(context_, "tester");
    const std::string body(c.bodySize, 'b');
    for (uint32_t id = 1; id <= c.firstRefused; ++id) {
      tester.SendRequest(id, "loopback/echo", 1, "/", "", body);
    }
    // The servicer has read nothing yet.
    ClientResponse response;
    ASSERT_EQ(tester.WaitResponse(c.firstRefused, Client::Clock::now() + kWait, &response),
              WaitOutcome::kReceived);
    EXPECT_EQ(response.status, 503);
    EXPECT_EQ(response.body,
              ErrorResponse(ErrorResponse::kUnavailable, c.firstRefused).GetJsonBody());
    for (uint32_t id = 1; id < c.firstRefused; ++id) {
      auto request = peer->ReadFrame();
      ASSERT_TRUE(request.has_value());
      EXPECT_EQ(Cmf::ReadRequestId(request->data(), request->size()), id);
      ASSERT_TRUE(
          peer->WriteFrame(Cmf::MakeHttpResponse("loopback/echo", "tester", id, 200, "", "ok")));
      ASSERT_EQ(tester.WaitResponse(id, Client::Clock::now() + kWait, &response),
                WaitOutcome::kReceived);
      EXPECT_EQ(response.status, 200);
    }
    EXPECT_EQ(gone.Count(), 0);
  }
}

// The admitted process is checked again at each registration and
// periodically; once it runs other code, the connection ends.
TEST_F(HostileServicerTest, APeerNoLongerAdmittedIsDisconnected) {
  struct Case {
    const char* what;
    bool failAtRegistration;
  };
  for (const Case& c : {Case{"at a registration", true}, Case{"at a periodic check", false}}) {
    SCOPED_TRACE(c.what);
    LogCapture log;
    auto admitted = std::make_shared<std::atomic<bool>>(true);
    auto checks = std::make_shared<std::atomic<int>>(0);
    Corvane::Ostrel::AdmittedPeer peerInfo = TestPeer();
    peerInfo.stillAdmitted = [admitted, checks] {
      ++*checks;
      return admitted->load();
    };
    ServicerAgentLimits limits;
    // At a registration no periodic check may come first and end the
    // connection before the registration is answered.
    limits.recheckPeriod = c.failAtRegistration ? std::chrono::milliseconds(std::chrono::hours(1))
                                                : std::chrono::milliseconds(20);
    Signal gone;
    std::optional<PeerSocket> peer;
    auto agent = Connect(&peer, &gone, {}, limits, peerInfo);
    ASSERT_EQ(Status(Register(*peer, "loopback/echo")), Cmf::kRegistrationStatusRegistered);
    Client tester(context_, "tester");
    tester.SendRequest(1, "loopback/echo", 1, "/", "", "");
    ASSERT_TRUE(peer->ReadFrame().has_value());
    const int before = checks->load();
    admitted->store(false);
    if (c.failAtRegistration) {
      EXPECT_EQ(Status(Register(*peer, "loopback/more")), Cmf::kRegistrationStatusUnregistered);
      EXPECT_FALSE(Registered("loopback/more"));
    }
    ASSERT_TRUE(gone.Wait());
    EXPECT_GT(checks->load(), before);
    EXPECT_TRUE(log.Contains(google::GLOG_ERROR, kAgentSource,
                             Who(*agent) + "the process no longer runs the executable it was "
                                           "admitted with; disconnecting"));
    ClientResponse response;
    ASSERT_EQ(tester.WaitResponse(1, Client::Clock::now() + kWait, &response),
              WaitOutcome::kReceived);
    EXPECT_EQ(response.status, 503);
    EXPECT_FALSE(Registered("loopback/echo"));
    EXPECT_TRUE(peer->WaitForEnd());
  }
}

}  // namespace
}  // namespace ostrel_test
