// The servicer library against a host played by the test over a real Unix
// socket: the handshake, registration and its refusal, requests answered
// late from another thread, token checks, revocation, the settings-store
// path, and hostile frames, each of which must end only the connection,
// after which the servicer connects again and registers again.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <ostrel/CmfMessages.h>
#include <ostrel/CmfStream.h>
#include <ostrel/DevKeyReader.h>
#include <ostrel/Servicer.h>
#include <ostrel/ServicerC.h>
#include <ostrel/StoreText.h>
#include "tests/servicer/Inbox.h"
#include "tests/servicer/ScriptedHost.h"
#include "tests/support/Gate.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TempDir.h"

namespace ostrel_test {
namespace {

namespace Cmf = Corvane::Ostrel::Cmf;
namespace Sdk = Corvane::Ostrel::Servicer;
using Corvane::Ostrel::Common::DevKeyReader;
using Corvane::Ostrel::Common::WidenBytes;
using namespace std::chrono_literals;

// The source name expected on the servicer's own log lines. The checks that look for one line or
// count lines by severity pass it, so lines from other sources neither satisfy nor disturb them.
// The doubled backslash is a single one in the string.
constexpr char kSource[] = "servicer\\Servicer";

class ServicerTest : public ::testing::Test {
 protected:
  // The wait between attempts starts at 10 ms and is capped at 50 ms, so reconnection costs a test
  // little. The cap also shows up in expected log texts ("at most every 50 ms"), so changing it
  // here means changing them too. Tests adjust the returned copy before building their servicer.
  Sdk::Options FastOptions() {
    Sdk::Options options;
    options.socketPath = host_.Path();
    options.initialBackoff = 10ms;
    options.maxBackoff = 50ms;
    return options;
  }

  // The handshake, then every registration answered as registered (the
  // servicer sends them in the order of the names).
  static void Serve(ScriptedConnection& connection, const std::vector<std::string>& names) {
    // An ASSERT inside a helper returns from that helper alone. When the handshake fails the test
    // is marked failed, but the loop below and the calling test still go on.
    Handshake(connection);
    for (const std::string& name : names) {
      AnswerRegistration(connection, name, true, Cmf::kRegistrationStatusRegistered);
    }
  }

  // The host's side of the handshake: its version first, then the
  // servicer's, which must be the codec's own.
  static void Handshake(ScriptedConnection& connection) {
    // The host has to speak first: a servicer that gets another frame before the version ends the
    // connection, as AFrameBeforeTheVersionEndsTheConnection shows.
    ASSERT_TRUE(connection.WriteFrame(ToBytes(Cmf::MakeCmfVersion())));
    const auto version = connection.ReadFrame();
    ASSERT_TRUE(version.has_value());
    // The whole frame is compared, so a change in either the prime or the secondary version, or in
    // the layout, is noticed.
    EXPECT_EQ(*version, ToBytes(Cmf::MakeCmfVersion()));
  }

  // Reads one registration for `name` and answers it with `status`.
  static void AnswerRegistration(ScriptedConnection& connection, const std::string& name,
                                 bool doRegister, uint32_t status) {
    const auto frame = connection.ReadFrame();
    ASSERT_TRUE(frame.has_value());
    const uint8_t* data = frame->data();
    const size_t size = frame->size();
    // The readers below take the frame for a registration, so another type stops the helper here
    // instead of giving misleading field mismatches.
    ASSERT_EQ(Cmf::ReadType(data, size), Cmf::MessageType::EndpointRegistration);
    EXPECT_EQ(Cmf::ReadSource(data, size), name);
    EXPECT_EQ(Cmf::ReadDestination(data, size), "dispatcher");
    // The same message type serves both directions: true asks to register, false, sent after
    // RemoveCapability, asks to unregister.
    EXPECT_EQ(Cmf::ReadRegistrationRegister(data, size), doRegister);
    // The reply goes back with the two addresses swapped: "dispatcher" was the destination of the
    // registration and is the source of its answer.
    ASSERT_TRUE(
        connection.WriteFrame(ToBytes(Cmf::MakeRegistrationReply("dispatcher", name, status))));
  }

  // Builds a request as the gateway would send it. The URI is derived from the capability, so
  // "t/echo" is asked for as "/t/echo", and the source "gateway-1" is where the answer must be
  // addressed. Note that the body comes before the headers here, the reverse of MakeHttpRequest.
  static Bytes Request(Cmf::MessageType type, const std::string& capability, uint32_t id,
                       const std::string& body, const std::string& headers = "") {
    return ToBytes(Cmf::MakeHttpRequest(type, "gateway-1", capability, id, 3, headers,
                                        "/" + capability, body));
  }

  // The text fields are strings of their own, because the frame they are read from is local to
  // ReadAnswer and gone when it returns.
  struct Answer {
    Cmf::MessageType type{};
    std::string source, destination, headers, body;
    uint32_t requestId = 0;
    uint16_t status = 0;
  };
  // Takes the next frame, whatever its type, and reads it as a response; a test that cares about
  // the type checks it itself. Frames must therefore be read in the order the servicer sends them,
  // with none left over from an earlier step.
  static Answer ReadAnswer(ScriptedConnection& connection) {
    Answer answer;
    const auto frame = connection.ReadFrame();
    if (!frame) {
      // ASSERT macros need a function returning void, so the failure is recorded by hand. The
      // caller gets an answer with id 0 and status 0, values no test here expects, so its own
      // checks fail too.
      ADD_FAILURE() << "no answer";
      return answer;
    }
    const uint8_t* data = frame->data();
    const size_t size = frame->size();
    answer.type = Cmf::ReadType(data, size);
    answer.source = Cmf::ReadSource(data, size);
    answer.destination = Cmf::ReadDestination(data, size);
    answer.requestId = Cmf::ReadResponseRequestId(data, size);
    answer.status = Cmf::ReadResponseStatus(data, size);
    answer.headers = Cmf::ReadResponseHeaders(data, size);
    answer.body = Cmf::ReadResponseBody(data, size);
    return answer;
  }

  LogCapture log_;
  TempDir dir_;
  // Declared after dir_ because its socket lies in that folder: members are built in this order
  // and destroyed in reverse, so the host goes before the folder does. A servicer local to a test
  // body is gone before any of the three.
  ScriptedHost host_{dir_.File("host.sock")};
};

TEST_F(ServicerTest, FindsThePublishedSocketRegistersAndAnswersLateFromAnotherThread) {
  // This is set through a static call and so isn't tied to the fixture, which is why the test
  // resets it at its end. The servicer is given the same file as registryPath: the test writes the
  // host's path into it and the servicer reads it from there.
  DevKeyReader::SetDatabasePath(dir_.File("registry.db"));
  Inbox inbox;
  Sdk::Options options = FastOptions();
  options.socketPath.clear();  // from the settings store, read again at each attempt
  options.runtimeDirectory = dir_.File("no-runtime-folder");  // no published path file
  options.registryPath = dir_.File("registry.db");
  Sdk::Servicer servicer(options);
  ASSERT_TRUE(
      servicer.AddCapability("t/echo", [&](const Sdk::Request& request, Sdk::Responder responder) {
        // Moving the responder out of the handler keeps the request open after the handler
        // returns. Were it destroyed without an answer, the servicer would answer 500 itself.
        inbox.Put(request, std::move(responder));
      }));
  ASSERT_TRUE(servicer.Start());
  // Nothing is published yet; the servicer keeps trying until it is.
  ASSERT_TRUE(log_.WaitFor(google::GLOG_WARNING, kSource,
                           "Cannot connect to the host (no servicer socket is published in " +
                               dir_.File("registry.db") + "); trying again, at most every 50 ms"));
  // The path is widened one char to one wide character, with no decoding, which is enough for a
  // plain ASCII path.
  ASSERT_EQ(DevKeyReader::SetOutOfProcNamedPipeName(
                std::wstring(host_.Path().begin(), host_.Path().end())),
            DevKeyReader::kStatusDone);

  auto connection = host_.Accept();
  ASSERT_TRUE(connection.has_value());
  Handshake(*connection);
  AnswerRegistration(*connection, "t/echo", true, Cmf::kRegistrationStatusRegistered);
  EXPECT_TRUE(servicer.WaitRegistered(10s));

  // The X-Trace value has two spaces before it and one after. The handler's lookup must give
  // "abc", so the blanks around a value are dropped, and "x-trace" must find it whatever the case
  // of the name.
  ASSERT_TRUE(connection->WriteFrame(Request(Cmf::MessageType::HttpRequest, "t/echo", 7, "hi",
                                             "Content-Type: text/plain\r\nX-Trace:  abc \r\n")));
  auto item = inbox.Take();
  ASSERT_TRUE(item.has_value());
  EXPECT_EQ(item->first.method, "POST");
  EXPECT_EQ(item->first.uri, "/t/echo");
  EXPECT_EQ(item->first.Header("x-trace"), "abc");
  // A missing header reads as an empty string here. FindHeader is the call that tells a missing
  // line from an empty value.
  EXPECT_EQ(item->first.Header("missing"), "");
  // Answered from a thread of the test's own, after the handler returned.
  std::thread late([&] {
    EXPECT_TRUE(item->second.Send({201, "Content-Type: text/plain\r\n", item->first.body + "!"}));
    // A responder answers once. The second Send must report false and must not replace the first,
    // which the 201 and "hi!" read below confirm.
    EXPECT_FALSE(item->second.Send({200, "", "twice"}));
  });
  late.join();
  const Answer answer = ReadAnswer(*connection);
  EXPECT_EQ(answer.type, Cmf::MessageType::HttpResponse);
  EXPECT_EQ(answer.source, "t/echo");
  EXPECT_EQ(answer.destination, "gateway-1");
  EXPECT_EQ(answer.requestId, 7u);
  EXPECT_EQ(answer.status, 201);
  EXPECT_EQ(answer.body, "hi!");
  DevKeyReader::SetDatabasePath("");
}

// Sends five requests one after the other over a single connection, each ending in a different
// way: token accepted, token refused, handler silent, capability unknown, answer too large. The
// connection must survive them all, since the same one is used to the end.
TEST_F(ServicerTest, TokenChecksForgottenOversizedAndMisroutedRequests) {
  Sdk::Options options = FastOptions();
  // Small enough that the 2000-byte body of t/big can't fit in a frame, while the other requests
  // and answers here do.
  options.maxFrameSize = 1024;
  Sdk::Servicer servicer(options);
  ASSERT_TRUE(
      servicer.AddCapability("t/big", [](const Sdk::Request&, const Sdk::Responder& responder) {
        // Send fails without using up the connection. The handler then returns without another
        // answer, so the host gets the 500 of request 5.
        EXPECT_FALSE(responder.Send({200, "", std::string(2000, 'b')}));  // above the frame cap
      }));
  Sdk::Capability guarded;
  guarded.name = "t/secure";
  guarded.onRequest = [](const Sdk::Request&, const Sdk::Responder&) {};  // drops every request
  guarded.onTokenCheck = [](const Sdk::Request& request, const Sdk::Responder& responder) {
    const bool good = request.Header("Authorization") == "Bearer right";
    // The cast is needed because the conditional yields an int that isn't a constant, and
    // narrowing it to the 16-bit status inside braces doesn't compile.
    responder.Send({static_cast<uint16_t>(good ? 200 : 403), "", good ? "" : "no"});
  };
  ASSERT_TRUE(servicer.AddCapability(guarded));
  ASSERT_TRUE(servicer.Start());
  auto connection = host_.Accept();
  ASSERT_TRUE(connection.has_value());
  Handshake(*connection);
  AnswerRegistration(*connection, "t/big", true, Cmf::kRegistrationStatusRegistered);
  AnswerRegistration(*connection, "t/secure", true, Cmf::kRegistrationStatusRegistered);
  // A capability with a token check names itself as its authentication
  // address, once registered.
  const auto authPath = connection->ReadFrame();
  ASSERT_TRUE(authPath.has_value());
  EXPECT_EQ(Cmf::ReadType(authPath->data(), authPath->size()), Cmf::MessageType::AuthPathRegister);
  EXPECT_EQ(Cmf::ReadDestination(authPath->data(), authPath->size()), "resourceaccesstoken");
  EXPECT_EQ(Cmf::ReadAuthPathCapability(authPath->data(), authPath->size()), "t/secure");
  EXPECT_EQ(Cmf::ReadAuthPathAddress(authPath->data(), authPath->size()), "t/secure");

  struct Case {
    Bytes request;
    Cmf::MessageType type;
    uint16_t status;
    std::string bodyPart;
  };
  // A token check is answered with TokenAuthResponse and an ordinary request with HttpResponse,
  // even when the servicer makes up the answer itself. An empty bodyPart matches any body, so the
  // first row pins the type and status alone.
  const Case cases[] = {
      {Request(Cmf::MessageType::TokenAuthRequest, "t/secure", 1, "",
               "Authorization: Bearer right\r\n"),
       Cmf::MessageType::TokenAuthResponse, 200, ""},
      {Request(Cmf::MessageType::TokenAuthRequest, "t/secure", 2, "",
               "Authorization: Bearer wrong\r\n"),
       Cmf::MessageType::TokenAuthResponse, 403, "no"},
      // The handler drops its Responder: the request is answered 500.
      {Request(Cmf::MessageType::HttpRequest, "t/secure", 3, "x"), Cmf::MessageType::HttpResponse,
       500, "\"internal error\""},
      {Request(Cmf::MessageType::HttpRequest, "t/other", 4, "x"), Cmf::MessageType::HttpResponse,
       404, "\"not found\""},
      {Request(Cmf::MessageType::HttpRequest, "t/big", 5, "x"), Cmf::MessageType::HttpResponse, 500,
       "\"internal error\""},
  };
  // Each answer is read before the next request is written, so answers can't overtake one another
  // and each row is matched with its own.
  for (const Case& c : cases) {
    ASSERT_TRUE(connection->WriteFrame(c.request));
    const Answer answer = ReadAnswer(*connection);
    EXPECT_EQ(answer.type, c.type);
    EXPECT_EQ(answer.status, c.status);
    EXPECT_THAT(answer.body, ::testing::HasSubstr(c.bodyPart));
  }
  // No waiting is needed: the 500 for request 3 was read in the loop above, and the line is
  // expected to be there by then.
  EXPECT_TRUE(log_.Contains(google::GLOG_WARNING, kSource,
                            "Request 3 of t/secure was dropped without an answer; answering 500"));
}

// Follows one connection through three matters: a refusal that touches one capability and leaves
// the other registered, a token revocation, and the removal of a capability.
TEST_F(ServicerTest, ReportsARefusedCapabilityAndRevokesTokensWithoutLoggingThem) {
  Sdk::Servicer servicer(FastOptions());
  std::promise<Sdk::Event> refused;
  servicer.SetEventCallback([&](const Sdk::Event& event) {
    // Other kinds of event may come as well, and a promise can be set just once, so the kind is
    // checked first. With one capability refused, one such event is expected.
    if (event.kind == Sdk::Event::Kind::kRefused) refused.set_value(event);
  });
  ASSERT_TRUE(servicer.AddCapability("t/fine", [](const Sdk::Request&, const Sdk::Responder&) {}));
  ASSERT_TRUE(servicer.AddCapability("t/taken", [](const Sdk::Request&, const Sdk::Responder&) {}));
  ASSERT_TRUE(servicer.Start());
  auto connection = host_.Accept();
  ASSERT_TRUE(connection.has_value());
  Handshake(*connection);
  AnswerRegistration(*connection, "t/fine", true, Cmf::kRegistrationStatusRegistered);
  // Status 0 stands for a refusal here; the same number must appear in the log line and the event
  // must name this capability.
  AnswerRegistration(*connection, "t/taken", true, 0);
  auto event = refused.get_future();
  ASSERT_EQ(event.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(event.get().capability, "t/taken");
  EXPECT_FALSE(servicer.WaitRegistered(10s));  // answers at once: one was refused
  EXPECT_TRUE(
      log_.Contains(google::GLOG_ERROR, kSource, "The host refused capability t/taken (status 0)"));

  // A text that can't turn up in a log by chance, so that finding it there means the token was
  // written out.
  const std::string token = "secret-token-1234";
  ASSERT_TRUE(servicer.RevokeToken(token));
  const auto revoke = connection->ReadFrame();
  ASSERT_TRUE(revoke.has_value());
  EXPECT_EQ(Cmf::ReadType(revoke->data(), revoke->size()), Cmf::MessageType::RevokeRat);
  EXPECT_EQ(Cmf::ReadDestination(revoke->data(), revoke->size()), "cs_agent");
  EXPECT_EQ(Cmf::ReadRevokeRatToken(revoke->data(), revoke->size()), token);
  // An empty token is turned down at the call. The next frame read below is the unregistration,
  // which shows that nothing was sent for it.
  EXPECT_FALSE(servicer.RevokeToken(""));
  // Searches the captured lines of every source, not just the servicer's, after both the
  // revocation and the rejected call.
  EXPECT_FALSE(log_.AnyTextContains(token));

  // Removing a capability unregisters it.
  ASSERT_TRUE(servicer.RemoveCapability("t/fine"));
  // The host sees the removal as a registration frame with the register flag off. As the
  // capability is already forgotten, the second removal reports false.
  AnswerRegistration(*connection, "t/fine", false, Cmf::kRegistrationStatusUnregistered);
  EXPECT_FALSE(servicer.RemoveCapability("t/fine"));
}

// WAMP: a session opened on a capability with a WAMP handler carries
// messages both ways and ends with the host's close; a capability without
// one has its sessions closed at once.
TEST_F(ServicerTest, WampSessionsBothWaysAndRefusedWhereNotServed) {
  Sdk::Servicer servicer(FastOptions());
  // Guards events, which the handler fills on a thread of the servicer while the test reads it on
  // its own.
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<Sdk::WampEvent> events;
  Sdk::Capability wamp;
  wamp.name = "t/wamp";
  wamp.onRequest = [](const Sdk::Request&, const Sdk::Responder&) {};
  wamp.onWamp = [&](const Sdk::WampEvent& event, const Sdk::WampSession& session) {
    // The reply is sent before the lock is taken, so the mutex isn't held during a call into the
    // servicer. A reply read by the host therefore doesn't prove that the event is in the list
    // yet, which is why the test waits on the condition variable.
    if (event.kind == Sdk::WampEvent::Kind::kMessage) session.Send("re: " + event.data);
    std::lock_guard<std::mutex> lock(mutex);
    events.push_back(event);
    changed.notify_all();
  };
  ASSERT_TRUE(servicer.AddCapability(wamp));
  ASSERT_TRUE(servicer.AddCapability("t/plain", [](const Sdk::Request&, const Sdk::Responder&) {}));
  ASSERT_TRUE(servicer.Start());
  auto connection = host_.Accept();
  ASSERT_TRUE(connection.has_value());
  Handshake(*connection);
  // Registrations follow the order of the names, not of the AddCapability calls: t/wamp was added
  // first but is registered second.
  AnswerRegistration(*connection, "t/plain", true, Cmf::kRegistrationStatusRegistered);
  AnswerRegistration(*connection, "t/wamp", true, Cmf::kRegistrationStatusRegistered);

  // The last two arguments, 2 and 9, must reach the handler as mode and openValue. The message
  // follows without waiting for an answer, as opening a served session sends nothing back.
  ASSERT_TRUE(
      connection->WriteFrame(ToBytes(Cmf::MakeWampSessionOpen("peer-1", "t/wamp", 77, 2, 9))));
  ASSERT_TRUE(connection->WriteFrame(ToBytes(Cmf::MakeWampMessage("peer-1", "t/wamp", 77, "[1]"))));
  const auto reply = connection->ReadFrame();
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(Cmf::ReadType(reply->data(), reply->size()), Cmf::MessageType::WampMessage);
  // The session answers under the capability's name to the peer that opened it, with the same
  // session id, so the handler needs no addresses of its own.
  EXPECT_EQ(Cmf::ReadSource(reply->data(), reply->size()), "t/wamp");
  EXPECT_EQ(Cmf::ReadDestination(reply->data(), reply->size()), "peer-1");
  EXPECT_EQ(Cmf::ReadWampSessionId(reply->data(), reply->size()), 77u);
  EXPECT_EQ(Cmf::ReadWampData(reply->data(), reply->size()), "re: [1]");
  ASSERT_TRUE(connection->WriteFrame(ToBytes(Cmf::MakeWampSessionClose("peer-1", "t/wamp", 77))));
  {
    std::unique_lock<std::mutex> lock(mutex);
    // Three events are expected: opened, message, closed. The lock is kept for the checks that
    // follow, so the list can't change under them.
    ASSERT_TRUE(changed.wait_for(lock, 10s, [&] { return events.size() == 3; }));
    EXPECT_EQ(events[0].kind, Sdk::WampEvent::Kind::kOpened);
    EXPECT_EQ(events[0].mode, 2);
    EXPECT_EQ(events[0].openValue, 9u);
    EXPECT_EQ(events[1].kind, Sdk::WampEvent::Kind::kMessage);
    EXPECT_EQ(events[2].kind, Sdk::WampEvent::Kind::kClosed);
    EXPECT_EQ(events[2].reason, 1);
  }

  // t/plain was added with a request handler and no onWamp, so the servicer has nobody to give the
  // session to and must close it by itself.
  ASSERT_TRUE(
      connection->WriteFrame(ToBytes(Cmf::MakeWampSessionOpen("peer-2", "t/plain", 5, 0, 0))));
  const auto refused = connection->ReadFrame();
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(Cmf::ReadType(refused->data(), refused->size()), Cmf::MessageType::WampSessionClose);
  EXPECT_EQ(Cmf::ReadDestination(refused->data(), refused->size()), "peer-2");
  EXPECT_EQ(Cmf::ReadWampCloseReason(refused->data(), refused->size()), Cmf::kCloseReasonServer);
}

// Each case: what the host writes after the handshake and registration, and
// the ERROR line the servicer leaves (empty: the end is the communicator's).
struct HostileCase {
  const char* name;
  Bytes bytes;
  // Needed where the servicer can't tell that anything is wrong until the stream ends, as with a
  // frame cut short. In the other cases it must hang up on its own.
  bool closeAfter;  // the host closes its end after writing
  // The part after "Ending the connection to the host: ", which the test puts in front.
  std::string line;
};

// GoogleTest finds this by argument lookup and prints the case's name instead of dumping its
// bytes.
void PrintTo(const HostileCase& c, std::ostream* os) { *os << c.name; }

// Writes a length prefix, low byte first, and then the tail. For 4096 the first byte is 0x00, the
// second 0x10 and the rest 0. The length isn't checked against the tail on purpose: a prefix of
// 100 with ten bytes behind it is one of the cases.
Bytes WithLength(uint32_t length, const Bytes& tail = {}) {
  Bytes bytes(Cmf::kStreamLengthSize + tail.size());
  for (size_t i = 0; i < Cmf::kStreamLengthSize; ++i)
    bytes[i] = static_cast<uint8_t>(length >> (8 * i));
  std::copy(tail.begin(), tail.end(), bytes.begin() + Cmf::kStreamLengthSize);
  return bytes;
}

// The honest counterpart: the prefix matches the frame. It is for bytes sent with WriteRaw, where
// the test supplies the prefix itself.
Bytes Framed(const Bytes& frame) {
  Bytes bytes = WithLength(static_cast<uint32_t>(frame.size()));
  bytes.insert(bytes.end(), frame.begin(), frame.end());
  return bytes;
}

Bytes TruncatedRequest() {
  Bytes request = ToBytes(
      Cmf::MakeHttpRequest(Cmf::MessageType::HttpRequest, "gw", "t/echo", 1, 1, "", "/", "body"));
  // Two of the four bytes of "body" are left. Framed then puts a prefix on the shortened bytes, so
  // the stream sees a complete frame and the fault shows only when the message itself is read.
  request.resize(request.size() - 2);  // the body length now reaches past the end
  return request;
}

class ServicerHostileTest : public ServicerTest,
                            public ::testing::WithParamInterface<HostileCase> {};

// Plays two connections with one servicer: the first is ruined by the case's bytes after a normal
// registration, the second must go through the same handshake and registration and serve a
// request.
TEST_P(ServicerHostileTest, EndsOnlyTheConnectionAndComesBack) {
  const HostileCase& c = GetParam();
  Sdk::Options options = FastOptions();
  // Puts the 4096 of the AboveTheCap case beyond what the servicer accepts, while the requests
  // used here stay well below it.
  options.maxFrameSize = 1024;
  Sdk::Servicer servicer(options);
  ASSERT_TRUE(servicer.AddCapability(
      "t/echo", [](const Sdk::Request& request, const Sdk::Responder& responder) {
        responder.Send({200, "", request.body});
      }));
  ASSERT_TRUE(servicer.Start());
  {
    auto connection = host_.Accept();
    ASSERT_TRUE(connection.has_value());
    Handshake(*connection);
    AnswerRegistration(*connection, "t/echo", true, Cmf::kRegistrationStatusRegistered);
    // Makes sure the servicer has dealt with the registration's answer before the bad bytes
    // arrive, so that each case hits a connection in normal service.
    ASSERT_TRUE(servicer.WaitRegistered(10s));
    // Sent as they are, without an added prefix, since a wrong prefix is the point of several
    // cases.
    ASSERT_TRUE(connection->WriteRaw(c.bytes));
    if (c.closeAfter) {
      connection->Close();
    } else {
      // The host keeps its end open here, so the end it waits for has to come from the servicer.
      EXPECT_TRUE(connection->WaitForEnd());
    }
  }
  // The line is waited for and not looked up, because the host may see the end of the connection
  // before the servicer has logged it.
  if (!c.line.empty()) {
    EXPECT_TRUE(
        log_.WaitFor(google::GLOG_ERROR, kSource, "Ending the connection to the host: " + c.line));
  }
  // The same servicer, not restarted, connects again and serves.
  auto again = host_.Accept();
  ASSERT_TRUE(again.has_value());
  Handshake(*again);
  AnswerRegistration(*again, "t/echo", true, Cmf::kRegistrationStatusRegistered);
  ASSERT_TRUE(again->WriteFrame(Request(Cmf::MessageType::HttpRequest, "t/echo", 9, "back")));
  const Answer answer = ReadAnswer(*again);
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, "back");
}

// Two kinds of fault are covered. Truncated and SecondVersionTooShort are complete on the stream
// and wrong inside, so the servicer names the frame's type. The others are wrong at the prefix:
// zero, 4096 against a cap of 1024 with just 16 bytes following, and 100 promised with 10
// delivered. Case names become part of the test names, so they must be unique and made of letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Frames, ServicerHostileTest,
    ::testing::Values(HostileCase{"Truncated", Framed(TruncatedRequest()), false,
                                  "malformed frame of type 2 from the host: buffer too small"},
                      HostileCase{"ZeroLength", WithLength(0), false, ""},
                      HostileCase{"AboveTheCap", WithLength(4096, Bytes(16, 0x41)), false, ""},
                      HostileCase{"CutMidFrame", WithLength(100, Bytes(10, 0x02)), true, ""},
                      HostileCase{"SecondVersionTooShort",
                                  Framed({20, 0, 0, 0, 0, 37, 0, 0, 0, '1'}), false,
                                  "malformed frame of type 20 from the host: buffer too small"}),
    [](const ::testing::TestParamInfo<HostileCase>& info) { return info.param.name; });

TEST_F(ServicerTest, AFrameBeforeTheVersionEndsTheConnection) {
  Sdk::Servicer servicer(FastOptions());
  ASSERT_TRUE(servicer.AddCapability("t/echo", [](const Sdk::Request&, const Sdk::Responder&) {}));
  ASSERT_TRUE(servicer.Start());
  auto connection = host_.Accept();
  ASSERT_TRUE(connection.has_value());
  // A well-formed request for a capability the servicer does have, so its early arrival is the one
  // thing wrong with it.
  ASSERT_TRUE(connection->WriteFrame(Request(Cmf::MessageType::HttpRequest, "t/echo", 1, "")));
  EXPECT_TRUE(connection->WaitForEnd());
  EXPECT_TRUE(log_.WaitFor(google::GLOG_ERROR, kSource,
                           "Ending the connection to the host: the host sent a frame of type 2 "
                           "before its version message"));
  EXPECT_FALSE(servicer.Connected());
}

// The plain handler shared by several tests: status 200, no headers, the request's own body. It
// holds no state, so it may run on several threads at once.
void Echo(const Sdk::Request& request, const Sdk::Responder& responder) {
  responder.Send({200, "", request.body});
}

// A version unlike the servicer's own is said in the log (a prime one as an
// error, which then says all) and changes nothing else: the servicer answers
// with its own version and registers.
TEST_F(ServicerTest, AVersionUnlikeItsOwnIsLoggedAndTheHandshakeGoesOn) {
  // The expected numbers are those of the table below: the host claims 2000, while "1000" is the
  // prime version that must raise no complaint.
  const std::string primeLine =
      "The host's message format version 2000 differs from this servicer's 1000";
  const std::string secondaryLine =
      "The host's secondary message format version differs from this servicer's";
  struct Case {
    const char* prime;
    const char* secondary;
    std::vector<std::string> errors, warnings;
  };
  // The third row differs in both versions and expects the prime line alone. The last row is the
  // control: equal versions must leave neither errors nor warnings.
  const Case cases[] = {
      {"2000", Cmf::kCmfSecondaryVersion, {primeLine}, {}},
      {"1000", "another", {}, {secondaryLine}},
      {"2000", "another", {primeLine}, {}},
      {"1000", Cmf::kCmfSecondaryVersion, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.prime) + "/" + c.secondary);
    // A capture and a servicer of its own for each round, so lines from an earlier row don't count
    // in the next. Both go at the end of the round, before the next servicer dials the same host.
    LogCapture log;
    Sdk::Servicer servicer(FastOptions());
    ASSERT_TRUE(servicer.AddCapability("t/echo", Echo));
    ASSERT_TRUE(servicer.Start());
    auto connection = host_.Accept();
    ASSERT_TRUE(connection.has_value());
    // Handshake can't be used here because it always sends the codec's own versions.
    ASSERT_TRUE(connection->WriteFrame(ToBytes(Cmf::MakeCmfVersion(c.prime, c.secondary))));
    const auto version = connection->ReadFrame();
    ASSERT_TRUE(version.has_value());
    EXPECT_EQ(*version, ToBytes(Cmf::MakeCmfVersion()));
    AnswerRegistration(*connection, "t/echo", true, Cmf::kRegistrationStatusRegistered);
    // Registered is logged after the version was looked at.
    ASSERT_TRUE(log.WaitFor(google::GLOG_INFO, kSource, "Registered t/echo"));
    // The complete lists are compared, so an additional error or warning from the servicer fails
    // the row just as a missing one does.
    EXPECT_EQ(log.Texts(kSource, google::GLOG_ERROR), c.errors);
    EXPECT_EQ(log.Texts(kSource, google::GLOG_WARNING), c.warnings);
  }
}

// Header lines are read by the rules the gateway reads an answer's with;
// a header line with an empty value is found, and a missing one clears the
// value given.
TEST(RequestHeaders, FindHeaderTellsAnEmptyValueFromAMissingLine) {
  Sdk::Request request;
  // Each line tests one rule. X-Empty holds only blanks, which leaves an empty value. X-Dup comes
  // twice and the first wins. A name with a space isn't a header name, so that line can't be
  // found. In X-Cr the value ends at the bare carriage return, giving "a".
  request.headers =
      "X-Empty:  \r\nx-dup: first\r\nX-Dup: second\r\nBad Name: v\r\n"
      "X-Cr: a\rb\r\n";
  struct Case {
    const char* name;
    bool found;
    const char* value;
  };
  const Case cases[] = {{"x-empty", true, ""}, {"X-DUP", true, "first"}, {"Bad Name", false, ""},
                        {"X-Cr", true, "a"},   {"", false, ""},          {"Missing", false, ""}};
  for (const Case& c : cases) {
    // A value left from before: if FindHeader failed to clear it for a missing header, the
    // comparison below would see "stale".
    std::string value = "stale";
    EXPECT_EQ(request.FindHeader(c.name, &value), c.found) << c.name;
    EXPECT_EQ(value, c.value) << c.name;
    // Header gives the same empty string for x-empty and for Missing; the found column is what
    // separates them.
    EXPECT_EQ(request.Header(c.name), c.value) << c.name;
  }
}

// A handler that never returns (until the end of the test) holds up neither
// another capability, nor reading, nor the reconnection after the host
// drops the connection; its late answer is discarded, not sent on the new
// connection.
TEST_F(ServicerTest, AHungHandlerHoldsUpNeitherOtherCapabilitiesNorReconnection) {
  // The gate and the promise are declared before the servicer because its handlers use them:
  // locals are destroyed in reverse order, so both outlive it.
  Gate gate;
  std::promise<bool> lateAnswer;
  Sdk::Servicer servicer(FastOptions());
  // Declared after the servicer and so destroyed before it. If an ASSERT leaves the test early,
  // the handler held in the gate has to be let go before the servicer is taken down.
  const OpenOnExit release{gate};
  ASSERT_TRUE(servicer.AddCapability("t/echo", Echo));
  ASSERT_TRUE(
      servicer.AddCapability("t/hang", [&](const Sdk::Request&, const Sdk::Responder& responder) {
        gate.Pass();
        // The result of Send is passed out through the promise, since the test must learn that the
        // late answer was turned down.
        lateAnswer.set_value(responder.Send({200, "", "late"}));
      }));
  ASSERT_TRUE(servicer.Start());
  {
    auto connection = host_.Accept();
    ASSERT_TRUE(connection.has_value());
    Serve(*connection, {"t/echo", "t/hang"});
    ASSERT_TRUE(connection->WriteFrame(Request(Cmf::MessageType::HttpRequest, "t/hang", 1, "")));
    // Request 1 must really be stuck inside its handler before request 2 is sent; otherwise the
    // test could pass without any handler hanging.
    ASSERT_TRUE(gate.WaitInside(1));
    ASSERT_TRUE(connection->WriteFrame(Request(Cmf::MessageType::HttpRequest, "t/echo", 2, "e")));
    // Request 2 overtakes request 1, so the answer is recognised by its id.
    const Answer answer = ReadAnswer(*connection);
    EXPECT_EQ(answer.requestId, 2u);
    EXPECT_EQ(answer.body, "e");
    connection->Close();  // the host drops the servicer
  }
  auto again = host_.Accept();
  ASSERT_TRUE(again.has_value());
  Serve(*again, {"t/echo", "t/hang"});
  ASSERT_TRUE(again->WriteFrame(Request(Cmf::MessageType::HttpRequest, "t/echo", 3, "back")));
  EXPECT_EQ(ReadAnswer(*again).requestId, 3u);

  // The gate opens once the new connection has already served request 3, so the late answer meets
  // a live connection that isn't its own.
  gate.Open();
  auto sent = lateAnswer.get_future();
  ASSERT_EQ(sent.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(sent.get());
  EXPECT_TRUE(log_.WaitFor(google::GLOG_INFO, kSource,
                           "The answer to request 1 of t/hang came after its connection ended; "
                           "discarded"));
  // The next frame on the new connection is the next answer, nothing older.
  ASSERT_TRUE(again->WriteFrame(Request(Cmf::MessageType::HttpRequest, "t/echo", 4, "")));
  EXPECT_EQ(ReadAnswer(*again).requestId, 4u);
}

// A WAMP handler that hangs holds up neither requests nor reading; WAMP
// data piling up behind it past the byte bound closes its session.
TEST_F(ServicerTest, AHungWampHandlerHoldsUpNoRequestAndItsBacklogIsBounded) {
  // Works through the backlog in three steps: the open event occupies the handler, message "[1]"
  // waits in the queue, and "[2]" finds the bound of one byte exceeded and makes the servicer
  // close the session.
  Gate gate;
  Sdk::Options options = FastOptions();
  options.maxQueuedBytes = 1;  // one event may wait, whatever its size
  Sdk::Servicer servicer(options);
  const OpenOnExit release{gate};
  Sdk::Capability wamp;
  wamp.name = "t/wamp";
  wamp.onRequest = Echo;
  wamp.onWamp = [&](const Sdk::WampEvent&, const Sdk::WampSession&) { gate.Pass(); };
  ASSERT_TRUE(servicer.AddCapability(wamp));
  ASSERT_TRUE(servicer.AddCapability("t/echo", Echo));
  ASSERT_TRUE(servicer.Start());
  auto connection = host_.Accept();
  ASSERT_TRUE(connection.has_value());
  Serve(*connection, {"t/echo", "t/wamp"});
  ASSERT_TRUE(
      connection->WriteFrame(ToBytes(Cmf::MakeWampSessionOpen("peer-1", "t/wamp", 77, 0, 0))));
  // Until the handler has taken the open event, that event would itself be the one allowed to
  // wait, and "[1]" would already be one too many.
  ASSERT_TRUE(gate.WaitInside(1));
  ASSERT_TRUE(connection->WriteFrame(ToBytes(Cmf::MakeWampMessage("peer-1", "t/wamp", 77, "[1]"))));
  ASSERT_TRUE(connection->WriteFrame(ToBytes(Cmf::MakeWampMessage("peer-1", "t/wamp", 77, "[2]"))));
  const auto closed = connection->ReadFrame();
  ASSERT_TRUE(closed.has_value());
  EXPECT_EQ(Cmf::ReadType(closed->data(), closed->size()), Cmf::MessageType::WampSessionClose);
  EXPECT_EQ(Cmf::ReadWampCloseSessionId(closed->data(), closed->size()), 77u);
  // The reason is the one used for a capability without a WAMP handler: in both cases the
  // servicer's side ends the session.
  EXPECT_EQ(Cmf::ReadWampCloseReason(closed->data(), closed->size()), Cmf::kCloseReasonServer);
  EXPECT_TRUE(
      log_.Contains(google::GLOG_WARNING, kSource,
                    "Too many WAMP events wait for a handler; closing session 77 of t/wamp"));

  // The WAMP handler is still in the gate at this point, so this answer shows that requests go on
  // being handled while it hangs.
  ASSERT_TRUE(connection->WriteFrame(Request(Cmf::MessageType::HttpRequest, "t/echo", 5, "e")));
  const Answer answer = ReadAnswer(*connection);
  EXPECT_EQ(answer.requestId, 5u);
  EXPECT_EQ(answer.body, "e");
}

// The queue's bounds: one request may wait in each case below, so the
// third of three, with the only handler thread busy, finds the queue full.
struct QueueBound {
  const char* name;
  size_t maxQueuedRequests;
  size_t maxQueuedBytes;
};

void PrintTo(const QueueBound& c, std::ostream* os) { *os << c.name; }

class ServicerQueueBoundTest : public ServicerTest,
                               public ::testing::WithParamInterface<QueueBound> {};

// With every handler thread busy and the queue full, the next request is
// answered 503 at once; the waiting ones run once a thread is free, and
// answers go out in the order they are given.
TEST_P(ServicerQueueBoundTest, ARequestPastTheFullQueueIsAnswered503AtOnce) {
  Gate gate;
  Sdk::Options options = FastOptions();
  // With a single thread, one held request is enough to make the next ones queue, and the order in
  // which the queue is emptied can be checked.
  options.handlerThreads = 1;
  options.maxQueuedRequests = GetParam().maxQueuedRequests;
  options.maxQueuedBytes = GetParam().maxQueuedBytes;
  Sdk::Servicer servicer(options);
  const OpenOnExit release{gate};
  ASSERT_TRUE(servicer.AddCapability(
      "t/slow", [&](const Sdk::Request& request, const Sdk::Responder& responder) {
        gate.Pass();
        responder.Send({200, "", request.body});
      }));
  ASSERT_TRUE(servicer.Start());
  auto connection = host_.Accept();
  ASSERT_TRUE(connection.has_value());
  Serve(*connection, {"t/slow"});
  ASSERT_TRUE(connection->WriteFrame(Request(Cmf::MessageType::HttpRequest, "t/slow", 1, "one")));
  ASSERT_TRUE(gate.WaitInside(1));  // the only thread is taken
  ASSERT_TRUE(connection->WriteFrame(Request(Cmf::MessageType::HttpRequest, "t/slow", 2, "two")));
  // Even with an empty body it is refused: the place in the queue belongs to request 2.
  ASSERT_TRUE(connection->WriteFrame(Request(Cmf::MessageType::HttpRequest, "t/slow", 3, "")));
  // Read while the gate is still shut, so the 503 can't have waited for a handler. It arrives
  // ahead of the answers to requests 1 and 2.
  const Answer refused = ReadAnswer(*connection);
  EXPECT_EQ(refused.requestId, 3u);
  EXPECT_EQ(refused.status, 503);
  EXPECT_THAT(refused.body, ::testing::HasSubstr("\"unavailable\""));
  EXPECT_TRUE(log_.Contains(google::GLOG_WARNING, kSource,
                            "Every handler is busy and the queue is full: request 3 of t/slow "
                            "answered 503 (1 refused since the last such line)"));

  gate.Open();
  const Answer first = ReadAnswer(*connection);
  const Answer second = ReadAnswer(*connection);
  EXPECT_EQ(first.requestId, 1u);
  EXPECT_EQ(first.body, "one");
  EXPECT_EQ(second.requestId, 2u);
  EXPECT_EQ(second.body, "two");
}

// Each row makes one bound tight and leaves the other wide: one request with 64 MiB allowed, then
// 256 requests with one byte allowed. The refusal in each row is thus due to the bound it is named
// after.
INSTANTIATE_TEST_SUITE_P(
    Bounds, ServicerQueueBoundTest,
    ::testing::Values(QueueBound{"ByCount", 1, 64u << 20},
                      // Any request is larger than one byte; the first may wait all the same.
                      QueueBound{"ByBytes", 256, 1}),
    [](const ::testing::TestParamInfo<QueueBound>& info) { return info.param.name; });

void WriteFile(const std::string& file, const std::string& text, mode_t mode = 0644) {
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // the mode is set. Setting the mode with chmod gives exactly the bits asked for; those given at
  // creation would be cut by the process's umask.
  std::ofstream(file, std::ios::binary) << text;
  ASSERT_EQ(::chmod(file.c_str(), mode), 0);
}

// Many handler threads answer at once over the one connection: every answer
// arrives whole (large enough to need several writes each), once, under
// its own request id.
TEST_F(ServicerTest, AnswersFromManyHandlerThreadsArriveWhole) {
  Sdk::Options options = FastOptions();
  options.handlerThreads = 8;
  Sdk::Servicer servicer(options);
  // The body is 256 KiB of one letter followed by the id. The letters repeat every 26 ids, so 1
  // and 27 both use 'b', and the digits at the end tell them apart. A piece of another answer
  // mixed in would break the run of letters.
  const auto bodyFor = [](uint32_t id) {
    return std::string(256 * 1024, static_cast<char>('a' + id % 26)) + std::to_string(id);
  };
  ASSERT_TRUE(servicer.AddCapability(
      "t/big", [&](const Sdk::Request& request, const Sdk::Responder& responder) {
        responder.Send({200, "", bodyFor(request.requestId)});
      }));
  ASSERT_TRUE(servicer.Start());
  auto connection = host_.Accept();
  ASSERT_TRUE(connection.has_value());
  Serve(*connection, {"t/big"});
  constexpr uint32_t kRequests = 64;
  // All requests are written before any answer is read, which lets answers from several threads
  // compete for the connection.
  for (uint32_t id = 1; id <= kRequests; ++id) {
    ASSERT_TRUE(connection->WriteFrame(Request(Cmf::MessageType::HttpRequest, "t/big", id, "")));
  }
  std::set<uint32_t> answered;
  for (uint32_t i = 0; i < kRequests; ++i) {
    const Answer answer = ReadAnswer(*connection);
    ASSERT_EQ(answer.type, Cmf::MessageType::HttpResponse);
    // The expected body is worked out from the id in the answer, because the threads may finish in
    // any order. The set below catches an id that is answered twice.
    EXPECT_EQ(answer.body, bodyFor(answer.requestId)) << answer.requestId;
    EXPECT_TRUE(answered.insert(answer.requestId).second) << answer.requestId;
  }
  // 64 different ids, the smallest 1 and the largest 64, can only be the full range, so none is
  // missing.
  EXPECT_EQ(answered.size(), kRequests);
  EXPECT_EQ(*answered.begin(), 1u);
  EXPECT_EQ(*answered.rbegin(), kRequests);
}

// Requests and answers reuse their memory: one after the other, large then
// small, with and without headers, each request's handler sees exactly its
// own fields and each answer carries exactly its own bytes.
TEST_F(ServicerTest, ReusedRequestsAndAnswersCarryNothingOfAnEarlierOne) {
  Sdk::Options options = FastOptions();
  options.handlerThreads = 1;  // one thread: every request and answer reuses its memory
  Sdk::Servicer servicer(options);
  ASSERT_TRUE(servicer.AddCapability(
      "t/mirror", [](const Sdk::Request& request, const Sdk::Responder& responder) {
        // Sends back all that the handler saw, so that leftovers in either the request or the
        // answer become visible to the host.
        responder.Send({200, request.headers, request.uri + "|" + request.body});
      }));
  ASSERT_TRUE(servicer.Start());
  auto connection = host_.Accept();
  ASSERT_TRUE(connection.has_value());
  Serve(*connection, {"t/mirror"});
  // Large bodies are followed by much smaller ones, 300000 then 5 then 0, so a length or buffer
  // kept from the earlier one would leave extra bytes. Growth after shrinking is covered too.
  const size_t sizes[] = {300000, 5, 0, 70000, 1, 65536, 2};
  uint32_t id = 0;
  for (const size_t size : sizes) {
    ++id;
    // Each round has a letter of its own, from 'b' for id 1 to 'h' for id 7, so old bytes can't
    // pass for new ones.
    const std::string body(size, static_cast<char>('a' + id));
    // Odd ids carry a header, such as "X-N: 1", and even ids none, so a header kept from the round
    // before would show in the next.
    const std::string headers = id % 2 == 1 ? "X-N: " + std::to_string(id) + "\r\n" : "";
    ASSERT_TRUE(connection->WriteFrame(
        Request(Cmf::MessageType::HttpRequest, "t/mirror", id, body, headers)));
    const Answer answer = ReadAnswer(*connection);
    EXPECT_EQ(answer.requestId, id);
    EXPECT_EQ(answer.headers, headers) << id;
    // Compared inside EXPECT_TRUE so that a failure prints the size; EXPECT_EQ would print both
    // bodies, up to 300000 bytes each.
    EXPECT_TRUE(answer.body == "/t/mirror|" + body) << id << ": " << answer.body.size() << " bytes";
  }
}

// By default the pool has a thread for each processor the servicer may run
// on (at most 16): that many slow handlers are held at once, and while they
// are, the fast requests behind them wait (none is refused), then all are
// answered once the slow ones return.
TEST_F(ServicerTest, TheDefaultPoolHasAThreadPerAllowedProcessor) {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
  // The number of slow requests that must run at once: 4 allowed processors give 4 and 32 give 16.
  // It is taken from the affinity mask and not from the machine's processor count, so the test
  // also holds where the process is confined to a few processors.
  const int threads = std::clamp(CPU_COUNT(&allowed), 1, 16);
  Gate gate;
  Sdk::Servicer servicer(FastOptions());
  const OpenOnExit release{gate};
  ASSERT_TRUE(servicer.AddCapability("t/echo", Echo));
  ASSERT_TRUE(servicer.AddCapability(
      "t/slow", [&](const Sdk::Request& request, const Sdk::Responder& responder) {
        gate.Pass();
        responder.Send({200, "", request.body});
      }));
  ASSERT_TRUE(servicer.Start());
  auto connection = host_.Accept();
  ASSERT_TRUE(connection.has_value());
  Serve(*connection, {"t/echo", "t/slow"});
  uint32_t id = 0;
  for (int i = 0; i < threads; ++i) {
    ++id;
    ASSERT_TRUE(connection->WriteFrame(
        Request(Cmf::MessageType::HttpRequest, "t/slow", id, "slow" + std::to_string(id))));
  }
  // Succeeds only when as many handlers as computed are in the gate together; a smaller pool would
  // leave some request in the queue.
  ASSERT_TRUE(gate.WaitInside(threads)) << threads << " handler threads expected";
  // One thread fewer would have left a slow request queued; with all held,
  // a fast request waits for a thread.
  ASSERT_TRUE(connection->WriteFrame(Request(Cmf::MessageType::HttpRequest, "t/echo", ++id, "f")));
  gate.Open();
  // Collected by id first, since the released handlers may answer in any order.
  std::map<uint32_t, std::string> bodies;
  for (uint32_t i = 0; i < id; ++i) {
    const Answer answer = ReadAnswer(*connection);
    EXPECT_EQ(answer.status, 200) << answer.requestId;
    bodies[answer.requestId] = answer.body;
  }
  ASSERT_EQ(bodies.size(), id);
  for (uint32_t slow = 1; slow < id; ++slow) EXPECT_EQ(bodies[slow], "slow" + std::to_string(slow));
  EXPECT_EQ(bodies[id], "f");
}

// The C API's pool size: with two threads, two slow requests are held and
// the third starts only once one of them has returned.
TEST_F(ServicerTest, CApiHandlerThreadsAreTheAuthorsToChoose) {
  // The state the C handler reaches through its user pointer. Two handler threads and the test use
  // the counters at the same time, so they are atomic.
  struct Held {
    Gate gate;
    std::atomic<bool> opened{false};
    std::atomic<int> startedBeforeOpen{0};
  } held;
  ostrel_servicer* servicer = ostrel_servicer_new_with_threads(host_.Path().c_str(), 2);
  ASSERT_NE(servicer, nullptr);
  // A lambda without captures converts to the plain function pointer the C API takes, so
  // everything it needs has to come in through user.
  const ostrel_request_fn hold = [](void* user, ostrel_request* request) {
    auto* h = static_cast<Held*>(user);
    // Counts the handlers that began before the test opened the gate; with a pool of two that must
    // stay at 2 for three requests.
    if (!h->opened) ++h->startedBeforeOpen;
    h->gate.Pass();
    size_t length = 0;
    const char* body = ostrel_request_body(request, &length);
    (void)ostrel_request_answer(request, 200, "", body, length);
  };
  ASSERT_EQ(ostrel_servicer_add_capability(servicer, "t/c", hold, nullptr, &held), 0);
  ASSERT_EQ(ostrel_servicer_start(servicer), 0);
  auto connection = host_.Accept();
  ASSERT_TRUE(connection.has_value());
  Handshake(*connection);
  AnswerRegistration(*connection, "t/c", true, Cmf::kRegistrationStatusRegistered);
  ASSERT_EQ(ostrel_servicer_wait_registered(servicer, 10000), 0);
  for (uint32_t id = 1; id <= 3; ++id) {
    ASSERT_TRUE(connection->WriteFrame(Request(Cmf::MessageType::HttpRequest, "t/c", id, "b")));
  }
  EXPECT_TRUE(held.gate.WaitInside(2));
  // Room for a third thread, were there one, to take the third request.
  std::this_thread::sleep_for(200ms);
  // Set before the gate opens. The third handler can start only after one of the first two has
  // passed, and by then it sees the flag and isn't counted. In the reverse order it could slip in
  // and make the count 3.
  held.opened = true;
  held.gate.Open();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(ReadAnswer(*connection).status, 200);
  EXPECT_EQ(held.startedBeforeOpen.load(), 2);
  // The handle is a raw pointer that the test owns. It is freed before held goes out of scope, as
  // handlers work on held.
  ostrel_servicer_free(servicer);
}

// Finding the host through the path file it publishes in its runtime
// folder: followed before the settings store; a file that breaks a rule is
// refused (an ERROR line, no connection, and no falling back to the store,
// which names a good host here).
class PublishedPathTest : public ServicerTest {
 protected:
  // Stores the path of a host that does answer. A servicer that wrongly fell back to the store
  // would therefore connect, and the refusal tests would see it.
  PublishedPathTest() {
    DevKeyReader::SetDatabasePath(dir_.File("registry.db"));
    // A constructor can't use the ASSERT macros, which return a value-less return from a function,
    // so a failure here is recorded and the test still runs.
    EXPECT_EQ(DevKeyReader::SetOutOfProcNamedPipeName(
                  std::wstring(host_.Path().begin(), host_.Path().end())),
              DevKeyReader::kStatusDone);
  }
  ~PublishedPathTest() override { DevKeyReader::SetDatabasePath(""); }

  // Options that look only in `folder` and the store.
  Sdk::Options Published(const std::string& folder) {
    Sdk::Options options = FastOptions();
    options.socketPath.clear();
    options.runtimeDirectory = folder;
    options.registryPath = dir_.File("registry.db");
    return options;
  }
};

// The two places disagree on purpose: the store is overwritten with a path where nobody listens
// and the file names the real host, so a connection proves that the file was followed.
TEST_F(PublishedPathTest, ThePublishedFileIsFollowedBeforeTheStore) {
  ASSERT_EQ(DevKeyReader::SetOutOfProcNamedPipeName(L"/nonexistent/elsewhere.sock"),
            DevKeyReader::kStatusDone);
  const std::string folder = dir_.File("run");
  // Writable by its owner alone. A folder that its group may write to is refused, as the
  // FolderWritableByGroup case shows.
  ASSERT_EQ(::mkdir(folder.c_str(), 0711), 0);
  WriteFile(folder + "/servicer-socket.path", host_.Path() + "\n");
  Sdk::Options options = Published(folder);
  // The account may be given as a number. The test creates the file itself, so the owner the
  // servicer must find is the test's own uid.
  options.hostAccount = std::to_string(::geteuid());
  Sdk::Servicer servicer(options);
  ASSERT_TRUE(servicer.AddCapability("t/echo", Echo));
  ASSERT_TRUE(servicer.Start());
  auto connection = host_.Accept();
  ASSERT_TRUE(connection.has_value());
  Serve(*connection, {"t/echo"});
  EXPECT_TRUE(servicer.WaitRegistered(10s));
}

// The store holds the path wide, one unit per byte as the host widens it
// (each byte a signed char); a path with bytes above 0x7F comes back as the
// same bytes.
TEST_F(PublishedPathTest, AStoredPathWithBytesAbove0x7FIsFoundAsTheHostWroteIt) {
  // The bytes 0x80 and 0xFF aren't valid UTF-8, so a conversion that treats the path as text
  // couldn't carry them through. This is a second host next to the fixture's, and the connection
  // is accepted on this one.
  ScriptedHost host(dir_.File("h\xC3\xB6st-\x80\xFF.sock"));
  // WidenBytes is used here and not the iterator constructor seen elsewhere, whose result for
  // bytes above 0x7F depends on whether char is signed on the platform.
  ASSERT_EQ(DevKeyReader::SetOutOfProcNamedPipeName(WidenBytes(host.Path())),
            DevKeyReader::kStatusDone);
  // The runtime folder doesn't exist, which leaves the store as the one place to find the host.
  Sdk::Servicer servicer(Published(dir_.File("no-runtime-folder")));
  ASSERT_TRUE(servicer.AddCapability("t/echo", Echo));
  ASSERT_TRUE(servicer.Start());
  auto connection = host.Accept();
  ASSERT_TRUE(connection.has_value());
  Serve(*connection, {"t/echo"});
  EXPECT_TRUE(servicer.WaitRegistered(10s));
}

struct PublishedCase {
  const char* name;
  // Makes the published file `file` for a host listening at `socket`.
  std::function<void(const std::string& file, const std::string& socket)> make;
  // The reason logged; one not starting "the " follows "the published
  // socket file FILE ". FOLDER stands for the runtime folder.
  std::string reason;
  bool needsRoot;           // gives the file to another uid
  std::string hostAccount;  // the setting, when the case needs one
};

void PrintTo(const PublishedCase& c, std::ostream* os) { *os << c.name; }

class PublishedPathRefusalTest : public PublishedPathTest,
                                 public ::testing::WithParamInterface<PublishedCase> {};

TEST_P(PublishedPathRefusalTest, IsRefusedWithoutConnectingOrFallingBack) {
  const PublishedCase& c = GetParam();
  // Skipped and not failed without root, because chown to another uid isn't permitted to an
  // ordinary user.
  if (c.needsRoot && ::geteuid() != 0) GTEST_SKIP() << "giving a file to another uid needs root";
  const std::string folder = dir_.File("run");
  ASSERT_EQ(::mkdir(folder.c_str(), 0711), 0);
  const std::string file = folder + "/servicer-socket.path";
  // The maker gets the path of a host that listens, so a case that writes it correctly is refused
  // for its one broken rule and not for a dead socket.
  c.make(file, host_.Path());
  Sdk::Options options = Published(folder);
  options.hostAccount = c.hostAccount;
  Sdk::Servicer servicer(options);
  ASSERT_TRUE(servicer.AddCapability("t/echo", Echo));
  ASSERT_TRUE(servicer.Start());
  std::string reason = c.reason;
  // Completes the short reasons: "is a symbolic link" becomes "the published socket file FILE is a
  // symbolic link", with the real path in place of FILE. A reason that already starts with "the "
  // is kept whole.
  if (reason.rfind("the ", 0) != 0) reason = "the published socket file " + file + " " + reason;
  if (const size_t at = reason.find("FOLDER"); at != std::string::npos) {
    // The 6 is the length of the word FOLDER. The folder's path is known only while the test runs,
    // so the table can't contain it.
    reason.replace(at, 6, folder);
  }
  // Must come before the check for a connection: it proves that an attempt was made and refused.
  // Without it, Accept could find nothing simply because the servicer hadn't tried yet.
  ASSERT_TRUE(log_.WaitFor(
      google::GLOG_ERROR, kSource,
      "Refusing to talk to the host (" + reason + "); trying again, at most every 50 ms"));
  // With no time to wait it only looks for a connection already pending.
  EXPECT_FALSE(host_.Accept(0ms).has_value());
  EXPECT_FALSE(servicer.Connected());
}

const std::string kNotAPath = "holds no absolute socket path followed by one newline";

INSTANTIATE_TEST_SUITE_P(
    Files, PublishedPathRefusalTest,
    ::testing::Values(PublishedCase{"GroupWritable",
                                    [](const std::string& f, const std::string& s) {
                                      // The content is right in this case and the next; the write
                                      // bit for the group here, and for others alone in the next,
                                      // is what gets the file refused.
                                      WriteFile(f, s + "\n", 0664);
                                    },
                                    "is writable by its group or others (mode 0664)", false, ""},
                      PublishedCase{"OthersWritable",
                                    [](const std::string& f, const std::string& s) {
                                      WriteFile(f, s + "\n", 0602);
                                    },
                                    "is writable by its group or others (mode 0602)", false, ""},
                      PublishedCase{"FolderWritableByGroup",
                                    [](const std::string& f, const std::string& s) {
                                      WriteFile(f, s + "\n");
                                      const std::string folder = f.substr(0, f.rfind('/'));
                                      // The file itself keeps its good mode; only the folder
                                      // around it is opened to its group.
                                      ASSERT_EQ(::chmod(folder.c_str(), 0771), 0);
                                    },
                                    "the runtime folder FOLDER is writable by its group or others "
                                    "(mode 0771)",
                                    false, ""},
                      PublishedCase{"Fifo",
                                    [](const std::string& f, const std::string&) {
                                      // Nothing writes to this FIFO, and a plain open for reading
                                      // would block until something did. The expected log line
                                      // thus also shows that the servicer doesn't get stuck on it.
                                      ASSERT_EQ(::mkfifo(f.c_str(), 0644), 0);
                                    },
                                    "is not a regular file", false, ""},
                      PublishedCase{"Folder",
                                    [](const std::string& f, const std::string&) {
                                      ASSERT_EQ(::mkdir(f.c_str(), 0755), 0);
                                    },
                                    "is not a regular file", false, ""},
                      PublishedCase{"SymbolicLink",
                                    [](const std::string& f, const std::string& s) {
                                      // The target is a correct file, so the link itself is the
                                      // only ground for refusal.
                                      WriteFile(f + ".real", s + "\n");
                                      ASSERT_EQ(::symlink((f + ".real").c_str(), f.c_str()), 0);
                                    },
                                    "is a symbolic link", false, ""},
                      PublishedCase{"RelativePath",
                                    [](const std::string& f, const std::string&) {
                                      WriteFile(f, "run/host.sock\n");
                                    },
                                    kNotAPath, false, ""},
                      PublishedCase{
                          "NoNewline",
                          [](const std::string& f, const std::string& s) { WriteFile(f, s); },
                          kNotAPath, false, ""},
                      PublishedCase{"TwoLines",
                                    [](const std::string& f, const std::string& s) {
                                      // Each line would be valid alone; the rule allows a single
                                      // path and a single newline.
                                      WriteFile(f, s + "\n" + s + "\n");
                                    },
                                    kNotAPath, false, ""},
                      PublishedCase{"NulInside",
                                    [](const std::string& f, const std::string& s) {
                                      // The NUL is added as a string of length one, because a C
                                      // string literal would end at it. Code that treated the
                                      // content as a C string would see the good path and miss the
                                      // rest.
                                      WriteFile(f, s + std::string(1, '\0') + "x\n");
                                    },
                                    kNotAPath, false, ""},
                      PublishedCase{"TooLongForASocket",
                                    [](const std::string& f, const std::string&) {
                                      // The slash and 107 letters make 108 bytes. On Linux a
                                      // socket address has room for 108 including the closing NUL,
                                      // so this path is too long by one.
                                      WriteFile(f, "/" + std::string(107, 'a') + "\n");
                                    },
                                    kNotAPath, false, ""},
                      PublishedCase{
                          "Empty",
                          [](const std::string& f, const std::string&) { WriteFile(f, ""); },
                          kNotAPath, false, ""},
                      PublishedCase{"PastTheBound",
                                    [](const std::string& f,
                                       const std::string&
                                           s) { WriteFile(f, s + "\n" + std::string(4096, ' ')); },
                                    "has more than 4096 bytes", false, ""},
                      PublishedCase{"OwnedByAnotherUid",
                                    [](const std::string& f, const std::string& s) {
                                      // Runs as root, so the file belongs to the test's uid until
                                      // the chown gives it to 65534. The account setting names the
                                      // test's own uid as the owner expected.
                                      WriteFile(f, s + "\n");
                                      ASSERT_EQ(::chown(f.c_str(), 65534, 65534), 0);
                                    },
                                    "is owned by uid 65534, not by the host's uid " +
                                        std::to_string(::geteuid()),
                                    true, std::to_string(::geteuid())},
                      PublishedCase{"UnknownHostAccount",
                                    [](const std::string& f, const std::string& s) {
                                      // Here the file is in order and the setting is at fault: an
                                      // account that can't be looked up leads to a refusal, not to
                                      // skipping the owner check.
                                      WriteFile(f, s + "\n");
                                    },
                                    "the host account ostrel-no-such-account does not exist", false,
                                    "ostrel-no-such-account"}),
    [](const ::testing::TestParamInfo<PublishedCase>& info) { return info.param.name; });

// The C API: a request kept by the handler and answered from another thread.
TEST_F(ServicerTest, CApiServesAndAnswersFromAnotherThread) {
  // Hands the request from the servicer's handler thread to the test. The mutex covers the
  // pointer, and the handler returns without answering, so the request stays open until
  // ostrel_request_answer is called.
  struct Kept {
    std::mutex mutex;
    std::condition_variable changed;
    ostrel_request* request = nullptr;
  } kept;
  ostrel_servicer* servicer = ostrel_servicer_new(host_.Path().c_str());
  ASSERT_NE(servicer, nullptr);
  const ostrel_request_fn keep = [](void* user, ostrel_request* request) {
    auto* k = static_cast<Kept*>(user);
    std::lock_guard<std::mutex> lock(k->mutex);
    k->request = request;
    k->changed.notify_all();
  };
  ASSERT_EQ(ostrel_servicer_add_capability(servicer, "t/c", keep, nullptr, &kept), 0);
  // A second capability of the same name is rejected and the first stays, as the single
  // registration answered below shows.
  EXPECT_EQ(ostrel_servicer_add_capability(servicer, "t/c", keep, nullptr, &kept), -1);
  ASSERT_EQ(ostrel_servicer_start(servicer), 0);
  auto connection = host_.Accept();
  ASSERT_TRUE(connection.has_value());
  Handshake(*connection);
  AnswerRegistration(*connection, "t/c", true, Cmf::kRegistrationStatusRegistered);
  ASSERT_EQ(ostrel_servicer_wait_registered(servicer, 10000), 0);

  // The length 3 is given explicitly so that the NUL inside the body is kept; built from the
  // literal alone, the string would be just "a".
  ASSERT_TRUE(connection->WriteFrame(
      Request(Cmf::MessageType::HttpRequest, "t/c", 5, std::string("a\0b", 3), "X-Key: v\r\n")));
  ostrel_request* request = nullptr;
  {
    std::unique_lock<std::mutex> lock(kept.mutex);
    // The condition is tested under the lock, so a request that arrived before the wait began is
    // noticed too.
    ASSERT_TRUE(kept.changed.wait_for(lock, 10s, [&] { return kept.request != nullptr; }));
    request = kept.request;
  }
  std::thread answerer([request] {
    size_t length = 0;
    const char* body = ostrel_request_body(request, &length);
    EXPECT_EQ(std::string(body, length), std::string("a\0b", 3));
    EXPECT_STREQ(ostrel_request_header(request, "x-key"), "v");
    // A missing header gives a null pointer here, whereas the C++ Header call gives an empty
    // string, so C callers have to check before using it.
    EXPECT_EQ(ostrel_request_header(request, "x-none"), nullptr);
    EXPECT_STREQ(ostrel_request_capability(request), "t/c");
    // The body sent back is the request's own memory, passed straight into the answer. The request
    // isn't touched again after this call.
    EXPECT_EQ(ostrel_request_answer(request, 202, "X-Done: 1\r\n", body, length), 0);
  });
  answerer.join();
  const Answer answer = ReadAnswer(*connection);
  EXPECT_EQ(answer.status, 202);
  EXPECT_EQ(answer.headers, "X-Done: 1\r\n");
  EXPECT_EQ(answer.body, std::string("a\0b", 3));
  // Freed while the host's end is still open, so the end waited for next is the servicer closing
  // its side.
  ostrel_servicer_free(servicer);
  EXPECT_TRUE(connection->WaitForEnd());
}

}  // namespace
}  // namespace ostrel_test
