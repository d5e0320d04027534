// The pure rules of the Helmward mode: the ladder of gates that decides whether an open position
// deserves an AI exit review now, the momentum-reversal score one gate reads, the candle
// freshness test and the candle-trail wrapper, small profit figures, and the mapping of an AI
// verdict to what is executed. Every gate records its decision in a trace, so the user can be
// told exactly which gate held a review back and by how much.
//
// No input or output, no clock (every time is passed in), no state between calls.
//
// Thread-safety: pure functions; a trace belongs to one evaluation and is not shared.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/time.h"
#include "trading/candles.h"
#include "zelvor/market.h"

namespace zelvor::protect {

inline constexpr base::Duration CandleFreshness = base::Minute * 5;
inline constexpr base::Duration DefaultStalenessThreshold = base::Minute * 10;
inline constexpr base::Duration DefaultLLMCooldown = base::Minute * 30;
inline constexpr int DefaultEvalHourlyLimit = 50;

// The record of one gate.
struct GateDecision {
  std::string Stage;
  bool Passed = false;
  std::string Reason;
  std::optional<double> Observed;
  std::optional<double> Threshold;

  bool operator==(const GateDecision&) const = default;
};

// The running record of one ladder evaluation. The identity fields are part of the record but
// the desktop neither fills nor reads them.
struct GateTrace {
  std::string ConnectionID;
  std::string UserID;
  std::string Symbol;
  std::string BrokerType;
  std::vector<GateDecision> Decisions;
  std::string TerminalVerdict;  // "stopped_at:<stage>", "reached_llm" or empty
  std::string StoppedAtStage;
  std::string Reason;
  double MomentumScore = 0;
};

struct LadderInput {
  std::optional<base::Time> SyncedAt;
  std::optional<base::Time> PositionOpenedAt;
  std::optional<base::Time> LastEvaluatedAt;
  double PeakPnL = 0;
  double PeakPnLPct = 0;
  double DrawdownPct = 0;
  double MinProfitPct = 0;
  double DrawdownTriggerPct = 0;
  std::int64_t MinHoldMinutes = 0;
  std::int64_t CooldownMinutes = 0;
};

// What one AI verdict comes to.
struct Outcome {
  std::string ActionTaken;        // "exit", "partial_exit", "hold" or "alert"
  std::string ExecutionStatus;    // "executed" or "not_executed"
  std::string ExecutedAction;     // "exit", "partial_exit" or empty
  std::string NotExecutedReason;  // "confidence_below_threshold", "protection_hold",
                                  // "protection_alert_only" or empty

  bool operator==(const Outcome&) const = default;
};

void Pass(GateTrace& trace, std::string_view stage, std::string_view reason,
          std::optional<double> observed = std::nullopt,
          std::optional<double> threshold = std::nullopt);
bool Stop(GateTrace& trace, std::string_view stage, std::string_view reason,
          std::optional<double> observed = std::nullopt,
          std::optional<double> threshold = std::nullopt);

// Staleness, minimum profit, minimum hold (against the venue clock), evaluation cooldown,
// drawdown trigger and positive peak, in that order; false at the first stop.
bool RunTier1(GateTrace& trace, const LadderInput& in, base::Time now, base::Time venue_now);
bool MomentumGate(GateTrace& trace, double score, double per_user_threshold);
bool LLMCooldownGate(GateTrace& trace, std::optional<base::Time> last_llm,
                     std::int64_t per_user_minutes, base::Time now);
bool RateLimitGate(GateTrace& trace, bool allowed, int limit);

// How many of the available indicators point against the side, 0 to 1; 0.5 for another side
// or no technicals, 0 when technicals carry no indicator at all.
double MomentumReversalScore(const std::optional<zelvor::OHLCVTechnicals>& technicals,
                             std::string_view side);

double EffectiveMomentumThreshold(double per_user);
base::Duration EffectiveLLMCooldown(std::int64_t per_user_minutes);
int EffectiveEvalHourlyLimit(std::int64_t per_user);
bool RateLimitAllowed(int count, int limit);

// The newest one-minute candle closed at most CandleFreshness ago.
bool CandlesFresh(base::Time newest_open, base::Time now);

// The candle trail from the current stop (the entry when there is none): (level, moved).
std::pair<double, bool> CandleTrailStop(std::string_view side, double entry,
                                        std::optional<double> current_stop,
                                        std::span<const trading::BinanceKline> candles,
                                        int interval_minutes, int lookback);

double PnLPct(std::string_view side, double entry, double mark);
std::pair<bool, double> BreakevenDue(std::string_view side, double entry, double mark,
                                     std::optional<double> stop, double threshold_pct);
double DrawdownFromPeakPct(double peak_profit, double current_profit);

Outcome ExecutionOutcome(std::string_view mode, std::string_view assessment, double confidence,
                         double threshold);
double ResolveCloseFraction(std::optional<double> fraction);

}  // namespace zelvor::protect
