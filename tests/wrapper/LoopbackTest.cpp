// The loopback sample, loaded and served like any simple capability library.
#include <gtest/gtest.h>

#include <set>

#include <ostrel/CmfMessages.h>
#include "tests/wrapper/TestEnvironment.h"
#include "tests/wrapper/WrapperTestSupport.h"

using namespace wrapper_test;
namespace Cmf = Corvane::Ostrel::Cmf;
using Cmf::MessageType;

TEST(LoopbackTest, EchoReverseAndStatus) {
  ServedPlugin served(kLoopbackLibrary);
  ASSERT_EQ(served.initializeResult, 0);
  const std::string body("hello\0world", 11);

  ClientResponse echo = served.Request("loopback/echo", kPost, "/loopback/echo",
                                       "Content-Type: application/octet-stream\r\n", body);
  EXPECT_EQ(echo.status, 200);
  EXPECT_EQ(echo.body, body);
  EXPECT_EQ(echo.headers, "Content-Type: application/octet-stream\r\n");

  ClientResponse reverse =
      served.Request("loopback/reverse", kPost, "/loopback/reverse", "", "abc");
  EXPECT_EQ(reverse.status, 200);
  EXPECT_EQ(reverse.body, "cba");

  struct Case {
    const char* code;
    uint16_t sent;
  };
  for (const Case& c : {Case{"200", 200}, Case{"201", 400}, Case{"303", 303}, Case{"501", 501}}) {
    SCOPED_TRACE(c.code);
    ClientResponse status =
        served.Request("loopback/status", kGet, std::string("/loopback/status?code=") + c.code);
    EXPECT_EQ(status.status, c.sent);
    EXPECT_EQ(status.body, std::string("status ") + c.code + " requested\n");
  }
}

TEST(LoopbackTest, SecurePathIsGuardedByTheToken) {
  // The longest token whose "Bearer " header value still fits the sample's
  // buffer: one byte more must not be cut back to the token.
  const std::string longest(1016, 't');
  for (const std::string& runtimeToken :
       {std::string(), std::string("token-from-the-environment"), longest}) {
    SCOPED_TRACE(runtimeToken.size());
    ASSERT_TRUE(ostrel_test::SetVariable("LOOPBACK_TOKEN", runtimeToken));
    ServedPlugin served(kLoopbackLibrary);
    // The authentication path travels without an answer; wait until the
    // dispatcher has it.
    ASSERT_TRUE(WaitForDispatcher(*served.dispatcher, [&] {
      return served.dispatcher->AuthenticationAddress("loopback/secure").has_value();
    }));
    EXPECT_EQ(*served.dispatcher->AuthenticationAddress("loopback/secure"), "loopback/auth");
    const std::string token = runtimeToken.empty() ? WRAPPER_TEST_LOOPBACK_TOKEN : runtimeToken;
    struct Case {
      std::string headers;
      uint16_t status;
    };
    const Case cases[] = {{"Authorization: Bearer " + token + "\r\n", 200},
                          {"authorization:   Bearer " + token + "  \r\n", 200},
                          {"Authorization: Bearer " + token + "x\r\n", 403},
                          {"Authorization: Bearer \r\n", 403},
                          {"", 403}};
    for (const Case& c : cases) {
      SCOPED_TRACE(c.headers);
      ClientResponse answer = served.Request("loopback/auth", kGet, "/loopback/secure", c.headers,
                                             "", MessageType::TokenAuthRequest);
      EXPECT_EQ(answer.type, MessageType::TokenAuthResponse);
      EXPECT_EQ(answer.status, c.status);
    }
    EXPECT_EQ(served.Request("loopback/secure", kGet, "/loopback/secure").body, "access granted\n");
  }
  // A token that no header value could carry is refused at start.
  ASSERT_TRUE(ostrel_test::SetVariable("LOOPBACK_TOKEN", longest + "t"));
  {
    ServedPlugin served(kLoopbackLibrary);
    EXPECT_EQ(served.initializeResult, -1);
  }
  EXPECT_TRUE(ostrel_test::UnsetVariable("LOOPBACK_TOKEN"));
}

TEST(LoopbackTest, EverySessionsFirstMessageIsEchoed) {
  ServedPlugin served(kLoopbackLibrary);
  DispatcherClient& client = *served.client;
  // Each opening is followed at once by the session's first message; the
  // sample's four listeners take them in turn, so the message usually
  // reaches another listener than its opening.
  constexpr uint64_t kSessions = 200;
  for (uint64_t session = 1; session <= kSessions; ++session) {
    zmq::message_t open = Cmf::MakeWampSessionOpen(client.Name(), "loopback/wamp", session, 0, 0);
    client.SendFrame(open);
    zmq::message_t message = Cmf::MakeWampMessage(client.Name(), "loopback/wamp", session,
                                                  "[1," + std::to_string(session) + "]");
    client.SendFrame(message);
  }
  std::set<uint64_t> echoed;
  while (echoed.size() < kSessions) {
    zmq::message_t echo = served.NextFrame(client);
    ASSERT_GT(echo.size(), 0u) << echoed.size() << " of " << kSessions << " sessions echoed";
    ASSERT_EQ(Cmf::ReadType(echo), MessageType::WampMessage);
    EXPECT_EQ(Cmf::ReadSource(echo), "loopback/wamp");
    EXPECT_EQ(Cmf::ReadDestination(echo), client.Name());
    const uint64_t session = Cmf::ReadWampSessionId(echo);
    EXPECT_EQ(Cmf::ReadWampData(echo), "[1," + std::to_string(session) + "]");
    EXPECT_TRUE(echoed.insert(session).second) << "session " << session << " echoed twice";
  }
}
