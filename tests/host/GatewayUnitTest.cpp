// The gateway in process over a link that records every frame it is asked
// to send: what the frames of one HTTP request share, and what they carry.
#include <gtest/gtest.h>
#include <httplib.h>
#include <pthread.h>
#include <sched.h>

#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <zmq.hpp>

#include <ostrel/CmfMessages.h>
#include <ostrel/EndpointNames.h>
#include "host/service/ActivityNotes.h"
#include "host/service/CallDeadlines.h"
#include "host/service/DispatcherLink.h"
#include "host/service/HttpGateway.h"
#include "host/service/Processors.h"
#include "tests/host/RawHttp.h"

namespace Corvane::Ostrel::Host {
namespace {

struct Sent {
  Cmf::MessageType type;
  std::string destination;
  std::string uri;
  uint32_t requestId;
  std::string headers;
};

// Grants every token and answers every request 200 at once.
class RecordingLink : public DispatcherLink {
 public:
  std::shared_ptr<const std::vector<CapabilityRoute>> Routes() override { return routes_; }

  void CallAsync(const FrameRequest& request, uint32_t requestId, Completion done) override {
    Record(request, requestId);
    FrameAnswer answer;
    answer.status = 200;
    answer.body = "ok";
    done(CallOutcome::kAnswered, answer);
  }

  bool Cancel(uint32_t) override { return false; }
  void Stop() override {}

  std::vector<Sent> sent() {
    std::lock_guard<std::mutex> lock(mutex_);
    return sent_;
  }

 private:
  void Record(const FrameRequest& request, uint32_t requestId) {
    std::lock_guard<std::mutex> lock(mutex_);
    sent_.push_back({request.type, request.destination, request.uri, requestId, request.headers});
  }

  const std::shared_ptr<const std::vector<CapabilityRoute>> routes_ =
      std::make_shared<const std::vector<CapabilityRoute>>(
          std::vector<CapabilityRoute>{{"guarded", "{A}", "guarded/auth"}, {"open", "{B}", ""}});
  std::mutex mutex_;
  std::vector<Sent> sent_;  // guarded by mutex_
};

TEST(HttpGatewayFrames, OneRequestIdPerHttpRequestInEveryFrameOfIt) {
  RecordingLink link;
  HttpGateway::Settings settings;
  settings.port = 0;
  HttpGateway gateway(settings, &link, nullptr, nullptr);
  const int port = gateway.Bind();
  ASSERT_GT(port, 0);
  ASSERT_TRUE(gateway.Start());

  httplib::Client client("127.0.0.1", port);
  client.set_read_timeout(std::chrono::seconds(10));
  for (const char* path : {"/guarded/a", "/open/../guarded/b?q=1", "/open/c"}) {
    auto response = client.Get(path);
    ASSERT_TRUE(response) << path;
    EXPECT_EQ(response->status, 200) << path;
    EXPECT_EQ(response->body, "ok") << path;
  }
  gateway.Stop();

  const std::vector<Sent> sent = link.sent();
  ASSERT_EQ(sent.size(), 5u);
  // Each guarded request: its token check first, then the request, both
  // with the normalised target and one id.
  for (size_t first : {0u, 2u}) {
    EXPECT_EQ(sent[first].type, Cmf::MessageType::TokenAuthRequest);
    EXPECT_EQ(sent[first].destination, "guarded/auth");
    EXPECT_EQ(sent[first + 1].type, Cmf::MessageType::HttpRequest);
    EXPECT_EQ(sent[first + 1].destination, "guarded");
    EXPECT_EQ(sent[first].uri, sent[first + 1].uri);
    EXPECT_EQ(sent[first].requestId, sent[first + 1].requestId);
    EXPECT_NE(sent[first].requestId, 0u);
  }
  EXPECT_EQ(sent[1].uri, "/guarded/a");
  EXPECT_EQ(sent[3].uri, "/guarded/b?q=1");
  EXPECT_EQ(sent[4].destination, "open");
  // Two requests never share an id.
  EXPECT_NE(sent[1].requestId, sent[3].requestId);
  EXPECT_NE(sent[3].requestId, sent[4].requestId);
  EXPECT_NE(sent[1].requestId, sent[4].requestId);
}

// Connections are spread over the I/O threads' loops, the acceptor shares
// the first: with one loop or several, concurrent keep-alive clients all
// get every answer, each frame carries its own request's header lines, and
// the stop ends every loop.
TEST(HttpGatewayFrames, EveryLoopCountServesConcurrentClients) {
  constexpr int kClients = 6;
  constexpr int kRequests = 20;
  for (const int loops : {1, 3}) {
    RecordingLink link;
    auto context = std::make_shared<zmq::context_t>();
    zmq::socket_t monitor(*context, zmq::socket_type::pull);
    monitor.set(zmq::sockopt::linger, 0);
    monitor.set(zmq::sockopt::rcvtimeo, 10000);
    monitor.bind(InprocAddress(kActivityMonitorEndpoint));
    ActivityNotes notes(context, "gateway");
    HttpGateway::Settings settings;
    settings.port = 0;
    settings.ioThreads = loops;
    HttpGateway gateway(settings, &link, &notes, nullptr);
    const int port = gateway.Bind();
    ASSERT_GT(port, 0);
    ASSERT_TRUE(gateway.Start());

    std::vector<int> answered(kClients, 0);
    std::vector<std::thread> clients;
    clients.reserve(kClients);
    for (int c = 0; c < kClients; ++c) {
      clients.emplace_back([&answered, port, c] {
        httplib::Client client("127.0.0.1", port);
        client.set_keep_alive(true);
        client.set_read_timeout(std::chrono::seconds(10));
        for (int i = 0; i < kRequests; ++i) {
          auto response = client.Get("/open/x", {{"X-Client", std::to_string(c)}});
          if (response && response->status == 200 && response->body == "ok") ++answered[c];
        }
      });
    }
    for (std::thread& client : clients) client.join();
    gateway.Stop();

    const std::vector<Sent> sent = link.sent();
    ASSERT_EQ(sent.size(), static_cast<size_t>(kClients * kRequests)) << loops << " loops";
    std::vector<int> perClient(kClients, 0);
    std::set<uint32_t> ids;
    for (const Sent& frame : sent) {
      ids.insert(frame.requestId);
      for (int c = 0; c < kClients; ++c) {
        if (frame.headers.find("X-Client: " + std::to_string(c) + "\r\n") != std::string::npos) {
          ++perClient[c];
        }
      }
    }
    EXPECT_EQ(ids.size(), sent.size()) << loops << " loops";
    for (int c = 0; c < kClients; ++c) {
      EXPECT_EQ(answered[c], kRequests) << loops << " loops, client " << c;
      EXPECT_EQ(perClient[c], kRequests) << loops << " loops, client " << c;
    }
    // One note per request, whichever loop batched it; none after them.
    notes.Close();
    zmq::message_t note;
    for (int n = 0; n < kClients * kRequests; ++n) {
      ASSERT_TRUE(monitor.recv(note)) << loops << " loops: " << n << " notes";
      EXPECT_EQ(Cmf::ReadDestination(note), "open");
      EXPECT_EQ(Cmf::ReadActivityKind(note), Cmf::kActivityRequestRelayed);
    }
    EXPECT_FALSE(monitor.recv(note, zmq::recv_flags::dontwait)) << loops << " loops";
  }
}

// Holds every call; /open/never is given up at its deadline, /open/late
// answers only once the gateway tries to cancel it (the answer was on its
// way), /open/now answers at once.
class HoldingLink : public DispatcherLink {
 public:
  std::shared_ptr<const std::vector<CapabilityRoute>> Routes() override { return routes_; }
  void CallAsync(const FrameRequest& request, uint32_t requestId, Completion done) override {
    if (request.uri == "/open/now") {
      FrameAnswer answer;
      answer.status = 200;
      answer.body = "now";
      done(CallOutcome::kAnswered, answer);
      return;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    held_[requestId] = {request.uri, std::move(done)};
  }
  bool Cancel(uint32_t requestId) override {
    std::pair<std::string, Completion> call;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      const auto it = held_.find(requestId);
      if (it == held_.end()) return false;
      call = std::move(it->second);
      held_.erase(it);
      ++cancels_;
    }
    if (call.first != "/open/late") return true;
    FrameAnswer answer;
    answer.status = 200;
    answer.body = "late";
    call.second(CallOutcome::kAnswered, answer);
    return false;
  }
  void Stop() override {}
  int cancels() {
    std::lock_guard<std::mutex> lock(mutex_);
    return cancels_;
  }

 private:
  const std::shared_ptr<const std::vector<CapabilityRoute>> routes_ =
      std::make_shared<const std::vector<CapabilityRoute>>(
          std::vector<CapabilityRoute>{{"open", "{B}", ""}});
  std::mutex mutex_;
  std::unordered_map<uint32_t, std::pair<std::string, Completion>> held_;  // guarded by mutex_
  int cancels_ = 0;                                                        // guarded by mutex_
};

// Calls on one loop with deadlines at different times: each that is given
// up gets 504 once, the one whose answer was on its way gets that answer,
// and the others are not held up by them.
TEST(HttpGatewayFrames, CallsPastTheirDeadlineEndOnceWith504OrTheirLateAnswer) {
  HoldingLink link;
  HttpGateway::Settings settings;
  settings.port = 0;
  settings.ioThreads = 1;
  settings.requestTimeout = std::chrono::milliseconds(300);
  HttpGateway gateway(settings, &link, nullptr, nullptr);
  const int port = gateway.Bind();
  ASSERT_GT(port, 0);
  ASSERT_TRUE(gateway.Start());

  const std::vector<std::pair<std::string, std::pair<int, std::string>>> cases = {
      {"/open/never", {504, ""}},
      {"/open/late", {200, "late"}},
      {"/open/never", {504, ""}},
      {"/open/now", {200, "now"}},
      {"/open/late", {200, "late"}}};
  std::vector<std::thread> clients;
  std::vector<std::pair<int, std::string>> got(cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    clients.emplace_back([&, i] {
      httplib::Client client("127.0.0.1", port);
      client.set_read_timeout(std::chrono::seconds(10));
      // Two requests per connection: the second call of a session waits
      // on the list again after the first left it.
      for (int round = 0; round < 2; ++round) {
        auto response = client.Get(cases[i].first);
        if (!response) return;
        if (round == 0) got[i] = {response->status, response->body};
        if (response->status != cases[i].second.first) got[i] = {response->status, "round 2"};
      }
    });
  }
  for (std::thread& client : clients) client.join();
  gateway.Stop();

  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(got[i].first, cases[i].second.first) << i << " " << cases[i].first;
    if (cases[i].second.first == 200) {
      EXPECT_EQ(got[i].second, cases[i].second.second) << i;
    }
  }
  // Each held call was cancelled once: 2 never and 2 late connections, 2 rounds.
  EXPECT_EQ(link.cancels(), 8);
}

// Answers each request as its target asks: "/open/status/N" with status N,
// "/open/header/K" with the K-th header line of kAnswerHeaders.
const std::vector<std::string> kAnswerHeaders = {
    "X-Good: fine\r\n",
    "Content-Length\x0b: 0\r\n",
    "X-Bad: a\x01"
    "b\r\n",
    "X-Del: a\x7f"
    "b\r\n",
    std::string("X-Nul: a\0b\r\n", 12),
};

class AskedAnswerLink : public DispatcherLink {
 public:
  std::shared_ptr<const std::vector<CapabilityRoute>> Routes() override { return routes_; }
  void CallAsync(const FrameRequest& request, uint32_t, Completion done) override {
    FrameAnswer answer;
    answer.status = 200;
    answer.body = "body";
    const std::string& uri = request.uri;
    if (uri.rfind("/open/status/", 0) == 0) {
      answer.status = static_cast<uint16_t>(std::stoi(uri.substr(13)));
    } else if (uri.rfind("/open/header/", 0) == 0) {
      answer.headers = kAnswerHeaders.at(std::stoul(uri.substr(13)));
    } else if (uri.rfind("/servicer/", 0) == 0) {
      answer.body = std::to_string(request.body.size());
    } else if (uri == "/open/echo") {
      answer.body = request.body;
    }
    done(CallOutcome::kAnswered, answer);
  }
  bool Cancel(uint32_t) override { return false; }
  void Stop() override {}

 private:
  const std::shared_ptr<const std::vector<CapabilityRoute>> routes_ =
      std::make_shared<const std::vector<CapabilityRoute>>(std::vector<CapabilityRoute>{
          {"open", "{B}", ""}, {"servicer", "{C}", "", /*servedByAgent=*/true}});
};

class AskedAnswers : public ::testing::Test {
 protected:
  void SetUp() override {
    HttpGateway::Settings settings;
    settings.port = 0;
    gateway_ = std::make_unique<HttpGateway>(settings, &link_, nullptr, nullptr);
    port_ = gateway_->Bind();
    ASSERT_GT(port_, 0);
    ASSERT_TRUE(gateway_->Start());
  }
  void TearDown() override { gateway_->Stop(); }

  // One request on a fresh connection; the answer and whether the
  // connection then stays usable for a second request.
  ostrel_test::RawResponse Exchange(const std::string& request, bool* stillOpen = nullptr) {
    using Clock = std::chrono::steady_clock;
    ostrel_test::RawHttp client;
    if (!client.Connect(port_)) return {};
    client.Send(request, Clock::now() + std::chrono::seconds(5));
    ostrel_test::RawResponse response = client.Read(Clock::now() + std::chrono::seconds(10));
    if (stillOpen != nullptr) {
      client.Send("GET /open/status/200 HTTP/1.1\r\nHost: x\r\n\r\n",
                  Clock::now() + std::chrono::seconds(5));
      *stillOpen = client.Read(Clock::now() + std::chrono::seconds(10)).status == 200;
    }
    return response;
  }

  AskedAnswerLink link_;
  std::unique_ptr<HttpGateway> gateway_;
  int port_ = -1;
};

TEST_F(AskedAnswers, OnlyFinalStatusesAndCleanHeadersReachTheClient) {
  struct Case {
    std::string target;
    int status;  // what the client gets
  };
  const std::vector<Case> cases = {
      {"/open/status/200", 200}, {"/open/status/599", 599}, {"/open/status/100", 502},
      {"/open/status/101", 502}, {"/open/status/199", 502}, {"/open/status/600", 502},
      {"/open/status/0", 502},   {"/open/header/0", 200},   {"/open/header/1", 502},
      {"/open/header/2", 502},   {"/open/header/3", 502},   {"/open/header/4", 502},
  };
  for (const Case& c : cases) {
    bool stillOpen = false;
    const auto response = Exchange("GET " + c.target + " HTTP/1.1\r\nHost: x\r\n\r\n", &stillOpen);
    EXPECT_EQ(response.status, c.status) << c.target;
    // Whatever the capability answered, the next answer on the connection
    // is the next request's.
    EXPECT_TRUE(stillOpen) << c.target;
    if (c.status == 502) {
      EXPECT_FALSE(response.HasHeader("x-bad") || response.HasHeader("x-del")) << c.target;
    }
  }
  EXPECT_EQ(Exchange("GET /open/header/0 HTTP/1.1\r\nHost: x\r\n\r\n").headers.at("x-good"),
            "fine");
}

TEST_F(AskedAnswers, ABodyTooLargeForAServicersConnectionIsRefusedBeforeItIsRead) {
  // Within the gateway's own limit (64 MiB), beyond a servicer frame's.
  const auto refused = Exchange("POST /servicer/x HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                                std::to_string(20u << 20) + "\r\n\r\n");
  EXPECT_EQ(refused.status, 413);
  // A body that fits a frame reaches the servicer whole.
  const std::string body(1u << 20, 's');
  const auto delivered = Exchange("POST /servicer/x HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                                  std::to_string(body.size()) + "\r\n\r\n" + body);
  EXPECT_EQ(delivered.status, 200);
  EXPECT_EQ(delivered.body, std::to_string(body.size()));
}

// Bodies are read into the memory of bodies read before them on the same
// loop, which the parser appends to: each request still carries its own
// body and nothing of an earlier one, whether it is shorter or longer than
// the one before, or read while other connections read theirs.
TEST_F(AskedAnswers, EachRequestCarriesOnlyItsOwnBody) {
  using Clock = std::chrono::steady_clock;
  auto bodyOf = [](size_t size, char seed) {
    std::string body(size, '\0');
    for (size_t i = 0; i < size; ++i) body[i] = static_cast<char>(seed + i % 19);
    return body;
  };
  const std::vector<size_t> sizes = {70000, 5000, 66000, 300, 100000, 9000, 65536, 1};
  auto run = [&](char seed, std::vector<std::string>* failures) {
    ostrel_test::RawHttp client;
    if (!client.Connect(port_)) return failures->push_back("no connection");
    for (size_t round = 0; round < 3; ++round) {
      for (size_t i = 0; i < sizes.size(); ++i) {
        const std::string body = bodyOf(sizes[i], static_cast<char>(seed + i + round));
        client.Send("POST /open/echo HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                        std::to_string(body.size()) + "\r\n\r\n" + body,
                    Clock::now() + std::chrono::seconds(5));
        const auto answer = client.Read(Clock::now() + std::chrono::seconds(10));
        if (answer.status != 200 || answer.body != body) {
          failures->push_back(std::string(1, seed) + " size " + std::to_string(sizes[i]) +
                              ": status " + std::to_string(answer.status) + ", " +
                              std::to_string(answer.body.size()) + " bytes");
        }
      }
    }
  };
  std::vector<std::string> alone;
  run('a', &alone);
  EXPECT_TRUE(alone.empty()) << alone.front();

  std::vector<std::vector<std::string>> failures(6);
  std::vector<std::thread> clients;
  for (size_t c = 0; c < failures.size(); ++c) {
    clients.emplace_back(run, static_cast<char>('A' + 3 * c), &failures[c]);
  }
  for (std::thread& client : clients) client.join();
  for (const auto& seen : failures) EXPECT_TRUE(seen.empty()) << seen.front();
}

TEST(CallDeadlines, TheSweepTickIsATenthOfTheTimeoutWithin1And100Ms) {
  using std::chrono::milliseconds;
  const std::vector<std::pair<milliseconds, milliseconds>> cases = {
      {milliseconds(0), milliseconds(1)},       {milliseconds(9), milliseconds(1)},
      {milliseconds(250), milliseconds(25)},    {milliseconds(1000), milliseconds(100)},
      {milliseconds(30000), milliseconds(100)},
  };
  for (const auto& [timeout, tick] : cases) {
    EXPECT_EQ(CallDeadlines::TickFor(timeout), tick) << timeout.count() << " ms";
  }
}

// Counts its deadlines and when they came; `onDeadline` runs at each.
class CountedCall : public AwaitedCall {
 public:
  void OnDeadline() override {
    ++ended;
    endedAt = std::chrono::steady_clock::now();
    if (onDeadline) onDeadline();
  }
  int ended = 0;
  std::chrono::steady_clock::time_point endedAt;
  std::function<void()> onDeadline;
};

TEST(CallDeadlines, EachLinkedCallEndsOnceNotBeforeItsDeadlineAndAForgottenOneNever) {
  using Clock = std::chrono::steady_clock;
  boost::asio::io_context context;
  // Declared before the list, which must not outlive calls still in it.
  CountedCall due, forgotten, later, relinked, postponed;
  CallDeadlines deadlines(context, std::chrono::milliseconds(10));
  const auto start = Clock::now();
  deadlines.Await(due, start);
  deadlines.Await(forgotten, start);
  deadlines.Forget(forgotten);
  deadlines.Forget(forgotten);  // a second time: nothing
  deadlines.Await(later, start + std::chrono::milliseconds(40));
  // A call linked again from its own deadline ends a second time.
  relinked.onDeadline = [&] {
    if (relinked.ended == 1) deadlines.Await(relinked, Clock::now());
  };
  deadlines.Await(relinked, start);
  // Awaiting again replaces the deadline.
  deadlines.Await(postponed, start);
  deadlines.Await(postponed, start + std::chrono::hours(1));

  const auto until = Clock::now() + std::chrono::seconds(10);
  while (!(due.ended && later.ended && relinked.ended == 2) && Clock::now() < until) {
    context.run_one_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(due.ended, 1);
  EXPECT_EQ(later.ended, 1);
  EXPECT_GE(later.endedAt, start + std::chrono::milliseconds(40));
  EXPECT_EQ(relinked.ended, 2);
  EXPECT_EQ(forgotten.ended, 0);
  EXPECT_EQ(postponed.ended, 0);
}

// The count follows the affinity of the thread that asks (a host confined
// to one processor by its service manager runs the fewest I/O threads).
TEST(AllowedProcessorCount, FollowsTheCallersAffinity) {
  const unsigned all = AllowedProcessorCount();
  ASSERT_GT(all, 0u);
  EXPECT_LE(all, std::max(1u, std::thread::hardware_concurrency()));
  unsigned confined = 0;
  int defaultIoThreads = 0;
  int setResult = -1;
  std::thread([&] {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
    cpu_set_t one;
    CPU_ZERO(&one);
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
      if (CPU_ISSET(cpu, &allowed)) {
        CPU_SET(cpu, &one);
        break;
      }
    }
    setResult = pthread_setaffinity_np(pthread_self(), sizeof one, &one);
    confined = AllowedProcessorCount();
    defaultIoThreads = HttpGateway::DefaultIoThreads();
  }).join();
  ASSERT_EQ(setResult, 0);
  EXPECT_EQ(confined, 1u);
  EXPECT_EQ(defaultIoThreads, 2);  // the least: one busy loop must not hold the rest
}

}  // namespace
}  // namespace Corvane::Ostrel::Host
