// The one program clock. Now() is the current wall time in UTC; every time stamp of records,
// logs and state files comes from it. Tests replace it with SetClockForTest. Thread-safe.
#pragma once

#include <functional>

#include "base/time.h"

namespace zelvor::timeutil {

base::Time Now();

// Replaces the clock until ResetClockForTest (or another call). The function must be
// thread-safe itself.
void SetClockForTest(std::function<base::Time()> clock);
void ResetClockForTest();

}  // namespace zelvor::timeutil
