// The records the AI assessor hands to the trading roads: the verdict on a trade, the user's
// plan of a manual trade and the facts of an own-strategy signal.
//
// They are the poller's own records (the roads that ask for a review define what they read);
// the assessor names them here so that its code reads in its own terms.
//
// Thread-safety: plain values.
#pragma once

#include "poller/sources.h"

namespace zelvor::assess {

using Assessment = poller::Assessment;
using ManualOptionPlan = poller::ManualOptionPlan;
using ManualPlan = poller::ManualPlan;
using OwnSignalInput = poller::OwnSignalInput;

}  // namespace zelvor::assess
