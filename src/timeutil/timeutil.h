// The one program clock. Now() is the current wall time in UTC; every time stamp of records,
// logs and state files comes from it. Tests replace it with SetClockForTest. Thread-safe.
#pragma once

#include <cstdint>
#include <functional>

#include "base/time.h"

namespace zelvor::timeutil {

base::Time Now();

// Replaces the clock until ResetClockForTest (or another call). The function must be
// thread-safe itself.
void SetClockForTest(std::function<base::Time()> clock);
void ResetClockForTest();

// Changes each time the clock is replaced or put back (SetClockForTest, ResetClockForTest), so
// that what was kept of one clock's readings is not carried over to the next; 0 in the program,
// whose clock is never replaced.
std::uint64_t ClockGeneration();

}  // namespace zelvor::timeutil
