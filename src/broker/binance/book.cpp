// The public order book of a symbol, the liquidity gate's view of the venue's depth. Futures and
// spot answer depth alike; only the path and the venue's name differ.

#include <string>
#include <vector>

#include "base/format.h"
#include "base/json.h"
#include "base/strings.h"
#include "broker/binance/binance.h"
#include "broker/binance/internal.h"
#include "broker/binance/spot.h"
#include "net/url.h"
#include "timeutil/timeutil.h"

namespace zelvor::broker::binance {

namespace {

namespace json = base::json;

// The depth answer: each side a list of [price, quantity] texts, best first.
struct binanceDepth {
  std::vector<std::vector<std::string>> Bids;
  std::vector<std::vector<std::string>> Asks;
  static constexpr auto kJsonFields = std::make_tuple(json::Field("bids", &binanceDepth::Bids),
                                                      json::Field("asks", &binanceDepth::Asks));
};

}  // namespace

base::Result<liquidity::FetchedBook> fetchBinanceBook(const binanceRequester& rest,
                                                      const base::Context& ctx,
                                                      std::string_view path, std::string_view venue,
                                                      const std::string& symbol) {
  // The book is asked for the symbol as given: a "USD" contract is not silently read as "USDT".
  const std::string sym = base::ToUpper(base::TrimSpace(symbol));
  if (sym.empty()) return base::Unexpected(base::Errorf("%s: symbol required", venue));
  auto a = rest.doRequest(ctx, "GET", std::string(path),
                          "symbol=" + net::QueryEscape(sym) + "&limit=100", std::nullopt);
  if (!a) return base::Unexpected(base::Errorf("%s depth fetch: %w", venue, a.error()));
  if (a->status != 200) {
    return base::Unexpected(base::Errorf("%s depth http %d: %s", venue, a->status, a->body));
  }
  auto depth = json::Unmarshal<binanceDepth>(a->body);
  if (!depth) return base::Unexpected(base::Errorf("%s depth parse: %w", venue, depth.error()));
  liquidity::FetchedBook out;
  out.Snapshot.Bids = liquidity::ParseStringLevels(depth->Bids);
  out.Snapshot.Asks = liquidity::ParseStringLevels(depth->Asks);
  out.Snapshot.FetchedAt = timeutil::Now();
  return out;
}

base::Result<liquidity::FetchedBook> BinanceConnector::FetchBook(const base::Context& ctx,
                                                                 const std::string& symbol) {
  return fetchBinanceBook(rest_, ctx, "/fapi/v1/depth", "binance", symbol);
}

base::Result<liquidity::FetchedBook> BinanceSpotConnector::FetchBook(const base::Context& ctx,
                                                                     const std::string& symbol) {
  return fetchBinanceBook(rest_, ctx, "/api/v3/depth", "binance_spot", symbol);
}

}  // namespace zelvor::broker::binance
