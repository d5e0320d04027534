// What of a held opposite position an entry may close is this app's own.
//
// Where a venue keeps one position per market, an entry against a position held on the other side
// is netted against it (the opposing-side rule). The position may be the user's own, wholly or
// beyond this app's records of it: the rule is told this app's share (broker::OrderRequest's
// OpposingOwnShare) and closes no more than that.
//
// Thread-safety: a pure function.
#pragma once

#include <optional>
#include <vector>

#include "store/twin.h"

namespace zelvor::poller {

// The share of the leg this app's records hold (the twins an entry would be netted against): the
// sum of their sizes, none when one is of a size this app does not know (nothing is guessed).
std::optional<double> NettableShare(const std::vector<store::Twin>& twins);

}  // namespace zelvor::poller
