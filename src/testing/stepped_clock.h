// SteppedClock: the program's clock (timeutil::Now) held by a test for as long as the object
// lives: it stands still at a set time and moves only when the test moves it, so a test can step
// past a venue's read bound without sleeping. Thread-safe: the fakes read it on their own threads.
#pragma once

#include <atomic>
#include <cstdint>

#include "base/time.h"
#include "timeutil/timeutil.h"

namespace zelvor::testing {

class SteppedClock {
 public:
  explicit SteppedClock(base::Time start = base::Time::Date(2026, 3, 2, 12, 0))
      : ns_(start.UnixNano()) {
    timeutil::SetClockForTest([this] { return Now(); });
  }
  ~SteppedClock() { timeutil::ResetClockForTest(); }
  SteppedClock(const SteppedClock&) = delete;
  SteppedClock& operator=(const SteppedClock&) = delete;

  base::Time Now() const { return base::Time::UnixNano(ns_.load()); }
  void Set(base::Time t) { ns_.store(t.UnixNano()); }
  void Advance(base::Duration d) { ns_.fetch_add(d.Nanoseconds()); }

 private:
  std::atomic<std::int64_t> ns_;
};

}  // namespace zelvor::testing
