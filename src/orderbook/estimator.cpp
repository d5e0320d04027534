/*
 * Chooses by venue name the connector that reads a public order book and returns it as the shared
 * Estimator type, so callers need not know the concrete class. The two public constructors
 * normalise the name and settle the address, then pass both to newPublicBookEstimatorAt. A null
 * pointer is the answer to an unknown venue, an empty address or a connector that could not be
 * made.
 */
#include "orderbook/estimator.h"

#include "base/strings.h"
#include "broker/binance/binance.h"
#include "broker/binance/spot.h"
#include "broker/bybit/bybit.h"
#include "broker/kraken/kraken.h"
#include "broker/kraken/spot.h"
#include "broker/kucoin/kucoin.h"
#include "broker/mexc/mexc.h"
#include "broker/mexc/spot.h"
#include "broker/okx/spot.h"
#include "broker/okx/swap.h"
#include "broker/okx/xperp.h"
#include "broker/phemex/phemex.h"
#include "orderbook/facades.h"

namespace zelvor::orderbook {

namespace {

// The venue comparisons below are exact, so " OKX " has to become "okx" first. Applying this twice
// changes nothing, which lets the public functions pass normalised names to each other.
std::string normalizeVenue(std::string_view venue) { return base::ToLower(base::TrimSpace(venue)); }

}  // namespace

// The testnet flag changes the address only for phemex and binance. okx_spot, okx_xperp and
// mexc_spot have no default here, so they can be opened only through NewPublicBookEstimatorAt with
// an address.
std::string DefaultPublicURL(std::string_view venue, bool testnet) {
  const std::string name = normalizeVenue(venue);
  if (name == "okx") return std::string(broker::okx::kOKXPublicURL);
  if (name == "mexc") return std::string(broker::mexc::kMEXCDefaultBaseURL);
  if (name == "bybit") return std::string(broker::bybit::kBybitGlobalURL);
  if (name == "kraken") return std::string(broker::kraken::kKrakenFuturesURL);
  if (name == "kucoin") return broker::kucoin::kKuCoinFuturesURL;
  if (name == "phemex")
    return testnet ? broker::phemex::kPhemexTestnetURL : broker::phemex::kPhemexURL;
  if (name == "binance") {
    return std::string(testnet ? broker::binance::kBinanceFuturesTestnetURL
                               : broker::binance::kBinanceFuturesLiveURL);
  }
  if (name == "kraken_spot") return std::string(broker::kraken::kKrakenSpotURL);
  if (name == "binance_spot") return std::string(broker::binance::kBinanceSpotLiveURL);
  return "";
}

// Expects the venue already trimmed and in lower case, since it is compared as it stands.
std::shared_ptr<broker::liquidity::Estimator> newPublicBookEstimatorAt(const std::string& venue,
                                                                       const std::string& baseURL,
                                                                       bool testnet) {
  if (baseURL.empty()) return nullptr;
  if (venue == "okx") return broker::okx::NewOKXPublicConnector(baseURL);
  if (venue == "okx_spot") return broker::okx::NewOKXSpotPublicConnector(baseURL);
  if (venue == "okx_xperp") return broker::okx::NewOKXXPerpPublicConnector(baseURL);
  if (venue == "mexc_spot") return broker::mexc::NewMEXCSpotConnector("", "", baseURL);
  if (venue == "mexc") {
    auto inner = broker::mexc::NewMEXCPublicConnector(baseURL);
    // The connector's own error is dropped; the null pointer is what makes
    // NewPublicBookEstimatorAt try the default address.
    if (!inner) return nullptr;
    // The unqualified name is the wrapper class; the broker's class of the same name is moved into
    // a shared pointer and handed to it.
    return std::make_shared<MEXCConnector>(
        std::shared_ptr<broker::mexc::MEXCConnector>(std::move(*inner)));
  }
  if (venue == "kucoin") {
    auto inner = broker::kucoin::NewKuCoinPublicConnector(baseURL);
    if (!inner) return nullptr;
    return std::make_shared<KuCoinConnector>(std::move(*inner));
  }
  if (venue == "bybit") return NewBybitConnector("", "", baseURL);
  if (venue == "kraken") return NewKrakenConnector("", "", "", baseURL, testnet);
  if (venue == "kraken_spot") return NewKrakenSpotConnector("", "", baseURL, false, 0);
  if (venue == "phemex") return NewPhemexConnector("", "", baseURL, testnet);
  if (venue == "binance") return NewBinanceConnector("", "", baseURL, testnet);
  if (venue == "binance_spot") return NewBinanceSpotConnector("", "", baseURL, false, 0);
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
    // Only a failed construction leads to the fallback; once an estimator exists it is returned,
    // and later trouble with the address is not handled here. An address of blanks trims to empty
    // and goes straight to the default, which may itself give null.
    if (auto est = newPublicBookEstimatorAt(name, url, testnet)) return est;
  }
  // A custom address that gives no reader (or that the connector refuses) falls back to the
  // venue's default endpoint.
  return NewPublicBookEstimator(name, testnet);
}

}  // namespace zelvor::orderbook
