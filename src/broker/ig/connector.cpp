#include "broker/ig/connector.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "base/format.h"
#include "base/log.h"
#include "base/strings.h"
#include "broker/verdicts.h"
#include "net/outcome.h"
#include "timeutil/timeutil.h"

namespace zelvor::broker::ig {

namespace {

constexpr std::string_view kAccepted = "ACCEPTED";
constexpr std::string_view kTradeable = "TRADEABLE";
constexpr std::size_t kMaxDealReference = 30;

// The verdict of the confirmation of the deal sent under ref: accepted (true) or refused (false).
// A confirmation of another deal, or in a state other than the two the venue documents, cannot
// tell whether the deal was carried out.
base::Result<bool> dealAccepted(std::string_view ref, const DealConfirmation& conf) {
  if (base::Error other = AnswerForAnotherOrder("IG", ref, conf.DealReference)) {
    return base::Unexpected(other);
  }
  if (conf.DealStatus == kAccepted) return true;
  if (conf.DealStatus == "REJECTED") return false;
  return base::Unexpected(net::WithOutcomeUnknown(base::Errorf(
      "IG: the deal sent under reference %s has the state %q, which does not tell whether it "
      "was carried out",
      ref, conf.DealStatus)));
}

broker::Position toPosition(const ig::Position& p) {
  const PositionData& d = p.Data;
  const double mid = (p.Market.Bid + p.Market.Offer) / 2;
  // The first version of the answer names the opening price "openLevel", the second "level".
  const double open = d.OpenLevel != 0 ? d.OpenLevel : d.Level;
  broker::Position out;
  out.ID = d.DealID;
  out.DealID = d.DealID;
  out.Symbol = p.Market.Epic;
  out.Epic = p.Market.Epic;
  out.Side = std::string(d.Direction == "SELL" ? kShort : kLong);
  out.Quantity = d.Size;
  out.EntryPrice = open;
  out.MarkPrice = mid;
  out.UnrealizedPnL = d.Direction == "BUY" ? d.Size * (mid - open) : d.Size * (open - mid);
  out.Currency = d.Currency;
  if (d.StopLevel != 0) out.StopLoss = out.StopLevel = d.StopLevel;
  if (d.LimitLevel != 0) out.TakeProfit = out.LimitLevel = d.LimitLevel;
  out.SyncedAt = timeutil::Now();
  return out;
}

// The currency the venue deals an instrument in by default, else its first one.
std::string defaultCurrency(const std::vector<InstrumentCurrency>& currencies) {
  for (const InstrumentCurrency& c : currencies) {
    if (c.IsDefault) return c.Code;
  }
  return currencies.empty() ? "" : currencies.front().Code;
}

bool positiveSize(double size) { return size > 0 && std::isfinite(size); }

}  // namespace

std::string igSessionKey(std::string_view connection_id, std::string_view username,
                         std::string_view password, std::string_view api_key,
                         std::string_view account_id, std::string_view gateway) {
  if (gateway.empty()) return SessionKey(connection_id, {username, password, api_key, account_id});
  return SessionKey(connection_id, {username, password, api_key, account_id, gateway});
}

std::string igDealReference(std::string_view client_order_id) {
  std::string ref;
  for (char c : client_order_id) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '_' || c == '-';
    if (ok) ref.push_back(c);
    if (ref.size() == kMaxDealReference) break;
  }
  return ref;
}

RealIGConnector::RealIGConnector(std::shared_ptr<Client> client, bool testnet)
    : client_(std::move(client)), testnet_(testnet) {}

std::shared_ptr<RealIGConnector> NewRealIGConnector(std::shared_ptr<Client> client, bool testnet) {
  return std::make_shared<RealIGConnector>(std::move(client), testnet);
}

void RealIGConnector::noteErr(const base::Error& err) const {
  if (!onAuthError_ || !base::Is(err, ErrAuthFailure)) return;
  base::Logf(
      "[IG BROKER] session rejected by IG (401/403), clearing tokens so the next call "
      "re-authenticates: %v",
      err);
  onAuthError_();
}

ConnectorCapabilities RealIGConnector::Capabilities() const {
  return ConnectorCapabilities{.SupportsGetOpenOrders = true,
                               .SupportsTPSL = true,
                               .SupportsTokenRefresh = true,
                               .AssetClass = "forex_cfd"};
}

base::Result<void> RealIGConnector::Ping(const base::Context& ctx) {
  auto r = client_->GetCategories(ctx);
  if (!r) return base::Unexpected(r.error());
  return {};
}

base::Result<void> RealIGConnector::ValidateCredentials(const base::Context& ctx) {
  auto r = client_->Login(ctx);
  if (!r) return base::Unexpected(r.error());
  return {};
}

base::Result<ig::AccountInfo> RealIGConnector::chosenAccount(const base::Context& ctx) {
  auto accounts = client_->GetAccounts(ctx);
  if (!accounts) {
    noteErr(accounts.error());
    return base::Unexpected(accounts.error());
  }
  if (accounts->Accounts.empty()) return base::Unexpected(base::NewError("no accounts found"));
  // The account the connection names is the one its deals go to, so its balance is the one
  // that counts; the preferred account stands in only when none is named.
  if (const std::string& named = client_->AccountID(); !named.empty()) {
    for (const ig::AccountInfo& a : accounts->Accounts) {
      if (a.AccountID == named) return a;
    }
  }
  for (const ig::AccountInfo& a : accounts->Accounts) {
    if (a.Preferred) {
      if (!a.AccountID.empty()) return a;
      break;
    }
  }
  return accounts->Accounts.front();
}

base::Result<AccountBalance> RealIGConnector::GetBalance(const base::Context& ctx) {
  auto a = chosenAccount(ctx);
  if (!a) return base::Unexpected(a.error());
  return AccountBalance{.Currency = a->Currency,
                        .TotalBalance = a->Balance.Total,
                        .AvailableBalance = a->Balance.Available,
                        .UnrealizedPnL = a->Balance.ProfitLoss,
                        .Deposit = a->Balance.Deposit,
                        .ProfitLoss = a->Balance.ProfitLoss,
                        .SyncedAt = timeutil::Now()};
}

base::Result<broker::AccountInfo> RealIGConnector::GetAccountInfo(const base::Context& ctx) {
  auto a = chosenAccount(ctx);
  if (!a) return base::Unexpected(a.error());
  return broker::AccountInfo{.AccountID = a->AccountID,
                             .AccountName = a->AccountName,
                             .BrokerType = "ig",
                             .Currency = a->Currency,
                             .TotalBalance = a->Balance.Total,
                             .AvailableBalance = a->Balance.Available,
                             .UnrealizedPnL = a->Balance.ProfitLoss,
                             .MaxLeverage = 30,
                             .Status = a->Status,
                             .IsPreferred = a->Preferred};
}

base::Result<std::string> RealIGConnector::AccountID(const base::Context& ctx) {
  auto a = chosenAccount(ctx);
  if (!a) return base::Unexpected(a.error());
  if (a->AccountID.empty()) {
    return base::Unexpected(base::NewError("IG: the account this connection trades has no id"));
  }
  return a->AccountID;
}

base::Result<std::vector<broker::Position>> RealIGConnector::GetPositions(
    const base::Context& ctx) {
  auto resp = client_->GetPositions(ctx);
  if (!resp) {
    noteErr(resp.error());
    return base::Unexpected(resp.error());
  }
  std::vector<broker::Position> out;
  out.reserve(resp->Positions.size());
  for (const ig::Position& p : resp->Positions) out.push_back(toPosition(p));
  return out;
}

std::string RealIGConnector::CanonicalSymbol(const std::string& symbol) const {
  const std::string named = base::ToUpper(base::TrimSpace(symbol));
  std::optional<std::string> epic = client_->KnownEpic(named);
  // An epic itself ("CS.D.EURUSD.MINI.IP"), as the venue lists its positions.
  if (!epic && base::Contains(named, ".")) epic = named;
  if (!epic) return named;
  return client_->KnownSymbol(*epic).value_or(*epic);
}

base::Result<std::string> RealIGConnector::ResolveSymbol(const base::Context& ctx,
                                                         const std::string& symbol) {
  auto epic = client_->LookupEpic(ctx, symbol);
  if (!epic) {
    return base::Unexpected(base::Errorf(
        "IG: cannot tell which market %s names, so its position cannot be told apart: %w", symbol,
        epic.error()));
  }
  return std::move(*epic);
}

bool RealIGConnector::MapsSymbol(const std::string& symbol) const {
  return client_->KnownEpic(symbol).has_value() || base::Contains(symbol, ".");
}

base::Result<std::optional<broker::Position>> RealIGConnector::GetPosition(
    const base::Context& ctx, const std::string& symbol) {
  auto positions = GetPositions(ctx);
  if (!positions) return base::Unexpected(positions.error());
  auto held = [&](const std::string& epic) -> std::optional<broker::Position> {
    for (broker::Position& p : *positions) {
      if (p.Symbol == epic || p.Epic == epic) return std::move(p);
    }
    return std::nullopt;
  };
  if (auto p = held(symbol)) return p;
  // The deal went out under the epic of an alias or of the market a search found, and the venue
  // lists the position under that epic only. A symbol this client has not resolved yet (after a
  // restart) is searched again; a search that fails leaves the answer unknown, not "none held".
  auto epic = ResolveSymbol(ctx, symbol);
  if (!epic) return base::Unexpected(epic.error());
  if (*epic == symbol) return std::optional<broker::Position>();
  return held(*epic);
}

base::Result<broker::Position> RealIGConnector::requirePosition(const base::Context& ctx,
                                                                const std::string& symbol,
                                                                std::string_view side) {
  // Read before anything is sent: its lost answer leaves no deal in doubt.
  auto positions = GetPositions(ctx);
  if (!positions) return base::Unexpected(BeforeOrderSent(positions.error()));
  auto dealsOn = [&](const std::string& epic) {
    std::vector<broker::Position> out;
    for (const broker::Position& p : *positions) {
      if ((p.Symbol == epic || p.Epic == epic) && (side.empty() || p.Side == side)) {
        out.push_back(p);
      }
    }
    return out;
  };
  std::vector<broker::Position> deals = dealsOn(symbol);
  if (deals.empty()) {
    // Listed under the epic of an alias or of a market a search found only.
    auto epic = ResolveSymbol(ctx, symbol);
    if (!epic) return base::Unexpected(BeforeOrderSent(epic.error()));
    if (*epic != symbol) deals = dealsOn(*epic);
  }
  if (deals.empty()) {
    return base::Unexpected(base::Wrapped(base::Sprintf("no position found for symbol %s", symbol),
                                          {ErrNothingToReduce}));
  }
  // The account may hold the user's own deals on the epic beside this app's: only the deal this
  // app opened is its own to protect or close.
  const std::string epic = deals.front().Epic.empty() ? symbol : deals.front().Epic;
  const std::vector<std::string> own = client_->OwnDeals(epic);
  std::vector<std::string> ids;
  for (const broker::Position& d : deals) ids.push_back(d.DealID);
  if (!own.empty()) {
    for (broker::Position& d : deals) {
      if (std::find(own.begin(), own.end(), d.DealID) != own.end()) return std::move(d);
    }
    return base::Unexpected(BeforeOrderSent(base::Errorf(
        "IG: the deal this app opened on %s (%s) is no longer open there, and the deal(s) IG "
        "holds there now (%s) are not this app's, so nothing was sent; check the position on IG",
        epic, base::Join(own, ", "), base::Join(ids, ", "))));
  }
  if (deals.size() > 1) {
    return base::Unexpected(BeforeOrderSent(base::Errorf(
        "IG: the account holds %d deals on %s (%s) and this app cannot tell which one it opened, "
        "so nothing was sent; move the stop or close the deal on IG",
        deals.size(), epic, base::Join(ids, ", "))));
  }
  return std::move(deals.front());
}

base::Result<OrderResult> RealIGConnector::PlaceOrder(const base::Context& ctx,
                                                      const broker::OrderRequest& req) {
  // A wrong order is worse than a refusal: only the sides and types IG can carry go out.
  const std::string side = base::ToLower(req.Side);
  if (side != kBuy && side != kSell) {
    return base::Unexpected(base::Errorf(
        "IG: refusing an order whose side is %q: the side must be \"buy\" or \"sell\", so "
        "nothing was sent",
        req.Side));
  }
  const std::string type = base::ToLower(req.Type);
  const bool limit = type == kOrderTypeLimit;
  if (type != kOrderTypeMarket && !limit) {
    return base::Unexpected(base::Errorf(
        "IG: refusing an order of type %q: IG deals go out at market or at a limit price only, "
        "so nothing was sent",
        req.Type));
  }
  if (limit && !req.Price) {
    return base::Unexpected(
        base::NewError("IG: refusing a limit order without a price, so nothing was sent"));
  }
  if (!positiveSize(req.Quantity)) {
    return base::Unexpected(base::Errorf(
        "IG: refusing an order of size %v: the size must be a positive number, so nothing was "
        "sent",
        req.Quantity));
  }
  const std::string direction = side == kSell ? "SELL" : "BUY";

  base::Result<std::string> resolved = req.Epic.empty() ? client_->ResolveEpic(ctx, req.Symbol)
                                                        : base::Result<std::string>(req.Epic);
  if (!resolved) {
    return base::Unexpected(
        base::Errorf("IG: cannot tell which market %q names, so nothing was sent: %w", req.Symbol,
                     resolved.error()));
  }
  const std::string epic = std::move(*resolved);
  if (epic.empty()) {
    return base::Unexpected(base::Errorf(
        "IG: cannot resolve an epic for %q -- refusing to submit an order with no instrument",
        req.Symbol));
  }
  // The position the deal opens is listed under its epic: every later read of the symbol
  // (its position, its close, its stop) must look there.
  client_->RememberEpic(req.Symbol, epic);

  ig::OrderRequest order{.CurrencyCode = req.CurrencyCode,
                         .DealReference = igDealReference(req.ClientOrderID),
                         .Direction = direction,
                         .Epic = epic,
                         .Expiry = req.Expiry,
                         .ForceOpen = req.ForceOpen,
                         .LimitLevel = req.TakeProfit,
                         .OrderType = limit ? "LIMIT" : "MARKET",
                         .Size = req.Quantity,
                         .StopLevel = req.StopLoss};
  if (limit) order.Level = req.Price;

  auto details = client_->GetMarketDetails(ctx, epic);
  if (!details) {
    base::Logf("[IG BROKER] could not check market status for %s: %v", epic, details.error());
  } else {
    const std::string& status = details->Snapshot.MarketStatus;
    if (status != kTradeable) {
      return base::Unexpected(
          base::Errorf("IG: market %s is not tradeable (status: %s)", epic, status));
    }
    // The venue refuses a deal without an expiry or a currency; the instrument names both.
    if (order.Expiry.empty()) order.Expiry = details->Instrument.Expiry;
    if (order.CurrencyCode.empty())
      order.CurrencyCode = defaultCurrency(details->Instrument.Currencies);
  }

  if (req.ReduceOnly) {
    // IG has no reduce-only flag: a deal against a position nets it, and whatever exceeds the
    // position opens the other side. So the deal is cut to what is held against it, and never
    // sent when nothing is.
    auto positions = GetPositions(ctx);
    if (!positions) {
      return base::Unexpected(
          base::Errorf("IG: cannot read the positions a reduce-only order on %s would reduce: %w",
                       epic, BeforeOrderSent(positions.error())));
    }
    const std::string held_side(direction == "SELL" ? kLong : kShort);
    double held = 0;
    std::vector<std::string> deals;
    for (const broker::Position& p : *positions) {
      if (p.Epic == epic && p.Side == held_side) {
        held += p.Quantity;
        deals.push_back(p.DealID);
      }
    }
    if (!(held > 0))
      return base::Unexpected(base::Errorf("%w: %s", ErrNothingToReduce, req.Symbol));
    // A closing deal nets against the epic's deals oldest first, and one of them may be the
    // user's own: where there are several and not all are this app's, only a close of this app's
    // deal by its id is safe.
    const std::vector<std::string> own = client_->OwnDeals(epic);
    const bool allOwn = std::all_of(deals.begin(), deals.end(), [&](const std::string& id) {
      return std::find(own.begin(), own.end(), id) != own.end();
    });
    if (deals.size() > 1 && !allOwn) {
      return base::Unexpected(base::Errorf(
          "IG: the account holds %d %s deals on %s (%s), and a reduce-only deal would net "
          "against the oldest of them, which may not be this app's, so nothing was sent",
          deals.size(), held_side, epic, base::Join(deals, ", ")));
    }
    order.Size = std::min(order.Size, held);
    order.ForceOpen = false;
    // Levels on a closing deal would make the venue open a new position to carry them.
    order.StopLevel.reset();
    order.LimitLevel.reset();
  } else if (order.StopLevel || order.LimitLevel) {
    // The venue attaches a stop or a limit only to a deal that opens a position of its own.
    order.ForceOpen = true;
  }

  auto placed = client_->PlaceOrder(ctx, order);
  if (!placed) {
    noteErr(placed.error());
    return base::Unexpected(placed.error());
  }
  auto conf = client_->ConfirmDeal(ctx, placed->DealReference);
  if (!conf) {
    base::Logf("[IG BROKER] Order placed (ref=%s) but confirmation failed: %v",
               placed->DealReference, conf.error());
    return base::Unexpected(net::WithOutcomeUnknown(
        base::Errorf("order placed but confirmation failed: %w", conf.error())));
  }
  auto verdict = dealAccepted(placed->DealReference, *conf);
  if (!verdict) return base::Unexpected(verdict.error());
  const bool accepted = *verdict;
  if (!accepted) {
    base::Logf("[IG BROKER] deal %s on %s was not accepted by IG (status %s): %s",
               placed->DealReference, epic, conf->DealStatus, conf->Reason);
  } else if (!req.ReduceOnly) {
    client_->RememberDeal(epic, conf->DealID);
  }
  return OrderResult{.OrderID = conf->DealID,
                     .ExchangeOrderID = conf->DealID,
                     .Symbol = req.Symbol,
                     .Side = req.Side,
                     .Type = req.Type,
                     .Quantity = req.Quantity,
                     // A refused deal filled nothing, whatever size its confirmation repeats.
                     .FilledQty = accepted ? conf->Size : 0,
                     .AvgPrice = conf->Level,
                     .Status = std::string(accepted ? kStatusFilled : kStatusRejected),
                     .CreatedAt = timeutil::Now(),
                     .DealID = conf->DealID,
                     .DealReference = conf->DealReference,
                     .VenueSymbol = epic};
}

base::Result<OrderResult> RealIGConnector::ClosePosition(const base::Context& ctx,
                                                         const std::string& symbol,
                                                         std::optional<double> quantity) {
  if (quantity && !positiveSize(*quantity)) {
    return base::Unexpected(base::Errorf(
        "IG: refusing to close %v of %s: the size must be a positive number, so nothing was "
        "sent",
        *quantity, symbol));
  }
  auto pos = requirePosition(ctx, symbol);
  if (!pos) return base::Unexpected(pos.error());
  const double size = quantity ? *quantity : pos->Quantity;
  // The close goes out with two decimals: a size that rounds to nothing closes nothing.
  if (!positiveSize(size) || base::Sprintf("%.2f", size) == "0.00") {
    return base::Unexpected(base::Errorf(
        "IG: refusing to close %v of %s: IG takes close sizes with two decimals and this one "
        "is not above 0.00, so nothing was sent",
        size, symbol));
  }
  const bool is_long = pos->Side == kLong;
  auto sent = client_->ClosePosition(ctx, pos->DealID, is_long ? "BUY" : "SELL", size);
  if (!sent) return base::Unexpected(sent.error());
  auto conf = client_->ConfirmDeal(ctx, sent->DealReference);
  if (!conf) {
    base::Logf("[IG BROKER] Close sent (ref=%s) but confirmation failed: %v", sent->DealReference,
               conf.error());
    return base::Unexpected(net::WithOutcomeUnknown(
        base::Errorf("close sent but confirmation failed: %w", conf.error())));
  }
  auto verdict = dealAccepted(sent->DealReference, *conf);
  if (!verdict) return base::Unexpected(verdict.error());
  const bool accepted = *verdict;
  if (!accepted) {
    base::Logf("[IG BROKER] close %s of %s was not accepted by IG (status %s): %s",
               sent->DealReference, symbol, conf->DealStatus, conf->Reason);
  }
  return OrderResult{.OrderID = pos->DealID,
                     .ExchangeOrderID = pos->DealID,
                     .Symbol = symbol,
                     .Side = is_long ? "SELL" : "BUY",
                     .Type = std::string(kOrderTypeMarket),
                     .Quantity = size,
                     .FilledQty = accepted ? (conf->Size > 0 ? conf->Size : size) : 0,
                     .AvgPrice = conf->Level,
                     .Status = std::string(accepted ? kStatusFilled : kStatusRejected),
                     .CreatedAt = timeutil::Now(),
                     .DealID = pos->DealID,
                     .DealReference = sent->DealReference};
}

base::Result<void> RealIGConnector::updateLevels(const base::Context& ctx,
                                                 const std::string& symbol,
                                                 std::optional<double> stop_level,
                                                 std::optional<double> limit_level) {
  auto pos = requirePosition(ctx, symbol);
  if (!pos) return base::Unexpected(pos.error());
  // An amendment sets both levels of the position: the one not being moved is sent as it
  // stands, so that moving the take-profit never drops the stop.
  if (!stop_level) stop_level = pos->StopLevel;
  if (!limit_level) limit_level = pos->LimitLevel;
  return client_->UpdatePosition(ctx, pos->DealID, stop_level, limit_level);
}

base::Result<void> RealIGConnector::SetStopLoss(const base::Context& ctx, const std::string& symbol,
                                                double price) {
  return updateLevels(ctx, symbol, price, std::nullopt);
}

base::Result<void> RealIGConnector::SetTakeProfit(const base::Context& ctx,
                                                  const std::string& symbol, double price) {
  return updateLevels(ctx, symbol, std::nullopt, price);
}

base::Result<void> RealIGConnector::ModifyTPSL(const base::Context& ctx, const std::string& symbol,
                                               std::optional<double> take_profit,
                                               std::optional<double> stop_loss) {
  return updateLevels(ctx, symbol, stop_loss, take_profit);
}

base::Result<ExchangeOrderStatus> RealIGConnector::GetOrderStatus(const base::Context&,
                                                                  const std::string&) {
  return base::Unexpected(base::NewError("IG does not support order status queries directly"));
}

base::Result<void> RealIGConnector::CancelOrder(const base::Context& ctx,
                                                const std::string& order_id) {
  return client_->DeleteWorkingOrder(ctx, order_id);
}

base::Result<double> RealIGConnector::GetLeverage(const base::Context&, const std::string&) {
  return 1.0;
}

base::Result<void> RealIGConnector::SetLeverage(const base::Context&, const std::string&, double) {
  return base::Unexpected(base::NewError("IG does not support setting leverage via API"));
}

base::Result<std::vector<Order>> RealIGConnector::GetOpenOrders(const base::Context& ctx) {
  auto resp = client_->GetWorkingOrders(ctx);
  if (!resp) {
    return base::Unexpected(base::Errorf("failed to get IG working orders: %w", resp.error()));
  }
  std::vector<Order> out;
  out.reserve(resp->WorkingOrders.size());
  const base::Time now = timeutil::Now();
  for (const WorkingOrder& w : resp->WorkingOrders) {
    out.push_back(Order{.OrderID = w.Data.DealID,
                        .Symbol = w.MarketData.Epic,
                        .Side = w.Data.Direction,
                        .OrderType = w.Data.OrderType,
                        .Quantity = w.Data.OrderSize,
                        .Price = w.Data.OrderLevel,
                        .Status = "open",
                        .CreatedAt = now});
  }
  return out;
}

base::Result<std::optional<ExchangeOrderStatus>> RealIGConnector::FindOrderByClientID(
    const base::Context& ctx, const std::string& symbol, const std::string& client_order_id) {
  const std::string ref = igDealReference(client_order_id);
  if (ref.empty()) {
    return base::Unexpected(base::Errorf(
        "IG: the client order id %q makes no deal reference, so the deal cannot be looked up",
        client_order_id));
  }
  auto conf = client_->ConfirmDeal(ctx, ref);
  if (!conf && base::Is(conf.error(), ErrNoConfirmation)) {
    // IG keeps a deal's confirmation for a while only: its silence now is final, and no "none".
    return base::Unexpected(base::Wrapped(
        base::Sprintf("IG: the deal sent under reference %s could not be looked up: %s", ref,
                      conf.error().Text()),
        {conf.error(), ErrCannotSayNone}));
  }
  if (!conf) {
    return base::Unexpected(base::Errorf(
        "IG: the deal sent under reference %s could not be looked up: %w", ref, conf.error()));
  }
  // A confirmation of another deal, or in an undocumented state, says nothing of this one.
  auto accepted = dealAccepted(ref, *conf);
  if (!accepted) return base::Unexpected(accepted.error());
  const OrderStatus status(*accepted ? kStatusFilled : kStatusRejected);
  const bool filled = status == kStatusFilled;
  const base::Time now = timeutil::Now();
  return std::optional<ExchangeOrderStatus>(ExchangeOrderStatus{
      .OrderID = conf->DealID,
      .ExchangeOrderID = conf->DealID,
      .Symbol = symbol,
      .Side = conf->Direction == "SELL" ? std::string(kSell) : std::string(kBuy),
      .Type = std::string(kOrderTypeMarket),
      .Quantity = conf->Size,
      .FilledQty = filled ? conf->Size : 0,
      .RemainingQty = 0,
      .AvgPrice = filled ? conf->Level : 0,
      .Status = status,
      .CreatedAt = now,
      .UpdatedAt = now,
      .VenueSymbol = conf->Epic});
}

base::Result<ConnectorPtr> CreateIGConnector(const ConnectorFactory& factory,
                                             const ConnectionConfig& cfg) {
  IGConfig settings = factory.IGSettings().value_or(IGConfig{});
  if (!cfg.Username.empty()) settings.Username = cfg.Username;
  if (!cfg.Password.empty()) settings.Password = cfg.Password;
  // The vault keeps an IG connection's API key and account id where every connection keeps its
  // key and passphrase; the IG-named fields, when a caller fills them, take precedence.
  const std::string& api_key = cfg.IGAPIKey.empty() ? cfg.APIKey : cfg.IGAPIKey;
  const std::string& account_id = cfg.IGAccountID.empty() ? cfg.Passphrase : cfg.IGAccountID;
  if (!api_key.empty()) settings.APIKey = api_key;
  if (!account_id.empty()) settings.AccountID = account_id;

  const FieldDecryptor* dec = factory.Encryptor();
  if (settings.Username.empty() && !cfg.EncryptedUsername.empty() && dec != nullptr) {
    auto user = dec->DecryptBytes(cfg.EncryptedUsername);
    if (!user) {
      return base::Unexpected(base::Errorf("failed to decrypt IG username: %w", user.error()));
    }
    auto pw = dec->DecryptBytes(cfg.EncryptedPassword);
    if (!pw) return base::Unexpected(base::Errorf("failed to decrypt IG password: %w", pw.error()));
    settings.Username = std::move(*user);
    settings.Password = std::move(*pw);
    // The API key and the account id are optional: without them the client logs in the way
    // the web site does, and trades the preferred account.
    if (!cfg.EncryptedAPIKey.empty()) {
      if (auto key = dec->DecryptBytes(cfg.EncryptedAPIKey)) settings.APIKey = std::move(*key);
    }
    if (!cfg.EncryptedPassphrase.empty()) {
      if (auto acct = dec->DecryptBytes(cfg.EncryptedPassphrase)) {
        settings.AccountID = std::move(*acct);
      }
    }
  }
  // Without a configured gateway the connection's network picks it: a testnet (demo)
  // connection must never reach the live gateway, nor a live one the demo gateway.
  if (settings.APIURL.empty()) {
    settings.APIURL = std::string(cfg.IsTestnet ? kIGDemoAPIURL : kIGLiveAPIURL);
  }

  const std::string key = igSessionKey(cfg.ConnectionID, settings.Username, settings.Password,
                                       settings.APIKey, settings.AccountID, settings.APIURL);
  std::shared_ptr<Client> client = factory.IGSessions().getOrBuild(key, [&] {
    std::vector<IGClientOption> options;
    if (factory.HTTPClient()) options.push_back(WithIGTransport(factory.HTTPClient()->transport()));
    return Client::NewClient(std::make_shared<const IGConfig>(settings), std::move(options));
  });
  // The open legs are read where they were dealt, also after a restart whose market search
  // lists another market first.
  for (const auto& [symbol, epic] : cfg.LegVenueSymbolBySymbol) client->RememberEpic(symbol, epic);
  for (const auto& [epic, deals] : cfg.LegDealIDsByVenueSymbol) {
    for (const std::string& deal : deals) client->RememberDeal(epic, deal);
  }
  auto conn = NewRealIGConnector(client, cfg.IsTestnet);
  conn->SetOnAuthError([client] { client->SetSessionTokens("", ""); });
  return ConnectorPtr(std::move(conn));
}

}  // namespace zelvor::broker::ig
