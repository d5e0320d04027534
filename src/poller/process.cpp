// The processing of one new signal when no other handler is installed.

#include <utility>

#include "base/strings.h"
#include "poller/poller.h"

namespace zelvor::poller {

std::string sideFromAction(std::string_view action) {
  const std::string a = base::ToLower(base::TrimSpace(action));
  if (a == "buy" || a == "long") return "long";
  if (a == "sell" || a == "short") return "short";
  return "";
}

Processed Poller::process(const base::Context& /*ctx*/, const std::string& slug,
                          zelvor::Signal signal) {
  Processed result;
  result.outcome.AgentSlug = slug;
  result.outcome.SignalID = signal.ID;
  result.outcome.Symbol = signal.Symbol;
  result.outcome.Action = signal.Action;
  result.done = true;

  // A signal that asks for nothing this app does ("hold", an unknown word) is settled as
  // unsupported, as the entry road settles it.
  if (sideFromAction(signal.Action).empty() && signal.Action != "exit" &&
      signal.Action != "close") {
    result.outcome.Skipped = "unsupported action: " + signal.Action;
    logf("agent %s signal %d: %s", slug, signal.ID, result.outcome.Skipped);
    return result;
  }

  // Without an order road installed nothing can be traded. The signal is settled rather than
  // kept: retrying it every pass could never succeed, and a later start must not act on it
  // long after it was issued.
  result.outcome.Skipped = "not executed: no order road is installed";
  logf(
      "agent %s signal %d (%s %s): not executed -- this poller has no order road installed, so "
      "the signal was marked handled and nothing was traded.",
      slug, signal.ID, signal.Action, signal.Symbol);
  return result;
}

}  // namespace zelvor::poller
