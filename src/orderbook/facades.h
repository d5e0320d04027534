// Credential-free book readers of the Binance futures and Bybit linear venues: thin facades
// over the venue connectors that expose only what a public order-book reader needs, the book
// itself (Estimator), the venue id, the network flag and the wrapped connector.
//
// A facade builds its connector with the keys it is given (empty for public reads) and adds no
// state of its own; only the connector's public order-book request is ever used through it.
//
// Thread-safety: as safe as the wrapped connector, which serves concurrent book requests.
#pragma once

#include <memory>
#include <string>

#include "broker/binance/binance.h"
#include "broker/bybit/bybit.h"
#include "broker/connector.h"
#include "broker/liquidity/book.h"
#include "broker/liquidity/gate.h"

namespace zelvor::orderbook {

// The book reader of the venue id "binance" (USDT-margined futures).
class BinanceConnector final : public broker::liquidity::Estimator {
 public:
  BinanceConnector(std::shared_ptr<broker::binance::BinanceConnector> inner, bool isTestnet)
      : inner_(std::move(inner)), isTestnet_(isTestnet) {}

  base::Result<broker::liquidity::FetchedBook> FetchBook(const base::Context& ctx,
                                                         const std::string& symbol) override;
  std::string LiquidityBroker() const override { return "binance"; }
  std::string ExchangeName() const { return "binance"; }
  bool IsTestnet() const { return isTestnet_; }
  // The wrapped connector; null when the facade holds none.
  broker::ConnectorPtr Unwrap() const { return inner_; }

 private:
  std::shared_ptr<broker::binance::BinanceConnector> inner_;
  bool isTestnet_ = false;
};

// The book reader of the venue id "bybit" (linear contracts); the venue has no test network
// that a book reader would use, so it is never on one.
class BybitConnector final : public broker::liquidity::Estimator {
 public:
  explicit BybitConnector(std::shared_ptr<broker::bybit::BybitConnector> inner)
      : inner_(std::move(inner)) {}

  base::Result<broker::liquidity::FetchedBook> FetchBook(const base::Context& ctx,
                                                         const std::string& symbol) override;
  std::string LiquidityBroker() const override { return "bybit"; }
  std::string ExchangeName() const { return "bybit"; }
  bool IsTestnet() const { return false; }
  // The wrapped connector; null when the facade holds none.
  broker::ConnectorPtr Unwrap() const { return inner_; }

 private:
  std::shared_ptr<broker::bybit::BybitConnector> inner_;
};

// The Binance futures facade over a connector built with these keys, base URL and network flag.
std::shared_ptr<BinanceConnector> NewBinanceConnector(std::string apiKey, std::string apiSecret,
                                                      std::string baseURL, bool isTestnet);
// The Bybit linear facade over a connector built with these keys and base URL (blank: the
// venue's global endpoint).
std::shared_ptr<BybitConnector> NewBybitConnector(std::string apiKey, std::string apiSecret,
                                                  std::string baseURL);

}  // namespace zelvor::orderbook
