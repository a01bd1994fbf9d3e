// The agent's reused message memory: blocks go back to the pool when ZeroMQ
// lets go of a message, are handed out again, never to two messages at
// once, and outlive the pool's owner.
#include "pluginmanager/OutOfProc/FrameBufferPool.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Corvane::Ostrel::FrameBufferPool;

std::string Text(size_t size, char seed) {
  std::string text(size, '\0');
  for (size_t i = 0; i < size; ++i) text[i] = static_cast<char>(seed + i % 23);
  return text;
}

std::string Of(const zmq::message_t& message) {
  return std::string(static_cast<const char*>(message.data()), message.size());
}

TEST(FrameBufferPool, ReusesBlocksAndNeverSharesOne) {
  auto pool = FrameBufferPool::Make(4);
  // One at a time: one block per size class serves every message.
  for (int round = 0; round < 100; ++round) {
    const std::string big = Text(65600, static_cast<char>('a' + round % 5));
    const std::string small = Text(10 + round % 3, 'x');
    zmq::message_t a = pool->Copy(big.data(), big.size());
    zmq::message_t b = pool->Copy(small.data(), small.size());
    ASSERT_EQ(Of(a), big);
    ASSERT_EQ(Of(b), small);
  }
  EXPECT_EQ(pool->BlocksMade(), 2u);

  // Held at once: each message has its own block and its own bytes.
  std::vector<zmq::message_t> held;
  for (int i = 0; i < 10; ++i) {
    const std::string text = Text(5000, static_cast<char>('A' + i));
    held.push_back(pool->Copy(text.data(), text.size()));
  }
  for (int i = 0; i < 10; ++i) EXPECT_EQ(Of(held[i]), Text(5000, static_cast<char>('A' + i))) << i;
  // Too large to pool: a message of its own, the same bytes.
  const std::string huge = Text(FrameBufferPool::kLargestBlock + 1, 'q');
  EXPECT_EQ(Of(pool->Copy(huge.data(), huge.size())), huge);
}

TEST(FrameBufferPool, KeepsWhatWasInFlightUpToItsCap) {
  auto pool = FrameBufferPool::Make(2);
  // Twenty out at once, past the count of two: all twenty come back to the
  // pool and serve the next twenty without a block made.
  std::vector<zmq::message_t> held;
  held.reserve(20);
  for (int i = 0; i < 20; ++i) held.push_back(pool->Allocate(8000));
  EXPECT_EQ(pool->BlocksMade(), 20u);
  held.clear();
  EXPECT_EQ(pool->FreeBytes(), 20u * 8192u);
  for (int i = 0; i < 20; ++i) held.push_back(pool->Allocate(8000));
  EXPECT_EQ(pool->BlocksMade(), 20u);
  EXPECT_EQ(pool->FreeBytes(), 0u);
  held.clear();

  // Past the count, the free memory kept stops at the cap; the rest is freed.
  auto capped = FrameBufferPool::Make(2);
  const size_t large = FrameBufferPool::kLargestBlock;
  const size_t out = FrameBufferPool::kMaxFreeBeyondCount / large + 8;
  for (size_t i = 0; i < out; ++i) held.push_back(capped->Allocate(large));
  EXPECT_EQ(capped->BlocksMade(), out);
  held.clear();
  EXPECT_EQ(capped->FreeBytes(), 2 * large + FrameBufferPool::kMaxFreeBeyondCount);
}

TEST(FrameBufferPool, AMessageOutlivesThePoolsOwner) {
  auto pool = FrameBufferPool::Make();
  const std::string text = Text(70000, 'm');
  zmq::message_t kept = pool->Copy(text.data(), text.size());
  std::weak_ptr<FrameBufferPool> watch = pool;
  pool.reset();
  EXPECT_FALSE(watch.expired());  // the block out in `kept` holds it
  EXPECT_EQ(Of(kept), text);
  kept = zmq::message_t();
  EXPECT_TRUE(watch.expired());
}

}  // namespace
