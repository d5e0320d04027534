// How long a request waits on a venue's pace (its rate limit, a transient refusal it answers
// before it takes anything) before the connector gives up. Roads place orders under the poller's
// twin lock, so every close of every other road (the card's, the phone's, flatten-all) waits
// behind such a pause while the price runs: a request waits a few seconds in all at most, never
// sleeps for a try it will not make, and past that fails with the venue's refusal, which the
// road takes as "nothing was sent" and tries again at its next pass, the lock given back between.
//
// Thread-safety: pure.
#pragma once

#include <cstdint>
#include <optional>

#include "base/time.h"

namespace zelvor::broker {

// The most a request waits in all between its tries on a venue's pace.
inline constexpr base::Duration kMaxPaceWait = 3 * base::Second;

// The most a read-back after an order (its fill, the position it opened, the fills of a close)
// holds its road, reads and pauses together, whatever a venue's own policy asks. An order whose
// fill is not known by then is handed back accepted with its fill unknown: the road's record of
// the order reads it back at the next pass, the lock given back between, and never sends it
// again.
inline constexpr base::Duration kMaxReadbackWait = 3 * base::Second;

// The pause before the try after `attempt` (1 for the first) of at most `tries`, doubling from
// `first` (first, 2 x first, 4 x first...) or, with `linear`, growing by it (first, 2 x first,
// 3 x first...); none after the last try, or when it would take the pauses so far (`waited`)
// past kMaxPaceWait. A pause given is added to `waited`.
inline std::optional<base::Duration> PaceBeforeNextTry(int attempt, int tries, base::Duration first,
                                                       base::Duration& waited,
                                                       bool linear = false) {
  if (attempt >= tries) return std::nullopt;
  const base::Duration pause = linear ? first * static_cast<std::int64_t>(attempt)
                                      : first * (std::int64_t{1} << (attempt - 1));
  if (waited + pause > kMaxPaceWait) return std::nullopt;
  waited += pause;
  return pause;
}

}  // namespace zelvor::broker
