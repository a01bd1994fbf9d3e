#include "pluginmanager/OutOfProc/FrameBufferPool.h"

#include <zmq.h>

#include <cstring>

namespace Corvane::Ostrel {

std::shared_ptr<FrameBufferPool> FrameBufferPool::Make(size_t blocksPerClass) {
  return std::shared_ptr<FrameBufferPool>(new FrameBufferPool(blocksPerClass));
}

FrameBufferPool::~FrameBufferPool() {
  // Only free blocks are left: a block out in a message holds the pool.
  for (auto& list : free_) {
    for (Block* block : list) delete block;
  }
}

zmq::message_t FrameBufferPool::Copy(const void* data, size_t size) {
  zmq::message_t message = Allocate(size);
  std::memcpy(message.data(), data, size);
  return message;
}

zmq::message_t FrameBufferPool::Allocate(size_t size) {
  if (size > kLargestBlock) return zmq::message_t(size);
  size_t sizeClass = 0;
  while ((kSmallestBlock << sizeClass) < size) ++sizeClass;
  Block* block = nullptr;
  {
    ::Ostrel::MutexLock guard(mutex_);
    std::vector<Block*>& list = free_[sizeClass];
    if (!list.empty()) {
      block = list.back();
      list.pop_back();
    } else {
      ++made_;
    }
  }
  if (block == nullptr) {
    auto made = std::make_unique<Block>();
    made->sizeClass = sizeClass;
    made->bytes = std::make_unique<uint8_t[]>(kSmallestBlock << sizeClass);
    block = made.release();
  }
  block->pool = shared_from_this();
  zmq::message_t message;
  if (zmq_msg_init_data(message.handle(), block->bytes.get(), size, &FrameBufferPool::Release,
                        block) != 0) {
    const int error = zmq_errno();
    PutBack(block);
    throw zmq::error_t(error);
  }
  return message;
}

size_t FrameBufferPool::BlocksMade() const {
  ::Ostrel::MutexLock guard(mutex_);
  return made_;
}

void FrameBufferPool::Release(void*, void* hint) {
  auto* block = static_cast<Block*>(hint);
  // The pool's last reference may be this block's: keep it until the block
  // is back.
  const std::shared_ptr<FrameBufferPool> pool = std::move(block->pool);
  pool->PutBack(block);
}

void FrameBufferPool::PutBack(Block* block) {
  block->pool.reset();
  {
    ::Ostrel::MutexLock guard(mutex_);
    std::vector<Block*>& list = free_[block->sizeClass];
    if (list.size() < blocksPerClass_) {
      list.push_back(block);
      return;
    }
  }
  delete block;
}

}  // namespace Corvane::Ostrel
