// Opposing-side handling: what happens to an entry order that points against a position the
// account already holds on a venue that keeps one net position per symbol.
//
// Each subscription chooses a mode: "net" (the default: the order only reduces the held
// position), "flip" (close the held position and open the rest on the new side), "ignore"
// (refuse the order) or "isolate" (open beside the held position, which only a venue holding
// both sides at once can do). OpposingSideGatedConnector, the outermost decorator of every
// connector the factory builds, applies that choice to each entry; PlanOpposingSide is the
// pure rule, shared with the paper venue. The typed failures OpposingSideRefusal and
// OpposingFlipPartialError let callers tell a refusal, and a flip whose close stands while its
// opening failed, from a venue failure.
//
// PositionKey names one side of one symbol ("BTCUSDT|short"); the paper venue and the twin
// store key their maps with it.
//
// The decorator also keeps the held position its checks read before an entry's order
// (HeldPosition): the price check, the risk gate and the rule itself read it once. A read is
// served again only until an order goes out through any decorated connector of the process,
// and for at most kHeldPositionTTL; a failed read is not kept. The decorator is built for one
// call (or, by an entry-scoped executor, for one entry), so no read outlives it.
//
// Thread-safety: the rules are stateless. The decorator's read is guarded by its own mutex,
// never held over a request; it is otherwise as safe for concurrent use as the wrapped
// connector. Between the decorator's position read and its orders another order may change
// the position: callers serialise orders.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "broker/decorator.h"
#include "broker/types.h"

namespace zelvor::broker {

// The mode itself when it is exactly "flip", "ignore" or "isolate"; "net" for anything else,
// the empty text included (no trimming, no case folding).
OpposingSideMode NormalizeOpposingSideMode(std::string_view mode);

inline constexpr std::string_view kReadErrorAllow = "allow";
inline constexpr std::string_view kReadErrorBlock = "block";

// "allow" when the text is exactly "allow", else "block".
std::string NormalizeOpposingReadErrorMode(std::string_view mode);

// What to do with an order against a held position.
struct OpposingSidePlan {
  bool Refuse = false;
  double ReduceQty = 0;    // the reduce-only close of the held position
  bool CloseHeld = false;  // the close covers the whole held position
  double OpenQty = 0;      // what is opened on the order's side afterwards
};

// The plan for an order of quantity `order` against a held quantity `held`, after
// NormalizeOpposingSideMode(mode). Equal quantities count as held <= order.
OpposingSidePlan PlanOpposingSide(std::string_view mode, double held, double order);

// "short" for "sell", "long" for anything else.
PositionSide PositionSideForOrder(std::string_view side);
// "long" for "short", "short" for anything else.
PositionSide OppositeOf(std::string_view side);

// One side of one symbol. Text form: the symbol, "|", the side.
struct PositionKey {
  std::string Symbol;
  PositionSide Side;

  std::string String() const;
  bool operator==(const PositionKey&) const = default;
  auto operator<=>(const PositionKey&) const = default;
};

// Side "short" when side is exactly "short", else "long".
PositionKey NewPositionKey(std::string symbol, std::string_view side);
// Splits at the last "|"; found only when the symbol part is not empty and the side part is
// exactly "long" or "short".
std::optional<PositionKey> ParsePositionKey(std::string_view text);

// Refusal reasons.
inline constexpr std::string_view kOpposingReadUnverified = "opposing_read_unverified";
inline constexpr std::string_view kOpposingHedgeUnsupported = "opposing_hedge_unsupported";
inline constexpr std::string_view kOpposingReducedNoEntry = "opposing_reduced_no_entry";
inline constexpr std::string_view kOpposingSignalIgnored = "opposing_signal_ignored";
inline constexpr std::string_view kOpposingNotOwn = "opposing_not_own";

// The opposing-side rule refused an order (or, for "opposing_reduced_no_entry", reduced a
// position instead of opening one). Found in a chain with AsOpposingSideRefusal.
struct OpposingSideRefusal {
  std::string Symbol;
  PositionSide Held;  // empty for "opposing_read_unverified"
  OrderSide Side;
  std::string Reason;
  std::string Message;  // for the user
  // "opposing_reduced_no_entry" built from a venue's answer: what the reduction did there. The
  // held position it reduced may be a leg this app holds, whose record must follow.
  std::optional<OpposingClose> Reduced;

  // Message, or "opposing-side rule refused order: <Reason>" when it is empty.
  std::string Text() const;
};

// An empty venue name reads "your broker".
base::Error NewOpposingReadUnverifiedError(std::string symbol, OrderSide side,
                                           std::string_view venue);
// An empty venue name reads "this broker".
base::Error NewOpposingHedgeUnsupportedError(std::string symbol, PositionSide held, OrderSide side,
                                             std::string_view venue);
// Built by the execution lifecycle when a result comes back marked "reduce"; reduction is what
// the venue answered of it.
base::Error NewOpposingReducedNoEntryError(std::string symbol, PositionSide held, OrderSide side,
                                           double reduced,
                                           std::optional<OpposingClose> reduction = std::nullopt);
base::Error NewOpposingIgnoredError(std::string symbol, PositionSide held, OrderSide side);
// The order would close more of the held position (held) than this app's own share of it (own):
// the rest is the user's. An empty venue name reads "this broker".
base::Error NewOpposingNotOwnError(std::string symbol, PositionSide held, OrderSide side,
                                   double held_qty, double own, std::string_view venue);

// The refusal found anywhere in err's chain; nothing for a nil error.
std::optional<OpposingSideRefusal> AsOpposingSideRefusal(const base::Error& err);

// A flip closed the held position but failed to open the rest. The close stands: the order
// must not be retried. Unwraps to Err.
struct OpposingFlipPartialError {
  std::string Symbol;
  double ClosedQty = 0;
  double OpenQty = 0;
  base::Error Err;
  // What the venue answered of the close that stands.
  std::optional<OpposingClose> Closed;

  std::string Text() const;
};

base::Error NewOpposingFlipPartialError(std::string symbol, double closedQty, double openQty,
                                        base::Error err,
                                        std::optional<OpposingClose> closed = std::nullopt);
std::optional<OpposingFlipPartialError> AsOpposingFlipPartialError(const base::Error& err);

// Marks (its text unchanged) a failure of the close that reduces the held opposite position
// before, or instead of, an entry. When that close's outcome is unknown, the entry itself was
// never sent: the close is read back under the id it went out under
// (OrderRequest::OpposingCloseClientOrderID), never booked as the entry.
inline const base::Error ErrOpposingCloseLeg =
    base::NewError("the close of the held opposite position failed");

// Such a failure (ErrOpposingCloseLeg in its chain, its text that of Err): Quantity is what the
// close asked of the held position, which may be less than the entry's (the position was smaller).
struct OpposingCloseLegFailure {
  double Quantity = 0;
  base::Error Err;

  std::string Text() const { return Err.Text(); }
};
// The quantity the failed close asked, when err is such a failure.
std::optional<double> OpposingCloseLegQuantity(const base::Error& err);

inline constexpr std::string_view kOpposingAppliedReduce = "reduce";
inline constexpr std::string_view kOpposingAppliedFlip = "flip";

// What the venue answered of the rule's close of a held opposite position (closeLeg, its
// result): the quantity it filled (all it asked when it says "filled" without a quantity), at
// its average price, under its ids.
OpposingClose OpposingCloseOf(const OrderResult& closeLeg);

// How long a held position read before an entry's order serves that entry's later checks.
inline constexpr base::Duration kHeldPositionTTL = 5 * base::Second;

// The monotonic clock of the held-position reads; tests replace it.
using SteadyClock = std::function<base::SteadyTime()>;

// Applies the order's opposing-side mode to every entry; every other operation is forwarded
// unchanged, except that an order or a close through it ends every held-position read of the
// process. With readEnforced unset a failed position read never holds an order back. The close
// of a held opposite position goes out under the request's OpposingCloseClientOrderID, an
// opening order under its ClientOrderID; BeforeOpposingLeg is told before each.
class OpposingSideGatedConnector final : public ConnectorDecorator {
 public:
  // clock: the steady clock by default.
  OpposingSideGatedConnector(ConnectorPtr inner, bool readEnforced, SteadyClock clock = nullptr);

  bool ReadEnforced() const { return readEnforced_; }

  // The position of symbol as the checks before an entry's order see it: the wrapped
  // connector's GetPosition, served again to the next check of the symbol while no order has
  // gone out through a decorated connector since and the read is younger than
  // kHeldPositionTTL. Plain GetPosition calls (closes, probes that wait for a change) always
  // read afresh.
  base::Result<std::optional<Position>> HeldPosition(const base::Context& ctx,
                                                     const std::string& symbol);

  base::Result<OrderResult> ClosePosition(const base::Context& ctx, const std::string& symbol,
                                          std::optional<double> quantity) override;
  base::Result<OrderResult> PlaceOrder(const base::Context& ctx, const OrderRequest& req) override;

 private:
  struct heldRead {
    std::optional<Position> position;
    std::uint64_t orders = 0;  // the process's order count when it was read
    base::SteadyTime at;
  };

  const bool readEnforced_;
  const SteadyClock clock_;
  std::mutex mu_;  // guards held_
  std::map<std::string, heldRead> held_;
};

// The held position of symbol through conn's opposing-side decorator when conn is one (the
// outermost layer of every connector the factory builds), else conn's own GetPosition.
base::Result<std::optional<Position>> HeldPositionOf(BrokerConnector& conn,
                                                     const base::Context& ctx,
                                                     const std::string& symbol);

// Null for a null inner connector.
std::shared_ptr<OpposingSideGatedConnector> NewOpposingSideGatedConnectorWithReadEnforcement(
    ConnectorPtr inner, bool enforced);

}  // namespace zelvor::broker
