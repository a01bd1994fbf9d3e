// How often one kind of refusal may reach the log: its first case at once,
// then at most one line per interval, carrying the number of cases since
// the last line. A flood of refused frames so costs a line a second, not a
// line a frame. Every counted log line of the host and the plugin manager
// is paced by one of these.
//
// Not thread-safe: a budget belongs to one thread's state, or to state
// under its owner's lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <utility>

namespace Corvane::Ostrel {

class LineBudget {
 public:
  using Clock = std::chrono::steady_clock;

  explicit LineBudget(std::chrono::milliseconds interval) : interval_(interval) {}

  // Counts one case at `now`; true when its line is due now, in which case
  // the caller writes it with the count Written() returns.
  bool Count(Clock::time_point now) {
    ++unwritten_;
    return !lastLine_ || now - *lastLine_ >= interval_;
  }
  // When the line for the cases not yet written is due; nothing when there
  // are none.
  std::optional<Clock::time_point> Due() const {
    if (unwritten_ == 0) return std::nullopt;
    return lastLine_ ? *lastLine_ + interval_ : Clock::time_point();
  }
  // The cases since the last line, for the line written at `now`.
  uint64_t Written(Clock::time_point now) {
    lastLine_ = now;
    return std::exchange(unwritten_, 0);
  }
  uint64_t Unwritten() const { return unwritten_; }

 private:
  std::chrono::milliseconds interval_;
  uint64_t unwritten_ = 0;
  std::optional<Clock::time_point> lastLine_;
};

}  // namespace Corvane::Ostrel
