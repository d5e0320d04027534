// Booking a stop move: the twin records what rests at the venue afterwards and, when the stop
// moved, its new levels, in one write; the update of the twin's cloud record follows. The move is
// written down (an intent of kind "stop_move") before it goes to the venue, so that an app
// stopped after the twin showed the new level but before the update reached the report outbox
// still sends the update after the restart, and one stopped before the twin showed it owes
// nothing: nothing went out then.

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <utility>

#include "base/json.h"
#include "broker/connector.h"
#include "poller/poller.h"
#include "poller/twin_close.h"
#include "zelvor/reports.h"

namespace zelvor::poller {
namespace {

// What a stop move's intent keeps: the twin before the move, the levels asked, and the update
// the road reports once they are booked.
struct stopMoveDetail {
  store::Twin Twin;
  std::optional<double> Stop;
  std::optional<double> TakeProfit;
  zelvor::TrackRealUpdateRequest Update;
};
constexpr auto JsonFields(base::json::Tag<stopMoveDetail>) {
  namespace j = base::json;
  using T = stopMoveDetail;
  return std::make_tuple(j::Field("twin", &T::Twin), j::Field("stop", &T::Stop, j::kOmitEmpty),
                         j::Field("take_profit", &T::TakeProfit, j::kOmitEmpty),
                         j::Field("update", &T::Update));
}

// One level to within a venue's price grid (a tick is far below a ten-thousandth of a price).
bool sameLevel(double a, double b) {
  return std::fabs(a - b) <= 1e-4 * std::max(std::fabs(a), std::fabs(b));
}

std::string stopMoveKey(const store::Twin& twin) {
  base::Result<std::string> key = store::FullTwinKey(twin);
  return std::string(store::kIntentStopMove) + ":" +
         (key ? *key : twin.Symbol + "|" + twin.Side + "|" + twin.ConnectionID);
}

}  // namespace

Poller::owedStep::~owedStep() {
  if (poller != nullptr && !key.empty()) (void)poller->intents().Remove(key);
}

Poller::owedStep Poller::recordStopMoving(const store::Twin& twin, std::optional<double> stop,
                                          std::optional<double> take_profit,
                                          zelvor::TrackRealUpdateRequest update) {
  base::Result<std::string> detail = base::json::Marshal(stopMoveDetail{
      .Twin = twin, .Stop = stop, .TakeProfit = take_profit, .Update = std::move(update)});
  const std::string key = stopMoveKey(twin);
  base::Result<void> put =
      detail ? intents().Put(twinIntent(store::kIntentStopMove, key, twin, now(), *detail))
             : base::Result<void>(base::Unexpected(detail.error()));
  if (!put) {
    // The move goes on: holding a stop back is the greater harm. Only its report could be lost
    // to a crash.
    logf("protect %s: the stop move could not be written down before it went out (%v)", twin.Symbol,
         put.error());
    return owedStep{};
  }
  return owedStep{this, key};
}

bool Poller::bookStopMove(const store::Twin& twin, const exec::ProtectOutcome& moved,
                          std::optional<double> stop, std::optional<double> take_profit) {
  const bool landed = stopMoveLanded(twin, moved, stop);
  // The levels are booked when the move went through, or when the stop landed and only what the
  // move did beside it failed (the take-profit is then not booked).
  const bool levels = !moved.Err || landed;
  if (!Twins) return landed;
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

void Poller::settleStopMoveIntent(const base::Context& ctx, const store::OrderIntent& in) {
  base::Result<stopMoveDetail> detail = base::json::Unmarshal<stopMoveDetail>(in.Detail.Text());
  auto drop = [&] { (void)intents().Remove(in.Key); };
  if (!detail || !Twins) {
    drop();
    return;
  }
  const std::optional<store::Twin> now = Twins->GetTwin(detail->Twin);
  // Booked: the twin shows the levels the move asked for, and did not before. Else the move
  // never went out (the app stopped before it did) or did not land: nothing is owed. A stop
  // found resting after the restart is booked at the venue's level, on its price grid.
  auto booked = [](const std::optional<double>& before, const std::optional<double>& after,
                   const std::optional<double>& asked) {
    return asked && after && sameLevel(*after, *asked) && !(before && sameLevel(*before, *asked));
  };
  const bool stop_booked = now && booked(detail->Twin.Stop, now->Stop, detail->Stop);
  const bool tp_booked = now && booked(detail->Twin.TP, now->TP, detail->TakeProfit);
  if (!tp_booked) detail->Update.TakeProfit.reset();
  if (now && now->OpenedAt == detail->Twin.OpenedAt && (stop_booked || tp_booked)) {
    logf("protect %s: the stop move was booked before the app stopped; its report is sent now",
         in.Symbol);
    // Keyed after the twin as the move found it, as the road keyed it.
    store::Twin before = *now;
    before.ProtectOrderID = detail->Twin.ProtectOrderID;
    before.Stop = detail->Twin.Stop;
    before.TP = detail->Twin.TP;
    reportStopMove(ctx, before, std::move(detail->Update), "protect");
  }
  drop();
}

}  // namespace zelvor::poller
