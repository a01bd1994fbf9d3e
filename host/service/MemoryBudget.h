// The gateway's memory budget: what outside parties make it hold (request
// bodies being read or waiting for their answer, answers waiting to be
// written, WebSocket messages coming in and going out) is taken from one
// budget for the whole gateway, so that no number of clients, each within
// its own limits, can make the host hold more than the budget together.
//
// A holder takes bytes before (or as) it holds them and gives them back
// when it lets go; a take that would pass the limit fails and takes
// nothing, and the holder refuses what it was about to hold (503 before a
// body is read, a WebSocket session closed). Share does the giving back for
// one holder.
//
// Threads: any; lock-free.
#pragma once

#include <atomic>
#include <cstdint>

namespace Corvane::Ostrel::Host {

class MemoryBudget {
 public:
  // 0: DefaultLimit().
  explicit MemoryBudget(uint64_t limit) : limit_(limit == 0 ? DefaultLimit() : limit) {}
  MemoryBudget(const MemoryBudget&) = delete;
  MemoryBudget& operator=(const MemoryBudget&) = delete;

  // A quarter of the physical memory, at most 1 GiB (1 GiB when it cannot
  // be read).
  static uint64_t DefaultLimit();

  // Takes `bytes` when the total stays within the limit.
  bool TryTake(uint64_t bytes) {
    uint64_t used = used_.load(std::memory_order_relaxed);
    do {
      if (bytes > limit_ || used > limit_ - bytes) return false;
    } while (!used_.compare_exchange_weak(used, used + bytes, std::memory_order_relaxed));
    return true;
  }
  void Give(uint64_t bytes) { used_.fetch_sub(bytes, std::memory_order_relaxed); }

  uint64_t Used() const { return used_.load(std::memory_order_relaxed); }
  uint64_t Limit() const { return limit_; }

  // What one holder has taken; all of it given back by Reset() or the
  // destructor. One thread at a time.
  class Share {
   public:
    explicit Share(MemoryBudget* budget) : budget_(budget) {}
    ~Share() { Reset(); }
    Share(const Share&) = delete;
    Share& operator=(const Share&) = delete;

    // Takes `bytes` more for this holder; false (nothing taken) past the
    // budget. Always true without a budget.
    bool Take(uint64_t bytes) {
      if (budget_ == nullptr) return true;
      if (!budget_->TryTake(bytes)) return false;
      held_ += bytes;
      return true;
    }
    // Gives back `bytes` of what this holder took (all of it, at most).
    void Give(uint64_t bytes) {
      if (bytes > held_) bytes = held_;
      if (budget_ != nullptr) budget_->Give(bytes);
      held_ -= bytes;
    }
    void Reset() { Give(held_); }
    uint64_t held() const { return held_; }

   private:
    MemoryBudget* const budget_;  // null: no budget
    uint64_t held_ = 0;
  };

 private:
  const uint64_t limit_;
  std::atomic<uint64_t> used_{0};
};

}  // namespace Corvane::Ostrel::Host
