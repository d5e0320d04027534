// Closing a twin at its venue: the records and small rules the poller's close paths share (the
// exit road, cloud protection events, the desktop protection pass and the manual closes).
//
// The Poller's closeLeg makes the one venue close of a twin and keeps the twin's record of
// this app's resting stop in step with what the close did to it; closePositionCore closes a
// share of a twin and then brings the twin, the trade log and the cloud record in line. Both
// are called with the poller's twin lock held. The functions here are pure.
//
// Thread-safety: plain values and pure functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "exec/executor.h"
#include "store/order_intents.h"
#include "store/twin.h"
#include "zelvor/reports.h"

namespace zelvor::poller {

// What closePositionCore did.
struct closeOutcome {
  exec::CloseFill Fill;       // what the venue reported; empty when Err is set
  base::Error Err;            // set only when the venue close failed; nothing else was done then
  bool Emptied = false;       // the twin no longer exists after the close
  bool Unreportable = false;  // closed, but the twin has no cloud record to report against
  // The close got no answer (Err) and its record is kept: it is read back at the venue on the
  // following passes (intents.cpp), and the twin is not closed again meanwhile.
  bool ReadBack = false;
};

// Wrapped into the refusal of a close of a twin whose earlier close is still being read back at
// the venue: nothing was sent, and the road waits for the read-back rather than count a failure.
inline const base::Error ErrCloseReadBackPending = base::NewError(
    "it is not closed again until that is settled, because a second close could close what the "
    "first one already did");

// Wrapped into the refusal of a stop placed or moved for a twin whose close is still being read
// back at the venue: nothing was sent, and the road tries again once the read-back settled.
inline const base::Error ErrStopWaitsForCloseReadBack = base::NewError(
    "no stop is placed or moved until that is settled, because should the close have gone "
    "through, a stop sized to the whole position would sell what it already sold");

// Wrapped into the refusal of a stop move or close of a twin whose earlier stop move (cut off by a
// restart, or the stop owed back after a close that did not go through) could not be settled at
// the venue yet: nothing was sent, and the road tries again once it is (a stop of that move may
// rest under a name the twin does not know yet).
inline const base::Error ErrStopMoveOwed = base::NewError(
    "nothing is moved or closed on it until that is settled, because a stop that move placed may "
    "rest at the venue unrecorded");

// The client order ids of a step as the intents file keeps them, and back.
store::ProtectiveNames namesOnDisk(const exec::StopNames& names);
// Marks the stop move written down under key as owed before any of its ids went out: its
// recovery then takes none of them for an order that may still land.
void NoteOwedMoveSentNothing(store::OrderIntents& intents, const std::string& key);
exec::StopNames namesFromDisk(const std::optional<store::ProtectiveNames>& names);

// Tells the caller that recorded a close that it goes out now (a close whose executor cancels
// no stop of this app first); a failure to record it sends nothing.
base::Result<void> noteGoingOut(const exec::CloseNaming& naming);

// Whether the intent is a close (an exit signal's, or another road's) of the twin's leg.
bool closesTwin(const store::OrderIntent& in, const store::Twin& twin);

// A close that may have reached the venue although no answer came back: not one the venue
// refused or left unfilled.
bool closeAnswerLost(const base::Error& err);

// A close that never went out (this app's stop placed without a verdict could not be looked up, a
// step of the position still owed, the venue unreachable): it sold nothing, so a venue that cannot
// show the holding counts it as no try. (A venue's refusal is a try, whatever became of the stop
// put back after it.)
bool closeSoldNothing(const base::Error& err);

// What a twin records as LastReducedBy once the sale of its stop (one that filled in part and
// ended) is booked: the stop, named.
std::string stopSaleMark(const broker::StopSale& sale);
// What of the sale of this app's stop the twin has booked already: the share it names for the
// stop, or, where it names none (older files), the whole sale once LastReducedBy names the stop.
double stopSaleBookedQty(const store::Twin& twin, const broker::StopSale& sale);
// The size the twin's stop was placed for: what the twin holds, and what that stop, still
// working, sold of it and is booked already. A venue's read of the stop tells what it sold since
// it was placed, and a close or move beside it counts that off this size.
double stopPlacedFor(const store::Twin& twin);
// Whether all the sale says the stop sold is booked on the twin.
bool stopSaleBooked(const store::Twin& twin, const broker::StopSale& sale);
// How bookStopSale books a sale (flags): kRearmAfterSale places a stop for what is left;
// kStopStillWorks books what a stop that still works has sold so far, and keeps naming it.
inline constexpr int kRearmAfterSale = 1;
inline constexpr int kStopStillWorks = 2;

// A close held back, nothing sent, until a look-up at the venue settles what stands: a step of the
// position owed since a restart, this app's stop placed without a verdict that could not be
// looked up yet, or what this app's stop sold before the close took it, which could not be read.
// The road that asked waits for it without counting a try; the look-up itself has an end
// (settleStopMoveIntent, keepUnconfirmedStopAnswer).
bool closeWaitsOnLookUp(const base::Error& err);

// The id of a protection-log row of the user's own action, named by when it was asked for.
std::string manualProtectionRowID(std::string_view slug, std::string_view symbol,
                                  std::string_view event_type, base::Time at);

// Whether the executor's venue cannot see a holding of the symbol in its position feed.
bool blindFeed(const base::Context& ctx, exec::Executor& executor, const std::string& symbol);

// Tries of one close on a venue whose position feed cannot see the holding: the first and one
// retry. Each is a plain sell sized from this app's record; past that the user decides.
inline constexpr int kMaxBlindCloseTries = 2;

// The key of what the protection pass remembers of one position (its blind note, the failures
// it reported once, the closes it held back, the Helmward review's stage): its connection, its
// market (in capitals, as symbols are compared), its side, its venue ticket and when it opened.
// Two connections' legs of one market, and a leg opened again, never share what one of them did.
std::string protectionStateKey(const store::Twin& twin);

// The sentence of a close given up on such a venue; what is "EXIT", "CLOSE", ...
std::string blindGiveUp(std::string_view what, std::string_view venue);

// The venue's name as the user knows it ("Binance" for "binance"); the id itself when it has none.
std::string venueName(const std::string& venue);

// The failure of a close without an executor.
inline constexpr std::string_view kNoExecutorConfigured = "no executor configured";

// True when this app's stop rests at the venue as an order of its own covering only what the
// app opened; executors that do not say are taken to rest it so.
bool ownStopOrderScoped(exec::Executor& executor);
// Whether the executor's stop and take-profit of symbol are sized to the twin, beside the rest of
// the venue's one position (exec::TwinSizedStops).
bool stopsSizedToTwin(exec::Executor& executor, const std::string& symbol);

// Whether the executor's venue lets a resting stop move after entry, and when not, why (a
// sentence for the user); executors that do not say can move it.
std::pair<bool, std::string> canAdjustProtection(exec::Executor& executor);

// The result in percent of closing the twin at exit_price (sign turned for a short); none when
// the twin's entry price is not above 0.
std::optional<double> realizedPct(const store::Twin& twin, double exit_price);

// The side of the fill that closes a leg: "short" for "long", "long" for anything else.
std::string closeSide(std::string_view open_side);

// The qualifier of a close report whose coin price could not be turned into USD; empty when
// the price is known.
std::string unconvertibleNote(bool price_known);

// The qualifier of a close report without an exit price: the venue confirmed the close without
// one, or an option's coin price could not be turned into USD; empty when the price is known.
std::string closeNoteQualifier(const exec::CloseFill& fill, bool price_known);

// Why a partial close's fill cannot be reported: the venue confirmed it without a price, or its
// coin price could not be turned into USD.
std::string unreportedPriceWhy(const exec::CloseFill& fill);

// The note with its qualifier in parentheses; either alone when the other is empty.
std::string noteWith(std::string_view note, std::string_view qualifier);

// None for the zero time.
std::optional<base::Time> venueTime(const base::Time& t);

// The close report of a close fill that emptied a leg: the price only when it is known in USD, the
// note qualified when it is not (closeNoteQualifier).
zelvor::TrackRealCloseRequest fillCloseReport(const std::string& record,
                                              const std::string& connection,
                                              const exec::CloseFill& fill, double price,
                                              bool price_known, std::string_view note);

// What a twin records of the stop resting after a protective move: the order the move leaves
// resting (none: nothing of this app is confirmed at the venue, and an order it names beside
// that is kept to be cancelled), the stop placed without a verdict that may still land.
void applyRestingStop(store::Twin& t, const exec::ProtectOutcome& moved);

// Whether the stop a move asked for rests now: the move succeeded, or failed only past the stop
// (a new stop of this app rests at that level, or the position carries it).
bool stopMoveLanded(const store::Twin& twin, const exec::ProtectOutcome& moved,
                    std::optional<double> stop);

// The record of a step a road still owes on a twin (an intent of kind, under key), written
// before the step: the twin's leg, size and ticket, the time, and the step's own detail (JSON).
store::OrderIntent twinIntent(std::string_view kind, std::string key, const store::Twin& twin,
                              base::Time at, std::string detail);

// The percentage an exit signal closes: its close fraction times 100 when strictly between 0
// and 1, else 100.
double exitClosePct(const std::optional<double>& close_fraction);

// Notes on the record of the close under key, before the stops sized to its twin are cancelled
// for it, that they are: should the app stop before the close goes out, its read-back puts them
// back.
base::Result<void> NoteCloseTakesStops(store::OrderIntents& intents, const std::string& key);

}  // namespace zelvor::poller
