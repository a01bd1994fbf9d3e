// The host's activity notes against a PULL socket standing for the
// activity monitor: notes handed over from several threads at once, in
// batches and singly, each arrive once and in the order each thread handed
// them over, after the registration note that came before them; a
// terminating context ends the sending.
#include <gtest/gtest.h>

#include <zmq.h>

#include <cerrno>
#include <map>
#include <string>
#include <thread>
#include <vector>
#include <zmq.hpp>

#include <ostrel/CmfMessages.h>
#include <ostrel/EndpointNames.h>
#include "host/service/ActivityNotes.h"
#include "tests/support/LogCapture.h"

namespace Corvane::Ostrel::Host {
namespace {

TEST(ActivityNotesTest, NotesFromManyThreadsArriveOnceInTheOrderEachHandedThem) {
  // Within the socket pair's queue, so no note is dropped for room.
  constexpr int kThreads = 4;
  constexpr int kRounds = 50;
  constexpr int kPerBatch = 3;
  auto context = std::make_shared<zmq::context_t>();
  zmq::socket_t monitor(*context, zmq::socket_type::pull);
  monitor.set(zmq::sockopt::linger, 0);
  monitor.set(zmq::sockopt::rcvtimeo, 10000);
  monitor.bind(InprocAddress(kActivityMonitorEndpoint));
  {
    ActivityNotes notes(context, "gateway");
    notes.RegistrationChanged("cap", true);
    std::vector<std::thread> threads;
    threads.reserve(kThreads);
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&notes, t] {
        int next = 0;
        for (int round = 0; round < kRounds; ++round) {
          std::vector<std::string> batch;
          batch.reserve(kPerBatch);
          for (int i = 0; i < kPerBatch; ++i) {
            batch.push_back("t" + std::to_string(t) + "/" + std::to_string(next++));
          }
          notes.RequestsRelayed(batch);
          notes.RequestsRelayed({"t" + std::to_string(t) + "/" + std::to_string(next++)});
        }
      });
    }
    for (std::thread& thread : threads) thread.join();
    notes.Close();
  }

  zmq::message_t note;
  ASSERT_TRUE(monitor.recv(note));
  EXPECT_EQ(Cmf::ReadActivityKind(note), Cmf::kActivityRegistrationChange);
  EXPECT_EQ(Cmf::ReadSource(note), "cap");
  EXPECT_TRUE(Cmf::ReadActivityFlag(note));
  std::map<std::string, int> nextOf;  // thread prefix -> the number expected next
  constexpr int kPerThread = kRounds * (kPerBatch + 1);
  for (int n = 0; n < kThreads * kPerThread; ++n) {
    ASSERT_TRUE(monitor.recv(note)) << "after " << n << " request notes";
    ASSERT_EQ(Cmf::ReadActivityKind(note), Cmf::kActivityRequestRelayed);
    EXPECT_EQ(Cmf::ReadSource(note), "gateway");
    const std::string name = Cmf::ReadDestination(note);
    const size_t slash = name.find('/');
    ASSERT_NE(slash, std::string::npos) << name;
    int& expected = nextOf[name.substr(0, slash)];
    ASSERT_EQ(std::stoi(name.substr(slash + 1)), expected) << name;
    ++expected;
  }
  ASSERT_EQ(nextOf.size(), static_cast<size_t>(kThreads));
  for (const auto& [thread, next] : nextOf) EXPECT_EQ(next, kPerThread) << thread;
}

TEST(ActivityNotesTest, ATerminatingContextIsLoggedOnceAndClosesTheSocket) {
  auto context = std::make_shared<zmq::context_t>();
  zmq::socket_t monitor(*context, zmq::socket_type::pull);
  monitor.set(zmq::sockopt::linger, 0);
  monitor.bind(InprocAddress(kActivityMonitorEndpoint));
  ActivityNotes notes(context, "gateway");
  ostrel_test::LogCapture log;
  context->shutdown();
  // The first send meets the termination and closes the socket, so neither
  // the rest of its batch nor a later note tries again.
  notes.RequestsRelayed({"a/1", "a/2"});
  notes.RegistrationChanged("cap", false);
  const std::string terminated = std::string("ZMQ context terminated: ") + zmq_strerror(ETERM);
  EXPECT_EQ(log.Count(google::GLOG_ERROR, "host\\ActivityNotes", terminated), 1u);
  EXPECT_EQ(log.LinesFrom("host\\ActivityNotes").size(), 1u);
  notes.Close();
}

}  // namespace
}  // namespace Corvane::Ostrel::Host
