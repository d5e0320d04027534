// The entry road, second half: an order that passed every gate and has a size passes the
// order-book check and, for an own strategy, the user's AI review, and is placed under the
// twin lock through the agent's executor. A placed order becomes a twin, an open report to the
// cloud service (whose record id is stamped on the twin), a trade-log entry and an "executed"
// signal-log row, written in that order under one hold of the twin lock. Only an ordinary
// failure is tried again on later passes, at most three times; a block of the liquidity
// decorator, a refusal of the opposing-side rule, a fill without a price, a resting order, a
// flip whose close went through but whose opening order failed, and a placement whose outcome
// is unknown (net::ErrOutcomeUnknown: the order may have reached the venue without a verdict)
// are final. All but the first two may have left a position or an order at the venue, so they
// are also reported. An order of unknown outcome is never placed again: it is read back by the
// client order id every entry carries, at once and then on the passes that follow for a window
// (intents.cpp), and booked when the venue shows it; when the window ends with nothing found, or
// the venue cannot look orders up, the user is told to check the venue. The order is recorded
// before it goes out, so that a restart in between reads it back the same way.
//
// Also here: the order quantity of an automatic entry, and the entry checks that are built on
// their own (the prop-firm budget, the order book, the own-strategy AI review), reached
// through the poller's interfaces.

#include <chrono>
#include <cmath>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "base/codec.h"
#include "base/format.h"
#include "base/json.h"
#include "base/strings.h"
#include "broker/liquidity/gate.h"
#include "broker/opposing.h"
#include "broker/registry.h"
#include "broker/risk.h"
#include "exec/executor.h"
#include "execution/lifecycle.h"
#include "net/outcome.h"
#include "poller/netted_share.h"
#include "poller/poller.h"
#include "poller/twin_close.h"
#include "store/logs.h"
#include "timeutil/timeutil.h"
#include "vault/records.h"
#include "zelvor/reports.h"

namespace zelvor::poller {
namespace {

bool positive(const std::optional<double>& v) { return v.has_value() && *v > 0; }

// The longest the AI may take over an own-strategy signal before the review counts as failed.
constexpr base::Duration kOwnSignalGateTimeout = std::chrono::seconds(25);

}  // namespace

// ---- sizing ----

sizing::Sized Poller::orderQuantity(const base::Context& ctx, const std::string& slug,
                                    const std::optional<zelvor::ExecAgentConfig>& config,
                                    std::optional<double> signal_price, std::string_view symbol) {
  if (!config) {
    if (std::isfinite(Quantity) && Quantity > 0) return {Quantity, ""};
    return {0, "this agent has no subscription of its own and no default order size is set"};
  }
  // Every quantity of an inverse connection is a USD notional: the coin quantity the rule gives
  // is turned into dollars at the signal's price, never sent as if it were dollars.
  const bool inverse = config->BrokerType == "okx_inverse";
  if (inverse && !(positive(signal_price) && std::isfinite(*signal_price))) {
    return {0,
            "an OKX inverse order is sized in US dollars, which needs the signal's entry price, "
            "and this signal has none"};
  }
  const std::string& type = config->QuantityType;
  const bool needs_equity = type == sizing::kQuantityPercent ||
                            type == sizing::kQuantityPercentEquity || type == sizing::kQuantityRisk;
  double equity = 0;
  if (needs_equity && Equity) {
    base::Result<double> e = Equity->Equity(ctx, *config);
    if (!e) {
      logf(
          "agent %s: venue equity lookup failed (%v); %s sizing is refused rather than sized off a "
          "default",
          slug, e.error(), type);
    } else if (std::isfinite(*e) && *e > 0) {
      equity = *e;
    }
  }
  // Only a paper account may be sized off an assumed equity.
  if (needs_equity && equity <= 0 &&
      (type != sizing::kQuantityRisk || config->BrokerType != "paper")) {
    return {0, std::string(sizing::kWhyNoEquity)};
  }
  if (inverse && equity > 0) {
    // The inverse account is held in BTC: its equity is in dollars only at a BTC pair's price.
    const std::string pair = base::ToUpper(base::TrimSpace(symbol));
    if (!pair.starts_with("BTC") && !pair.starts_with("XBT")) {
      return {0,
              "percent and risk sizing on an OKX inverse connection need your equity in US "
              "dollars, and the account is held in BTC, which only a BTC pair's price converts"};
    }
    equity *= *signal_price;
  }
  sizing::Sized sized = sizing::Size({.QuantityType = type,
                                      .QuantityValue = config->QuantityValue,
                                      .StopLossValue = config->StopLossValue,
                                      .SignalPrice = signal_price,
                                      .Equity = equity});
  if (inverse) sized.Quantity *= *signal_price;
  return sized;
}

// ---- the checks built on their own ----

BreachVerdict Poller::breachRefusal(const base::Context& ctx, std::string_view symbol,
                                    std::string_view side, exec::Executor* executor, double entry,
                                    double stop, double quantity) {
  if (!Checks) return {};
  return Checks->BreachRefusal(ctx, symbol, side, executor, entry, stop, quantity);
}

LiquidityVerdict Poller::evalLiquidityGate(const base::Context& ctx, std::string_view side,
                                           double quantity, const zelvor::Signal& signal) {
  if (!Checks) return {};
  return Checks->EvalLiquidityGate(ctx, side, quantity, signal);
}

Poller::ownGateResult Poller::gateOwnStrategyEntry(const base::Context& ctx,
                                                   const std::string& slug,
                                                   const zelvor::Signal& signal,
                                                   const std::string& side,
                                                   const exec::Order& order, Outcome outcome) {
  const std::int64_t id = signal.ID;

  // 1. One snapshot of the gate: the review runs outside the lock, and its outcome is recorded
  // against the key that was installed when it began.
  bool armed = false;
  std::shared_ptr<OwnSignalAssessor> assessor;
  double floor = 0;
  std::uint64_t generation = 0;
  {
    std::shared_lock lock(gateMu_);
    armed = Assessor != nullptr;
    assessor = OwnAssessor;
    floor = MinConfidence;
    generation = keyGen_;
  }
  if (!armed) return {std::move(outcome), true, false};

  // A block is final for the poll, shown to the user and reported to the cloud service.
  auto block = [&](std::string skipped, const std::string& reason, bool overridable,
                   const std::string& line) {
    outcome.Skipped = std::move(skipped);
    appendSignalLogDetail(slug, signal, store::kOutcomeBlocked, reason, false, overridable);
    reportExecFailure(ctx, slug, signal.Symbol, side, reason, id);
    logf("own strategy %s signal %d (%s %s): %s", slug, id, signal.Action, signal.Symbol, line);
    return ownGateResult{std::move(outcome), false, true};
  };

  // 2. The user asked for every strategy signal to be reviewed, and this assessor cannot
  // review one: the gate fails closed.
  if (!assessor) {
    const std::string sentence =
        "your AI key is connected but cannot review a strategy signal, so nothing was placed";
    return block("own-strategy AI gate unavailable", sentence, false, sentence);
  }

  // 3. The facts of the signal, grounded in the market when the conditions can be read.
  OwnSignalInput input{.Symbol = signal.Symbol,
                       .Action = signal.Action,
                       .Side = side,
                       .EntryPrice = order.Price ? order.Price : signal.EntryPrice,
                       .StopLoss = order.StopLoss,
                       .TakeProfit = order.TakeProfit,
                       .OrderType = order.OrderType};
  if (Conditions) {
    base::Result<zelvor::MarketConditions> conditions =
        Conditions->MarketConditions(ctx, signal.Symbol);
    if (conditions) {
      input.Conditions = std::move(*conditions);
    } else {
      logf(
          "own strategy %s signal %d: no market grounding for %s (%v); the AI reads the signal's "
          "own levels alone",
          slug, id, signal.Symbol, conditions.error());
    }
  }

  // 4. The review, bounded so that a slow provider delays the pass but never stalls it.
  base::Result<Assessment> review = [&] {
    auto [review_ctx, cancel] = base::WithTimeout(ctx, kOwnSignalGateTimeout);
    base::Result<Assessment> answer = assessor->AssessOwnSignal(review_ctx, input);
    cancel();
    return answer;
  }();

  // 5. No answer: fail closed, unless the app is stopping (the signal then waits for the next
  // start).
  if (!review) {
    if (ctx.Err()) return {std::move(outcome), false, false};
    RecordKeyHealth(generation, review.error());
    outcome.Skipped = "ai gate: review failed";
    const std::string sentence =
        "your AI could not review this signal, so nothing was placed -- take it by hand if you "
        "still want it";
    logf("own strategy %s signal %d (%s %s): AI review failed, blocking (fail closed): %v", slug,
         id, signal.Action, signal.Symbol, review.error());
    appendSignalLogDetail(slug, signal, store::kOutcomeBlocked, sentence, false, true);
    reportExecFailure(ctx, slug, signal.Symbol, side, sentence, id);
    return {std::move(outcome), false, true};
  }

  // 6. An answer: the key works; only a confident approval places the order.
  RecordKeyHealth(generation, base::Error());
  const Assessment& a = *review;
  if (a.Aligned && a.Confidence >= floor) {
    logf("own strategy %s signal %d (%s %s): AI gate aligned (confidence %.2f): %s", slug, id,
         signal.Action, signal.Symbol, a.Confidence, a.Reason);
    return {std::move(outcome), true, false};
  }
  const std::string verdict = a.Verdict.empty() ? "not aligned" : a.Verdict;
  const std::string reason =
      a.Aligned ? base::Sprintf("your AI gate's confidence %.2f is below your floor %.2f: %s",
                                a.Confidence, floor, a.Reason)
                : base::Sprintf("your AI gate refused this signal (%s, confidence %.2f): %s",
                                verdict, a.Confidence, a.Reason);
  return block("ai gate: " + verdict, reason, true, reason);
}

Processed Poller::liquidityBlocked(const std::string& slug, const zelvor::Signal& signal,
                                   Outcome outcome, const LiquidityVerdict& verdict) {
  const std::int64_t id = signal.ID;
  outcome.Skipped = verdict.message;
  if (verdict.retriable) {
    const int count = liquidityAttempts_.Add(AttemptKind::kLiquidity, slug, id);
    if (count >= kMaxSignalAttempts) {
      liquidityAttempts_.Remove(AttemptKind::kLiquidity, slug, id);
      appendSignalLog(slug, signal, store::kOutcomeBlocked,
                      base::Sprintf("%s (dropped after %d retries)", verdict.message, count),
                      false);
      logf("agent %s signal %d: liquidity gate blocked (%s), retries exhausted after %d attempts",
           slug, id, verdict.reason, count);
      return {std::move(outcome), true};
    }
    if (count == 1) appendSignalLog(slug, signal, store::kOutcomeBlocked, verdict.message, true);
    logf("agent %s signal %d: liquidity gate blocked (%s), retriable attempt %d/%d, leaving unseen",
         slug, id, verdict.reason, count, kMaxSignalAttempts);
    return {std::move(outcome), false};
  }
  liquidityAttempts_.Remove(AttemptKind::kLiquidity, slug, id);
  logf("agent %s signal %d: liquidity gate blocked: %s (%s)", slug, id, verdict.reason,
       verdict.message);
  appendSignalLog(slug, signal, store::kOutcomeBlocked, verdict.message, false);
  return {std::move(outcome), true};
}

// ---- placement ----

Processed Poller::placeEntry(const base::Context& ctx, const std::string& slug,
                             const zelvor::Signal& signal, Outcome out, const std::string& side,
                             const exec::Order& order,
                             const std::optional<zelvor::ExecAgentConfig>& config,
                             const std::shared_ptr<exec::Executor>& executor,
                             const optionsEntryPlan* plan) {
  const std::int64_t id = signal.ID;
  const entryPlacement e{slug, signal, side, order, config, executor, plan};

  // 1. The order book must take the order (checked before the twin lock). An option is priced
  //    against its own book by its plan.
  if (plan == nullptr) {
    // The book of the market the order trades, under its name on the connection.
    zelvor::Signal asked = signal;
    asked.Symbol = order.Symbol;
    if (LiquidityVerdict liq = evalLiquidityGate(ctx, side, order.Quantity, asked);
        liq.ran && !liq.allowed) {
      return liquidityBlocked(slug, signal, std::move(out), liq);
    }
  }

  // 2. The user's own AI reviews an own strategy's entry (also before the lock).
  if (isOwnStrategySlug(slug)) {
    ownGateResult gate = gateOwnStrategyEntry(ctx, slug, signal, side, order, std::move(out));
    if (!gate.proceed) return {std::move(gate.outcome), gate.done};
    out = std::move(gate.outcome);
  }

  // A pass cancelled before the order went out leaves the signal for the next start: a
  // placement begun now could only end without an answer. Checked again once the twin lock is
  // held, since the app may begin to stop while the lock is awaited.
  auto stopping = [&](Outcome& o) -> std::optional<Processed> {
    base::Error err = ctx.Err();
    if (!err) return std::nullopt;
    o.Skipped = "execute error: " + err.Text();
    logf(
        "agent %s signal %d: not placed, the app is stopping (%v); it is processed again after "
        "the restart",
        slug, id, err);
    return Processed{std::move(o), false};
  };
  if (std::optional<Processed> stop = stopping(out)) return std::move(*stop);

  // 3. The twin lock covers the order, the twin, the report and both logs.
  std::lock_guard twin_lock(twinMu_);
  if (std::optional<Processed> stop = stopping(out)) return std::move(*stop);

  // 4. The order, recorded before it goes out: should its answer be lost, or the app stop
  //    before the fill is booked, it is read back at the venue and never sent again.
  const std::string intent_key = SignalIntentKey(store::kIntentEntry, slug, id);
  exec::Order sending = order;
  // Netted against a position held on the other side, it closes no more than this app's share.
  sending.OpposingOwnShare =
      NettableShare(nettableTwins(ctx, nettedEntry{.executor = executor,
                                                   .connection = config ? config->ConnectionID : "",
                                                   .symbol = order.Symbol,
                                                   .side = side}));
  {
    store::OrderIntent intent{.Key = intent_key,
                              .Kind = std::string(store::kIntentEntry),
                              .Slug = slug,
                              .SignalID = id,
                              .ConnectionID = config ? config->ConnectionID : "",
                              .Symbol = order.Symbol,
                              .Side = side,
                              .ClientOrderID = order.ClientOrderID,
                              .Quantity = order.Quantity};
    if (base::Result<void> r = recordEntrySending(std::move(intent), sending, &signal, plan,
                                                  std::nullopt, "", executor->Venue());
        !r) {
      return entryFailed(ctx, e, std::move(out),
                         base::Errorf("the order was not sent: the record that keeps it from "
                                      "being sent twice could not be written: %w",
                                      r.error()));
    }
  }
  base::Result<exec::Fill> filled = executor->Execute(ctx, sending);
  // The venue has acted, or may have: what records it is written even if the app began to
  // stop meanwhile.
  const base::Context book = afterVenueContext(ctx);
  // The id the rule's close went out under, chosen with the record, names it in what is said;
  // the names its stop and take-profit go out under are the ones written down with it, so that an
  // entry found after its answer was lost is protected under this connection's names and moves
  // no other connection's stop.
  exec::Order sent = order;
  sent.OpposingCloseClientOrderID = sending.OpposingCloseClientOrderID;
  sent.ProtectionNames = sending.ProtectionNames;
  sent.BeforeProtect = sending.BeforeProtect;
  Processed result =
      entryPlaced(book, {slug, signal, side, sent, config, executor, plan}, std::move(out), filled);
  finishSignalIntent(intent_key, result);
  return result;
}

Processed Poller::entryPlaced(const base::Context& book, const entryPlacement& e, Outcome out,
                              const base::Result<exec::Fill>& filled) {
  const std::string& slug = e.slug;
  const zelvor::Signal& signal = e.signal;
  const std::int64_t id = signal.ID;
  // What the opposing-side rule closed of a held opposite position is the venue's doing, however
  // the entry ended: a leg this app holds there shrank with it.
  const nettedEntry netted{.executor = e.executor,
                           .connection = e.config ? e.config->ConnectionID : "",
                           .slug = slug,
                           .symbol = e.order.Symbol,
                           .side = e.side,
                           .source = std::string(zelvor::kReportSourceAuto) + slug,
                           .signalID = id,
                           // The entry's record notes the booking in the same write: a
                           // read-back of the entry never books that close again.
                           .settles = SignalIntentKey(store::kIntentEntry, slug, id)};
  if (filled) {
    if (filled->OpposingClosed) (void)bookNettedClose(book, netted, *filled->OpposingClosed);
    return bookEntry(book, e, std::move(out), *filled);
  }

  const base::Error& err = filled.error();
  if (std::optional<broker::liquidity::BlockedError> blocked = broker::liquidity::AsBlocked(err)) {
    // The book could not take the order when it was about to go out: nothing was sent, and a
    // later pass would only place it late at another price.
    attempts_.Remove(AttemptKind::kEntry, slug, id);
    const std::string message = blocked->Text();
    out.Skipped = message;
    logf("agent %s signal %d: liquidity gate blocked: %s (%s)", slug, id, blocked->Reason, message);
    appendSignalLog(slug, signal, store::kOutcomeBlocked, message, false);
    return {std::move(out), true};
  }
  if (std::optional<broker::OpposingSideRefusal> refusal = broker::AsOpposingSideRefusal(err)) {
    if (refusal->Reduced) (void)bookNettedClose(book, netted, *refusal->Reduced);
    return entryRefusedByRule(e, std::move(out), *refusal);
  }
  if (std::optional<broker::LocalSizeRefusal> small = broker::AsLocalSizeRefusal(err)) {
    // The connector refused the size itself, before sending anything (below one contract or one
    // step of the venue): the signal's size is the same on every pass, so a retry could only be
    // refused again. Final now, and said once.
    attempts_.Remove(AttemptKind::kEntry, slug, id);
    const std::string message = small->Text();
    out.Skipped = message;
    logf("agent %s signal %d: entry refused before it was sent: %s", slug, id, message);
    reportExecFailure(book, slug, e.reported(), e.side, message, id);
    appendSignalLog(slug, signal, store::kOutcomeBlocked, message, false);
    return {std::move(out), true};
  }
  if (execution::AsUnpricedFill(err)) return entryUnpriced(book, e, std::move(out), err);
  // A flip whose close went through and whose opening did not, or got no answer: the close stands.
  const std::optional<broker::OpposingFlipPartialError> flip =
      broker::AsOpposingFlipPartialError(err);
  if (flip && flip->Closed) (void)bookNettedClose(book, netted, *flip->Closed);
  if (flip && !net::IsOutcomeUnknown(flip->Err)) {
    return entryFlipHalfDone(book, e, std::move(out), *flip);
  }
  if (net::IsOutcomeUnknown(err)) return entryOutcomeUnknown(book, e, std::move(out), err);
  if (e.plan != nullptr && execution::IsEntryNotFilled(err)) {
    // Nobody sold at the limit: the book may offer it on a later pass.
    attempts_.Remove(AttemptKind::kEntry, slug, id);
    return optionsRefusalOutcome(
        book, slug, signal, std::move(out),
        optionsRefusal{base::Sprintf("nobody sold %s at or below %s BTC ($%.2f; the agent paid "
                                     "$%.2f), so nothing was bought",
                                     e.plan->Contract, plainNumber(e.plan->LimitCoin),
                                     e.plan->LimitCoin * e.plan->Forward, e.plan->RefUSD),
                       true});
  }
  return entryFailed(book, e, std::move(out), err);
}

Processed Poller::entryFailed(const base::Context& ctx, const entryPlacement& e, Outcome out,
                              const base::Error& err) {
  const std::int64_t id = e.signal.ID;
  const int count = attempts_.Add(AttemptKind::kEntry, e.slug, id);
  out.Skipped = "execute error: " + err.Text();
  if (count >= kMaxSignalAttempts) {
    attempts_.Remove(AttemptKind::kEntry, e.slug, id);
    logf("agent %s signal %d: execute failed (attempt %d/%d, giving up): %v", e.slug, id, count,
         kMaxSignalAttempts, err);
    reportExecFailure(ctx, e.slug, e.reported(), e.side,
                      "entry give-up after 3 attempts: " + err.Text(), id);
    appendSignalLog(e.slug, e.signal, store::kOutcomeFailed, out.Skipped, false);
    return {std::move(out), true};
  }
  logf("agent %s signal %d: execute failed (attempt %d/%d, will retry): %v", e.slug, id, count,
       kMaxSignalAttempts, err);
  return {std::move(out), false};
}

Processed Poller::entryUnpriced(const base::Context& ctx, const entryPlacement& e, Outcome out,
                                const base::Error& err) {
  const std::int64_t id = e.signal.ID;
  attempts_.Remove(AttemptKind::kEntry, e.slug, id);
  out.Skipped = err.Text();
  logf("agent %s signal %d: %v -- NOT retrying, the order is live on the venue", e.slug, id, err);
  reportExecFailure(ctx, e.slug, e.reported(), e.side,
                    "unpriced fill, position may be live on the venue: " + err.Text(), id);
  appendSignalLog(e.slug, e.signal, store::kOutcomeFailed, err.Text(), false);
  return {std::move(out), true};
}

Processed Poller::entryRefusedByRule(const entryPlacement& e, Outcome out,
                                     const broker::OpposingSideRefusal& refusal) {
  const std::int64_t id = e.signal.ID;
  attempts_.Remove(AttemptKind::kEntry, e.slug, id);
  const std::string message = refusal.Text();
  out.Skipped = message;
  logf("agent %s signal %d: opposing-side rule refused the order: %s (%s)", e.slug, id,
       refusal.Reason, message);
  appendSignalLog(e.slug, e.signal, store::kOutcomeSkipped, message, false);
  return {std::move(out), true};
}

Processed Poller::entryNetted(const base::Context&, const entryPlacement& e, Outcome out,
                              const broker::OpposingClose& closed) {
  // The read-back booked the close on the twin already: only the entry's own outcome is left.
  const std::optional<broker::OpposingSideRefusal> refusal =
      broker::AsOpposingSideRefusal(nettedEntryError(e.order.Symbol, e.side, closed));
  return entryRefusedByRule(e, std::move(out), *refusal);
}

Processed Poller::entryFlipHalfDone(const base::Context& ctx, const entryPlacement& e, Outcome out,
                                    const broker::OpposingFlipPartialError& flip) {
  const std::int64_t id = e.signal.ID;
  // The held position was closed and stays closed; placing the entry again would buy the whole
  // quantity on top of a flip that already half happened.
  attempts_.Remove(AttemptKind::kEntry, e.slug, id);
  const std::string sentence = base::Sprintf(
      "the opposing-side flip closed your held %s position (%g), but opening the remaining %g "
      "failed (%s); the close stands and the entry is not tried again -- open the rest by hand "
      "if you still want it",
      e.order.Symbol, flip.ClosedQty, flip.OpenQty, flip.Err.Text());
  out.Skipped = "execute error: " + flip.Err.Text();
  logf("agent %s signal %d: %s", e.slug, id, sentence);
  reportExecFailure(ctx, e.slug, e.reported(), e.side, sentence, id);
  appendSignalLog(e.slug, e.signal, store::kOutcomeFailed, sentence, false);
  return {std::move(out), true};
}

Processed Poller::entryOutcomeUnknown(const base::Context& ctx, const entryPlacement& e,
                                      Outcome out, const base::Error& err) {
  const std::int64_t id = e.signal.ID;
  const std::string venue = e.executor->Venue();

  // The order may be on the venue: it is never placed again. A venue that can look it up by the
  // id it was sent under says what became of it.
  const std::string key = SignalIntentKey(store::kIntentEntry, e.slug, id);
  std::string why_unknown;
  auto* finder = dynamic_cast<exec::EntryFinder*>(e.executor.get());
  if (base::Is(err, broker::ErrOpposingCloseLeg)) {
    // It was the rule's close of the held opposite position that got no answer, and the entry
    // itself never went out: the close is read back under its own id on the passes that follow
    // (its record says it went), booked on the twin it closed, and never taken for the entry.
    if (dynamic_cast<exec::OpposingCloseFinder*>(e.executor.get()) == nullptr) {
      why_unknown = "this connection cannot look the close of the held opposite position up";
    } else if (!markOrderUnknown(key, err)) {
      why_unknown =
          "the read-back of the close of the held opposite position could not be recorded";
    } else {
      attempts_.Remove(AttemptKind::kEntry, e.slug, id);
      out.Skipped = "execute error: no answer after the order was sent: " + err.Text();
      logf(
          "agent %s signal %d: the close of the held opposite position that %s's opposing-side "
          "rule sent in place of the entry got no answer (%v); it is NOT sent again, and is read "
          "back under its own client order id on the following passes",
          e.slug, id, venue, err);
      return {std::move(out), false};
    }
  } else if (finder == nullptr || e.order.ClientOrderID.empty()) {
    why_unknown = "this connection cannot look the order up";
  } else if (base::Is(err, execution::ErrEntryNotSettled)) {
    // The venue took it, and its read-back ran for as long as a road may hold the twin lock
    // without learning the fill: read again now it would hold the lock as long once more. It is
    // looked up on the passes that follow.
    markOrderUnknown(key, err);
    attempts_.Remove(AttemptKind::kEntry, e.slug, id);
    out.Skipped =
        "execute error: the venue took the order and its fill is not known yet: " + err.Text();
    logf(
        "agent %s signal %d: %s took the order under client order id %s, but what it filled is "
        "not known yet (%v); it is NOT sent again, and is looked up again on the following passes",
        e.slug, id, venue, e.order.ClientOrderID, err);
    return {std::move(out), false};
  } else {
    exec::Order asked = e.order;
    if (std::optional<store::OrderIntent> in = intents().Get(key)) {
      asked.SentAt = in->SentAt;
    }
    base::Result<std::optional<exec::Fill>> found = finder->FindEntry(ctx, asked);
    if (found && *found) {
      logf(
          "agent %s signal %d: the answer to the order was lost, but %s holds it under client "
          "order id %s; booking what the venue holds",
          e.slug, id, venue, e.order.ClientOrderID);
      attempts_.Remove(AttemptKind::kEntry, e.slug, id);
      Processed booked = bookEntry(ctx, e, std::move(out), **found);
      // The account may have closed what the order opened before its answer was found.
      if (Twins) {
        const std::string connection = e.config ? e.config->ConnectionID : "";
        for (const store::Twin& t : Twins->LegsOn(connection, e.order.Symbol, e.side)) {
          if (!t.EntryClientOrderID.empty() && t.EntryClientOrderID == e.order.ClientOrderID) {
            settleWithAccount(ctx, &t);
            break;
          }
        }
      }
      return booked;
    }
    const base::Error lookup = found ? base::Error() : found.error();
    if (lookup && execution::AsUnpricedFill(lookup)) {
      return entryUnpriced(ctx, e, std::move(out), lookup);
    }
    if (lookup && execution::IsEntryNotFilled(lookup)) {
      // The venue ended it without filling anything: nothing stands, and a later pass may try
      // again.
      logf("agent %s signal %d: %v", e.slug, id, lookup);
      return entryFailed(ctx, e, std::move(out), lookup);
    }
    if (lookup && base::Is(lookup, exec::ErrNoOrderLookup)) {
      why_unknown = "the order could not be looked up: " + lookup.Text();
    } else {
      // "Not found" right after a lost answer proves nothing: the venue's engine may still
      // hold the order, and a copy under the same id would go through once the first has
      // filled. It is looked up again on the passes that follow.
      markOrderUnknown(key, err);
      attempts_.Remove(AttemptKind::kEntry, e.slug, id);
      out.Skipped = "execute error: no answer after the order was sent: " + err.Text();
      logf(
          "agent %s signal %d: the answer to the order was lost and %s does not show it under "
          "client order id %s yet (%s); it is NOT sent again, and is looked up again on the "
          "following passes (for at least %s and %d passes on which %s answers)",
          e.slug, id, venue, e.order.ClientOrderID,
          lookup ? "the look-up failed: " + lookup.Text() : std::string("no such order"),
          kLostOrderReadbackTime, kLostOrderReadbackPasses, venue);
      return {std::move(out), false};
    }
  }
  const bool close_leg = base::Is(err, broker::ErrOpposingCloseLeg);
  return lostEntryGiveUp(ctx, e.slug, e.signal, e.reported(), e.side, venue,
                         close_leg ? e.order.OpposingCloseClientOrderID : e.order.ClientOrderID,
                         err.Text(), why_unknown, std::move(out));
}

Processed Poller::lostEntryGiveUp(const base::Context& ctx, const std::string& slug,
                                  const zelvor::Signal& signal, std::string_view symbol,
                                  std::string_view side, const std::string& venue,
                                  std::string_view client_order_id, std::string_view failure,
                                  std::string_view why, Outcome out, bool silent) {
  const std::int64_t id = signal.ID;
  attempts_.Remove(AttemptKind::kEntry, slug, id);
  std::string sentence;
  if (venue == "external") {
    sentence = base::Sprintf(
        "the signal was forwarded to your webhook but no clear answer came back (%s), so your "
        "endpoint may have acted on it -- check what it did before you take this trade by hand; "
        "it is not forwarded again, because a second forward could double your position",
        failure);
  } else {
    const std::string name = venueName(venue);
    const std::string asked = silent ? ", and " + NotAskedFor(name) : std::string();
    // The order to look for comes first: the report the user sees is cut to its first bytes.
    sentence = base::Sprintf(
        "the order for %s was sent to %s but no answer came back (%s)%s, so it may be open "
        "there -- check your positions and open orders on %s before you take this trade by hand; "
        "it is not sent again, because a second order would double your position",
        OrderToCheck(symbol, client_order_id), name, failure, asked, name);
  }
  out.Skipped = "execute error: no answer after the order was sent: " + std::string(failure);
  logf(
      "agent %s signal %d: execute ended without an answer from %s -- NOT retrying, the order "
      "may be live on the venue (%s): %s",
      slug, id, venue, why, failure);
  reportExecFailure(ctx, slug, symbol, side, sentence, id, {std::string(client_order_id)});
  appendSignalLog(slug, signal, store::kOutcomeFailed, sentence, false);
  return {std::move(out), true};
}

Processed Poller::bookEntry(const base::Context& book, const entryPlacement& e, Outcome out,
                            const exec::Fill& fill) {
  const std::string& slug = e.slug;
  const zelvor::Signal& signal = e.signal;
  const std::string& side = e.side;
  const exec::Order& order = e.order;
  const std::optional<zelvor::ExecAgentConfig>& config = e.config;
  const std::int64_t id = signal.ID;
  const std::string& booked = order.Symbol;
  const std::string leg_connection = config ? config->ConnectionID : "";

  // 5. Placed: no more tries are counted for it.
  attempts_.Remove(AttemptKind::kEntry, slug, id);

  // 6. An order resting unfilled is no position.
  if (fill.Resting) {
    out.Skipped = "the order is resting on " + fill.Venue + " unfilled; no position was recorded";
    const std::string text = out.Skipped + " -- cancel it on the exchange if it should not fill";
    reportExecFailure(book, slug, e.reported(), side, text, id);
    appendSignalLog(slug, signal, store::kOutcomeFailed, text, false);
    return {std::move(out), true};
  }

  // 7. An option books as a coin-priced twin with its USD report.
  if (e.plan != nullptr) {
    return bookOptionsEntry(book, slug, signal, std::move(out), config, e.executor, fill, *e.plan);
  }

  // 8. The position, and what reports and keys it.
  out.Executed = true;
  zelvor::TrackRealOpenRequest report;
  report.SignalID = serverSignalID(slug, id);
  report.Venue = fill.Venue;
  report.Symbol = e.reported();
  report.Side = side;
  if (fill.Price > 0) report.EntryPrice = fill.Price;
  report.EntryQuantity = fill.Quantity;
  report.Source = std::string(zelvor::kReportSourceAuto) + slug;
  if (config) {
    report.ConnectionID = config->ConnectionID;
    report.SubscriptionID = config->SubscriptionID;
    report.ExchangeOrderID = base::TrimSpace(fill.OrderID).empty()
                                 ? base::Sprintf("desktop-%s-%d", config->ConnectionID, id)
                                 : fill.OrderID;
    // Only the configured levels are reported; a stop taken from the signal is placed and kept
    // on the twin.
    if (config->StopLossEnabled && positive(config->StopLossValue)) {
      report.CurrentStop = config->StopLossValue;
    }
    if (config->TakeProfitEnabled && positive(config->TakeProfitValue)) {
      report.TakeProfit = config->TakeProfitValue;
    }
  }
  report.ExchangePositionID = fill.ExchangePositionID;
  if (!fill.FilledAt.IsZero()) report.EntryTimestamp = fill.FilledAt;
  const std::string ticket = twinTicket(fill, e.executor.get());
  const base::Time opened_at = now();

  // 9. The twin, with the open report about to go out: should the report's answer never
  // arrive, a later pass or a restart sends it again under the same key.
  store::Twin twin;
  if (Twins) {
    twin = store::Twin{.Slug = slug,
                       .Symbol = booked,
                       .Side = side,
                       .EntryPrice = fill.Price,
                       .Qty = fill.Quantity,
                       .Stop = order.StopLoss,
                       .TP = order.TakeProfit,
                       .OpenedAt = opened_at,
                       .StopNotAtVenue = fill.StopNotAtVenue,
                       .ProtectOrderID = fill.ProtectOrderID,
                       .UnconfirmedStopClientID = fill.UnconfirmedStopClientID,
                       .TPClientOrderID = fill.TPClientOrderID,
                       .Forwarded = fill.Venue == "external",
                       .EntryClientOrderID = fill.ClientOrderID,
                       .Origin = entryOrigin(slug),
                       .ConnectionID = leg_connection,
                       .ExchangePositionID = ticket};
    if (base::Result<base::Time> created = base::ParseRFC3339(base::TrimSpace(signal.CreatedAt));
        created) {
      twin.SignalCreatedAt = *created;
    }
    twin.Leverage = fill.Leverage;
    twin.VenueSymbol = fill.VenueSymbol;
    // Where the venue names the market apart from the symbol (IG), the deal is the leg's own.
    if (!fill.VenueSymbol.empty()) twin.VenueDealID = fill.OrderID;
    keepOpenReport(twin, report);
    if (base::Result<void> r = Twins->Open(booked, twin); !r) {
      logf("agent %s signal %d: failed to persist local twin (continuing): %v", slug, id,
           r.error());
    }
    // A stop nobody holds is said while the position is still fresh.
    if (twin.StopNotAtVenue && twin.Stop && !appEnforcesStop(twin) &&
        connectionIsLive(slug, config).live) {
      noteUnenforcedEntryStop(slug, leg_connection, fill.Venue);
    }
    if (e.executor && !fill.Resting) noteUnheldTakeProfit(twin, *e.executor);
  } else {
    twin = store::Twin{.Symbol = booked, .Side = side, .ConnectionID = leg_connection};
  }

  // 10. The open report, and its record id on the twin.
  std::string record_id;
  if (Reporter) {
    openReportSent sent = sendOpenReport(book, twin, report);
    if (sent.sendErr) {
      logf("agent %s signal %d: executed but report-back failed: %v", slug, id, sent.sendErr);
      if (sent.kept) {
        logf(
            "agent %s signal %d: the open report is sent again, under the same idempotency key, "
            "on the next pass",
            slug, id);
      }
    } else {
      record_id = std::move(sent.id);
      if (sent.stampErr) {
        logf("agent %s signal %d: failed to stamp real-record id onto twin (continuing): %v", slug,
             id, sent.stampErr);
      }
    }
  }

  // 11. The trade log.
  if (TradeLog) {
    store::TradeEntry entry{.ID = record_id,
                            .Slug = slug,
                            .ConnectionID = leg_connection,
                            .Symbol = booked,
                            .Side = side,
                            .Action = signal.Action,
                            .EntryPrice = fill.Price,
                            .Qty = fill.Quantity,
                            .OrderID = fill.OrderID,
                            .OpenedAt = opened_at,
                            .SignalID = isOwnStrategySlug(slug) ? 0 : id,
                            .ExchangePositionID = ticket};
    if (base::Result<void> r = TradeLog->Open(std::move(entry)); !r) {
      logf("agent %s signal %d: failed to append trade log (continuing): %v", slug, id, r.error());
    }
  }

  // What a stop of the entry sold before it was booked (an earlier try's, before a restart) is
  // taken off the holding now that the twin, its record and its row stand.
  if (Twins && !fill.StopSales.empty()) bookEntryStopSales(book, e.executor, twin, fill);

  // 12.-13. The signal log, and the line.
  appendSignalLog(slug, signal, store::kOutcomeExecuted, executedSummary(fill, signal.Confidence),
                  false);
  logf("agent %s signal %d: executed %s %s qty=%.8f on %s", slug, id, side, signal.Symbol,
       fill.Quantity, fill.Venue);
  return {std::move(out), true};
}

}  // namespace zelvor::poller
