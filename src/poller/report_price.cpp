// The price a close reports to the cloud service. The cloud's records are in USD, while a
// listed option's twin keeps its premium in coin per contract: such a price is converted with
// the live forward of the option's expiry, else with the forward at entry, and when neither is
// known it is not reported at all -- a coin figure in a USD record would read as a ~-100% exit.

#include <utility>

#include "exec/executor.h"
#include "poller/poller.h"

namespace zelvor::poller {

std::pair<double, bool> Poller::reportPrice(const base::Context& ctx,
                                            const std::shared_ptr<exec::Executor>& executor,
                                            const store::Twin& twin, double price) {
  if (!twin.IsCoinPriced() || !(price > 0)) return {price, true};
  if (auto* market = dynamic_cast<exec::OptionsMarket*>(executor.get()); market != nullptr) {
    base::Result<exec::OptionsQuote> quote = market->OptionsQuote(ctx, twin.Symbol);
    if (quote && quote->Forward > 0) return {quote->Forward * price, true};
  }
  if (twin.EntryForward > 0) {
    logf(
        "%s: the forward at exit could not be read; converting the close at the entry forward %.2f",
        twin.Symbol, twin.EntryForward);
    return {twin.EntryForward * price, true};
  }
  logf(
      "%s: no forward is known, so this close is reported WITHOUT an exit price (the coin figure "
      "%.8f would read as a ~-100%% exit in a USD record)",
      twin.Symbol, price);
  return {0, false};
}

std::pair<double, bool> Poller::reportPrice(const base::Context& ctx,
                                            const std::shared_ptr<exec::Executor>& executor,
                                            const store::Twin& twin, const exec::CloseFill& fill) {
  if (fill.PriceUnknown) return {0, false};
  return reportPrice(ctx, executor, twin, fill.Price);
}

}  // namespace zelvor::poller
