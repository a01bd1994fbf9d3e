/*
 * Runs posted tasks on a fixed set of threads that share one queue. Post adds a task under mutex_
 * and wakes one thread, which takes it in Work and runs it with the lock released. Stop sets the
 * flag under that same lock, so a thread about to wait cannot miss it, then joins the threads.
 */
#include "HandlerPool.h"

#include <pthread.h>

namespace Corvane::Ostrel::Servicer::Detail {

HandlerPool::HandlerPool(size_t threads, size_t maxQueued) : maxQueued_(maxQueued) {
  threads_.reserve(threads);
  try {
    for (size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { Work(); });
  } catch (...) {
    // A constructor that throws gets no destructor call, and destroying a joinable std::thread
    // ends the process, so the threads already started are joined here first.
    Stop();
    throw;
  }
}

HandlerPool::~HandlerPool() { Stop(); }

bool HandlerPool::Post(std::function<void()>& task) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_ || queue_.size() >= maxQueued_) return false;
    queue_.push_back(std::move(task));
  }
  ready_.notify_one();
  return true;
}

void HandlerPool::Stop() {
  std::lock_guard<std::mutex> stopLock(stopMutex_);
  std::deque<std::function<void()>> unrun;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    unrun.swap(queue_);
  }
  ready_.notify_all();
  // Destroyed here, outside the lock: a task's captures may post or log.
  unrun.clear();
  for (std::thread& thread : threads_) {
    if (thread.joinable()) thread.join();
  }
  threads_.clear();
}

void HandlerPool::Work() {
  pthread_setname_np(pthread_self(), "ostrel-handler");
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      ready_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      if (stopping_) return;
      task = std::move(queue_.front());
      queue_.pop_front();
    }
    try {
      task();
    } catch (...) {
      // The library's tasks catch what a handler throws; nothing may end a pool thread.
    }
  }
}

}  // namespace Corvane::Ostrel::Servicer::Detail
