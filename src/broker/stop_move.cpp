#include "broker/stop_move.h"

#include <utility>

#include "base/format.h"
#include "broker/connector.h"
#include "net/outcome.h"

namespace zelvor::broker {

namespace {

// The failure of a move that left the position without our stop: its own text, with
// ErrProtectionLost findable beside the failure that caused it.
base::Error protectionLost(const base::Error& worded, const base::Error& cause) {
  return base::Wrapped(worded.Text(), {cause, ErrProtectionLost});
}

// Lists until none of ids is listed, at most settings.verifyAttempts times.
base::Result<void> waitGone(const base::Context& ctx, StopMoveVenue& venue,
                            const std::set<std::string>& ids, const StopMoveSettings& settings) {
  const int limit = settings.verifyAttempts > 0 ? settings.verifyAttempts : 10;
  const base::SleepFunc& sleep = settings.sleep ? settings.sleep : base::SleepFunc(base::SleepFor);
  for (int n = 1;; ++n) {
    auto listed = venue.OwnProtectiveOrders(ctx);
    if (!listed) {
      return base::Unexpected(
          base::Errorf("verify cancelled %s gone: %w", settings.orders, listed.error()));
    }
    int still = 0;
    for (const OwnProtectiveOrder& o : *listed) still += ids.contains(o.OrderID) ? 1 : 0;
    if (still == 0) return {};
    if (n >= limit) {
      // "stop orders" -> "stop order(s)"
      std::string noun(settings.orders);
      if (noun.ends_with("s")) noun.pop_back();
      return base::Unexpected(base::Errorf(
          "%d cancelled %s(s) still listed after %d read(s); refusing to place over them", still,
          noun, n));
    }
    if (auto slept = sleep(ctx, settings.verifyPause); !slept) {
      return base::Unexpected(slept.error());
    }
    if (ctx.Done()) return base::Unexpected(ctx.Err());
  }
}

}  // namespace

StopMoveOutcome MoveProtection(const base::Context& ctx, std::string_view symbol,
                               StopMoveVenue& venue, std::optional<double> take_profit,
                               std::optional<double> stop_loss, const StopMoveSettings& settings) {
  if (!take_profit && !stop_loss) return {};
  auto resting = venue.OwnProtectiveOrders(ctx);
  if (!resting) {
    return {"", base::Errorf("modify tp/sl on %s: read resting %s: %w", symbol, settings.orders,
                             resting.error())};
  }

  std::set<std::string> cancelled;
  std::optional<OwnProtectiveOrder> priorStop;
  std::optional<OwnProtectiveOrder> priorTP;
  for (const OwnProtectiveOrder& o : *resting) {
    if (stop_loss && o.Stop) {
      if (auto c = venue.CancelProtective(ctx, o); !c) {
        // A cancel without a verdict may have gone through: that stop cannot be vouched for.
        if (net::IsOutcomeUnknown(c.error())) {
          return {"", base::Errorf("modify tp/sl on %s: cancel the resting stop %s (%s) got no "
                                   "verdict, so that stop may or may not still rest; nothing was "
                                   "placed: %w",
                                   symbol, o.OrderID, o.ClientOrderID, c.error())};
        }
        return {o.OrderID,
                base::Errorf("modify tp/sl on %s: cancel the resting stop %s (%s) refused, the "
                             "previous stop still rests and nothing was placed: %w",
                             symbol, o.OrderID, o.ClientOrderID, c.error())};
      }
      cancelled.insert(o.OrderID);
      priorStop = o;
    } else if (take_profit && !o.Stop) {
      if (auto c = venue.CancelProtective(ctx, o); !c) {
        if (priorStop) {
          auto rearmed = venue.PlaceProtective(ctx, true, priorStop->Level);
          if (rearmed) {
            return {*rearmed,
                    base::Errorf("modify tp/sl on %s: cancel the resting take-profit %s "
                                 "(%s) refused, the previous take-profit still rests, "
                                 "the stop was re-armed at %v and nothing new was "
                                 "placed: %w",
                                 symbol, o.OrderID, o.ClientOrderID, priorStop->Level, c.error())};
          }
          return {"", base::Errorf("%s: cancel the resting take-profit %s refused (%v) after the "
                                   "stop had been cancelled, and re-arming the stop at %v also "
                                   "failed (%v): %w",
                                   symbol, o.OrderID, c.error(), priorStop->Level, rearmed.error(),
                                   ErrProtectionLost)};
        }
        if (net::IsOutcomeUnknown(c.error())) {
          return {"", base::Errorf("modify tp/sl on %s: cancel the resting take-profit %s (%s) got "
                                   "no verdict, so that take-profit may or may not still rest; "
                                   "nothing was placed: %w",
                                   symbol, o.OrderID, o.ClientOrderID, c.error())};
        }
        return {"", base::Errorf("modify tp/sl on %s: cancel the resting take-profit %s (%s) "
                                 "refused, the previous take-profit still rests and nothing was "
                                 "placed: %w",
                                 symbol, o.OrderID, o.ClientOrderID, c.error())};
      }
      cancelled.insert(o.OrderID);
      priorTP = o;
    }
  }

  if (!cancelled.empty()) {
    if (auto gone = waitGone(ctx, venue, cancelled, settings); !gone) {
      base::Error failure = base::Errorf("modify tp/sl on %s: %w", symbol, gone.error());
      // Our stop is cancelled (or about to be) and nothing replaces it.
      if (priorStop) failure = protectionLost(failure, gone.error());
      return {"", std::move(failure)};
    }
  }

  std::string stopID;
  if (stop_loss) {
    auto placed = venue.PlaceProtective(ctx, true, *stop_loss);
    if (!placed) {
      if (!priorStop) return {"", placed.error()};
      auto rearmed = venue.PlaceProtective(ctx, true, priorStop->Level);
      if (rearmed) {
        return {*rearmed,
                base::Errorf("%s: stop move to %v refused (%w); the previous stop at %v was "
                             "re-armed",
                             symbol, *stop_loss, placed.error(), priorStop->Level)};
      }
      return {"", base::Errorf("%s: STOP MOVE FAILED AND THE POSITION IS NOW UNPROTECTED -- the "
                               "previous stop at %v was cancelled, the new stop at %v was refused "
                               "(%v), and re-arming the previous level also failed (%v): %w",
                               symbol, priorStop->Level, *stop_loss, placed.error(),
                               rearmed.error(), ErrProtectionLost)};
    }
    stopID = *placed;
  }
  if (take_profit) {
    auto placed = venue.PlaceProtective(ctx, false, *take_profit);
    if (!placed) {
      if (!priorTP) return {stopID, placed.error()};
      auto rearmed = venue.PlaceProtective(ctx, false, priorTP->Level);
      if (rearmed) {
        return {stopID, base::Errorf("%s: take-profit move to %v refused (%w); the previous "
                                     "take-profit at %v was re-armed",
                                     symbol, *take_profit, placed.error(), priorTP->Level)};
      }
      return {stopID, base::NewError(base::Sprintf(
                          "%s: take-profit move failed -- the previous take-profit at %v was "
                          "cancelled, the new one at %v was refused (%v), and re-arming the "
                          "previous level also failed (%v)",
                          symbol, priorTP->Level, *take_profit, placed.error(), rearmed.error()))};
    }
  }
  return {stopID, base::Error()};
}

base::Result<std::string> ReportStopMove(StopMoveOutcome move) {
  if (!move.failure.IsNil()) return base::Unexpected(std::move(move.failure));
  return std::move(move.stopID);
}

base::Result<void> WithoutStopID(const base::Result<std::string>& reported) {
  if (!reported) return base::Unexpected(reported.error());
  return {};
}

}  // namespace zelvor::broker
