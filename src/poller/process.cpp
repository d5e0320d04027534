// The entry road, first half: the gates one new signal passes, in order, up to the order it
// would send and its size. Each gate that stops the signal sets the outcome's short reason,
// writes one signal-log row (once per signal, outcome and reason until it settles), sends a
// failure report where the user's track record should show the refusal, logs one line, and
// settles the signal -- except while the execution configuration has not loaded yet or the
// execution authorization has not been confirmed yet, when the signal stays new for the next
// pass. A closing signal leaves here for the exit road. A signal the cloud client could not
// read (it has an id and nothing else to trust) is settled with a "failed" row and a report.
//
// The second half (the order-book check, the own-strategy AI review, placement under the twin
// lock and the bookkeeping) is in placement.cpp.

#include <cmath>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "base/format.h"
#include "base/strings.h"
#include "broker/registry.h"
#include "broker/risk.h"
#include "exec/executor.h"
#include "guard/guard.h"
#include "poller/poller.h"
#include "poller/resent_entry.h"
#include "poller/twin_close.h"
#include "store/logs.h"
#include "timeutil/timeutil.h"

namespace zelvor::poller {
namespace {

bool positive(const std::optional<double>& v) { return v.has_value() && *v > 0; }

}  // namespace

std::string sideFromAction(std::string_view action) {
  const std::string a = base::ToLower(base::TrimSpace(action));
  if (a == "buy" || a == "long") return "long";
  if (a == "sell" || a == "short") return "short";
  return "";
}

std::string Poller::entryClientOrderID(const std::optional<zelvor::ExecAgentConfig>& config,
                                       const std::string& slug, std::int64_t signal_id) {
  // A try the venue showed nowhere, and may still carry out, is still looked for: this one goes
  // under its id, which the venue refuses while its engine holds that order.
  if (std::string again = ResentEntryClientOrderID(
          intents().All(), config ? config->ConnectionID : "", slug, signal_id);
      !again.empty()) {
    return again;
  }
  // Every try that may have reached the venue counts: an ordinary failure, and an option's
  // limit that nobody filled.
  const int earlier = attempts_.Count(AttemptKind::kEntry, slug, signal_id) +
                      attempts_.Count(AttemptKind::kOptions, slug, signal_id);
  return automaticEntryClientOrderID(config ? config->ConnectionID : "", slug, signal_id, earlier);
}

Processed Poller::process(const base::Context& ctx, const std::string& slug,
                          zelvor::Signal signal) {
  Outcome out{
      .AgentSlug = slug, .SignalID = signal.ID, .Symbol = signal.Symbol, .Action = signal.Action};
  const std::int64_t id = signal.ID;
  const bool own = isOwnStrategySlug(slug);
  const std::string contract = optionsContractFor(signal);
  const bool is_option = !contract.empty();
  const std::string action_side = sideFromAction(signal.Action);

  // Ends the road at a gate: the short reason, the signal-log row, and done.
  auto stop = [&](std::string skipped, std::string_view status, std::string_view reason,
                  bool retriable, bool overridable) {
    out.Skipped = std::move(skipped);
    appendSignalLogDetail(slug, signal, status, reason, retriable, overridable);
    return Processed{std::move(out), true};
  };

  // An order of this signal whose answer was lost is being read back at the venue, or that
  // ended: nothing of the road runs again, whatever the gates would say now.
  if (std::optional<Processed> held = heldByOrderIntent(slug, signal, out)) return std::move(*held);

  // 1. The agent's auto-execution switch.
  if (!AutoExec || !AutoExec->Enabled(slug)) {
    logf("agent %s signal %d (%s %s): auto-execute off", slug, id, signal.Action, signal.Symbol);
    return stop("auto-execute off", store::kOutcomeSkipped, "auto-execute is off for this agent",
                false, true);
  }

  // An item of the page that has an id but could not be read: nothing can be done with it, but
  // it may have opened or closed a position, so the user is told rather than left to find out
  // once a newer signal has moved past it.
  if (!signal.Unreadable.empty()) {
    const std::string reason = base::Sprintf(
        "this signal could not be read (%s), so nothing was placed or closed for it -- if it "
        "opened or closed a position, check it in the web app and act on your exchange by hand",
        signal.Unreadable);
    logf(
        "agent %s signal %d: the signal could not be read (%s); nothing was placed or closed "
        "for it, and it is recorded as failed and reported so that you can act on it by hand",
        slug, id, signal.Unreadable);
    reportExecFailure(ctx, slug, signal.Symbol, action_side, reason, id);
    return stop("unreadable signal: " + signal.Unreadable, store::kOutcomeFailed, reason, false,
                false);
  }

  // 2. The execution configuration. An own strategy trades only through its own
  //    subscription; until the configuration has loaded it waits (step 12).
  const std::optional<zelvor::ExecAgentConfig> config = agentExecConfig(slug);
  if (own && !config && (!Config || execReady())) {
    const std::string skipped = "no exchange connection or order size is set for this strategy";
    reportExecFailure(ctx, slug, signal.Symbol, action_side, skipped, id);
    logf("own strategy %s signal %d (%s %s): %s", slug, id, signal.Action, signal.Symbol, skipped);
    return stop(skipped, store::kOutcomeBlocked,
                "this strategy has no exchange connection or order size set, so nothing was "
                "placed -- set a connection and size on its subscription, then send the signal "
                "again",
                false, false);
  }
  const std::string leg_connection = config ? config->ConnectionID : "";

  // The agent's executor, built once: it names the market here and places the order (step 12).
  std::optional<base::Result<std::shared_ptr<exec::Executor>>> made;
  if (config && Executors) made = Executors->For(*config);
  // The market's one name on the agent's connection, whatever spelling the cloud sent: the legs
  // are found, gated and booked under it, and every request of this entry is made with it. The
  // signal log and the reports keep the cloud's symbol, which the service recognises.
  MarketNames names;
  std::shared_ptr<exec::Executor> namer = made ? (*made ? **made : nullptr) : Executor;
  if (namer) {
    if (base::Result<MarketNames> named = namesOf(ctx, *namer)) names = std::move(*named);
  }
  // An option contract is named in capitals, as the venue lists it.
  base::Result<std::string> named =
      is_option ? base::Result<std::string>(base::ToUpper(base::TrimSpace(contract)))
                : names.Of(signal.Symbol);
  if (!named) {
    // The venue could not say which market the symbol is (its market search did not answer):
    // a leg of it may be booked under the venue's own name, so neither the exit nor the gate can
    // be judged. The signal waits for a pass on which the venue answers, up to a limit.
    const std::pair<std::string, std::int64_t> held_key{slug, id};
    const base::Time first = heldForMarket_.try_emplace(held_key, timeutil::Now()).first->second;
    const base::Duration waited = timeutil::Now().Sub(first);
    const std::string venue = venueName(namer ? namer->Venue() : std::string());
    if (waited < kMarketNameHoldLimit) {
      logf(
          "agent %s signal %d (%s %s): %s could not say which market this is (%v); leaving unseen "
          "to retry",
          slug, id, signal.Action, signal.Symbol, venue, named.error());
      Processed kept = stop(
          "market cannot be named yet", store::kOutcomeSkipped,
          base::Sprintf("%s could not say which market %s is, so this signal was neither placed "
                        "nor closed yet; it is still queued and is tried again",
                        venue, signal.Symbol),
          true, false);
      kept.done = false;
      return kept;
    }
    heldForMarket_.erase(held_key);
    const std::string reason = base::Sprintf(
        "%s could not say which market %s is for %s, so nothing was placed or closed for this "
        "signal -- check your positions on %s and act by hand if it still fits",
        venue, signal.Symbol, waited.Round(base::Second), venue);
    logf("agent %s signal %d (%s %s): %s", slug, id, signal.Action, signal.Symbol, reason);
    reportExecFailure(ctx, slug, signal.Symbol, action_side, reason, id);
    return stop("market could not be named", store::kOutcomeFailed, reason, false, false);
  }
  heldForMarket_.erase({slug, id});
  const std::string market = std::move(*named);

  // 3. An option needs a connection that can hold one.
  if (is_option && (!config || !optionsAvenue(slug, config))) {
    const std::string reason =
        config ? "this agent trades listed options, and your connected exchange cannot hold "
                 "them -- connect Deribit to mirror it"
               : "option instruments are not supported by the desktop app";
    reportExecFailure(ctx, slug, contract, action_side, reason, id);
    logf("agent %s signal %d (%s %s -> %s): %s", slug, id, signal.Action, signal.Symbol, contract,
         reason);
    return stop(reason, store::kOutcomeBlocked, reason, false, false);
  }

  // 4. A signal that closes a held leg takes the exit road (before the authorization: closing
  //    what is open never waits for it).
  if (Twins) {
    store::SidesBySymbol held = heldMarketsOn(names, leg_connection);
    const std::string_view mode =
        config ? std::string_view(config->OpposingSideMode) : std::string_view();
    const Intent intent = classifyFor(signal.Action, market, is_option, held, mode);
    if (intent == Intent::IntentExit) return processExit(ctx, slug, signal, std::move(out), names);
    // An entry of the symbol on this connection whose answer was lost (one by hand, or another
    // agent's) may stand at the venue, and this signal would close it once it is booked: taken
    // for an entry now, it would open against an untracked position. It waits for the read-back.
    for (const char* pending_side : {"long", "short"}) {
      // One looked for past its window holds no signal back: it may never land.
      if (entryPendingOn(leg_connection, market, pending_side, names, /*watched=*/false)) {
        held[market].insert(pending_side);
      }
    }
    if (classifyFor(signal.Action, market, is_option, held, mode) == Intent::IntentExit) {
      logf(
          "agent %s signal %d (%s %s): an entry of %s on this connection got no answer and is "
          "being looked up on the venue, and this signal would close it; leaving unseen to retry",
          slug, id, signal.Action, signal.Symbol, market);
      Processed kept = stop("waiting for an order whose answer was lost", store::kOutcomeSkipped,
                            base::Sprintf("an order on %s got no answer and is being looked up "
                                          "on your exchange; this signal waits for it and is "
                                          "still queued",
                                          market),
                            true, false);
      kept.done = false;
      kept.waitsForReadBack = true;
      return kept;
    }
  }

  // 5. The user's execution authorization.
  if (ExecAuth) {
    AuthorizationVerdict auth = ExecAuth->Authorized();
    const std::pair<std::string, std::int64_t> held_key{slug, id};
    if (!auth.authorized) {
      if (auth.reason.empty()) auth.reason = "execution is not authorized on this device";
      if (auth.pending) {
        heldForAuth_.try_emplace(held_key, timeutil::Now());
        logf("agent %s signal %d (%s %s): %s; leaving unseen to retry", slug, id, signal.Action,
             signal.Symbol, auth.reason);
        Processed kept = stop(auth.reason, store::kOutcomeBlocked, auth.reason, true, false);
        kept.done = false;
        return kept;
      }
      heldForAuth_.erase(held_key);
      logf("agent %s signal %d (%s %s): %s", slug, id, signal.Action, signal.Symbol, auth.reason);
      return stop(auth.reason, store::kOutcomeBlocked, auth.reason, false, false);
    }
    // An entry held until the authorization was confirmed may be hours old by now, and the age
    // limit is off by default: past the hold limit it is settled rather than placed late.
    if (auto held = heldForAuth_.find(held_key); held != heldForAuth_.end()) {
      const base::Duration waited = timeutil::Now().Sub(held->second);
      heldForAuth_.erase(held);
      if (waited > kAuthHoldLimit) {
        const std::string reason = base::Sprintf(
            "this signal waited %s for the execution authorization to be confirmed, longer than "
            "%s, so it was not placed late -- take it by hand if it still fits the market",
            waited.Round(base::Second), kAuthHoldLimit);
        logf("agent %s signal %d (%s %s): %s", slug, id, signal.Action, signal.Symbol, reason);
        return stop("held too long for the execution authorization", store::kOutcomeSkipped, reason,
                    false, true);
      }
    }
  }

  // 6. The side. A close with nothing held is no unknown action: the leg was closed already (an
  //    exit that ran before a restart, the position's own stop) or never opened here.
  std::string side = action_side;
  if (side.empty() && (signal.Action == "exit" || signal.Action == "close")) {
    const std::string reason = base::Sprintf(
        "nothing left to close: this app holds no %s position on this agent's connection -- it "
        "was closed already, or never opened here",
        market);
    logf("agent %s signal %d (%s %s): %s", slug, id, signal.Action, signal.Symbol, reason);
    return stop("nothing left to close", store::kOutcomeSkipped, reason, false, false);
  }
  if (side.empty()) {
    const std::string reason = "unsupported action: " + signal.Action;
    logf("agent %s signal %d: %s", slug, id, reason);
    return stop(reason, store::kOutcomeSkipped, reason, false, false);
  }

  // 7. Deribit carries options only.
  if (!is_option && config && broker::ParseBrokerType(config->BrokerType) == "deribit") {
    const std::string text(kDeribitOptionsOnly);
    reportExecFailure(ctx, slug, signal.Symbol, side, text, id);
    logf("agent %s signal %d (%s %s): %s", slug, id, signal.Action, signal.Symbol, text);
    return stop(text, store::kOutcomeBlocked, text, false, false);
  }

  // 8. An option is only ever bought, and only in the direction that opens its right.
  if (is_option) {
    if (std::optional<optionsRefusal> refusal = optionsDirectionRefusal(signal)) {
      return optionsRefusalOutcome(ctx, slug, signal, std::move(out), *refusal);
    }
    side = "long";
  }

  // 9. A live account needs the user's acknowledgement for this agent and connection.
  if (const liveConnection live = connectionIsLive(slug, config); live.live) {
    if (!LiveAck || !LiveAck->LiveMirrorAcknowledged(slug, live.connectionID)) {
      if (live.unknown) {
        // Not known to be live, nor known not to be: the signal waits a few passes for the
        // acknowledgement (or for the connection to be readable) instead of being dropped.
        const std::string reason =
            "this app cannot tell whether this agent's connection trades real money, so its "
            "signals wait for your acknowledgement -- switch the agent off and on again to "
            "acknowledge, or check the connection on the Exchange Keys screen";
        const int count = attempts_.Add(AttemptKind::kLiveWait, slug, id);
        if (count < kMaxSignalAttempts) {
          logf("agent %s signal %d: %s; leaving unseen to retry", slug, id, reason);
          Processed kept =
              stop("live mirroring not acknowledged", store::kOutcomeBlocked, reason, true, true);
          kept.done = false;
          return kept;
        }
        attempts_.Remove(AttemptKind::kLiveWait, slug, id);
        logf("agent %s signal %d: %s (gave up after %d tries)", slug, id, reason, count);
        return stop("live mirroring not acknowledged", store::kOutcomeBlocked, reason, false, true);
      }
      const std::string reason =
          "this agent's signals are placed on your LIVE account only after you acknowledge it "
          "-- switch the agent off and on again to acknowledge, or take this signal by hand";
      logf("agent %s signal %d: %s", slug, id, reason);
      return stop("live mirroring not acknowledged", store::kOutcomeBlocked, reason, false, true);
    }
  }

  // 10. The size. An option is sized in contracts by its plan (step 14).
  const sizing::Sized size =
      is_option ? sizing::Sized{} : orderQuantity(ctx, slug, config, signal.EntryPrice, market);

  // 11. The guard.
  if (Twins) {
    const bool stop_present =
        positive(signal.StopLossPrice) ||
        (config && config->StopLossEnabled && positive(config->StopLossValue)) || is_option;

    bool would_breach = false;
    std::string breach_reason;
    if (stop_present && !is_option) {
      auto [entry, stop_price] = mirroredEntryAndStop(signal, config);
      if (entry > 0 && stop_price > 0) {
        std::shared_ptr<exec::Executor> ex = executorFor(slug, config);
        BreachVerdict v =
            breachRefusal(ctx, market, side, ex.get(), entry, stop_price, size.Quantity);
        if (v.breach) {
          would_breach = true;
          breach_reason = std::move(v.reason);
        } else if (!v.reason.empty()) {
          logf("agent %s signal %d: skipping the prop-firm breach check -- %s", slug, id, v.reason);
        }
      }
    }

    const guard::Result verdict = guard::Evaluate({
        .OpenCount = static_cast<int>(Twins->Count()),
        .MaxOpen = MaxOpenPositions,
        // An entry of the leg still being read back at its venue may be open there.
        .SymbolHeld = Twins->HasLeg(leg_connection,
                                    twinSymbolFor(names, leg_connection, market, side), side) ||
                      entryPendingOn(leg_connection, market, side, names),
        .Assessment = signal.Assessment,
        .Confidence = signal.Confidence,
        .MinConf = guardFloorFor(slug, GuardMinConfidence),
        .StopPresent = stop_present,
        .SignalAge = signalAge(signal.CreatedAt),
        .MaxAge = MaxSignalAge,
        .WouldBreachLimits = would_breach,
        .BreachReason = breach_reason,
    });
    if (!verdict.Allow) {
      logf("agent %s signal %d: guard blocked: %s", slug, id, verdict.Reason);
      return stop("guard: " + verdict.Reason, store::kOutcomeBlocked, verdict.Reason, false,
                  verdict.Overridable);
    }
  }

  // 12. The executor of the agent's connection.
  if (!config && Config) {
    if (!execReady()) {
      logf("agent %s signal %d: execution-config not loaded yet; leaving unseen to retry", slug,
           id);
      Processed kept = stop("execution-config unavailable", store::kOutcomeSkipped,
                            "waiting for your connection settings to load; this signal is still "
                            "queued",
                            true, false);
      kept.done = false;
      return kept;
    }
    logf("agent %s signal %d: no BYOK execution-config for this agent; skipping", slug, id);
    return stop("no BYOK subscription for this agent", store::kOutcomeSkipped,
                "you have no BYOK connection set up for this agent, so nothing could execute it",
                false, false);
  }
  std::shared_ptr<exec::Executor> executor = Executor;
  if (made) {
    const base::Result<std::shared_ptr<exec::Executor>>& built = *made;
    if (!built) {
      logf("agent %s signal %d: no executor for connection %s (%s): %v", slug, id,
           config->ConnectionID, config->BrokerType, built.error());
      return stop("executor unavailable: " + built.error().Text(), store::kOutcomeFailed,
                  "your exchange connection could not be opened, so this signal was not executed",
                  false, false);
    }
    executor = *built;
  }
  if (!executor) {
    logf("agent %s signal %d: no executor configured", slug, id);
    return stop("no executor configured", store::kOutcomeSkipped,
                "no exchange connection is configured for this agent", false, false);
  }
  // A short only where the connection can hold one: on a spot account it sells coins the user
  // holds. Settled without a report or a retry: no later pass changes what the account is.
  if (!is_option && opensUnholdableShort(ctx, *executor, side, market)) {
    const std::string reason = broker::ErrCannotHoldShort.Text();
    logf("agent %s signal %d (%s %s): %s", slug, id, signal.Action, signal.Symbol, reason);
    return stop(reason, store::kOutcomeSkipped, reason, false, false);
  }
  // A leg another connection of the same account holds, where the venue keeps one stop for the
  // account's whole position: this entry would move that position's stop. Settled without a
  // retry: the other position is closed by its own road, and a later signal finds the leg free.
  if (!is_option) {
    if (const std::string refusal = sharedLegRefusal(ctx, *executor, leg_connection, market, side);
        !refusal.empty()) {
      logf("agent %s signal %d (%s %s): %s", slug, id, signal.Action, signal.Symbol, refusal);
      return stop(refusal, store::kOutcomeBlocked, refusal, false, false);
    }
  }
  // The price check and the order of this entry share what they read of the venue: the
  // position is read once before the order, never across entries.
  executor = exec::ForEntry(exec::ForLeg(std::move(executor), market, side));

  // 13. The price must not have run away from the signal's entry.
  if (Twins && PriceDivergencePct > 0 && signal.EntryPrice && !is_option) {
    const double entry = *signal.EntryPrice;
    base::Result<double> mark = executor->MarkPrice(ctx, market);
    if (mark && *mark > 0 && entry > 0) {
      const double gap_pct = 100 * std::fabs(*mark - entry) / entry;
      if (gap_pct > PriceDivergencePct) {
        logf(
            "agent %s signal %d: price divergence %.2f%% > %.2f%% threshold (signal=%.8f "
            "mark=%.8f)",
            slug, id, gap_pct, PriceDivergencePct, entry, *mark);
        const std::string reason = "price moved too far from signal entry";
        return stop(reason, store::kOutcomeBlocked, reason, false, false);
      }
    }
  }

  // 14. The order.
  if (is_option) {
    const bool webhook = executor->Venue() == "external";
    optionsPlanned planned = webhook ? planWebhookOptionsEntry(signal, config)
                                     : planOptionsEntry(ctx, signal, config, executor);
    if (!planned.plan) {
      return optionsRefusalOutcome(ctx, slug, signal, std::move(out), planned.refusal);
    }
    exec::Order order = webhook ? webhookOptionsOrder(*planned.plan) : optionsOrder(*planned.plan);
    order.ClientOrderID = entryClientOrderID(config, slug, signal.ID);
    if (config) {
      order.OpposingSideMode = config->OpposingSideMode;
      order.OpposingSideReadErrorMode = config->OpposingSideReadErrorMode;
    }
    return placeEntry(ctx, slug, signal, std::move(out), side, order, config, executor,
                      &*planned.plan);
  }
  exec::Order order{
      .Symbol = market, .Side = side, .Quantity = size.Quantity, .Price = signal.EntryPrice};
  // An id of this try's own, kept in the order's intent: an order whose answer was lost is
  // looked up by it, and never taken for an earlier try's order the venue ended.
  order.ClientOrderID = entryClientOrderID(config, slug, signal.ID);
  if (config) {
    // The configured values are prices whatever their type says. A level of 0 is no level.
    if (config->StopLossEnabled && positive(config->StopLossValue)) {
      order.StopLoss = config->StopLossValue;
    }
    if (config->TakeProfitEnabled && positive(config->TakeProfitValue)) {
      order.TakeProfit = config->TakeProfitValue;
    }
    order.OpposingSideMode = config->OpposingSideMode;
    order.OpposingSideReadErrorMode = config->OpposingSideReadErrorMode;
  }
  if (!order.StopLoss && positive(signal.StopLossPrice)) order.StopLoss = signal.StopLossPrice;
  if (!order.TakeProfit && positive(signal.TakeProfitPrice)) {
    order.TakeProfit = signal.TakeProfitPrice;
  }

  // 15. Never one unit, or anything else, when the size could not be determined.
  if (!(order.Quantity > 0)) {
    logf(
        "agent %s signal %d: no usable order size (quantity_type=%q), skipping rather than "
        "placing one unit",
        slug, id, config ? config->QuantityType : std::string());
    const std::string text = "Skipped: your order size could not be determined -- " +
                             (size.Why.empty() ? std::string(sizing::kWhyNoEquity) : size.Why) +
                             ".";
    return stop(text, store::kOutcomeBlocked, text, false, false);
  }

  return placeEntry(ctx, slug, signal, std::move(out), side, order, config, executor);
}

}  // namespace zelvor::poller
