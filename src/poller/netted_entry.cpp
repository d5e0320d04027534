// An entry netted against a leg this app holds. On a venue that keeps one position per market,
// the opposing-side rule sends an entry against a held opposite position as a reduce-only close
// of it ("net": the close alone; "flip": the close, then the rest opened). The close is the
// venue's doing whatever the entry's road makes of the answer, and where the position it closed
// is a leg this app holds on the connection, it is this app's close of that leg: it is booked on
// the leg's twin through the same bookkeeping as any close (bookClose), recorded first with what
// the venue answered, so that a restart books what is still owed of it. Where several twins of the
// connection hold the leg, which of them shrank cannot be told: an entry that would meet the rule
// there is refused before it is sent, and a close found afterwards is said, never guessed.
//
// Called with the twin lock held.

#include <algorithm>
#include <cmath>
#include <utility>

#include "base/codec.h"
#include "base/format.h"
#include "broker/opposing.h"
#include "exec/executor.h"
#include "poller/manual.h"
#include "poller/netted_share.h"
#include "poller/poller.h"
#include "poller/twin_close.h"
#include "store/order_intents.h"
#include "store/twin_store.h"
#include "timeutil/timeutil.h"

namespace zelvor::poller {
namespace {

std::string oppositeLeg(std::string_view side) { return side == "long" ? "short" : "long"; }

}  // namespace

std::optional<double> NettableShare(const std::vector<store::Twin>& twins) {
  double sum = 0;
  for (const store::Twin& t : twins) {
    if (!t.SizeUnknownReason.empty() || !(t.Qty > 0) || !std::isfinite(t.Qty)) return std::nullopt;
    sum += t.Qty;
  }
  return sum;
}

std::vector<store::Twin> Poller::nettableTwins(const base::Context& ctx, const nettedEntry& e) {
  std::vector<store::Twin> out;
  if (!Twins || !e.executor) return out;
  const MarketNames names = namesOf(ctx, *e.executor).value_or(MarketNames());
  for (store::Twin& t : legsOfMarket(names, e.connection, e.symbol, oppositeLeg(e.side))) {
    // Another connection's leg is another account's, or refused before the order
    // (sharedLegRefusal): the rule of this connection's venue nets against this one's.
    if (e.connection.empty() && !t.ConnectionID.empty()) continue;
    out.push_back(std::move(t));
  }
  return out;
}

std::string Poller::severalNettedTwinsRefusal(const base::Context& ctx, const nettedEntry& e,
                                              std::string_view mode, double quantity) {
  const broker::OpposingSideMode m = broker::NormalizeOpposingSideMode(mode);
  if (m != broker::kOpposingNet && m != broker::kOpposingFlip) return "";
  const std::vector<store::Twin> twins = nettableTwins(ctx, e);
  if (twins.size() < 2) return "";
  // A venue that holds both sides at once opens the entry beside them; one that cannot say what
  // it does is taken to net.
  auto* reader = dynamic_cast<exec::PositionAccountReader*>(e.executor.get());
  if (reader == nullptr) return "";
  if (base::Result<bool> apart = reader->HoldsSidesApart(ctx, e.symbol); apart && *apart) return "";
  double held = 0;
  for (const store::Twin& t : twins) held += t.Qty;
  const std::string venue = venueName(e.executor->Venue());
  return base::Sprintf(
      "this app holds %d %s positions of %s on this connection (%s in all), and %s nets a %s "
      "order of %s against them (the opposing-side mode of this connection is %q): which of them "
      "it would reduce could not be told, so nothing was placed -- close or adjust them from the "
      "positions list first",
      twins.size(), twins.front().Side, e.symbol, plainNumber(held), venue, e.side,
      plainNumber(quantity), m);
}

Poller::nettedBooking Poller::bookNettedClose(const base::Context& book, const nettedEntry& e,
                                              const broker::OpposingClose& closed) {
  // Settled without a booking: noted on the entry's record kept beside, so that a read-back of
  // it neither books nor says it again.
  auto settled = [&](nettedBooking how) {
    if (std::optional<store::OrderIntent> noted = nettingCloseSettled(e.settles, closed)) {
      if (base::Result<void> r = intents().Put(std::move(*noted)); !r) {
        logf(
            "%s %s entry of agent %s: that the close of the held position is settled could not "
            "be written down (continuing): %v",
            e.side, e.symbol, e.slug, r.error());
      }
    }
    return how;
  };
  const std::vector<store::Twin> twins = nettableTwins(book, e);
  // The user's own position: nothing of this app's shrank.
  if (twins.empty()) return settled(nettedBooking::kUsersOwn);
  const std::string held = twins.front().Side;
  const std::string venue = venueName(e.executor->Venue());
  auto say = [&](const std::string& sentence) {
    logf("%s %s entry of agent %s on %s: %s", e.side, e.symbol, e.slug, e.executor->Venue(),
         sentence);
    reportExecFailureAs(book, e.source, e.slug, e.symbol, held, sentence, e.signalID);
  };
  if (!(closed.Quantity > 0) || !std::isfinite(closed.Quantity)) {
    say(base::Sprintf(
        "%s netted this %s order against the %s %s position this app holds (order %s) and did not "
        "say how much of it the order closed, so the position here was left as it was -- check it "
        "on %s and close or adjust it here to match",
        venue, e.side, held, e.symbol, closed.OrderID, venue));
    return settled(nettedBooking::kSaid);
  }
  if (twins.size() > 1) {
    say(base::Sprintf(
        "%s netted this %s order against the %s %s position and closed %s of it (order %s), and "
        "this app holds %d %s positions of %s on this connection: which of them that was could "
        "not be told, so none was changed -- check your %s positions on %s and close or adjust "
        "them here to match",
        venue, e.side, held, e.symbol, plainNumber(closed.Quantity), closed.OrderID, twins.size(),
        held, e.symbol, e.symbol, venue));
    return settled(nettedBooking::kSaid);
  }

  const store::Twin& twin = twins.front();
  // What the close took beyond the twin was of a position this app does not hold (the user's).
  const double booked = std::min(closed.Quantity, twin.Qty);
  const bool whole = !(twin.Qty - closed.Quantity > store::kDustQty);
  const double pct = whole ? 100 : booked / twin.Qty * 100;
  const exec::CloseFill fill{.Price = closed.Price,
                             .Quantity = booked,
                             .OrderID = closed.OrderID,
                             .FilledAt = closed.FilledAt,
                             .PriceUnknown = !(closed.Price > 0)};
  // A caller's step stays on the entry's record it takes over, and names the remainder.
  const std::string step = e.entryKey.empty() ? std::string() : e.step;
  closeCause cause{.note = "netted against a " + e.side + " entry", .step = step};
  cause.reducedBy =
      !step.empty()
          ? step
          : "close:" + base::NewUUID().value_or(base::Sprintf("%d", timeutil::Now().UnixNano()));
  // Written down with what the venue did before the twin changes: a restart in between books it.
  // The entry's record kept beside notes in the same write that it is booked.
  const orderIntentGuard recorded = recordCloseSending(
      twin, pct, cause, e.executor->Venue(),
      closeSending{
          .clientOrderID = closed.ClientOrderID,
          .answered = fill,
          .key = e.entryKey,
          .alongside = e.entryKey.empty() ? nettingCloseSettled(e.settles, closed) : std::nullopt});
  logf(
      "%s %s entry of agent %s: %s netted it against this app's %s %s position (agent %s, %s) and "
      "closed %s of it at %s; booking that on the position",
      e.side, e.symbol, e.slug, e.executor->Venue(), held, twin.Symbol, twin.Slug,
      plainNumber(twin.Qty), plainNumber(closed.Quantity), plainNumber(closed.Price));
  if (closed.Quantity > twin.Qty + store::kDustQty) {
    logf(
        "%s %s entry of agent %s: of the %s closed, %s was of a %s position this app does not "
        "hold",
        e.side, e.symbol, e.slug, plainNumber(closed.Quantity),
        plainNumber(closed.Quantity - twin.Qty), held);
  }
  (void)bookClose(book, e.executor, twin, fill, pct, cause.reducedBy, cause);
  // A caller's step learns what became of the entry.
  if (!step.empty() && !recorded.key.empty()) {
    (void)intents().End(recorded.key, store::kStepEnded, e.told);
  }
  return nettedBooking::kBooked;
}

base::Error Poller::lostNettingClose(const base::Context& book, const std::string& key,
                                     const nettedEntry& e, const exec::Order& order,
                                     const base::Error& failure) {
  const std::string venue = e.executor->Venue();
  const std::string name = venueName(venue);
  const std::string held = oppositeLeg(e.side);
  const std::vector<store::Twin> twins = nettableTwins(book, e);
  logf(
      "manual entry: %s %s of agent %s: the close of the held %s position that %s's "
      "opposing-side rule sent for it (client order id %s) got no answer -- NOT sent again, and "
      "read back under its own id: %v",
      e.side, e.symbol, e.slug, held, venue, order.OpposingCloseClientOrderID, failure);
  // The entry's record goes on as the close's read-back: the entry itself never went out.
  if (markOrderUnknown(key, failure)) {
    return manualOutcomeUnknown(
        base::Sprintf(
            "the %s order for %s went to %s as a close of the %s position %s (the "
            "opposing-side rule of this connection), and no answer came back (%s), so it may "
            "have reduced that position by up to %s -- it is not sent again; this app reads the "
            "close back there and %s",
            e.side, e.symbol, name, held, twins.empty() ? "held there" : "this app holds there",
            failure.Text(),
            plainNumber(broker::OpposingCloseLegQuantity(failure).value_or(order.Quantity)),
            twins.empty() ? "tells you what it did" : "books what it closed"),
        failure);
  }
  const std::string sentence = base::Sprintf(
      "the %s order for %s went to %s as a close of the %s position held there (the "
      "opposing-side rule of this connection), and no answer came back (%s), so it may have "
      "reduced that position -- check it on %s before you try again%s; it is not sent again",
      e.side, OrderToCheck(e.symbol, order.OpposingCloseClientOrderID), name, held, failure.Text(),
      name, twins.empty() ? "" : ", and close or adjust this app's positions here to match");
  if (!twins.empty()) {
    reportExecFailureAs(book, e.source, e.slug, e.symbol, held, sentence, e.signalID,
                        {order.OpposingCloseClientOrderID});
  }
  if (!e.step.empty()) {
    (void)intents().End(key, store::kStepEnded, sentence);
  } else {
    (void)intents().Remove(key);
  }
  return manualOutcomeUnknown(sentence, failure);
}

}  // namespace zelvor::poller
