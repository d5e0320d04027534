// The connector's orders and closes: the two payloads, the post, the fill snapshot and the
// journal confirmation, the operations the deployment does not offer, and the capabilities.
#include <algorithm>
#include <cmath>
#include <utility>

#include "base/codec.h"
#include "base/crypto.h"
#include "base/format.h"
#include "base/json.h"
#include "base/log.h"
#include "base/rat.h"
#include "base/strings.h"
#include "broker/hydra/hydra.h"
#include "broker/rounding.h"
#include "broker/verdicts.h"
#include "net/outcome.h"
#include "timeutil/timeutil.h"

namespace zelvor::broker::hydra {
namespace json = base::json;

namespace {

constexpr std::string_view kOrderPath = "/api/orders/single";
constexpr std::string_view kClosePath = "/api/positions/close";
// These two words go out in the payload legs and are also what resolveFill looks for in the
// journal's positionEffect, so a change here affects both sending and confirming.
constexpr std::string_view kOpening = "OPENING";
constexpr std::string_view kClosing = "CLOSING";

// One instrument of an order. positionEffect has no default: hydraOrderPayload sets CLOSING for a
// reduce-only order and OPENING otherwise. The strings in kJsonFields are the names on the wire,
// so a member may be renamed freely but its string may not.
struct hydraOrderLeg {
  std::int64_t instrumentId = 0;
  std::string positionEffect;
  int ratioQuantity = 1;
  std::string symbol;
  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("instrumentId", &hydraOrderLeg::instrumentId),
                      json::Field("positionEffect", &hydraOrderLeg::positionEffect),
                      json::Field("ratioQuantity", &hydraOrderLeg::ratioQuantity),
                      json::Field("symbol", &hydraOrderLeg::symbol));
};

// The stop that travels inside an opening payload. It is a plain member of the request, not an
// optional one, so for an order without a stop it keeps these zero and false defaults.
struct hydraStopLoss {
  double fixedOffset = 0;
  double fixedPrice = 0;
  std::string orderType;
  bool priceFixed = false;
  double quantityForProtection = 0;
  bool removed = false;
  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("fixedOffset", &hydraStopLoss::fixedOffset),
                      json::Field("fixedPrice", &hydraStopLoss::fixedPrice),
                      json::Field("orderType", &hydraStopLoss::orderType),
                      json::Field("priceFixed", &hydraStopLoss::priceFixed),
                      json::Field("quantityForProtection", &hydraStopLoss::quantityForProtection),
                      json::Field("removed", &hydraStopLoss::removed));
};

// The direction is given twice, by orderSide and by the sign of quantity, and hydraOrderPayload
// derives both from the same req.Side so that they agree.
struct hydraOrderRequest {
  bool directExchange = false;
  std::vector<hydraOrderLeg> legs;
  double limitPrice = 0;
  std::string orderSide;
  std::string orderType;
  double quantity = 0;
  std::string requestId;
  std::string timeInForce = "GTC";
  hydraStopLoss stopLoss;
  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("directExchange", &hydraOrderRequest::directExchange),
                      json::Field("legs", &hydraOrderRequest::legs),
                      json::Field("limitPrice", &hydraOrderRequest::limitPrice),
                      json::Field("orderSide", &hydraOrderRequest::orderSide),
                      json::Field("orderType", &hydraOrderRequest::orderType),
                      json::Field("quantity", &hydraOrderRequest::quantity),
                      json::Field("requestId", &hydraOrderRequest::requestId),
                      json::Field("timeInForce", &hydraOrderRequest::timeInForce),
                      json::Field("stopLoss", &hydraOrderRequest::stopLoss));
};

// Unlike an opening leg, this one names the venue position it reduces. An empty positionCode would
// not say which leg is meant, so closeMatching refuses such legs before it posts anything.
struct hydraCloseLeg {
  std::int64_t instrumentId = 0;
  std::string positionCode;
  std::string positionEffect = std::string(kClosing);
  int ratioQuantity = 1;
  std::string symbol;
  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("instrumentId", &hydraCloseLeg::instrumentId),
                      json::Field("positionCode", &hydraCloseLeg::positionCode),
                      json::Field("positionEffect", &hydraCloseLeg::positionEffect),
                      json::Field("ratioQuantity", &hydraCloseLeg::ratioQuantity),
                      json::Field("symbol", &hydraCloseLeg::symbol));
};

// There is no side field here: the sign of quantity alone says whether the close buys or sells. A
// wrong sign would therefore trade in the wrong direction.
struct hydraCloseRequest {
  std::vector<hydraCloseLeg> legs;
  double limitPrice = 0;
  std::string orderType = "MARKET";
  double quantity = 0;
  std::string timeInForce = "GTC";
  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("legs", &hydraCloseRequest::legs),
                      json::Field("limitPrice", &hydraCloseRequest::limitPrice),
                      json::Field("orderType", &hydraCloseRequest::orderType),
                      json::Field("quantity", &hydraCloseRequest::quantity),
                      json::Field("timeInForce", &hydraCloseRequest::timeInForce));
};

// The two fields read from a successful answer. Both stay empty when the venue leaves them out,
// and the callers then depend on the journal for a handle and for the outcome.
struct ackBody {
  std::string orderId;
  std::string status;
  static constexpr auto kJsonFields = std::make_tuple(json::Field("orderId", &ackBody::orderId),
                                                      json::Field("status", &ackBody::status));
};

// NaN fails the comparison with 0 and infinity fails isfinite, so both are refused along with zero
// and negatives.
bool positiveFinite(double v) { return v > 0 && std::isfinite(v); }

// The refusal of an order quantity that is not a finite number above 0: the sign of what goes
// out comes from the side alone, so -0.5 must never become a sell or buy of 0.5.
base::Result<void> orderQuantity(double quantity) {
  if (positiveFinite(quantity)) return {};
  return base::Unexpected(base::Errorf(
      "hydra: refusing an order of quantity %v: it must be a positive number, so nothing was sent",
      quantity));
}

// The same for a close of book: an explicit quantity, or the leg's own.
base::Result<void> closeQuantity(double quantity, std::string_view book) {
  if (positiveFinite(quantity)) return {};
  return base::Unexpected(base::Errorf(
      "hydra: refusing to close %v of %s: the quantity must be a positive number, so nothing "
      "was sent",
      quantity, book));
}

// A failure after the post: the venue accepted the request, so it may have acted on it.
std::unexpected<base::Error> unknownOutcome(base::Error err) {
  return base::Unexpected(net::WithOutcomeUnknown(std::move(err)));
}

}  // namespace

// Shared by the order path, the close path and combinedFill, so that all three agree on when a
// price may be booked. A price of 0, which combinedFill sets when it has no usable average, counts
// as unpriced.
bool hydraFillPriced(const tradeJournalEntry& fill) {
  return fill.trade.fillPrice > 0 && std::isfinite(fill.trade.fillPrice);
}

// Settles the status from two sources: the quantity in the journal decides between whole and part,
// and the venue's word only says whether the rest can still fill. For 0.4 filled of 1 asked,
// WORKING gives partial and CANCELLED gives cancelled; with 1 filled, both give filled.
base::Result<OrderStatus> hydraConfirmedStatus(std::string_view handle, std::string_view word,
                                               const tradeJournalEntry& fill, double asked) {
  const double filled = std::abs(fill.trade.quantity);
  // Every refusal below goes through here. By now the post has succeeded and a fill was seen, so
  // the error must say that the outcome is unknown; a plain failure could lead a caller to send
  // the order again.
  const auto cannotTell = [&](base::Error why) -> std::unexpected<base::Error> {
    return unknownOutcome(base::Errorf(
        "%w; the trade journal shows a new %s fill (tradeCode %q, position %s) that may be this "
        "order's -- reconcile %s at the venue before trading it again",
        why, fill.trade.symbol, fill.trade.tradeCode, fill.positionCode, fill.trade.symbol));
  };
  // Written as a negated comparison so that NaN is caught too, as are a zero and an infinite
  // quantity.
  if (!(filled > 0) || !std::isfinite(filled)) {
    return cannotTell(
        base::Errorf("hydra: order %s: the journal row that confirms it carries no "
                     "filled quantity (%v), so how much it filled cannot be told",
                     handle, fill.trade.quantity));
  }
  // The margin absorbs rounding in sums of doubles: with 1 asked, 0.9999999995 still counts as
  // whole, while 0.999 does not.
  const bool whole = filled >= asked * (1 - 1e-9);
  const std::string w = base::ToUpper(base::TrimSpace(word));
  // No word, or one of an order the venue accepted: what is not filled yet still works.
  if (w.empty() || w == "WAITING" || w == "WORKING" || w == "COMPLETED" || w == "FILLED" ||
      w == "PARTIALLY_FILLED") {
    return std::string(whole ? kStatusFilled : kStatusPartial);
  }
  // Ended: what the journal shows is all it filled.
  if (w == "CANCELED" || w == "CANCELLED" || w == "EXPIRED") {
    return std::string(whole ? kStatusFilled : kStatusCancelled);
  }
  // A rejection and a new fill contradict each other. Neither is taken over the other, and the
  // caller gets an unknown outcome instead of a status.
  if (w == "REJECTED") {
    return cannotTell(base::Errorf(
        "hydra: order %s: the venue answered the post with the status %s, but a new fill "
        "appeared after it, so whether this order filled cannot be told",
        handle, base::TrimSpace(word)));
  }
  auto known = KnownOrderState("hydra", ExchangeOrderStatus{.OrderID = std::string(handle)}, word);
  return cannotTell(known.error());
}

// Returns "gwt-uid-", a number from 1000 to 9999, "-" and a UUID. A failure of either random
// source is returned, so PlaceOrder stops before posting and no order goes out under a weak or
// empty id.
base::Result<std::string> hydraRequestID() {
  auto bytes = base::RandomBytes(2);
  if (!bytes) return base::Unexpected(bytes.error());
  auto uuid = base::NewUUID();
  if (!uuid) return base::Unexpected(uuid.error());
  // The bytes are cast to unsigned char first because a plain char may be negative and would smear
  // its sign over the upper bits. Bytes FF FF give 65535, and 65535 % 9000 is 2535, so the id
  // carries 3535.
  const unsigned n =
      (static_cast<unsigned char>((*bytes)[0]) << 8) | static_cast<unsigned char>((*bytes)[1]);
  return base::Sprintf("gwt-uid-%d-%s", 1000 + n % 9000, *uuid);
}

// Builds the JSON body of an order and sends nothing. It checks the quantity itself but not the
// side or the type: a side other than sell goes out as a positive quantity, so callers must check
// both first, as PlaceOrder does.
base::Result<std::string> hydraOrderPayload(const OrderRequest& req,
                                            const std::string& venue_symbol,
                                            std::int64_t instrument_id,
                                            const std::string& request_id) {
  if (auto ok = orderQuantity(req.Quantity); !ok) return base::Unexpected(ok.error());
  const std::string type = base::ToLower(req.Type);
  const bool sell = base::ToLower(req.Side) == kSell;
  // A sell of 0.5 goes out as -0.5. This holds only because the quantity was just checked to be
  // positive; a negative one would turn the sell into a buy.
  const double quantity = sell ? -req.Quantity : req.Quantity;

  hydraOrderRequest p;
  p.legs.push_back(
      hydraOrderLeg{.instrumentId = instrument_id,
                    .positionEffect = std::string(req.ReduceOnly ? kClosing : kOpening),
                    .ratioQuantity = 1,
                    .symbol = venue_symbol});
  // For a market order limitPrice stays 0 even when the request has a price. That price can still
  // serve below, to work out the stop's offset.
  if (type == kOrderTypeLimit && req.Price) p.limitPrice = *req.Price;
  p.orderSide = base::ToUpper(req.Side);
  p.orderType = base::ToUpper(type);
  p.quantity = quantity;
  p.requestId = request_id;
  if (req.StopLoss && *req.StopLoss > 0) {
    const double stop = *req.StopLoss;
    // With a price of 100 and a stop at 95 the offset is 5, and a stop at 105 gives 5 as well,
    // since the side does not enter. Without a price there is nothing to measure from and the
    // offset is 0; fixedPrice carries the stop in both cases.
    p.stopLoss.fixedOffset = req.Price && *req.Price > 0 ? std::abs(*req.Price - stop) : 0;
    p.stopLoss.fixedPrice = stop;
    p.stopLoss.orderType = "STOP";
    p.stopLoss.priceFixed = true;
    // Signed like the order itself: for a sell of 0.5 this is -0.5.
    p.stopLoss.quantityForProtection = quantity;
  }
  auto body = json::Marshal(p);
  if (!body)
    return base::Unexpected(base::Errorf("hydra: marshal order payload: %w", body.error()));
  return body;
}

// Builds the JSON body that closes one leg, in part when a quantity is given and in full
// otherwise. The venue tells legs apart by position code, so the leg passed in must be the one to
// reduce, not merely one of the same symbol.
base::Result<std::string> hydraClosePayload(const Position& leg, const std::string& venue_symbol,
                                            std::int64_t instrument_id,
                                            std::optional<double> quantity) {
  // An explicit 0 is not the same as no quantity: it is taken as the size and refused below, while
  // an absent one means the whole leg.
  const double size = quantity ? *quantity : leg.Quantity;
  if (auto ok = closeQuantity(size, HydraBookSymbol(leg.Symbol)); !ok) {
    return base::Unexpected(ok.error());
  }
  // A long leg is closed by selling it: the quantity carries the opposite sign of the leg.
  const double sign = leg.Side == kShort ? 1 : -1;
  hydraCloseRequest p;
  // positionEffect and ratioQuantity are left out and keep their defaults, CLOSING and 1.
  p.legs.push_back(hydraCloseLeg{.instrumentId = instrument_id,
                                 .positionCode = std::string(base::TrimSpace(
                                     hydraNumericPositionCode(leg.ExchangePositionID))),
                                 .symbol = venue_symbol});
  p.limitPrice = leg.MarkPrice;
  p.quantity = sign * size;
  auto body = json::Marshal(p);
  if (!body)
    return base::Unexpected(base::Errorf("hydra: marshal order payload: %w", body.error()));
  return body;
}

// Sends one order or close payload. Success means only that the venue answered with a 2xx status:
// orderId may still be empty, and whether anything filled is for resolveFill to find out. It posts
// once and does not retry.
base::Result<hydraOrderAck> HydraConnector::postHydraOrder(const base::Context& ctx,
                                                           const std::string& path,
                                                           const std::string& payload) {
  net::Request req{.method = "POST", .url = base_url_ + path, .body = payload};
  setDXTradeHeaders(req);
  auto resp = client_->Do(ctx, std::move(req));
  if (!resp) return base::Unexpected(resp.error());

  // The body is kept here as it was received, so callers must scrub it before putting it into an
  // error or a log line, as both of them do.
  hydraOrderAck ack{.httpStatus = resp->status, .body = resp->body};
  if (resp->status < 200 || resp->status > 299) {
    // Scrubbed before a 401 or 403 drops the session values the scrub looks for.
    base::Error err = base::Errorf("hydra %s: HTTP %d: %s", path, resp->status, scrub(resp->body));
    noteAuthFailure(resp->status);
    // A 5xx came from the venue or a gateway after the request went out.
    if (resp->status >= 500) err = net::WithOutcomeUnknown(err);
    return base::Unexpected(err);
  }
  // An empty 2xx answer is no error. The ack goes back without an orderId and the journal decides.
  if (base::TrimSpace(resp->body).empty()) return ack;
  if (auto a = json::Unmarshal<ackBody>(resp->body)) {
    ack.orderId = std::move(a->orderId);
    ack.status = std::move(a->status);
  } else {
    // A body that cannot be read does not turn an accepted post into a failure, since the order
    // may already be working. It is logged, and the caller carries on without an orderId.
    base::Logf("[hydra] %s returned HTTP %d with an unrecognized non-empty body: %s", path,
               resp->status, scrub(resp->body));
  }
  return ack;
}

// Notes the trade codes of the symbol's fills that are already in the journal. It must run before
// the post: taken later, it could hold the order's own fill, and resolveFill would then skip that
// fill as an old one.
std::optional<std::set<std::string>> HydraConnector::watchFills(const base::Context& ctx,
                                                                const std::string& venue_symbol) {
  auto rows = fetchTradeJournalSince(ctx, hydraFillLookback);
  if (!rows) {
    base::Logf(
        "[hydra] could not snapshot existing %s fills before the order (%v); the confirming fill "
        "will be matched on effect and recency alone",
        venue_symbol, rows.error());
    // No value and an empty set differ: an empty set says the symbol had no earlier fills, while
    // no value says they could not be read, and resolveFill then cannot rule any out.
    return std::nullopt;
  }
  std::set<std::string> codes;
  for (const auto& row : *rows) {
    if (row.trade.symbol == venue_symbol && !row.trade.tradeCode.empty()) {
      codes.insert(row.trade.tradeCode);
    }
  }
  return codes;
}

namespace {

// The fills of one order as one: their quantities summed (exactly), the volume-weighted price
// (0 when any of them carries no usable price, so that none is booked at a made-up price),
// and the latest row's time, trade code and position code.
tradeJournalEntry combinedFill(const std::vector<const tradeJournalEntry*>& rows) {
  // The list must not be empty and each row must have a fill time, or the dereferences here and
  // below are invalid. resolveFill guarantees both by its filter and its check for an empty list.
  const tradeJournalEntry* latest = rows.front();
  base::Rat quantity;
  base::Rat notional;
  bool priced = true;
  for (const tradeJournalEntry* row : rows) {
    if (row->FilledAt()->After(*latest->FilledAt())) latest = row;
    auto q = base::Rat::FromDouble(std::abs(row->trade.quantity));
    auto p = base::Rat::FromDouble(row->trade.fillPrice);
    // Such a row adds no notional either and does not mark the sum as unpriced, but it can still
    // be the latest row, whose time and codes are used.
    if (!q) continue;  // a quantity that is no number adds nothing
    quantity += *q;
    if (hydraFillPriced(*row) && p) {
      notional += *q * *p;
    } else {
      priced = false;
    }
  }
  tradeJournalEntry out = *latest;
  out.trade.quantity = quantity.ToDouble();
  out.trade.fillPrice = 0;
  // Fills of 1 at 100 and 3 at 104 give 412 / 4 = 103. When no quantity was usable the division is
  // skipped and the price stays 0, which hydraFillPriced rejects.
  if (priced && !quantity.IsZero()) {
    if (auto avg = notional.Div(quantity)) out.trade.fillPrice = avg->ToDouble();
  }
  return out;
}

}  // namespace

// Looks for the order's fills by reading the journal up to hydraFillConfirmAttempts times, pausing
// in between. It returns early once the quantity asked is reached, otherwise with the best
// sighting so far, and with none if no read showed a match. No value means not seen, which is not
// the same as not filled, so callers treat it as an unknown outcome.
std::optional<tradeJournalEntry> HydraConnector::resolveFill(
    const base::Context& ctx, const std::string& venue_symbol, std::string_view wanted_effect,
    const std::optional<std::set<std::string>>& snapshot, double wanted_quantity) {
  // Fixed once before the loop, so the limit does not move forward with the pauses and drop a row
  // that an earlier read had accepted.
  const base::Time cutoff = VenueNow().Add(-hydraFillLookback);
  // Holds the latest combined fill across reads. Each read that finds matches rebuilds it from all
  // of them rather than adding to it, so a row seen in two reads is counted once.
  std::optional<tradeJournalEntry> seen;
  int rows_seen = 0;
  auto confirmed = [&]() -> std::optional<tradeJournalEntry> {
    if (!seen) return std::nullopt;
    if (rows_seen == 1) {
      base::Logf(
          "[hydra] the trade journal shows a NEW %s %s fill at %s (%.8g @ %.8g, position %s), so "
          "the order DID reach the book -- using its tradeCode %q as the exchange handle",
          venue_symbol, wanted_effect, seen->FilledAt()->Format(base::kRFC3339),
          seen->trade.quantity, seen->trade.fillPrice, seen->positionCode, seen->trade.tradeCode);
    } else {
      base::Logf(
          "[hydra] the trade journal shows %d NEW %s %s fills up to %s (%.8g in all @ %.8g on "
          "average, position %s), so the order DID reach the book -- using the latest tradeCode "
          "%q as the exchange handle",
          rows_seen, venue_symbol, wanted_effect, seen->FilledAt()->Format(base::kRFC3339),
          seen->trade.quantity, seen->trade.fillPrice, seen->positionCode, seen->trade.tradeCode);
    }
    return seen;
  };
  for (int attempt = 1; attempt <= hydraFillConfirmAttempts; ++attempt) {
    auto rows = fetchTradeJournalSince(ctx, hydraFillLookback);
    if (!rows) {
      base::Logf("[hydra] cannot confirm the order against the trade journal: %v", rows.error());
      // A failed read does not throw away what an earlier one found. The fills seen so far are
      // returned, perhaps fewer than the order asked for.
      return confirmed();
    }
    // An order can fill in several rows: every new fill of the symbol and effect is part of it
    // (the twin lock keeps a second order of the symbol from running meanwhile).
    std::vector<const tradeJournalEntry*> fills;
    for (const auto& row : *rows) {
      // The trade code is what the snapshot compares and what may become the order's handle, so a
      // row without one can serve neither purpose.
      if (row.trade.symbol != venue_symbol || row.trade.tradeCode.empty()) continue;
      if (snapshot && snapshot->contains(row.trade.tradeCode)) continue;
      if (!base::EqualFold(base::TrimSpace(row.trade.positionEffect), wanted_effect)) continue;
      const std::optional<base::Time> at = row.FilledAt();
      // A row without a time cannot be shown to be recent. Dropping it also lets the sort and
      // combinedFill read the time without a check.
      if (!at || at->Before(cutoff)) continue;
      fills.push_back(&row);
    }
    if (!fills.empty()) {
      // The order's own fills are the newest. Without a snapshot an earlier order's fills of the
      // window are candidates too: the newest rows are taken until they reach the quantity
      // asked, and more than that is never booked.
      std::stable_sort(fills.begin(), fills.end(),
                       [](const tradeJournalEntry* a, const tradeJournalEntry* b) {
                         return a->FilledAt()->After(*b->FilledAt());
                       });
      double taken = 0;
      // With a wanted quantity the count starts at 0 and the loop below takes rows until there are
      // enough; without one all rows are kept. Both callers pass a quantity that was checked to be
      // positive.
      std::size_t used = wanted_quantity > 0 ? 0 : fills.size();
      // With 1 wanted and rows of 0.6, 0.5 and 0.4, newest first, the loop takes 0.6 and 0.5 and
      // leaves out the 0.4. The sum of 1.1 is then cut to 1 below. The same margin as in
      // hydraConfirmedStatus keeps rounding from pulling in one more row.
      while (used < fills.size() && taken < wanted_quantity * (1 - 1e-9)) {
        taken += std::abs(fills[used++]->trade.quantity);
      }
      if (used < fills.size()) {
        base::Logf(
            "[hydra] %d older %s %s fill(s) in the journal window are left out: they are not "
            "this order's %.8g",
            fills.size() - used, venue_symbol, wanted_effect, wanted_quantity);
        fills.resize(used);
      }
      seen = combinedFill(fills);
      if (wanted_quantity > 0 && seen->trade.quantity > wanted_quantity) {
        seen->trade.quantity = wanted_quantity;
      }
      rows_seen = static_cast<int>(fills.size());
      // Rows of a fill may reach the journal one after another: until they add up to the order,
      // read again while reads are left.
      if (!(seen->trade.quantity < wanted_quantity * (1 - 1e-9))) return confirmed();
    }
    // There is no pause after the last read, since no other follows. If sleep reports false the
    // wait did not run its course, and the result is whatever was seen so far.
    if (attempt < hydraFillConfirmAttempts && !sleep(ctx, hydraFillConfirmPause)) {
      return confirmed();
    }
  }
  return confirmed();
}

// Checks the request, prepares the session and the instrument, takes the fill snapshot, posts once
// and then reads the journal for the result. Errors before the post mean that nothing was sent.
// After an accepted post, a missing, unpriced or contradictory fill comes back as an unknown
// outcome, never as a plain failure.
base::Result<OrderResult> HydraConnector::PlaceOrder(const base::Context& ctx,
                                                     const OrderRequest& req) {
  // A wrong order is worse than a refusal: only what the payload can carry exactly goes out.
  const std::string side = base::ToLower(req.Side);
  if (side != kBuy && side != kSell) {
    return base::Unexpected(base::Errorf(
        "hydra: refusing an order whose side is %q: the side must be \"buy\" or \"sell\", so "
        "nothing was sent",
        req.Side));
  }
  const std::string type = base::ToLower(req.Type);
  if (type != kOrderTypeMarket && type != kOrderTypeLimit) {
    return base::Unexpected(base::Errorf(
        "hydra: refusing an order of type %q: this connector sends market and limit orders "
        "only, so nothing was sent",
        req.Type));
  }
  // A limit price of 0 would sell at any price.
  if (type == kOrderTypeLimit && (!req.Price || !positiveFinite(*req.Price))) {
    return base::Unexpected(base::NewError(
        "hydra: refusing a limit order without a positive price, so nothing was sent"));
  }
  if (auto ok = orderQuantity(req.Quantity); !ok) return base::Unexpected(ok.error());
  // Checked here because hydraOrderPayload only tests that the stop is above 0. Infinity would
  // pass that test and reach the payload, and NaN would fail it and send the order without its
  // stop.
  if (req.StopLoss && !std::isfinite(*req.StopLoss)) {
    return base::Unexpected(
        base::NewError("hydra: refusing an order whose stop-loss is not a number, so nothing "
                       "was sent"));
  }

  // Login comes before the instrument lookup and the snapshot. Failures of login and of the lookup
  // go through BeforeOrderSent, as no order has been posted yet at that point.
  if (auto in = login(ctx); !in) return base::Unexpected(BeforeOrderSent(in.error()));
  auto venue_symbol = HydraVenueSymbol(req.Symbol);
  if (!venue_symbol) return base::Unexpected(venue_symbol.error());
  auto instrument_id = resolveInstrumentID(ctx, *venue_symbol);
  if (!instrument_id) return base::Unexpected(BeforeOrderSent(instrument_id.error()));

  if (req.TakeProfit && *req.TakeProfit > 0) {
    base::Logf(
        "[hydra] DROPPING the take profit (%.8f) from this order: the DXTrade payload known to "
        "have been accepted by this venue carries no takeProfit field. The position will have "
        "its stop loss and NO take profit, and SupportsTPSL is false so none can be added later.",
        *req.TakeProfit);
  }
  auto request_id = hydraRequestID();
  if (!request_id) {
    return base::Unexpected(base::Errorf("hydra: request id: %w", request_id.error()));
  }
  auto payload = hydraOrderPayload(req, *venue_symbol, *instrument_id, *request_id);
  if (!payload) return base::Unexpected(payload.error());
  // Must stay between building the payload and the post: the closer to the post it is taken, the
  // fewer fills from other activity can appear in between and look new.
  const auto snapshot = watchFills(ctx, *venue_symbol);
  auto ack = postHydraOrder(ctx, std::string(kOrderPath), *payload);
  if (!ack) return base::Unexpected(ack.error());

  std::string handle(base::TrimSpace(ack->orderId));
  const std::string_view effect = req.ReduceOnly ? kClosing : kOpening;
  // The journal is read even when the venue returned an orderId, because the acknowledgement
  // carries neither a fill price nor a filled quantity.
  const std::optional<tradeJournalEntry> fill =
      resolveFill(ctx, *venue_symbol, effect, snapshot, req.Quantity);

  if (!fill) {
    if (handle.empty()) {
      const std::string_view answer = base::TrimSpace(ack->body);
      const std::string shown =
          answer.empty() ? std::string("an empty body") : base::Sprintf("body %q", answer);
      return unknownOutcome(base::Errorf(
          "place order failed: venue answered HTTP %d with %s and no orderId, and its trade "
          "journal shows no matching %s fill within the readback window, so the order did not "
          "demonstrably reach the book",
          ack->httpStatus, scrub(shown), *venue_symbol));
    }
    base::Logf(
        "[hydra] the venue acknowledged the %s %s order with orderId %q, but the trade journal "
        "shows no matching fill inside the confirmation window; the result carries NO fill price",
        *venue_symbol, effect, handle);
    // Acknowledged, but whether it filled nobody can tell: placing it again could double it.
    return unknownOutcome(base::Errorf(
        "place order unconfirmed: the venue acknowledged the %s %s order with orderId %q, but "
        "its trade journal shows no matching fill within the readback window, so whether it "
        "filled is unknown -- check %s at the venue before trading it again",
        *venue_symbol, effect, handle, *venue_symbol));
  }
  // This comes before the status check, so a row with no usable quantity is also refused here: its
  // combined price is 0.
  if (!hydraFillPriced(*fill)) {
    if (!handle.empty()) {
      base::Logf(
          "[hydra] the venue acknowledged the %s %s order with orderId %q and the trade journal "
          "confirms it (tradeCode %q, position %s) but the row carries no usable fill price (%v); "
          "the result carries NO fill price",
          *venue_symbol, effect, handle, fill->trade.tradeCode, fill->positionCode,
          fill->trade.fillPrice);
    }
    // The position exists but has no price: booking it at zero would be wrong, and placing it
    // again would double it.
    return unknownOutcome(base::Errorf(
        "place order confirmed by the trade journal (tradeCode %q, position %s) but the journal "
        "row carries no fill price (%v); refusing to book a zero-price entry -- reconcile %s by "
        "hand",
        fill->trade.tradeCode, fill->positionCode, fill->trade.fillPrice, *venue_symbol));
  }

  // The venue gave no orderId, so the fill's trade code becomes the handle. It cannot be empty,
  // because resolveFill skips rows without one.
  if (handle.empty()) handle = fill->trade.tradeCode;
  auto status = hydraConfirmedStatus(handle, ack->status, *fill, req.Quantity);
  if (!status) return base::Unexpected(status.error());
  OrderResult out;
  out.OrderID = handle;
  out.ExchangeOrderID = handle;
  out.Symbol = HydraBookSymbol(req.Symbol);
  out.Side = side;
  out.Type = type;
  // What was asked. FilledQty below holds what the journal shows, and the two differ when the
  // status is partial or cancelled.
  out.Quantity = req.Quantity;
  out.Status = *status;
  // The venue's time of the latest fill, not the time of this call. resolveFill keeps only rows
  // that have a time, so the clock is just a fallback.
  out.CreatedAt = fill->FilledAt().value_or(timeutil::Now());
  out.AvgPrice = fill->trade.fillPrice;
  out.FilledQty = std::abs(fill->trade.quantity);
  out.ExchangePositionID = fill->positionCode;
  return out;
}

// Closes the open legs of a symbol: one leg in part or in full, or all of them when no quantity is
// given. The legs are read afresh, so their sizes and codes do not depend on what the caller
// remembers. Having none is reported as ErrNothingToReduce.
base::Result<OrderResult> HydraConnector::ClosePosition(const base::Context& ctx,
                                                        const std::string& symbol,
                                                        std::optional<double> quantity) {
  auto legs = GetPositions(ctx);
  if (!legs) return base::Unexpected(BeforeOrderSent(legs.error()));
  const std::string book = HydraBookSymbol(symbol);
  std::vector<Position> matching;
  for (auto& leg : *legs) {
    if (leg.Symbol == book) matching.push_back(std::move(leg));
  }
  if (matching.empty()) {
    return base::Unexpected(base::Wrapped("no position found", {ErrNothingToReduce}));
  }
  return closeMatching(ctx, symbol, matching, quantity);
}

// Like ClosePosition, but limited to the leg with the given position code. A quantity is therefore
// possible here even when the symbol has other open legs.
base::Result<OrderResult> HydraConnector::ClosePositionByID(const base::Context& ctx,
                                                            const std::string& symbol,
                                                            const std::string& position_id,
                                                            std::optional<double> quantity) {
  // Both this id and the legs' own ids go through the same reduction and trimming before they are
  // compared, so two spellings of one code still match. An empty result is refused, since it would
  // match a leg without a code.
  const std::string code(base::TrimSpace(hydraNumericPositionCode(position_id)));
  if (code.empty()) {
    return base::Unexpected(
        base::Errorf("hydra: close by id needs a venue position code, got %q", position_id));
  }
  auto legs = GetPositions(ctx);
  if (!legs) return base::Unexpected(BeforeOrderSent(legs.error()));
  const std::string book = HydraBookSymbol(symbol);
  std::vector<Position> matching;
  for (auto& leg : *legs) {
    if (leg.Symbol == book && base::TrimSpace(hydraNumericPositionCode(leg.ExchangePositionID)) ==
                                  std::string_view(code)) {
      matching.push_back(std::move(leg));
    }
  }
  if (matching.empty()) {
    return base::Unexpected(base::Wrapped(
        base::Sprintf("hydra: no open %s position with venue position id %q", book, position_id),
        {ErrNothingToReduce}));
  }
  return closeMatching(ctx, symbol, matching, quantity);
}

// Closes the legs one after another and sums them into one result. The legs must be of the given
// symbol and there must be at least one. All checks that cover the whole request come before the
// first post; after that each failure goes through partial, which names the legs that are already
// closed.
base::Result<OrderResult> HydraConnector::closeMatching(const base::Context& ctx,
                                                        const std::string& symbol,
                                                        const std::vector<Position>& legs,
                                                        std::optional<double> quantity) {
  const std::string book = HydraBookSymbol(symbol);
  // Applied to two legs, one quantity would be closed twice: asking for 0.5 would close 1 in
  // total. It is refused rather than split.
  if (quantity && legs.size() > 1) {
    std::vector<std::string> codes;
    for (const auto& leg : legs) codes.push_back(leg.ExchangePositionID);
    return base::Unexpected(base::Errorf(
        "hydra: %s has %d open legs (%s) and a partial close cannot name one; close them "
        "individually or pass qty=nil to flatten all",
        book, legs.size(), base::Join(codes, ", ")));
  }
  if (quantity) {
    if (auto ok = closeQuantity(*quantity, book); !ok) return base::Unexpected(ok.error());
  }
  auto venue_symbol = HydraVenueSymbol(symbol);
  if (!venue_symbol) return base::Unexpected(venue_symbol.error());
  auto instrument_id = resolveInstrumentID(ctx, *venue_symbol);
  if (!instrument_id) return base::Unexpected(BeforeOrderSent(instrument_id.error()));
  // A separate pass over all legs before any is closed. Checked inside the loop below, a missing
  // code on the second leg would be found only after the first was already closed.
  for (const auto& leg : legs) {
    if (base::TrimSpace(hydraNumericPositionCode(leg.ExchangePositionID)).empty()) {
      return base::Unexpected(base::Errorf(
          "hydra: refusing to close %s -- an open leg carries no venue position code "
          "(exchange_position_id=%q), and a close leg without one does not name which position "
          "to reduce",
          book, leg.ExchangePositionID));
    }
  }

  // Filled only after a leg's fill and status are both confirmed. A leg whose outcome is unknown
  // is therefore not listed here, and the error being passed on describes it.
  std::vector<std::string> closed_codes;
  double total = 0;  // filled, as the journal shows it
  double asked = 0;
  double priced_qty = 0;
  base::Rat notional;  // exact, so the average reads as the venue's prices do
  bool all_priced = true;
  std::optional<base::Time> latest;
  std::vector<OrderStatus> statuses;
  OrderResult last;

  // Legs already closed stay closed; the failure of a later one says so, so that nobody takes
  // the position for untouched.
  auto partial = [&](base::Error err) -> std::unexpected<base::Error> {
    // When no leg has closed yet the error goes out unchanged, without the warning. Otherwise it
    // is wrapped with %w, which keeps the cause in the chain.
    if (closed_codes.empty()) return base::Unexpected(std::move(err));
    return base::Unexpected(base::Errorf(
        "%w -- WARNING: this flatten was PARTIAL. %d leg(s) were ALREADY CLOSED at the venue "
        "before this failure (exchange_position_id %s; %.8f %s closed in total) and are NOT "
        "booked, so the position will read as open here while being flat at the venue -- "
        "reconcile by hand",
        err, closed_codes.size(), base::Join(closed_codes, ", "), total, book));
  };

  for (const auto& leg : legs) {
    const std::string& code = leg.ExchangePositionID;
    // With a quantity there is exactly one leg at this point, so the quantity is never counted
    // twice in asked.
    const double leg_asked = quantity ? *quantity : leg.Quantity;
    auto payload = hydraClosePayload(leg, *venue_symbol, *instrument_id, quantity);
    if (!payload) return partial(base::Errorf("close %s leg %s: %w", book, code, payload.error()));
    // Taken anew for each leg. All legs share the symbol and the CLOSING effect, so a single
    // snapshot before the loop would make the first leg's fill look like a new fill of the second.
    const auto snapshot = watchFills(ctx, *venue_symbol);
    auto ack = postHydraOrder(ctx, std::string(kClosePath), *payload);
    if (!ack) return partial(base::Errorf("close %s leg %s: %w", book, code, ack.error()));

    std::string handle(base::TrimSpace(ack->orderId));
    const std::optional<tradeJournalEntry> fill =
        resolveFill(ctx, *venue_symbol, kClosing, snapshot, leg_asked);
    if (handle.empty()) {
      if (!fill) {
        return partial(net::WithOutcomeUnknown(base::Errorf(
            "close %s leg %s failed: venue returned no orderId and the trade journal shows no "
            "matching fill: %s",
            book, code, scrub(ack->body))));
      }
      if (!hydraFillPriced(*fill)) {
        return partial(net::WithOutcomeUnknown(base::Errorf(
            "close %s leg %s confirmed by the trade journal (tradeCode %q) but the journal row "
            "carries no fill price (%v); refusing to book a zero-price close",
            book, code, fill->trade.tradeCode, fill->trade.fillPrice)));
      }
      // From here on there is both a handle and a fill: each branch that lacks a fill has
      // returned, and so has an unpriced fill without an orderId.
      handle = fill->trade.tradeCode;
    } else if (!fill) {
      base::Logf(
          "[hydra] close %s leg %s acknowledged with orderId %q but the trade journal shows no "
          "matching CLOSING fill inside the confirmation window; the close result will carry NO "
          "fill price",
          book, code, handle);
      // Acknowledged, but whether the leg closed nobody can tell.
      return partial(net::WithOutcomeUnknown(base::Errorf(
          "close %s leg %s unconfirmed: the venue acknowledged it with orderId %q but its trade "
          "journal shows no matching CLOSING fill within the readback window, so whether the leg "
          "closed is unknown -- check %s at the venue",
          book, code, handle, book)));
    }
    auto status = hydraConfirmedStatus(handle, ack->status, *fill, leg_asked);
    if (!status) return partial(base::Errorf("close %s leg %s: %w", book, code, status.error()));

    // The journal's quantity, priced or not: a leg that closed short is booked short.
    const double leg_qty = std::abs(fill->trade.quantity);
    if (hydraFillPriced(*fill)) {
      priced_qty += leg_qty;
      notional += ExactNumber(leg_qty) * ExactNumber(fill->trade.fillPrice);
      // Keeps the latest time over all legs, as the whole close is done only when its last fill
      // is.
      if (auto at = fill->FilledAt(); at && (!latest || at->After(*latest))) latest = at;
    } else {
      // One leg without a price rules out an average for the whole close. An average over the
      // other legs would otherwise be booked for quantity it does not cover. The leg still counts
      // in total and in the statuses.
      all_priced = false;
      base::Logf(
          "[hydra] close %s leg %s acknowledged with orderId %q but the trade journal shows no "
          "matching CLOSING fill inside the confirmation window; the close result will carry NO "
          "fill price",
          book, code, handle);
    }
    total += leg_qty;
    asked += leg_asked;
    closed_codes.push_back(code);
    statuses.push_back(*status);

    // Overwritten on each pass, so the order id, side and position code returned are those of the
    // last leg, while quantity, status and price are replaced by figures for all legs after the
    // loop.
    last = OrderResult{};
    last.OrderID = handle;
    last.ExchangeOrderID = handle;
    last.Symbol = book;
    last.Side = leg.Side == kShort ? std::string(kBuy) : std::string(kSell);
    last.Type = std::string(kOrderTypeMarket);
    last.Quantity = leg_asked;
    last.FilledQty = leg_qty;
    last.Status = *status;
    last.CreatedAt = timeutil::Now();
    last.ExchangePositionID = code;
  }

  // Asked and filled side by side, so that a close that fell short reads as partial; the
  // whole is filled only when every leg is, and one leg still working outranks one that ended.
  last.Quantity = asked;
  last.FilledQty = total;
  last.Status = std::string(kStatusFilled);
  // Starts from filled and only moves away from it: filled then cancelled gives cancelled, and
  // cancelled then partial gives partial. A cancelled leg after a partial one changes nothing, so
  // the order of the legs does not matter.
  for (const OrderStatus& s : statuses) {
    if (s == kStatusPartial || (s == kStatusCancelled && last.Status == kStatusFilled)) {
      last.Status = s;
    }
  }
  // Legs of 0.5 at 100 and 1.5 at 104 give 206 / 2 = 103. If any leg has no price, AvgPrice keeps
  // its default and CreatedAt stays at the clock time set for the last leg.
  if (all_priced && priced_qty > 0) {
    last.AvgPrice = AveragePrice(notional, ExactNumber(priced_qty));
    if (latest) last.CreatedAt = *latest;
  }
  return last;
}

// These flags must match what the methods do: leverage, open orders and later changes to a stop or
// target are false because the methods below refuse them. A stop can still go out with the order
// itself, through the stopLoss part of its payload.
ConnectorCapabilities HydraConnector::Capabilities() const {
  return ConnectorCapabilities{.SupportsLeverage = false,
                               .SupportsGetOpenOrders = false,
                               .SupportsTPSL = false,
                               .VenueTakeProfitDeclined = false,
                               .SupportsBracketOrders = true,
                               .SupportsTokenRefresh = true,
                               .Is24x7Market = true,
                               .AssetClass = "crypto",
                               .SupportsMultiplePositionsPerSide = true,
                               .SupportsHedgePositions = false};
}

// Refuses without contacting the venue. The sentinel is wrapped with %w, so callers can recognize
// an operation that is not offered and tell it apart from a failed request.
base::Result<ExchangeOrderStatus> HydraConnector::GetOrderStatus(const base::Context&,
                                                                 const std::string& order_id) {
  return base::Unexpected(base::Errorf(
      "%w (GetOrderStatus %q): /api/orders answers 409 on this deployment and the trade journal "
      "reports fills, not resting orders",
      ErrHydraOrderAPIUnsupported, order_id));
}

// An error here says nothing about the order's state: it may still be resting at the venue and can
// still fill.
base::Result<void> HydraConnector::CancelOrder(const base::Context&, const std::string& order_id) {
  return base::Unexpected(base::Errorf(
      "%w (CancelOrder %q): there is no reachable cancel endpoint, so a resting order cannot be "
      "pulled through this connector",
      ErrHydraOrderAPIUnsupported, order_id));
}

// Returns an error rather than an empty list, which a caller would read as proof that no orders
// are resting.
base::Result<std::vector<Order>> HydraConnector::GetOpenOrders(const base::Context&) {
  return base::Unexpected(
      base::Errorf("%w (GetOpenOrders): /api/orders answers 409 on this deployment; "
                   "Capabilities().SupportsGetOpenOrders is false so callers should not reach this",
                   ErrHydraOrderAPIUnsupported));
}

// A stop can be given only with the order, through OrderRequest.StopLoss. This refusal and the
// ones below are plain errors that do not carry ErrHydraOrderAPIUnsupported, so a test for that
// sentinel does not match them.
base::Result<void> HydraConnector::SetStopLoss(const base::Context&, const std::string&, double) {
  return base::Unexpected(
      base::NewError("Hydra does not support modifying stop loss after order placement"));
}

base::Result<void> HydraConnector::SetTakeProfit(const base::Context&, const std::string&, double) {
  return base::Unexpected(
      base::NewError("Hydra does not support modifying take profit after order placement"));
}

base::Result<void> HydraConnector::ModifyTPSL(const base::Context&, const std::string&,
                                              std::optional<double>, std::optional<double>) {
  return base::Unexpected(
      base::NewError("Hydra does not support modifying TP/SL after order placement"));
}

base::Result<double> HydraConnector::GetLeverage(const base::Context&, const std::string&) {
  return base::Unexpected(base::NewError("Hydra does not support leverage queries"));
}

base::Result<void> HydraConnector::SetLeverage(const base::Context&, const std::string&, double) {
  return base::Unexpected(base::NewError("Hydra does not support setting leverage"));
}

}  // namespace zelvor::broker::hydra
