// The manual trades as the control API's routes see them: the poller's manual operations
// (close, protect, entry, AI verdict, adoption) behind one small interface that start-up fills
// in, with the records the routes read and the refusals they tell apart.
//
// Every operation takes the poller's twin lock itself; the routes hold no lock of their own.
//
// Thread-safety: an implementation is called from many request threads at once.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "zelvor/market.h"

namespace zelvor::controlapi {

// What a manual close did.
struct manualCloseResult {
  double Price = 0;
  double Quantity = 0;
  bool Closed = false;
  bool Partial = false;
  int CancelledLegs = 0;  // protective orders cancelled with the close
  std::string Note;       // a sentence for the user, e.g. the position was already closed
};

// The choices of a manual entry beyond its order.
struct manualEntryOptions {
  bool OverrideVerdict = false;  // the user saw the AI's verdict against the trade
  std::optional<std::int64_t> SignalID;
  std::string OrderType;  // "market" (also when empty) or "limit", any case
  std::optional<double> LimitPrice;
  std::optional<double> Leverage;
};

// The order a manual entry placed.
struct manualFill {
  std::string Venue;
  double Price = 0;
  double Quantity = 0;
  std::string OrderID;
  bool Resting = false;  // left resting at the venue unfilled; no twin was written
};

// The planned trade a verdict is asked about.
struct manualVerdictPlan {
  std::optional<double> EntryPrice;
  std::optional<double> StopPrice;
  std::optional<double> TPPrice;
  std::optional<double> Quantity;
};

// The AI's verdict and the risk read of a planned trade.
struct manualVerdictResult {
  bool Available = false;  // an AI verdict was made; the fields up to SuggestedQuantity hold it
  std::string MarketDirection;
  bool Aligned = false;
  std::string Verdict;
  double Confidence = 0;
  std::string Reason;
  double MinConfidence = 0;
  std::string SuggestedSide;
  double SuggestedQuantity = 0;
  double Price = 0;
  std::string PriceSource;
  std::optional<double> SuggestedStop;
  std::optional<double> SuggestedTP;
  double RiskAtStop = 0;
  double RiskBudget = 0;
  bool BudgetAvailable = false;
  bool HasEvaluation = false;
  bool RiskReadAvailable = false;
  bool WouldBreach = false;
  std::string BreachReason;
  bool RiskFigureAvailable = false;
  bool RiskIsSuggestion = false;   // the risk at stop is for the suggested quantity
  double SuggestedFromBudget = 0;  // the quantity the budget allows
  std::string BudgetUnavailableReason;
};

// A position found at a venue that the user files under an agent.
struct adoptRequest {
  std::string Slug;
  std::string ConnectionID;
  std::string Symbol;
  std::string Side;
  double Quantity = 0;
  double Entry = 0;
  double StopLoss = 0;  // 0 for an option
  std::string ExchangePositionID;
  base::Time OpenedAt;  // zero when unknown
};

struct adoptResult {
  std::string Symbol;
  std::string Side;
  double Quote = 0;            // the live price
  bool SyntheticStop = false;  // the app holds the stop
  // Adopted, but the venue gave no clear answer for its stop: what the user is told; else empty.
  std::string StopNote;
};

// Refusals the entry route answers with their own records. The implementation wraps the
// poller's failures in them; each keeps the poller's failure as its cause.

// The AI gate blocked a manual entry.
struct manualGateBlocked {
  std::string Reason;
  double Confidence = 0;
  double MinConfidence = 0;
  bool Aligned = false;
  std::string Text() const { return Reason; }
};

// The prop-firm risk budget blocked a manual entry.
struct manualBreachBlocked {
  std::string Reason;
  std::string BudgetUnavailableReason;
  std::string Text() const { return Reason; }
};

// A manual order (an entry or a close) whose answer never came back: not a refusal, since it may
// have gone through at the venue; Reason tells the user to check the venue.
struct manualOutcomeUnknown {
  std::string Reason;
  std::string Text() const { return Reason; }
};

// The poller's manual operations.
class manualController {
 public:
  virtual ~manualController() = default;

  // Whether an AI gate reviews manual entries.
  virtual bool ManualGateEnabled() const = 0;

  // Closes percent of the one twin of the symbol on the connection (a blank connection matches
  // any). A close that did not fill carries an execution::CloseNotFilledError; one whose answer
  // was lost a manualOutcomeUnknown.
  virtual base::Result<manualCloseResult> ManualClose(const base::Context& ctx,
                                                      const std::string& connection_id,
                                                      const std::string& symbol,
                                                      double percent) = 0;
  // The same for the twin with that venue position id.
  virtual base::Result<manualCloseResult> ManualCloseTicket(const base::Context& ctx,
                                                            const std::string& connection_id,
                                                            const std::string& symbol,
                                                            const std::string& ticket,
                                                            double percent) = 0;
  // Moves the stop and/or take-profit of the one twin of the symbol on the connection.
  virtual base::Result<void> ManualProtect(const base::Context& ctx,
                                           const std::string& connection_id,
                                           const std::string& symbol,
                                           std::optional<double> stop_loss,
                                           std::optional<double> take_profit) = 0;
  virtual base::Result<void> ManualProtectTicket(const base::Context& ctx,
                                                 const std::string& connection_id,
                                                 const std::string& symbol,
                                                 const std::string& ticket,
                                                 std::optional<double> stop_loss,
                                                 std::optional<double> take_profit) = 0;
  // The symbol the twins on the connection book the market symbol names under (the market's one
  // name there), so that a twin is looked up by its market, not by the spelling typed. As given
  // where the controller names no markets.
  virtual std::string TwinSymbolOn(const base::Context& ctx, const std::string& connection_id,
                                   const std::string& symbol) {
    (void)ctx;
    (void)connection_id;
    return symbol;
  }
  // Places an entry for the agent. Refusals the routes tell apart: manualGateBlocked,
  // execution::StopRequiredError and manualBreachBlocked in the chain, then
  // RefusalIsTheVenues; an order whose answer was lost carries a manualOutcomeUnknown.
  virtual base::Result<manualFill> ManualEntry(const base::Context& ctx, const std::string& slug,
                                               const std::string& symbol, const std::string& side,
                                               double quantity, std::optional<double> stop_loss,
                                               std::optional<double> take_profit,
                                               const zelvor::SignalSummary& grounding,
                                               const manualEntryOptions& options) = 0;
  virtual base::Result<manualVerdictResult> ManualVerdict(const base::Context& ctx,
                                                          const std::string& slug,
                                                          const std::string& symbol,
                                                          const std::string& side,
                                                          const zelvor::SignalSummary& grounding,
                                                          const manualVerdictPlan& plan) = 0;
  // Files a venue position under an agent. A venue that needs the stop with the order fails
  // with an execution::StopRequiredError.
  virtual base::Result<adoptResult> AdoptPosition(const base::Context& ctx,
                                                  const adoptRequest& request) = 0;
  // Whether the venue, not this app, refused the entry that failed so.
  virtual bool RefusalIsTheVenues(const base::Error& failure) const = 0;
};

}  // namespace zelvor::controlapi
