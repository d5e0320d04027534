/*
 * Carries orders, order reads, positions, balances and leverage between the program's own terms
 * and Binance's futures REST API. A typical call builds a parameter map, sends it through
 * doSignedRequest, has the HTTP answer checked, decodes it into one of the wire records below and
 * maps that to the shared broker types. Prices and quantities are rounded to the venue's filters
 * with exact rational arithmetic, from a filter cache shared by the whole process. Plain and
 * conditional (algo) orders sit behind separate endpoints, so a connector keeps two tables under
 * mu_, order id to symbol and the set of conditional ids; placements and reads fill them, and
 * status and cancel calls consult them. Where an order is placed or cancelled, an error also tells
 * whether the outcome is unknown, so that a refusal can be told from an order that may stand.
 */
#include "broker/binance/binance.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <mutex>
#include <utility>

#include "base/codec.h"
#include "base/crypto.h"
#include "base/format.h"
#include "base/json.h"
#include "base/log.h"
#include "base/strconv.h"
#include "base/strings.h"
#include "broker/binance/internal.h"
#include "broker/binance/trade_walk.h"
#include "broker/risk.h"
#include "broker/rounding.h"
#include "broker/venue_transport.h"
#include "broker/venuecache/venuecache.h"
#include "broker/verdicts.h"
#include "net/outcome.h"
#include "net/url.h"
#include "timeutil/timeutil.h"

namespace zelvor::broker::binance {

namespace {

namespace json = base::json;

// Applies to the client NewBinanceConnector makes by default; one supplied through
// WithBinanceHTTPClient takes its place, with its own limits.
constexpr base::Duration kClientTimeout = base::Second * 15;
// Bound for each of a connector's two order tables. A full table is emptied before the next entry
// goes in, so neither grows past this.
constexpr std::size_t kTrackerLimit = 10000;
// Longest number text binanceRat takes. A double such as 1e300 written out in full needs 301
// digits and is refused before a rational is built from it.
constexpr std::size_t kMaxNumberText = 64;
// Milliseconds after its timestamp for which the venue still takes a signed request.
constexpr std::string_view kDefaultRecvWindow = "5000";
constexpr std::string_view kAccountCurrency = "USDT";
// Reported as the maximum by GetBalance and GetAccountInfo. It is not read from the account, and
// SetLeverage does not check against it.
constexpr double kLeverageCeiling = 125;
// What GetLeverage answers when the venue returns no row for the symbol.
constexpr double kDefaultLeverage = 20;
// Keeps the cast in SetLeverage within range: a 64-bit integer holds about 9.2e18, far above this
// bound.
constexpr double kMaxLeverageMagnitude = 1e9;

// --- wire records (the venue's JSON keys) ---

struct binancePositionMode {
  bool DualSidePosition = false;
  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("dualSidePosition", &binancePositionMode::DualSidePosition));
};

// One shape serves the placement answer, the read of a single order, the open-order list and the
// order a triggered stop sent. Quantities and prices stay the texts the venue sends; orderRow and
// orderState turn them into numbers.
struct binanceOrderResponse {
  std::int64_t OrderID = 0;
  std::string ClientOrderID, Symbol, Side, Type, OrigQty, ExecutedQty, AvgPrice, Price, Status;
  std::int64_t Time = 0;
  std::int64_t UpdateTime = 0;
  bool ReduceOnly = false;
  std::string StopPrice, PositionSide;
  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("orderId", &binanceOrderResponse::OrderID),
                      json::Field("clientOrderId", &binanceOrderResponse::ClientOrderID),
                      json::Field("symbol", &binanceOrderResponse::Symbol),
                      json::Field("side", &binanceOrderResponse::Side),
                      json::Field("type", &binanceOrderResponse::Type),
                      json::Field("origQty", &binanceOrderResponse::OrigQty),
                      json::Field("executedQty", &binanceOrderResponse::ExecutedQty),
                      json::Field("avgPrice", &binanceOrderResponse::AvgPrice),
                      json::Field("price", &binanceOrderResponse::Price),
                      json::Field("status", &binanceOrderResponse::Status),
                      json::Field("time", &binanceOrderResponse::Time),
                      json::Field("updateTime", &binanceOrderResponse::UpdateTime),
                      json::Field("reduceOnly", &binanceOrderResponse::ReduceOnly),
                      json::Field("stopPrice", &binanceOrderResponse::StopPrice),
                      json::Field("positionSide", &binanceOrderResponse::PositionSide));
};

// Shape of a conditional order, both in the list of open ones and in a read by id. AlgoID is
// numbered apart from the OrderID of plain orders, so the same number in the two records can mean
// two different orders.
struct binanceAlgoOrderResponse {
  std::int64_t AlgoID = 0;
  std::string ClientAlgoID, AlgoStatus, Symbol, Side, OrderType, TriggerPrice;
  // What it closes: its quantity, or (closePosition) the whole position whatever its size.
  std::string Quantity;
  bool ClosePosition = false;
  // The order the venue sent once the trigger was reached (a number or a text; empty before).
  json::RawMessage ActualOrderID;
  std::int64_t CreateTime = 0, UpdateTime = 0;
  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("algoId", &binanceAlgoOrderResponse::AlgoID),
                      json::Field("clientAlgoId", &binanceAlgoOrderResponse::ClientAlgoID),
                      json::Field("algoStatus", &binanceAlgoOrderResponse::AlgoStatus),
                      json::Field("symbol", &binanceAlgoOrderResponse::Symbol),
                      json::Field("side", &binanceAlgoOrderResponse::Side),
                      json::Field("orderType", &binanceAlgoOrderResponse::OrderType),
                      json::Field("triggerPrice", &binanceAlgoOrderResponse::TriggerPrice),
                      json::Field("quantity", &binanceAlgoOrderResponse::Quantity),
                      json::Field("closePosition", &binanceAlgoOrderResponse::ClosePosition),
                      json::Field("actualOrderId", &binanceAlgoOrderResponse::ActualOrderID),
                      json::Field("createTime", &binanceAlgoOrderResponse::CreateTime),
                      json::Field("updateTime", &binanceAlgoOrderResponse::UpdateTime));
};

// The part of a trade that fillPriceFromTrades reads to average one order's fills.
struct binanceUserTrade {
  std::int64_t OrderID = 0;
  std::string Price, Qty, QuoteQty;
  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("orderId", &binanceUserTrade::OrderID),
      json::Field("price", &binanceUserTrade::Price), json::Field("qty", &binanceUserTrade::Qty),
      json::Field("quoteQty", &binanceUserTrade::QuoteQty));
};

// One trade of the account trade list.
struct binanceAccountTrade {
  std::int64_t ID = 0;
  std::int64_t OrderID = 0;
  // Kept as raw text, because AccountTradesSince refuses a whole page on a side or position side
  // it does not expect.
  std::string Side, Qty, PositionSide;
  std::int64_t Time = 0;
  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("id", &binanceAccountTrade::ID), json::Field("side", &binanceAccountTrade::Side),
      json::Field("orderId", &binanceAccountTrade::OrderID),
      json::Field("qty", &binanceAccountTrade::Qty),
      json::Field("positionSide", &binanceAccountTrade::PositionSide),
      json::Field("time", &binanceAccountTrade::Time));
};

// A position row. GetPositions reads PositionAmt through PositionSizeOf, so that a text that is no
// number is noticed and not taken for a size of zero.
struct binancePositionRaw {
  std::string Symbol, PositionAmt, EntryPrice, MarkPrice, UnRealizedProfit, LiquidationPrice,
      Leverage, MarginType, PositionSide, Notional, IsolatedMargin;
  std::int64_t UpdateTime = 0;
  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("symbol", &binancePositionRaw::Symbol),
                      json::Field("positionAmt", &binancePositionRaw::PositionAmt),
                      json::Field("entryPrice", &binancePositionRaw::EntryPrice),
                      json::Field("markPrice", &binancePositionRaw::MarkPrice),
                      json::Field("unRealizedProfit", &binancePositionRaw::UnRealizedProfit),
                      json::Field("liquidationPrice", &binancePositionRaw::LiquidationPrice),
                      json::Field("leverage", &binancePositionRaw::Leverage),
                      json::Field("marginType", &binancePositionRaw::MarginType),
                      json::Field("positionSide", &binancePositionRaw::PositionSide),
                      json::Field("notional", &binancePositionRaw::Notional),
                      json::Field("isolatedMargin", &binancePositionRaw::IsolatedMargin),
                      json::Field("updateTime", &binancePositionRaw::UpdateTime));
};

// Only the four totals are used; the asset and position lists of the answer are not read.
struct binanceAccountResponse {
  std::string TotalWalletBalance, AvailableBalance, TotalUnrealizedProfit, TotalMarginBalance,
      MaxWithdrawAmount;
  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("totalWalletBalance", &binanceAccountResponse::TotalWalletBalance),
      json::Field("availableBalance", &binanceAccountResponse::AvailableBalance),
      json::Field("totalUnrealizedProfit", &binanceAccountResponse::TotalUnrealizedProfit),
      json::Field("totalMarginBalance", &binanceAccountResponse::TotalMarginBalance),
      json::Field("maxWithdrawAmount", &binanceAccountResponse::MaxWithdrawAmount));
};

// --- the process-wide filter cache, keyed by base URL "|" symbol ---

std::shared_mutex binanceFilterMu;  // guards binanceFilterCache
// The base URL in the key keeps test and live markets apart, as their filters can differ for the
// same symbol. Entries have no expiry: one stays until the cache is reset or until a miss on some
// symbol downloads the list again and overwrites it.
std::map<std::string, binanceSymbolFilters> binanceFilterCache;

// Registered once, so a swap of the venue transport empties the caches.
const bool kCacheResetRegistered = [] {
  venuecache::Register(resetBinancePriceFilterCache);
  return true;
}();

// A time the venue did not give (0, or the key absent) is no time: never the Unix epoch.
base::Time fromMillis(std::int64_t ms) {
  // A negative value is treated like 0.
  return ms > 0 ? base::Time::UnixMilli(ms).Local() : base::Time();
}

// When an order was made: its "time" where the answer carries one; a placement's answer carries
// only "updateTime", which for an order that filled at once is when it filled.
base::Time orderTime(const binanceOrderResponse& o) {
  return fromMillis(o.Time > 0 ? o.Time : o.UpdateTime);
}

// Row form of a plain order for openOrders. Both id fields hold the venue's number; the id chosen
// by the caller travels in ClientOrderID.
Order orderRow(const binanceOrderResponse& o) {
  return Order{.OrderID = std::to_string(o.OrderID),
               .ExchangeOrderID = std::to_string(o.OrderID),
               .Symbol = o.Symbol,
               .Side = internalSide(o.Side),
               .OrderType = internalOrderType(o.Type),
               .Quantity = parseFloat(o.OrigQty),
               .FilledQty = parseFloat(o.ExecutedQty),
               .Price = parseFloat(o.Price),
               .StopPrice = parseFloat(o.StopPrice),
               .ClientOrderID = o.ClientOrderID,
               .Status = mapBinanceOrderStatus(o.Status),
               .ReduceOnly = o.ReduceOnly,
               .CreatedAt = orderTime(o)};
}

// State form for a read of one order. RemainingQty is derived here, not sent by the venue: origQty
// "2" with executedQty "0.5" leaves 1.5. Status is already mapped, so callers hand KnownOrderState
// the venue's raw status beside it.
ExchangeOrderStatus orderState(const binanceOrderResponse& o) {
  const std::string id = std::to_string(o.OrderID);
  return ExchangeOrderStatus{.OrderID = id,
                             .ExchangeOrderID = id,
                             .Symbol = o.Symbol,
                             .Side = internalSide(o.Side),
                             .Type = internalOrderType(o.Type),
                             .Quantity = parseFloat(o.OrigQty),
                             .FilledQty = parseFloat(o.ExecutedQty),
                             .RemainingQty = parseFloat(o.OrigQty) - parseFloat(o.ExecutedQty),
                             .AvgPrice = parseFloat(o.AvgPrice),
                             .Status = mapBinanceOrderStatus(o.Status),
                             .CreatedAt = orderTime(o),
                             .UpdatedAt = fromMillis(o.UpdateTime),
                             .ClientOrderID = o.ClientOrderID};
}

// The venue's codes for a request it turned away before acting on it: too many requests, the
// server too busy to take it, too many orders.
bool binanceNotAccepted(std::int64_t code) {
  return code == -1003 || code == -1008 || code == -1015;
}

// -1007: "Timeout waiting for response from backend server. Send status unknown; execution
// status unknown." -4116 (futures), and -2010 "Duplicate order sent." (spot): the client order
// id is already taken, so an order under it may stand.
bool binanceMaybeCarriedOut(const binanceErrorBody& e) {
  if (e.Code == -1007 || e.Code == -4116) return true;
  // The code alone does not settle it, since -2010 also covers refusals that left no order. Only
  // the duplicate text marks the case where an order may stand.
  return e.Code == -2010 && base::EqualFold(base::TrimSpace(e.Msg), "Duplicate order sent.");
}

}  // namespace

// --- plain functions ---

std::string normalizeBinanceSymbol(std::string_view symbol) {
  // The venue's market names hold no "/" or "-" ("BTC/USDT" is BTCUSDT there); a delivery
  // contract's "_" stays.
  std::string s = JoinedSymbol(symbol, "/- ");
  // A quote of plain USD means the USDT market: BTC/USD joins to BTCUSD and becomes BTCUSDT.
  // BTCUSDT does not end in USD and stays as it is, so a second pass changes nothing;
  // ClosePositionNamed relies on that, because PlaceOrder normalises its symbol again.
  if (s.ends_with("USD")) s += "T";
  return s;
}

std::string BinanceConnector::CanonicalSymbol(const std::string& symbol) const {
  return normalizeBinanceSymbol(symbol);
}

// Takes order sides and position sides alike, in either case. A word it does not know goes out
// upper-cased, which leaves the venue to refuse it.
std::string binanceSide(std::string_view side) {
  const std::string s = base::ToLower(side);
  if (s == "buy" || s == "long") return "BUY";
  if (s == "sell" || s == "short") return "SELL";
  return base::ToUpper(side);
}

// Reverse of binanceSide for the two order sides. An unknown side comes back lower-cased rather
// than empty, so it stays visible to the caller.
std::string internalSide(std::string_view side) {
  const std::string s = base::ToUpper(side);
  if (s == "BUY") return "buy";
  if (s == "SELL") return "sell";
  return base::ToLower(side);
}

std::string internalOrderType(std::string_view type) {
  // The four known types are the lower-cased venue words, as is every other type.
  return base::ToLower(type);
}

// Folds the venue's states into the broker's. An order being cancelled still counts as pending,
// and an expired one as cancelled, whatever it had filled; the filled quantity is reported beside
// the status. An unknown status passes through lower-cased, and an empty one stays empty, which
// conditionalNotRead replaces with pending.
OrderStatus mapBinanceOrderStatus(std::string_view status) {
  const std::string s = base::ToUpper(status);
  if (s == "NEW" || s == "PENDING_NEW" || s == "PENDING_CANCEL") {
    return std::string(kStatusPending);
  }
  if (s == "PARTIALLY_FILLED") return std::string(kStatusPartial);
  if (s == "FILLED") return std::string(kStatusFilled);
  if (s == "CANCELED" || s == "EXPIRED" || s == "EXPIRED_IN_MATCH") {
    return std::string(kStatusCancelled);
  }
  if (s == "REJECTED") return std::string(kStatusRejected);
  return base::ToLower(status);
}

// True for a status that shows the order was taken: resting, partly filled or filled. A CANCELED
// or EXPIRED answer is false here even if part of the order filled, which is why binanceAckRefusal
// also looks at the executed quantity.
bool BinanceOrderStatusAccepted(std::string_view status) {
  const std::string s = base::ToLower(base::TrimSpace(status));
  return s == "new" || s == "partially_filled" || s == "filled";
}

// A conditional order has just one status that counts as accepted, as it waits for its trigger and
// has no fill of its own.
bool BinanceAlgoOrderStatusAccepted(std::string_view status) {
  return base::ToLower(base::TrimSpace(status)) == "new";
}

// Builds the message only; whether the outcome is certain is added by binanceStatusFailure. An
// empty status gets a placeholder so that the message still reads as a sentence.
base::Error BinanceOrderStatusError(std::string_view status, std::string_view body) {
  std::string s(base::TrimSpace(status));
  if (s.empty()) s = "(no status in the response)";
  return base::Errorf("binance rejected the order: %s (response: %s)", s, truncateVenueBody(body));
}

// The four final states say for certain that the order no longer stands. Any other status, an
// empty one included, says nothing certain, so the error is marked as outcome unknown and the
// caller must not treat it as a plain refusal.
base::Error binanceStatusFailure(std::string_view status, std::string_view body) {
  base::Error err = BinanceOrderStatusError(status, body);
  const std::string s = base::ToUpper(base::TrimSpace(status));
  const bool refused =
      s == "REJECTED" || s == "CANCELED" || s == "EXPIRED" || s == "EXPIRED_IN_MATCH";
  return refused ? err : net::WithOutcomeUnknown(err);
}

// An empty error means the order counts as placed. EXPIRED with 0.3 executed is no refusal,
// because the account now holds 0.3; EXPIRED with 0 executed is a plain one, and an unfamiliar
// status with 0 executed is a failure with an unknown outcome.
base::Error binanceAckRefusal(std::string_view status, double executed, std::string_view body) {
  if (BinanceOrderStatusAccepted(status) || executed > 0) return {};
  return binanceStatusFailure(status, body);
}

// Any 2xx passes without a look at the body. Otherwise the venue's own code and message are used
// if the body holds them; a body that is not such a record, for instance a gateway's page, is
// quoted with its HTTP status instead.
base::Result<void> checkBinanceResponse(std::string_view body, int status) {
  if (status >= 200 && status <= 299) return {};
  auto e = json::Unmarshal<binanceErrorBody>(body);
  if (e && !e->Msg.empty()) {
    return base::Unexpected(
        base::Errorf("binance API error %d: %s (HTTP %d)", e->Code, e->Msg, status));
  }
  return base::Unexpected(base::Errorf("binance API error: HTTP %d: %s", status, body));
}

// Used for requests that place or cancel an order, where a failure must also say whether the venue
// may have acted. Reads use checkBinanceResponse, since repeating a read changes nothing.
base::Result<void> checkBinanceOrderAnswer(std::string_view body, int status) {
  auto ok = checkBinanceResponse(body, status);
  if (ok) return ok;
  // An unreadable body gives a blank record here, so the HTTP status alone decides below.
  const binanceErrorBody e = json::Unmarshal<binanceErrorBody>(body).value_or(binanceErrorBody{});
  // This comes before the status test on purpose: the code -1008 under HTTP 503 is a request that
  // was turned away, although a 5xx without such a code leaves the outcome unknown.
  if (binanceNotAccepted(e.Code)) return ok;
  // A 5xx or a 408 can arrive after the request reached the venue's order system, so the order may
  // stand. A 400 with some other code falls through and stays a plain refusal.
  if (binanceMaybeCarriedOut(e) || status >= 500 || status == 408) {
    return base::Unexpected(net::WithOutcomeUnknown(ok.error()));
  }
  return ok;
}

// Drops characters the venue does not take and cuts the rest at 36: "abc 12#x" becomes "abc12x".
// Placing and finding both run the id through here, so a lookup asks for the id that was sent. An
// id with no usable character gives an empty text, which PlaceOrder leaves out and findByClientID
// refuses.
std::string binanceClientOrderID(std::string_view supplied) {
  constexpr std::size_t kMaxLength = 36;
  std::string out;
  for (char c : supplied) {
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                         (c >= '0' && c <= '9') || c == '.' || c == ':' || c == '/' || c == '_' ||
                         c == '-';
    if (allowed && out.size() < kMaxLength) out.push_back(c);
  }
  return out;
}

// Turns a decimal text into an exact rational, so that the rounding further down works without
// binary fractions. Blank text is an error, not zero. A sign is let through, so a caller that
// needs a positive value tests for it itself, as tickRat does.
base::Result<base::Rat> binanceRat(std::string_view text) {
  const std::string_view t = base::TrimSpace(text);
  if (t.empty() || t.size() > kMaxNumberText) {
    return base::Unexpected(
        base::Errorf("binance: %q is not a usable number", truncateVenueBody(t)));
  }
  // Only digits, signs and a point pass. This keeps out an exponent such as "1e-5", a fraction
  // such as "1/3", and the words for infinity and not-a-number that a double can be printed as.
  for (char c : t) {
    if (!(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') {
      return base::Unexpected(base::Errorf("binance: %q is not a plain decimal number", t));
    }
  }
  auto r = base::Rat::Parse(t);
  if (!r) return base::Unexpected(base::Errorf("binance: %q is not a number", t));
  return r;
}

// Goes through decimal text rather than the double's binary value, so that 0.1 can be a whole
// multiple of a tick of 0.1. The 'f' form avoids an exponent, which binanceRat would refuse.
base::Result<base::Rat> binanceFloatRat(double v) {
  return binanceRat(base::FormatFloat(v, 'f', -1, 64));
}

// Counts the decimals that matter in a tick or step: "0.00100000" gives 3, "1.000" and "10" give
// 0. A whole multiple of the tick never needs more decimals than that, so printing with this count
// loses nothing.
int binanceDecimals(std::string_view text) {
  const std::size_t dot = text.find('.');
  if (dot == std::string_view::npos) return 0;
  std::string_view frac = text.substr(dot + 1);
  while (!frac.empty() && frac.back() == '0') frac.remove_suffix(1);
  return static_cast<int>(frac.size());
}

namespace {

// Refuses zero as well as a negative tick, because the tick is the divisor in roundRatToTick.
base::Result<base::Rat> tickRat(std::string_view tick) {
  auto t = binanceRat(tick);
  if (!t) return base::Unexpected(t.error());
  if (t->Sign() <= 0) {
    return base::Unexpected(base::Errorf("binance: non-positive tick size %q", tick));
  }
  return t;
}

}  // namespace

base::Result<std::string> roundRatToTick(const base::Rat& price, std::string_view priceText,
                                         std::string_view tick, std::string_view side) {
  auto t = tickRat(tick);
  if (!t) return base::Unexpected(t.error());
  auto n = truncQuotient(price, *t);
  if (!n) return base::Unexpected(n.error());
  // The multiplication tells whether the price already lies on a tick; if it does, a sell keeps it
  // rather than moving one tick up.
  if (base::EqualFold(side, "SELL") && *n * *t != price) *n += base::Rat(1);
  const base::Rat result = *n * *t;
  // A buy below one tick truncates to zero ticks, and a price of zero must not be sent.
  if (result.Sign() <= 0) {
    return base::Unexpected(
        base::Errorf("binance: price %s rounds to zero on tick %s", priceText, tick));
  }
  return result.FloatString(binanceDecimals(tick));
}

// The tick is tested before the price, so when both are bad the error names the tick.
base::Result<std::string> roundPriceToTick(double price, std::string_view tick,
                                           std::string_view side) {
  if (auto t = tickRat(tick); !t) return base::Unexpected(t.error());
  auto p = binanceFloatRat(price);
  if (!p) return base::Unexpected(p.error());
  return roundRatToTick(*p, base::Sprintf("%v", price), tick, side);
}

// Rounds down only, so an order is never larger than asked: 0.0279 on step "0.001" holds 27 steps
// and gives "0.027". The text it returns goes into the request unchanged; turning it back into a
// double could bring digits off the step.
base::Result<std::string> floorQuantityToStep(double quantity, const binanceLotSizeInfo& lot) {
  auto step = binanceRat(lot.StepSize);
  if (!step) return base::Unexpected(step.error());
  if (step->Sign() <= 0) {
    return base::Unexpected(base::Errorf("binance: non-positive lot step %q", lot.StepSize));
  }
  auto q = binanceFloatRat(quantity);
  if (!q) return base::Unexpected(q.error());
  auto n = truncQuotient(*q, *step);
  if (!n) return base::Unexpected(n.error());
  const base::Rat result = *n * *step;
  const int decimals = binanceDecimals(lot.StepSize);
  // A quantity below one step ends here, as does a zero or negative one.
  if (result.Sign() <= 0) {
    return base::Unexpected(
        base::Errorf("binance: quantity %v floors to zero on lot step %s", quantity, lot.StepSize));
  }
  const std::string text = result.FloatString(decimals);
  if (!lot.MinQty.empty()) {
    // The floored quantity is compared, since that is what would be sent: 0.0019 on step 0.001
    // becomes 0.001 and fails a minimum of 0.002. A minimum that is absent or cannot be read skips
    // the test.
    if (auto min = binanceRat(lot.MinQty); min && result < *min) {
      return base::Unexpected(
          base::Errorf("binance: quantity %v (floored to %s) is below the minimum order size %s",
                       quantity, text, lot.MinQty));
    }
  }
  return text;
}

// Takes the exclusive lock because readers in filters may be looking at the map. The next filter
// lookup after this downloads the list again.
void resetBinancePriceFilterCache() {
  std::unique_lock lock(binanceFilterMu);
  binanceFilterCache = {};
}

// Writes into the caller's map: the timestamp is replaced on every call, so a map used twice is
// signed with the current time, while a recvWindow the caller set is kept.
std::string buildSignedQuery(std::map<std::string, std::string>& params, std::string_view secret) {
  params["timestamp"] = std::to_string(VenueNow().UnixMilli());
  if (!params.contains("recvWindow")) params["recvWindow"] = std::string(kDefaultRecvWindow);
  std::string query;
  for (const auto& [k, v] : params) {  // std::map: ascending byte order of the keys
    if (!query.empty()) query += '&';
    query += net::QueryEscape(k) + "=" + net::QueryEscape(v);
  }
  // The signature covers the query exactly as it is sent, escapes and key order included, and is
  // appended last because it cannot cover itself. Any change to the query after this point makes
  // the venue refuse the request.
  const std::string signature = base::hex::EncodeToString(base::HmacSha256(secret, query));
  return query + "&signature=" + signature;
}

// --- construction and identity ---

BinanceOption WithBinanceHTTPClient(std::shared_ptr<const net::Client> client) {
  // A null client leaves the connector's default in place. The one passed in is wrapped by
  // RefusingRedirects first, so a custom client does not bring its own redirect handling.
  return [client = std::move(client)](BinanceConnector& c) {
    if (client) c.rest_.client = RefusingRedirects(client);
  };
}

std::shared_ptr<BinanceConnector> NewBinanceConnector(std::string apiKey, std::string apiSecret,
                                                      std::string baseURL, bool isTestnet,
                                                      const std::vector<BinanceOption>& options) {
  (void)kCacheResetRegistered;
  std::shared_ptr<BinanceConnector> c(new BinanceConnector());
  c->rest_ = binanceRequester{.apiKey = std::move(apiKey),
                              .apiSecret = std::move(apiSecret),
                              .baseURL = TrimBaseURL(std::move(baseURL)),
                              .client = NewVenueHTTPClient(kClientTimeout)};
  c->isTestnet_ = isTestnet;
  // Options run after rest_ is filled in; run earlier, a client they set would be overwritten by
  // the default one. Empty options are skipped.
  for (const BinanceOption& option : options) {
    if (option) option(*c);
  }
  return c;
}

ConnectorCapabilities BinanceConnector::Capabilities() const {
  return ConnectorCapabilities{.SupportsLeverage = true,
                               .SupportsGetOpenOrders = true,
                               .SupportsTPSL = true,
                               .Is24x7Market = true,
                               .AssetClass = "crypto"};
}

// --- transport ---

// --- identity operations ---

base::Result<void> BinanceConnector::Ping(const base::Context& ctx) {
  // Sent without a signature, so success shows that the venue answers and says nothing about the
  // API keys.
  auto a = doRequest(ctx, "GET", "/fapi/v1/ping", "", std::nullopt);
  if (!a) return base::Unexpected(base::Errorf("ping: %w", a.error()));
  return checkBinanceResponse(a->body, a->status);
}

// Refuses only on a readable 2xx answer that says both position sides are in use. A failed or
// unreadable read returns success, so callers cannot take success as proof of one-way mode;
// PlaceOrder then goes on to its next step.
base::Result<void> BinanceConnector::refuseHedgeMode(const base::Context& ctx) const {
  auto a = doSignedRequest(ctx, "GET", "/fapi/v1/positionSide/dual", {});
  if (!a || a->status < 200 || a->status > 299) return {};
  auto mode = json::Unmarshal<binancePositionMode>(a->body);
  if (!mode || !mode->DualSidePosition) return {};
  return base::Unexpected(base::NewError(
      "binance: the account is in Hedge Mode; this connector places one-way orders only. Switch "
      "Position Mode to One-way Mode in Binance Futures preferences (it can only be changed "
      "while you hold no position and have no open orders), then retry"));
}

base::Result<void> BinanceConnector::ValidateCredentials(const base::Context& ctx) {
  // The account read must come first: refuseHedgeMode passes over its own request failures, so a
  // bad key would go unnoticed if it ran alone.
  auto a = doSignedRequest(ctx, "GET", "/fapi/v2/account", {});
  if (!a) return base::Unexpected(base::Errorf("validate credentials: %w", a.error()));
  if (auto ok = checkBinanceResponse(a->body, a->status); !ok) return ok;
  return refuseHedgeMode(ctx);
}

// --- exchange filters ---

base::Result<std::string> BinanceConnector::exchangeInfo(const base::Context& ctx) const {
  auto a = doRequest(ctx, "GET", "/fapi/v1/exchangeInfo", "", std::nullopt);
  if (!a) return base::Unexpected(base::Errorf("get exchange info: %w", a.error()));
  if (auto ok = checkBinanceResponse(a->body, a->status); !ok) {
    return base::Unexpected(ok.error());
  }
  return std::move(a->body);
}

// Returns both filters of a symbol, from the cache if possible, otherwise by reading the venue's
// full list. The symbol must already be in the venue's form apart from its letter case. An empty
// TickSize or StepSize in the result means that filter was not listed; tickSize and lotSize turn
// that into an error.
base::Result<binanceSymbolFilters> BinanceConnector::filters(const base::Context& ctx,
                                                             const std::string& symbol) const {
  // Symbols are listed in upper case; a key in one case finds a symbol the venue lists in another.
  auto keyOf = [&](std::string_view sym) { return rest_.baseURL + "|" + base::ToUpper(sym); };
  const std::string key = keyOf(symbol);
  {
    // The shared lock ends with this block, so it is not held across the download. Two threads
    // that both miss each download the list, and the later one to finish overwrites the entries of
    // the first.
    std::shared_lock lock(binanceFilterMu);
    if (auto it = binanceFilterCache.find(key); it != binanceFilterCache.end()) return it->second;
  }
  auto info = exchangeInfo(ctx);
  if (!info) return base::Unexpected(info.error());
  auto listed = decode<binanceExchangeInfo>(*info, "parse exchange info");
  if (!listed) return base::Unexpected(listed.error());
  // The answer lists every symbol with every filter: all of them are kept from this one read, so
  // neither the other filter of this symbol nor the first order on another symbol downloads the
  // venue's whole list again. The first entry of a symbol listed twice is the one kept.
  std::map<std::string, binanceSymbolFilters> read;
  for (const binanceSymbolInfo& s : listed->Symbols) {
    if (base::TrimSpace(s.Symbol).empty()) continue;
    binanceSymbolFilters f;
    for (const binanceFilter& filter : s.Filters) {
      // The first non-empty filter of each kind wins; a later one of the same kind is ignored.
      // Step and minimum quantity are taken from the same LOT_SIZE entry.
      if (filter.FilterType == "PRICE_FILTER" && !filter.TickSize.empty() && f.TickSize.empty()) {
        f.TickSize = filter.TickSize;
      } else if (filter.FilterType == "LOT_SIZE" && !filter.StepSize.empty() &&
                 f.Lot.StepSize.empty()) {
        f.Lot = binanceLotSizeInfo{.StepSize = filter.StepSize, .MinQty = filter.MinQty};
      }
    }
    read.emplace(keyOf(s.Symbol), std::move(f));
  }
  std::optional<binanceSymbolFilters> found;
  // The wanted entry is copied out first, because the loop below moves the values out of this map.
  if (auto it = read.find(key); it != read.end()) found = it->second;
  {
    std::unique_lock lock(binanceFilterMu);
    for (auto& [k, f] : read) binanceFilterCache.insert_or_assign(k, std::move(f));
  }
  // A missing symbol is an error and is not remembered, so asking for it again downloads the list
  // again.
  if (!found) return base::Unexpected(base::Errorf("binance: %s is not listed", symbol));
  return *found;
}

base::Result<std::string> BinanceConnector::tickSize(const base::Context& ctx,
                                                     const std::string& symbol) const {
  auto f = filters(ctx, symbol);
  if (!f) return base::Unexpected(f.error());
  // Kept apart from "not listed": the symbol exists but carries no price filter. PlaceOrder goes
  // on without a tick, whereas a missing LOT_SIZE stops the order.
  if (f->TickSize.empty()) {
    return base::Unexpected(base::Errorf("binance: %s has no PRICE_FILTER", symbol));
  }
  return f->TickSize;
}

base::Result<binanceLotSizeInfo> BinanceConnector::lotSize(const base::Context& ctx,
                                                           const std::string& symbol) const {
  auto f = filters(ctx, symbol);
  if (!f) return base::Unexpected(f.error());
  if (f->Lot.StepSize.empty()) {
    return base::Unexpected(base::Errorf("binance: %s has no LOT_SIZE", symbol));
  }
  return f->Lot;
}

// --- order tracker ---

void BinanceConnector::trackOrder(const std::string& order_id, const std::string& symbol) {
  // One mutex guards both tables. A full symbol table is dropped whole rather than trimmed; a
  // dropped id can be found again through the open-order listing for as long as its order rests.
  std::unique_lock lock(mu_);
  if (orderSymbols_.size() >= kTrackerLimit) orderSymbols_ = {};
  orderSymbols_[order_id] = symbol;
}

void BinanceConnector::trackAlgoOrder(const std::string& order_id) {
  std::unique_lock lock(mu_);
  if (algoOrderIDs_.size() >= kTrackerLimit) algoOrderIDs_ = {};
  algoOrderIDs_.insert(order_id);
}

// Returns a copy, since a reference into the table could be left dangling once the lock is gone.
// An empty text means the id is not known.
std::string BinanceConnector::lookupSymbol(const std::string& order_id) const {
  std::shared_lock lock(mu_);
  auto it = orderSymbols_.find(order_id);
  return it == orderSymbols_.end() ? std::string() : it->second;
}

bool BinanceConnector::isAlgoOrder(const std::string& order_id) const {
  std::shared_lock lock(mu_);
  return algoOrderIDs_.contains(order_id);
}

// --- orders and fills ---

base::Result<OrderResult> BinanceConnector::PlaceOrder(const base::Context& ctx,
                                                       const OrderRequest& request) {
  // A copy is needed because the symbol is rewritten to the venue's form, which the filter lookup
  // and the request both use.
  OrderRequest req = request;
  req.Symbol = normalizeBinanceSymbol(req.Symbol);
  if (auto ok = refuseHedgeMode(ctx); !ok) return base::Unexpected(ok.error());
  // From here down to the POST every failure comes before anything was sent. The quantity cannot
  // be rounded without the lot step, so an order without one is not attempted.
  auto lot = lotSize(ctx, req.Symbol);
  if (!lot) {
    return base::Unexpected(
        base::Errorf("binance: cannot size order for %s without its LOT_SIZE filter: %w",
                     req.Symbol, BeforeOrderSent(lot.error())));
  }
  auto qty = floorQuantityToStep(req.Quantity, *lot);
  if (!qty) return base::Unexpected(qty.error());

  std::map<std::string, std::string> params{
      {"symbol", req.Symbol}, {"side", binanceSide(req.Side)}, {"quantity", *qty}};
  // The comparison is exact and in lower case; any other Type takes the market branch.
  if (req.Type == "limit") {
    params["type"] = "LIMIT";
    params["timeInForce"] = "GTC";
    if (req.Price) {
      // A price the filters cannot round still goes out as given: the venue judges it.
      std::string price = base::FormatFloat(*req.Price, 'f', -1, 64);
      // Rounding uses the side already mapped to BUY or SELL, so that a request with side "short"
      // rounds up like any sell.
      if (auto tick = tickSize(ctx, req.Symbol); tick) {
        if (auto rounded = roundPriceToTick(*req.Price, *tick, params["side"]); rounded) {
          price = *rounded;
        }
      }
      params["price"] = price;
    }
  } else {
    params["type"] = "MARKET";
  }
  if (req.ReduceOnly) params["reduceOnly"] = "true";
  // The venue refuses a second order under an id while the first is open, and the id finds the
  // order again after an answer that never came.
  if (std::string id = binanceClientOrderID(req.ClientOrderID); !id.empty()) {
    // Noted before the request goes out, so that the send time is on record even if no answer
    // arrives. FindOrderByClientIDSentAt reads it back when it is given no time itself.
    sent_.Note(id);
    params["newClientOrderId"] = std::move(id);
  }
  // Asks for the answer form that carries status, executed quantity and average price, which the
  // code below reads.
  params["newOrderRespType"] = "RESULT";

  // Sent once: a time-out leaves the order's fate to the venue and is never resent.
  auto a = doSignedRequest(ctx, "POST", "/fapi/v1/order", std::move(params));
  if (!a) return base::Unexpected(base::Errorf("place order: %w", a.error()));
  if (auto ok = checkBinanceOrderAnswer(a->body, a->status); !ok) {
    return base::Unexpected(ok.error());
  }
  // A 2xx answer means the venue took the request; one that cannot be read leaves the order's
  // fate open.
  auto o = decode<binanceOrderResponse>(a->body, "parse order response");
  if (!o) return base::Unexpected(net::WithOutcomeUnknown(o.error()));
  const double filled = parseFloat(o->ExecutedQty);
  // A 2xx answer can still carry an order that ended at once without a fill; that is reported as
  // an error and not as a result.
  if (base::Error refused = binanceAckRefusal(o->Status, filled, a->body)) {
    return base::Unexpected(refused);
  }
  const std::string id = std::to_string(o->OrderID);
  // Recorded so that a later status read or cancel knows the symbol without listing the open
  // orders.
  trackOrder(id, o->Symbol);
  if (!BinanceOrderStatusAccepted(o->Status)) {
    base::Logf("[BINANCE] %s order %s ended %s after filling %s of %s; reporting the fill",
               o->Symbol, id, o->Status, o->ExecutedQty, o->OrigQty);
  }

  // Set from the trades only when the answer reports a fill without a price. A failure of that
  // extra read is ignored, because the order has been placed and an error here would hide it from
  // the caller.
  double avg = parseFloat(o->AvgPrice);
  if (avg <= 0 && filled > 0) {
    // The venue's answer may lack the price of a fill it reports; the trades of the order
    // carry it. Without them the result keeps what the answer said.
    if (auto p = fillPriceFromTrades(ctx, o->Symbol, o->OrderID); p && *p > 0) avg = *p;
  }
  // Quantity is what the venue recorded, after rounding down, and can be less than the request
  // asked for. FilledQty can be below it even though the call succeeded.
  return OrderResult{.OrderID = id,
                     .ExchangeOrderID = id,
                     .Symbol = o->Symbol,
                     .Side = internalSide(o->Side),
                     .Type = internalOrderType(o->Type),
                     .Quantity = parseFloat(o->OrigQty),
                     .FilledQty = filled,
                     .AvgPrice = avg,
                     .Status = mapBinanceOrderStatus(o->Status),
                     .CreatedAt = orderTime(*o)};
}

// Averages an order's trades by size: 1 at 100 and 3 at 104 give quotes of 100 and 312, so 412
// over 4, or 103. A plain mean of the two prices would give 102. No matching trade is an error,
// not a price of zero.
base::Result<double> BinanceConnector::fillPriceFromTrades(const base::Context& ctx,
                                                           const std::string& symbol,
                                                           std::int64_t order_id) const {
  auto a = doSignedRequest(ctx, "GET", "/fapi/v1/userTrades",
                           {{"symbol", symbol}, {"orderId", std::to_string(order_id)}});
  if (!a) return base::Unexpected(base::Errorf("recover fill price: %w", a.error()));
  if (auto ok = checkBinanceResponse(a->body, a->status); !ok) {
    return base::Unexpected(ok.error());
  }
  auto trades = decode<std::vector<binanceUserTrade>>(a->body, "recover fill price: parse trades");
  if (!trades) return base::Unexpected(trades.error());
  base::Rat qty, quote;  // exact: the average reaches the cloud as the fill price
  for (const binanceUserTrade& t : *trades) {
    // A trade of another order (an answer from the wrong route) does not price this one.
    if (t.OrderID != 0 && t.OrderID != order_id) continue;
    // Quantity and quote are summed over the same trades; skipping a trade in only one of the sums
    // would shift the average.
    qty += ExactNumber(t.Qty);
    quote += ExactNumber(t.QuoteQty);
  }
  if (qty.Sign() > 0) return AveragePrice(quote, qty);
  return base::Unexpected(
      base::Errorf("recover fill price: no trades found for order %d on %s", order_id, symbol));
}

base::Result<std::vector<AccountTrade>> BinanceConnector::AccountTradesSince(
    const base::Context& ctx, const std::string& symbol, base::Time since) {
  // The list answers a window of a week at most, or pages on from a trade id, and keeps six
  // months of trades.
  const std::string sym = normalizeBinanceSymbol(symbol);
  // Read captures ctx and sym by reference, so the list must not outlive this call.
  // WalkAccountTrades gets the venue's limits and this reader, and the reader supplies the rows
  // for the parameters it is handed.
  const TradeList list{
      .Name = "binance",
      .Window = base::Hour * 24 * 7,
      .Kept = base::Hour * 24 * 180,
      .KeptName = "six months",
      .Read =
          [&](std::map<std::string, std::string> params) -> base::Result<std::vector<TradeRow>> {
        auto page = accountTradePage<binanceAccountTrade>(
            doSignedRequest(ctx, "GET", "/fapi/v1/userTrades", std::move(params)));
        if (!page) return base::Unexpected(page.error());
        std::vector<TradeRow> rows;
        for (const binanceAccountTrade& t : *page) {
          // A leg of a hedge-mode book moves that leg, not the one position counted here.
          if (!t.PositionSide.empty() && t.PositionSide != "BOTH") {
            return base::Unexpected(base::Errorf(
                "binance %s: the account trades both legs of the market; its one position cannot "
                "be told from its trades",
                sym));
          }
          // One unreadable trade fails the whole page: leaving it out would make the sum of the
          // signed quantities wrong with no sign of it. Infinity and not-a-number parse as
          // doubles, hence the separate test.
          const base::Result<double> qty = base::ParseFloat(t.Qty);
          if (!qty || !std::isfinite(*qty) || (t.Side != "BUY" && t.Side != "SELL")) {
            return base::Unexpected(
                base::Errorf("account trades: trade %d of %s cannot be read", t.ID, sym));
          }
          // Buys count up and sells down, so the signed quantities add up to the change in the
          // position: BUY 0.5 and SELL 0.2 give +0.3.
          rows.push_back({.ID = t.ID,
                          .OrderID = t.OrderID,
                          .Time = t.Time,
                          .Signed = t.Side == "BUY" ? *qty : -*qty});
        }
        return rows;
      }};
  return WalkAccountTrades(list, sym, since, timeutil::Now(), tradeReach_);
}

base::Result<OrderResult> BinanceConnector::ClosePosition(const base::Context& ctx,
                                                          const std::string& symbol,
                                                          std::optional<double> quantity) {
  // An empty client id makes PlaceOrder send none.
  return ClosePositionNamed(ctx, symbol, quantity, "");
}

// Closes by placing an ordinary market order on the opposite side, so PlaceOrder's rounding and
// answer checks hold here too. The position is read first because its side decides the order's
// side, even when the caller gives a quantity.
base::Result<OrderResult> BinanceConnector::ClosePositionNamed(const base::Context& ctx,
                                                               const std::string& symbol,
                                                               std::optional<double> quantity,
                                                               const std::string& client_order_id) {
  const std::string sym = normalizeBinanceSymbol(symbol);
  auto pos = GetPosition(ctx, sym);
  if (!pos) {
    return base::Unexpected(
        base::Errorf("get position for close: %w", BeforeOrderSent(pos.error())));
  }
  // A flat market has its own error kind, so that a caller can tell it from a failed read.
  if (!*pos) return base::Unexpected(base::Errorf("%w: %s", ErrNothingToReduce, sym));
  // ReduceOnly matters because the position can shrink between the read and the order: without it,
  // the excess would open a position the other way. A quantity given by the caller is used as it
  // is, not capped at the position's size.
  OrderRequest req{.Symbol = sym,
                   .Side = (*pos)->Side == "short" ? "buy" : "sell",
                   .Type = "market",
                   .Quantity = quantity ? *quantity : (*pos)->Quantity,
                   .ReduceOnly = true,
                   .ClientOrderID = client_order_id};
  return PlaceOrder(ctx, req);
}

base::Result<ExchangeOrderStatus> BinanceConnector::GetOrderStatus(const base::Context& ctx,
                                                                   const std::string& order_id) {
  return orderStatus(ctx, "", order_id);
}

// Works out in which numbering an id belongs, then reads it there. An id already in a table skips
// the search. Otherwise the open orders are listed; if that does not show it, the id is tried as a
// conditional order. An empty symbol means that the caller named no market, and it widens the
// listing to the whole account.
base::Result<ExchangeOrderStatus> BinanceConnector::orderStatus(const base::Context& ctx,
                                                                const std::string& symbol,
                                                                const std::string& order_id) {
  if (!isAlgoOrder(order_id) && lookupSymbol(order_id).empty()) {
    // Neither placed nor seen by this process (it may have restarted since): a resting order is
    // listed with its symbol; one that no longer rests and is one of this app's stops is a
    // conditional order, which the venue reads by its own id alone. The listing names the market
    // asked about where there is one: the account's whole listing weighs 40 a list against the
    // venue's per-minute budget, one market's 1.
    auto rows = openOrders(ctx, symbol);
    if (!rows) {
      return base::Unexpected(base::Errorf("get order status: resolve symbol for order %s: %w",
                                           order_id, rows.error()));
    }
    // openOrders has already recorded the conditional rows in both tables through openAlgoOrders;
    // this loop adds the symbols of the plain ones, so the test below sees either kind.
    for (const Order& o : *rows) trackOrder(o.OrderID, o.Symbol);
    if (!isAlgoOrder(order_id) && lookupSymbol(order_id).empty()) {
      std::string client;
      auto algo = algoOrderState(ctx, "algoId", order_id, &client);
      if (!algo) return base::Unexpected(base::Errorf("get order status: %w", algo.error()));
      // Only a stop or take-profit of this app is taken for the order asked: the venue numbers
      // conditional orders apart from plain ones, so another order may carry the same number.
      if (*algo && (IsOwnStopClientOrderID(client) || IsOwnTakeProfitClientOrderID(client))) {
        // Recorded in both tables, so the next read of this id goes straight to the conditional
        // endpoint.
        trackOrder(order_id, (*algo)->Symbol);
        trackAlgoOrder(order_id);
        return std::move(**algo);
      }
      // Not listed, and not found by its own read: asked on a market, a stop of this app that no
      // longer works and whose record has gone (the listing above left nothing to read again).
      if (!*algo && !symbol.empty()) {
        return base::Unexpected(base::Errorf(
            "get order status: %w",
            base::Wrapped(base::Sprintf("binance: order %s is not among the open orders of %s, "
                                        "and the venue finds no conditional order under it: it "
                                        "keeps one 90 days (one ended without a fill, 3 days)",
                                        order_id, normalizeBinanceSymbol(symbol)),
                          {ErrCannotSayNone, ErrNoLongerWorks})));
      }
      // Reached when no market was named, or when the id belongs to a conditional order that does
      // not carry one of this app's ids. Neither case proves that the order is gone, so the error
      // lacks the two kinds attached above.
      return base::Unexpected(base::Errorf(
          "get order status: symbol not found for order %s (not in open orders, algo orders, or "
          "tracker)",
          order_id));
    }
  }
  // Tested before the plain read, because the same number sent to the plain endpoint could name a
  // different order.
  if (isAlgoOrder(order_id)) {
    auto algo = algoOrderState(ctx, "algoId", order_id);
    if (!algo) return base::Unexpected(base::Errorf("get order status: %w", algo.error()));
    if (!*algo) return conditionalNotRead(ctx, symbol, order_id);
    return std::move(**algo);
  }
  // Normally answered from the table filled above. If another thread emptied the table in the
  // meantime, this lists the open orders once more.
  auto sym = resolveSymbol(ctx, order_id);
  if (!sym) return base::Unexpected(base::Errorf("get order status: %w", sym.error()));
  auto a = doSignedRequest(ctx, "GET", "/fapi/v1/order", {{"orderId", order_id}, {"symbol", *sym}});
  if (!a) return base::Unexpected(base::Errorf("get order status: %w", a.error()));
  if (auto ok = checkBinanceResponse(a->body, a->status); !ok) {
    return base::Unexpected(ok.error());
  }
  auto o = decode<binanceOrderResponse>(a->body, "parse order");
  if (!o) return base::Unexpected(o.error());
  // The id in the answer is compared with the id asked for, so that a mixed-up answer is not
  // reported as this order's state.
  if (base::Error other = AnswerForAnotherOrder("binance", order_id, std::to_string(o->OrderID))) {
    return base::Unexpected(base::Errorf("get order status: %w", other));
  }
  return KnownOrderState("binance", orderState(*o), o->Status);
}

base::Result<ExchangeOrderStatus> BinanceConnector::GetOrderStatusForSymbol(
    const base::Context& ctx, const std::string& symbol, const std::string& order_id) {
  // Conditional orders are numbered apart from plain ones, and each market's apart from the
  // others': a read by id alone may answer about another market's order under the same number.
  auto st = orderStatus(ctx, symbol, order_id);
  // Both symbols go through the same normalisation before they are compared, so "BTC/USDT" asked
  // and "BTCUSDT" answered count as the same market.
  if (!st) return st;
  const std::string asked = normalizeBinanceSymbol(symbol);
  if (base::Error other =
          AnswerForAnotherMarket("binance", order_id, asked, normalizeBinanceSymbol(st->Symbol))) {
    return base::Unexpected(base::Errorf("get order status: %w", other));
  }
  return st;
}

// Called when an id is known as conditional but its own read finds nothing. The open list is the
// second opinion: a row there means the order still works, and only an order missing from both is
// reported as one that no longer works. If the listing fails, the error says so and makes no such
// claim.
base::Result<ExchangeOrderStatus> BinanceConnector::conditionalNotRead(
    const base::Context& ctx, const std::string& symbol, const std::string& order_id) {
  // With no market given, the recorded symbol narrows the listing to one market; if that is empty
  // too, the whole account is listed.
  const std::string market = symbol.empty() ? lookupSymbol(order_id) : symbol;
  auto rows = openAlgoOrders(ctx, market);
  if (!rows) {
    return base::Unexpected(base::Errorf(
        "get order status: the venue finds no conditional order %s, and its open ones could not "
        "be listed: %w",
        order_id, rows.error()));
  }
  for (const Order& o : *rows) {
    if (o.OrderID != order_id) continue;
    // Built from a listing row, so quantity, fills and times are left unset. An open row without a
    // status is reported as pending.
    return ExchangeOrderStatus{.OrderID = o.OrderID,
                               .ExchangeOrderID = o.OrderID,
                               .Symbol = o.Symbol,
                               .Side = o.Side,
                               .Type = o.OrderType,
                               .Status = o.Status.empty() ? std::string(kStatusPending) : o.Status,
                               .ClientOrderID = o.ClientOrderID};
  }
  return base::Unexpected(base::Errorf(
      "get order status: %w",
      base::Wrapped(base::Sprintf("binance: conditional order %s is not among the open ones, and "
                                  "the venue finds no record of it: it keeps one 90 days (one "
                                  "ended without a fill, 3 days)",
                                  order_id),
                    {ErrCannotSayNone, ErrNoLongerWorks})));
}

// Adds one conclusion to GetOrderStatusForSymbol: if the venue holds no record of an order recent
// enough that a fill would still be on record, the order is reported as cancelled. The caller's
// placed_since must not be earlier than the truth requires proof for, so a zero time leaves the
// first answer unchanged.
base::Result<ExchangeOrderStatus> BinanceConnector::ProtectiveOrderState(
    const base::Context& ctx, const std::string& symbol, const std::string& order_id,
    base::Time placed_since) {
  auto st = GetOrderStatusForSymbol(ctx, symbol, order_id);
  // Only the "cannot say none" error is open to this conclusion. A network failure or a refusal
  // passes through, since it tells nothing about the order.
  if (st || !base::Is(st.error(), ErrCannotSayNone) || placed_since.IsZero()) return st;
  // Placed after placed_since, well within the span the venue keeps an order that filled
  // anything: its record went because it filled nothing.
  constexpr base::Duration kSlack = base::Hour;
  const ReadReach reach = RecordReads().stateByID;
  // An hour of slack covers the edge of the span. An order placed 10 days ago is well inside 90
  // days and becomes cancelled; one placed 89 days and 23.5 hours ago crosses the limit with the
  // added hour and keeps the error.
  if (timeutil::Now().Sub(placed_since) + kSlack >= reach.span) return st;
  return ExchangeOrderStatus{.OrderID = order_id,
                             .ExchangeOrderID = order_id,
                             .Symbol = normalizeBinanceSymbol(symbol),
                             .Status = std::string(kStatusCancelled)};
}

// Has three results: an error when the state cannot be told, an empty optional when the venue
// knows no such order, and a state otherwise. key names the parameter that value is sent under,
// "algoId" or "clientAlgoId". A triggered order costs a second request, for the plain order it
// sent.
base::Result<std::optional<ExchangeOrderStatus>> BinanceConnector::algoOrderState(
    const base::Context& ctx, const std::string& key, const std::string& value,
    std::string* clientID) {
  auto a = doSignedRequest(ctx, "GET", "/fapi/v1/algoOrder", {{key, value}});
  if (!a) return base::Unexpected(base::Errorf("read conditional order %s: %w", value, a.error()));
  if (auto ok = checkBinanceResponse(a->body, a->status); !ok) {
    // -2013 "Order does not exist.": the venue never held a conditional order under it.
    if (auto e = json::Unmarshal<binanceErrorBody>(a->body); e && e->Code == -2013) {
      return std::optional<ExchangeOrderStatus>();
    }
    return base::Unexpected(ok.error());
  }
  auto o = decode<binanceAlgoOrderResponse>(a->body, "parse conditional order");
  if (!o) return base::Unexpected(o.error());
  const std::string id = std::to_string(o->AlgoID);
  // The answer is checked against the kind of id that was asked with; comparing a client id with
  // the numeric one would refuse every answer.
  const std::string answered = key == "algoId" ? id : o->ClientAlgoID;
  if (base::Error other = AnswerForAnotherOrder("binance", value, answered)) {
    return base::Unexpected(base::Errorf("read conditional order %s: %w", value, other));
  }
  // Set as soon as the answer is known to be for this order, and thus also when a later step
  // fails. It is left untouched if the order was not found or the first read failed.
  if (clientID != nullptr) *clientID = o->ClientAlgoID;
  ExchangeOrderStatus st{.OrderID = id,
                         .ExchangeOrderID = id,
                         .Symbol = o->Symbol,
                         .Side = internalSide(o->Side),
                         .Type = internalOrderType(o->OrderType),
                         .CreatedAt = fromMillis(o->CreateTime),
                         .UpdatedAt = fromMillis(o->UpdateTime),
                         .ClientOrderID = o->ClientAlgoID};
  const std::string status = base::ToUpper(base::TrimSpace(o->AlgoStatus));
  // Still waiting, or on its way to sending its order: no fill can be reported yet, so the
  // quantities stay unset.
  if (status == "NEW" || status == "TRIGGERING") {
    st.Status = std::string(kStatusPending);
    return std::optional<ExchangeOrderStatus>(std::move(st));
  }
  if (status == "CANCELED" || status == "EXPIRED") {
    st.Status = std::string(kStatusCancelled);
    return std::optional<ExchangeOrderStatus>(std::move(st));
  }
  if (status == "REJECTED") {
    st.Status = std::string(kStatusRejected);
    return std::optional<ExchangeOrderStatus>(std::move(st));
  }
  // An unfamiliar state is an error rather than a guess, because taking it for pending or
  // cancelled could mislead a caller about whether a stop still protects the position.
  if (status != "TRIGGERED" && status != "FINISHED") {
    return base::Unexpected(base::Errorf("binance: conditional order %s is in the state %q: %w", id,
                                         o->AlgoStatus, ErrUnknownOrderState));
  }
  // Triggered: what it did is the order the venue sent for it, read by that order's id.
  std::string actual(base::TrimSpace(o->ActualOrderID.Text()));
  // The raw JSON may be 123 or "123"; taking off the quotes gives the same id for both. An empty
  // JSON text is two quotes and ends up empty, which the next test catches.
  if (actual.size() >= 2 && actual.front() == '"' && actual.back() == '"') {
    actual = actual.substr(1, actual.size() - 2);
  }
  if (actual.empty() || actual == "null" || actual == "0") {
    return base::Unexpected(base::Errorf(
        "binance: conditional order %s was triggered and names no order it sent, so what it "
        "filled cannot be told",
        id));
  }
  // The sent order is a plain one, so it is read from the plain endpoint, with the symbol from the
  // conditional record.
  auto r =
      doSignedRequest(ctx, "GET", "/fapi/v1/order", {{"orderId", actual}, {"symbol", o->Symbol}});
  if (!r) {
    return base::Unexpected(
        base::Errorf("read the order %s conditional order %s sent: %w", actual, id, r.error()));
  }
  if (auto ok = checkBinanceResponse(r->body, r->status); !ok) {
    return base::Unexpected(ok.error());
  }
  auto sent = decode<binanceOrderResponse>(r->body, "parse order");
  if (!sent) return base::Unexpected(sent.error());
  if (base::Error other = AnswerForAnotherOrder("binance", actual, std::to_string(sent->OrderID))) {
    return base::Unexpected(base::Errorf("read conditional order %s: %w", id, other));
  }
  auto fill = KnownOrderState("binance", orderState(*sent), sent->Status);
  if (!fill) return base::Unexpected(fill.error());
  // The result keeps the conditional order's own id, type and creation time, and takes quantities,
  // price and status from the order it sent. If stop 77 sent order 9001 and that filled 0.5, the
  // caller sees order 77 with 0.5 filled.
  st.Quantity = fill->Quantity;
  st.FilledQty = fill->FilledQty;
  st.RemainingQty = fill->RemainingQty;
  st.AvgPrice = fill->AvgPrice;
  st.Status = fill->Status;
  st.UpdatedAt = fill->UpdatedAt;
  return std::optional<ExchangeOrderStatus>(std::move(st));
}

base::Result<std::string> BinanceConnector::MinimumQuantity(const base::Context& ctx,
                                                            const std::string& symbol) {
  auto lot = lotSize(ctx, normalizeBinanceSymbol(symbol));
  if (!lot) return base::Unexpected(lot.error());
  // With no minimum listed, one step is the smallest amount that does not floor to zero, so the
  // step serves as the minimum.
  return lot->MinQty.empty() ? lot->StepSize : lot->MinQty;
}

base::Result<std::string> BinanceConnector::OrderQuantityStep(const base::Context& ctx,
                                                              const std::string& symbol) {
  auto lot = lotSize(ctx, normalizeBinanceSymbol(symbol));
  if (!lot) return base::Unexpected(lot.error());
  return lot->StepSize;
}

OrderRecordReads BinanceConnector::RecordReads() const {
  // The venue finds no order made more than 90 days ago, nor one cancelled or expired without a
  // fill made more than 3 days ago: within 90 days its "does not exist" says the order filled
  // nothing, whatever else became of it. The conditional (algo) orders, where the stops and
  // take-profits rest, are documented to be kept the same way (their query finds none made more
  // than 90 days ago, nor one cancelled or expired unfilled more than 3 days ago), so the one
  // bound holds for them too.
  constexpr base::Duration kOrderReadSpan = base::Hour * 24 * 90;
  constexpr std::string_view kBound =
      "orders made in the last 90 days (those ended without a fill, the last 3 days)";
  // ProtectiveOrderState uses the first span and FindOrderByClientIDSentAt the second. A longer
  // span would let a record the venue has already dropped pass as an order that filled nothing.
  return OrderRecordReads{
      .stateByID = {.offered = true, .span = kOrderReadSpan, .bound = kBound},
      .stateByClientID = {.offered = true, .span = kOrderReadSpan, .bound = kBound}};
}

// Always an error and sends no request; fills are reported through the order's own state.
base::Result<OrderFills> BinanceConnector::FillsOf(const base::Context&, const std::string&,
                                                   const OrderRef&) {
  return base::Unexpected(base::NewError("binance: an order's fills are not read apart from it"));
}

base::Result<std::optional<ExchangeOrderStatus>> BinanceConnector::FindOrderByClientID(
    const base::Context& ctx, const std::string& symbol, const std::string& client_order_id) {
  return FindOrderByClientIDSentAt(ctx, symbol, client_order_id, base::Time());
}

// Lets NoneWithin judge a "not found" answer against the time the order was sent, since beyond the
// venue's span a missing record proves nothing. FindOrderByClientID comes through here with a zero
// time.
base::Result<std::optional<ExchangeOrderStatus>> BinanceConnector::FindOrderByClientIDSentAt(
    const base::Context& ctx, const std::string& symbol, const std::string& client_order_id,
    base::Time sent_at) {
  const std::string id = binanceClientOrderID(client_order_id);
  std::optional<base::Time> sent = sent_.Of(id);
  // A time given by the caller takes precedence over the noted one, which exists only for orders
  // this connector sent.
  if (!sent_at.IsZero()) sent = sent_at;
  return NoneWithin(RecordReads().stateByClientID, "binance",
                    OrderRef{.ClientID = id, .SentAt = sent},
                    findByClientID(ctx, symbol, client_order_id));
}

// Looks in both kinds of order before it answers "none". For an id of this app's stops or
// take-profits the conditional side is asked first and then the plain one; for other ids it is the
// other way round. An error from either side ends the search, as an unread side could hold the
// order.
base::Result<std::optional<ExchangeOrderStatus>> BinanceConnector::findByClientID(
    const base::Context& ctx, const std::string& symbol, const std::string& client_order_id) {
  const std::string sym = normalizeBinanceSymbol(symbol);
  const std::string id = binanceClientOrderID(client_order_id);
  if (id.empty()) {
    return base::Unexpected(
        base::Errorf("binance: %q is not a client order id the venue takes", client_order_id));
  }
  // A stop or take-profit is a conditional order, kept apart from the plain ones and read by its
  // client id there; it is read first, so that the answer names the stop rather than the order
  // it sent once triggered. Every other order is a plain one first.
  auto algo = [&]() -> base::Result<std::optional<ExchangeOrderStatus>> {
    auto st = algoOrderState(ctx, "clientAlgoId", id);
    if (!st) return base::Unexpected(base::Errorf("find order %s: %w", id, st.error()));
    if (*st) {
      // The symbol asked about stands in for one missing from the answer, because an empty entry
      // in the table counts as unknown.
      trackOrder((*st)->OrderID, (*st)->Symbol.empty() ? sym : (*st)->Symbol);
      trackAlgoOrder((*st)->OrderID);
    }
    return st;
  };
  const bool protective = IsOwnStopClientOrderID(id) || IsOwnTakeProfitClientOrderID(id);
  if (protective) {
    auto st = algo();
    // Leaves on an error or a find; only a clear "not there" goes on to the plain read.
    if (!st || *st) return st;
  }
  auto a =
      doSignedRequest(ctx, "GET", "/fapi/v1/order", {{"origClientOrderId", id}, {"symbol", sym}});
  if (!a) return base::Unexpected(base::Errorf("find order %s: %w", id, a.error()));
  if (auto ok = checkBinanceResponse(a->body, a->status); !ok) {
    // -2013 "Order does not exist.": the venue keeps every order made in the last 90 days that
    // filled anything, and every other for 3 days, so it holds no plain order of this id that
    // filled (FindOrderByClientID says "none" only within that reach).
    if (auto e = json::Unmarshal<binanceErrorBody>(a->body); e && e->Code == -2013) {
      // A protective id was already looked up among the conditional orders above, so both sides
      // have now been asked.
      if (protective) return std::optional<ExchangeOrderStatus>();
      return algo();
    }
    return base::Unexpected(ok.error());
  }
  auto o = decode<binanceOrderResponse>(a->body, "parse order");
  if (!o) return base::Unexpected(o.error());
  // Compares the client id, not the numeric one, because the client id is what was asked for.
  if (base::Error other = AnswerForAnotherOrder("binance", id, o->ClientOrderID)) {
    return base::Unexpected(base::Errorf("find order %s: %w", id, other));
  }
  auto st = KnownOrderState("binance", orderState(*o), o->Status);
  if (!st) return base::Unexpected(base::Errorf("find order %s: %w", id, st.error()));
  trackOrder(std::to_string(o->OrderID), o->Symbol.empty() ? sym : o->Symbol);
  return std::optional<ExchangeOrderStatus>(std::move(*st));
}

// The symbol is resolved even for a conditional order, whose cancel does not send it: for an
// unknown id that lookup lists the open orders, and the listing is what marks the id as
// conditional. Testing isAlgoOrder first would send such an id to the plain endpoint.
base::Result<void> BinanceConnector::CancelOrder(const base::Context& ctx,
                                                 const std::string& order_id) {
  auto sym = resolveSymbol(ctx, order_id);
  if (!sym) {
    return base::Unexpected(base::Errorf("cancel order: %w", BeforeOrderSent(sym.error())));
  }
  if (isAlgoOrder(order_id)) return cancelAlgoOrder(ctx, order_id);
  auto a =
      doSignedRequest(ctx, "DELETE", "/fapi/v1/order", {{"orderId", order_id}, {"symbol", *sym}});
  if (!a) return base::Unexpected(base::Errorf("cancel order: %w", a.error()));
  // Read like a placement's answer, so that a 5xx is reported as a cancel that may have happened.
  return checkBinanceOrderAnswer(a->body, a->status);
}

base::Result<void> BinanceConnector::cancelAlgoOrder(const base::Context& ctx,
                                                     const std::string& algo_id) {
  auto a = doSignedRequest(ctx, "DELETE", "/fapi/v1/algoOrder", {{"algoId", algo_id}});
  if (!a) return base::Unexpected(base::Errorf("cancel algo order: %w", a.error()));
  return checkBinanceOrderAnswer(a->body, a->status);
}

base::Result<std::vector<Order>> BinanceConnector::GetOpenOrders(const base::Context& ctx) {
  return openOrders(ctx, "");
}

// Joins two listings, plain orders first and then conditional ones. An empty symbol lists the
// whole account. The conditional ids are recorded on the way; the plain ones are not, so
// orderStatus and resolveSymbol record those themselves.
base::Result<std::vector<Order>> BinanceConnector::openOrders(const base::Context& ctx,
                                                              const std::string& symbol) {
  std::map<std::string, std::string> params;
  if (!symbol.empty()) params["symbol"] = normalizeBinanceSymbol(symbol);
  auto a = doSignedRequest(ctx, "GET", "/fapi/v1/openOrders", std::move(params));
  if (!a) return base::Unexpected(base::Errorf("get open orders: %w", a.error()));
  if (auto ok = checkBinanceResponse(a->body, a->status); !ok) {
    return base::Unexpected(ok.error());
  }
  auto rows = decode<std::vector<binanceOrderResponse>>(a->body, "parse orders");
  if (!rows) return base::Unexpected(rows.error());
  std::vector<Order> out;
  out.reserve(rows->size());
  for (const binanceOrderResponse& o : *rows) out.push_back(orderRow(o));
  auto algo = openAlgoOrders(ctx, symbol);
  // If the conditional list fails, the plain rows are dropped too: a list without the stops would
  // look as if there were none.
  if (!algo) return base::Unexpected(base::Errorf("get open algo orders: %w", algo.error()));
  out.insert(out.end(), algo->begin(), algo->end());
  return out;
}

// Besides listing, this is what teaches the connector which ids are conditional, so its callers
// must run it before they rely on isAlgoOrder for an id they have not seen.
base::Result<std::vector<Order>> BinanceConnector::openAlgoOrders(const base::Context& ctx,
                                                                  const std::string& symbol) {
  std::map<std::string, std::string> params;
  if (!symbol.empty()) params["symbol"] = normalizeBinanceSymbol(symbol);
  auto a = doSignedRequest(ctx, "GET", "/fapi/v1/openAlgoOrders", std::move(params));
  if (!a) return base::Unexpected(base::Errorf("get open algo orders: %w", a.error()));
  if (auto ok = checkBinanceResponse(a->body, a->status); !ok) {
    return base::Unexpected(ok.error());
  }
  auto rows = decode<std::vector<binanceAlgoOrderResponse>>(a->body, "parse algo orders");
  if (!rows) return base::Unexpected(rows.error());
  std::vector<Order> out;
  out.reserve(rows->size());
  for (const binanceAlgoOrderResponse& o : *rows) {
    const std::string id = std::to_string(o.AlgoID);
    trackOrder(id, o.Symbol);
    trackAlgoOrder(id);
    // ReduceOnly is set for every row rather than read from the answer. Quantity is 0 for an order
    // that closes the whole position, since it has no fixed size.
    out.push_back(Order{.OrderID = id,
                        .ExchangeOrderID = id,
                        .Symbol = o.Symbol,
                        .Side = internalSide(o.Side),
                        .OrderType = internalOrderType(o.OrderType),
                        .Quantity = o.ClosePosition ? 0 : parseFloat(o.Quantity),
                        .StopPrice = parseFloat(o.TriggerPrice),
                        .ClientOrderID = o.ClientAlgoID,
                        .Status = mapBinanceOrderStatus(o.AlgoStatus),
                        .ReduceOnly = true});
  }
  return out;
}

// Asks the table first and lists the whole account only on a miss. An id that is neither known nor
// open is an error, as the plain endpoints need a symbol with the id.
base::Result<std::string> BinanceConnector::resolveSymbol(const base::Context& ctx,
                                                          const std::string& order_id) {
  if (std::string known = lookupSymbol(order_id); !known.empty()) return known;
  auto rows = GetOpenOrders(ctx);
  if (!rows) {
    return base::Unexpected(
        base::Errorf("resolve symbol for order %s: %w", order_id, rows.error()));
  }
  for (const Order& o : *rows) {
    // Rows passed on the way to the match are recorded as well, which spares later calls the
    // listing.
    trackOrder(o.OrderID, o.Symbol);
    if (o.OrderID == order_id) return o.Symbol;
  }
  return base::Unexpected(base::Errorf(
      "symbol not found for order %s (not in open orders, algo orders, or tracker)", order_id));
}

// --- positions, balance and leverage ---

base::Result<std::vector<Position>> BinanceConnector::GetPositions(const base::Context& ctx) {
  // No symbol is sent, so one request covers the account's positions.
  auto a = doSignedRequest(ctx, "GET", "/fapi/v2/positionRisk", {});
  if (!a) return base::Unexpected(base::Errorf("get positions: %w", a.error()));
  if (auto ok = checkBinanceResponse(a->body, a->status); !ok) {
    return base::Unexpected(ok.error());
  }
  auto rows = decode<std::vector<binancePositionRaw>>(a->body, "parse positions");
  if (!rows) return base::Unexpected(rows.error());
  const base::Time now = timeutil::Now();
  std::vector<Position> out;
  // A row whose size is not a number is held at a size nobody can tell, not flat.
  std::vector<std::pair<std::string, base::Error>> unread;
  for (const binancePositionRaw& r : *rows) {
    // An empty result means that the text is no number, which differs from a size of 0. Such a row
    // is collected and reported, while a zero row is skipped as flat.
    const std::optional<double> size = PositionSizeOf(r.PositionAmt);
    if (!size) {
      unread.emplace_back(r.Symbol,
                          base::Errorf("its positionAmt %q is not a number", r.PositionAmt));
      continue;
    }
    const double amt = *size;
    if (amt == 0) continue;
    std::string side;
    // A row marked LONG or SHORT is believed; for any other mark the sign decides. positionAmt
    // "-0.25" on side BOTH becomes a short of 0.25, since Quantity is kept without a sign.
    if (r.PositionSide == "SHORT") {
      side = "short";
    } else if (r.PositionSide == "LONG") {
      side = "long";
    } else {
      side = amt < 0 ? "short" : "long";
    }
    out.push_back(Position{.Symbol = r.Symbol,
                           .Side = side,
                           .Quantity = std::fabs(amt),
                           .EntryPrice = parseFloat(r.EntryPrice),
                           .MarkPrice = parseFloat(r.MarkPrice),
                           .UnrealizedPnL = parseFloat(r.UnRealizedProfit),
                           .Leverage = parseFloat(r.Leverage),
                           .LiquidationPrice = parseFloat(r.LiquidationPrice),
                           .MarginMode = base::ToLower(r.MarginType),
                           .OpenedAt = r.UpdateTime > 0 ? fromMillis(r.UpdateTime) : now,
                           .SyncedAt = now,
                           .ExchangePositionID = r.Symbol + ":" + r.PositionSide});
  }
  // The readable positions travel inside the error, so a caller can still use them while knowing
  // that the list is incomplete.
  if (!unread.empty()) {
    return base::Unexpected(NewUnreadPositionRows("binance", std::move(out), unread));
  }
  return out;
}

// An empty optional means flat. Because it reads the full list, a size that cannot be read on some
// other market fails this call as well.
base::Result<std::optional<Position>> BinanceConnector::GetPosition(const base::Context& ctx,
                                                                    const std::string& symbol) {
  const std::string sym = normalizeBinanceSymbol(symbol);
  auto all = GetPositions(ctx);
  if (!all) return base::Unexpected(all.error());
  for (Position& p : *all) {
    if (base::EqualFold(p.Symbol, sym)) return std::optional<Position>(std::move(p));
  }
  return std::optional<Position>();
}

// Shared by GetBalance and GetAccountInfo; failure is the text put in front of a transport error,
// so the message names the call that was made.
base::Result<std::string> BinanceConnector::accountBody(const base::Context& ctx,
                                                        std::string_view failure) const {
  auto a = doSignedRequest(ctx, "GET", "/fapi/v2/account", {});
  if (!a) return base::Unexpected(base::Errorf("%s: %w", failure, a.error()));
  if (auto ok = checkBinanceResponse(a->body, a->status); !ok) {
    return base::Unexpected(ok.error());
  }
  return std::move(a->body);
}

base::Result<AccountBalance> BinanceConnector::GetBalance(const base::Context& ctx) {
  auto body = accountBody(ctx, "get balance");
  if (!body) return base::Unexpected(body.error());
  auto acct = decode<binanceAccountResponse>(*body, "parse account");
  if (!acct) return base::Unexpected(acct.error());
  const double available = parseFloat(acct->AvailableBalance);
  // MarginUsed is derived: a margin balance of 1050 with 800 available gives 250. The margin
  // balance is used here, not the wallet balance reported as TotalBalance.
  return AccountBalance{.Currency = std::string(kAccountCurrency),
                        .TotalBalance = parseFloat(acct->TotalWalletBalance),
                        .AvailableBalance = available,
                        .UnrealizedPnL = parseFloat(acct->TotalUnrealizedProfit),
                        .MarginUsed = parseFloat(acct->TotalMarginBalance) - available,
                        .MarginAvailable = available,
                        .LeverageMax = kLeverageCeiling,
                        .SyncedAt = timeutil::Now()};
}

base::Result<AccountInfo> BinanceConnector::GetAccountInfo(const base::Context& ctx) {
  auto body = accountBody(ctx, "get account info");
  if (!body) return base::Unexpected(body.error());
  auto acct = decode<binanceAccountResponse>(*body, "parse account");
  if (!acct) return base::Unexpected(acct.error());
  const double available = parseFloat(acct->AvailableBalance);
  // MarginUsed is worked out as in GetBalance. Position mode and margin mode are fixed values, not
  // read from this answer.
  return AccountInfo{.BrokerType = "binance",
                     .Currency = std::string(kAccountCurrency),
                     .TotalBalance = parseFloat(acct->TotalWalletBalance),
                     .AvailableBalance = available,
                     .UnrealizedPnL = parseFloat(acct->TotalUnrealizedProfit),
                     .MarginUsed = parseFloat(acct->TotalMarginBalance) - available,
                     .MaxLeverage = kLeverageCeiling,
                     .PositionMode = "one-way",
                     .MarginMode = "cross"};
}

base::Result<double> BinanceConnector::GetLeverage(const base::Context& ctx,
                                                   const std::string& symbol) {
  auto a = doSignedRequest(ctx, "GET", "/fapi/v2/positionRisk", {{"symbol", symbol}});
  if (!a) return base::Unexpected(base::Errorf("get leverage: %w", a.error()));
  if (auto ok = checkBinanceResponse(a->body, a->status); !ok) {
    return base::Unexpected(ok.error());
  }
  auto rows = decode<std::vector<binancePositionRaw>>(a->body, "parse position risk");
  if (!rows) return base::Unexpected(rows.error());
  // The first row whose symbol matches gives the leverage, even when its size is zero, as the
  // setting exists without a position.
  for (const binancePositionRaw& r : *rows) {
    if (base::EqualFold(r.Symbol, symbol)) return parseFloat(r.Leverage);
  }
  return kDefaultLeverage;
}

base::Result<void> BinanceConnector::SetLeverage(const base::Context& ctx,
                                                 const std::string& symbol, double leverage) {
  // Truncating NaN, an infinity or a value beyond the integer range is undefined; no venue
  // takes such a leverage anyway, nor one of 0 or below.
  if (!std::isfinite(leverage) || !(leverage > 0) || leverage >= kMaxLeverageMagnitude) {
    return base::Unexpected(
        base::Errorf("set leverage: %v is not a leverage that can be sent for %s; nothing was sent",
                     leverage, symbol));
  }
  // A fraction is cut off, not rounded: 7.9 is sent as 7, so the venue is not asked for more
  // leverage than the caller gave.
  const auto whole = static_cast<std::int64_t>(std::trunc(leverage));
  auto a = doSignedRequest(ctx, "POST", "/fapi/v1/leverage",
                           {{"symbol", symbol}, {"leverage", std::to_string(whole)}});
  if (!a) return base::Unexpected(base::Errorf("set leverage: %w", a.error()));
  return checkBinanceResponse(a->body, a->status);
}

// --- factory ---

base::Result<ConnectorPtr> CreateBinanceConnector(const ConnectorFactory& factory,
                                                  const ConnectionConfig& cfg) {
  auto creds = factory.DecryptAPICredentials(cfg, "Binance", false);
  if (!creds) return base::Unexpected(creds.error());
  std::string baseURL = cfg.BaseURL;
  // An address in the configuration wins over the testnet flag; the flag picks the address only
  // when none is set, but is passed to the connector either way.
  if (baseURL.empty()) {
    baseURL = std::string(cfg.IsTestnet ? kBinanceFuturesTestnetURL : kBinanceFuturesLiveURL);
  }
  // Options are added only for what the factory supplies, so the connector's defaults hold for the
  // rest.
  std::vector<BinanceOption> options;
  if (factory.HTTPClient()) options.push_back(WithBinanceHTTPClient(factory.HTTPClient()));
  if (factory.VenueSleep()) options.push_back(WithBinanceStopMoveSleep(factory.VenueSleep()));
  return ConnectorPtr(NewBinanceConnector(std::move(creds->Key), std::move(creds->Secret),
                                          std::move(baseURL), cfg.IsTestnet, options));
}

}  // namespace zelvor::broker::binance
