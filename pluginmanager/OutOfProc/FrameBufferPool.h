// FrameBufferPool: memory for the ZeroMQ messages an agent makes of the
// frames its servicer sends, the in-process wrapper of the answers it
// builds and the gateway's link of the requests it sends, reused from
// message to message instead of allocated (and, for large frames, faulted
// in) for each one.
//
// A message is made over a pooled block with zmq_msg_init_data; when ZeroMQ
// lets go of it (on whatever thread drops the last reference, the
// dispatcher's for instance) the block goes back to its pool. Blocks are
// sized in powers of two from 4 KiB up to the largest pooled size; a larger
// frame gets a message of its own, as before.
//
// What a pool keeps: a block is made only when its class has no free one,
// so the blocks of a class are at most as many as were ever out in messages
// at once. A block coming back is kept when its class has fewer than
// `blocksPerClass` free, and past that count while the free blocks beyond
// it, over all classes, hold at most kMaxFreeBeyondCount bytes; otherwise it
// is freed. So a pool follows the number of messages in flight, and never
// holds more free memory than blocksPerClass blocks of each class plus
// kMaxFreeBeyondCount.
//
// Lifetime: a block out in a message holds its pool, so a pool outlives every
// message made from it whoever drops its own reference first; a block back in
// the pool holds nothing. A block is never handed out twice at once: it is
// in the free list or in exactly one message.
//
// Threads: Copy from any thread; the release runs on any thread. One mutex
// guards the free lists and is held only to take or put back a block.
// Internal to the plugin manager (exported for its tests, as the agent is).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>
#include <zmq.hpp>

#include <ostrel/OstrelExport.h>
#include <ostrel/ThreadAnnotations.h>

namespace Corvane::Ostrel {

class OSTREL_EXPORT FrameBufferPool : public std::enable_shared_from_this<FrameBufferPool> {
 public:
  static constexpr size_t kSmallestBlock = 4096;
  static constexpr size_t kLargestBlock = size_t{1} << 20;
  // Free memory a pool keeps past `blocksPerClass` blocks of each class.
  static constexpr size_t kMaxFreeBeyondCount = size_t{32} << 20;

  // A pool that keeps up to `blocksPerClass` free blocks of each size, and
  // more within kMaxFreeBeyondCount (above).
  static std::shared_ptr<FrameBufferPool> Make(size_t blocksPerClass = 64);

  FrameBufferPool(const FrameBufferPool&) = delete;
  FrameBufferPool& operator=(const FrameBufferPool&) = delete;
  ~FrameBufferPool();

  // A message holding a copy of the `size` bytes at `data` (size >= 1).
  // Throws zmq::error_t when ZeroMQ cannot make it.
  zmq::message_t Copy(const void* data, size_t size);
  // A message of `size` bytes (size >= 1) for the caller to fill before it
  // hands the message on; its bytes are what the block last held. Throws
  // zmq::error_t when ZeroMQ cannot make it.
  zmq::message_t Allocate(size_t size);

  // Blocks made so far (for tests: a pool that reuses makes few).
  size_t BlocksMade() const;
  // Bytes of the free blocks held now.
  size_t FreeBytes() const;

 private:
  static constexpr size_t kClasses = 9;  // 4 KiB .. 1 MiB
  struct Block {
    std::shared_ptr<FrameBufferPool> pool;  // set while out in a message
    size_t sizeClass = 0;
    std::unique_ptr<uint8_t[]> bytes;
  };

  explicit FrameBufferPool(size_t blocksPerClass) : blocksPerClass_(blocksPerClass) {}
  static void Release(void* data, void* hint);
  void PutBack(Block* block);

  const size_t blocksPerClass_;
  mutable ::Ostrel::Mutex mutex_;
  std::array<std::vector<Block*>, kClasses> free_ OSTREL_GUARDED_BY(mutex_);
  size_t made_ OSTREL_GUARDED_BY(mutex_) = 0;
  // Bytes of the free blocks past blocksPerClass_ in their class.
  size_t beyondBytes_ OSTREL_GUARDED_BY(mutex_) = 0;
};

}  // namespace Corvane::Ostrel
