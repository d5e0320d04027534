// The MEXC futures connector's view of the account: balance, positions, the account summary,
// leverage, and the factory's construction rule.

#include <cmath>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "base/format.h"
#include "base/json.h"
#include "base/log.h"
#include "base/strings.h"
#include "broker/mexc/mexc.h"
#include "observability/observability.h"
#include "timeutil/timeutil.h"

namespace zelvor::broker::mexc {

namespace {

namespace json = base::json;

// One currency's futures account.
struct mexcAsset {
  std::string Currency;
  double PositionMargin = 0;
  double FrozenBalance = 0;
  double AvailableBalance = 0;
  double CashBalance = 0;
  double Equity = 0;
  double Unrealized = 0;
  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("currency", &mexcAsset::Currency),
      json::Field("positionMargin", &mexcAsset::PositionMargin),
      json::Field("frozenBalance", &mexcAsset::FrozenBalance),
      json::Field("availableBalance", &mexcAsset::AvailableBalance),
      json::Field("cashBalance", &mexcAsset::CashBalance),
      json::Field("equity", &mexcAsset::Equity), json::Field("unrealized", &mexcAsset::Unrealized));
};

// The key under which a symbol's leverage is remembered. Writer and reader both go through it, so
// " btcusdt" when set and "BTCUSDT" when looked up meet in one entry.
std::string leverageKey(std::string_view symbol) { return base::ToUpper(base::TrimSpace(symbol)); }

}  // namespace

// Testnet use is refused first, before any credentials are decrypted. The factory's HTTP client is
// passed on when it has one; otherwise the connector is built without that option. A failure at
// any step is returned as it came, and no connector is made.
base::Result<ConnectorPtr> CreateMEXCConnector(const ConnectorFactory& factory,
                                               const ConnectionConfig& cfg) {
  if (auto refused = MEXCRefuseTestnet(cfg.IsTestnet); !refused) {
    return base::Unexpected(refused.error());
  }
  auto creds = factory.DecryptAPICredentials(cfg, "MEXC", false);
  if (!creds) return base::Unexpected(creds.error());
  std::vector<MEXCOption> options;
  if (factory.HTTPClient()) options.push_back(WithMEXCHTTPClient(factory.HTTPClient()));
  auto c = NewMEXCConnector(std::move(creds->Key), std::move(creds->Secret), cfg.BaseURL, options);
  if (!c) return base::Unexpected(c.error());
  return ConnectorPtr(std::move(*c));
}

// One position per symbol is assumed in the methods below: GetPosition and SetLeverage stop at the
// first open row, and GetAccountInfo reports one-way mode. Declaring hedge positions or several
// per side here would need those changed too.
ConnectorCapabilities MEXCConnector::Capabilities() const {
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

base::Result<AccountBalance> MEXCConnector::GetBalance(const base::Context& ctx) {
  auto data = doRequest(ctx, "GET", "/api/v1/private/account/asset/USDT", {}, std::nullopt);
  if (!data) return base::Unexpected(base::Errorf("mexc balance: %w", data.error()));
  auto a = json::Unmarshal<mexcAsset>(*data);
  if (!a) return base::Unexpected(base::Errorf("mexc balance: failed to parse: %w", a.error()));
  // The total is the venue's equity, and the shape says that it moves with the marks of open
  // positions. MarginAvailable repeats the available balance.
  return AccountBalance{.Currency = "USDT",
                        .TotalBalance = a->Equity,
                        .Shape = std::string(kShapeMarkToMarket),
                        .AvailableBalance = a->AvailableBalance,
                        .UnrealizedPnL = a->Unrealized,
                        .MarginUsed = a->PositionMargin,
                        .MarginAvailable = a->AvailableBalance,
                        .SyncedAt = timeutil::Now()};
}

// Fetches the venue's rows as they are, for one symbol or, when symbol is blank, for the whole
// account. Rows are not filtered here: the caller must test open() itself. A symbol that cannot be
// put in the venue's form fails before any request.
base::Result<std::vector<MEXCPositionRow>> MEXCConnector::PositionRows(
    const base::Context& ctx, std::string_view symbol) const {
  std::map<std::string, std::string> params;
  if (!base::TrimSpace(symbol).empty()) {
    auto vs = MEXCSymbol(symbol);
    if (!vs) return base::Unexpected(vs.error());
    params["symbol"] = *vs;
  }
  auto data =
      doRequest(ctx, "GET", "/api/v1/private/position/open_positions", params, std::nullopt);
  if (!data) return base::Unexpected(base::Errorf("mexc positions: %w", data.error()));
  auto rows = json::Unmarshal<std::vector<MEXCPositionRow>>(*data);
  if (!rows) {
    return base::Unexpected(base::Errorf("mexc positions: failed to parse: %w", rows.error()));
  }
  return rows;
}

// Turns one row into the shared Position form. It needs the contract's details because the venue
// counts in contracts: with a contract of 0.0001 BTC, 1200 contracts become 0.12 BTC. Without them
// the result is an error, not a position of unknown size.
base::Result<Position> MEXCConnector::rowToPosition(const base::Context& ctx,
                                                    const MEXCPositionRow& row) const {
  auto symbol = MEXCSymbolReverse(row.Symbol);
  if (!symbol) {
    return base::Unexpected(base::Errorf("mexc: unreadable position symbol %q", row.Symbol));
  }
  // A volume no integer holds is no count of contracts: refused rather than guessed at.
  const std::optional<std::int64_t> held = mexcWholeCount(row.HoldVol);
  if (!held) {
    return base::Unexpected(
        base::Errorf("mexc: unreadable position volume %v on %s", row.HoldVol, row.Symbol));
  }
  auto contract = Contract(ctx, *symbol);
  if (!contract) return base::Unexpected(contract.error());
  Position p;
  p.ID = row.id();
  p.ExchangePositionID = p.ID;
  p.Symbol = *symbol;
  p.Side = row.side();
  p.Quantity = mexcBaseUnits(*held, *contract);
  // A holding average of 0 counts as not given, and the opening average stands in.
  p.EntryPrice = row.HoldAvgPrice == 0 ? row.OpenAvgPrice : row.HoldAvgPrice;
  p.UnrealizedPnL = row.UnrealizedPnl;
  p.RealizedPnL = row.Realized;
  p.Leverage = row.Leverage;
  p.LiquidationPrice = row.LiquidatePric;
  p.MarginMode = row.marginMode();
  p.SyncedAt = timeutil::Now();
  // Without this test a missing time would read as 1 January 1970.
  if (row.CreateTime > 0) p.OpenedAt = base::Time::UnixMilli(row.CreateTime);
  return p;
}

base::Result<std::vector<Position>> MEXCConnector::GetPositions(const base::Context& ctx) {
  auto rows = PositionRows(ctx, "");
  if (!rows) return base::Unexpected(rows.error());
  std::vector<Position> out;
  // Open rows whose size could not be read (their contract's details could not be fetched, or
  // the row itself cannot be read): the list is not whole, and no reader may take them for flat.
  std::vector<std::pair<std::string, base::Error>> unread;
  for (const MEXCPositionRow& row : *rows) {
    // Skipped before conversion, so a closed row with unreadable data cannot fail the list.
    if (!row.open()) continue;
    auto p = rowToPosition(ctx, row);
    if (!p) {
      observability::RecordBrokerSyncError("mexc");
      // The loop goes on after a bad row so that the error can cover the others too; the symbol is
      // blank when even that cannot be read.
      unread.emplace_back(MEXCSymbolReverse(row.Symbol).value_or(""), p.error());
      continue;
    }
    out.push_back(std::move(*p));
  }
  // One unread row fails the call, but the positions that were read are handed to the error. With
  // three open rows and one unreadable, it is built from two positions and one failure.
  if (!unread.empty()) {
    return base::Unexpected(NewUnreadPositionRows("mexc", std::move(out), unread));
  }
  return out;
}

// An empty optional means that the venue reported no open position; an unreadable open row is an
// error instead, so that it cannot pass for flat.
base::Result<std::optional<Position>> MEXCConnector::GetPosition(const base::Context& ctx,
                                                                 const std::string& symbol) {
  auto rows = PositionRows(ctx, symbol);
  if (!rows) return base::Unexpected(rows.error());
  for (const MEXCPositionRow& row : *rows) {
    if (!row.open()) continue;
    auto p = rowToPosition(ctx, row);
    if (!p) return base::Unexpected(p.error());
    return std::optional<Position>(std::move(*p));
  }
  return std::optional<Position>();
}

base::Result<AccountInfo> MEXCConnector::GetAccountInfo(const base::Context& ctx) {
  auto bal = GetBalance(ctx);
  if (!bal) return base::Unexpected(bal.error());
  // Isolated is the starting margin mode; the first open row below, if there is one, replaces it.
  AccountInfo info{.AccountID = "mexc-futures",
                   .AccountName = "MEXC USDT-M Futures",
                   .BrokerType = "mexc",
                   .Currency = bal->Currency,
                   .TotalBalance = bal->TotalBalance,
                   .AvailableBalance = bal->AvailableBalance,
                   .UnrealizedPnL = bal->UnrealizedPnL,
                   .MarginUsed = bal->MarginUsed,
                   .PositionMode = "one-way",
                   .MarginMode = "isolated",
                   .Status = "active"};
  // The summary stands without the position read: it only refines the margin mode and leverage.
  if (auto rows = PositionRows(ctx, "")) {
    for (const MEXCPositionRow& row : *rows) {
      if (!row.open()) continue;
      info.MarginMode = row.marginMode();
      // A leverage of 0 leaves the field as it was; the loop ends with the first open row either
      // way.
      if (row.Leverage > 0) info.Leverage = row.Leverage;
      break;
    }
  }
  return info;
}

// 0 means that nothing is remembered for the symbol. The value is copied out while the shared lock
// is held, so a SetLeverage running at the same time cannot disturb the lookup.
double MEXCConnector::leverageFor(std::string_view symbol) const {
  std::shared_lock lock(leverageMu);
  auto it = leverage.find(leverageKey(symbol));
  return it == leverage.end() ? 0 : it->second;
}

// The venue's own figure on an open position wins over the remembered one. For a flat symbol the
// answer is what SetLeverage last stored in this connector, or 0 when it stored nothing. A failed
// position read is an error and does not fall back to memory.
base::Result<double> MEXCConnector::GetLeverage(const base::Context& ctx,
                                                const std::string& symbol) {
  auto rows = PositionRows(ctx, symbol);
  if (!rows) return base::Unexpected(rows.error());
  for (const MEXCPositionRow& row : *rows) {
    if (row.open() && row.Leverage > 0) return row.Leverage;
  }
  const double remembered = leverageFor(symbol);
  return remembered > 0 ? remembered : 0;
}

// The value is remembered in the connector and, when a position is open, also sent to the venue,
// which changes leverage by position ID. Invalid values and a contract that cannot be looked up
// are refused before either happens.
base::Result<void> MEXCConnector::SetLeverage(const base::Context& ctx, const std::string& symbol,
                                              double lev) {
  // NaN and the infinities are no leverage, and converting them to the venue's integer is
  // undefined: refused before anything is read or sent.
  if (!(lev > 0) || !std::isfinite(lev)) {
    return base::Unexpected(base::Errorf("mexc: leverage must be positive, got %v", lev));
  }
  // The venue takes a whole leverage of at least 1, counted as the order road counts it: 0.5
  // would go out as 0, and 1e300 has no integer at all.
  const std::optional<std::int64_t> whole = mexcWholeCount(lev);
  if (!whole || *whole < 1) {
    return base::Unexpected(base::Errorf(
        "mexc: leverage %v cannot be sent: the venue takes a whole leverage from 1 up; nothing was "
        "sent",
        lev));
  }
  auto contract = Contract(ctx, symbol);
  if (!contract) return base::Unexpected(contract.error());
  // The maximum binds when it reads as a positive number; otherwise no upper limit is applied
  // here.
  if (auto max = contract->MaxLeverage.Float64(); max && *max > 0 && lev > *max) {
    return base::Unexpected(base::Errorf("mexc %s: leverage %v exceeds the venue maximum of %v",
                                         contract->Symbol, lev, *max));
  }
  {
    // The inner block frees the lock before the requests below, so readers of the leverage are not
    // held up by the network.
    std::unique_lock lock(leverageMu);
    leverage[leverageKey(symbol)] = lev;
  }
  auto rows = PositionRows(ctx, symbol);
  if (!rows) return base::Unexpected(rows.error());
  for (const MEXCPositionRow& row : *rows) {
    if (!row.open()) continue;
    json::Value body = json::Value::Object();
    body.Set("positionId", row.id());
    body.Set("leverage", *whole);
    auto text = body.DumpSorted();
    if (!text) return base::Unexpected(text.error());
    auto r = doRequest(ctx, "POST", "/api/v1/private/position/change_leverage", {}, *text);
    if (!r) {
      return base::Unexpected(
          base::Errorf("mexc set leverage %s: %w", contract->Symbol, r.error()));
    }
    return {};
  }
  // No position: the leverage takes effect with the next opening order.
  return {};
}

}  // namespace zelvor::broker::mexc
