// A queue that many threads hand items to and one of them at a time
// drains: a thread that finds the queue being drained leaves its item to
// the thread at work and returns at once, so the threads never wait for
// each other at a lock, and items handed over together are drained
// together. Used where several I/O threads send through one socket.
//
// Threads: Hand() from any thread. `drain` runs on one thread at a time,
// on whichever thread is draining; it must not throw.
#pragma once

#include <algorithm>
#include <atomic>
#include <utility>
#include <vector>

namespace Corvane::Ostrel::Host {

template <typename Item>
class HandOff {
 public:
  HandOff() = default;
  HandOff(const HandOff&) = delete;
  HandOff& operator=(const HandOff&) = delete;
  // Items still queued are dropped undrained.
  ~HandOff() { Free(queued_.exchange(nullptr)); }

  // Queues `item`, then, unless another thread is draining, calls
  // `drain(std::vector<Item>&)` with everything queued, oldest first,
  // until nothing is left, including what others queue meanwhile.
  template <typename Drain>
  void Hand(Item item, Drain&& drain) {
    Node* const node = new Node{std::move(item), queued_.load()};
    while (!queued_.compare_exchange_weak(node->next, node)) {
    }
    // All sequentially consistent: a thread that queues as the drainer
    // stops must see the drainer gone, or the drainer its item.
    std::vector<Item> items;
    while (!draining_.exchange(true)) {
      for (Node* taken = queued_.exchange(nullptr); taken != nullptr;
           taken = queued_.exchange(nullptr)) {
        items.clear();
        // The stack holds the newest first.
        for (Node* at = taken; at != nullptr;) {
          Node* const next = at->next;
          items.push_back(std::move(at->item));
          delete at;
          at = next;
        }
        std::reverse(items.begin(), items.end());
        drain(items);
      }
      draining_.store(false);
      if (queued_.load() == nullptr) return;
    }
  }

 private:
  struct Node {
    Item item;
    Node* next;
  };
  static void Free(Node* node) {
    while (node != nullptr) {
      Node* const next = node->next;
      delete node;
      node = next;
    }
  }

  std::atomic<Node*> queued_{nullptr};  // newest first; owned
  std::atomic<bool> draining_{false};
};

}  // namespace Corvane::Ostrel::Host
