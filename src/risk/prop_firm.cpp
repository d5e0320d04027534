/*
 * Reads the user's prop-firm limits from a source, keeps the answer for a while, and decides
 * whether a planned trade must be refused. BreachRefusal obtains the budget through RiskBudget,
 * builds a plan with the venue's sizing and passes both to Evaluate. The stored budget, its time
 * and the memory of having seen an evaluation are shared between calls and changed under one lock.
 */
#include "risk/prop_firm.h"

#include "base/format.h"
#include "base/strings.h"
#include "exec/executor.h"
#include "timeutil/timeutil.h"

namespace zelvor::risk {

namespace {

// How long a stored read is served: short while an evaluation's limits move with every trade,
// long while the user has none.
constexpr base::Duration kWithEvaluation = 30 * base::Second;
// Applies to a stored answer without an evaluation; raising it lengthens the time until a newly
// started one is noticed.
constexpr base::Duration kWithoutEvaluation = 300 * base::Second;

std::string unreadableSentence(std::string_view why) {
  if (why == kDrawdownGap) {
    return "no broker balance has been recorded for this account yet, so your trailing "
           "drawdown cannot be measured -- check the connection on the Exchange Keys screen";
  }
  if (why == kEquityStale) {
    return "the equity reading behind your limits is stale, so this trade cannot be checked "
           "against them -- the venue has not reported a balance recently";
  }
  if (why == kDailyAnchorGap) {
    return "this trading day has no equity anchor yet, so your daily-loss limit cannot be "
           "measured -- leave this app running through your firm's daily reset and it will "
           "anchor itself";
  }
  // Reached for kReadFailed and for any reason not matched above, including an empty one.
  return "your prop-firm risk budget could not be read, so this trade cannot be checked against "
         "your limits";
}

}  // namespace

// Sizing is optional. The cast yields null for a null executor or one that is no InstrumentSizer;
// the increment and multiplier then stay 0, which Evaluate takes as no rounding and a multiplier
// of 1.
Plan riskPlanFor(const std::string& symbol, std::string_view side, double entry, double stop,
                 double quantity, exec::Executor* executor) {
  Plan plan{.Side = std::string(side), .Entry = entry, .Stop = stop, .Quantity = quantity};
  if (auto* sizer = dynamic_cast<InstrumentSizer*>(executor)) {
    const InstrumentSize size = sizer->InstrumentSizing(symbol);
    plan.QuantityIncrement = size.Step;
    plan.Multiplier = size.Multiplier;
  }
  return plan;
}

BudgetCheck::BudgetCheck(std::shared_ptr<BudgetSource> source, LogFunc logf)
    : source_(std::move(source)), logf_(std::move(logf)) {}

template <class... Args>
void BudgetCheck::logf(std::string_view format, const Args&... args) const {
  // Without a log function the text is not even formatted.
  if (logf_) logf_(base::Sprintf(format, args...));
}

Budget BudgetCheck::RiskBudget(const base::Context& ctx) {
  if (!source_) return Budget{};
  // Held during the calls to the source too, so simultaneous callers wait and can then use the
  // answer just stored. riskBudgetFor runs under this lock as well.
  std::lock_guard lock(mu_);
  const base::Time now = timeutil::Now();
  if (budget_) {
    const base::Duration life = budget_->HasEvaluation ? kWithEvaluation : kWithoutEvaluation;
    // With an evaluation, an answer 29 seconds old is served and one 30 seconds old is read again.
    if (now.Sub(at_) < life) return *budget_;
  }

  auto eval = source_->ActiveEvaluation(ctx);
  if (!eval) {
    logf("prop-firm budget: could not read the active evaluation: %v", eval.error());
    // Not stored, so the next call asks again. If an evaluation was seen earlier, HasEvaluation
    // stays true and BreachRefusal refuses the trade instead of treating the account as unlimited.
    return Budget{.UnusableReason = std::string(kReadFailed), .HasEvaluation = knownHasEvaluation_};
  }
  // No evaluation, or one with a blank id, is a valid answer and is stored.
  if (!*eval || base::TrimSpace((*eval)->ID).empty()) {
    budget_ = Budget{};
    at_ = timeutil::Now();
    return *budget_;
  }
  // Set before the status is read, so it holds even if that read fails.
  knownHasEvaluation_ = true;
  auto [budget, read] = riskBudgetFor(ctx, (*eval)->ID);
  if (read) {
    budget_ = budget;
    // Taken after the read, so the time the service needed does not shorten the answer's life.
    at_ = timeutil::Now();
  }
  return budget;
}

// Fills the store ahead of the first trade; a failed read stores nothing, and the next call tries
// again.
void BudgetCheck::PrimeRiskBudget(const base::Context& ctx) {
  if (source_) RiskBudget(ctx);
}

std::pair<Budget, bool> BudgetCheck::riskBudgetFor(const base::Context& ctx,
                                                   const std::string& evaluation_id) {
  auto status = source_->RiskStatus(ctx, evaluation_id);
  // A successful call may still carry no status, which counts as a failed read.
  if (!status || !*status) {
    const base::Error why =
        status ? base::NewError("the service answered without a risk status") : status.error();
    logf("prop-firm budget: could not read headroom for evaluation %s: %v", evaluation_id, why);
    return {Budget{.UnusableReason = std::string(kReadFailed), .HasEvaluation = true}, false};
  }
  const zelvor::PropFirmRiskStatus& s = **status;
  Budget b{.DailyLossRemaining = s.DailyLoss.Remaining,
           .DrawdownRemaining = s.Drawdown.Remaining,
           .DailyLossEnabled = s.DailyLoss.Enabled,
           .DrawdownEnabled = s.Drawdown.Enabled,
           .HasEvaluation = true};
  // Only one reason is kept. When several flags are set, staleness wins over the missing daily
  // anchor, and that over the drawdown gap.
  if (s.EquityStale) {
    b.UnusableReason = kEquityStale;
    logf(
        "prop-firm budget: the equity reading behind your limits is stale (source %q), so no "
        "trade can be sized against them",
        s.EquitySource.value_or(""));
  } else if (s.DailyLoss.DataGap) {
    b.UnusableReason = kDailyAnchorGap;
    logf(
        "prop-firm budget: this trading day has no equity anchor yet, so the daily-loss rule "
        "cannot be evaluated and no trade can be sized against your limits");
  } else if (s.Drawdown.DataGap) {
    b.UnusableReason = kDrawdownGap;
    logf(
        "prop-firm budget: no broker balance has been recorded yet, so the trailing-drawdown "
        "rule cannot be evaluated and no trade can be sized against your limits");
  } else {
    b.Usable = true;
  }
  // A status that says its figures cannot be trusted was still read: it is kept like a usable
  // one, so the service is not asked again on every entry.
  return {b, true};
}

Breach BudgetCheck::BreachRefusal(const base::Context& ctx, std::string_view symbol,
                                  std::string_view side, exec::Executor* executor, double entry,
                                  double stop, double quantity) {
  const Budget budget = RiskBudget(ctx);
  // Without an evaluation there are no limits to break, so the trade passes before any sizing is
  // looked up.
  if (!budget.HasEvaluation) return {};
  const auto [a, err] =
      Evaluate(riskPlanFor(std::string(symbol), side, entry, stop, quantity, executor), budget);
  if (!err) return {};
  // A risk of 150 against 100 reads "this trade risks 150.00 at your stop against 100.00 of
  // remaining budget".
  if (base::Is(err, ErrWouldBreach)) {
    return {.breach = true,
            .reason =
                base::Sprintf("this trade risks %.2f at your stop against %.2f of remaining budget",
                              a.RiskAtStop, a.Budget)};
  }
  if (base::Is(err, ErrNoBudget)) {
    return {.breach = true,
            .reason = unreadableSentence(budget.UnusableReason),
            .unreadable = budget.UnusableReason};
  }
  // Left are faults of the plan itself: no price, no stop, or a stop on the wrong side. These give
  // a reason without setting breach, so a caller has to look at both fields.
  return {.reason = err.Text()};
}

}  // namespace zelvor::risk
