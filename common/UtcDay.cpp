/*
 * Gives the UTC day as text, from the system clock or one set in its place. SetClockForTesting
 * stores a clock in a setting shared by the whole process, and store::CurrentUtcDay reads the time
 * under the same mutex, then formats it.
 */
#include "common/UtcDay.h"

#include <chrono>
#include <ctime>
#include <utility>

#include <ostrel/CommonPlatform.h>
#include <ostrel/DevKeyReader.h>
#include <ostrel/ThreadAnnotations.h>
#include "common/SettingsStore.h"

namespace Corvane::Ostrel::Common {
namespace {

struct ClockSetting {
  ::Ostrel::Mutex mutex;
  DevKeyReader::Clock clock OSTREL_GUARDED_BY(mutex);  // empty: the system clock
};

// Never destroyed: a call from another static's destructor at exit still
// finds it.
ClockSetting& TheClock() {
  static auto* setting = new ClockSetting;
  return *setting;
}

}  // namespace

std::string store::CurrentUtcDay() {
  std::chrono::system_clock::time_point now;
  {
    ClockSetting& setting = TheClock();
    ::Ostrel::MutexLock lock(setting.mutex);
    // The clock runs with the mutex held, so SetClockForTesting cannot replace it in the middle of
    // a call.
    now = setting.clock ? setting.clock() : std::chrono::system_clock::now();
  }
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  std::tm utc{};
  char text[16] = {};
  if (!Platform::UtcCalendarTime(seconds, &utc) ||
      std::strftime(text, sizeof text, "%Y-%m-%d", &utc) == 0) {
    throw Error(kNoValidDate);
  }
  return text;
}

std::string DevKeyReader::CurrentUtcDay() {
  try {
    // Callers of this one get an empty string where the store's function throws its Error.
    return store::CurrentUtcDay();
  } catch (const store::Error&) {
    return {};
  }
}

void DevKeyReader::SetClockForTesting(Clock clock) {
  ClockSetting& setting = TheClock();
  ::Ostrel::MutexLock lock(setting.mutex);
  setting.clock = std::move(clock);
}

}  // namespace Corvane::Ostrel::Common
