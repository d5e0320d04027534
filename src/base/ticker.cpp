#include "base/ticker.h"

namespace zelvor::base {

Ticker::Ticker(Duration period) { Reset(period); }

void Ticker::Reset(Duration period) {
  if (period.Nanoseconds() <= 0) period = Nanosecond;
  period_ = period;
  next_ = std::chrono::steady_clock::now() + period_.Chrono();
}

bool Ticker::Wait(const Context& ctx) {
  auto now = std::chrono::steady_clock::now();
  if (now < next_) {
    if (ctx.WaitFor(Duration(next_ - now))) return false;
    now = std::chrono::steady_clock::now();
  } else if (ctx.Done()) {
    return false;
  }
  // Skip ticks that were missed entirely; the next one stays on the period's grid.
  while (next_ <= now) next_ += period_.Chrono();
  return true;
}

}  // namespace zelvor::base
