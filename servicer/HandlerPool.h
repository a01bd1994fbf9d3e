// The threads that run a servicer's handlers, so that the connection's
// reader thread only parses frames and hands them on: a handler that takes
// long, or never returns, holds one of these threads and nothing else.
//
// A fixed number of threads takes tasks from one queue of bounded length;
// Post refuses a task when the queue is full, and the caller answers that
// request at once instead of letting it wait.
//
// Threads: Post from any thread (handlers included). Stop from any thread
// but a pool thread: it waits for the running tasks to return and destroys
// the queued ones unrun. Internal to the library.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <thread>
#include <vector>

#include <ostrel/ThreadAnnotations.h>

namespace Corvane::Ostrel::Servicer::Detail {

class HandlerPool {
 public:
  // REQUIRES: threads >= 1. Starts the threads.
  HandlerPool(size_t threads, size_t maxQueued);
  HandlerPool(const HandlerPool&) = delete;
  HandlerPool& operator=(const HandlerPool&) = delete;
  // Stop().
  ~HandlerPool();

  // Queues `task`; false (the task untouched and not run) when
  // `maxQueued` tasks wait already or the pool has stopped.
  bool Post(std::function<void()>& task);
  // Ends the pool; safe to call more than once.
  void Stop();

 private:
  void Work();

  const size_t maxQueued_;
  // Serialises Stop.
  ::Ostrel::Mutex stopMutex_ OSTREL_ACQUIRED_BEFORE(mutex_);
  ::Ostrel::Mutex mutex_;
  ::Ostrel::CondVar ready_;
  std::deque<std::function<void()>> queue_ OSTREL_GUARDED_BY(mutex_);
  bool stopping_ OSTREL_GUARDED_BY(mutex_) = false;
  // Filled by the constructor before any other call can be made; joined
  // and emptied by Stop.
  std::vector<std::thread> threads_ OSTREL_GUARDED_BY(stopMutex_);
};

}  // namespace Corvane::Ostrel::Servicer::Detail
