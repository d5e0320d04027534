/*
 * Keeps a peer time paired with the program-clock reading at which it was set, and extrapolates
 * from the two.
 */
#include "timeutil/replay_clock.h"

#include "timeutil/timeutil.h"

namespace zelvor::timeutil {

void ReplayClock::SetOn(bool on) {
  {
    std::lock_guard lock(mu_);
    date_ = base::Time();
    at_ = base::Time();
  }
  on_.store(on);
}

void ReplayClock::SetAnchor(base::Time anchor) {
  {
    std::lock_guard lock(mu_);
    if (anchor.IsZero()) {
      date_ = base::Time();
      at_ = base::Time();
    } else {
      date_ = anchor.UTC();
      at_ = timeutil::Now();
    }
  }
  on_.store(true);
}

void ReplayClock::Observe(base::Time peer_time) {
  if (!on_.load()) return;
  std::lock_guard lock(mu_);
  // While unanchored date_ is the zero time, so the first peer time later than that becomes the
  // anchor.
  if (peer_time.After(date_)) {
    date_ = peer_time.UTC();
    at_ = timeutil::Now();
  }
}

base::Time ReplayClock::Now() const {
  if (on_.load()) {
    base::Time date, at;
    {
      std::lock_guard lock(mu_);
      date = date_;
      at = at_;
    }
    // An anchor of 10:05:00 reads 10:05:01 one program-clock second later.
    if (!date.IsZero()) return date.Add(timeutil::Now().Sub(at)).UTC();
  }
  return timeutil::Now();
}

}  // namespace zelvor::timeutil
