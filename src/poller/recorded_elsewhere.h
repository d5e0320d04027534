#pragma once

// The protective orders each position of this app records at a venue, as one position's move
// must see them: the others' are never its own, whatever they match at the venue.

#include <string>
#include <vector>

#include "store/twin.h"
#include "store/twin_store.h"

namespace zelvor::poller {

// The stop ids every twin other than twin records (the one it moves, or its unconfirmed
// placement, is twin's own), the client order ids of their take-profits and stops placed without
// a verdict, and the ids another connection's orders that may still rest carry. A store that cannot
// be read gives none: the move then matches as it always has, by the levels, size and time the
// venue shows.
std::vector<std::string> StopsRecordedElsewhere(const store::TwinStore* twins,
                                                const store::Twin& twin);

}  // namespace zelvor::poller
