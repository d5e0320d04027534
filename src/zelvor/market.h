// Market data of the cloud service: the server-side price of a symbol, and the Ticker that
// serves that price as the price source of executors and paper marks.
//
// Only the price endpoint is here; the service's other market-data answers (candles, market
// conditions, signal summaries) arrive with the parts of the program that read them.
//
// Thread-safety: MarketPrice is a plain value; a Ticker only reads its client, which may be
// called from any number of threads.
#pragma once

#include <memory>
#include <string>
#include <tuple>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/time.h"

namespace zelvor::zelvor {

class Client;

namespace json = base::json;

// The service's price of one symbol.
struct MarketPrice {
  std::string Symbol;
  double Price = 0;
  std::string Source;  // where the service took the price
  base::Time AsOf;
};

constexpr auto JsonFields(json::Tag<MarketPrice>) {
  using T = MarketPrice;
  return std::make_tuple(json::Field("symbol", &T::Symbol), json::Field("price", &T::Price),
                         json::Field("source", &T::Source), json::Field("as_of", &T::AsOf));
}

// The cloud service's price of a symbol, as a price source.
class Ticker {
 public:
  explicit Ticker(std::shared_ptr<Client> client) : client_(std::move(client)) {}

  // The price of Client::MarketPrice (never 0 or below); "ticker: no server client wired"
  // without a client.
  base::Result<double> GetTicker(const base::Context& ctx, const std::string& symbol) const;

 private:
  std::shared_ptr<Client> client_;
};

}  // namespace zelvor::zelvor
