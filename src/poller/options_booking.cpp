// What happens after an options entry was decided: a fill becomes a coin-priced twin (USD on
// the webhook avenue), an open report in USD, a trade-log row and an "executed" signal-log row;
// a refusal becomes the signal's outcome, kept for up to three tries when it may pass by itself.
//
// Once the venue has filled, nothing here fails the booking: the twin write is tried twice and
// a twin that still cannot be saved is said loudly, in the log and in the protection log, with
// the advice to adopt the position; report and log failures are logged and skipped. The open
// report is kept on the twin until its record id is stamped, like every entry's.

#include <utility>

#include "base/codec.h"
#include "base/format.h"
#include "base/json.h"
#include "base/strings.h"
#include "poller/options.h"
#include "poller/poller.h"
#include "store/logs.h"
#include "zelvor/reports.h"

namespace zelvor::poller {

// Gives the trade-log row the signal id it is paired by. It is 0 for a fill whose origin is not
// mirror, for a record without a signal, and when serverSignalID yields no id. Manual buys are
// booked with origin local, so their rows carry 0.
std::int64_t optionsPairableSignalID(const optionsFillRecord& rec) {
  if (rec.Origin != store::kOriginMirror || !rec.SignalID) return 0;
  return serverSignalID(rec.Slug, *rec.SignalID).value_or(0);
}

// Shared by the signal road and the manual buy. The steps run in the order twin, open report,
// trade log, because the log row takes the record id that the report brings back. Returns the
// entry price in USD per contract and that record id, which is empty when there is no Reporter or
// the send failed.
std::pair<double, std::string> Poller::recordOptionsFill(const base::Context& ctx,
                                                         const optionsFillRecord& rec) {
  const exec::Fill& fill = rec.Fill;
  const std::string& contract = rec.Plan.Contract;
  // A positive forward in the plan means the fill is priced in coin. A fill at 0.05 with a forward
  // of 60000 gives an entry of 3000 USD; without a forward the fill price is taken as USD already.
  // The forward is the one the plan was priced with, not a fresh reading.
  const bool coin = rec.Plan.Forward > 0;
  const double entry_usd = coin ? fill.Price * rec.Plan.Forward : fill.Price;
  const std::string connection = rec.HaveCfg ? rec.Cfg.ConnectionID : "";

  zelvor::TrackRealOpenRequest report;
  if (rec.SignalID) report.SignalID = serverSignalID(rec.Slug, *rec.SignalID);
  report.Venue = fill.Venue;
  report.Symbol = contract;
  report.Side = "long";
  // A price or fill time that the venue did not give is left unset rather than reported as zero.
  if (entry_usd > 0) report.EntryPrice = entry_usd;
  report.EntryQuantity = fill.Quantity;
  report.Source = rec.Source;
  report.Note = rec.Note;
  report.ExchangePositionID = fill.ExchangePositionID;
  if (!fill.FilledAt.IsZero()) report.EntryTimestamp = fill.FilledAt;
  if (rec.HaveCfg) {
    report.ConnectionID = rec.Cfg.ConnectionID;
    report.SubscriptionID = rec.Cfg.SubscriptionID;
    report.ExchangeOrderID = rec.ExchangeOrderID;
  }

  const std::string ticket = twinTicket(fill, rec.Executor.get());
  // Read once, so that the twin and the trade-log row carry the same opening time. The report uses
  // the venue's own fill time instead, when there is one.
  const base::Time opened_at = now();
  // The twin keeps the price in the unit of the fill, unlike the report and the trade log, which
  // take USD. PriceUnit and EntryForward therefore belong with EntryPrice: without them a coin
  // price of 0.05 would read as five cents.
  store::Twin twin{.Slug = rec.Slug,
                   .Symbol = contract,
                   .Side = "long",
                   .EntryPrice = fill.Price,
                   .Qty = fill.Quantity,
                   .OpenedAt = opened_at,
                   .Forwarded = fill.Venue == "external",
                   .EntryNonce = rec.EntryNonce,
                   .EntryClientOrderID = fill.ClientOrderID,
                   .Origin = rec.Origin,
                   .ConnectionID = connection,
                   .ExchangePositionID = ticket,
                   .PriceUnit = coin ? std::string(store::kPriceUnitCoin) : std::string(),
                   .EntryForward = rec.Plan.Forward,
                   .EntryIV = rec.Plan.MarkIV};
  if (Twins) {
    // Must come before the write below, so that the twin is saved with its report already on it.
    keepOpenReport(twin, report);
    base::Error failure;
    int tries = 0;
    bool saved = false;
    // The second try follows at once, without a pause, and failure ends up holding the error of
    // the last try.
    while (tries < 2 && !saved) {
      ++tries;
      base::Result<void> r = Twins->Open(contract, twin);
      saved = r.has_value();
      if (!saved) failure = r.error();
    }
    if (saved && tries == 2) {
      logf("%s: the local twin for %s needed %d write attempts", rec.Source, contract, tries);
    }
    // There is no return here: the contract is held at the venue either way, so the report and the
    // trade log still follow.
    if (!saved) {
      logf(
          "%s: UNSAVED POSITION -- %s was BOUGHT on %s but could not be SAVED to this app's local "
          "book (%v). It is tracked until this app restarts; after that nothing here protects or "
          "settles it. Adopt it from Account, or close it on the exchange.",
          rec.Source, contract, fill.Venue, failure);
      appendLocalProtection(
          twin, "untracked_position", std::nullopt, std::nullopt,
          contract +
              " was bought on the exchange, but this app could not save it to its local book. "
              "It is tracked until you restart the app; after that nothing here protects or "
              "settles it -- adopt it from Account. Your Zelvor account still has the trade.");
    }
  }

  std::string record_id;
  if (Reporter) {
    // The two errors differ in what they leave behind. A failed send leaves record_id empty, while
    // a failed stamp keeps the id, since the report did arrive, and the trade-log row can still
    // use it.
    openReportSent sent = sendOpenReport(ctx, twin, report);
    if (sent.sendErr) {
      logf("%s: %s placed but report-back failed: %v", rec.Source, contract, sent.sendErr);
    } else {
      record_id = std::move(sent.id);
      if (sent.stampErr) {
        logf("%s: failed to stamp real-record id onto %s (continuing): %v", rec.Source, contract,
             sent.stampErr);
      }
    }
  }

  if (TradeLog) {
    store::TradeEntry entry{.ID = record_id,
                            .Slug = rec.Slug,
                            .ConnectionID = connection,
                            .Symbol = contract,
                            .Side = "long",
                            .Action = rec.Action,
                            .EntryPrice = entry_usd,
                            .Qty = fill.Quantity,
                            .OrderID = fill.OrderID,
                            .OpenedAt = opened_at,
                            .SignalID = optionsPairableSignalID(rec)};
    if (base::Result<void> r = TradeLog->Open(std::move(entry)); !r) {
      logf("%s: failed to append trade log for %s (continuing): %v", rec.Source, contract,
           r.error());
    }
  }
  return {entry_usd, record_id};
}

// Books a filled signal entry and marks the signal as finished: the true in the returned pair is
// the opposite of the false that optionsRefusalOutcome gives for a refusal to be tried again.
Processed Poller::bookOptionsEntry(const base::Context& ctx, const std::string& slug,
                                   const zelvor::Signal& signal, Outcome outcome,
                                   const std::optional<zelvor::ExecAgentConfig>& config,
                                   const std::shared_ptr<exec::Executor>& executor,
                                   const exec::Fill& fill, const optionsEntryPlan& plan) {
  // The same test as in recordOptionsFill, turned round, so the wording here and the unit stored
  // on the twin cannot disagree. planWebhookOptionsEntry sets no forward.
  const bool webhook = !(plan.Forward > 0);
  std::string partial;
  if (fill.Partial) {
    partial = base::Sprintf(" (filled %s of %s; the rest was not offered at the capped price)",
                            plainNumber(fill.Quantity), plainNumber(plan.Contracts));
  }
  const std::string note =
      webhook ? base::Sprintf(
                    "fleet auto-execute (option forwarded to your webhook at the agent's $%.2f "
                    "premium)",
                    fill.Price)
              : base::Sprintf("fleet auto-execute (option: %s BTC x forward %s)",
                              plainNumber(fill.Price), plainNumber(plan.Forward));
  // An order id that is empty or only spaces is replaced by one built from the connection and the
  // signal: connection c1 and signal 42 give desktop-c1-42. Being built from fixed parts, it comes
  // out the same each time for the same signal. Without a config it stays empty.
  std::string order_id;
  if (config) {
    order_id = base::TrimSpace(fill.OrderID).empty()
                   ? base::Sprintf("desktop-%s-%d", config->ConnectionID, signal.ID)
                   : fill.OrderID;
  }
  optionsFillRecord rec{.Slug = slug,
                        .Origin = entryOrigin(slug),
                        .Source = std::string(zelvor::kReportSourceAuto) + slug,
                        .Note = note,
                        .SignalID = signal.ID,
                        .Action = signal.Action,
                        .ExchangeOrderID = order_id,
                        .Cfg = config.value_or(zelvor::ExecAgentConfig{}),
                        .HaveCfg = config.has_value(),
                        .Executor = executor,
                        .Fill = fill,
                        .Plan = plan};
  // Booked before the signal log is written, since the log text below needs the USD price.
  const double entry_usd = recordOptionsFill(ctx, rec).first;

  outcome.Executed = true;
  if (webhook) {
    appendSignalLog(
        slug, signal, store::kOutcomeExecuted,
        base::Sprintf("%s: %s x %s at the agent's $%.2f premium", executedSummary(fill, 0),
                      plainNumber(fill.Quantity), plan.Contract, fill.Price),
        false);
    logf("agent %s signal %d: forwarded %s qty=%.8f at the agent's $%.2f premium to the webhook",
         slug, signal.ID, plan.Contract, fill.Quantity, fill.Price);
  } else {
    appendSignalLog(slug, signal, store::kOutcomeExecuted,
                    base::Sprintf("bought %s on %s: %s @ %s BTC ($%.2f, +%.1f%% vs the agent)%s",
                                  plan.Contract, fill.Venue, plainNumber(fill.Quantity),
                                  plainNumber(fill.Price), entry_usd, plan.DriftPct, partial),
                    false);
    logf("agent %s signal %d: bought %s qty=%.8f at %.8f BTC ($%.2f)", slug, signal.ID,
         plan.Contract, fill.Quantity, fill.Price, entry_usd);
  }
  return {std::move(outcome), true};
}

// Turns a refusal into the signal's outcome. With a limit of three, a retriable refusal returns
// false on tries one and two and becomes final on the third; one that is not retriable is final at
// once.
Processed Poller::optionsRefusalOutcome(const base::Context& ctx, const std::string& slug,
                                        const zelvor::Signal& signal, Outcome outcome,
                                        const optionsRefusal& refusal) {
  std::string reason = refusal.Reason;
  if (refusal.Retriable) {
    const int count = attempts_.Add(AttemptKind::kOptions, slug, signal.ID);
    if (count < kMaxSignalAttempts) {
      outcome.Skipped = reason;
      // Only the first try writes a signal-log row, so a signal that keeps failing does not fill
      // the log with the same refusal.
      if (count == 1) appendSignalLog(slug, signal, store::kOutcomeBlocked, reason, true);
      logf("agent %s signal %d: options entry not placed (attempt %d/%d, will retry): %s", slug,
           signal.ID, count, kMaxSignalAttempts, reason);
      return {std::move(outcome), false};
    }
    // The count is dropped once the tries are used up, as this signal is now finished.
    attempts_.Remove(AttemptKind::kOptions, slug, signal.ID);
    reason += base::Sprintf(" (gave up after %d tries)", count);
  }
  outcome.Skipped = reason;
  const std::string contract = optionsContractFor(signal);
  appendSignalLog(slug, signal, store::kOutcomeBlocked, reason, false);
  // Reached only by a final refusal, so tries that will be repeated are not reported as failures.
  reportExecFailure(ctx, slug, contract, "long", reason, signal.ID);
  logf("agent %s signal %d (%s): options entry refused: %s", slug, signal.ID, contract, reason);
  return {std::move(outcome), true};
}

}  // namespace zelvor::poller
