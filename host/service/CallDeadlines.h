// The deadlines of the calls one gateway event loop awaits: one coarse
// sweep timer that is armed only while some call waits, instead of a timer
// armed and cancelled for every call (two timer system calls and a
// cancelled wait each). A call is given up at most one tick after its
// deadline.
//
// Calls are linked into the loop's list while their answer is awaited
// (intrusive, so that a call costs no allocation and no timer of its own).
// The list does not own them: a call takes itself out (Forget()) before it
// goes.
//
// Threads: the loop's thread only.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>

namespace Corvane::Ostrel::Host {

// A call whose answer a connection awaits, and when it stops waiting.
class AwaitedCall {
 public:
  // The deadline passed: the call is no longer in the list.
  virtual void OnDeadline() = 0;

 protected:
  ~AwaitedCall() = default;

 private:
  friend class CallDeadlines;
  std::chrono::steady_clock::time_point deadline_;
  AwaitedCall* prev_ = nullptr;
  AwaitedCall* next_ = nullptr;
  bool linked_ = false;
};

class CallDeadlines {
 public:
  CallDeadlines(boost::asio::io_context& context, std::chrono::milliseconds requestTimeout);
  // Goes before the loop's context, whose queued handlers may still hold
  // sessions in the list: they must not reach it once it is gone.
  ~CallDeadlines();
  CallDeadlines(const CallDeadlines&) = delete;
  CallDeadlines& operator=(const CallDeadlines&) = delete;

  // A tenth of the time-out, within 1 ms and 100 ms.
  static std::chrono::milliseconds TickFor(std::chrono::milliseconds timeout);

  // Links `call` with `deadline`, replacing any deadline it had.
  void Await(AwaitedCall& call, std::chrono::steady_clock::time_point deadline);
  // Takes `call` out of the list; nothing if it is not in it.
  void Forget(AwaitedCall& call);

 private:
  void Arm();
  void Sweep();

  boost::asio::steady_timer timer_;
  const std::chrono::milliseconds tick_;
  AwaitedCall* head_ = nullptr;
  bool armed_ = false;
};

}  // namespace Corvane::Ostrel::Host
