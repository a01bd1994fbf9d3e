// The host's asynchronous calls through its dispatcher link, against raw
// sockets standing for a capability's listener: the held and the direct
// way in, the answer, a cancelled call, a malformed answer, a refused
// duplicate id, the end; request frames over reused memory.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <utility>
#include <vector>
#include <zmq.hpp>

#include <ostrel/CmfMessages.h>
#include <ostrel/EndpointNames.h>
#include "host/service/ReferenceDispatcherLink.h"

namespace Corvane::Ostrel::Host {
namespace {

using namespace std::chrono_literals;
constexpr auto kBound = 10s;

// What a completion was given, read when it is asked for.
struct Seen {
  CallOutcome outcome;
  uint16_t status;
  std::string headers;
  std::string body;
};

// Every completion of the calls, in the order they ran. The answers are
// kept as they were handed over (a body may still sit in the frame it came
// in), and read only when asked for.
class Completions {
 public:
  DispatcherLink::Completion Recorder() {
    return [this](CallOutcome outcome, FrameAnswer& answer) {
      std::lock_guard<std::mutex> lock(mutex_);
      seen_.emplace_back(outcome, std::move(answer));
      changed_.notify_all();
    };
  }
  // The first `count` completions, once there are that many (at most kBound).
  std::vector<Seen> WaitFor(size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, kBound, [&] { return seen_.size() >= count; });
    std::vector<Seen> copies;
    copies.reserve(seen_.size());
    for (const auto& [outcome, answer] : seen_) {
      copies.push_back({outcome, answer.status, answer.headers, std::string(answer.body.View())});
    }
    return copies;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::pair<CallOutcome, FrameAnswer>> seen_;  // guarded by mutex_
};

// Registers "async/cap" at "{ASYNC}" with the link's dispatcher.
void RegisterCapability(zmq::context_t& context) {
  zmq::socket_t registration(context, zmq::socket_type::req);
  registration.set(zmq::sockopt::linger, 0);
  registration.set(zmq::sockopt::rcvtimeo, 10000);
  registration.connect(InprocAddress(kDispatcherRegisterEndpoint));
  zmq::message_t request =
      Cmf::MakeEndpointRegistration("async/cap", kDispatcherEndpoint, true, "{ASYNC}", 1);
  (void)registration.send(request, zmq::send_flags::none);
  zmq::message_t reply;
  ASSERT_TRUE(registration.recv(reply));
  ASSERT_EQ(Cmf::ReadRegistrationStatus(reply), Cmf::kRegistrationStatusRegistered);
}

TEST(DispatcherLinkTest, AsynchronousCallsEndOnceWithTheirAnswerOrTheStop) {
  auto context = std::make_shared<zmq::context_t>();
  auto link = std::make_unique<ReferenceDispatcherLink>(context, "link-test");
  ASSERT_NO_FATAL_FAILURE(RegisterCapability(*context));
  zmq::socket_t front(*context, zmq::socket_type::push);
  front.set(zmq::sockopt::linger, 0);
  front.connect(InprocAddress(kDispatcherEndpoint));
  auto answer = [&](const zmq::message_t& request, uint16_t status, const std::string& body) {
    zmq::message_t response =
        Cmf::MakeHttpResponse("async/cap", Cmf::ReadSource(request), Cmf::ReadRequestId(request),
                              status, "H: v\r\n", body);
    (void)front.send(response, zmq::send_flags::none);
  };
  Completions completions;
  const FrameRequest request{Cmf::MessageType::HttpRequest, "async/cap", 1, "", "/x", "payload"};

  // No listener yet: the dispatcher holds the request until one connects.
  link->CallAsync(request, 1, completions.Recorder());
  zmq::socket_t listener(*context, zmq::socket_type::pull);
  listener.set(zmq::sockopt::linger, 0);
  listener.set(zmq::sockopt::rcvtimeo, 10000);
  listener.connect(InprocAddress("{ASYNC}"));
  zmq::message_t received;
  ASSERT_TRUE(listener.recv(received));
  EXPECT_EQ(Cmf::ReadRequestId(received), 1u);
  EXPECT_EQ(Cmf::ReadRequestUri(received), "/x");
  answer(received, 201, "first");
  auto seen = completions.WaitFor(1);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].outcome, CallOutcome::kAnswered);
  EXPECT_EQ(seen[0].status, 201);
  EXPECT_EQ(seen[0].headers, "H: v\r\n");
  EXPECT_EQ(seen[0].body, "first");

  // A cancelled call never completes; its late answer is dropped, and the
  // next call (straight to the listener now) gets its own answer.
  link->CallAsync(request, 2, completions.Recorder());
  ASSERT_TRUE(listener.recv(received));
  EXPECT_TRUE(link->Cancel(2));
  EXPECT_FALSE(link->Cancel(2));
  answer(received, 200, "late");
  link->CallAsync(request, 3, completions.Recorder());
  ASSERT_TRUE(listener.recv(received));
  answer(received, 200, "third");
  seen = completions.WaitFor(2);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].body, "third");

  // A malformed answer leaves its call waiting, to be cancelled by its
  // caller at its deadline; the answer after it still gets through.
  link->CallAsync(request, 6, completions.Recorder());
  ASSERT_TRUE(listener.recv(received));
  const zmq::message_t whole = Cmf::MakeHttpResponse("async/cap", Cmf::ReadSource(received), 6, 200,
                                                     "H: v\r\n", "cut short");
  zmq::message_t cut(whole.data(), whole.size() - 3);
  (void)front.send(cut, zmq::send_flags::none);
  link->CallAsync(request, 7, completions.Recorder());
  ASSERT_TRUE(listener.recv(received));
  answer(received, 200, "seventh");
  seen = completions.WaitFor(3);
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[2].body, "seventh");
  EXPECT_TRUE(link->Cancel(6));

  // An id still in flight is refused at once; the call holding it ends
  // with kStopping when the host stops.
  link->CallAsync(request, 4, completions.Recorder());
  link->CallAsync(request, 4, completions.Recorder());
  seen = completions.WaitFor(4);
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[3].outcome, CallOutcome::kFailed);
  link->Stop();
  context->shutdown();
  seen = completions.WaitFor(5);
  ASSERT_EQ(seen.size(), 5u);
  EXPECT_EQ(seen[4].outcome, CallOutcome::kStopping);
  // The answers' bodies, held in the frames they came in, are still
  // theirs after every frame since has come and gone (a frame let go or
  // reused too early reads as another body, or as freed memory under ASan).
  EXPECT_EQ(seen[0].body, "first");
  EXPECT_EQ(seen[1].body, "third");
  EXPECT_EQ(seen[2].body, "seventh");

  // Calls after the stop end at once.
  link->CallAsync(request, 5, completions.Recorder());
  EXPECT_EQ(completions.WaitFor(6).size(), 6u);
  link->CloseSockets();
  listener.close();
  front.close();
  link.reset();
  context->close();
}

// Request frames are built over reused blocks. Each frame read at the
// listener holds its own request's bytes and nothing else, whether the
// frames are held at once (no block in two of them) or one after another
// over the blocks of frames already let go (no bytes of an earlier request
// left in a later one, whose size differs within the same block size). A
// block let go too early reads as another request's bytes, or as freed
// memory under ASan.
TEST(DispatcherLinkTest, RequestFramesOverReusedMemoryHoldOnlyTheirOwnBytes) {
  auto context = std::make_shared<zmq::context_t>();
  auto link = std::make_unique<ReferenceDispatcherLink>(context, "link-test");
  ASSERT_NO_FATAL_FAILURE(RegisterCapability(*context));
  zmq::socket_t listener(*context, zmq::socket_type::pull);
  listener.set(zmq::sockopt::linger, 0);
  listener.set(zmq::sockopt::rcvtimeo, 10000);
  listener.connect(InprocAddress("{ASYNC}"));

  auto body = [](uint32_t id) {
    // Sizes that share a block size (64 KiB to 128 KiB frames) and a small one.
    const size_t sizes[] = {100000, 70000, 120000, 66000, 300};
    std::string text(sizes[id % 5], '\0');
    for (size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>('A' + (id + i / 7) % 26);
    return text;
  };
  auto requestFor = [&](uint32_t id) {
    return FrameRequest{
        Cmf::MessageType::HttpRequest, "async/cap", 1, "N: " + std::to_string(id) + "\r\n",
        "/r/" + std::to_string(id),    body(id)};
  };
  auto check = [&](const zmq::message_t& frame, uint32_t id) {
    const FrameRequest expected = requestFor(id);
    const auto* data = static_cast<const uint8_t*>(frame.data());
    EXPECT_EQ(Cmf::ReadRequestId(data, frame.size()), id);
    EXPECT_EQ(frame.size(), Cmf::HttpRequestLength(Cmf::ReadSource(data, frame.size()), "async/cap",
                                                   expected.headers, expected.uri, expected.body));
    EXPECT_EQ(Cmf::ReadRequestHeaders(data, frame.size()), expected.headers) << id;
    EXPECT_EQ(Cmf::ReadRequestUri(data, frame.size()), expected.uri) << id;
    EXPECT_TRUE(Cmf::ReadRequestBody(data, frame.size()) == expected.body) << id;
  };

  Completions completions;
  uint32_t next = 1;
  for (int round = 0; round < 4; ++round) {
    // Held at once, then let go together before the next round's.
    std::vector<zmq::message_t> held;
    const uint32_t first = next;
    for (int i = 0; i < 12; ++i, ++next)
      link->CallAsync(requestFor(next), next, completions.Recorder());
    for (uint32_t id = first; id < next; ++id) {
      zmq::message_t frame;
      ASSERT_TRUE(listener.recv(frame));
      held.push_back(std::move(frame));
    }
    for (uint32_t id = first; id < next; ++id) check(held[id - first], id);
  }
  for (int i = 0; i < 40; ++i) {
    // One at a time: each over the block the one before let go.
    const uint32_t id = next++;
    link->CallAsync(requestFor(id), id, completions.Recorder());
    zmq::message_t frame;
    ASSERT_TRUE(listener.recv(frame));
    check(frame, id);
  }

  link->Stop();
  context->shutdown();
  EXPECT_EQ(completions.WaitFor(next - 1).size(), next - 1);  // every call ended by the stop
  link->CloseSockets();
  listener.close();
  link.reset();
  context->close();
}

}  // namespace
}  // namespace Corvane::Ostrel::Host
