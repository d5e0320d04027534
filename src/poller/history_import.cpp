// The import of a venue's trade history into the user's track record: the closed round trips a
// connection made at its venue since a time (outside this app, or before it ran) are reported to
// the cloud journal as an open followed by a close each, under the agent the user names.
//
// Nothing local changes: no twin, no log row, so no twin lock is taken and the poll, the
// protection pass and manual operations go on meanwhile. What was imported is not remembered
// here either: an import run again sends every open again under the venue's opening trade id,
// and the cloud service answers a round trip it already holds closed with status "closed".

#include <string>
#include <utility>

#include "base/format.h"
#include "base/strings.h"
#include "poller/manual.h"
#include "poller/poller.h"
#include "poller/twin_close.h"
#include "zelvor/reports.h"

namespace zelvor::poller {
namespace {

constexpr std::string_view kImportNote = "imported from the venue's trade journal";

// A round trip can be journalled only with the fill that opened it: its id is the record's
// exchange order id, which is what makes a repeated import find the record made before.
bool usableRoundTrip(const broker::ClosedTrade& t) {
  return !t.OpenTradeID.empty() && t.Quantity > 0 && t.EntryPrice > 0;
}

}  // namespace

std::pair<ImportSummary, base::Error> Poller::ImportHistory(const base::Context& ctx,
                                                            const std::string& slug,
                                                            const std::string& connection_id,
                                                            base::Time since) {
  ImportSummary sum;
  sum.Since = since;
  auto stop = [&sum](base::Error err) { return std::pair{sum, std::move(err)}; };

  // 1.-7. Who, where, and a venue that can tell.
  if (base::TrimSpace(slug).empty()) return stop(base::NewError("agent_slug is required"));
  if (base::TrimSpace(connection_id).empty()) {
    return stop(base::NewError("connection_id is required"));
  }
  if (!Reporter) return stop(base::NewError("no server reporter is wired"));
  const std::optional<zelvor::ExecAgentConfig> config = agentExecConfig(slug);
  if (!config) return stop(base::NewError("no exchange connection is configured for this agent"));
  if (!config->ConnectionID.empty() && config->ConnectionID != connection_id) {
    return stop(base::Errorf("agent %s is connected to a different exchange account", slug));
  }
  const std::shared_ptr<exec::Executor> executor = executorFor(slug, *config);
  if (!executor) return stop(base::NewError(std::string(kNoExecutorConfigured)));
  // The kernel executor offers the interface for every venue: whether this venue's connector
  // can export its history is asked of the connector itself.
  auto* history = dynamic_cast<exec::HistoryProvider*>(executor.get());
  if (history == nullptr || !history->ExportsTradeHistory(ctx)) {
    return stop(base::Errorf("%s cannot export its trade history from here", executor->Venue()));
  }

  // 8.-9. The venue's answer.
  base::Result<broker::TradeHistoryReport> report = history->TradeHistory(ctx, since);
  if (!report) return stop(base::Errorf("read venue history: %w", report.error()));
  sum.Considered = static_cast<int>(report->Closed.size());
  sum.SkippedOpen = static_cast<int>(report->OpenSkipped);
  sum.Window = report->Window;

  // 10. One round trip at a time; the first failure ends the import.
  for (const broker::ClosedTrade& t : report->Closed) {
    if (base::Error done = ctx.Err()) {
      sum.Failed = 1;
      return stop(done);
    }
    if (!usableRoundTrip(t)) {
      ++sum.SkippedUnusable;
      logf(
          "history import: skipping %s %s ticket %s -- the venue's record has no usable opening "
          "fill",
          t.Side, t.Symbol, t.ExchangePositionID);
      continue;
    }
    zelvor::TrackRealOpenRequest open;
    open.Venue = executor->Venue();
    open.Symbol = t.Symbol;
    open.Side = t.Side;
    open.EntryPrice = t.EntryPrice;
    open.EntryQuantity = t.Quantity;
    open.Source = std::string(zelvor::kReportSourceImport) + slug;
    open.Note = std::string(kImportNote);
    open.ConnectionID = connection_id;
    open.SubscriptionID = config->SubscriptionID;
    open.ExchangeOrderID = t.OpenTradeID;
    open.ExchangePositionID = t.ExchangePositionID;
    if (!t.OpenedAt.IsZero()) open.EntryTimestamp = t.OpenedAt;
    base::Result<zelvor::RealExecutionRecord> record = Reporter->TrackRealOpen(ctx, open);
    if (!record) {
      sum.Failed = 1;
      return stop(base::Errorf("journal open for %s ticket %s (closed %s): %w", t.Symbol,
                               t.ExchangePositionID, t.ClosedAt.Format(base::kRFC3339),
                               record.error()));
    }
    if (base::EqualFold(record->Status, "closed")) {
      ++sum.AlreadyPresent;
      continue;
    }
    if (record->ID.empty()) {
      sum.Failed = 1;
      return stop(base::Errorf("journal open for %s ticket %s returned no record id", t.Symbol,
                               t.ExchangePositionID));
    }
    zelvor::TrackRealCloseRequest close;
    close.ID = record->ID;
    close.ConnectionID = connection_id;
    close.ExitPrice = t.ExitPrice;
    close.ExitQuantity = t.Quantity;
    close.RealizedPnl = t.RealizedPnL;
    close.Fees = t.Fees;
    close.Note = std::string(kImportNote);
    if (!t.ClosedAt.IsZero()) close.ExitTimestamp = t.ClosedAt;
    if (base::Result<void> r = Reporter->TrackRealClose(ctx, close); !r) {
      sum.Failed = 1;
      return stop(base::Errorf("journal close for %s ticket %s (record %s): %w", t.Symbol,
                               t.ExchangePositionID, record->ID, r.error()));
    }
    ++sum.Imported;
  }

  // 11.
  logf(
      "history import for %s on %s: %d closed round trips in the venue's last %s -- %d imported, "
      "%d already present, %d left out as unusable, %d open tickets skipped",
      slug, connection_id, sum.Considered, sum.Window.Round(base::Hour).String(), sum.Imported,
      sum.AlreadyPresent, sum.SkippedUnusable, sum.SkippedOpen);
  return {sum, base::Error()};
}

}  // namespace zelvor::poller
