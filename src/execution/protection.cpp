// Protection replacement: Lifecycle::ReplaceProtection and its two short forms.
#include <cmath>
#include <utility>

#include "base/format.h"
#include "base/log.h"
#include "broker/stop_move.h"
#include "execution/lifecycle.h"
#include "symbolutil/symbolutil.h"

namespace zelvor::execution {

namespace {

bool usable(double v) { return v > 0 && std::isfinite(v); }

// A move's failure headed by the venue: "binance_spot BTCUSDT: stop move to ..." when its text
// opens with the symbol, else "binance_spot: ...".
base::Error withVenue(const std::string& venue, const std::string& symbol,
                      const base::Error& failure) {
  if (failure.Text().starts_with(symbol + ":")) return base::Errorf("%s %w", venue, failure);
  return base::Errorf("%s: %w", venue, failure);
}

// The stop resting after a failed move: the one its failure names when the move learnt what
// rests (none when it says none does), else the caller's own record, unless the venue said no
// stop rests. Without a failure, moved.
RestingStop restingAfter(const base::Error& failure, const RestingStop& moved,
                         const RestingStop& prior) {
  if (!failure) return moved;
  if (const auto* d = base::As<broker::StopMoveFailure>(failure); d != nullptr && d->known) {
    // A stop the position itself carries has no id, only its level.
    return RestingStop{d->stopID, d->stopLevel};
  }
  return base::Is(failure, broker::ErrProtectionLost) ? RestingStop{} : prior;
}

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
                                               const RestingStop& prior,
                                               const broker::StopNames& names) const {
  if (!stopLoss && !takeProfit) return {prior, {}};
  if (symbolutil::IsOptionsInstrument(symbol)) {
    return {prior,
            base::Errorf("no broker-side stop on the options position %s: max loss is already "
                         "bounded by the premium paid, and premium-vs-underlying stop semantics "
                         "are undefined -- size the position instead",
                         symbol)};
  }

  if (broker::As<broker::SizedProtector>(Connector)) {
    // The stop is this app's own order reserving the coins: it moves through the one stop-move
    // engine, which replaces only this holding's stop and confirms a cancel before placing.
    RestingStop resting = prior;
    broker::StopSale sold;
    if (stopLoss) {
      if (!usable(openedQty)) {
        return {prior, base::Errorf("%s %s: cannot rest a stop as this app's own order without "
                                    "the size the caller opened (got %v)",
                                    Venue, symbol, openedQty)};
      }
      auto venue = broker::ProtectiveVenueOf(Connector, symbol, Sleep);
      if (!venue) return {prior, base::Errorf("%s %s: %w", Venue, symbol, venue.error())};
      const broker::StopMoveOutcome moved = broker::MoveProtection(
          ctx, symbol, **venue,
          broker::StopMoveRequest{
              .stopLoss = stopLoss,
              .holding = broker::StopMoveRequest::Holding{.stopID = prior.OrderID,
                                                          .stopLevel = prior.Price,
                                                          .size = openedQty,
                                                          .unconfirmedClientID = prior.Unconfirmed},
              .names = names});
      resting = restingAfter(moved.failure, RestingStop{moved.stopID, moved.stopLevel}, prior);
      // A stop placed without a verdict that may still land: the engine names it whenever it
      // learnt anything, and hands back the one it was given otherwise.
      resting.Unconfirmed = moved.unconfirmed;
      if (moved.failure) return {resting, withVenue(Venue, symbol, moved.failure), moved.sold};
      sold = moved.sold;
    }
    if (takeProfit) {
      base::Logf(
          "[execution] %s %s: the take-profit at %v is not rested at the venue, which holds only "
          "this app's stop of a holding (a take-profit sell would claim the same coins)",
          Venue, symbol, *takeProfit);
    }
    return {resting, {}, sold};
  }

  // A venue that rests this app's protective orders as orders of their own moves them through
  // the one engine, under the ids the caller wrote down, and touches only the orders of the
  // caller's connection. One that cannot tell this app's orders from the user's own replaces
  // only the order this app recorded: the engine is given that id. Where the venue sizes its
  // orders, each closes no more than the caller opened: another connection of the account may
  // hold the rest of the venue's one position.
  if (broker::As<broker::ProtectiveOrderVenue>(Connector)) {
    auto venue = broker::ProtectiveVenueOf(Connector, symbol, Sleep);
    if (venue && (*venue)->Settings().sizesOrders && !usable(openedQty)) {
      // Placed without a size, such an order would close the whole position, and with it what
      // another connection of the account, or the user, holds of it: refused before anything
      // is cancelled.
      return {prior,
              base::Errorf("%s %s: this app does not know how much of this position is its own "
                           "(got %v), and a stop or take-profit placed without it would close the "
                           "whole position, including what another connection or you hold there "
                           "-- nothing was changed; check the position on %s, and protect or "
                           "close it there",
                           Venue, symbol, openedQty, Venue)};
    }
    if (venue) {
      broker::StopMoveRequest request{.takeProfit = takeProfit,
                                      .stopLoss = stopLoss,
                                      .names = names,
                                      .unconfirmedClientID = prior.Unconfirmed,
                                      .size = usable(openedQty) ? openedQty : 0};
      if (!prior.OrderID.empty()) request.recorded.push_back(prior.OrderID);
      const broker::StopMoveOutcome moved = broker::MoveProtection(ctx, symbol, **venue, request);
      // A move of the take-profit alone leaves the stop as it was.
      RestingStop resting =
          stopLoss ? restingAfter(moved.failure, RestingStop{moved.stopID, moved.stopLevel}, prior)
                   : prior;
      resting.Unconfirmed = moved.unconfirmed;
      return {
          .Resting = resting,
          .Err = moved.failure ? base::Errorf("modify tp/sl: %w", moved.failure) : base::Error(),
          .TakeProfitClientID = moved.takeProfitClientID};
    }
  }

  if (auto reporter = broker::As<broker::StopIDReporter>(Connector)) {
    auto id = reporter->ModifyTPSLReporting(ctx, symbol, takeProfit, stopLoss);
    if (!stopLoss) {
      if (!id) return {prior, base::Errorf("modify tp/sl: %w", id.error())};
      return {prior, {}};
    }
    if (id) return {RestingStop{*id, *stopLoss}, {}};
    // The failure says which stop rests now: a re-armed one, the old one still standing, or none.
    return {restingAfter(id.error(), RestingStop{}, prior),
            base::Errorf("modify tp/sl: %w", id.error())};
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
