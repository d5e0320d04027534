// The public order book of a futures symbol, the liquidity gate's view of the venue's depth.

#include <string>
#include <vector>

#include "base/format.h"
#include "base/json.h"
#include "base/strings.h"
#include "broker/binance/binance.h"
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

base::Result<liquidity::FetchedBook> BinanceConnector::FetchBook(const base::Context& ctx,
                                                                 const std::string& symbol) {
  // The book is asked for the symbol as given: a "USD" contract is not silently read as "USDT".
  const std::string sym = base::ToUpper(base::TrimSpace(symbol));
  if (sym.empty()) return base::Unexpected(base::NewError("binance: symbol required"));
  auto a = doRequest(ctx, "GET", "/fapi/v1/depth", "symbol=" + net::QueryEscape(sym) + "&limit=100",
                     std::nullopt);
  if (!a) return base::Unexpected(base::Errorf("binance depth fetch: %w", a.error()));
  if (a->status != 200) {
    return base::Unexpected(base::Errorf("binance depth http %d: %s", a->status, a->body));
  }
  auto depth = json::Unmarshal<binanceDepth>(a->body);
  if (!depth) return base::Unexpected(base::Errorf("binance depth parse: %w", depth.error()));
  liquidity::FetchedBook out;
  out.Snapshot.Bids = liquidity::ParseStringLevels(depth->Bids);
  out.Snapshot.Asks = liquidity::ParseStringLevels(depth->Asks);
  out.Snapshot.FetchedAt = timeutil::Now();
  return out;
}

}  // namespace zelvor::broker::binance
