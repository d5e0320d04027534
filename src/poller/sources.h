// The small interfaces through which the Poller reaches the cloud service, the agent policy,
// the connection executors and the AI assessor. Each names only the operations the poller
// calls; any type with those operations can stand behind it (the cloud client through
// CloudSource, the agent policy, the fakes of the tests). Every operation that reaches the
// network takes a cancellation context first.
//
// Some records named here belong to modules that build on the same foundations as the poller
// (execution reports, prop-firm answers of the cloud client, the executor, the exit reviews);
// they are declared here only by name, so that the poller can hold and pass them without
// depending on how they are made. The records of the trade reviews (the verdict, the manual
// plan, the own-strategy signal) are defined here: the assessor builds on the poller and
// fills them.
//
// Thread-safety: implementations must allow calls from several tasks at once (the signal poll,
// the control API, the relay and the protection pass all use the same sources).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "broker/connector.h"
#include "zelvor/market.h"
#include "zelvor/records.h"

namespace zelvor::exec {
class Executor;
}  // namespace zelvor::exec

namespace zelvor::zelvor {
struct TrackRealOpenRequest;
struct TrackRealUpdateRequest;
struct TrackRealCloseRequest;
struct TrackRealFailureRequest;
struct RealExecutionRecord;
struct PropFirmEvaluation;
struct PropFirmRiskStatus;
struct MarketConditions;
struct SignalSummary;
}  // namespace zelvor::zelvor

namespace zelvor::trading {
struct BinanceKline;
}  // namespace zelvor::trading

namespace zelvor::poller {

// ---- records of the AI reviews ----
//
// Made by the assessor and read by the roads that ask for them.

// An open linear position as the AI exit review sees it.
struct ExitEvaluationInput {
  std::string Symbol;
  std::string Side;  // "long" or "short"
  double EntryPrice = 0;
  double MarkPrice = 0;
  double Quantity = 0;
  std::optional<double> StopLoss;
  std::optional<double> TakeProfit;
  double PeakPrice = 0;  // after this evaluation
  base::Duration HoldDuration;
  std::string RiskTolerance;  // may be empty
  std::optional<zelvor::MarketConditions> Conditions;
};

// A bought option as the AI exit review sees it; premiums in the venue's unit (coin).
struct OptionsExitInput {
  std::string Contract;
  std::string OptionType;  // "call" or "put"
  double Strike = 0;
  base::Time ExpiresAt;
  double DaysToExpiry = 0;  // negative once expired
  double EntryPremium = 0;
  double Mark = 0;
  double Quantity = 0;
  double Forward = 0;
  std::optional<double> DailyThetaPct;
  base::Duration HoldDuration;
  std::string RiskTolerance;
  double UnderlyingPrice = 0;
  double MomentumScore = 0;
  bool MomentumMeasured = false;
  std::optional<zelvor::MarketConditions> Underlying;
};

// The AI's exit verdict. On a failure it is a hold whose Reason may carry a short cause.
struct ExitDecision {
  std::string Assessment;      // "take_profit", "partial_tp" or "hold"
  double ClosePercentage = 0;  // a fraction 0..1, despite its name
  double Confidence = 0;
  std::string Reason;
  std::string MarketDirection;
};

// One exit review: the decision, meaningful also when Failure is set.
struct ExitReview {
  ExitDecision Decision;
  base::Error Failure;
};

// The AI assessor's answer on a trade.
struct Assessment {
  bool Aligned = false;
  double Confidence = 0;  // 0 to 1
  std::string Reason;
  std::string MarketDirection;
  std::string Verdict;  // the assessment word, lower-case
  // Suggested levels, only when levels were asked for.
  std::optional<double> SuggestedStop;
  std::optional<double> SuggestedTP;
  // Risk figures; the assessor leaves them empty.
  double RiskAtStop = 0;
  double RiskBudget = 0;
  bool BudgetAvailable = false;
  bool HasEvaluation = false;
  bool WouldBreach = false;
  std::string BreachReason;
  bool RiskFigureAvailable = false;
  bool RiskAtStopIsSuggestion = false;
  double SuggestedFromBudget = 0;
};

// A bought option in a manual plan.
struct ManualOptionPlan {
  std::string Contract;
  std::string Right;
  double Strike = 0;
  base::Time ExpiresAt;
  double PremiumUSD = 0;
  double MaxLossUSD = 0;
};

// The user's plan of a manual trade.
struct ManualPlan {
  std::optional<double> EntryPrice;
  std::optional<double> StopPrice;
  std::optional<double> TPPrice;
  std::optional<double> Quantity;
  std::optional<ManualOptionPlan> Option;
};

// A signal of one of the user's own strategies, handed to the review before it is placed.
struct OwnSignalInput {
  std::string Symbol;
  std::string Action;
  std::string Side;
  std::optional<double> EntryPrice;
  std::optional<double> StopLoss;
  std::optional<double> TakeProfit;
  std::string OrderType;
  std::optional<zelvor::MarketConditions> Conditions;
};

// ---- cloud service ----

// The followed agents and their signals. Required by the signal poll.
class SignalSource {
 public:
  virtual ~SignalSource() = default;
  virtual base::Result<std::vector<zelvor::FleetAgent>> FollowedAgents(
      const base::Context& ctx) = 0;
  // The agent's newest signals, newest first; limit 0 lets the source choose.
  virtual base::Result<std::vector<zelvor::Signal>> AgentSignals(const base::Context& ctx,
                                                                 std::string_view slug,
                                                                 int limit) = 0;
};

// Offered by a SignalSource that answers with whole pages (asked for at run time).
class SignalPageSource {
 public:
  virtual ~SignalPageSource() = default;
  virtual base::Result<zelvor::SignalsResponse> AgentSignalsPage(const base::Context& ctx,
                                                                 std::string_view slug,
                                                                 int limit) = 0;
};

// Offered by a SignalSource that also knows the user's own strategies (asked for at run time).
class OwnStrategySource {
 public:
  virtual ~OwnStrategySource() = default;
  // Agents whose slugs are own-strategy slugs ("ownstrategy:" and the strategy id).
  virtual base::Result<std::vector<zelvor::FleetAgent>> OwnStrategies(const base::Context& ctx) = 0;
};

// The per-agent execution configuration.
class ConfigSource {
 public:
  virtual ~ConfigSource() = default;
  virtual base::Result<std::vector<zelvor::ExecAgentConfig>> ExecutionConfig(
      const base::Context& ctx) = 0;
};

// Reports of opens, updates, closes and failures to the cloud service.
class Reporter {
 public:
  virtual ~Reporter() = default;
  virtual base::Result<zelvor::RealExecutionRecord> TrackRealOpen(
      const base::Context& ctx, const zelvor::TrackRealOpenRequest& req) = 0;
  virtual base::Result<void> TrackRealUpdate(const base::Context& ctx,
                                             const zelvor::TrackRealUpdateRequest& req) = 0;
  virtual base::Result<void> TrackRealClose(const base::Context& ctx,
                                            const zelvor::TrackRealCloseRequest& req) = 0;
  virtual base::Result<void> TrackRealFailure(const base::Context& ctx,
                                              const zelvor::TrackRealFailureRequest& req) = 0;
};

// The prop-firm evaluation and its risk status; none when the user has no active evaluation.
class RiskBudgetSource {
 public:
  virtual ~RiskBudgetSource() = default;
  virtual base::Result<std::optional<zelvor::PropFirmEvaluation>> ActiveEvaluation(
      const base::Context& ctx) = 0;
  virtual base::Result<std::optional<zelvor::PropFirmRiskStatus>> RiskStatus(
      const base::Context& ctx, std::string_view evaluation_id) = 0;
};

// Market conditions that ground the AI reviews.
class ConditionsSource {
 public:
  virtual ~ConditionsSource() = default;
  virtual base::Result<zelvor::MarketConditions> MarketConditions(const base::Context& ctx,
                                                                  std::string_view symbol) = 0;
};

// An agent's cloud protection events, newest first.
class ProtectionSource {
 public:
  virtual ~ProtectionSource() = default;
  virtual base::Result<zelvor::ProtectionEventsResponse> AgentProtectionEvents(
      const base::Context& ctx, std::string_view slug, int limit, int offset) = 0;
};

// One-minute candles of a symbol over the look-back.
class CandleSource {
 public:
  virtual ~CandleSource() = default;
  virtual base::Result<std::vector<trading::BinanceKline>> MarketCandles(const base::Context& ctx,
                                                                         std::string_view symbol,
                                                                         int lookback_minutes) = 0;
};

// ---- agent policy ----

// The per-agent auto-execution switch.
class AutoExecPolicy {
 public:
  virtual ~AutoExecPolicy() = default;
  virtual bool Enabled(std::string_view slug) const = 0;
};

// The user's execution authorization and, when it is missing, why.
struct AuthorizationVerdict {
  bool authorized = false;
  std::string reason;  // empty when authorized
  // No answer from the cloud service has confirmed or denied the authorization yet (its fetch
  // failed since start): the signal waits for a later pass instead of being settled as blocked.
  bool pending = false;
};

class ExecAuthGate {
 public:
  virtual ~ExecAuthGate() = default;
  virtual AuthorizationVerdict Authorized() const = 0;
};

// The user's acknowledgements that an agent may trade a live account.
class LiveAckPolicy {
 public:
  virtual ~LiveAckPolicy() = default;
  virtual bool LiveMirrorAcknowledged(std::string_view slug,
                                      std::string_view connection_id) const = 0;
};

// ---- connections ----

// Builds the executor of one execution-configuration row.
class ExecutorFactory {
 public:
  virtual ~ExecutorFactory() = default;
  virtual base::Result<std::shared_ptr<exec::Executor>> For(
      const zelvor::ExecAgentConfig& config) = 0;
};

// The venue equity behind percent and risk sizing.
class EquityProvider {
 public:
  virtual ~EquityProvider() = default;
  virtual base::Result<double> Equity(const base::Context& ctx,
                                      const zelvor::ExecAgentConfig& config) = 0;
};

// The venue's delivery price of an index on the UTC calendar day of date.
using DeliveryPriceReader = broker::DeliveryPriceReader;

// ---- entry checks that are built on their own ----

// The prop-firm verdict on one planned trade with a stop.
struct BreachVerdict {
  // A breach: the trade's worst case does not fit the remaining budget, or the budget of an
  // active evaluation cannot be read. The guard then refuses the entry.
  bool breach = false;
  // The sentence for the user; without a breach, why the check could not be made (logged).
  std::string reason;
  // Why the budget could not be read, when that is the breach.
  std::string unreadable;
};

// The order-book verdict on one entry.
struct LiquidityVerdict {
  bool ran = false;     // false: no check was made, and the entry goes on
  bool allowed = true;  // meaningful when ran
  // A block that may clear on a later pass (a thin book, too much slippage).
  bool retriable = false;
  std::string reason;   // the gate's reason code
  std::string message;  // for the user
};

// The prop-firm budget check and the order-book check of an automatic entry. While none is
// installed every entry passes both.
class EntryChecks {
 public:
  virtual ~EntryChecks() = default;
  virtual BreachVerdict BreachRefusal(const base::Context& ctx, std::string_view symbol,
                                      std::string_view side, exec::Executor* executor, double entry,
                                      double stop, double quantity) = 0;
  virtual LiquidityVerdict EvalLiquidityGate(const base::Context& ctx, std::string_view side,
                                             double quantity, const zelvor::Signal& signal) = 0;
};

// ---- AI reviews ----

// The AI verdict on a trade the user places by hand.
class Assessor {
 public:
  virtual ~Assessor() = default;
  virtual base::Result<poller::Assessment> AssessManual(const base::Context& ctx,
                                                        std::string_view symbol,
                                                        std::string_view side,
                                                        const zelvor::SignalSummary& summary) = 0;
  virtual base::Result<poller::Assessment> AssessManualAt(const base::Context& ctx,
                                                          std::string_view symbol,
                                                          std::string_view side,
                                                          const zelvor::SignalSummary& summary,
                                                          double reference_price) = 0;
  virtual base::Result<poller::Assessment> AssessManualPlan(
      const base::Context& ctx, std::string_view symbol, std::string_view side,
      const zelvor::SignalSummary& summary, double reference_price, const ManualPlan& plan) = 0;
};

class ExitAssessor {
 public:
  virtual ~ExitAssessor() = default;
  virtual ExitReview AssessExit(const base::Context& ctx, const ExitEvaluationInput& input) = 0;
};

class OptionsExitAssessor {
 public:
  virtual ~OptionsExitAssessor() = default;
  virtual ExitReview AssessOptionsExit(const base::Context& ctx, const OptionsExitInput& input) = 0;
};

class OwnSignalAssessor {
 public:
  virtual ~OwnSignalAssessor() = default;
  virtual base::Result<poller::Assessment> AssessOwnSignal(const base::Context& ctx,
                                                           const OwnSignalInput& input) = 0;
};

}  // namespace zelvor::poller
