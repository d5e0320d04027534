// A close sent before under the twin's CloseAgainClientOrderID, taken back once the venue shows
// it. Called with the twin lock held.
//
// The close of a leg that went out without an answer, and that the venue did not show over its
// read-back window, is sent again under the same client order id: the venue refuses the copy
// while its engine may still hold the first. A venue that lets an id go once its order ended
// takes the copy after the first was carried out late, and the leg is sold twice: what the
// second sells is the user's, or another connection's. So before the id goes out again, and
// before the account's check takes a fall of the holding for the user's doing, the venue is
// asked for it: one it shows is this app's close, read back and booked as one whose answer was
// lost.

#include <optional>
#include <string>

#include "base/format.h"
#include "exec/executor.h"
#include "net/outcome.h"
#include "poller/entry.h"
#include "poller/poller.h"
#include "poller/twin_close.h"
#include "poller/watched_close.h"
#include "store/order_intents.h"

namespace zelvor::poller {

base::Error Poller::takeBackEarlierClose(const base::Context& ctx,
                                         const std::shared_ptr<exec::Executor>& executor,
                                         store::Twin& twin, std::string key) {
  const std::string id = twin.CloseAgainClientOrderID;
  if (id.empty() || !executor || !Twins) return {};
  const store::OrderIntent asked{.ConnectionID = twin.ConnectionID,
                                 .Symbol = twin.Symbol,
                                 .Side = twin.Side,
                                 .ClientOrderID = id,
                                 .Ticket = twin.ExchangePositionID};
  bool absent = false;
  base::Error unread, untold;
  const std::optional<exec::FoundClose> found =
      findCloseByID(ctx, *executor, asked, absent, unread, untold);
  const std::string venue = venueName(executor->Venue());
  if (unread) {
    return net::WithNotSent(base::Errorf(
        "%s %s: the close sent before under client order id %s could not be looked up at %s (%v); "
        "sent again under it, it could sell a second time once that one is carried out -- nothing "
        "was sent",
        twin.Side, twin.Symbol, id, venue, unread));
  }
  // None under the id, or one that ended having sold nothing: the close goes again under it.
  if (!found || (found->Ended && !(found->Filled > 0))) return {};

  const base::Error shown = net::WithOutcomeUnknown(base::Errorf(
      "%s %s: the close sent before under client order id %s shows at %s (%s, %s filled), "
      "carried out after its read-back had given it up; it is booked from there, and nothing is "
      "sent again",
      twin.Side, twin.Symbol, id, venue, found->Ended ? "ended" : "still working",
      plainNumber(found->Filled)));
  // Held until the record says it is read back: a record still "sent" goes with its guard.
  std::optional<orderIntentGuard> recorded;
  if (key.empty()) {
    const closeCause cause{.note = "a close this app sent, carried out late",
                           .reducedBy = "close:" + id};
    recorded.emplace(recordCloseSending(twin, 100, cause, executor->Venue(),
                                        closeSending{.clientOrderID = id, .wentOut = true}));
    key = recorded->key;
  } else if (base::Result<void> r =
                 noteCloseGoingOut(ctx, executor, twin, key, false, false, std::nullopt);
             !r) {
    key.clear();
  }
  if (key.empty() || !markOrderUnknown(key, shown)) {
    return net::WithNotSent(base::Errorf(
        "%s %s: the close sent before under client order id %s shows at %s, but the record that "
        "books it could not be written -- nothing was sent; tried again on the next pass",
        twin.Side, twin.Symbol, id, venue));
  }
  // Its record holds the id now: a later close of what is left goes under one of its own, and
  // the watch of it, if one was kept, ends.
  (void)intents().Remove(WatchedCloseKey(id));
  twin.CloseAgainClientOrderID.clear();
  if (const std::optional<store::Twin> current = Twins->GetTwin(twin)) {
    (void)Twins->MutateTwin(*current, [](store::Twin& t) { t.CloseAgainClientOrderID.clear(); });
  }
  return shown;
}

}  // namespace zelvor::poller
