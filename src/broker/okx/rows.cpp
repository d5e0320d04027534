/*
 * Turns the JSON text of OKX answers into the shared broker records, and checks or builds text
 * that goes the other way. An answer is first unmarshalled into rows of plain strings, and the
 * numbers and times are converted one field at a time afterwards. Contract sizes pass through the
 * caller's okxSizeFn, and an error from it ends the mapping. okxFindByClientID is the one function
 * here that sends a request, and it finishes in the same okxOrderStateFrom that maps a row fetched
 * elsewhere. Nothing is remembered between calls.
 */
#include "broker/okx/rows.h"

#include <algorithm>
#include <cctype>
#include <cmath>

#include "base/format.h"
#include "base/strconv.h"
#include "base/strings.h"
#include "broker/okx/instruments.h"
#include "broker/verdicts.h"
#include "net/url.h"
#include "timeutil/timeutil.h"

namespace zelvor::broker::okx {

namespace json = base::json;

namespace {

// One currency of a balance answer. The amounts stay as the venue's text until okxBalanceFrom has
// picked the row it wants.
struct okxBalanceDetail {
  std::string Ccy, Eq, AvailBal, Upl, FrozenBal;
  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("ccy", &okxBalanceDetail::Ccy), json::Field("eq", &okxBalanceDetail::Eq),
      json::Field("availBal", &okxBalanceDetail::AvailBal),
      json::Field("upl", &okxBalanceDetail::Upl),
      json::Field("frozenBal", &okxBalanceDetail::FrozenBal));
};

// The answer is a list of these entries and each has its own list of currencies, which is why
// okxBalanceFrom needs two nested loops.
struct okxBalanceEntry {
  std::vector<okxBalanceDetail> Details;
  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("details", &okxBalanceEntry::Details));
};

struct okxLeverageRow {
  std::string Lever;
  static constexpr auto kJsonFields = std::make_tuple(json::Field("lever", &okxLeverageRow::Lever));
};

// The first row of a list answer; none fails with "<prefix>: parse <what>: %v (%s)", the parse
// failure printed as <nil> for an empty list.
template <class Row>
base::Result<Row> firstRow(std::string_view data, std::string_view prefix, std::string_view what) {
  auto rows = json::Unmarshal<std::vector<Row>>(data);
  // An answer of [] parses well yet has no row to return, so it shares the failure branch; only
  // the text tells the two apart, <nil> for the empty list and the parser's own words otherwise.
  if (!rows || rows->empty()) {
    return base::Unexpected(base::Errorf("%s: parse %s: %v (%s)", prefix, what,
                                         rows ? std::string("<nil>") : rows.error().Text(),
                                         truncateVenueBody(data)));
  }
  return rows->front();
}

// An order's size and filled size, a blank one as 0.
base::Result<std::pair<double, double>> orderSizes(std::string_view sz, std::string_view filled,
                                                   const okxSizeFn& size) {
  // The blank is replaced before the converter is called, so a converter need not know about blank
  // fields. The size is converted first, so if both texts are bad the error is the one for the
  // size.
  auto q = size(orZero(sz));
  if (!q) return base::Unexpected(q.error());
  auto f = size(orZero(filled));
  if (!f) return base::Unexpected(f.error());
  return std::pair{*q, *f};
}

}  // namespace

base::Time okxMillis(std::string_view text) {
  // Only digits get through, whatever ParseInt would accept: "-5", " 5" and "1.5" all end here
  // with the zero time.
  for (char c : text) {
    if (c < '0' || c > '9') return base::Time();
  }
  auto ms = base::ParseInt(text);
  // An empty text has passed the loop above untouched, so it is caught here, together with a
  // number ParseInt refuses and with "0", which would otherwise read as the start of 1970.
  if (text.empty() || !ms || *ms < 1) return base::Time();
  return base::Time::UnixMilli(*ms).UTC();
}

std::string okxQuoted(std::string_view s) {
  // The JSON writer does the escaping. If it fails, the result is an empty JSON string, so an
  // object built around it keeps its form.
  auto out = json::Marshal(std::string(s));
  return out ? *out : std::string("\"\"");
}

std::string okxStringObject(const std::vector<std::pair<std::string, std::string>>& members) {
  std::string out = "{";
  // The comma goes in front of each member but the first. The members lever=5 and mgnMode=cross
  // give {"lever":"5","mgnMode":"cross"}, and an empty list gives {}. Names are not compared, so a
  // repeated one is written twice.
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (i > 0) out += ",";
    out += okxQuoted(members[i].first) + ":" + okxQuoted(members[i].second);
  }
  return out + "}";
}

base::Result<okxOrderShape> okxShapeOf(const OrderRequest& req, std::string_view prefix) {
  // The lower-cased copy is what is compared and returned, so "BUY" comes back as "buy"; the
  // refusal quotes the side as the request spelled it.
  const std::string side = base::ToLower(req.Side);
  if (side != "buy" && side != "sell") {
    return base::Unexpected(base::Errorf(
        "%s refuses an order with side %q: the side must be buy or sell", prefix, req.Side));
  }
  const std::string type = base::ToLower(req.Type);
  if (type != kOrderTypeMarket && type != kOrderTypeLimit && type != kOrderTypeStopMarket &&
      type != kOrderTypeTakeProfitMarket) {
    return base::Unexpected(
        base::Errorf("%s refuses an order of type %q: the type must be market, limit, "
                     "stop_market or take_profit_market",
                     prefix, req.Type));
  }
  // Only a limit order sets the flag. Market, stop_market and take_profit_market all leave it
  // false, so a caller that must tell those three apart has to look at req.Type itself.
  return okxOrderShape{.side = side, .limit = type == kOrderTypeLimit};
}

std::string okxResultSymbol(std::string_view symbol) {
  // "btc/usdt" and "BTC-USDT" both become BTCUSDT. Only the separators go: BTC-USDT-SWAP becomes
  // BTCUSDTSWAP, with its suffix kept.
  return base::ToUpper(base::ReplaceAll(base::ReplaceAll(symbol, "/", ""), "-", ""));
}

base::Result<okxAccountConfig> okxAccountConfigFrom(std::string_view data,
                                                    std::string_view prefix) {
  return firstRow<okxAccountConfig>(data, prefix, "account config");
}

base::Result<void> okxRefuseWithdraw(const okxAccountConfig& config, std::string_view prefix) {
  // Perm can name several permissions in one text, so the word is looked for anywhere in it, in
  // upper or lower case, instead of comparing the whole text.
  if (base::Contains(base::ToLower(config.Perm), "withdraw")) {
    return base::Unexpected(base::Errorf(
        "%s: this API key has WITHDRAW permission; create a trade-only key (read + trade, no "
        "withdraw) and use that instead",
        prefix));
  }
  return {};
}

base::Result<AccountBalance> okxBalanceFrom(std::string_view data, std::string_view ccy,
                                            std::string_view prefix) {
  auto entries = json::Unmarshal<std::vector<okxBalanceEntry>>(data);
  if (!entries) {
    return base::Unexpected(base::Errorf("%s: parse balance: %w", prefix, entries.error()));
  }
  AccountBalance b{.Currency = std::string(ccy), .Shape = "mark_to_market"};
  for (const auto& e : *entries) {
    for (const auto& d : e.Details) {
      // The comparison is exact, so ccy must be in the venue's spelling. The loop does not stop at
      // a match; a later row of the same currency replaces all the amounts together, and two rows
      // are never mixed or added up.
      if (d.Ccy != ccy) continue;
      b.TotalBalance = parseFloat(d.Eq);
      b.AvailableBalance = parseFloat(d.AvailBal);
      b.UnrealizedPnL = parseFloat(d.Upl);
      b.MarginUsed = parseFloat(d.FrozenBal);
      // The row has one free amount, and it serves both as the available balance and as the margin
      // available.
      b.MarginAvailable = b.AvailableBalance;
    }
  }
  return b;
}

base::Result<double> okxLeverageFrom(std::string_view data, std::string_view prefix) {
  auto row = firstRow<okxLeverageRow>(data, prefix, "leverage");
  if (!row) return base::Unexpected(row.error());
  return parseFloat(row->Lever);
}

base::Result<std::string> okxLeverageBody(std::string_view instID, double leverage,
                                          std::string_view mgnMode, std::string_view prefix,
                                          std::string_view ccy) {
  // Infinity equals its own floor and is above 1, so only the isfinite test stops it from being
  // printed into the body. 3 passes, while 0.5 and 2.5 are refused.
  if (!std::isfinite(leverage) || leverage < 1 || std::floor(leverage) != leverage) {
    return base::Unexpected(
        base::Errorf("%s: leverage must be a whole number >= 1, got %v", prefix, leverage));
  }
  std::vector<std::pair<std::string, std::string>> members;
  if (!ccy.empty()) members.emplace_back("ccy", std::string(ccy));
  members.emplace_back("instId", std::string(instID));
  // The value is known to be whole here, so dropping the decimals loses nothing: 10 is sent as the
  // text "10".
  members.emplace_back("lever", base::Sprintf("%.0f", leverage));
  members.emplace_back("mgnMode", std::string(mgnMode));
  return okxStringObject(members);
}

Position okxPositionFrom(const okxPosition& row, std::string symbol, bool isShort,
                         double quantity) {
  Position p;
  p.ID = row.PosID;
  p.ExchangePositionID = row.PosID;
  p.Symbol = std::move(symbol);
  // The direction comes from isShort alone. Quantity is stored as passed, so the caller gives the
  // magnitude and not the venue's signed size.
  p.Side = isShort ? "short" : "long";
  p.Quantity = quantity;
  p.EntryPrice = parseFloat(row.AvgPx);
  p.MarkPrice = parseFloat(row.MarkPx);
  p.UnrealizedPnL = parseFloat(row.Upl);
  p.Leverage = parseFloat(row.Lever);
  p.LiquidationPrice = parseFloat(row.LiqPx);
  p.MarginMode = row.MgnMode;
  // This is the local time of the mapping, not the row's own UTime, so it tells how fresh the
  // record is and not when the position last changed.
  p.SyncedAt = timeutil::Now();
  return p;
}

base::Result<ExchangeOrderStatus> okxOrderStateFrom(const okxOrderRow& r, const okxSizeFn& size,
                                                    std::string symbol) {
  auto sizes = orderSizes(r.Sz, r.AccFillSz, size);
  if (!sizes) return base::Unexpected(sizes.error());
  const auto [qty, filled] = *sizes;
  // The mapped status and the venue's raw State both go to KnownOrderState, whose result is what
  // the caller gets. Both sizes are already in the caller's unit, so they can be subtracted: 5
  // ordered and 2 filled leave 3.
  return KnownOrderState("okx",
                         ExchangeOrderStatus{.OrderID = r.OrdID,
                                             .ExchangeOrderID = r.OrdID,
                                             .Symbol = std::move(symbol),
                                             .Side = r.Side,
                                             .Type = r.OrdType,
                                             .Quantity = qty,
                                             .FilledQty = filled,
                                             .RemainingQty = qty - filled,
                                             .AvgPrice = parseFloat(r.AvgPx),
                                             .Status = okxStatus(r.State),
                                             .CreatedAt = okxMillis(r.CTime),
                                             .UpdatedAt = okxMillis(r.UTime)},
                         r.State);
}

base::Result<Order> okxOpenOrderFrom(const okxOpenOrderRow& r, const okxSizeFn& size,
                                     std::string symbol) {
  auto sizes = orderSizes(r.Sz, r.AccFillSz, size);
  if (!sizes) return base::Unexpected(sizes.error());
  // Unlike okxOrderStateFrom, this mapping does not go through KnownOrderState; the status is what
  // okxStatus makes of the raw state. ReduceOnly arrives as text, and only the exact "true" sets
  // the flag.
  return Order{.OrderID = r.OrdID,
               .ExchangeOrderID = r.OrdID,
               .Symbol = std::move(symbol),
               .Side = r.Side,
               .OrderType = r.OrdType,
               .Quantity = sizes->first,
               .FilledQty = sizes->second,
               .Price = parseFloat(r.Px),
               .ClientOrderID = r.ClOrdID,
               .Status = okxStatus(r.State),
               .ReduceOnly = r.ReduceOnly == "true",
               .CreatedAt = okxMillis(r.CTime)};
}

base::Result<std::optional<ExchangeOrderStatus>> okxFindByClientID(
    const base::Context& ctx, const RestClient& client, const std::string& instID,
    const std::string& client_order_id, const okxSizeFn& size, std::string symbol) {
  const std::string prefix = client.Prefix();
  // An id with no letter or digit was never sent as given: okxClientOrderID made one up.
  if (std::none_of(client_order_id.begin(), client_order_id.end(), [](char c) {
        // isalnum depends on the locale and is undefined for negative values, hence the ASCII
        // bound and the cast. An empty id has no matching character either and is refused as well.
        return static_cast<unsigned char>(c) < 0x80 && std::isalnum(static_cast<unsigned char>(c));
      })) {
    return base::Unexpected(
        base::Errorf("%s: %q is not a client order id the venue takes", prefix, client_order_id));
  }
  // The converted id is used for the query, the error texts and the check of the answer, since the
  // conversion may change what the caller passed.
  const std::string clOrdID = okxClientOrderID(client_order_id);
  auto data = client.Do(ctx, "GET",
                        "/api/v5/trade/order?instId=" + net::QueryEscape(instID) +
                            "&clOrdId=" + net::QueryEscape(clOrdID),
                        std::nullopt, true);
  // An absent order is a success holding nothing, while other failures stay errors. A caller that
  // took a timeout for absence could place the same order twice. The code is looked for in both
  // places where the error carries one.
  if (!data) {
    // 51603: "Order does not exist". The venue keeps every order with a fill for months.
    if (const OKXAPIError* api = base::As<OKXAPIError>(data.error());
        api != nullptr && (api->Code == "51603" || api->SCode == "51603")) {
      return std::optional<ExchangeOrderStatus>();
    }
    return base::Unexpected(base::Errorf("%s: find order %s: %w", prefix, clOrdID, data.error()));
  }
  auto rows = json::Unmarshal<std::vector<okxOrderRow>>(*data);
  if (!rows) return base::Unexpected(base::Errorf("%s: parse order: %w", prefix, rows.error()));
  if (rows->empty()) return std::optional<ExchangeOrderStatus>();
  // The row's own client id is checked before its state is used, so that the fill of some other
  // order is not reported under this id.
  if (base::Error other = AnswerForAnotherOrder(prefix, clOrdID, rows->front().ClOrdID)) {
    return base::Unexpected(base::Errorf("%s: find order %s: %w", prefix, clOrdID, other));
  }
  auto st = okxOrderStateFrom(rows->front(), size, std::move(symbol));
  if (!st) return base::Unexpected(st.error());
  return std::optional<ExchangeOrderStatus>(std::move(*st));
}

}  // namespace zelvor::broker::okx
