// The records the AI assessor hands to the trading roads: the verdict on a trade, the user's
// plan of a manual trade and the facts of an own-strategy signal.
//
// The poller names these records in its interfaces but does not define them yet; they live
// here until it does, with the same fields, so that the assessor can be built and tested on
// its own.
//
// Thread-safety: plain values.
#pragma once

#include <optional>
#include <string>

#include "base/time.h"
#include "zelvor/market.h"

namespace zelvor::assess {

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

}  // namespace zelvor::assess
