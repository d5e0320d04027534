// The records and small rules of the operations the user drives by hand: a manual entry, the
// verdict before it, a manual close or stop move of one twin, flatten-all, the adoption of a
// position found at a venue and the import of a venue's trade history. The operations themselves
// are the Poller's (manual_*.cpp, adopt.cpp, history_import.cpp); the control API and the relay
// call them.
//
// A refusal is told apart by its type: ManualGateBlockedError (the AI gate), ManualBreachBlocked
// Error (the prop-firm budget), ManualAppRefusedError (any other refusal by this app), and
// ManualOutcomeUnknownError for an order whose answer was lost (not a refusal: it may be open);
// anything else is the venue's own answer. RefusalIsTheVenues makes that call for the callers.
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
#include "base/time.h"
#include "exec/executor.h"
#include "execution/lifecycle.h"
#include "poller/sources.h"
#include "store/twin.h"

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
  // A caller that answers for the entry itself (the phone relay): the entry's nonce, carried by
  // its order's record (OrderIntent::Step) and by its twin (EntryNonce), so that the caller can
  // tell after a restart what became of it. Empty: a nonce of the entry's own.
  std::string Step;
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

// A manual order whose answer never came back: it may stand at the venue. It is not sent again;
// this app keeps looking it up for a while and books it when the venue shows it. Its text is
// the sentence for the user; the failure below it (net::ErrOutcomeUnknown among its causes)
// stays findable.
struct ManualOutcomeUnknownError {
  std::string Reason;
  std::string Text() const { return Reason; }
};
base::Error manualOutcomeUnknown(std::string reason, base::Error cause);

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

// The live price of symbol at its executor, and whether stop lies on the protective side of it for
// side (stopIsProtective). A stop the user states (an adoption's, a moved one) is checked this way
// before it reaches the venue: one on the wrong side closes the position the moment it rests.
struct liveStopCheck {
  double live = 0;
  bool protective = false;
};
// A failure when no price above 0 could be read: then whether the stop protects cannot be told.
base::Result<liveStopCheck> checkStopAtLivePrice(const base::Context& ctx, exec::Executor& executor,
                                                 const std::string& symbol, std::string_view side,
                                                 double stop);
// The live price of symbol at its executor; a failure when no price above 0 could be read.
base::Result<double> livePrice(const base::Context& ctx, exec::Executor& executor,
                               const std::string& symbol);

// Why a take-profit the user states for a position of side cannot rest at the price reference
// (the live price, or an entry's own): one that is not ahead of it would close the position at
// once (where the app holds it, at its next pass), and one beyond kPriceBand is no price the
// market has. Empty when it can. A whole sentence.
std::string takeProfitRefusal(std::string_view side, double reference, double take_profit,
                              std::string_view symbol);
// Why a stop the user states cannot rest at the price reference for its distance: one beyond
// kPriceBand is no price the market has (whether it protects is checkStopAtLivePrice's). Empty
// when it can. A whole sentence.
std::string stopRangeRefusal(double reference, double stop, std::string_view symbol);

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
  // The venue held nothing to close: the position was closed outside this app and its twin was
  // retired without an order; Note says so to the user.
  bool AlreadyClosed = false;
  std::string Note;
};

// Which twins a flatten-all takes, and how long a walk cut off by a restart is carried on.
struct FlattenScope {
  FlattenScope() = default;
  // NOLINTNEXTLINE(google-explicit-constructor): a flatten of the twins opened by an instant
  FlattenScope(base::Time opened_by, std::optional<base::Time> until = std::nullopt)
      : OpenedBy(opened_by), Until(until) {}
  std::optional<base::Time> OpenedBy;  // only the twins opened by then; none: every twin
  // Past it the rest of a walk cut off by a restart is not closed (a phone's command that has
  // expired); none: it is closed whenever the app is back.
  std::optional<base::Time> Until;
};

// What flatten-all did, one entry per twin in the order they were handled.
struct FlattenResult {
  std::vector<std::string> Closed;
  std::vector<std::string> Skipped;
  std::vector<std::string> Failed;
  std::vector<std::string> Cleared;  // forwarded records without a venue position, removed
};

// How flatten-all names a twin in its lists: the symbol, and the connection in parentheses.
std::string FlattenLabel(const store::Twin& t);
// Nothing was skipped and nothing failed.
bool AllFlat(const FlattenResult& r);
// "closed %d, skipped %d, failed %d", and ", cleared %d" when records were cleared.
std::string Summary(const FlattenResult& r);

// A position that already stands at a venue, stated by the user, to be filed under an agent.
struct AdoptRequest {
  std::string Slug;                // the agent or own strategy the twin will belong to
  std::string ConnectionID;        // the exchange account the position is on
  std::string Symbol;              // the venue symbol, or a Deribit option instrument name
  std::string Side;                // "long" or "short", any case, blanks around allowed
  double Qty = 0;                  // venue units; contracts for an option
  double Entry = 0;                // entry price; for an option the premium in coin per contract
  double StopLoss = 0;             // the stated stop; 0 is none (only an option may have none)
  std::string ExchangePositionID;  // the venue's position id (ticket); may be empty
  base::Time OpenedAt;             // zero: unknown
};

// What an adoption did; empty on any failure.
struct AdoptResult {
  std::string Symbol;  // as adopted (an option name upper-cased)
  std::string Side;    // lower-case
  // The live price the stop was checked against; for an option the USD value of one contract.
  double Quote = 0;
  bool SyntheticStop = false;  // the app holds the stop, not the venue
  // Adopted, but what became of the stop at the venue is not known yet (no answer came back):
  // the sentence that tells the user so. Empty when the stop rests as asked.
  std::string StopNote;
};

// Adopting anything but a bought option needs a stop. Callers find it by its type
// (execution::AsStopRequired) and show its reason.
inline const base::Error ErrAdoptStopRequired = base::NewTypedError(execution::StopRequiredError{
    .Venue = "", .Symbol = "", .Reason = std::string(execution::kAdoptStopRequiredReason)});

// The exchange order id an adoption is reported under, built from the request as given:
// "adopt:" and the ticket; else "adopt:SYMBOL:side" and the opening time (RFC 3339 in UTC,
// whole seconds), or without one the entry and the quantity in plain decimals.
std::string adoptionOrderID(const AdoptRequest& req);

// What an import of a venue's trade history did, up to its failure when it failed.
struct ImportSummary {
  int Considered = 0;       // closed round trips the venue returned
  int Imported = 0;         // reported as an open and a close
  int AlreadyPresent = 0;   // the cloud answered the open with an already closed record
  int SkippedOpen = 0;      // still-open tickets the venue left out
  int SkippedUnusable = 0;  // round trips without a usable opening fill
  int Failed = 0;           // 1 when the import stopped on a failure
  base::Time Since;         // the start time asked for
  base::Duration Window;    // the span of history the venue actually searched
};

}  // namespace zelvor::poller
