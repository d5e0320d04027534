// The entry: Lifecycle::Open.
#include <cmath>
#include <utility>
#include <vector>

#include "base/format.h"
#include "base/log.h"
#include "base/rat.h"
#include "base/strings.h"
#include "broker/opposing.h"
#include "execution/lifecycle.h"
#include "execution/rearm.h"
#include "net/outcome.h"

namespace zelvor::execution {

namespace {

bool isCallOrPut(const std::string& optionType) {
  return optionType == "call" || optionType == "put";
}

// The venue's handle of an order: its own id when it gave one.
std::string handleOf(const broker::OrderResult& r) {
  return r.ExchangeOrderID.empty() ? r.OrderID : r.ExchangeOrderID;
}

// An entry the venue ended without filling anything, whatever its type: a market deal the
// venue refused opened nothing either. "canceled" is the spelling several venues use; the
// close verdict accepts it too.
bool entryEndedUnfilled(const broker::OrderResult& r) {
  if (r.FilledQty > 0) return false;
  std::string s = base::ToLower(base::TrimSpace(r.Status));
  return s == broker::kStatusCancelled || s == "canceled" || s == broker::kStatusRejected;
}

// What a fill left in the account: the filled quantity, less the fee a buy paid in the coin it
// bought (that part never arrived). The holding, its stop and its close are sized to this, so
// that a sell never reaches into coins the user held before. Exact: 0.01 - 0.00001 is 0.00999.
double heldAfterFee(const broker::OrderSide& side, const broker::OrderResult& res) {
  if (side != broker::kBuy || !(res.BaseFee > 0) || !(res.BaseFee < res.FilledQty)) {
    return res.FilledQty;
  }
  base::Result<base::Rat> filled = base::Rat::FromDouble(res.FilledQty);
  base::Result<base::Rat> fee = base::Rat::FromDouble(res.BaseFee);
  if (!filled || !fee) return res.FilledQty;
  return (*filled - *fee).ToDouble();
}

}  // namespace

base::Result<OpenResult> Lifecycle::Open(const base::Context& ctx, const OpenRequest& req) const {
  auto side = orderSide(req.Side);
  if (!side) return base::Unexpected(side.error());
  // Written so that NaN and infinity are refused as well.
  if (!(req.Quantity > 0) || !std::isfinite(req.Quantity)) {
    return base::Unexpected(base::NewError("quantity must be positive"));
  }
  broker::OrderType type =
      req.OrderType.empty() ? std::string(broker::kOrderTypeMarket) : req.OrderType;

  broker::OrderRequest order;
  order.Symbol = req.Symbol;
  order.Side = *side;
  order.Type = type;
  order.Quantity = req.Quantity;
  order.Price = req.Price;
  order.StopLoss = req.StopLoss;
  order.TakeProfit = req.TakeProfit;
  order.OptionType = req.OptionType;
  order.Strike = req.Strike;
  order.ExpiryDate = req.ExpiryDate;
  order.ContractSize = req.ContractSize;
  order.TimeInForce = req.TimeInForce;
  order.OpposingSideMode = req.OpposingSideMode;
  order.OpposingSideReadErrorMode = req.OpposingSideReadErrorMode;
  order.OpposingOwnShare = req.OpposingOwnShare;
  order.ClientOrderID = req.ClientOrderID;
  order.OpposingCloseClientOrderID = req.OpposingCloseClientOrderID;
  order.BeforeOpposingLeg = req.BeforeOpposingLeg;
  if (auto ok = order.ValidateOptions(); !ok) return base::Unexpected(ok.error());

  const bool option = isCallOrPut(req.OptionType);
  if (option) {
    // Most listed strikes trade nothing for a day at a time; a market order there can pay
    // almost any premium.
    if (type != broker::kOrderTypeLimit) {
      return base::Unexpected(base::Errorf(
          "options entry for %s must be a limit order: over half of listed strikes trade zero "
          "24h volume, so a market fill can cost a large fraction of the premium",
          req.Symbol));
    }
    if (!req.Price || !(*req.Price > 0)) {
      return base::Unexpected(
          base::Errorf("options limit entry for %s requires a positive premium price", req.Symbol));
    }
  }

  const broker::ConnectorCapabilities caps = Connector->Capabilities();
  // A bracket-only venue cannot protect the position after the fill, so an entry without a
  // stop would stay unprotected for good. A bought option's loss is bounded by its premium.
  if (caps.SupportsBracketOrders && !caps.SupportsTPSL && !option &&
      (!req.StopLoss || !(*req.StopLoss > 0))) {
    return base::Unexpected(newStopRequiredError(Venue, req.Symbol));
  }

  if (req.BeforeSend) {
    if (auto noted = req.BeforeSend(); !noted) {
      return base::Unexpected(base::Errorf(
          "the order could not be recorded before it went out, so nothing was sent: %w",
          noted.error()));
    }
  }
  auto placed = Connector->PlaceOrder(ctx, order);
  if (!placed) return base::Unexpected(base::Errorf("place order: %w", placed.error()));
  return settle(ctx, req, *side, type, caps, *placed);
}

base::Result<OpenResult> Lifecycle::Adopt(const base::Context& ctx, const OpenRequest& req,
                                          const broker::OrderResult& found) const {
  auto side = orderSide(req.Side);
  if (!side) return base::Unexpected(side.error());
  broker::OrderType type =
      req.OrderType.empty() ? std::string(broker::kOrderTypeMarket) : req.OrderType;
  if (entryEndedUnfilled(found)) {
    return base::Unexpected(
        base::NewTypedError(EntryNotFilledError{Venue, req.Symbol, handleOf(found), found.Status}));
  }
  // Booked now at the requested size, it could turn out to be any other size, or none.
  if (type != broker::kOrderTypeLimit && !(found.FilledQty > 0)) {
    return base::Unexpected(base::Errorf(
        "%s %s: the order %s stands on the venue with %w (status %q), so what it opened is not "
        "known",
        Venue, req.Symbol, handleOf(found), ErrEntryNotSettled, found.Status));
  }
  return settle(ctx, req, *side, type, Connector->Capabilities(), found);
}

base::Result<OpenResult> Lifecycle::settle(const base::Context& ctx, const OpenRequest& req,
                                           const broker::OrderSide& side,
                                           const broker::OrderType& type,
                                           const broker::ConnectorCapabilities& caps,
                                           const broker::OrderResult& res) const {
  const bool option = isCallOrPut(req.OptionType);
  if (res.OpposingSideApplied == broker::kOpposingAppliedReduce) {
    broker::PositionSide held = broker::OppositeOf(broker::PositionSideForOrder(side));
    double reduced = res.FilledQty > 0 ? res.FilledQty : res.Quantity;
    // What the reduction did goes with the refusal: a leg the caller tracks may be what shrank.
    std::optional<broker::OpposingClose> reduction = res.OpposingClosed;
    if (!reduction) reduction = broker::OpposingCloseOf(res);
    return base::Unexpected(broker::NewOpposingReducedNoEntryError(req.Symbol, held, side, reduced,
                                                                   std::move(reduction)));
  }

  const std::string handle = handleOf(res);
  if (entryEndedUnfilled(res)) {
    return base::Unexpected(
        base::NewTypedError(EntryNotFilledError{Venue, req.Symbol, handle, res.Status}));
  }
  // An order that rests by design (a limit) is booked as resting; any other the venue took
  // without saying what it filled may have opened any size, or none: it is read back by its
  // client order id, never sent again.
  if (type != broker::kOrderTypeLimit && !(res.FilledQty > 0) &&
      !base::EqualFold(base::TrimSpace(res.Status), broker::kStatusFilled)) {
    return base::Unexpected(net::WithOutcomeUnknown(base::Errorf(
        "%s %s: the venue took the order %s but has not said what it filled (status %q): %w", Venue,
        req.Symbol, handle, res.Status, ErrEntryNotSettled)));
  }
  // Still filling, its price not read yet (a read-back that ran out of time at a partial
  // fill): booked now it would be the wrong size at no price, so it is read back as well.
  if (type != broker::kOrderTypeLimit && res.FilledQty > 0 && !(res.AvgPrice > 0) &&
      base::EqualFold(base::TrimSpace(res.Status), broker::kStatusPartial)) {
    return base::Unexpected(net::WithOutcomeUnknown(base::Wrapped(
        base::Sprintf("%s %s: the order %s has filled %v so far and is still working, its price "
                      "not read yet",
                      Venue, req.Symbol, handle, res.FilledQty),
        {ErrEntryNotSettled})));
  }

  const double price = res.AvgPrice;
  const double quantity = res.FilledQty > 0 ? heldAfterFee(side, res) : req.Quantity;
  const double asked = res.Quantity > 0 ? res.Quantity : req.Quantity;
  const bool partial = option && res.FilledQty > 0 && res.FilledQty < asked * 0.999999999;
  const bool resting =
      type == broker::kOrderTypeLimit && !(res.FilledQty > 0) &&
      (res.Status == broker::kStatusPending || res.Status == broker::kStatusPartial);

  if (!resting) {
    if (base::Error refused =
            refuseUnpricedFill(Venue, req.Symbol, handle, res, kWhatEntry, price)) {
      return base::Unexpected(refused);
    }
  }

  bool stopNotAtVenue = false;
  std::string protectOrderID;
  std::string unconfirmedStop;
  std::string takeProfitID;
  // What earlier tries' stops sold of this entry before they ended stays sold: the stop covers
  // what is left.
  std::vector<broker::StopSale> stopSales;
  double soldEarlier = 0;
  for (const broker::StopSale& sale : req.EarlierStopSales) {
    if (!sale.Sold()) continue;
    stopSales.push_back(sale);
    soldEarlier += sale.Quantity;
  }
  const double protectedQty = quantity - soldEarlier;
  if (resting) {
    stopNotAtVenue = req.StopLoss.has_value() && !caps.SupportsBracketOrders;
  } else if (!caps.SupportsBracketOrders && (req.StopLoss || req.TakeProfit) && protectedQty > 0) {
    if (caps.SupportsHedgePositions) {
      // ModifyTPSL names only the symbol; on a book holding both legs it could arm the leg
      // this entry did not open.
      base::Logf(
          "[LIFECYCLE] %s %s %s: entry left UNPROTECTED -- this book holds both legs of a symbol "
          "but does not bracket at placement, and the symbol-only ModifyTPSL fallback would arm "
          "the wrong leg",
          Venue, req.Symbol, req.Side);
      stopNotAtVenue = req.StopLoss.has_value();
    } else {
      // The position exists now: its stop goes on even when the caller's context ended while
      // the order was at the venue (the app is stopping), bounded like a re-arm.
      auto [pctx, cancelProtect] = base::WithTimeout(base::WithoutCancel(ctx), kRearmTimeout);
      ProtectionOutcome p;
      if (req.BeforeProtect) {
        if (base::Result<void> noted = req.BeforeProtect(); !noted) {
          p.Err = base::Errorf(
              "the stop could not be written down before it went out, so none was placed: %w",
              noted.error());
        }
      }
      if (!p.Err) {
        p = ReplaceProtection(pctx, req.Symbol, req.StopLoss, req.TakeProfit, protectedQty,
                              RestingStop{.Unconfirmed = req.EarlierStopClientID},
                              req.ProtectionNames);
      }
      cancelProtect();
      protectOrderID = p.Resting.OrderID;
      unconfirmedStop = p.Resting.Unconfirmed;
      if (p.Sold.Sold()) stopSales.push_back(p.Sold);
      // A take-profit of the whole position went out under its name: it is read by that name
      // once the position is gone (a holding's stop-only venue rests none).
      if (req.TakeProfit && !broker::As<broker::SizedProtector>(Connector)) {
        takeProfitID = p.TakeProfitClientID;
      }
      if (p.Err) {
        base::Logf("[LIFECYCLE] %s %s %s: entry placed but protection not set: %v", Venue,
                   req.Symbol, req.Side, p.Err);
        stopNotAtVenue = req.StopLoss.has_value();
      }
    }
  }

  if (Recorder && !resting) {
    OpenEvent e{Venue, req.Symbol, base::ToLower(req.Side), price, quantity, req.SignalID};
    if (auto ok = Recorder->RecordOpen(ctx, e); !ok) {
      return base::Unexpected(base::Errorf("record open: %w", ok.error()));
    }
  }

  OpenResult out;
  out.Symbol = req.Symbol;
  out.Side = base::ToLower(req.Side);
  out.Price = price;
  out.Quantity = quantity;
  out.OrderID = handle;
  out.ExchangePositionID = res.ExchangePositionID;
  out.FilledAt = res.CreatedAt;
  out.StopNotAtVenue = stopNotAtVenue;
  out.ProtectOrderID = std::move(protectOrderID);
  out.UnconfirmedStopClientID = std::move(unconfirmedStop);
  out.TPClientOrderID = std::move(takeProfitID);
  out.StopSales = std::move(stopSales);
  out.Resting = resting;
  out.Partial = partial;
  out.Leverage = res.Leverage;
  out.VenueSymbol = res.VenueSymbol;
  if (res.OpposingSideApplied == broker::kOpposingAppliedFlip) {
    out.OpposingClosed = res.OpposingClosed;
  }
  return out;
}

}  // namespace zelvor::execution
