// The fake clock of the MEXC connector tests: the retry waits and the fill read-back move it
// instead of sleeping. Single-threaded test use only.
#pragma once

#include <chrono>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "broker/verdicts.h"

namespace zelvor::broker::mexc {

// Moves a fake monotonic clock instead of sleeping.
class MexcFakeClock : public ReadbackClock {
 public:
  base::SteadyTime Now() const override { return start_ + elapsed_; }
  base::Result<void> Sleep(const base::Context& ctx, base::Duration d) const override {
    if (auto err = ctx.Err()) return base::Unexpected(err);
    elapsed_ += std::chrono::nanoseconds(d.Nanoseconds());
    return {};
  }

 private:
  base::SteadyTime start_ = std::chrono::steady_clock::time_point(std::chrono::hours(1000));
  mutable std::chrono::nanoseconds elapsed_{0};
};

}  // namespace zelvor::broker::mexc
