// Kraken spot: the USD balance and account description, single-asset balances, open margin
// positions, and the leverage each margin order carries.
#include <algorithm>
#include <cmath>
#include <utility>

#include "base/format.h"
#include "base/json.h"
#include "base/strings.h"
#include "broker/kraken/spot.h"
#include "broker/kraken/spot_internal.h"
#include "broker/rounding.h"
#include "net/url.h"
#include "timeutil/timeutil.h"

namespace zelvor::broker::kraken {

namespace json = base::json;
using spotdetail::textOf;

// Turns the venue's account answers into balances and positions, and decides whether a symbol
// trades levered and at what leverage. Each private read goes through doPrivate, is parsed as one
// JSON object, and fails as a whole when that object cannot be read. GetPositions feeds
// GetPosition and checkLeverageAgainstOpen, while AssetBalances feeds CoinHolding. For leverage, a
// recorded leg (legLeverage) comes first and leverageFor resolves the rest from the request, the
// saved map and the connection's limit. Both maps are only read here, so these methods need no
// lock.
base::Result<AccountBalance> KrakenSpotConnector::GetBalance(const base::Context& ctx) {
  auto raw = doPrivate(ctx, "/0/private/TradeBalance", net::Values{{"asset", "ZUSD"}});
  if (!raw) return base::Unexpected(raw.error());
  auto tb = spotdetail::objectOf(*raw);
  if (!tb) return base::Unexpected(base::Errorf("parse trade balance: %w", tb.error()));
  const double total = parseKrakenSpotFloat(textOf(*tb, "eb"));
  // Free margin is the first of "mf", "e" and "eb" that does not read 0. With no "mf" and an "e"
  // of "1200.5", 1200.5 is reported. The result fills both AvailableBalance and MarginAvailable.
  double free = parseKrakenSpotFloat(textOf(*tb, "mf"));
  if (free == 0) free = parseKrakenSpotFloat(textOf(*tb, "e"));
  if (free == 0) free = total;
  return AccountBalance{.Currency = "USD",
                        .TotalBalance = total,
                        .AvailableBalance = free,
                        .UnrealizedPnL = parseKrakenSpotFloat(textOf(*tb, "n")),
                        .MarginUsed = parseKrakenSpotFloat(textOf(*tb, "m")),
                        .MarginAvailable = free,
                        .SyncedAt = timeutil::Now()};
}

// Fails on the first amount that is not a JSON string instead of leaving that coin out, because an
// absent coin reads as a holding of 0 in CoinHolding.
base::Result<std::map<std::string, double>> KrakenSpotConnector::AssetBalances(
    const base::Context& ctx) {
  auto raw = doPrivate(ctx, "/0/private/Balance", {});
  if (!raw) return base::Unexpected(raw.error());
  auto obj = spotdetail::objectOf(*raw);
  if (!obj) return base::Unexpected(base::Errorf("parse asset balances: %w", obj.error()));
  std::map<std::string, double> out;
  for (const json::Value::Member& m : obj->Members()) {
    auto text = m.value.StringView();
    if (!text) {
      return base::Unexpected(base::Errorf("parse asset balances: %w",
                                           base::Errorf("the amount of %q is not a text", m.key)));
    }
    // The keys are upper-cased because CoinHolding looks them up by the upper-case codes of
    // krakenSpotBaseAssetCodes.
    out[base::ToUpper(m.key)] = parseKrakenSpotFloat(*text);
  }
  return out;
}

// Tries the base coin's codes in order, for BTCUSD first XXBT and then XBT, and returns the amount
// of the first one listed. A coin listed under none of them is a holding of 0, while a failed
// balance read stays an error, so a caller can tell "none held" from "not known".
base::Result<double> KrakenSpotConnector::CoinHolding(const base::Context& ctx,
                                                      const std::string& symbol) {
  auto balances = AssetBalances(ctx);
  if (!balances) return base::Unexpected(balances.error());
  for (const std::string& code : krakenSpotBaseAssetCodes(symbol)) {
    if (auto it = balances->find(code); it != balances->end()) return it->second;
  }
  return 0.0;
}

base::Result<AccountInfo> KrakenSpotConnector::GetAccountInfo(const base::Context& ctx) {
  auto bal = GetBalance(ctx);
  if (!bal) return base::Unexpected(bal.error());
  // Margin counts only with a limit above 1. Margin on with a limit of 5 reports 5 and "cross";
  // margin on with a limit of 1 reports 1 and "spot", the same rule GetLeverage uses.
  const bool margin = marginEnabled_ && maxLeverage_ > 1;
  const double leverage = margin ? maxLeverage_ : 1;
  return AccountInfo{.AccountID = "kraken-spot",
                     .BrokerType = "kraken_spot",
                     .Currency = bal->Currency,
                     .TotalBalance = bal->TotalBalance,
                     .AvailableBalance = bal->AvailableBalance,
                     .UnrealizedPnL = bal->UnrealizedPnL,
                     .MarginUsed = bal->MarginUsed,
                     .Leverage = leverage,
                     .MaxLeverage = leverage,
                     .PositionMode = "one-way",
                     .MarginMode = margin ? "cross" : "spot"};
}

// Works in two passes: the first refuses an answer holding a row that is not an object, the second
// turns rows into positions. Rows with unreadable volumes do not stop the second pass, but they
// make the whole call fail at the end, so a caller never takes a partial list for the full one.
base::Result<std::vector<Position>> KrakenSpotConnector::GetPositions(const base::Context& ctx) {
  std::vector<Position> out;
  // A leg opened on margin is read, also once margin is turned off for the connection.
  bool leveredLeg = false;
  for (const auto& [key, leverage] : legLeverages_) leveredLeg = leveredLeg || leverage > 1;
  // One recorded leg above 1 is enough to ask the venue, and the answer then holds the open
  // positions of every pair, not just that leg's.
  if (!marginEnabled_ && !leveredLeg) return out;
  auto raw = doPrivate(ctx, "/0/private/OpenPositions", net::Values{{"docalcs", "true"}});
  if (!raw) return base::Unexpected(raw.error());
  auto rows = spotdetail::objectOf(*raw);
  if (!rows) return base::Unexpected(base::Errorf("parse open positions: %w", rows.error()));
  for (const json::Value::Member& m : rows->Members()) {
    if (!m.value.IsObject()) {
      return base::Unexpected(base::Errorf(
          "parse open positions: %w", base::Errorf("position %q is not a JSON object", m.key)));
    }
  }
  // A row whose volumes are not numbers is held at a size nobody can tell, not flat.
  std::vector<std::pair<std::string, base::Error>> unread;
  for (const json::Value::Member& m : rows->Members()) {
    const json::Value& row = m.value;
    if (!PositionSizeOf(textOf(row, "vol")) || !PositionSizeOf(textOf(row, "vol_closed"))) {
      unread.emplace_back(denormalizeKrakenSpotPair(textOf(row, "pair")),
                          base::Errorf("position %s: its vol %q or vol_closed %q is not a number",
                                       m.key, textOf(row, "vol"), textOf(row, "vol_closed")));
      // Reading goes on after a bad row so that the error returned below can carry every position
      // that did read.
      continue;
    }
    // Exact: the venue's decimals divided in doubles would reach the cloud as 60000.009999999995.
    const base::Rat vol = ExactNumber(textOf(row, "vol"));
    // What is still open is the opened volume less the closed part: vol 2 and vol_closed 0.5 leave
    // 1.5. A row closed in full leaves 0 and is skipped.
    const base::Rat left = vol - ExactNumber(textOf(row, "vol_closed"));
    if (left.Sign() <= 0) continue;
    const double remaining = left.ToDouble();
    const double cost = parseKrakenSpotFloat(textOf(row, "cost"));
    // The two prices divide by different volumes. Cost covers the whole opened volume, value only
    // what is left: a cost of 60000 over vol 2 gives an entry of 30000, and a value of 46500 over
    // the remaining 1.5 gives a mark of 31000. Leverage is cost over margin, so 60000 on a margin
    // of 12000 is 5; the connection's limit stands in when either is not above 0. Any type other
    // than "sell" is taken as long.
    out.push_back(Position{.Symbol = denormalizeKrakenSpotPair(textOf(row, "pair")),
                           .Side = base::EqualFold(textOf(row, "type"), "sell")
                                       ? std::string(kShort)
                                       : std::string(kLong),
                           .Quantity = remaining,
                           .EntryPrice = AveragePrice(ExactNumber(textOf(row, "cost")), vol),
                           .MarkPrice = AveragePrice(ExactNumber(textOf(row, "value")), left),
                           .UnrealizedPnL = parseKrakenSpotFloat(textOf(row, "net")),
                           .Leverage = krakenSpotPositionLeverage(
                               cost, parseKrakenSpotFloat(textOf(row, "margin")), maxLeverage_),
                           .MarginMode = "cross",
                           .SyncedAt = timeutil::Now(),
                           .ExchangePositionID = m.key});
  }
  // The readable positions travel inside the error, next to the symbols whose size could not be
  // read.
  if (!unread.empty()) {
    return base::Unexpected(NewUnreadPositionRows("kraken_spot", std::move(out), unread));
  }
  return out;
}

bool KrakenSpotConnector::levered(const std::string& symbol) const {
  // An open leg is what it was opened as, whatever the settings say now.
  if (std::optional<double> leg = legLeverage(symbol)) return *leg > 1;
  // A request of 0 leaves the choice to the saved leverage and the limit. When leverageFor
  // refuses, the symbol counts as not levered, so CanHoldShort and SeesOpenPosition both answer
  // false.
  base::Result<double> leverage = leverageFor(symbol, 0);
  return leverage && *leverage > 1;
}

// No record and a record of 1 mean different things: 1 says the leg is plain coins and settles the
// matter, while none sends the callers on to leverageFor. The key is normalised, so "btc/usd"
// finds a leg stored under XBTUSD.
std::optional<double> KrakenSpotConnector::legLeverage(const std::string& symbol) const {
  auto it = legLeverages_.find(krakenSpotLeverageKey(symbol));
  if (it == legLeverages_.end()) return std::nullopt;
  return it->second;
}

base::Result<double> KrakenSpotConnector::reducingLeverage(const std::string& symbol,
                                                           double position) const {
  // The record wins over the leverage read from the position: a leg recorded at 3 reduces at 3
  // even if the position shows 5. A record of 1 becomes 0, which means a spot order.
  if (std::optional<double> leg = legLeverage(symbol)) return *leg > 1 ? *leg : 0.0;
  return leverageFor(symbol, position);
}

bool KrakenSpotConnector::CanHoldShort(const std::string& symbol) const { return levered(symbol); }

// An empty result means no position matched, or that GetPositions had no reason to ask the venue.
// An unreadable row fails this call even when it belongs to another pair.
base::Result<std::optional<Position>> KrakenSpotConnector::GetPosition(const base::Context& ctx,
                                                                       const std::string& symbol) {
  auto all = GetPositions(ctx);
  if (!all) return base::Unexpected(all.error());
  for (Position& p : *all) {
    if (SameKrakenSpotPair(p.Symbol, symbol)) return std::optional<Position>(std::move(p));
  }
  return std::optional<Position>();
}

bool KrakenSpotConnector::SeesOpenPosition(const std::string& symbol) const {
  return levered(symbol);
}

base::Result<double> KrakenSpotConnector::lastPrice(const base::Context& ctx,
                                                    const std::string& symbol) const {
  const std::string pair = normalizeKrakenSpotPair(symbol);
  auto raw = doPublic(ctx, "/0/public/Ticker", "pair=" + net::QueryEscape(pair));
  if (!raw) return base::Unexpected(raw.error());
  // The venue answers under its own name of the pair (XXBTZUSD for XBTUSD): its one member.
  auto obj = spotdetail::objectOf(*raw);
  if (!obj) return base::Unexpected(base::Errorf("parse ticker: %w", obj.error()));
  // front() below needs at least one member.
  if (obj->Members().empty()) {
    return base::Unexpected(base::Errorf("kraken_spot: no ticker for %s", pair));
  }
  // "c": the last trade, as [price, lot volume].
  const json::Value* last = obj->Members().front().value.Get("c");
  const json::Value* price = last != nullptr && last->IsArray() ? last->At(0) : nullptr;
  const std::optional<std::string_view> text =
      price != nullptr ? price->StringView() : std::nullopt;
  // A "c" that is missing or not a list, or a price that is not text, ends as 0 here and is
  // refused by the check below.
  const double v = text ? parseKrakenSpotFloat(*text) : 0;
  // Written as a negated comparison so that NaN is refused along with 0 and negative prices.
  if (!(v > 0)) return base::Unexpected(base::Errorf("kraken_spot: no last price for %s", pair));
  return v;
}

// Neither saved leverages nor recorded legs are looked at, so an order may carry a different
// leverage than this one.
base::Result<double> KrakenSpotConnector::GetLeverage(const base::Context& /*ctx*/,
                                                      const std::string& /*symbol*/) {
  return marginEnabled_ && maxLeverage_ > 1 ? maxLeverage_ : 1.0;
}

// Succeeds for any value, so success does not mean the leverage is usable; leverageFor judges that
// when an order is made.
base::Result<void> KrakenSpotConnector::SetLeverage(const base::Context& /*ctx*/,
                                                    const std::string& /*symbol*/,
                                                    double /*leverage*/) {
  return {};
}

base::Result<std::vector<double>> KrakenSpotConnector::LeverageOptions(const base::Context& ctx,
                                                                       const std::string& symbol) {
  // The pair as the venue's asset-pair read takes it (its altname), whatever spelling the user
  // typed ("btc/usd", "XBT-USD"): a separator or a pair key would name no pair there.
  const std::string pair = krakenSpotLeverageKey(symbol);
  auto raw = doPublic(ctx, "/0/public/AssetPairs", "pair=" + net::QueryEscape(pair));
  if (!raw) return base::Unexpected(raw.error());
  auto pairs = spotdetail::objectOf(*raw);
  if (!pairs) return base::Unexpected(base::Errorf("parse asset pairs: %w", pairs.error()));
  // Each row's lists must be lists of numbers.
  auto numbers = [](const json::Value& row,
                    std::string_view key) -> base::Result<std::vector<double>> {
    std::vector<double> out;
    const json::Value* list = row.Get(key);
    // A missing or null list means no leverage on that side. The intersection below is then empty,
    // and the caller gets an empty list instead of an error.
    if (list == nullptr || list->IsNull()) return out;
    if (!list->IsArray()) return base::Unexpected(base::Errorf("%q is not a list", key));
    for (const json::Value& v : list->Items()) {
      auto d = v.IsNumber() ? v.AsDouble()
                            : base::Result<double>(base::Unexpected(
                                  base::Errorf("%q holds a value that is not a number", key)));
      if (!d) return base::Unexpected(d.error());
      out.push_back(*d);
    }
    return out;
  };
  std::vector<std::pair<std::vector<double>, std::vector<double>>> rows;
  // All rows are checked before one is used, so a malformed row fails the call wherever it stands.
  for (const json::Value::Member& m : pairs->Members()) {
    if (!m.value.IsObject()) {
      return base::Unexpected(base::Errorf("parse asset pairs: %w",
                                           base::Errorf("pair %q is not a JSON object", m.key)));
    }
    auto buy = numbers(m.value, "leverage_buy");
    if (!buy) return base::Unexpected(base::Errorf("parse asset pairs: %w", buy.error()));
    auto sell = numbers(m.value, "leverage_sell");
    if (!sell) return base::Unexpected(base::Errorf("parse asset pairs: %w", sell.error()));
    rows.emplace_back(std::move(*buy), std::move(*sell));
  }
  if (rows.empty()) return base::Unexpected(base::Errorf("kraken lists no pair %s", pair));
  const auto& [buy, sell] = rows.front();
  std::vector<double> out;
  // Only leverages offered on both sides are kept: buy 2, 3, 4, 5 and sell 2, 3 give 2, 3.
  for (double b : buy) {
    if (std::find(sell.begin(), sell.end(), b) != sell.end()) out.push_back(b);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Resolves in a fixed order: margin off gives 0, then a request above 1, then the saved leverage,
// then the limit. With a limit of 5 and 3 saved, a request of 4 gives 4 and a request of 0 gives
// 3; without the saved entry the latter gives 5. A saved leverage that cannot be used is an error
// and does not fall back to the limit.
base::Result<double> KrakenSpotConnector::leverageFor(const std::string& symbol,
                                                      double requested) const {
  if (!marginEnabled_) return 0.0;
  // NaN and infinities would go out as the texts "NaN" and "+Inf": no leverage at all.
  if (std::isnan(requested) || std::isinf(requested)) {
    return base::Unexpected(base::Errorf(
        "kraken_spot: the order's leverage %v for %s is not a finite number; nothing was sent",
        requested, symbol));
  }
  if (requested > 1) return requested;
  double candidate = maxLeverage_;
  if (auto saved = leverages_.find(krakenSpotLeverageKey(symbol)); saved != leverages_.end()) {
    const double lev = saved->second;
    // Must come before the comparisons: NaN is neither at most 1 nor above the limit, so it would
    // pass both and come out as 0, a spot order on a margin connection.
    if (!std::isfinite(lev)) {
      return base::Unexpected(base::Errorf(
          "a saved leverage of %v for %s is not a finite number; set it again in the desktop "
          "settings",
          lev, symbol));
    }
    if (lev <= 1) {
      return base::Unexpected(base::Errorf(
          "a saved leverage of %sx for %s cannot be used on a margin connection (it would buy "
          "plain spot that this connection cannot close); clear it, or turn margin off for the "
          "connection in the web app",
          formatKrakenSpotNumber(lev), symbol));
    }
    // A saved leverage over the limit is refused, not lowered to it: 10 saved under a limit of 5
    // fails. A limit of 1 or below is not applied here, so 3 saved with a limit of 0 still gives
    // 3.
    if (maxLeverage_ > 1 && lev > maxLeverage_) {
      return base::Unexpected(base::Errorf(
          "saved leverage %sx for %s is above this connection's %sx limit; lower it in the "
          "desktop settings or raise the limit in the web app",
          formatKrakenSpotNumber(lev), symbol, formatKrakenSpotNumber(maxLeverage_)));
    }
    candidate = lev;
  } else if (!std::isfinite(candidate)) {
    return base::Unexpected(base::Errorf(
        "this connection's leverage limit %v is not a finite number, so no leverage can be "
        "sent for %s; set the limit again in the web app",
        candidate, symbol));
  }
  // Without a saved leverage and with a limit of 1 or below, a margin connection sends a plain
  // spot order.
  return candidate > 1 ? candidate : 0.0;
}

base::Result<void> KrakenSpotConnector::checkLeverageAgainstOpen(const base::Context& ctx,
                                                                 const std::string& symbol,
                                                                 double leverage) {
  // The entry is refused when the positions cannot be read. BeforeOrderSent marks the failure as
  // one from before any order went out, so it is not taken for an order whose fate is unknown.
  auto positions = GetPositions(ctx);
  if (!positions) {
    return base::Unexpected(
        base::Errorf("cannot confirm the open leverage on %s before entering: %w", symbol,
                     BeforeOrderSent(positions.error())));
  }
  for (const Position& p : *positions) {
    // A position whose leverage is not above 0 has none to compare with; that happens when cost or
    // margin did not read and the limit is 0.
    if (!SameKrakenSpotPair(p.Symbol, symbol) || p.Quantity <= 0 || p.Leverage <= 0) continue;
    // The position's leverage is worked out from cost and margin, so it need not be a whole
    // number. An open 4.8 against an order at 5 differs by 0.2 and passes, 3 against 5 is refused,
    // and so is a difference of exactly 0.5.
    if (std::abs(p.Leverage - leverage) < 0.5) continue;
    return base::Unexpected(base::Errorf(
        "%w: %s is open at %sx and this order is %sx; close it or set your saved leverage for %s "
        "to %sx",
        ErrLeverageMismatch, symbol, formatKrakenSpotNumber(p.Leverage),
        formatKrakenSpotNumber(leverage), symbol, formatKrakenSpotNumber(p.Leverage)));
  }
  return {};
}

}  // namespace zelvor::broker::kraken
