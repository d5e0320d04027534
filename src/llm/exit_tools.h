// The forced tools of the AI exit reviews: record_exit_evaluation for an open position and
// record_options_exit_evaluation for a bought option. Both schemas are strict objects (every
// property required, no other property allowed), the shape the providers' strict tool use
// accepts.
//
// Thread-safety: immutable values.
#pragma once

#include "llm/provider.h"

namespace zelvor::llm {

const Tool& ProactiveExitTool();
const Tool& OptionsExitTool();

}  // namespace zelvor::llm
