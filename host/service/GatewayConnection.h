// The gateway's live connections (HTTP sessions and WebSocket sessions), so
// that it can count them against its limit and end them all when it stops.
//
// Threads: every method from any thread. A connection's Stop() only posts
// work to the connection's own executor; it never blocks.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace Corvane::Ostrel::Host {

class GatewayConnection {
 public:
  virtual ~GatewayConnection() = default;
  // Ends the connection soon: a connection waiting for its client closes
  // at once; one whose request is being answered closes after the answer.
  virtual void Stop() = 0;
};

class ConnectionTracker {
 public:
  // Adds a live connection; Remove() must follow from its destructor.
  void Add(const std::shared_ptr<GatewayConnection>& connection) {
    std::lock_guard<std::mutex> lock(mutex_);
    live_[connection.get()] = connection;
  }
  void Remove(GatewayConnection* connection) {
    std::lock_guard<std::mutex> lock(mutex_);
    live_.erase(connection);
    if (live_.empty()) empty_.notify_all();
  }
  size_t Count() {
    std::lock_guard<std::mutex> lock(mutex_);
    return live_.size();
  }
  // Tells every live connection to stop, then waits until none is left or
  // the deadline passed; returns whether none is left.
  bool StopAll(std::chrono::steady_clock::time_point deadline) {
    // Strong references are taken under the lock but dropped outside it:
    // dropping the last one runs the destructor, which calls Remove().
    std::vector<std::shared_ptr<GatewayConnection>> connections;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      for (auto& [raw, weak] : live_) {
        if (auto connection = weak.lock()) connections.push_back(std::move(connection));
      }
    }
    for (const auto& connection : connections) connection->Stop();
    connections.clear();
    std::unique_lock<std::mutex> lock(mutex_);
    return empty_.wait_until(lock, deadline, [this] { return live_.empty(); });
  }

 private:
  std::mutex mutex_;
  std::condition_variable empty_;
  // guarded by mutex_; weak, so a connection's lifetime is its handlers'.
  std::unordered_map<GatewayConnection*, std::weak_ptr<GatewayConnection>> live_;
};

}  // namespace Corvane::Ostrel::Host
