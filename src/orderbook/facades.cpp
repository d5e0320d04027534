/*
 * Lets callers trade and read through venue connectors using this namespace's own records.
 * Requests are copied into the shared broker records on the way in, and results are copied back on
 * the way out. Methods that reach a venue mostly pass a lambda to call, which runs it on the
 * wrapped connector, while spot venues answer some questions about positions and leverage locally.
 * The constructors at the end build the connector first, with the options collected from the
 * caller, and then wrap it.
 */
#include "orderbook/facades.h"

#include <utility>

#include "base/strings.h"
#include "broker/connector.h"

namespace zelvor::orderbook {

// ---- records ----

broker::OrderRequest toShared(const OrderRequest& r) {
  // Filled field by field, so a member of the shared request that is not set here keeps its
  // default. A new field on either record must be added by hand, or it is silently lost on the way
  // to the venue. OrderType becomes Type.
  broker::OrderRequest out;
  out.Symbol = r.Symbol;
  out.Side = r.Side;
  out.Type = r.OrderType;
  out.Quantity = r.Quantity;
  out.Price = r.Price;
  out.StopLoss = r.StopLoss;
  out.TakeProfit = r.TakeProfit;
  out.ReduceOnly = r.ReduceOnly;
  return out;
}

OrderResult fromShared(const broker::OrderResult& r) {
  // The initialisers must follow the order in which the members are declared, and a member left
  // out takes its default without an error. The same holds for the other conversions that return a
  // braced list.
  return {.OrderID = r.OrderID,
          .ExchangeOrderID = r.ExchangeOrderID,
          .Symbol = r.Symbol,
          .Side = r.Side,
          .OrderType = r.Type,
          .Quantity = r.Quantity,
          .FilledQty = r.FilledQty,
          .AvgPrice = r.AvgPrice,
          .Status = r.Status,
          .CreatedAt = r.CreatedAt};
}

ExchangeOrderStatus fromShared(const broker::ExchangeOrderStatus& s) {
  // Overloads are told apart by the shared record's type alone. RemainingQty is taken as the
  // connector reports it and is not worked out from Quantity and FilledQty, so the three need not
  // add up.
  return {.OrderID = s.OrderID,
          .ExchangeOrderID = s.ExchangeOrderID,
          .Symbol = s.Symbol,
          .Side = s.Side,
          .OrderType = s.Type,
          .Quantity = s.Quantity,
          .FilledQty = s.FilledQty,
          .RemainingQty = s.RemainingQty,
          .AvgPrice = s.AvgPrice,
          .Status = s.Status,
          .CreatedAt = s.CreatedAt,
          .UpdatedAt = s.UpdatedAt};
}

AccountBalance fromShared(const broker::AccountBalance& b) {
  // Amounts pass through without conversion, so they stay in the currency named by Currency, and
  // SyncedAt keeps the connector's time, not the time of this copy.
  return {.Currency = b.Currency,
          .Shape = b.Shape,
          .TotalBalance = b.TotalBalance,
          .AvailableBalance = b.AvailableBalance,
          .UnrealizedPnL = b.UnrealizedPnL,
          .MarginUsed = b.MarginUsed,
          .MarginAvailable = b.MarginAvailable,
          .LeverageMax = b.LeverageMax,
          .LeverageCurrent = b.LeverageCurrent,
          .SyncedAt = b.SyncedAt};
}

AccountInfo fromShared(const broker::AccountInfo& a) {
  // Exchange is filled from BrokerType, the one member here whose name differs between the two
  // records.
  return {.AccountID = a.AccountID,
          .Exchange = a.BrokerType,
          .Currency = a.Currency,
          .TotalBalance = a.TotalBalance,
          .AvailableBalance = a.AvailableBalance,
          .UnrealizedPnL = a.UnrealizedPnL,
          .MarginUsed = a.MarginUsed,
          .Leverage = a.Leverage,
          .MaxLeverage = a.MaxLeverage,
          .PositionMode = a.PositionMode,
          .MarginMode = a.MarginMode};
}

Order fromShared(const broker::Order& o) {
  // This shared record already calls the field OrderType, unlike the order result and status
  // above, where it is Type.
  return {.OrderID = o.OrderID,
          .ExchangeOrderID = o.ExchangeOrderID,
          .Symbol = o.Symbol,
          .Side = o.Side,
          .OrderType = o.OrderType,
          .Quantity = o.Quantity,
          .FilledQty = o.FilledQty,
          .Price = o.Price,
          .StopPrice = o.StopPrice,
          .Status = o.Status,
          .ReduceOnly = o.ReduceOnly,
          .CreatedAt = o.CreatedAt};
}

ExchangePosition fromShared(const broker::Position& p) {
  // Both identifiers are kept: ID and ExchangePositionID are separate members and neither stands
  // in for the other.
  return {.ID = p.ID,
          .ConnectionID = p.ConnectionID,
          .Symbol = p.Symbol,
          .Side = p.Side,
          .Quantity = p.Quantity,
          .EntryPrice = p.EntryPrice,
          .MarkPrice = p.MarkPrice,
          .UnrealizedPnL = p.UnrealizedPnL,
          .RealizedPnL = p.RealizedPnL,
          .Leverage = p.Leverage,
          .LiquidationPrice = p.LiquidationPrice,
          .StopLoss = p.StopLoss,
          .TakeProfit = p.TakeProfit,
          .MarginMode = p.MarginMode,
          .OpenedAt = p.OpenedAt,
          .SyncedAt = p.SyncedAt,
          .ExchangePositionID = p.ExchangePositionID};
}

broker::ConnectorCapabilities standardCapabilities() {
  // Returned by value, so a venue can start from this set and change single flags in its own copy,
  // as the two spot facades do. Flags not named keep their defaults.
  return {.SupportsLeverage = true,
          .SupportsGetOpenOrders = true,
          .SupportsTPSL = true,
          .Is24x7Market = true,
          .AssetClass = "crypto"};
}

namespace {

// The failure of a read, or none.
template <class T>
base::Result<void> failureOf(const base::Result<T>& r) {
  // Keeps the error and throws the value away. This lets a read serve as a check where only
  // success matters, and the caller's result type need not match the read's.
  if (!r) return base::Unexpected(r.error());
  return {};
}

}  // namespace

// ---- Binance futures ----

base::Result<std::string> BinanceConnector::ModifyTPSLReporting(const base::Context& ctx,
                                                                const std::string& symbol,
                                                                std::optional<double> takeProfit,
                                                                std::optional<double> stopLoss) {
  // The optionals go through unopened, so an absent price stays distinct from a price of 0 all the
  // way to the connector.
  return call([&](auto& c) { return c.ModifyTPSLReporting(ctx, symbol, takeProfit, stopLoss); });
}

// ---- Binance spot ----

broker::ConnectorCapabilities BinanceSpotConnector::Capabilities() const {
  broker::ConnectorCapabilities caps = standardCapabilities();
  // Leverage is offered only with margin on. The flag is asked for at each call, and a facade
  // without a connector reports none.
  caps.SupportsLeverage = MarginConfig().first;
  return caps;
}

std::pair<bool, double> BinanceSpotConnector::MarginConfig() const {
  // The null test makes this usable without a connector, on which Capabilities and PlaceOrder
  // rely. No connector counts as margin off with a ceiling of 0.
  return inner_ ? inner_->MarginConfig() : std::pair<bool, double>{false, 0};
}

base::Result<void> BinanceSpotConnector::ValidateCredentials(const base::Context& ctx) {
  // Reading the balance needs valid keys, so its success is the proof and the figures are dropped.
  return call([&](auto& c) { return failureOf(c.GetBalance(ctx)); });
}

base::Result<OrderResult> BinanceSpotConnector::PlaceOrder(const base::Context& ctx,
                                                           const OrderRequest& req) {
  // The request is const and belongs to the caller, so the flag is set on a copy. A buy, or any
  // order with margin off, goes out with ReduceOnly as the caller set it. The side is compared
  // without case, so \"SELL\" counts as well.
  OrderRequest sent = req;
  // On margin a sell may only pay back what was borrowed for a long, never open a short.
  if (MarginConfig().first && base::EqualFold(req.Side, "sell")) sent.ReduceOnly = true;
  // The base class must be named here. A plain PlaceOrder would call this method again without
  // end.
  return facadeBase::PlaceOrder(ctx, sent);
}

base::Result<std::vector<ExchangePosition>> BinanceSpotConnector::GetPositions(
    const base::Context&) {
  // An empty list is a success, not a failure, and no request is sent. Callers that loop over
  // positions simply find nothing for this venue.
  return std::vector<ExchangePosition>();
}

base::Result<std::optional<ExchangePosition>> BinanceSpotConnector::GetPosition(
    const base::Context&, const std::string&) {
  // The optional is built explicitly so that the result is a success holding no position. Callers
  // must test the result first and the optional second.
  return std::optional<ExchangePosition>();
}

base::Result<void> BinanceSpotConnector::SetStopLoss(const base::Context&, const std::string&,
                                                     double) {
  // The signature brings a price but no quantity, so the call is refused before anything reaches
  // the venue. The caller gets a specific error to act on instead of a false success.
  return base::Unexpected(broker::ErrBlindVenueSizeRequired);
}

base::Result<void> BinanceSpotConnector::SetTakeProfit(const base::Context&, const std::string&,
                                                       double) {
  // Uses a different error from the stop-loss above, so a caller can tell a skipped target from a
  // stop that was not placed.
  return base::Unexpected(broker::ErrBlindVenueTakeProfitSkipped);
}

base::Result<void> BinanceSpotConnector::ModifyTPSL(const base::Context& ctx,
                                                    const std::string& symbol,
                                                    std::optional<double> takeProfit,
                                                    std::optional<double> stopLoss) {
  // Unlike the two single setters above, this one does go to the connector, so a change of both
  // levels is not refused here.
  return call([&](auto& c) { return c.ModifyTPSL(ctx, symbol, takeProfit, stopLoss); });
}

base::Result<double> BinanceSpotConnector::GetLeverage(const base::Context&, const std::string&) {
  return 1.0;
}

base::Result<void> BinanceSpotConnector::SetLeverage(const base::Context&, const std::string&,
                                                     double) {
  // Margin and its ceiling are passed in when the connector is built, so the value is ignored and
  // the call succeeds without a request. Callers that set leverage before each order need no
  // special case for this venue.
  return {};
}

// ---- Bybit ----

base::Result<std::string> BybitConnector::ModifyTPSLReporting(const base::Context& ctx,
                                                              const std::string& symbol,
                                                              std::optional<double> takeProfit,
                                                              std::optional<double> stopLoss) {
  // Runs the plain change and adapts its result, since there is no text to report. The error has
  // to be wrapped again because the two result types differ.
  auto moved = ModifyTPSL(ctx, symbol, takeProfit, stopLoss);
  if (!moved) return base::Unexpected(moved.error());
  // Empty text is a success with nothing to say. A failure has already left by the line above.
  return std::string();
}

// ---- Kraken Futures ----

base::Result<void> KrakenConnector::ValidateCredentials(const base::Context& ctx) {
  // The same balance read as on Binance spot: the keys are good if it succeeds, and the amounts
  // are not used.
  return call([&](auto& c) { return failureOf(c.GetBalance(ctx)); });
}

// ---- Kraken spot ----

broker::ConnectorCapabilities KrakenSpotConnector::Capabilities() const {
  broker::ConnectorCapabilities caps = standardCapabilities();
  // The flag is the reverse of margin, so take-profits at the venue are declined on plain spot.
  // Without a connector MarginConfig gives false, and they are declined then too.
  caps.VenueTakeProfitDeclined = !MarginConfig().first;
  return caps;
}

std::pair<bool, double> KrakenSpotConnector::MarginConfig() const {
  // Guards Capabilities and GetLeverage against a missing connector by answering margin off and a
  // ceiling of 0.
  return inner_ ? inner_->MarginConfig() : std::pair<bool, double>{false, 0};
}

base::Result<void> KrakenSpotConnector::ValidateCredentials(const base::Context& ctx) {
  return call([&](auto& c) { return failureOf(c.GetBalance(ctx)); });
}

base::Result<void> KrakenSpotConnector::SetStopLoss(const base::Context& ctx,
                                                    const std::string& symbol, double price) {
  // The order type string is what makes this a stop. The connector's answer is reduced to success
  // or failure, because this signature has no room for an identifier.
  return dropID(
      call([&](auto& c) { return c.placeConditional(ctx, symbol, "stop-loss", price, 0); }));
}

base::Result<void> KrakenSpotConnector::SetTakeProfit(const base::Context& ctx,
                                                      const std::string& symbol, double price) {
  // Differs from the stop-loss only in the order type, so the two must be kept apart by that
  // string and stay alike in everything else.
  return dropID(
      call([&](auto& c) { return c.placeConditional(ctx, symbol, "take-profit", price, 0); }));
}

base::Result<void> KrakenSpotConnector::ModifyTPSL(const base::Context& ctx,
                                                   const std::string& symbol,
                                                   std::optional<double> takeProfit,
                                                   std::optional<double> stopLoss) {
  // Goes straight to the connector's own change and not through the two setters above, so both
  // levels are handled in one call there.
  return call([&](auto& c) { return c.ModifyTPSL(ctx, symbol, takeProfit, stopLoss); });
}

base::Result<double> KrakenSpotConnector::GetLeverage(const base::Context&, const std::string&) {
  const auto [margin, maxLeverage] = MarginConfig();
  // The condition groups as margin and ceiling together. With margin on and a ceiling of 3 the
  // answer is 3, with a ceiling of 0 or 1 it is 1, and with margin off it is 1 whatever the
  // ceiling, so the result is never below 1.
  return margin && maxLeverage > 1 ? maxLeverage : 1.0;
}

base::Result<void> KrakenSpotConnector::SetLeverage(const base::Context&, const std::string&,
                                                    double) {
  // Leverage comes from the ceiling given at construction, as GetLeverage shows, so the requested
  // value changes nothing and the next GetLeverage answers as before.
  return {};
}

// ---- KuCoin futures ----

base::Result<void> KuCoinConnector::ModifyTPSL(const base::Context& ctx, const std::string& symbol,
                                               std::optional<double> takeProfit,
                                               std::optional<double> stopLoss) {
  // Built on the reporting form, so both make the same change and differ only in whether the text
  // is kept.
  return dropID(ModifyTPSLReporting(ctx, symbol, takeProfit, stopLoss));
}

base::Result<std::string> KuCoinConnector::ModifyTPSLReporting(const base::Context& ctx,
                                                               const std::string& symbol,
                                                               std::optional<double> takeProfit,
                                                               std::optional<double> stopLoss) {
  // The error of the connector is passed on as it is, and ModifyTPSL above depends on that to
  // report failures.
  return call([&](auto& c) { return c.ModifyTPSLReporting(ctx, symbol, takeProfit, stopLoss); });
}

// ---- MEXC futures ----

base::Result<void> MEXCConnector::Ping(const base::Context& ctx) {
  // Uses the connector's raw request because only reachability is asked. The body is dropped, and
  // the path is a public one, so success says nothing about the keys.
  return call([&](auto& c) {
    return failureOf(c.doRequest(ctx, "GET", "/api/v1/contract/ping", {}, std::nullopt));
  });
}

base::Result<void> MEXCConnector::ValidateCredentials(const base::Context& ctx) {
  // A private path is asked on purpose, since it answers only a properly signed request. That is
  // what sets this check apart from Ping.
  return call([&](auto& c) {
    return failureOf(c.doRequest(ctx, "GET", "/api/v1/private/account/assets", {}, std::nullopt));
  });
}

base::Result<void> MEXCConnector::SetStopLoss(const base::Context& ctx, const std::string& symbol,
                                              double price) {
  // The order is take-profit first, then stop-loss. Both have the same type, so swapped arguments
  // would compile and place the price on the wrong side of the position. The absent value marks
  // the level that was not given.
  return dropID(ModifyTPSLReporting(ctx, symbol, std::nullopt, price));
}

base::Result<void> MEXCConnector::SetTakeProfit(const base::Context& ctx, const std::string& symbol,
                                                double price) {
  // The mirror of SetStopLoss: here the price comes first and the stop is the absent one.
  return dropID(ModifyTPSLReporting(ctx, symbol, price, std::nullopt));
}

base::Result<void> MEXCConnector::ModifyTPSL(const base::Context& ctx, const std::string& symbol,
                                             std::optional<double> takeProfit,
                                             std::optional<double> stopLoss) {
  // Passes both levels as given, either of which may be absent, through the same path as the
  // single setters.
  return dropID(ModifyTPSLReporting(ctx, symbol, takeProfit, stopLoss));
}

base::Result<std::string> MEXCConnector::ModifyTPSLReporting(const base::Context& ctx,
                                                             const std::string& symbol,
                                                             std::optional<double> takeProfit,
                                                             std::optional<double> stopLoss) {
  // The one way to the connector for all four protective calls of this facade. A change here
  // reaches SetStopLoss, SetTakeProfit and ModifyTPSL alike.
  return call([&](auto& c) { return c.ModifyTPSLReporting(ctx, symbol, takeProfit, stopLoss); });
}

// ---- Phemex ----

base::Result<void> PhemexConnector::SetStopLoss(const base::Context& ctx, const std::string& symbol,
                                                double price) {
  // The order type and the prefix are the only things that tell the connector a stop from a
  // target, as the price alone does not. They must be changed as a pair.
  return dropID(
      call([&](auto& c) { return c.placeConditional(ctx, symbol, "Stop", "sl-", price); }));
}

base::Result<void> PhemexConnector::SetTakeProfit(const base::Context& ctx,
                                                  const std::string& symbol, double price) {
  // Same call as the stop-loss with the other type and prefix, and again only success or failure
  // is kept.
  return dropID(call(
      [&](auto& c) { return c.placeConditional(ctx, symbol, "MarketIfTouched", "tp-", price); }));
}

// ---- constructors ----

namespace {

// The connector's options that the facade's options collected.
template <class Record, class Option>
Record collect(const std::vector<Option>& options, Record record = {}) {
  // Applies the options in the given order to one record, so of two that set the same field the
  // later one wins. Empty functions are skipped, as calling one would fail. With no options the
  // starting record comes back unchanged.
  for (const Option& option : options) {
    if (option) option(record);
  }
  return record;
}

}  // namespace

std::shared_ptr<BinanceConnector> NewBinanceConnector(std::string apiKey, std::string apiSecret,
                                                      std::string baseURL, bool isTestnet,
                                                      const std::vector<BinanceOption>& options) {
  // The flag is given twice, to the connector and to the facade, and both copies must agree
  // because each answers IsTestnet on its own.
  return std::make_shared<BinanceConnector>(
      broker::binance::NewBinanceConnector(std::move(apiKey), std::move(apiSecret),
                                           std::move(baseURL), isTestnet,
                                           collect<BinanceOptions>(options).Connector),
      isTestnet);
}

std::shared_ptr<BinanceSpotConnector> NewBinanceSpotConnector(
    std::string apiKey, std::string apiSecret, std::string baseURL, bool marginEnabled,
    double maxLeverage, const std::vector<BinanceSpotOption>& options) {
  // The margin setting is put in before the caller's options are applied, so those work on a
  // record that already holds it. Collecting into a fresh record instead would lose the margin
  // setting.
  BinanceSpotOptions first;
  first.Connector.push_back(broker::binance::WithBinanceSpotMargin(marginEnabled, maxLeverage));
  // The record type is deduced from the starting record here. The other constructors pass none and
  // have to name the type, because a default argument gives nothing to deduce from.
  return std::make_shared<BinanceSpotConnector>(broker::binance::NewBinanceSpotConnector(
      std::move(apiKey), std::move(apiSecret), std::move(baseURL),
      collect(options, std::move(first)).Connector));
}

std::shared_ptr<BybitConnector> NewBybitConnector(std::string apiKey, std::string apiSecret,
                                                  std::string baseURL,
                                                  const std::vector<BybitOption>& options) {
  // No test-network flag exists for this facade, so the base address alone decides which host is
  // used.
  return std::make_shared<BybitConnector>(
      broker::bybit::NewBybitConnector(std::move(apiKey), std::move(apiSecret), std::move(baseURL),
                                       collect<BybitOptions>(options).Connector));
}

std::shared_ptr<KrakenConnector> NewKrakenConnector(std::string apiKey, std::string apiSecret,
                                                    std::string passphrase, std::string baseURL,
                                                    bool isTestnet,
                                                    const std::vector<KrakenOption>& options) {
  // Takes a passphrase besides the key pair. As with Binance futures, the flag goes to the
  // connector and the facade and must be the same in both.
  return std::make_shared<KrakenConnector>(
      broker::kraken::NewKrakenConnector(std::move(apiKey), std::move(apiSecret),
                                         std::move(passphrase), std::move(baseURL), isTestnet,
                                         collect<KrakenOptions>(options).Connector),
      isTestnet);
}

std::shared_ptr<KrakenSpotConnector> NewKrakenSpotConnector(
    std::string apiKey, std::string apiSecret, std::string baseURL, bool marginEnabled,
    double maxLeverage, const std::vector<KrakenSpotOption>& options) {
  // Margin and its ceiling are plain arguments of this connector, so no starting record is needed,
  // unlike Binance spot.
  return std::make_shared<KrakenSpotConnector>(broker::kraken::NewKrakenSpotConnector(
      std::move(apiKey), std::move(apiSecret), std::move(baseURL), marginEnabled, maxLeverage,
      collect<KrakenSpotOptions>(options).Connector));
}

std::shared_ptr<PhemexConnector> NewPhemexConnector(std::string apiKey, std::string apiSecret,
                                                    std::string baseURL, bool isTestnet,
                                                    const std::vector<PhemexOption>& options) {
  // Held in a named pointer first, because the options below need the finished connector to work
  // on before it is wrapped.
  std::shared_ptr<broker::phemex::PhemexConnector> inner = broker::phemex::NewPhemexConnector(
      std::move(apiKey), std::move(apiSecret), std::move(baseURL), isTestnet);
  // The connector's options edit it after its defaults, as its constructor would apply them.
  for (const broker::phemex::PhemexOption& option : collect<PhemexOptions>(options).Connector) {
    // An empty option is skipped. The loop reads a member of the temporary record directly, which
    // keeps that record alive until the loop ends.
    if (option) option(*inner);
  }
  // The pointer is moved into the facade last. Any option applied after this would dereference a
  // null pointer.
  return std::make_shared<PhemexConnector>(std::move(inner), isTestnet);
}

}  // namespace zelvor::orderbook
