// The Binance spot and cross-margin connector: construction, symbol filters and sizing, orders
// with their fills, order status, cancellation, open orders and balances.

#include "broker/binance/spot.h"

#include <array>
#include <cmath>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "base/format.h"
#include "base/json.h"
#include "base/log.h"
#include "base/strconv.h"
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

namespace zelvor::broker::binance {

namespace {

// Bounds the client the constructor builds for itself. A client handed in through
// WithBinanceSpotHTTPClient replaces that one, and this value is not applied to it.
constexpr base::Duration kClientTimeout = base::Second * 15;
// Becomes the requester's bodyLimit: 8 * 1024 * 1024 = 8,388,608 bytes. A longer answer is cut
// there rather than refused by the requester, so it is the parsing step that meets the shortened
// text.
constexpr std::size_t kMaxAnswerBytes = 8 * 1024 * 1024;
constexpr std::string_view kVenue = "binance_spot";
constexpr std::string_view kLogTag = "BINANCE_SPOT";
// GetBalance reads this one coin and skips the rest of the account's coins; GetAccountInfo names
// it as the account's currency.
constexpr std::string_view kQuoteCurrency = "USDT";
// The venue's spot fee of its regular tier (0.1 %), the most a buy pays in the coin bought.
constexpr double kMaxSpotFeeRate = 0.001;

// The quote coins a symbol may end with, longest first where one ends another ("USDT" before
// "USD").
constexpr std::array<std::string_view, 8> kQuoteSuffixes = {"USDT", "USDC", "FDUSD", "BUSD",
                                                            "EUR",  "USD",  "BTC",   "ETH"};

// --- the process-wide filter cache, keyed by base URL "|" symbol ---

std::shared_mutex binanceSpotFilterMu;  // guards binanceSpotFilterCache
// Entries carry no age: one stays until the cache is reset or a concurrent read of the same symbol
// writes it again. The key says nothing of margin, so a spot and a margin connector on one base
// URL share their entries.
std::map<std::string, binanceSpotFilters> binanceSpotFilterCache;

// Registered once, so a swap of the venue transport empties the cache.
const bool kSpotCacheResetRegistered = [] {
  // Runs during static initialization. The mutex and the map stand above this in the same source
  // file and are therefore constructed first; moving them below would let a reset reach objects
  // that do not exist yet.
  venuecache::Register(resetBinanceSpotFilterCache);
  return true;
}();

// The venue's spot market names hold no separator: "btc/usdt" and "BTC-USDT" are BTCUSDT.
std::string spotSymbol(std::string_view symbol) { return JoinedSymbol(symbol, "/-_ "); }

// The average price of an order: its quote amount over its filled quantity, else the
// quantity-weighted mean of its fills, divided exactly and rounded to the tick (empty: none); 0
// when neither gives a positive price.
double ackAveragePrice(const binanceSpotOrderAck& o, std::string_view tick) {
  const base::Rat ticks = ExactNumber(tick);
  if (!o.CummulativeQuoteQty.empty()) {
    // Exact numbers go in, so the only rounding is the one to the tick. A quote amount of 100.5
    // over a filled quantity of 0.5 gives 201.
    const double avg =
        AveragePrice(ExactNumber(o.CummulativeQuoteQty), ExactNumber(o.ExecutedQty), ticks);
    // A quote amount that is present but yields no positive price does not end the search: the
    // fills get their turn below.
    if (avg > 0) return avg;
  }
  // Both sums stay rational, so many small fills gather no binary rounding error. Fills of 1 at
  // 100 and 3 at 104 give quote 412 over quantity 4, a mean of 103.
  base::Rat qty;
  base::Rat quote;
  for (const binanceSpotFill& f : o.Fills) {
    const base::Rat q = ExactNumber(f.Qty);
    qty += q;
    quote += ExactNumber(f.Price) * q;
  }
  return AveragePrice(quote, qty, ticks);
}

// The fee the venue took, in the coin a buy bought, from the fills of its answer: that much of
// the fill never reached the account. 0 for a sell, and for fees paid in another coin (BNB).
double ackBaseFee(const binanceSpotOrderAck& o, std::string_view side, std::string_view symbol) {
  // The side must be in the connector's own spelling, as PlaceOrder lowers it, not the venue's
  // form that binanceSide makes.
  if (side != kBuy) return 0;
  std::vector<SpotFee> fees;
  for (const binanceSpotFill& f : o.Fills) fees.push_back({f.Commission, f.CommissionAsset});
  return FeeInCoin(fees, binanceSpotBaseCoin(symbol));
}

// One of the account's trades, as the trade list gives it.
struct binanceSpotTrade {
  std::int64_t ID = 0;
  std::int64_t OrderID = 0;
  // Decimals are kept as the text the venue sent, so each reader sets its own strictness: buyFee
  // passes the commission on as text, while AccountTradesSince parses it and refuses the page when
  // a number cannot be read.
  std::string Qty, Commission, CommissionAsset;
  std::int64_t Time = 0;
  bool IsBuyer = false;
  static constexpr auto kJsonFields =
      std::make_tuple(base::json::Field("id", &binanceSpotTrade::ID),
                      base::json::Field("orderId", &binanceSpotTrade::OrderID),
                      base::json::Field("qty", &binanceSpotTrade::Qty),
                      base::json::Field("commission", &binanceSpotTrade::Commission),
                      base::json::Field("commissionAsset", &binanceSpotTrade::CommissionAsset),
                      base::json::Field("time", &binanceSpotTrade::Time),
                      base::json::Field("isBuyer", &binanceSpotTrade::IsBuyer));
};

// The tick of a symbol whose filters this process has read already; empty when it has not (a
// status read then prices the fill exactly, without a request for the filters).
std::string cachedTick(const std::string& baseURL, const std::string& symbol) {
  // The tick is copied out while the lock is held, since a reset may drop the entry as soon as it
  // is released. The symbol must already be in spotSymbol's form, because that is the form
  // filters() stores under.
  std::shared_lock lock(binanceSpotFilterMu);
  auto it = binanceSpotFilterCache.find(baseURL + "|" + symbol);
  return it == binanceSpotFilterCache.end() ? std::string() : it->second.TickSize;
}

}  // namespace

// --- plain functions ---

std::string binanceSpotBaseCoin(std::string_view symbol) {
  return SpotBaseCoin(symbol, kQuoteSuffixes);
}

// Cuts the quantity down to whole lots in exact arithmetic, then holds the result, not the
// request, against the venue's minimums. With 0.12345 and a step of "0.001", 123 whole steps fit,
// so the size is 0.123; at a price of 50 its notional is 6.15, which passes a minimum of "5". The
// answer is text ready to send, and any refusal happens before an order leaves.
base::Result<std::string> binanceSpotSizeFor(const binanceSpotFilters& filters, double quantity,
                                             double price) {
  auto step = binanceRat(filters.LotStep);
  if (!step) return base::Unexpected(step.error());
  // The step is the divisor below, so zero has to stop here; a negative one would turn the sign of
  // the step count.
  if (step->Sign() <= 0) {
    return base::Unexpected(base::NewError("binance_spot: non-positive lot step"));
  }
  auto q = binanceFloatRat(quantity);
  if (!q) return base::Unexpected(q.error());
  auto n = truncQuotient(*q, *step);
  if (!n) return base::Unexpected(n.error());
  // Whole steps times the step: an exact multiple of the lot, never above the quantity asked for.
  const base::Rat sized = *n * *step;
  if (!filters.MinQty.empty()) {
    // The rounded size is what the venue will judge, so it is the one compared. With a step of
    // 0.01 and a minimum of 0.02, a request for 0.0199 becomes 0.01 and is refused. A minimum that
    // cannot be parsed is passed over, which leaves the check for a zero size to stand alone.
    if (auto min = binanceRat(filters.MinQty); min && sized < *min) {
      return base::Unexpected(
          base::Errorf("binance_spot: %v is below the minimum order size %s (lot %s)", quantity,
                       filters.MinQty, filters.LotStep));
    }
  }
  // Without a readable minimum a step larger than the quantity would send nothing to sell.
  if (sized.Sign() <= 0) {
    return base::Unexpected(base::Errorf("binance_spot: %v rounds to nothing on the lot step %s",
                                         quantity, filters.LotStep));
  }
  // A market order usually brings no price, and PlaceOrder then passes 0: there is nothing to
  // multiply by, so the venue's own check decides. With a price of 40, a size of 0.1 is worth 4
  // and fails a minimum of "5".
  if (!filters.MinNotional.empty() && price > 0) {
    auto min = binanceRat(filters.MinNotional);
    auto p = binanceFloatRat(price);
    if (min && p && sized * *p < *min) {
      return base::Unexpected(
          base::Errorf("binance_spot: order notional %v is below the minimum %s USDT",
                       (sized * *p).ToDouble(), filters.MinNotional));
    }
  }
  // Written with as many decimals as the step has. The size is a multiple of the step, so this
  // formatting drops no digits that count.
  return sized.FloatString(binanceDecimals(filters.LotStep));
}

// Takes the lock exclusively, so it waits for readers to finish. They copy entries out under their
// lock, which means no caller is left holding a reference into the map emptied here.
void resetBinanceSpotFilterCache() {
  std::unique_lock lock(binanceSpotFilterMu);
  binanceSpotFilterCache = {};
}

// --- construction and identity ---

BinanceSpotOption WithBinanceSpotMargin(bool enabled, double maxLeverage) {
  // The first flag selects the margin endpoints, the extra order parameters and the way a balance
  // is read. The maximum leverage is reported by GetAccountInfo as given here.
  return [enabled, maxLeverage](BinanceSpotConnector& c) {
    c.marginEnabled_ = enabled;
    c.maxLeverage_ = maxLeverage;
  };
}

BinanceSpotOption WithBinanceSpotHTTPClient(std::shared_ptr<const net::Client> client) {
  return [client = std::move(client)](BinanceSpotConnector& c) {
    // A null client keeps the one the constructor built. Any other is wrapped by RefusingRedirects
    // first, so a client from outside follows the same redirect rule whatever its own settings
    // are.
    if (client) c.rest_.client = RefusingRedirects(client);
  };
}

BinanceSpotOption withBinanceSpotClock(const ReadbackClock* clock) {
  // The connector keeps the bare pointer and does not own the clock, so the clock must outlive it.
  // Null selects RealReadbackClock wherever a clock is needed.
  return [clock](BinanceSpotConnector& c) { c.clock_ = clock; };
}

// Sets up the requester and the read-back limits with their defaults, then lets the options change
// them. No request is sent here, so wrong credentials or an unreachable address show only on the
// first call.
std::shared_ptr<BinanceSpotConnector> NewBinanceSpotConnector(
    std::string apiKey, std::string apiSecret, std::string baseURL,
    const std::vector<BinanceSpotOption>& options) {
  (void)kSpotCacheResetRegistered;
  std::string base(base::TrimSpace(baseURL));
  // A base URL that is empty or only blanks means the live venue, so a test setup has to name its
  // own address.
  if (base.empty()) base = std::string(kBinanceSpotLiveURL);
  // The trimmed form is also the first half of the filter cache's key, so connectors given the
  // same address share what they have read.
  base = TrimBaseURL(std::move(base));
  std::shared_ptr<BinanceSpotConnector> c(new BinanceSpotConnector());
  // The key header and signedInQuery keep their defaults: an order's POST carries its parameters
  // in a form body, while the signed GET and DELETE requests carry theirs in the URL.
  c->rest_ = binanceRequester{.apiKey = std::move(apiKey),
                              .apiSecret = std::move(apiSecret),
                              .baseURL = std::move(base),
                              .client = NewVenueHTTPClient(kClientTimeout),
                              .failurePrefix = "binance_spot: ",
                              .bodyLimit = kMaxAnswerBytes};
  // Used by PlaceOrder after the venue has taken an order: three attempts with a pause of one
  // second, under the overall budget of kMaxReadbackWait.
  c->fillReadback_ = FillReadback{.Venue = std::string(kVenue),
                                  .Attempts = 3,
                                  .Pause = base::Second,
                                  .Budget = kMaxReadbackWait};
  // Options run after the defaults are set and in the order given, so where two touch the same
  // setting the later one wins. An empty option is skipped.
  for (const BinanceSpotOption& option : options) {
    if (option) option(*c);
  }
  return c;
}

std::string BinanceSpotConnector::Host() const {
  auto u = net::Url::Parse(rest_.baseURL);
  // Falls back to the whole base URL when it does not parse or names no host, so the account name
  // GetAccountInfo builds still tells where the connector points.
  if (!u || u->host.empty()) return rest_.baseURL;
  return u->host;
}

ConnectorCapabilities BinanceSpotConnector::Capabilities() const {
  return ConnectorCapabilities{.SupportsLeverage = marginEnabled_,
                               .SupportsGetOpenOrders = true,
                               .SupportsTPSL = true,
                               .Is24x7Market = true,
                               .AssetClass = "crypto"};
}

// This and the three path methods below all switch on marginEnabled_. They have to agree: an order
// placed in the margin account is looked up, cancelled and matched to its trades through the
// margin endpoints.
const char* BinanceSpotConnector::accountPath() const {
  return marginEnabled_ ? "/sapi/v1/margin/account" : "/api/v3/account";
}

const char* BinanceSpotConnector::orderPath() const {
  // One path serves three calls, told apart by the HTTP method: POST places an order, GET reads it
  // and DELETE cancels it.
  return marginEnabled_ ? "/sapi/v1/margin/order" : "/api/v3/order";
}

const char* BinanceSpotConnector::tradesPath() const {
  return marginEnabled_ ? "/sapi/v1/margin/myTrades" : "/api/v3/myTrades";
}

const char* BinanceSpotConnector::openOrdersPath() const {
  return marginEnabled_ ? "/sapi/v1/margin/openOrders" : "/api/v3/openOrders";
}

base::Result<void> BinanceSpotConnector::Ping(const base::Context& ctx) {
  // Unsigned, and the same path with margin on or off. Success shows that the venue answers, not
  // that the key and secret are right; ValidateCredentials tests those.
  auto a = rest_.doRequest(ctx, "GET", "/api/v3/ping", "", std::nullopt);
  if (!a) return base::Unexpected(a.error());
  return checkBinanceResponse(a->body, a->status);
}

base::Result<void> BinanceSpotConnector::ValidateCredentials(const base::Context& ctx) {
  // Reading the account needs a signed request, so a wrong key or secret fails here. It moves
  // nothing and does not show whether the key may trade.
  auto b = GetBalance(ctx);
  if (!b) return base::Unexpected(b.error());
  return {};
}

// --- symbol filters ---

base::Result<binanceSpotFilters> BinanceSpotConnector::filters(const base::Context& ctx,
                                                               const std::string& symbol) const {
  // The symbol must come in spotSymbol's form. Another spelling of the same market would get an
  // entry of its own, and cachedTick would not find it.
  const std::string key = rest_.baseURL + "|" + symbol;
  {
    // The block ends the shared lock before the request goes out, so a slow answer holds up no
    // other symbol. Two threads that miss together both ask the venue, and the later write
    // replaces the earlier.
    std::shared_lock lock(binanceSpotFilterMu);
    if (auto it = binanceSpotFilterCache.find(key); it != binanceSpotFilterCache.end()) {
      return it->second;
    }
  }
  auto a = rest_.doRequest(ctx, "GET", "/api/v3/exchangeInfo", "symbol=" + net::QueryEscape(symbol),
                           std::nullopt);
  if (!a) return base::Unexpected(base::Errorf("binance_spot: get exchange info: %w", a.error()));
  if (auto ok = checkBinanceResponse(a->body, a->status); !ok) {
    return base::Unexpected(ok.error());
  }
  auto s = listedSymbol(a->body, symbol, "binance_spot: parse exchange info", kVenue);
  if (!s) return base::Unexpected(s.error());
  binanceSpotFilters f;
  // Filter types not named here are ignored. The minimum notional can come under either of two
  // names, and an empty value is skipped so that it cannot wipe out one already read from the
  // other.
  for (const binanceFilter& filter : s->Filters) {
    if (filter.FilterType == "LOT_SIZE") {
      f.LotStep = filter.StepSize;
      f.MinQty = filter.MinQty;
    } else if (filter.FilterType == "PRICE_FILTER") {
      f.TickSize = filter.TickSize;
    } else if ((filter.FilterType == "NOTIONAL" || filter.FilterType == "MIN_NOTIONAL") &&
               !filter.MinNotional.empty()) {
      f.MinNotional = filter.MinNotional;
    }
  }
  // Without a step no size can be computed, and without a tick no limit price, so both are
  // required. The two minimums may stay empty, and binanceSpotSizeFor skips the checks they belong
  // to. Nothing is stored on this failure, so the next call asks again.
  if (f.LotStep.empty() || f.TickSize.empty()) {
    return base::Unexpected(
        base::Errorf("binance_spot: %s is missing LOT_SIZE/PRICE_FILTER", symbol));
  }
  std::unique_lock lock(binanceSpotFilterMu);
  binanceSpotFilterCache[key] = f;
  return f;
}

// --- balances and the account ---

base::Result<std::string> BinanceSpotConnector::accountBody(const base::Context& ctx) const {
  // Signed with no parameters from the caller. The path follows the margin setting, and so must
  // the parsing: accountAssets has to be given the same flag.
  auto a = rest_.doSignedRequest(ctx, "GET", accountPath(), {});
  if (!a) {
    return base::Unexpected(
        base::Errorf(marginEnabled_ ? "get margin account: %w" : "get account: %w", a.error()));
  }
  if (auto ok = checkBinanceResponse(a->body, a->status); !ok) {
    return base::Unexpected(ok.error());
  }
  return std::move(a->body);
}

namespace {

// The coins of the account's answer, whichever account it is.
base::Result<std::vector<binanceSpotAsset>> accountAssets(const std::string& body, bool margin) {
  // The two accounts answer in different shapes, but both carry a list of the same row type. The
  // caller must read the fields that fit: NetAsset and Borrowed for margin, Free and Locked for
  // spot.
  if (margin) {
    auto acct = decode<binanceMarginAccountResp>(body, "binance_spot: parse margin account");
    if (!acct) return base::Unexpected(acct.error());
    return std::move(acct->UserAssets);
  }
  auto acct = decode<binanceSpotAccountResp>(body, "binance_spot: parse account");
  if (!acct) return base::Unexpected(acct.error());
  return std::move(acct->Balances);
}

}  // namespace

// Reports the USDT row alone; coins held in other currencies add nothing to the total. An account
// without such a row yields the balance with its initial figures rather than an error.
base::Result<AccountBalance> BinanceSpotConnector::GetBalance(const base::Context& ctx) {
  auto body = accountBody(ctx);
  if (!body) return base::Unexpected(body.error());
  auto assets = accountAssets(*body, marginEnabled_);
  if (!assets) return base::Unexpected(assets.error());
  AccountBalance out{.Currency = std::string(kQuoteCurrency), .SyncedAt = timeutil::Now()};
  for (const binanceSpotAsset& a : *assets) {
    if (a.Asset != kQuoteCurrency) continue;
    const double free = parseFloat(a.Free);
    // On margin the venue's net figure is the total, since free coins may be borrowed ones, and
    // the loan is shown as margin used. On spot the total is free plus locked: 900 free and 100 in
    // open orders give a total of 1000, of which 900 is available.
    if (marginEnabled_) {
      out.TotalBalance = parseFloat(a.NetAsset);
      out.MarginUsed = parseFloat(a.Borrowed);
    } else {
      out.TotalBalance = free + parseFloat(a.Locked);
    }
    out.AvailableBalance = free;
    out.MarginAvailable = free;
    break;
  }
  return out;
}

base::Result<CoinBalance> BinanceSpotConnector::AssetHolding(const base::Context& ctx,
                                                             const std::string& coin) {
  // The coin goes through the same clean-up as a symbol, and the comparison below ignores case, so
  // the caller's spelling matters little.
  const std::string want = spotSymbol(coin);
  auto body = accountBody(ctx);
  if (!body) return base::Unexpected(body.error());
  auto assets = accountAssets(*body, marginEnabled_);
  if (!assets) return base::Unexpected(assets.error());
  for (const binanceSpotAsset& a : *assets) {
    if (base::EqualFold(a.Asset, want)) {
      return CoinBalance{.Free = parseFloat(a.Free), .Locked = parseFloat(a.Locked)};
    }
  }
  // A coin the account does not list is a holding of zero, not a failure. A read that failed has
  // already returned its error, so the two cannot be confused.
  return CoinBalance{};
}

base::Result<double> BinanceSpotConnector::AssetBalance(const base::Context& ctx,
                                                        const std::string& coin) {
  // Only the free part: coins locked in open orders cannot be sold again, which is why
  // capSellToFree works from this figure and not from CoinHolding.
  auto held = AssetHolding(ctx, coin);
  if (!held) return base::Unexpected(held.error());
  return held->Free;
}

base::Result<double> BinanceSpotConnector::CoinHolding(const base::Context& ctx,
                                                       const std::string& symbol) {
  auto held = AssetHolding(ctx, binanceSpotBaseCoin(symbol));
  if (!held) return base::Unexpected(held.error());
  return held->Held();
}

base::Result<AccountInfo> BinanceSpotConnector::GetAccountInfo(const base::Context& ctx) {
  // The balances come from the venue through GetBalance. Leverage is the fixed value 1 and
  // MaxLeverage the configured one; neither is read from the account.
  auto b = GetBalance(ctx);
  if (!b) return base::Unexpected(b.error());
  return AccountInfo{.AccountID = std::string(kVenue),
                     .AccountName = "Binance Spot (" + Host() + ")",
                     .BrokerType = std::string(kVenue),
                     .Currency = std::string(kQuoteCurrency),
                     .TotalBalance = b->TotalBalance,
                     .AvailableBalance = b->AvailableBalance,
                     .Leverage = 1,
                     .MaxLeverage = maxLeverage_,
                     .PositionMode = "one-way",
                     .MarginMode = marginEnabled_ ? "cross" : "spot",
                     .Status = "active"};
}

// --- orders and fills ---

double BinanceSpotConnector::capSellToFree(const base::Context& ctx, const std::string& symbol,
                                           double quantity) {
  // A buy whose fee is taken in the coin leaves less than it filled: 1 coin at 0.1 % leaves 0.999,
  // and a sale of 1 would ask for more than is there. The balance goes to the helper as a result,
  // error included, so a failed read is handled there and not by PlaceOrder.
  return CapSellToFree(kLogTag, symbol, quantity, AssetBalance(ctx, binanceSpotBaseCoin(symbol)));
}

// Checks and sizes the order, sends it once, then settles what became of it. Refusals up to the
// send mean that nothing was placed. After it, an error may concern an order the venue holds, so
// the outcome has to be carried in the error and the caller should look the order up, not repeat
// it.
base::Result<OrderResult> BinanceSpotConnector::PlaceOrder(const base::Context& ctx,
                                                           const OrderRequest& req) {
  if (req.IsOptions()) {
    return base::Unexpected(
        base::NewError("binance_spot: options orders are not supported on this connector"));
  }
  // A wrong order is worse than a refusal: only the contract's sides and types go out.
  if (auto checked = CheckSpotOrderSideAndType(kVenue, req); !checked) {
    return base::Unexpected(checked.error());
  }
  const std::string side = base::ToLower(req.Side);
  const std::string type = base::ToLower(req.Type);
  const std::string symbol = spotSymbol(req.Symbol);
  auto f = filters(ctx, symbol);
  // Reading the filters is a request of its own. BeforeOrderSent marks its failure as one that
  // came before the order, so a timeout here is not taken for an order of unknown fate.
  if (!f) return base::Unexpected(BeforeOrderSent(f.error()));
  const double price = req.Price.value_or(0);
  double quantity = req.Quantity;
  // The cap comes before the sizing because a free balance is rarely a whole number of lots:
  // 0.99937 free with a step of 0.001 is then sized to 0.999. The other order would send a
  // quantity off the step.
  if (side == "sell") quantity = capSellToFree(ctx, symbol, quantity);
  auto sized = binanceSpotSizeFor(*f, quantity, price);
  if (!sized) return base::Unexpected(sized.error());

  const std::string venueSide = binanceSide(side);
  // The full answer lists the fills with their fees, which tell what a buy left in the account.
  std::map<std::string, std::string> params{
      {"newOrderRespType", "FULL"}, {"symbol", symbol}, {"side", venueSide}, {"quantity", *sized}};
  if (type == kOrderTypeLimit) {
    // Written as a negation so that NaN is refused along with zero, a negative price and a missing
    // one, which became 0 above.
    if (!(price > 0)) {
      return base::Unexpected(base::NewError("binance_spot: a limit order needs a price"));
    }
    // filters() guarantees a tick that is not empty. The side is passed along because the rounding
    // takes it into account.
    auto limit = roundPriceToTick(price, f->TickSize, venueSide);
    if (!limit) return base::Unexpected(limit.error());
    params["type"] = "LIMIT";
    params["price"] = *limit;
    // Good till cancelled: the order rests on the book until it fills or is cancelled, so an
    // answer without any fill is normal for a limit order.
    params["timeInForce"] = "GTC";
  } else {
    params["type"] = "MARKET";
  }
  if (marginEnabled_) {
    // A reducing sale repays the debt; a buy borrows what the account lacks.
    if (req.ReduceOnly) {
      params["sideEffectType"] = "AUTO_REPAY";
    } else if (venueSide == "BUY") {
      params["sideEffectType"] = "MARGIN_BUY";
    } else {
      // A plain sale neither borrows nor repays, so it can draw only on coins the account has.
      params["sideEffectType"] = "NO_SIDE_EFFECT";
    }
  }
  // The venue refuses a second order under an id while the first is open, and the id finds the
  // order again after an answer that never came.
  if (std::string id = binanceClientOrderID(req.ClientOrderID); !id.empty()) {
    // FindOrderByClientID runs the caller's id through the same binanceClientOrderID, so both
    // sides must keep using it or the search would look for an id that was never sent. When it
    // yields nothing, the parameter is left out.
    params["newClientOrderId"] = std::move(id);
  }

  // Sent once: a lost answer leaves the order's fate to the venue and is never resent.
  auto a = rest_.doSignedRequest(ctx, "POST", orderPath(), std::move(params));
  if (!a) return base::Unexpected(base::Errorf("place order: %w", a.error()));
  if (auto ok = checkBinanceOrderAnswer(a->body, a->status); !ok) {
    return base::Unexpected(ok.error());
  }
  auto o = decode<binanceSpotOrderAck>(a->body, "binance_spot: parse order ack");
  // The venue has already accepted the request, so an answer that cannot be parsed may still
  // belong to a live order. Marking the outcome unknown keeps the caller from treating it as a
  // refusal; the plain status reads need no such mark.
  if (!o) return base::Unexpected(net::WithOutcomeUnknown(o.error()));
  const double executed = parseFloat(o->ExecutedQty);
  // The filled quantity is passed with the status because the status alone does not decide: an
  // order that ended early may have traded first, and that fill has to reach the caller.
  if (base::Error refused = binanceAckRefusal(o->Status, executed, a->body)) {
    return base::Unexpected(refused);
  }
  // Reached with a fill in hand, for instance when a market order expires after filling 0.4 of 1.
  // It goes on as a result, with only a log line to tell of the early end.
  if (!BinanceOrderStatusAccepted(o->Status)) {
    base::Logf("[%s] %s order %d ended %s after filling %s of %s; reporting the fill", kLogTag,
               symbol, o->OrderID, o->Status, o->ExecutedQty, *sized);
  }
  const std::string id = std::to_string(o->OrderID);
  // Quantity is the size sent, after the cap and the cut to whole lots, so it can be lower than
  // the request. Side and type are returned in the caller's own spelling.
  OrderResult res{.OrderID = id,
                  .ExchangeOrderID = id,
                  .Symbol = symbol,
                  .Side = req.Side,
                  .Type = req.Type,
                  .Quantity = parseFloat(*sized),
                  .FilledQty = executed,
                  .AvgPrice = ackAveragePrice(*o, f->TickSize),
                  .Status = mapBinanceOrderStatus(o->Status),
                  .CreatedAt = timeutil::Now(),
                  .BaseFee = ackBaseFee(*o, side, symbol)};
  // Works on res in place, reading the order again through GetOrderStatusForSymbol, so the filled
  // quantity may be larger afterwards than in the first answer. The lambda never returns an empty
  // optional: an order that cannot be found comes back as an error.
  base::Error unknown = ApplyFillReadback(
      ctx, fillReadback_, &res,
      [this, symbol](const base::Context& c, const std::string& orderID)
          -> base::Result<std::optional<ExchangeOrderStatus>> {
        auto st = GetOrderStatusForSymbol(c, symbol, orderID);
        if (!st) return base::Unexpected(st.error());
        return std::optional<ExchangeOrderStatus>(std::move(*st));
      },
      clock_ != nullptr ? *clock_ : RealReadbackClock());
  // Taken by the venue, then named in no state it documents: read back, never sent again.
  if (unknown) return base::Unexpected(base::Errorf("place order: %w", unknown));
  // A fill the answer did not carry (an order that filled while it was read back) names its
  // fee only in its trades.
  if (side == kBuy && res.FilledQty > executed) {
    // Replaces the fee from the answer instead of adding to it, because buyFee covers the order's
    // whole fill. If the answer showed 0 filled and the read-back shows 1, the fee of the full 1
    // is taken from the trades.
    res.BaseFee = buyFee(ctx, symbol, o->OrderID, res.FilledQty);
  }
  return res;
}

base::Result<OrderResult> BinanceSpotConnector::ClosePosition(const base::Context& ctx,
                                                              const std::string& symbol,
                                                              std::optional<double> quantity) {
  // Refuses NaN as well as zero, negative and missing quantities, before any request goes out.
  if (!quantity || !(*quantity > 0)) {
    return base::Unexpected(base::Errorf(
        "binance_spot cannot close %s without an explicit quantity: the venue reports no "
        "position for a spot/margin holding, so the size must come from the caller's own record",
        symbol));
  }
  return ClosePositionNamed(ctx, symbol, quantity, "");
}

base::Result<OrderResult> BinanceSpotConnector::ClosePositionNamed(
    const base::Context& ctx, const std::string& symbol, std::optional<double> quantity,
    const std::string& client_order_id) {
  // Calls ClosePosition only for its refusal text. That method returns before calling back here
  // when it has no quantity, so the two cannot loop.
  if (!quantity || !(*quantity > 0)) return ClosePosition(ctx, symbol, std::nullopt);
  // A holding is closed by a market sale, whose size PlaceOrder still caps to the free coins.
  // ReduceOnly makes a margin account repay its debt from the proceeds; on plain spot it adds no
  // parameter.
  return PlaceOrder(ctx, OrderRequest{.Symbol = symbol,
                                      .Side = "sell",
                                      .Type = std::string(kOrderTypeMarket),
                                      .Quantity = *quantity,
                                      .ReduceOnly = true,
                                      .ClientOrderID = client_order_id});
}

// --- order status, cancellation and open orders ---

base::Result<ExchangeOrderStatus> BinanceSpotConnector::GetOrderStatus(
    const base::Context&, const std::string& order_id) {
  // Fails without asking the venue, since the order read needs the symbol as well as the id.
  return base::Unexpected(base::Errorf(
      "binance_spot: GetOrderStatus needs a symbol; call GetOrderStatusForSymbol(%s)", order_id));
}

base::Result<ExchangeOrderStatus> BinanceSpotConnector::GetOrderStatusForSymbol(
    const base::Context& ctx, const std::string& symbol, const std::string& order_id) {
  auto a = rest_.doSignedRequest(ctx, "GET", orderPath(),
                                 {{"symbol", spotSymbol(symbol)}, {"orderId", order_id}});
  if (!a) return base::Unexpected(base::Errorf("get order status: %w", a.error()));
  if (auto ok = checkBinanceResponse(a->body, a->status); !ok) {
    return base::Unexpected(ok.error());
  }
  auto o = decode<binanceSpotOrderAck>(a->body, "binance_spot: parse order");
  if (!o) return base::Unexpected(o.error());
  const std::string answered = std::to_string(o->OrderID);
  // The id in the answer is checked against the one asked for, so that another order's fill is
  // never booked under this one.
  if (base::Error other = AnswerForAnotherOrder(kVenue, order_id, answered)) {
    return base::Unexpected(base::Errorf("get order status: %w", other));
  }
  // The order's own quote amount prices a fill the placement's answer did not carry yet, so a
  // fill that came later is not reported without a price. The order's size tells a stop that
  // filled whole from one that filled a part.
  return KnownOrderState(kVenue,
                         ExchangeOrderStatus{.OrderID = answered,
                                             .ExchangeOrderID = answered,
                                             .Symbol = o->Symbol,
                                             .Quantity = parseFloat(o->OrigQty),
                                             .FilledQty = parseFloat(o->ExecutedQty),
                                             .AvgPrice = ackAveragePrice(
                                                 *o, cachedTick(rest_.baseURL, spotSymbol(symbol))),
                                             .Status = mapBinanceOrderStatus(o->Status),
                                             .UpdatedAt = timeutil::Now()},
                         o->Status);
}

base::Result<std::string> BinanceSpotConnector::MinimumQuantity(const base::Context& ctx,
                                                                const std::string& symbol) {
  auto f = filters(ctx, spotSymbol(symbol));
  if (!f) return base::Unexpected(f.error());
  // Without a stated minimum the smallest order is one lot, since anything less is cut to zero by
  // binanceSpotSizeFor. filters() ensures that the step is there.
  return f->MinQty.empty() ? f->LotStep : f->MinQty;
}

base::Result<std::string> BinanceSpotConnector::OrderQuantityStep(const base::Context& ctx,
                                                                  const std::string& symbol) {
  auto f = filters(ctx, spotSymbol(symbol));
  if (!f) return base::Unexpected(f.error());
  return f->LotStep;
}

base::Result<std::string> BinanceSpotConnector::MinimumOrderValue(const base::Context& ctx,
                                                                  const std::string& symbol) {
  auto f = filters(ctx, spotSymbol(symbol));
  if (!f) return base::Unexpected(f.error());
  // Empty when the symbol's filters name no minimum, which the caller has to tell apart from a
  // number.
  return f->MinNotional;
}

base::Result<std::optional<ExchangeOrderStatus>> BinanceSpotConnector::FindOrderByClientID(
    const base::Context& ctx, const std::string& symbol, const std::string& client_order_id) {
  const std::string sym = spotSymbol(symbol);
  const std::string id = binanceClientOrderID(client_order_id);
  // An empty id cannot find anything, and returning "no such order" for it would wrongly suggest
  // that nothing was placed.
  if (id.empty()) {
    return base::Unexpected(
        base::Errorf("binance_spot: %q is not a client order id the venue takes", client_order_id));
  }
  auto a =
      rest_.doSignedRequest(ctx, "GET", orderPath(), {{"symbol", sym}, {"origClientOrderId", id}});
  if (!a) return base::Unexpected(base::Errorf("binance_spot: find order %s: %w", id, a.error()));
  if (auto ok = checkBinanceResponse(a->body, a->status); !ok) {
    // -2013 "Order does not exist.": the venue never held an order under this id.
    if (binanceErrorCode(a->body) == -2013) return std::optional<ExchangeOrderStatus>();
    // Any other refusal, such as a rate limit, says nothing about whether the order exists. It
    // must stay an error: an empty result tells the caller that no order was placed under the id.
    return base::Unexpected(ok.error());
  }
  auto o = decode<binanceSpotOrderAck>(a->body, "binance_spot: parse order");
  if (!o) return base::Unexpected(o.error());
  if (base::Error other = AnswerForAnotherOrder(kVenue, id, o->ClientOrderID)) {
    return base::Unexpected(base::Errorf("binance_spot: find order %s: %w", id, other));
  }
  const std::string orderID = std::to_string(o->OrderID);
  const double qty = parseFloat(o->OrigQty);
  const double filled = parseFloat(o->ExecutedQty);
  // Turned back into the connector's spelling, which the comparison with kBuy below depends on.
  const std::string side = internalSide(o->Side);
  auto st = KnownOrderState(
      kVenue,
      ExchangeOrderStatus{.OrderID = orderID,
                          .ExchangeOrderID = orderID,
                          .Symbol = o->Symbol.empty() ? sym : o->Symbol,
                          .Side = side,
                          .Type = internalOrderType(o->Type),
                          .Quantity = qty,
                          .FilledQty = filled,
                          .RemainingQty = qty - filled,
                          .AvgPrice = ackAveragePrice(*o, cachedTick(rest_.baseURL, sym)),
                          .Status = mapBinanceOrderStatus(o->Status),
                          .UpdatedAt = timeutil::Now()},
      o->Status);
  if (!st) return base::Unexpected(base::Errorf("binance_spot: find order %s: %w", id, st.error()));
  // A buy read back after a lost answer holds what arrived, as one whose answer came does: the
  // order's read names no fee, its trades do.
  if (side == kBuy && filled > 0) st->BaseFee = buyFee(ctx, sym, o->OrderID, filled);
  return std::optional<ExchangeOrderStatus>(std::move(*st));
}

base::Result<std::vector<AccountTrade>> BinanceSpotConnector::AccountTradesSince(
    const base::Context& ctx, const std::string& symbol, base::Time since) {
  const std::string sym = spotSymbol(symbol);
  // Refused before any request, because a sum of trades would miss loans and repayments and so
  // could not match the margin account's coins.
  if (marginEnabled_) {
    return base::Unexpected(base::Errorf(
        "binance margin %s: the account's coins are net of what it borrows, which its trades do "
        "not tell",
        sym));
  }
  const std::string coin = binanceSpotBaseCoin(sym);
  // The list answers a window of a day at most, or pages on from a trade id; no bound on how
  // long it keeps trades is documented.
  const TradeList list{
      .Name = "binance_spot",
      .Window = base::Hour * 24,
      .Read =
          [&](std::map<std::string, std::string> params) -> base::Result<std::vector<TradeRow>> {
        // The raw result goes straight in, so a failed request, a refusal and an unreadable page
        // all come out as one error.
        auto page = accountTradePage<binanceSpotTrade>(
            rest_.doSignedRequest(ctx, "GET", tradesPath(), std::move(params)));
        if (!page) return base::Unexpected(page.error());
        std::vector<TradeRow> rows;
        for (const binanceSpotTrade& t : *page) {
          const base::Result<double> qty = base::ParseFloat(t.Qty);
          double fee = 0;
          // A fee in another coin leaves this coin's count alone and stays 0. One in this coin
          // that cannot be parsed becomes NaN, which the check below turns into an error for the
          // whole page; counting it as 0 would make the sum quietly wrong.
          if (t.CommissionAsset == coin) fee = base::ParseFloat(t.Commission).value_or(NAN);
          if (!qty || !std::isfinite(*qty) || !std::isfinite(fee)) {
            return base::Unexpected(
                base::Errorf("account trades: trade %d of %s cannot be read", t.ID, sym));
          }
          // The signed change to the coin held. A buy of 1 with a fee of 0.001 in the coin adds
          // 0.999; a sale of 1 with its fee in USDT takes away exactly 1, and a fee in the coin
          // itself would be taken on top.
          rows.push_back({.ID = t.ID,
                          .OrderID = t.OrderID,
                          .Time = t.Time,
                          .Signed = t.IsBuyer ? *qty - fee : -(*qty + fee)});
        }
        return rows;
      }};
  // The reader captures this function's locals by reference, so the list may be used only during
  // this call.
  return WalkAccountTrades(list, sym, since, timeutil::Now(), tradeReach_);
}

// Finds what a buy lost to fees when no answer carried its fills. It returns a plain number, so a
// failure to read the trades is not passed to the caller: BuyFeeInCoin receives both reads and the
// highest fee rate, and settles the figure. For a fill of 2 that rate amounts to 2 * 0.001 =
// 0.002.
double BinanceSpotConnector::buyFee(const base::Context& ctx, const std::string& symbol,
                                    std::int64_t order_id, double filled) {
  const std::string id = std::to_string(order_id);
  auto trades = [&](const base::Context& c) -> base::Result<double> {
    auto a = rest_.doSignedRequest(c, "GET", tradesPath(), {{"symbol", symbol}, {"orderId", id}});
    if (!a) return base::Unexpected(a.error());
    if (auto ok = checkBinanceResponse(a->body, a->status); !ok) {
      return base::Unexpected(ok.error());
    }
    auto rows = decode<std::vector<binanceSpotTrade>>(a->body, "binance_spot: parse trades");
    if (!rows) return base::Unexpected(rows.error());
    std::vector<SpotFee> fees;
    for (const binanceSpotTrade& t : *rows) {
      // The request already names the order, but each row is checked again so that a trade of
      // another order cannot add to this fee.
      if (t.OrderID == order_id) fees.push_back({t.Commission, t.CommissionAsset});
    }
    // A filled order's trades may be listed a moment after it reads filled: none listed yet says
    // nothing of its fee, so the trades are read again rather than the fee booked as 0.
    if (fees.empty()) {
      return base::Unexpected(base::Errorf("binance_spot: no trade of order %s is listed yet", id));
    }
    return FeeInCoin(fees, binanceSpotBaseCoin(symbol));
  };
  return BuyFeeInCoin(
      ctx,
      BuyFeeReads{.logTag = kLogTag,
                  .symbol = symbol,
                  .orderID = id,
                  .filled = filled,
                  .fee = trades,
                  .free = [&](const base::Context& c) { return CoinHolding(c, symbol); },
                  .maxFeeRate = kMaxSpotFeeRate},
      clock_ != nullptr ? *clock_ : RealReadbackClock());
}

base::Result<void> BinanceSpotConnector::CancelOrderForSymbol(const base::Context& ctx,
                                                              const std::string& symbol,
                                                              const std::string& order_id) {
  // The symbol is required beside the id. When only the id is known, CancelOrder looks the symbol
  // up first and then comes here.
  auto a = rest_.doSignedRequest(ctx, "DELETE", orderPath(),
                                 {{"symbol", spotSymbol(symbol)}, {"orderId", order_id}});
  if (!a) return base::Unexpected(a.error());
  return checkBinanceOrderAnswer(a->body, a->status);
}

base::Result<std::vector<binanceSpotOrderAck>> BinanceSpotConnector::openOrderRows(
    const base::Context& ctx, const std::string& symbol) const {
  std::map<std::string, std::string> params;
  // An empty symbol leaves the parameter out, which asks for the open orders of every symbol;
  // CancelOrder and GetOpenOrders both rely on that.
  if (std::string sym = spotSymbol(symbol); !sym.empty()) params["symbol"] = std::move(sym);
  auto a = rest_.doSignedRequest(ctx, "GET", openOrdersPath(), std::move(params));
  if (!a) return base::Unexpected(a.error());
  if (auto ok = checkBinanceResponse(a->body, a->status); !ok) {
    return base::Unexpected(ok.error());
  }
  return decode<std::vector<binanceSpotOrderAck>>(a->body, "binance_spot: parse open orders");
}

// Makes two requests: the open orders of the whole account, to learn the order's symbol, then the
// cancellation itself. Callers that know the symbol save the first by using CancelOrderForSymbol.
base::Result<void> BinanceSpotConnector::CancelOrder(const base::Context& ctx,
                                                     const std::string& order_id) {
  auto rows = openOrderRows(ctx, "");
  if (!rows) {
    // No cancellation has been sent at this point, and BeforeOrderSent keeps that clear, so a lost
    // list is not read as a cancellation in doubt.
    return base::Unexpected(base::Errorf(
        "cancel %s: binance_spot needs the order's symbol and the open-order list could not be "
        "read: %w",
        order_id, BeforeOrderSent(rows.error())));
  }
  for (const binanceSpotOrderAck& row : *rows) {
    // Ids are compared as text, so the caller must pass the id as this connector reports it: "007"
    // does not match order 7.
    if (std::to_string(row.OrderID) == order_id) {
      return CancelOrderForSymbol(ctx, row.Symbol, order_id);
    }
  }
  // The order may have filled or been cancelled already, since such orders leave the list. It is
  // reported as an error and not as a successful cancellation.
  return base::Unexpected(base::Errorf(
      "cancel %s: not in the account's open-order list (%d row(s)); binance_spot cannot cancel "
      "by id without a symbol",
      order_id, rows->size()));
}

base::Result<std::vector<Order>> BinanceSpotConnector::GetOpenOrders(const base::Context& ctx) {
  auto rows = openOrderRows(ctx, "");
  if (!rows) return base::Unexpected(rows.error());
  // Read once, so all rows carry the same time: that of this listing.
  const base::Time now = timeutil::Now();
  std::vector<Order> out;
  out.reserve(rows->size());
  for (const binanceSpotOrderAck& row : *rows) {
    const std::string id = std::to_string(row.OrderID);
    out.push_back(Order{.OrderID = id,
                        .ExchangeOrderID = id,
                        .Symbol = row.Symbol,
                        .FilledQty = parseFloat(row.ExecutedQty),
                        .ClientOrderID = row.ClientOrderID,
                        .Status = mapBinanceOrderStatus(row.Status),
                        .CreatedAt = now});
  }
  return out;
}

// --- the factory's construction rule ---

base::Result<ConnectorPtr> CreateBinanceSpotConnector(const ConnectorFactory& factory,
                                                      const ConnectionConfig& cfg) {
  auto creds = factory.DecryptAPICredentials(cfg, "Binance Spot", false);
  if (!creds) return base::Unexpected(creds.error());
  std::vector<BinanceSpotOption> options;
  // Without a shared client from the factory, the connector keeps the one it builds itself.
  if (factory.HTTPClient()) options.push_back(WithBinanceSpotHTTPClient(factory.HTTPClient()));
  options.push_back(WithBinanceSpotMargin(cfg.MarginEnabled, cfg.MaxLeverage));
  // The key and secret are moved out of the decrypted credentials, so creds must not be read after
  // this.
  return ConnectorPtr(NewBinanceSpotConnector(std::move(creds->Key), std::move(creds->Secret),
                                              cfg.BaseURL, options));
}

// The form that requests, cache keys and order results use. Callers comparing their own symbols
// with the connector's should pass them through here first.
std::string BinanceSpotConnector::CanonicalSymbol(const std::string& symbol) const {
  return spotSymbol(symbol);
}

}  // namespace zelvor::broker::binance
