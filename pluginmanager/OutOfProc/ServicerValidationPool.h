// ServicerValidationPool: the threads that validate accepted servicer peers
// off the accepting thread, bounded in width, per account and in time.
//
// Each thread takes the oldest waiting peer whose account has fewer than
// `perAccount` validations running (so one account's slow peers hold at most
// that many threads), runs `validate` and hands the result to `conclude`.
//
// A validation that runs past `timeout` is refused: the watchdog thread cuts
// the peer's connection off (peer.Cut(): the peer sees its connection end at
// once), reports it through `overran`, and starts a thread in its place, so
// the pool keeps its width. A running check cannot be interrupted from
// outside, so the overrunning thread finishes its validation, drops its
// result, closes the connection and ends (the watchdog joins it). At most
// `width` threads overrun at once; past that, timed-out ones are refused
// just the same but not replaced until one returns. The checks' own bounds
// keep an overrun short.
//
// Stop (the accepting thread, before it returns) closes the waiting peers
// and joins every thread, overrunning ones included.
//
// Peer: movable; destroying it closes the connection and frees its slot; it
// has `account` (PeerAccount) and `pid` (std::int64_t) members and a const
// Cut() that is safe while the validating thread reads the peer.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <ostrel/OstrelLog.h>
#include <ostrel/Platform.h>
#include <ostrel/ThreadAnnotations.h>
#include "pluginmanager/OutOfProc/ServicerConnections.h"

namespace Corvane::Ostrel {

template <typename Peer, typename Verdict>
class ValidationPool {
 public:
  using Clock = std::chrono::steady_clock;
  using Validate = std::function<std::unique_ptr<Verdict>(Peer&)>;
  using Conclude = std::function<void(Peer, std::unique_ptr<Verdict>)>;
  using Overran = std::function<void(PeerAccount, std::int64_t)>;

  // `logSource` names the pool's own lines (a validation or a conclusion
  // that threw); it must outlive the pool.
  ValidationPool(const ValidationBounds& bounds, const char* logSource, Validate validate,
                 Conclude conclude, Overran overran)
      : width_(std::max<size_t>(bounds.width, 1)),
        perAccount_(std::max<size_t>(bounds.perAccount, 1)),
        timeout_(bounds.timeout),
        logSource_(logSource),
        validate_(std::move(validate)),
        conclude_(std::move(conclude)),
        overran_(std::move(overran)) {
    ::Ostrel::MutexLock lock(mutex_);
    for (size_t i = 0; i < width_; ++i) StartWorker();
    watchdog_ = std::thread(&ValidationPool::Watchdog, this);
  }

  ~ValidationPool() { Stop(); }

  void Submit(Peer peer) {
    {
      ::Ostrel::MutexLock lock(mutex_);
      if (stop_) return;  // `peer` closes here
      waiting_.push_back(std::move(peer));
    }
    work_.NotifyAll();
  }

  void Stop() {
    std::deque<Peer> dropped;
    {
      ::Ostrel::MutexLock lock(mutex_);
      if (stop_ && !watchdog_.joinable()) return;
      stop_ = true;
      dropped.swap(waiting_);
    }
    work_.NotifyAll();
    watch_.NotifyAll();
    dropped.clear();
    if (watchdog_.joinable()) watchdog_.join();
    // The watchdog, the only one that starts threads, has ended.
    std::list<std::thread> threads;
    {
      ::Ostrel::MutexLock lock(mutex_);
      threads.swap(threads_);
    }
    for (std::thread& thread : threads) thread.join();
  }

 private:
  struct Running {
    PeerAccount account;
    std::int64_t pid;
    const Peer* peer;  // the validating thread's; cut off by the watchdog
    Clock::time_point deadline;
    bool overran = false;
    bool replaced = false;  // another thread took this one's place
  };

  void ReleaseAccountPlace(PeerAccount account) OSTREL_REQUIRES(mutex_) {
    auto it = runningPerAccount_.find(account);
    if (it != runningPerAccount_.end() && --it->second == 0) runningPerAccount_.erase(it);
  }

  void StartWorker() OSTREL_REQUIRES(mutex_) {
    const unsigned number = nextThread_++;
    threads_.emplace_back(&ValidationPool::Worker, this, number);
  }

  // The oldest waiting peer that may start now; waiting_.end() if none.
  typename std::deque<Peer>::iterator NextPickable() OSTREL_REQUIRES(mutex_) {
    for (auto peer = waiting_.begin(); peer != waiting_.end(); ++peer) {
      auto it = runningPerAccount_.find(peer->account);
      if (it == runningPerAccount_.end() || it->second < perAccount_) return peer;
    }
    return waiting_.end();
  }

  void Worker(unsigned number) {
    const std::string name = "csm-validate-" + std::to_string(number % 100);
    PLATFORM::SetThreadName(name.c_str());
    ::Ostrel::MutexLock lock(mutex_);
    for (;;) {
      while (!stop_ && NextPickable() == waiting_.end()) work_.Wait(lock);
      if (stop_) return;
      auto next = NextPickable();
      Peer peer = std::move(*next);
      waiting_.erase(next);
      Running running{peer.account, peer.pid, &peer, Clock::now() + timeout_};
      running_.push_back(&running);
      ++runningPerAccount_[peer.account];
      watch_.NotifyAll();
      lock.Unlock();

      std::unique_ptr<Verdict> verdict;
      try {
        verdict = validate_(peer);
      } catch (const std::exception& e) {
        OSTREL_LOG_AS(logSource_, ERROR)
            << "Validating process " << peer.pid << " failed: " << e.what();
      }

      lock.Lock();
      running_.remove(&running);
      if (!running.overran) {
        ReleaseAccountPlace(peer.account);
        work_.NotifyAll();  // a peer of this account may start now
      }
      const bool conclude = !running.overran && !stop_ && verdict != nullptr;
      lock.Unlock();
      if (conclude) {
        try {
          conclude_(std::move(peer), std::move(verdict));
        } catch (const std::exception& e) {
          OSTREL_LOG_AS(logSource_, ERROR)
              << "Serving process " << running.pid << " failed: " << e.what();
        }
      } else {
        verdict.reset();
        peer = Peer();  // closes the connection, frees its slot
      }
      lock.Lock();
      if (running.replaced) {
        --overrunning_;
        finished_.push_back(std::this_thread::get_id());
        watch_.NotifyAll();
        return;
      }
    }
  }

  void Watchdog() {
    PLATFORM::SetThreadName("csm-watchdog");
    ::Ostrel::MutexLock lock(mutex_);
    while (!stop_) {
      std::vector<std::thread> done = TakeFinished();
      if (!done.empty()) {
        lock.Unlock();
        for (std::thread& thread : done) thread.join();
        lock.Lock();
        // A Stop may have come meanwhile, and its notification with it.
        if (stop_) break;
      }
      std::optional<Clock::time_point> next;
      for (const Running* running : running_) {
        if (!running->overran && (!next || running->deadline < *next)) next = running->deadline;
      }
      if (next) {
        (void)watch_.WaitUntil(lock, *next);
      } else {
        watch_.Wait(lock);
      }
      if (stop_) break;
      std::vector<std::pair<PeerAccount, std::int64_t>> overran;
      const auto now = Clock::now();
      for (Running* running : running_) {
        if (running->overran || running->deadline > now) continue;
        running->overran = true;
        // The worker closes the connection only after it has taken the
        // mutex and seen this flag: it is still open here.
        running->peer->Cut();
        // Refused now: the account's place goes to its next peer (the
        // overrunning threads have a bound of their own).
        ReleaseAccountPlace(running->account);
        work_.NotifyAll();
        overran.emplace_back(running->account, running->pid);
        if (overrunning_ < width_) {
          running->replaced = true;
          ++overrunning_;
          StartWorker();
        }
      }
      if (overran.empty()) continue;
      lock.Unlock();
      for (const auto& [account, pid] : overran) overran_(account, pid);
      lock.Lock();
    }
  }

  // Takes the threads that ended after being replaced, for joining.
  std::vector<std::thread> TakeFinished() OSTREL_REQUIRES(mutex_) {
    std::vector<std::thread> done;
    for (const std::thread::id id : finished_) {
      auto it = std::find_if(threads_.begin(), threads_.end(),
                             [id](const std::thread& t) { return t.get_id() == id; });
      if (it == threads_.end()) continue;
      done.push_back(std::move(*it));
      threads_.erase(it);
    }
    finished_.clear();
    return done;
  }

  const size_t width_;
  const size_t perAccount_;
  const std::chrono::milliseconds timeout_;
  const char* const logSource_;
  const Validate validate_;
  const Conclude conclude_;
  const Overran overran_;
  ::Ostrel::Mutex mutex_;
  ::Ostrel::CondVar work_;   // a peer is waiting or an account's validation ended
  ::Ostrel::CondVar watch_;  // a validation started, a thread ended, or stop
  bool stop_ OSTREL_GUARDED_BY(mutex_) = false;
  std::deque<Peer> waiting_ OSTREL_GUARDED_BY(mutex_);
  std::list<Running*> running_ OSTREL_GUARDED_BY(mutex_);
  std::map<PeerAccount, size_t> runningPerAccount_ OSTREL_GUARDED_BY(mutex_);
  std::list<std::thread> threads_ OSTREL_GUARDED_BY(mutex_);
  std::vector<std::thread::id> finished_ OSTREL_GUARDED_BY(mutex_);
  size_t overrunning_ OSTREL_GUARDED_BY(mutex_) = 0;
  unsigned nextThread_ OSTREL_GUARDED_BY(mutex_) = 0;
  std::thread watchdog_;
};

}  // namespace Corvane::Ostrel
