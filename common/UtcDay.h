// The UTC day that keys the daily endpoint counts, by the clock
// DevKeyReader::SetClockForTesting may replace (internal to the common
// library). Any thread.
#pragma once

#include <string>

namespace Corvane::Ostrel::Common::store {

// The text a count fails with when the clock gives no valid date.
constexpr char kNoValidDate[] = "the clock gives no valid date";

// The current UTC day as "YYYY-MM-DD"; throws Error(kNoValidDate) when the
// clock gives no valid date.
std::string CurrentUtcDay();

}  // namespace Corvane::Ostrel::Common::store
