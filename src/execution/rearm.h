// Internal to the execution module: the bound of protection work that must finish although the
// caller's context ended (the stop of an entry that has just filled, or of a holding whose
// close did not go through).
#pragma once

#include "base/time.h"

namespace zelvor::execution {

// The longest a re-arm may take once the caller's context has ended (a venue call's own
// time-out, and the stop-move engine's listings that look for a placement without a verdict).
inline constexpr base::Duration kRearmTimeout = base::Second * 15;

}  // namespace zelvor::execution
