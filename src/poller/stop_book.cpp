// Booking a stop move: the twin records what rests at the venue afterwards and, when the stop
// moved, its new levels, in one write; the update of the twin's cloud record follows, then what
// the road itself owes (the user's protection-log row, a mirrored event's row and marker).
//
// The move is written down (an intent of kind "stop_move") before anything goes to the venue,
// with the client order ids its orders go out under, each naming the connection. A restart that
// finds the intent asks the venue for exactly those ids: a move the twin already shows owes only
// what followed it; one it does not show is finished, taking what the ids left at the venue for
// what it is (the new stop, or the old level put back) and placing the rest. Nothing is ever
// guessed from what the venue lists, and no order another connection or the user placed on the
// same account is touched.

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/strings.h"
#include "broker/connector.h"
#include "broker/risk.h"
#include "net/outcome.h"
#include "poller/app_orders.h"
#include "poller/poller.h"
#include "poller/twin_close.h"
#include "poller/unlanded_stops.h"
#include "zelvor/reports.h"

namespace zelvor::poller {
namespace {

// What a stop move's intent keeps: the twin before the move, the levels asked, the update the
// road reports once they are booked, and what else the road owes then.
struct stopMoveDetail {
  store::Twin Twin;
  std::optional<double> Stop;
  std::optional<double> TakeProfit;
  zelvor::TrackRealUpdateRequest Update;
  std::string ManualReason;
  std::string EventSlug;
  std::optional<zelvor::ProtectionEvent> Event;
  bool Silent = false;
  // The try that wrote this record ended with the venue vouching that the stop it replaces still
  // rests whole and none of the try's own orders does: its ids left nothing that may still land.
  bool LeftNothing = false;
  // The user was told that the stop it replaces still rests sized to more than the position holds,
  // the venue refusing to let go of it past the wait's limit; the move is still owed.
  bool WaitTold = false;
};
constexpr auto JsonFields(base::json::Tag<stopMoveDetail>) {
  namespace j = base::json;
  using T = stopMoveDetail;
  return std::make_tuple(
      j::Field("twin", &T::Twin), j::Field("stop", &T::Stop, j::kOmitEmpty),
      j::Field("take_profit", &T::TakeProfit, j::kOmitEmpty), j::Field("update", &T::Update),
      j::Field("manual_reason", &T::ManualReason, j::kOmitEmpty),
      j::Field("event_slug", &T::EventSlug, j::kOmitEmpty),
      j::Field("event", &T::Event, j::kOmitEmpty), j::Field("silent", &T::Silent, j::kOmitEmpty),
      j::Field("left_nothing", &T::LeftNothing, j::kOmitEmpty),
      j::Field("wait_told", &T::WaitTold, j::kOmitEmpty));
}

// One level to within a venue's price grid (a tick is far below a ten-thousandth of a price).
bool sameLevel(double a, double b) {
  return std::fabs(a - b) <= 1e-4 * std::max(std::fabs(a), std::fabs(b));
}

// Every client order id a step wrote down for its protective orders, the earlier tries' first.
std::vector<std::string> namedIDs(const std::optional<store::ProtectiveNames>& names) {
  std::vector<std::string> ids;
  if (!names) return ids;
  for (const std::string& id : names->Earlier) {
    if (!id.empty()) ids.push_back(id);
  }
  for (const std::string& id :
       {names->Stop, names->TakeProfit, names->RearmStop, names->RearmTakeProfit}) {
    if (!id.empty()) ids.push_back(id);
  }
  return ids;
}

// The stop ids the earlier tries of a step wrote down, the newest first.
std::vector<std::string> earlierStops(const std::optional<store::ProtectiveNames>& names) {
  std::vector<std::string> ids;
  if (!names) return ids;
  for (auto it = names->Earlier.rbegin(); it != names->Earlier.rend(); ++it) {
    if (it->starts_with(broker::kOwnStopPrefix)) ids.push_back(*it);
  }
  return ids;
}

std::string stopMoveKey(const store::Twin& twin) {
  base::Result<std::string> key = store::FullTwinKey(twin);
  return std::string(store::kIntentStopMove) + ":" +
         (key ? *key : twin.Symbol + "|" + twin.Side + "|" + twin.ConnectionID);
}

}  // namespace

store::ProtectiveNames namesOnDisk(const exec::StopNames& names) {
  return store::ProtectiveNames{.Owner = names.owner,
                                .Stop = names.stop,
                                .TakeProfit = names.takeProfit,
                                .RearmStop = names.rearmStop,
                                .RearmTakeProfit = names.rearmTakeProfit};
}

void NoteOwedMoveSentNothing(store::OrderIntents& intents, const std::string& key) {
  std::optional<store::OrderIntent> in = intents.Get(key);
  if (!in) return;
  base::Result<stopMoveDetail> detail = base::json::Unmarshal<stopMoveDetail>(in->Detail.Text());
  if (!detail) return;
  detail->LeftNothing = true;
  if (base::Result<std::string> text = base::json::Marshal(*detail)) {
    in->Detail = base::json::RawMessage(std::move(*text));
    (void)intents.Put(std::move(*in));
  }
}

namespace {

// Keeps the record of a move that is still owed (key), naming the twin as the try left it, so
// that the next pass does not take what the try wrote for a booking of the move; left_nothing:
// the try placed no stop under the record's ids.
void keepOwedMove(store::OrderIntents& intents, const std::string& key,
                  const std::optional<store::Twin>& left, bool left_nothing, bool told) {
  std::optional<store::OrderIntent> kept = intents.Get(key);
  if (!kept || !left) return;
  base::Result<stopMoveDetail> owed = base::json::Unmarshal<stopMoveDetail>(kept->Detail.Text());
  if (!owed) return;
  owed->Twin = *left;
  owed->LeftNothing = left_nothing;
  owed->WaitTold = told;
  if (base::Result<std::string> text = base::json::Marshal(*owed)) {
    kept->Detail = base::json::RawMessage(std::move(*text));
    (void)intents.Put(std::move(*kept));
  }
}

}  // namespace

exec::StopNames namesFromDisk(const std::optional<store::ProtectiveNames>& names) {
  if (!names) return {};
  return exec::StopNames{.owner = names->Owner,
                         .stop = names->Stop,
                         .takeProfit = names->TakeProfit,
                         .rearmStop = names->RearmStop,
                         .rearmTakeProfit = names->RearmTakeProfit};
}

exec::StopNames Poller::newStopNames(const std::string& connection_id) {
  return exec::StopNames{
      .owner = connection_id,
      .stop = broker::ProtectiveClientOrderID(broker::kOwnStopPrefix, connection_id),
      .takeProfit = broker::ProtectiveClientOrderID(broker::kOwnTakeProfitPrefix, connection_id),
      .rearmStop = broker::ProtectiveClientOrderID(broker::kOwnStopPrefix, connection_id),
      .rearmTakeProfit =
          broker::ProtectiveClientOrderID(broker::kOwnTakeProfitPrefix, connection_id)};
}

Poller::owedStep::~owedStep() {
  if (poller != nullptr && !key.empty()) (void)poller->intents().Remove(key);
}

base::Error Poller::stopHeldByStopMove(const store::Twin& twin) {
  const std::string key = stopMoveKey(twin);
  if (key == settlingStopMove_) return base::Error();
  const std::optional<store::OrderIntent> in = intents().Get(key);
  if (!in) return base::Error();
  return base::Errorf(
      "%s %s: a stop move of this position is still owed at the venue (cut off by a restart, or "
      "the stop to put back after a close that did not go through) and is not settled yet; %w",
      twin.Side, twin.Symbol, ErrStopMoveOwed);
}

Poller::owedStep Poller::recordStopMoving(const store::Twin& twin, std::optional<double> stop,
                                          std::optional<double> take_profit,
                                          zelvor::TrackRealUpdateRequest update,
                                          stopMoveRoad road) {
  owedStep out;
  out.names = newStopNames(twin.ConnectionID);
  if (base::Error held = stopHeldByStopMove(twin)) {
    out.held = held;
    return out;
  }
  const base::Time at = road.askedAt.value_or(now());
  out.at = at;
  base::Result<std::string> detail = base::json::Marshal(stopMoveDetail{
      .Twin = twin,
      .Stop = stop,
      .TakeProfit = take_profit,
      .Update = std::move(update),
      .ManualReason = road.manualReason,
      .EventSlug = road.eventSlug,
      .Event = road.event,
      .Silent = road.silent,
  });
  const std::string key = stopMoveKey(twin);
  base::Result<void> put = base::Unexpected(base::NewError("no detail"));
  if (detail) {
    store::OrderIntent in = twinIntent(store::kIntentStopMove, key, twin, at, *detail);
    in.Protective = namesOnDisk(out.names);
    in.Protective->Earlier = std::move(road.earlier);
    put = intents().Put(std::move(in));
  } else {
    put = base::Unexpected(detail.error());
  }
  if (!put) {
    // The move goes on: holding a stop back is the greater harm. Should the app stop before it
    // is booked, what it placed is named nowhere on disk, so the user is told now.
    logf(
        "protect %s: the stop move could not be written down before it went out (%v); should the "
        "app stop before it is booked, check the exchange for a stop under client order id %s",
        twin.Symbol, put.error(), out.names.stop);
    return out;
  }
  out.poller = this;
  out.key = key;
  return out;
}

bool Poller::bookStopMove(const store::Twin& twin, const exec::ProtectOutcome& moved,
                          std::optional<double> stop, std::optional<double> take_profit) {
  // A move held back sent nothing: the twin stays as it was, whatever the outcome names.
  if (moved.Err &&
      (base::Is(moved.Err, ErrStopWaitsForCloseReadBack) || base::Is(moved.Err, ErrStopMoveOwed))) {
    return false;
  }
  const bool landed = stopMoveLanded(twin, moved, stop);
  // The levels are booked when the move went through, or when the stop landed and only what the
  // move did beside it failed (the take-profit is then not booked).
  const bool levels = !moved.Err || landed;
  if (!Twins) return landed;
  // A move that went through took the stop it replaced away, confirmed. Its entry goes before the
  // twin lets go of the id: a crash in between leaves the twin naming it, which reads it itself.
  if (!moved.Err && moved.Resting.OrderID != twin.ProtectOrderID) {
    EndConfirmedStop(Twins->Resting(), twin);
  }
  base::Result<void> r = Twins->MutateTwin(twin, [&](store::Twin& t) {
    applyRestingStop(t, moved);
    if (levels) {
      if (stop) t.Stop = stop;
      if (take_profit && !moved.Err) t.TP = take_profit;
    }
  });
  if (!r) {
    logf(
        "protect %s: the venue's stop is now %q but the twin could not record it (%v) -- the next "
        "stop move or close will try to cancel an order that is not there",
        twin.Symbol, moved.Resting.OrderID, r.error());
  }
  return landed;
}

void Poller::reportStopMove(const base::Context& ctx, const store::Twin& twin,
                            zelvor::TrackRealUpdateRequest update, std::string_view subject) {
  const reportRecord record = recordOf(ctx, twin);
  if (record.empty() || !Reporter) return;
  if (base::Error err = reportUpdate(ctx, record, std::move(update), twin); err) {
    logf("%s: stop moved but report-back failed for %s: %v", subject, twin.Symbol, err);
  }
}

void Poller::finishBookedStopMove(const base::Context& ctx, const store::Twin& before,
                                  std::optional<double> stop, zelvor::TrackRealUpdateRequest update,
                                  const stopMoveRoad& road, base::Time at,
                                  std::string_view subject) {
  if (!road.silent) reportStopMove(ctx, before, std::move(update), subject);
  if (!road.manualReason.empty() && ProtectionLog) {
    // Named by the move's own time, so that a restart that writes it finds it written.
    const std::string id = manualProtectionRowID(before.Slug, before.Symbol, "manual_stop", at);
    bool written = false;
    for (const store::ProtectionEntry& e : ProtectionLog->BySymbol(before.Symbol, 50)) {
      written = written || e.ID == id;
    }
    if (!written) {
      appendManualProtection(before.Slug, before.Symbol, "manual_stop", std::nullopt, stop,
                             road.manualReason, at);
    }
  }
  if (road.event && ProtectionSeen) {
    const zelvor::ProtectionEvent& event = *road.event;
    if (!ProtectionSeen->Has(road.eventSlug, event.EventType, event.ID)) {
      appendProtectionLogOnce(road.eventSlug, event);
      markProtectionSeen(road.eventSlug, event,
                         "agent %s: failed to mark protection event seen for %s: %v");
    }
  }
}

exec::ProtectOutcome Poller::rearmStop(const base::Context& ctx,
                                       const std::shared_ptr<exec::Executor>& executor,
                                       const store::Twin& rest, std::optional<double> level,
                                       const std::string& earlier,
                                       std::optional<double> take_profit) {
  // Written down against the twin as it is stored, so that a restart sees its booking.
  const std::optional<store::Twin> stored = Twins ? Twins->GetTwin(rest) : std::nullopt;
  owedStep noted = recordStopMoving(stored ? *stored : rest, level, take_profit, {},
                                    stopMoveRoad{.silent = true});
  const exec::RestingStop prior{rest.ProtectOrderID, rest.Stop.value_or(0),
                                rest.UnconfirmedStopClientID};
  if (noted.held) return {prior, noted.held};
  store::Twin asked = rest;
  if (asked.UnconfirmedStopClientID.empty()) asked.UnconfirmedStopClientID = earlier;
  exec::ProtectOutcome armed =
      protectTwin(ctx, executor, asked, asked.Symbol, level, take_profit, noted.names);
  // Booked before the record of the move goes.
  bookStopMove(stored ? *stored : rest, armed, level, take_profit);
  // The venue would not let go of the stop the move replaces (its cancel refused or never
  // confirmed), and it still rests whole, sized to more than the twin may hold now: the move
  // stays owed, as the recovery of owed moves keeps it, and the next pass asks again. Ending the
  // record here for the caller to write it again would lose it to a crash in between.
  if (armed.Err && noted.poller != nullptr && executor && !rest.ProtectOrderID.empty() &&
      armed.Resting.OrderID == rest.ProtectOrderID && stopsSizedToTwin(*executor, rest.Symbol)) {
    const broker::StopMoveFailure* d = base::As<broker::StopMoveFailure>(armed.Err);
    keepOwedMove(intents(), noted.key, Twins ? Twins->GetTwin(rest) : std::nullopt,
                 d != nullptr && d->known, false);
    noted.poller = nullptr;
  }
  return armed;
}

void Poller::settleStopMoveIntent(const base::Context& ctx, const store::OrderIntent& in) {
  base::Result<stopMoveDetail> detail = base::json::Unmarshal<stopMoveDetail>(in.Detail.Text());
  auto drop = [&] { (void)intents().Remove(in.Key); };
  if (!detail || !Twins) {
    drop();
    return;
  }
  const store::Twin& before = detail->Twin;
  const stopMoveRoad road{.manualReason = detail->ManualReason,
                          .eventSlug = detail->EventSlug,
                          .event = detail->Event,
                          .silent = detail->Silent};
  const exec::StopNames names = namesFromDisk(in.Protective);
  const std::string subject = base::Sprintf("protect %s %s", before.Side, before.Symbol);
  std::optional<store::Twin> twin = Twins->GetTwin(before);
  if (!twin || twin->OpenedAt != before.OpenedAt) {
    // The position went (or another was opened on the leg): a stop the move placed would now
    // protect nothing, so what its ids left at the venue is taken away.
    std::optional<zelvor::ExecAgentConfig> config;
    std::shared_ptr<exec::Executor> executor = intentExecutor(in, config);
    if (!executor && connectionSettingsPending()) return;
    if (cancelNamedOrders(ctx, executor, in, subject) != namedOrdersLeft::kOwed) drop();
    return;
  }

  // Booked: the twin's record of its stop changed since the move was written down (only the
  // move's own booking writes it while the move is owed). What followed the booking is carried
  // out -- the report only when the levels moved; nothing goes to the venue.
  auto booked = [](const std::optional<double>& was, const std::optional<double>& is,
                   const std::optional<double>& asked) {
    return asked && is && sameLevel(*is, *asked) && !(was && sameLevel(*was, *asked));
  };
  const bool stop_booked = booked(before.Stop, twin->Stop, detail->Stop);
  const bool tp_booked = booked(before.TP, twin->TP, detail->TakeProfit);
  const bool written = twin->ProtectOrderID != before.ProtectOrderID || twin->Stop != before.Stop ||
                       twin->TP != before.TP || twin->StopNotAtVenue != before.StopNotAtVenue ||
                       twin->UnconfirmedStopClientID != before.UnconfirmedStopClientID;
  if (written || (!detail->Stop && !detail->TakeProfit)) {
    if (!tp_booked) detail->Update.TakeProfit.reset();
    if (stop_booked || tp_booked) {
      logf("%s: the stop move was booked before the app stopped; what followed it is done now",
           subject);
      finishBookedStopMove(ctx, before, detail->Stop, std::move(detail->Update), road, in.SentAt,
                           "protect");
    }
    drop();
    return;
  }

  // Not booked: the move is carried out now. What the ids it wrote down left at the venue is
  // taken for what it is first; then the engine finishes it under new ids, told of the stop it
  // may have placed (so that one resting as asked is kept, not placed twice).
  std::shared_ptr<exec::Executor> executor = executorForTwin(*twin);
  if (!executor) {
    if (connectionSettingsPending()) return;
    logf("%s: a stop move still owed at the venue cannot be finished: %s", subject,
         "the position's connection is no longer configured");
    drop();
    return;
  }
  auto* finder = dynamic_cast<exec::OwnProtectiveOrders*>(executor.get());
  store::Twin prior = *twin;
  bool lookups = finder != nullptr;
  auto look = [&](const std::string& id) -> base::Result<std::optional<exec::FoundProtective>> {
    if (!lookups || id.empty()) return std::optional<exec::FoundProtective>();
    base::Result<std::optional<exec::FoundProtective>> found =
        finder->FindOwnProtective(ctx, twin->Symbol, id);
    if (!found && base::Is(found.error(), exec::ErrNoOrderLookup)) {
      // The venue cannot be asked by id: the engine's own listing decides below.
      lookups = false;
      return std::optional<exec::FoundProtective>();
    }
    return found;
  };
  // Cannot tell has an end. While the venue cannot say what the move's ids left, the move stays
  // owed and holds the position's closes and stop moves (a close could sell what a stop sold, a
  // new stop could rest beside one that landed). That hold ends kLostOrderSilenceLimit after the
  // move was asked for: the user is told which ids to check on which market of which venue, the
  // twin stops claiming a stop at the venue (this app enforces the level itself), and nothing
  // else is held back any more.
  auto wait = [&](const base::Error& why) {
    if (now().Sub(in.SentAt) < kLostOrderSilenceLimit) {
      logf(
          "%s: a stop move still owed at the venue could not be settled there (%v); it "
          "is asked again on the next pass, and the position is neither closed nor its stop "
          "moved until then",
          subject, why);
      return;
    }
    const std::vector<std::string> ids = namedIDs(in.Protective);
    const std::string name = venueName(executor->Venue());
    const std::string sentence = base::Sprintf(
        "a stop move of %s %s cut off by a restart could not be settled on %s in the %s that "
        "followed (%s) -- check the open orders of %s on %s for client order id(s) %s and the "
        "position's stop there; this app enforces the stop at %s itself meanwhile, and the "
        "position can be closed",
        before.Side, before.Symbol, name, kLostOrderSilenceLimit, why.Text(), before.Symbol, name,
        base::Join(ids, ", "), detail->Stop ? base::Sprintf("%v", *detail->Stop) : "its level");
    logf("%s: %s", subject, sentence);
    reportExecFailure(ctx, twin->Slug, twin->Symbol, twin->Side, sentence, std::nullopt);
    (void)Twins->MutateTwin(*twin, [](store::Twin& t) { t.StopNotAtVenue = true; });
    drop();
  };
  // A stop that filled closed the position: the twin names it, and the settlement of filled
  // stops retires it.
  auto closedBy = [&](const exec::FoundProtective& f, double level) {
    logf("%s: the stop %s placed by a move still owed has filled", subject, f.OrderID);
    (void)Twins->MutateTwin(*twin, [&](store::Twin& t) {
      t.ProtectOrderID = f.OrderID;
      t.StopNotAtVenue = false;
      t.Stop = level;
    });
    drop();
  };

  // What the reads no longer reach is decided from what the account holds. An id the venue
  // answered for but can no longer account for (ErrCannotSayNone: its listing shows it resting
  // nowhere, and its record of ended orders and fills no longer reaches back to it) either never
  // went out (the move was cut off before it) or ended. While the account still holds all that
  // this connection records on the leg, it sold none of it: it is taken as gone, said once, and
  // the move goes on. Otherwise it is waited on as before, up to the limit of that wait.
  std::optional<bool> holds_all;
  auto accountHoldsRecords = [&] {
    if (holds_all) return *holds_all;
    holds_all = false;
    auto* holder = dynamic_cast<exec::LegHoldingReader*>(executor.get());
    if (holder == nullptr) return false;
    double recorded = 0;
    for (const store::Twin& t : Twins->LegsOn(twin->ConnectionID, twin->Symbol, twin->Side)) {
      if (!(t.Qty > 0)) return false;  // a record of unknown size: nothing can be told from it
      recorded += t.Qty;
    }
    base::Result<exec::LegHolding> held =
        holder->HeldLeg(ctx, twin->Symbol, twin->Side, twin->ExchangePositionID);
    if (!held || held->Coins || !std::isfinite(held->Qty)) return false;
    holds_all = recorded > 0 && held->Qty + store::kDustQty >= recorded;
    return *holds_all;
  };
  auto decided = [&](base::Result<std::optional<exec::FoundProtective>> found,
                     const std::string& id) {
    if (found || id.empty() || !base::Is(found.error(), broker::ErrCannotSayNone) ||
        !accountHoldsRecords()) {
      return found;
    }
    logf(
        "%s: %s can no longer say what became of this app's stop %s (%v); it rests nowhere "
        "there and the account still holds all of %s %s that this app records, so it sold none "
        "of it and is taken as gone",
        subject, venueName(executor->Venue()), id, found.error(), twin->Side, twin->Symbol);
    return base::Result<std::optional<exec::FoundProtective>>(std::nullopt);
  };
  // Each id is asked on its own: a failure to ask about one never stops the look-up of the other.
  const base::Result<std::optional<exec::FoundProtective>> rearmed =
      decided(look(names.rearmStop), names.rearmStop);
  const base::Result<std::optional<exec::FoundProtective>> placed =
      decided(look(names.stop), names.stop);
  if (rearmed && *rearmed && (*rearmed)->Filled) {
    return closedBy(**rearmed, before.Stop.value_or(0));
  }
  if (placed && *placed && (*placed)->Filled) return closedBy(**placed, detail->Stop.value_or(0));
  if (!placed) return wait(placed.error());
  const bool placed_rests = *placed && (*placed)->Resting;
  // The previous level is put back only after the new stop was refused, or got no verdict: a new
  // stop resting as asked says the move went through, whatever the venue can tell of the other id
  // (a put-back of a position-wide stop beside it sells nothing twice, and is one of the orders
  // the move replaces). Otherwise what the put-back id left must be known first.
  if (!rearmed && !placed_rests) return wait(rearmed.error());
  if (rearmed && *rearmed && (*rearmed)->Resting) {
    // The new level was refused before the app stopped, and the previous one put back.
    prior.ProtectOrderID = (*rearmed)->OrderID;
    prior.Stop = before.Stop;
    prior.StopNotAtVenue = false;
  } else if (rearmed && *rearmed && (*rearmed)->Sold.Sold()) {
    // Put back, it sold a part and ended: the engine learns its sale by this id, and the new stop
    // covers what is left.
    prior.UnconfirmedStopClientID = names.rearmStop;
  }
  const bool placed_shows = placed_rests || (*placed && (*placed)->Sold.Sold());
  if (detail->Stop && placed_shows) {
    // The new stop rests (or sold a part and ended: the engine learns its sale by this id): the
    // engine keeps it as it rests, and takes away the stop it replaced should that one still be
    // there.
    prior.UnconfirmedStopClientID = names.stop;
  } else if (detail->Stop && !lookups) {
    prior.UnconfirmedStopClientID = names.stop;
  }
  const bool rearmed_shows =
      rearmed && *rearmed && ((*rearmed)->Resting || (*rearmed)->Sold.Sold());
  if (lookups && !placed_shows && !rearmed_shows) {
    // This try's ids left nothing: a try before it, carried on by a recovery that was cut off in
    // its turn, may have. The newest of its stops that rests, filled or sold is handed to the
    // engine as the stop placed without a verdict (kept as it rests, or its fill and sale
    // learnt), as is one whose fate the venue cannot tell (the engine keeps it named).
    std::string untold;
    for (const std::string& id : earlierStops(in.Protective)) {
      const base::Result<std::optional<exec::FoundProtective>> found = decided(look(id), id);
      if (!found) {
        if (untold.empty()) untold = id;
        continue;
      }
      if (!*found || !((*found)->Resting || (*found)->Filled || (*found)->Sold.Sold())) continue;
      untold = id;
      break;
    }
    if (!untold.empty()) prior.UnconfirmedStopClientID = untold;
  }

  // The stop this move's id names may have gone out just before the app stopped and not have
  // shown yet: an engine may still land it. Once the move goes on under new ids and is booked,
  // nothing else names it, so it goes on the record of what may still rest first: asked for on
  // every pass, taken as the position's stop should it land while the position has none, and
  // cancelled otherwise.
  if (lookups && detail->Stop && !names.stop.empty() && placed && !*placed &&
      !detail->LeftNothing && !Twins->Resting().Find(twin->ConnectionID, names.stop)) {
    store::Twin named = *twin;
    named.UnconfirmedStopClientID = names.stop;
    store::RestingOrder unshown = UnlandedStop(named, executor->Venue(), in.SentAt);
    unshown.State = std::string(store::kRestingUnconfirmed);
    NameAccount(ctx, executor.get(), unshown);
    if (base::Result<void> r = Twins->Resting().Note(std::move(unshown)); !r) {
      logf(
          "%s: the stop a move cut off by a restart may have placed under client order id %s "
          "could not be recorded (%v); the move is finished on the next pass",
          subject, names.stop, r.error());
      return;
    }
  }
  logf("%s: finishing a stop move still owed at the venue", subject);
  zelvor::TrackRealUpdateRequest update = detail->Update;
  // The intent written for it replaces this one (same twin, same key): it holds the new ids, and
  // keeps the time of the road's own move.
  // Written down against the twin as it is stored, not as handed to the engine: should this try
  // be cut off in its turn, the next recovery tells a booking of the move from the stored twin,
  // and finds what this try handed on among the earlier ids.
  settlingStopMove_ = in.Key;
  stopMoveRoad carried = road;
  carried.askedAt = in.SentAt;
  carried.earlier = namedIDs(in.Protective);
  owedStep again = recordStopMoving(*twin, detail->Stop, detail->TakeProfit, update, carried);
  const exec::ProtectOutcome moved = protectTwin(ctx, executor, prior, prior.Symbol, detail->Stop,
                                                 detail->TakeProfit, again.names);
  settlingStopMove_.clear();
  const bool landed = bookStopMove(prior, moved, detail->Stop, detail->TakeProfit);
  if (moved.Err) {
    logf("%s: the stop move still owed ended: %v", subject, moved.Err);
    // The venue did not answer, or would not yet let go of the stop the move replaces (its
    // cancel refused, it still rests whole): the move is still owed, and the next pass carries
    // it out. Given up, the stop would rest sized to more than the position may hold now.
    const broker::StopMoveFailure* d = base::As<broker::StopMoveFailure>(moved.Err);
    // So is a resize whose cancel of the stop it replaces was refused or never confirmed, that
    // stop still resting whole: sized to more than the record now holds, it could sell the
    // user's own or another connection's share, so the next pass asks again (as the road that
    // first asked for the resize does), until the limit of what is waited on.
    // Not once the account shows the position gone (the user closed it by hand): no move is owed
    // to a position the account no longer holds, and the account's check settles its record,
    // the sweep of which takes the stop that still rests.
    auto legGone = [&] {
      auto* holder = dynamic_cast<exec::LegHoldingReader*>(executor.get());
      if (holder == nullptr) return false;
      const base::Result<exec::LegHolding> held =
          holder->HeldLeg(ctx, prior.Symbol, prior.Side, prior.ExchangePositionID);
      return held && !held->Coins && std::isfinite(held->Qty) && held->Qty <= store::kDustQty;
    };
    const bool stillRests =
        !prior.ProtectOrderID.empty() && moved.Resting.OrderID == prior.ProtectOrderID &&
        stopsSizedToTwin(*executor, prior.Symbol) && !(d != nullptr && d->known && legGone());
    // Past the limit of what is waited on, the user is told once; the move stays owed, since a
    // stop left sized to more than the position holds would close what is not this app's.
    bool told = detail->WaitTold;
    if (stillRests && !told && now().Sub(in.SentAt) >= kLostOrderSilenceLimit) {
      const std::string said = base::Sprintf(
          "this app's stop %s on %s %s rests sized to more than the %v this position holds now, "
          "and %s has not let go of it for %s (%v) -- it may close what another connection or "
          "you hold there; this app keeps asking and sizes it again once %s lets it, or cancel "
          "it there",
          prior.ProtectOrderID, venueName(executor->Venue()), prior.Symbol, prior.Qty,
          venueName(executor->Venue()), kLostOrderSilenceLimit, moved.Err,
          venueName(executor->Venue()));
      logf("%s: %s", subject, said);
      reportExecFailure(ctx, prior.Slug, prior.Symbol, prior.Side, said, std::nullopt);
      told = true;
    }
    // Nor while a close of the position is read back: nothing went out on this try, and what an
    // earlier try cut off by a restart placed is named by this record alone. Once the read-back
    // settles, the move puts the stop where it belongs, or takes what it placed with a position
    // that is gone.
    const bool heldByClose = base::Is(moved.Err, ErrStopWaitsForCloseReadBack);
    if (!landed && (net::IsOutcomeUnknown(moved.Err) || (d != nullptr && !d->known) || stillRests ||
                    heldByClose)) {
      if (again.poller != nullptr) {
        keepOwedMove(intents(), again.key, Twins->GetTwin(prior),
                     stillRests && d != nullptr && d->known, told);
      }
      again.poller = nullptr;
      return;
    }
  }
  if (landed || (detail->TakeProfit && !moved.Err)) {
    if (moved.Err) update.TakeProfit.reset();
    finishBookedStopMove(ctx, before, detail->Stop, std::move(update), road, in.SentAt, "protect");
  }
}

base::Result<std::string> Poller::earlierRestingStop(
    const base::Context& ctx, const std::shared_ptr<exec::Executor>& executor,
    const store::OrderIntent& in, std::vector<broker::StopSale>& sold,
    std::optional<filledStop>* filled) {
  if (!in.Protective) return std::string();
  const std::vector<std::string>& ids = in.Protective->Earlier;
  if (ids.empty()) return std::string();
  auto* own = dynamic_cast<exec::OwnProtectiveOrders*>(executor.get());
  // Without a look-up by id the engine's own listing tells whether the newest rests.
  if (own == nullptr) return ids.back();
  std::string keep;
  // The newest id whose fate the venue could not tell. It is handed on as one that may rest (the
  // booking looks for it by id, and keeps it named while it cannot be told), so that a failure to
  // ask about it never holds the entry's own look-up back: the entry is the order that opened a
  // position, and a stop of an id that never went out would otherwise hold it for good.
  std::string untold;
  std::vector<std::string> extra;
  for (auto it = ids.rbegin(); it != ids.rend(); ++it) {
    base::Result<std::optional<exec::FoundProtective>> found =
        own->FindOwnProtective(ctx, in.Symbol, *it);
    if (!found) {
      if (base::Is(found.error(), exec::ErrNoOrderLookup)) return ids.back();
      // The venue's lists have not caught up with the stop yet: asked again on the next pass,
      // before the entry is booked, rather than handed on as one whose fate cannot be told.
      if (base::Is(found.error(), broker::ErrNoneNotYet)) return base::Unexpected(found.error());
      if (untold.empty()) untold = *it;
      continue;
    }
    if (!*found) continue;
    if ((*found)->Filled) {
      if (filled != nullptr) *filled = filledStop{.clientID = *it, .found = **found};
      return base::Unexpected(base::Errorf(
          "the stop %s it placed has filled at the venue; check the position there", *it));
    }
    // It sold a part and ended: that part of what the entry bought is sold.
    if ((*found)->Sold.Sold()) sold.push_back((*found)->Sold);
    if (!(*found)->Resting) continue;
    if (keep.empty()) {
      keep = *it;
    } else {
      extra.push_back((*found)->OrderID);
    }
  }
  if (!extra.empty()) {
    const exec::CancelledLegs swept = own->CancelOwnProtective(ctx, in.Symbol, extra);
    if (swept.Err) return base::Unexpected(swept.Err);
  }
  return keep.empty() ? untold : keep;
}

Poller::namedOrdersLeft Poller::cancelNamedOrders(const base::Context& ctx,
                                                  const std::shared_ptr<exec::Executor>& executor,
                                                  const store::OrderIntent& in,
                                                  std::string_view subject) {
  const std::vector<std::string> ids = namedIDs(in.Protective);
  if (ids.empty()) return namedOrdersLeft::kNone;
  auto unaskable = [&](std::string_view why) {
    const std::string said = base::Sprintf(
        "%s: %s, so whether an order it placed on %s at %s rests cannot be asked -- check your "
        "open orders on the exchange for client order id(s) %s and cancel any that protect no "
        "position",
        subject, why, in.Symbol, executor ? venueName(executor->Venue()) : std::string("the venue"),
        base::Join(ids, ", "));
    logf("%s", said);
    reportExecFailure(ctx, in.Slug, in.Symbol, in.Side, said, std::nullopt);
    return namedOrdersLeft::kUnaskable;
  };
  if (!executor) return unaskable("its connection is no longer configured");
  auto* own = dynamic_cast<exec::OwnProtectiveOrders*>(executor.get());
  if (own == nullptr) return unaskable("this venue finds no order by its client order id");
  std::vector<std::string> resting;
  // Ids the venue shows nothing under: each may have gone out just before the app stopped, and
  // an engine may still land it. Nothing names them once this record goes, so they go on the
  // record of what may still rest, asked for on every pass and cancelled once they show (they
  // protect no position of this app).
  std::vector<std::string> unshown;
  for (const std::string& id : ids) {
    if (id.empty()) continue;
    base::Result<std::optional<exec::FoundProtective>> found =
        own->FindOwnProtective(ctx, in.Symbol, id);
    if (!found) {
      if (base::Is(found.error(), exec::ErrNoOrderLookup)) {
        return unaskable("this venue finds no order by its client order id");
      }
      // The whole listing shows no order under it, and the venue will never say more of it:
      // nothing of it rests to be cancelled.
      if (base::Is(found.error(), broker::ErrCannotSayNone)) continue;
      // Cannot tell has an end: past it, the user checks the ids.
      if (now().Sub(in.SentAt) >= kLostOrderSilenceLimit) {
        return unaskable(base::Sprintf("%s could not say for %s whether it holds order %s (%s)",
                                       venueName(executor->Venue()), kLostOrderSilenceLimit, id,
                                       found.error().Text()));
      }
      logf("%s: whether the order %s it placed rests at the venue could not be told (%v)", subject,
           id, found.error());
      return namedOrdersLeft::kOwed;
    }
    if (*found && (*found)->Resting) resting.push_back((*found)->OrderID);
    if (!*found) unshown.push_back(id);
  }
  if (Twins) {
    for (const std::string& id : unshown) {
      if (Twins->Resting().Find(in.ConnectionID, id)) continue;
      const std::optional<base::Time> stamped = broker::ClientOrderIDTime(id);
      store::RestingOrder kept{.Venue = executor->Venue(),
                               .Market = in.Symbol,
                               .ConnectionID = in.ConnectionID,
                               .Slug = in.Slug,
                               .Side = in.Side,
                               .ClientOrderID = id,
                               .State = std::string(store::kRestingUnconfirmed),
                               .SentAt = stamped.value_or(in.SentAt)};
      NameAccount(ctx, executor.get(), kept);
      if (base::Result<void> r = Twins->Resting().Note(std::move(kept)); !r) {
        logf(
            "%s: the order it may have placed under client order id %s could not be recorded "
            "(%v); tried again on the next pass",
            subject, id, r.error());
        return namedOrdersLeft::kOwed;
      }
    }
  }
  if (resting.empty()) return namedOrdersLeft::kNone;
  const exec::CancelledLegs swept = own->CancelOwnProtective(ctx, in.Symbol, resting);
  if (swept.Err) {
    logf(
        "%s: %d order(s) it placed rest at the venue with no position of this app to protect, and "
        "could not be confirmed cancelled (%v); tried again on the next pass",
        subject, static_cast<int>(resting.size()), swept.Err);
    return namedOrdersLeft::kOwed;
  }
  logf("%s: cancelled %d order(s) it placed that rest at the venue with no position to protect",
       subject, swept.Cancelled);
  return namedOrdersLeft::kNone;
}

}  // namespace zelvor::poller
