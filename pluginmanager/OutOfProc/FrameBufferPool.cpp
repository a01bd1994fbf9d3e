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
      if (list.size() > blocksPerClass_) beyondBytes_ -= kSmallestBlock << sizeClass;
      block = list.back();
      list.pop_back();
    } else {
      ++made_;
    }
  }
  if (block == nullptr) {
    auto made = std::make_unique<Block>();
    made->sizeClass = sizeClass;
    // Not zeroed: the caller fills what it uses.
    made->bytes.reset(new uint8_t[kSmallestBlock << sizeClass]);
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

size_t FrameBufferPool::FreeBytes() const {
  ::Ostrel::MutexLock guard(mutex_);
  size_t bytes = 0;
  for (size_t sizeClass = 0; sizeClass < kClasses; ++sizeClass) {
    bytes += free_[sizeClass].size() * (kSmallestBlock << sizeClass);
  }
  return bytes;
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
    const size_t bytes = kSmallestBlock << block->sizeClass;
    if (beyondBytes_ + bytes <= kMaxFreeBeyondCount) {
      beyondBytes_ += bytes;
      list.push_back(block);
      return;
    }
  }
  delete block;
}

}  // namespace Corvane::Ostrel
