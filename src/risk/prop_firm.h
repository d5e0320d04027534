// The prop-firm risk budget as the automatic entry road and the manual operations use it: a
// memoised read of the user's active evaluation and its remaining loss limits from the cloud
// service (BudgetCheck::RiskBudget), and the check of one planned trade with a stop against
// it (BudgetCheck::BreachRefusal).
//
// A read is kept for 30 s while an evaluation exists and for 300 s while none does; failed
// reads are never kept, so the next call reads again. Once an evaluation has been seen, a read
// that fails refuses every trade with a stop rather than letting it through unchecked.
//
// Thread-safety: every operation may be called from any number of threads. One mutex guards
// the memo and is held across the two remote reads of a refresh, so at most one read is in
// flight and every other caller waits for it and gets the value it stored.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "exec/executor.h"
#include "risk/budget.h"
#include "zelvor/market.h"

namespace zelvor::risk {

// The cloud service's prop-firm state: the active evaluation (none when the user has none)
// and an evaluation's risk status. BudgetSourceOf adapts any object with these operations.
class BudgetSource {
 public:
  virtual ~BudgetSource() = default;
  virtual base::Result<std::optional<zelvor::PropFirmEvaluation>> ActiveEvaluation(
      const base::Context& ctx) = 0;
  virtual base::Result<std::optional<zelvor::PropFirmRiskStatus>> RiskStatus(
      const base::Context& ctx, std::string_view evaluation_id) = 0;
};

// A BudgetSource over a shared object of any type with ActiveEvaluation and RiskStatus of the
// same shape (the poller's RiskBudgetSource, its cloud adapter); none for none.
template <class S>
std::shared_ptr<BudgetSource> BudgetSourceOf(std::shared_ptr<S> source);

// The executor's sizing of a venue's instruments (exec/executor.h).
using InstrumentSize = exec::InstrumentSize;
using InstrumentSizer = exec::InstrumentSizer;

// The plan of one trade; the executor's instrument sizing, when it offers one, gives the
// quantity increment and the contract multiplier.
Plan riskPlanFor(const std::string& symbol, std::string_view side, double entry, double stop,
                 double quantity, exec::Executor* executor);

// The verdict on one planned trade.
struct Breach {
  // The trade's worst case does not fit the remaining budget, or the budget of an active
  // evaluation cannot be read: the entry is refused.
  bool breach = false;
  // The sentence for the user; without a breach, why no check could be made (to be logged).
  std::string reason;
  // The budget's UnusableReason when an unreadable budget is the breach.
  std::string unreadable;
};

class BudgetCheck {
 public:
  using LogFunc = std::function<void(std::string_view message)>;

  // Without a source there is no prop-firm check: the budget is the zero Budget (no
  // evaluation) and every trade passes. logf may be empty.
  BudgetCheck(std::shared_ptr<BudgetSource> source, LogFunc logf);
  BudgetCheck(const BudgetCheck&) = delete;
  BudgetCheck& operator=(const BudgetCheck&) = delete;

  // The current budget, read again when the kept read has expired.
  Budget RiskBudget(const base::Context& ctx);
  // Reads the budget once when a source is set (after start and after each configuration
  // refresh), so that the first entry finds it fresh.
  void PrimeRiskBudget(const base::Context& ctx);
  // Checks one planned trade with a stop. Without an evaluation nothing is checked.
  Breach BreachRefusal(const base::Context& ctx, std::string_view symbol, std::string_view side,
                       exec::Executor* executor, double entry, double stop, double quantity);

 private:
  template <class... Args>
  void logf(std::string_view format, const Args&... args) const;
  // The budget of one evaluation, and whether the status was read (an unusable status was).
  std::pair<Budget, bool> riskBudgetFor(const base::Context& ctx, const std::string& evaluation_id);

  const std::shared_ptr<BudgetSource> source_;
  const LogFunc logf_;

  std::mutex mu_;  // guards the memo below; held across the remote reads of a refresh
  std::optional<Budget> budget_;     // the last stored read; none before the first
  base::Time at_;                    // when it was stored
  bool knownHasEvaluation_ = false;  // an evaluation was seen since start; never cleared
};

// ---- implementation details ----

namespace detail {
template <class S>
class budgetSourceAdapter final : public BudgetSource {
 public:
  explicit budgetSourceAdapter(std::shared_ptr<S> s) : s_(std::move(s)) {}
  base::Result<std::optional<zelvor::PropFirmEvaluation>> ActiveEvaluation(
      const base::Context& ctx) override {
    return s_->ActiveEvaluation(ctx);
  }
  base::Result<std::optional<zelvor::PropFirmRiskStatus>> RiskStatus(
      const base::Context& ctx, std::string_view evaluation_id) override {
    return s_->RiskStatus(ctx, evaluation_id);
  }

 private:
  const std::shared_ptr<S> s_;
};
}  // namespace detail

template <class S>
std::shared_ptr<BudgetSource> BudgetSourceOf(std::shared_ptr<S> source) {
  if (!source) return nullptr;
  if constexpr (std::is_base_of_v<BudgetSource, S>) {
    return source;
  } else {
    return std::make_shared<detail::budgetSourceAdapter<S>>(std::move(source));
  }
}

}  // namespace zelvor::risk
