// The manual verdict: before the user places a trade by hand, the AI's read of it, a reference
// price, the prop-firm budget at the user's stop and a suggested size. It reads only. One
// verdict with an AI review runs at a time: a second is refused in words at once, never run
// without its review.

#include <atomic>
#include <cmath>
#include <utility>

#include "base/format.h"
#include "base/strings.h"
#include "exec/executor.h"
#include "poller/poller.h"
#include "risk/budget.h"
#include "risk/prop_firm.h"
#include "sizing/sizing.h"

namespace zelvor::poller {
namespace {

// The share of equity a size is suggested from when the budget offers none.
constexpr double kSuggestedEquityPct = 5;

// Rounds to eight decimals, so 0.123456789 becomes 0.12345679. The test is written as a negation
// so that NaN fails it too; zero, negative and infinite sizes all give 0.
double roundSuggestedQuantity(double q) {
  if (!(q > 0) || !std::isfinite(q)) return 0;
  return std::round(q * 1e8) / 1e8;
}

// Both percent types refuse for every broker type, while risk sizing is let through for "paper"
// alone.
bool refusesWithoutEquity(std::string_view quantity_type, std::string_view broker_type) {
  if (quantity_type == sizing::kQuantityRisk) return broker_type != "paper";
  return quantity_type == sizing::kQuantityPercent ||
         quantity_type == sizing::kQuantityPercentEquity;
}

// Clears the in-flight flag on every way out.
struct verdictSlot {
  std::atomic<bool>& flag;
  ~verdictSlot() { flag.store(false); }
};

}  // namespace

// Fills the risk fields of the result in stages and returns at the first stage that has no answer.
// Each flag is set just before the figures it covers, so a reader must check the flag before
// trusting a number: a budget can be present while the risk at the stop is not.
void Poller::manualRiskRead(const base::Context& ctx, ManualVerdictResult& out,
                            const std::string& symbol, const std::string& side, double price,
                            const ManualPlan& plan, exec::Executor* executor) {
  const risk::Budget budget = RiskCheck ? RiskCheck->RiskBudget(ctx) : risk::Budget{};
  // A planned entry of zero or less counts as none, and the price passed in stands in for it. A
  // missing stop or quantity goes to the evaluation as 0.
  const double entry = plan.EntryPrice && *plan.EntryPrice > 0 ? *plan.EntryPrice : price;
  const double stop = plan.StopPrice.value_or(0);
  const double qty = plan.Quantity && *plan.Quantity > 0 ? *plan.Quantity : 0;
  auto [a, err] =
      risk::Evaluate(risk::riskPlanFor(symbol, side, entry, stop, qty, executor), budget);

  out.RiskReadAvailable = true;
  out.HasEvaluation = budget.HasEvaluation;
  // Set before the early returns, so it is filled even when no risk figure follows.
  out.RiskAtStopIsSuggestion = qty <= 0;
  if (!budget.HasEvaluation) return;
  if (base::Is(err, risk::ErrNoBudget)) {
    out.BudgetUnavailableReason = budget.UnusableReason;
    return;
  }
  out.BudgetAvailable = true;
  out.RiskBudget = a.Budget;
  // A plan that would breach the budget still comes with usable figures, so it passes here and is
  // flagged below. Any other error ends the read with the budget known but no risk figure.
  if (err && !base::Is(err, risk::ErrWouldBreach)) return;
  out.RiskFigureAvailable = true;
  out.RiskAtStop = a.RiskAtStop;
  out.SuggestedFromBudget = a.SuggestedQuantity;
  if (err) {
    out.WouldBreach = true;
    out.BreachReason =
        base::Sprintf("this trade risks %s at your stop against %s of remaining budget",
                      base::Sprintf("%.2f", a.RiskAtStop), base::Sprintf("%.2f", a.Budget));
  }
}

// The verdict when no AI gate is set up: a reference price and the risk read, with no assessment
// and no size taken from equity. Without an executor or a usable price it returns an empty result
// rather than an error, because this read is only advice.
ManualVerdictResult Poller::manualRiskOnlyVerdict(const base::Context& ctx, const std::string& slug,
                                                  const std::string& symbol,
                                                  const std::string& side,
                                                  const ManualVerdictOptions& opts) {
  ManualVerdictResult out;
  std::shared_ptr<exec::Executor> executor = executorForSlug(slug);
  if (!executor) return out;
  auto ref = manualReferencePrice(ctx, *executor, symbol);
  // Negated so that a NaN price is turned away along with zero and negative ones.
  if (!ref || !(ref->first > 0)) {
    logf("manual verdict (no gate): no price for %s, skipping the risk read: %v", symbol,
         ref ? base::Errorf("non-positive price %g", ref->first) : ref.error());
    return out;
  }
  out.Price = ref->first;
  out.PriceSource = ref->second;
  manualRiskRead(ctx, out, symbol, side, ref->first, opts.Plan, executor.get());
  return out;
}

// Checks the input, claims the single review slot, asks the AI, then adds price, risk and size as
// far as each can be had. Bad input, a busy slot or a failed assessment is an error; a missing
// price or equity only leaves fields unfilled.
base::Result<ManualVerdictResult> Poller::ManualVerdict(const base::Context& ctx,
                                                        const std::string& slug,
                                                        std::string_view symbol_in,
                                                        std::string_view side_in,
                                                        const zelvor::SignalSummary& summary,
                                                        const ManualVerdictOptions& opts) {
  base::Result<std::string> checked = validateManualSymbol(symbol_in);
  if (!checked) return base::Unexpected(checked.error());
  const std::string symbol = *checked;
  const std::string side = base::ToLower(base::TrimSpace(side_in));
  if (side != "long" && side != "short") {
    return base::Unexpected(base::NewError("side must be long or short"));
  }

  // Leaves before the slot is claimed, so verdicts without a review neither wait for one another
  // nor block a reviewed one.
  auto [assessor, floor] = gate();
  if (!assessor) return manualRiskOnlyVerdict(ctx, slug, symbol, side, opts);

  bool idle = false;
  // Tests and sets the flag in one step, so two callers arriving together cannot both pass.
  if (!verdictInFlight_.compare_exchange_strong(idle, true)) {
    return base::Unexpected(base::NewError("a verdict request is already in progress"));
  }
  // Built only after the flag is won: made any earlier, a refused caller's slot would clear the
  // flag on its way out and let another review start beside the running one.
  verdictSlot slot{verdictInFlight_};

  const std::optional<zelvor::ExecAgentConfig> config = agentExecConfig(slug);
  std::shared_ptr<exec::Executor> executor = executorFor(slug, config);
  std::optional<std::pair<double, std::string>> ref;
  if (executor) {
    if (auto r = manualReferencePrice(ctx, *executor, symbol); r) {
      ref = *r;
    } else {
      logf("manual verdict: no price for %s, skipping the size and level suggestions: %v", symbol,
           r.error());
    }
  }
  const ManualPlan& plan = opts.Plan;
  // With a planned entry of 101 and a reference price of 100, the assessment and the risk read use
  // 101, while the result's Price shows 100. With neither, the AI is still asked, with an entry of
  // 0.
  const double entry =
      plan.EntryPrice && *plan.EntryPrice > 0 ? *plan.EntryPrice : (ref ? ref->first : 0);

  base::Result<Assessment> a = assessor->AssessManualPlan(ctx, symbol, side, summary, entry, plan);
  if (!a) return base::Unexpected(base::Errorf("assessment failed: %w", a.error()));

  ManualVerdictResult out;
  out.Available = true;
  out.MarketDirection = a->MarketDirection;
  out.SuggestedStop = a->SuggestedStop;
  out.SuggestedTP = a->SuggestedTP;
  out.Aligned = a->Aligned;
  out.Verdict = a->Verdict;
  out.Confidence = a->Confidence;
  out.Reason = a->Reason;
  out.MinConfidence = floor;
  out.SuggestedSide = suggestedSideFromDirection(a->MarketDirection, side);
  // A planned entry does not replace the reference price here: without the latter the assessment
  // goes back alone, with no risk read.
  if (!executor || !ref) return out;

  out.Price = ref->first;
  out.PriceSource = ref->second;
  manualRiskRead(ctx, out, symbol, side, entry, plan, executor.get());

  if (!config || !Equity) return out;
  base::Result<double> equity = Equity->Equity(ctx, *config);
  if (!equity) {
    logf("manual verdict: equity lookup failed for %s, skipping size suggestion: %v", slug,
         equity.error());
    return out;
  }
  if (!(*equity > 0)) {
    const std::string_view type =
        out.WouldSizeFromRisk() ? sizing::kQuantityRisk : sizing::kQuantityPercent;
    // Only the wording of the log depends on this; no size is suggested in either case.
    if (refusesWithoutEquity(type, config->BrokerType)) {
      logf(
          "manual verdict: no usable equity for %s on %s, refusing to suggest a size rather than "
          "sizing off a fabricated account",
          slug, config->BrokerType);
    } else {
      logf("manual verdict: non-positive equity for %s, skipping size suggestion", slug);
    }
    return out;
  }
  // The budget's figure was stored by manualRiskRead, so that call has to come first. The other
  // branch takes 5 percent of equity at the reference price, even when the plan names a different
  // entry.
  if (out.WouldSizeFromRisk()) {
    out.SuggestedQuantity = out.SuggestedFromBudget;
  } else {
    out.SuggestedQuantity = roundSuggestedQuantity(
        sizing::Quantity({.QuantityType = std::string(sizing::kQuantityPercent),
                          .QuantityValue = kSuggestedEquityPct,
                          .SignalPrice = ref->first,
                          .Equity = *equity}));
  }
  return out;
}

}  // namespace zelvor::poller
