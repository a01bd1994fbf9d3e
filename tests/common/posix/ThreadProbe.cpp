#include "tests/common/ThreadProbe.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <fstream>
#include <string>

namespace ostrel_test {
namespace {

// The thread's current system call, from /proc: a sleeping thread is in
// one of the sleep calls.
class ProcThreadProbe final : public ThreadProbe {
 public:
  explicit ProcThreadProbe(long thread) : thread_(thread) {}
  bool Sleeping() const override {
    std::ifstream syscallFile("/proc/self/task/" + std::to_string(thread_) + "/syscall");
    long number = -1;
    syscallFile >> number;
    return number == SYS_clock_nanosleep || number == SYS_nanosleep;
  }

 private:
  long thread_;
};

}  // namespace

std::shared_ptr<ThreadProbe> ThreadProbe::OfCallingThread() {
  return std::make_shared<ProcThreadProbe>(static_cast<long>(::syscall(SYS_gettid)));
}

}  // namespace ostrel_test
