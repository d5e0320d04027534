#include "exec/kernel.h"

#include <chrono>
#include <cmath>
#include <utility>
#include <vector>

#include "base/format.h"
#include "base/log.h"
#include "base/rat.h"
#include "base/strings.h"
#include "broker/opposing.h"
#include "broker/registry.h"
#include "broker/risk.h"
#include "broker/verdicts.h"
#include "net/outcome.h"

namespace zelvor::exec {

namespace {

struct CredentialField {
  std::string_view name;
  const std::string* plain;
  const std::string* sealed;
};

// The credential fields the connection's venue needs, by its credential shape.
std::vector<CredentialField> requiredFields(const broker::ConnectionConfig& cfg) {
  const broker::CredentialShape shape = broker::CredentialShapeFor(cfg.BrokerType);
  if (shape == broker::kCredentialsLogin) {
    return {{"username", &cfg.Username, &cfg.EncryptedUsername},
            {"password", &cfg.Password, &cfg.EncryptedPassword}};
  }
  if (shape == broker::kCredentialsWebhook) {
    return {{"webhook URL", &cfg.WebhookURL, &cfg.EncryptedWebhookURL}};
  }
  if (shape == broker::kCredentialsOAuthClient) {
    return {{"client ID", &cfg.APIKey, &cfg.EncryptedAPIKey},
            {"client secret", &cfg.APISecret, &cfg.EncryptedAPISecret}};
  }
  std::vector<CredentialField> fields = {{"API key", &cfg.APIKey, &cfg.EncryptedAPIKey},
                                         {"API secret", &cfg.APISecret, &cfg.EncryptedAPISecret}};
  if (shape == broker::kCredentialsKeySecretPassphrase) {
    fields.push_back({"passphrase", &cfg.Passphrase, &cfg.EncryptedPassphrase});
  }
  return fields;
}

// "a", "a and b", "a, b and c".
std::string listOf(const std::vector<std::string>& items) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += i + 1 == items.size() ? " and " : ", ";
    out += items[i];
  }
  return out;
}

// The refusal of a live connection whose connector is a simulator: what was not done, which
// connection, what is missing and what to do.
base::Error simulatedLiveRefusal(const broker::ConnectionConfig& cfg, std::string_view action,
                                 std::string_view what) {
  std::vector<std::string> missing;
  for (const CredentialField& f : requiredFields(cfg)) {
    if (f.plain->empty() && f.sealed->empty()) missing.emplace_back(f.name);
  }
  // Every field is there but not all in the same form (some sealed, some plain).
  std::string gap = missing.empty() ? "a complete set of credentials" : "its " + listOf(missing);
  std::string fix = missing.empty() ? "the credentials again" : "the " + listOf(missing);
  std::string venue = broker::VenueDisplayName(cfg.BrokerType);
  std::string connection = cfg.ConnectionID.empty() ? "" : base::Sprintf(" %q", cfg.ConnectionID);
  return base::Wrapped(
      base::Sprintf("%s: your %s connection%s is missing %s on this computer, so this app could "
                    "only simulate %s instead of trading on %s. Add %s to the connection and try "
                    "again.",
                    action, venue, connection, gap, what, venue, fix),
      {ErrSimulatedLive});
}

bool usableLeverage(double v) { return v > 0 && std::isfinite(v); }

// The leg an entry order adds to: its symbol and the side it opens.
ActingLeg entryLeg(const Order& order) {
  const std::string side = base::ToLower(base::TrimSpace(order.Side));
  if (side == "buy" || side == "long") return {order.Symbol, "long"};
  if (side == "sell" || side == "short") return {order.Symbol, "short"};
  return {};
}

Fill toFill(const std::string& venue, const execution::OpenResult& r) {
  return Fill{.Venue = venue,
              .Price = r.Price,
              .Quantity = r.Quantity,
              .OrderID = r.OrderID,
              .ExchangePositionID = r.ExchangePositionID,
              .FilledAt = r.FilledAt,
              .StopNotAtVenue = r.StopNotAtVenue,
              .ProtectOrderID = r.ProtectOrderID,
              .UnconfirmedStopClientID = r.UnconfirmedStopClientID,
              .TPClientOrderID = r.TPClientOrderID,
              .StopSales = r.StopSales,
              .Resting = r.Resting,
              .Partial = r.Partial,
              .ForwardStatus = 0,
              .Leverage = r.Leverage,
              .VenueSymbol = r.VenueSymbol,
              .OpposingClosed = r.OpposingClosed};
}

broker::OrderResult resultOf(const broker::ExchangeOrderStatus& st) {
  return broker::OrderResult{.OrderID = st.OrderID,
                             .ExchangeOrderID = st.ExchangeOrderID,
                             .Symbol = st.Symbol,
                             .Side = st.Side,
                             .Type = st.Type,
                             .Quantity = st.Quantity,
                             .FilledQty = st.FilledQty,
                             .AvgPrice = st.AvgPrice,
                             .Status = st.Status,
                             .CreatedAt = st.CreatedAt,
                             .BaseFee = st.BaseFee,
                             .Leverage = st.Leverage,
                             .VenueSymbol = st.VenueSymbol};
}

// How far a venue's clock may lie from this machine's: venues refuse signed requests from a
// clock further off (Binance's default window is 5 s).
constexpr base::Duration kVenueClockSlack = base::Second * 5;

// How long a found order is read again for its fill before it is booked or given up.
constexpr int kFoundReadbackAttempts = 3;
constexpr base::Duration kFoundReadbackPause = base::Second;
constexpr base::Duration kFoundReadbackBudget = broker::kMaxReadbackWait;

CloseFill toCloseFill(const execution::CloseResult& r) {
  return CloseFill{.Price = r.Price,
                   .Quantity = r.Quantity,
                   .OrderID = r.OrderID,
                   .PriceSource = r.PriceSource,
                   .ExchangePositionID = r.ExchangePositionID,
                   .FilledAt = r.FilledAt,
                   .Partial = r.Partial,
                   .PriceUnknown = r.PriceUnknown,
                   .StopKept = r.StopKept,
                   .StopSold = r.StopSold};
}

}  // namespace

bool isLimitOrder(std::string_view orderType) {
  return base::EqualFold(base::TrimSpace(orderType), broker::kOrderTypeLimit);
}

base::Result<std::optional<double>> kernelRiskGateAdapter::PositionMarkPrice(
    const base::Context& ctx, const std::string& symbol) {
  auto pos = broker::HeldPositionOf(*conn_, ctx, symbol);
  if (!pos) return base::Unexpected(pos.error());
  if (!*pos) return std::optional<double>();
  return std::optional<double>((*pos)->MarkPrice);
}

base::Result<void> kernelRiskGateAdapter::SetLeverage(const base::Context& ctx,
                                                      const std::string& symbol, double leverage) {
  return conn_->SetLeverage(ctx, symbol, leverage);
}

base::Result<broker::RiskGateLimits> manualRiskLimits(const Order& order,
                                                      const broker::ConnectionConfig& cfg,
                                                      const broker::ConnectorCapabilities& caps) {
  const bool clampVenue = broker::LeverageClampVenue(cfg.BrokerType);
  broker::RiskGateLimits limits{.MaxNotionalUSD = order.MaxNotionalUSD,
                                .MaxLeverage = cfg.MaxLeverage,
                                .NotionalMultiplier = 0,
                                .LeverageClampEnabled = clampVenue,
                                .LeverageExplicit = clampVenue};
  if (!order.OptionType.empty()) {
    // A bought option's exposure is its premium, priced in the coin: the forward turns it
    // into USD for the cap, and no leverage applies.
    limits.NotionalMultiplier = order.PremiumForward;
    limits.LeverageClampEnabled = false;
    limits.LeverageExplicit = false;
    if (order.Leverage) {
      return base::Unexpected(
          base::Errorf("%w: a bought option is not leveraged; leave the leverage field empty",
                       broker::ErrRiskGateBlocked));
    }
    return limits;
  }
  if (!order.Leverage) return limits;

  const double asked = *order.Leverage;
  if (!broker::ManualLeverageSupported(caps, cfg.BrokerType)) {
    return base::Unexpected(base::Errorf(
        "%w: %s cannot set leverage per order from this app; leave the leverage field empty",
        broker::ErrRiskGateBlocked, cfg.BrokerType));
  }
  // NaN and infinity are not numbers a venue can be set to.
  if (!usableLeverage(asked)) {
    return base::Unexpected(
        base::Errorf("%w: leverage must be a positive number", broker::ErrRiskGateBlocked));
  }
  if (cfg.MaxLeverage > 0 && asked > cfg.MaxLeverage) {
    return base::Unexpected(base::Errorf(
        "%w: %.4gx leverage is above this connection's %.4gx limit; lower it, or raise the "
        "connection limit in the web app",
        broker::ErrRiskGateBlocked, asked, cfg.MaxLeverage));
  }
  limits.MaxLeverage = asked;
  limits.LeverageClampEnabled = true;
  limits.LeverageExplicit = true;
  return limits;
}

MarketNaming KernelExecutor::namingOf(const broker::ConnectionConfig& cfg) const {
  // Built on the first name asked for: most calls find no leg of the connection to name.
  auto built = std::make_shared<std::optional<broker::ConnectorPtr>>();
  return [factory = Factory, cfg, built](std::string_view symbol) -> base::Result<std::string> {
    if (!*built) {
      base::Result<broker::ConnectorPtr> conn =
          factory ? factory->Create(cfg)
                  : base::Result<broker::ConnectorPtr>(base::Unexpected(base::NewError("none")));
      *built = conn ? *conn : nullptr;
    }
    if (!**built) return base::ToUpper(base::TrimSpace(symbol));
    return broker::MarketName(**built, symbol);
  };
}

base::Result<KernelExecutor::Call> KernelExecutor::connectorFor(const base::Context& ctx,
                                                                const ActingLeg& leg) const {
  if (entry_) {
    std::lock_guard lock(entry_->mu);
    if (entry_->call) return *entry_->call;
  }
  if (!Creds) {
    return base::Unexpected(base::Errorf("credentials for %s: %w", VenueID,
                                         base::NewError("no credential source is set")));
  }
  auto cfg = Creds->ConnectionConfigFor(ctx, VenueID);
  if (!cfg) return base::Unexpected(base::Errorf("credentials for %s: %w", VenueID, cfg.error()));
  // An open leg is read, closed and protected as it was opened, whatever the settings say now.
  if (OpenLegs) OpenLegs(*cfg, leg.empty() ? leg_ : leg, namingOf(*cfg));
  if (!Factory) {
    return base::Unexpected(base::Errorf("create %s connector: %w", VenueID,
                                         base::NewError("no connector factory is set")));
  }
  auto conn = Factory->Create(*cfg);
  if (!conn)
    return base::Unexpected(base::Errorf("create %s connector: %w", VenueID, conn.error()));
  if (entry_) {
    std::lock_guard lock(entry_->mu);
    if (!entry_->call) entry_->call = Call{std::move(*cfg), std::move(*conn)};
    return *entry_->call;
  }
  return Call{std::move(*cfg), std::move(*conn)};
}

std::shared_ptr<KernelExecutor> KernelExecutor::sibling() const {
  auto k = std::make_shared<KernelExecutor>();
  k->Factory = Factory;
  k->Creds = Creds;
  k->VenueID = VenueID;
  k->OpenLegs = OpenLegs;
  k->Recorder = Recorder;
  k->Ticker = Ticker;
  k->Chains = Chains;
  k->Sleep = Sleep;
  k->leg_ = leg_;
  return k;
}

std::shared_ptr<Executor> KernelExecutor::ForEntry() {
  std::shared_ptr<KernelExecutor> k = sibling();
  k->entry_ = std::make_shared<entryCall>();
  return k;
}

std::shared_ptr<Executor> KernelExecutor::ForLeg(const std::string& symbol,
                                                 const std::string& side) {
  std::shared_ptr<KernelExecutor> k = sibling();
  k->leg_ = ActingLeg{symbol, base::ToLower(base::TrimSpace(side))};
  return k;
}

base::Result<MarketNaming> KernelExecutor::MarketNames(const base::Context& ctx) {
  auto call = connectorFor(ctx);
  if (!call) return base::Unexpected(call.error());
  return MarketNaming([ctx, conn = std::move(call->Connector)](
                          std::string_view symbol) -> base::Result<std::string> {
    // A symbol the connector can place only once the venue said which market it is (IG's market
    // search) is asked first: named before, it would be another name than the market's. A search
    // that fails names nothing: the symbol as it stands may be the market a leg is booked under
    // by its venue name, and taken for another it would let a second leg of it be opened.
    const std::string asked(base::TrimSpace(symbol));
    auto mapper = broker::As<broker::SymbolMapReporter>(conn);
    if (mapper && !asked.empty() && !mapper->MapsSymbol(asked)) {
      if (base::Result<std::string> resolved = broker::ResolveSymbol(ctx, conn, asked); !resolved) {
        return base::Unexpected(resolved.error());
      }
    }
    return broker::MarketName(conn, asked);
  });
}

base::Result<KernelExecutor::Call> KernelExecutor::tradingConnectorFor(const base::Context& ctx,
                                                                       Purpose purpose,
                                                                       const ActingLeg& leg) const {
  auto call = connectorFor(ctx, leg);
  if (!call) return call;
  // The factory falls back to a simulator when a live connection's credentials are
  // incomplete; its fills must never be taken, or reported, as real ones.
  if (call->Config.BrokerType != "paper" && broker::Unwrapped(call->Connector)->IsMock()) {
    switch (purpose) {
      case Purpose::kEntry:
        return base::Unexpected(
            simulatedLiveRefusal(call->Config, "The order was not placed", "the order"));
      case Purpose::kClose:
        return base::Unexpected(
            simulatedLiveRefusal(call->Config, "The position was not closed", "the close"));
      case Purpose::kProtect:
        return base::Unexpected(
            simulatedLiveRefusal(call->Config, "The stop was not set", "the stop"));
    }
  }
  return call;
}

execution::Lifecycle KernelExecutor::lifecycle(const Call& call) const {
  return execution::Lifecycle{
      .Connector = call.Connector, .Recorder = Recorder, .Venue = VenueID, .Sleep = Sleep};
}

base::Result<std::string> KernelExecutor::quantityStep(const base::Context& ctx, const Call& call,
                                                       const std::string& symbol) const {
  auto stepper = broker::As<broker::QuantityStepReader>(call.Connector);
  if (!stepper) return std::string();
  auto step = stepper->QuantityStep(ctx, symbol);
  if (!step) {
    return base::Unexpected(
        base::Errorf("%s: the quantity step of %s: %w", VenueID, symbol, step.error()));
  }
  return step;
}

base::Result<double> KernelExecutor::onQuantityStep(const base::Context& ctx, const Call& call,
                                                    const Order& order) const {
  // An option, or a quantity that is no amount at all, is left to the checks that refuse it.
  if (!order.OptionType.empty() || !(order.Quantity > 0) || !std::isfinite(order.Quantity)) {
    return order.Quantity;
  }
  auto text = quantityStep(ctx, call, order.Symbol);
  if (!text) return base::Unexpected(broker::BeforeOrderSent(text.error()));
  if (text->empty()) return order.Quantity;
  auto step = base::Rat::Parse(*text);
  auto qty = base::Rat::FromDouble(order.Quantity);
  if (!step || step->Sign() <= 0 || !qty) {
    return base::Unexpected(
        base::Errorf("%s: %s is not a quantity step of %s", VenueID, *text, order.Symbol));
  }
  auto floored = qty->FloorToStep(*step);
  if (!floored) return base::Unexpected(floored.error());
  if (floored->IsZero()) {
    return base::Unexpected(broker::NewLocalSizeRefusal(base::Errorf(
        "%s trades %s in steps of %s; the sized quantity %s is less than one step, so no order "
        "was placed",
        broker::VenueDisplayName(VenueID), order.Symbol, *text, qty->DecimalString())));
  }
  const double onStep = floored->ToDouble();
  if (*floored != *qty) {
    base::Logf("[%s] %s: the sized quantity %s floored to %s, a whole number of steps of %s",
               VenueID, order.Symbol, qty->DecimalString(), floored->DecimalString(), *text);
  }
  return onStep;
}

base::Result<Fill> KernelExecutor::Execute(const base::Context& ctx, const Order& given) {
  auto call = tradingConnectorFor(ctx, Purpose::kEntry, entryLeg(given));
  if (!call) return base::Unexpected(call.error());
  // A venue that sizes in steps refuses a size between two; a computed size is floored to one.
  Order order = given;
  // The callers refuse such an entry first; this is the last check before the order.
  if (auto side = execution::orderSide(order.Side);
      order.OptionType.empty() && side && *side == broker::kSell &&
      !broker::CanHoldShort(call->Connector, order.Symbol)) {
    return base::Unexpected(
        base::Errorf("%s %s: %w", VenueID, order.Symbol, broker::ErrCannotHoldShort));
  }
  auto onStep = onQuantityStep(ctx, *call, order);
  if (!onStep) return base::Unexpected(onStep.error());
  order.Quantity = *onStep;
  const broker::ConnectorCapabilities caps = call->Connector->Capabilities();

  auto limits = manualRiskLimits(order, call->Config, caps);
  if (!limits) return base::Unexpected(limits.error());

  const bool limit = isLimitOrder(order.OrderType);
  broker::RiskGateOrder riskOrder{.Quantity = order.Quantity};
  if (limit) {
    riskOrder.LimitPrice = order.Price;
  } else {
    riskOrder.RefPrice = order.Price;
  }
  kernelRiskGateAdapter adapter(call->Connector);
  if (auto gate = broker::RiskGateBlock(ctx, adapter, *limits, riskOrder, order.Symbol, false);
      !gate) {
    // The gate's reads and leverage change come before the order: a lost answer there leaves
    // no order behind, so the refusal never reads as an order of unknown outcome.
    return base::Unexpected(net::WithoutOutcomeUnknown(
        base::Errorf("%w: %s order: %w", broker::ErrRiskGateBlocked, VenueID, gate.error())));
  }

  auto opened = lifecycle(*call).Open(ctx, openRequest(order));
  if (!opened) return base::Unexpected(opened.error());
  Fill fill = toFill(VenueID, *opened);
  fill.ClientOrderID = order.ClientOrderID;
  return fill;
}

execution::OpenRequest KernelExecutor::openRequest(const Order& order) {
  const bool limit = isLimitOrder(order.OrderType);
  execution::OpenRequest req;
  req.Symbol = order.Symbol;
  req.Side = order.Side;
  req.Quantity = order.Quantity;
  req.Price = order.Price;
  req.StopLoss = order.StopLoss;
  req.TakeProfit = order.TakeProfit;
  req.OpposingSideMode = broker::NormalizeOpposingSideMode(order.OpposingSideMode);
  req.OpposingSideReadErrorMode =
      broker::NormalizeOpposingReadErrorMode(order.OpposingSideReadErrorMode);
  req.OpposingOwnShare = order.OpposingOwnShare;
  if (limit || !order.OptionType.empty()) req.OrderType = std::string(broker::kOrderTypeLimit);
  req.OptionType = order.OptionType;
  req.Strike = order.Strike;
  req.ExpiryDate = order.ExpiryDate;
  req.ContractSize = order.ContractSize;
  req.TimeInForce = order.TimeInForce;
  req.ClientOrderID = order.ClientOrderID;
  req.OpposingCloseClientOrderID = order.OpposingCloseClientOrderID;
  req.BeforeOpposingLeg = order.BeforeOpposingLeg;
  req.BeforeSend = order.BeforeSend;
  req.BeforeProtect = order.BeforeProtect;
  req.ProtectionNames = order.ProtectionNames;
  req.EarlierStopClientID = order.EarlierStopClientID;
  req.EarlierStopSales = order.EarlierStopSales;
  return req;
}

base::Result<std::optional<Fill>> KernelExecutor::FindEntry(const base::Context& ctx,
                                                            const Order& order) {
  if (order.ClientOrderID.empty()) {
    return base::Unexpected(
        base::Errorf("%s: the order carried no client order id to look up", VenueID));
  }
  auto call = tradingConnectorFor(ctx, Purpose::kEntry, entryLeg(order));
  if (!call) return base::Unexpected(call.error());
  auto* finder = dynamic_cast<broker::ClientOrderFinder*>(broker::Unwrapped(call->Connector).get());
  if (finder == nullptr) return base::Unexpected(base::Errorf("%s: %w", VenueID, ErrNoOrderLookup));

  // The order's own record, asked as every road asks it: its state under its id (a venue whose
  // look-up reaches back over a bounded span is told when it was sent), then its fills where that
  // read cannot say.
  const broker::OrderRef ref{
      .ClientID = order.ClientOrderID,
      .SentAt = order.SentAt.IsZero() ? std::nullopt : std::optional<base::Time>(order.SentAt)};
  auto lookup = [&](const base::Context& c) {
    return broker::FindOrderRecord(c, call->Connector, order.Symbol, ref);
  };
  base::Result<std::optional<broker::ExchangeOrderStatus>> found = lookup(ctx);
  if (!found) {
    return base::Unexpected(
        base::Errorf("%s: look up order %s: %w", VenueID, order.ClientOrderID, found.error()));
  }
  if (!*found) return std::optional<Fill>();

  // An order found still working may fill in a moment: read it again for its fill, the way
  // connectors read a fresh order back, before deciding what it opened.
  broker::OrderResult res = resultOf(**found);
  if (res.OrderID.empty()) res.OrderID = res.ExchangeOrderID;
  const std::string status = base::ToLower(base::TrimSpace(res.Status));
  const bool settled = (res.FilledQty > 0 && res.AvgPrice > 0) || status == "cancelled" ||
                       status == "canceled" || status == "rejected";
  if (!settled) {
    // The read-back waits through the executor's sleeper, so that tests never wait for real.
    const broker::SleepingReadbackClock clock(Sleep);
    // A later read that named a state nobody knows undoes what the first one said: whether the
    // order is open, filled or gone cannot be told, and nothing is booked from it.
    if (base::Error unknown = broker::ApplyFillReadback(
            ctx,
            broker::FillReadback{.Venue = VenueID,
                                 .Attempts = kFoundReadbackAttempts,
                                 .Pause = kFoundReadbackPause,
                                 .Budget = kFoundReadbackBudget},
            &res, [&](const base::Context& c, const std::string&) { return lookup(c); }, clock);
        base::Is(unknown, broker::ErrUnknownOrderState)) {
      return base::Unexpected(
          base::Errorf("%s: look up order %s: %w", VenueID, order.ClientOrderID, unknown));
    }
  }

  // Ended with nothing filled, and created well before this try went out: an earlier try's order
  // under the same id (most venues keep an id unique only among open orders), not this one's.
  const std::string ended = base::ToLower(base::TrimSpace(res.Status));
  if (!(res.FilledQty > 0) &&
      (ended == "cancelled" || ended == "canceled" || ended == "rejected") &&
      !order.SentAt.IsZero() && !res.CreatedAt.IsZero() &&
      order.SentAt.Sub(res.CreatedAt) > kVenueClockSlack) {
    return base::Unexpected(base::Errorf(
        "%s: the order %s found under client order id %s was created at %s, before this try "
        "went out at %s: %w",
        VenueID, res.OrderID, order.ClientOrderID, res.CreatedAt.RFC3339Nano(),
        order.SentAt.RFC3339Nano(), ErrEarlierTryOrder));
  }

  auto adopted = lifecycle(*call).Adopt(ctx, openRequest(order), res);
  if (!adopted) return base::Unexpected(adopted.error());
  Fill fill = toFill(VenueID, *adopted);
  fill.ClientOrderID = order.ClientOrderID;
  return std::optional<Fill>(std::move(fill));
}

base::Result<void> KernelExecutor::Protect(const base::Context& ctx, const std::string& symbol,
                                           std::optional<double> stopLoss,
                                           std::optional<double> takeProfit) {
  auto call = tradingConnectorFor(ctx, Purpose::kProtect);
  if (!call) return base::Unexpected(call.error());
  return lifecycle(*call).Protect(ctx, symbol, stopLoss, takeProfit);
}

ProtectOutcome KernelExecutor::ProtectOpenedSize(const base::Context& ctx,
                                                 const std::string& symbol,
                                                 std::optional<double> stopLoss,
                                                 std::optional<double> takeProfit, double openedQty,
                                                 const RestingStop& prior, const StopNames& names) {
  auto call = tradingConnectorFor(ctx, Purpose::kProtect);
  if (!call) return {prior, call.error()};
  execution::ProtectionOutcome p =
      lifecycle(*call).ReplaceProtection(ctx, symbol, stopLoss, takeProfit, openedQty,
                                         {prior.OrderID, prior.Price, prior.Unconfirmed}, names);
  return {RestingStop{p.Resting.OrderID, p.Resting.Price, p.Resting.Unconfirmed}, p.Err, p.Sold,
          p.TakeProfitClientID};
}

UnconfirmedStop KernelExecutor::FindUnconfirmedStop(
    const base::Context& ctx, const std::string& symbol, const std::string& client_order_id,
    const std::vector<std::string>& recorded_elsewhere) {
  auto call = connectorFor(ctx);
  if (!call) return UnconfirmedStop{.Why = call.error()};
  return lifecycle(*call).FindUnconfirmedStop(ctx, symbol, client_order_id, recorded_elsewhere);
}

base::Result<CloseFill> KernelExecutor::closeWith(
    const base::Context& ctx, const ActingLeg& leg,
    const std::function<base::Result<execution::CloseResult>(const execution::Lifecycle&)>& run) {
  auto call = tradingConnectorFor(ctx, Purpose::kClose, leg);
  if (!call) return base::Unexpected(call.error());
  auto closed = run(lifecycle(*call));
  if (!closed) return base::Unexpected(closed.error());
  return toCloseFill(*closed);
}

base::Result<CloseFill> KernelExecutor::Close(const base::Context& ctx, const std::string& symbol,
                                              const std::string& side, double closePct) {
  return closeWith(ctx, {symbol, side}, [&](const execution::Lifecycle& l) {
    return l.CloseLeg(ctx, symbol, side, closePct);
  });
}

base::Result<CloseFill> KernelExecutor::CloseTicket(const base::Context& ctx,
                                                    const std::string& symbol,
                                                    const std::string& side,
                                                    const std::string& positionID, double closePct,
                                                    double openedQty) {
  return closeWith(ctx, {symbol, side}, [&](const execution::Lifecycle& l) {
    return l.CloseLegByIDWithOpenedQty(ctx, symbol, side, closePct, positionID, openedQty);
  });
}

base::Result<CloseFill> KernelExecutor::CloseOpenedSize(
    const base::Context& ctx, const std::string& symbol, const std::string& side, double closePct,
    double openedQty, const RestingStop& resting, const CloseNaming& naming) {
  return closeWith(ctx, {symbol, side}, [&](const execution::Lifecycle& l) {
    return l.CloseLegWithOpenedQtyCancelling(ctx, symbol, side, closePct, openedQty,
                                             {resting.OrderID, resting.Price, resting.Unconfirmed},
                                             naming);
  });
}

bool KernelExecutor::TradesTestnet() {
  if (!Creds) return false;
  auto [ctx, cancel] = base::WithTimeout(base::Background(), capabilitiesTimeout);
  base::Result<broker::ConnectionConfig> cfg = Creds->ConnectionConfigFor(ctx, VenueID);
  cancel();
  return cfg && cfg->IsTestnet;
}

broker::ConnectorCapabilities KernelExecutor::Capabilities() {
  // The operation takes no context from its caller; its own bounds the credential read.
  auto [ctx, cancel] = base::WithTimeout(base::Background(), capabilitiesTimeout);
  auto call = connectorFor(ctx);
  cancel();
  if (!call) return {};
  return call->Connector->Capabilities();
}

}  // namespace zelvor::exec
