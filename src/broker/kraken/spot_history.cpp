// Kraken spot: the account's fills read page by page from TradesHistory and paired, first in
// first out, into closed long trades for the user's import of past trades.
#include <algorithm>
#include <cmath>
#include <deque>
#include <map>
#include <set>
#include <utility>

#include "base/format.h"
#include "base/json.h"
#include "base/strconv.h"
#include "broker/kraken/spot.h"
#include "broker/kraken/spot_internal.h"
#include "broker/rounding.h"
#include "timeutil/timeutil.h"

namespace zelvor::broker::kraken {

namespace json = base::json;
using spotdetail::textOf;

namespace {

// Turns an account's fills into closed long trades with entry, exit, fees and result. TradeHistory
// has fetchSpotFillsSince collect the decoded pages, drop repeated trade ids and sort by time,
// then hands the list to pairKrakenSpotFills. There buys wait as lots in a queue per symbol and
// sells draw from its front, so the fills must come oldest first. Amounts stay text until the
// pairing parses them exactly, and become doubles only in the finished trade.
constexpr int kKrakenSpotHistoryPageSize = 50;

// Exact, as the venue wrote them: the averages and results built from lots reach the cloud.
struct krakenSpotLot {
  std::string orderTxID;
  // What is still unsold; it shrinks with each sell and stays above dust while the lot is queued.
  base::Rat qty;
  base::Rat price;
  // The part of the buy's fee not yet charged to a sell; it shrinks in step with qty.
  base::Rat fee;
  base::Time at;
};

// A fill time in whole seconds, UTC.
base::Time krakenSpotFillSecond(double t) {
  // The cast is defined only for values an int64 can hold, which the range check in
  // decodeKrakenSpotHistory ensures.
  return base::Time::Unix(static_cast<std::int64_t>(std::floor(t))).UTC();
}

struct krakenSpotHistoryPage {
  std::vector<krakenSpotFill> fills;
  // The venue's total for the whole query, not for this page.
  std::int64_t count = 0;
};

// One malformed trade fails the whole page: leaving it out would make later sells draw the wrong
// lots. Absent or null trades read as an empty page.
base::Result<krakenSpotHistoryPage> decodeKrakenSpotHistory(std::string_view raw) {
  auto obj = spotdetail::objectOf(raw);
  if (!obj) return base::Unexpected(obj.error());
  auto trades = spotdetail::memberObject(*obj, "trades");
  if (!trades) return base::Unexpected(trades.error());
  krakenSpotHistoryPage page;
  if (const json::Value* count = obj->Get("count"); count != nullptr && !count->IsNull()) {
    auto n = count->AsInt64();
    if (!n) return base::Unexpected(base::Errorf("\"count\": %w", n.error()));
    page.count = *n;
  }
  for (const json::Value::Member& m : trades->Members()) {
    if (!m.value.IsObject()) {
      return base::Unexpected(base::Errorf("trade %q is not a JSON object", m.key));
    }
    double time = 0;
    if (const json::Value* t = m.value.Get("time"); t != nullptr && !t->IsNull()) {
      auto v = t->IsNumber() ? t->AsDouble()
                             : base::Result<double>(base::Unexpected(base::Errorf(
                                   "trade %q has a time that is not a number", m.key)));
      if (!v) return base::Unexpected(v.error());
      // Seconds since 1970: anything past year 5000 or before 1970 is no time a trade was made,
      // and no whole second count would hold some of them.
      if (!std::isfinite(*v) || *v < 0 || *v > 95617584000.0) {
        return base::Unexpected(base::Errorf(
            "trade %q has a time (%v) that is not a moment a trade was made", m.key, *v));
      }
      // Finite and within range from here on, so it can be sorted and cast.
      time = *v;
    }
    // Amounts are kept as the venue's text, because a pass through double would lose the exactness
    // the pairing relies on.
    page.fills.push_back(krakenSpotFill{.TradeID = m.key,
                                        .OrderTxID = textOf(m.value, "ordertxid"),
                                        .PosTxID = textOf(m.value, "postxid"),
                                        .Pair = textOf(m.value, "pair"),
                                        .Time = time,
                                        .Type = textOf(m.value, "type"),
                                        .Price = textOf(m.value, "price"),
                                        .Cost = textOf(m.value, "cost"),
                                        .Fee = textOf(m.value, "fee"),
                                        .Vol = textOf(m.value, "vol")});
  }
  return page;
}

}  // namespace

// Returns distinct fills oldest first, or an error that discards the pages already read. Reaching
// the page limit is no error: what was read so far is returned.
base::Result<std::vector<krakenSpotFill>> KrakenSpotConnector::fetchSpotFillsSince(
    const base::Context& ctx, base::Time since) {
  std::vector<krakenSpotFill> fills;
  // Offsets point into a list that can shift between requests, so a page may repeat a trade;
  // counted twice, it would add a lot or a sale that never was.
  std::set<std::string> seen;
  for (int page = 0; page < kKrakenSpotHistoryMaxPages; ++page) {
    if (page > 0) {
      // A context that ends during the pause comes back with its own error, without the history
      // prefix.
      if (auto slept = clock_->Sleep(ctx, krakenSpotHistoryPagePause); !slept) {
        return base::Unexpected(slept.error());
      }
    }
    net::Values form;
    if (!since.IsZero()) form.Set("start", base::Itoa(since.Unix()));
    // The offset counts fills, not pages: the third page (page 2) asks for ofs 100.
    if (page > 0) form.Set("ofs", base::Itoa(page * kKrakenSpotHistoryPageSize));
    auto raw = doPrivate(ctx, "/0/private/TradesHistory", std::move(form));
    if (!raw) return base::Unexpected(base::Errorf("kraken_spot trade history: %w", raw.error()));
    auto answer = decodeKrakenSpotHistory(*raw);
    if (!answer) {
      return base::Unexpected(base::Errorf("parse kraken_spot trade history: %w", answer.error()));
    }
    if (answer->fills.empty()) break;
    bool fresh = false;
    for (krakenSpotFill& f : answer->fills) {
      // The id is copied into the set before the fill is moved away on the next line.
      if (!seen.insert(f.TradeID).second) continue;
      fills.push_back(std::move(f));
      fresh = true;
    }
    // A page of known ids only means the offset leads to nothing new; without this stop the loop
    // would run on to the page limit.
    if (!fresh) break;
    // Distinct ids are compared, so repeats do not end the reading early: with a count of 120, 50
    // and 100 go on and 150 stops.
    if (static_cast<std::int64_t>(seen.size()) >= answer->count) break;
  }
  // The pairing depends on this order. It compares the full fractional time, and equal times keep
  // the order they arrived in.
  std::stable_sort(
      fills.begin(), fills.end(),
      [](const krakenSpotFill& a, const krakenSpotFill& b) { return a.Time < b.Time; });
  return fills;
}

krakenSpotPairing pairKrakenSpotFills(const std::vector<krakenSpotFill>& fills, base::Time since) {
  krakenSpotPairing out;
  // Amounts at or below this count as nothing, so neither a queued lot nor a sell volume that gets
  // inverted below can be zero.
  const base::Rat dust = *base::Rat::Parse("1e-12");
  std::map<std::string, std::deque<krakenSpotLot>> lots;
  for (const krakenSpotFill& f : fills) {
    const std::string symbol = denormalizeKrakenSpotPair(f.Pair);
    const base::Rat vol = ExactNumber(f.Vol);
    const base::Rat price = ExactNumber(f.Price);
    const base::Rat fee = ExactNumber(f.Fee);
    // Passed over without counting as skipped, which is kept for sells that lack lots.
    if (vol <= dust || price.Sign() <= 0) continue;
    if (f.Type == "buy") {
      lots[symbol].push_back(krakenSpotLot{.orderTxID = f.OrderTxID,
                                           .qty = vol,
                                           .price = price,
                                           .fee = fee,
                                           .at = krakenSpotFillSecond(f.Time)});
      continue;
    }
    if (f.Type != "sell") continue;

    std::deque<krakenSpotLot>& queue = lots[symbol];
    base::Rat remaining = vol, matchedQty, matchedCost, entryFees;
    std::int64_t drawn = 0;
    std::string openTradeID;
    base::Time openedAt;
    while (remaining > dust && !queue.empty()) {
      krakenSpotLot& lot = queue.front();
      const base::Rat take = lot.qty < remaining ? lot.qty : remaining;
      // Must be taken before qty shrinks. Selling 0.5 of a lot of 1.0 with fee 0.2 charges 0.1 and
      // leaves 0.1 on the other 0.5, so the fee per unit stays the same.
      const base::Rat feeShare = take * lot.fee * *lot.qty.Inv();
      lot.fee -= feeShare;
      entryFees += feeShare;
      matchedCost += lot.price * take;
      matchedQty += take;
      // A sell that spans several lots takes its opening id and time from the oldest one.
      if (drawn == 0) {
        openTradeID = lot.orderTxID;
        openedAt = lot.at;
      }
      lot.qty -= take;
      if (lot.qty <= dust) queue.pop_front();
      remaining -= take;
      ++drawn;
    }
    if (matchedQty <= dust) {
      ++out.Skipped;
      continue;
    }
    // A partly covered sell counts as skipped and still yields a trade for the covered part:
    // selling 2 against lots of 1.5 closes 1.5.
    if (remaining > dust) ++out.Skipped;
    // The sell's own fee is charged only for the matched share of its volume.
    const base::Rat fees = fee * matchedQty * *vol.Inv() + entryFees;
    ClosedTrade trade{.Symbol = symbol,
                      .Side = std::string(kLong),
                      .ExchangePositionID = f.OrderTxID,
                      .OpenTradeID = openTradeID,
                      .EntryPrice = AveragePrice(matchedCost, matchedQty),
                      .ExitPrice = price.ToDouble(),
                      .Quantity = matchedQty.ToDouble(),
                      .OpenedAt = openedAt,
                      .ClosedAt = krakenSpotFillSecond(f.Time),
                      .Fees = fees.ToDouble(),
                      .RealizedPnL = (matchedQty * price - matchedCost - fees).ToDouble(),
                      .Fills = drawn + 1};
    // Checked only after the lots were drawn, so an older sell still uses up its buys and later
    // sells do not match them again.
    if (!since.IsZero() && trade.ClosedAt.Before(since)) continue;
    out.Closed.push_back(std::move(trade));
  }
  std::stable_sort(
      out.Closed.begin(), out.Closed.end(),
      [](const ClosedTrade& a, const ClosedTrade& b) { return a.ClosedAt < b.ClosedAt; });
  return out;
}

base::Result<TradeHistoryReport> KrakenSpotConnector::TradeHistory(const base::Context& ctx,
                                                                   base::Time since) {
  base::Duration window = timeutil::Now().Sub(since);
  // Only the reported window is raised to an hour; the query still starts at since.
  if (window < base::Hour) window = base::Hour;
  auto fills = fetchSpotFillsSince(ctx, since);
  if (!fills) return base::Unexpected(fills.error());
  krakenSpotPairing paired = pairKrakenSpotFills(*fills, since);
  return TradeHistoryReport{
      .Closed = std::move(paired.Closed), .OpenSkipped = paired.Skipped, .Window = window};
}

}  // namespace zelvor::broker::kraken
