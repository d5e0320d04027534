// The Helmward review of linear twins: gather what the evaluation needs, ask the user's AI when
// every gate has cleared, and act under the twin lock only when the stored twin is still the
// same position. A crossed protective level and the stop moves never wait for the AI, so a
// missing or failing key leaves the held stops enforced.

#include <algorithm>
#include <functional>
#include <optional>
#include <string>

#include "base/strings.h"
#include "exec/executor.h"
#include "poller/poller.h"
#include "poller/twin_close.h"
#include "protect/helmward.h"
#include "timeutil/timeutil.h"

namespace zelvor::poller {
namespace {

// Runs one protection pass over a stored twin. Candles and market conditions are collected without
// the twin lock, protect::EvaluateHelmward turns them into a verdict, and an AI review follows
// when that verdict asks for one and is not already an exit. Then twinMu_ is taken, the twin is
// read again, the gate times are saved and the verdict is carried out in order: exit, stop move,
// AI result, gate note. Reviews draw on two shared allowances, an hourly call counter and the AI
// time of the pass, while helmwardPaused_ and helmwardGateStage_ remember what was already logged.
constexpr std::string_view kLocalExit = "local_exit";

// A stop that already lies on the wrong side of the market would close nothing and is refused
// by most venues; it is dropped, never sent.
bool levelOnRightSide(std::string_view side, double mark, double level) {
  // A level equal to the mark fails for both sides. With a mark of 100, a long accepts 99 and a
  // short accepts 101.
  return side == "short" ? level > mark : level < mark;
}

}  // namespace

// Reads without resetting: a count that belongs to another UTC hour is reported as zero. Three
// calls added at 10:59 give 3 at 10:59 and 0 at 11:00.
int helmwardLLMCounter::count(base::Time now) {
  std::lock_guard lock(mu);
  return now.UTC().Truncate(base::Hour) == hour ? n : 0;
}

void helmwardLLMCounter::add(base::Time now) {
  std::lock_guard lock(mu);
  const base::Time h = now.UTC().Truncate(base::Hour);
  // The reset happens on the first call of a new clock hour, so the limit applies per UTC hour and
  // not to a sliding 60 minutes.
  if (h != hour) {
    hour = h;
    n = 0;
  }
  ++n;
}

std::string helmwardGateReason(const protect::HelmwardResult& result) {
  const protect::GateDecision* stopped = nullptr;
  for (const protect::GateDecision& d : result.Trace.Decisions) {
    // The loop does not break, so the last failed decision in the trace is the one that gets
    // explained.
    if (!d.Passed) stopped = &d;
  }
  if (stopped == nullptr) return "Helmward waiting: " + result.Reason;
  std::string stage = stopped->Stage;
  for (char& c : stage) {
    if (c == '_') c = ' ';
  }
  std::string text = "Helmward waiting (" + stage + "): " + stopped->Reason;
  // The figures are added only when the gate recorded both; an observed 0.4 against a threshold of
  // 0.6 reads "0.40 vs 0.60".
  if (stopped->Observed && stopped->Threshold) {
    text += base::Sprintf(" -- %.2f vs %.2f", *stopped->Observed, *stopped->Threshold);
  }
  return text;
}

// An empty string means reviews can run. A recorded error counts only while the key is not
// working, so an old failure that was followed by recovery does not switch reviews off.
std::string Poller::helmwardReviewsOffReason() const {
  if (!exitGateWithGen().first) return "no AI key is connected";
  const vault::KeyHealth health = KeyHealth();
  if (!health.LastErrorAt.IsZero() && !health.Working()) {
    return "your AI key is failing: " + health.LastError;
  }
  return "";
}

void Poller::noteHelmwardReviewsOff(const std::string& why) {
  std::lock_guard lock(twinMu_);
  if (helmwardOffNoted_ == why) return;
  // The empty reason is stored as well, before the early return. That way an outage that ends and
  // comes back with the same text is logged again.
  helmwardOffNoted_ = why;
  if (why.empty()) return;
  logf(
      "helmward protection: AI exit reviews cannot run (%s) -- the stops your positions already "
      "hold, break-even and the candle trail are still enforced on every pass",
      why);
}

// The quote serves as the mark for the evaluation, the stop's side check and the AI review, and a
// single reading of the clock dates them all, so every step judges the same moment.
void Poller::protectOneHelmward(const base::Context& ctx, const store::Twin& twin,
                                const std::shared_ptr<exec::Executor>& /*executor*/, double quote,
                                const broker::ConnectorCapabilities& caps,
                                const localProtectionPolicy& policy) {
  const base::Time now = timeutil::Now();
  const protect::HelmwardSettings& settings = policy.Helmward;

  std::vector<trading::BinanceKline> candles;
  // Candles stay empty when trailing is off, no source is set or the fetch fails. The pass still
  // goes on, because a crossed level can be judged from the quote.
  if (settings.Trailing.Enabled && Candles) {
    base::Result<std::vector<trading::BinanceKline>> got = Candles->MarketCandles(
        ctx, twin.Symbol, protect::HelmwardCandleLookbackMinutes(settings.Trailing));
    if (got) {
      candles = std::move(*got);
    } else {
      logf("helmward protection: no candles for %s (%v) -- the candle trail waits", twin.Symbol,
           got.error());
    }
  }
  const std::optional<zelvor::MarketConditions> conditions = exitGrounding(ctx, twin.Symbol);
  std::optional<zelvor::OHLCVTechnicals> technicals;
  if (conditions) technicals = conditions->Technicals;

  protect::HelmwardResult result = protect::EvaluateHelmward(protect::HelmwardInput{
      .Side = twin.Side,
      .Entry = twin.EntryPrice,
      .Mark = quote,
      .Qty = twin.Qty,
      .CurrentStop = activeProtectiveLevel(caps, twin),
      .Peak = twin.PeakPrice,
      .PeakAt = twin.PeakRecordedAt,
      .Candles1m = std::move(candles),
      .Technicals = technicals,
      .PositionOpenedAt =
          twin.OpenedAt.IsZero() ? std::nullopt : std::optional<base::Time>(twin.OpenedAt),
      .LastEvaluatedAt = twin.LastEvaluatedAt,
      .LastLLMEvaluatedAt = twin.LastLLMEvaluatedAt,
      .LLMCallsThisHour = helmwardLLM_.count(now),
      .Now = now,
      .VenueNow = now,
      .Settings = settings,
  });
  // Leaves before anything is stored, so a pass without a price moves neither the peak nor the
  // cooldown times.
  if (result.NoPriceFeed) {
    noteLocalProtectionBlind(twin, base::NewError(result.Reason));
    return;
  }
  // Only the new stop is discarded here; an exit or an AI request in the same result still goes
  // ahead.
  if (result.NewStop && !levelOnRightSide(twin.Side, quote, *result.NewStop)) {
    logf(
        "helmward protection: %s %s -- dropped a stop level %.8f on the wrong side of the price "
        "%.8f (%s)",
        twin.Side, twin.Symbol, *result.NewStop, quote, result.StopReason);
    result.NewStop.reset();
  }

  helmwardAIResult ai;
  // An exit that is already decided does not wait for a review or spend any allowance on one.
  if (result.AskAI && !result.Exit) {
    ai = helmwardReview(ctx, twin, quote, result, policy, now, conditions);
  }

  // Taken only after the review, which can last until its timeout; holding it earlier would block
  // every other user of twinMu_ for that long.
  std::lock_guard lock(twinMu_);
  // The copy passed in may be stale by now. Comparing OpenedAt catches a position that was closed
  // and opened again under the same identity, which must not receive a decision made for the old
  // one.
  std::optional<store::Twin> fresh = Twins->GetTwin(twin);
  if (!fresh || fresh->Origin != store::kOriginLocal || fresh->OpenedAt != twin.OpenedAt) {
    logf("helmward protection: %s %s changed while the decision was in flight, doing nothing",
         twin.Side, twin.Symbol);
    return;
  }
  // A failed save is logged and the pass continues, so a storage error does not hold back an exit
  // or a stop move.
  if (base::Result<void> r =
          Twins->MutateTwin(*fresh,
                            [&](store::Twin& t) {
                              if (t.PeakPrice != result.Peak || t.PeakRecordedAt != result.PeakAt) {
                                t.PeakPrice = result.Peak;
                                t.PeakRecordedAt = result.PeakAt;
                              }
                              if (result.Tier1Passed) t.LastEvaluatedAt = now;
                              // A failed review also counts as asked, so a broken key waits out
                              // the AI cooldown too. Deferred and unconnected reviews return
                              // without setting asked and leave this time alone.
                              if (ai.asked) t.LastLLMEvaluatedAt = now;
                            });
      !r) {
    logf("helmward protection: failed to record the gate state for %s (continuing): %v",
         fresh->Symbol, r.error());
  }
  const std::string key = protectionStateKey(*fresh);

  // Comes before the stop move, since a full close makes a new stop pointless.
  if (result.Exit) {
    applyLocalClose(ctx, *fresh, 100, result.ExitReason, std::string(kLocalExit));
    return;
  }
  store::Twin current = *fresh;
  if (result.NewStop) {
    protect::Result move;
    move.Intent = std::string(protect::kIntentMoveStop);
    move.Reason = result.StopReason;
    move.NewStop = result.NewStop;
    applyLocalStop(ctx, current, caps, move);
    // The stop move may have altered or removed the twin, so the steps below work on a fresh copy
    // and end the tick if it is gone.
    std::optional<store::Twin> after = Twins->GetTwin(current);
    if (!after) {
      logf("helmward protection: %s %s is gone after its stop move, doing nothing more this tick",
           current.Side, current.Symbol);
      return;
    }
    current = *after;
  }
  // A deferred review says nothing about the key or the gates, so both log memories stay
  // untouched.
  if (ai.deferred) return;
  if (!ai.paused.empty()) {
    // insert reports true only for a new key, so a pause is logged once until a completed review
    // clears it.
    if (helmwardPaused_.insert(key).second) {
      appendLocalProtection(
          current, "helmward_paused", std::nullopt, std::nullopt,
          "Helmward paused: " + ai.paused + " -- the candle trail and break-even keep running");
    }
    return;
  }
  if (ai.asked) helmwardPaused_.erase(key);
  if (result.AskAI) {
    // Forgetting the stage lets the next gate stop be logged even if it is the same gate that
    // stopped the twin before this review.
    helmwardGateStage_.erase(key);
    const std::string aiReason = "Helmward: " + ai.reason;
    if (ai.intent == "exit") {
      applyLocalClose(ctx, current, 100, aiReason, "helmward_exit");
    } else if (ai.intent == "partial") {
      applyLocalClose(ctx, current, ai.closePct, aiReason, "helmward_partial");
    } else if (ai.intent == "alert") {
      appendLocalProtection(
          current, "helmward_alert", std::nullopt, std::nullopt,
          base::Sprintf("Alerts Only: Helmward recommended %s (confidence %.2f) -- nothing was "
                        "done: %s",
                        ai.advice, ai.conf, ai.reason));
    } else if (ai.intent == "refused") {
      appendLocalProtection(
          current, "helmward_refused", std::nullopt, std::nullopt,
          base::Sprintf("Helmward recommended %s at confidence %.2f, below your auto-approve "
                        "threshold %.2f -- nothing was done: %s",
                        ai.advice, ai.conf, settings.Proactive.AutoApproveThreshold, ai.reason));
    } else {
      appendLocalProtection(current, "helmward_hold", std::nullopt, std::nullopt,
                            "Helmward: hold -- " + ai.reason);
    }
    return;
  }
  const std::string& stage = result.Trace.StoppedAtStage;
  if (stage.empty()) return;
  // Only a change of stage is logged: stops at A, A, B, A across four passes write three entries.
  auto [it, inserted] = helmwardGateStage_.try_emplace(key, stage);
  if (!inserted) {
    if (it->second == stage) return;
    it->second = stage;
  }
  appendLocalProtection(current, "helmward_gate", std::nullopt, std::nullopt,
                        helmwardGateReason(result));
}

helmwardAIResult Poller::helmwardReview(const base::Context& ctx, const store::Twin& twin,
                                        double mark, const protect::HelmwardResult& result,
                                        const localProtectionPolicy& policy, base::Time now,
                                        const std::optional<zelvor::MarketConditions>& conditions) {
  const auto [assessor, gen] = exitGateWithGen();
  if (!assessor) return {.paused = "your AI key is not connected"};
  const ExitEvaluationInput input{
      .Symbol = twin.Symbol,
      .Side = twin.Side,
      .EntryPrice = twin.EntryPrice,
      .MarkPrice = mark,
      .Quantity = twin.Qty,
      .StopLoss = twin.Stop,
      .TakeProfit = twin.TP,
      .PeakPrice = result.Peak,
      .HoldDuration = now.Sub(twin.OpenedAt),
      .RiskTolerance = policy.RiskTolerance,
      .Conditions = conditions,
  };
  // Checked before the call is counted, so a deferred review uses up none of the hourly limit. It
  // also guarantees that timedExitReview has time left to hand out.
  if (!helmwardAITimeLeft(twin)) return {.deferred = true};
  helmwardLLM_.add(now);
  const ExitReview review =
      timedExitReview(ctx, [&](const base::Context& c) { return assessor->AssessExit(c, input); });
  // Reported after success as well as failure, with the gen that was obtained together with this
  // assessor.
  RecordKeyHealth(gen, review.Failure);
  helmwardAIResult out = helmwardOutcome(review, policy.Helmward.Proactive);
  if (review.Failure) {
    logf("helmward protection: your AI key could not review %s (%v) -- HOLDING", twin.Symbol,
         review.Failure);
    return out;
  }
  const std::string& assessment = review.Decision.Assessment;
  out.advice = assessment == "partial_tp"    ? "taking a partial"
               : assessment == "take_profit" ? "closing the position"
                                             : "holding";
  return out;
}

bool Poller::helmwardAITimeLeft(const store::Twin& twin) {
  if (helmwardAIUsed_ < kHelmwardPassAIBudget) return true;
  logf(
      "helmward protection: this pass has spent its %s of AI time, so %s is reviewed on a later "
      "pass -- its stops, break-even and the candle trail still apply",
      kHelmwardPassAIBudget, twin.Symbol);
  return false;
}

// Runs one request under a deadline and charges its duration to the pass. Callers check
// helmwardAITimeLeft first; otherwise the limit could be zero or negative.
ExitReview Poller::timedExitReview(const base::Context& ctx,
                                   const std::function<ExitReview(const base::Context&)>& ask) {
  // The smaller bound wins: with 5 seconds of budget left and a longer review timeout, the request
  // gets 5 seconds.
  const base::Duration limit =
      std::min(kHelmwardReviewTimeout, kHelmwardPassAIBudget - helmwardAIUsed_);
  auto [review_ctx, cancel] = base::WithTimeout(ctx, limit);
  const base::Time started = timeutil::Now();
  ExitReview review = ask(review_ctx);
  cancel();
  // Clamped at zero so that a clock stepping backwards cannot give budget back.
  helmwardAIUsed_ += std::max(timeutil::Now().Sub(started), base::Duration());
  // If the caller's own context has ended, the failure is not blamed on a slow provider.
  const bool cut = !ctx.Err() && (base::Is(review_ctx.Err(), base::ErrDeadlineExceeded) ||
                                  base::Is(review.Failure, base::ErrDeadlineExceeded));
  if (review.Failure && cut) {
    // A provider that hangs is not working right now; the review holds, as any failed one.
    review.Failure = base::Errorf("no answer within %s: %w", limit, review.Failure);
    // helmwardOutcome prefers Decision.Reason over the failure text, so clearing it lets the
    // timeout message reach the user.
    review.Decision.Reason.clear();
  }
  return review;
}

// Turns a review into an intent without side effects. Any failure becomes a pause with no intent,
// so an unusable answer cannot close anything.
helmwardAIResult helmwardOutcome(const ExitReview& review,
                                 const trading::ProactiveProtectionSettings& proactive) {
  const ExitDecision& d = review.Decision;
  if (review.Failure) {
    const std::string cause = d.Reason.empty() ? review.Failure.Text() : d.Reason;
    return {.asked = true, .paused = "your AI key is not working (" + cause + ")"};
  }
  // A close percentage of zero or less is passed on as not given, leaving the amount to
  // HelmwardAct.
  const protect::HelmwardAction act = protect::HelmwardAct(
      proactive.Mode, d.Assessment, d.Confidence, proactive.AutoApproveThreshold,
      d.ClosePercentage > 0 ? std::optional<double>(d.ClosePercentage) : std::nullopt);
  return {.asked = true,
          .intent = act.Intent,
          .closePct = act.ClosePercent,
          .reason = d.Reason,
          .conf = d.Confidence};
}

}  // namespace zelvor::poller
