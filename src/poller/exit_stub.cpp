// Stand-in for the exit road until it is built: a closing signal closes nothing and stays new,
// so the exit road acts on it once it exists (or a newer signal of the agent supersedes it).

#include "poller/poller.h"

namespace zelvor::poller {

Processed Poller::processExit(const base::Context& /*ctx*/, const std::string& slug,
                              const zelvor::Signal& signal, Outcome outcome) {
  outcome.Skipped = "exit road not available";
  logf(
      "agent %s signal %d (%s %s): closing signal not acted on -- this build cannot close "
      "positions from signals yet; the signal stays queued",
      slug, signal.ID, signal.Action, signal.Symbol);
  return {std::move(outcome), false};
}

}  // namespace zelvor::poller
