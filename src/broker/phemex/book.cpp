// The public order book of a Phemex USDT perpetual, the liquidity gate's view of the venue's
// depth. The symbol is normalised as an order's is (BTCUSD reads BTCUSDT), so that the gate
// judges the book of the very contract the order is about to trade, not the coin-margined one
// of the same name.

#include <string>
#include <vector>

#include "base/format.h"
#include "base/json.h"
#include "base/strings.h"
#include "broker/liquidity/book.h"
#include "broker/phemex/phemex.h"
#include "net/url.h"
#include "timeutil/timeutil.h"

namespace zelvor::broker::phemex {

namespace {

namespace json = base::json;

struct phemexBookSides {
  std::vector<std::vector<std::string>> Bids;
  std::vector<std::vector<std::string>> Asks;
  static constexpr auto kJsonFields = std::make_tuple(json::Field("bids", &phemexBookSides::Bids),
                                                      json::Field("asks", &phemexBookSides::Asks));
};

struct phemexBookResult {
  phemexBookSides OrderbookP;
  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("orderbook_p", &phemexBookResult::OrderbookP));
};

// The "error" member is read and not judged: a book in "result" is used all the same.
struct phemexBookAnswer {
  json::RawMessage Error;
  phemexBookResult Result;
  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("error", &phemexBookAnswer::Error),
                      json::Field("result", &phemexBookAnswer::Result));
};

}  // namespace

base::Result<liquidity::FetchedBook> PhemexConnector::FetchBook(const base::Context& ctx,
                                                                const std::string& symbol) {
  const std::string sym = normalizePhemexSymbol(symbol);
  if (sym.empty()) return base::Unexpected(base::NewError("phemex: symbol required"));
  net::Request req;
  req.method = "GET";
  req.url = baseURL_ + "/md/v2/orderbook?symbol=" + net::QueryEscape(sym);
  auto resp = client_->Do(ctx, std::move(req));
  if (!resp) return base::Unexpected(base::Errorf("phemex orderbook fetch: %w", resp.error()));
  if (resp->status != 200) {
    return base::Unexpected(base::Errorf("phemex orderbook http %d: %s", resp->status, resp->body));
  }
  auto answer = json::Unmarshal<phemexBookAnswer>(resp->body);
  if (!answer) return base::Unexpected(base::Errorf("phemex orderbook parse: %w", answer.error()));
  liquidity::FetchedBook out;
  out.Snapshot.Bids = liquidity::ParseStringLevels(answer->Result.OrderbookP.Bids);
  out.Snapshot.Asks = liquidity::ParseStringLevels(answer->Result.OrderbookP.Asks);
  out.Snapshot.FetchedAt = timeutil::Now();
  return out;
}

}  // namespace zelvor::broker::phemex
