// The public order book of a linear contract, the liquidity gate's view of the venue's depth.

#include <string>
#include <vector>

#include "base/format.h"
#include "base/json.h"
#include "broker/bybit/bybit.h"
#include "net/url.h"
#include "timeutil/timeutil.h"

namespace zelvor::broker::bybit {

namespace {

namespace json = base::json;

// The "result" of the order-book read: "b" bids and "a" asks, each [price, size] texts.
struct bybitOrderBook {
  std::string Symbol;
  std::vector<std::vector<std::string>> Bids;
  std::vector<std::vector<std::string>> Asks;
  static constexpr auto kJsonFields = std::make_tuple(json::Field("s", &bybitOrderBook::Symbol),
                                                      json::Field("b", &bybitOrderBook::Bids),
                                                      json::Field("a", &bybitOrderBook::Asks));
};

}  // namespace

base::Result<liquidity::FetchedBook> BybitConnector::FetchBook(const base::Context& ctx,
                                                               const std::string& symbol) {
  const std::string sym = normalizeBybitSymbol(symbol);
  if (sym.empty()) return base::Unexpected(base::NewError("bybit orderbook: symbol required"));
  auto raw = doPublic(ctx, "/v5/market/orderbook",
                      "category=linear&symbol=" + net::QueryEscape(sym) + "&limit=50");
  if (!raw) return base::Unexpected(base::Errorf("bybit orderbook: %w", raw.error()));
  auto book = json::Unmarshal<bybitOrderBook>(*raw);
  if (!book) return base::Unexpected(base::Errorf("bybit orderbook parse: %w", book.error()));
  liquidity::FetchedBook out;
  out.Snapshot.Bids = liquidity::ParseStringLevels(book->Bids);
  out.Snapshot.Asks = liquidity::ParseStringLevels(book->Asks);
  out.Snapshot.FetchedAt = timeutil::Now();
  return out;
}

}  // namespace zelvor::broker::bybit
