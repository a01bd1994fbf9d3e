#include "tests/common/ThreadProbe.h"

#include <windows.h>

#include <stdexcept>
#include <thread>

namespace ostrel_test {
namespace {

// Windows does not show which call a thread is in; a thread whose processor
// time does not move for a fifth of a second is asleep (or blocked, which
// for the callers here is the same: not working).
class TimesThreadProbe final : public ThreadProbe {
 public:
  explicit TimesThreadProbe(HANDLE thread) : thread_(thread) {}
  ~TimesThreadProbe() override { ::CloseHandle(thread_); }

  bool Sleeping() const override {
    const ULONGLONG before = Busy();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    return Busy() == before;
  }

 private:
  ULONGLONG Busy() const {
    FILETIME created, exited, kernel, user;
    if (!::GetThreadTimes(thread_, &created, &exited, &kernel, &user)) return 0;
    const auto value = [](const FILETIME& t) {
      return (static_cast<ULONGLONG>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
    };
    return value(kernel) + value(user);
  }

  HANDLE thread_;
};

}  // namespace

std::shared_ptr<ThreadProbe> ThreadProbe::OfCallingThread() {
  HANDLE thread = nullptr;
  if (!::DuplicateHandle(::GetCurrentProcess(), ::GetCurrentThread(), ::GetCurrentProcess(),
                         &thread, THREAD_QUERY_LIMITED_INFORMATION, FALSE, 0)) {
    throw std::runtime_error("DuplicateHandle of the current thread failed");
  }
  return std::make_shared<TimesThreadProbe>(thread);
}

}  // namespace ostrel_test
