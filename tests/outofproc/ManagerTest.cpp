// The connection manager with a test listener: connections are handed to
// the connection thread through a queue, the agents talk to the reference
// dispatcher (or the stand-in registrar).
#include <ostrel/CapabilityServicerManager.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tests/outofproc/OutOfProcFixture.h"
#include "tests/support/LogCapture.h"

using Corvane::Ostrel::CapabilityServicerManager;
using Corvane::Ostrel::Common::IOutOfProcCommunicator;
using namespace ostrel_test;

namespace {

constexpr char kManagerSource[] = "OutOfProc\\CapabilityServicerManager";
// Built into the log lines that FinalizeStopsInOrderAndDestroysEveryAgent looks up by whole text,
// so it must match the logged thread name exactly.
constexpr char kMonitor[] = "Corvane::Ostrel::CapabilityServicerManager::CsAgentDisconnectMonitor";

// Accept, on the test's thread, and CsConnectionRequestHandler, on the connection thread, meet
// through mutex_ and changed_: one queues a connection, the other raises created_ when
// CreateCSAgent has returned.
class TestManager : public CapabilityServicerManager {
 public:
  // Finalize has to run here, while the overrides and members of this class still exist. From the
  // base destructor a virtual call would no longer reach RequestExit, and mutex_ and queue_ would
  // already be destroyed. Tests may call Finalize earlier, since a repeated call only logs that it
  // was done.
  ~TestManager() override { Finalize(); }

  int Initialize(std::shared_ptr<zmq::context_t> context) override {
    return CommonInitialize(std::move(context));
  }

  void CsConnectionRequestHandler() override {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      changed_.wait(lock, [&] { return exit_ || !queue_.empty(); });
      if (exit_ && IsStopRequested()) return;
      auto communicator = std::move(queue_.front());
      queue_.pop_front();
      // CreateCSAgent can block for seconds when the registrar does not answer. Holding the mutex
      // meanwhile would block RequestExit and Accept, so the connection is first moved out of the
      // queue into a local.
      lock.unlock();
      CreateCSAgent(std::move(communicator));
      lock.lock();
      // Counts calls that returned, not agents that work: an agent whose Initialize failed is
      // counted too, and Accept still returns true for it.
      ++created_;
      changed_.notify_all();
    }
  }

  void RequestExit() override {
    // Setting the flag under the mutex keeps the connection thread from missing the wake-up
    // between testing its condition and going to sleep.
    std::lock_guard<std::mutex> guard(mutex_);
    exit_ = true;
    changed_.notify_all();
  }

  // Hands a connection to the connection thread and waits until its agent
  // has been created and initialized.
  bool Accept(std::unique_ptr<IOutOfProcCommunicator> communicator) {
    std::unique_lock<std::mutex> lock(mutex_);
    // created_ only grows, so agents that end meanwhile do not disturb the wait. With created_ at
    // 2 and an empty queue the target is 3; with one connection queued ahead it is 4.
    const int target = created_ + 1 + static_cast<int>(queue_.size());
    queue_.push_back(std::move(communicator));
    changed_.notify_all();
    // False after 20 s, which leaves room for the 5 s an unanswered Initialize takes.
    return changed_.wait_for(lock, std::chrono::seconds(20), [&] { return created_ >= target; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::unique_ptr<IOutOfProcCommunicator>> queue_;
  bool exit_ = false;
  int created_ = 0;
};

class ManagerTest : public OutOfProcTest {
 protected:
  // Connects a servicer through `manager`; the servicer has read the
  // agent's version message.
  void Connect(TestManager& manager, std::optional<PeerSocket>* peer) {
    // A failed ASSERT leaves only this helper, not the calling test.
    ASSERT_TRUE(manager.Accept(NewConnection(peer)));
    ASSERT_TRUE((*peer)->ReadFrame().has_value());
  }

  // The number in the first "Cleaning up agent N after disconnect" line
  // not seen before.
  static int CleanedUp(const LogCapture& log, size_t index) {
    // `index` is how many numbers the caller already holds, so it selects the next one. From
    // "Cleaning up agent 7 after disconnect" stoi reads 7 and stops at the space. The result is -1
    // when no such line has been logged yet.
    std::vector<int> numbers;
    const std::string head = "Cleaning up agent ";
    for (const std::string& text : log.Texts(kManagerSource, google::GLOG_INFO)) {
      if (text.rfind(head, 0) == 0) numbers.push_back(std::stoi(text.substr(head.size())));
    }
    return index < numbers.size() ? numbers[index] : -1;
  }
};

TEST_F(ManagerTest, AgentNumbersComeFromOneProcessWideCounter) {
  StartDispatcher();
  LogCapture log;
  std::vector<int> numbers;
  for (int m = 0; m < 2; ++m) {
    TestManager manager;
    ASSERT_EQ(manager.Initialize(context_), 0);
    for (int i = 0; i < 2; ++i) {
      std::optional<PeerSocket> peer;
      Connect(manager, &peer);
      ASSERT_EQ(manager.AgentCount(), 1u);
      peer->Close();
      // The cleanup runs on another thread, so the log is read only after the agent has gone.
      ASSERT_TRUE(manager.WaitForAgentCount(0, kWait));
      numbers.push_back(CleanedUp(log, numbers.size()));
    }
  }
  ASSERT_EQ(numbers.size(), 4u);
  // Rules out the -1 of a missing line. The first number depends on the agents created earlier in
  // this process, so only the steps are compared: 7 must be followed by 8, 9 and 10, across both
  // managers.
  EXPECT_GE(numbers[0], 0);
  for (size_t i = 1; i < numbers.size(); ++i)
    EXPECT_EQ(numbers[i], numbers[0] + static_cast<int>(i));
  EXPECT_EQ(log.Count(google::GLOG_INFO, kManagerSource, "New request to create a CS agent"), 4u);
  EXPECT_EQ(log.Count(google::GLOG_INFO, kManagerSource, "CS request successful"), 4u);
}

TEST_F(ManagerTest, FinalizeStopsInOrderAndDestroysEveryAgent) {
  StartDispatcher();
  TestManager manager;
  ASSERT_EQ(manager.Initialize(context_), 0);
  std::optional<PeerSocket> first;
  std::optional<PeerSocket> second;
  Connect(manager, &first);
  Connect(manager, &second);
  ASSERT_TRUE(first->WriteFrame(Frame(1, "d", "managed/cap", "")));  // a short, odd registration
  ASSERT_EQ(manager.AgentCount(), 2u);

  // Starts after both connections, so that only the lines of Finalize are captured.
  LogCapture log;
  manager.Finalize();
  EXPECT_EQ(manager.AgentCount(), 0u);
  const std::vector<std::string> lines = log.Texts(kManagerSource, google::GLOG_INFO);
  auto at = [&](const std::string& text) {
    // A missing line gives lines.size(), which is past every real position. The comparisons with n
    // below therefore also prove that the line was written.
    return std::find(lines.begin(), lines.end(), text) - lines.begin();
  };
  const auto n = static_cast<decltype(at(""))>(lines.size());
  const auto telling = at("Telling the CS disconnect monitor thread to shutdown");
  const auto told = at(std::string("Thread: ") + kMonitor + " told to shutdown");
  const auto exiting = at(std::string("Exiting thread: ") + kMonitor);
  // Checked only against the removal; no order relative to the monitor's own lines is required.
  const auto waiting = at("Waiting for the CS disconnect monitor thread to shutdown");
  const auto removing = at("Removing all existing servicer agents");
  EXPECT_LT(telling, told);
  EXPECT_LT(told, exiting);
  EXPECT_LT(waiting, n);
  EXPECT_LT(exiting, removing);
  EXPECT_LT(waiting, removing);
  EXPECT_LT(removing, n);
  // Detached first, destroyed after: neither agent reported its end.
  EXPECT_EQ(
      std::count_if(lines.begin(), lines.end(),
                    [](const std::string& t) { return t.rfind("Cleaning up agent ", 0) == 0; }),
      0);
  EXPECT_TRUE(first->WaitForEnd());
  EXPECT_TRUE(second->WaitForEnd());
  for (const auto& r : dispatcher_->Registrations()) ADD_FAILURE() << "left registered: " << r.name;

  log.Clear();
  manager.Finalize();
  // Comparing the whole list shows that the second call repeats none of the shutdown steps.
  EXPECT_EQ(log.Texts(kManagerSource, google::GLOG_INFO),
            std::vector<std::string>{"Capability servicer manager already finalized"});
}

TEST_F(ManagerTest, ASecondCommonInitializeIsRefusedAndTheFirstKeepsRunning) {
  StartDispatcher();
  LogCapture log;
  TestManager manager;
  ASSERT_EQ(manager.Initialize(context_), 0);
  EXPECT_EQ(manager.Initialize(context_), -1);
  EXPECT_TRUE(log.Contains(google::GLOG_ERROR, kManagerSource,
                           "Capability servicer manager already initialized"));
  std::optional<PeerSocket> peer;
  Connect(manager, &peer);
  EXPECT_EQ(manager.AgentCount(), 1u);
}

TEST_F(ManagerTest, AnAgentWhoseInitializeTimedOutStaysUntilFinalize) {
  // Takes the place of the dispatcher and is declared before the manager, so it outlives the
  // manager's agents.
  FakeRegistrar registrar(context_);
  registrar.NeverAnswer();
  LogCapture log;
  TestManager manager;
  ASSERT_EQ(manager.Initialize(context_), 0);
  std::optional<PeerSocket> peer;
  // Accept is used directly because Connect would expect a version message, which never comes
  // here.
  ASSERT_TRUE(manager.Accept(NewConnection(&peer)));  // returns after the 5 s wait
  EXPECT_TRUE(log.Contains(google::GLOG_ERROR, "OutOfProc\\CapabilityServicerAgent",
                           "Failed to initialize"));
  EXPECT_TRUE(log.Contains(google::GLOG_INFO, kManagerSource, "CS request successful"));
  EXPECT_EQ(manager.AgentCount(), 1u);
  EXPECT_FALSE(peer->ReadFrame().has_value());  // closed without a version message
  // Its listening thread still waits for the reply; Finalize ends it.
  manager.Finalize();
  EXPECT_EQ(manager.AgentCount(), 0u);
}

TEST_F(ManagerTest, AConnectionThatEndsDuringInitializeIsCleanedUpAfterIt) {
  StartDispatcher();
  LogCapture log;
  TestManager manager;
  ASSERT_EQ(manager.Initialize(context_), 0);
  // The servicer is gone before the agent even attaches: its end arrives
  // while Initialize may still run.
  for (int i = 0; i < 5; ++i) {
    // Closing the peer before Accept lets its end race with Initialize; five rounds give different
    // timings a chance.
    std::optional<PeerSocket> peer;
    auto communicator = NewConnection(&peer);
    peer->Close();
    ASSERT_TRUE(manager.Accept(std::move(communicator)));
  }
  // Waits instead of comparing at once, because an agent may be removed only after Accept has
  // returned.
  EXPECT_TRUE(manager.WaitForAgentCount(0, kWait));
}

}  // namespace
