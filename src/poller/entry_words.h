// What the user is told of an entry that the opposing-side rule carried out as a close of the
// position held on the other side, in the words of the road the user took: a signal, an entry by
// hand, or an entry the phone asked for. The order did go out and did reduce that position, so
// the sentence says so (the close, its quantity, its market) rather than that anything was
// refused.
//
// Thread-safety: pure.
#pragma once

#include <string>
#include <string_view>

#include "store/order_intents.h"

namespace zelvor::poller {

enum class EntryRoad { kSignal, kByHand, kPhone };

// The road of a manual entry: one whose caller answers for it itself (a step of its own, which
// only the phone relay passes) came from the phone.
EntryRoad ManualEntryRoad(std::string_view step);

// The sentence of an entry on symbol (side "long"/"short", or an order side "buy"/"sell") that
// reduced the held opposite position by `reduced` instead of opening one. never_opened > 0: a flip
// cut off by a restart between its close and its opening, which was never placed (that much).
std::string NettedEntrySentence(EntryRoad road, std::string_view side, std::string_view symbol,
                                double reduced, double never_opened = 0);

// How much of the held position the rule's close reduced, by the record a netted entry became
// (a close's): the venue's answer it keeps, else the share of the position it closed; 0 when the
// record says neither.
double NettedCloseQuantity(const store::OrderIntent& close);

}  // namespace zelvor::poller
