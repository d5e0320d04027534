// The records and small rules of the operations the user drives by hand: a manual entry, the
// verdict before it, a manual close or stop move of one twin, and flatten-all. The operations
// themselves are the Poller's (manual_*.cpp); the control API and the relay call them.
//
// A refusal is told apart by its type: ManualGateBlockedError (the AI gate), ManualBreachBlocked
// Error (the prop-firm budget), ManualAppRefusedError (any other refusal by this app); anything
// else is the venue's own answer. RefusalIsTheVenues makes that call for the callers.
//
// Thread-safety: plain values and pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "poller/sources.h"

namespace zelvor::poller {

// How a manual entry goes out.
struct ManualEntryOptions {
  // The user acknowledged an AI verdict against the trade: it is still asked for and logged,
  // but does not block.
  bool OverrideVerdict = false;
  std::optional<std::int64_t> SignalID;  // the cloud signal the user acts on
  std::string OrderType;                 // "market", "limit" or empty (market); any case
  std::optional<double> LimitPrice;      // required with "limit", refused with a market order
  std::optional<double> Leverage;
};

// Marks a refusal as this app's own (a bad request, a rule, a local check), as opposed to the
// venue's. Unwrapping gives the refusal.
struct ManualAppRefusedError {
  base::Error Err;
  std::string Text() const { return Err.Text(); }
};
base::Error appRefused(base::Error err);

// The AI gate blocked a manual entry.
struct ManualGateBlockedError {
  std::string Reason;
  double Confidence = 0;
  double MinConfidence = 0;
  bool Aligned = false;
  std::string Text() const;
};

// The prop-firm budget refused a manual entry, or could not be read.
struct ManualBreachBlockedError {
  std::string Reason;
  std::string BudgetUnavailableReason;
  std::string Text() const { return "entry refused: " + Reason; }
};

inline const base::Error ErrManualOptionContract = base::NewError(
    "that is an option contract: buy options from the Options (Deribit) mode, which prices the "
    "contract and never writes one");

// The longest quantity a manual entry may ask for.
inline constexpr double kManualMaxQuantity = 1000000;

// True when the failure is the venue's refusal: false for this app's own refusals, local checks
// inside the executor included.
bool RefusalIsTheVenues(const base::Error& err);
// The same, without looking for the app-refusal marker.
bool manualRefusalIsTheVenues(const base::Error& err);

// The symbol without surrounding blanks, or why it cannot be traded by hand.
base::Result<std::string> validateManualSymbol(std::string_view symbol);

// The order type and limit price of a manual order: ("limit", price) or ("", none) for market.
base::Result<std::pair<std::string, std::optional<double>>> normalizeManualOrderType(
    std::string_view order_type, std::optional<double> limit_price);

// "short" for a bearish direction, "long" for a bullish one, else the fallback.
std::string suggestedSideFromDirection(std::string_view direction, std::string_view fallback);

// A context for an AI call made on behalf of a caller whose deadline is ctx's: it ends twelve
// seconds earlier, so that the caller still has time to answer when the AI is slow. A deadline
// twelve seconds away or less, or none, is left as it is.
std::pair<base::Context, base::CancelFunc> gateContext(const base::Context& ctx);

// True when v is given and is not a finite number above 0.
bool notAPositiveNumber(const std::optional<double>& v);

// The verdict asked before a manual trade.
struct ManualVerdictOptions {
  ManualPlan Plan;
};

struct ManualVerdictResult {
  bool Available = false;  // an AI verdict is present
  std::string MarketDirection;
  bool Aligned = false;
  std::string Verdict;
  double Confidence = 0;
  std::string Reason;
  double MinConfidence = 0;
  std::string SuggestedSide;
  double SuggestedQuantity = 0;  // 0 when none
  double Price = 0;              // the reference price, 0 when none
  std::string PriceSource;       // "quote" or "position_mark"; empty without a price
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
  bool RiskAtStopIsSuggestion = false;  // the figure is for the suggested quantity
  double SuggestedFromBudget = 0;
  std::string BudgetUnavailableReason;

  bool WouldSizeFromRisk() const { return SuggestedFromBudget > 0; }
};

// What a manual close did.
struct ManualCloseResult {
  double Price = 0;     // the close fill's price, in the venue's price unit
  double Quantity = 0;  // the quantity closed
  bool Closed = false;  // the twin was closed in full
  bool Partial = false;
  int CancelledLegs = 0;  // protective orders cancelled after a full close
};

// What flatten-all did, one entry per twin in the order they were handled.
struct FlattenResult {
  std::vector<std::string> Closed;
  std::vector<std::string> Skipped;
  std::vector<std::string> Failed;
  std::vector<std::string> Cleared;  // forwarded records without a venue position, removed
};

// Nothing was skipped and nothing failed.
bool AllFlat(const FlattenResult& r);
// "closed %d, skipped %d, failed %d", and ", cleared %d" when records were cleared.
std::string Summary(const FlattenResult& r);

}  // namespace zelvor::poller
