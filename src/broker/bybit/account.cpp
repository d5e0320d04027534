// The account side of the Bybit linear connector: the wallet behind balance, account description
// and the credential check; position rows behind positions, leverage, protection and order
// position indexes; leverage; and each stop-loss and take-profit of this app, a conditional order
// of its own share of the position.
#include <algorithm>
#include <cmath>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "base/format.h"
#include "base/json.h"
#include "base/log.h"
#include "base/strconv.h"
#include "base/strings.h"
#include "broker/bybit/bybit.h"
#include "broker/bybit/internal.h"
#include "broker/risk.h"
#include "broker/stop_move.h"
#include "broker/venue_transport.h"
#include "net/outcome.h"
#include "net/url.h"

namespace zelvor::broker::bybit {

namespace {
namespace json = base::json;

bool apiCode(const base::Error& err, std::int64_t code) {
  const BybitAPIError* api = base::As<BybitAPIError>(err);
  return api != nullptr && api->Code == code;
}

// The part of the API key's description that names its account.
struct bybitAPIKeyInfo {
  json::RawMessage UserID;  // a number (or its text)
  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("userID", &bybitAPIKeyInfo::UserID));
};
}  // namespace

double BybitPositionRow::size() const { return bybitFloat(Size); }
std::string BybitPositionRow::positionSide() const {
  return std::string(base::EqualFold(Side, "Sell") ? kShort : kLong);
}
std::string BybitPositionRow::marginMode() const { return TradeMode == 1 ? "isolated" : "cross"; }

Position bybitPositionFromRow(const BybitPositionRow& row) {
  Position p{.Symbol = row.Symbol,
             .Side = row.positionSide(),
             .Quantity = row.size(),
             .EntryPrice = bybitFloat(row.AvgPrice),
             .MarkPrice = bybitFloat(row.MarkPrice),
             .UnrealizedPnL = bybitFloat(row.UnrealisedPnl),
             .Leverage = bybitFloat(row.Leverage),
             .LiquidationPrice = bybitFloat(row.LiqPrice),
             .MarginMode = row.marginMode(),
             .OpenedAt = bybitMillis(row.CreatedTime),
             .SyncedAt = VenueNow()};
  if (double sl = bybitFloat(row.StopLoss); sl > 0) p.StopLoss = sl;
  if (double tp = bybitFloat(row.TakeProfit); tp > 0) p.TakeProfit = tp;
  return p;
}

std::string bybitPositionMode(const std::vector<BybitPositionRow>& rows) {
  if (rows.empty()) return "unknown";
  for (const auto& r : rows) {
    if (r.PositionIdx == 1 || r.PositionIdx == 2) return "hedge";
  }
  return "one-way";
}

std::string bybitMarginMode(const std::vector<BybitPositionRow>& rows) {
  if (rows.empty()) return "unknown";
  const std::string first = rows.front().marginMode();
  for (const auto& r : rows) {
    if (r.marginMode() != first) return "unknown";
  }
  return first;
}

// ---- wallet ----

base::Result<BybitWallet> BybitConnector::walletOf(const base::Context& ctx,
                                                   std::string_view type) const {
  auto rows = walletRows(ctx, type);
  if (!rows) return base::Unexpected(rows.error());
  if (rows->empty()) {
    return base::Unexpected(
        base::Errorf("bybit: wallet-balance for %s returned no account row", type));
  }
  BybitWallet w = std::move(rows->front());
  if (w.AccountType.empty()) w.AccountType = std::string(type);
  return w;
}

base::Result<BybitWallet> BybitConnector::Wallet(const base::Context& ctx) {
  auto unified = walletOf(ctx, "UNIFIED");
  if (unified) return unified;
  const BybitAPIError* api = base::As<BybitAPIError>(unified.error());
  // Key, signature, permission and rate-limit refusals are the answer for any account type.
  if (api != nullptr && !(api->Code >= 10003 && api->Code <= 10006) && api->Code != 33004) {
    if (auto contract = walletOf(ctx, "CONTRACT"); contract) return contract;
  }
  return unified;
}

base::Result<std::string> BybitConnector::AccountID(const base::Context& ctx) {
  auto raw = doRequestWithRetry(ctx, "GET", "/v5/user/query-api", "", std::nullopt);
  if (!raw) {
    return base::Unexpected(
        base::Errorf("bybit: read the account of the API key: %w", raw.error()));
  }
  auto info = json::Unmarshal<bybitAPIKeyInfo>(*raw);
  if (!info) {
    return base::Unexpected(
        base::Errorf("bybit: failed to parse the API key's description: %w", info.error()));
  }
  std::string id(base::TrimSpace(info->UserID.Text()));
  if (id.size() >= 2 && id.front() == '"' && id.back() == '"') id = id.substr(1, id.size() - 2);
  if (id.empty() || id == "0" || id == "null") {
    return base::Unexpected(base::NewError("bybit: the API key's description names no account"));
  }
  return id;
}

base::Result<void> BybitConnector::ValidateCredentials(const base::Context& ctx) {
  auto w = Wallet(ctx);
  if (!w) return base::Unexpected(w.error());
  return {};
}

base::Result<AccountBalance> BybitConnector::GetBalance(const base::Context& ctx) {
  auto w = Wallet(ctx);
  if (!w) return base::Unexpected(w.error());
  return AccountBalance{.Currency = "USDT",
                        .TotalBalance = bybitFloat(w->TotalWalletBalance),
                        .AvailableBalance = bybitFloat(w->TotalAvailableBalance),
                        .UnrealizedPnL = bybitFloat(w->TotalPerpUPL),
                        .MarginUsed = bybitFloat(w->TotalInitialMargin),
                        .MarginAvailable = bybitFloat(w->TotalAvailableBalance),
                        .SyncedAt = VenueNow()};
}

base::Result<AccountInfo> BybitConnector::GetAccountInfo(const base::Context& ctx) {
  auto w = Wallet(ctx);
  if (!w) return base::Unexpected(w.error());
  auto rows = PositionRows(ctx, "");
  if (!rows) return base::Unexpected(rows.error());
  double leverage = 0;
  for (const auto& r : *rows) leverage = std::max(leverage, bybitFloat(r.Leverage));
  return AccountInfo{.AccountID = w->AccountType,
                     .AccountName = "Bybit " + w->AccountType + " (" + Host() + ")",
                     .BrokerType = "bybit",
                     .Currency = "USDT",
                     .TotalBalance = bybitFloat(w->TotalWalletBalance),
                     .AvailableBalance = bybitFloat(w->TotalAvailableBalance),
                     .UnrealizedPnL = bybitFloat(w->TotalPerpUPL),
                     .MarginUsed = bybitFloat(w->TotalInitialMargin),
                     .Leverage = leverage,
                     .MaxLeverage = 100,
                     .PositionMode = bybitPositionMode(*rows),
                     .MarginMode = bybitMarginMode(*rows),
                     .Status = "active",
                     .IsPreferred = false};
}

// ---- positions ----

base::Result<std::vector<BybitPositionRow>> BybitConnector::PositionRows(
    const base::Context& ctx, const std::string& symbol) {
  const std::string sym = normalizeBybitSymbol(symbol);
  const std::string query = sym.empty() ? "category=linear&settleCoin=USDT"
                                        : "category=linear&symbol=" + net::QueryEscape(sym);
  auto raw = doRequestWithRetry(ctx, "GET", "/v5/position/list", query, std::nullopt);
  if (!raw) return base::Unexpected(raw.error());
  auto list = json::Unmarshal<listOf<BybitPositionRow>>(*raw);
  if (!list) {
    return base::Unexpected(base::Errorf("bybit: failed to parse position list: %w", list.error()));
  }
  if (!sym.empty()) {
    bool hedge = false;
    for (const BybitPositionRow& r : list->List) {
      hedge = hedge || r.PositionIdx == 1 || r.PositionIdx == 2;
    }
    std::lock_guard lock(modeMu_);
    seenHedge_[sym] = hedge;
  }
  return std::move(list->List);
}

base::Result<std::vector<Position>> BybitConnector::GetPositions(const base::Context& ctx) {
  auto rows = PositionRows(ctx, "");
  if (!rows) return base::Unexpected(rows.error());
  std::vector<Position> out;
  // A row whose size is not a number is held at a size nobody can tell, not flat.
  std::vector<std::pair<std::string, base::Error>> unread;
  for (const auto& r : *rows) {
    if (!PositionSizeOf(r.Size)) {
      unread.emplace_back(r.Symbol, base::Errorf("its size %q is not a number", r.Size));
      continue;
    }
    if (r.size() != 0) out.push_back(bybitPositionFromRow(r));
  }
  if (!unread.empty()) {
    return base::Unexpected(NewUnreadPositionRows(venue_, std::move(out), unread));
  }
  return out;
}

base::Result<std::optional<Position>> BybitConnector::GetPosition(const base::Context& ctx,
                                                                  const std::string& symbol) {
  const std::string sym = normalizeBybitSymbol(symbol);
  auto rows = PositionRows(ctx, sym);
  if (!rows) return base::Unexpected(rows.error());
  for (const auto& r : *rows) {
    if (r.Symbol == sym && !PositionSizeOf(r.Size)) {
      return base::Unexpected(
          base::Errorf("%s: the size %q of the %s position is not a number", venue_, r.Size, sym));
    }
    if (r.Symbol == sym && r.size() > 0) return std::optional<Position>(bybitPositionFromRow(r));
  }
  return std::optional<Position>();
}

base::Result<BybitPositionRow> BybitConnector::openRow(const base::Context& ctx,
                                                       const std::string& symbol,
                                                       std::string_view side) {
  auto rows = PositionRows(ctx, symbol);
  if (!rows) return base::Unexpected(rows.error());
  return openRowOf(*rows, symbol, side);
}

base::Result<BybitPositionRow> BybitConnector::openRowOf(const std::vector<BybitPositionRow>& rows,
                                                         const std::string& symbol,
                                                         std::string_view side) {
  std::vector<BybitPositionRow> open;
  for (const auto& r : rows) {
    if (r.Symbol == symbol && r.size() > 0) open.push_back(r);
  }
  if (!side.empty()) {
    for (auto& r : open) {
      if (r.positionSide() == side) return std::move(r);
    }
    return base::Unexpected(base::Wrapped(
        base::Sprintf("no open %s position found for %s", side, symbol), {ErrNothingToReduce}));
  }
  if (open.empty()) {
    return base::Unexpected(base::Wrapped(base::Sprintf("no open position found for %s", symbol),
                                          {ErrNothingToReduce}));
  }
  // Both legs of a hedge-mode account: the first row in the venue's answer may be the leg the
  // user did not mean.
  for (const auto& r : open) {
    if (r.positionSide() != open.front().positionSide()) {
      return base::Unexpected(base::Errorf(
          "bybit: %s has both a long and a short position open on this hedge-mode account and "
          "nothing says which leg is meant, so nothing was sent; close or protect that leg in "
          "the Bybit app",
          symbol));
    }
  }
  return std::move(open.front());
}

// ---- leverage ----

base::Result<double> BybitConnector::GetLeverage(const base::Context& ctx,
                                                 const std::string& symbol) {
  auto rows = PositionRows(ctx, symbol);
  if (!rows) return base::Unexpected(rows.error());
  for (const auto& r : *rows) {
    if (double l = bybitFloat(r.Leverage); l > 0) return l;
  }
  return 1.0;
}

base::Result<void> BybitConnector::SetLeverage(const base::Context& ctx, const std::string& symbol,
                                               double leverage) {
  // Written as text, NaN, an infinity, 0 or a negative value would go out as a leverage.
  if (!(leverage > 0) || !std::isfinite(leverage)) {
    return base::Unexpected(
        base::Errorf("bybit: leverage must be a finite number above 0, got %v", leverage));
  }
  const std::string lev = jsonString(bybitPlain(leverage));
  const std::string body = jsonObject({{"buyLeverage", lev},
                                       {"category", jsonString("linear")},
                                       {"sellLeverage", lev},
                                       {"symbol", jsonString(normalizeBybitSymbol(symbol))}});
  auto r = doRequestWithRetry(ctx, "POST", "/v5/position/set-leverage", "", body);
  // 110043: the leverage is already what was asked.
  if (!r && !apiCode(r.error(), 110043)) return base::Unexpected(r.error());
  return {};
}

// ---- protection ----

namespace {

// The venue's own kinds of a position's stop-loss and take-profit orders: "Partial" ones are
// sized, the others cover the whole position.
bool isStopLossKind(std::string_view kind) {
  return kind == "PartialStopLoss" || kind == "StopLoss";
}
bool isTakeProfitKind(std::string_view kind) {
  return kind == "PartialTakeProfit" || kind == "TakeProfit";
}

}  // namespace

base::Result<std::string> BybitConnector::conditionalClose(const base::Context& ctx,
                                                           const BybitPositionRow& row, bool stop,
                                                           double level, double size,
                                                           const std::string& link_id) {
  const std::string sym = row.Symbol;
  const std::string kind = stop ? "stop-loss" : "take-profit";
  // Without a size the order would close the whole position, and with it what the user or
  // another connection holds of it.
  if (!(size > 0) || !std::isfinite(size)) {
    return base::Unexpected(BeforeOrderSent(base::Errorf(
        "bybit: a %s of this app is sized to its own share of the %s position, and none was "
        "given (%v); one of the whole position would also close what you or another connection "
        "hold there -- nothing was sent",
        kind, sym, size)));
  }
  std::string tick, step;
  if (auto inst = Instrument(ctx, sym); inst) {
    tick = inst->TickSize;
    step = inst->QtyStep;
  } else {
    base::Logf("[BYBIT] instrument lookup for %s failed (%v); sending stop levels unrounded", sym,
               inst.error());
  }
  const bool isShort = row.positionSide() == kShort;
  auto at = bybitRoundPriceForSide(level, tick, row.positionSide(), kind);
  if (!at) return base::Unexpected(BeforeOrderSent(at.error()));
  auto qty = bybitRoundQtyDown(size, step);
  if (!qty) return base::Unexpected(BeforeOrderSent(qty.error()));
  const std::string link =
      link_id.empty() ? NewOwnConditionalClientOrderID(stop ? kOwnStopPrefix : kOwnTakeProfitPrefix)
                      : link_id;
  // The venue's trigger directions: 1 on a rising price, 2 on a falling one. A long's stop falls
  // to its level and its take-profit rises to it; a short's the other way.
  const bool rising = stop == isShort;
  const std::map<std::string, std::string> body{{"category", jsonString("linear")},
                                                {"symbol", jsonString(sym)},
                                                {"side", jsonString(isShort ? "Buy" : "Sell")},
                                                {"orderType", jsonString("Market")},
                                                {"qty", jsonString(*qty)},
                                                {"triggerPrice", jsonString(*at)},
                                                {"triggerDirection", rising ? "1" : "2"},
                                                {"triggerBy", jsonString("MarkPrice")},
                                                {"reduceOnly", "true"},
                                                {"closeOnTrigger", "true"},
                                                {"positionIdx", base::Itoa(row.PositionIdx)},
                                                {"orderLinkId", jsonString(link)}};
  // One whose answer is lost may stand: it is looked for under its link id, never sent again.
  auto raw =
      doRequestWithRetry(ctx, "POST", "/v5/order/create", "", jsonObject(body), BybitCall::kOrder);
  if (!raw) return base::Unexpected(raw.error());
  auto ack = json::Unmarshal<bybitOrderAck>(*raw);
  if (ack && !ack->OrderID.empty()) return ack->OrderID;
  if (auto found = FindOrderByClientID(ctx, sym, link); found && *found) {
    return (*found)->OrderID;
  }
  const base::Error why = ack ? base::NewError("no orderId in the ack") : ack.error();
  return base::Unexpected(net::WithOutcomeUnknown(base::Errorf(
      "bybit: the %s %s on %s was taken but its ack did not parse (%v)", kind, link, sym, why)));
}

// The engine's view of a linear position's stop-loss and take-profit: conditional reduce-only
// market orders, each sized to the share of the position it was placed for (the user or another
// connection may hold the rest, which it never closes) and placed under the client order id the
// engine names ("sl-", "tp-"), by which they are told from the user's own, found again after a
// lost answer and read. The position's own levels (the trading stop) are the user's: never set,
// moved or cleared here.
class bybitPositionLevels final : public StopMoveVenue {
 public:
  bybitPositionLevels(BybitConnector& c, std::string symbol)
      : StopMoveVenue(StopMoveSettings{.shape = ProtectionShape::kSeparateLegs,
                                       .sleep = SleepOn(c.clock_),
                                       .orders = "stop orders",
                                       .namesOrders = true,
                                       .sizesOrders = true}),
        c_(c),
        sym_(std::move(symbol)) {}

  base::Result<std::vector<ProtectiveOrder>> ListProtective(const base::Context& ctx) override {
    auto rows = c_.openOrderRows(ctx, sym_);
    if (!rows) return base::Unexpected(rows.error());
    std::vector<ProtectiveOrder> out;
    for (const BybitOrderRow& r : *rows) {
      if (r.Symbol != sym_) continue;
      const bool sl = r.IsOurStop() || (!r.IsOurTakeProfit() && isStopLossKind(r.StopOrderType));
      const bool tp = r.IsOurTakeProfit() || isTakeProfitKind(r.StopOrderType);
      const double trigger = bybitFloat(r.TriggerPrice);
      if ((!sl && !tp) || !(trigger > 0)) continue;
      // What one that filled a part still closes is what is left of it.
      const double qty = bybitFloat(r.Qty);
      const double filled = std::clamp(bybitFloat(r.CumExecQty), 0.0, qty);
      ProtectiveOrder o =
          MarkedLeg(r.OrderID, r.OrderLinkID, sl, trigger, qty - filled, base::ToLower(r.Side));
      o.Filled = filled;
      o.CreatedAt = bybitMillis(r.CreatedTime);
      out.push_back(std::move(o));
    }
    return out;
  }
  base::Result<void> CancelProtective(const base::Context& ctx,
                                      const ProtectiveOrder& order) override {
    return c_.cancelForSymbol(ctx, sym_, order.OrderID);
  }
  base::Result<std::string> PlaceProtective(const base::Context& ctx,
                                            const ProtectivePlacement& p) override {
    if (!row_) {
      if (auto pos = Position(ctx); !pos) return base::Unexpected(pos.error());
    }
    const bool stop = p.Stop.has_value();
    return c_.conditionalClose(ctx, *row_, stop, stop ? *p.Stop : p.TakeProfit.value_or(0), p.Size,
                               p.ClientOrderID);
  }
  base::Result<ProtectedPosition> Position(const base::Context& ctx) override {
    auto row = c_.openRow(ctx, sym_);
    if (!row) return base::Unexpected(base::Errorf("trading-stop on %s: %w", sym_, row.error()));
    row_ = *row;
    side_ = row->positionSide();
    return ProtectedPosition{.Short = side_ == kShort, .Market = bybitFloat(row->MarkPrice)};
  }
  // On a long both levels down to the tick, on a short up.
  base::Result<double> PlaceableLevel(const base::Context& ctx, bool stop, double level,
                                      double) override {
    std::string tick;
    if (auto inst = c_.Instrument(ctx, sym_); inst) tick = inst->TickSize;
    auto at = bybitRoundPriceForSide(level, tick, side_, stop ? "stop-loss" : "take-profit");
    if (!at) return base::Unexpected(at.error());
    return base::ParseFloat(*at);
  }

 private:
  BybitConnector& c_;
  const std::string sym_;
  std::string side_ = std::string(kLong);
  std::optional<BybitPositionRow> row_;  // the position the orders close
};

base::Result<std::unique_ptr<StopMoveVenue>> BybitConnector::ProtectiveOrders(
    const std::string& symbol) {
  return std::make_unique<bybitPositionLevels>(*this, normalizeBybitSymbol(symbol));
}

base::Result<void> BybitConnector::SetStopLoss(const base::Context& ctx, const std::string& symbol,
                                               double price) {
  return ModifyTPSL(ctx, symbol, std::nullopt, price);
}

base::Result<void> BybitConnector::SetTakeProfit(const base::Context& ctx,
                                                 const std::string& symbol, double price) {
  return ModifyTPSL(ctx, symbol, price, std::nullopt);
}

base::Result<void> BybitConnector::ModifyTPSL(const base::Context& ctx, const std::string& symbol,
                                              std::optional<double> take_profit,
                                              std::optional<double> stop_loss) {
  return WithoutStopID(ModifyTPSLReporting(ctx, symbol, take_profit, stop_loss));
}

// The levels move through the one stop-move engine. Named by the symbol alone, they carry no
// share of the position: a stop of the whole position would close what the user or another
// connection holds there, so none is placed (the engine is given no size, and each placement
// refuses).
base::Result<std::string> BybitConnector::ModifyTPSLReporting(const base::Context&,
                                                              const std::string& symbol,
                                                              std::optional<double> take_profit,
                                                              std::optional<double> stop_loss) {
  if (!take_profit && !stop_loss) return std::string();
  return base::Unexpected(BeforeOrderSent(base::Errorf(
      "bybit: a stop-loss or take-profit of this app on %s is an order sized to its own share of "
      "the position, and this call names no share; one of the whole position would also close "
      "what you or another connection hold there -- nothing was sent",
      normalizeBybitSymbol(symbol))));
}

}  // namespace zelvor::broker::bybit
