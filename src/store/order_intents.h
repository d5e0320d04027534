// Order intents: a durable note of every order this app is about to send, kept until what
// became of it is recorded, so that neither a lost answer nor a crash can make the app send the
// same order twice.
//
// An intent is written (state "sent") before its order goes out. When the venue answers, the
// road that sent it records the outcome (a twin, a row, a report) and then ends the intent:
// it is removed, or, for a signal's order, marked "done" and removed once the signal is marked
// seen, or, for a step a caller answers for (a phone command), marked "done" with what became of
// the order and removed once that caller has recorded it. When the answer is lost
// (net::ErrOutcomeUnknown), the intent turns "unknown" and opens a read-back window: on each
// following pass the order is looked up at the venue, and it is never sent again. An intent still
// "sent" when the file is loaded means the app stopped between sending the order and recording its
// outcome; it is read back the same way.
//
// The file is a compact JSON object {"version": 1, "intents": {key: intent, ...}} written whole
// with the platform's atomic write (mode 0600) after every change. The reader is tolerant of
// unknown keys; a file from a newer build is refused, and left as it is. An intent that cannot
// be read is moved aside alone, a file that cannot be read at all is moved aside whole, and
// both are said, since the orders they recorded may stand at the venue untracked.
//
// Held signals. Without its record, a signal whose order was on its way when the app stopped
// would be taken for new and its order sent again. So a damaged file holds the signals of the
// agents it concerns (every agent when the file says nothing of them) until the user confirms
// that they have checked their exchange (ReleaseHold); the hold is written into the file at
// once, so that a restart keeps it. Until then the signal poll acts on no signal of a held
// agent; what happens to the signals listed once the hold ends is the poll's decision.
//
// Thread-safety: every operation may be called from any thread. A change returns once the file
// holds it (or its write failed); the changes reach the file one at a time, in the order they
// were made. A read never waits for a file write (the user interface reads the hold while the
// poll writes intents), and may see a change whose write is still under way. Records are plain
// values, copied in and out.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/time.h"

namespace zelvor::store {

// States of an intent.
inline constexpr std::string_view kIntentSent = "sent";  // going out, or was when the app stopped
inline constexpr std::string_view kIntentUnknown = "unknown";  // its answer was lost: read back
inline constexpr std::string_view kIntentDone = "done";        // recorded; waits for its signal
// An entry whose read-back window ended with no word of it: its road has settled and the user was
// told, and it is still looked up by its client order id, since an engine may carry an accepted
// order out long after its answer was lost. It is booked if it shows up filled.
inline constexpr std::string_view kIntentWatched = "watched";

// What became of a step's order, as its done intent keeps it (Outcome; see OrderIntent::Step).
inline constexpr std::string_view kStepBooked = "booked";    // it did what it was sent to do
inline constexpr std::string_view kStepUnsent = "unsent";    // it never went out
inline constexpr std::string_view kStepNothing = "nothing";  // the venue shows it did nothing
// Its road is done with it without saying more: what it did shows in what the step names (a
// twin's LastReducedBy, an entry's nonce); Reason, when set, is what the user was told.
inline constexpr std::string_view kStepEnded = "ended";

// Kinds of intent.
inline constexpr std::string_view kIntentEntry = "entry";               // an automatic entry
inline constexpr std::string_view kIntentManualEntry = "manual_entry";  // an entry by hand
inline constexpr std::string_view kIntentManualOption =
    "manual_option";                                     // an option bought by hand
inline constexpr std::string_view kIntentExit = "exit";  // a signal's full or partial exit
// A close of a twin by any other road: the protection pass, a mirrored protection event, a
// manual close, flatten-all.
inline constexpr std::string_view kIntentClose = "close";
// The protective orders a closed twin left at its venue, owed a sweep until they are confirmed
// gone (or the user is told): not an order of its own, but a step still owed after its twin went.
inline constexpr std::string_view kIntentSweep = "sweep";
// A stop move of a twin on its way to the venue, under the ids it names: until the twin shows it
// the move itself is owed (the new stop placed, the old one gone), then the update of the twin's
// cloud record and, for a mirrored protection event, its marker and log row.
inline constexpr std::string_view kIntentStopMove = "stop_move";
// An adoption on its way: its stop may go to the venue before its twin is written.
inline constexpr std::string_view kIntentAdopt = "adopt";
// Flatten-all on its way: the positions it has still to close, so that a restart finishes what
// the user asked for rather than leaving the later ones open.
inline constexpr std::string_view kIntentFlatten = "flatten";

// The client order ids of the protective orders a step may place, chosen and written down before
// anything goes out (the connection they belong to, the stop, the take-profit, and the stop and
// take-profit put back after a refusal): a restart asks the venue for exactly these, and touches
// no order of the account that no record of this connection names.
struct ProtectiveNames {
  std::string Owner;
  std::string Stop;
  std::string TakeProfit;
  std::string RearmStop;
  std::string RearmTakeProfit;
  // The ids of earlier tries of the step (before a restart) whose orders may rest at the venue:
  // an entry's stops; a stop move's stops and take-profits, oldest first.
  std::vector<std::string> Earlier;

  bool operator==(const ProtectiveNames&) const = default;
};

constexpr auto JsonFields(base::json::Tag<ProtectiveNames>) {
  namespace j = base::json;
  using T = ProtectiveNames;
  return std::make_tuple(j::Field("owner", &T::Owner, j::kOmitEmpty),
                         j::Field("stop", &T::Stop, j::kOmitEmpty),
                         j::Field("take_profit", &T::TakeProfit, j::kOmitEmpty),
                         j::Field("rearm_stop", &T::RearmStop, j::kOmitEmpty),
                         j::Field("rearm_take_profit", &T::RearmTakeProfit, j::kOmitEmpty),
                         j::Field("earlier", &T::Earlier, j::kOmitEmpty));
}

struct OrderIntent {
  std::string Key;
  std::string Kind;
  std::string State;
  std::string Slug;
  std::int64_t SignalID = 0;  // 0 for an order by hand
  std::string ConnectionID;
  std::string Symbol;
  std::string Side;  // the position side the order opens, or the side of the leg it closes
  std::string ClientOrderID;
  // An entry: the order's quantity. A close: the twin's quantity before the close.
  double Quantity = 0;
  double ClosePct = 0;  // a close: the percent of the twin it closes
  std::string Ticket;   // a close: the twin's venue ticket
  // A close: what the venue held of the leg just before it went out (0: not read). The read-back
  // measures the close against it, since the venue may hold more than the twin (coins the user
  // bought by hand).
  double VenueQty = 0;
  // A close: the quantity it went out with, as the venue takes it (0: the whole position, or not
  // known). No more than that can it have sold.
  double SentQty = 0;
  base::Time SentAt;
  base::Time UnknownSince;           // when the read-back window opened
  int Checks = 0;                    // read-backs made in the window
  std::string Outcome;               // a done intent: what became of the order ("booked", "ended")
  std::optional<base::Time> DoneAt;  // a done intent: when a pass first found it done
  // Under read-back: the failure that lost the order's answer. Done: the sentence its signal's
  // outcome carries.
  std::string Reason;
  // The sending road's own record of the order, to book it when it is found.
  base::json::RawMessage Detail;
  // The protective orders the step may place, named before it goes out.
  std::optional<ProtectiveNames> Protective;
  // The request of a caller that answers for the order itself (a phone command): the mark the
  // order's twin carries (an entry's nonce, a close's LastReducedBy). Such an intent is not
  // removed when its road is done with it: it turns "done", its Outcome (kStep...) saying what
  // became of the order, and stays until the caller has recorded that (Remove once done). So the
  // caller, after a restart, finds either its step's intent or none, and none means that the
  // order was never written down to go out.
  std::string Step;

  bool operator==(const OrderIntent&) const = default;
};

constexpr auto JsonFields(base::json::Tag<OrderIntent>) {
  namespace j = base::json;
  using T = OrderIntent;
  return std::make_tuple(
      j::Field("key", &T::Key), j::Field("kind", &T::Kind), j::Field("state", &T::State),
      j::Field("slug", &T::Slug), j::Field("signal_id", &T::SignalID, j::kOmitEmpty),
      j::Field("connection_id", &T::ConnectionID, j::kOmitEmpty), j::Field("symbol", &T::Symbol),
      j::Field("side", &T::Side), j::Field("client_order_id", &T::ClientOrderID, j::kOmitEmpty),
      j::Field("quantity", &T::Quantity), j::Field("close_pct", &T::ClosePct, j::kOmitEmpty),
      j::Field("ticket", &T::Ticket, j::kOmitEmpty),
      j::Field("venue_quantity", &T::VenueQty, j::kOmitEmpty),
      j::Field("sent_quantity", &T::SentQty, j::kOmitEmpty), j::Field("sent_at", &T::SentAt),
      j::Field("unknown_since", &T::UnknownSince), j::Field("checks", &T::Checks, j::kOmitEmpty),
      j::Field("outcome", &T::Outcome, j::kOmitEmpty),
      j::Field("done_at", &T::DoneAt, j::kOmitEmpty), j::Field("reason", &T::Reason, j::kOmitEmpty),
      j::Field("detail", &T::Detail, j::kOmitEmpty),
      j::Field("protective", &T::Protective, j::kOmitEmpty),
      j::Field("step", &T::Step, j::kOmitEmpty));
}

// The version the intents file is written with and the newest it reads.
inline constexpr std::int64_t kOrderIntentsVersion = 1;

inline const base::Error ErrOrderIntentsFromNewerVersion =
    base::NewError("order intents written by a newer desktop version");

// The agents whose signals are held after the intents file was found damaged.
struct IntentsHold {
  bool AllAgents = false;       // the damage says nothing of the agents concerned
  std::set<std::string> Slugs;  // the agents concerned, when not all
  std::optional<base::Time> Since;
  std::string Cause;  // what was wrong with the file

  bool Any() const { return AllAgents || !Slugs.empty(); }
  bool Holds(std::string_view slug) const { return AllAgents || Slugs.contains(std::string(slug)); }
  bool operator==(const IntentsHold&) const = default;
};

// The intents file that goes with a seen-signal file: its path with ".orders" appended; empty
// (memory only) for an empty path.
std::string OrderIntentsPathFor(std::string_view seen_path);

class OrderIntents {
 public:
  // An empty path keeps the intents in memory only.
  explicit OrderIntents(std::string path = "");
  OrderIntents(const OrderIntents&) = delete;
  OrderIntents& operator=(const OrderIntents&) = delete;

  // Adds the intent, or replaces the one with its key, and writes the file. A failed write is
  // returned; the change stays in memory and reaches the file with the next write.
  base::Result<void> Put(OrderIntent intent);
  // Adds or replaces each of the intents and writes the file once: after a restart either all of
  // them are there or none of the changes is.
  base::Result<void> PutAll(std::vector<OrderIntent> intents);
  // Removes the intent of the key and writes the file; an unknown key writes nothing. A step's
  // intent that is not done yet is ended instead (End with kStepEnded and no reason).
  base::Result<void> Remove(std::string_view key);
  // Ends the intent of the key once its road is done with it, and writes the file: a step's
  // intent turns "done" with the outcome and reason; any other is removed.
  base::Result<void> End(std::string_view key, std::string_view outcome, std::string reason);
  std::optional<OrderIntent> Get(std::string_view key) const;
  // Every intent, in key order.
  std::vector<OrderIntent> All() const;
  std::size_t Size() const;

  // The signals held after a damaged file, and whether the slug's are.
  IntentsHold Hold() const;
  bool Held(std::string_view slug) const;
  // The user has checked their exchange: ends the hold of the slug's signals, or of every
  // agent's for an empty slug, and writes the file. An agent held with every other agent is
  // released only with them all (ErrHoldIsForEveryAgent). A failed write is returned; the hold
  // has ended in memory.
  base::Result<void> ReleaseHold(std::string_view slug);

 private:
  friend base::Result<std::shared_ptr<OrderIntents>> LoadOrderIntents(const std::string& path);
  base::Result<std::string> encodeLocked() const;
  // Writes the file, with writeMu_ held, from what state (a hold of mu_) guards; state is let go
  // before the write.
  base::Result<void> persist(std::unique_lock<std::mutex> state) const;
  // Loading, before the intents are shared: writes the file with mu_ held.
  base::Result<void> persistLocked() const;
  // Loading: takes the intents that can be read; the others are written beside the file and
  // their agents' signals held. Runs before the intents are shared.
  void takeReadable(const std::map<std::string, base::json::RawMessage, std::less<>>& raw);
  // Loading: holds the agents' signals (every agent's with all) for cause, and writes it down
  // when asked (not while the damaged file could not be moved: it still says so).
  void holdLocked(const std::set<std::string>& slugs, bool all, const base::Error& cause,
                  bool write_now);

  const std::string path_;
  // Taken before mu_ by every change and held until its write has finished: the writes reach the
  // file one at a time, in the order of the changes.
  std::mutex writeMu_;
  mutable std::mutex mu_;  // guards intents_ and hold_; let go during a file write
  std::map<std::string, OrderIntent, std::less<>> intents_;
  IntentsHold hold_;
};

// A hold of every agent's signals is released for all of them at once.
inline const base::Error ErrHoldIsForEveryAgent = base::NewError(
    "the signals of every agent are held, since the damaged record named none of them; confirm "
    "them all at once");

// Loads the intents file. A missing or empty file gives no intents; a file that cannot be read
// as a whole is moved aside (path + ".corrupt." + Unix nanoseconds), said, and gives none, with
// every agent's signals held; intents that cannot be read are written to a file beside it under
// such a name, said, and their agents' signals held. A file from a newer version fails wrapping
// ErrOrderIntentsFromNewerVersion and is left untouched, as does a read failure other than a
// missing file.
base::Result<std::shared_ptr<OrderIntents>> LoadOrderIntents(const std::string& path);

}  // namespace zelvor::store
