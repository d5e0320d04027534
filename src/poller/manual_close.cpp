// Manual close and protect of one twin, named by connection and symbol (and, in the ticket
// forms, by its venue position id). The input is checked before the twin lock; the lookup, the
// venue call, the twin, the cloud record, the trade log and the protection-log row all happen
// under one hold of it, so the twin cannot change between lookup and action. Only the venue
// call fails the operation; what follows is written best effort and logged.

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/format.h"
#include "base/strings.h"
#include "exec/executor.h"
#include "poller/levels.h"
#include "poller/manual.h"
#include "poller/poller.h"
#include "poller/twin_close.h"
#include "zelvor/reports.h"

namespace zelvor::poller {
namespace {

bool validPercent(double percent) {
  return std::isfinite(percent) && percent > 0 && percent <= 100;
}

base::Error percentRefusal() { return base::NewError("percentage must be > 0 and <= 100"); }

base::Result<void> checkLevels(std::optional<double> stop, std::optional<double> take_profit) {
  if (!stop && !take_profit) return base::Unexpected(base::NewError("nothing to change"));
  if (notAPositiveNumber(stop) || notAPositiveNumber(take_profit)) {
    return base::Unexpected(base::NewError("stop-loss and take-profit must be positive numbers"));
  }
  return {};
}

// One market booked under several spellings on one connection is several twins of it: a close
// or a stop move by symbol would have to pick one, and picks none.
base::Error severalSpellingsRefusal(const std::vector<std::string>& spellings,
                                    std::string_view what) {
  const bool close = what == "close";
  return base::Errorf(
      "more than one open position matches this symbol (this app holds one market under %s on "
      "this connection), and a %s by symbol would pick one of them -- %s on the exchange, where "
      "it is one position",
      spellingList(spellings), close ? "close" : "stop move",
      close ? "close it" : "move its stop or take-profit");
}

// A close or stop move by symbol while the venue cannot say which market the symbol is: a
// position of it may be booked under the venue's own name, and "no open position" would be
// untrue.
base::Error untoldRefusal(std::string_view symbol, const base::Error& why, std::string_view what) {
  return base::Errorf(
      "the exchange could not say which market %s is just now, so nothing was %s -- try again "
      "in a moment: %w",
      symbol, what, why);
}

// The twin of the ticket, under every spelling its market is booked when there are several.
std::optional<store::Twin> ticketTwin(const store::TwinStore* twins, std::string_view connection_id,
                                      const twinMarket& market, std::string_view ticket) {
  if (twins == nullptr) return std::nullopt;
  if (market.several.empty()) return twins->GetTicket(connection_id, market.symbol, ticket);
  std::optional<store::Twin> found;
  for (const std::string& spelling : market.several) {
    if (std::optional<store::Twin> t = twins->GetTicket(connection_id, spelling, ticket)) {
      if (found) return std::nullopt;  // one ticket twice: neither is told apart
      found = std::move(t);
    }
  }
  return found;
}

}  // namespace

void Poller::markSizeUnknown(const base::Context& ctx,
                             const std::shared_ptr<exec::Executor>& executor,
                             const store::Twin& twin, const base::Error& reduce_failure,
                             bool blind) {
  if (!Twins) return;
  const std::string reason =
      "this app could not record the remaining size after a partial close, and " +
      executor->Venue() +
      (blind ? " cannot report the position back -- closing again could sell more than this app "
               "opened. Close it on the exchange."
             : " may hold less than this app's record -- closing again could close more than "
               "this app opened. Check the position on the exchange.");
  if (base::Result<void> m =
          Twins->MutateTwin(twin, [&](store::Twin& t) { t.SizeUnknownReason = reason; });
      !m) {
    logf("close %s: could not mark the twin un-closeable (its size is UNKNOWN): %v", twin.Symbol,
         m.error());
  }
  reportExecFailure(ctx, twin.Slug, twin.Symbol, twin.Side,
                    std::string("partial close landed but the remaining size could not be "
                                "recorded") +
                        (blind ? " on a venue that cannot report positions: " : ": ") +
                        reduce_failure.Text(),
                    std::nullopt);
}

base::Result<ManualCloseResult> Poller::ManualClose(const base::Context& ctx,
                                                    std::string_view connection_id,
                                                    std::string_view symbol, double percent,
                                                    std::string_view step) {
  if (!validPercent(percent)) return base::Unexpected(percentRefusal());
  const twinMarket market = marketOnConnection(ctx, connection_id, symbol);
  if (market.untold) return base::Unexpected(untoldRefusal(symbol, market.untold, "closed"));
  std::lock_guard lock(twinMu_);
  if (!market.several.empty()) {
    // Closed on the exchange as the refusal tells the user: the account shows the market gone,
    // and every record of it goes with it.
    bool left = false;
    if (Twins) {
      auto ofMarket = [&](const store::Twin& t) {
        return (connection_id.empty() || t.ConnectionID.empty() ||
                t.ConnectionID == connection_id) &&
               std::any_of(market.several.begin(), market.several.end(), [&](const std::string& s) {
                 return store::SameTwinSymbol(s, t.Symbol);
               });
      };
      for (const store::Twin& t : Twins->All()) {
        if (ofMarket(t) && Twins->HasTwin(t)) settleWithAccount(ctx, &t);
      }
      for (const store::Twin& t : Twins->All()) left = left || ofMarket(t);
    }
    if (!left) {
      logf("manual close: %s was already closed on the exchange; its records were retired", symbol);
      return ManualCloseResult{.Closed = true,
                               .AlreadyClosed = true,
                               .Note =
                                   "this position was already closed on the exchange; "
                                   "nothing was sold, and its local records were retired"};
    }
    return base::Unexpected(severalSpellingsRefusal(market.several, "close"));
  }
  store::TwinLookup found =
      Twins ? Twins->GetOn(connection_id, market.symbol) : store::TwinLookup{};
  if (!found.found) return base::Unexpected(base::NewError("no open position"));
  if (found.ambiguous) {
    return base::Unexpected(base::NewError(
        "more than one open position matches this symbol (a hedged pair, or the same leg on two "
        "connections) -- close it from the positions list, which names each leg"));
  }
  return manualCloseTwin(ctx, found.twin, percent, step);
}

base::Result<ManualCloseResult> Poller::ManualCloseTicket(const base::Context& ctx,
                                                          std::string_view connection_id,
                                                          std::string_view symbol,
                                                          std::string_view ticket, double percent,
                                                          std::string_view step) {
  if (!validPercent(percent)) return base::Unexpected(percentRefusal());
  const std::string id(base::TrimSpace(ticket));
  if (id.empty()) {
    return base::Unexpected(base::NewError("a venue position id is required to close one ticket"));
  }
  const twinMarket market = marketOnConnection(ctx, connection_id, symbol);
  if (market.untold) return base::Unexpected(untoldRefusal(symbol, market.untold, "closed"));
  std::lock_guard lock(twinMu_);
  std::optional<store::Twin> twin = ticketTwin(Twins.get(), connection_id, market, id);
  if (!twin)
    return base::Unexpected(base::NewError("no open position with that venue position id"));
  return manualCloseTwin(ctx, *twin, percent, step);
}

base::Result<ManualCloseResult> Poller::manualCloseTwin(const base::Context& ctx,
                                                        const store::Twin& asked, double percent,
                                                        std::string_view step) {
  // What the close's stop sold before it is booked first: the copy then holds what is left.
  store::Twin twin = asked;
  std::shared_ptr<exec::Executor> executor = executorForTwin(twin);
  if (!executor) return base::Unexpected(base::NewError(std::string(kNoExecutorConfigured)));
  // The close's intent ends when this returns, once the twin says what the close did.
  const sentClose sent = closeLeg(
      ctx, executor, twin, percent,
      closeCause{
          .note = "manual close", .reducedBy = std::string(step), .step = std::string(step)});
  const base::Context book = afterVenueContext(ctx);
  if (!sent.result) {
    // Nothing to reduce on a leg the venue confirms flat: the position was closed outside this
    // app (its own stop or take-profit, a liquidation, a close on the exchange), and the twin
    // goes, as the exit road settles it.
    if (settleVenueClosedTwin(book, executor, twin, sent.result.error())) {
      const std::string venue = venueName(executor->Venue());
      logf("manual close: %s %s was already closed on %s; the local record was retired", twin.Side,
           twin.Symbol, venue);
      return ManualCloseResult{
          .Closed = true,
          .AlreadyClosed = true,
          .Note = base::Sprintf("this position was already closed on %s (its own stop or "
                                "take-profit, a liquidation, or a close on the exchange); nothing "
                                "was sold, and the local record was retired",
                                venue)};
    }
    if (closeAnswerLost(sent.result.error())) {
      // Not a refusal: the close may have gone through. It is read back at the venue, never
      // sent again, and the user is told so rather than handed the transport's words.
      const std::string name = venueName(executor->Venue());
      const std::string sentence = base::Sprintf(
          "the close of %s %s was sent to %s but no answer came back (%s), so the position may "
          "already be closed there -- check it on %s before you try again; it is not sent again, "
          "because a second close could close what the first one already did, and this app "
          "reads the position back there and settles it here",
          twin.Side, twin.Symbol, name, sent.result.error().Text(), name);
      logf("manual close: %s %s ended without an answer from %s -- NOT sent again: %v", twin.Side,
           twin.Symbol, executor->Venue(), sent.result.error());
      return base::Unexpected(manualOutcomeUnknown(sentence, sent.result.error()));
    }
    return base::Unexpected(sent.result.error());
  }
  const exec::CloseFill fill = *sent.result;
  // A whole close, or one whose remainder the venue will not sell: the leg closes on the record.
  const bool full = closesLeg(book, *executor, twin, fill, percent);
  const auto [price, known] = reportPrice(book, executor, twin, fill);
  ManualCloseResult out{
      .Price = fill.Price, .Quantity = fill.Quantity, .Closed = full, .Partial = fill.Partial};
  // A share that leaves no more than dust empties the twin, as the store counts it: it is booked
  // as the close it is.
  const bool empties = full || !(twin.Qty - fill.Quantity > store::kDustQty);
  if (empties) out.CancelledLegs = fill.CancelledBefore + sweepProtectiveLegs(book, twin);
  const std::string connection =
      twin.ConnectionID.empty() ? protectionConnectionID(twin.Slug) : twin.ConnectionID;
  const reportRecord record = recordBeforeRemoval(book, twin);

  // Written down before the twin goes: a crash after its removal still delivers the close.
  aheadReport report;
  if (empties) {
    report = reportAhead(
        record, fillCloseReport(record.id, connection, fill, price, known, "manual close"), twin);
  }
  if (full) {
    if (Twins) {
      if (base::Result<void> r = Twins->CloseTwin(twin); !r) {
        logf("manual close: failed to clear local twin for %s (continuing): %v", twin.Symbol,
             r.error());
      }
    }
  } else {
    // A share that empties the twin is reported by the close alone, which carries the fill.
    bookPartialRemainder(book, executor, twin, fill, sent.reducedBy,
                         empties ? reportRecord{} : record, connection,
                         partialWording{.subject = "manual close of " + twin.Symbol,
                                        .note = "manual partial close"});
  }
  if (empties) {
    const base::Time closed_at = now();
    if (base::Error err = sendAhead(book, report); err) {
      logf("manual close: closed but report-back failed for %s: %v", twin.Symbol, err);
    }
    if (TradeLog) {
      if (base::Result<void> r = TradeLog->Close(
              twin.ConnectionID, twin.Symbol, twin.Side, known ? price : 0, closed_at,
              realizedPct(twin, fill.Price), fill.OrderID, twin.ExchangePositionID);
          !r) {
        logf("manual close: failed to update trade log for %s (continuing): %v", twin.Symbol,
             r.error());
      }
    }
  }

  appendManualProtection(twin.Slug, twin.Symbol, full ? "manual_close" : "manual_partial_tp",
                         percent, std::nullopt, "manual close requested by user");
  // A caller's step learns that the close went through.
  if (!step.empty()) (void)intents().End(sent.intent.key, store::kStepBooked, "");
  logf("manual close: %s %.1f%% of %s at %.8f (full=%v)", twin.Slug, percent, twin.Symbol,
       fill.Price, full);
  return out;
}

base::Result<void> Poller::ManualProtect(const base::Context& ctx, std::string_view connection_id,
                                         std::string_view symbol, std::optional<double> stop,
                                         std::optional<double> take_profit) {
  if (base::Result<void> ok = checkLevels(stop, take_profit); !ok) return ok;
  const twinMarket market = marketOnConnection(ctx, connection_id, symbol);
  if (market.untold) return base::Unexpected(untoldRefusal(symbol, market.untold, "changed"));
  std::lock_guard lock(twinMu_);
  logf("manual protect: lock acquired for %s on %q", symbol, connection_id);
  if (!market.several.empty()) {
    return base::Unexpected(severalSpellingsRefusal(market.several, "protect"));
  }
  store::TwinLookup found =
      Twins ? Twins->GetOn(connection_id, market.symbol) : store::TwinLookup{};
  if (!found.found) return base::Unexpected(base::NewError("no open position"));
  if (found.ambiguous) {
    return base::Unexpected(base::NewError(
        "more than one open position matches this symbol (a hedged pair, or the same leg on two "
        "connections) -- adjust protection from the positions list, which names each leg"));
  }
  return manualProtectTwin(ctx, found.twin, stop, take_profit);
}

base::Result<void> Poller::ManualProtectTicket(const base::Context& ctx,
                                               std::string_view connection_id,
                                               std::string_view symbol, std::string_view ticket,
                                               std::optional<double> stop,
                                               std::optional<double> take_profit) {
  if (base::Result<void> ok = checkLevels(stop, take_profit); !ok) return ok;
  const std::string id(base::TrimSpace(ticket));
  if (id.empty()) {
    return base::Unexpected(base::NewError("a venue position id is required to adjust one ticket"));
  }
  const twinMarket market = marketOnConnection(ctx, connection_id, symbol);
  if (market.untold) return base::Unexpected(untoldRefusal(symbol, market.untold, "changed"));
  std::lock_guard lock(twinMu_);
  std::optional<store::Twin> twin = ticketTwin(Twins.get(), connection_id, market, id);
  if (!twin)
    return base::Unexpected(base::NewError("no open position with that venue position id"));
  return manualProtectTwin(ctx, *twin, stop, take_profit);
}

base::Result<void> Poller::manualProtectTwin(const base::Context& ctx, const store::Twin& twin,
                                             std::optional<double> stop,
                                             std::optional<double> take_profit) {
  std::shared_ptr<exec::Executor> executor = executorForTwin(twin);
  if (!executor) return base::Unexpected(base::NewError(std::string(kNoExecutorConfigured)));
  if (auto [can, why] = canAdjustProtection(*executor); !can) {
    return base::Unexpected(appRefused(base::NewError(why)));
  }
  // A stop on the wrong side of the market (a long's stop at 1e308), or a take-profit there, would
  // close the position the moment it rests (a take-profit the app holds, at its next pass): both
  // are checked at the live price, as an adopted position's stop is, and bounded to the market's
  // range. The old levels stay when they cannot be checked.
  if (stop || take_profit) {
    base::Result<double> live = livePrice(ctx, *executor, twin.Symbol);
    if (!live) {
      return base::Unexpected(appRefused(base::Errorf(
          "no live price for %s on %s, so the new %s cannot be checked against the market and "
          "was NOT moved: %w",
          twin.Symbol, executor->Venue(), stop ? "stop" : "take-profit", live.error())));
    }
    if (stop && !stopIsProtective(twin.Side, *live, *stop)) {
      return base::Unexpected(appRefused(base::Errorf(
          "that stop is already breached at the live price of %.8f -- moving it there would close "
          "this position at once; state a stop on the protective side of the market",
          *live)));
    }
    std::string why = stop ? stopRangeRefusal(*live, *stop, twin.Symbol) : std::string();
    if (why.empty() && take_profit) {
      why = takeProfitRefusal(twin.Side, *live, *take_profit, twin.Symbol);
    }
    if (!why.empty()) return base::Unexpected(appRefused(base::NewError(std::move(why))));
  }
  logf("manual protect: sending %s to %s (prior stop order %q)", twin.Symbol, executor->Venue(),
       twin.ProtectOrderID);
  zelvor::TrackRealUpdateRequest update;
  update.ConnectionID = protectionConnectionID(twin.Slug);
  update.CurrentStop = stop;
  update.TakeProfit = take_profit;
  const stopMoveRoad road{.manualReason = "manual stop/take-profit adjustment"};
  const owedStep noted = recordStopMoving(twin, stop, take_profit, update, road);
  if (noted.held) return base::Unexpected(appRefused(noted.held));
  exec::ProtectOutcome moved =
      protectTwin(ctx, executor, twin, twin.Symbol, stop, take_profit, noted.names);
  const base::Context book = afterVenueContext(ctx);
  // A stop that moved is booked even when the take-profit beside it failed: the user is told of
  // the take-profit, and the twin and the cloud record show the stop that rests.
  const bool stop_moved = bookStopMove(twin, moved, stop, take_profit);
  if (moved.Err && !stop_moved) return base::Unexpected(moved.Err);
  if (moved.Err) update.TakeProfit.reset();
  finishBookedStopMove(book, twin, stop, std::move(update), road, noted.at, "manual protect");
  logf("manual protect: %s adjusted for %s", twin.Slug, twin.Symbol);
  if (take_profit) {
    store::Twin asked = twin;
    asked.TP = take_profit;
    noteUnheldTakeProfit(asked, *executor);
  }
  if (moved.Err) {
    return base::Unexpected(base::Errorf(
        "the stop now rests at %v, but the take-profit move failed: %w", *stop, moved.Err));
  }
  return {};
}

}  // namespace zelvor::poller
