// The gateway's live connections (HTTP sessions and WebSocket sessions), so
// that it can count them against its limits and end them all when it stops.
//
// Counting is by slot: a connection holds a Slot from the moment it is
// admitted until it ends, and slots are counted per kind (HTTP connections
// and WebSocket sessions have separate limits, so sessions cannot take the
// HTTP connections' room) and per kind and client address (so that one
// client cannot take all of either). A WebSocket session gets a slot of
// its own while its upgrade's HTTP slot goes with the HTTP session.
//
// Threads: every method from any thread. A connection's Stop() only posts
// work to the connection's own executor; it never blocks.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <ostrel/ThreadAnnotations.h>

namespace Corvane::Ostrel::Host {

class GatewayConnection {
 public:
  virtual ~GatewayConnection() = default;
  // Ends the connection soon: a connection waiting for its client closes
  // at once; one whose request is being answered closes after the answer.
  virtual void Stop() = 0;
  // A short text of what the connection is doing, for diagnostics. Its own
  // loop only (it reads the loop's state unlocked); elsewhere a best guess.
  virtual std::string Describe() const = 0;

  // Waiting for a next request on a kept-alive connection, nothing of it
  // read yet: the first to close when connections run short.
  std::atomic<bool> idle{false};
};

enum class ConnectionKind { kHttp, kWebSocket };

struct ConnectionLimits {
  size_t total = 0;       // of the kind, all clients together
  size_t perAddress = 0;  // of the kind, from one client address
};

class ConnectionTracker {
 public:
  enum class Refusal { kNone, kFull, kAddressFull };

  // One admitted connection's share of the counts; released when it goes.
  class Slot {
   public:
    Slot(Slot&& other) noexcept
        : tracker_(std::exchange(other.tracker_, nullptr)),
          kind_(other.kind_),
          address_(std::move(other.address_)) {}
    Slot& operator=(Slot&&) = delete;
    Slot(const Slot&) = delete;
    ~Slot() {
      if (tracker_ != nullptr) tracker_->Release(kind_, address_);
    }
    const std::string& address() const { return address_; }

   private:
    friend class ConnectionTracker;
    Slot(ConnectionTracker* tracker, ConnectionKind kind, std::string address)
        : tracker_(tracker), kind_(kind), address_(std::move(address)) {}
    ConnectionTracker* tracker_;
    ConnectionKind kind_;
    std::string address_;
  };

  // A slot of `kind` for a connection from `address`, or nothing with the
  // reason when the limits are reached.
  std::optional<Slot> Admit(ConnectionKind kind, const std::string& address,
                            const ConnectionLimits& limits, Refusal* refusal) {
    ::Ostrel::MutexLock lock(mutex_);
    Counts& counts = counts_[static_cast<size_t>(kind)];
    if (counts.total >= limits.total) {
      *refusal = Refusal::kFull;
      return std::nullopt;
    }
    size_t& fromAddress = counts.byAddress[address];
    if (fromAddress >= limits.perAddress) {
      if (fromAddress == 0) counts.byAddress.erase(address);
      *refusal = Refusal::kAddressFull;
      return std::nullopt;
    }
    ++fromAddress;
    ++counts.total;
    *refusal = Refusal::kNone;
    return Slot(this, kind, address);
  }

  // Adds a live connection; Remove() must follow from its destructor.
  void Add(const std::shared_ptr<GatewayConnection>& connection) {
    ::Ostrel::MutexLock lock(mutex_);
    live_[connection.get()] = connection;
  }
  void Remove(GatewayConnection* connection) {
    ::Ostrel::MutexLock lock(mutex_);
    live_.erase(connection);
    if (live_.empty()) empty_.NotifyAll();
  }
  // Live connections of every kind.
  size_t Count() {
    ::Ostrel::MutexLock lock(mutex_);
    return live_.size();
  }
  // Admitted connections of one kind.
  size_t Count(ConnectionKind kind) {
    ::Ostrel::MutexLock lock(mutex_);
    return counts_[static_cast<size_t>(kind)].total;
  }

  // What each live connection is doing (Describe()), one line each.
  std::string DescribeAll() {
    std::vector<std::shared_ptr<GatewayConnection>> connections;
    {
      ::Ostrel::MutexLock lock(mutex_);
      for (auto& [raw, weak] : live_) {
        if (auto connection = weak.lock()) connections.push_back(std::move(connection));
      }
    }
    std::string text;
    for (const auto& connection : connections) text += connection->Describe() + "\n";
    return text;
  }

  // Tells up to `most` idle connections to stop; returns how many it told.
  size_t StopIdle(size_t most) {
    std::vector<std::shared_ptr<GatewayConnection>> idle;
    {
      ::Ostrel::MutexLock lock(mutex_);
      for (auto& [raw, weak] : live_) {
        if (idle.size() >= most) break;
        if (!raw->idle.load(std::memory_order_relaxed)) continue;
        if (auto connection = weak.lock()) idle.push_back(std::move(connection));
      }
    }
    for (const auto& connection : idle) {
      connection->idle.store(false, std::memory_order_relaxed);
      connection->Stop();
    }
    return idle.size();
  }

  // Tells every live connection to stop, then waits until none is left or
  // the deadline passed; returns whether none is left.
  bool StopAll(std::chrono::steady_clock::time_point deadline) {
    // Strong references are taken under the lock but dropped outside it:
    // dropping the last one runs the destructor, which calls Remove().
    std::vector<std::shared_ptr<GatewayConnection>> connections;
    {
      ::Ostrel::MutexLock lock(mutex_);
      for (auto& [raw, weak] : live_) {
        if (auto connection = weak.lock()) connections.push_back(std::move(connection));
      }
    }
    for (const auto& connection : connections) connection->Stop();
    connections.clear();
    ::Ostrel::MutexLock lock(mutex_);
    while (!live_.empty()) {
      if (!empty_.WaitUntil(lock, deadline)) return live_.empty();
    }
    return true;
  }

 private:
  struct Counts {
    size_t total = 0;
    std::unordered_map<std::string, size_t> byAddress;  // only addresses with slots
  };

  void Release(ConnectionKind kind, const std::string& address) {
    ::Ostrel::MutexLock lock(mutex_);
    Counts& counts = counts_[static_cast<size_t>(kind)];
    --counts.total;
    auto it = counts.byAddress.find(address);
    if (it != counts.byAddress.end() && --it->second == 0) counts.byAddress.erase(it);
  }

  ::Ostrel::Mutex mutex_;
  ::Ostrel::CondVar empty_;
  // Weak, so a connection's lifetime is its handlers'.
  std::unordered_map<GatewayConnection*, std::weak_ptr<GatewayConnection>> live_
      OSTREL_GUARDED_BY(mutex_);
  Counts counts_[2] OSTREL_GUARDED_BY(mutex_);  // by ConnectionKind
};

}  // namespace Corvane::Ostrel::Host
