#include "broker/liquidity/book.h"

#include <cmath>

#include "base/format.h"

namespace zelvor::broker::liquidity {

base::Result<double> MidPrice(const std::string& symbol, const BookSnapshot& snap) {
  if (snap.Bids.empty() || snap.Asks.empty()) {
    return base::Unexpected(base::Errorf("no order book for %s", symbol));
  }
  double bid = 0;
  for (const Level& l : snap.Bids) {
    if (l.Price > bid) bid = l.Price;
  }
  // The first ask counts whatever it is; a later ask replaces it only with a better positive
  // price, so a broken first level is caught below rather than skipped over.
  double ask = snap.Asks.front().Price;
  for (std::size_t i = 1; i < snap.Asks.size(); ++i) {
    double p = snap.Asks[i].Price;
    if (p > 0 && p < ask) ask = p;
  }
  // Written so that NaN fails too: a NaN mid would pass every later "price <= 0" check.
  if (!(bid > 0) || !(ask > 0) || !std::isfinite(bid) || !std::isfinite(ask)) {
    return base::Unexpected(
        base::Errorf("no usable order book for %s: best bid %g, best ask %g", symbol, bid, ask));
  }
  if (bid > ask) {
    return base::Unexpected(base::Errorf(
        "crossed order book for %s: best bid %g is above best ask %g", symbol, bid, ask));
  }
  return (bid + ask) * 0.5;
}

}  // namespace zelvor::broker::liquidity
