// ReplayClock: a clock that follows a remote peer's time while recorded traffic is replayed.
//
// A replayed answer was recorded at some past time, and code that stamps or compares times
// with the peer's notion of now must see that past time, not today's. While the clock is on
// and anchored it reads the anchor plus the program-clock time elapsed since the anchor was
// taken; each observed peer time later than the anchor becomes the new anchor, so the clock
// only moves forward in the peer's steps and runs on with the program clock between them.
// Off, or on but not yet anchored, it reads timeutil::Now().
//
// Thread-safety: every operation may be called from any thread. The anchor and the instant it
// was taken are read and written together under one mutex; the on/off switch is atomic.
#pragma once

#include <atomic>
#include <mutex>

#include "base/time.h"

namespace zelvor::timeutil {

class ReplayClock {
 public:
  // Clears the anchor and switches the clock on or off.
  void SetOn(bool on);
  // Anchors the clock at `anchor`, taken now, and switches it on. A zero anchor leaves it on
  // but unanchored: it reads Now() until the first observed time anchors it.
  void SetAnchor(base::Time anchor);
  // A time the peer stated (e.g. an HTTP Date header). Only while the clock is on, and only
  // when it is later than the anchor, does it become the anchor.
  void Observe(base::Time peer_time);

  bool On() const { return on_.load(); }
  // The anchor plus the time elapsed since it was taken, in UTC, while on and anchored;
  // otherwise timeutil::Now().
  base::Time Now() const;

 private:
  std::atomic<bool> on_{false};
  mutable std::mutex mu_;  // guards date_ and at_
  base::Time date_;        // the peer time last anchored or observed; zero when none
  base::Time at_;          // timeutil::Now() when date_ was set
};

}  // namespace zelvor::timeutil
