// A ticker for loops: ticks every period on the monotonic clock. A tick missed while the loop
// was busy is delivered at once, and several missed ticks collapse into one (as Go's ticker).
// Used by one thread at a time.
#pragma once

#include <chrono>

#include "base/context.h"
#include "base/time.h"

namespace zelvor::base {

class Ticker {
 public:
  explicit Ticker(Duration period);

  // Waits for the next tick; false when ctx ended first.
  bool Wait(const Context& ctx);
  // Restarts the ticker with a new period, counting from now.
  void Reset(Duration period);
  // The monotonic time of the next tick.
  SteadyTime Next() const { return next_; }
  Duration Period() const { return period_; }

 private:
  Duration period_;
  SteadyTime next_;
};

}  // namespace zelvor::base
