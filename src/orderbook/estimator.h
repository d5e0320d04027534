// The credential-free readers of the venues' public order books, which give the liquidity gate
// and the price ticker a book without the user's keys.
//
// Start-up asks for the estimator of the configured venue; a venue without one leaves the
// estimator empty, which is no failure (the gate then judges the book the cloud service
// attached to a signal, and the ticker falls back to the service's price). Nine venues have a
// default public endpoint: "binance", "binance_spot", "bybit", "kraken", "kraken_spot",
// "kucoin", "mexc", "okx" and "phemex". "okx_spot", "okx_xperp" and "mexc_spot" have a reader
// only at an address the caller names. Each reader is a venue connector built without keys,
// bare (the OKX ones and MEXC spot) or behind a facade (facades.h). Venue names are trimmed
// and lower-cased before they are matched exactly. Every call builds a new reader; nothing is
// cached here.
//
// Thread-safety: the functions keep no state; an estimator they give may be used from any
// thread.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "broker/liquidity/book.h"

namespace zelvor::orderbook {

// The public order-book estimator of a venue at its default endpoint (the test network's when
// testnet is set and the venue has one); null when the venue has none.
std::shared_ptr<broker::liquidity::Estimator> NewPublicBookEstimator(std::string_view venue,
                                                                     bool testnet);

// As NewPublicBookEstimator, but at baseURL (trimmed) when it is not empty and a reader can be
// built there; otherwise the reader at the venue's default endpoint.
std::shared_ptr<broker::liquidity::Estimator> NewPublicBookEstimatorAt(std::string_view venue,
                                                                       std::string_view baseURL,
                                                                       bool testnet);

// The default public endpoint of a venue name (normalised here), or "" when it has none. The
// test-network flag changes only Binance futures' and Phemex's endpoints.
std::string DefaultPublicURL(std::string_view venue, bool testnet);

// The reader of an already normalised venue name at baseURL; null for an empty URL or a name
// without a reader, and for a KuCoin or MEXC address their connector refuses. The flag reaches
// the IsTestnet of the Binance futures, Kraken Futures and Phemex readers only.
std::shared_ptr<broker::liquidity::Estimator> newPublicBookEstimatorAt(const std::string& venue,
                                                                       const std::string& baseURL,
                                                                       bool testnet);

}  // namespace zelvor::orderbook
