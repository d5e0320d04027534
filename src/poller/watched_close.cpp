// The watch of a close given up unseen (watched_close.h). Called with the twin lock held.

#include "poller/watched_close.h"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/format.h"
#include "exec/executor.h"
#include "poller/bookkeeping.h"
#include "poller/entry.h"
#include "poller/poller.h"
#include "poller/recorded_elsewhere.h"
#include "poller/twin_close.h"
#include "store/twin_store.h"

namespace zelvor::poller {

namespace {
constexpr std::string_view kWatchedClosePrefix = "watch-close:";
}  // namespace

std::string WatchedCloseKey(std::string_view client_order_id) {
  return std::string(kWatchedClosePrefix) + std::string(client_order_id);
}

bool IsWatchedClose(const store::OrderIntent& in) {
  return in.State == store::kIntentWatched &&
         (in.Kind == store::kIntentExit || in.Kind == store::kIntentClose);
}

double WatchedCloseQty(const store::OrderIntent& in) {
  // What went out, where it was noted: the venue floors a share to its step, and a stop's sale
  // or a smaller holding shrinks it.
  if (in.SentQty > 0) return in.SentQty;
  return in.Quantity * std::min(in.ClosePct > 0 ? in.ClosePct : 100.0, 100.0) / 100;
}

bool WatchedCloseTold(const store::OrderIntent& in) { return !in.Reason.empty(); }

void MarkUntoldClose(store::Twin& t, const store::OrderIntent& in, double qty) {
  const bool another =
      !t.UntoldCloseClientOrderID.empty() && t.UntoldCloseClientOrderID != in.ClientOrderID;
  if (t.UntoldCloseClientOrderID.empty()) {
    t.UntoldCloseOwnSold = 0;
    t.UntoldCloseOrders = 0;
  }
  if (!another) {
    t.UntoldCloseClientOrderID = in.ClientOrderID;
    t.UntoldCloseQty = qty;
    t.UntoldCloseAt.reset();
    if (!in.SentAt.IsZero()) t.UntoldCloseAt = in.SentAt;
    return;
  }
  // Without a time the walk of the account's trades starts at the record's opening.
  if (!t.UntoldCloseAt || in.SentAt.IsZero()) {
    t.UntoldCloseAt.reset();
  } else if (in.SentAt.Before(*t.UntoldCloseAt)) {
    t.UntoldCloseAt = in.SentAt;
  }
  t.UntoldCloseOrders = std::max(t.UntoldCloseOrders, 1) + 1;
  // One of unknown size (0) leaves the sum unknown.
  t.UntoldCloseQty = t.UntoldCloseQty > 0 && qty > 0 ? t.UntoldCloseQty + qty : 0;
}

void Poller::settleWatchedClose(const base::Context& ctx, const store::OrderIntent& in) {
  if (!Twins || in.ClientOrderID.empty()) return;
  // A copy read before this pass booked the id elsewhere asks for nothing.
  if (const std::optional<store::OrderIntent> kept = intents().Get(in.Key);
      !kept || !IsWatchedClose(*kept)) {
    return;
  }
  const std::string id = in.ClientOrderID;
  // The connection's position of the leg that is left: what the close sells of it is its own.
  // A position that still names the id asks for it before its own close goes again, but no
  // close of it may come: the watch asks on every pass, and books it on that position.
  std::optional<store::Twin> current;
  for (const store::Twin& t : Twins->LegsOn(in.ConnectionID, in.Symbol, in.Side)) {
    if (t.ConnectionID != in.ConnectionID || t.ExchangePositionID != in.Ticket) continue;
    if (t.CloseAgainClientOrderID == id) {
      current = t;
      break;
    }
    if (!current) current = t;
  }
  auto tell = [&](const std::string& sentence) {
    logf("close %s %s: %s", in.Side, in.Symbol, sentence);
    reportExecFailure(ctx, in.Slug, in.Symbol, in.Side, sentence, std::nullopt, {id});
  };
  auto drop = [&] { (void)intents().Remove(in.Key); };
  std::optional<zelvor::ExecAgentConfig> config;
  std::shared_ptr<exec::Executor> executor = intentExecutor(in, config);
  bool absent = false;
  base::Error unread, untold;
  const std::optional<exec::FoundClose> found =
      executor ? findCloseByID(ctx, *executor, in, absent, unread, untold) : std::nullopt;
  const std::string venue = venueName(executor ? executor->Venue() : std::string());

  // The position's own stop sold some of it since, not settled yet: that comes first (the settling
  // of stops that follows in this pass), so that what the close sold is measured against what the
  // stop left of the position; the watch books it on the next pass.
  if (found && found->Filled > 0 && current && !current->ProtectOrderID.empty()) {
    if (auto* prober = dynamic_cast<exec::OwnStopFillProber*>(executor.get())) {
      const exec::OwnStopFillStatus st =
          prober->OwnStopFill(ctx, current->Symbol, current->ProtectOrderID, current->OpenedAt);
      if (st.known && st.filledQty > 0 &&
          !stopSaleBooked(*current,
                          broker::StopSale{current->ProtectOrderID, st.filledQty, st.avgPrice})) {
        return;
      }
    }
  }
  // Likewise a stop placed without a verdict that landed and sold.
  if (found && found->Filled > 0 && current && !current->UnconfirmedStopClientID.empty()) {
    if (auto* finder = dynamic_cast<exec::UnconfirmedStopFinder*>(executor.get())) {
      const exec::UnconfirmedStop stop =
          finder->FindUnconfirmedStop(ctx, current->Symbol, current->UnconfirmedStopClientID,
                                      StopsRecordedElsewhere(Twins.get(), *current));
      if (stop.state == exec::UnconfirmedStop::State::kFilled ||
          (stop.Sold.Sold() && !stopSaleBooked(*current, stop.Sold))) {
        return;
      }
    }
  }
  if (found && found->Filled > 0) {
    if (current) {
      // Booked as a close of what the connection holds now, read back from the venue's record
      // of it; the record is written first, and the watch goes with the hand-over.
      store::Twin asked = *current;
      asked.CloseAgainClientOrderID = id;
      const base::Error taken = takeBackEarlierClose(ctx, executor, asked, "");
      if (!closeAnswerLost(taken)) return;
      // Read back at once, as the next pass would: the position's stop and take-profit, sized to
      // what the close took, go in the same pass.
      for (store::OrderIntent& c : intents().All()) {
        if (c.ClientOrderID != id || c.State != store::kIntentUnknown) continue;
        const std::string was = std::exchange(settlingClose_, c.Key);
        settleCloseIntent(ctx, std::move(c));
        settlingClose_ = was;
        break;
      }
      if (found->Filled > current->Qty + store::kDustQty) {
        tell(base::Sprintf(
            "this app's close under client order id %s, given up unseen, was carried out by %s "
            "late: it sold %s, %s more than this connection held of the position, which was "
            "another connection's or your own -- check your %s position on %s",
            id, venue, plainNumber(found->Filled),
            plainNumber(store::Remainder(found->Filled, current->Qty)), in.Symbol, venue));
      }
      return;
    }
    tell(base::Sprintf(
        "this app's close under client order id %s, given up unseen %s ago, was carried out by %s "
        "after the position it was for had gone: it sold %s of what the account held then, "
        "which was not this app's -- check your %s position on %s",
        id, now().Sub(in.SentAt), venue, plainNumber(found->Filled), in.Symbol, venue));
    drop();
    return;
  }
  // It ended having sold nothing: nothing is left to watch.
  if (found && found->Ended) {
    drop();
    return;
  }
  const base::Duration since = now().Sub(in.SentAt);
  if (untold || since >= kLateEntryWatchLimit) {
    tell(base::Sprintf(
        "this app's close under client order id %s, sent to %s %s ago without an answer, never "
        "showed up there and is no longer looked for (%s) -- check your %s position and orders "
        "on %s",
        id, venue, since,
        untold ? untold.Text() : std::string("the venue's reads reach no further"), in.Symbol,
        venue));
    drop();
    return;
  }
  if (since >= kLostOrderSilenceLimit && !WatchedCloseTold(in)) {
    const std::string sentence = base::Sprintf(
        "this app's close under client order id %s, sent to %s %s ago without an answer, has not "
        "shown there (%s), and the venue may still carry it out: it would sell up to %s of the "
        "%s %s position, whoever's it is then -- check the %s orders on %s for that id; this app "
        "keeps asking for it and books what it sold",
        id, venue, since, unread ? unread.Text() : std::string("never shown"),
        plainNumber(WatchedCloseQty(in)), in.Side, in.Symbol, in.Symbol, venue);
    tell(sentence);
    store::OrderIntent told = in;
    told.Reason = sentence;
    (void)intents().Put(std::move(told));
  }
}

}  // namespace zelvor::poller
