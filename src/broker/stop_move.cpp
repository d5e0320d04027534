#include "broker/stop_move.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <set>
#include <utility>

#include "base/format.h"
#include "base/log.h"
#include "base/strings.h"
#include "broker/risk.h"
#include "broker/verdicts.h"
#include "net/outcome.h"

namespace zelvor::broker {

namespace {

// How long the rest of a move, or a sweep, may take once its first cancel is out, whatever
// becomes of the caller's context.
constexpr base::Duration kFinishTimeout = base::Second * 60;
// How often a sweep asks the venue to cancel one order before it leaves it to the next pass.
constexpr int kSweepCancelTries = 3;

// How a step ended.
enum class Verdict { kDone, kRefused, kUnknown };

Verdict verdictOf(const base::Error& err) {
  if (err.IsNil()) return Verdict::kDone;
  return net::IsOutcomeUnknown(err) ? Verdict::kUnknown : Verdict::kRefused;
}

// What an order protects with, in the texts.
std::string kindOf(const ProtectiveOrder& o) {
  if (o.Stop && o.TakeProfit) return "stop order";
  return o.Stop ? "stop" : "take-profit";
}
double levelOf(const ProtectiveOrder& o) { return o.Stop ? *o.Stop : o.TakeProfit.value_or(0); }

// "stop orders" -> "stop order(s)".
std::string counted(std::string_view noun) {
  std::string out(noun);
  if (out.ends_with("s")) out.pop_back();
  return out + "(s)";
}

// The listings of one question: at most the settings' attempts, the settings' pause apart, until
// settled says the last listing answers it.
struct Listings {
  base::Error failure;                 // the listing (or the wait between two) failed
  std::vector<ProtectiveOrder> still;  // (waitGone) those of ids listed by the last listing
  std::vector<ProtectiveOrder> last;   // the last listing
  int reads = 0;
  bool settled = false;
};

Listings listUntil(const base::Context& ctx, StopMoveVenue& venue,
                   const std::function<bool(const std::vector<ProtectiveOrder>&)>& settled) {
  const StopMoveSettings& s = venue.Settings();
  const int limit = s.verifyAttempts > 0 ? s.verifyAttempts : 10;
  const base::SleepFunc& sleep = s.sleep ? s.sleep : base::SleepFunc(base::SleepFor);
  Listings out;
  for (;;) {
    ++out.reads;
    auto listed = venue.ListProtective(ctx);
    if (!listed) {
      out.failure = listed.error();
      return out;
    }
    out.last = std::move(*listed);
    out.settled = settled(out.last);
    if (out.settled || out.reads >= limit) return out;
    if (auto slept = sleep(ctx, s.verifyPause); !slept) {
      out.failure = slept.error();
      return out;
    }
  }
}

// The listings until none of ids is listed.
Listings waitGone(const base::Context& ctx, StopMoveVenue& venue,
                  const std::set<std::string>& ids) {
  auto listedOf = [&](const std::vector<ProtectiveOrder>& listed) {
    std::vector<ProtectiveOrder> out;
    for (const ProtectiveOrder& o : listed) {
      if (ids.contains(o.OrderID)) out.push_back(o);
    }
    return out;
  };
  Listings out = listUntil(
      ctx, venue, [&](const std::vector<ProtectiveOrder>& l) { return listedOf(l).empty(); });
  if (!out.failure) out.still = listedOf(out.last);
  return out;
}

std::set<std::string> idsOf(const std::vector<ProtectiveOrder>& orders) {
  std::set<std::string> out;
  for (const ProtectiveOrder& o : orders) out.insert(o.OrderID);
  return out;
}

// A placement as the move saw it end: done with the id placed, refused, or unknown (no verdict,
// and the orders could not be listed to see whether it rests). One without a verdict that the
// listings never showed ends refused, with unseen counting those listings: it may still land.
struct Placed {
  Verdict verdict = Verdict::kDone;
  std::string id;
  base::Error failure;  // refused or unknown: the placement's failure
  base::Error listing;  // unknown: why the orders could not be listed
  int unseen = 0;
  // Without a verdict (unknown, or unseen): the client order id it went out under, when the
  // engine named one; it may still land under it.
  std::string clientID;
};

// What became of one of our stops gone from the listing, as its state tells.
enum class GoneStop { kFilled, kUnfilled, kUnread };

// What re-arming the cancelled orders left.
struct Rearmed {
  bool stop = false;  // a stop of ours rests again
  std::string stopID;
  double stopLevel = 0;
  base::Error stopFailure;        // the stop could not be re-armed
  base::Error tpFailure;          // a take-profit could not be re-armed
  std::vector<std::string> said;  // "the stop was re-armed at 60000", ...
};

class Move {
 public:
  Move(const base::Context& ctx, std::string_view symbol, StopMoveVenue& venue,
       const StopMoveRequest& request)
      : ctx_(ctx),
        symbol_(symbol),
        venue_(venue),
        s_(venue.Settings()),
        sl_(request.stopLoss),
        tp_(request.takeProfit),
        holding_(request.holding),
        recorded_(request.recorded),
        names_(request.names) {
    if (s_.shape == ProtectionShape::kHoldingStop) tp_.reset();
    unconfirmedClient_ = holding_ ? holding_->unconfirmedClientID : request.unconfirmedClientID;
    // Each new order of a position closes the caller's own share of it, where the venue sizes
    // its orders.
    if (!holding_ && s_.sizesOrders && request.size > 0) size_ = request.size;
  }
  ~Move() {
    if (finishCancel_) finishCancel_();
  }

  StopMoveOutcome Run() {
    if (!sl_ && !tp_) return {};
    if (s_.shape == ProtectionShape::kHoldingStop && !holding_) {
      // A holding's stop sells what the holding's owner bought and is known by the id that owner
      // recorded: the venue cannot tell one holding's stop, or its size, from another's.
      return *fail(base::Errorf("modify tp/sl on %s: %w", symbol_, ErrBlindVenueSizeRequired),
                   false);
    }
    if (auto end = listOurs()) return *end;
    if (auto end = checkLevels()) return *end;
    if (auto end = keepAsItRests()) return *end;
    if (auto end = cancelAndConfirm()) return *end;
    if (auto end = learnWhatItSold()) return *end;
    if (s_.shape == ProtectionShape::kOnPosition) return placeOnPosition();
    if (s_.shape == ProtectionShape::kOneOrder) return placeOneOrder();
    if (sl_) {
      if (auto end = placeStop()) return *end;
    }
    if (tp_) {
      if (auto end = placeTakeProfit()) return *end;
    }
    if (tpRefused_) return *fail(tpRefused_);
    return done();
  }

 private:
  using End = std::optional<StopMoveOutcome>;

  // ---- list ----

  End listOurs() {
    auto listed = venue_.ListProtective(ctx_);
    if (!listed) {
      // A holding with no stop of its own has nothing to cancel: its stop goes out all the
      // same; only a placement without a verdict would need the listing, and it then cannot
      // tell the new stop from another holding's. One whose earlier stop may still land must
      // see first whether it did.
      if (!holding_ || !holding_->stopID.empty() || !unconfirmedClient_.empty()) {
        return fail(base::Errorf("modify tp/sl on %s: read resting %s: %w", symbol_, s_.orders,
                                 BeforeOrderSent(listed.error())),
                    false);
      }
      beforeKnown_ = false;
    } else {
      before_ = std::move(*listed);
    }
    for (const ProtectiveOrder& o : before_) seen_.insert(o.OrderID);

    if (holding_) {
      size_ = holding_->size;
      if (!holding_->stopID.empty()) {
        believedStop_ = true;
        bool found = false;
        for (ProtectiveOrder o : before_) {
          if (o.OrderID != holding_->stopID) continue;
          if (!o.Stop || !(*o.Stop > 0)) o.Stop = holding_->stopLevel;
          scope_.push_back(std::move(o));
          found = true;
          break;
        }
        if (!found) {
          base::Error unread;
          const GoneStop gone = goneStop(holding_->stopID, unread);
          if (gone == GoneStop::kFilled) return filledEnd(holding_->stopID, holding_->stopLevel);
          if (gone == GoneStop::kUnread) {
            // It may have sold the holding: a new sell waits until its state can be read. Its id
            // is kept, beside ErrProtectionLost, so that its fill can still be learnt.
            setStop(holding_->stopID, holding_->stopLevel);
            return failUnconfirmed(base::Errorf(
                "modify tp/sl on %s: the stop %s this app placed is no longer listed at the venue "
                "and its state could not be read (%v); it may have sold the holding, so no new "
                "stop was placed: stop not confirmed",
                symbol_, holding_->stopID, unread));
          }
          base::Logf(
              "[stop move] %s: the stop %s this app placed is no longer listed at the venue; the "
              "new stop goes out without cancelling it",
              symbol_, holding_->stopID);
        }
      }
      if (!unconfirmedClient_.empty()) {
        if (auto end = lookForUnconfirmed()) return end;
      }
    } else {
      if (!unconfirmedClient_.empty()) {
        if (auto end = settleUnconfirmed()) return end;
      }
      for (const ProtectiveOrder& o : before_) {
        if (!ours(o)) continue;
        switch (s_.shape) {
          case ProtectionShape::kSeparateLegs:
            if ((sl_ && o.Stop) || (tp_ && o.TakeProfit)) scope_.push_back(o);
            break;
          case ProtectionShape::kOneOrder:
            scope_.push_back(o);
            break;
          case ProtectionShape::kOnPosition:
          case ProtectionShape::kHoldingStop:  // moved only with the holding (Run)
            break;
        }
        // The levels the one order (or the position) carries, kept where the move names none.
        if (!carriedStop_ && o.Stop && *o.Stop > 0) carriedStop_ = o.Stop;
        if (!carriedTP_ && o.TakeProfit && *o.TakeProfit > 0) carriedTP_ = o.TakeProfit;
      }
    }
    for (const ProtectiveOrder& o : scope_) {
      if (o.Stop) {
        priorStop_ = o;
        setStop(o.OrderID, *o.Stop);
      }
    }
    hadStop_ = priorStop_.has_value() || believedStop_;
    return std::nullopt;
  }

  // The holding's stop the move found already rests at the level and size asked (a stop put
  // back, or one placed earlier without a verdict that landed): it is kept as it rests.
  End keepAsItRests() {
    if (!holding_ || !sl_ || !placeableSL_ || scope_.size() != 1) return std::nullopt;
    const ProtectiveOrder& o = scope_.front();
    if (!o.Stop || !sameLevel(o.Stop, placeableSL_) || !(o.Size > 0) || !(size_ > 0) ||
        !sameLevel(o.Size, size_)) {
      return std::nullopt;
    }
    setStop(o.OrderID, *o.Stop);
    return done();
  }

  // The holding's stop placed earlier without a verdict, by its client order id: listed, it is
  // the holding's stop now; gone, what became of it decides whether anything may be placed.
  End lookForUnconfirmed() {
    for (ProtectiveOrder o : before_) {
      if (!venue_.IsPlacement(o, unconfirmedClient_)) continue;
      base::Logf("[stop move] %s: the stop placed earlier without a verdict rests as %s", symbol_,
                 o.OrderID);
      if (!o.Stop || !(*o.Stop > 0)) o.Stop = holding_->stopLevel;
      unconfirmedClient_.clear();
      believedStop_ = true;
      scope_.push_back(std::move(o));
      return std::nullopt;
    }
    auto found = venue_.FindStop(ctx_, unconfirmedClient_);
    if (!found && base::Is(found.error(), ErrStopsNotRead)) {
      // Nothing more can be learnt of it: the listing, a pass or more after it went out, is
      // the venue's word that it does not rest.
      unconfirmedClient_.clear();
      return std::nullopt;
    }
    if (found && *found) {
      const ExchangeOrderStatus& st = **found;
      const std::string id = st.ExchangeOrderID.empty() ? st.OrderID : st.ExchangeOrderID;
      if (OwnStopFilled(st) && !id.empty()) {
        unconfirmedClient_.clear();
        return filledEnd(id, holding_->stopLevel);
      }
      const OwnStopState state = OwnStopStateOf(st);
      if (state.ended) {
        // It ended, and what it sold before stays sold: the new stop covers what is left.
        const std::string named = id.empty() ? unconfirmedClient_ : id;
        unconfirmedClient_.clear();
        readGone_.insert(named);
        if (auto end = noteSold(EndedStopSale(named, state), holding_->stopLevel)) {
          return end;
        }
        return std::nullopt;
      }
    } else if (found) {
      unconfirmedClient_.clear();
      return std::nullopt;
    }
    // Not listed, yet working or partly filled as the venue tells, or not told at all: a new
    // sell could rest beside it, or sell what it sold. A stop of the holding still listed stays
    // as it rests.
    const base::Error why = base::Errorf(
        "modify tp/sl on %s: the stop placed earlier under client order id %s without a verdict "
        "is not listed at the venue, and what became of it cannot be told (%s); nothing was "
        "placed: stop not confirmed",
        symbol_, unconfirmedClient_,
        found ? base::Sprintf("its state is %q", (*found)->Status) : found.error().Text());
    for (const ProtectiveOrder& o : scope_) {
      if (!o.Stop) continue;
      setStop(o.OrderID, *o.Stop);
      return fail(why);
    }
    return failUnconfirmed(why);
  }

  // Elsewhere than on a holding, a stop of the position placed earlier without a verdict: listed,
  // it is one of ours and is replaced with the others; gone, its state decides. One that filled
  // closed the position; one that never stood, or was cancelled, is forgotten; one whose fate
  // cannot be told stays named for the next move, as a position-wide stop beside the new one
  // sells nothing twice.
  End settleUnconfirmed() {
    for (const ProtectiveOrder& o : before_) {
      if (venue_.IsPlacement(o, unconfirmedClient_)) {
        base::Logf("[stop move] %s: the stop placed earlier without a verdict rests as %s", symbol_,
                   o.OrderID);
        // A move of the take-profit alone leaves it resting, still named for the next stop move.
        if (sl_) {
          unconfirmedClient_.clear();
          landedLate_ = o.OrderID;
        }
        return std::nullopt;
      }
    }
    auto found = venue_.FindStop(ctx_, unconfirmedClient_);
    if (!found) {
      // A venue whose stops cannot be read by id says all it can in its listing: it does not
      // rest. One whose reads of the stop's own record (its state, its fills) cannot tell keeps
      // it named: it may have sold, and the position's total shows nothing of one sized to a
      // share of it; the id stays for the next move and the settlement, which tell the user.
      if (base::Is(found.error(), ErrStopsNotRead)) unconfirmedClient_.clear();
      return std::nullopt;
    }
    if (!*found) {
      unconfirmedClient_.clear();
      return std::nullopt;
    }
    const ExchangeOrderStatus& st = **found;
    const std::string id = st.ExchangeOrderID.empty() ? st.OrderID : st.ExchangeOrderID;
    // Gone from the listing having sold (whole, or the part its fills show): it closed what it
    // was placed for, and the settlement books what it sold.
    if ((OwnStopFilled(st) || OwnStopStateOf(st).filledQty > 0) && !id.empty()) {
      unconfirmedClient_.clear();
      return filledEnd(id, sl_.value_or(0));
    }
    if (st.Status == kStatusCancelled || st.Status == kStatusRejected) unconfirmedClient_.clear();
    return std::nullopt;
  }

  // ---- check ----

  End checkLevels() {
    auto position = venue_.Position(ctx_);
    if (!position) {
      return fail(
          base::Errorf("modify tp/sl on %s: %w", symbol_, BeforeOrderSent(position.error())));
    }
    for (const bool stop : {true, false}) {
      const std::optional<double>& level = stop ? sl_ : tp_;
      if (!level) continue;
      base::Error why;
      auto at = venue_.PlaceableLevel(ctx_, stop, *level, size_);
      if (!at) {
        why = BeforeOrderSent(at.error());
      } else if (!(*at > 0)) {
        why = base::Errorf("it comes to %v on the venue's price grid", *at);
      } else if (position->Market > 0) {
        // A long's stop and a short's take-profit lie below the market, the others above.
        const bool below = stop != position->Short;
        if (below && !(*at < position->Market)) {
          why = base::Errorf("it is not below the market price %v", position->Market);
        } else if (!below && !(*at > position->Market)) {
          why = base::Errorf("it is not above the market price %v", position->Market);
        }
      }
      if (why && !stop && sl_ && s_.shape != ProtectionShape::kOneOrder) {
        // A take-profit the venue cannot take never keeps the stop from moving: it is left as
        // it rests, and the move says so once the stop is in place.
        tpRefused_ = base::Errorf(
            "modify tp/sl on %s: the new take-profit at %v cannot be placed (%w); the take-profit "
            "was left as it rests",
            symbol_, *level, why);
        tp_.reset();
        std::erase_if(scope_, [](const ProtectiveOrder& o) { return !o.Stop; });
        continue;
      }
      if (why) {
        return fail(
            base::Errorf("modify tp/sl on %s: the new %s at %v cannot be placed (%w); "
                         "nothing was cancelled",
                         symbol_, stop ? "stop" : "take-profit", *level, why));
      }
      (stop ? placeableSL_ : placeableTP_) = *at;
    }
    return std::nullopt;
  }

  // ---- cancel and confirm ----

  End cancelAndConfirm() {
    if (scope_.empty()) return std::nullopt;
    if (ctx_.Done()) {
      return fail(
          base::Errorf("modify tp/sl on %s: %w; nothing was cancelled", symbol_, ctx_.Err()));
    }
    auto [finish, cancel] = base::WithTimeout(base::WithoutCancel(ctx_), kFinishTimeout);
    finish_ = std::move(finish);
    finishCancel_ = std::move(cancel);
    finishing_ = true;

    std::optional<ProtectiveOrder> refused;
    base::Error refusal;
    for (const ProtectiveOrder& o : scope_) {
      // Past a refused cancel only take-profits are still cancelled: each comes back below at the
      // move's size, so that one sized to more than the position holds now does not wait on the
      // stop's refusal, while no stop is taken away beside the one that stays.
      if (refused && o.Stop) continue;
      auto c = venue_.CancelProtective(finish_, o);
      const Verdict v = verdictOf(c ? base::Error() : c.error());
      if (v == Verdict::kRefused) {
        if (!refused) {
          refused = o;
          refusal = c.error();
        }
        continue;
      }
      (v == Verdict::kDone ? gone_ : unsure_).push_back(o);
      if (v == Verdict::kUnknown && !unsureFailure_) unsureFailure_ = c.error();
      if (o.Stop) clearStop();
    }

    std::vector<ProtectiveOrder> standing;
    int reads = 0;
    if (!gone_.empty() || !unsure_.empty()) {
      std::set<std::string> ids = idsOf(gone_);
      ids.merge(idsOf(unsure_));
      Listings l = waitGone(finish_, venue_, ids);
      reads = l.reads;
      if (l.failure) {
        if (!unsure_.empty()) {
          // A cancel without a verdict that no listing settles: the order may still rest, so
          // nothing may go out over it, and no stop can be vouched for -- but a stop among them
          // keeps its id, for the next move or close to cancel.
          keepUnconfirmed(unsure_);
          return fail(base::Errorf(
              "modify tp/sl on %s: cancelling %s %s got no verdict (%v) and the %s could not be "
              "listed to see whether it went (%v); nothing was placed: stop not confirmed",
              symbol_, kindOf(unsure_.front()), unsure_.front().OrderID, unsureFailure_, s_.orders,
              l.failure));
        }
        // Every cancel was acknowledged: the old orders are gone, and only they can come back.
        const Rearmed r = rearm(gone_);
        return fail(
            base::Errorf("modify tp/sl on %s: the cancelled %s could not be listed to "
                         "confirm they are gone (%w); nothing new was placed%s",
                         symbol_, s_.orders, l.failure, rearmWords(r)));
      }
      // Still listed after every read: an order whose cancel got no verdict did not go and
      // stands; one whose cancel was acknowledged is on its way out, and can be vouched for no
      // more than re-armed -- yet it may rest a while longer, so a stop keeps its id.
      standing = l.still;
      const std::set<std::string> still = idsOf(standing);
      std::vector<ProtectiveOrder> leaving;
      for (const ProtectiveOrder& o : gone_) {
        if (still.contains(o.OrderID)) leaving.push_back(o);
      }
      keepUnconfirmed(leaving);
      std::erase_if(gone_, [&](const ProtectiveOrder& o) { return still.contains(o.OrderID); });
      for (const ProtectiveOrder& o : unsure_) {
        if (!still.contains(o.OrderID)) {
          // Gone, but not surely by our cancel.
          if (o.Stop) {
            base::Error unread;
            const GoneStop gone = goneStop(o.OrderID, unread);
            if (gone == GoneStop::kFilled) return filledEnd(o.OrderID, *o.Stop);
            if (gone == GoneStop::kUnread && holding_) {
              // It may have sold the holding: a new sell waits until its state can be read.
              setStop(o.OrderID, *o.Stop);
              return failUnconfirmed(base::Errorf(
                  "modify tp/sl on %s: cancelling the stop %s got no verdict (%v) and it is no "
                  "longer listed, but its state could not be read (%v); it may have sold the "
                  "holding, so no new stop was placed: stop not confirmed",
                  symbol_, o.OrderID, unsureFailure_, unread));
            }
          }
          gone_.push_back(o);
        } else if (o.Stop) {
          setStop(o.OrderID, *o.Stop);
        }
      }
      unsure_.clear();
    }
    if (refused && refused->Stop) {
      // A stop that filled cannot be cancelled: the position is closed, and what the move
      // cancelled before it stays cancelled.
      if (auto end = filledStop(refused->OrderID, *refused->Stop)) return end;
      setStop(refused->OrderID, *refused->Stop);
    }

    if (!refused && standing.empty()) return std::nullopt;
    // The move cannot go on: what it cancelled comes back, what would not go stays.
    const Rearmed r = rearm(gone_);
    if (!refused) {
      return fail(base::Errorf(
          "modify tp/sl on %s: %d cancelled %s still listed after %d read(s); "
          "refusing to place over them%s",
          symbol_, static_cast<int>(standing.size()), counted(s_.orders), reads, rearmWords(r)));
    }
    const ProtectiveOrder& o = *refused;
    if (gone_.empty()) {
      return fail(
          base::Errorf("modify tp/sl on %s: cancel the resting %s %s (%s) refused, the "
                       "previous %s still rests and nothing was placed: %w",
                       symbol_, kindOf(o), o.OrderID, o.ClientOrderID, kindOf(o), refusal));
    }
    if (r.stopFailure || r.tpFailure) {
      const bool stopLost = !r.stopFailure.IsNil();
      const ProtectiveOrder* failed = &gone_.front();
      for (const ProtectiveOrder& g : gone_) {
        if (g.Stop.has_value() == stopLost) failed = &g;
      }
      base::Error failure = base::Errorf(
          "%s: cancel the resting %s %s refused (%v) after the %s had been "
          "cancelled, and re-arming the %s at %v also failed (%v)",
          symbol_, kindOf(o), o.OrderID, refusal, kindOf(*failed), kindOf(*failed),
          levelOf(*failed), stopLost ? r.stopFailure : r.tpFailure);
      if (r.stopFailure && !stopAfter_)
        failure = base::Errorf("%w: %w", failure, ErrProtectionLost);
      return fail(failure);
    }
    return fail(
        base::Errorf("modify tp/sl on %s: cancel the resting %s %s (%s) refused, the "
                     "previous %s still rests, %s and nothing new was placed: %w",
                     symbol_, kindOf(o), o.OrderID, o.ClientOrderID, kindOf(o),
                     base::Join(r.said, ", "), refusal));
  }

  // ---- place ----

  End placeStop() {
    const Placed p = place(ProtectivePlacement{.Stop = sl_, .Size = size_});
    if (p.verdict == Verdict::kDone) {
      setStop(p.id, *sl_);
      return std::nullopt;
    }
    if (p.verdict == Verdict::kUnknown) return notConfirmed("stop", *sl_, p, true);
    if (p.unseen > 0 && s_.shape == ProtectionShape::kHoldingStop) {
      // A holding's stop reserves nothing at some venues: were the new one to land late beside a
      // re-armed one, two sells would rest for one holding. Neither is claimed, and the new one
      // is looked for by its client order id before anything is placed again.
      clearStop();
      if (!p.clientID.empty()) unconfirmedClient_ = p.clientID;
      return fail(base::Errorf(
          "%s: the new stop at %v got no verdict (%v) and no listing of the %s in %d showed it: "
          "stop not confirmed, so nothing was re-armed over it and no stop is recorded at the "
          "venue%s: %w",
          symbol_, *sl_, p.failure, s_.orders, p.unseen,
          p.clientID.empty()
              ? std::string()
              : base::Sprintf(" (it is looked for under client order id %s before the next one)",
                              p.clientID),
          ErrProtectionLost));
    }
    // Elsewhere a position-wide stop may land late beside the one re-armed: it sells nothing twice,
    // and is named for the next move, the sweep or a restart to find.
    if (p.unseen > 0 && !p.clientID.empty()) unconfirmedClient_ = p.clientID;
    const Rearmed r = rearm(gone_);
    const std::string tpWords = r.tpFailure ? base::Sprintf(
                                                  "; re-arming the previous take-profit also "
                                                  "failed (%v)",
                                                  r.tpFailure)
                                            : "";
    // A placement no listing showed was not refused: it may still land, and the words say so.
    const std::string mayLand =
        p.unseen > 0
            ? base::Sprintf(
                  "; it got no verdict and no listing of the %s in %d showed it, so it may still "
                  "land%s",
                  s_.orders, p.unseen,
                  p.clientID.empty() ? std::string()
                                     : base::Sprintf(" (it is looked for under client order id %s "
                                                     "by the next move and the sweep)",
                                                     p.clientID))
            : std::string();
    // Past the cancels, every order the move replaces is gone.
    if (!priorStop_) {
      if (p.unseen > 0) {
        return fail(
            base::Errorf("set stop loss on %s: the new stop at %v is not confirmed (%w)%s%s",
                         symbol_, *sl_, p.failure, mayLand, tpWords));
      }
      return fail(base::Errorf("set stop loss on %s: %w%s", symbol_, p.failure, tpWords));
    }
    const double prior = *priorStop_->Stop;
    if (r.stop && p.unseen > 0) {
      return fail(
          base::Errorf("%s: stop move to %v not confirmed (%w)%s; the previous stop at %v was "
                       "re-armed%s",
                       symbol_, *sl_, p.failure, mayLand, prior, tpWords));
    }
    if (r.stop) {
      return fail(
          base::Errorf("%s: stop move to %v refused (%w); the previous stop at %v was "
                       "re-armed%s",
                       symbol_, *sl_, p.failure, prior, tpWords));
    }
    return fail(
        base::Errorf("%s: STOP MOVE FAILED AND THE POSITION IS NOW UNPROTECTED -- the "
                     "previous stop at %v was cancelled, the new stop at %v was refused "
                     "(%v), and re-arming the previous level also failed (%w): %w",
                     symbol_, prior, *sl_, p.failure, r.stopFailure, ErrProtectionLost));
  }

  End placeTakeProfit() {
    const Placed p = place(ProtectivePlacement{.TakeProfit = tp_, .Size = size_});
    if (p.verdict == Verdict::kDone) return std::nullopt;
    if (p.verdict == Verdict::kUnknown) return notConfirmed("take-profit", *tp_, p, false);
    std::vector<ProtectiveOrder> cancelledTP;
    for (const ProtectiveOrder& o : gone_) {
      if (o.TakeProfit) cancelledTP.push_back(o);
    }
    if (cancelledTP.empty()) {
      return fail(base::Errorf("set take profit on %s: %w", symbol_, p.failure));
    }
    const double prior = *cancelledTP.back().TakeProfit;
    const Rearmed r = rearm(cancelledTP);
    if (!r.tpFailure && p.unseen > 0) {
      // Not refused: it may still land beside the one re-armed, and is this connection's to
      // replace on the next move and to sweep with the position.
      return fail(base::Errorf(
          "%s: take-profit move to %v not confirmed (%w); it got no verdict and no listing of the "
          "%s in %d showed it, so it may still land; the previous take-profit at %v was re-armed",
          symbol_, *tp_, p.failure, s_.orders, p.unseen, prior));
    }
    if (!r.tpFailure) {
      return fail(
          base::Errorf("%s: take-profit move to %v refused (%w); the previous "
                       "take-profit at %v was re-armed",
                       symbol_, *tp_, p.failure, prior));
    }
    return fail(base::NewError(
        base::Sprintf("%s: take-profit move failed -- the previous take-profit at %v was "
                      "cancelled, the new one at %v was refused (%v), and re-arming the previous "
                      "level also failed (%v)",
                      symbol_, prior, *tp_, p.failure, r.tpFailure)));
  }

  // One order carries both levels: the new one takes the level the move does not name from
  // the order it replaces.
  StopMoveOutcome placeOneOrder() {
    const ProtectivePlacement want{
        .Stop = sl_ ? sl_ : carriedStop_, .TakeProfit = tp_ ? tp_ : carriedTP_, .Size = size_};
    const std::string what = sl_ ? "stop" : "take-profit";
    const double level = sl_ ? *sl_ : *tp_;
    const Placed p = place(want);
    if (p.verdict == Verdict::kDone) {
      if (want.Stop) setStop(p.id, *want.Stop);
      return done();
    }
    if (p.verdict == Verdict::kUnknown) return *notConfirmed(what, level, p, want.Stop.has_value());
    // A placement no listing showed may still land beside the order re-armed: it is named for the
    // next move, the sweep or a restart to find and take.
    if (p.unseen > 0 && !p.clientID.empty()) unconfirmedClient_ = p.clientID;
    const Rearmed r = rearm(gone_);
    if (gone_.empty()) {
      return *fail(base::Errorf("set %s on %s: %w", what, symbol_, p.failure));
    }
    const ProtectiveOrder& prior = gone_.front();
    if (!r.stopFailure && !r.tpFailure && p.unseen > 0) {
      return *fail(base::Errorf(
          "%s: %s move to %v not confirmed (%w); it got no verdict and no listing of the %s in %d "
          "showed it, so it may still land%s; the previous %s at %v was re-armed",
          symbol_, what, level, p.failure, s_.orders, p.unseen,
          p.clientID.empty() ? std::string()
                             : std::string(" (it is looked for by the next move and the sweep)"),
          kindOf(prior), levelOf(prior)));
    }
    if (!r.stopFailure && !r.tpFailure) {
      return *fail(
          base::Errorf("%s: %s move to %v refused (%w); the previous %s at %v was "
                       "re-armed",
                       symbol_, what, level, p.failure, kindOf(prior), levelOf(prior)));
    }
    const base::Error& rearmFailure = r.stopFailure ? r.stopFailure : r.tpFailure;
    if (!prior.Stop) {
      return *fail(base::NewError(base::Sprintf(
          "%s: %s move failed -- the previous %s at %v was cancelled, the new one at %v was "
          "refused (%v), and re-arming the previous level also failed (%v)",
          symbol_, what, kindOf(prior), levelOf(prior), level, p.failure, rearmFailure)));
    }
    return *fail(base::Errorf(
        "%s: STOP MOVE FAILED AND THE POSITION IS NOW UNPROTECTED -- the "
        "previous stop at %v was cancelled, the new %s at %v was refused "
        "(%v), and re-arming the previous level also failed (%w): %w",
        symbol_, levelOf(prior), what, level, p.failure, rearmFailure, ErrProtectionLost));
  }

  // The position carries the levels: a placement replaces them, or leaves them as they were.
  StopMoveOutcome placeOnPosition() {
    auto placed = venue_.PlaceProtective(ctx_, ProtectivePlacement{.Stop = sl_, .TakeProfit = tp_});
    // The position carries the new stop, under no order id of its own: its level is named, so
    // that a failure beside it (a take-profit left out) does not hide that the stop moved.
    auto moved = [&] {
      if (sl_) setStop("", *sl_);
      return tpRefused_ ? *fail(tpRefused_) : done();
    };
    if (placed) return moved();
    if (verdictOf(placed.error()) == Verdict::kUnknown) {
      const Listings l = listUntil(base::WithoutCancel(ctx_), venue_,
                                   [&](const std::vector<ProtectiveOrder>& listed) {
                                     for (const ProtectiveOrder& o : listed) {
                                       if (o.Own && sameLevel(o.Stop, placeableSL_) &&
                                           sameLevel(o.TakeProfit, placeableTP_)) {
                                         return true;
                                       }
                                     }
                                     return false;
                                   });
      if (l.settled) return moved();
      if (l.failure) {
        return *fail(
            base::Errorf("%s: the new levels got no verdict (%v) and the position could "
                         "not be read to see whether they hold (%v): levels not confirmed",
                         symbol_, placed.error(), l.failure));
      }
    }
    return *fail(base::Errorf("modify tp/sl on %s: %w; the position keeps its previous levels",
                              symbol_, placed.error()));
  }

  // ---- the steps' helpers ----

  // Places one protective order. One without a verdict is never sent again: the orders are
  // listed over the settings' window (a venue's engine may take it late), and a new order of ours
  // carrying its levels counts as placed; none seen means it did not go through as far as the
  // move can tell.
  Placed place(ProtectivePlacement want, bool rearming = false) {
    const base::Context& ctx = finishing_ ? finish_ : ctx_;
    // Every order goes out under a client order id the caller knows, so that one without a
    // verdict can be looked for later, after a restart too; where the venue names none, under
    // the key it finds it by.
    if (want.ClientOrderID.empty()) want.ClientOrderID = nameFor(want, rearming);
    const std::string key = venue_.PlacementKey(ctx, want);
    auto r = venue_.PlaceProtective(ctx, want);
    if (r) {
      seen_.insert(*r);
      restsTakeProfit(want);
      return Placed{.id = *r};
    }
    if (verdictOf(r.error()) == Verdict::kRefused) {
      return Placed{.verdict = Verdict::kRefused, .failure = r.error()};
    }
    if (!beforeKnown_) {
      return Placed{.verdict = Verdict::kUnknown,
                    .failure = r.error(),
                    .listing = base::NewError("the orders resting before it are not known"),
                    .clientID = key};
    }
    // On a venue that cannot mark our orders, a new one counts only with the very levels placed.
    auto placedAt = [&](const std::optional<double>& asked, const std::optional<double>& moved,
                        const std::optional<double>& gridded) {
      return asked && moved && gridded && *asked == *moved ? gridded : asked;
    };
    const std::optional<double> wantSL = placedAt(want.Stop, sl_, placeableSL_);
    const std::optional<double> wantTP = placedAt(want.TakeProfit, tp_, placeableTP_);
    std::string found;
    const Listings l = listUntil(ctx, venue_, [&](const std::vector<ProtectiveOrder>& listed) {
      for (const ProtectiveOrder& o : listed) {
        if (seen_.contains(o.OrderID)) continue;
        if (venue_.IsPlacement(o, key)) {
          found = o.OrderID;
          return true;
        }
        if ((want.Stop && !o.Stop) || (want.TakeProfit && !o.TakeProfit)) continue;
        if (venue_.IsRecordedElsewhere(o.OrderID) || venue_.IsRecordedElsewhere(o.ClientOrderID)) {
          continue;
        }
        const bool ownHere = o.Own && ownedHere(o);
        if (!ownHere &&
            !(s_.scopeByRecord && sameLevel(o.Stop, wantSL) && sameLevel(o.TakeProfit, wantTP))) {
          continue;
        }
        found = o.OrderID;
        return true;
      }
      return false;
    });
    if (l.settled) {
      seen_.insert(found);
      restsTakeProfit(want);
      base::Logf("[stop move] %s: the %s placed without a verdict rests as %s", symbol_,
                 kindOf(ProtectiveOrder{.Stop = want.Stop, .TakeProfit = want.TakeProfit}), found);
      return Placed{.id = found};
    }
    if (l.failure) {
      return Placed{.verdict = Verdict::kUnknown,
                    .failure = r.error(),
                    .listing = l.failure,
                    .clientID = key};
    }
    return Placed{
        .verdict = Verdict::kRefused, .failure = r.error(), .unseen = l.reads, .clientID = key};
  }

  // A take-profit of its own that rests now went out under this id: the caller reads it by the id
  // once the position is gone, whether it is the new one or the previous one put back. A venue
  // that names none of its orders carries no such id.
  void restsTakeProfit(const ProtectivePlacement& want) {
    if (s_.namesOrders && want.TakeProfit && !want.Stop && !want.ClientOrderID.empty()) {
      tpClientID_ = want.ClientOrderID;
    }
  }

  // Places the given cancelled orders again at their previous levels, each in turn.
  Rearmed rearm(const std::vector<ProtectiveOrder>& orders) {
    Rearmed out;
    for (const ProtectiveOrder& o : orders) {
      base::Error failure;
      if (!(levelOf(o) > 0)) {
        failure = base::Errorf("the cancelled %s %s carried no trigger price to re-arm at",
                               kindOf(o), o.OrderID);
      } else {
        const Placed p = place(
            ProtectivePlacement{
                .Stop = o.Stop, .TakeProfit = o.TakeProfit, .Size = size_ > 0 ? size_ : o.Size},
            true);
        if (p.verdict == Verdict::kDone) {
          base::Logf("[stop move] %s: re-armed the previous %s at %v (order %s)", symbol_,
                     kindOf(o), levelOf(o), p.id);
          out.said.push_back(base::Sprintf("the %s was re-armed at %v", kindOf(o), levelOf(o)));
          if (o.Stop) {
            out.stop = true;
            setStop(p.id, *o.Stop);
          }
          continue;
        }
        failure = p.verdict == Verdict::kRefused
                      ? p.failure
                      : base::Errorf(
                            "no verdict (%v), and the %s could not be listed to see "
                            "whether it rests (%v): stop not confirmed",
                            p.failure, s_.orders, p.listing);
        // A re-armed stop of a holding that may still land is looked for before the next one.
        if (o.Stop && !p.clientID.empty() && (p.verdict == Verdict::kUnknown || p.unseen > 0)) {
          unconfirmedClient_ = p.clientID;
        }
      }
      base::Error& kept = o.Stop ? out.stopFailure : out.tpFailure;
      if (!kept) kept = failure;
    }
    return out;
  }

  // Ends the move when our stop id filled at the venue: the position is closed by it, so
  // nothing goes out in its place, and the stop is named so that its fill settles the record.
  // Nothing when it did not fill or its state cannot be read.
  End filledStop(const std::string& id, double level) {
    base::Error unread;
    if (goneStop(id, unread) != GoneStop::kFilled) return std::nullopt;
    return filledEnd(id, level);
  }

  // What became of our stop id, read by its id: unread (why) when the venue could not say. A
  // venue whose stops are not read at all answers unfilled: nothing more can be learnt there.
  GoneStop goneStop(const std::string& id, base::Error& why) {
    auto st = venue_.ReadStop(finishing_ ? finish_ : ctx_, id);
    if (st) {
      readGone_.insert(id);
      if (st->filled) return GoneStop::kFilled;
      // A holding's stop that sold a part before it ended: the holding is that much smaller.
      if (holding_) soldNoted_ = accumulate(EndedStopSale(id, *st));
      return GoneStop::kUnfilled;
    }
    if (base::Is(st.error(), ErrStopsNotRead)) return GoneStop::kUnfilled;
    why = st.error();
    return GoneStop::kUnread;
  }

  // Adds a stop's sale to what the holding's stops sold; false when it sold nothing.
  bool accumulate(const StopSale& sale) {
    if (!sale.Sold()) return soldNoted_;
    const double before = sold_.Quantity;
    sold_.Quantity += sale.Quantity;
    sold_.AvgPrice =
        sold_.AvgPrice > 0 && sale.AvgPrice > 0
            ? (sold_.AvgPrice * before + sale.AvgPrice * sale.Quantity) / sold_.Quantity
            : (before > 0 ? 0 : sale.AvgPrice);
    if (sold_.OrderID.empty()) sold_.OrderID = sale.OrderID;
    size_ -= sale.Quantity;
    base::Logf(
        "[stop move] %s: this app's stop %s sold %v of the holding before it ended; the new stop "
        "covers the %v left",
        symbol_, sale.OrderID, sale.Quantity, std::max(size_, 0.0));
    return true;
  }

  // The move's word on a stop's sale: a holding its stops sold whole is closed by them (nothing
  // is placed, and the stop is named for the settlement of filled stops).
  End noteSold(const StopSale& sale, double level) {
    soldNoted_ = accumulate(sale);
    if (soldNoted_ && !(size_ > 0)) return filledEnd(sale.OrderID, level);
    return std::nullopt;
  }

  // ---- learn ----

  // A holding's stop the move cancelled may have sold a part of the holding before the cancel took
  // effect; once gone, what it sold is final and is read by its id. The new stop covers only what
  // is left. A stop whose state cannot be read may have sold any of it: nothing is placed over it.
  End learnWhatItSold() {
    if (!holding_ || !sl_) return std::nullopt;
    for (const ProtectiveOrder& o : gone_) {
      if (!o.Stop || readGone_.contains(o.OrderID)) continue;
      base::Error unread;
      const GoneStop gone = goneStop(o.OrderID, unread);
      if (gone == GoneStop::kFilled) return filledEnd(o.OrderID, *o.Stop);
      if (gone == GoneStop::kUnread && StopReadUnanswered(unread)) {
        setStop(o.OrderID, *o.Stop);
        return failUnconfirmed(base::Errorf(
            "modify tp/sl on %s: the stop %s was cancelled, but what it sold of the holding before "
            "could not be read (%v); no new stop was placed, since one sized to the whole could "
            "sell what it sold: stop not confirmed",
            symbol_, o.OrderID, unread));
      }
    }
    if (soldNoted_ && !(size_ > 0)) return filledEnd(sold_.OrderID, holding_->stopLevel);
    return std::nullopt;
  }

  End filledEnd(const std::string& id, double level) {
    setStop(id, level);
    return fail(
        base::Errorf("modify tp/sl on %s: this program's stop %s at %v filled at the venue and "
                     "closed the position; nothing was placed: %w",
                     symbol_, id, level, ErrNothingToReduce));
  }

  // Ends the move placing nothing over a stop of ours that may still rest or may have filled:
  // no stop is vouched for, and the one set (if any) is named beside ErrProtectionLost.
  End failUnconfirmed(base::Error failure) {
    if (stopAfter_) {
      unconfirmed_ = ProtectiveOrder{.OrderID = stopID_, .Stop = stopLevel_};
      clearStop();
    }
    believedStop_ = true;
    hadStop_ = true;
    return fail(base::Wrapped(failure.Text(), {failure, ErrProtectionLost}));
  }

  StopMoveOutcome done() const {
    return StopMoveOutcome{.stopID = stopID_,
                           .stopLevel = stopLevel_,
                           .unconfirmed = unconfirmedClient_,
                           .sold = sold_,
                           .takeProfitClientID = tpClientID_};
  }

  // The words a failure adds about what was re-armed.
  static std::string rearmWords(const Rearmed& r) {
    std::string out;
    if (!r.said.empty()) out += "; " + base::Join(r.said, ", ");
    if (r.stopFailure)
      out += base::Sprintf("; re-arming the previous stop failed (%v)", r.stopFailure);
    if (r.tpFailure) {
      out += base::Sprintf("; re-arming the previous take-profit failed (%v)", r.tpFailure);
    }
    return out;
  }

  // A placement without a verdict whose orders could not be listed: it may or may not rest.
  // When it carries the stop, no stop can be vouched for.
  End notConfirmed(std::string_view what, double level, const Placed& p, bool stop) {
    base::Error failure = base::Errorf(
        "%s: the new %s at %v got no verdict (%v) and the %s could not be "
        "listed to see whether it rests (%v): %s not confirmed",
        symbol_, what, level, p.failure, s_.orders, p.listing, stop ? "stop" : "take-profit");
    if (!stop) return fail(failure);
    clearStop();
    if (!p.clientID.empty()) unconfirmedClient_ = p.clientID;
    return fail(base::Wrapped(failure.Text(), {failure, ErrProtectionLost}));
  }

  static bool sameLevel(const std::optional<double>& has, const std::optional<double>& want) {
    if (!want) return true;
    if (!has) return false;
    const double d = *has - *want;
    return d < 1e-9 * (*want > 1 ? *want : 1) && -d < 1e-9 * (*want > 1 ? *want : 1);
  }

  // Whether a listed order is the program's own, placed for this connection: the venue's mark on
  // an id that names no other connection, or on a venue without a mark, an id the caller
  // recorded. A stop the caller named earlier without a verdict that has landed since is ours.
  bool ours(const ProtectiveOrder& o) const {
    if (venue_.IsRecordedElsewhere(o.OrderID) || venue_.IsRecordedElsewhere(o.ClientOrderID)) {
      return false;
    }
    if (!landedLate_.empty() && o.OrderID == landedLate_) return true;
    if (!s_.scopeByRecord) return o.Own && ownedHere(o);
    return recorded(o);
  }

  bool recorded(const ProtectiveOrder& o) const {
    return std::find(recorded_.begin(), recorded_.end(), o.OrderID) != recorded_.end();
  }

  // Whether one of our orders is this connection's: its id names the connection, or the caller
  // names that very order (an id naming no connection is any connection's of the account).
  bool ownedHere(const ProtectiveOrder& o) const {
    if (names_.owner.empty() || ProtectiveIDOf(o.ClientOrderID, names_.owner)) return true;
    if (recorded(o)) return true;
    const std::string& c = o.ClientOrderID;
    return venue_.IsPlacement(o, unconfirmedClient_) ||
           (!c.empty() && (c == names_.stop || c == names_.takeProfit || c == names_.rearmStop ||
                           c == names_.rearmTakeProfit));
  }

  // The client order id an order of want's kind goes out under: the caller's for its role, else
  // one made up for the connection, where the venue names its orders. An id is used once a move.
  std::string nameFor(const ProtectivePlacement& want, bool rearming) {
    if (!s_.namesOrders && !s_.findsUnnamed) return "";
    const bool stop = want.Stop.has_value();
    std::string id = stop ? (rearming ? names_.rearmStop : names_.stop)
                          : (rearming ? names_.rearmTakeProfit : names_.takeProfit);
    if (id.empty() || usedNames_.contains(id)) {
      // Without an owner the id must name no connection: one naming the empty one would be
      // another connection's to every real one, and never moved or swept again.
      const std::string_view prefix = stop ? kOwnStopPrefix : kOwnTakeProfitPrefix;
      id = names_.owner.empty() ? NewOwnConditionalClientOrderID(prefix)
                                : ProtectiveClientOrderID(prefix, names_.owner);
    }
    usedNames_.insert(id);
    return id;
  }

  // A stop among orders that may still rest though the move could not keep them: it is named
  // when no stop of ours can be vouched for, beside ErrProtectionLost.
  void keepUnconfirmed(const std::vector<ProtectiveOrder>& orders) {
    for (const ProtectiveOrder& o : orders) {
      if (o.Stop && !unconfirmed_) unconfirmed_ = o;
    }
  }

  void setStop(std::string id, double level) {
    stopAfter_ = true;
    stopID_ = std::move(id);
    stopLevel_ = level;
  }
  void clearStop() {
    stopAfter_ = false;
    stopID_.clear();
    stopLevel_ = 0;
  }

  // Ends the move with failure, which learns the stop resting now and, when the move leaves no
  // stop where one rested, ErrProtectionLost.
  End fail(base::Error failure, bool known = true) {
    if (known && hadStop_ && !stopAfter_ && !base::Is(failure, ErrProtectionLost)) {
      failure = base::Wrapped(failure.Text(), {failure, ErrProtectionLost});
    }
    StopMoveFailure detail{.text = failure.Text(),
                           .known = known,
                           .stopID = known ? stopID_ : "",
                           .stopLevel = known ? stopLevel_ : 0};
    if (known && !stopAfter_ && unconfirmed_) {
      detail.stopID = unconfirmed_->OrderID;
      detail.stopLevel = *unconfirmed_->Stop;
    }
    const std::string id = detail.stopID;
    const double level = detail.stopLevel;
    return StopMoveOutcome{.stopID = id,
                           .stopLevel = level,
                           .failure = base::NewTypedError(std::move(detail), {failure}),
                           .unconfirmed = unconfirmedClient_,
                           .sold = sold_,
                           .takeProfitClientID = tpClientID_};
  }

  const base::Context& ctx_;
  base::Context finish_ = base::Background();  // the rest of the move, once a cancel is out
  base::CancelFunc finishCancel_;
  bool finishing_ = false;
  const std::string_view symbol_;
  StopMoveVenue& venue_;
  const StopMoveSettings& s_;
  const std::optional<double> sl_;
  std::optional<double> tp_;
  std::string tpClientID_;  // the take-profit this move placed that rests (restsTakeProfit)
  const std::optional<StopMoveRequest::Holding> holding_;
  const std::vector<std::string> recorded_;
  const StopNames names_;
  std::set<std::string> usedNames_;  // the client order ids this move placed under
  // The order id of a stop named earlier without a verdict, found resting: one of ours.
  std::string landedLate_;

  std::vector<ProtectiveOrder> before_;  // the listing before the move
  bool beforeKnown_ = true;
  std::set<std::string> seen_;          // every order id known before or placed by the move
  std::vector<ProtectiveOrder> scope_;  // our orders the move replaces
  std::optional<ProtectiveOrder> priorStop_;
  std::optional<double> carriedStop_, carriedTP_;
  std::optional<double> placeableSL_, placeableTP_;
  base::Error tpRefused_;  // a take-profit the check left out so that the stop could move
  double size_ = 0;
  // What the holding's stops sold before they ended (learnt from their reads), and the ids read.
  StopSale sold_;
  bool soldNoted_ = false;
  std::set<std::string> readGone_;
  bool believedStop_ = false;  // the caller believes its stop rests
  bool hadStop_ = false;       // a stop of ours rested (or was believed to)
  // The client order id of a holding's stop placed without a verdict that may still land.
  std::string unconfirmedClient_;

  std::vector<ProtectiveOrder> gone_;  // cancelled, and no longer listed
  // Our stop whose cancel the move could not confirm (see keepUnconfirmed).
  std::optional<ProtectiveOrder> unconfirmed_;
  std::vector<ProtectiveOrder> unsure_;  // cancels without a verdict, not yet settled
  base::Error unsureFailure_;            // the first of those cancels' failures

  bool stopAfter_ = false;  // a stop of ours rests now, as far as the move can vouch
  std::string stopID_;
  double stopLevel_ = 0;
};

}  // namespace

StopMoveOutcome MoveProtection(const base::Context& ctx, std::string_view symbol,
                               StopMoveVenue& venue, const StopMoveRequest& request) {
  venue.RecordedElsewhere(request.names.recordedElsewhere);
  return Move(ctx, symbol, venue, request).Run();
}

ProtectiveOrder MarkedLeg(std::string orderID, std::string clientOrderID, bool stop, double level,
                          double size, std::string side) {
  ProtectiveOrder o{.OrderID = std::move(orderID),
                    .Size = size,
                    .Side = std::move(side),
                    .Own = stop ? IsOwnStopClientOrderID(clientOrderID)
                                : IsOwnTakeProfitClientOrderID(clientOrderID)};
  o.ClientOrderID = std::move(clientOrderID);
  (stop ? o.Stop : o.TakeProfit) = level;
  return o;
}

base::Result<ProtectedPosition> StopMoveVenue::Position(const base::Context&) {
  return ProtectedPosition{};
}

base::Result<double> StopMoveVenue::PlaceableLevel(const base::Context&, bool, double level,
                                                   double) {
  return level;
}

std::string StopMoveVenue::PlacementKey(const base::Context&, const ProtectivePlacement& p) {
  return p.ClientOrderID;
}

bool StopMoveVenue::IsPlacement(const ProtectiveOrder& o, std::string_view key) const {
  return !key.empty() && o.ClientOrderID == key && !IsRecordedElsewhere(o.OrderID);
}

base::Result<OwnStopState> StopMoveVenue::ReadStop(const base::Context& ctx,
                                                   const std::string& orderID) const {
  if (!reader_) return base::Unexpected(ErrStopsNotRead);
  return reader_(ctx, orderID);
}

base::Result<std::optional<ExchangeOrderStatus>> StopMoveVenue::FindStop(
    const base::Context& ctx, const std::string& clientOrderID) const {
  if (!finder_) return base::Unexpected(ErrStopsNotRead);
  return finder_(ctx, clientOrderID);
}

bool OwnStopFilled(const ExchangeOrderStatus& st) {
  constexpr double kFilledShare = 0.999;
  return st.Status == kStatusFilled && st.Quantity > 0 &&
         st.FilledQty >= kFilledShare * st.Quantity;
}

OwnStopState OwnStopStateOf(const ExchangeOrderStatus& st) {
  const double filled = std::isfinite(st.FilledQty) && st.FilledQty > 0 ? st.FilledQty : 0;
  const double price = std::isfinite(st.AvgPrice) && st.AvgPrice > 0 ? st.AvgPrice : 0;
  if (OwnStopFilled(st)) {
    return OwnStopState{.filled = true, .avgPrice = price, .filledQty = filled, .ended = true};
  }
  const std::string status = base::ToLower(base::TrimSpace(st.Status));
  // A venue that calls an order filled after it filled only a part ended it there; one that
  // calls it filled and names nothing filled says too little to go by.
  const bool ended = status == kStatusCancelled || status == "canceled" ||
                     status == kStatusRejected || status == "expired" ||
                     (status == kStatusFilled && filled > 0);
  return OwnStopState{.avgPrice = filled > 0 ? price : 0,
                      .cancelled = ended && filled <= 0,
                      .filledQty = filled,
                      .ended = ended};
}

bool StopReadUnanswered(const base::Error& err) {
  return net::IsOutcomeUnknown(err) || net::NeverReachedVenue(err) ||
         base::Is(err, base::ErrCanceled) || base::Is(err, base::ErrDeadlineExceeded);
}

StopSale EndedStopSale(const std::string& orderID, const OwnStopState& st) {
  if (!st.ended || st.filled || !(st.filledQty > 0)) return {};
  return StopSale{.OrderID = orderID, .Quantity = st.filledQty, .AvgPrice = st.avgPrice};
}

base::Result<OwnStopState> ReadOwnStop(const base::Context& ctx, const ConnectorPtr& connector,
                                       const std::string& symbol, const std::string& orderID,
                                       const std::string& owner, base::Time placed_since) {
  if (base::TrimSpace(orderID).empty()) {
    return base::Unexpected(base::NewError("a stop without an id cannot be read"));
  }
  base::Result<ExchangeOrderStatus> st;
  if (auto own = As<ProtectiveOrderReader>(connector)) {
    st = own->ProtectiveOrderState(ctx, symbol, orderID, placed_since);
  } else if (auto scoped = As<SymbolOrderStatusReader>(connector)) {
    st = scoped->GetOrderStatusForSymbol(ctx, symbol, orderID);
  } else {
    st = Unwrapped(connector)->GetOrderStatus(ctx, orderID);
  }
  if (!st) return base::Unexpected(st.error());
  if (st->Status.empty()) {
    return base::Unexpected(base::Errorf("the venue gave no status for order %s", orderID));
  }
  if (!owner.empty() && NamesAConnection(st->ClientOrderID) &&
      !ProtectiveIDOf(st->ClientOrderID, owner)) {
    return base::Unexpected(base::Errorf(
        "the order read under id %s is %s, another connection's, not this one's stop: %w", orderID,
        st->ClientOrderID, ErrAnswerForAnotherOrder));
  }
  OwnStopState state = OwnStopStateOf(*st);
  state.clientOrderID = st->ClientOrderID;
  return state;
}

base::SleepFunc SleepOn(const ReadbackClock* clock) {
  return [clock](const base::Context& ctx, base::Duration d) {
    return (clock != nullptr ? *clock : RealReadbackClock()).Sleep(ctx, d);
  };
}

base::Result<std::string> ReportStopMove(StopMoveOutcome move) {
  if (!move.failure.IsNil()) return base::Unexpected(std::move(move.failure));
  return std::move(move.stopID);
}

base::Result<void> WithoutStopID(const base::Result<std::string>& reported) {
  if (!reported) return base::Unexpected(reported.error());
  return {};
}

SweepOutcome SweepProtection(const base::Context& ctx, std::string_view symbol,
                             StopMoveVenue& venue, const SweepRequest& request) {
  auto listed = venue.ListProtective(ctx);
  if (!listed) {
    return {0, base::Errorf("list the protective %s on %s: %w", venue.Settings().orders, symbol,
                            listed.error())};
  }
  const std::set<std::string> named(request.orderIDs.begin(), request.orderIDs.end());
  std::vector<ProtectiveOrder> targets;
  for (const ProtectiveOrder& o : *listed) {
    const bool sideFits = o.Side.empty() || request.closingSide.empty() ||
                          base::EqualFold(o.Side, request.closingSide);
    const bool namedByClient =
        std::any_of(request.clientOrderIDs.begin(), request.clientOrderIDs.end(),
                    [&](const std::string& key) { return venue.IsPlacement(o, key); });
    const bool ownHere =
        o.Own && (request.owner.empty() || ProtectiveIDOf(o.ClientOrderID, request.owner));
    if (request.sizedOnly && !(o.Size > 0)) continue;
    // Another position of this app records it (by its id, or by the client order id of a
    // take-profit or an unconfirmed stop): it goes with that position, not this one.
    if (!named.contains(o.OrderID) && !namedByClient &&
        (venue.IsRecordedElsewhere(o.OrderID) || venue.IsRecordedElsewhere(o.ClientOrderID))) {
      continue;
    }
    if (named.contains(o.OrderID) || namedByClient || (request.ownOrders && ownHere && sideFits)) {
      targets.push_back(o);
    }
  }
  if (targets.empty()) return {};

  auto [finish, cancel] = base::WithTimeout(base::WithoutCancel(ctx), kFinishTimeout);
  base::Error firstRefusal;
  const StopMoveSettings& s = venue.Settings();
  const base::SleepFunc& sleep = s.sleep ? s.sleep : base::SleepFunc(base::SleepFor);
  std::set<std::string> answered;
  for (const ProtectiveOrder& o : targets) {
    auto c = venue.CancelProtective(finish, o);
    // A cancel turned away for a moment (the venue's rate limit, an outage) is asked again after
    // a pause: what it leaves resting may sell what is no longer the position's meanwhile.
    for (int tried = 1; !c && tried < kSweepCancelTries; ++tried) {
      if (!sleep(finish, s.verifyPause)) break;
      c = venue.CancelProtective(finish, o);
    }
    if (c) answered.insert(o.OrderID);
    if (!c && !firstRefusal) {
      firstRefusal = base::Errorf("cancel %s order %s: %w", symbol, o.OrderID, c.error());
    }
  }
  // A refused cancel of an order that is gone all the same (filled, or cancelled already) is
  // no failure: the listing is the judge.
  Listings l = waitGone(finish, venue, idsOf(targets));
  cancel();
  if (l.failure) {
    return {0, base::Errorf("confirm the protective %s on %s are gone: %w", venue.Settings().orders,
                            symbol, l.failure)};
  }
  SweepOutcome out{.cancelled = static_cast<int>(targets.size() - l.still.size())};
  // A cancel the venue took ends the order where it stood: one listed with nothing filled sold
  // nothing. (One whose cancel was refused and that is gone all the same may have filled.)
  for (const std::string& key : request.clientOrderIDs) {
    const bool unsold = std::any_of(targets.begin(), targets.end(), [&](const ProtectiveOrder& o) {
      return venue.IsPlacement(o, key) && answered.contains(o.OrderID) && !(o.Filled > 0) &&
             std::none_of(l.still.begin(), l.still.end(),
                          [&](const ProtectiveOrder& s) { return s.OrderID == o.OrderID; });
    });
    if (unsold) out.unsoldClientOrderIDs.push_back(key);
  }
  if (!l.still.empty()) {
    std::vector<std::string> ids;
    for (const ProtectiveOrder& o : l.still) ids.push_back(o.OrderID);
    out.failure = base::Errorf("%d protective %s on %s still listed after %d read(s) (%s)%s",
                               static_cast<int>(l.still.size()), counted(venue.Settings().orders),
                               symbol, l.reads, base::Join(ids, ", "),
                               firstRefusal ? ": " + firstRefusal.Text() : std::string());
  }
  return out;
}

namespace {

// The contract's view of a connector's orders (see ContractProtectiveVenue).
class contractVenue final : public StopMoveVenue {
 public:
  contractVenue(ConnectorPtr c, std::string symbol, base::SleepFunc sleep)
      : StopMoveVenue(StopMoveSettings{.shape = As<SizedProtector>(c)
                                                    ? ProtectionShape::kHoldingStop
                                                    : ProtectionShape::kSeparateLegs,
                                       .sleep = std::move(sleep)}),
        c_(std::move(c)),
        symbol_(std::move(symbol)) {}

  base::Result<std::vector<ProtectiveOrder>> ListProtective(const base::Context& ctx) override {
    base::Result<std::vector<Order>> orders;
    if (auto lister = As<SymbolOpenOrderLister>(c_)) {
      orders = lister->OpenOrdersForSymbol(ctx, symbol_);
    } else {
      orders = c_->GetOpenOrders(ctx);
      if (orders) std::erase_if(*orders, [&](const Order& o) { return o.Symbol != symbol_; });
    }
    if (!orders) return base::Unexpected(orders.error());
    std::vector<ProtectiveOrder> out;
    for (const Order& o : *orders) {
      const std::string type = base::ToLower(o.OrderType);
      const bool ownStop = IsOwnStopClientOrderID(o.ClientOrderID);
      const bool ownTP = IsOwnTakeProfitClientOrderID(o.ClientOrderID);
      const double level = o.StopPrice > 0 ? o.StopPrice : o.Price;
      // What a stop filled in part still sells is what is left of it.
      const double filled = o.FilledQty > 0 && o.FilledQty < o.Quantity ? o.FilledQty : 0;
      ProtectiveOrder p{.OrderID = o.ExchangeOrderID.empty() ? o.OrderID : o.ExchangeOrderID,
                        .ClientOrderID = o.ClientOrderID,
                        .Size = o.Quantity - filled,
                        .Filled = filled,
                        .Side = base::ToLower(o.Side),
                        .Own = ownStop || ownTP};
      if (ownTP || type.find("take") != std::string::npos) {
        p.TakeProfit = level;
      } else if (ownStop || type.find("stop") != std::string::npos) {
        p.Stop = level;
      }
      out.push_back(std::move(p));
    }
    return out;
  }
  base::Result<void> CancelProtective(const base::Context& ctx,
                                      const ProtectiveOrder& order) override {
    if (auto scoped = As<SymbolOrderCanceller>(c_)) {
      return scoped->CancelOrderForSymbol(ctx, symbol_, order.OrderID);
    }
    return c_->CancelOrder(ctx, order.OrderID);
  }
  base::Result<std::string> PlaceProtective(const base::Context& ctx,
                                            const ProtectivePlacement& p) override {
    if (auto sized = As<SizedProtector>(c_); sized && p.Stop && !p.TakeProfit && p.Size > 0) {
      return sized->SetStopLossSized(ctx, symbol_, *p.Stop, p.Size);
    }
    return base::Unexpected(base::Errorf(
        "%s rests no protective order of this kind through its contract; nothing was sent",
        c_->Name()));
  }

 private:
  ConnectorPtr c_;
  std::string symbol_;
};

}  // namespace

std::unique_ptr<StopMoveVenue> ContractProtectiveVenue(ConnectorPtr connector, std::string symbol,
                                                       base::SleepFunc sleep) {
  return std::make_unique<contractVenue>(std::move(connector), std::move(symbol), std::move(sleep));
}

base::Result<std::unique_ptr<StopMoveVenue>> ProtectiveVenueOf(const ConnectorPtr& connector,
                                                               const std::string& symbol,
                                                               base::SleepFunc sleep) {
  base::Result<std::unique_ptr<StopMoveVenue>> venue;
  if (auto own = As<ProtectiveOrderVenue>(connector)) {
    venue = own->ProtectiveOrders(symbol);
  } else {
    venue = ContractProtectiveVenue(connector, symbol, std::move(sleep));
  }
  if (venue && *venue) {
    // Read back to the position's opening where the caller gave it (ListSince); the reader lives
    // in the venue it reads for.
    const StopMoveVenue* listed = venue->get();
    (*venue)->ReadStopsWith(
        [connector, symbol, listed](const base::Context& ctx, const std::string& id) {
          return ReadOwnStop(ctx, connector, symbol, id, "", listed->ListedSince());
        });
    // A stop is asked for by its own record: its state by the client order id it went out
    // under, and where that read has forgotten it, its fills. A venue that names none of its
    // protective orders finds them by what it knows of them instead (its own finder), or by its
    // listing alone: its keys are no client order ids to ask for.
    if (As<ClientOrderFinder>(connector) && !(*venue)->Settings().findsUnnamed) {
      (*venue)->FindStopsWith(
          [connector, symbol](const base::Context& ctx, const std::string& clientID) {
            return FindOrderRecord(ctx, connector, symbol, OrderRef{.ClientID = clientID});
          });
    }
  }
  return venue;
}

}  // namespace zelvor::broker
