#include "orderbook/facades.h"

#include <utility>

namespace zelvor::orderbook {

namespace liquidity = broker::liquidity;

base::Result<liquidity::FetchedBook> BinanceConnector::FetchBook(const base::Context& ctx,
                                                                 const std::string& symbol) {
  // A facade left without a connector has no book; the gate lets orders pass on this error.
  if (!inner_) return base::Unexpected(liquidity::ErrNoOrderBook);
  return inner_->FetchBook(ctx, symbol);
}

base::Result<liquidity::FetchedBook> BybitConnector::FetchBook(const base::Context& ctx,
                                                               const std::string& symbol) {
  if (!inner_) return base::Unexpected(liquidity::ErrNoOrderBook);
  return inner_->FetchBook(ctx, symbol);
}

std::shared_ptr<BinanceConnector> NewBinanceConnector(std::string apiKey, std::string apiSecret,
                                                      std::string baseURL, bool isTestnet) {
  return std::make_shared<BinanceConnector>(
      broker::binance::NewBinanceConnector(std::move(apiKey), std::move(apiSecret),
                                           std::move(baseURL), isTestnet),
      isTestnet);
}

std::shared_ptr<BybitConnector> NewBybitConnector(std::string apiKey, std::string apiSecret,
                                                  std::string baseURL) {
  return std::make_shared<BybitConnector>(broker::bybit::NewBybitConnector(
      std::move(apiKey), std::move(apiSecret), std::move(baseURL)));
}

}  // namespace zelvor::orderbook
