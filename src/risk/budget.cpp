#include "risk/budget.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/rat.h"

namespace zelvor::risk {

std::pair<double, bool> Budget::Available() const {
  if (!Usable) return {0, false};
  double least = std::numeric_limits<double>::infinity();
  if (DailyLossEnabled) least = std::min(least, DailyLossRemaining);
  if (DrawdownEnabled) least = std::min(least, DrawdownRemaining);
  if (std::isinf(least) && least > 0) return {0, false};
  return {std::max(0.0, least), true};
}

namespace {

// Rounds q down to a whole multiple of step in exact decimals, so that 10 on a step of 0.3
// gives 9.9 rather than a binary neighbour of it. Falls back to doubles for values that have
// no decimal text (never the case for finite inputs).
double floorToStep(double q, double step) {
  auto rq = base::Rat::FromDouble(q);
  auto rs = base::Rat::FromDouble(step);
  if (rq && rs) {
    if (auto f = rq->FloorToStep(*rs)) return f->ToDouble();
  }
  return std::floor(q / step) * step;
}

}  // namespace

std::pair<Assessment, base::Error> Evaluate(const Plan& plan, const Budget& budget) {
  const auto [available, ok] = budget.Available();
  if (!ok) return {Assessment{}, ErrNoBudget};
  Assessment a;
  a.Budget = available;
  if (plan.Entry <= 0) return {a, ErrNoPrice};
  if (plan.Stop <= 0) return {a, ErrNoStop};
  const bool protects = (plan.Side == "long" && plan.Entry > plan.Stop) ||
                        (plan.Side == "short" && plan.Entry < plan.Stop);
  if (!protects) return {a, ErrStopNotProtective};

  a.StopDistance = std::abs(plan.Entry - plan.Stop);
  const double multiplier = plan.Multiplier > 0 ? plan.Multiplier : 1;
  const double per_unit = multiplier * a.StopDistance;

  double suggested = 0.5 * available / per_unit;
  if (!(suggested > 0)) {
    suggested = 0;
  } else if (plan.QuantityIncrement > 0) {
    suggested = floorToStep(suggested, plan.QuantityIncrement);
  }
  a.SuggestedQuantity = suggested;

  const double quantity = plan.Quantity > 0 ? plan.Quantity : suggested;
  a.RiskAtStop = per_unit * quantity;
  a.WouldBreach = available < a.RiskAtStop;
  return {a, a.WouldBreach ? ErrWouldBreach : base::Error()};
}

}  // namespace zelvor::risk
