// The poller's manual operations as the control API's manual trade routes reach them: close,
// protect, entry and verdict go straight to the Poller, their records copied field by field into
// the routes' own. The refusals the entry route answers with a record of their own (the AI
// gate's block and the prop-firm budget's) are carried over into the routes' refusal types,
// with the poller's failure kept below them, so its text, the app-refusal marker and every typed
// failure of the execution kernel (a required stop, a close that did not fill) stay findable.
//
// Adoption goes to Poller::AdoptPosition the same way; its missing-stop refusal keeps its type
// (execution::StopRequiredError), which the adoption route looks for.
//
// Thread-safety: the adapter holds only the poller, which it never owns and which outlives it;
// every operation takes the poller's own locks, so one adapter serves any number of request
// threads at once.
#pragma once

#include <memory>

#include "base/error.h"
#include "controlapi/manual.h"
#include "poller/poller.h"

namespace zelvor::app {

// The poller's failure with the refusal records the routes tell apart added above it: a
// ManualGateBlockedError gains a controlapi::manualGateBlocked, a ManualBreachBlockedError a
// controlapi::manualBreachBlocked, a ManualOutcomeUnknownError a controlapi::manualOutcomeUnknown.
// Its text stays the poller's; anything else is returned as it is.
base::Error ManualRouteFailure(const base::Error& err);

// The manual controller of the control API over the poller p, which must outlive it.
std::shared_ptr<controlapi::manualController> NewPollerManualControl(poller::Poller* p);

}  // namespace zelvor::app
