// Holds handlers of a component under test until the test opens it, so a
// test can keep handlers busy (or hung, as far as the component can tell)
// for as long as it needs, and counts them. Every wait is bounded by
// kGateBound. Any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace ostrel_test {

constexpr std::chrono::seconds kGateBound{10};

// Holds handlers until opened; counts how many are held at once.
class Gate {
 public:
  // Blocks until Open() or until `target` callers are inside at once (when
  // target > 0), at most kGateBound. Returns the most callers seen inside.
  int Pass(int target = 0) {
    std::unique_lock<std::mutex> lock(mutex_);
    ++inside_;
    if (inside_ > most_) most_ = inside_;
    changed_.notify_all();
    changed_.wait_for(lock, kGateBound, [&] { return open_ || (target > 0 && most_ >= target); });
    --inside_;
    return most_;
  }
  bool WaitInside(int n) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, kGateBound, [&] { return inside_ >= n; });
  }
  void Open() {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int inside_ = 0;
  int most_ = 0;
  bool open_ = false;
};

// Opens the gate when it goes out of scope: declared after the component,
// it lets the held handlers go before the component's destructor waits for
// them.
struct OpenOnExit {
  Gate& gate;
  ~OpenOnExit() { gate.Open(); }
};

}  // namespace ostrel_test
