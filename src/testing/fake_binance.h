// FakeBinanceFutures: a loopback stand-in for the Binance USDT-margined futures REST API that
// keeps a book of its own, for tests that run the real Binance connector end to end.
//
// It holds a one-way account with symbol filters (BTCUSDT and ETHUSDT, tick 0.1, lot step
// 0.001; a request naming any other symbol is refused with -1121 "Invalid symbol.", as the venue
// does), a mark price per symbol with a public book around it, positions, orders by id and by
// client order id, and resting close-position conditional (algo) orders. A market order fills at
// once at the mark and moves the position; a reduce-only order never grows one. Orders are read
// back by orderId or origClientOrderId, answering -2013 "Order does not exist." for an id the venue
// never took, as the venue does. Answers take the venue's documented shapes; signatures are not
// checked (the connector's own tests do that), but every signed request must carry the API key
// header.
//
// Conditional orders rest until they are cancelled or fire, also after the position they closed
// is gone: a leftover one closes the next position opened on the symbol. Each closes the whole
// position ("closePosition") or carries a "quantity" (with "reduceOnly": it then never grows or
// turns the position, and closes no more than it holds); both at once, or neither, is refused
// (-1106, -1102), as the venue documents. One whose trigger lies on the wrong side of the mark is
// refused (-2021), as the venue does.
//
// Faults: the next order can be carried out and then answered with a scripted answer in place
// of its result (a 503, or -1007 "execution status unknown"), the way a venue that executed an
// order can still lose the answer; or answered at once and carried out only later, by the fake's
// clock, as the venue's engine does with an order still in its queue after a 503 or -1007
// (until then the order is open: a read of it answers -2013 "Order does not exist." and a second
// order under its client order id is refused with -4116), or never (an order the engine dropped,
// which holds no id); or carried out with its
// answer held until the test lets it go (or the client goes away). Client order ids are unique
// among open orders only: once an order has filled (or expired), a copy under its id goes
// through, and a read-back by that id finds the oldest order that held it. The next order can
// expire with nothing filled, and the signed API can be unavailable (503) for as long as a test
// says. Reads of an order forget it as the venue's do: one made more than 90 days ago, or one that
// ended (canceled, expired) without a fill and was made more than 3 days ago, is answered -2013,
// by the fake's clock (the program's clock, timeutil::Now, until SetClock). The next read-backs by
// client order id
// can be given scripted answers; so can the next conditional order, or cancel of one, lose its
// answer after being carried out. Requests go through a ScriptedServer, exposed for its record and
// one-shot steps; a route the fake does not serve is answered 404 with -5000 and counted in
// Unserved(). Free of test-framework code. All operations are thread-safe.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "net/http.h"
#include "net/server.h"
#include "testing/scripted_server.h"

namespace zelvor::testing {

class FakeBinanceFutures {
 public:
  // One order the venue carried out (entries, closes), in the venue's own terms.
  struct VenueOrder {
    std::int64_t id = 0;
    std::string client_order_id;
    std::string symbol;
    std::string side;  // "BUY" or "SELL"
    std::string type;  // "MARKET" or "LIMIT"
    std::string quantity;
    double price = 0;  // the fill price
    bool reduce_only = false;
    std::int64_t time = 0;          // Unix milliseconds
    std::string status = "FILLED";  // or "EXPIRED": nothing filled, the position untouched
    std::string executed;           // what it filled, where it is not what status says
    bool taken_late = false;        // its engine held it after answering, and carried it out later
  };
  // One resting conditional order.
  struct AlgoOrder {
    std::int64_t id = 0;
    std::string client_algo_id;
    std::string symbol;
    std::string side;
    std::string type;  // "STOP_MARKET" or "TAKE_PROFIT_MARKET"
    std::string trigger;
    std::string quantity;  // empty: it closes the whole position (closePosition)
    bool reduce_only = false;
    std::string status = "NEW";        // "NEW" while it rests; "CANCELED" or "FINISHED" after
    std::int64_t actual_order_id = 0;  // the order it sent once it fired
    std::int64_t created_ms = 0;       // when the venue took it (0 at RestAlgoOrder: now)
    bool taken_late = false;           // its engine held it before it rested
  };

  static base::Result<std::unique_ptr<FakeBinanceFutures>> Start();
  FakeBinanceFutures(const FakeBinanceFutures&) = delete;
  FakeBinanceFutures& operator=(const FakeBinanceFutures&) = delete;

  // "http://127.0.0.1:41234": the connection's base URL.
  std::string URL() const;
  ScriptedServer& Server() { return *server_; }

  // The price market orders of the symbol fill at (100 until set).
  void SetMark(const std::string& symbol, double price);
  // The account holds amt of the symbol (negative: short), opened at entry by someone else (the
  // user by hand): no order of it is listed.
  void Hold(const std::string& symbol, double amt, double entry);
  // The next order is carried out, then answered with this in place of its result.
  void CarryOutThenAnswer(Answer answer);
  // The next order is answered with this at once and carried out once the fake's clock has moved
  // on by delay (at the first request after that), or never when delay is none.
  void AnswerThenCarryOutAfter(Answer answer, std::optional<base::Duration> delay);
  // The next order is carried out and its answer held until the returned request is released.
  std::shared_ptr<HeldRequest> CarryOutThenHold();
  // The clock of the orders carried out later and of what the reads forget (the program's clock,
  // timeutil::Now, until set).
  void SetClock(std::function<base::Time()> now);
  // The next read-back by client order id gets this answer (queued, one per read-back).
  void AnswerLookupOnce(Answer answer);
  // The next order is taken and ends EXPIRED with nothing filled, as a market order the engine
  // could not fill; it stays readable by its ids and no longer holds its client order id.
  void ExpireNext();
  // While set, every signed request is answered 503 Service Unavailable, as during an outage of
  // the venue's API: nothing is carried out, read or looked up.
  void SetUnavailable(bool unavailable);
  // The next conditional order placed is carried out, then answered with this.
  void CarryOutConditionalThenAnswer(Answer answer);
  // The next conditional order is answered with this at once and rests only once the fake's
  // clock has moved on by delay (at the first request after that), or never when delay is none,
  // as the venue's engine takes an order late after an answer that got lost.
  void AnswerConditionalThenRestAfter(Answer answer, std::optional<base::Duration> delay);
  // Whether a conditional order the engine took late is held back now, not rested yet.
  bool HoldsConditional() const;
  // The answers queued for requests that have not come yet go unused: no fault is left for the
  // next request. What the engine already holds stays, and lands on its own time.
  void ForgetFaults();
  // The engine's own time, whether or not the API answers: what came due by now is carried out
  // (orders) or rests (conditional ones), as the first request after would find it.
  void CarryOutDue();
  // When the next order or conditional order held back comes due; none when none waits for a
  // time.
  std::optional<base::Time> NextDue() const;
  // The next cancel of a conditional order is carried out, then answered with this.
  void CarryOutCancelThenAnswer(Answer answer);
  // Rests a conditional order as if placed by anyone (the user by hand, another app); its id.
  std::int64_t RestAlgoOrder(AlgoOrder order);
  // The venue fires a resting conditional order: it closes the symbol's position (or its quantity
  // of it) at its trigger and leaves the book; every other order stays. False when no such order
  // rests.
  bool FireAlgoOrder(std::int64_t id);
  // As FireAlgoOrder, but the order it sends fills only qty of what it asked and expires (the
  // venue's price protection): the position is smaller by qty alone.
  bool FireAlgoOrderInPart(std::int64_t id, double qty);
  // As FireAlgoOrderInPart, but the order it sends has filled only qty so far and still works for
  // the rest (PARTIALLY_FILLED, as the venue shows an order its engine is still filling); its id.
  // 0 when no such order rests.
  std::int64_t FireAlgoOrderWorkingInPart(std::int64_t id, double qty);
  // The order a conditional order sent, still working, fills the rest of what it asked.
  bool FillWorkingOrder(std::int64_t order_id);

  // Orders carried out (or expired), oldest first (a queued order counts once a request has
  // found its time come).
  std::vector<VenueOrder> Orders() const;
  // Conditional orders resting now. Those that fired or were cancelled stay readable by their
  // ids (GET /fapi/v1/algoOrder by algoId or clientAlgoId), as the venue keeps them.
  std::vector<AlgoOrder> RestingAlgoOrders() const;
  // The signed position amount of the symbol (negative for a short).
  double PositionAmt(const std::string& symbol) const;
  // The orders the venue's engine holds and has not carried out yet.
  std::vector<VenueOrder> QueuedOrders() const;
  // Requests to routes the fake does not serve, as "METHOD path".
  std::vector<std::string> Unserved() const;

 private:
  struct Position {
    double amt = 0;
    double entry = 0;
    int leverage = 20;
  };

  // An order the venue's engine holds before carrying it out.
  struct QueuedOrder {
    VenueOrder order;
    std::optional<base::Time> due;  // none: never carried out
  };

  FakeBinanceFutures() = default;
  void install();
  net::Response placeOrder(const net::HandlerContext& hc, const net::Request& req);
  // Moves the position for an order and records it as filled at the mark.
  void carryOutLocked(VenueOrder o);
  net::Response accountTradesLocked(const net::Values& p) const;
  // Carries out the queued orders whose time has come.
  void carryOutDueLocked();
  bool fireAlgoOrder(std::int64_t id, std::optional<double> part, bool working = false);
  base::Time nowLocked() const;
  // Whether the venue's reads no longer find an order made at created_ms, asked now: one made
  // more than 90 days ago, or more than 3 days ago when it ended without a fill.
  bool forgottenLocked(std::int64_t created_ms, bool ended_without_fill) const;
  net::Response getOrder(const net::HandlerContext& hc);
  net::Response positionRisk(const net::HandlerContext& hc);
  // The public book: twenty levels of 5 a side, a tick apart around the mark.
  net::Response depth(const net::HandlerContext& hc);
  net::Response placeAlgo(const net::Request& req);
  net::Response cancelAlgo(const net::HandlerContext& hc);
  net::Response getAlgo(const net::HandlerContext& hc);
  // Rests the queued conditional orders whose time has come.
  void restDueAlgoLocked();
  // Whether the conditional order would fire at once at the market as it stands.
  bool wouldTriggerLocked(const AlgoOrder& a) const;
  std::string algoJSONLocked(const AlgoOrder& a) const;
  // An order as the venue shows it: as the answer to its placement (placed), or as a read of it.
  std::string orderJSONLocked(const VenueOrder& o, bool placed = false) const;

  std::unique_ptr<ScriptedServer> server_;

  mutable std::mutex mu_;  // guards everything below
  std::map<std::string, double> marks_;
  std::map<std::string, Position> positions_;
  std::vector<VenueOrder> orders_;
  std::vector<AlgoOrder> algo_;        // resting
  std::vector<AlgoOrder> algo_ended_;  // fired or cancelled, oldest first
  std::optional<std::pair<Answer, std::optional<base::Duration>>> algo_later_;
  std::vector<std::pair<AlgoOrder, std::optional<base::Time>>> queued_algo_;
  std::optional<Answer> carry_out_then_;
  std::optional<std::pair<Answer, std::optional<base::Duration>>> answer_then_later_;
  std::shared_ptr<HeldRequest> hold_next_;
  std::vector<QueuedOrder> queued_;
  std::function<base::Time()> now_;
  std::optional<Answer> conditional_then_;
  std::optional<Answer> cancel_then_;
  std::deque<Answer> lookup_answers_;
  bool expire_next_ = false;
  bool unavailable_ = false;
  std::vector<std::string> unserved_;
  std::int64_t next_id_ = 1000;
};

}  // namespace zelvor::testing
