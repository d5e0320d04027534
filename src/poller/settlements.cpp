// The settlements a pass runs before it reads signals, and the prop-firm budget read that
// follows each configuration refresh.
//
// Each of them works through the executor of a twin's connection: settling a filled stop asks
// it whether the stop order filled, settling an expired option asks it for the delivery price
// and whether the option is still held, and the budget is weighed against the venue's equity.
// They keep their place and order in the pass here; while the poller has no way to build a
// twin's executor they find nothing they could settle and leave every twin as it is, so
// nothing is closed or booked on a guess.

#include "poller/poller.h"

#include "risk/prop_firm.h"

namespace zelvor::poller {

void Poller::SettleExpiredOptions(const base::Context& /*ctx*/) {}

void Poller::SettleFilledStops(const base::Context& /*ctx*/) {}

void Poller::PrimeRiskBudget(const base::Context& ctx) {
  if (RiskSource && RiskCheck) RiskCheck->PrimeRiskBudget(ctx);
}

}  // namespace zelvor::poller
