// The twin record: the local mirror of one open position leg, and the keys it is stored under.
//
// A twin is keyed by symbol, side, the connection that holds it and, on venues with several
// positions per side, the venue ticket (see TwinKeyForTicket). The record is a plain value,
// copied freely between threads; the store that holds twins is in twin_store.h.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "base/time.h"

namespace zelvor::store {

// Origins of a twin.
inline constexpr std::string_view kOriginMirror = "mirror";  // follows the agent's cloud events
inline constexpr std::string_view kOriginLocal = "local";    // protected on the desktop
// The price unit of a coin-priced leg (Deribit options).
inline constexpr std::string_view kPriceUnitCoin = "coin";

struct Twin {
  std::string Slug;
  std::string Symbol;
  std::string Side;  // "long" or "short", exactly
  double EntryPrice = 0;
  double Qty = 0;
  std::optional<double> Stop;
  std::optional<double> TP;
  std::string RealRecordID;
  base::Time OpenedAt;
  double PeakPrice = 0;
  double PeakPnLPct = 0;
  base::Time PeakRecordedAt;
  std::optional<double> SyntheticStop;
  bool StopNotAtVenue = false;
  std::string ProtectOrderID;
  // The client order id of this app's stop placed for the holding without a verdict that no
  // listing showed yet: it may still land, so it is looked for (and adopted or cancelled) by
  // this id before another stop is placed or the holding sold, and swept with the leg.
  std::string UnconfirmedStopClientID;
  // The client order id this app's take-profit of the position went out under, where it rests
  // as an order of the whole position: once the venue shows the leg flat, it is read by this id
  // to learn whether it closed the position, and at what fill. Empty: none known.
  std::string TPClientOrderID;
  bool Forwarded = false;
  bool PartialTaken = false;
  bool TrailArmed = false;
  std::optional<base::Time> LastEvaluatedAt;
  std::optional<base::Time> LastLLMEvaluatedAt;
  std::string EntryNonce;
  // The client order id of the entry that opened the leg, where the app placed it: the entry's
  // record finds its booking by it, across any number of restarts. Empty: not known (adopted,
  // forwarded, older files).
  std::string EntryClientOrderID;
  std::string Origin;
  std::string ConnectionID;
  std::string ExchangePositionID;
  std::string SizeUnknownReason;
  std::string PriceUnit;
  double EntryForward = 0;
  double EntryIV = 0;
  // The open report while it has not been answered with a record id: the idempotency key it
  // is sent under and the report as sent. Both are written before the report goes out, so
  // that a restart can send the same report again and learn the record the cloud service made
  // instead of leaving it open there; stamping the record id clears them.
  std::string OpenReportKey;
  base::json::RawMessage OpenReport;
  // When that report was first sent; its give-up age counts from here (unset: from OpenedAt,
  // which an adopted position's opening may put long before the report).
  std::optional<base::Time> OpenReportSince;
  // What last took a share of the leg (an exit signal, slug:exit:id; a mirrored protection
  // event; a close's own mark), written with the reduction: a close replayed after a crash
  // finds its share already taken.
  std::string LastReducedBy;
  // When the cloud created the signal that opened the leg (its own clock); unset for legs not
  // opened from a signal. Protection events created before it were about an earlier position.
  std::optional<base::Time> SignalCreatedAt;
  // The leverage the leg was opened with where its venue decides it per order (1: plain coins
  // on a spot-margin connection); its later reads, closes and stops follow it, not the
  // connection's settings of the day. 0 (older files): the settings decide, as before.
  double Leverage = 0;
  // The venue's name of the market the leg was dealt on where the venue found it for the symbol
  // (IG: the epic of a market search); the leg is read there, whatever a search finds later.
  // Empty (older files, other venues): as before.
  std::string VenueSymbol;
  // The venue's id of the deal that opened the leg where the venue keeps each deal of a market
  // apart and the user may hold others beside it (IG): the leg's stop and close act on that deal
  // only. Empty (older files, other venues): not known.
  std::string VenueDealID;
  // What this app's stops (by order id) sold of the leg that is already booked on it: a stop
  // that filled in part and still works is booked as it fills, each share once. Empty (older
  // files): a stop named by LastReducedBy is booked whole.
  std::map<std::string, double> StopSoldBooked;
  // The client order id of a close of the leg that went out without a verdict, and that the
  // venue, asked by that id on every pass of the close's read-back window, showed no order of.
  // An engine may still hold such an order and carry it out later, and a venue that keeps a
  // client order id to one open order refuses a second order under it while the first waits: so
  // the close sent again goes under this id, never under a new one that could close the leg a
  // second time. Empty: none.
  std::string CloseAgainClientOrderID;
  // The client order id of a close of the leg whose fate the venue could not tell by the end of
  // its read-back (the user was told to check): it may have been carried out. Where the account
  // holds less than this app's records of it and cannot tell whose share went, this record gives
  // way first. Empty: none.
  std::string UntoldCloseClientOrderID;
  // What that close would have sold at most (0: not known): a record whose close may have been
  // carried out keeps no more than it would have left, where the account holds less.
  double UntoldCloseQty = 0;
  // When that close went out (none: not known): what the account's trades show sold of the leg
  // since is the most it can have sold.
  std::optional<base::Time> UntoldCloseAt;
  // What this app's own orders (its closes, its stop) sold of the record since it was marked so:
  // those sales are among the account's trades since, and none of them was that close's.
  double UntoldCloseOwnSold = 0;
  // How many orders that mark stands for (0, as files before it: one). Each is one venue order,
  // whose trades are its own among the account's.
  int UntoldCloseOrders = 0;
  // The client order id this app's stop went out under, by the stop's venue id, as the venue's own
  // read of the stop named it: once the venue's reads of the stop by its id reach back no further
  // than its placing, the order it sent when it fired is read by this id. Only the stop the twin
  // names (ProtectOrderID) is kept. Empty (older files, venues that name none): not known.
  std::map<std::string, std::string> StopClientIDs;

  bool IsCoinPriced() const { return PriceUnit == kPriceUnitCoin; }
  bool IsLocal() const { return Origin == kOriginLocal; }
  // The open report got no answer yet and is sent again, under its key, until the cloud service
  // answers: the record is on its way, not lost.
  bool OpenReportPending() const { return RealRecordID.empty() && !OpenReportKey.empty(); }

  bool operator==(const Twin&) const = default;
};

constexpr auto JsonFields(base::json::Tag<Twin>) {
  namespace j = base::json;
  using T = Twin;
  return std::make_tuple(
      j::Field("slug", &T::Slug), j::Field("symbol", &T::Symbol), j::Field("side", &T::Side),
      j::Field("entry_price", &T::EntryPrice), j::Field("qty", &T::Qty),
      j::Field("stop", &T::Stop, j::kOmitEmpty), j::Field("tp", &T::TP, j::kOmitEmpty),
      j::Field("real_record_id", &T::RealRecordID, j::kOmitEmpty),
      j::Field("opened_at", &T::OpenedAt), j::Field("peak_price", &T::PeakPrice, j::kOmitEmpty),
      j::Field("peak_pnl_pct", &T::PeakPnLPct, j::kOmitEmpty),
      j::Field("peak_recorded_at", &T::PeakRecordedAt),
      j::Field("synthetic_stop", &T::SyntheticStop, j::kOmitEmpty),
      j::Field("stop_not_at_venue", &T::StopNotAtVenue, j::kOmitEmpty),
      j::Field("protect_order_id", &T::ProtectOrderID, j::kOmitEmpty),
      j::Field("unconfirmed_stop_client_id", &T::UnconfirmedStopClientID, j::kOmitEmpty),
      j::Field("tp_client_order_id", &T::TPClientOrderID, j::kOmitEmpty),
      j::Field("forwarded", &T::Forwarded, j::kOmitEmpty),
      j::Field("partial_taken", &T::PartialTaken, j::kOmitEmpty),
      j::Field("trail_armed", &T::TrailArmed, j::kOmitEmpty),
      j::Field("last_evaluated_at", &T::LastEvaluatedAt, j::kOmitEmpty),
      j::Field("last_llm_evaluated_at", &T::LastLLMEvaluatedAt, j::kOmitEmpty),
      j::Field("entry_nonce", &T::EntryNonce, j::kOmitEmpty),
      j::Field("entry_client_order_id", &T::EntryClientOrderID, j::kOmitEmpty),
      j::Field("origin", &T::Origin, j::kOmitEmpty),
      j::Field("connection_id", &T::ConnectionID, j::kOmitEmpty),
      j::Field("exchange_position_id", &T::ExchangePositionID, j::kOmitEmpty),
      j::Field("size_unknown_reason", &T::SizeUnknownReason, j::kOmitEmpty),
      j::Field("price_unit", &T::PriceUnit, j::kOmitEmpty),
      j::Field("entry_forward", &T::EntryForward, j::kOmitEmpty),
      j::Field("entry_iv", &T::EntryIV, j::kOmitEmpty),
      j::Field("open_report_key", &T::OpenReportKey, j::kOmitEmpty),
      j::Field("open_report", &T::OpenReport, j::kOmitEmpty),
      j::Field("open_report_since", &T::OpenReportSince, j::kOmitEmpty),
      j::Field("last_reduced_by", &T::LastReducedBy, j::kOmitEmpty),
      j::Field("signal_created_at", &T::SignalCreatedAt, j::kOmitEmpty),
      j::Field("leverage", &T::Leverage, j::kOmitEmpty),
      j::Field("venue_symbol", &T::VenueSymbol, j::kOmitEmpty),
      j::Field("venue_deal_id", &T::VenueDealID, j::kOmitEmpty),
      j::Field("stop_sold_booked", &T::StopSoldBooked, j::kOmitEmpty),
      j::Field("close_again_client_order_id", &T::CloseAgainClientOrderID, j::kOmitEmpty),
      j::Field("untold_close_client_order_id", &T::UntoldCloseClientOrderID, j::kOmitEmpty),
      j::Field("untold_close_qty", &T::UntoldCloseQty, j::kOmitEmpty),
      j::Field("untold_close_at", &T::UntoldCloseAt, j::kOmitEmpty),
      j::Field("untold_close_own_sold", &T::UntoldCloseOwnSold, j::kOmitEmpty),
      j::Field("untold_close_orders", &T::UntoldCloseOrders, j::kOmitEmpty),
      j::Field("stop_client_ids", &T::StopClientIDs, j::kOmitEmpty));
}

// Keys. The side must be exactly "long" or "short" (case matters, nothing is trimmed); any
// other side fails with "twin for %q has no usable side %q". The symbol is used as given.
//   TwinKey:          symbol|side
//   TwinKeyFor:       symbol|side, then |connection when the connection id is not empty
//   TwinKeyForTicket: TwinKeyFor, then |ticket when the ticket is not empty (a ticket without
//                     a connection gives symbol|side|ticket)
// The full key of a twin is TwinKeyForTicket(Symbol, Side, ConnectionID, ExchangePositionID).
base::Result<std::string> TwinKey(std::string_view symbol, std::string_view side);
base::Result<std::string> TwinKeyFor(std::string_view symbol, std::string_view side,
                                     std::string_view connection_id);
base::Result<std::string> TwinKeyForTicket(std::string_view symbol, std::string_view side,
                                           std::string_view connection_id, std::string_view ticket);
base::Result<std::string> FullTwinKey(const Twin& t);

// True for the two position sides a twin can have.
bool IsTwinSide(std::string_view side);

}  // namespace zelvor::store
