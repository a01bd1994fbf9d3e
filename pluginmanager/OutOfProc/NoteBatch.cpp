#include "pluginmanager/OutOfProc/NoteBatch.h"

#include <utility>

#include <ostrel/Platform.h>

namespace Corvane::Ostrel {

NoteBatch::NoteBatch(std::chrono::milliseconds delay, Sender sender, const std::string& threadName)
    : delay_(delay), sender_(std::move(sender)) {
  thread_ = std::thread(&NoteBatch::Run, this, threadName);
}

NoteBatch::~NoteBatch() { Stop(); }

void NoteBatch::Add(zmq::message_t note) {
  bool sendNow = false;
  {
    ::Ostrel::MutexLock lock(mutex_);
    const bool first = queued_.empty();
    queued_.push_back(std::move(note));
    if (stopped_ || queued_.size() >= kMaxQueued) {
      sendNow = true;
    } else if (first) {
      // One wake-up a batch: the thread sleeps until the batch is due.
      due_ = std::chrono::steady_clock::now() + delay_;
      wake_.NotifyOne();
    }
  }
  if (sendNow) SendQueued();
}

void NoteBatch::Flush() { SendQueued(); }

void NoteBatch::Stop() {
  {
    ::Ostrel::MutexLock lock(mutex_);
    if (stopped_) return;
    stopping_ = true;
    wake_.NotifyOne();
  }
  if (thread_.joinable()) thread_.join();
  {
    ::Ostrel::MutexLock lock(mutex_);
    stopped_ = true;
  }
  SendQueued();  // what was added while the thread ended
}

void NoteBatch::SendQueued() {
  ::Ostrel::MutexLock sending(sendMutex_);
  std::vector<zmq::message_t> notes;
  {
    ::Ostrel::MutexLock lock(mutex_);
    notes.swap(queued_);
  }
  if (!notes.empty()) sender_(notes);
}

void NoteBatch::Run(const std::string& threadName) {
  PLATFORM::SetThreadName(threadName.c_str());
  ::Ostrel::MutexLock lock(mutex_);
  for (;;) {
    if (stopping_) break;
    if (queued_.empty()) {
      wake_.Wait(lock);
      continue;
    }
    if (std::chrono::steady_clock::now() < due_) {
      (void)wake_.WaitUntil(lock, due_);
      continue;
    }
    lock.Unlock();
    SendQueued();
    lock.Lock();
  }
  lock.Unlock();
  SendQueued();
}

}  // namespace Corvane::Ostrel
