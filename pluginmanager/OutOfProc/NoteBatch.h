// NoteBatch: activity notes held for a moment and sent together, so that
// the activity monitor wakes (and writes the settings store) once for many
// requests instead of once for each.
//
// The first note of a batch starts the batch's delay; when it has passed a
// thread of the batch's own sends every note queued by then, in the order
// they were added, through the sender it was given. Flush() sends what is
// queued at once (a note that must not wait: a registration change, which
// so still follows the uses queued before it), and Stop() sends what is
// left and ends the thread: a clean stop loses no note. A crash loses the
// notes of the batch not yet sent, at most the delay's worth.
//
// Threads: Add and Flush from any thread; Stop (and the destructor, which
// stops) from one thread, after which Add sends at once. The sender runs
// on one thread at a time, with no lock of the caller's held that the
// caller would take inside it.
// Internal to the plugin manager (exported for its tests, as the agent is).
#pragma once

#include <zmq.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <ostrel/OstrelExport.h>
#include <ostrel/ThreadAnnotations.h>

namespace Corvane::Ostrel {

class OSTREL_EXPORT NoteBatch {
 public:
  // Sends the notes of a batch, in order; must not throw.
  using Sender = std::function<void(std::vector<zmq::message_t>& notes)>;

  // Starts the thread (named `threadName`); throws std::system_error when
  // it cannot.
  NoteBatch(std::chrono::milliseconds delay, Sender sender, const std::string& threadName);
  ~NoteBatch();
  NoteBatch(const NoteBatch&) = delete;
  NoteBatch& operator=(const NoteBatch&) = delete;

  // Queues `note`; once kMaxQueued wait, sends them on this thread at once.
  void Add(zmq::message_t note);
  static constexpr size_t kMaxQueued = 4096;
  void Flush();
  void Stop();

 private:
  void Run(const std::string& threadName);
  // Takes what is queued and sends it; sendMutex_ keeps batches in order.
  void SendQueued();

  const std::chrono::milliseconds delay_;
  const Sender sender_;
  // Lock order: sendMutex_ before mutex_.
  ::Ostrel::Mutex sendMutex_;
  ::Ostrel::Mutex mutex_;
  ::Ostrel::CondVar wake_;
  std::vector<zmq::message_t> queued_ OSTREL_GUARDED_BY(mutex_);
  std::chrono::steady_clock::time_point due_ OSTREL_GUARDED_BY(mutex_);
  bool stopping_ OSTREL_GUARDED_BY(mutex_) = false;
  bool stopped_ OSTREL_GUARDED_BY(mutex_) = false;  // the thread is gone: Add sends at once
  std::thread thread_;
};

}  // namespace Corvane::Ostrel
