// Requests and token requests to wrapped test libraries, through the
// reference dispatcher: the status mapping, the copies of the returned
// blocks, FreeMem, malformed requests and the error answers.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <thread>
#include <vector>

#include <ostrel/ErrorResponse.h>
#include "tests/support/LogCapture.h"
#include "tests/wrapper/WrapperProbe.h"
#include "tests/wrapper/WrapperTestSupport.h"

using namespace wrapper_test;
using Corvane::Ostrel::ErrorResponse;
using Corvane::Ostrel::Cmf::MessageType;

namespace {

// Sends HTTP and token requests from a dispatcher client to a wrapped test library and checks both
// ends: the answer that comes back, and what the library recorded in the shared probe. The last
// path segment of an HTTP request's URI picks what the library does. Probe records add up across
// requests, so tests that loop over cases reset them before each one. They are read only once the
// answer has arrived or the log shows that the frame was dropped.
constexpr char kSource[] = "CapabilityServicerWrapper";

// One entry per FreeMem call, in call order; the library tells the blocks apart by the tag byte it
// hides in front of each.
std::vector<std::string> Freed() {
  return wrapper_probe::Read([](wrapper_probe::State& s) { return s.freed; });
}
// Counts ProcessRequest only; token requests go to AuthenticateToken, which has its own counter.
int ProcessRequestCalls() {
  return wrapper_probe::Read([](wrapper_probe::State& s) { return s.processRequestCalls; });
}

class RequestTest : public testing::Test {
 protected:
  // Declared before the plugin, so it captures from before the library starts until after it is
  // torn down.
  ostrel_test::LogCapture log;
  ServedPlugin served{kLevel2Library};
};

}  // namespace

TEST_F(RequestTest, LibraryStatusIsMappedAndBlocksAreCopiedThenFreedBodyFirst) {
  ASSERT_EQ(served.initializeResult, 0);
  struct Case {
    int set;
    uint16_t sent;
  };
  // A status the wrapper does not pass on becomes 400: 201, 999 and the unset 0 here.
  const Case cases[] = {{200, 200}, {201, 400}, {202, 202}, {204, 204}, {303, 303}, {400, 400},
                        {403, 403}, {404, 404}, {500, 500}, {501, 501}, {0, 400},   {999, 400}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.set);
    wrapper_probe::ResetRequests();
    ClientResponse response =
        served.Request("level2", kGet, "/level2/status?code=" + std::to_string(c.set));
    EXPECT_EQ(response.type, MessageType::HttpResponse);
    EXPECT_EQ(response.status, c.sent);
    EXPECT_EQ(response.source, "level2");
    EXPECT_EQ(response.headers, "X-Test: status\r\n");
    EXPECT_EQ(response.body, "status body");
    EXPECT_EQ(Freed(), (std::vector<std::string>{"body", "headers"}));
  }
}

TEST_F(RequestTest, NullBlocksGiveEmptyTextsAndAreNotFreed) {
  // "null" writes nothing but the status, so the outputs must be preset to null and zero.
  // "nulllength" also sets lengths 5 and 7, which must not be used without a block.
  for (const char* action : {"null", "nulllength"}) {
    SCOPED_TRACE(action);
    wrapper_probe::ResetRequests();
    ClientResponse response = served.Request("level2", kGet, std::string("/level2/") + action);
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.headers, "");
    EXPECT_EQ(response.body, "");
    EXPECT_TRUE(Freed().empty());
  }
}

TEST_F(RequestTest, LibraryReceivesMethodTextNormalisedUriHeadersAndBodyBytes) {
  // The explicit length keeps the bytes after the embedded NUL; without it the text would end at
  // "a".
  const std::string body("a\0b\xff", 4);
  struct Case {
    uint8_t code;
    const char* text;
  };
  for (const Case& c : {Case{kPost, "POST"}, Case{9, "PATCH"}, Case{12, "UNKNOWN"}}) {
    SCOPED_TRACE(c.text);
    wrapper_probe::ResetRequests();
    ClientResponse response =
        served.Request("level2", c.code, "/level2/x/../echo", "X-A: 1\r\n", body);
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.body, std::string(c.text) + "\n/level2/echo\nX-A: 1\r\n\n" + body);
    // The echo action returns no headers block, so there is only one to free.
    EXPECT_EQ(Freed(), std::vector<std::string>{"body"});
  }
}

TEST_F(RequestTest, BodyLengthPastTheEndIsRefusedBeforeTheLibraryRuns) {
  zmq::message_t frame =
      Corvane::Ostrel::Cmf::MakeHttpRequest(MessageType::HttpRequest, served.client->Name(),
                                            "level2", 77, kGet, "", "/level2/echo", "four");
  // Claim one byte more than the frame holds.
  auto* bytes = static_cast<uint8_t*>(frame.data());
  const size_t bodyLengthAt = Corvane::Ostrel::Cmf::PayloadOffset(bytes, frame.size()) + 9;
  const uint32_t claimed = 5;
  // The body "four" has 4 bytes and the frame now claims 5. Copying bytes works even if the field
  // is not aligned.
  std::memcpy(bytes + bodyLengthAt, &claimed, sizeof claimed);
  served.client->SendFrame(frame);
  // No answer comes for a dropped frame, so this line is the sign that it was handled; checking
  // the call count earlier could pass too soon.
  EXPECT_TRUE(
      log.WaitFor(google::GLOG_ERROR, "includes\\DispatcherEndPoint",
                  "Dropping a received message that could not be parsed: buffer too small"));
  EXPECT_EQ(ProcessRequestCalls(), 0);

  // The listener goes on serving.
  EXPECT_EQ(served.Request("level2", kGet, "/level2/null").status, 200);
  EXPECT_EQ(ProcessRequestCalls(), 1);
}

TEST_F(RequestTest, FailuresAfterReadingGetAnErrorAnswerAndTheListenerGoesOn) {
  // A URI that does not parse: 400, the library is not called.
  ClientResponse bad = served.Request("level2", kGet, "/level2/a b");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body, ErrorResponse(ErrorResponse::kBadRequest, bad.requestId).GetJsonBody());
  EXPECT_EQ(ProcessRequestCalls(), 0);

  // Headers too long for the answer's 16-bit field: 500, blocks still freed.
  ClientResponse big = served.Request("level2", kGet, "/level2/bigheaders");
  // 70000 bytes exceed the 65535 that 16 bits can express, so the library's own 200 is replaced.
  EXPECT_EQ(big.status, 500);
  EXPECT_EQ(big.headers, "");
  EXPECT_EQ(big.body, ErrorResponse(ErrorResponse::kInternalError, big.requestId).GetJsonBody());
  // This action allocates the headers first, yet the body is still freed first: the order is the
  // wrapper's, not the library's.
  EXPECT_EQ(Freed(), (std::vector<std::string>{"body", "headers"}));

  // One error line for each of the two failed requests.
  EXPECT_EQ(log.Texts(kSource, google::GLOG_ERROR).size(), 2u);
  EXPECT_EQ(served.Request("level2", kGet, "/level2/null").status, 200);
}

TEST_F(RequestTest, TenRequestsAreServedInParallel) {
  // The library grows its pool from one of its own threads.
  auto& state = wrapper_probe::Probe();
  std::thread grower(
      [&] { EXPECT_EQ(state.callbacks.SetThreadPoolSize(state.initializeHandle, 10), 10u); });
  grower.join();
  // The new listeners connect on their own threads; go on once each of the
  // ten has answered a request (the dispatcher hands requests round).
  std::set<std::string> listeners;
  for (int i = 0; i < 1000 && listeners.size() < 10; ++i) {
    listeners.insert(served.Request("level2", kGet, "/level2/thread").body);
  }
  ASSERT_EQ(listeners.size(), 10u);

  // Each request waits inside ProcessRequest until all ten are there.
  std::vector<std::thread> requesters;
  std::vector<uint16_t> statuses(10, 0);
  requesters.reserve(10);
  for (int i = 0; i < 10; ++i) {
    requesters.emplace_back([&, i] {
      DispatcherClient client(served.context, "parallel-" + std::to_string(i));
      ClientResponse response;
      if (client.Request(1, "level2", kGet, "/level2/block", "", "", std::chrono::seconds(30),
                         &response) == WaitOutcome::kReceived) {
        statuses[i] = response.status;
      }
    });
  }
  for (auto& thread : requesters) thread.join();
  EXPECT_EQ(statuses, std::vector<uint16_t>(10, 200));
}

TEST_F(RequestTest, TokenAnswerIs200OnlyFor200AndTheUriIsNotParsed) {
  struct Case {
    int set;
    uint16_t sent;
  };
  // Stricter than for ordinary requests: 204 passes there but becomes 403 here, as does 0, which
  // gives 400 there.
  for (const Case& c : {Case{200, 200}, Case{204, 403}, Case{0, 403}, Case{403, 403}}) {
    SCOPED_TRACE(c.set);
    wrapper_probe::ResetRequests();
    // A space: the token handler passes the URI on as received.
    const std::string uri = "/level2/a b?code=" + std::to_string(c.set);
    ClientResponse response = served.Request("level2", kGet, uri, "Authorization: t\r\n", "tb",
                                             MessageType::TokenAuthRequest);
    EXPECT_EQ(response.type, MessageType::TokenAuthResponse);
    EXPECT_EQ(response.status, c.sent);
    EXPECT_EQ(response.headers, "X-Token: checked\r\n");
    EXPECT_EQ(response.body, "token GET " + uri + " Authorization: t\r\n tb");
    EXPECT_EQ(Freed(), (std::vector<std::string>{"body", "headers"}));
  }
}

TEST(TokenWithoutAuthenticateTokenTest, AnswersNotFoundWithTheRequestHeaders) {
  ServedPlugin served(kLevel0Library);
  const std::string headers = "Authorization: Bearer x\r\nX-Other: y\r\n";
  // The library's token handler would take 200 from this query, so a 404 shows the wrapper
  // answered by itself.
  ClientResponse response = served.Request("level0", kPost, "/level0/anything?code=200", headers,
                                           "body", MessageType::TokenAuthRequest);
  EXPECT_EQ(response.type, MessageType::TokenAuthResponse);
  EXPECT_EQ(response.status, 404);
  EXPECT_EQ(response.headers, headers);
  EXPECT_EQ(response.body,
            ErrorResponse(ErrorResponse::kNotFound, response.requestId).GetJsonBody());
}
