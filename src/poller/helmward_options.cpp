// The Helmward review of bought options: an option has no stop, no take-profit and no candles,
// so it is measured by its mark, gated by its own timing and the last gates of the ladder, and
// reviewed by the user's AI. Every waiting state is logged once per change under the option's
// own key.

#include <string>

#include "base/strings.h"
#include "exec/executor.h"
#include "options/deribit_names.h"
#include "options/pricing.h"
#include "poller/poller.h"
#include "protect/helmward.h"
#include "protect/ladder.h"

namespace zelvor::poller {
namespace {

// Takes a bought option from its contract name to a mark, a momentum score for the underlying, a
// set of gates and finally an AI review. Missing data ends the pass early with a gate note. As on
// the linear path, the review runs outside twinMu_, and the twin is read again under the lock
// before times are saved or a close is made. The hourly call counter, the AI time of the pass and
// the helmwardGateStage_ map are shared with that path.
constexpr std::string_view kNotManagedTail =
    "Nothing closes this option before expiry except you, the agent, or Proactive protection "
    "(Helmward) in Automated mode";

// The connection is part of the key, so the same contract held on two connections keeps separate
// gate states. The prefix marks option entries in a map that linear twins also use.
std::string optionKey(const store::Twin& t) {
  return "option|" + t.Symbol + "|" + t.Side + "|" + t.ConnectionID;
}

}  // namespace

// The protection log itself serves as the memory. Among the rows returned for the symbol, a note
// counts only if it is no older than this position's opening, so reopening the same contract
// produces a new note.
void Poller::noteOptionNotManagedOnce(const store::Twin& twin) {
  if (ProtectionLog) {
    for (const store::ProtectionEntry& row : ProtectionLog->BySymbol(twin.Symbol, 50)) {
      if (row.EventType == "option_not_managed" && row.ProcessedAt >= twin.OpenedAt) return;
    }
  }
  appendLocalProtection(twin, "option_not_managed", std::nullopt, std::nullopt,
                        "Basic protection runs no rule on an option (it has no stop and no "
                        "candles). " +
                            std::string(kNotManagedTail) + ".");
}

// The caller must already hold twinMu_, which guards the stage map. Each option has one slot, so
// moving from one stage to another and back writes an entry each time.
void Poller::optionsGate(const store::Twin& twin, const std::string& stage,
                         const std::string& reason) {
  auto [it, inserted] = helmwardGateStage_.try_emplace(optionKey(twin), stage);
  if (!inserted) {
    if (it->second == stage) return;
    it->second = stage;
  }
  appendLocalProtection(twin, "helmward_gate", std::nullopt, std::nullopt, reason);
}

// For the early exits, which run before the lock is taken. Calling it with twinMu_ already held
// would lock the same mutex twice.
void Poller::optionsGateLocked(const store::Twin& twin, const std::string& stage,
                               const std::string& reason) {
  std::lock_guard lock(twinMu_);
  optionsGate(twin, stage, reason);
}

void Poller::protectOneOptionHelmward(const base::Context& ctx, const store::Twin& twin,
                                      const std::shared_ptr<exec::Executor>& executor,
                                      const localProtectionPolicy& policy) {
  const base::Time at = now();
  base::Result<options::DeribitOption> parsed = options::ParseDeribitOptionName(twin.Symbol);
  // A symbol that does not parse as an option name ends the pass without a note, since there is no
  // strike, expiry or currency to work with.
  if (!parsed) return;
  // Reading the options book is an optional ability of an executor; the cast also yields null when
  // no executor was passed in.
  auto* market = dynamic_cast<exec::OptionsMarket*>(executor.get());
  if (market == nullptr) {
    optionsGateLocked(twin, "options_book",
                      "Helmward waiting: this connection cannot read the options book, so the "
                      "contract's mark is not measured");
    return;
  }
  base::Result<exec::OptionsQuote> quote = market->OptionsQuote(ctx, twin.Symbol);
  std::string why;
  if (!quote) {
    // Written as a negated comparison so that a NaN mark is refused along with zero and negative
    // ones.
    why = quote.error().Text();
  } else if (!(quote->Ticker.MarkPrice > 0)) {
    why = "no mark";
  }
  if (!why.empty()) {
    optionsGateLocked(twin, "options_mark",
                      "Helmward waiting: the contract's mark is not measured right now (" + why +
                          "); no stale price is used");
    return;
  }
  const double mark = quote->Ticker.MarkPrice;
  // Momentum is measured on the coin's USDT pair and not on the contract: a currency of BTC gives
  // BTCUSDT.
  const std::string underlying = parsed->Currency + "USDT";
  const std::optional<zelvor::MarketConditions> conditions = exitGrounding(ctx, underlying);
  if (!conditions || !conditions->Technicals) {
    optionsGateLocked(twin, "options_momentum",
                      "Helmward waiting: the underlying's momentum is unmeasured (no technicals "
                      "for " +
                          underlying + "), so the review does not run on a guess");
    return;
  }
  // A bought call gains when the underlying rises and a bought put when it falls, so they are
  // scored as a long and a short whatever the twin's own side says.
  const double score =
      protect::MomentumReversalScore(conditions->Technicals, parsed->IsCall ? "long" : "short");

  const trading::ProactiveProtectionSettings& p = policy.Helmward.Proactive;
  protect::GateTrace trace;
  bool timingPassed = false;
  bool ask = false;
  const base::Duration hold = base::Minute * p.ProactiveMinHoldMinutes;
  const base::Duration cool = base::Minute * p.ProactiveCooldownMinutes;
  // Zero minutes turns this gate off, and an unknown opening time skips it. With a 30-minute
  // minimum, an option opened 12 minutes ago stops here.
  if (hold > base::Duration{} && !twin.OpenedAt.IsZero() && at.Sub(twin.OpenedAt) < hold) {
    protect::Stop(trace, "min_hold",
                  base::Sprintf("held %s of the %d-minute minimum",
                                at.Sub(twin.OpenedAt).Round(base::Minute).String(),
                                p.ProactiveMinHoldMinutes));
  } else if (cool > base::Duration{} && twin.LastEvaluatedAt &&
             at.Sub(*twin.LastEvaluatedAt) < cool) {
    protect::Stop(trace, "eval_cooldown",
                  base::Sprintf("evaluated %s ago; the cooldown is %d minutes",
                                at.Sub(*twin.LastEvaluatedAt).Round(base::Minute).String(),
                                p.ProactiveCooldownMinutes));
  } else {
    timingPassed = true;
    const int limit = protect::EffectiveEvalHourlyLimit(p.ProactiveEvalHourlyLimit);
    // The && chain stops at the first gate that refuses, so later gates do not run and the trace
    // ends at the one that held the review back.
    ask = protect::MomentumGate(trace, score, p.ProactiveMomentumThreshold) &&
          protect::LLMCooldownGate(trace, twin.LastLLMEvaluatedAt, p.ProactiveLLMCooldownMinutes,
                                   at) &&
          protect::RateLimitGate(trace, protect::RateLimitAllowed(helmwardLLM_.count(at), limit),
                                 limit);
  }

  helmwardAIResult ai;
  // Made before the lock is taken, so the position may change while the answer is on its way; the
  // comparison below covers that.
  if (ask) {
    ai = optionsReview(ctx, twin, *parsed, mark, quote->Forward, quote->Ticker.MarkIV, score,
                       conditions, policy, at);
  }

  std::lock_guard lock(twinMu_);
  std::optional<store::Twin> fresh = Twins->GetTwin(twin);
  if (!fresh || fresh->Origin != store::kOriginLocal || fresh->OpenedAt != twin.OpenedAt) {
    logf("helmward protection: option %s changed while the review was in flight, doing nothing",
         twin.Symbol);
    return;
  }
  if (base::Result<void> r = Twins->MutateTwin(*fresh,
                                               [&](store::Twin& t) {
                                                 // Moved only when both timing gates passed. If a
                                                 // pass stopped by the cooldown also moved it,
                                                 // frequent passes would keep restarting the cooldown
                                                 // and it would never run out.
                                                 if (timingPassed) t.LastEvaluatedAt = at;
                                                 if (ai.asked) t.LastLLMEvaluatedAt = at;
                                               });
      !r) {
    logf("helmward protection: failed to record the gate state for %s (continuing): %v",
         fresh->Symbol, r.error());
  }
  // The prefix keeps gate stages apart from the data stages such as options_mark in the same slot.
  // helmwardGateReason words the note from the failed decision in the trace.
  if (!ask) {
    protect::HelmwardResult stopped{.Trace = trace, .Reason = trace.Reason};
    optionsGate(*fresh, "ladder_" + trace.StoppedAtStage, helmwardGateReason(stopped));
    return;
  }
  // Leaves the stored stage as it was, because running out of AI time is not a new waiting state
  // of this option.
  if (ai.deferred) return;
  if (!ai.paused.empty()) {
    // Pauses go through the same stage slot as the gates, so a pause that lasts over consecutive
    // passes is logged once.
    optionsGate(*fresh, "paused",
                "Helmward paused: " + ai.paused + " -- " + std::string(kNotManagedTail));
  } else if (ai.intent == "exit" || ai.intent == "partial") {
    // An option is closed whole: a part of a contract count may not be tradable.
    applyLocalClose(ctx, *fresh, 100, "Helmward: " + ai.reason, "helmward_exit");
  } else if (ai.intent == "alert") {
    appendLocalProtection(
        *fresh, "helmward_alert", std::nullopt, std::nullopt,
        base::Sprintf(
            "Alerts Only: Helmward recommended %s (confidence %.2f) -- nothing was done: %s",
            ai.advice, ai.conf, ai.reason));
  } else if (ai.intent == "refused") {
    appendLocalProtection(
        *fresh, "helmward_refused", std::nullopt, std::nullopt,
        base::Sprintf("Helmward recommended %s at confidence %.2f, below your auto-approve "
                      "threshold %.2f -- nothing was done: %s",
                      ai.advice, ai.conf, p.AutoApproveThreshold, ai.reason));
  } else {
    appendLocalProtection(*fresh, "helmward_hold", std::nullopt, std::nullopt,
                          "Helmward: hold -- " + ai.reason);
  }
}

helmwardAIResult Poller::optionsReview(const base::Context& ctx, const store::Twin& twin,
                                       const options::DeribitOption& option, double mark,
                                       double forward, double mark_iv, double score,
                                       const std::optional<zelvor::MarketConditions>& conditions,
                                       const localProtectionPolicy& policy, base::Time at) {
  const auto [assessor, gen] = exitGateWithGen();
  if (!assessor) return {.paused = "your AI key is not connected"};
  // An assessor may handle only linear positions. That case is reported as a pause, before any
  // call is counted.
  auto* reviewer = dynamic_cast<OptionsExitAssessor*>(assessor.get());
  if (reviewer == nullptr) return {.paused = "your AI connection cannot review an option"};

  // The current implied volatility is preferred, and the one stored at entry stands in when the
  // quote has none.
  const double vol = mark_iv > 0 ? mark_iv : twin.EntryIV;
  std::optional<double> theta;
  // Without a volatility and a forward price, theta stays empty and is handed over as unmeasured,
  // not as zero.
  if (vol > 0 && forward > 0) {
    const double secs = option.ExpiresAt.Sub(at).Seconds();
    // The divisor is 365 days in seconds: 7 days left is 604800 / 31536000, about 0.0192 years. A
    // contract past its expiry gets 0, not a negative time.
    const double years = secs > 0 ? secs / 31536000.0 : 0;
    // Volatility is held in percent and divided by 100 here, so 65 becomes 0.65. A result flagged
    // as not ok leaves theta empty.
    const auto [pct, ok] =
        options::DailyThetaPct(forward, option.Strike, vol / 100, years, option.IsCall);
    if (ok) theta = pct;
  }
  const double underlyingPrice =
      conditions && conditions->Technicals ? conditions->Technicals->CurrentPrice : 0;
  // Momentum can be marked as measured because the caller has already returned if the technicals
  // were missing. Days to expiry keep their fraction: 36 hours is 1.5.
  const OptionsExitInput input{
      .Contract = twin.Symbol,
      .OptionType = option.IsCall ? "call" : "put",
      .Strike = option.Strike,
      .ExpiresAt = option.ExpiresAt,
      .DaysToExpiry = option.ExpiresAt.Sub(at).Seconds() / 3600 / 24,
      .EntryPremium = twin.EntryPrice,
      .Mark = mark,
      .Quantity = twin.Qty,
      .Forward = forward,
      .DailyThetaPct = theta,
      .HoldDuration = at.Sub(twin.OpenedAt),
      .RiskTolerance = policy.RiskTolerance,
      .UnderlyingPrice = underlyingPrice,
      .MomentumScore = score,
      .MomentumMeasured = true,
      .Underlying = conditions,
  };
  // Must come before the counter and the timed call: a deferred option uses none of the hourly
  // limit, and the review below needs time left in the budget.
  if (!helmwardAITimeLeft(twin)) return {.deferred = true};
  helmwardLLM_.add(at);
  const ExitReview review = timedExitReview(
      ctx, [&](const base::Context& c) { return reviewer->AssessOptionsExit(c, input); });
  RecordKeyHealth(gen, review.Failure);
  helmwardAIResult out = helmwardOutcome(review, policy.Helmward.Proactive);
  // The outcome already carries the pause text at this point, and a failed review has no advice to
  // describe.
  if (review.Failure) {
    logf("helmward protection: your AI key could not review option %s (%v) -- HOLDING", twin.Symbol,
         review.Failure);
    return out;
  }
  const std::string& assessment = review.Decision.Assessment;
  // Partial and full profit-taking share one wording because an option is closed whole in either
  // case.
  out.advice =
      assessment == "take_profit" || assessment == "partial_tp" ? "closing the option" : "holding";
  return out;
}

}  // namespace zelvor::poller
