/*
 * Runs posted tasks on pool threads that wait on one condition variable. Post moves a task into
 * the queue and wakes a worker; Work takes from the front and runs the task outside the lock, so a
 * slow task blocks neither Post nor the other workers. Once Stop sets stopping_, Post refuses and
 * a worker leaves its loop after its current task.
 */
#include "servicer/HandlerPool.h"

#include <ostrel/CommonPlatform.h>

namespace Corvane::Ostrel::Servicer::Detail {

HandlerPool::HandlerPool(size_t threads, size_t maxQueued) : maxQueued_(maxQueued) {
  try {
    ::Ostrel::MutexLock stopLock(stopMutex_);
    threads_.reserve(threads);
    for (size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { Work(); });
  } catch (...) {
    // When a thread fails to start, the destructor will not run, and destroying a joinable
    // std::thread ends the process, so those already started are joined here. Unwinding has
    // released stopMutex_, which Stop takes again.
    Stop();
    throw;
  }
}

HandlerPool::~HandlerPool() { Stop(); }

bool HandlerPool::Post(std::function<void()>& task) {
  {
    ::Ostrel::MutexLock lock(mutex_);
    if (stopping_ || queue_.size() >= maxQueued_) return false;
    queue_.push_back(std::move(task));
  }
  ready_.NotifyOne();
  return true;
}

void HandlerPool::Stop() {
  ::Ostrel::MutexLock stopLock(stopMutex_);
  std::deque<std::function<void()>> unrun;
  {
    ::Ostrel::MutexLock lock(mutex_);
    stopping_ = true;
    unrun.swap(queue_);
  }
  ready_.NotifyAll();
  // Destroyed here, outside the lock: a task's captures may post or log.
  unrun.clear();
  for (std::thread& thread : threads_) {
    if (thread.joinable()) thread.join();
  }
  threads_.clear();
}

void HandlerPool::Work() {
  Common::Platform::SetThreadName("ostrel-handler");
  for (;;) {
    std::function<void()> task;
    {
      ::Ostrel::MutexLock lock(mutex_);
      ready_.Wait(lock, [&]() OSTREL_REQUIRES(mutex_) { return stopping_ || !queue_.empty(); });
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
