#pragma once

// What goes with a twin's stop that the venue no longer lists and can no longer read: its
// take-profit, sized to the twin. The stop may have sold the twin's contracts; a take-profit left
// resting would then sell what the rest of the venue's position holds (the user's own contracts,
// another connection's share).

#include "base/context.h"
#include "base/error.h"
#include "exec/executor.h"
#include "store/twin.h"
#include "store/twin_store.h"

namespace zelvor::poller {

// Cancels the take-profit twin names (TPClientOrderID) at executor's venue and confirms it gone.
// Nil when it is gone (or the twin names none); otherwise why it may still rest (the twin keeps
// naming it, and the caller asks again on a later pass).
base::Error CancelTakeProfitOfGoneStop(const base::Context& ctx, exec::Executor& executor,
                                       const store::TwinStore* twins, const store::Twin& twin);

}  // namespace zelvor::poller
