// The registry header goes first: it names its own types as zelvor::broker::..., which would
// resolve inside zelvor::zelvor once a cloud-client header has declared that namespace.
#include "broker/registry.h"

#include "app/equity.h"

#include <cmath>
#include <set>
#include <utility>

#include "app/probe.h"
#include "base/log.h"
#include "base/strings.h"
#include "broker/verdicts.h"
#include "exec/kernel.h"
#include "timeutil/timeutil.h"
#include "vault/credentials.h"
#include "vault/records.h"

namespace zelvor::app {

// ---- The account summary ----

namespace {

// The row's venue for people: the broker type with its first letter raised.
std::string labelBrokerName(const std::string& broker_type) {
  if (broker_type.empty()) return "exchange";
  std::string name = broker_type;
  if (name[0] >= 'a' && name[0] <= 'z') name[0] = static_cast<char>(name[0] - 'a' + 'A');
  return name;
}

}  // namespace

ExchangeAccount buildExchangeAccount(const zelvor::ExecAgentConfig& row,
                                     const std::optional<broker::AccountInfo>& account,
                                     const base::Error& accountErr,
                                     const std::vector<broker::Position>& positions,
                                     const base::Error& positionsErr, base::Time readAt) {
  ExchangeAccount e;
  e.Label = row.AgentName + " - " + labelBrokerName(row.BrokerType) + " (" +
            (row.IsTestnet ? "TESTNET" : "LIVE") + ")";
  e.ConnectionID = row.ConnectionID;
  e.AgentSlug = row.AgentSlug;
  e.BrokerType = row.BrokerType;
  e.IsTestnet = row.IsTestnet;
  e.SyncedAt = readAt;
  if (accountErr) e.BalanceErr = accountErr.Text();
  if (account) {
    e.Currency = account->Currency;
    e.WalletBalance = account->TotalBalance;
    e.Available = account->AvailableBalance;
    e.MarginAvailable = account->AvailableBalance;
    e.MarginUsed = account->MarginUsed;
    e.UnrealizedPnl = account->UnrealizedPnL;
    e.Equity = account->TotalBalance + account->UnrealizedPnL;
    e.VenueMaxLeverage = account->MaxLeverage;
  }
  if (positionsErr) e.PositionsErr = positionsErr.Text();
  // Hydra quotes no live mark, so its liquidation distances mean nothing.
  const bool noLiveMark = base::EqualFold(row.BrokerType, "hydra");
  e.Positions.reserve(positions.size());
  for (const broker::Position& p : positions)
    e.Positions.push_back(toAccountPosition(p, noLiveMark));
  return e;
}

accountPosition toAccountPosition(const broker::Position& p, bool noLiveMark) {
  accountPosition a;
  a.Symbol = p.Symbol;
  a.Side = p.Side;
  a.Qty = p.Quantity;
  a.Entry = p.EntryPrice;
  a.Mark = p.MarkPrice;
  a.Liq = p.LiquidationPrice;
  a.LeverageCurrent = p.Leverage;
  a.MarginMode = p.MarginMode;
  a.UnrealizedPnl = p.UnrealizedPnL;
  a.ExchangePositionID = p.ExchangePositionID;
  a.NoLiveMark = noLiveMark;
  if (!p.OpenedAt.IsZero()) a.OpenedAt = p.OpenedAt;
  if (broker::IsDeribitOptionName(p.Symbol)) a.PriceUnit = "coin";
  if (const double notional = std::fabs(p.Quantity) * p.EntryPrice; notional > 0) {
    a.UnrealizedPnlPct = p.UnrealizedPnL / notional * 100;
  }
  if (p.MarkPrice > 0 && p.LiquidationPrice > 0) {
    a.LiqDistancePct = std::fabs(p.MarkPrice - p.LiquidationPrice) / p.MarkPrice * 100;
  }
  return a;
}

bool isUSDFamily(std::string_view currency) {
  const std::string c = base::ToUpper(base::TrimSpace(currency));
  return c.empty() || c == "USD" || c == "USDC" || c == "USDD" || c == "USDT" || c == "BUSD" ||
         c == "TUSD";
}

AccountSummary buildAccountSummary(std::vector<ExchangeAccount> entries, base::Time at) {
  AccountSummary s;
  AccountAggregate& a = s.Aggregate;
  a.Currency = "USD";
  for (const ExchangeAccount& e : entries) {
    ++a.ExchangeCount;
    if (!e.BalanceErr.empty() || !e.PositionsErr.empty()) ++a.ErrorCount;
    const bool summable = isUSDFamily(e.Currency) && !e.EquityPartial;
    if (e.IsTestnet) {
      ++a.TestnetCount;
      if (summable) a.TestnetEquity += e.Equity;
      continue;
    }
    ++a.LiveCount;
    if (summable) {
      a.LiveEquity += e.Equity;
      a.LiveUnrealizedPnl += e.UnrealizedPnl;
    }
    for (const accountPosition& p : e.Positions) {
      if (p.NoLiveMark || !(p.LiqDistancePct > 0)) continue;
      if (a.ClosestLiqPct == 0 || p.LiqDistancePct < a.ClosestLiqPct) {
        a.ClosestLiqPct = p.LiqDistancePct;
      }
    }
  }
  s.UpdatedAt = at;
  s.Stale = false;
  s.Exchanges = std::move(entries);
  return s;
}

// ---- Connections ----

bool webhookConnection(const vault::Vault* v, const std::string& connection_id) {
  std::optional<vault::VenueCredentials> stored = vault::ConnectionEntry(v, connection_id);
  return stored && !stored->WebhookURL.empty();
}

// ---- The equity reporter ----

void equityReporter::reportOnce(const base::Context& ctx) {
  if (client_ == nullptr || factory_ == nullptr) return;
  base::Result<std::vector<zelvor::ExecAgentConfig>> rows = client_->ExecutionConfig(ctx);
  if (!rows) {
    base::Logf("equity report: execution-config fetch failed: %v", rows.error());
    return;
  }
  std::set<std::string, std::less<>> met;
  for (const zelvor::ExecAgentConfig& row : *rows) {
    if (row.ConnectionID.empty() || !met.insert(row.ConnectionID).second) continue;
    if (webhookConnection(vault_.get(), row.ConnectionID)) continue;
    // Exactly as written: the service files equity only under the crypto venues' own ids.
    if (!broker::IsCrypto(row.BrokerType)) continue;
    reportRow(ctx, row);
  }
}

void equityReporter::reportRow(const base::Context& ctx, const zelvor::ExecAgentConfig& row) {
  base::Result<broker::ConnectorPtr> conn = connectorFor(ctx, *factory_, vault_, row);
  if (!conn) {
    // A simulated stand-in was already logged, once, by connectorFor.
    if (!base::Is(conn.error(), exec::ErrSimulatedLive)) {
      base::Logf("equity report: connector for %s: %v", row.ConnectionID, conn.error());
    }
    return;
  }
  const base::Time readAt = timeutil::Now();
  base::Result<broker::AccountBalance> balance = (*conn)->GetBalance(ctx);
  if (!balance) {
    base::Logf("equity report: balance for %s: %v", row.ConnectionID, balance.error());
    return;
  }
  const zelvor::ReportEquityRequest req{
      .Balance = balance->ClosedBalance(), .Equity = balance->Equity(), .AsOf = readAt};
  base::Result<zelvor::ReportEquityResponse> resp =
      client_->ReportEquity(ctx, row.ConnectionID, req);
  if (!resp) {
    base::Logf("equity report: post for %s: %v", row.ConnectionID, resp.error());
    return;
  }
  if (!resp->Accepted) {
    base::Logf("equity report: %s refused (%s); the minute at %s already has a reading",
               row.ConnectionID, resp->Reason, resp->CapturedAt.Format(base::kRFC3339));
  }
}

// ---- Background loops ----

BackgroundLoop& BackgroundLoop::operator=(BackgroundLoop&& other) noexcept {
  if (this != &other) {
    Stop();
    cancel_ = std::move(other.cancel_);
    thread_ = std::move(other.thread_);
  }
  return *this;
}

void BackgroundLoop::Stop() {
  if (cancel_) cancel_();
  if (thread_.joinable()) thread_.join();
}

void runEveryTick(const base::Context& ctx, base::Duration period,
                  std::shared_ptr<TickSource> ticks,
                  const std::function<void(const base::Context&)>& pass) {
  // The trigger queue's tick side collapses ticks that fall due during a pass and wakes the
  // wait when the context ends; no trigger is ever sent on this one.
  auto queue = std::make_shared<TriggerQueue>();
  auto [tickCtx, stopTicks] = base::WithCancel(ctx);
  // Without a source of its own the loop ticks on the monotonic clock; that source's thread is
  // joined when this function returns, after its context has ended.
  ClockTickSource clock;
  TickSource* source = ticks != nullptr ? ticks.get() : &clock;
  source->Start(tickCtx, period, [queue] { queue->tick(); });
  const std::uint64_t wakeID = ctx.OnCancel([queue] { queue->wake(); });
  pass(ctx);
  while (queue->nextEvent(ctx).kind != TriggerQueue::Event::Kind::kDone) pass(ctx);
  ctx.RemoveOnCancel(wakeID);
  stopTicks();
}

void equityReportLoop(const base::Context& ctx,
                      std::shared_ptr<const broker::ConnectorFactory> factory,
                      std::shared_ptr<vault::Vault> v, std::shared_ptr<zelvor::Client> client,
                      base::Duration interval, std::shared_ptr<TickSource> ticks) {
  if (interval <= base::Duration{}) interval = kEquityReportInterval;
  base::Logf("reporting BYOK account equity every %s", interval);
  equityReporter reporter(std::move(factory), std::move(v), std::move(client));
  runEveryTick(ctx, interval, std::move(ticks),
               [&reporter](const base::Context& c) { reporter.reportOnce(c); });
}

BackgroundLoop StartEquityReports(const base::Context& ctx,
                                  std::shared_ptr<const broker::ConnectorFactory> factory,
                                  std::shared_ptr<vault::Vault> v,
                                  std::shared_ptr<zelvor::Client> client, base::Duration interval,
                                  std::shared_ptr<TickSource> ticks) {
  auto [loopCtx, cancel] = base::WithCancel(ctx);
  std::thread t([loopCtx, factory = std::move(factory), v = std::move(v),
                 client = std::move(client), interval, ticks = std::move(ticks)]() mutable {
    equityReportLoop(loopCtx, std::move(factory), std::move(v), std::move(client), interval,
                     std::move(ticks));
  });
  return BackgroundLoop(std::move(cancel), std::move(t));
}

}  // namespace zelvor::app
