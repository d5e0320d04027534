/*
 * Trades on Kraken Futures over REST: orders, cancels, positions, balance, leverage, protective
 * legs and the order book. Private calls are signed in signedRequest, and every request ends in
 * client_->Do. PlaceOrder formats its numbers with a process-wide precision table and, when the
 * acknowledgement shows no fill, reads a non-trigger order back through GetOrderStatus. Order
 * lookups go from the resting orders to the status read and then to the recent fills, because an
 * ended order drops out of the earlier reads first. Order and cancel failures that leave the
 * outcome open are marked as unknown.
 */
#include "broker/kraken/kraken.h"
#include "broker/stop_move.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <utility>

#include "base/codec.h"
#include "base/crypto.h"
#include "base/format.h"
#include "base/json.h"
#include "base/log.h"
#include "base/strconv.h"
#include "base/strings.h"
#include "broker/risk.h"
#include "broker/rounding.h"
#include "broker/venue_transport.h"
#include "broker/venuecache/venuecache.h"
#include "net/outcome.h"
#include "net/url.h"
#include "timeutil/timeutil.h"

namespace zelvor::broker::kraken {

namespace {

namespace json = base::json;

constexpr base::Duration kClientTimeout = base::Second * 15;
// After a failed instruments request, symbols not yet cached get no precision for this long, so
// that orders do not each wait on an endpoint that is failing.
constexpr base::Duration kPrecisionBackoff = base::Second * 30;

// The paths keep their "/derivatives" prefix because the URL needs it; signKrakenFuturesRequest
// takes it off again for the signature.
constexpr std::string_view kTickersPath = "/derivatives/api/v3/tickers";
constexpr std::string_view kInstrumentsPath = "/derivatives/api/v3/instruments";
constexpr std::string_view kAccountsPath = "/derivatives/api/v3/accounts";
constexpr std::string_view kOpenPositionsPath = "/derivatives/api/v3/openpositions";
constexpr std::string_view kOpenOrdersPath = "/derivatives/api/v3/openorders";
constexpr std::string_view kSendOrderPath = "/derivatives/api/v3/sendorder";
constexpr std::string_view kCancelOrderPath = "/derivatives/api/v3/cancelorder";
constexpr std::string_view kFillsPath = "/derivatives/api/v3/fills";
// The venue lists this many of the account's most recent fills.
constexpr std::size_t kFillsListed = 100;
constexpr std::string_view kOrdersStatusPath = "/derivatives/api/v3/orders/status";
// The venue's status read names an order while it rests and for this long after it ended.
constexpr base::Duration kOrdersStatusWindow = base::Second * 5;
// The longest client order id the venue takes.
constexpr std::size_t kMaxCliOrdID = 100;
constexpr std::string_view kLeveragePrefsPath = "/derivatives/api/v3/leveragepreferences";

// ---- venue records ----

struct envelopeMessage {
  std::string Message;
  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("message", &envelopeMessage::Message));
};

// The outer fields by which a refusal is recognised. Its reason stands in error or in the first
// entry of errors, and krakenEnvelopeError looks at them in that order.
struct envelope {
  std::string Result, Error;
  std::vector<envelopeMessage> Errors;
  static constexpr auto kJsonFields = std::make_tuple(json::Field("result", &envelope::Result),
                                                      json::Field("error", &envelope::Error),
                                                      json::Field("errors", &envelope::Errors));
};

struct instrumentList {
  // The values stay raw JSON, so a field in an unexpected form costs that one field of that one
  // instrument and not the parse of the whole list.
  std::vector<std::map<std::string, json::RawMessage>> Instruments;
  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("instruments", &instrumentList::Instruments));
};

struct orderEvent {
  std::string Type;
  double Amount = 0, Price = 0;
  static constexpr auto kJsonFields = std::make_tuple(json::Field("type", &orderEvent::Type),
                                                      json::Field("amount", &orderEvent::Amount),
                                                      json::Field("price", &orderEvent::Price));
};

struct sendStatus {
  std::string OrderID, Status;
  std::vector<orderEvent> OrderEvents;
  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("order_id", &sendStatus::OrderID), json::Field("status", &sendStatus::Status),
      json::Field("orderEvents", &sendStatus::OrderEvents));
};

struct sendOrderAnswer {
  std::string Result;
  sendStatus SendStatus;
  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("result", &sendOrderAnswer::Result),
                      json::Field("sendStatus", &sendOrderAnswer::SendStatus));
};

// Sizes can come in two pairs, qty with filled or unfilledSize with filledSize.
// krakenFuturesOrderSizes decides which pair counts, so read sizes through it.
struct restingOrder {
  std::string OrderID, Symbol, Side, OrderType, Status, CliOrdID;
  double Qty = 0, Filled = 0, UnfilledSize = 0, FilledSize = 0, FilledPrice = 0, LimitPrice = 0,
         StopPrice = 0;
  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("order_id", &restingOrder::OrderID), json::Field("symbol", &restingOrder::Symbol),
      json::Field("side", &restingOrder::Side), json::Field("orderType", &restingOrder::OrderType),
      json::Field("status", &restingOrder::Status), json::Field("qty", &restingOrder::Qty),
      json::Field("filled", &restingOrder::Filled),
      json::Field("unfilledSize", &restingOrder::UnfilledSize),
      json::Field("filledSize", &restingOrder::FilledSize),
      json::Field("filledPrice", &restingOrder::FilledPrice),
      json::Field("limitPrice", &restingOrder::LimitPrice),
      json::Field("stopPrice", &restingOrder::StopPrice),
      json::Field("cliOrdId", &restingOrder::CliOrdID));
};

struct openOrdersAnswer {
  std::vector<restingOrder> OpenOrders;
  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("openOrders", &openOrdersAnswer::OpenOrders));
};

struct fillRow {
  std::string FillID, OrderID, CliOrdID, Symbol, Side, FillTime;
  double Size = 0, Price = 0;
  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("fill_id", &fillRow::FillID), json::Field("order_id", &fillRow::OrderID),
      json::Field("cliOrdId", &fillRow::CliOrdID), json::Field("symbol", &fillRow::Symbol),
      json::Field("side", &fillRow::Side), json::Field("size", &fillRow::Size),
      json::Field("price", &fillRow::Price), json::Field("fillTime", &fillRow::FillTime));
};

struct fillsAnswer {
  std::vector<fillRow> Fills;
  static constexpr auto kJsonFields = std::make_tuple(json::Field("fills", &fillsAnswer::Fills));
};

struct resultAnswer {
  std::string Result;
  static constexpr auto kJsonFields = std::make_tuple(json::Field("result", &resultAnswer::Result));
};

struct cancelStatusAnswer {
  std::string Status;
  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("status", &cancelStatusAnswer::Status));
};

struct cancelAnswer {
  std::string Result;
  cancelStatusAnswer CancelStatus;
  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("result", &cancelAnswer::Result),
                      json::Field("cancelStatus", &cancelAnswer::CancelStatus));
};

struct auxiliary {
  double Pnl = 0;
  static constexpr auto kJsonFields = std::make_tuple(json::Field("pnl", &auxiliary::Pnl));
};

struct account {
  std::string Type, Currency;
  std::map<std::string, double> Balances;
  auxiliary Auxiliary;
  double PortfolioValue = 0, AvailableMargin = 0, InitialMargin = 0, Pnl = 0;
  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("type", &account::Type), json::Field("currency", &account::Currency),
      json::Field("balances", &account::Balances), json::Field("auxiliary", &account::Auxiliary),
      json::Field("portfolioValue", &account::PortfolioValue),
      json::Field("availableMargin", &account::AvailableMargin),
      json::Field("initialMargin", &account::InitialMargin), json::Field("pnl", &account::Pnl));
};

struct accountsAnswer {
  std::map<std::string, account> Accounts;
  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("accounts", &accountsAnswer::Accounts));
};

struct openPosition {
  std::string Symbol, Side;
  double Size = 0, Price = 0, MarkPrice = 0, Pnl = 0, LiquidationThreshold = 0;
  // Empty when the position row names no fixed leverage, which GetLeverage reports as 0.
  std::optional<double> MaxFixedLeverage;
  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("symbol", &openPosition::Symbol), json::Field("side", &openPosition::Side),
      json::Field("size", &openPosition::Size), json::Field("price", &openPosition::Price),
      json::Field("markPrice", &openPosition::MarkPrice), json::Field("pnl", &openPosition::Pnl),
      json::Field("liquidationThreshold", &openPosition::LiquidationThreshold),
      json::Field("maxFixedLeverage", &openPosition::MaxFixedLeverage));
};

struct openPositionsAnswer {
  std::vector<openPosition> OpenPositions;
  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("openPositions", &openPositionsAnswer::OpenPositions));
};

struct leveragePref {
  std::string Symbol;
  double MaxLeverage = 0;
  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("symbol", &leveragePref::Symbol),
                      json::Field("maxLeverage", &leveragePref::MaxLeverage));
};

struct leveragePrefsAnswer {
  std::string Result;
  std::vector<leveragePref> LeveragePreferences;
  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("result", &leveragePrefsAnswer::Result),
      json::Field("leveragePreferences", &leveragePrefsAnswer::LeveragePreferences));
};

// ---- process-wide precision table ----

struct precisionState {
  std::shared_mutex mu;  // guards both maps
  // Keyed by base URL and symbol together, as krakenFuturesPrecisionKey writes them.
  std::unordered_map<std::string, krakenFuturesInstrumentPrecision> cache;
  // Keyed by base URL alone, because one instruments request serves all symbols of that address.
  // Holds the time of the last failed request.
  std::unordered_map<std::string, base::Time> fetchFailedAt;
};

precisionState& precision() {
  // Built at the first use, which C++ runs once even when several threads arrive together. It is
  // never deleted, so code that runs during static destruction can still use it.
  static precisionState* s = [] {
    auto* state = new precisionState();
    // The registered function calls precision() itself, so it must not run while this initialiser
    // is still at work.
    venuecache::Register(resetKrakenFuturesPrecisionCache);
    return state;
  }();
  return *s;
}

std::string krakenFuturesPrecisionKey(std::string_view baseURL, std::string_view symbol) {
  // " pf_xbtusd" and "PF_XBTUSD" give the same key, while the same symbol at two base URLs gives
  // two, so connectors to different addresses do not share precisions.
  return std::string(baseURL) + "|" + base::ToUpper(base::TrimSpace(symbol));
}

std::string krakenFuturesJSONString(std::string_view raw) {
  // Text that is not a JSON string comes back empty, and instrumentPrecision then skips that
  // instrument.
  auto v = json::Parse(raw);
  if (!v || !v->IsString()) return "";
  auto s = v->AsString();
  return s ? std::string(base::TrimSpace(*s)) : std::string();
}

// The fill of an acknowledgement's executions: filled amount and volume-weighted price.
std::pair<double, double> krakenAckFill(const std::vector<orderEvent>& events) {
  base::Rat qty, notional;  // exact: the average reaches the cloud as the fill price
  for (const orderEvent& e : events) {
    if (!base::EqualFold(base::TrimSpace(e.Type), "EXECUTION")) continue;
    // An execution without a positive price and amount stays out of both sums; counted in the
    // quantity alone, it would pull the average down.
    if (e.Price <= 0 || e.Amount <= 0) continue;
    qty += ExactNumber(e.Amount);
    notional += ExactNumber(e.Price) * ExactNumber(e.Amount);
  }
  // A zero quantity tells PlaceOrder that the acknowledgement shows no fill.
  if (qty.Sign() <= 0) return {0, 0};
  // Executions of 2 at 100 and 1 at 103 give a quantity of 3 and a notional of 200 + 103 = 303, so
  // an average price of 101.
  return {qty.ToDouble(), AveragePrice(notional, qty)};
}

std::pair<double, double> krakenFuturesOrderSizes(const restingOrder& o) {
  // An unfilledSize of 3 with a filledSize of 2 is an order for 5 with 2 filled. When both are
  // zero or were not sent, the other pair is used.
  if (o.UnfilledSize > 0 || o.FilledSize > 0) return {o.UnfilledSize + o.FilledSize, o.FilledSize};
  return {o.Qty, o.Filled};
}

ExchangeOrderStatus restingStatus(const restingOrder& o) {
  auto [qty, filled] = krakenFuturesOrderSizes(o);
  // The venue has one id per order, so it fills both id fields. UpdatedAt is the moment of this
  // read, not a time the venue sent.
  return ExchangeOrderStatus{.OrderID = o.OrderID,
                             .ExchangeOrderID = o.OrderID,
                             .Symbol = denormalizeKrakenSymbol(o.Symbol),
                             .Side = o.Side,
                             .Type = mapKrakenOrderType(o.OrderType),
                             .Quantity = qty,
                             .FilledQty = filled,
                             .RemainingQty = o.UnfilledSize,
                             .AvgPrice = o.FilledPrice,
                             .Status = mapKrakenOrderStatus(o.Status),
                             .UpdatedAt = timeutil::Now()};
}

// The state of an order the venue's status read names ("ENTERED_BOOK", "FULLY_EXECUTED", ...);
// a state it does not document stays as it came, which no read can tell apart.
OrderStatus mapKrakenOrdersStatus(std::string_view status, double filled) {
  const std::string s = base::ToUpper(status);
  // These states say that the order is still working but not whether part of it has executed, so
  // the filled amount decides: 0 is pending, 0.5 is partial.
  if (s == "ENTERED_BOOK" || s == "TRIGGER_PLACED" || s == "TRIGGER_ACTIVATED") {
    return std::string(filled > 0 ? kStatusPartial : kStatusPending);
  }
  if (s == "FULLY_EXECUTED") return std::string(kStatusFilled);
  if (s == "CANCELLED") return std::string(kStatusCancelled);
  if (s == "REJECTED") return std::string(kStatusRejected);
  return base::ToLower(status);
}

// A number of the status read, written as a number or as text.
double statusNumber(const json::Value* v) {
  // A missing value, a value of another type and a text that is not a number all give 0, so
  // callers cannot tell them from a real zero.
  if (v == nullptr) return 0;
  if (auto s = v->StringView()) return base::ParseFloat(std::string(*s)).value_or(0);
  if (auto t = v->NumberText()) return base::ParseFloat(std::string(*t)).value_or(0);
  return 0;
}

std::string statusText(const json::Value* v) {
  if (v == nullptr) return "";
  if (auto s = v->StringView()) return std::string(*s);
  return "";
}

// The client order id as the venue takes it: at most 100 characters.
std::string krakenCliOrdID(std::string_view supplied) {
  // Sending and looking up both cut through here, so a lookup compares the id that was sent. Ids
  // therefore have to differ within their first 100 bytes.
  return std::string(supplied.substr(0, std::min(supplied.size(), kMaxCliOrdID)));
}

// The venue's answer to an order or cancel leaves its fate open: a 5xx came from the venue or a
// gateway after the request went out, unless it names the venue's own rate limit, which it
// answers before taking a request.
bool krakenServerFailed(int status, std::string_view body) {
  // A status below 500 is taken as the venue's own answer, which the callers then judge by its
  // body.
  if (status < 500) return false;
  auto env = json::Unmarshal<envelope>(body);
  // A body that does not parse, such as a gateway's HTML page, cannot name the rate limit, so it
  // counts as open. A 503 whose error is "apiLimitExceeded" is a plain refusal.
  return !(env && env->Error == "apiLimitExceeded");
}

// The mark lets a caller tell an order that may stand at the venue from one that was refused. An
// unmarked error must therefore mean that the request had no effect.
base::Error unknownWhen(bool unknown, base::Error err) {
  return unknown ? net::WithOutcomeUnknown(err) : err;
}

}  // namespace

// ---- symbols, nonce, signature, envelope ----

std::string normalizeKrakenSymbol(std::string_view symbol) {
  std::string s = base::ToUpper(base::TrimSpace(symbol));
  // A symbol that already has the prefix passes through apart from trimming and upper-casing, so
  // normalizing a second time changes nothing.
  if (s.starts_with("PF_")) return s;
  // The venue's symbols hold no separator after their prefix: "BTC/USD" and "btc-usd" are
  // PF_XBTUSD.
  s = JoinedSymbol(s, "/-_ ");
  // The venue writes bitcoin as XBT. A symbol without "BTC" in it just gets the prefix: "ethusd"
  // becomes "PF_ETHUSD".
  if (std::size_t at = s.find("BTC"); at != std::string::npos) s.replace(at, 3, "XBT");
  return "PF_" + s;
}

std::string denormalizeKrakenSymbol(std::string_view symbol) {
  // Text without the prefix is taken to be in the engine's form already. The test is
  // case-sensitive, so "pf_xbtusd" also comes back as it is.
  if (!symbol.starts_with("PF_")) return std::string(symbol);
  std::string s(symbol.substr(3));
  // "PF_XBTUSD" becomes "BTCUSD". A separator that a caller once wrote is not restored.
  if (std::size_t at = s.find("XBT"); at != std::string::npos) s.replace(at, 3, "BTC");
  return s;
}

bool sameKrakenFuturesSymbol(std::string_view a, std::string_view b) {
  // Both sides go through the same normalization, so "btc/usd", "BTCUSD" and "PF_XBTUSD" all
  // compare equal.
  return base::EqualFold(normalizeKrakenSymbol(a), normalizeKrakenSymbol(b));
}

std::string KrakenConnector::CanonicalSymbol(const std::string& symbol) const {
  // Going to the venue's form and back gives one spelling for all accepted ones: "btc-usd" and
  // "PF_XBTUSD" both come out as "BTCUSD".
  return denormalizeKrakenSymbol(normalizeKrakenSymbol(symbol));
}

std::string krakenNonce() { return std::to_string(NextClientOrderStamp(timeutil::Now())); }

std::string signKrakenFuturesRequest(std::string_view apiSecret, std::string_view endpoint,
                                     std::string_view nonce, std::string_view postData) {
  std::string_view path = endpoint;
  // "/derivatives/api/v3/sendorder" is signed as "/api/v3/sendorder".
  if (path.starts_with("/derivatives")) path.remove_prefix(std::string_view("/derivatives").size());
  std::string message;
  // The order of the three parts belongs to the signature: the encoded parameters, the nonce, then
  // the path. postData and nonce must be the very texts the request carries, or the venue computes
  // another digest.
  message.append(postData).append(nonce).append(path);
  const std::string digest = base::Sha256(message);
  // The SHA-256 digest goes into the HMAC as raw bytes, not as hex text, and the key is the
  // decoded secret. The base64 text of the result becomes the Authent header.
  return base::base64::StdEncoding.EncodeToString(
      base::HmacSha512(krakenSigningKey(apiSecret), digest));
}

std::optional<base::Error> krakenEnvelopeError(std::string_view body) {
  auto env = json::Unmarshal<envelope>(body);
  // A body that does not parse or that names no result is not called a refusal here. What to make
  // of it is left to the caller's own parse.
  if (!env || env->Result.empty() || base::EqualFold(env->Result, "success")) return std::nullopt;
  std::string reason(base::TrimSpace(env->Error));
  // The errors list is consulted only when the error field is blank, and then its first message
  // stands for the whole list.
  if (reason.empty() && !env->Errors.empty()) {
    reason = std::string(base::TrimSpace(env->Errors.front().Message));
  }
  if (reason.empty()) reason = "(no reason given)";
  return base::Errorf("kraken refused the request: %s", reason);
}

// ---- number rules ----

std::optional<int> krakenFuturesTickDecimals(std::string_view raw, double* tick) {
  std::string_view text = base::TrimSpace(raw);
  // The raw JSON may hold the tick as a number or as a quoted text; with the quotes off, both are
  // read the same way.
  if (text.size() >= 2 && text.front() == '"' && text.back() == '"') {
    text = base::TrimSpace(text.substr(1, text.size() - 2));
  }
  if (text.empty() || text == "null") return std::nullopt;
  auto v = base::ParseFloat(text);
  // Written as !(v > 0) so that NaN is turned away too, which a test for v <= 0 would let through.
  if (!v || !(*v > 0) || std::isinf(*v)) return std::nullopt;
  std::string fixed(text);
  // An exponent hides the decimals that are counted below: "1e-05" is first written out as
  // 0.00001, which has 5.
  if (fixed.find_first_of("eE") != std::string::npos) fixed = base::FormatFloat(*v, 'f', -1, 64);
  int decimals = 0;
  if (std::size_t dot = fixed.find('.'); dot != std::string::npos) {
    std::string frac = fixed.substr(dot + 1);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    // Trailing zeros do not count: "0.50" has 1 decimal, "0.001" has 3 and "10.0" has none.
    decimals = static_cast<int>(frac.size());
  }
  // Written on success alone, so the caller's value stays as it was when no decimals are returned.
  if (tick != nullptr) *tick = *v;
  return decimals;
}

std::optional<int> krakenFuturesJSONInt(std::string_view raw) {
  if (base::TrimSpace(raw).empty()) return std::nullopt;
  auto v = json::Parse(raw);
  if (!v) return std::nullopt;
  // A JSON null means a precision of 0, whole units, whereas blank text means that no precision is
  // known.
  if (v->IsNull()) return 0;
  if (v->IsNumber()) {
    // Integers take this way; a whole number in another notation falls through to the check on the
    // double below, and a fraction such as 2.5 ends as no precision.
    if (auto i = v->AsInt64()) return static_cast<int>(*i);
    // A whole number no int holds is no precision (converting it would be undefined).
    if (auto d = v->AsDouble(); d && std::isfinite(*d) && std::trunc(*d) == *d &&
                                std::fabs(*d) <= std::numeric_limits<int>::max()) {
      return static_cast<int>(*d);
    }
    return std::nullopt;
  }
  if (v->IsString()) {
    auto s = v->AsString();
    if (!s) return std::nullopt;
    if (auto i = base::ParseInt(base::TrimSpace(*s))) return static_cast<int>(*i);
  }
  return std::nullopt;
}

std::string truncateKrakenFuturesSize(double qty, int d) {
  if (d >= 0) return truncateDecimals(qty, d);
  const double step = std::pow(10.0, -d);
  // A negative precision counts in tens. With d = -2 the step is 10^2 = 100, so a size of 1250
  // becomes floor(12.5) * 100 = 1200, printed without decimals.
  return base::FormatFloat(std::floor(qty / step) * step, 'f', 0, 64);
}

// The fallback format for an instrument whose precision is not known: six decimals, so 0.5 goes
// out as "0.500000".
std::string formatKrakenFuturesLegacy(double v) { return base::FormatFloat(v, 'f', 6, 64); }

void resetKrakenFuturesPrecisionCache() {
  precisionState& p = precision();
  // Exclusive, because lookups on other threads read the map under the shared lock.
  std::unique_lock lock(p.mu);
  p.cache = {};
}

// ---- order vocabulary ----

std::optional<std::string> krakenFuturesOrderType(std::string_view type) {
  // Accepts the engine's words and the venue's own, since placeProtectiveLeg already passes "stp"
  // and "take_profit". No value means that PlaceOrder refuses the order before sending anything.
  const std::string t = base::ToLower(base::TrimSpace(type));
  if (t == "market" || t == "mkt") return "mkt";
  if (t == "limit" || t == "lmt") return "lmt";
  if (t == "ioc") return "ioc";
  if (t == "post" || t == "post_only") return "post";
  if (t == "stop" || t == "stop_loss" || t == "stop_market" || t == "stp") return "stp";
  if (t == "take_profit" || t == "take_profit_market" || t == "tp") return "take_profit";
  return std::nullopt;
}

std::string mapKrakenOrderType(std::string_view type) {
  std::string t = base::ToLower(type);
  // A post-only order reads back as a plain limit order, so this is no exact inverse of
  // krakenFuturesOrderType.
  if (t == "lmt" || t == "post" || t == "limit") return "limit";
  if (t == "mkt" || t == "market") return "market";
  // Other types keep their lower-case text. ListProtective depends on this: it recognises "stp"
  // and "take_profit" legs by the type that passes through here.
  return t;
}

OrderStatus mapKrakenOrderStatus(std::string_view status) {
  // Covers the words of the open orders list and of a send acknowledgement; the status read by id
  // has its own words, in mapKrakenOrdersStatus. A word not listed here stays as its lower-case
  // text and is not forced into a known state.
  std::string s = base::ToLower(status);
  if (s == "placed" || s == "untouched") return std::string(kStatusPending);
  if (s == "partiallyfilled") return std::string(kStatusPartial);
  if (s == "filled") return std::string(kStatusFilled);
  if (s == "cancelled") return std::string(kStatusCancelled);
  return s;
}

// ---- construction ----

KrakenOption WithKrakenHTTPClient(std::shared_ptr<const net::Client> client) {
  return [client = std::move(client)](KrakenConnector& c) {
    // A null client leaves the default one from NewKrakenConnector in place.
    if (client) c.client_ = RefusingRedirects(client);
  };
}

KrakenOption WithKrakenReadbackClock(const ReadbackClock* clock) {
  // The connector keeps the bare pointer and dereferences it during read-backs, so the clock must
  // not be null and must outlive the connector.
  return [clock](KrakenConnector& c) { c.readbackClock_ = clock; };
}

std::shared_ptr<KrakenConnector> NewKrakenConnector(std::string apiKey, std::string apiSecret,
                                                    std::string /*passphrase*/, std::string baseURL,
                                                    bool isTestnet,
                                                    const std::vector<KrakenOption>& options) {
  std::shared_ptr<KrakenConnector> c(new KrakenConnector());
  c->apiKey_ = std::move(apiKey);
  c->apiSecret_ = std::move(apiSecret);
  c->baseURL_ = TrimBaseURL(std::move(baseURL));
  c->testnet_ = isTestnet;
  c->client_ = NewVenueHTTPClient(kClientTimeout);
  // Applies to orders whose acknowledgement shows no fill. Attempts and Pause set how often and
  // how far apart the status is read, and Budget bounds the waiting.
  c->fillReadback_ = FillReadback{
      .Venue = "kraken", .Attempts = 4, .Pause = base::Second * 2, .Budget = kMaxReadbackWait};
  c->readbackClock_ = &RealReadbackClock();
  // Options run last so that they replace the defaults set above and are not overwritten by them.
  for (const KrakenOption& option : options) {
    if (option) option(*c);
  }
  return c;
}

base::Result<ConnectorPtr> CreateKrakenConnector(const ConnectorFactory& factory,
                                                 const ConnectionConfig& cfg) {
  // Comes before the decryption, so a testnet configuration is refused without its credentials
  // being touched.
  if (cfg.IsTestnet) return base::Unexpected(ErrKrakenNoTestnet);
  auto creds = factory.DecryptAPICredentials(cfg, "Kraken", true);
  if (!creds) return base::Unexpected(creds.error());
  // A configured address wins; the venue's standard address is used when none is given.
  std::string baseURL = cfg.BaseURL.empty() ? std::string(kKrakenFuturesURL) : cfg.BaseURL;
  std::vector<KrakenOption> options;
  if (factory.HTTPClient()) options.push_back(WithKrakenHTTPClient(factory.HTTPClient()));
  return ConnectorPtr(NewKrakenConnector(std::move(creds->Key), std::move(creds->Secret),
                                         std::move(creds->Passphrase), std::move(baseURL),
                                         cfg.IsTestnet, options));
}

// ---- requests ----

base::Result<KrakenConnector::answer> KrakenConnector::send(const base::Context& ctx,
                                                            net::Request req) const {
  // Only a request that brought no response is a failure here. An HTTP error status comes back as
  // an ordinary answer, because callers judge it differently: an order looks at 5xx, a public read
  // at 400 and above.
  base::Result<net::Response> resp = client_->Do(ctx, std::move(req));
  if (!resp) return base::Unexpected(resp.error());
  return answer{resp->status, std::move(resp->body)};
}

base::Result<KrakenConnector::answer> KrakenConnector::signedRequest(
    const base::Context& ctx, std::string_view method, std::string_view endpoint,
    const net::Values& params) const {
  const std::string nonce = krakenNonce();
  const bool write = method == "POST" || method == "PUT";
  // Encoded once and used twice, in the URL and in the signature: a second encoding that ordered
  // or escaped anything differently would no longer match. For a GET the parameters are neither
  // sent nor signed.
  const std::string postData = write ? params.Encode() : std::string();
  net::Request req;
  req.method = std::string(method);
  req.url = baseURL_ + std::string(endpoint);
  // Writes carry their parameters in the query string; no request body is set.
  if (write) req.url += "?" + postData;
  req.headers.Set("APIKey", apiKey_);
  // Must be the same nonce that goes into the signature on the next line.
  req.headers.Set("Nonce", nonce);
  req.headers.Set("Authent", signKrakenFuturesRequest(apiSecret_, endpoint, nonce, postData));
  return send(ctx, std::move(req));
}

base::Result<std::string> KrakenConnector::signedRead(const base::Context& ctx,
                                                      std::string_view endpoint) const {
  auto a = signedRequest(ctx, "GET", endpoint, {});
  if (!a) return base::Unexpected(a.error());
  // The HTTP status is not looked at. A refusal shows in the envelope, and a body that is not JSON
  // fails in the parse that the callers run on it.
  if (auto refused = krakenEnvelopeError(a->body)) return base::Unexpected(*refused);
  return std::move(a->body);
}

base::Result<std::string> KrakenConnector::doPublic(const base::Context& ctx, std::string_view path,
                                                    std::string_view query) const {
  net::Request req;
  req.method = "GET";
  req.url = baseURL_ + std::string(path);
  if (!query.empty()) req.url += "?" + std::string(query);
  auto a = send(ctx, std::move(req));
  if (!a) return base::Unexpected(a.error());
  // Tested before the envelope, so an error page that is not JSON is still reported with its
  // status and the start of its text.
  if (a->status >= 400) {
    return base::Unexpected(
        base::Errorf("kraken futures http %d: %s", a->status, truncateVenueBody(a->body)));
  }
  if (auto refused = krakenEnvelopeError(a->body)) return base::Unexpected(*refused);
  return std::move(a->body);
}

base::Result<void> KrakenConnector::Ping(const base::Context& ctx) {
  net::Request req;
  req.method = "GET";
  req.url = baseURL_ + std::string(kTickersPath);
  auto a = send(ctx, std::move(req));
  // Any HTTP response counts as reachable, whatever its status. The request is unsigned, so a
  // success says nothing about the API key.
  if (!a) return base::Unexpected(a.error());
  return {};
}

ConnectorCapabilities KrakenConnector::Capabilities() const {
  return ConnectorCapabilities{.SupportsLeverage = true,
                               .SupportsGetOpenOrders = true,
                               .SupportsTPSL = true,
                               .VenueTakeProfitDeclined = false,
                               .SupportsBracketOrders = false,
                               .SupportsTokenRefresh = false,
                               .Is24x7Market = true,
                               .AssetClass = "crypto",
                               .SupportsMultiplePositionsPerSide = false,
                               .SupportsHedgePositions = false};
}

// ---- precision ----

std::optional<krakenFuturesInstrumentPrecision> KrakenConnector::instrumentPrecision(
    const base::Context& ctx, const std::string& apiSymbol) {
  // Looks in the cache, then at the back-off, and only then asks the venue. No lock is held during
  // the request, so a slow answer does not hold up lookups on other threads. Two threads may fetch
  // the list at the same time; the later one then writes the entries again.
  precisionState& p = precision();
  const std::string key = krakenFuturesPrecisionKey(baseURL_, apiSymbol);
  {
    std::shared_lock lock(p.mu);
    // Comes before the back-off test, so symbols that are already known keep their precision while
    // the instruments endpoint is failing.
    if (auto it = p.cache.find(key); it != p.cache.end()) return it->second;
    if (auto it = p.fetchFailedAt.find(baseURL_); it != p.fetchFailedAt.end()) {
      if (timeutil::Now().Sub(it->second) < kPrecisionBackoff) return std::nullopt;
    }
  }
  auto body = doPublic(ctx, kInstrumentsPath, "");
  if (!body) {
    {
      std::unique_lock lock(p.mu);
      // Starts the back-off for this base URL. A list that arrives but does not parse, or that
      // lacks the symbol, does not come through here, so the next lookup asks again.
      p.fetchFailedAt[baseURL_] = timeutil::Now();
    }
    base::Logf(
        "[KRAKEN] instrument precision lookup for %s failed (%v); sending sizes and prices "
        "unrounded for the next %s",
        apiSymbol, body.error(), kPrecisionBackoff.String());
    return std::nullopt;
  }
  auto list = json::Unmarshal<instrumentList>(*body);
  if (!list) {
    base::Logf(
        "[KRAKEN] instrument precision parse failed (%v); sending sizes and prices unrounded",
        list.error());
    return std::nullopt;
  }
  std::optional<krakenFuturesInstrumentPrecision> found;
  {
    std::unique_lock lock(p.mu);
    // Every instrument of the answer is stored, not just the one asked for, so a single request
    // also serves the other symbols.
    for (const auto& inst : list->Instruments) {
      auto sym = inst.find("symbol");
      if (sym == inst.end()) continue;
      const std::string symbol = krakenFuturesJSONString(sym->second.Text());
      if (symbol.empty()) continue;
      // Price and size precision are independent: when one of them cannot be read the entry is
      // still stored, and users test TickSize and HaveSizeDecimals separately.
      krakenFuturesInstrumentPrecision entry;
      if (auto tick = inst.find("tickSize"); tick != inst.end()) {
        double value = 0;
        if (auto d = krakenFuturesTickDecimals(tick->second.Text(), &value)) {
          entry.TickSize = value;
          entry.PriceDecimals = *d;
        }
      }
      if (auto prec = inst.find("contractValueTradePrecision"); prec != inst.end()) {
        if (auto d = krakenFuturesJSONInt(prec->second.Text())) {
          entry.SizeDecimals = *d;
          // Needed because 0 is a real precision, whole contracts, and could not otherwise be told
          // from an unknown one.
          entry.HaveSizeDecimals = true;
        }
      }
      p.cache[krakenFuturesPrecisionKey(baseURL_, symbol)] = entry;
    }
    // Read back under the lock that covered the writes, so a cache reset on another thread cannot
    // come in between.
    if (auto it = p.cache.find(key); it != p.cache.end()) found = it->second;
  }
  if (!found) {
    base::Logf(
        "[KRAKEN] %s is not in the venue's instrument list; sending sizes and prices unrounded",
        apiSymbol);
  }
  return found;
}

std::string KrakenConnector::formatKrakenFuturesPriceFor(const base::Context& ctx,
                                                         const std::string& apiSymbol,
                                                         double price) {
  auto prec = instrumentPrecision(ctx, apiSymbol);
  if (!prec || prec->TickSize <= 0) return formatKrakenFuturesLegacy(price);
  // Rounding comes first, then printing with the tick's own number of decimals, which keeps binary
  // noise out of the text: with a tick of 0.5 a rounded price of 100.5 goes out as "100.5".
  return base::FormatFloat(roundToTick(price, prec->TickSize), 'f', prec->PriceDecimals, 64);
}

base::Result<std::string> KrakenConnector::OrderQuantityStep(const base::Context& ctx,
                                                             const std::string& symbol) {
  auto prec = instrumentPrecision(ctx, normalizeKrakenSymbol(symbol));
  // An unknown step is an empty text and not an error, so a caller has to test for it.
  if (!prec || !prec->HaveSizeDecimals) return std::string();
  const int d = prec->SizeDecimals;
  // d = 0 gives "1" and d = -2 gives "100".
  if (d <= 0) return base::FormatFloat(std::pow(10.0, -d), 'f', 0, 64);
  // Put together as text, so no binary form of the step is involved: d = 3 gives "0." with two
  // zeros and a 1, "0.001".
  return "0." + std::string(static_cast<std::size_t>(d - 1), '0') + "1";
}

std::string KrakenConnector::formatKrakenFuturesSizeFor(const base::Context& ctx,
                                                        const std::string& apiSymbol, double qty) {
  auto prec = instrumentPrecision(ctx, apiSymbol);
  if (prec && prec->HaveSizeDecimals && qty > 0) {
    // Cut, not rounded, so the venue is not asked for more than the caller wanted: 0.1239 with 3
    // decimals goes out as "0.123".
    std::string cut = truncateKrakenFuturesSize(qty, prec->SizeDecimals);
    auto v = base::ParseFloat(cut);
    // The cut can reach zero: 0.0004 with 3 decimals is "0.000". Such a size falls through to the
    // six-decimal format and goes out as "0.000400".
    if (v && *v > 0) return cut;
    base::Logf(
        "[KRAKEN] %s size %v truncates to zero at contractValueTradePrecision=%d; sending it "
        "unrounded so the venue can answer with its own minimum-size error",
        apiSymbol, qty, prec->SizeDecimals);
  }
  return formatKrakenFuturesLegacy(qty);
}

// ---- orders ----

base::Result<OrderResult> KrakenConnector::PlaceOrder(const base::Context& ctx,
                                                      const OrderRequest& req) {
  const std::string symbol = normalizeKrakenSymbol(req.Symbol);
  auto venueType = krakenFuturesOrderType(req.Type);
  if (!venueType) {
    return base::Unexpected(base::Errorf("kraken futures does not accept order type %q", req.Type));
  }
  // Both kinds wait at the venue for a trigger price. The flag decides which price field is sent
  // and whether a fill is read back afterwards.
  const bool triggered = *venueType == "stp" || *venueType == "take_profit";
  if (triggered && !req.StopPrice) {
    return base::Unexpected(base::Errorf(
        "kraken futures %s order on %s needs a trigger price (StopPrice)", *venueType, req.Symbol));
  }
  net::Values form;
  form.Set("orderType", *venueType);
  form.Set("symbol", symbol);
  form.Set("side", req.Side);
  // Formatting may fetch the instrument list first, so a network call can come before the order
  // itself. The price formatting below then finds the symbol in the cache if that fetch brought
  // it.
  form.Set("size", formatKrakenFuturesSizeFor(ctx, symbol, req.Quantity));
  // A price on a market or trigger order is not sent. A limit order without a price goes out
  // without limitPrice, which leaves the verdict to the venue.
  if ((*venueType == "lmt" || *venueType == "ioc" || *venueType == "post") && req.Price) {
    form.Set("limitPrice", formatKrakenFuturesPriceFor(ctx, symbol, *req.Price));
  }
  if (triggered) form.Set("stopPrice", formatKrakenFuturesPriceFor(ctx, symbol, *req.StopPrice));
  if (req.ReduceOnly) form.Set("reduceOnly", "true");
  if (!req.ClientOrderID.empty()) form.Set("cliOrdId", krakenCliOrdID(req.ClientOrderID));

  auto a = signedRequest(ctx, "POST", kSendOrderPath, form);
  if (!a) return base::Unexpected(a.error());
  const bool serverFailed = krakenServerFailed(a->status, a->body);
  auto ack = json::Unmarshal<sendOrderAnswer>(a->body);
  // A status below 400 with a body that cannot be read may mean that the order was taken, so its
  // outcome is unknown. An unreadable 4xx answer counts as a refusal.
  if (!ack) return base::Unexpected(unknownWhen(serverFailed || a->status < 400, ack.error()));
  if (ack->Result != "success") {
    // Here the venue's answer was readable and denies success, so only a server failure leaves the
    // outcome open.
    return base::Unexpected(
        unknownWhen(serverFailed, base::Errorf("kraken order failed: %s", a->body)));
  }
  // Read before the status is judged, since an order that was not accepted may still have executed
  // in part.
  const auto [ackQty, ackPrice] = krakenAckFill(ack->SendStatus.OrderEvents);
  const bool accepted = KrakenSendStatusAccepted(ack->SendStatus.Status);
  if (!accepted && !(ackQty > 0)) {
    // Only the venue's own words of refusal refuse. No status, or one it does not document, is
    // no verdict; a client order id already in use means an order under it may stand (the one
    // an earlier, unanswered request placed).
    const bool unknown = serverFailed || !KrakenSendStatusRefused(ack->SendStatus.Status);
    return base::Unexpected(
        unknownWhen(unknown, KrakenSendStatusError(ack->SendStatus.Status, a->body)));
  }
  // Symbol, side, type and quantity repeat the request. Quantity is therefore the size asked for,
  // which can be slightly above the size sent after the cut to the venue's precision.
  OrderResult res{.OrderID = ack->SendStatus.OrderID,
                  .ExchangeOrderID = ack->SendStatus.OrderID,
                  .Symbol = req.Symbol,
                  .Side = req.Side,
                  .Type = req.Type,
                  .Quantity = req.Quantity,
                  .Status = mapKrakenOrderStatus(ack->SendStatus.Status),
                  .CreatedAt = timeutil::Now()};
  // A fill in the acknowledgement sets AvgPrice, and a positive AvgPrice is what skips the
  // read-back further down.
  if (ackQty > 0) {
    res.AvgPrice = ackPrice;
    res.FilledQty = ackQty;
  }
  if (!accepted) {
    // An order that ended with part of it executed (an immediate-or-cancel remainder): what
    // executed is a fill, never a refusal that a caller might send again.
    base::Logf("[KRAKEN] %s order %s ended %s after executing %v of %v; reporting the fill", symbol,
               res.OrderID, ack->SendStatus.Status, ackQty, req.Quantity);
    // Replaces the venue's word so that the remainder reads as gone while FilledQty keeps what
    // executed: 3 of 5 executed is a cancelled order with a FilledQty of 3.
    res.Status = std::string(kStatusCancelled);
    return res;
  }
  // A trigger order rests until its level is touched, so the read-back would only wait out its
  // budget: a stop and take-profit pair would spend most of its protection bound there. Its
  // acknowledgement is its verdict.
  if (res.AvgPrice <= 0 && !triggered) {
    // The lookup holds a reference to this connector and calls its GetOrderStatus, so each read of
    // the loop may take up to several requests to the venue.
    base::Error unknown = ApplyFillReadback(ctx, fillReadback_, &res,
                                            krakenOrderStatusLookup(*this), *readbackClock_);
    // Named in a state nobody documents: read back, never sent again.
    if (unknown) return base::Unexpected(unknown);
  }
  return res;
}

base::Result<ExchangeOrderStatus> KrakenConnector::GetOrderStatus(const base::Context& ctx,
                                                                  const std::string& order_id) {
  // The resting list comes first because its rows carry sizes, price and state together. The reads
  // further down run only for an order that it does not hold.
  auto body = signedRead(ctx, kOpenOrdersPath);
  if (!body) return base::Unexpected(body.error());
  auto list = json::Unmarshal<openOrdersAnswer>(*body);
  if (!list) return base::Unexpected(list.error());
  for (const restingOrder& o : list->OpenOrders) {
    // The venue's own state word goes along with the mapped status, because the mapping passes an
    // unknown word through and the check needs the original.
    if (o.OrderID == order_id) return KnownOrderState("kraken", restingStatus(o), o.Status);
  }
  // No longer resting: the venue's read by id tells how it ended.
  auto ended = orderStatusOf(ctx, "orderIds", order_id);
  if (!ended) return base::Unexpected(ended.error());
  if (*ended) return KnownOrderState("kraken", std::move((*ended)->status), (*ended)->state);
  // That read names an ended order for a few seconds only: after that, its fills tell what it
  // did (what it asked for they do not tell).
  auto recent = fillsOf(ctx, order_id, /*byClient=*/false);
  if (!recent) return base::Unexpected(recent.error());
  // Quantity is left out of this answer on purpose, and a reader must not take FilledQty for the
  // size of the order.
  if (recent->fills.Quantity > 0) {
    return ExchangeOrderStatus{.OrderID = order_id,
                               .ExchangeOrderID = order_id,
                               .Symbol = denormalizeKrakenSymbol(recent->symbol),
                               .Side = recent->side,
                               .FilledQty = recent->fills.Quantity,
                               .AvgPrice = recent->fills.AvgPrice,
                               .Status = std::string(kStatusFilled),
                               .UpdatedAt = timeutil::Now()};
  }
  // An error and not an empty success, so the read-back's lookup passes it on as a failed read.
  return base::Unexpected(base::NewError("order not found"));
}

base::Result<KrakenConnector::recentFills> KrakenConnector::fillsOf(const base::Context& ctx,
                                                                    const std::string& id,
                                                                    bool byClient) const {
  auto body = signedRead(ctx, kFillsPath);
  if (!body) return base::Unexpected(body.error());
  auto fills = json::Unmarshal<fillsAnswer>(*body);
  if (!fills) return base::Unexpected(fills.error());
  // 99 rows are the whole history, while 100 may have been cut off by the venue. FillsOf and
  // FindOrderByClientID need this to tell "no fill" from "no fill in reach".
  recentFills out{.whole = fills->Fills.size() < kFillsListed};
  base::Rat notional, filled;  // exact, as krakenAckFill
  for (const fillRow& f : fills->Fills) {
    if ((byClient ? f.CliOrdID : f.OrderID) != id || f.Size <= 0) continue;
    // The first matching row gives the venue's order id, the symbol and the side. In a search by
    // client order id this is how the venue's id becomes known.
    if (out.fills.OrderID.empty()) {
      out.fills.OrderID = f.OrderID;
      out.symbol = f.Symbol;
      out.side = f.Side;
    }
    notional += ExactNumber(f.Size) * ExactNumber(f.Price);
    filled += ExactNumber(f.Size);
  }
  // Without a matching row the quantity is not set, and callers test for a quantity above 0 to
  // learn whether anything was found.
  if (filled.Sign() > 0) {
    out.fills.Quantity = filled.ToDouble();
    out.fills.AvgPrice = AveragePrice(notional, filled);
  }
  return out;
}

base::Result<std::vector<AccountTrade>> KrakenConnector::AccountTradesSince(
    const base::Context& ctx, const std::string& symbol, base::Time since) {
  auto body = signedRead(ctx, kFillsPath);
  if (!body) {
    return base::Unexpected(
        base::Errorf("kraken futures: read the account's fills: %w", body.error()));
  }
  auto fills = json::Unmarshal<fillsAnswer>(*body);
  if (!fills) {
    return base::Unexpected(
        base::Errorf("kraken futures: read the account's fills: %w", fills.error()));
  }
  // A full list whose every fill came after since may have left out older ones that did too.
  bool reaches = fills->Fills.size() < kFillsListed;
  std::vector<AccountTrade> out;
  // Listed newest first.
  for (auto it = fills->Fills.rbegin(); it != fills->Fills.rend(); ++it) {
    const base::Result<base::Time> at = base::ParseRFC3339(it->FillTime);
    // One unreadable fill fails the whole read, even when it belongs to another symbol. Leaving it
    // out could hide a trade, and a holding summed up from the result would be wrong.
    if (!at || !std::isfinite(it->Size) || it->Size < 0 ||
        (it->Side != "buy" && it->Side != "sell")) {
      return base::Unexpected(
          base::Errorf("kraken futures: fill %q of %s cannot be read", it->FillID, it->Symbol));
    }
    // Stands before the symbol filter because a fill of any symbol that is older than since proves
    // that the list covers the whole period.
    if (at->Before(since)) {
      reaches = true;
      continue;
    }
    if (!sameKrakenFuturesSymbol(it->Symbol, symbol)) continue;
    // Buys count up and sells count down, so that a plain sum gives the change in the holding: a
    // buy of 2 and a sell of 0.5 add up to 1.5.
    out.push_back(
        {.At = *at, .Signed = it->Side == "buy" ? it->Size : -it->Size, .OrderID = it->OrderID});
  }
  if (!reaches) {
    return base::Unexpected(base::Errorf(
        "kraken futures %s: the account's %d most recent fills all came after %s, so what it "
        "held since cannot be told",
        symbol, kFillsListed, since.RFC3339Nano()));
  }
  // The backward walk already yields oldest first; the stable sort keeps that order among fills
  // that carry the same time.
  std::stable_sort(out.begin(), out.end(),
                   [](const AccountTrade& x, const AccountTrade& y) { return x.At < y.At; });
  return out;
}

OrderRecordReads KrakenConnector::RecordReads() const {
  // These texts repeat the values of kOrdersStatusWindow and kFillsListed, so a change to either
  // constant has to be made here too.
  constexpr std::string_view kStatusBound =
      "an order while it rests, and for 5 seconds after it ends";
  constexpr std::string_view kFillsBound = "the account's 100 most recent fills";
  return OrderRecordReads{
      .stateByID = {.offered = true, .span = kOrdersStatusWindow, .bound = kStatusBound},
      .stateByClientID = {.offered = true, .span = kOrdersStatusWindow, .bound = kStatusBound},
      .fillsByID = {.offered = true,
                    .latest = static_cast<int>(kFillsListed),
                    .bound = kFillsBound},
      .fillsByClientID = {
          .offered = true, .latest = static_cast<int>(kFillsListed), .bound = kFillsBound}};
}

base::Result<OrderFills> KrakenConnector::FillsOf(const base::Context& ctx, const std::string&,
                                                  const OrderRef& order) {
  // The venue's id is preferred. The client order id is the fallback and is cut as it was when
  // sent, or it would match no fill.
  const bool byClient = order.ID.empty();
  const std::string id = byClient ? krakenCliOrdID(order.ClientID) : order.ID;
  if (id.empty()) return base::Unexpected(base::NewError("kraken: no order id to read fills of"));
  auto recent = fillsOf(ctx, id, byClient);
  if (!recent) {
    return base::Unexpected(base::Errorf("kraken: the fills of order %s: %w", id, recent.error()));
  }
  // Nothing of it among a list the venue cut at its length reaches no further back than that.
  if (!(recent->fills.Quantity > 0) && !recent->whole) {
    return base::Unexpected(BeyondReach("kraken", "the read of the account's recent fills", id,
                                        RecordReads().fillsByID, std::nullopt));
  }
  // Also returned when nothing matched in a list that is whole, which is a real answer: the order
  // has no fill.
  return recent->fills;
}

base::Result<std::optional<KrakenConnector::statusRead>> KrakenConnector::orderStatusOf(
    const base::Context& ctx, std::string_view field, const std::string& id) const {
  // The venue's read of given orders by id or client id, resting or ended.
  auto a = signedRequest(ctx, "POST", kOrdersStatusPath, net::Values{{std::string(field), id}});
  if (!a) return base::Unexpected(a.error());
  if (a->status >= 400) {
    return base::Unexpected(
        base::Errorf("kraken futures http %d: %s", a->status, truncateVenueBody(a->body)));
  }
  if (auto refused = krakenEnvelopeError(a->body)) return base::Unexpected(*refused);
  auto v = json::Parse(a->body);
  const json::Value* orders = v ? v->Get("orders") : nullptr;
  // A body without an orders list is an error, because it cannot show that the order is unknown.
  // An empty list can, and it leads to the empty result at the end.
  if (orders == nullptr || !orders->IsArray()) {
    return base::Unexpected(
        base::Errorf("kraken: parse order status: %s", truncateVenueBody(a->body)));
  }
  const bool byClient = field == "cliOrdIds";
  for (const json::Value& row : orders->Items()) {
    const json::Value* o = row.Get("order");
    if (o == nullptr || !o->IsObject()) continue;
    const std::string orderID = statusText(o->Get("orderId"));
    const std::string cliOrdID = statusText(o->Get("cliOrdId"));
    // The rows are matched against the id asked for, so a row about another order is not taken for
    // this one.
    if ((byClient ? cliOrdID : orderID) != id) continue;
    const double qty = statusNumber(o->Get("quantity"));
    const double filled = statusNumber(o->Get("filled"));
    // The state stands beside the order object in the row, not inside it.
    const std::string state = statusText(row.Get("status"));
    ExchangeOrderStatus st{.OrderID = orderID,
                           .ExchangeOrderID = orderID,
                           .Symbol = denormalizeKrakenSymbol(statusText(o->Get("symbol"))),
                           .Side = statusText(o->Get("side")),
                           .Type = mapKrakenOrderType(statusText(o->Get("type"))),
                           .Quantity = qty,
                           .FilledQty = filled,
                           .RemainingQty = qty > filled ? qty - filled : 0,
                           .Status = mapKrakenOrdersStatus(state, filled),
                           .UpdatedAt = timeutil::Now()};
    // The read carries no price: the order's fills do.
    if (filled > 0) {
      // Costs one more request, for filled orders only. When it fails the status is still
      // returned, without a price, because the state itself is known.
      if (auto price = fillPriceOf(ctx, orderID); price && *price > 0) st.AvgPrice = *price;
    }
    return std::optional<statusRead>(statusRead{.status = std::move(st), .state = state});
  }
  // A success without a value: the venue no longer names the order, and the callers go on to its
  // fills.
  return std::optional<statusRead>();
}

base::Result<double> KrakenConnector::fillPriceOf(const base::Context& ctx,
                                                  const std::string& order_id) const {
  auto recent = fillsOf(ctx, order_id, /*byClient=*/false);
  if (!recent) return base::Unexpected(recent.error());
  // Without a matching fill there is no price to report, which is why the caller tests for one
  // above 0.
  return recent->fills.AvgPrice;
}

base::Result<std::optional<ExchangeOrderStatus>> KrakenConnector::FindOrderByClientID(
    const base::Context& ctx, const std::string& /*symbol*/, const std::string& client_order_id) {
  const std::string id = krakenCliOrdID(client_order_id);
  // An empty id would match the first resting order that carries no client order id, so it is
  // refused before the search.
  if (id.empty()) return base::Unexpected(base::NewError("kraken: empty client order id"));
  auto body = signedRead(ctx, kOpenOrdersPath);
  if (!body) return base::Unexpected(base::Errorf("kraken: find order %s: %w", id, body.error()));
  auto open = json::Unmarshal<openOrdersAnswer>(*body);
  if (!open) return base::Unexpected(base::Errorf("kraken: find order %s: %w", id, open.error()));
  for (const restingOrder& o : open->OpenOrders) {
    if (o.CliOrdID != id) continue;
    auto st = KnownOrderState("kraken", restingStatus(o), o.Status);
    if (!st) return base::Unexpected(base::Errorf("kraken: find order %s: %w", id, st.error()));
    return std::optional<ExchangeOrderStatus>(std::move(*st));
  }
  // No longer resting: the venue's read by client id tells how it ended.
  auto ended = orderStatusOf(ctx, "cliOrdIds", id);
  if (!ended) return base::Unexpected(base::Errorf("kraken: find order %s: %w", id, ended.error()));
  // The client id search ends in the same KnownOrderState check as the one among the resting
  // orders, so a state the venue does not document is treated alike on both ways.
  if (*ended) {
    auto st = KnownOrderState("kraken", std::move((*ended)->status), (*ended)->state);
    if (!st) return base::Unexpected(base::Errorf("kraken: find order %s: %w", id, st.error()));
    return std::optional<ExchangeOrderStatus>(std::move(*st));
  }
  // One the status read no longer names either filled, and then shows among the recent fills,
  // or ended without a fill, which leaves nothing at the venue. Its fills tell what it filled, not
  // what it asked for: one that filled in part and then ended shows the same fills as one that
  // filled whole, so its size is not known (0), and it does not read as filled whole.
  auto recent = fillsOf(ctx, id, /*byClient=*/true);
  if (!recent) {
    return base::Unexpected(base::Errorf("kraken: find order %s: %w", id, recent.error()));
  }
  if (recent->fills.Quantity > 0) {
    return std::optional<ExchangeOrderStatus>(
        ExchangeOrderStatus{.OrderID = recent->fills.OrderID,
                            .ExchangeOrderID = recent->fills.OrderID,
                            .Symbol = denormalizeKrakenSymbol(recent->symbol),
                            .Side = recent->side,
                            .FilledQty = recent->fills.Quantity,
                            .AvgPrice = recent->fills.AvgPrice,
                            .Status = std::string(kStatusFilled),
                            .UpdatedAt = timeutil::Now()});
  }
  // Both endings from here on are errors that wrap ErrCannotSayNone. This method returns no empty
  // success, since a caller could read one as leave to send the order again.
  if (!recent->whole) {
    return base::Unexpected(base::Wrapped(
        base::Sprintf("kraken: order %s is neither resting nor among the %d most recent fills, "
                      "which may not reach back to it",
                      id, kFillsListed),
        {ErrCannotSayNone}));
  }
  // The status read names an order only while it rests and for a few seconds after it ends, so
  // its silence does not say the order never arrived: it may have ended (cancelled, refused,
  // expired) with nothing filled before this read. No read of the venue reaches back to such an
  // order, so whether it ever stood cannot be told.
  return base::Unexpected(base::Wrapped(
      base::Sprintf("kraken: order %s is not resting, and the venue's status read names orders "
                    "only while they rest or for %s after they end; none of the account's fills "
                    "is of it, so nothing of it was filled, but whether it never arrived or "
                    "ended unfilled cannot be told",
                    id, kOrdersStatusWindow.String()),
      {ErrCannotSayNone}));
}

base::Result<std::vector<Order>> KrakenConnector::GetOpenOrders(const base::Context& ctx) {
  auto body = signedRead(ctx, kOpenOrdersPath);
  if (!body) return base::Unexpected(body.error());
  auto list = json::Unmarshal<openOrdersAnswer>(*body);
  if (!list) return base::Unexpected(list.error());
  std::vector<Order> out;
  out.reserve(list->OpenOrders.size());
  for (const restingOrder& o : list->OpenOrders) {
    auto [qty, filled] = krakenFuturesOrderSizes(o);
    // StopPrice and ClientOrderID matter beyond display: ListProtective reads the level of a
    // protective leg from the first and its ownership from the second.
    out.push_back(Order{.OrderID = o.OrderID,
                        .ExchangeOrderID = o.OrderID,
                        .Symbol = denormalizeKrakenSymbol(o.Symbol),
                        .Side = o.Side,
                        .OrderType = mapKrakenOrderType(o.OrderType),
                        .Quantity = qty,
                        .FilledQty = filled,
                        .Price = o.LimitPrice,
                        .StopPrice = o.StopPrice,
                        .ClientOrderID = o.CliOrdID,
                        .Status = mapKrakenOrderStatus(o.Status)});
  }
  return out;
}

base::Result<void> KrakenConnector::CancelOrder(const base::Context& ctx,
                                                const std::string& order_id) {
  // Sent as a signed POST, whose parameters signedRequest puts into the URL's query.
  auto a = signedRequest(ctx, "POST", kCancelOrderPath, net::Values{{"order_id", order_id}});
  if (!a) {
    return base::Unexpected(a.error());
  }
  const bool serverFailed = krakenServerFailed(a->status, a->body);
  auto res = json::Unmarshal<cancelAnswer>(a->body);
  if (!res) {
    // The same rule as for an order: an unreadable answer to a request that was not refused leaves
    // open whether the cancel took effect.
    return base::Unexpected(unknownWhen(serverFailed || a->status < 400,
                                        base::Errorf("parse cancel response: %w", res.error())));
  }
  if (res->Result != "success") {
    return base::Unexpected(
        unknownWhen(serverFailed, base::Errorf("cancel order %s failed: %s", order_id, a->body)));
  }
  // The venue answers "success" for the request and says per order what became of it: an order
  // that had already filled, or that it no longer holds, was not cancelled. Taken as cancelled, a
  // stop that sold the position would read as one that never did.
  const std::string status = base::ToLower(res->CancelStatus.Status);
  // These two words fail the cancel, without the unknown mark because the venue has given its
  // verdict. Any other word, or none, counts as done.
  if (status == "filled" || status == "notfound") {
    return base::Unexpected(base::Errorf("cancel order %s failed: %s", order_id, a->body));
  }
  return {};
}

// ---- account ----

base::Result<AccountBalance> KrakenConnector::GetBalance(const base::Context& ctx) {
  auto body = signedRead(ctx, kAccountsPath);
  if (!body) return base::Unexpected(body.error());
  auto list = json::Unmarshal<accountsAnswer>(*body);
  if (!list) return base::Unexpected(list.error());
  for (const auto& [name, acct] : list->Accounts) {
    // The multi-collateral account takes precedence over the margin accounts wherever it stands in
    // the map, because the second loop runs only when this one finds none.
    if (acct.Type != "multiCollateralMarginAccount") continue;
    return AccountBalance{.Currency = "USD",
                          .TotalBalance = acct.PortfolioValue,
                          .Shape = std::string(kShapeMarkToMarket),
                          .AvailableBalance = acct.AvailableMargin,
                          .UnrealizedPnL = acct.Pnl,
                          .MarginUsed = acct.InitialMargin,
                          .MarginAvailable = acct.AvailableMargin,
                          .SyncedAt = timeutil::Now()};
  }
  const account* best = nullptr;
  double bestBalance = 0;
  for (const auto& [name, acct] : list->Accounts) {
    if (acct.Type != "marginAccount") continue;
    double balance = 0;
    // The balances are keyed by lower-case currency: an account in "XBT" is looked up as "xbt". A
    // currency without an entry counts as a balance of 0.
    if (auto it = acct.Balances.find(base::ToLower(acct.Currency)); it != acct.Balances.end()) {
      balance = it->second;
    }
    // The null test lets the first margin account win even with a balance of 0, so an empty
    // account is reported as such and not as missing. On equal balances the earlier one stays.
    if (best == nullptr || balance > bestBalance) {
      // Points into list->Accounts, so the list has to live until the result is built.
      best = &acct;
      bestBalance = balance;
    }
  }
  if (best == nullptr) return base::Unexpected(base::NewError("no margin account found"));
  return AccountBalance{.Currency = best->Currency,
                        .TotalBalance = bestBalance,
                        .AvailableBalance = bestBalance,
                        .UnrealizedPnL = best->Auxiliary.Pnl,
                        .SyncedAt = timeutil::Now()};
}

base::Result<AccountInfo> KrakenConnector::GetAccountInfo(const base::Context& ctx) {
  auto bal = GetBalance(ctx);
  if (!bal) return base::Unexpected(bal.error());
  // The account id, MaxLeverage and the two modes are fixed values, not read from the venue. The
  // money fields come from GetBalance.
  return AccountInfo{.AccountID = "kraken-margin",
                     .BrokerType = "kraken",
                     .Currency = bal->Currency,
                     .TotalBalance = bal->TotalBalance,
                     .AvailableBalance = bal->AvailableBalance,
                     .UnrealizedPnL = bal->UnrealizedPnL,
                     .MarginUsed = bal->MarginUsed,
                     .Leverage = bal->LeverageCurrent,
                     .MaxLeverage = 50,
                     .PositionMode = "one-way",
                     .MarginMode = "cross"};
}

base::Result<void> KrakenConnector::ValidateCredentials(const base::Context& ctx) {
  // A signed read shows that the venue accepts the key and the signature without changing
  // anything. It also fails for a valid key whose account has no margin account.
  auto bal = GetBalance(ctx);
  if (!bal) return base::Unexpected(bal.error());
  return {};
}

base::Result<std::vector<Position>> KrakenConnector::GetPositions(const base::Context& ctx) {
  auto body = signedRead(ctx, kOpenPositionsPath);
  if (!body) return base::Unexpected(body.error());
  auto list = json::Unmarshal<openPositionsAnswer>(*body);
  if (!list) return base::Unexpected(list.error());
  std::vector<Position> out;
  for (const openPosition& p : list->OpenPositions) {
    // A row of size 0 is no open position, and passing it on would make GetPosition report one.
    if (p.Size == 0) continue;
    // The direction is in Side alone, where any word other than "short" reads as long.
    // ClosePositionNamed and protectiveLeg choose their order side by it.
    out.push_back(Position{.Symbol = denormalizeKrakenSymbol(p.Symbol),
                           .Side = p.Side == "short" ? std::string(kShort) : std::string(kLong),
                           .Quantity = p.Size,
                           .EntryPrice = p.Price,
                           .MarkPrice = p.MarkPrice,
                           .UnrealizedPnL = p.Pnl,
                           .LiquidationPrice = p.LiquidationThreshold,
                           .SyncedAt = timeutil::Now()});
  }
  return out;
}

base::Result<std::optional<Position>> KrakenConnector::GetPosition(const base::Context& ctx,
                                                                   const std::string& symbol) {
  auto all = GetPositions(ctx);
  if (!all) return base::Unexpected(all.error());
  for (Position& p : *all) {
    // The account holds one position per symbol, so the first match is the position.
    if (sameKrakenFuturesSymbol(p.Symbol, symbol)) return std::optional<Position>(std::move(p));
  }
  // No position is a success without a value, which keeps it apart from a failed read:
  // protectiveLeg retries the first and gives up on the second.
  return std::optional<Position>();
}

base::Result<OrderResult> KrakenConnector::ClosePosition(const base::Context& ctx,
                                                         const std::string& symbol,
                                                         std::optional<double> quantity) {
  return ClosePositionNamed(ctx, symbol, quantity, "");
}

base::Result<OrderResult> KrakenConnector::ClosePositionNamed(const base::Context& ctx,
                                                              const std::string& symbol,
                                                              std::optional<double> quantity,
                                                              const std::string& client_order_id) {
  auto pos = GetPosition(ctx, symbol);
  // Marks the failure as one from before an order went out, so that a caller need not look for an
  // order at the venue.
  if (!pos) return base::Unexpected(BeforeOrderSent(pos.error()));
  if (!*pos) return base::Unexpected(base::Wrapped("no position found", {ErrNothingToReduce}));
  if (quantity && *quantity > 0) {
    // A share of the position that is less than one size step would go out unrounded, and the
    // venue refuses it every time it is sent: it is refused here, once, before anything is sent.
    const std::string apiSymbol = normalizeKrakenSymbol(symbol);
    if (auto prec = instrumentPrecision(ctx, apiSymbol); prec && prec->HaveSizeDecimals) {
      // The same cut that PlaceOrder makes later, so this check and the order sent agree on the
      // size.
      const std::string cut = truncateKrakenFuturesSize(*quantity, prec->SizeDecimals);
      if (!(base::ParseFloat(cut).value_or(0) > 0)) {
        const int d = prec->SizeDecimals;
        // d = 3 prints "0.001" and d = -1 prints "10"; std::max keeps the number of decimals from
        // going negative.
        const std::string step = base::FormatFloat(std::pow(10.0, -d), 'f', std::max(d, 0), 64);
        return base::Unexpected(NewLocalSizeRefusal(base::Errorf(
            "kraken futures: a close of %v on %s is less than its size step %s; nothing was sent",
            *quantity, apiSymbol, step)));
      }
    }
  }
  // The order takes the side opposite to the position. Reduce-only guards the time between the
  // read and the order: if the position shrank meanwhile, the close cannot open one the other way.
  // Without a quantity the whole position is closed.
  OrderRequest req{.Symbol = symbol,
                   .Side = (*pos)->Side == kShort ? "buy" : "sell",
                   .Type = std::string(kOrderTypeMarket),
                   .Quantity = quantity ? *quantity : (*pos)->Quantity,
                   .ReduceOnly = true,
                   .ClientOrderID = client_order_id};
  return PlaceOrder(ctx, req);
}

base::Result<double> KrakenConnector::GetLeverage(const base::Context& ctx,
                                                  const std::string& symbol) {
  const std::string apiSymbol = normalizeKrakenSymbol(symbol);
  auto body = signedRead(ctx, kOpenPositionsPath);
  if (!body) return base::Unexpected(body.error());
  auto list = json::Unmarshal<openPositionsAnswer>(*body);
  if (!list) return base::Unexpected(list.error());
  for (const openPosition& p : list->OpenPositions) {
    // 0 stands for a position without a fixed leverage of its own, as opposed to the 1 returned
    // when the symbol has no position at all.
    if (p.Symbol == apiSymbol) return p.MaxFixedLeverage.value_or(0);
  }
  return 1.0;
}

base::Result<void> KrakenConnector::SetLeverage(const base::Context& ctx, const std::string& symbol,
                                                double leverage) {
  // NaN would pass a "<= 0" test and go out as the text "NaN"; an infinity as "+Inf".
  if (!(leverage > 0) || !std::isfinite(leverage)) {
    return base::Unexpected(
        base::Errorf("SetLeverage(%s): leverage must be positive, got %v", symbol, leverage));
  }
  net::Values form{{"symbol", normalizeKrakenSymbol(symbol)},
                   {"maxLeverage", formatKrakenFuturesNumber(leverage)}};
  // PUT is one of the two methods for which signedRequest sends and signs the parameters.
  auto a = signedRequest(ctx, "PUT", kLeveragePrefsPath, form);
  if (!a) return base::Unexpected(a.error());
  if (a->status >= 400) {
    return base::Unexpected(base::Errorf("SetLeverage(%s): kraken futures http %d: %s", symbol,
                                         a->status, truncateVenueBody(a->body)));
  }
  if (auto refused = krakenEnvelopeError(a->body)) {
    return base::Unexpected(base::Errorf("SetLeverage(%s): %w", symbol, *refused));
  }
  auto res = json::Unmarshal<resultAnswer>(a->body);
  if (!res) {
    return base::Unexpected(
        base::Errorf("SetLeverage(%s): parse response: %w", symbol, res.error()));
  }
  // krakenEnvelopeError lets an answer without a result pass, so this is the test that turns a
  // missing confirmation into a failure.
  if (!base::EqualFold(res->Result, "success")) {
    return base::Unexpected(
        base::Errorf("SetLeverage(%s): kraken futures did not confirm the leverage preference: %s",
                     symbol, truncateVenueBody(a->body)));
  }
  return {};
}

base::Result<KrakenConnector::LeveragePreference> KrakenConnector::GetLeveragePreference(
    const base::Context& ctx, const std::string& symbol) {
  const std::string apiSymbol = normalizeKrakenSymbol(symbol);
  auto a = signedRequest(ctx, "GET", kLeveragePrefsPath, {});
  if (!a) return base::Unexpected(a.error());
  if (a->status >= 400) {
    return base::Unexpected(
        base::Errorf("kraken futures http %d: %s", a->status, truncateVenueBody(a->body)));
  }
  if (auto refused = krakenEnvelopeError(a->body)) return base::Unexpected(*refused);
  auto list = json::Unmarshal<leveragePrefsAnswer>(a->body);
  if (!list) return base::Unexpected(list.error());
  for (const leveragePref& p : list->LeveragePreferences) {
    // Compared through the normalizer, so the spelling and letter case of the venue's row do not
    // matter.
    if (sameKrakenFuturesSymbol(p.Symbol, apiSymbol)) {
      return LeveragePreference{.Leverage = p.MaxLeverage, .Found = true};
    }
  }
  // No stored preference is a success with Found left unset, so callers must look at Found before
  // they use Leverage.
  return LeveragePreference{};
}

// ---- protection ----

std::string krakenFuturesProtectiveKind(std::string_view venueType) {
  const std::string t = base::ToLower(base::TrimSpace(venueType));
  if (t == "stp" || t == "stop" || t == "stop_loss") return "stp";
  if (t == "take_profit" || t == "takeprofit") return "take_profit";
  // Empty means that the type is no protective one, and ListProtective leaves such orders out.
  return "";
}

std::string_view krakenFuturesOwnLegPrefix(std::string_view kind) {
  // Used when the caller names no client order id. The prefix is what lets krakenFuturesLegIsOurs
  // recognise the leg later.
  return kind == "stp" ? kOwnStopPrefix : kOwnTakeProfitPrefix;
}

bool krakenFuturesLegIsOurs(std::string_view kind, const Order& order) {
  // Kind and client order id have to agree: a stop whose id marks it as a take-profit does not
  // count as ours.
  if (kind == "stp") return IsOwnStopClientOrderID(order.ClientOrderID);
  if (kind == "take_profit") return IsOwnTakeProfitClientOrderID(order.ClientOrderID);
  return false;
}

base::Result<KrakenConnector::protectiveSide> KrakenConnector::protectiveLeg(
    const base::Context& ctx, const std::string& symbol) {
  // At least one read takes place, even when the setting holds 0 or less.
  const int attempts = std::max(positionReadback_.Attempts, 1);
  // The road waits behind these reads under the twin lock: they end within the read-back bound,
  // and a position that has not shown by then is protected at the next pass.
  ReadbackWait wait(*readbackClock_);
  int reads = 0;
  for (int i = 0; i < attempts; ++i) {
    // The first read goes out at once. When Pause returns false, either the context ended, which
    // is returned as its own error, or the waiting bound is used up, which ends in the message
    // below with the number of reads made.
    if (i > 0 && !wait.Pause(ctx, positionReadback_.Pause)) {
      if (base::Error ended = ctx.Err()) return base::Unexpected(ended);
      break;
    }
    ++reads;
    auto pos = GetPosition(ctx, symbol);
    if (!pos) {
      return base::Unexpected(base::Errorf(
          "reading the open position on %s to size its protective order: %w", symbol, pos.error()));
    }
    // A position that does not show yet is worth another read, whereas a failed read above ends
    // the attempt at once.
    if (*pos && (*pos)->Quantity > 0) {
      // The side is that of the closing order, not of the position: a short is protected by a buy.
      return protectiveSide{.Side = (*pos)->Side == kShort ? "buy" : "sell",
                            .Quantity = (*pos)->Quantity,
                            .Mark = (*pos)->MarkPrice};
    }
  }
  return base::Unexpected(base::Errorf(
      "no open position on %s after %d read(s); a protective order cannot be sided or sized "
      "without one",
      symbol, reads));
}

base::Result<OrderResult> KrakenConnector::placeProtectiveLeg(const base::Context& ctx,
                                                              const std::string& symbol,
                                                              std::string_view kind, double price,
                                                              const std::string& client_id,
                                                              double size) {
  auto leg = protectiveLeg(ctx, symbol);
  // Nothing has been sent at this point, so the failure is marked as coming before the order.
  if (!leg) return base::Unexpected(BeforeOrderSent(leg.error()));
  // The caller's share of the position, where it names one: another connection of the account
  // may hold the rest, which this leg must never close.
  OrderRequest req{.Symbol = symbol,
                   .Side = leg->Side,
                   .Type = std::string(kind),
                   .Quantity = size > 0 ? size : leg->Quantity,
                   .ReduceOnly = true,
                   .StopPrice = price,
                   .ClientOrderID = !client_id.empty() ? client_id
                                                       : NewOwnConditionalClientOrderID(
                                                             krakenFuturesOwnLegPrefix(kind))};
  // The kind is a trigger type, so PlaceOrder needs the StopPrice set above and returns on the
  // acknowledgement without a read-back.
  return PlaceOrder(ctx, req);
}

base::Result<void> KrakenConnector::SetStopLoss(const base::Context& ctx, const std::string& symbol,
                                                double price) {
  // Only places a leg. A stop that already rests is neither looked up nor cancelled here.
  auto res = placeProtectiveLeg(ctx, symbol, "stp", price);
  if (!res) return base::Unexpected(base::Errorf("SetStopLoss: %w", res.error()));
  return {};
}

base::Result<void> KrakenConnector::SetTakeProfit(const base::Context& ctx,
                                                  const std::string& symbol, double price) {
  // Differs from SetStopLoss in the kind alone, which selects the venue's order type and the
  // prefix of a generated client order id.
  auto res = placeProtectiveLeg(ctx, symbol, "take_profit", price);
  if (!res) return base::Unexpected(base::Errorf("SetTakeProfit: %w", res.error()));
  return {};
}

// The engine's view of one instrument's protective legs: the account's resting trigger orders
// on it, ours by their "sl-" and "tp-" client order ids, each reduce-only and sized to what the
// engine names (its position's share of the account's one position), else to all of it.
class krakenFuturesLegs final : public StopMoveVenue {
 public:
  krakenFuturesLegs(KrakenConnector& c, std::string symbol)
      : StopMoveVenue(StopMoveSettings{
            .sleep = SleepOn(c.readbackClock_), .namesOrders = true, .sizesOrders = true}),
        c_(c),
        symbol_(std::move(symbol)) {}

  base::Result<std::vector<ProtectiveOrder>> ListProtective(const base::Context& ctx) override {
    auto open = c_.GetOpenOrders(ctx);
    if (!open) return base::Unexpected(open.error());
    std::vector<ProtectiveOrder> out;
    for (const Order& o : *open) {
      // The open orders list covers the whole account, so other instruments have to be dropped
      // here.
      if (!sameKrakenFuturesSymbol(o.Symbol, symbol_)) continue;
      const std::string kind = krakenFuturesProtectiveKind(o.OrderType);
      if (kind.empty()) continue;
      // Legs that are not ours are listed too, with Own false, so the engine sees them and can
      // tell them apart.
      ProtectiveOrder leg{.OrderID = o.OrderID,
                          .ClientOrderID = o.ClientOrderID,
                          .Size = o.Quantity,
                          .Side = base::ToLower(o.Side),
                          .Own = krakenFuturesLegIsOurs(kind, o)};
      (kind == "stp" ? leg.Stop : leg.TakeProfit) = o.StopPrice;
      out.push_back(std::move(leg));
    }
    return out;
  }
  base::Result<void> CancelProtective(const base::Context& ctx,
                                      const ProtectiveOrder& order) override {
    // A leg that had already filled or is no longer held comes back as a failure, so the engine
    // does not take it for cancelled.
    return c_.CancelOrder(ctx, order.OrderID);
  }
  base::Result<std::string> PlaceProtective(const base::Context& ctx,
                                            const ProtectivePlacement& p) override {
    // Under the client order id the engine names, which the open orders list back and the
    // look-up by client order id finds, so that a leg placed without a verdict is found again.
    auto placed = p.Stop
                      ? c_.placeProtectiveLeg(ctx, symbol_, "stp", *p.Stop, p.ClientOrderID, p.Size)
                      : c_.placeProtectiveLeg(ctx, symbol_, "take_profit", p.TakeProfit.value_or(0),
                                              p.ClientOrderID, p.Size);
    if (!placed) {
      // The cause stays wrapped, so an unknown outcome from PlaceOrder can still be recognised by
      // the engine.
      return base::Unexpected(
          base::Errorf("%s: %w", p.Stop ? "SetStopLoss" : "SetTakeProfit", placed.error()));
    }
    return placed->OrderID;
  }
  base::Result<ProtectedPosition> Position(const base::Context& ctx) override {
    auto leg = c_.protectiveLeg(ctx, symbol_);
    if (!leg) return base::Unexpected(leg.error());
    // protectiveLeg gives the closing side, so a buy there means that the position is short.
    return ProtectedPosition{.Short = leg->Side == kBuy, .Market = leg->Mark};
  }

 private:
  // Not owned: the connector must outlive this view.
  KrakenConnector& c_;
  const std::string symbol_;
};

base::Result<std::unique_ptr<StopMoveVenue>> KrakenConnector::ProtectiveOrders(
    const std::string& symbol) {
  return std::make_unique<krakenFuturesLegs>(*this, symbol);
}

StopMoveOutcome KrakenConnector::moveProtection(const base::Context& ctx, const std::string& symbol,
                                                std::optional<double> take_profit,
                                                std::optional<double> stop_loss) {
  // The very view the engine is given elsewhere, so that the two moves cannot drift apart.
  auto venue = ProtectiveOrders(symbol);
  if (!venue) return StopMoveOutcome{.failure = venue.error()};
  return MoveProtection(ctx, symbol, **venue,
                        StopMoveRequest{.takeProfit = take_profit, .stopLoss = stop_loss});
}

base::Result<void> KrakenConnector::ModifyTPSL(const base::Context& ctx, const std::string& symbol,
                                               std::optional<double> take_profit,
                                               std::optional<double> stop_loss) {
  // The same move as ModifyTPSLReporting with the stop's order id left out of the result, so both
  // ways share one path.
  return WithoutStopID(ModifyTPSLReporting(ctx, symbol, take_profit, stop_loss));
}

base::Result<std::string> KrakenConnector::ModifyTPSLReporting(const base::Context& ctx,
                                                               const std::string& symbol,
                                                               std::optional<double> take_profit,
                                                               std::optional<double> stop_loss) {
  return ReportStopMove(moveProtection(ctx, symbol, take_profit, stop_loss));
}

// ---- order book ----

namespace {

constexpr std::string_view kOrderBookPath = "/derivatives/api/v3/orderbook";

// The rows of one side as number texts; a row that is not two numbers (bare or as text) fails.
base::Result<std::vector<std::vector<std::string>>> bookRows(const json::Value* side,
                                                             std::string_view name) {
  std::vector<std::vector<std::string>> rows;
  // A missing or null side is an empty one. Anything else that is not a list is an error.
  if (side == nullptr || side->IsNull()) return rows;
  if (!side->IsArray()) return base::Unexpected(base::Errorf("%s is not a list", name));
  for (const json::Value& row : side->Items()) {
    if (!row.IsArray() || row.Size() != 2) {
      return base::Unexpected(base::Errorf("%s row is not a [price, quantity] pair", name));
    }
    std::vector<std::string> cells;
    for (const json::Value& cell : row.Items()) {
      std::string text;
      if (cell.IsNumber()) {
        // Keeps the digits as the venue wrote them, since going through a double could change
        // them.
        text = std::string(cell.NumberText().value_or(""));
      } else if (cell.IsString()) {
        text = std::string(base::TrimSpace(cell.AsString().value_or("")));
        // A quoted value is tested here, so a bad one is reported together with its side of the
        // book.
        if (!base::ParseFloat(text)) {
          return base::Unexpected(base::Errorf("%s value %q is not a number", name, text));
        }
      } else {
        return base::Unexpected(base::Errorf("%s value is neither a number nor a text", name));
      }
      cells.push_back(std::move(text));
    }
    rows.push_back(std::move(cells));
  }
  return rows;
}

}  // namespace

base::Result<liquidity::FetchedBook> KrakenConnector::FetchBook(const base::Context& ctx,
                                                                const std::string& symbol) {
  const std::string sym = base::ToUpper(base::TrimSpace(symbol));
  if (sym.empty()) return base::Unexpected(base::NewError("kraken: symbol required"));
  net::Request req;
  req.method = "GET";
  // Built without a signature or key headers. It goes straight to client_ instead of through
  // doPublic, so its errors name the order book.
  req.url = baseURL_ + std::string(kOrderBookPath) +
            "?symbol=" + net::QueryEscape(normalizeKrakenSymbol(sym));
  base::Result<net::Response> resp = client_->Do(ctx, std::move(req));
  if (!resp) return base::Unexpected(base::Errorf("kraken orderbook fetch: %w", resp.error()));
  // Stricter than doPublic: any status other than 200 is a failure, a 204 included.
  if (resp->status != 200) {
    return base::Unexpected(base::Errorf("kraken orderbook http %d: %s", resp->status, resp->body));
  }
  auto doc = json::Parse(resp->body);
  if (!doc || !doc->IsObject()) {
    base::Error cause = doc ? base::NewError("the answer is not an object") : doc.error();
    return base::Unexpected(base::Errorf("kraken orderbook parse: %w", cause));
  }
  const json::Value* book = doc->Get("orderBook");
  // A missing or null orderBook gives an empty book, while a value of another type is an error.
  if (book != nullptr && !book->IsNull() && !book->IsObject()) {
    return base::Unexpected(
        base::Errorf("kraken orderbook parse: %w", base::NewError("orderBook is not an object")));
  }
  const bool have = book != nullptr && book->IsObject();
  auto bids = bookRows(have ? book->Get("bids") : nullptr, "bids");
  if (!bids) return base::Unexpected(base::Errorf("kraken orderbook parse: %w", bids.error()));
  auto asks = bookRows(have ? book->Get("asks") : nullptr, "asks");
  if (!asks) return base::Unexpected(base::Errorf("kraken orderbook parse: %w", asks.error()));
  liquidity::FetchedBook out;
  out.Snapshot.Bids = liquidity::ParseNumberLevels(*bids);
  out.Snapshot.Asks = liquidity::ParseNumberLevels(*asks);
  out.Snapshot.FetchedAt = timeutil::Now();
  // Sorted after both sides are filled, so readers can take the first row of a side as its best
  // price whatever order the venue sent.
  liquidity::SortBestFirst(out.Snapshot);
  return out;
}

}  // namespace zelvor::broker::kraken
