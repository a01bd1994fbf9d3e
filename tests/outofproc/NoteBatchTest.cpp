// Activity notes held for a batch: they leave in the order they were added,
// when the delay has passed, at a flush, at the stop, or at once when too
// many wait; none is lost at the stop and none is sent twice.
#include "pluginmanager/OutOfProc/NoteBatch.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace {

using Corvane::Ostrel::NoteBatch;
using namespace std::chrono_literals;

// What the sender was given: each batch's notes as text.
class Sent {
 public:
  NoteBatch::Sender Sender() {
    return [this](std::vector<zmq::message_t>& notes) {
      std::lock_guard<std::mutex> lock(mutex_);
      std::vector<std::string> batch;
      batch.reserve(notes.size());
      for (const zmq::message_t& note : notes) batch.push_back(note.to_string());
      batches_.push_back(std::move(batch));
      changed_.notify_all();
    };
  }
  std::vector<std::vector<std::string>> Batches() {
    std::lock_guard<std::mutex> lock(mutex_);
    return batches_;
  }
  bool WaitForBatches(size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, 10s, [&] { return batches_.size() >= count; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::vector<std::string>> batches_;
};

zmq::message_t Note(const std::string& text) { return zmq::message_t(text.data(), text.size()); }

TEST(NoteBatch, NotesLeaveTogetherInOrderAfterTheDelay) {
  Sent sent;
  NoteBatch batch(20ms, sent.Sender(), "test-notes");
  for (const char* text : {"a", "b", "c"}) batch.Add(Note(text));
  ASSERT_TRUE(sent.WaitForBatches(1));
  EXPECT_EQ(sent.Batches(), (std::vector<std::vector<std::string>>{{"a", "b", "c"}}));
  batch.Add(Note("d"));
  ASSERT_TRUE(sent.WaitForBatches(2));
  EXPECT_EQ(sent.Batches()[1], std::vector<std::string>{"d"});
}

TEST(NoteBatch, AFlushTheStopAndAFullQueueSendAtOnce) {
  Sent sent;
  // A delay no test waits for: whatever is sent here is sent without it.
  auto batch = std::make_unique<NoteBatch>(std::chrono::hours(1), sent.Sender(), "test-notes");
  batch->Add(Note("use 1"));
  batch->Add(Note("registration"));
  batch->Flush();
  EXPECT_EQ(sent.Batches(), (std::vector<std::vector<std::string>>{{"use 1", "registration"}}));

  // The bound: the note that fills the queue sends it, on the adding thread.
  for (size_t i = 0; i < NoteBatch::kMaxQueued; ++i) batch->Add(Note(std::to_string(i)));
  ASSERT_EQ(sent.Batches().size(), 2u);
  EXPECT_EQ(sent.Batches()[1].size(), NoteBatch::kMaxQueued);
  EXPECT_EQ(sent.Batches()[1].back(), std::to_string(NoteBatch::kMaxQueued - 1));

  // The stop sends what is held; after it, a note goes at once.
  batch->Add(Note("last use"));
  batch->Stop();
  ASSERT_EQ(sent.Batches().size(), 3u);
  EXPECT_EQ(sent.Batches()[2], std::vector<std::string>{"last use"});
  batch->Add(Note("after the stop"));
  ASSERT_EQ(sent.Batches().size(), 4u);
  EXPECT_EQ(sent.Batches()[3], std::vector<std::string>{"after the stop"});
  batch.reset();
  EXPECT_EQ(sent.Batches().size(), 4u);  // nothing sent twice
}

}  // namespace
