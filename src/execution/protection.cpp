// Protection replacement: Lifecycle::ReplaceProtection and its two short forms.
#include <cmath>
#include <utility>

#include "base/format.h"
#include "base/log.h"
#include "execution/lifecycle.h"
#include "execution/rearm.h"
#include "symbolutil/symbolutil.h"

namespace zelvor::execution {

namespace {

bool usable(double v) { return v > 0 && std::isfinite(v); }

}  // namespace

base::Result<void> Lifecycle::cancelOwnStop(const base::Context& ctx, const std::string& symbol,
                                            const std::string& orderID) const {
  if (auto canceller = broker::As<broker::SymbolScopedCanceler>(Connector)) {
    return canceller->CancelOrderForSymbol(ctx, symbol, orderID);
  }
  return Connector->CancelOrder(ctx, orderID);
}

ProtectionOutcome Lifecycle::ReplaceProtection(const base::Context& ctx, const std::string& symbol,
                                               std::optional<double> stopLoss,
                                               std::optional<double> takeProfit, double openedQty,
                                               const RestingStop& prior) const {
  if (!stopLoss && !takeProfit) return {prior, {}};
  if (symbolutil::IsOptionsInstrument(symbol)) {
    return {prior,
            base::Errorf("no broker-side stop on the options position %s: max loss is already "
                         "bounded by the premium paid, and premium-vs-underlying stop semantics "
                         "are undefined -- size the position instead",
                         symbol)};
  }

  if (auto sized = broker::As<broker::SizedProtector>(Connector)) {
    // The stop is this app's own order reserving the coins: a move is cancel-then-place, rolled
    // back to the previous level when the new one is refused.
    RestingStop resting = prior;
    if (stopLoss) {
      if (!usable(openedQty)) {
        return {prior, base::Errorf("%s %s: cannot rest a stop as this app's own order without "
                                    "the size the caller opened (got %v)",
                                    Venue, symbol, openedQty)};
      }
      bool cancelled = false;
      base::Error cancelErr;
      if (!prior.OrderID.empty()) {
        auto c = cancelOwnStop(ctx, symbol, prior.OrderID);
        if (c) {
          cancelled = true;
        } else {
          cancelErr = c.error();
          base::Logf(
              "[execution] %s %s: cancelling this app's resting stop %s failed (%v); attempting "
              "the new stop anyway -- if that order is gone the move succeeds, and if it is not "
              "the venue refuses the new one",
              Venue, symbol, prior.OrderID, cancelErr);
        }
      }
      auto placed = sized->SetStopLossSized(ctx, symbol, *stopLoss, openedQty);
      if (!placed) {
        const base::Error& refusal = placed.error();
        if (cancelled) {
          // The roll-back must run even when the caller's context ended: the previous stop is
          // already gone.
          auto rearmed = rearmSizedStop(ctx, *sized, symbol, prior.Price, openedQty);
          if (rearmed) {
            return {RestingStop{*rearmed, prior.Price},
                    base::Errorf("%s %s: stop move to %v refused (%w); the previous stop at %v "
                                 "was re-armed",
                                 Venue, symbol, *stopLoss, refusal, prior.Price)};
          }
          return {RestingStop{},
                  base::Errorf("%s %s: STOP MOVE FAILED AND THE POSITION IS NOW UNPROTECTED -- "
                               "the previous stop at %v was cancelled, the new stop at %v was "
                               "refused (%v), and re-arming the previous level also failed (%w)",
                               Venue, symbol, prior.Price, *stopLoss, refusal, rearmed.error())};
        }
        if (cancelErr) {
          return {prior, base::Errorf("%s %s: stop move to %v refused (%w) and cancelling the "
                                      "previous stop %s had already failed (%v); the previous "
                                      "stop is still believed to be at the venue",
                                      Venue, symbol, *stopLoss, refusal, prior.OrderID, cancelErr)};
        }
        return {prior, base::Errorf("set stop loss: %w", refusal)};
      }
      if (cancelErr) {
        base::Logf(
            "[execution] %s %s: the new stop %s is resting even though cancelling %s failed -- if "
            "that order somehow still exists it is now unmanaged by this app; check the venue's "
            "open orders",
            Venue, symbol, *placed, prior.OrderID);
      }
      resting = RestingStop{*placed, *stopLoss};
    }
    if (takeProfit) {
      base::Logf("[execution] %s %s: %v", Venue, symbol, broker::ErrBlindVenueTakeProfitSkipped);
    }
    return {resting, {}};
  }

  if (auto reporter = broker::As<broker::StopIDReporter>(Connector)) {
    auto id = reporter->ModifyTPSLReporting(ctx, symbol, takeProfit, stopLoss);
    if (!stopLoss) {
      if (!id) return {prior, base::Errorf("modify tp/sl: %w", id.error())};
      return {prior, {}};
    }
    if (id) return {RestingStop{*id, *stopLoss}, {}};
    // The venue says no stop rests: the app's record of one is stale.
    RestingStop resting = base::Is(id.error(), broker::ErrProtectionLost) ? RestingStop{} : prior;
    return {resting, base::Errorf("modify tp/sl: %w", id.error())};
  }

  auto ok = Connector->ModifyTPSL(ctx, symbol, takeProfit, stopLoss);
  if (!ok) return {prior, base::Errorf("modify tp/sl: %w", ok.error())};
  return {prior, {}};
}

base::Result<void> Lifecycle::ProtectWithOpenedQty(const base::Context& ctx,
                                                   const std::string& symbol,
                                                   std::optional<double> stopLoss,
                                                   std::optional<double> takeProfit,
                                                   double openedQty) const {
  ProtectionOutcome p = ReplaceProtection(ctx, symbol, stopLoss, takeProfit, openedQty, {});
  if (p.Err) return base::Unexpected(p.Err);
  return {};
}

base::Result<void> Lifecycle::Protect(const base::Context& ctx, const std::string& symbol,
                                      std::optional<double> stopLoss,
                                      std::optional<double> takeProfit) const {
  return ProtectWithOpenedQty(ctx, symbol, stopLoss, takeProfit, 0);
}

}  // namespace zelvor::execution
