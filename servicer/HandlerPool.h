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

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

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
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> queue_;  // guarded by mutex_
  bool stopping_ = false;                    // guarded by mutex_
  std::vector<std::thread> threads_;         // written only by the constructor and Stop
  std::mutex stopMutex_;                     // serialises Stop; taken before mutex_
};

}  // namespace Corvane::Ostrel::Servicer::Detail
