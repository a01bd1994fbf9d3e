// The gateway against hostile and unusual clients, on the real ostrel-host
// process: odd spellings of a guarded path, slow and flooding clients,
// limits, pipelining, bodies that must not be read, WebSocket sessions and a
// stop with clients hanging on.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "tests/host/HostFixture.h"
#include "tests/host/RawHttp.h"
#include "tools/wsclient/WebSocketClient.h"

namespace {

using namespace std::chrono_literals;
using Corvane::Ostrel::Tools::WebSocketClient;
using ostrel_test::HostTest;
using ostrel_test::kToken;
using ostrel_test::RawHttp;
using ostrel_test::RawResponse;
using Clock = std::chrono::steady_clock;

Clock::time_point In(std::chrono::milliseconds wait) { return Clock::now() + wait; }

std::string Get(const std::string& target, const std::string& extraHeaders = "") {
  return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extraHeaders + "\r\n";
}

std::string Post(const std::string& target, const std::string& body,
                 const std::string& extraHeaders = "") {
  return "POST " + target +
         " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" +
         extraHeaders + "\r\n" + body;
}

class GatewayTest : public HostTest {
 protected:
  // One request on a connection of its own.
  RawResponse Exchange(const std::string& request) {
    RawHttp client;
    if (!client.Connect(host_.port())) return {};
    client.Send(request, In(5s));
    return client.Read(In(10s));
  }

  // Waits (bounded) until the test library's WAMP record holds `part`.
  void WaitForWampState(const std::string& part) {
    std::string state;
    for (auto until = In(10s); Clock::now() < until;) {
      auto response = Client().Get("/hosttest/wampstate");
      ASSERT_TRUE(response) << Output();
      state = response->body;
      if (state.find(part) != std::string::npos) return;
    }
    FAIL() << "WAMP state \"" << state << "\" never held \"" << part << "\"\n" << Output();
  }
};

TEST_F(GatewayTest, EverySpellingOfAGuardedPathNeedsTheToken) {
  StartHost({"--plugin", OSTREL_LOOPBACK_PLUGIN});
  struct Case {
    std::string target;
    int status;  // without the token; 403 cases reach the token check
  };
  const std::vector<Case> cases = {
      {"/loopback/secure", 403},
      {"/loopback/echo/../secure", 403},
      {"/loopback/echo/%2e%2e/secure", 403},
      {"/loopback/echo/%2E%2e/secure", 403},
      {"/loopback/echo/.%2e/secure", 403},
      {"/loopback/reverse/./../secure", 403},
      {"/loopback/./secure", 403},
      {"/../loopback/secure", 403},
      {"/%2e%2e/loopback/secure", 403},
      {"/loopback/%73ecure", 403},
      {"/loopback/echo/../secure?x=1", 403},
      // Spellings a reader could take another way are refused outright.
      {"//loopback/secure", 400},
      {"/loopback//secure", 400},
      {"/loopback/echo//../secure", 400},
      {"/loopback/echo\\..\\secure", 400},
      {"/loopback/echo/..%2Fsecure", 400},
      {"/loopback/echo/..%2fsecure", 400},
      {"/loopback%2Fsecure", 400},
      {"/loopback/echo/..%5Csecure", 400},
      {"/loopback/echo/../secure#x", 400},
      {"http://127.0.0.1/loopback/secure", 400},
  };
  for (const Case& c : cases) {
    const RawResponse refused = Exchange(Get(c.target));
    EXPECT_EQ(refused.status, c.status) << c.target;
    EXPECT_EQ(refused.body.find("access granted"), std::string::npos) << c.target;
    if (c.status == 403) {
      // The same spelling with the token reaches the capability, which
      // sees the normalised path.
      const RawResponse granted =
          Exchange(Get(c.target, std::string("Authorization: Bearer ") + kToken + "\r\n"));
      EXPECT_EQ(granted.status, 200) << c.target;
      EXPECT_EQ(granted.body, "access granted\n") << c.target;
    }
  }
  // The other way round: a guarded name spelled into an open one is the
  // open one.
  const RawResponse echo = Exchange(Post("/loopback/secure/../echo", "plain"));
  EXPECT_EQ(echo.status, 200);
  EXPECT_EQ(echo.body, "plain");
  StopHost();
}

TEST_F(GatewayTest, SlowClientsNeitherStarveOthersNorOutliveTheirDeadlines) {
  StartHost({"--plugin", OSTREL_LOOPBACK_PLUGIN, "--head-timeout", "1", "--body-timeout", "1"});
  std::vector<std::unique_ptr<RawHttp>> slow;
  for (int i = 0; i < 32; ++i) {
    auto client = std::make_unique<RawHttp>();
    ASSERT_TRUE(client->Connect(host_.port()));
    // Half stop inside the head, half inside a declared body.
    const std::string part = i % 2 == 0 ? "GET /loopback/echo HTTP/1.1\r\nHost: x\r\n"
                                        : "POST /loopback/echo HTTP/1.1\r\nHost: x\r\n"
                                          "Content-Length: 1000\r\n\r\nabc";
    ASSERT_EQ(client->Send(part, In(5s)), part.size());
    slow.push_back(std::move(client));
  }
  // One that keeps sending a header line at a time: the deadline is for the
  // whole head, not for each read.
  RawHttp trickler;
  ASSERT_TRUE(trickler.Connect(host_.port()));
  trickler.Send("GET /loopback/echo HTTP/1.1\r\n", In(5s));

  auto normal = Client().Post("/loopback/echo", "still here", "text/plain");
  ASSERT_TRUE(normal) << Output();
  EXPECT_EQ(normal->status, 200);
  EXPECT_EQ(normal->body, "still here");

  bool trickleCut = false;
  for (auto until = In(8s); !trickleCut && Clock::now() < until;) {
    // Waits up to 100 ms for the close; sends the next line if none came.
    trickleCut = trickler.ClosedBy(In(100ms));
    if (!trickleCut) trickler.Send("X-Trickle: 1\r\n", In(1s));
  }
  EXPECT_TRUE(trickleCut) << "a client trickling its head was never cut off";
  for (size_t i = 0; i < slow.size(); ++i) {
    EXPECT_TRUE(slow[i]->ClosedBy(In(8s))) << "slow client " << i << " still connected";
  }
  StopHost();
}

TEST_F(GatewayTest, HeadsBeyondTheLimitsAreRefusedWith431) {
  StartHost({"--plugin", OSTREL_LOOPBACK_PLUGIN});
  std::string manyHeaders;
  for (int i = 0; i < 150; ++i) manyHeaders += "X-Many-" + std::to_string(i) + ": v\r\n";
  EXPECT_EQ(Exchange(Get("/loopback/echo", manyHeaders)).status, 431);
  EXPECT_EQ(
      Exchange(Get("/loopback/echo", "X-Big: " + std::string(70 * 1024, 'b') + "\r\n")).status,
      431);
  // Within the limits the same kinds of head pass.
  EXPECT_EQ(Exchange(Get("/loopback/echo", "X-Big: " + std::string(8 * 1024, 'b') + "\r\n")).status,
            200);

  // A flood of tiny headers: the host stops taking them long before the end.
  std::string flood = "GET /loopback/echo HTTP/1.1\r\nHost: x\r\n";
  for (int i = 0; i < 4'000'000; ++i) flood += "X: y\r\n";
  RawHttp flooder;
  ASSERT_TRUE(flooder.Connect(host_.port()));
  const size_t sent = flooder.Send(flood, In(20s));
  EXPECT_LT(sent, flood.size());
  EXPECT_TRUE(flooder.ClosedBy(In(10s)));
  auto after = Client().Get("/loopback/status?code=200");
  ASSERT_TRUE(after) << Output();
  EXPECT_EQ(after->status, 200);
  StopHost();
}

TEST_F(GatewayTest, BodiesBeyondTheLimitAreRefusedBeforeTheyAreRead) {
  StartHost({"--plugin", OSTREL_LOOPBACK_PLUGIN, "--max-body-bytes", "1048576"});
  {
    // Declared too large: answered at once, though not one body byte came.
    RawHttp client;
    ASSERT_TRUE(client.Connect(host_.port()));
    client.Send("POST /loopback/echo HTTP/1.1\r\nHost: x\r\nContent-Length: 10737418240\r\n\r\n",
                In(5s));
    EXPECT_EQ(client.Read(In(10s)).status, 413);
    EXPECT_TRUE(client.ClosedBy(In(10s)));
  }
  {
    // Chunked: refused once the chunks pass the limit.
    RawHttp client;
    ASSERT_TRUE(client.Connect(host_.port()));
    std::string chunked =
        "POST /loopback/echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
    const std::string chunk = "10000\r\n" + std::string(0x10000, 'c') + "\r\n";
    for (int i = 0; i < 32; ++i) chunked += chunk;  // 2 MiB
    client.Send(chunked, In(10s));
    EXPECT_EQ(client.Read(In(10s)).status, 413);
  }
  // Exactly at the limit, and chunked within it, the body is delivered.
  const std::string atLimit(1 << 20, 'L');
  const RawResponse echoed = Exchange(Post("/loopback/echo", atLimit));
  EXPECT_EQ(echoed.status, 200);
  EXPECT_TRUE(echoed.body == atLimit) << echoed.body.size() << " bytes came back";
  const RawResponse chunkedEcho = Exchange(
      "POST /loopback/echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
      "3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n");
  EXPECT_EQ(chunkedEcho.status, 200);
  EXPECT_EQ(chunkedEcho.body, "abcde");

  // A WebSocket message over the same limit ends its session.
  WebSocketClient ws;
  ASSERT_TRUE(ws.Connect("127.0.0.1", host_.port(), "/loopback/wamp", "wamp.2.json", {}, 5s))
      << ws.Error();
  ws.Send(std::string((1 << 20) + 1, 'w'), false, 10s);
  std::string ignored;
  EXPECT_FALSE(ws.Read(&ignored, nullptr, 10s));
  EXPECT_TRUE(ws.Closed()) << ws.Error();
  EXPECT_EQ(ws.CloseCode(), 1009);  // message too big
  StopHost();
}

TEST_F(GatewayTest, BodiesThatWillNotBeDeliveredAreNotRead) {
  StartHost({"--plugin", OSTREL_LOOPBACK_PLUGIN});
  struct Case {
    std::string target;
    int status;
  };
  // 50 MiB declared (within the limit); only the first 64 KiB are ever sent.
  for (const Case& c : std::vector<Case>{{"/nobody/home", 404}, {"/loopback/secure", 403}}) {
    RawHttp client;
    ASSERT_TRUE(client.Connect(host_.port()));
    client.Send("POST " + c.target + " HTTP/1.1\r\nHost: x\r\nContent-Length: 52428800\r\n\r\n" +
                    std::string(64 * 1024, 'u'),
                In(5s));
    EXPECT_EQ(client.Read(In(10s)).status, c.status) << c.target;
    EXPECT_TRUE(client.ClosedBy(In(10s))) << c.target;
  }
  // A client that asks first gets the go-ahead only for a body that will be
  // delivered, and the answer to the body after it.
  RawHttp asking;
  ASSERT_TRUE(asking.Connect(host_.port()));
  asking.Send(
      "POST /loopback/echo HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n"
      "Expect: 100-continue\r\n\r\n",
      In(5s));
  EXPECT_EQ(asking.Read(In(10s)).status, 100);
  asking.Send("hello", In(5s));
  const RawResponse answer = asking.Read(In(10s));
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, "hello");
  StopHost();
}

TEST_F(GatewayTest, HeadsThatCouldBeReadTwoWaysAreRefusedAndEndTheConnection) {
  StartHost({"--plugin", OSTREL_LOOPBACK_PLUGIN});
  // Each head carries a body that, if taken for no body or for a shorter
  // one, holds a second request; it must never be answered.
  const std::string smuggled = "GET /loopback/status?code=299 HTTP/1.1\r\nHost: x\r\n\r\n";
  const std::string chunkedBody = "5\r\nhello\r\n0\r\n\r\n";
  struct Case {
    std::string headers;  // after the request line
    std::string body;
  };
  const std::vector<Case> cases = {
      {"Host: x\r\nTransfer-Encoding: gzip\r\n", smuggled},
      {"Host: x\r\nTransfer-Encoding: identity\r\n", smuggled},
      {"Host: x\r\nTransfer-Encoding: xchunked\r\n", smuggled},
      {"Host: x\r\nTransfer-Encoding: chunked, identity\r\n", smuggled},
      {"Host: x\r\nTransfer-Encoding: gzip, chunked\r\n", chunkedBody + smuggled},
      {"Host: x\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n",
       chunkedBody + smuggled},
      {"Host: x\r\nTransfer-Encoding: gzip\r\nContent-Length: 3\r\n", "abc" + smuggled},
      {"Host: x\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n", "abc" + smuggled},
      {"", smuggled},                        // HTTP/1.1 without Host
      {"Host: x\r\nHost: y\r\n", smuggled},  // two Hosts
  };
  for (const Case& c : cases) {
    RawHttp client;
    ASSERT_TRUE(client.Connect(host_.port()));
    client.Send("POST /loopback/echo HTTP/1.1\r\n" + c.headers + "\r\n" + c.body, In(5s));
    const RawResponse first = client.Read(In(10s));
    EXPECT_EQ(first.status, 400) << c.headers;
    EXPECT_TRUE(client.ClosedBy(In(10s))) << c.headers;
  }
  // The plain forms still pass: one chunked coding, and a 1.0 request
  // without Host.
  const RawResponse chunked = Exchange(
      "POST /loopback/echo HTTP/1.1\r\nHost: x\r\n"
      "Transfer-Encoding:  Chunked \r\n\r\n" +
      chunkedBody);
  EXPECT_EQ(chunked.status, 200);
  EXPECT_EQ(chunked.body, "hello");
  EXPECT_EQ(Exchange("GET /loopback/status?code=200 HTTP/1.0\r\n\r\n").status, 200);
  StopHost();
}

TEST_F(GatewayTest, ChunkLinesAndTrailersAreBoundedWhereverTheyGrow) {
  StartHost({"--plugin", OSTREL_LOOPBACK_PLUGIN});
  const std::string head =
      "POST /loopback/echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  std::string manyTrailers;
  for (int i = 0; i < 40; ++i) manyTrailers += "T" + std::to_string(i) + ": v\r\n";
  struct Case {
    std::string name;
    std::string bytes;  // sent after the head, up to 32 MiB of it
    int status;
  };
  const std::vector<Case> cases = {
      {"endless extension", "1;a=" + std::string(32u << 20, 'b'), 400},
      {"endless size line", std::string(32u << 20, '0'), 400},
      {"long extension", "1;a=" + std::string(5000, 'b') + "\r\nx\r\n0\r\n\r\n", 400},
      {"endless trailer", "1\r\nx\r\n0\r\nT: " + std::string(32u << 20, 't'), 400},
      {"long trailer", "1\r\nx\r\n0\r\nT: " + std::string(9000, 't') + "\r\n\r\n", 431},
      {"many trailers", "1\r\nx\r\n0\r\n" + manyTrailers + "\r\n", 431},
  };
  for (const Case& c : cases) {
    RawHttp client;
    ASSERT_TRUE(client.Connect(host_.port()));
    const size_t sent = client.Send(head + c.bytes, In(10s));
    EXPECT_EQ(client.Read(In(10s)).status, c.status) << c.name;
    EXPECT_TRUE(client.ClosedBy(In(10s))) << c.name;
    // The endless ones were cut off long before their end.
    if (c.bytes.size() > (1u << 20)) {
      EXPECT_LT(sent, c.bytes.size()) << c.name;
    }
  }
  // Within the bounds: an extension and a short trailer pass.
  const RawResponse fine = Exchange(head + "3;ext=1\r\nabc\r\n0\r\nT: v\r\n\r\n");
  EXPECT_EQ(fine.status, 200);
  EXPECT_EQ(fine.body, "abc");

  // The trailer is judged where the final chunk is, also when the parser
  // takes several chunks from one read: after a large body on the same
  // connection a chunked body arrives whole in the read buffer.
  RawHttp client;
  ASSERT_TRUE(client.Connect(host_.port()));
  const std::string large(100000, 'L');
  client.Send("POST /loopback/echo HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n" + large,
              In(10s));
  EXPECT_EQ(client.Read(In(10s)).body, large);
  const std::string chunk(9000, 'c');
  struct Whole {
    std::string trailer;
    int status;
  };
  for (const Whole& w :
       {Whole{"T: v\r\n", 200}, Whole{"T: " + std::string(9000, 't') + "\r\n", 431}}) {
    client.Send(head + "2328\r\n" + chunk + "\r\n0\r\n" + w.trailer + "\r\n", In(10s));
    const RawResponse answer = client.Read(In(10s));
    EXPECT_EQ(answer.status, w.status) << w.trailer.size();
    if (w.status == 200) {
      EXPECT_EQ(answer.body, chunk);
    }
  }
  StopHost();
}

TEST_F(GatewayTest, OldAndLenientClientsAreAnsweredAsTheyAsked) {
  StartHost({"--plugin", OSTREL_LOOPBACK_PLUGIN});
  // HTTP/1.0 with keep-alive: a 1.0 answer that says the connection stays,
  // and it does.
  RawHttp old;
  ASSERT_TRUE(old.Connect(host_.port()));
  const std::string keepAlive =
      "GET /loopback/status?code=200 HTTP/1.0\r\nConnection: keep-alive\r\n\r\n";
  old.Send(keepAlive, In(5s));
  const RawResponse first = old.Read(In(10s));
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.version, "1.0");
  EXPECT_EQ(first.headers.count("connection") ? first.headers.at("connection") : "", "keep-alive");
  old.Send(keepAlive, In(5s));
  EXPECT_EQ(old.Read(In(10s)).status, 200);
  // Without keep-alive a 1.0 client reads to the end of the stream.
  RawHttp plain;
  ASSERT_TRUE(plain.Connect(host_.port()));
  plain.Send("GET /loopback/status?code=200 HTTP/1.0\r\n\r\n", In(5s));
  EXPECT_EQ(plain.Read(In(10s)).version, "1.0");
  EXPECT_TRUE(plain.ClosedBy(In(5s)));

  // Empty lines before a request line are skipped, a few of them.
  EXPECT_EQ(Exchange("\r\n" + Get("/loopback/status?code=200")).status, 200);
  EXPECT_EQ(Exchange("\r\n\r\n\n" + Get("/loopback/status?code=200")).status, 200);
  EXPECT_EQ(Exchange(std::string(40, '\n') + Get("/loopback/status?code=200")).status, 400);
  StopHost();
}

TEST_F(GatewayTest, AWebSocketOpeningNeedsAProperKeyAndKeepsTheFramesSentWithIt) {
  StartHost({"--plugin", OSTREL_LOOPBACK_PLUGIN});
  const auto upgrade = [](const std::string& key) {
    return "GET /loopback/wamp HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\n"
           "Connection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
           "Sec-WebSocket-Protocol: wamp.2.json\r\nSec-WebSocket-Key: " +
           key + "\r\n\r\n";
  };
  for (const std::string key : {"short", "dGhlIHNhbXBsZSBub25jZQ=", "dGhlIHNhbXBsZSBub25jZQ===",
                                "dGhlIHNhbXBsZSBub25j!Q==", ""}) {
    EXPECT_EQ(Exchange(upgrade(key)).status, 400) << key;
  }
  EXPECT_EQ(Exchange(upgrade("dGhlIHNhbXBsZSBub25jZQ==")).status, 101);

  // The opening and the first message in one write: the message is the
  // session's first and comes back.
  const std::string message = "[1,\"realm1\",{}]";
  std::string frame = {'\x81', static_cast<char>(0x80 | message.size()), 1, 2, 3, 4};
  for (size_t i = 0; i < message.size(); ++i) frame += static_cast<char>(message[i] ^ (i % 4 + 1));
  RawHttp client;
  ASSERT_TRUE(client.Connect(host_.port()));
  client.Send(upgrade("dGhlIHNhbXBsZSBub25jZQ==") + frame, In(5s));
  EXPECT_EQ(client.Read(In(10s)).status, 101);
  const std::string echoed = client.ReadBytes(2 + message.size(), In(10s));
  const std::string expected = std::string{'\x81', static_cast<char>(message.size())} + message;
  EXPECT_EQ(echoed, expected);
  StopHost();
}

TEST_F(GatewayTest, PipelinedRequestsAreAnsweredInOrderAndA204HasNoBody) {
  StartHost({"--plugin", OSTREL_LOOPBACK_PLUGIN});
  RawHttp client;
  ASSERT_TRUE(client.Connect(host_.port()));
  // All four in one write.
  client.Send(Post("/loopback/echo", "one") + Get("/loopback/status?code=204") +
                  Post("/loopback/reverse", "abc") +
                  Get("/loopback/status?code=404", "Connection: close\r\n"),
              In(5s));
  const RawResponse first = client.Read(In(10s));
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.body, "one");
  const RawResponse noContent = client.Read(In(10s));
  EXPECT_EQ(noContent.status, 204);
  EXPECT_FALSE(noContent.HasHeader("content-length"));
  EXPECT_FALSE(noContent.HasHeader("transfer-encoding"));
  // Had the 204 carried body bytes, they would stand where this status
  // line is read.
  const RawResponse third = client.Read(In(10s));
  EXPECT_EQ(third.status, 200);
  EXPECT_EQ(third.body, "cba");
  EXPECT_EQ(client.Read(In(10s)).status, 404);
  EXPECT_TRUE(client.ClosedBy(In(10s)));
  StopHost();
}

TEST_F(GatewayTest, WebSocketSessionCarriesWampBothWaysAndEndsFromEitherSide) {
  StartHost({"--plugin", OSTREL_HOSTTEST_PLUGIN, "--plugin", OSTREL_LOOPBACK_PLUGIN});
  WaitForHosttestListeners();

  // JSON text, closed by the client.
  {
    WebSocketClient ws;
    ASSERT_TRUE(ws.Connect("127.0.0.1", host_.port(), "/hosttest/wamp", "wamp.2.json", {}, 5s))
        << ws.Error();
    EXPECT_EQ(ws.Subprotocol(), "wamp.2.json");
    // The first message goes out at once: it reaches the library after the
    // opening, whichever listeners serve the two.
    for (const std::string message : {"[1,\"realm1\",{}]", "[48,7,{},\"com.x\"]", "[6,{},\"x\"]"}) {
      ASSERT_TRUE(ws.Send(message, false, 5s)) << ws.Error();
      std::string echoed;
      bool binary = true;
      ASSERT_TRUE(ws.Read(&echoed, &binary, 5s)) << ws.Error();
      EXPECT_EQ(echoed, message);
      EXPECT_FALSE(binary);
    }
    WaitForWampState("opens=1 closes=0 mode=0");
    ASSERT_TRUE(ws.Close(5s)) << ws.Error();
    WaitForWampState("opens=1 closes=1 mode=0 reason=Client Closed Connection");
  }

  // msgpack, binary, preferred by the client; then the capability goes away
  // mid-session and the host closes the session.
  {
    WebSocketClient ws;
    ASSERT_TRUE(ws.Connect("127.0.0.1", host_.port(), "/hosttest/wamp",
                           "wamp.2.msgpack, wamp.2.json", {}, 5s))
        << ws.Error();
    EXPECT_EQ(ws.Subprotocol(), "wamp.2.msgpack");
    const std::string packed("\x93\x01\xa6realm1\x80\x00\xff", 11);
    ASSERT_TRUE(ws.Send(packed, true, 5s)) << ws.Error();
    std::string echoed;
    bool binary = false;
    ASSERT_TRUE(ws.Read(&echoed, &binary, 5s)) << ws.Error();
    EXPECT_EQ(echoed, packed);
    EXPECT_TRUE(binary);
    WaitForWampState("opens=2 closes=1 mode=1");

    ASSERT_TRUE(ws.Send("unregister", true, 5s)) << ws.Error();
    ASSERT_TRUE(ws.Read(&echoed, &binary, 5s)) << ws.Error();
    EXPECT_EQ(echoed, "unregister");
    ASSERT_TRUE(ws.Send("anyone there?", true, 5s)) << ws.Error();
    EXPECT_FALSE(ws.Read(&echoed, &binary, 10s));
    EXPECT_TRUE(ws.Closed()) << ws.Error();
    EXPECT_EQ(ws.CloseReason(), "Server Closed Connection");
  }

  // Upgrades pass the same path and token checks as plain requests.
  struct Refused {
    std::string target;
    std::string subprotocols;
    int status;
  };
  const std::vector<Refused> refusals = {
      {"/loopback/echo/../secure", "wamp.2.json", 403},
      {"/loopback/secure", "wamp.2.json", 403},
      {"/loopback//wamp", "wamp.2.json", 400},
      {"/nobody/home", "wamp.2.json", 404},
      {"/loopback/wamp", "chat.v1", 400},
      {"/hosttest/wamp", "wamp.2.json", 404},  // unregistered above
  };
  for (const Refused& r : refusals) {
    WebSocketClient ws;
    EXPECT_FALSE(ws.Connect("127.0.0.1", host_.port(), r.target, r.subprotocols, {}, 5s))
        << r.target;
    EXPECT_EQ(ws.HttpStatus(), r.status) << r.target << ": " << ws.Error();
  }
  WebSocketClient guarded;
  EXPECT_TRUE(guarded.Connect("127.0.0.1", host_.port(), "/loopback/echo/../secure", "wamp.2.json",
                              {std::string("Authorization: Bearer ") + kToken}, 5s))
      << guarded.Error();
  StopHost();
}

TEST_F(GatewayTest, ConnectionsPastTheLimitAreAnswered503) {
  StartHost({"--plugin", OSTREL_LOOPBACK_PLUGIN, "--max-connections", "4"});
  std::vector<std::unique_ptr<RawHttp>> idle;
  for (int i = 0; i < 4; ++i) {
    idle.push_back(std::make_unique<RawHttp>());
    ASSERT_TRUE(idle.back()->Connect(host_.port()));
  }
  RawHttp extra;
  ASSERT_TRUE(extra.Connect(host_.port()));
  EXPECT_EQ(extra.Read(In(10s)).status, 503);
  EXPECT_TRUE(extra.ClosedBy(In(10s)));

  // Once one leaves, the next connection is served (as soon as the host
  // has seen it leave).
  idle.pop_back();
  int status = 0;
  for (auto until = In(10s); status != 200 && Clock::now() < until;) {
    status = Exchange(Get("/loopback/status?code=200")).status;
  }
  EXPECT_EQ(status, 200);
  StopHost();
}

// How many lines of the host's log hold `text`.
size_t CountInLog(const std::string& log, const std::string& text) {
  size_t count = 0;
  for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++count;
  return count;
}

TEST_F(GatewayTest, OneClientCannotTakeEveryConnectionOrSession) {
  StartHost({"--plugin", OSTREL_LOOPBACK_PLUGIN, "--max-connections-per-client", "8",
             "--max-websocket-sessions", "3", "--max-websocket-sessions-per-client", "2"});
  const auto upgrade = [&](const char* from) {
    auto client = std::make_unique<RawHttp>();
    if (!client->Connect(host_.port(), from)) return std::make_pair(std::move(client), 0);
    client->Send(
        "GET /loopback/wamp HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\n"
        "Connection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
        "Sec-WebSocket-Protocol: wamp.2.json\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n",
        In(5s));
    const int status = client->Read(In(10s)).status;
    return std::make_pair(std::move(client), status);
  };
  // WebSocket sessions: two from one address, then that address is
  // refused while another still gets one, up to the sessions' own limit.
  std::vector<std::unique_ptr<RawHttp>> sessions;
  for (const char* from : {"127.0.0.1", "127.0.0.1"}) {
    auto [client, status] = upgrade(from);
    EXPECT_EQ(status, 101) << from;
    sessions.push_back(std::move(client));
  }
  EXPECT_EQ(upgrade("127.0.0.1").second, 503);
  auto [third, thirdStatus] = upgrade("127.0.0.2");
  EXPECT_EQ(thirdStatus, 101);
  EXPECT_EQ(upgrade("127.0.0.3").second, 503);
  // Held sessions take none of the HTTP room.
  EXPECT_EQ(Exchange(Get("/loopback/status?code=200")).status, 200);

  // HTTP: slow heads from one address (none of whose connections the host
  // may still be closing) fill its share; that address is refused, another
  // is served at once.
  const char* const hostile = "127.0.0.5";
  std::vector<std::unique_ptr<RawHttp>> slow;
  for (int i = 0; i < 8; ++i) {
    slow.push_back(std::make_unique<RawHttp>());
    ASSERT_TRUE(slow.back()->Connect(host_.port(), hostile));
    slow.back()->Send("GET /loopback/echo HTTP/1.1\r\n", In(5s));
  }
  for (int i = 0; i < 30; ++i) {
    RawHttp refused;
    ASSERT_TRUE(refused.Connect(host_.port(), hostile));
    ASSERT_EQ(refused.Read(In(10s)).status, 503) << i;
  }
  RawHttp other;
  ASSERT_TRUE(other.Connect(host_.port(), "127.0.0.2"));
  other.Send(Get("/loopback/status?code=200"), In(5s));
  EXPECT_EQ(other.Read(In(10s)).status, 200);
  StopHost();
  // Thirty refusals within a second or two: a line or two with their
  // count, not thirty.
  const std::string log = Output();
  EXPECT_GE(CountInLog(log, "in the last second: 8 connections from 127.0.0.5 are open"), 1u)
      << log;
  EXPECT_LE(CountInLog(log, "connections in the last second"), 3u) << log;
}

TEST_F(GatewayTest, KeptAliveConnectionsMakeRoomForNewClients) {
  StartHost({"--plugin", OSTREL_LOOPBACK_PLUGIN, "--max-connections", "16"});
  // Sixteen clients that made one request each and keep their connection.
  std::vector<std::unique_ptr<RawHttp>> kept;
  for (int i = 0; i < 16; ++i) {
    kept.push_back(std::make_unique<RawHttp>());
    if (!kept.back()->Connect(host_.port())) break;
    kept.back()->Send(Get("/loopback/status?code=200"), In(5s));
    kept.back()->Read(In(10s));
  }
  // A new client is served: kept-alive connections closed to make room.
  EXPECT_EQ(Exchange(Get("/loopback/status?code=200")).status, 200);
  size_t closed = 0;
  for (const auto& client : kept) closed += client->ClosedBy(In(1ms)) ? 1 : 0;
  EXPECT_GE(closed, 1u);
  StopHost();
}

TEST_F(GatewayTest, WhatClientsMakeTheHostHoldStaysWithinOneBudget) {
  StartHost({"--plugin", OSTREL_LOOPBACK_PLUGIN, "--memory-budget", std::to_string(8u << 20)});
  const auto declare = [](size_t length) {
    return "POST /loopback/echo HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(length) +
           "\r\n\r\n";
  };
  // A partial body of 6 MiB holds its share of the budget while it comes.
  auto holder = std::make_unique<RawHttp>();
  ASSERT_TRUE(holder->Connect(host_.port()));
  holder->Send(declare(6u << 20) + std::string(1u << 20, 'h'), In(5s));
  // Another 6 MiB do not fit: 503 before a byte of the body is read; a
  // chunked body is refused once its chunks pass the budget.
  int status = 0;
  for (auto until = In(10s); status != 503 && Clock::now() < until;) {
    RawHttp second;
    ASSERT_TRUE(second.Connect(host_.port()));
    second.Send(declare(6u << 20), In(5s));
    status = second.Read(In(10s)).status;
  }
  EXPECT_EQ(status, 503);
  std::string chunks =
      "POST /loopback/echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  for (int i = 0; i < 6; ++i) chunks += "100000\r\n" + std::string(1u << 20, 'c') + "\r\n";
  EXPECT_EQ(Exchange(chunks).status, 503);
  // What fits still goes through meanwhile: a body and its echo.
  const RawResponse small = Exchange(Post("/loopback/echo", std::string(512u << 10, 's')));
  EXPECT_EQ(small.status, 200);
  EXPECT_EQ(small.body.size(), 512u << 10);
  // A WebSocket message past what is left of the budget ends its session.
  WebSocketClient ws;
  ASSERT_TRUE(ws.Connect("127.0.0.1", host_.port(), "/loopback/wamp", "wamp.2.json", {}, 5s))
      << ws.Error();
  ws.Send(std::string(3u << 20, 'w'), false, 10s);
  std::string ignored;
  EXPECT_FALSE(ws.Read(&ignored, nullptr, 10s));
  EXPECT_TRUE(ws.Closed()) << ws.Error();
  EXPECT_EQ(ws.CloseCode(), 1008);
  // Once the holder leaves, its share is free again (3 MiB in, 3 MiB back).
  holder.reset();
  status = 0;
  for (auto until = In(10s); status != 200 && Clock::now() < until;) {
    status = Exchange(declare(3u << 20) + std::string(3u << 20, 'a')).status;
  }
  EXPECT_EQ(status, 200);
  StopHost();
}

TEST_F(GatewayTest, SigtermEndsTheHostPromptlyWhateverTheClientsDo) {
  StartHost({"--plugin", OSTREL_LOOPBACK_PLUGIN});
  std::vector<std::unique_ptr<RawHttp>> slow;
  for (int i = 0; i < 16; ++i) {
    auto client = std::make_unique<RawHttp>();
    ASSERT_TRUE(client->Connect(host_.port()));
    client->Send(i % 2 == 0 ? "GET /loopback/echo HTTP/1.1\r\nHost: x\r\n"
                            : "POST /loopback/echo HTTP/1.1\r\nContent-Length: 99\r\n\r\nab",
                 In(5s));
    slow.push_back(std::move(client));
  }
  // A WebSocket client that will not answer the host's close either.
  WebSocketClient ws;
  ASSERT_TRUE(ws.Connect("127.0.0.1", host_.port(), "/loopback/wamp", "wamp.2.json", {}, 5s))
      << ws.Error();

  ASSERT_TRUE(host_.Signal(SIGTERM));
  // A few seconds, not the clients' patience (the head deadline is 10 s).
  const int status = host_.WaitForExit(6s);
  ASSERT_NE(status, -1) << "host still running 6 s after SIGTERM\n" << Output();
  ASSERT_TRUE(WIFEXITED(status)) << Output();
  EXPECT_EQ(WEXITSTATUS(status), 0) << Output();
  for (auto& client : slow) EXPECT_TRUE(client->ClosedBy(In(5s)));
}

}  // namespace
