// The resting-orders record: the orders this app has, or may have, resting at a venue once no
// twin names them any more, per account and market. A stop placed without a verdict whose read-back
// window ran out, a stop whose cancel was refused or never answered, a stop left behind by a twin
// that closed: each may still sell coins or contracts on that market, and a road that forgot it
// would sell them a second time (a close beside it sells the user's free coins; a reduce-only stop
// that outlives its twin sells another connection's share). The ids a twin itself records
// (ProtectOrderID, UnconfirmedStopClientID, TPClientOrderID) are on the twin file; this record
// takes an id over when the twin lets go of it, and keeps it until a read that covers the order
// says it ended. Each order names its connection, so no road takes another connection's order
// for its own.
//
// A close of a holding that waits on one of these orders (its cancel refused, what it sold
// unread) keeps the wait's start here too, so that a restart neither puts off the end of the
// wait nor tells the user twice.
//
// The record is keyed by account and market. Each order names the account its connection trades
// as far as the app can tell accounts apart: the venue's id of the account where the venue names
// one, else the address the connection reaches the venue at, else the venue alone. Two accounts
// are told apart only where both name an account id and the ids differ, or both name an address
// and the addresses differ; an order that names neither (an older file) counts as any account's of
// its venue.
//
// The file is one JSON object ({"version":1,"orders":[...]}) beside the twin file, written whole
// with the platform's atomic write, mode 0600, after every change. A file that cannot be decoded
// is left where it is and the record refuses every change (a rewrite would lose what it names);
// a file from a newer build is refused the same way.
//
// Thread-safety: every operation may be called from any thread; one lock guards the orders, and
// the writes reach the file one at a time, in the order of the changes.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/time.h"

namespace zelvor::store {

inline constexpr int kRestingOrdersVersion = 1;

// Why an order is on the record.
inline constexpr std::string_view kRestingUnconfirmed = "unconfirmed";  // placed, no verdict
inline constexpr std::string_view kRestingCancelUnsettled = "cancel_unsettled";
inline constexpr std::string_view kRestingLeft = "left";  // its twin closed, its sweep unsettled

inline const base::Error ErrRestingOrdersUnreadable =
    base::NewError("the record of orders that may still rest is unreadable");

// The account a connection trades, as far as the app can tell: the venue, the venue's id of the
// account (empty: not named), the address the connection reaches the venue at (empty: the venue's
// own default, which tells nothing).
struct RestingAccount {
  std::string Venue;
  std::string ID;
  std::string Address;
};

struct RestingOrder {
  std::string Venue;
  // The account its connection trades (RestingAccount's ID and Address; empty: not told).
  std::string AccountID;
  std::string VenueAddress;
  std::string Market;  // the symbol its twin was booked under
  std::string ConnectionID;
  std::string Slug;  // the agent of the twin it was placed for
  std::string Side;  // the side of the leg it protects ("long" or "short")
  std::string OrderID;
  std::string ClientOrderID;
  std::string State;
  // What it could sell: the size of the twin it was placed for. 0: not known, take it as the
  // whole of what that connection held.
  double Qty = 0;
  std::string Twin;  // the key of the twin it was placed for (poller::protectionStateKey)
  base::Time SentAt;
  // A close of the market waits on it since then (none: no wait); WaitTold once the wait ended
  // and the user was told.
  std::optional<base::Time> WaitSince;
  bool WaitTold = false;
  std::string Why;  // the last answer that kept it here
  // A stop placed without a verdict: the passes on which the venue answered that it holds no such
  // order (its read-back window counts them).
  int NoneAnswers = 0;
};

constexpr auto JsonFields(base::json::Tag<RestingOrder>) {
  namespace j = base::json;
  using T = RestingOrder;
  return std::make_tuple(
      j::Field("venue", &T::Venue), j::Field("account_id", &T::AccountID, j::kOmitEmpty),
      j::Field("venue_address", &T::VenueAddress, j::kOmitEmpty), j::Field("market", &T::Market),
      j::Field("connection_id", &T::ConnectionID), j::Field("slug", &T::Slug, j::kOmitEmpty),
      j::Field("side", &T::Side, j::kOmitEmpty), j::Field("order_id", &T::OrderID, j::kOmitEmpty),
      j::Field("client_order_id", &T::ClientOrderID, j::kOmitEmpty), j::Field("state", &T::State),
      j::Field("qty", &T::Qty, j::kOmitEmpty), j::Field("twin", &T::Twin, j::kOmitEmpty),
      j::Field("sent_at", &T::SentAt), j::Field("wait_since", &T::WaitSince, j::kOmitEmpty),
      j::Field("wait_told", &T::WaitTold, j::kOmitEmpty), j::Field("why", &T::Why, j::kOmitEmpty),
      j::Field("none_answers", &T::NoneAnswers, j::kOmitEmpty));
}

// The account the order's connection trades.
RestingAccount AccountOf(const RestingOrder& o);
// Whether two accounts may be one: same venue, and neither their account ids nor their addresses
// tell them apart.
bool MayBeOneAccount(const RestingAccount& a, const RestingAccount& b);

// Whether a names the same order as b: one connection, and the same venue order id or the same
// client order id.
bool SameRestingOrder(const RestingOrder& a, const RestingOrder& b);

class RestingOrders {
 public:
  // An empty record bound to path; an empty path keeps it in memory and never writes.
  explicit RestingOrders(std::string path = "");
  RestingOrders(const RestingOrders&) = delete;
  RestingOrders& operator=(const RestingOrders&) = delete;

  const std::string& Path() const { return path_; }

  // Adds the order, or, when it is already named (SameRestingOrder), fills in what it did not
  // name yet and takes the new state; a wait already begun keeps its start.
  base::Result<void> Note(RestingOrder order);
  // A read that covers the order says it ended: it leaves the record.
  base::Result<void> Ended(std::string_view connection_id, std::string_view id);
  // The wait of a close on the order begins at `at` unless it already began; returns when it
  // began. The order is added when the record does not name it yet.
  base::Result<base::Time> WaitOn(const RestingOrder& order, base::Time at);
  // The wait on the order ended without the order ending (it was cancelled and read gone by the
  // road, or another answer came): the order stays, its wait does not.
  base::Result<void> EndWait(std::string_view connection_id, std::string_view id);
  // One more pass on which the venue answered that it holds no such order; returns how many. The
  // order is added when the record does not name it yet.
  base::Result<int> CountNoneAnswer(const RestingOrder& order);
  // The wait ended at its limit and the user was told.
  base::Result<void> WaitToldOf(std::string_view connection_id, std::string_view id);

  // The orders on the venue's market (ASCII case ignored); a connection narrows them to its own.
  std::vector<RestingOrder> On(std::string_view venue, std::string_view market,
                               std::string_view connection_id = {}) const;
  // The order the record names under the id for the connection.
  std::optional<RestingOrder> Find(std::string_view connection_id, std::string_view id) const;
  // The orders on the market of every account that may be the given one.
  std::vector<RestingOrder> On(const RestingAccount& account, std::string_view market) const;
  std::vector<RestingOrder> All() const;
  // The load failure that keeps the record from changing (none when it loaded).
  base::Error LoadError() const;

 private:
  friend std::shared_ptr<RestingOrders> LoadRestingOrders(const std::string& path);
  base::Result<void> persistLocked();

  const std::string path_;
  mutable std::mutex mu_;  // guards orders_ and loadErr_, held across the file write
  std::vector<RestingOrder> orders_;
  base::Error loadErr_;
};

// Loads the record. A missing or empty file gives an empty record. A file that cannot be decoded,
// or one from a newer build, gives a record that holds nothing and refuses every change, its
// failure wrapping ErrRestingOrdersUnreadable kept as LoadError: the file is left untouched.
std::shared_ptr<RestingOrders> LoadRestingOrders(const std::string& path);

// The record's file beside the twin file: the twin file's name without ".json", followed by
// "-resting-orders.json".
std::string RestingOrdersPathFor(std::string_view twins_path);

}  // namespace zelvor::store
