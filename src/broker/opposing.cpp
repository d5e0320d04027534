#include "broker/opposing.h"

#include <algorithm>
#include <atomic>
#include <utility>

#include "base/format.h"
#include "base/log.h"
#include "base/strings.h"
#include "broker/verdicts.h"
#include "net/outcome.h"
#include "observability/observability.h"

namespace zelvor::broker {

OpposingSideMode NormalizeOpposingSideMode(std::string_view mode) {
  if (mode == kOpposingFlip || mode == kOpposingIgnore || mode == kOpposingIsolate) {
    return std::string(mode);
  }
  return std::string(kOpposingNet);
}

std::string NormalizeOpposingReadErrorMode(std::string_view mode) {
  return std::string(mode == kReadErrorAllow ? kReadErrorAllow : kReadErrorBlock);
}

OpposingSidePlan PlanOpposingSide(std::string_view mode, double held, double order) {
  const OpposingSideMode m = NormalizeOpposingSideMode(mode);
  OpposingSidePlan plan;
  if (m == kOpposingIgnore) {
    plan.Refuse = true;
    return plan;
  }
  if (m == kOpposingIsolate) {
    plan.OpenQty = order;
    return plan;
  }
  if (held <= order) {
    plan.ReduceQty = held;
    plan.CloseHeld = true;
    if (m == kOpposingFlip) plan.OpenQty = order - held;
  } else {
    plan.ReduceQty = order;
  }
  return plan;
}

PositionSide PositionSideForOrder(std::string_view side) {
  return std::string(side == kSell ? kShort : kLong);
}

PositionSide OppositeOf(std::string_view side) {
  return std::string(side == kShort ? kLong : kShort);
}

std::string PositionKey::String() const { return Symbol + "|" + Side; }

PositionKey NewPositionKey(std::string symbol, std::string_view side) {
  return PositionKey{std::move(symbol), std::string(side == kShort ? kShort : kLong)};
}

std::optional<PositionKey> ParsePositionKey(std::string_view text) {
  const std::size_t bar = text.rfind('|');
  if (bar == std::string_view::npos || bar == 0) return std::nullopt;
  const std::string_view side = text.substr(bar + 1);
  if (side != kLong && side != kShort) return std::nullopt;
  return PositionKey{std::string(text.substr(0, bar)), std::string(side)};
}

std::string OpposingSideRefusal::Text() const {
  if (!Message.empty()) return Message;
  return "opposing-side rule refused order: " + Reason;
}

namespace {

std::string_view orDefault(std::string_view venue, std::string_view fallback) {
  return venue.empty() ? fallback : venue;
}

base::Error refusal(std::string symbol, PositionSide held, OrderSide side, std::string_view reason,
                    std::string message) {
  return base::NewTypedError(OpposingSideRefusal{std::move(symbol), std::move(held),
                                                 std::move(side), std::string(reason),
                                                 std::move(message)});
}

}  // namespace

base::Error NewOpposingReadUnverifiedError(std::string symbol, OrderSide side,
                                           std::string_view venue) {
  std::string message = base::Sprintf(
      "Skipped: %s did not report your %s position, so this %s signal could not be checked "
      "against the opposing-position rule you set. It was held back rather than placed without "
      "that check.",
      orDefault(venue, "your broker"), symbol, side);
  return refusal(std::move(symbol), "", std::move(side), kOpposingReadUnverified,
                 std::move(message));
}

base::Error NewOpposingHedgeUnsupportedError(std::string symbol, PositionSide held, OrderSide side,
                                             std::string_view venue) {
  std::string message = base::Sprintf(
      "Skipped: a %s signal arrived on %s while you hold a %s position, and this subscription is "
      "set to keep the two sides separate -- but %s nets opposing positions instead of holding "
      "both, so the hedge cannot be opened there.",
      side, symbol, held, orDefault(venue, "this broker"));
  return refusal(std::move(symbol), std::move(held), std::move(side), kOpposingHedgeUnsupported,
                 std::move(message));
}

base::Error NewOpposingReducedNoEntryError(std::string symbol, PositionSide held, OrderSide side,
                                           double reduced, std::optional<OpposingClose> reduction) {
  std::string message = base::Sprintf(
      "Your %s signal on %s reduced the %s position you were holding by %g instead of opening a "
      "new one, because this subscription nets opposing signals against an open position.",
      side, symbol, held, reduced);
  return base::NewTypedError(OpposingSideRefusal{
      std::move(symbol), std::move(held), std::move(side), std::string(kOpposingReducedNoEntry),
      std::move(message), std::move(reduction)});
}

base::Error NewOpposingIgnoredError(std::string symbol, PositionSide held, OrderSide side) {
  std::string message = base::Sprintf(
      "Skipped: a %s signal arrived on %s while you hold a %s position, and this subscription is "
      "set to refuse opposing signals.",
      side, symbol, held);
  return refusal(std::move(symbol), std::move(held), std::move(side), kOpposingSignalIgnored,
                 std::move(message));
}

base::Error NewOpposingNotOwnError(std::string symbol, PositionSide held, OrderSide side,
                                   double held_qty, double own, std::string_view venue) {
  std::string message = base::Sprintf(
      "Skipped: this %s order on %s would have been netted against the %s position of %g your "
      "account holds there, of which this app opened %g: %s keeps one position per market, so "
      "it would have closed your own contracts too. Nothing was placed, and your position was "
      "left as it is.",
      side, symbol, held, held_qty, own, orDefault(venue, "this broker"));
  return refusal(std::move(symbol), std::move(held), std::move(side), kOpposingNotOwn,
                 std::move(message));
}

std::optional<OpposingSideRefusal> AsOpposingSideRefusal(const base::Error& err) {
  if (const auto* r = base::As<OpposingSideRefusal>(err)) return *r;
  return std::nullopt;
}

std::string OpposingFlipPartialError::Text() const {
  return base::Sprintf(
      "opposing-side flip on %s closed %g but failed to open the remaining %g: %v (the close "
      "STANDS -- do not retry this order, it would reopen the closed quantity)",
      Symbol, ClosedQty, OpenQty, Err);
}

base::Error NewOpposingFlipPartialError(std::string symbol, double closedQty, double openQty,
                                        base::Error err, std::optional<OpposingClose> closed) {
  base::Error cause = err;
  return base::NewTypedError(OpposingFlipPartialError{std::move(symbol), closedQty, openQty,
                                                      std::move(err), std::move(closed)},
                             {std::move(cause)});
}

OpposingClose OpposingCloseOf(const OrderResult& closeLeg) {
  double filled = closeLeg.FilledQty;
  if (!(filled > 0) && base::EqualFold(base::TrimSpace(closeLeg.Status), kStatusFilled)) {
    filled = closeLeg.Quantity;
  }
  return OpposingClose{
      .Quantity = filled > 0 ? filled : 0,
      .Price = closeLeg.AvgPrice > 0 ? closeLeg.AvgPrice : 0,
      .OrderID = closeLeg.ExchangeOrderID.empty() ? closeLeg.OrderID : closeLeg.ExchangeOrderID,
      .ClientOrderID = closeLeg.ClientOrderID,
      .FilledAt = closeLeg.CreatedAt};
}

std::optional<double> OpposingCloseLegQuantity(const base::Error& err) {
  if (const auto* e = base::As<OpposingCloseLegFailure>(err)) return e->Quantity;
  return std::nullopt;
}

std::optional<OpposingFlipPartialError> AsOpposingFlipPartialError(const base::Error& err) {
  if (const auto* e = base::As<OpposingFlipPartialError>(err)) return *e;
  return std::nullopt;
}

OpposingSideGatedConnector::OpposingSideGatedConnector(ConnectorPtr inner, bool readEnforced,
                                                       SteadyClock clock)
    : ConnectorDecorator(std::move(inner)),
      readEnforced_(readEnforced),
      clock_(clock ? std::move(clock)
                   : SteadyClock([] { return std::chrono::steady_clock::now(); })) {}

namespace {

// Orders and closes sent through any decorated connector of the process. A held position read
// before the count moved no longer describes the account: another operation (a manual close, a
// relay command) may have changed it meanwhile.
std::atomic<std::uint64_t> ordersSent{0};

// A venue answer that says the close leg did not happen at all.
bool closeLegNotFilled(const OrderResult& r) {
  if (r.FilledQty > 0) return false;
  const std::string status = base::ToLower(base::TrimSpace(r.Status));
  return status == "canceled" || status == kStatusCancelled || status == kStatusRejected;
}

}  // namespace

base::Result<std::optional<Position>> OpposingSideGatedConnector::HeldPosition(
    const base::Context& ctx, const std::string& symbol) {
  {
    std::lock_guard lock(mu_);
    if (auto it = held_.find(symbol); it != held_.end()) {
      const heldRead& r = it->second;
      const base::SteadyTime now = clock_();
      if (r.orders == ordersSent.load() && now >= r.at &&
          now - r.at <= std::chrono::nanoseconds(kHeldPositionTTL.Nanoseconds())) {
        return r.position;
      }
      held_.erase(it);
    }
  }
  const std::uint64_t orders = ordersSent.load();
  const base::SteadyTime at = clock_();
  auto read = inner().GetPosition(ctx, symbol);
  if (!read) return read;
  std::lock_guard lock(mu_);
  held_[symbol] = heldRead{*read, orders, at};
  return read;
}

base::Result<std::optional<Position>> HeldPositionOf(BrokerConnector& conn,
                                                     const base::Context& ctx,
                                                     const std::string& symbol) {
  if (auto* gated = dynamic_cast<OpposingSideGatedConnector*>(&conn)) {
    return gated->HeldPosition(ctx, symbol);
  }
  return conn.GetPosition(ctx, symbol);
}

namespace {

// Tells the caller which order of the rule goes out next (see OrderRequest::BeforeOpposingLeg).
base::Result<void> noteLeg(const OrderRequest& req, const std::optional<OpposingClose>& closed) {
  if (!req.BeforeOpposingLeg) return {};
  return req.BeforeOpposingLeg(closed);
}

// Runs one order or close, counted before it leaves (reads taken earlier end) and again once
// it is answered (reads taken while it was on its way end too).
template <class Send>
auto counted(Send send) {
  ordersSent.fetch_add(1);
  auto result = send();
  ordersSent.fetch_add(1);
  return result;
}

}  // namespace

base::Result<OrderResult> OpposingSideGatedConnector::ClosePosition(
    const base::Context& ctx, const std::string& symbol, std::optional<double> quantity) {
  return counted([&] { return inner().ClosePosition(ctx, symbol, quantity); });
}

base::Result<OrderResult> OpposingSideGatedConnector::PlaceOrder(const base::Context& ctx,
                                                                 const OrderRequest& req) {
  BrokerConnector& venue = inner();
  auto place = [&](const OrderRequest& order) {
    return counted([&] { return venue.PlaceOrder(ctx, order); });
  };
  // Exits never meet the rule.
  if (req.ReduceOnly) return place(req);

  const ConnectorCapabilities caps = venue.Capabilities();
  if (caps.SupportsHedgePositions || caps.AssetClass == "webhook") return place(req);

  const std::string name = venue.Name();
  auto held = HeldPosition(ctx, req.Symbol);
  if (!held) {
    const std::string mode = readEnforced_
                                 ? NormalizeOpposingReadErrorMode(req.OpposingSideReadErrorMode)
                                 : std::string(kReadErrorAllow);
    base::Logf("[OPPOSING-SIDE] %s: position read for %s failed (read_error_mode=%s): %v", name,
               req.Symbol, mode, held.error());
    observability::RecordOpposingSideReadFailure(name, mode);
    if (mode == kReadErrorBlock) {
      return base::Unexpected(NewOpposingReadUnverifiedError(req.Symbol, req.Side, name));
    }
    return place(req);
  }
  if (!held->has_value() || (*held)->Quantity <= 0) return place(req);

  const Position& pos = **held;
  if (pos.Side != kLong && pos.Side != kShort) {
    base::Logf(
        "[OPPOSING-SIDE] %s: position on %s reports unrecognized side %q, refusing rather than "
        "guessing",
        name, req.Symbol, pos.Side);
    observability::RecordOpposingSideReadFailure(name, "malformed");
    return base::Unexpected(NewOpposingReadUnverifiedError(req.Symbol, req.Side, name));
  }
  // The order adds to the held position.
  if (PositionSideForOrder(req.Side) == pos.Side) return place(req);

  const OpposingSideMode mode = NormalizeOpposingSideMode(req.OpposingSideMode);
  if (mode == kOpposingIsolate) {
    // A venue with hedge positions never gets here.
    return base::Unexpected(NewOpposingHedgeUnsupportedError(req.Symbol, pos.Side, req.Side, name));
  }
  const OpposingSidePlan plan = PlanOpposingSide(mode, pos.Quantity, req.Quantity);
  if (plan.Refuse) {
    return base::Unexpected(NewOpposingIgnoredError(req.Symbol, pos.Side, req.Side));
  }
  // The venue keeps one position for the market: what of it is not this app's is the user's own,
  // and closing more than this app's share would sell it. A flip never opens beside it either.
  if (req.OpposingOwnShare) {
    const double own = std::max(0.0, *req.OpposingOwnShare);
    const double slack = 1e-9 * std::max(1.0, own);
    if (pos.Quantity > own + slack && plan.ReduceQty > own + slack) {
      base::Logf(
          "[OPPOSING-SIDE] %s: %s %s refused: it would close %g of the %s position of %g, of "
          "which this app holds %g",
          name, req.Side, req.Symbol, plan.ReduceQty, pos.Side, pos.Quantity, own);
      return base::Unexpected(
          NewOpposingNotOwnError(req.Symbol, pos.Side, req.Side, pos.Quantity, own, name));
    }
  }

  // The close goes out under an id of its own, which the caller chose and wrote down with the
  // entry: the entry's id stays the entry's, so that a read-back by it never finds the close, and
  // a venue that keeps ids unique for longer than an order is open takes the opening order too.
  OrderRequest closeLeg = req;
  closeLeg.Quantity = plan.ReduceQty;
  closeLeg.ReduceOnly = true;
  closeLeg.StopLoss.reset();
  closeLeg.TakeProfit.reset();
  closeLeg.ClientOrderID = req.OpposingCloseClientOrderID;
  closeLeg.OpposingCloseClientOrderID.clear();
  closeLeg.BeforeOpposingLeg = nullptr;
  if (base::Result<void> noted = noteLeg(req, std::nullopt); !noted) {
    return base::Unexpected(base::Errorf(
        "the close of the held %s %s position could not be recorded before it went out, so "
        "nothing was sent: %w",
        pos.Side, req.Symbol, noted.error()));
  }
  auto closed = place(closeLeg);
  if (!closed) {
    base::Error cause = closed.error();
    return base::Unexpected(
        base::NewTypedError(OpposingCloseLegFailure{.Quantity = plan.ReduceQty, .Err = cause},
                            {cause, ErrOpposingCloseLeg}));
  }

  // A close the venue took without saying what it filled (its read-back ran out of time while
  // it was still working) may have closed any part of the held position, or none: it is of
  // unknown outcome, read back under its own id by the caller, and nothing goes out behind it.
  if (const CloseVerdict verdict = CloseOrderFilled(&*closed); verdict.Unconfirmed) {
    base::Error cause = net::WithOutcomeUnknown(base::Errorf(
        "opposing-side rule on %s: the close of the held %s position (order %s) was taken, but %s",
        req.Symbol, pos.Side,
        closed->ExchangeOrderID.empty() ? closed->OrderID : closed->ExchangeOrderID,
        verdict.Reason));
    return base::Unexpected(
        base::NewTypedError(OpposingCloseLegFailure{.Quantity = plan.ReduceQty, .Err = cause},
                            {cause, ErrOpposingCloseLeg}));
  }

  // What the close did, under the id it went out under where the answer does not repeat it.
  OpposingClose closedLeg = OpposingCloseOf(*closed);
  if (closedLeg.ClientOrderID.empty()) closedLeg.ClientOrderID = closeLeg.ClientOrderID;
  if (plan.OpenQty <= 0) {
    closed->OpposingSideApplied = std::string(kOpposingAppliedReduce);
    closed->OpposingClosed = std::move(closedLeg);
    return closed;
  }

  // Opening the rest on a position that is still held would leave the account netted to a size
  // nobody asked for while the result reports a flip.
  if (closeLegNotFilled(*closed)) {
    return base::Unexpected(base::Errorf(
        "opposing-side flip on %s: the venue reported the close of the held %s position as %q "
        "with nothing filled, so the remaining %g was not opened",
        req.Symbol, pos.Side, base::TrimSpace(closed->Status), plan.OpenQty));
  }

  OrderRequest openLeg = req;
  openLeg.Quantity = plan.OpenQty;
  openLeg.OpposingCloseClientOrderID.clear();
  openLeg.BeforeOpposingLeg = nullptr;
  // What the close did is written down before the opening order goes: the close stands whatever
  // becomes of it.
  if (base::Result<void> noted = noteLeg(req, closedLeg); !noted) {
    return base::Unexpected(NewOpposingFlipPartialError(
        req.Symbol, plan.ReduceQty, plan.OpenQty,
        base::Errorf("the opening order could not be recorded before it went out, so it was not "
                     "sent: %w",
                     noted.error()),
        std::move(closedLeg)));
  }
  auto opened = place(openLeg);
  if (!opened) {
    return base::Unexpected(NewOpposingFlipPartialError(req.Symbol, plan.ReduceQty, plan.OpenQty,
                                                        opened.error(), std::move(closedLeg)));
  }
  opened->OpposingSideApplied = std::string(kOpposingAppliedFlip);
  opened->OpposingClosed = std::move(closedLeg);
  return opened;
}

std::shared_ptr<OpposingSideGatedConnector> NewOpposingSideGatedConnectorWithReadEnforcement(
    ConnectorPtr inner, bool enforced) {
  if (!inner) return nullptr;
  return std::make_shared<OpposingSideGatedConnector>(std::move(inner), enforced);
}

}  // namespace zelvor::broker
