// The Bybit spot and spot-margin connector: construction, the retrying request, instruments,
// balances, orders with their fills and the fee-dust retry of a close, order status,
// cancellation and open orders.
#include "broker/bybit/spot.h"
#include "broker/pace.h"

#include <array>
#include <mutex>
#include <utility>

#include "base/format.h"
#include "base/json.h"
#include "base/log.h"
#include "base/strings.h"
#include "broker/bybit/internal.h"
#include "broker/spot.h"
#include "broker/venue_transport.h"
#include "broker/venuecache/venuecache.h"
#include "net/outcome.h"
#include "net/url.h"

namespace zelvor::broker::bybit {

namespace {

namespace json = base::json;

constexpr base::Duration kSpotClientTimeout = base::Second * 15;
constexpr std::string_view kSpotVenue = "bybit_spot";

// The venue's "permission denied" answer, which it gives now and then to keys that do hold the
// permission; it comes before the venue takes the request, so a later try is no second order.
constexpr std::int64_t kSpotRetryCode = 10005;
// Counts every send including the first, so a request that keeps being denied is followed by at
// most four pauses.
constexpr int kSpotTries = 5;
constexpr base::Duration kSpotRetryStep = base::Millisecond * 300;

// The account's open-order list may lag an order just placed; the cancel looks again.
constexpr int kCancelLookups = 5;
constexpr base::Duration kCancelLookupStep = base::Millisecond * 400;

// A close refused for balance is sent again for what the wallet holds when it is at most this
// much short: the purchase fee taken in the bought coin.
constexpr double kSpotCloseShortfall = 0.02;

// The quote coins a spot symbol may end with, in the order they are tried ("USDT" before "USD").
constexpr std::array<std::string_view, 6> kSpotQuoteSuffixes = {"USDT", "USDC", "EUR",
                                                                "USD",  "BTC",  "ETH"};

// One cache serves every connector in the process, which is why Instrument puts the base URL into
// its keys. The function-local static is built on first use, and the language makes that first
// construction safe when several threads arrive together.
instrumentCache& bybitSpotInstrumentCache() {
  static instrumentCache cache;
  return cache;
}

// The framework empties every venue cache when the transport is swapped for record or replay.
void registerSpotCacheReset() {
  // Each connector construction calls this function; the flag limits it to one registration,
  // however many connectors are built and from however many threads.
  static std::once_flag once;
  std::call_once(once, [] { venuecache::Register(resetBybitSpotInstrumentCache); });
}

}  // namespace

// The venue's spot market names hold no separator: "btc/usdt" and "BTC-USDT" are BTCUSDT.
std::string bybitSpotSymbol(std::string_view symbol) { return JoinedSymbol(symbol, "/-_ "); }

std::string BybitSpotConnector::CanonicalSymbol(const std::string& symbol) const {
  return bybitSpotSymbol(symbol);
}

// An unchanged result from SpotBaseCoin means no quote suffix matched, and it is turned into an
// empty string so that a caller can't take a whole market name for a coin. "btc/usdt" is first
// joined to BTCUSDT and then gives BTC, while a name ending in none of the listed quotes gives "".
// ClosePositionNamed relies on the empty answer to give up its retry.
std::string bybitSpotBaseCoin(std::string_view symbol) {
  const std::string sym = bybitSpotSymbol(symbol);
  std::string base = SpotBaseCoin(sym, kSpotQuoteSuffixes);
  return base == sym ? std::string() : base;
}

void resetBybitSpotInstrumentCache() { bybitSpotInstrumentCache().Reset(); }

// ---- construction ----

BybitSpotOption WithBybitSpotHTTPClient(std::shared_ptr<const net::Client> client) {
  // The option holds its own reference to the client, so it may be kept and applied later. A null
  // client leaves in place the one that setUp made.
  return [client = std::move(client)](BybitSpotConnector& c) {
    if (client) c.client_ = RefusingRedirects(client);
  };
}

BybitSpotOption withBybitSpotClock(const ReadbackClock* clock) {
  // Only the raw pointer is kept, so the clock must outlive every connector the option is applied
  // to. Null keeps the clock already set.
  return [clock](BybitSpotConnector& c) {
    if (clock != nullptr) c.clock_ = clock;
  };
}

std::shared_ptr<BybitSpotConnector> NewBybitSpotConnector(
    std::string apiKey, std::string apiSecret, std::string baseURL,
    const std::vector<BybitSpotOption>& options) {
  registerSpotCacheReset();
  // The constructor is private and open to this function only as a friend, so std::make_shared
  // could not reach it.
  std::shared_ptr<BybitSpotConnector> c(new BybitSpotConnector());
  // The defaults must be in place before the options run: an option replaces fields such as
  // client_, and a later setUp could undo that.
  c->setUp(std::move(apiKey), std::move(apiSecret), std::string(base::TrimSpace(baseURL)),
           kSpotClientTimeout);
  for (const BybitSpotOption& option : options) {
    // Calling an empty std::function throws, so a blank option is skipped.
    if (option) option(*c);
  }
  return c;
}

base::Result<ConnectorPtr> CreateBybitSpotConnector(const ConnectorFactory& factory,
                                                    const ConnectionConfig& cfg) {
  auto creds = factory.DecryptAPICredentials(cfg, "Bybit Spot", false);
  if (!creds) return base::Unexpected(creds.error());
  std::vector<BybitSpotOption> options;
  options.push_back(WithBybitSpotMargin(cfg.MarginEnabled, cfg.MaxLeverage, cfg.LeverageBySymbol));
  // Without a factory client the option is left out altogether, and the connector keeps its own
  // client with the 15 second timeout.
  if (factory.HTTPClient()) options.push_back(WithBybitSpotHTTPClient(factory.HTTPClient()));
  return ConnectorPtr(
      NewBybitSpotConnector(std::move(creds->Key), std::move(creds->Secret), cfg.BaseURL, options));
}

ConnectorCapabilities BybitSpotConnector::Capabilities() const {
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

// ---- requests ----

base::Result<std::string> BybitSpotConnector::sendRetrying(const base::Context& ctx,
                                                           std::string_view method,
                                                           const std::string& path,
                                                           const std::string& query,
                                                           const std::optional<std::string>& body,
                                                           bool sign, BybitCall call) const {
  base::Error last;
  base::Duration waited;
  // Three kinds of answer leave the loop at once: a success, a failure other than 10005, and a
  // failure whose outcome is unknown. The last matters most, since an order that may already stand
  // at the venue would be placed twice by another send. Only a plain 10005 goes on to the pause
  // and the next try.
  for (int n = 1; n <= kSpotTries; ++n) {
    auto r = send(ctx, method, path, query, body, sign, call);
    if (r) return r;
    const BybitAPIError* api = base::As<BybitAPIError>(r.error());
    if (api == nullptr || api->Code != kSpotRetryCode || net::IsOutcomeUnknown(r.error())) {
      return r;
    }
    last = r.error();
    // The caller may hold the twin lock: no pause for a try not made, none past a few seconds.
    const std::optional<base::Duration> pause =
        PaceBeforeNextTry(n, kSpotTries, kSpotRetryStep, waited, true);
    if (!pause) break;
    // A wait that fails ends the request with the wait's own error; the 10005 answer held in last
    // is then not reported.
    if (auto slept = clock_->Sleep(ctx, *pause); !slept) return base::Unexpected(slept.error());
  }
  // Reached only after a 10005 answer, either because no further pause was granted or because the
  // tries ran out, so last is always filled here.
  return base::Unexpected(last);
}

base::Result<std::string> BybitSpotConnector::doRequestWithRetry(
    const base::Context& ctx, std::string_view method, const std::string& path,
    const std::string& query, const std::optional<std::string>& body, BybitCall call) const {
  // Always signs. Calls that need no key, such as Ping and the instrument read, go to sendRetrying
  // directly with sign set to false.
  return sendRetrying(ctx, method, path, query, body, true, call);
}

base::Result<void> BybitSpotConnector::Ping(const base::Context& ctx) {
  // The request is unsigned, so a good ping shows that the venue can be reached but says nothing
  // about the key pair; ValidateCredentials reads the wallet for that.
  auto r = sendRetrying(ctx, "GET", "/v5/market/time", "", std::nullopt, false, BybitCall::kRead);
  if (!r) return base::Unexpected(r.error());
  return {};
}

// ---- instruments ----

base::Result<BybitInstrument> BybitSpotConnector::Instrument(const base::Context& ctx,
                                                             const std::string& symbol) {
  const std::string sym = bybitSpotSymbol(symbol);
  // The joined symbol lets "btc/usdt" and "BTC-USDT" share one entry, and the base URL keeps the
  // rules of one endpoint from being used on another.
  const std::string key = "spot|" + baseURL_ + "|" + sym;
  if (auto cached = bybitSpotInstrumentCache().Get(key)) return *cached;
  // Two threads that miss together both ask the venue and both store their answer. A failed read,
  // or one without the symbol, stores nothing, so the next call asks again.
  auto rows = spotInstrumentRows(ctx, sym);
  if (!rows) return base::Unexpected(rows.error());
  for (const bybitSpotInstrumentRow& row : *rows) {
    // The name must match exactly; a row for some other market is never taken as the rules of this
    // one.
    if (row.Symbol != sym) continue;
    // Spot names its rules differently from the shared struct: the base precision becomes the
    // quantity step, and the minimum order amount, counted in the quote coin, becomes the minimum
    // notional. The status is carried along but not checked, so a pair is returned and cached
    // whatever its status.
    BybitInstrument inst{.Symbol = row.Symbol,
                         .Status = row.Status,
                         .QtyStep = row.Lot.BasePrecision,
                         .MinOrderQty = row.Lot.MinOrderQty,
                         .MaxOrderQty = row.Lot.MaxOrderQty,
                         .MinNotionalValue = row.Lot.MinOrderAmt,
                         .TickSize = row.Price.TickSize};
    bybitSpotInstrumentCache().Put(key, inst);
    return inst;
  }
  return base::Unexpected(
      base::Errorf("bybit_spot: %s is not a %s instrument on %s", sym, "spot", Host()));
}

base::Result<std::string> BybitSpotConnector::MinimumOrderValue(const base::Context& ctx,
                                                                const std::string& symbol) {
  auto inst = Instrument(ctx, symbol);
  if (!inst) return base::Unexpected(inst.error());
  return inst->MinNotionalValue;
}

base::Result<std::vector<bybitSpotInstrumentRow>> BybitSpotConnector::spotInstrumentRows(
    const base::Context& ctx, const std::string& symbol) const {
  auto raw = sendRetrying(ctx, "GET", "/v5/market/instruments-info",
                          "category=spot&symbol=" + net::QueryEscape(symbol), std::nullopt, false,
                          BybitCall::kRead);
  if (!raw) return base::Unexpected(raw.error());
  auto list = json::Unmarshal<listOf<bybitSpotInstrumentRow>>(*raw);
  if (!list) {
    return base::Unexpected(
        base::Errorf("bybit_spot: failed to parse instruments-info: %w", list.error()));
  }
  return std::move(list->List);
}

// ---- balances ----

base::Result<BybitWallet> BybitSpotConnector::wallet(const base::Context& ctx) const {
  auto rows = walletRows(ctx, "UNIFIED");
  if (!rows) return base::Unexpected(rows.error());
  if (rows->empty()) {
    return base::Unexpected(base::NewError("bybit_spot: wallet-balance returned no account row"));
  }
  // Only the first account row is used; any others are ignored.
  BybitWallet w = std::move(rows->front());
  // GetAccountInfo uses the type as the account id and inside the account name, so a blank one is
  // filled with the type that was asked for.
  if (w.AccountType.empty()) w.AccountType = "UNIFIED";
  return w;
}

base::Result<void> BybitSpotConnector::ValidateCredentials(const base::Context& ctx) {
  // Reading the wallet is the whole test: the keys pass when the venue returns an account row.
  auto w = wallet(ctx);
  if (!w) return base::Unexpected(w.error());
  return {};
}

base::Result<AccountBalance> BybitSpotConnector::GetBalance(const base::Context& ctx) {
  auto w = wallet(ctx);
  if (!w) return base::Unexpected(w.error());
  // The figures are the account-wide totals, not the wallet's USDT row; USDT is only the label
  // they are reported under. Available balance and available margin are the same number.
  return AccountBalance{.Currency = "USDT",
                        .TotalBalance = bybitFloat(w->TotalWalletBalance),
                        .AvailableBalance = bybitFloat(w->TotalAvailableBalance),
                        .MarginAvailable = bybitFloat(w->TotalAvailableBalance),
                        .SyncedAt = VenueNow()};
}

base::Result<double> BybitSpotConnector::AssetBalance(const base::Context& ctx,
                                                      const std::string& coin) {
  // The coin goes through the symbol rule, so case and separators in the caller's spelling don't
  // matter.
  const std::string want = bybitSpotSymbol(coin);
  auto w = wallet(ctx);
  if (!w) return base::Unexpected(w.error());
  for (const BybitCoin& c : w->Coin) {
    if (base::EqualFold(c.Coin, want)) return bybitFloat(c.WalletBalance);
  }
  return 0.0;
}

base::Result<AccountInfo> BybitSpotConnector::GetAccountInfo(const base::Context& ctx) {
  auto w = wallet(ctx);
  if (!w) return base::Unexpected(w.error());
  // Leverage stays at 1 even when the connection has margin on, in line with GetLeverage:
  // borrowing is decided for each buy in PlaceOrder and is not a setting reported here.
  return AccountInfo{.AccountID = w->AccountType,
                     .AccountName = "Bybit Spot " + w->AccountType + " (" + Host() + ")",
                     .BrokerType = std::string(kSpotVenue),
                     .Currency = "USDT",
                     .TotalBalance = bybitFloat(w->TotalWalletBalance),
                     .AvailableBalance = bybitFloat(w->TotalAvailableBalance),
                     .Leverage = 1,
                     .MaxLeverage = 1,
                     .PositionMode = "one-way",
                     .MarginMode = "spot",
                     .Status = "active"};
}

// ---- orders ----

base::Result<OrderResult> BybitSpotConnector::PlaceOrder(const base::Context& ctx,
                                                         const OrderRequest& req) {
  if (req.IsOptions()) {
    return base::Unexpected(
        base::NewError("bybit_spot connector trades spot only; options orders are refused"));
  }
  // A wrong order is worse than a refusal: only the contract's sides and types go out.
  if (auto checked = CheckSpotOrderSideAndType(kSpotVenue, req); !checked) {
    return base::Unexpected(checked.error());
  }
  // The check above let only known sides through, so whatever is not a sell can be sent as a buy.
  const bool sell = base::EqualFold(req.Side, kSell);
  const std::string sym = bybitSpotSymbol(req.Symbol);
  std::string step, tick;
  // A failed lookup doesn't stop the order, so a close can still go out while the instrument read
  // is down. Step and tick then stay empty, which the rounding helpers take as no rounding.
  if (auto inst = Instrument(ctx, sym); inst) {
    step = inst->QtyStep;
    tick = inst->TickSize;
  } else {
    base::Logf(
        "[BYBIT_SPOT] instrument lookup for %s failed (%v); sending quantity and price unrounded",
        sym, inst.error());
  }
  // Rounded down so that a sell never asks for more than the caller holds: with a step of 0.001,
  // 0.0129 becomes 0.012.
  auto qty = bybitRoundQtyDown(req.Quantity, step);
  if (!qty) return base::Unexpected(qty.error());
  // The values are finished JSON text, so strings must pass through jsonString. Being a map, the
  // body starts as a market order and the limit branch below overwrites the order type.
  std::map<std::string, std::string> body{
      {"category", jsonString("spot")},
      {"symbol", jsonString(sym)},
      {"side", jsonString(sell ? "Sell" : "Buy")},
      {"orderType", jsonString("Market")},
      {"qty", jsonString(*qty)},
      {"orderLinkId", jsonString(bybitOrderLinkID(req.ClientOrderID))},
      // The quantity counts base coins, for buys too.
      {"marketUnit", jsonString("baseCoin")},
  };
  // With a tick of 0.1, a sell asked at 100.04 goes out at 100.1 and a buy asked at 100.06 at
  // 100.0. Each may fill later than at the asked price, but never for worse.
  if (base::EqualFold(req.Type, kOrderTypeLimit) && req.Price) {
    // Never a worse price than asked: a sell rounds up, a buy down.
    auto price = bybitRoundPriceForSide(*req.Price, tick, sell ? kShort : kLong, "limit price");
    if (!price) return base::Unexpected(price.error());
    body["orderType"] = jsonString("Limit");
    body["price"] = jsonString(*price);
    body["timeInForce"] = jsonString("GTC");
  }
  // Only a buy that opens or adds may borrow. Sells and reduce-only buys skip this block and go
  // out as plain spot orders.
  if (!sell && !req.ReduceOnly) {
    // A failure here refuses the order instead of sending it without the leverage the user saved.
    auto leverage = leverageFor(sym);
    if (!leverage) return base::Unexpected(leverage.error());
    if (*leverage > 1) {
      // The order carries no leverage figure, only a flag, and takes whatever value the account
      // has. The account must therefore be brought to the right value before the order is sent.
      // BeforeOrderSent marks the failure as one from before the order, so that it is not read as
      // an order whose fate is open.
      if (auto ready = ensureSpotMarginLeverage(ctx, sym, *leverage); !ready) {
        return base::Unexpected(BeforeOrderSent(ready.error()));
      }
      // Written without jsonString on purpose: the flag goes out as a bare number, unlike the
      // quoted fields around it.
      body["isLeverage"] = "1";
    }
  }
  // The rounded quantity is passed beside the request because req still holds the amount as the
  // caller asked for it.
  return submitOrder(ctx, jsonObject(body), sym, req, *qty);
}

base::Result<OrderResult> BybitSpotConnector::ClosePosition(const base::Context& ctx,
                                                            const std::string& symbol,
                                                            std::optional<double> quantity) {
  return ClosePositionNamed(ctx, symbol, quantity, "");
}

base::Result<OrderResult> BybitSpotConnector::ClosePositionNamed(
    const base::Context& ctx, const std::string& symbol, std::optional<double> quantity,
    const std::string& client_order_id) {
  // Written as a negated comparison so that NaN is refused too; a test for "at most 0" would let
  // it through.
  if (!quantity || !(*quantity > 0)) {
    return base::Unexpected(base::Errorf(
        "bybit_spot cannot close %s without an explicit quantity: the venue reports no position "
        "for a spot holding, so the size must come from the caller's own record",
        symbol));
  }
  OrderRequest req{.Symbol = symbol,
                   .Side = std::string(kSell),
                   .Type = std::string(kOrderTypeMarket),
                   .Quantity = *quantity,
                   .ClientOrderID = client_order_id};
  // The refusal is recognised by the code 170131 in the failure text, so an error wording that
  // dropped the code would silently switch the retry off.
  auto first = PlaceOrder(ctx, req);
  // Only a refusal for balance is sent again; an order that may stand never is.
  if (first || net::IsOutcomeUnknown(first.error()) ||
      !base::Contains(first.error().Text(), "170131")) {
    return first;
  }
  const std::string sym = bybitSpotSymbol(symbol);
  const std::string coin = bybitSpotBaseCoin(sym);
  // Without a known quote there is no coin whose balance could be read, so the first refusal
  // stands.
  if (coin.empty()) return first;
  auto held = AssetBalance(ctx, coin);
  if (!held) {
    base::Logf("[BYBIT_SPOT] could not read the %s balance for the fee-dust retry: %v", coin,
               held.error());
    // The caller gets the venue's refusal of the close, not the failed balance read, which is only
    // logged.
    return first;
  }
  // For a close of 1.0 with 0.999 in the wallet the gap is 0.1 %, so 0.999 is sold. With 0.97 the
  // gap is 3 %, above the 2 % limit, and the quantity comes back unchanged: so large a gap is not
  // explained by a fee.
  const double sellable = CapSellToFree("BYBIT_SPOT", sym, *quantity, held, kSpotCloseShortfall);
  // An unchanged quantity means there is nothing better to send, since the same order would only
  // be refused again. The exact comparison works because the uncut value is handed back as it was.
  if (sellable == *quantity) return first;
  base::Logf(
      "[BYBIT_SPOT] close of %s refused for balance; the wallet holds %.8f of the %.8f asked (fee "
      "taken in the base coin) -- selling what is there",
      sym, sellable, *quantity);
  // The resend keeps the caller's client order id, so the close can still be found under it, and
  // PlaceOrder rounds the smaller amount down to the step again. PlaceOrder never calls back into
  // this method, so there is at most one resend.
  req.Quantity = sellable;
  return PlaceOrder(ctx, req);
}

base::Result<ExchangeOrderStatus> BybitSpotConnector::GetOrderStatus(const base::Context& ctx,
                                                                     const std::string& order_id) {
  return orderStatus(ctx, order_id);
}

base::Result<std::optional<ExchangeOrderStatus>> BybitSpotConnector::FindOrderByClientID(
    const base::Context& ctx, const std::string& symbol, const std::string& client_order_id) {
  return findByLinkID(ctx, bybitSpotSymbol(symbol), client_order_id);
}

base::Result<std::optional<ExchangeOrderStatus>> BybitSpotConnector::FindOrderByClientIDSentAt(
    const base::Context& ctx, const std::string& symbol, const std::string& client_order_id,
    base::Time sent_at) {
  // A zero time means the caller doesn't know when the order was sent; it is passed on as no time
  // at all, not as a real moment far in the past.
  return findByLinkID(ctx, bybitSpotSymbol(symbol), client_order_id,
                      sent_at.IsZero() ? std::nullopt : std::optional<base::Time>(sent_at));
}

// ---- cancellation and open orders ----

base::Result<void> BybitSpotConnector::CancelOrderForSymbol(const base::Context& ctx,
                                                            const std::string& symbol,
                                                            const std::string& order_id) {
  return cancelForSymbol(ctx, bybitSpotSymbol(symbol), order_id);
}

base::Result<void> BybitSpotConnector::CancelOrder(const base::Context& ctx,
                                                   const std::string& order_id) {
  // The cancel needs the symbol, which an order id alone does not give. When the look-up fails, no
  // cancel is sent.
  auto sym = openOrderSymbol(ctx, order_id, kCancelLookups, kCancelLookupStep);
  if (!sym) return base::Unexpected(sym.error());
  return CancelOrderForSymbol(ctx, *sym, order_id);
}

base::Result<std::vector<BybitOrderRow>> BybitSpotConnector::openOrderRows(
    const base::Context& ctx, const std::string& symbol) const {
  const std::string sym = bybitSpotSymbol(symbol);
  // A blank symbol turns the read into one over the whole account.
  const std::string query =
      sym.empty() ? "category=spot&openOnly=1" : "category=spot&symbol=" + net::QueryEscape(sym);
  std::vector<BybitOrderRow> open;
  // Plain orders first, then the conditional ones (the stops).
  for (const char* family : {"Order", "StopOrder"}) {
    auto rows = orderRows(ctx, "/v5/order/realtime", query + "&orderFilter=" + family, nullptr);
    // Either read failing fails the whole call: a list with the plain orders but without the stops
    // would look complete and hide resting protection.
    if (!rows) return base::Unexpected(rows.error());
    for (BybitOrderRow& row : *rows) {
      // Rows in a finished state are dropped, so callers see only orders that still stand. Moving
      // the row out is fine, as the list is not read again.
      if (bybitOrderStatusOpen(row.OrderStatus)) open.push_back(std::move(row));
    }
  }
  return open;
}

base::Result<std::vector<Order>> BybitSpotConnector::GetOpenOrders(const base::Context& ctx) {
  // The blank symbol asks for the orders of every market.
  return openOrders(ctx, "");
}

}  // namespace zelvor::broker::bybit
