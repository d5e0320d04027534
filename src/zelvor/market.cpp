// Endpoints of the cloud service's market data.

#include "zelvor/market.h"

#include "base/strings.h"
#include "net/url.h"
#include "zelvor/client.h"

namespace zelvor::zelvor {

base::Result<zelvor::MarketPrice> Client::MarketPrice(const base::Context& ctx,
                                                      std::string_view symbol) {
  if (base::TrimSpace(symbol).empty()) {
    return base::Unexpected(base::NewError("market price: symbol required"));
  }
  zelvor::MarketPrice price;
  const std::string path = "/api/v1/helmward/market/price?symbol=" + net::QueryEscape(symbol);
  if (auto r = doJSON(ctx, "GET", path, true, &price); !r) return base::Unexpected(r.error());
  // A price of 0 (or a missing one) would fill or value a position at nothing.
  if (!(price.Price > 0)) {
    return base::Unexpected(
        base::Errorf("market price: server returned no usable price for %s", symbol));
  }
  return price;
}

base::Result<double> Ticker::GetTicker(const base::Context& ctx, const std::string& symbol) const {
  if (!client_) return base::Unexpected(base::NewError("ticker: no server client wired"));
  auto price = client_->MarketPrice(ctx, symbol);
  if (!price) return base::Unexpected(price.error());
  return price->Price;
}

}  // namespace zelvor::zelvor
