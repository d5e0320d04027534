// Prices of the kernel executor: MarkPrice, Quote and the order-book ticker.
#include <utility>

#include "base/format.h"
#include "broker/liquidity/gate.h"
#include "broker/opposing.h"
#include "exec/kernel.h"

namespace zelvor::exec {

base::Result<double> EstimatorTicker::GetTicker(const base::Context& ctx,
                                                const std::string& symbol) {
  if (!Est) return base::Unexpected(base::NewError("ticker: no order-book estimator wired"));
  auto book = Books ? Books->Book(ctx, *Est, symbol) : Est->FetchBook(ctx, symbol);
  if (!book) return base::Unexpected(book.error());
  return broker::liquidity::MidPrice(symbol, book->Snapshot);
}

// The venue connector's own ticker when it has one, else the executor's fallback, else none.
std::shared_ptr<TickerProvider> KernelExecutor::tickerProvider(
    const broker::ConnectorPtr& conn) const {
  if (auto own = std::dynamic_pointer_cast<TickerProvider>(broker::Unwrapped(conn))) return own;
  return Ticker;
}

base::Result<double> KernelExecutor::MarkPrice(const base::Context& ctx,
                                               const std::string& symbol) {
  auto call = connectorFor(ctx);
  if (!call) return base::Unexpected(call.error());
  // The read the entry's risk gate and opposing-side rule are served, when this is the price
  // check of an entry.
  auto pos = broker::HeldPositionOf(*call->Connector, ctx, symbol);
  if (!pos) {
    return base::Unexpected(
        base::Errorf("mark price for %s: position read failed: %w", symbol, pos.error()));
  }
  // A held position's mark is the venue's own word, even 0.
  if (*pos) return (*pos)->MarkPrice;

  auto source = tickerProvider(call->Connector);
  if (!source) {
    return base::Unexpected(base::Errorf(
        "no price available for %s: no open position and no ticker fallback wired for %s", symbol,
        VenueID));
  }
  auto price = source->GetTicker(ctx, symbol);
  if (!price) {
    return base::Unexpected(
        base::Errorf("no price available for %s: no open position and ticker fallback failed: %w",
                     symbol, price.error()));
  }
  if (!(*price > 0)) {  // NaN included
    return base::Unexpected(
        base::Errorf("no price available for %s: ticker fallback returned non-positive price %g",
                     symbol, *price));
  }
  return *price;
}

base::Result<double> KernelExecutor::Quote(const base::Context& ctx, const std::string& symbol) {
  auto call = connectorFor(ctx);
  std::shared_ptr<TickerProvider> source = call ? tickerProvider(call->Connector) : Ticker;
  if (!source) {
    return base::Unexpected(
        base::Errorf("no independent price feed for %s on %s", symbol, VenueID));
  }
  auto price = source->GetTicker(ctx, symbol);
  if (!price) {
    return base::Unexpected(
        base::Errorf("no independent price feed for %s on %s: %w", symbol, VenueID, price.error()));
  }
  if (!(*price > 0)) {
    return base::Unexpected(base::Errorf(
        "no independent price feed for %s on %s: non-positive price %g", symbol, VenueID, *price));
  }
  return *price;
}

}  // namespace zelvor::exec
