// A manual entry: the user opens a position by hand under an agent's execution configuration.
// Everything that can refuse it runs before the twin lock and before any order: the request's
// own checks, the Deribit rule, the AI gate (fail closed unless the user overrides), the
// reference price and the prop-firm budget at the stop. Under the lock come the duplicate-leg
// check, the order, and its twin (origin "local", so the desktop protection pass looks after
// it), the open report and the trade-log entry. After the venue acted nothing is rolled back.
//
// An order whose answer was lost is never sent again: it carries a client order id of its own
// attempt, is looked up by it at once and on the passes that follow (intents.cpp), booked when
// the venue shows it, and answered meanwhile as of unknown outcome (ManualOutcomeUnknownError),
// never as a refusal.
//
// On a venue that keeps one position per market, the opposing-side rule may send the entry as a
// close of a position held on the other side: what it closed of a leg this app holds there is
// booked on that leg's twin (netted_entry.cpp), and its order is never booked as the entry.

#include <cmath>
#include <cstdlib>
#include <utility>

#include "base/codec.h"
#include "base/format.h"
#include "base/json.h"
#include "base/strings.h"
#include "broker/opposing.h"
#include "broker/registry.h"
#include "broker/risk.h"
#include "exec/executor.h"
#include "execution/lifecycle.h"
#include "net/outcome.h"
#include "poller/entry_words.h"
#include "poller/levels.h"
#include "poller/manual.h"
#include "poller/netted_share.h"
#include "poller/poller.h"
#include "poller/twin_close.h"
#include "store/paper_connector.h"
#include "zelvor/reports.h"

namespace zelvor::poller {
namespace {

// How long a venue refusal's report may take once the caller has given up.
constexpr base::Duration kManualReportTimeout = base::Second * 5;

std::unexpected<base::Error> refuse(std::string text) {
  return base::Unexpected(appRefused(base::NewError(std::move(text))));
}

}  // namespace

base::Result<std::pair<double, std::string>> Poller::manualReferencePrice(
    const base::Context& ctx, exec::Executor& executor, const std::string& symbol) {
  base::Result<double> quote = executor.Quote(ctx, symbol);
  if (quote && *quote > 0) return std::pair<double, std::string>{*quote, "quote"};
  base::Result<double> mark = executor.MarkPrice(ctx, symbol);
  if (mark && *mark > 0) return std::pair<double, std::string>{*mark, "position_mark"};
  const base::Error quote_err =
      quote ? base::Errorf("non-positive quote %g", *quote) : quote.error();
  const base::Error mark_err = mark ? base::Errorf("non-positive mark %g", *mark) : mark.error();
  return base::Unexpected(
      base::Errorf("no reference price for %s: quote: %w; mark: %v", symbol, quote_err, mark_err));
}

base::Result<exec::Fill> Poller::ManualEntry(const base::Context& ctx, const std::string& slug,
                                             std::string_view symbol_in, std::string_view side_in,
                                             double quantity, std::optional<double> stop,
                                             std::optional<double> take_profit,
                                             const zelvor::SignalSummary& summary,
                                             ManualEntryOptions opts) {
  // 1.-6. The request itself.
  const std::string side = base::ToLower(base::TrimSpace(side_in));
  if (side != "long" && side != "short") return refuse("side must be long or short");
  base::Result<std::string> checked = validateManualSymbol(symbol_in);
  if (!checked) return base::Unexpected(appRefused(checked.error()));
  if (!std::isfinite(quantity) || !(quantity > 0) || quantity > kManualMaxQuantity) {
    return refuse(
        base::Sprintf("quantity must be a positive number no greater than %g", kManualMaxQuantity));
  }
  if (notAPositiveNumber(stop) || notAPositiveNumber(take_profit)) {
    return refuse("stop-loss and take-profit must be positive numbers");
  }
  auto order_type = normalizeManualOrderType(opts.OrderType, opts.LimitPrice);
  if (!order_type) return base::Unexpected(appRefused(order_type.error()));
  if (notAPositiveNumber(opts.Leverage)) return refuse("leverage must be a positive number");

  // 7. The connection. Until the connection settings have loaded once, an agent without a row
  // cannot be told from one whose row is still on its way: the default executor would place the
  // user's order on another account than the one the agent trades.
  const std::optional<zelvor::ExecAgentConfig> config = agentExecConfig(slug);
  if (!config && Config && !execReady()) {
    return refuse(
        "your connection settings have not loaded yet, so it is not known which account this "
        "entry would go to; try again in a moment");
  }
  std::shared_ptr<exec::Executor> executor = executorFor(slug, config);
  if (!executor) return base::Unexpected(base::NewError(std::string(kNoExecutorConfigured)));
  // The leg is ordered, booked, gated and looked for under the connection's one name of the
  // market, whatever spelling the user typed: the agents' entries of it book that name, and a
  // second spelling would be a second leg of one position.
  base::Result<MarketNames> names = namesOf(ctx, *executor);
  base::Result<std::string> named = names ? names->Of(*checked) : base::Unexpected(names.error());
  if (!named) {
    return refuse(
        base::Sprintf("which market %s names on %s could not be told, so nothing was placed: %s",
                      *checked, executor->Venue(), named.error().Text()));
  }
  const std::string symbol = std::move(*named);
  if (opensUnholdableShort(ctx, *executor, side, symbol)) {
    return refuse(broker::ErrCannotHoldShort.Text());
  }
  const std::string leg_connection = config ? config->ConnectionID : "";
  // A leg another connection of the same account holds, where the venue keeps one stop for the
  // account's whole position: this entry would move that position's stop.
  if (const std::string refusal = sharedLegRefusal(ctx, *executor, leg_connection, symbol, side);
      !refusal.empty()) {
    return refuse(refusal);
  }

  // 8. Deribit carries options, bought from their own mode, and by hand only the testnet
  // perpetual the user opted into.
  if (config && broker::ParseBrokerType(config->BrokerType) == "deribit") {
    const char* opt_in = std::getenv("ZELVOR_DERIBIT_PERPS_TESTNET");
    if (base::Error why = deribitPerpRefusal(opt_in ? opt_in : "", config->IsTestnet, symbol,
                                             quantity, stop, order_type->first, opts.Leverage)) {
      return base::Unexpected(appRefused(std::move(why)));
    }
  }

  // 9. The AI gate, fail closed.
  if (auto [assessor, floor] = gate(); assessor) {
    auto [gate_ctx, cancel] = gateContext(ctx);
    base::Result<Assessment> a = assessor->AssessManual(gate_ctx, symbol, side, summary);
    cancel();
    if (opts.OverrideVerdict) {
      logf(
          "manual entry: OVERRIDDEN by explicit acknowledgement for %s (aligned=%v conf=%.2f "
          "err=%v): %s",
          symbol, a && a->Aligned, a ? a->Confidence : 0.0, a ? base::Error() : a.error(),
          a ? a->Reason : std::string());
    } else if (!a) {
      logf("manual entry: assessment failed for %s (fail closed, blocking): %v", symbol, a.error());
      return base::Unexpected(
          appRefused(base::Errorf("assessment failed, entry blocked: %w", a.error())));
    } else if (!a->Aligned) {
      logf("manual entry: assessment not aligned for %s (conf=%.2f): %s", symbol, a->Confidence,
           a->Reason);
      return base::Unexpected(base::NewTypedError(ManualGateBlockedError{
          .Reason = a->Reason, .Confidence = a->Confidence, .MinConfidence = floor}));
    } else if (a->Confidence < floor) {
      logf("manual entry: assessment below confidence floor for %s (%.2f < %.2f): %s", symbol,
           a->Confidence, floor, a->Reason);
      return base::Unexpected(
          base::NewTypedError(ManualGateBlockedError{.Reason = a->Reason,
                                                     .Confidence = a->Confidence,
                                                     .MinConfidence = floor,
                                                     .Aligned = true}));
    }
  }

  // 10. The reference price.
  std::optional<double> reference;
  if (auto ref = manualReferencePrice(ctx, *executor, symbol); ref) {
    reference = ref->first;
    if (ref->second == "position_mark") {
      logf(
          "manual entry: no independent quote for %s; sizing the worst case off the position "
          "mark (the last fill on a bracket-only venue)",
          symbol);
    }
  } else {
    logf(
        "manual entry: no price resolved for %s (%v); ordering without one -- a market venue "
        "fills at market, a simulated book will refuse",
        symbol, ref.error());
  }

  // A take-profit behind the entry's price would close the position at once (where the app
  // holds it, at its next pass), and a level beyond the market's range is no price the venue
  // lists: checked against the price the entry goes at, and a limit price against the market.
  // Without a market price none of them can be checked, and the entry goes without them or not
  // at all, as a stop moved by hand does.
  const std::optional<double> limit = order_type->second;
  if (!reference && (limit || stop || take_profit)) {
    return refuse(base::Sprintf(
        "no market price is available for %s right now, so the %s you gave cannot be checked "
        "against the market and the entry was NOT placed -- try again in a moment",
        symbol, limit ? "limit price" : (stop ? "stop-loss" : "take-profit")));
  }
  if (limit && reference && !withinPriceBand(*reference, *limit)) {
    return refuse(base::Sprintf(
        "a limit price of %v is no price %s trades near (%.8f) -- state a limit price within the "
        "market's range",
        *limit, symbol, *reference));
  }
  if (const std::optional<double> at = limit ? limit : reference) {
    std::string why = stop ? stopRangeRefusal(*at, *stop, symbol) : std::string();
    if (why.empty() && take_profit) why = takeProfitRefusal(side, *at, *take_profit, symbol);
    if (!why.empty()) return refuse(why);
  }

  // 11. The prop-firm budget at the stop.
  if (reference && stop && *stop > 0) {
    BreachVerdict v = breachRefusal(ctx, symbol, side, executor.get(), *reference, *stop, quantity);
    if (v.breach) {
      logf("manual entry: REFUSED for %s -- %s", symbol, v.reason);
      return base::Unexpected(base::NewTypedError(
          ManualBreachBlockedError{.Reason = v.reason, .BudgetUnavailableReason = v.unreadable}));
    }
    if (!v.reason.empty()) {
      logf("manual entry: refused for %s -- %s", symbol, v.reason);
      return refuse(v.reason);
    }
  }

  // 12. One leg per side where the venue holds one -- an entry of the leg whose answer was lost
  // and that is still being looked for at the venue counts, since it may be open there.
  const std::string discriminator =
      opts.Step.empty() ? manualEntryDiscriminator(opts.SignalID) : opts.Step;
  std::lock_guard twin_lock(twinMu_);
  if (!executor->Capabilities().SupportsMultiplePositionsPerSide) {
    if (Twins &&
        Twins->HasLeg(leg_connection, twinSymbolFor(*names, leg_connection, symbol, side), side)) {
      return refuse(base::Sprintf(
          "a %s position for %s is already open; close or adjust it instead of entering again",
          side, symbol));
    }
    if (entryPendingOn(leg_connection, symbol, side, *names)) {
      return refuse(base::Sprintf(
          "an earlier %s entry for %s got no answer from the venue and may be open there; this "
          "app is still looking for it -- check your positions on the exchange, and enter again "
          "once it is settled",
          side, symbol));
    }
  }
  // The opposing-side rule may net this entry against a leg this app holds on the other side: what
  // it closes of it is booked on the leg's twin, which cannot be told among several.
  const std::string source = std::string(zelvor::kReportSourceManual) + slug;
  nettedEntry netted{.executor = executor,
                     .connection = leg_connection,
                     .slug = slug,
                     .symbol = symbol,
                     .side = side,
                     .source = source,
                     .signalID = opts.SignalID,
                     .step = opts.Step};
  if (const std::string refusal = severalNettedTwinsRefusal(
          ctx, netted, config ? std::string_view(config->OpposingSideMode) : std::string_view(),
          quantity);
      !refusal.empty()) {
    return refuse(refusal);
  }

  // 13.-14. The order, recorded before it goes out under a client order id of this attempt: a
  // lost answer, or a stop of the app before the fill is booked, is read back, never sent again.
  exec::Order order{.Symbol = symbol,
                    .Side = side,
                    .Quantity = quantity,
                    .Price = order_type->second ? order_type->second : reference,
                    .StopLoss = stop,
                    .TakeProfit = take_profit,
                    .OrderType = order_type->first,
                    .Leverage = opts.Leverage};
  if (config) {
    order.OpposingSideMode = config->OpposingSideMode;
    order.OpposingSideReadErrorMode = config->OpposingSideReadErrorMode;
  }
  order.OpposingOwnShare = NettableShare(nettableTwins(ctx, netted));
  order.ClientOrderID = manualEntryClientOrderID(leg_connection, slug, discriminator);
  const std::string key = std::string(store::kIntentManualEntry) + ":" + order.ClientOrderID;
  if (base::Result<void> r = recordEntrySending(
          store::OrderIntent{.Key = key,
                             .Kind = std::string(store::kIntentManualEntry),
                             .Slug = slug,
                             .ConnectionID = leg_connection,
                             .Symbol = symbol,
                             .Side = side,
                             .ClientOrderID = order.ClientOrderID,
                             .Quantity = quantity,
                             .Step = opts.Step},
          order, nullptr, nullptr, opts.SignalID, discriminator, executor->Venue());
      !r) {
    return base::Unexpected(appRefused(base::Errorf(
        "the entry was not sent: the record that keeps it from being sent twice could not be "
        "written: %w",
        r.error())));
  }
  base::Result<exec::Fill> placed = executor->Execute(ctx, order);
  const base::Context book = afterVenueContext(ctx);
  // The entry's record stays for its own order where the rule's close is booked beside it: it
  // notes the booking in the same write.
  netted.settles = key;

  // A flip whose opening failed after its close of the held position went through: the close
  // stands, and is booked on the leg this app holds there before anything else.
  if (!placed) {
    if (std::optional<broker::OpposingFlipPartialError> flip =
            broker::AsOpposingFlipPartialError(placed.error());
        flip && flip->Closed) {
      (void)bookNettedClose(book, netted, *flip->Closed);
    }
  }

  // The close the rule sent instead of the entry got no answer: the entry itself never went out.
  // The close is read back under its own id, never as the entry.
  if (!placed && endedWithoutAnswer(placed.error()) &&
      base::Is(placed.error(), broker::ErrOpposingCloseLeg)) {
    return base::Unexpected(lostNettingClose(book, key, netted, order, placed.error()));
  }

  // An answer lost after sending: the venue may hold the order. It is looked up, now and on the
  // passes that follow, and never sent again.
  if (!placed && endedWithoutAnswer(placed.error())) {
    placed = lostManualOrder(book, key, *executor, order, placed.error(), "entry");
    if (!placed && base::As<ManualOutcomeUnknownError>(placed.error()) != nullptr) return placed;
  }

  // 15. A refusal.
  if (!placed) {
    base::Error err = placed.error();
    std::optional<broker::OpposingSideRefusal> netting = broker::AsOpposingSideRefusal(err);
    if (netting && netting->Reason == broker::kOpposingReducedNoEntry) {
      // An order did go out, as a close of the held position: the user is told that, in the
      // words of the road the entry took (the rule's own sentence speaks of a signal).
      err = base::Wrapped(
          NettedEntrySentence(ManualEntryRoad(opts.Step), side, symbol,
                              netting->Reduced ? netting->Reduced->Quantity : quantity),
          {err});
    }
    if (netting && netting->Reduced) {
      // The rule closed part or all of the held position instead of opening one: a leg of this
      // app's there shrank with it. The entry's record is that close's from here on.
      netted.entryKey = key;
      netted.settles.clear();
      netted.told = err.Text();
      (void)bookNettedClose(book, netted, *netting->Reduced);
    }
    if (std::optional<store::OrderIntent> in = intents().Get(key);
        in && in->State != store::kIntentDone) {
      if (netting && netting->Reduced && !opts.Step.empty()) {
        // The caller's step must not run again: its order did close what it closed.
        (void)intents().End(key, store::kStepEnded, err.Text());
      } else {
        (void)intents().Remove(key);
      }
    }
    base::Error out = err;
    if (manualRefusalIsTheVenues(err)) {
      std::string reason = "manual entry refused by the venue: " + err.Text();
      if (auto unpriced = execution::AsUnpricedFill(err)) {
        reason = "manual entry filled but the venue reported no fill price (handle " +
                 unpriced->Handle +
                 "); the position may be live on the venue and is not tracked -- reconcile by hand";
      }
      auto [report_ctx, cancel] = base::WithTimeout(base::WithoutCancel(ctx), kManualReportTimeout);
      reportExecFailureAs(report_ctx, source, slug, symbol, side, reason, opts.SignalID);
      cancel();
    } else {
      out = appRefused(err);
    }
    if (!reference && base::Is(err, store::ErrNoUsablePrice)) {
      out = appRefused(base::Errorf(
          "cannot enter %s: no market price is available for it right now: %w", symbol, err));
    }
    return base::Unexpected(out);
  }
  const exec::Fill fill = *placed;
  // A flip closed the held position before it opened this: a leg of this app's there is closed.
  if (fill.OpposingClosed) (void)bookNettedClose(book, netted, *fill.OpposingClosed);
  bookManualEntry(book,
                  manualBooking{.slug = slug,
                                .symbol = symbol,
                                .side = side,
                                .stop = stop,
                                .takeProfit = take_profit,
                                .config = config,
                                .executor = executor,
                                .discriminator = discriminator,
                                .signalID = opts.SignalID},
                  fill);
  if (base::Result<void> r = intents().Remove(key); !r) {
    logf("manual entry: booked, but the record of the order could not be removed (continuing): %v",
         r.error());
  }
  return fill;
}

base::Result<exec::Fill> Poller::lostManualOrder(const base::Context& ctx, const std::string& key,
                                                 exec::Executor& executor, const exec::Order& order,
                                                 const base::Error& failure,
                                                 std::string_view what) {
  const std::string venue = executor.Venue();
  // An order the venue took whose fill its read-back did not learn in time was just read for as
  // long as a road may hold the twin lock: it is looked up at the next pass, not again now.
  const bool taken = base::Is(failure, execution::ErrEntryNotSettled);
  if (auto* finder = dynamic_cast<exec::EntryFinder*>(&executor);
      !taken && finder != nullptr && !order.ClientOrderID.empty()) {
    // Told when it went out: a venue whose look-up reaches back over a bounded span needs it.
    exec::Order asked = order;
    if (std::optional<store::OrderIntent> in = intents().Get(key)) asked.SentAt = in->SentAt;
    base::Result<std::optional<exec::Fill>> found = finder->FindEntry(ctx, asked);
    if (found && *found) {
      logf(
          "manual %s: the answer to the %s %s order was lost, but %s holds it under client order "
          "id %s; booking what the venue holds",
          what, order.Side, order.Symbol, venue, order.ClientOrderID);
      return **found;
    }
    // The venue's own verdict on the order: it filled without a price, or ended unfilled.
    if (!found &&
        (execution::AsUnpricedFill(found.error()) || execution::IsEntryNotFilled(found.error()))) {
      return base::Unexpected(found.error());
    }
  }
  markOrderUnknown(key, failure);
  std::string name = broker::VenueDisplayName(venue);
  if (name.empty()) name = venue;
  const std::string sentence =
      taken ? base::Sprintf(
                  "the %s was taken by %s, but what it filled is not known yet (%s) -- it is not "
                  "sent again, because a second order would double your position, and it is "
                  "booked here once %s shows its fill; check your positions on %s if it does not "
                  "show in the next few minutes",
                  what, name, failure.Text(), name, name)
            : base::Sprintf(
                  "the %s was sent to %s but no answer came back (%s), so it may be open there -- "
                  "check your positions and open orders on %s before you try again; it is not "
                  "sent again, because a second order would double your position, and it is "
                  "booked here if %s shows it in the next few minutes",
                  what, name, failure.Text(), name, name);
  logf(
      "manual %s: %s %s ended without an answer from %s -- NOT sent again; it is looked up "
      "again on the following passes: %v",
      what, order.Side, order.Symbol, venue, failure);
  return base::Unexpected(manualOutcomeUnknown(sentence, failure));
}

void Poller::bookManualEntry(const base::Context& book, const manualBooking& m,
                             const exec::Fill& fill) {
  const std::string& slug = m.slug;
  const std::string& symbol = m.symbol;
  const std::string& side = m.side;
  const std::string leg_connection = m.config ? m.config->ConnectionID : "";

  // 16. A resting order is no position.
  if (fill.Resting) {
    logf(
        "manual entry for %s %s rests at the venue (order %s); no twin written and nothing "
        "reported: nothing is open",
        slug, symbol, fill.OrderID);
    return;
  }

  // 17.-18. The twin and the open report that keys it.
  zelvor::TrackRealOpenRequest report;
  report.SignalID = isOwnStrategySlug(slug) ? std::nullopt : m.signalID;
  report.Venue = fill.Venue;
  report.Symbol = symbol;
  report.Side = side;
  if (fill.Price > 0) report.EntryPrice = fill.Price;
  report.EntryQuantity = fill.Quantity;
  report.Source = std::string(zelvor::kReportSourceManual) + slug;
  report.Note = "manual entry";
  report.ExchangePositionID = fill.ExchangePositionID;
  if (!fill.FilledAt.IsZero()) report.EntryTimestamp = fill.FilledAt;
  if (m.config) {
    report.ConnectionID = m.config->ConnectionID;
    report.SubscriptionID = m.config->SubscriptionID;
    report.ExchangeOrderID = base::TrimSpace(fill.OrderID).empty()
                                 ? "desktop-" + m.config->ConnectionID + "-" + m.discriminator
                                 : fill.OrderID;
  }
  report.CurrentStop = m.stop;
  report.TakeProfit = m.takeProfit;

  const base::Time opened_at = now();
  store::Twin twin{.Slug = slug,
                   .Symbol = symbol,
                   .Side = side,
                   .EntryPrice = fill.Price,
                   .Qty = fill.Quantity,
                   .Stop = m.stop,
                   .TP = m.takeProfit,
                   .OpenedAt = opened_at,
                   .StopNotAtVenue = fill.StopNotAtVenue,
                   .ProtectOrderID = fill.ProtectOrderID,
                   .UnconfirmedStopClientID = fill.UnconfirmedStopClientID,
                   .TPClientOrderID = fill.TPClientOrderID,
                   .Forwarded = fill.Venue == "external",
                   .EntryNonce = m.discriminator,
                   .EntryClientOrderID = fill.ClientOrderID,
                   .Origin = std::string(store::kOriginLocal),
                   .ConnectionID = leg_connection,
                   .ExchangePositionID = twinTicket(fill, m.executor.get())};
  twin.Leverage = fill.Leverage;
  twin.VenueSymbol = fill.VenueSymbol;
  // Where the venue names the market apart from the symbol (IG), the deal is the leg's own.
  if (!fill.VenueSymbol.empty()) twin.VenueDealID = fill.OrderID;
  if (Twins) {
    keepOpenReport(twin, report);
    if (base::Result<void> r = Twins->Open(symbol, twin); !r) {
      logf("manual entry: failed to persist local twin for %s (continuing): %v", symbol, r.error());
    }
    if (m.executor && !fill.Resting) noteUnheldTakeProfit(twin, *m.executor);
  }

  // 19. The record id.
  std::string record_id;
  if (Reporter) {
    openReportSent sent = sendOpenReport(book, twin, report);
    if (sent.sendErr) {
      logf("manual entry: executed but report-back failed for %s: %v", symbol, sent.sendErr);
    } else {
      record_id = std::move(sent.id);
      if (sent.stampErr) {
        logf("manual entry: failed to stamp real-record id onto twin for %s (continuing): %v",
             symbol, sent.stampErr);
      }
    }
  }

  // 20. The trade log.
  if (TradeLog) {
    if (base::Result<void> r = TradeLog->Open({.ID = record_id,
                                               .Slug = slug,
                                               .ConnectionID = leg_connection,
                                               .Symbol = symbol,
                                               .Side = side,
                                               .Action = "manual_entry",
                                               .EntryPrice = fill.Price,
                                               .Qty = fill.Quantity,
                                               .OrderID = fill.OrderID,
                                               .OpenedAt = opened_at,
                                               .ExchangePositionID = twin.ExchangePositionID});
        !r) {
      logf("manual entry: failed to append trade log for %s (continuing): %v", symbol, r.error());
    }
  }

  // What a stop of the entry sold before it was booked (an earlier try's, before a restart) is
  // taken off the holding now that the twin, its record and its row stand.
  if (Twins && !fill.StopSales.empty()) bookEntryStopSales(book, m.executor, twin, fill);

  logf("manual entry: agent %s %s %s qty=%.8f on %s", slug, side, symbol, fill.Quantity,
       fill.Venue);
}

}  // namespace zelvor::poller
