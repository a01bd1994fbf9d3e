/*
 * Keeps awaited calls in an unsorted, doubly linked list that is walked in full on each sweep.
 * Await links a call at the head and arms the timer; when that fires, Sweep unlinks and notifies
 * the expired calls, then arms again if calls remain.
 */
#include "host/service/CallDeadlines.h"

#include <boost/system/error_code.hpp>

#include <algorithm>
#include <vector>

namespace Corvane::Ostrel::Host {

CallDeadlines::CallDeadlines(boost::asio::io_context& context,
                             std::chrono::milliseconds requestTimeout)
    : timer_(context), tick_(TickFor(requestTimeout)) {}

CallDeadlines::~CallDeadlines() {
  while (head_ != nullptr) Forget(*head_);
}

std::chrono::milliseconds CallDeadlines::TickFor(std::chrono::milliseconds timeout) {
  // Integer division comes first: 250 ms gives 25 ms, 5 s gives 500 ms and is cut to 100 ms, and 5
  // ms gives 0 and is raised to 1 ms.
  return std::clamp(timeout / 10, std::chrono::milliseconds(1), std::chrono::milliseconds(100));
}

void CallDeadlines::Await(AwaitedCall& call, std::chrono::steady_clock::time_point deadline) {
  // Linking a call that is still in the list would overwrite its neighbours' links and break the
  // chain.
  Forget(call);
  call.deadline_ = deadline;
  call.prev_ = nullptr;
  call.next_ = head_;
  if (head_ != nullptr) head_->prev_ = &call;
  head_ = &call;
  call.linked_ = true;
  Arm();
}

void CallDeadlines::Forget(AwaitedCall& call) {
  if (!call.linked_) return;
  (call.prev_ != nullptr ? call.prev_->next_ : head_) = call.next_;
  if (call.next_ != nullptr) call.next_->prev_ = call.prev_;
  call.prev_ = call.next_ = nullptr;
  call.linked_ = false;
}

void CallDeadlines::Arm() {
  // A sweep already pending stays as it is: under load the timer is set
  // once per tick, not once per call.
  if (armed_ || head_ == nullptr) return;
  armed_ = true;
  timer_.expires_after(tick_);
  timer_.async_wait([this](boost::system::error_code ec) {
    armed_ = false;
    if (!ec) Sweep();
  });
}

void CallDeadlines::Sweep() {
  const auto now = std::chrono::steady_clock::now();
  // Unlinked first, told after: OnDeadline() may link other calls.
  std::vector<AwaitedCall*> expired;
  for (AwaitedCall* call = head_; call != nullptr;) {
    // Read before Forget, which clears the call's own next_.
    AwaitedCall* next = call->next_;
    if (call->deadline_ <= now) {
      Forget(*call);
      expired.push_back(call);
    }
    call = next;
  }
  for (AwaitedCall* call : expired) call->OnDeadline();
  Arm();
}

}  // namespace Corvane::Ostrel::Host
