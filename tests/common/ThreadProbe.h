// Whether another thread of this process is asleep in a timed wait, as a
// call waiting for a lock sleeps between its attempts: tells a call that
// waits from one that has not got there yet. One implementation per
// platform (posix/ThreadProbe.cpp, win32/ThreadProbe.cpp).
#pragma once

#include <cstdint>
#include <memory>

namespace ostrel_test {

class ThreadProbe {
 public:
  // A probe of the calling thread, to be handed to another thread.
  static std::shared_ptr<ThreadProbe> OfCallingThread();
  virtual ~ThreadProbe() = default;
  // True when the thread is asleep now. May take a fraction of a second.
  virtual bool Sleeping() const = 0;
};

}  // namespace ostrel_test
