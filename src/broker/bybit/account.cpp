// The account side of the Bybit linear connector: the wallet behind balance, account description
// and the credential check; position rows behind positions, leverage, protection and order
// position indexes; leverage; and the position's trading stop, which holds its stop-loss and
// take-profit at the venue.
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
#include "broker/venue_transport.h"
#include "net/url.h"

namespace zelvor::broker::bybit {

namespace {
namespace json = base::json;

bool apiCode(const base::Error& err, std::int64_t code) {
  const BybitAPIError* api = base::As<BybitAPIError>(err);
  return api != nullptr && api->Code == code;
}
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
  for (const auto& r : *rows) {
    if (r.size() != 0) out.push_back(bybitPositionFromRow(r));
  }
  return out;
}

base::Result<std::optional<Position>> BybitConnector::GetPosition(const base::Context& ctx,
                                                                  const std::string& symbol) {
  const std::string sym = normalizeBybitSymbol(symbol);
  auto rows = PositionRows(ctx, sym);
  if (!rows) return base::Unexpected(rows.error());
  for (const auto& r : *rows) {
    if (r.Symbol == sym && r.size() > 0) return std::optional<Position>(bybitPositionFromRow(r));
  }
  return std::optional<Position>();
}

base::Result<BybitPositionRow> BybitConnector::openRow(const base::Context& ctx,
                                                       const std::string& symbol,
                                                       std::string_view side) {
  auto rows = PositionRows(ctx, symbol);
  if (!rows) return base::Unexpected(rows.error());
  std::vector<BybitPositionRow> open;
  for (auto& r : *rows) {
    if (r.Symbol == symbol && r.size() > 0) open.push_back(std::move(r));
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

base::Result<void> BybitConnector::tradingStop(const base::Context& ctx, const std::string& symbol,
                                               std::optional<double> take_profit,
                                               std::optional<double> stop_loss) {
  const std::string sym = normalizeBybitSymbol(symbol);
  if (!take_profit && !stop_loss) return {};
  auto row = openRow(ctx, sym);
  if (!row) return base::Unexpected(base::Errorf("trading-stop on %s: %w", sym, row.error()));
  std::string tick;
  if (auto inst = Instrument(ctx, sym); inst) {
    tick = inst->TickSize;
  } else {
    base::Logf("[BYBIT] instrument lookup for %s failed (%v); sending stop levels unrounded", sym,
               inst.error());
  }
  const std::string side = row->positionSide();
  std::map<std::string, std::string> body{{"category", jsonString("linear")},
                                          {"symbol", jsonString(sym)},
                                          {"positionIdx", base::Itoa(row->PositionIdx)},
                                          {"tpslMode", jsonString("Full")}};
  if (stop_loss) {
    auto sl = bybitRoundPriceForSide(*stop_loss, tick, side, "stop-loss");
    if (!sl) return base::Unexpected(sl.error());
    body["stopLoss"] = jsonString(*sl);
    body["slTriggerBy"] = jsonString("MarkPrice");
  }
  if (take_profit) {
    auto tp = bybitRoundPriceForSide(*take_profit, tick, side, "take-profit");
    if (!tp) return base::Unexpected(tp.error());
    body["takeProfit"] = jsonString(*tp);
    body["tpTriggerBy"] = jsonString("MarkPrice");
  }
  auto r = doRequestWithRetry(ctx, "POST", "/v5/position/trading-stop", "", jsonObject(body));
  if (!r) {
    if (!apiCode(r.error(), 34040)) return base::Unexpected(r.error());
    base::Logf("[BYBIT] trading-stop on %s: level already set (34040), treated as success", sym);
  }
  return {};
}

base::Result<void> BybitConnector::SetStopLoss(const base::Context& ctx, const std::string& symbol,
                                               double price) {
  return tradingStop(ctx, symbol, std::nullopt, price);
}

base::Result<void> BybitConnector::SetTakeProfit(const base::Context& ctx,
                                                 const std::string& symbol, double price) {
  return tradingStop(ctx, symbol, price, std::nullopt);
}

base::Result<void> BybitConnector::ModifyTPSL(const base::Context& ctx, const std::string& symbol,
                                              std::optional<double> take_profit,
                                              std::optional<double> stop_loss) {
  return tradingStop(ctx, symbol, take_profit, stop_loss);
}

base::Result<std::string> BybitConnector::ModifyTPSLReporting(const base::Context& ctx,
                                                              const std::string& symbol,
                                                              std::optional<double> take_profit,
                                                              std::optional<double> stop_loss) {
  auto r = tradingStop(ctx, symbol, take_profit, stop_loss);
  if (!r) return base::Unexpected(r.error());
  return std::string();
}

}  // namespace zelvor::broker::bybit
