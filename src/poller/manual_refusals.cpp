/*
 * Sorts a failed manual order by who refused it, by looking for known error kinds in its chain.
 * What matches no local check counts as the venue's refusal, so a new kind of local check needs
 * its own test here or appRefused around its error. A null error is nobody's refusal.
 */
#include "poller/manual_refusals.h"

#include <chrono>

#include "base/format.h"
#include "broker/liquidity/gate.h"
#include "broker/opposing.h"
#include "broker/risk.h"
#include "execution/lifecycle.h"

namespace zelvor::poller {

base::Error appRefused(base::Error err) {
  return base::NewTypedError(ManualAppRefusedError{err}, {err});
}

std::string ManualGateBlockedError::Text() const {
  if (Aligned) {
    return base::Sprintf("entry blocked: confidence %.2f below required %.2f", Confidence,
                         MinConfidence);
  }
  return base::Sprintf("entry blocked: assessment not aligned (%s)", Reason);
}

bool manualRefusalIsTheVenues(const base::Error& failure) {
  if (!failure) return false;
  if (broker::liquidity::AsBlocked(failure)) return false;
  if (broker::AsOpposingSideRefusal(failure)) return false;
  if (broker::AsLocalSizeRefusal(failure)) return false;
  if (execution::AsStopRequired(failure)) return false;
  if (base::Is(failure, broker::ErrRiskGateBlocked)) return false;
  return true;
}

bool RefusalIsTheVenues(const base::Error& failure) {
  if (base::As<ManualAppRefusedError>(failure) != nullptr) return false;
  return manualRefusalIsTheVenues(failure);
}

std::pair<base::Context, base::CancelFunc> gateContext(const base::Context& ctx) {
  std::optional<base::SteadyTime> deadline = ctx.Deadline();
  const auto margin = std::chrono::nanoseconds(kGateDeadlineMargin.Nanoseconds());
  // With 30 seconds left the gate gets 18; with 12 or fewer, the caller's context comes back with
  // a cancel that does nothing.
  if (deadline && *deadline - std::chrono::steady_clock::now() > margin) {
    return base::WithDeadline(ctx, *deadline - margin);
  }
  return {ctx, [] {}};
}

}  // namespace zelvor::poller
