// The MEXC spot connector: construction, symbol filters and sizing, orders with their fills,
// order status, cancellation, open orders, balances and the public book.

#include "broker/mexc/spot.h"

#include "broker/mexc/mexc.h"

#include <array>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "base/format.h"
#include "base/json.h"
#include "base/log.h"
#include "base/strings.h"
#include "broker/binance/binance.h"
#include "broker/binance/internal.h"
#include "broker/rounding.h"
#include "broker/spot.h"
#include "broker/venue_transport.h"
#include "broker/venuecache/venuecache.h"
#include "net/outcome.h"
#include "net/url.h"
#include "timeutil/timeutil.h"

namespace zelvor::broker::mexc {

namespace json = base::json;

// One order as the venue writes it, used for the single-order read and for each row of the
// open-order list. It stands outside the unnamed namespace because the signatures of openOrderRows
// and statusOfRow name it, and a type of the same name inside that namespace would be a different
// one.
struct mexcSpotOrderRow {
  // Amounts stay as text here so that avgPrice can divide them exactly; statusOfRow and
  // GetOpenOrders turn them into doubles only when they fill their own results.
  std::string OrderID, ClientOrderID, Symbol, Side, Type, Status, Price, OrigQty, ExecutedQty,
      CumulativeQuoteQty, OrigQuoteOrderQty;
  std::int64_t TransactTimeMillis = 0;
  std::int64_t UpdateTimeMillis = 0;
  std::int64_t CreatedTimeMillis = 0;
  // The second source of the quote amount: avgPrice turns to it only when CumulativeQuoteQty is
  // empty.
  std::string ExecutedQuoteAmount;

  // The quote amount over the executed quantity, divided exactly and rounded to the tick
  // (empty: none); 0 without both.
  double avgPrice(std::string_view tick = {}) const {
    // The choice is made on empty text, not on value, so a CumulativeQuoteQty of "0" still wins
    // over the other field. With "25.5" in quote and "0.5" executed the average is 51.
    const std::string& quote =
        CumulativeQuoteQty.empty() ? ExecutedQuoteAmount : CumulativeQuoteQty;
    return AveragePrice(ExactNumber(quote), ExactNumber(ExecutedQty), ExactNumber(tick));
  }

  // The keys must match the venue's spelling letter for letter, the double m of
  // "cummulativeQuoteQty" included. With that key corrected the field would stay empty and
  // avgPrice would fall back to ExecutedQuoteAmount.
  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("orderId", &mexcSpotOrderRow::OrderID),
      json::Field("clientOrderId", &mexcSpotOrderRow::ClientOrderID),
      json::Field("symbol", &mexcSpotOrderRow::Symbol),
      json::Field("side", &mexcSpotOrderRow::Side), json::Field("type", &mexcSpotOrderRow::Type),
      json::Field("status", &mexcSpotOrderRow::Status),
      json::Field("price", &mexcSpotOrderRow::Price),
      json::Field("origQty", &mexcSpotOrderRow::OrigQty),
      json::Field("executedQty", &mexcSpotOrderRow::ExecutedQty),
      json::Field("cummulativeQuoteQty", &mexcSpotOrderRow::CumulativeQuoteQty),
      json::Field("origQuoteOrderQty", &mexcSpotOrderRow::OrigQuoteOrderQty),
      json::Field("transactTime", &mexcSpotOrderRow::TransactTimeMillis),
      json::Field("updateTime", &mexcSpotOrderRow::UpdateTimeMillis),
      json::Field("time", &mexcSpotOrderRow::CreatedTimeMillis),
      json::Field("executedQuoteQty", &mexcSpotOrderRow::ExecutedQuoteAmount));
};

namespace {

// Applies to the client the constructor builds itself; one handed in through
// WithMEXCSpotHTTPClient replaces that client and brings its own timeout.
constexpr base::Duration kClientTimeout = base::Second * 15;
// The venue's spot taker fee of its regular tier is at most 0.1 %: the most a buy pays in the
// coin bought.
constexpr double kMaxSpotFeeRate = 0.001;
// 8 MiB, or 8,388,608 bytes, given to the requester as its limit on an answer's body.
constexpr std::size_t kMaxAnswerBytes = 8 * 1024 * 1024;
constexpr std::string_view kVenue = "mexc_spot";
constexpr std::string_view kQuoteUSDT = "USDT";
// The quotes handed to SpotBaseCoin to split a joined symbol. The sell cap, the buy fee and the
// holding reads all take their coin from that split, so they depend on this list.
constexpr std::array<std::string_view, 6> kBaseQuotes = {"USDT", "USDC", "USD",
                                                         "BTC",  "ETH",  "EUR"};

// Ids may come as JSON strings or numbers; both are read as text.
struct mexcSpotAck {
  json::RawMessage OrderID;
  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("orderId", &mexcSpotAck::OrderID));
};

// One symbol of the exchange info. Only filters() reads it, and turns it into the steps and
// minimums that mexcSpotSizeFor works with.
struct mexcSpotSymbolInfo {
  std::string Symbol;
  std::string Status;
  bool IsSpotTradingAllowed = false;
  // A number of decimals, unlike BaseSizePrecision, which is a step. filters() uses it for the lot
  // step only when BaseSizePrecision gives no positive number.
  std::int64_t BaseAssetPrecision = 0;
  // Decimals of a price: 2 here becomes a tick of "0.01".
  std::int64_t QuotePrecision = 0;
  // Kept raw so that a JSON string and a bare number both read the same through rawText. Despite
  // the name the code takes it as the lot step itself, not as a count of digits.
  json::RawMessage BaseSizePrecision;
  // Taken as the smallest order value in the quote coin, not as a precision: it becomes
  // MinNotional.
  json::RawMessage QuoteAmountPrecision;
  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("symbol", &mexcSpotSymbolInfo::Symbol),
      json::Field("status", &mexcSpotSymbolInfo::Status),
      json::Field("isSpotTradingAllowed", &mexcSpotSymbolInfo::IsSpotTradingAllowed),
      json::Field("baseAssetPrecision", &mexcSpotSymbolInfo::BaseAssetPrecision),
      json::Field("quotePrecision", &mexcSpotSymbolInfo::QuotePrecision),
      json::Field("baseSizePrecision", &mexcSpotSymbolInfo::BaseSizePrecision),
      json::Field("quoteAmountPrecision", &mexcSpotSymbolInfo::QuoteAmountPrecision));
};

struct mexcSpotExchangeInfo {
  std::vector<mexcSpotSymbolInfo> Symbols;
  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("symbols", &mexcSpotExchangeInfo::Symbols));
};

// One coin of the account. Free can be spent or sold now, Locked is tied up, and the two add up to
// the total that GetBalance reports.
struct mexcSpotBalanceRow {
  std::string Asset, Free, Locked;
  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("asset", &mexcSpotBalanceRow::Asset),
                      json::Field("free", &mexcSpotBalanceRow::Free),
                      json::Field("locked", &mexcSpotBalanceRow::Locked));
};

struct mexcSpotAccountResp {
  std::vector<mexcSpotBalanceRow> Balances;
  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("balances", &mexcSpotAccountResp::Balances));
};

// The venue's error answer. The code is kept raw because it is only printed or compared as text,
// as FindOrderByClientID does with "-2013".
struct mexcSpotErrorBody {
  json::RawMessage Code;
  std::string Msg;
  static constexpr auto kJsonFields = std::make_tuple(json::Field("code", &mexcSpotErrorBody::Code),
                                                      json::Field("msg", &mexcSpotErrorBody::Msg));
};

std::shared_mutex mexcSpotFilterMu;  // guards mexcSpotFilterCache
// Keyed by base URL, a bar and the joined symbol, so connectors on different hosts do not share
// filters while those on one host do. Entries have no expiry: a symbol's filters stay as first
// read until resetMEXCSpotFilterCache runs.
std::map<std::string, mexcSpotFilters> mexcSpotFilterCache;

// The value means nothing; the constant exists so that its initializer registers the cache reset
// when the program's statics are set up. The constructor function names it so that it counts as
// used.
const bool kSpotCacheResetRegistered = [] {
  venuecache::Register(resetMEXCSpotFilterCache);
  return true;
}();

// The tick of a symbol whose filters this process has read already; empty when it has not (a
// status read then prices the fill exactly, without a request for the filters).
std::string cachedTick(const std::string& baseURL, const std::string& symbol) {
  // Any number of readers may look at once. The symbol must already be in joined form, or the key
  // will not match the one filters() stored. The tick is copied out while the lock is held, so a
  // reset cannot free it under the caller.
  std::shared_lock lock(mexcSpotFilterMu);
  auto it = mexcSpotFilterCache.find(baseURL + "|" + symbol);
  return it == mexcSpotFilterCache.end() ? std::string() : it->second.TickSize;
}

// One fill of an order as the trade list writes it.
struct mexcSpotTrade {
  std::string OrderID, Commission, CommissionAsset;
  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("orderId", &mexcSpotTrade::OrderID),
                      json::Field("commission", &mexcSpotTrade::Commission),
                      json::Field("commissionAsset", &mexcSpotTrade::CommissionAsset));
};

// A raw JSON scalar as text, trimmed of blanks and of the quotes around a string.
std::string rawText(const json::RawMessage& raw) {
  std::string_view t = base::TrimSpace(raw.Text());
  // The length check keeps a lone quote character from being taken as both ends of a string. A
  // token "0.01" in quotes and a bare 0.01 both come out as 0.01; escapes inside a string are not
  // decoded.
  if (t.size() >= 2 && t.front() == '"' && t.back() == '"') t = t.substr(1, t.size() - 2);
  return std::string(t);
}

// The verdict of the answer to an order or cancel: a 5xx or 408 came after the request went out
// and says nothing of where it got.
base::Result<void> checkMEXCSpotOrderAnswer(std::string_view body, int status) {
  auto ok = checkMEXCSpotResponse(body, status);
  // Any other failing status is passed on as a plain refusal by the venue. Only for these is the
  // error marked, so that a caller does not take it for proof that nothing happened and send the
  // order twice.
  if (!ok && (status >= 500 || status == 408)) {
    return base::Unexpected(net::WithOutcomeUnknown(ok.error()));
  }
  return ok;
}

// The order types the contract names; every one but "limit" goes out as a market order.
bool knownOrderType(std::string_view lowered) {
  // Compares exact text, so the caller must lower the type first, as PlaceOrder does.
  return lowered == kOrderTypeMarket || lowered == kOrderTypeLimit ||
         lowered == kOrderTypeStopMarket || lowered == kOrderTypeTakeProfitMarket;
}

}  // namespace

// --- plain functions ---

std::string mexcSpotSymbol(std::string_view symbol) { return JoinedSymbol(symbol, "/-_ "); }

// Expects the joined form; callers holding a symbol in the user's form pass it through
// mexcSpotSymbol first.
std::string mexcSpotBaseCoin(std::string_view symbol) { return SpotBaseCoin(symbol, kBaseQuotes); }

std::string MEXCSpotConnector::CanonicalSymbol(const std::string& symbol) const {
  return mexcSpotSymbol(symbol);
}

// Turns a count of decimals into a step: 4 gives "0.0001", 1 gives "0.1".
std::string mexcSpotDecimalStep(int decimals) {
  // Zero decimals means whole units. The check also keeps decimals - 1 from going negative, which
  // the cast to size_t below would turn into a huge string length.
  if (decimals <= 0) return "1";
  return "0." + std::string(static_cast<std::size_t>(decimals - 1), '0') + "1";
}

base::Result<std::string> mexcSpotSizeFor(const mexcSpotFilters& filters, double quantity,
                                          double price) {
  auto lot = binance::binanceRat(filters.LotStep);
  if (!lot) return base::Unexpected(lot.error());
  // The quantity is divided by the lot next, so zero must be refused here, and a negative step has
  // no meaning.
  if (lot->Sign() <= 0) return base::Unexpected(base::NewError("mexc_spot: non-positive lot step"));
  auto q = binance::binanceFloatRat(quantity);
  if (!q) return base::Unexpected(q.error());
  auto n = binance::truncQuotient(*q, *lot);
  if (!n) return base::Unexpected(n.error());
  // The size is cut, never rounded up, so a sell does not ask for more than the quantity
  // capSellToFree allowed.
  const base::Rat floored = *n * *lot;
  // The check is on the cut size, not on the quantity asked for. As filters() sets MinQty to the
  // lot step, 0.0004 at a lot of 0.001 becomes 0 and is refused here instead of going out as an
  // empty order. A minimum that cannot be read as a number skips the check.
  if (!filters.MinQty.empty()) {
    if (auto min = binance::binanceRat(filters.MinQty); min && floored < *min) {
      return base::Unexpected(
          base::Errorf("mexc_spot: %v is below the minimum order size %s (lot %s)", quantity,
                       filters.MinQty, filters.LotStep));
    }
  }
  // The order's value can only be judged when the caller gave a price; a market order without one
  // passes here and the venue decides. With a minimum of 5, a size of 0.123 at 30 is worth 3.69
  // and is refused. This also uses the cut size, since that is what would be sent.
  if (!filters.MinNotional.empty() && price > 0) {
    auto min = binance::binanceRat(filters.MinNotional);
    auto p = binance::binanceFloatRat(price);
    if (min && p && floored * *p < *min) {
      return base::Unexpected(
          base::Errorf("mexc_spot: order notional %v is below the minimum %s USDT",
                       floored.ToDouble() * price, filters.MinNotional));
    }
  }
  // As a whole multiple of the lot, the size needs no more decimals than the lot step itself, so
  // writing it this way loses nothing.
  return floored.FloatString(binance::binanceDecimals(filters.LotStep));
}

// Maps the venue's order states to the common ones, whatever their case or surrounding blanks.
OrderStatus mapMEXCSpotOrderStatus(std::string_view status) {
  const std::string s = base::ToUpper(base::TrimSpace(status));
  if (s == "NEW") return std::string(kStatusPending);
  if (s == "PARTIALLY_FILLED") return std::string(kStatusPartial);
  if (s == "FILLED") return std::string(kStatusFilled);
  // A partly filled order that was then cancelled counts as cancelled, since nothing more will
  // fill; what did fill is still in FilledQty, which callers must read beside the status.
  if (s == "CANCELED" || s == "PARTIALLY_CANCELED" || s == "EXPIRED") {
    return std::string(kStatusCancelled);
  }
  if (s == "REJECTED") return std::string(kStatusRejected);
  // An unlisted state passes through in lower case instead of being forced into one of ours, so
  // that KnownOrderState can still judge it.
  return base::ToLower(status);
}

// Turns a status outside 2xx into an error. The body of a 2xx answer is not looked at here, so
// callers must check for themselves the fields they depend on.
base::Result<void> checkMEXCSpotResponse(std::string_view body, int status) {
  if (status >= 200 && status <= 299) return {};
  // Needs a JSON body with a message, for example code -2013 and "Order does not exist." with HTTP
  // 400, giving "mexc_spot API error -2013: Order does not exist. (HTTP 400)". Anything else, such
  // as a proxy's HTML page, falls to the line below with its start quoted.
  if (auto e = json::Unmarshal<mexcSpotErrorBody>(body); e && !e->Msg.empty()) {
    return base::Unexpected(base::Errorf("mexc_spot API error %s: %s (HTTP %d)",
                                         base::TrimSpace(e->Code.Text()), e->Msg, status));
  }
  return base::Unexpected(
      base::Errorf("mexc_spot API error: HTTP %d: %s", status, truncateVenueBody(body)));
}

// Empties the filters of all hosts and symbols. Until filters() has read a symbol again,
// cachedTick finds nothing and average prices are no longer rounded to the tick.
void resetMEXCSpotFilterCache() {
  std::unique_lock lock(mexcSpotFilterMu);
  mexcSpotFilterCache = {};
}

// --- construction and identity ---

MEXCSpotOption WithMEXCSpotHTTPClient(std::shared_ptr<const net::Client> client) {
  return [client = std::move(client)](MEXCSpotConnector& c) {
    // A null client leaves the default one in place. The given client is wrapped to refuse
    // redirects, as requests carry the API key in a header.
    if (client) c.rest_.client = RefusingRedirects(client);
  };
}

// The connector keeps the bare pointer and does not own the clock, so the clock must outlive it.
// Null means the real clock is used.
MEXCSpotOption withMEXCSpotClock(const ReadbackClock* clock) {
  return [clock](MEXCSpotConnector& c) { c.clock_ = clock; };
}

std::shared_ptr<MEXCSpotConnector> NewMEXCSpotConnector(
    std::string apiKey, std::string apiSecret, std::string baseURL,
    const std::vector<MEXCSpotOption>& options) {
  (void)kSpotCacheResetRegistered;
  // A blank URL selects the default host. The trimmed form is stored and also starts the filter
  // cache key, so spellings that trim to the same URL share their cached filters.
  std::string base(base::TrimSpace(baseURL));
  if (base.empty()) base = std::string(kMEXCSpotDefaultBaseURL);
  base = TrimBaseURL(std::move(base));
  std::shared_ptr<MEXCSpotConnector> c(new MEXCSpotConnector());
  // MEXC's REST interface follows Binance's closely enough that the Binance requester signs and
  // sends for it. What differs is set here: the key header, the signed parameters in the query and
  // the content type.
  c->rest_ = binance::binanceRequester{.apiKey = std::move(apiKey),
                                       .apiSecret = std::move(apiSecret),
                                       .baseURL = std::move(base),
                                       .client = NewVenueHTTPClient(kClientTimeout),
                                       .failurePrefix = "mexc_spot: ",
                                       .bodyLimit = kMaxAnswerBytes,
                                       .keyHeader = "X-MEXC-APIKEY",
                                       .signedInQuery = true,
                                       .contentType = "application/json"};
  // How PlaceOrder waits for a fill: up to five reads with 800 ms pauses, with kMaxReadbackWait
  // bounding the whole.
  c->fillReadback_ = FillReadback{.Venue = std::string(kVenue),
                                  .Attempts = 5,
                                  .Pause = base::Millisecond * 800,
                                  .Budget = kMaxReadbackWait};
  // Options run last so that they override the defaults set above. Empty ones are skipped, since
  // calling an empty std::function throws.
  for (const MEXCSpotOption& option : options) {
    if (option) option(*c);
  }
  return c;
}

// Builds the connector from a stored connection. If the credentials cannot be decrypted nothing is
// built; otherwise key and secret are moved into it.
base::Result<ConnectorPtr> CreateMEXCSpotConnector(const ConnectorFactory& factory,
                                                   const ConnectionConfig& cfg) {
  auto creds = factory.DecryptAPICredentials(cfg, "MEXC Spot", false);
  if (!creds) return base::Unexpected(creds.error());
  std::vector<MEXCSpotOption> options;
  if (factory.HTTPClient()) options.push_back(WithMEXCSpotHTTPClient(factory.HTTPClient()));
  return ConnectorPtr(
      NewMEXCSpotConnector(std::move(creds->Key), std::move(creds->Secret), cfg.BaseURL, options));
}

std::string MEXCSpotConnector::Host() const {
  auto u = net::Url::Parse(rest_.baseURL);
  // A base URL that does not parse is returned whole, so that the account name built from it still
  // shows where the connector points.
  if (!u) return rest_.baseURL;
  return u->host;
}

// SupportsTPSL has to agree with ModifyTPSL, SetStopLoss and SetTakeProfit below, which all
// refuse; change them together.
ConnectorCapabilities MEXCSpotConnector::Capabilities() const {
  return ConnectorCapabilities{.SupportsLeverage = false,
                               .SupportsGetOpenOrders = true,
                               .SupportsTPSL = false,
                               .Is24x7Market = true,
                               .AssetClass = "crypto"};
}

base::Result<binance::binanceAnswer> MEXCSpotConnector::doSignedRequest(
    const base::Context& ctx, std::string_view method, const std::string& path,
    std::map<std::string, std::string> params) const {
  // A caller's own recvWindow is kept. Otherwise the venue accepts a request up to 60 seconds
  // after its timestamp, which leaves room for clock drift and slow networks.
  if (!params.contains("recvWindow")) params["recvWindow"] = "60000";
  return rest_.doSignedRequest(ctx, method, path, std::move(params));
}

// Sent unsigned, so it shows that the venue can be reached and says nothing about the keys;
// ValidateCredentials does that.
base::Result<void> MEXCSpotConnector::Ping(const base::Context& ctx) {
  auto a = rest_.doRequest(ctx, "GET", "/api/v3/ping", "", std::nullopt);
  if (!a) return base::Unexpected(a.error());
  return checkMEXCSpotResponse(a->body, a->status);
}

base::Result<void> MEXCSpotConnector::ValidateCredentials(const base::Context& ctx) {
  // The balance itself is thrown away. The read is signed, so a wrong key or secret makes it fail.
  auto b = GetBalance(ctx);
  if (!b) return base::Unexpected(b.error());
  return {};
}

// This and the two setters below fail without sending anything, so that a caller cannot believe a
// position is protected when no stop exists.
base::Result<void> MEXCSpotConnector::ModifyTPSL(const base::Context&, const std::string&,
                                                 std::optional<double>, std::optional<double>) {
  return base::Unexpected(ErrMEXCSpotStopsNotBuilt);
}

base::Result<void> MEXCSpotConnector::SetStopLoss(const base::Context&, const std::string&,
                                                  double) {
  return base::Unexpected(ErrMEXCSpotStopsNotBuilt);
}

base::Result<void> MEXCSpotConnector::SetTakeProfit(const base::Context&, const std::string&,
                                                    double) {
  return base::Unexpected(ErrMEXCSpotStopsNotBuilt);
}

base::Result<ExchangeOrderStatus> MEXCSpotConnector::GetOrderStatus(const base::Context&,
                                                                    const std::string& order_id) {
  // The venue's order query wants the symbol beside the id, so this fails at once and names the
  // call that works.
  return base::Unexpected(base::Errorf(
      "mexc_spot: GetOrderStatus needs a symbol; call GetOrderStatusForSymbol(%s)", order_id));
}

// --- filters and sizing ---

base::Result<mexcSpotFilters> MEXCSpotConnector::filters(const base::Context& ctx,
                                                         const std::string& symbol) const {
  const std::string key = rest_.baseURL + "|" + symbol;
  {
    // The lock has its own scope so that it is gone before the request goes out and before the
    // exclusive lock is taken further down: a thread asking for that one while still holding this
    // one would block on itself.
    std::shared_lock lock(mexcSpotFilterMu);
    if (auto it = mexcSpotFilterCache.find(key); it != mexcSpotFilterCache.end()) {
      return it->second;
    }
  }
  // Public data, sent unsigned. Two threads that miss the cache together both ask, and the later
  // answer overwrites the earlier one, which does no harm.
  auto a = rest_.doRequest(ctx, "GET", "/api/v3/exchangeInfo", "symbol=" + net::QueryEscape(symbol),
                           std::nullopt);
  if (!a) return base::Unexpected(base::Errorf("mexc_spot: get exchange info: %w", a.error()));
  if (auto ok = checkMEXCSpotResponse(a->body, a->status); !ok) {
    return base::Unexpected(ok.error());
  }
  auto info = json::Unmarshal<mexcSpotExchangeInfo>(a->body);
  if (!info) {
    return base::Unexpected(base::Errorf("mexc_spot: parse exchange info: %w", info.error()));
  }
  // Points into info->Symbols, so it holds only while info lives and its vector is left alone.
  const mexcSpotSymbolInfo* row = nullptr;
  for (const mexcSpotSymbolInfo& s : info->Symbols) {
    if (base::EqualFold(s.Symbol, symbol)) {
      row = &s;
      break;
    }
  }
  // This and the other failures return before the cache is written, so a symbol listed or opened
  // for trading later is found on the next call.
  if (row == nullptr) return base::Unexpected(base::Errorf("mexc_spot: %s is not listed", symbol));
  if (!row->IsSpotTradingAllowed) {
    return base::Unexpected(
        base::Errorf("mexc_spot: %s is listed but spot trading is not allowed on it (status %s)",
                     symbol, row->Status));
  }
  mexcSpotFilters f;
  // A size step of "0.0001" is used as it stands. With "0" or unreadable text the decimals decide
  // instead: a BaseAssetPrecision of 5 gives "0.00001".
  const std::string size = rawText(row->BaseSizePrecision);
  if (auto r = binance::binanceRat(size); r && r->Sign() > 0) {
    f.LotStep = size;
  } else {
    f.LotStep = mexcSpotDecimalStep(static_cast<int>(row->BaseAssetPrecision));
  }
  f.TickSize = mexcSpotDecimalStep(static_cast<int>(row->QuotePrecision));
  f.MinNotional = rawText(row->QuoteAmountPrecision);
  // The smallest order is one lot, which makes mexcSpotSizeFor refuse any quantity that is cut to
  // zero.
  f.MinQty = f.LotStep;
  {
    std::unique_lock lock(mexcSpotFilterMu);
    mexcSpotFilterCache[key] = f;
  }
  return f;
}

// Limits a sell to the free amount of the coin, which may be a little less than the caller's
// record, for instance after a fee was taken in it. The balance is passed on as a Result, so
// CapSellToFree also decides what a failed read means.
double MEXCSpotConnector::capSellToFree(const base::Context& ctx, const std::string& symbol,
                                        double quantity) {
  return CapSellToFree("MEXC_SPOT", symbol, quantity, AssetBalance(ctx, mexcSpotBaseCoin(symbol)));
}

// --- orders ---

base::Result<OrderResult> MEXCSpotConnector::PlaceOrder(const base::Context& ctx,
                                                        const OrderRequest& req) {
  // Every read and check below happens before the order is sent: none of their failures may
  // read as an order that could stand at the venue.
  auto before = [](const base::Error& e) { return base::Unexpected(BeforeOrderSent(e)); };
  if (req.IsOptions()) {
    return before(base::NewError("mexc_spot: options orders are not supported on this connector"));
  }
  const std::string side = base::ToLower(req.Side);
  const std::string type = base::ToLower(req.Type);
  // A side or type outside the contract would go out as some other order; refuse it instead.
  if (side != kBuy && side != kSell) {
    return before(base::Errorf("mexc_spot: unknown order side %q", req.Side));
  }
  if (!knownOrderType(type)) {
    return before(base::Errorf("mexc_spot: unsupported order type %q", req.Type));
  }
  const std::string symbol = mexcSpotSymbol(req.Symbol);
  auto f = filters(ctx, symbol);
  if (!f) return before(f.error());
  // A missing price becomes 0, which skips the order value check in mexcSpotSizeFor and makes a
  // limit order fail below.
  const double price = req.Price.value_or(0);
  double qty = req.Quantity;
  // The cap comes before the sizing so that the capped amount is cut to whole lots too. Asking to
  // sell 1 with 0.999 free at a lot of 0.01 sends 0.99; capping afterwards would send 0.999, which
  // is no multiple of the lot.
  if (side == kSell) qty = capSellToFree(ctx, symbol, qty);
  auto quantity = mexcSpotSizeFor(*f, qty, price);
  if (!quantity) return before(quantity.error());
  const std::string venueSide = side == kSell ? "SELL" : "BUY";
  std::map<std::string, std::string> params{
      {"symbol", symbol}, {"side", venueSide}, {"quantity", *quantity}};
  if (type == kOrderTypeLimit) {
    // Written as a negation so that NaN is refused along with zero and negative prices.
    if (!(price > 0)) return before(base::NewError("mexc_spot: a limit order needs a price"));
    auto p = binance::roundPriceToTick(price, f->TickSize, venueSide);
    if (!p) return before(p.error());
    params["type"] = "LIMIT";
    params["price"] = *p;
  } else {
    params["type"] = "MARKET";
  }
  // The caller's id goes out with the order, so that an order whose answer is lost can be read
  // back by it.
  if (std::string id = mexcClientOrderID(req.ClientOrderID); !id.empty()) {
    params["newClientOrderId"] = std::move(id);
  }

  // From this line on the order may exist at the venue, so errors no longer go through before().
  // The requester's error is wrapped with %w so that whatever it says about the outcome stays with
  // it.
  auto a = doSignedRequest(ctx, "POST", "/api/v3/order", std::move(params));
  if (!a) return base::Unexpected(base::Errorf("place order: %w", a.error()));
  if (auto ok = checkMEXCSpotOrderAnswer(a->body, a->status); !ok) {
    return base::Unexpected(ok.error());
  }
  // The venue took the order: an answer that names none leaves it standing unseen.
  auto ack = json::Unmarshal<mexcSpotAck>(a->body);
  if (!ack) {
    return base::Unexpected(
        net::WithOutcomeUnknown(base::Errorf("mexc_spot: parse order ack: %w", ack.error())));
  }
  // The ack keeps the id raw, so one sent as a number and one sent as a string both arrive here as
  // text.
  const std::string id = mexcScalarString(ack->OrderID.Text());
  if (id.empty()) {
    return base::Unexpected(net::WithOutcomeUnknown(base::Errorf(
        "mexc_spot: the venue answered without an order id: %s", truncateVenueBody(a->body))));
  }
  // Quantity is the size actually sent, after cap and lot, not the one requested. The status
  // starts as pending and the readback below replaces it with what the venue reports.
  OrderResult res{.OrderID = id,
                  .ExchangeOrderID = id,
                  .Symbol = symbol,
                  .Side = req.Side,
                  .Type = req.Type,
                  .Quantity = parseFloat(*quantity),
                  .Status = std::string(kStatusPending),
                  .CreatedAt = timeutil::Now()};
  // Fits GetOrderStatusForSymbol to the shape the readback wants. It never returns an empty
  // optional: an order the venue does not know arrives as an error.
  OrderStatusLookup lookup =
      [this, symbol](const base::Context& c,
                     const std::string& oid) -> base::Result<std::optional<ExchangeOrderStatus>> {
    auto st = GetOrderStatusForSymbol(c, symbol, oid);
    if (!st) return base::Unexpected(st.error());
    return std::optional<ExchangeOrderStatus>(std::move(*st));
  };
  base::Error unknown =
      ApplyFillReadback(ctx, fillReadback_, &res, lookup, clock_ ? *clock_ : RealReadbackClock());
  // Taken by the venue, then named in no state it documents: read back, never sent again.
  if (unknown) return base::Unexpected(base::Errorf("place order: %w", unknown));
  // Only a buy can pay its fee in the coin it bought. It is read after the readback because it
  // needs the filled quantity, and is skipped when nothing filled yet.
  if (side == kBuy && res.FilledQty > 0) res.BaseFee = buyFee(ctx, symbol, id, res.FilledQty);
  return res;
}

// Finds what a buy paid in the coin bought by handing BuyFeeInCoin two reads, the order's trades
// and the holding, together with the highest fee rate. At that rate a fill of 2 coins can cost at
// most 0.002.
double MEXCSpotConnector::buyFee(const base::Context& ctx, const std::string& symbol,
                                 const std::string& order_id, double filled) {
  // The order's own read names no fee; its trades do, each in the coin it was taken in.
  auto trades = [&](const base::Context& c) -> base::Result<double> {
    auto a =
        doSignedRequest(c, "GET", "/api/v3/myTrades", {{"symbol", symbol}, {"orderId", order_id}});
    if (!a) return base::Unexpected(a.error());
    if (auto ok = checkMEXCSpotResponse(a->body, a->status); !ok) {
      return base::Unexpected(ok.error());
    }
    auto rows = json::Unmarshal<std::vector<mexcSpotTrade>>(a->body);
    if (!rows) return base::Unexpected(rows.error());
    std::vector<SpotFee> fees;
    for (const mexcSpotTrade& t : *rows) {
      // Trades naming another order are left out. One without an id is kept, since the query
      // already asked for this order alone.
      if (!t.OrderID.empty() && t.OrderID != order_id) continue;
      fees.push_back({t.Commission, t.CommissionAsset});
    }
    // A filled order's trades may be listed a moment after it reads filled: none listed yet says
    // nothing of its fee, so the trades are read again rather than the fee booked as 0.
    if (fees.empty()) {
      return base::Unexpected(
          base::Errorf("mexc_spot: no trade of order %s is listed yet", order_id));
    }
    // Each fee goes in with the coin it was taken in, so that one paid in another coin is not
    // mistaken for an amount of the coin bought.
    return FeeInCoin(fees, mexcSpotBaseCoin(symbol));
  };
  // Both lambdas hold references to this call's arguments, so they must not be kept beyond it.
  return BuyFeeInCoin(
      ctx,
      BuyFeeReads{.logTag = "MEXC_SPOT",
                  .symbol = symbol,
                  .orderID = order_id,
                  .filled = filled,
                  .fee = trades,
                  .free = [&](const base::Context& c) { return CoinHolding(c, symbol); },
                  .maxFeeRate = kMaxSpotFeeRate},
      clock_ ? *clock_ : RealReadbackClock());
}

base::Result<OrderResult> MEXCSpotConnector::ClosePosition(const base::Context& ctx,
                                                           const std::string& symbol,
                                                           std::optional<double> quantity) {
  // The same close without a caller's id; use ClosePositionNamed when the order must be findable
  // after a lost answer.
  return ClosePositionNamed(ctx, symbol, quantity, "");
}

base::Result<OrderResult> MEXCSpotConnector::ClosePositionNamed(
    const base::Context& ctx, const std::string& symbol, std::optional<double> quantity,
    const std::string& client_order_id) {
  // Refuses a missing quantity as well as zero, negatives and NaN, so that a close never guesses
  // at "everything held".
  if (!quantity || !(*quantity > 0)) {
    return base::Unexpected(base::Errorf(
        "mexc_spot cannot close %s without an explicit quantity: the venue reports no position "
        "for a spot holding, so the size must come from the caller's own record",
        symbol));
  }
  // A close is a plain market sell. PlaceOrder does not read ReduceOnly; what keeps the sale
  // within the holding is its cap to the free balance.
  return PlaceOrder(ctx, OrderRequest{.Symbol = symbol,
                                      .Side = std::string(kSell),
                                      .Type = std::string(kOrderTypeMarket),
                                      .Quantity = *quantity,
                                      .ReduceOnly = true,
                                      .ClientOrderID = client_order_id});
}

base::Result<ExchangeOrderStatus> MEXCSpotConnector::GetOrderStatusForSymbol(
    const base::Context& ctx, const std::string& symbol, const std::string& order_id) {
  auto a = doSignedRequest(ctx, "GET", "/api/v3/order",
                           {{"symbol", mexcSpotSymbol(symbol)}, {"orderId", order_id}});
  if (!a) return base::Unexpected(base::Errorf("get order status: %w", a.error()));
  if (auto ok = checkMEXCSpotResponse(a->body, a->status); !ok) {
    return base::Unexpected(ok.error());
  }
  auto row = json::Unmarshal<mexcSpotOrderRow>(a->body);
  if (!row) return base::Unexpected(base::Errorf("mexc_spot: parse order: %w", row.error()));
  const std::string answered(base::TrimSpace(row->OrderID));
  // Guards against booking some other order's fill: the id in the answer is compared with the one
  // asked for before any of its amounts are used.
  if (base::Error other = AnswerForAnotherOrder("mexc_spot", order_id, answered)) {
    return base::Unexpected(base::Errorf("get order status: %w", other));
  }
  // The row's own status text goes along, so that a state this code does not know can be reported
  // in the venue's words.
  return KnownOrderState("mexc_spot", statusOfRow(*row, order_id, symbol), row->Status);
}

// Finds an order by the caller's id after its answer was lost. An order means it reached the
// venue, an empty optional means the venue says it has none, and an error means neither is known.
// Callers must not treat the error as absence, or they may send the order twice.
base::Result<std::optional<ExchangeOrderStatus>> MEXCSpotConnector::FindOrderByClientID(
    const base::Context& ctx, const std::string& symbol, const std::string& client_order_id) {
  // Must go through the same conversion as in PlaceOrder, or the id asked for would differ from
  // the one sent.
  const std::string id = mexcClientOrderID(client_order_id);
  if (id.empty()) {
    return base::Unexpected(
        base::Errorf("mexc_spot: %q is not a client order id the venue takes", client_order_id));
  }
  auto a = doSignedRequest(ctx, "GET", "/api/v3/order",
                           {{"symbol", mexcSpotSymbol(symbol)}, {"origClientOrderId", id}});
  if (!a) return base::Unexpected(base::Errorf("find order %s: %w", id, a.error()));
  if (auto ok = checkMEXCSpotResponse(a->body, a->status); !ok) {
    // -2013 "Order does not exist.": the venue holds no order under that id.
    if (auto e = json::Unmarshal<mexcSpotErrorBody>(a->body);
        e && base::TrimSpace(e->Code.Text()) == "-2013") {
      return std::optional<ExchangeOrderStatus>();
    }
    return base::Unexpected(ok.error());
  }
  auto row = json::Unmarshal<mexcSpotOrderRow>(a->body);
  if (!row) return base::Unexpected(base::Errorf("mexc_spot: parse order: %w", row.error()));
  const std::string orderID(base::TrimSpace(row->OrderID));
  // A 2xx answer without an order id proves nothing, so it is an error and not the empty optional
  // that means "no such order".
  if (orderID.empty()) {
    return base::Unexpected(
        base::Errorf("mexc_spot: find order %s: the answer names no order of that id: %s", id,
                     truncateVenueBody(a->body)));
  }
  // Compared with the converted id, since that is the one the venue was given.
  if (base::Error other = AnswerForAnotherOrder("mexc_spot", id, row->ClientOrderID)) {
    return base::Unexpected(base::Errorf("mexc_spot: find order %s: %w", id, other));
  }
  auto st = KnownOrderState("mexc_spot", statusOfRow(*row, orderID, symbol), row->Status);
  if (!st) return base::Unexpected(base::Errorf("mexc_spot: find order %s: %w", id, st.error()));
  // A buy read back after a lost answer holds what arrived, as one read back after its own
  // answer does: the fee it paid in the coin it bought is not in the account.
  if (base::EqualFold(base::TrimSpace(row->Side), "BUY") && st->FilledQty > 0) {
    st->BaseFee = buyFee(ctx, mexcSpotSymbol(symbol), orderID, st->FilledQty);
  }
  return std::optional<ExchangeOrderStatus>(std::move(*st));
}

// Builds the common status from a row. The id comes from the caller, who has already checked or
// trimmed it, instead of from the raw row.
ExchangeOrderStatus MEXCSpotConnector::statusOfRow(const mexcSpotOrderRow& row,
                                                   const std::string& order_id,
                                                   const std::string& symbol) const {
  ExchangeOrderStatus st;
  st.OrderID = order_id;
  st.ExchangeOrderID = order_id;
  st.Symbol = row.Symbol;
  st.Quantity = parseFloat(row.OrigQty);
  st.FilledQty = parseFloat(row.ExecutedQty);
  // Derived, not sent by the venue: 1.5 ordered with 0.5 filled leaves 1. After a cancellation it
  // is the part that will not fill.
  st.RemainingQty = st.Quantity - st.FilledQty;
  // Takes the tick from the cache only, so that a status read does not cost a second request or
  // fail because of one.
  st.AvgPrice = row.avgPrice(cachedTick(rest_.baseURL, mexcSpotSymbol(symbol)));
  st.Status = mapMEXCSpotOrderStatus(row.Status);
  // The moment of this read, not the venue's own update time.
  st.UpdatedAt = timeutil::Now();
  return st;
}

base::Result<void> MEXCSpotConnector::CancelOrderForSymbol(const base::Context& ctx,
                                                           const std::string& symbol,
                                                           const std::string& order_id) {
  auto a = doSignedRequest(ctx, "DELETE", "/api/v3/order",
                           {{"symbol", mexcSpotSymbol(symbol)}, {"orderId", order_id}});
  if (!a) return base::Unexpected(a.error());
  // Uses the order verdict instead of the plain one because a cancel changes state at the venue:
  // after a 5xx or 408 the order may be gone or may still stand.
  return checkMEXCSpotOrderAnswer(a->body, a->status);
}

base::Result<std::vector<mexcSpotOrderRow>> MEXCSpotConnector::openOrderRows(
    const base::Context& ctx, const std::string& symbol) const {
  std::map<std::string, std::string> params;
  // A blank symbol is left out of the query, which then asks for the open orders of the whole
  // account; CancelOrder and GetOpenOrders rely on this.
  if (!base::TrimSpace(symbol).empty()) params["symbol"] = mexcSpotSymbol(symbol);
  auto a = doSignedRequest(ctx, "GET", "/api/v3/openOrders", std::move(params));
  if (!a) return base::Unexpected(a.error());
  if (auto ok = checkMEXCSpotResponse(a->body, a->status); !ok) {
    return base::Unexpected(ok.error());
  }
  auto rows = json::Unmarshal<std::vector<mexcSpotOrderRow>>(a->body);
  if (!rows) {
    return base::Unexpected(base::Errorf("mexc_spot: parse open orders: %w", rows.error()));
  }
  return rows;
}

// The venue cancels only by symbol and id, so this first looks the id up in the open-order list
// and then cancels with the symbol found there. That costs two requests; CancelOrderForSymbol
// needs one.
base::Result<void> MEXCSpotConnector::CancelOrder(const base::Context& ctx,
                                                  const std::string& order_id) {
  auto rows = openOrderRows(ctx, "");
  if (!rows) {
    // Only the list was asked for and no cancel went out, so the error is marked as coming before
    // anything was sent.
    return base::Unexpected(BeforeOrderSent(base::Errorf(
        "cancel %s: mexc_spot needs the order's symbol and the open-order list could not be "
        "read: %w",
        order_id, rows.error())));
  }
  for (const mexcSpotOrderRow& row : *rows) {
    if (row.OrderID == order_id) return CancelOrderForSymbol(ctx, row.Symbol, order_id);
  }
  // An order that has filled or been cancelled in the meantime also ends here, so this error does
  // not mean that the id never existed.
  return base::Unexpected(base::Errorf(
      "cancel %s: not in the account's open-order list (%d row(s)); mexc_spot cannot cancel by "
      "id without a symbol",
      order_id, rows->size()));
}

// Lists the open orders of all symbols in one request. Side and type are lowered to the form
// OrderRequest uses, and one failed read fails the whole call instead of returning a short list.
base::Result<std::vector<Order>> MEXCSpotConnector::GetOpenOrders(const base::Context& ctx) {
  auto rows = openOrderRows(ctx, "");
  if (!rows) return base::Unexpected(rows.error());
  std::vector<Order> out;
  out.reserve(rows->size());
  for (const mexcSpotOrderRow& row : *rows) {
    out.push_back(Order{.OrderID = row.OrderID,
                        .ExchangeOrderID = row.OrderID,
                        .Symbol = row.Symbol,
                        .Side = base::ToLower(row.Side),
                        .OrderType = base::ToLower(row.Type),
                        .Quantity = parseFloat(row.OrigQty),
                        .FilledQty = parseFloat(row.ExecutedQty),
                        .Price = parseFloat(row.Price),
                        .ClientOrderID = row.ClientOrderID,
                        .Status = mapMEXCSpotOrderStatus(row.Status),
                        .CreatedAt = timeutil::Now()});
  }
  return out;
}

// --- balances and account ---

base::Result<std::string> MEXCSpotConnector::account(const base::Context& ctx) const {
  // The one signed read behind every balance method here. It returns the body unparsed, and each
  // caller parses it for itself.
  auto a = doSignedRequest(ctx, "GET", "/api/v3/account", {});
  if (!a) return base::Unexpected(base::Errorf("get account: %w", a.error()));
  if (auto ok = checkMEXCSpotResponse(a->body, a->status); !ok) {
    return base::Unexpected(ok.error());
  }
  // The body is a member of a local, which the language does not move on return by itself; without
  // the move a large account answer would be copied.
  return std::move(a->body);
}

// Reports the USDT row alone: other coins are neither converted nor added. An account without such
// a row gives a balance whose amounts were never set from the venue, not an error.
base::Result<AccountBalance> MEXCSpotConnector::GetBalance(const base::Context& ctx) {
  auto body = account(ctx);
  if (!body) return base::Unexpected(body.error());
  auto acct = json::Unmarshal<mexcSpotAccountResp>(*body);
  if (!acct) return base::Unexpected(base::Errorf("mexc_spot: parse account: %w", acct.error()));
  AccountBalance b{.Currency = std::string(kQuoteUSDT), .SyncedAt = timeutil::Now()};
  for (const mexcSpotBalanceRow& row : acct->Balances) {
    if (row.Asset != kQuoteUSDT) continue;
    const double free = parseFloat(row.Free);
    // With 80 free and 20 locked in open orders the total is 100 and the available amount 80.
    b.TotalBalance = free + parseFloat(row.Locked);
    b.AvailableBalance = free;
    b.MarginAvailable = free;
  }
  return b;
}

base::Result<CoinBalance> MEXCSpotConnector::AssetHolding(const base::Context& ctx,
                                                          const std::string& coin) {
  auto body = account(ctx);
  if (!body) return base::Unexpected(body.error());
  auto acct = json::Unmarshal<mexcSpotAccountResp>(*body);
  if (!acct) return base::Unexpected(base::Errorf("mexc_spot: parse account: %w", acct.error()));
  const std::string want = base::ToUpper(base::TrimSpace(coin));
  for (const mexcSpotBalanceRow& row : acct->Balances) {
    if (base::EqualFold(row.Asset, want)) {
      return CoinBalance{.Free = parseFloat(row.Free), .Locked = parseFloat(row.Locked)};
    }
  }
  // A coin with no row is reported as an empty balance, not as a failure, so callers can tell
  // "none held" from "could not be read".
  return CoinBalance{};
}

base::Result<double> MEXCSpotConnector::AssetBalance(const base::Context& ctx,
                                                     const std::string& coin) {
  auto held = AssetHolding(ctx, coin);
  if (!held) return base::Unexpected(held.error());
  // The free part alone, since coins locked in open orders cannot be sold; this is what
  // capSellToFree works with.
  return held->Free;
}

base::Result<double> MEXCSpotConnector::CoinHolding(const base::Context& ctx,
                                                    const std::string& symbol) {
  auto held = AssetHolding(ctx, mexcSpotBaseCoin(mexcSpotSymbol(symbol)));
  if (!held) return base::Unexpected(held.error());
  // Gives what Held() counts, where BaseBalance gives only the free part; buyFee measures the
  // holding with this one.
  return held->Held();
}

base::Result<double> MEXCSpotConnector::BaseBalance(const base::Context& ctx,
                                                    const std::string& symbol) {
  // The symbol is joined first because mexcSpotBaseCoin expects it that way.
  return AssetBalance(ctx, mexcSpotBaseCoin(mexcSpotSymbol(symbol)));
}

// Only the two balances are read from the venue. The rest is fixed for a spot account, where
// leverage is 1, and the status "active" rests on the balance read having worked.
base::Result<AccountInfo> MEXCSpotConnector::GetAccountInfo(const base::Context& ctx) {
  auto b = GetBalance(ctx);
  if (!b) return base::Unexpected(b.error());
  return AccountInfo{.AccountID = "mexc_spot",
                     .AccountName = "MEXC Spot (" + Host() + ")",
                     .BrokerType = "mexc_spot",
                     .Currency = std::string(kQuoteUSDT),
                     .TotalBalance = b->TotalBalance,
                     .AvailableBalance = b->AvailableBalance,
                     .Leverage = 1,
                     .MaxLeverage = 1,
                     .PositionMode = "one-way",
                     .MarginMode = "spot",
                     .Status = "active"};
}

base::Result<liquidity::FetchedBook> MEXCSpotConnector::FetchBook(const base::Context& ctx,
                                                                  const std::string& symbol) {
  // The depth answer has Binance's layout, so Binance's reader serves it; only the path, the venue
  // name and the joined symbol are MEXC's.
  return binance::fetchBinanceBook(rest_, ctx, "/api/v3/depth", kVenue, mexcSpotSymbol(symbol));
}

}  // namespace zelvor::broker::mexc
