/*
 * Runs a fixed chain of early returns over one Input: the first failing check builds the Result,
 * and falling through them all allows the entry. Later checks do not run after a refusal, so their
 * order settles which reason is reported. Of the refusals, only the breach is not overridable.
 */
#include "guard/guard.h"

#include "base/format.h"

namespace zelvor::guard {

Result Evaluate(const Input& in) {
  if (in.WouldBreachLimits) {
    std::string reason = "would breach your prop-firm risk limits";
    if (!in.BreachReason.empty()) reason += ": " + in.BreachReason;
    return {.Allow = false, .Reason = std::move(reason), .Overridable = false};
  }
  if (in.MaxOpen > 0 && in.OpenCount >= in.MaxOpen) {
    return {.Allow = false, .Reason = "max positions reached", .Overridable = true};
  }
  if (in.SymbolHeld) return {.Allow = false, .Reason = "duplicate exposure", .Overridable = true};
  if (!in.StopPresent) {
    return {.Allow = false, .Reason = "no stop loss in signal", .Overridable = true};
  }
  // The match is exact, so "Aligned" is refused, while an empty assessment passes.
  if (!in.Assessment.empty() && in.Assessment != "aligned") {
    return {.Allow = false, .Reason = "helmward not aligned", .Overridable = true};
  }
  // A confidence that is not a number is below every floor.
  if (in.MinConf > 0 && !(in.Confidence >= in.MinConf)) {
    return {
        .Allow = false,
        .Reason = base::Sprintf("below confidence floor (%.2f < %.2f)", in.Confidence, in.MinConf),
        .Overridable = true};
  }
  // An age equal to MaxAge still passes.
  if (in.MaxAge > base::Duration() && in.SignalAge > in.MaxAge) {
    return {.Allow = false, .Reason = "signal stale", .Overridable = true};
  }
  return {.Allow = true, .Reason = "", .Overridable = false};
}

}  // namespace zelvor::guard
