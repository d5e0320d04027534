// The desktop protection pass: protects every twin of origin "local" with the basic rules, or
// hands it to the Helmward review (helmward.cpp), while the process runs, and the shared protection
// actions (moving a stop, closing a share, settling a twin the venue already closed, protection-log
// rows of desktop actions). Each twin is decided outside the twin lock from a fresh quote and acted
// on under it, only when the stored twin is still the position that was evaluated. The settings
// accessors live here too.

#include <cmath>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/strings.h"
#include "broker/connector.h"
#include "broker/verdicts.h"
#include "exec/executor.h"
#include "execution/lifecycle.h"
#include "poller/poller.h"
#include "poller/twin_close.h"
#include "timeutil/timeutil.h"
#include "zelvor/reports.h"

namespace zelvor::poller {
namespace {

constexpr std::string_view kModeOff = "off";
constexpr std::string_view kModeBasic = "basic";
constexpr std::string_view kModeHelmward = "helmward";

constexpr std::string_view kLocalExit = "local_exit";
constexpr std::string_view kLocalPartialTP = "local_partial_tp";
constexpr std::string_view kLocalStop = "local_stop";
constexpr std::string_view kLocalSyntheticStop = "local_synthetic_stop";
constexpr std::string_view kLocalNoPriceFeed = "local_no_price_feed";
constexpr std::string_view kCloseNotFilled = "close_not_filled";
constexpr std::string_view kVenueClosedEvent = "venue_closed";

constexpr std::string_view kVenueClosedNote =
    "closed on the venue outside this app (a resting stop or take-profit, a liquidation, or a "
    "manual close); exit price not observed";

std::string modeOrBasic(const std::string& mode) {
  return mode.empty() ? std::string(kModeBasic) : mode;
}

bool isOptionTwin(const store::Twin& t) {
  return t.IsCoinPriced() || broker::IsDeribitOptionName(t.Symbol);
}

// A not-a-number on either side counts as a change.
bool samePrice(double a, double b) { return !std::isnan(a) && !std::isnan(b) && a == b; }

}  // namespace

bool errorSaysNoPosition(const base::Error& failure) {
  // Every connector says "nothing to reduce" with the one shared cause, whatever its words; a
  // text that merely reads alike (a stop move's "no open position to protect", a venue's own
  // words quoted in another failure) proves nothing about the leg.
  return failure && base::Is(failure, broker::ErrNothingToReduce);
}

bool stopCrossed(std::string_view side, double mark, double level) {
  return side == "short" ? mark >= level : mark <= level;
}

std::optional<double> activeProtectiveLevel(const broker::ConnectorCapabilities& caps,
                                            const store::Twin& twin) {
  if (caps.SupportsTPSL || !twin.SyntheticStop) return twin.Stop;
  return twin.SyntheticStop;
}

// ---- settings ----

void Poller::SetProtectionMode(std::string mode, protect::HelmwardSettings helmward) {
  auto settings = std::make_shared<const protect::HelmwardSettings>(std::move(helmward));
  std::unique_lock lock(protectMu_);
  LocalProtectionMode = std::move(mode);
  HelmwardSettings = std::move(settings);
}

std::pair<std::string, protect::HelmwardSettings> Poller::ProtectionMode() const {
  std::shared_lock lock(protectMu_);
  return {modeOrBasic(LocalProtectionMode),
          HelmwardSettings ? *HelmwardSettings : protect::HelmwardSettings{}};
}

void Poller::SetLocalProtection(bool enabled, protect::Config cfg, std::string risk_tolerance) {
  auto stored = std::make_shared<const protect::Config>(std::move(cfg));
  std::unique_lock lock(protectMu_);
  LocalProtectionEnabled = enabled;
  LocalProtection = std::move(stored);
  ExitRiskTolerance = std::move(risk_tolerance);
}

std::tuple<bool, protect::Config, std::string> Poller::LocalProtectionSettings() const {
  std::shared_lock lock(protectMu_);
  return {LocalProtectionEnabled, LocalProtection ? *LocalProtection : protect::Config{},
          ExitRiskTolerance};
}

localProtectionPolicy Poller::localProtectionPolicySnapshot() const {
  std::shared_lock lock(protectMu_);
  return localProtectionPolicy{
      .Enabled = LocalProtectionEnabled,
      .Cfg = LocalProtection ? *LocalProtection : protect::Config{},
      .RiskTolerance = ExitRiskTolerance,
      .Mode = modeOrBasic(LocalProtectionMode),
      .Helmward = HelmwardSettings ? *HelmwardSettings : protect::HelmwardSettings{},
  };
}

// ---- the pass ----

void Poller::RunLocalProtection(const base::Context& ctx) {
  // The signal poll, which runs before this pass, reads back the closes the app was cut off
  // from, also while it is paused.
  const localProtectionPolicy policy = localProtectionPolicySnapshot();
  if (!Twins || !policy.Enabled || policy.Mode == kModeOff) return;
  if (policy.Mode == kModeHelmward) noteHelmwardReviewsOff(helmwardReviewsOffReason());
  helmwardAIUsed_ = base::Duration();
  const std::vector<store::Twin> twins = Twins->All();
  forgetClosedPositions(twins);
  for (const store::Twin& twin : twins) {
    if (twin.Origin != store::kOriginLocal) continue;
    protectOneLocal(ctx, twin, policy);
  }
}

void Poller::forgetClosedPositions(const std::vector<store::Twin>& twins) {
  std::set<std::string> open;
  for (const store::Twin& t : twins) open.insert(protectionStateKey(t));
  // A position's key, or its key followed by "|" and what the entry is about.
  auto closed = [&](const std::string& key) {
    for (const std::string& o : open) {
      if (key.starts_with(o) && (key.size() == o.size() || key[o.size()] == '|')) return false;
    }
    return true;
  };
  std::lock_guard lock(twinMu_);
  std::erase_if(blindLogged_, closed);
  std::erase_if(reportedLocalFail_, closed);
  std::erase_if(blindCloseHeld_, closed);
  std::erase_if(blindCloseFailures_, [&](const auto& kv) { return closed(kv.first); });
  std::erase_if(helmwardPaused_, closed);
}

void Poller::protectOneLocal(const base::Context& ctx, const store::Twin& twin,
                             const localProtectionPolicy& policy) {
  std::shared_ptr<exec::Executor> executor = executorForTwin(twin);
  if (!executor) {
    logf("local protection: no executor for %s (%s), skipping", twin.Symbol, twin.Slug);
    return;
  }
  if (isOptionTwin(twin)) {
    if (policy.Mode == kModeHelmward) {
      protectOneOptionHelmward(ctx, twin, executor, policy);
    } else {
      noteOptionNotManagedOnce(twin);
    }
    return;
  }

  base::Result<double> quote = executor->Quote(ctx, twin.Symbol);
  if (!quote) {
    logf(
        "local protection: no price feed for %s (%s) -- the venue bracket set at entry is the "
        "only protection in force: %v",
        twin.Symbol, executor->Venue(), quote.error());
    noteLocalProtectionBlind(twin, quote.error());
    return;
  }
  clearLocalProtectionBlind(twin);
  const broker::ConnectorCapabilities caps = executor->Capabilities();

  if (policy.Mode == kModeHelmward) {
    protectOneHelmward(ctx, twin, executor, *quote, caps, policy);
    return;
  }

  const protect::Result result = protect::Evaluate(protect::Input{
      .Side = twin.Side,
      .Entry = twin.EntryPrice,
      .Mark = *quote,
      .Peak = twin.PeakPrice,
      .PeakAt = twin.PeakRecordedAt,
      .TrailArmed = twin.TrailArmed,
      .CurrentStop = activeProtectiveLevel(caps, twin),
      .PartialTaken = twin.PartialTaken,
      .Now = timeutil::Now(),
      .Cfg = policy.Cfg,
  });
  if (result.NoPriceFeed) {
    logf(
        "local protection: %s %s has no usable entry price (%.8f) -- %s; percent rules cannot "
        "run, only a crossed stop can close it",
        twin.Side, twin.Symbol, twin.EntryPrice, result.Reason);
    noteLocalProtectionBlind(twin, base::NewError(result.Reason));
  }
  if (result.PeakReset) {
    logf(
        "local protection: %s %s -- the stored high was too old to trust, so the trail restarted "
        "from %.8f",
        twin.Side, twin.Symbol, result.Peak);
  }

  std::lock_guard lock(twinMu_);
  std::optional<store::Twin> stored = Twins->GetTwin(twin);
  if (!stored) {
    logf("local protection: %s %s closed while the decision was in flight, doing nothing",
         twin.Side, twin.Symbol);
    return;
  }
  if (stored->Origin != store::kOriginLocal) return;
  if (stored->OpenedAt != twin.OpenedAt) {
    logf(
        "local protection: %s %s was closed and re-opened while the decision was in flight -- "
        "discarding it rather than applying it to a different position",
        twin.Side, twin.Symbol);
    return;
  }

  persistLocalProtectionState(*stored, result);
  if (result.Intent == protect::kIntentExit) {
    applyLocalClose(ctx, *stored, 100, result.Reason, std::string(kLocalExit));
  } else if (result.Intent == protect::kIntentPartial) {
    // The twin records the partial taken in the very write that books it (a crash before that
    // loses nothing: the close is read back from its record, never sent twice); a close that
    // failed records it taken all the same, rather than risking a repeat.
    applyLocalClose(ctx, *stored, result.ClosePercent, result.Reason, std::string(kLocalPartialTP));
  } else if (result.Intent == protect::kIntentMoveStop) {
    if (caps.SupportsTPSL && result.NewStop && stopCrossed(stored->Side, *quote, *result.NewStop)) {
      // A trail that restarts behind a high the market has already given back lands past the
      // price: the venue refuses such a stop on every pass while the gain drains away. The level
      // is already crossed, so close as a desktop-held stop would.
      applyLocalClose(ctx, *stored, 100,
                      base::Sprintf("price %.8f is already past %.8f, the level your stop would "
                                    "move to (%s), so the position is closed instead",
                                    *quote, *result.NewStop, result.Reason),
                      std::string(kLocalExit));
      return;
    }
    applyLocalStop(ctx, *stored, caps, result);
  }
}

void Poller::persistLocalProtectionState(const store::Twin& twin, const protect::Result& result) {
  if (!samePrice(result.Peak, twin.PeakPrice) || result.PeakAt != twin.PeakRecordedAt) {
    if (base::Result<void> r = Twins->MutateTwin(twin,
                                                 [&](store::Twin& t) {
                                                   t.PeakPrice = result.Peak;
                                                   t.PeakPnLPct = result.PeakPnLPct;
                                                   t.PeakRecordedAt = result.PeakAt;
                                                 });
        !r) {
      logf("local protection: failed to record the running high for %s (continuing): %v",
           twin.Symbol, r.error());
    }
  }
  if (result.Armed != twin.TrailArmed) {
    if (base::Result<void> r =
            Twins->MutateTwin(twin, [&](store::Twin& t) { t.TrailArmed = result.Armed; });
        !r) {
      logf("local protection: failed to record the trail state for %s (continuing): %v",
           twin.Symbol, r.error());
    }
  }
}

// ---- notes ----

void Poller::noteLocalProtectionBlind(const store::Twin& twin, const base::Error& cause) {
  if (!blindLogged_.insert(protectionStateKey(twin)).second) return;
  appendLocalProtection(
      twin, kLocalNoPriceFeed, std::nullopt, std::nullopt,
      base::Sprintf("no price feed for %s -- the stop set when this position opened is the only "
                    "protection in force (%v)",
                    twin.Symbol, cause));
}

void Poller::clearLocalProtectionBlind(const store::Twin& twin) {
  blindLogged_.erase(protectionStateKey(twin));
}

bool Poller::firstLocalFailure(const store::Twin& twin, std::string_view kind) {
  return reportedLocalFail_.insert(protectionStateKey(twin) + "|" + std::string(kind)).second;
}

void Poller::clearLocalFailure(const store::Twin& twin, std::string_view kind) {
  reportedLocalFail_.erase(protectionStateKey(twin) + "|" + std::string(kind));
}

void Poller::noteCloseNotFilled(const store::Twin& twin, const base::Error& failure) {
  std::optional<execution::CloseNotFilledError> nf = execution::AsCloseNotFilled(failure);
  if (!nf) return;
  appendLocalProtection(
      twin, kCloseNotFilled, std::nullopt, std::nullopt,
      "the close did not fill and the position is still open (" + nf->Reason + ")");
}

void Poller::appendLocalProtection(const store::Twin& twin, std::string_view event_type,
                                   std::optional<double> close_pct, std::optional<double> new_stop,
                                   const std::string& reason) {
  if (!ProtectionLog) return;
  const base::Time t = timeutil::Now();
  store::ProtectionEntry row{
      .ID = base::Sprintf("local:%s:%s:%s:%d", twin.Symbol, twin.Side, event_type, t.UnixNano()),
      .Slug = twin.Slug,
      .Symbol = twin.Symbol,
      .EventType = std::string(event_type),
      .ClosePercentage = close_pct,
      .PreviousStop = twin.Stop,
      .NewStop = new_stop,
      .TriggerReason = reason,
      .Owner = "local",
      .ProcessedAt = t,
  };
  if (base::Result<void> r = ProtectionLog->Append(std::move(row)); !r) {
    logf("local protection: failed to append the protection log for %s (continuing): %v",
         twin.Symbol, r.error());
  }
}

// ---- actions ----

void Poller::applyLocalStop(const base::Context& ctx, const store::Twin& twin,
                            const broker::ConnectorCapabilities& caps,
                            const protect::Result& result) {
  if (!result.NewStop) return;
  const double stop = *result.NewStop;
  if (!caps.SupportsTPSL) {
    // The venue cannot move its stop, so the desktop holds the level and exits on a cross.
    if (base::Result<void> r =
            Twins->MutateTwin(twin, [&](store::Twin& t) { t.SyntheticStop = stop; });
        !r) {
      logf("local protection: failed to record the desktop trail level for %s: %v", twin.Symbol,
           r.error());
      return;
    }
    appendLocalProtection(
        twin, kLocalSyntheticStop, std::nullopt, stop,
        result.Reason +
            " (held by this app, not by the exchange -- your exchange stop is unchanged)");
    logf(
        "local protection: %s desktop trail level set to %.8f (the exchange bracket is "
        "unchanged): %s",
        twin.Symbol, stop, result.Reason);
    return;
  }

  std::shared_ptr<exec::Executor> executor = executorForTwin(twin);
  if (!executor) return;
  zelvor::TrackRealUpdateRequest update;
  update.ConnectionID = protectionConnectionID(twin.Slug);
  update.CurrentStop = stop;
  const owedStep noted = recordStopMoving(twin, stop, std::nullopt, update);
  if (noted.held) {
    logf("local protection: the stop of %s waits: %v", twin.Symbol, noted.held);
    return;
  }
  // Only the stop moves: the take-profit rests where it was set, and sending it again with every
  // trail step would replace it each time.
  const exec::ProtectOutcome moved =
      protectTwin(ctx, executor, twin, twin.Symbol, stop, std::nullopt, noted.names);
  const base::Context book = afterVenueContext(ctx);
  if (!bookStopMove(twin, moved, stop, std::nullopt)) {
    logf("local protection: could not move the venue stop for %s: %v", twin.Symbol, moved.Err);
    if (firstLocalFailure(twin, kLocalStop)) {
      reportExecFailureAs(book, "desktop:auto:" + twin.Slug, twin.Slug, twin.Symbol, twin.Side,
                          "local protection (stop adjust) failed: " + moved.Err.Text(),
                          std::nullopt);
    }
    return;
  }
  clearLocalFailure(twin, kLocalStop);
  reportStopMove(book, twin, std::move(update), "local protection");
  appendLocalProtection(twin, kLocalStop, std::nullopt, stop, result.Reason);
  logf("local protection: %s stop moved to %.8f (%s)", twin.Symbol, stop, result.Reason);
  if (moved.Err) {
    logf("local protection: %s: the stop rests at its new level, but the move also said: %v",
         twin.Symbol, moved.Err);
  }
}

void Poller::applyLocalClose(const base::Context& ctx, const store::Twin& twin, double percent,
                             const std::string& reason, const std::string& event_type) {
  std::shared_ptr<exec::Executor> executor = executorForTwin(twin);
  // Held back after its last allowed try on a venue that cannot show the holding.
  if (blindCloseHeld_.contains(protectionStateKey(twin))) return;
  const bool partial_tp = event_type == kLocalPartialTP;
  const closeOutcome out = closePositionCore(
      ctx, executor, twin, percent, closeCause{.note = reason, .takesPartialProfit = partial_tp});
  const base::Context book = afterVenueContext(ctx);
  if (out.Err) {
    if (executor && settleVenueClosedTwin(book, executor, twin, out.Err)) return;
    // Refused before anything went out (this app's stop placed without a verdict could not be
    // looked up): no sale to count against a venue that cannot show the holding.
    const bool nothing_sent = closeSoldNothing(out.Err);
    if (closeWaitsOnLookUp(out.Err)) {
      logf("local protection: close (%.0f%%) of %s waits, not sent: %v", percent, twin.Symbol,
           out.Err);
      return;
    }
    if (out.ReadBack || base::Is(out.Err, ErrCloseReadBackPending)) {
      // Not a failure to count: the venue may have closed it, and no close of this twin goes
      // out until the read-back settles it.
      logf(
          "local protection: close (%.0f%%) of %s got no answer from the venue -- NOT sent "
          "again; the position is read back there: %v",
          percent, twin.Symbol, out.Err);
      return;
    }
    if (executor && !nothing_sent && blindFeed(book, *executor, twin.Symbol) &&
        ++blindCloseFailures_[protectionStateKey(twin)] >= kMaxBlindCloseTries) {
      // Each try was a plain sell of what this app opened; what they left cannot be read back
      // from this venue, so the user closes the rest.
      blindCloseHeld_.insert(protectionStateKey(twin));
      const std::string message = blindGiveUp("CLOSE", executor->Venue());
      logf("local protection: %s (%s): %s: %v", twin.Symbol, event_type, message, out.Err);
      reportExecFailureAs(
          book, "desktop:auto:" + twin.Slug, twin.Slug, twin.Symbol, twin.Side,
          "local protection (" + event_type + "): " + message + ": " + out.Err.Text(),
          std::nullopt);
      return;
    }
    logf("local protection: close (%.0f%%) failed for %s: %v", percent, twin.Symbol, out.Err);
    if (partial_tp) {
      // Not tried again on every pass: the partial is taken for good.
      if (base::Result<void> r =
              Twins->MutateTwin(twin, [](store::Twin& t) { t.PartialTaken = true; });
          !r) {
        logf("local protection: failed to record the partial take-profit for %s: %v", twin.Symbol,
             r.error());
      }
    }
    if (!firstLocalFailure(twin, event_type)) return;
    reportExecFailureAs(book, "desktop:auto:" + twin.Slug, twin.Slug, twin.Symbol, twin.Side,
                        "local protection (" + event_type + ") failed: " + out.Err.Text(),
                        std::nullopt);
    noteCloseNotFilled(twin, out.Err);
    return;
  }
  clearLocalFailure(twin, event_type);
  blindCloseFailures_.erase(protectionStateKey(twin));
  if (out.Unreportable) {
    logf(
        "local protection: %s closed on the venue but has no server record -- it will not "
        "appear in your track record",
        twin.Symbol);
  }
  if (out.Emptied) {
    // A stored twin of the same leg may still carry the level; it no longer protects anything.
    if (Twins->GetTwin(twin)) {
      if (base::Result<void> r =
              Twins->MutateTwin(twin, [](store::Twin& t) { t.SyntheticStop.reset(); });
          !r) {
        logf("local protection: failed to clear the desktop trail level for %s (continuing): %v",
             twin.Symbol, r.error());
      }
    }
  }
  appendLocalProtection(twin, event_type, percent, std::nullopt, reason);
  logf("local protection: %s closed %.0f%% at %.8f (%s)", twin.Symbol, percent, out.Fill.Price,
       reason);
}

bool Poller::settleVenueClosedTwin(const base::Context& ctx,
                                   const std::shared_ptr<exec::Executor>& executor,
                                   const store::Twin& twin, const base::Error& close_failure) {
  if (!errorSaysNoPosition(close_failure)) {
    // Refused otherwise (a spot sale refused for want of coins, a record of unknown size refused
    // before any read): where the account shows the position gone, it was closed outside this app.
    if (!close_failure || closeAnswerLost(close_failure) || !Twins) return false;
    settleWithAccount(ctx, &twin);
    return !Twins->HasTwin(twin);
  }
  // This app's own stop filled before the close went out (one the twin records, or one placed
  // without a verdict that landed later): the twin is retired as its stop closed it, at the
  // stop's own fill, as the settlement of filled stops would.
  if (std::optional<execution::OwnStopFilledError> filled =
          execution::AsOwnStopFilled(close_failure)) {
    // Retired already when the sale of its stop, booked before the close, left nothing to sell.
    return retireStopFilledTwinLocked(ctx, twin, filled->OrderID, filled->AvgPrice) ||
           (Twins && !Twins->HasTwin(twin));
  }
  auto* prober = dynamic_cast<OpenLegProber*>(executor.get());
  if (!prober) return false;
  const auto [size, known] =
      prober->OpenLegSize(ctx, twin.Symbol, twin.Side, twin.ExchangePositionID);
  if (!known || size > store::kDustQty) return false;
  // The record is named before the twin goes, while it still holds a pending open report, and
  // the close is written down before it: a crash after its removal still delivers the close.
  const reportRecord record = recordBeforeRemoval(ctx, twin);
  const std::string note(kVenueClosedNote);
  zelvor::TrackRealCloseRequest req;
  req.ConnectionID = protectionConnectionID(twin.Slug);
  req.Note = note;
  aheadReport report = reportAhead(record, std::move(req), twin);
  double exit = 0;
  if (base::Result<double> q = executor->Quote(ctx, twin.Symbol); q && *q > 0) exit = *q;
  std::optional<double> pct;
  if (exit > 0 && twin.EntryPrice > 0) pct = realizedPct(twin, exit);
  // What follows the twin's removal is written down before it, so that a crash in between
  // leaves neither its orders resting nor its trade row open.
  oweSweepAfterRetiring(twin, exit, pct, "");
  if (base::Result<void> r = Twins->RetireTwin(twin); !r) {
    logf(
        "local protection: %s is flat on the venue but the twin could not be cleared (will "
        "retry): %v",
        twin.Symbol, r.error());
    return false;
  }
  closeRetiredTradeRow(twin, exit, pct, "");
  sweepProtectiveLegs(ctx, twin);
  if (!record.empty()) {
    if (base::Error err = sendAhead(ctx, report); err) {
      logf("local protection: %s closed on the venue but report-back failed: %v", twin.Symbol, err);
    }
  } else {
    logf("local protection: %s closed on the venue but has no server record to report against",
         twin.Symbol);
  }
  appendLocalProtection(twin, kVenueClosedEvent, std::nullopt, std::nullopt, note);
  logf("local protection: %s is flat on the venue; the twin was retired (%s)", twin.Symbol, note);
  return true;
}

}  // namespace zelvor::poller
