// The registry header goes first: it names its own types as zelvor::broker::..., which would
// resolve inside zelvor::zelvor once a cloud-client header has declared that namespace.
#include "broker/registry.h"

#include "app/reconcile.h"

#include <set>
#include <thread>
#include <utility>

#include "app/probe.h"
#include "base/log.h"
#include "base/strings.h"
#include "exec/kernel.h"
#include "timeutil/timeutil.h"

namespace zelvor::app {

// The text is parsed before the lookup, so the answer follows the parsed type and not the spelling
// in the row. A type without a declaration counts as having no account book and is skipped by the
// pass.
bool accountBookVenue(std::string_view broker_type) {
  std::optional<broker::VenueDeclaration> d =
      broker::Declaration(broker::ParseBrokerType(broker_type));
  return d && d->HasAccountBook;
}

// A type without a declaration gives false, so its equity would not be marked partial.
bool quoteBalanceOnlyVenue(std::string_view broker_type) {
  std::optional<broker::VenueDeclaration> d =
      broker::Declaration(broker::ParseBrokerType(broker_type));
  return d && d->QuoteBalanceOnly;
}

// One full pass: each connection is read once, its positions go to the cloud, and its account
// joins a summary published at the end. If the configuration cannot be fetched the pass stops
// before touching the sink, so the summary published earlier stays in place.
void connReconciler::reconcileOnce(const base::Context& ctx) {
  if (client_ == nullptr || factory_ == nullptr) return;
  base::Result<std::vector<zelvor::ExecAgentConfig>> rows = client_->ExecutionConfig(ctx);
  if (!rows) {
    base::Logf("reconcile: execution-config fetch failed: %v", rows.error());
    return;
  }
  // Taken once, so that the choice to read accounts and the publishing at the end rest on the same
  // sink, which also stays alive for the whole pass.
  const std::shared_ptr<accountSink> sink = cache;
  std::vector<ExchangeAccount> entries;
  std::set<std::string, std::less<>> met;
  for (const zelvor::ExecAgentConfig& row : *rows) {
    // Several agents may share a connection, and the first row stands for it. Rows for c1, c1 and
    // c2 lead to two reads, not three.
    if (row.ConnectionID.empty() || !met.insert(row.ConnectionID).second) continue;
    if (webhookConnection(vault_.get(), row.ConnectionID)) continue;
    if (!accountBookVenue(row.BrokerType)) continue;
    // Parsed, unlike the equity report: reconciliation accepts the id however it was typed.
    const bool reportable = broker::IsCrypto(broker::ParseBrokerType(row.BrokerType));

    // Taken before the venue is asked, so the report never claims to be newer than the positions
    // in it.
    const base::Time reconciledAt = timeutil::Now();
    Snapshot snap = snapshotConnection(ctx, row, sink != nullptr);
    // Comes before the sink check, because the cloud gets its report even when no account summary
    // is kept.
    if (reportable) reportPositions(ctx, row, snap, reconciledAt);

    if (sink == nullptr) continue;
    // An account is left out only when both reads failed. With one failure it still gets an entry,
    // built from the half that arrived and the error of the other.
    if (snap.positionsErr && snap.accountErr) continue;
    ExchangeAccount entry = buildExchangeAccount(row, snap.account, snap.accountErr, snap.positions,
                                                 snap.positionsErr, timeutil::Now());
    // Added only to a list that was really read; after a failed read there is no empty list to
    // explain.
    if (snap.blindFeed && !snap.positionsErr) {
      entry.PositionsNote =
          "this venue cannot list positions opened outside this app, so an empty list is not "
          "proof the account is flat";
    }
    entry.EquityPartial = quoteBalanceOnlyVenue(row.BrokerType);
    // Needs the finished entry, since the conversion uses its currency and equity.
    entry.EquityUSD = coinEquityUSD(ctx, row, entry);
    entries.push_back(std::move(entry));
  }
  // A cancelled pass may hold reads that were cut short, so it is not published. An empty list
  // from a completed pass is, which clears accounts that are no longer configured.
  if (sink == nullptr || ctx.Done()) return;
  sink->SetAccount(buildAccountSummary(std::move(entries), timeutil::Now()));
}

// Sends the complete list for one connection, and an empty list says the book is flat. That is why
// a blind feed or a failed read sends nothing at all.
void connReconciler::reportPositions(const base::Context& ctx, const zelvor::ExecAgentConfig& row,
                                     const Snapshot& snap, base::Time reconciledAt) {
  // Checked before the read error, so a blind venue logs this line whether or not its read worked.
  if (snap.blindFeed) {
    base::Logf(
        "reconcile %s (%s): skipped -- this venue cannot report the positions this app opened, "
        "so an empty read is not proof the book is flat; the local twin is the only record",
        row.ConnectionID, row.BrokerType);
    return;
  }
  if (snap.positionsErr) {
    // A simulated stand-in was already logged, once, by connectorFor.
    if (!base::Is(snap.positionsErr, exec::ErrSimulatedLive)) {
      base::Logf("reconcile %s (%s): %v", row.ConnectionID, row.BrokerType, snap.positionsErr);
    }
    return;
  }
  zelvor::ReconcilePositionsRequest req;
  req.ConnectionID = row.ConnectionID;
  req.ReconciledAt = reconciledAt.UTC().Format(base::kRFC3339);
  req.Positions.reserve(snap.positions.size());
  for (const broker::Position& p : snap.positions) {
    zelvor::PositionReport r;
    r.Symbol = p.Symbol;
    r.Side = p.Side;
    r.Quantity = p.Quantity;
    r.EntryPrice = p.EntryPrice;
    r.MarkPrice = p.MarkPrice;
    r.UnrealizedPnl = p.UnrealizedPnL;
    r.Leverage = p.Leverage;
    r.LiquidationPrice = p.LiquidationPrice;
    r.StopLoss = p.StopLoss;
    r.TakeProfit = p.TakeProfit;
    r.MarginMode = p.MarginMode;
    r.ExchangePositionID = p.ExchangePositionID;
    // A venue that gives no opening time leaves the field unset instead of sending a zero date.
    if (!p.OpenedAt.IsZero()) r.OpenedAt = p.OpenedAt;
    req.Positions.push_back(std::move(r));
  }
  // A failed post is only logged. Nothing is queued, as the next pass reads and sends the whole
  // list again.
  if (auto sent = client_->ReconcilePositions(ctx, req); !sent) {
    base::Logf("reconcile %s (%s): post: %v", row.ConnectionID, row.BrokerType, sent.error());
  }
}

// Errors are stored in the snapshot instead of ending it, so a failed position read does not
// prevent the account read. The caller decides what each failure means.
connReconciler::Snapshot connReconciler::snapshotConnection(const base::Context& ctx,
                                                            const zelvor::ExecAgentConfig& row,
                                                            bool wantAccount) {
  Snapshot s;
  // When fetch is set it replaces the connector entirely, and the account and blind-feed functions
  // beside it are optional. A missing fetchBlindFeed counts as a venue that sees its positions.
  if (fetch) {
    if (auto positions = fetch(ctx, row)) {
      s.positions = std::move(*positions);
    } else {
      s.positionsErr = positions.error();
    }
    if (wantAccount && fetchAccount) {
      if (auto account = fetchAccount(ctx, row)) {
        s.account = std::move(*account);
      } else {
        s.accountErr = account.error();
      }
    }
    s.blindFeed = fetchBlindFeed ? fetchBlindFeed(row) : false;
    return s;
  }

  base::Result<broker::ConnectorPtr> conn = connectorFor(ctx, *factory_, vault_, row);
  if (!conn) {
    // Without a connector neither read can happen, so both errors are set and the caller leaves
    // the account out of the summary.
    s.positionsErr = conn.error();
    s.accountErr = conn.error();
    return s;
  }
  // A connector without this interface is taken to see every open position.
  if (auto scope = broker::As<broker::PositionFeedScope>(*conn)) {
    s.blindFeed = !scope->SeesOpenPosition("*");
  }
  if (auto positions = (*conn)->GetPositions(ctx)) {
    s.positions = std::move(*positions);
  } else {
    s.positionsErr = positions.error();
  }
  if (wantAccount) {
    if (auto account = (*conn)->GetAccountInfo(ctx)) {
      s.account = std::move(*account);
    } else {
      s.accountErr = account.error();
    }
  }
  return s;
}

// Gives a dollar value only for equity held in a coin: 0.5 BTC at an index price of 60000 becomes
// 30000. No value means that none was worked out, not that the equity is zero.
std::optional<double> connReconciler::coinEquityUSD(const base::Context& ctx,
                                                    const zelvor::ExecAgentConfig& row,
                                                    const ExchangeAccount& entry) {
  const std::string currency = base::ToUpper(base::TrimSpace(entry.Currency));
  if (currency.empty() || currency == "USD" || currency == "USDT" || currency == "USDC") {
    return std::nullopt;
  }
  // Leaves before the price lookup, so an empty account costs no extra venue call.
  if (entry.Equity == 0) return std::nullopt;
  base::Result<double> price = indexPrice(ctx, row, currency);
  // Written as a negated comparison so that NaN is refused along with zero and negative prices.
  if (!price || !(*price > 0)) return std::nullopt;
  return entry.Equity * *price;
}

base::Result<double> connReconciler::indexPrice(const base::Context& ctx,
                                                const zelvor::ExecAgentConfig& row,
                                                const std::string& currency) {
  if (fetchIndex) return fetchIndex(ctx, row, currency);
  base::Result<broker::ConnectorPtr> conn = connectorFor(ctx, *factory_, vault_, row);
  if (!conn) return base::Unexpected(conn.error());
  if (auto reader = broker::As<broker::DeribitMarketReader>(*conn)) {
    // The currency arrives trimmed and in capitals, so " btc " has become "BTC-PERPETUAL" by this
    // point.
    base::Result<broker::DeribitTicker> ticker = reader->GetTicker(ctx, currency + "-PERPETUAL");
    if (!ticker) return base::Unexpected(ticker.error());
    return ticker->IndexPrice;
  }
  return base::Unexpected(
      base::Errorf("%s publishes no index price for %s", row.BrokerType, currency));
}

void reconcileLoop(const base::Context& ctx, base::Duration interval,
                   std::shared_ptr<connReconciler> reconciler, std::shared_ptr<TickSource> ticks) {
  // A period of 0 or below cannot drive a ticker; the loop keeps its usual minute instead.
  if (interval <= base::Duration{}) interval = kReconcileInterval;
  base::Logf("reconciling BYOK positions every %s", interval);
  // The reconciler is captured by reference, which relies on the callback being used only until
  // runEveryTick returns.
  runEveryTick(ctx, interval, std::move(ticks),
               [&reconciler](const base::Context& c) { reconciler->reconcileOnce(c); });
}

// The loop runs under a child context, so it ends with the caller's context or through the cancel
// function given to the returned BackgroundLoop, which also takes over the thread.
BackgroundLoop StartReconciliation(const base::Context& ctx,
                                   std::shared_ptr<connReconciler> reconciler,
                                   base::Duration interval, std::shared_ptr<TickSource> ticks) {
  auto [loopCtx, cancel] = base::WithCancel(ctx);
  // The thread holds its own share of the reconciler and the tick source, so the caller may drop
  // its copies. The lambda is mutable because both are moved on into the loop.
  std::thread t(
      [loopCtx, reconciler = std::move(reconciler), interval, ticks = std::move(ticks)]() mutable {
        reconcileLoop(loopCtx, interval, std::move(reconciler), std::move(ticks));
      });
  return BackgroundLoop(std::move(cancel), std::move(t));
}

}  // namespace zelvor::app
