// Parks the requests handed to a handler, with their Responders, until the
// test takes them and answers from a thread of its own. Any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <ostrel/Servicer.h>

namespace ostrel_test {

namespace Sdk = Corvane::Ostrel::Servicer;

// Parks Responders handed to a handler until the test takes them.
class Inbox {
 public:
  void Put(const Sdk::Request& request, Sdk::Responder responder) {
    std::lock_guard<std::mutex> lock(mutex_);
    items_.push_back({request, std::move(responder)});
    changed_.notify_all();
  }
  std::optional<std::pair<Sdk::Request, Sdk::Responder>> Take(
      std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!changed_.wait_for(lock, timeout, [&] { return !items_.empty(); })) return std::nullopt;
    auto item = items_.front();
    items_.erase(items_.begin());
    return item;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::pair<Sdk::Request, Sdk::Responder>> items_;
};

}  // namespace ostrel_test
