#include "poller/leg_overhang.h"

#include "base/strings.h"
#include "poller/app_orders.h"
#include "poller/watched_close.h"

namespace zelvor::poller {
namespace {

std::string whyOnRecord(std::string_view state) {
  if (state == store::kRestingCancelUnsettled) return "its cancel was refused or never answered";
  if (state == store::kRestingUnconfirmed) return "it was placed without a verdict";
  return "its position closed and its cancel is not settled";
}

std::string nameOf(const AppOrder& o) { return o.OrderID.empty() ? o.ClientOrderID : o.OrderID; }

}  // namespace

std::optional<LegOverhang> FindLegOverhang(const store::TwinStore& twins,
                                           const std::vector<store::OrderIntent>& intents,
                                           const LegOverhangQuery& q) {
  const std::string side(q.side);
  std::optional<store::RestingAccount> account;
  for (const AppOrder& o : AppOrdersOn(
           twins, q.market, {.Side = side, .Venue = std::string(q.venue), .RecordOnly = true})) {
    if (!o.Side.empty() && o.Side != side) continue;
    if (o.State == store::kRestingUnconfirmed && o.ConnectionID == q.connection) continue;
    // Once the wait on it ended and the user was told which id to check (as a close of the
    // market waits on it), it holds entries back no longer: the app may never learn its end.
    if (const std::optional<store::RestingOrder> r =
            twins.Resting().Find(o.ConnectionID, nameOf(o));
        r && r->WaitTold) {
      continue;
    }
    if (!account) account = q.account();
    // The same order, narrowed to the account.
    for (const AppOrder& r : AppOrdersOn(twins, q.market,
                                         {.ConnectionID = o.ConnectionID,
                                         .Side = side,
                                         .Account = &*account,
                                         .RecordOnly = true})) {
      if (nameOf(r) == nameOf(o)) {
        return LegOverhang{
            .ConnectionID = o.ConnectionID, .Order = nameOf(o), .Why = whyOnRecord(o.State)};
      }
    }
  }
  for (const store::Twin& t : twins.All()) {
    if (t.Side != side || !base::EqualFold(t.Symbol, q.market)) continue;
    const std::string& order = !t.ProtectOrderID.empty()            ? t.ProtectOrderID
                               : !t.UnconfirmedStopClientID.empty() ? t.UnconfirmedStopClientID
                                                                    : t.TPClientOrderID;
    if (order.empty() || !q.resizeOwed(t)) continue;
    return LegOverhang{.ConnectionID = t.ConnectionID,
                       .Order = order,
                       .Why =
                           "a move of it to what its position now holds is still owed at the "
                           "venue, and until that is settled it may be sized to more"};
  }
  // A close given up unseen may still be carried out, and closes what it finds on the leg up to
  // its size: more than its connection holds there now is another's. Not for the connection's
  // own entry: what the close sells of that is booked as its close (watched_close.h).
  for (const store::OrderIntent& in : intents) {
    if (in.ConnectionID == q.connection) continue;
    if (in.Side != side || !base::EqualFold(in.Symbol, q.market) || !q.onAccount(in)) continue;
    // One whose answer was lost is being read back: what its connection's record still holds
    // proves nothing (the user may have closed the leg by hand meanwhile), and the read-back
    // ends within minutes, booked or watched.
    if ((in.Kind == store::kIntentExit || in.Kind == store::kIntentClose) &&
        (in.State == store::kIntentUnknown || in.State == store::kIntentSent)) {
      return LegOverhang{
          .ConnectionID = in.ConnectionID,
          .Order = "a close under client order id " + in.ClientOrderID + " whose answer was lost",
          .Why = "it is read back at the venue on every pass, and the venue may still carry it "
                 "out"};
    }
    if (!IsWatchedClose(in) || WatchedCloseTold(in)) continue;
    double held = 0;
    for (const store::Twin& t : twins.All()) {
      if (t.ConnectionID == in.ConnectionID && t.Side == side &&
          base::EqualFold(t.Symbol, q.market)) {
        held += t.Qty;
      }
    }
    if (WatchedCloseQty(in) <= held + store::kDustQty) continue;
    return LegOverhang{
        .ConnectionID = in.ConnectionID,
        .Order = "a close under client order id " + in.ClientOrderID + ", sent without an answer",
        .Why = "the venue's engine may still carry it out; it is asked for on every pass"};
  }
  for (const store::OrderIntent& in : intents) {
    if (in.Kind != store::kIntentSweep || in.State == store::kIntentDone) continue;
    if (in.Side != side || !base::EqualFold(in.Symbol, q.market) || !q.onAccount(in)) continue;
    return LegOverhang{
        .ConnectionID = in.ConnectionID,
        .Order = "left by its closed position",
        .Why = "its cancel is not confirmed yet, and it is tried again on every pass"};
  }
  return std::nullopt;
}

}  // namespace zelvor::poller
