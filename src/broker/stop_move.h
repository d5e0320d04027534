// The one stop-move engine: how every venue moves the program's own protective orders (the
// stop-loss and take-profit of a position, or the stop of a spot holding) and sweeps them away
// once the position is gone. A venue supplies only its listing, cancel and placement (and its
// own-order test, in the listing); the sequence and every outcome's words live here.
//
// A move is a small state machine, one step after another:
//   list     the symbol's protective orders; ours are those the venue marks as placed by this
//            program (or the stop the caller says it placed);
//   check    each new level: on the venue's price grid, above 0, and on the protective side of
//            the market -- before anything is cancelled, so that a level the venue cannot take
//            never costs the position the stop it has;
//   cancel   our orders of the levels being moved;
//   confirm  by listing that the cancelled orders are gone (two stops never rest at once, and a
//            cancel without a verdict is settled here, before anything is placed);
//   place    the new stop, then the new take-profit;
//   re-arm   on a refusal, the orders the move cancelled, at their previous levels.
// Every step ends done, refused, or without a verdict. A stop of ours that is gone without our
// cancel (a holding's stop no longer listed, a refused cancel, a cancel without a verdict that a
// listing settles) is read by its id: one that filled closed the position itself, so the move
// places nothing in its place (a new stop would sell what is no longer held) and ends wrapping
// ErrNothingToReduce, naming that stop so that the settlement of filled stops retires the
// position's record. A placement without a verdict is never sent again: the orders are listed
// over a window (as a cancel is confirmed), and a new order of ours found there counts as
// placed. When no listing shows it, a holding's stop ends "stop not confirmed", recorded as not
// at the venue, with nothing re-armed over it (it may still land, and two sells would rest for
// one holding), and its client order id is named (StopMoveOutcome::unconfirmed) for the caller to
// keep: the next move of that holding looks for it by that id before anything is placed again,
// and takes it as the holding's stop when it landed (one already at the level and size asked is
// kept as it rests), or learns that it filled or never stood. Elsewhere the previous level is
// re-armed at once (a position-wide stop that lands late beside it sells nothing twice), and the
// late one's client order id is named all the same, so that the next move, the sweep or a restart
// finds it by that id. Every order goes out under the client order id the caller named for its
// role (StopNames), written down before the move, and a move touches only the orders of the
// connection it is made for. When the listing fails the move ends saying the stop is not
// confirmed. A holding's
// stop gone from the listing whose state cannot be read may have sold the holding: nothing is
// placed in its place until its state can be read. A move that leaves no stop of ours resting where
// one rested (or where the caller believed one did) wraps ErrProtectionLost. Every failure carries
// a StopMoveFailure (broker/connector.h) naming the stop that rests afterwards; beside
// ErrProtectionLost it names a stop that may still rest though the move could not confirm it
// (its cancel acknowledged but still listed, or unanswered and not listable), so that the caller
// keeps its id to cancel it while claiming no stop at the venue.
//
// Once the first cancel is sent a move runs to its end even when the caller's context ends (a
// cancelled call is often why a step failed, and the position must not be left half moved),
// bounded by a time limit of its own.
//
// Thread-safety: the engine keeps no state; a move runs on its caller's thread. Callers run at
// most one move per position at a time (the poller's twin lock): two interleaved moves could
// cancel each other's orders.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "broker/connector.h"
#include "broker/verdicts.h"

namespace zelvor::broker {

// One protective order resting at the venue, as the engine sees it.
struct ProtectiveOrder {
  std::string OrderID;
  std::string ClientOrderID;
  std::optional<double> Stop;        // the stop-loss level it carries
  std::optional<double> TakeProfit;  // the take-profit level it carries
  // What it still sells or buys (what it filled already is not counted); 0 when the venue sizes
  // it.
  double Size = 0;
  double Filled = 0;                 // what it has filled so far, while it still works
  std::string Side;                  // "buy" or "sell" when the venue says which; else empty
  bool Own = false;                  // the venue's own-order test: placed by this program
  // Where the venue lists them: the venue's id of the position it protects, and when the venue
  // took it (the zero time when it gives none).
  std::string PositionID;
  base::Time CreatedAt;
};

// A stop (stop true) or take-profit leg as a venue lists it: the program's own when its client
// order id carries the program's mark of that kind ("sl-", "tp-", broker/risk.h).
ProtectiveOrder MarkedLeg(std::string orderID, std::string clientOrderID, bool stop, double level,
                          double size, std::string side);

// A protective order to place: one level, or both on a venue whose one order carries both.
struct ProtectivePlacement {
  std::optional<double> Stop;
  std::optional<double> TakeProfit;
  double Size = 0;  // what the order sells; 0: the venue sizes it to the position
  // The client order id to place it under, on a venue that places under one
  // (StopMoveSettings::namesOrders); empty: the venue's own.
  std::string ClientOrderID;
};

// Whose protective orders a move or sweep may touch, and the client order ids of the orders it may
// place. The caller chooses the ids (ProtectiveClientOrderID, broker/risk.h) and writes them down
// before the move goes out, so that after a crash it asks the venue for exactly these ids rather
// than guessing from what it lists. An id left empty is made up by the engine for the connection,
// where the venue names its orders; such an id is known only to the move's outcome.
struct StopNames {
  // The connection the orders are placed for: an order of ours is moved, cancelled or counted here
  // only when its id names this connection (ProtectiveIDOf), or when the caller names that very
  // order (the stop it recorded, an id written down here, the stop placed earlier without a
  // verdict): an earlier build's mark names no connection, and any connection of the account may
  // have placed it. Empty: every order the venue marks as ours.
  std::string owner;
  std::string stop;             // the new stop
  std::string takeProfit;       // the new take-profit
  std::string rearmStop;        // the previous stop, put back after the new one was refused
  std::string rearmTakeProfit;  // the previous take-profit, put back likewise
  // The ids of the protective orders other positions of this app record at the venue (another
  // connection's share of the account, another twin's): never one of this move's, whatever its
  // levels, size and time match. Not written down with the names: the caller reads them afresh.
  std::vector<std::string> recordedElsewhere;

  bool operator==(const StopNames&) const = default;
};

// The position a move protects, as the venue shows it before anything changes.
struct ProtectedPosition {
  bool Short = false;
  double Market = 0;  // its mark or last price; 0 when the venue shows none (no side check)
};

// How a venue holds protection.
enum class ProtectionShape {
  kSeparateLegs,  // a stop-loss order and a take-profit order, each of the whole position
  kOneOrder,      // one order carries both levels, so a move replaces it whole
  kOnPosition,    // the position itself carries the levels: nothing to cancel or re-arm
  kHoldingStop,   // a stop sized to one holding; no take-profit rests beside it (spot books)
};

struct StopMoveSettings {
  ProtectionShape shape = ProtectionShape::kSeparateLegs;
  // How cancelled orders are confirmed gone: this many listings (<= 0 counts as 10), this far
  // apart.
  int verifyAttempts = 10;
  base::Duration verifyPause = base::Millisecond * 300;
  base::SleepFunc sleep;  // null: base::SleepFor
  // The venue's word for what it lists ("orders", "stop orders"), in the failure texts.
  std::string orders = "orders";
  // The venue cannot tell the program's protective orders from the user's own (it marks none
  // Own): a move replaces, and carries levels over from, only the orders the caller recorded
  // (StopMoveRequest::recorded); a sweep cancels only the ids it names.
  bool scopeByRecord = false;
  // The venue places a protective order under the client order id the engine gives it
  // (ProtectivePlacement::ClientOrderID) and lists it under that id, so that one placed without
  // a verdict can be looked for by it. False: the venue names its orders itself.
  bool namesOrders = false;
  // The venue names no protective order of ours (namesOrders false), yet finds one it was sent
  // by what it knows of it (StopMoveVenue::PlacementKey, IsPlacement): a placement without a
  // verdict is recorded under that key and looked for by it, as elsewhere by its client order id.
  bool findsUnnamed = false;
  // Each protective order closes no more than the size it is placed with
  // (ProtectivePlacement::Size, reduce-only at the venue) and lists that size: the orders of two
  // positions the venue holds as one (two connections of one account) stay apart, and one
  // position's orders go with it while the venue still holds the rest of the leg.
  bool sizesOrders = false;
};

// One of the program's own stops as the venue shows it: whether it filled (all of it, to within a
// thousandth), and at what average price (0 when the venue gives none), or was cancelled.
struct OwnStopState {
  bool filled = false;
  double avgPrice = 0;  // of what it filled, whole or in part
  // Cancelled with nothing filled: the stop is gone and nothing of the holding was sold.
  bool cancelled = false;
  // What it filled so far: all of it when filled, a part when it filled in part (and then still
  // works, or ended: see ended).
  double filledQty = 0;
  // It works no more: filled whole, or cancelled, expired or rejected (what it filled before
  // stays sold).
  bool ended = false;
  // The client order id it went out under, where the read names it.
  std::string clientOrderID;
};

// What one of the program's stops sold of a holding before it ended short of filling whole
// (cancelled by this program or by the venue, or expired): its id, the quantity, and the average
// price (0 when the venue gives none). Quantity 0: it sold nothing.
struct StopSale {
  std::string OrderID;
  double Quantity = 0;
  double AvgPrice = 0;

  bool Sold() const { return Quantity > 0; }
  bool operator==(const StopSale&) const = default;
};

// The sale of a stop that filled in part and ended, as its read tells; nothing for one that
// filled whole, sold nothing, or still works.
StopSale EndedStopSale(const std::string& orderID, const OwnStopState& st);

// One symbol's protective orders on one venue. Each call may fail with the venue's own failure;
// a failure that wraps net::ErrOutcomeUnknown is a step without a verdict.
class StopMoveVenue {
 public:
  virtual ~StopMoveVenue() = default;
  const StopMoveSettings& Settings() const { return settings_; }
  // Every protective order of the symbol, in the venue's order, ours marked Own.
  virtual base::Result<std::vector<ProtectiveOrder>> ListProtective(const base::Context& ctx) = 0;
  virtual base::Result<void> CancelProtective(const base::Context& ctx,
                                              const ProtectiveOrder& order) = 0;
  // Places one protective order; returns its id (empty when the venue took it without one).
  virtual base::Result<std::string> PlaceProtective(const base::Context& ctx,
                                                    const ProtectivePlacement& placement) = 0;
  // The position the orders protect. Sends nothing that changes the venue. By default none is
  // shown (a spot book): no level is checked against the market.
  virtual base::Result<ProtectedPosition> Position(const base::Context& ctx);
  // The level a stop-loss (stop) or take-profit of size would be placed at, on the venue's
  // price grid, or the venue's own rules refusing it. Sends nothing that changes the venue. By
  // default the level as given, for the venue to place on its grid.
  virtual base::Result<double> PlaceableLevel(const base::Context& ctx, bool stop, double level,
                                              double size);
  // What a placement is recorded under, should it get no verdict, so that it is found again: by
  // default the client order id it goes out under (empty where the venue names none). A venue
  // that finds an unnamed placement by what was sent (StopMoveSettings::findsUnnamed) says that
  // in a key of its own, from the id the engine named for it (which carries when it went out).
  virtual std::string PlacementKey(const base::Context& ctx, const ProtectivePlacement& p);
  // Whether a listed order is the placement recorded under key: by default, the order listed
  // under that client order id.
  virtual bool IsPlacement(const ProtectiveOrder& o, std::string_view key) const;
  // The earliest an order of the protected position may have been placed (the caller's record
  // of when the position opened), for a venue whose listing covers a span of time; the zero time
  // when not known.
  void ListSince(base::Time since) { since_ = since; }
  base::Time ListedSince() const { return since_; }
  // The ids of orders another position of this app records (StopNames::recordedElsewhere): no
  // placement of this one, whatever IsPlacement would match.
  void RecordedElsewhere(const std::vector<std::string>& ids) {
    elsewhere_.insert(ids.begin(), ids.end());
  }
  bool IsRecordedElsewhere(std::string_view orderID) const {
    return !orderID.empty() && elsewhere_.contains(std::string(orderID));
  }

  // How one of our stops is read by its id (ProtectiveVenueOf gives the connector's way). Until
  // one is given, a stop's state cannot be read and a stop gone without our cancel is taken to
  // be gone unfilled.
  using StopReader = std::function<base::Result<OwnStopState>(const base::Context& ctx,
                                                              const std::string& orderID)>;
  void ReadStopsWith(StopReader reader) { reader_ = std::move(reader); }
  // Fails wrapping ErrStopsNotRead when no reader was given.
  base::Result<OwnStopState> ReadStop(const base::Context& ctx, const std::string& orderID) const;

  // How one of our stops is found by the client order id it was placed under (ProtectiveVenueOf
  // gives the connector's ClientOrderFinder): its state, none when the venue surely holds no such
  // order, or a failure when it cannot tell. Until one is given FindStop fails wrapping
  // ErrStopsNotRead, and the listing alone answers.
  using StopFinder = std::function<base::Result<std::optional<ExchangeOrderStatus>>(
      const base::Context& ctx, const std::string& clientOrderID)>;
  void FindStopsWith(StopFinder finder) { finder_ = std::move(finder); }
  base::Result<std::optional<ExchangeOrderStatus>> FindStop(const base::Context& ctx,
                                                            const std::string& clientOrderID) const;

 protected:
  explicit StopMoveVenue(StopMoveSettings settings) : settings_(std::move(settings)) {}

 private:
  const StopMoveSettings settings_;
  StopReader reader_;
  StopFinder finder_;
  base::Time since_;
  std::set<std::string> elsewhere_;
};

// A venue whose stops cannot be read (no StopReader or StopFinder was given): a stop gone from
// its listing is taken to be gone unfilled, as nothing more can be learnt of it.
inline const base::Error ErrStopsNotRead = base::NewError("this venue's stops are not read by id");

// Whether the venue's read of one of the program's stops says it filled whole: to within a
// thousandth, since venues round the last lot.
bool OwnStopFilled(const ExchangeOrderStatus& st);

// Whether a failed read of one of the program's stops, made right after the venue took its
// cancel, got no word from the venue (no answer, a 5xx, a connection never made, the call cut
// short): what the stop had sold cannot be told. A read the venue answered with a refusal (it
// finds no such order: a venue keeps every order that filled anything, and may drop a stop that
// never triggered once cancelled) is its word that the stop sold nothing.
bool StopReadUnanswered(const base::Error& err);

// The state of one of the program's stops from the venue's read of it (a status in the words of
// the connector's mapping: "pending", "partial", "filled", "cancelled", "rejected", or a venue's
// own for an order that works, such as "new", "open" or "untriggered").
OwnStopState OwnStopStateOf(const ExchangeOrderStatus& st);

// Reads one of the program's own stops by its id: by symbol and id on a venue that keys its
// orders by symbol, else by id alone. Sends nothing that changes the venue; fails when the venue
// cannot say. With an owner (a connection), an answer whose client order id names another
// connection is not the stop asked about (an id the venue numbers per market, or one read after a
// restart, may name another connection's order): cannot tell. placed_since: the opening of the
// position it protects, where the caller knows it (a venue that lists its stops by when they were
// made reads back no further, and no less far).
base::Result<OwnStopState> ReadOwnStop(const base::Context& ctx, const ConnectorPtr& connector,
                                       const std::string& symbol, const std::string& orderID,
                                       const std::string& owner = "", base::Time placed_since = {});

// The waits of a venue whose connector waits on clock (null: the real one).
base::SleepFunc SleepOn(const ReadbackClock* clock);

// What a move is asked to do.
struct StopMoveRequest {
  std::optional<double> takeProfit;
  std::optional<double> stopLoss;
  // The caller's own stop of one holding (the sized road): only that stop is replaced (none
  // when stopID is empty, and one the venue no longer lists is taken to be gone), and each new
  // stop sells size. Without it a move replaces every own order of the levels it moves; a
  // holding-stop venue refuses a move without it (ErrBlindVenueSizeRequired), sending nothing.
  struct Holding {
    std::string stopID;
    double stopLevel = 0;
    double size = 0;
    // The client order id of a stop of this holding placed earlier without a verdict that no
    // listing showed then (StopMoveOutcome::unconfirmed): looked for before anything is placed.
    std::string unconfirmedClientID;
  };
  std::optional<Holding> holding;
  // The ids of the protective orders the caller recorded for the position: on a venue that
  // cannot mark its own (StopMoveSettings::scopeByRecord), the only orders that are ours.
  std::vector<std::string> recorded;
  // Whose orders, and under which ids the new ones go out.
  StopNames names;
  // Elsewhere than on a holding: the client order id of a stop of the position placed earlier
  // without a verdict (StopMoveOutcome::unconfirmed). Listed, it is one of ours to replace; gone,
  // it is read by that id: one that filled closed the position.
  std::string unconfirmedClientID;
  // Elsewhere than on a holding, on a venue that sizes its orders (StopMoveSettings::sizesOrders):
  // what each new order closes, the caller's own share of the position; 0: all of it.
  double size = 0;
};

struct StopMoveOutcome {
  // The stop resting afterwards, when the move can vouch for one; after our stop filled, that
  // stop.
  std::string stopID;
  double stopLevel = 0;  // its level
  base::Error failure;   // nil when the move did all it was asked; carries a StopMoveFailure
  // The client order id of a stop placed without a verdict that no listing has shown yet (the
  // request's, when the move could not settle it): it may still land, so the caller keeps it,
  // hands it back on its next move and sweeps it with the position. Empty when there is none.
  std::string unconfirmed;
  // What the holding's previous stop sold before it ended (it filled in part, then the move
  // cancelled it, or it had ended so): the holding is that much smaller, and the new stop was
  // sized to what is left. Nothing sold: none.
  StopSale sold;
  // The client order id of the take-profit the move placed and that rests afterwards: the new
  // one, or the previous one put back after the new one was refused. Empty when the move placed
  // none (the take-profit was not moved, or rests on the one order or the position).
  std::string takeProfitClientID;
};

// Moves the protection of symbol (used in texts) to the levels asked; a level not asked is left
// as it rests. Neither level makes no venue call. On a holding-stop venue a take-profit is not
// moved (none rests there).
StopMoveOutcome MoveProtection(const base::Context& ctx, std::string_view symbol,
                               StopMoveVenue& venue, const StopMoveRequest& request);

// A move's outcome as ModifyTPSLReporting answers it: the id of the stop resting afterwards, or
// the failure (which carries that id).
base::Result<std::string> ReportStopMove(StopMoveOutcome move);

// ModifyTPSL's answer from ModifyTPSLReporting's: the same failure, or success without the id.
base::Result<void> WithoutStopID(const base::Result<std::string>& reported);

// Which protective orders a sweep removes once a position is gone.
struct SweepRequest {
  std::vector<std::string> orderIDs;  // the ids the program recorded for the position
  // The client order ids of stops placed for the position without a verdict (they may have
  // landed since).
  std::vector<std::string> clientOrderIDs;
  // Also every own order closing closingSide ("buy" or "sell"; empty: either side): the
  // position-wide orders of a leg that is flat now.
  bool ownOrders = false;
  std::string closingSide;
  // With ownOrders: the connection whose orders those are (an order whose id names another
  // connection is left alone); empty: every order the venue marks as ours.
  std::string owner;
  // Only the orders sized to a position of their own (a size above 0 listed): the venue still
  // holds the rest of the leg, which an order of the whole position protects.
  bool sizedOnly = false;
};

struct SweepOutcome {
  int cancelled = 0;    // orders cancelled and confirmed gone
  base::Error failure;  // nil when every order swept is confirmed gone
  // The request's client order ids whose orders the venue listed with nothing filled, answered
  // the cancel of, and lists no more: they sold nothing.
  std::vector<std::string> unsoldClientOrderIDs;
};

// Cancels the protective orders the request names and confirms by listing that they are gone.
// Orders of anyone else, and own orders the request does not name, are left alone.
SweepOutcome SweepProtection(const base::Context& ctx, std::string_view symbol,
                             StopMoveVenue& venue, const SweepRequest& request);

// The engine's view of a connector's orders through the contract alone, for a connector that
// offers no ProtectiveOrderVenue: its open orders of the symbol (OpenOrdersForSymbol, else
// GetOpenOrders of that exact symbol), own by the "sl-" and "tp-" client order ids, cancelled
// with CancelOrderForSymbol or CancelOrder, and a stop placed with SetStopLossSized when the
// connector offers it (holding-stop shape); it places nothing else. sleep waits between the
// listings that confirm a cancel (null: base::SleepFor).
std::unique_ptr<StopMoveVenue> ContractProtectiveVenue(ConnectorPtr connector, std::string symbol,
                                                       base::SleepFunc sleep = {});

// The connector's own view of the symbol's protective orders when it offers one, else the
// contract's (waiting with sleep); either reads our stops with ReadOwnStop, and finds them by
// client order id with the connector's ClientOrderFinder when it offers one.
base::Result<std::unique_ptr<StopMoveVenue>> ProtectiveVenueOf(const ConnectorPtr& connector,
                                                               const std::string& symbol,
                                                               base::SleepFunc sleep = {});

}  // namespace zelvor::broker
