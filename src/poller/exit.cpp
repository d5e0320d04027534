// The exit road: a signal that closes rather than opens finds the local twin it closes, closes
// it at the venue in full or by the signal's close fraction, clears or reduces the twin,
// reports the close to the cloud service, closes the trade-log row and writes one signal-log
// row. A close that fails is tried again on later passes, at most kMaxSignalAttempts times.
//
// An exit still being retried is never dropped without a word: when it is given up -- after its
// last try, or because a newer signal of the agent was marked seen first, after which it is
// never processed again -- it writes a "failed" row, reports the failure and logs it, because
// the position it meant to close is still open.
//
// An exit whose close got no verdict (its outcome is unknown: net::ErrOutcomeUnknown) is never
// sent again: the venue may have closed it, and a second close would take another share of what
// is left, or, where the venue holds more than this app opened, the user's own part. Its record
// stays and the leg is read back at the venue on the following passes (intents.cpp), which
// settles the signal.
//
// The whole road runs under the twin lock, so nothing else changes the twin between the leg
// lookup and the twin update; the venue close, the reports and the file writes all happen
// inside it.

#include <limits>
#include <utility>

#include "base/format.h"
#include "base/strings.h"
#include "broker/registry.h"
#include "broker/risk.h"
#include "exec/executor.h"
#include "execution/lifecycle.h"
#include "poller/entry.h"
#include "poller/poller.h"
#include "poller/twin_close.h"
#include "store/logs.h"
#include "timeutil/timeutil.h"
#include "zelvor/reports.h"

namespace zelvor::poller {
namespace {

constexpr std::string_view kNoTwinToExit = "no local twin to exit";

}  // namespace

base::Duration signalAge(std::string_view created_at) {
  base::Result<base::Time> at = base::ParseRFC3339(created_at);
  if (!at) return base::Duration();
  return timeutil::Now().Sub(*at);
}

exitLeg Poller::resolveExitLeg(std::string_view connection_id, const zelvor::Signal& signal,
                               const MarketNames& names) const {
  if (!Twins) return {{}, false, std::string(kNoTwinToExit)};
  // The market under the connection's name of it, whatever spelling the cloud sent.
  std::string symbol = base::ToUpper(base::TrimSpace(optionsContractFor(signal)));
  if (symbol.empty()) symbol = names(signal.Symbol);

  // The market booked under several spellings on the connection is several twins, whatever
  // spelling this signal uses: none is picked for being spelled as the signal is.
  const std::string side = sideFromAction(signal.Action);
  if (!side.empty()) {
    const std::string wanted = side == "long" ? "short" : "long";
    const std::vector<std::string> spelled = spellingsOf(names, connection_id, symbol, wanted);
    if (spelled.size() <= 1) {
      if (std::optional<store::Twin> twin =
              Twins->GetLeg(connection_id, spelled.empty() ? symbol : spelled.front(), wanted)) {
        return {std::move(*twin), true, ""};
      }
    }
  }
  const std::vector<std::string> spelled = spellingsOf(names, connection_id, symbol);
  if (spelled.size() > 1) {
    return {{},
            false,
            "more than one open position matches " + symbol + " (this app holds it under " +
                spellingList(spelled) +
                " on this connection, one market booked twice) and this signal does not say "
                "which to close -- check the market on your exchange and close what you want "
                "there"};
  }
  store::TwinLookup on = Twins->GetOn(connection_id, spelled.empty() ? symbol : spelled.front());
  if (on.ambiguous) {
    return {{},
            false,
            "more than one open position matches " + symbol +
                " (a hedged pair, or the same leg on two connections) and this signal does not "
                "say which to close -- close the leg you want from the positions list"};
  }
  if (on.found) return {std::move(on.twin), true, ""};
  return {{}, false, std::string(kNoTwinToExit)};
}

Processed Poller::processExit(const base::Context& ctx, const std::string& slug,
                              const zelvor::Signal& signal, Outcome outcome,
                              const MarketNames& names) {
  std::lock_guard lock(twinMu_);
  const std::int64_t id = signal.ID;
  const std::optional<zelvor::ExecAgentConfig> cfg = agentExecConfig(slug);

  // Options: the entry road checks this before sending a signal here; it is checked again
  // under the twin lock, where the close would happen.
  if (const std::string contract = optionsContractFor(signal);
      !contract.empty() && (!cfg || !optionsAvenue(slug, cfg))) {
    const std::string reason =
        cfg ? "this agent trades listed options, and your connected exchange cannot hold them -- "
              "connect Deribit to mirror it"
            : "option instruments are not supported by the desktop app";
    outcome.Skipped = reason;
    appendSignalLogDetail(slug, signal, store::kOutcomeBlocked, reason, false, false);
    reportExecFailure(ctx, slug, contract, sideFromAction(signal.Action), reason, id);
    logf("agent %s signal %d (%s %s -> %s): %s", slug, id, signal.Action, signal.Symbol, contract,
         reason);
    return {std::move(outcome), true};
  }

  const std::string connection = cfg ? cfg->ConnectionID : "";
  exitLeg leg = resolveExitLeg(connection, signal, names);
  if (!leg.found) {
    outcome.Skipped = leg.reason;
    if (!base::Contains(leg.reason, "hedged") &&
        !base::Contains(leg.reason, "does not say which")) {
      appendSignalLogDetail(slug, signal, store::kOutcomeSkipped,
                            leg.reason + " (nothing to close)", false, false);
    } else {
      appendSignalLogDetail(slug, signal, store::kOutcomeBlocked, leg.reason, false, false);
    }
    logf("agent %s signal %d: %s for %s", slug, id, leg.reason, signal.Symbol);
    return {std::move(outcome), true};
  }
  store::Twin& twin = leg.twin;

  // A partial exit replayed after a crash (it closed its share, and the app stopped before the
  // signal was marked seen): its share is closed already, and a second close would take the
  // same share of what is left.
  const double pct = exitClosePct(signal.CloseFraction);
  if (pct < 100 && twin.LastReducedBy == AttemptKey(AttemptKind::kExit, slug, id)) {
    attempts_.Remove(AttemptKind::kExit, slug, id);
    outcome.Skipped = "partial exit already carried out";
    appendSignalLogDetail(slug, signal, store::kOutcomeExecuted,
                          base::Sprintf("partial exit %.0f%%: carried out before the app "
                                        "restarted; not sent again",
                                        pct),
                          false, false);
    logf(
        "agent %s signal %d: partial exit %.0f%% of %s was carried out before the app restarted "
        "-- NOT sending it again",
        slug, id, pct, twin.Symbol);
    return {std::move(outcome), true};
  }

  std::shared_ptr<exec::Executor> executor = Executor;
  if (cfg && Executors) {
    base::Result<std::shared_ptr<exec::Executor>> made = Executors->For(*cfg);
    if (!made) {
      outcome.Skipped = "executor unavailable: " + made.error().Text();
      appendSignalLogDetail(slug, signal, store::kOutcomeFailed,
                            "your exchange connection could not be opened, so this EXIT did not "
                            "run and the position is still open",
                            false, false);
      logf("agent %s signal %d: no executor for exit on connection %s (%s): %v", slug, id,
           cfg->ConnectionID, cfg->BrokerType, made.error());
      return {std::move(outcome), true};
    }
    executor = *made;
  }
  if (!executor) {
    outcome.Skipped = std::string(kNoExecutorConfigured);
    appendSignalLogDetail(slug, signal, store::kOutcomeFailed,
                          "no exchange connection is configured, so this EXIT did not run and "
                          "the position is still open",
                          false, false);
    logf("agent %s signal %d: no executor configured for exit", slug, id);
    return {std::move(outcome), true};
  }
  const std::string venue = executor->Venue();

  if (pct < 100) {
    return processPartialExit(ctx, slug, signal, std::move(outcome), executor, twin, pct);
  }

  // The close is recorded under the signal before it goes out (closeLeg); its record ends when
  // this returns, once the twin and the reports say what it did.
  const sentClose sent =
      closeLeg(ctx, executor, twin, 100,
               closeCause{.slug = slug, .signal = signal, .note = "fleet auto-execute exit"});
  const base::Result<exec::CloseFill>& closed = sent.result;
  // The venue has acted, or may have: what records it is written even if the app began to
  // stop meanwhile.
  const base::Context book = afterVenueContext(ctx);
  if (!closed) {
    const base::Error& err = closed.error();
    if (settleVenueClosedTwin(book, executor, twin, err)) {
      return exitFoundFlat(slug, signal, std::move(outcome), venue);
    }
    if (sent.readBack || base::Is(err, ErrCloseReadBackPending)) {
      return exitReadBack(slug, signal, std::move(outcome), venue, err);
    }
    if (closeWaitsOnLookUp(err)) return exitWaits(slug, signal, std::move(outcome), err);
    const int attempt = attempts_.Add(AttemptKind::kExit, slug, id);
    outcome.Skipped = "close error: " + err.Text();

    if (std::optional<execution::CloseNotFilledError> nf = execution::AsCloseNotFilled(err)) {
      // A venue that cannot show the holding gets one more sell at most: the app cannot read
      // back what the unfilled tries left, and without reduce-only a sell of coins it never
      // bought goes through.
      const bool blind = blindFeed(book, *executor, twin.Symbol);
      if (blind && attempt >= kMaxBlindCloseTries) {
        attempts_.Remove(AttemptKind::kExit, slug, id);
        const std::string message = blindGiveUp("EXIT", venue);
        reportExecFailure(book, slug, twin.Symbol, twin.Side, message + ": " + nf->Reason, id);
        appendSignalLogDetail(slug, signal, store::kOutcomeFailed, message, false, false);
        logf("agent %s signal %d: %s", slug, id, message);
        return {std::move(outcome), true};
      }
      if (attempt < kMaxSignalAttempts) {
        outcome.Skipped = "close not filled (still open): " + nf->Reason;
        logf(
            "agent %s signal %d: exit did not fill (attempt %d/%d, will retry; the position is "
            "still open): %v",
            slug, id, attempt, kMaxSignalAttempts, err);
        notePendingExit(slug, signal, twin, venue, err.Text());
        return {std::move(outcome), false};
      }
      attempts_.Remove(AttemptKind::kExit, slug, id);
      const std::string message =
          "this EXIT did not fill after 3 attempts and the position is STILL OPEN -- close it on " +
          venue + " or from this card";
      reportExecFailure(book, slug, twin.Symbol, twin.Side, message + ": " + nf->Reason, id);
      appendSignalLogDetail(slug, signal, store::kOutcomeFailed, message, false, false);
      logf("agent %s signal %d: %s", slug, id, message);
      return {std::move(outcome), true};
    }

    // A close refused before anything went out cannot have sold anything: it is tried again like
    // any other failure.
    if (!closeSoldNothing(err) && blindFeed(book, *executor, twin.Symbol)) {
      attempts_.Remove(AttemptKind::kExit, slug, id);
      logf(
          "agent %s signal %d: close failed on %s, whose position feed cannot see this holding -- "
          "NOT retrying (a retry could sell twice: this venue has no reduce_only): %v",
          slug, id, venue, err);
      reportExecFailure(book, slug, twin.Symbol, twin.Side,
                        "exit failed and was not retried (venue has no reduce-only, a retry "
                        "could sell twice): " +
                            err.Text(),
                        id);
      appendSignalLogDetail(slug, signal, store::kOutcomeFailed, outcome.Skipped, false, false);
      return {std::move(outcome), true};
    }

    if (attempt < kMaxSignalAttempts) {
      logf("agent %s signal %d: close failed (attempt %d/%d, will retry): %v", slug, id, attempt,
           kMaxSignalAttempts, err);
      notePendingExit(slug, signal, twin, venue, err.Text());
      return {std::move(outcome), false};
    }
    attempts_.Remove(AttemptKind::kExit, slug, id);
    logf("agent %s signal %d: close failed (attempt %d/%d, giving up): %v", slug, id, attempt,
         kMaxSignalAttempts, err);
    reportExecFailure(book, slug, twin.Symbol, twin.Side,
                      "exit give-up after 3 attempts: " + err.Text(), id);
    appendSignalLogDetail(slug, signal, store::kOutcomeFailed, outcome.Skipped, false, false);
    return {std::move(outcome), true};
  }

  const exec::CloseFill& fill = *closed;
  // A share that leaves only dust, or less than the venue will sell, closed the position: it is
  // booked and reported as the close, not as a partial update that would leave the cloud record
  // open.
  if (!closesLeg(book, *executor, twin, fill, 100)) {
    // What filled is booked below; the rest is this exit's to send again, so its record of the
    // close that filled in part does not stand for the exit.
    struct endIntent {
      Poller* p;
      const std::string& key;
      ~endIntent() { (void)p->intents().Remove(key); }
    } end{this, sent.intent.key};
    // The venue filled only part of the close: the rest is closed on the next pass, and until
    // then, or after the exit is given up, it keeps this app's stop, which the close took and
    // which is put back sized to the rest.
    const reportRecord ref = recordBeforeRemoval(book, twin);
    const std::string why = fill.PriceUnknown
                                ? venueName(venue) + " confirmed it without a price"
                                : twin.Symbol + "'s fill price could not be converted to USD";
    bookPartialRemainder(
        book, executor, twin, fill, sent.reducedBy, ref, connection,
        partialWording{
            .subject = base::Sprintf("agent %s signal %d", slug, id),
            .note = "fleet auto-execute exit (partial fill)",
            .reduceFailed = "failed to reduce local twin after a partial exit (continuing)",
            .unreported = "partial exit not reported -- " + why +
                          ", and a partial fill cannot be reported without one",
            .reportFailed = "partial exit report-back failed"});
    const int attempt = attempts_.Add(AttemptKind::kExit, slug, id);
    if (attempt >= kMaxBlindCloseTries && blindFeed(book, *executor, twin.Symbol)) {
      attempts_.Remove(AttemptKind::kExit, slug, id);
      const std::string message = blindGiveUp("EXIT", venue);
      outcome.Skipped = message;
      reportExecFailure(book, slug, twin.Symbol, twin.Side, message, id);
      appendSignalLogDetail(slug, signal, store::kOutcomeFailed, message, false, false);
      logf("agent %s signal %d: %s", slug, id, message);
      return {std::move(outcome), true};
    }
    if (attempt < kMaxSignalAttempts) {
      outcome.Skipped =
          base::Sprintf("exit filled %.8f; the rest is still open, retrying", fill.Quantity);
      logf("agent %s signal %d: exit filled %.8f of %s (attempt %d/%d); retrying the remainder",
           slug, id, fill.Quantity, twin.Symbol, attempt, kMaxSignalAttempts);
      notePendingExit(slug, signal, twin, venue, outcome.Skipped);
      return {std::move(outcome), false};
    }
    attempts_.Remove(AttemptKind::kExit, slug, id);
    const std::string message =
        "this EXIT filled only part after 3 attempts and the rest is STILL OPEN -- close it on " +
        venue + " or from this card";
    outcome.Skipped = message;
    reportExecFailure(book, slug, twin.Symbol, twin.Side, message, id);
    appendSignalLogDetail(slug, signal, store::kOutcomeFailed, message, false, false);
    logf("agent %s signal %d: %s", slug, id, message);
    return {std::move(outcome), true};
  }

  attempts_.Remove(AttemptKind::kExit, slug, id);
  outcome.Executed = true;
  // Resolved while the twin still holds its pending open report: once it is gone, nothing
  // would name the record the close belongs to.
  const reportRecord ref = recordBeforeRemoval(book, twin);
  const auto [price, known] = reportPrice(book, executor, twin, fill);
  // Written down before the twin goes: a crash after its removal still delivers the close.
  aheadReport report = reportAhead(
      ref, fillCloseReport(ref.id, connection, fill, price, known, "fleet auto-execute exit"),
      twin);
  if (Twins) {
    if (base::Result<void> r = Twins->CloseTwin(twin); !r) {
      logf("agent %s signal %d: failed to clear local twin (continuing): %v", slug, id, r.error());
    }
  }
  sweepProtectiveLegs(book, twin);
  const base::Time closed_at = now();
  if (base::Error err = sendAhead(book, report); err) {
    logf("agent %s signal %d: closed but report-back failed: %v", slug, id, err);
  }
  // The trade-log row is closed also when the open report had failed and the twin has no cloud
  // record: the position is gone either way, and a row left open would show it as still held.
  if (TradeLog) {
    if (base::Result<void> r =
            TradeLog->Close(twin.ConnectionID, twin.Symbol, twin.Side, known ? price : 0, closed_at,
                            realizedPct(twin, fill.Price), fill.OrderID, twin.ExchangePositionID);
        !r) {
      logf("agent %s signal %d: failed to update trade log (continuing): %v", slug, id, r.error());
    }
  }
  appendSignalLogDetail(slug, signal, store::kOutcomeExecuted, exitSummary(venue, fill), false,
                        false);
  endExitIntent(sent.intent.key, store::kOutcomeExecuted, "");
  logf("agent %s signal %d: exited %s qty=%.8f at %.8f", slug, id, signal.Symbol, fill.Quantity,
       fill.Price);
  return {std::move(outcome), true};
}

Processed Poller::processPartialExit(const base::Context& ctx, const std::string& slug,
                                     const zelvor::Signal& signal, Outcome outcome,
                                     const std::shared_ptr<exec::Executor>& executor,
                                     const store::Twin& twin, double close_pct) {
  const std::int64_t id = signal.ID;
  const std::string venue = executor->Venue();
  const std::string note = base::Sprintf("fleet auto-execute partial exit (%.0f%%)", close_pct);

  closeOutcome closed =
      closePositionCore(ctx, executor, twin, close_pct,
                        closeCause{.slug = slug,
                                   .signal = signal,
                                   .note = note,
                                   .reducedBy = AttemptKey(AttemptKind::kExit, slug, id)});
  // The venue has acted, or may have: what records it is written even if the app began to
  // stop meanwhile.
  const base::Context book = afterVenueContext(ctx);
  if (closed.Err) {
    const base::Error& err = closed.Err;
    if (settleVenueClosedTwin(book, executor, twin, err)) {
      return exitFoundFlat(slug, signal, std::move(outcome), venue);
    }
    if (closed.ReadBack || base::Is(err, ErrCloseReadBackPending)) {
      return exitReadBack(slug, signal, std::move(outcome), venue, err);
    }
    if (closeWaitsOnLookUp(err)) return exitWaits(slug, signal, std::move(outcome), err);
    outcome.Skipped = "partial close error: " + err.Text();
    if (closeAnswerLost(err)) {
      // The venue may have closed the share already, and with no record to read it back by
      // (it could not be written), a second try would close the same share of what is left.
      attempts_.Remove(AttemptKind::kExit, slug, id);
      const std::string name = venueName(venue);
      const std::string sentence = base::Sprintf(
          "this PARTIAL EXIT (%.0f%%) was sent to %s but no answer came back, so part of the "
          "position may already be closed there -- check the position on %s and close what "
          "should go from there or from this card; it is not sent again, because a second try "
          "could close another %.0f%% of what is left",
          close_pct, name, name, close_pct);
      logf(
          "agent %s signal %d: partial exit ended without an answer from %s -- NOT retrying, "
          "part of the position may be closed on the venue: %v",
          slug, id, venue, err);
      reportExecFailure(book, slug, twin.Symbol, twin.Side, sentence + ": " + err.Text(), id);
      appendSignalLogDetail(slug, signal, store::kOutcomeFailed, sentence, false, false);
      return {std::move(outcome), true};
    }
    const int attempt = attempts_.Add(AttemptKind::kExit, slug, id);
    const bool blind = !closeSoldNothing(err) && blindFeed(book, *executor, twin.Symbol) &&
                       (!execution::IsCloseNotFilled(err) || attempt >= kMaxBlindCloseTries);
    // A share the connector refused itself (less than one of the venue's size steps) is refused
    // the same way on every try: it is final at once.
    const bool refused_here = broker::AsLocalSizeRefusal(err).has_value();
    if (attempt < kMaxSignalAttempts && !blind && !refused_here) {
      logf("agent %s signal %d: partial exit failed (attempt %d/%d, will retry): %v", slug, id,
           attempt, kMaxSignalAttempts, err);
      notePendingExit(slug, signal, twin, venue, err.Text());
      return {std::move(outcome), false};
    }
    attempts_.Remove(AttemptKind::kExit, slug, id);
    const std::string message = base::Sprintf(
        "this PARTIAL EXIT (%.0f%%) did not complete and the position is still open -- close it "
        "on %s or from this card",
        close_pct, venue);
    reportExecFailure(book, slug, twin.Symbol, twin.Side, message + ": " + err.Text(), id);
    appendSignalLogDetail(slug, signal, store::kOutcomeFailed, message, false, false);
    logf("agent %s signal %d: %s (attempt %d/%d, giving up): %v", slug, id, message, attempt,
         kMaxSignalAttempts, err);
    return {std::move(outcome), true};
  }

  attempts_.Remove(AttemptKind::kExit, slug, id);
  outcome.Executed = true;
  const exec::CloseFill& fill = closed.Fill;
  appendSignalLogDetail(
      slug, signal, store::kOutcomeExecuted,
      base::Sprintf("partial exit %.0f%%: %s", close_pct, exitSummary(venue, fill)), false, false);
  endExitIntent(SignalIntentKey(store::kIntentExit, slug, id), store::kOutcomeExecuted, "");
  logf("agent %s signal %d: partial exit %.0f%% of %s qty=%.8f at %.8f", slug, id, close_pct,
       signal.Symbol, fill.Quantity, fill.Price);
  return {std::move(outcome), true};
}

Processed Poller::exitReadBack(const std::string& slug, const zelvor::Signal& signal,
                               Outcome outcome, const std::string& venue, const base::Error& err) {
  attempts_.Remove(AttemptKind::kExit, slug, signal.ID);
  outcome.Skipped =
      "the close's answer was lost; it is being looked up on the venue and is not sent again";
  logf(
      "agent %s signal %d: exit got no answer from %s -- NOT sending it again; the position is "
      "read back there on the next passes: %v",
      slug, signal.ID, venue, err);
  return {std::move(outcome), false, true};
}

Processed Poller::exitWaits(const std::string& slug, const zelvor::Signal& signal, Outcome outcome,
                            const base::Error& err) {
  // The agent is answered with what holds its exit, not only the log.
  outcome.Skipped =
      "waits, nothing sent, until the venue settles what a step of the position left there: " +
      err.Text();
  logf("agent %s signal %d: exit waits, not sent: %v", slug, signal.ID, err);
  return {std::move(outcome), false};
}

Processed Poller::exitFoundFlat(const std::string& slug, const zelvor::Signal& signal,
                                Outcome outcome, const std::string& venue) {
  const std::int64_t id = signal.ID;
  attempts_.Remove(AttemptKind::kExit, slug, id);
  outcome.Skipped = "already closed on the venue";
  const std::string reason = base::Sprintf(
      "nothing to close: %s already holds no such position (its own stop or take-profit, a "
      "liquidation, or a close outside this app); the local record was retired",
      venueName(venue));
  appendSignalLogDetail(slug, signal, store::kOutcomeSkipped, reason, false, false);
  logf(
      "agent %s signal %d: the position was already closed on %s -- the twin was retired, not "
      "retried",
      slug, id, venue);
  return {std::move(outcome), true};
}

void Poller::notePendingExit(const std::string& slug, const zelvor::Signal& signal,
                             const store::Twin& twin, const std::string& venue,
                             const std::string& failure) {
  pendingExits_.insert_or_assign({slug, signal.ID},
                                 pendingExit{signal, twin.Symbol, twin.Side, venue, failure});
}

void Poller::giveUpSupersededExits(const base::Context& ctx, const std::string& slug,
                                   std::int64_t highest_seen) {
  auto it = pendingExits_.lower_bound({slug, std::numeric_limits<std::int64_t>::min()});
  while (it != pendingExits_.end() && it->first.first == slug) {
    const std::int64_t id = it->first.second;
    const int tries = attempts_.Count(AttemptKind::kExit, slug, id);
    if (tries == 0) {
      // Settled since (or taken by the entry road): nothing is pending any more.
      it = pendingExits_.erase(it);
      continue;
    }
    if (id > highest_seen) {
      ++it;
      continue;
    }
    const pendingExit& p = it->second;
    const std::string message = base::Sprintf(
        "this EXIT was given up after %d attempt(s) because a newer signal of this agent was "
        "processed first, so it will not be tried again, and the position is STILL OPEN -- close "
        "it on %s or from this card",
        tries, p.venue);
    attempts_.Remove(AttemptKind::kExit, slug, id);
    reportExecFailure(ctx, slug, p.symbol, p.side, message + ": " + p.failure, id);
    appendSignalLogDetail(slug, p.signal, store::kOutcomeFailed, message, false, false);
    logf("agent %s signal %d: %s (last failure: %s)", slug, id, message, p.failure);
    it = pendingExits_.erase(it);
  }
}

}  // namespace zelvor::poller
