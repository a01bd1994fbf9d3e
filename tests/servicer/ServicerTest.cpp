// The servicer library against a host played by the test over a real Unix
// socket: the handshake, registration and its refusal, requests answered
// late from another thread, token checks, revocation, the settings-store
// path, and hostile frames, each of which must end only the connection,
// after which the servicer connects again and registers again.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "CmfMessages.h"
#include "CmfStream.h"
#include "DevKeyReader.h"
#include "Inbox.h"
#include "LogCapture.h"
#include "ScriptedHost.h"
#include "Servicer.h"
#include "ServicerC.h"
#include "TempDir.h"

namespace ostrel_test {
namespace {

namespace Cmf = Corvane::Ostrel::Cmf;
namespace Sdk = Corvane::Ostrel::Servicer;
using Corvane::Ostrel::Common::DevKeyReader;
using namespace std::chrono_literals;

constexpr char kSource[] = "servicer\\Servicer";

class ServicerTest : public ::testing::Test {
 protected:
  Sdk::Options FastOptions() {
    Sdk::Options options;
    options.socketPath = host_.Path();
    options.initialBackoff = 10ms;
    options.maxBackoff = 50ms;
    return options;
  }

  // The host's side of the handshake: its version first, then the
  // servicer's, which must be the codec's own.
  static void Handshake(ScriptedConnection& connection) {
    ASSERT_TRUE(connection.WriteFrame(ToBytes(Cmf::MakeCmfVersion())));
    const auto version = connection.ReadFrame();
    ASSERT_TRUE(version.has_value());
    EXPECT_EQ(*version, ToBytes(Cmf::MakeCmfVersion()));
  }

  // Reads one registration for `name` and answers it with `status`.
  static void AnswerRegistration(ScriptedConnection& connection, const std::string& name,
                                 bool doRegister, uint32_t status) {
    const auto frame = connection.ReadFrame();
    ASSERT_TRUE(frame.has_value());
    const uint8_t* data = frame->data();
    const size_t size = frame->size();
    ASSERT_EQ(Cmf::ReadType(data, size), 1);
    EXPECT_EQ(Cmf::ReadSource(data, size), name);
    EXPECT_EQ(Cmf::ReadDestination(data, size), "dispatcher");
    EXPECT_EQ(Cmf::ReadRegistrationRegister(data, size), doRegister);
    ASSERT_TRUE(
        connection.WriteFrame(ToBytes(Cmf::MakeRegistrationReply("dispatcher", name, status))));
  }

  static Bytes Request(Cmf::MessageType type, const std::string& capability, uint32_t id,
                       const std::string& body, const std::string& headers = "") {
    return ToBytes(Cmf::MakeHttpRequest(type, "gateway-1", capability, id, 3, headers,
                                        "/" + capability, body));
  }

  struct Answer {
    uint8_t type = 0;
    std::string source, destination, headers, body;
    uint32_t requestId = 0;
    uint16_t status = 0;
  };
  static Answer ReadAnswer(ScriptedConnection& connection) {
    Answer answer;
    const auto frame = connection.ReadFrame();
    if (!frame) {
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
  ScriptedHost host_{dir_.File("host.sock")};
};

TEST_F(ServicerTest, FindsThePublishedSocketRegistersAndAnswersLateFromAnotherThread) {
  DevKeyReader::SetDatabasePath(dir_.File("registry.db"));
  Inbox inbox;
  Sdk::Options options = FastOptions();
  options.socketPath.clear();  // from the settings store, read again at each attempt
  options.registryPath = dir_.File("registry.db");
  Sdk::Servicer servicer(options);
  ASSERT_TRUE(
      servicer.AddCapability("t/echo", [&](const Sdk::Request& request, Sdk::Responder responder) {
        inbox.Put(request, std::move(responder));
      }));
  ASSERT_TRUE(servicer.Start());
  // Nothing is published yet; the servicer keeps trying until it is.
  ASSERT_TRUE(log_.WaitFor(google::GLOG_WARNING, kSource,
                           "Cannot connect to the host (no servicer socket is published in " +
                               dir_.File("registry.db") + "); trying again, at most every 50 ms"));
  ASSERT_EQ(DevKeyReader::SetOutOfProcNamedPipeName(
                std::wstring(host_.Path().begin(), host_.Path().end())),
            DevKeyReader::kStatusDone);

  auto connection = host_.Accept();
  ASSERT_TRUE(connection.has_value());
  Handshake(*connection);
  AnswerRegistration(*connection, "t/echo", true, Cmf::kRegistrationStatusRegistered);
  EXPECT_TRUE(servicer.WaitRegistered(10s));

  ASSERT_TRUE(connection->WriteFrame(Request(Cmf::MessageType::HttpRequest, "t/echo", 7, "hi",
                                             "Content-Type: text/plain\r\nX-Trace:  abc \r\n")));
  auto item = inbox.Take();
  ASSERT_TRUE(item.has_value());
  EXPECT_EQ(item->first.method, "POST");
  EXPECT_EQ(item->first.uri, "/t/echo");
  EXPECT_EQ(item->first.Header("x-trace"), "abc");
  EXPECT_EQ(item->first.Header("missing"), "");
  // Answered from a thread of the test's own, after the handler returned.
  std::thread late([&] {
    EXPECT_TRUE(item->second.Send({201, "Content-Type: text/plain\r\n", item->first.body + "!"}));
    EXPECT_FALSE(item->second.Send({200, "", "twice"}));
  });
  late.join();
  const Answer answer = ReadAnswer(*connection);
  EXPECT_EQ(answer.type, 3);
  EXPECT_EQ(answer.source, "t/echo");
  EXPECT_EQ(answer.destination, "gateway-1");
  EXPECT_EQ(answer.requestId, 7u);
  EXPECT_EQ(answer.status, 201);
  EXPECT_EQ(answer.body, "hi!");
  DevKeyReader::SetDatabasePath("");
}

TEST_F(ServicerTest, TokenChecksForgottenOversizedAndMisroutedRequests) {
  Sdk::Options options = FastOptions();
  options.maxFrameSize = 1024;
  Sdk::Servicer servicer(options);
  ASSERT_TRUE(servicer.AddCapability("t/big", [](const Sdk::Request&, Sdk::Responder responder) {
    EXPECT_FALSE(responder.Send({200, "", std::string(2000, 'b')}));  // above the frame cap
  }));
  Sdk::Capability guarded;
  guarded.name = "t/secure";
  guarded.onRequest = [](const Sdk::Request&, Sdk::Responder) {};  // drops every request
  guarded.onTokenCheck = [](const Sdk::Request& request, Sdk::Responder responder) {
    const bool good = request.Header("Authorization") == "Bearer right";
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
  EXPECT_EQ(Cmf::ReadType(authPath->data(), authPath->size()), 11);
  EXPECT_EQ(Cmf::ReadDestination(authPath->data(), authPath->size()), "resourceaccesstoken");
  EXPECT_EQ(Cmf::ReadAuthPathCapability(authPath->data(), authPath->size()), "t/secure");
  EXPECT_EQ(Cmf::ReadAuthPathAddress(authPath->data(), authPath->size()), "t/secure");

  struct Case {
    Bytes request;
    uint8_t type;
    uint16_t status;
    std::string bodyPart;
  };
  const Case cases[] = {
      {Request(Cmf::MessageType::TokenAuthRequest, "t/secure", 1, "",
               "Authorization: Bearer right\r\n"),
       10, 200, ""},
      {Request(Cmf::MessageType::TokenAuthRequest, "t/secure", 2, "",
               "Authorization: Bearer wrong\r\n"),
       10, 403, "no"},
      // The handler drops its Responder: the request is answered 500.
      {Request(Cmf::MessageType::HttpRequest, "t/secure", 3, "x"), 3, 500, "\"internal error\""},
      {Request(Cmf::MessageType::HttpRequest, "t/other", 4, "x"), 3, 404, "\"not found\""},
      {Request(Cmf::MessageType::HttpRequest, "t/big", 5, "x"), 3, 500, "\"internal error\""},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(connection->WriteFrame(c.request));
    const Answer answer = ReadAnswer(*connection);
    EXPECT_EQ(answer.type, c.type);
    EXPECT_EQ(answer.status, c.status);
    EXPECT_THAT(answer.body, ::testing::HasSubstr(c.bodyPart));
  }
  EXPECT_TRUE(log_.Contains(google::GLOG_WARNING, kSource,
                            "Request 3 of t/secure was dropped without an answer; answering 500"));
}

TEST_F(ServicerTest, ReportsARefusedCapabilityAndRevokesTokensWithoutLoggingThem) {
  Sdk::Servicer servicer(FastOptions());
  std::promise<Sdk::Event> refused;
  servicer.SetEventCallback([&](const Sdk::Event& event) {
    if (event.kind == Sdk::Event::Kind::kRefused) refused.set_value(event);
  });
  ASSERT_TRUE(servicer.AddCapability("t/fine", [](const Sdk::Request&, Sdk::Responder) {}));
  ASSERT_TRUE(servicer.AddCapability("t/taken", [](const Sdk::Request&, Sdk::Responder) {}));
  ASSERT_TRUE(servicer.Start());
  auto connection = host_.Accept();
  ASSERT_TRUE(connection.has_value());
  Handshake(*connection);
  AnswerRegistration(*connection, "t/fine", true, Cmf::kRegistrationStatusRegistered);
  AnswerRegistration(*connection, "t/taken", true, 0);
  auto event = refused.get_future();
  ASSERT_EQ(event.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(event.get().capability, "t/taken");
  EXPECT_FALSE(servicer.WaitRegistered(10s));  // answers at once: one was refused
  EXPECT_TRUE(
      log_.Contains(google::GLOG_ERROR, kSource, "The host refused capability t/taken (status 0)"));

  const std::string token = "secret-token-1234";
  ASSERT_TRUE(servicer.RevokeToken(token));
  const auto revoke = connection->ReadFrame();
  ASSERT_TRUE(revoke.has_value());
  EXPECT_EQ(Cmf::ReadType(revoke->data(), revoke->size()), 19);
  EXPECT_EQ(Cmf::ReadDestination(revoke->data(), revoke->size()), "cs_agent");
  EXPECT_EQ(Cmf::ReadRevokeRatToken(revoke->data(), revoke->size()), token);
  EXPECT_FALSE(servicer.RevokeToken(""));
  EXPECT_FALSE(log_.AnyTextContains(token));

  // Removing a capability unregisters it.
  ASSERT_TRUE(servicer.RemoveCapability("t/fine"));
  AnswerRegistration(*connection, "t/fine", false, Cmf::kRegistrationStatusUnregistered);
  EXPECT_FALSE(servicer.RemoveCapability("t/fine"));
}

// WAMP: a session opened on a capability with a WAMP handler carries
// messages both ways and ends with the host's close; a capability without
// one has its sessions closed at once.
TEST_F(ServicerTest, WampSessionsBothWaysAndRefusedWhereNotServed) {
  Sdk::Servicer servicer(FastOptions());
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<Sdk::WampEvent> events;
  Sdk::Capability wamp;
  wamp.name = "t/wamp";
  wamp.onRequest = [](const Sdk::Request&, Sdk::Responder) {};
  wamp.onWamp = [&](const Sdk::WampEvent& event, Sdk::WampSession session) {
    if (event.kind == Sdk::WampEvent::Kind::kMessage) session.Send("re: " + event.data);
    std::lock_guard<std::mutex> lock(mutex);
    events.push_back(event);
    changed.notify_all();
  };
  ASSERT_TRUE(servicer.AddCapability(wamp));
  ASSERT_TRUE(servicer.AddCapability("t/plain", [](const Sdk::Request&, Sdk::Responder) {}));
  ASSERT_TRUE(servicer.Start());
  auto connection = host_.Accept();
  ASSERT_TRUE(connection.has_value());
  Handshake(*connection);
  AnswerRegistration(*connection, "t/plain", true, Cmf::kRegistrationStatusRegistered);
  AnswerRegistration(*connection, "t/wamp", true, Cmf::kRegistrationStatusRegistered);

  ASSERT_TRUE(
      connection->WriteFrame(ToBytes(Cmf::MakeWampSessionOpen("peer-1", "t/wamp", 77, 2, 9))));
  ASSERT_TRUE(connection->WriteFrame(ToBytes(Cmf::MakeWampMessage("peer-1", "t/wamp", 77, "[1]"))));
  const auto reply = connection->ReadFrame();
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(Cmf::ReadType(reply->data(), reply->size()), 4);
  EXPECT_EQ(Cmf::ReadSource(reply->data(), reply->size()), "t/wamp");
  EXPECT_EQ(Cmf::ReadDestination(reply->data(), reply->size()), "peer-1");
  EXPECT_EQ(Cmf::ReadWampSessionId(reply->data(), reply->size()), 77u);
  EXPECT_EQ(Cmf::ReadWampData(reply->data(), reply->size()), "re: [1]");
  ASSERT_TRUE(connection->WriteFrame(ToBytes(Cmf::MakeWampSessionClose("peer-1", "t/wamp", 77))));
  {
    std::unique_lock<std::mutex> lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, 10s, [&] { return events.size() == 3; }));
    EXPECT_EQ(events[0].kind, Sdk::WampEvent::Kind::kOpened);
    EXPECT_EQ(events[0].mode, 2);
    EXPECT_EQ(events[0].openValue, 9u);
    EXPECT_EQ(events[1].kind, Sdk::WampEvent::Kind::kMessage);
    EXPECT_EQ(events[2].kind, Sdk::WampEvent::Kind::kClosed);
    EXPECT_EQ(events[2].reason, 1);
  }

  ASSERT_TRUE(
      connection->WriteFrame(ToBytes(Cmf::MakeWampSessionOpen("peer-2", "t/plain", 5, 0, 0))));
  const auto refused = connection->ReadFrame();
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(Cmf::ReadType(refused->data(), refused->size()), 6);
  EXPECT_EQ(Cmf::ReadDestination(refused->data(), refused->size()), "peer-2");
  EXPECT_EQ(Cmf::ReadWampCloseReason(refused->data(), refused->size()), Cmf::kCloseReasonServer);
}

// Each case: what the host writes after the handshake and registration, and
// the ERROR line the servicer leaves (empty: the end is the communicator's).
struct HostileCase {
  const char* name;
  Bytes bytes;
  bool closeAfter;  // the host closes its end after writing
  std::string line;
};

void PrintTo(const HostileCase& c, std::ostream* os) { *os << c.name; }

Bytes WithLength(uint32_t length, const Bytes& tail = {}) {
  Bytes bytes(Cmf::kStreamLengthSize + tail.size());
  for (size_t i = 0; i < Cmf::kStreamLengthSize; ++i)
    bytes[i] = static_cast<uint8_t>(length >> (8 * i));
  std::copy(tail.begin(), tail.end(), bytes.begin() + Cmf::kStreamLengthSize);
  return bytes;
}

Bytes Framed(const Bytes& frame) {
  Bytes bytes = WithLength(static_cast<uint32_t>(frame.size()));
  bytes.insert(bytes.end(), frame.begin(), frame.end());
  return bytes;
}

Bytes TruncatedRequest() {
  Bytes request = ToBytes(
      Cmf::MakeHttpRequest(Cmf::MessageType::HttpRequest, "gw", "t/echo", 1, 1, "", "/", "body"));
  request.resize(request.size() - 2);  // the body length now reaches past the end
  return request;
}

class ServicerHostileTest : public ServicerTest,
                            public ::testing::WithParamInterface<HostileCase> {};

TEST_P(ServicerHostileTest, EndsOnlyTheConnectionAndComesBack) {
  const HostileCase& c = GetParam();
  Sdk::Options options = FastOptions();
  options.maxFrameSize = 1024;
  Sdk::Servicer servicer(options);
  ASSERT_TRUE(
      servicer.AddCapability("t/echo", [](const Sdk::Request& request, Sdk::Responder responder) {
        responder.Send({200, "", request.body});
      }));
  ASSERT_TRUE(servicer.Start());
  {
    auto connection = host_.Accept();
    ASSERT_TRUE(connection.has_value());
    Handshake(*connection);
    AnswerRegistration(*connection, "t/echo", true, Cmf::kRegistrationStatusRegistered);
    ASSERT_TRUE(servicer.WaitRegistered(10s));
    ASSERT_TRUE(connection->WriteRaw(c.bytes));
    if (c.closeAfter) {
      connection->Close();
    } else {
      EXPECT_TRUE(connection->WaitForEnd());
    }
  }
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
  ASSERT_TRUE(servicer.AddCapability("t/echo", [](const Sdk::Request&, Sdk::Responder) {}));
  ASSERT_TRUE(servicer.Start());
  auto connection = host_.Accept();
  ASSERT_TRUE(connection.has_value());
  ASSERT_TRUE(connection->WriteFrame(Request(Cmf::MessageType::HttpRequest, "t/echo", 1, "")));
  EXPECT_TRUE(connection->WaitForEnd());
  EXPECT_TRUE(log_.WaitFor(google::GLOG_ERROR, kSource,
                           "Ending the connection to the host: the host sent a frame of type 2 "
                           "before its version message"));
  EXPECT_FALSE(servicer.Connected());
}

// The C API: a request kept by the handler and answered from another thread.
TEST_F(ServicerTest, CApiServesAndAnswersFromAnotherThread) {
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
  EXPECT_EQ(ostrel_servicer_add_capability(servicer, "t/c", keep, nullptr, &kept), -1);
  ASSERT_EQ(ostrel_servicer_start(servicer), 0);
  auto connection = host_.Accept();
  ASSERT_TRUE(connection.has_value());
  Handshake(*connection);
  AnswerRegistration(*connection, "t/c", true, Cmf::kRegistrationStatusRegistered);
  ASSERT_EQ(ostrel_servicer_wait_registered(servicer, 10000), 0);

  ASSERT_TRUE(connection->WriteFrame(
      Request(Cmf::MessageType::HttpRequest, "t/c", 5, std::string("a\0b", 3), "X-Key: v\r\n")));
  ostrel_request* request = nullptr;
  {
    std::unique_lock<std::mutex> lock(kept.mutex);
    ASSERT_TRUE(kept.changed.wait_for(lock, 10s, [&] { return kept.request != nullptr; }));
    request = kept.request;
  }
  std::thread answerer([request] {
    size_t length = 0;
    const char* body = ostrel_request_body(request, &length);
    EXPECT_EQ(std::string(body, length), std::string("a\0b", 3));
    EXPECT_STREQ(ostrel_request_header(request, "x-key"), "v");
    EXPECT_EQ(ostrel_request_header(request, "x-none"), nullptr);
    EXPECT_STREQ(ostrel_request_capability(request), "t/c");
    EXPECT_EQ(ostrel_request_answer(request, 202, "X-Done: 1\r\n", body, length), 0);
  });
  answerer.join();
  const Answer answer = ReadAnswer(*connection);
  EXPECT_EQ(answer.status, 202);
  EXPECT_EQ(answer.headers, "X-Done: 1\r\n");
  EXPECT_EQ(answer.body, std::string("a\0b", 3));
  ostrel_servicer_free(servicer);
  EXPECT_TRUE(connection->WaitForEnd());
}

}  // namespace
}  // namespace ostrel_test
