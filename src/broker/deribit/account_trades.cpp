// Deribit's trades of the account on one instrument: what tells what the account held at each
// moment since a time, from what it holds now.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "base/format.h"
#include "base/json.h"
#include "base/strings.h"
#include "broker/deribit/deribit.h"
#include "broker/venue_transport.h"

namespace zelvor::broker::deribit {
namespace {

namespace json = base::json;

// One trade of the account as the venue lists it (the user's own, every connection's, this
// app's, a liquidation's alike).
struct accountTradeRow {
  std::string TradeID;
  std::string OrderID;
  std::string Direction;
  double Amount = 0;
  std::int64_t Timestamp = 0;
  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("trade_id", &accountTradeRow::TradeID),
                      json::Field("order_id", &accountTradeRow::OrderID),
                      json::Field("direction", &accountTradeRow::Direction),
                      json::Field("amount", &accountTradeRow::Amount),
                      json::Field("timestamp", &accountTradeRow::Timestamp));
};

struct accountTradePage {
  std::vector<accountTradeRow> Trades;
  bool HasMore = false;
  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("trades", &accountTradePage::Trades),
                      json::Field("has_more", &accountTradePage::HasMore));
};

// The most trades one read gives.
constexpr int kAccountTradesPerRead = 1000;
// The reads end this far past now, so that no trade stamped by a venue clock ahead of this one is
// left out.
constexpr base::Duration kAccountTradesClockSlack = base::Minute * 5;

}  // namespace

base::Result<std::vector<AccountTrade>> DeribitConnector::AccountTradesSince(
    const base::Context& ctx, const std::string& symbol, base::Time since) {
  const std::string instrument = base::ToUpper(base::TrimSpace(symbol));
  const std::string end = std::to_string(VenueNow().Add(kAccountTradesClockSlack).UnixMilli());
  std::vector<AccountTrade> out;
  std::set<std::string> seen;
  // The recent read lists a day's trades, the historical read every one once it has indexed it (a
  // little later): together they miss none, and a trade both list is counted once.
  for (const bool historical : {false, true}) {
    std::int64_t from = since.UnixMilli();
    std::set<std::string> listed;  // by this read
    for (;;) {
      accountTradePage page;
      if (auto r =
              call(ctx, "/api/v2/private/get_user_trades_by_instrument_and_time",
                   {{"instrument_name", instrument},
                    {"start_timestamp", std::to_string(from)},
                    {"end_timestamp", end},
                    {"count", std::to_string(kAccountTradesPerRead)},
                    {"sorting", "asc"},
                    {"historical", historical ? "true" : "false"}},
                   true, [&page](std::string_view raw) { return json::UnmarshalInto(raw, page); });
          !r) {
        return base::Unexpected(
            base::Errorf("deribit: read the account's trades of %s: %w", instrument, r.error()));
      }
      bool fresh = false;
      for (const accountTradeRow& t : page.Trades) {
        if (!std::isfinite(t.Amount) || t.Amount < 0 ||
            (t.Direction != "buy" && t.Direction != "sell") || t.TradeID.empty()) {
          return base::Unexpected(
              base::Errorf("deribit: trade %q of %s cannot be read", t.TradeID, instrument));
        }
        from = std::max(from, t.Timestamp);
        if (!listed.insert(t.TradeID).second) continue;
        fresh = true;
        const base::Time at = base::Time::UnixMilli(t.Timestamp);
        if (!seen.insert(t.TradeID).second || at.Before(since)) continue;
        out.push_back({.At = at,
                       .Signed = t.Direction == "buy" ? t.Amount : -t.Amount,
                       .OrderID = t.OrderID});
      }
      if (!page.HasMore) break;
      // The next page starts at the last one's newest moment; a page of one moment only, all of
      // it listed before, would never end: what lies past it cannot be told.
      if (!fresh) {
        return base::Unexpected(
            base::Errorf("deribit: the account's trades of %s at %d are more than one read lists",
                         instrument, from));
      }
    }
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const AccountTrade& x, const AccountTrade& y) { return x.At < y.At; });
  return out;
}

}  // namespace zelvor::broker::deribit
