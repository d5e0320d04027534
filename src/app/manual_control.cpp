/*
 * Adapts the poller to the controller interface that the control API's manual trade routes call. A
 * trade operation passes its arguments to the poller, turns a failure into the routes' terms with
 * ManualRouteFailure, and copies a successful record into the routes' own type. Adoption follows
 * the same path but returns its error unmapped, while the gate flag, the twin symbol and the
 * question of who refused are plain pass-throughs. The adapter keeps no state between calls
 * besides the poller pointer, so the calls need no order among themselves.
 */
#include "app/manual_control.h"

#include <optional>
#include <string>
#include <utility>

#include "exec/executor.h"
#include "poller/manual.h"

namespace zelvor::app {
namespace {

using controlapi::adoptRequest;
using controlapi::adoptResult;
using controlapi::manualCloseResult;
using controlapi::manualEntryOptions;
using controlapi::manualFill;
using controlapi::manualVerdictPlan;
using controlapi::manualVerdictResult;

// Designated initializers must follow the declaration order of the target struct. A field added
// there but not named here still compiles and silently takes its default, so extend this list
// together with the struct; the same holds for fillOf and verdictOf.
manualCloseResult closeResultOf(const poller::ManualCloseResult& r) {
  return {.Price = r.Price,
          .Quantity = r.Quantity,
          .Closed = r.Closed,
          .Partial = r.Partial,
          .CancelledLegs = r.CancelledLegs,
          .Note = r.Note};
}

manualFill fillOf(const exec::Fill& f) {
  return {.Venue = f.Venue,
          .Price = f.Price,
          .Quantity = f.Quantity,
          .OrderID = f.OrderID,
          .Resting = f.Resting};
}

// The names match one to one except RiskIsSuggestion, which is filled from RiskAtStopIsSuggestion.
manualVerdictResult verdictOf(const poller::ManualVerdictResult& v) {
  return {.Available = v.Available,
          .MarketDirection = v.MarketDirection,
          .Aligned = v.Aligned,
          .Verdict = v.Verdict,
          .Confidence = v.Confidence,
          .Reason = v.Reason,
          .MinConfidence = v.MinConfidence,
          .SuggestedSide = v.SuggestedSide,
          .SuggestedQuantity = v.SuggestedQuantity,
          .Price = v.Price,
          .PriceSource = v.PriceSource,
          .SuggestedStop = v.SuggestedStop,
          .SuggestedTP = v.SuggestedTP,
          .RiskAtStop = v.RiskAtStop,
          .RiskBudget = v.RiskBudget,
          .BudgetAvailable = v.BudgetAvailable,
          .HasEvaluation = v.HasEvaluation,
          .RiskReadAvailable = v.RiskReadAvailable,
          .WouldBreach = v.WouldBreach,
          .BreachReason = v.BreachReason,
          .RiskFigureAvailable = v.RiskFigureAvailable,
          .RiskIsSuggestion = v.RiskAtStopIsSuggestion,
          .SuggestedFromBudget = v.SuggestedFromBudget,
          .BudgetUnavailableReason = v.BudgetUnavailableReason};
}

// The unnamed namespace hides this type from other code, which reaches it through
// NewPollerManualControl and sees the interface alone.
class pollerManualControl final : public controlapi::manualController {
 public:
  // The pointer must not be null, since the forwarding methods dereference it directly.
  explicit pollerManualControl(poller::Poller* p) : poller_(p) {}

  bool ManualGateEnabled() const override { return poller_->ManualGateEnabled(); }

  base::Result<manualCloseResult> ManualClose(const base::Context& ctx,
                                              const std::string& connection_id,
                                              const std::string& symbol, double percent) override {
    // The percentage is handed on as given; no range is checked and no default is filled in here.
    auto r = poller_->ManualClose(ctx, connection_id, symbol, percent);
    // The failure has to return before the result is dereferenced, because a failed result holds
    // no record to copy.
    if (!r) return base::Unexpected(ManualRouteFailure(r.error()));
    return closeResultOf(*r);
  }

  base::Result<manualCloseResult> ManualCloseTicket(const base::Context& ctx,
                                                    const std::string& connection_id,
                                                    const std::string& symbol,
                                                    const std::string& ticket,
                                                    double percent) override {
    // Differs from ManualClose just by the ticket, which is passed on unchanged as text.
    auto r = poller_->ManualCloseTicket(ctx, connection_id, symbol, ticket, percent);
    if (!r) return base::Unexpected(ManualRouteFailure(r.error()));
    return closeResultOf(*r);
  }

  base::Result<void> ManualProtect(const base::Context& ctx, const std::string& connection_id,
                                   const std::string& symbol, std::optional<double> stop_loss,
                                   std::optional<double> take_profit) override {
    // Both levels stay optional on the way through, so the poller can still tell a level that was
    // not given from a level of 0.
    auto r = poller_->ManualProtect(ctx, connection_id, symbol, stop_loss, take_profit);
    if (!r) return base::Unexpected(ManualRouteFailure(r.error()));
    // Success has no record to copy, so an empty result stands for it.
    return {};
  }

  base::Result<void> ManualProtectTicket(const base::Context& ctx, const std::string& connection_id,
                                         const std::string& symbol, const std::string& ticket,
                                         std::optional<double> stop_loss,
                                         std::optional<double> take_profit) override {
    auto r =
        poller_->ManualProtectTicket(ctx, connection_id, symbol, ticket, stop_loss, take_profit);
    if (!r) return base::Unexpected(ManualRouteFailure(r.error()));
    return {};
  }

  std::string TwinSymbolOn(const base::Context& ctx, const std::string& connection_id,
                           const std::string& symbol) override {
    // The answer is a bare string without a Result around it, so there is no failure to map here.
    return poller_->TwinSymbolOn(ctx, connection_id, symbol);
  }

  base::Result<manualFill> ManualEntry(const base::Context& ctx, const std::string& slug,
                                       const std::string& symbol, const std::string& side,
                                       double quantity, std::optional<double> stop_loss,
                                       std::optional<double> take_profit,
                                       const zelvor::SignalSummary& grounding,
                                       const manualEntryOptions& options) override {
    // The routes and the poller each have their own options type, so a new entry option must be
    // added to both structs and to this copy, or it is lost here without an error.
    poller::ManualEntryOptions opts{.OverrideVerdict = options.OverrideVerdict,
                                    .SignalID = options.SignalID,
                                    .OrderType = options.OrderType,
                                    .LimitPrice = options.LimitPrice,
                                    .Leverage = options.Leverage};
    auto r = poller_->ManualEntry(ctx, slug, symbol, side, quantity, stop_loss, take_profit,
                                  grounding, std::move(opts));
    // The mapping matters most here: returning the error directly would leave a gate block, a
    // budget block or a lost answer without the record the route looks for.
    if (!r) return base::Unexpected(ManualRouteFailure(r.error()));
    return fillOf(*r);
  }

  base::Result<manualVerdictResult> ManualVerdict(const base::Context& ctx, const std::string& slug,
                                                  const std::string& symbol,
                                                  const std::string& side,
                                                  const zelvor::SignalSummary& grounding,
                                                  const manualVerdictPlan& plan) override {
    // The routes' verdict never carries an option: the options screen has its own road.
    poller::ManualVerdictOptions opts{.Plan = {.EntryPrice = plan.EntryPrice,
                                               .StopPrice = plan.StopPrice,
                                               .TPPrice = plan.TPPrice,
                                               .Quantity = plan.Quantity}};
    auto r = poller_->ManualVerdict(ctx, slug, symbol, side, grounding, opts);
    if (!r) return base::Unexpected(ManualRouteFailure(r.error()));
    return verdictOf(*r);
  }

  // A missing stop comes back as the poller's ErrAdoptStopRequired, an
  // execution::StopRequiredError the route finds by its type; every other refusal is its text.
  base::Result<adoptResult> AdoptPosition(const base::Context& ctx,
                                          const adoptRequest& request) override {
    // Quantity becomes Qty in the poller's request; the other fields keep their names.
    auto r = poller_->AdoptPosition(ctx, {.Slug = request.Slug,
                                          .ConnectionID = request.ConnectionID,
                                          .Symbol = request.Symbol,
                                          .Side = request.Side,
                                          .Qty = request.Quantity,
                                          .Entry = request.Entry,
                                          .StopLoss = request.StopLoss,
                                          .ExchangePositionID = request.ExchangePositionID,
                                          .OpenedAt = request.OpenedAt});
    if (!r) return base::Unexpected(r.error());
    return adoptResult{.Symbol = r->Symbol,
                       .Side = r->Side,
                       .Quote = r->Quote,
                       .SyntheticStop = r->SyntheticStop,
                       .StopNote = r->StopNote};
  }

  bool RefusalIsTheVenues(const base::Error& failure) const override {
    // Works on a failure that was already mapped as well as on a plain one, because
    // ManualRouteFailure keeps the poller's error among the causes.
    return poller::RefusalIsTheVenues(failure);
  }

 private:
  poller::Poller* poller_;
};

}  // namespace

// Looks for three refusal types in turn and returns at the first match, so a failure holding both
// a gate block and a budget block gains just the gate's record. The search also goes below
// wrappers: a gate block wrapped as "entry: ..." is found, and the result keeps the whole text,
// prefix included.
base::Error ManualRouteFailure(const base::Error& err) {
  // No error stays no error; it must not come out wrapped as a failure.
  if (!err) return err;
  // Depth-first like the route's own search, so the record found here is the one it would find.
  if (const auto* gate = base::As<poller::ManualGateBlockedError>(err)) {
    // The values are copied out of the poller's record, so the new one stands on its own.
    base::Error detail =
        base::NewTypedError(controlapi::manualGateBlocked{.Reason = gate->Reason,
                                                          .Confidence = gate->Confidence,
                                                          .MinConfidence = gate->MinConfidence,
                                                          .Aligned = gate->Aligned});
    // Both causes are needed: without the detail the route finds no record of its own, and without
    // err the poller's types and marks can no longer be found.
    return base::Wrapped(err.Text(), {detail, err});
  }
  if (const auto* breach = base::As<poller::ManualBreachBlockedError>(err)) {
    base::Error detail = base::NewTypedError(controlapi::manualBreachBlocked{
        .Reason = breach->Reason, .BudgetUnavailableReason = breach->BudgetUnavailableReason});
    return base::Wrapped(err.Text(), {detail, err});
  }
  if (const auto* unknown = base::As<poller::ManualOutcomeUnknownError>(err)) {
    // Just the reason is copied; the mark that the outcome is unknown stays findable through err.
    base::Error detail =
        base::NewTypedError(controlapi::manualOutcomeUnknown{.Reason = unknown->Reason});
    return base::Wrapped(err.Text(), {detail, err});
  }
  // A venue's refusal or a required stop, for example, passes through here as the same error, with
  // its type intact.
  return err;
}

std::shared_ptr<controlapi::manualController> NewPollerManualControl(poller::Poller* p) {
  // The shared pointer owns the adapter alone, so releasing the last reference leaves the poller
  // untouched.
  return std::make_shared<pollerManualControl>(p);
}

}  // namespace zelvor::app
