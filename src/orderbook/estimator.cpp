#include "orderbook/estimator.h"

#include "base/strings.h"
#include "broker/binance/binance.h"
#include "broker/bybit/bybit.h"
#include "broker/kraken/kraken.h"
#include "orderbook/facades.h"

namespace zelvor::orderbook {

namespace {

std::string normalizeVenue(std::string_view venue) { return base::ToLower(base::TrimSpace(venue)); }

}  // namespace

std::string DefaultPublicURL(std::string_view venue, bool testnet) {
  const std::string name = normalizeVenue(venue);
  if (name == "binance") {
    return std::string(testnet ? broker::binance::kBinanceFuturesTestnetURL
                               : broker::binance::kBinanceFuturesLiveURL);
  }
  if (name == "bybit") return std::string(broker::bybit::kBybitGlobalURL);
  if (name == "kraken") return std::string(broker::kraken::kKrakenFuturesURL);
  return "";
}

std::shared_ptr<broker::liquidity::Estimator> newPublicBookEstimatorAt(const std::string& venue,
                                                                       const std::string& baseURL,
                                                                       bool testnet) {
  if (baseURL.empty()) return nullptr;
  if (venue == "binance") return NewBinanceConnector("", "", baseURL, testnet);
  if (venue == "bybit") return NewBybitConnector("", "", baseURL);
  if (venue == "kraken") return broker::kraken::NewKrakenConnector("", "", "", baseURL, testnet);
  return nullptr;
}

std::shared_ptr<broker::liquidity::Estimator> NewPublicBookEstimator(std::string_view venue,
                                                                     bool testnet) {
  const std::string name = normalizeVenue(venue);
  return newPublicBookEstimatorAt(name, DefaultPublicURL(name, testnet), testnet);
}

std::shared_ptr<broker::liquidity::Estimator> NewPublicBookEstimatorAt(std::string_view venue,
                                                                       std::string_view baseURL,
                                                                       bool testnet) {
  const std::string name = normalizeVenue(venue);
  const std::string url(base::TrimSpace(baseURL));
  if (!url.empty()) {
    if (auto est = newPublicBookEstimatorAt(name, url, testnet)) return est;
  }
  // A custom address that gives no reader falls back to the venue's default endpoint.
  return NewPublicBookEstimator(name, testnet);
}

}  // namespace zelvor::orderbook
