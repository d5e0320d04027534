// FakeBybitLinear: a loopback stand-in for Bybit's v5 REST API in the category "linear", keeping
// a one-way account of its own, for tests and benchmarks that run the real Bybit connector end
// to end.
//
// It lists BTCUSDT and ETHUSDT (quantity step 0.001, tick 0.1), a mark price per symbol (100
// until set), a book of twenty levels a side around the mark, one position row per symbol that
// ever traded (flat rows stay listed with size "0" and an empty side, as the venue lists them),
// the position's trading stop (which FireTradingStop carries out as the venue does), orders by id
// and by link id, and the account each API key trades. The trading stop keeps the venue's two
// modes: "Full" (or no mode named) sets the position's own levels, which close the whole
// position; "Partial" adds a conditional order of the size named (slSize, tpSize) beside any the
// position has, never over one, listed among the orders (status "Untriggered", stopOrderType
// "PartialStopLoss" or "PartialTakeProfit") under an id of its own, cancelled (POST
// /v5/order/cancel, then "Deactivated") or moved (POST /v5/order/amend, triggerPrice) by that id,
// reduce-only when it fires, and deactivated by the venue once the position is flat. A conditional
// order (POST /v5/order/create with a triggerPrice and triggerDirection, its stopOrderType "Stop")
// rests likewise under its own id and orderLinkId, and fills its size (no more than the position
// holds when reduce-only) when FireTradingStop triggers the level on its side
// (GET /v5/user/query-api: one account for every key, unless a test says otherwise). In hedge mode
// (SetHedgeMode) the account holds each symbol's long (positionIdx 1) and short (positionIdx 2)
// apart, lists both rows, and refuses an order or trading stop without the matching index, as the
// venue does. A market order
// fills at once at the mark and moves the position; a reduce-only order never grows one. Filled
// orders stay visible to the realtime order query, as the venue keeps recent ones there. Every
// answer is the venue's {retCode, retMsg, result} envelope; signed requests must carry the API key
// header (else retCode 10003), and signatures are not checked (the connector's own tests do that).
// Requests go through a ScriptedServer, exposed for its record; a path the fake does not serve
// is answered 404 and counted in Unserved(). Free of test-framework code; all operations are
// thread-safe.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "net/http.h"
#include "net/server.h"
#include "testing/scripted_server.h"

namespace zelvor::testing {

// One order of a Bybit spot account, as GET /v5/order/realtime lists it.
struct BybitSpotOrder {
  std::string id;
  std::string link_id;
  std::string symbol = "BTCUSDT";
  bool conditional = false;  // a stop, listed under orderFilter=StopOrder
  std::string status;        // "Filled", "Untriggered", "Cancelled", ...
  std::string side;          // "Buy" or "Sell"
  std::string qty;
  std::string avg_price;  // "" while nothing filled
};

// The result member of the venue's answer to GET /v5/order/realtime?raw_query over book: the
// order the query names by orderId or orderLinkId, in whatever state; without one, the open
// orders of the family orderFilter names (plain orders when it names none). An order the book
// does not hold is not listed: a read of one order never answers with another.
std::string BybitSpotRealtimeList(std::string_view raw_query,
                                  const std::vector<BybitSpotOrder>& book);

class FakeBybitLinear {
 public:
  // One order the venue carried out, in the venue's terms.
  struct VenueOrder {
    std::string id;
    std::string link_id;
    std::string symbol;
    std::string side;  // "Buy" or "Sell"
    std::string qty;
    double price = 0;  // the fill price
    bool reduce_only = false;
    int position_idx = 0;
    std::int64_t created_ms = 0;  // when the venue took it, on the program's clock
    // "StopLoss" or "TakeProfit" for the order the position's own level sent when it triggered;
    // "PartialStopLoss" or "PartialTakeProfit" for a sized one of the trading stop; empty for an
    // order placed through the API.
    std::string stop_order_type;
    std::string status = "Filled";  // a conditional one: "Untriggered", then "Filled" or
                                    // "Deactivated"
    std::string trigger;            // a conditional one's trigger price
    int trigger_direction = 0;      // 1: it triggers on a rising price, 2: on a falling one
    bool stop_loss = false;         // a conditional one that closes at a loss (else at a profit)
    std::string filled;             // what it filled; "" for all of qty once "Filled"
  };

  static base::Result<std::unique_ptr<FakeBybitLinear>> Start();
  FakeBybitLinear(const FakeBybitLinear&) = delete;
  FakeBybitLinear& operator=(const FakeBybitLinear&) = delete;

  // "http://127.0.0.1:41234": the connection's base URL.
  std::string URL() const;
  ScriptedServer& Server() { return *server_; }

  // The price market orders of the symbol fill at and the book is built around.
  void SetMark(const std::string& symbol, double price);
  // The account (its user id) the API key trades; every key trades kAccountUserID until set.
  static constexpr std::int64_t kAccountUserID = 1001;
  void SetAccountOf(const std::string& api_key, std::int64_t user_id);

  // Whether the account holds each symbol's long and short apart (hedge mode; one-way until set).
  void SetHedgeMode(bool hedge);
  // The size of the symbol's long (positionIdx 1) or short (2) of a hedge-mode account.
  double HedgeLegSize(const std::string& symbol, int position_idx) const;

  // The position's trading stop (or its take-profit) triggers, as the venue carries it out: a
  // reduce-only market order it creates (its stopOrderType "StopLoss" or "TakeProfit") closes the
  // whole position at the level, and the position keeps no levels. Where the position carries no
  // such level, its sized and conditional stops (or take-profits) trigger instead, oldest first,
  // each selling no more than its size (and than the position holds) at its trigger. False when
  // neither is set on an open position.
  bool FireTradingStop(const std::string& symbol, bool take_profit = false);
  // The symbol's sized and conditional orders that still rest (status "Untriggered").
  std::vector<VenueOrder> RestingStops(const std::string& symbol) const;

  // Orders carried out (filled), oldest first: a sized stop once it fired.
  std::vector<VenueOrder> Orders() const;
  // The signed size of the symbol's position (negative for a short).
  double PositionSize(const std::string& symbol) const;
  // The trading stop of the symbol's position: its own level, else the trigger of its latest
  // stop-loss (take-profit) order that rests ("" when none is set).
  std::string StopLoss(const std::string& symbol) const;
  std::string TakeProfit(const std::string& symbol) const;
  // Requests to paths the fake does not serve, as "METHOD path".
  std::vector<std::string> Unserved() const;

 private:
  struct Position {
    double size = 0;  // signed
    double entry = 0;
    std::string stop_loss, take_profit;
  };

  FakeBybitLinear() = default;
  void install();
  double markLocked(const std::string& symbol) const;
  // The key of the position a request names by symbol and positionIdx, or nothing where the index
  // does not match the account's mode.
  std::optional<std::string> positionKeyLocked(const std::string& symbol, int position_idx) const;
  net::Response positionList(const net::HandlerContext& hc);
  net::Response orderbook(const net::HandlerContext& hc);
  net::Response createOrder(const net::Request& req);
  // The order reads: open and recent orders ("realtime"), and past orders ("history"), which
  // the venue lists only within a window of at most 7 days (the last 7 when none is named).
  net::Response orderQuery(const net::HandlerContext& hc, bool history);
  net::Response tradingStop(const net::Request& req);
  net::Response cancelOrder(const net::Request& req);
  net::Response amendOrder(const net::Request& req);
  // The venue deactivates the sized stops of a position once it is flat.
  void dropStopsOfFlatLocked(const std::string& key);
  std::string restingLevelLocked(const std::string& symbol, bool take_profit) const;

  std::unique_ptr<ScriptedServer> server_;

  mutable std::mutex mu_;  // guards everything below
  std::map<std::string, double> marks_;
  std::map<std::string, Position> positions_;  // by symbol; a hedge-mode short by "symbol|2"
  bool hedge_ = false;
  std::map<std::string, std::int64_t> accounts_;  // by API key
  std::vector<VenueOrder> orders_;
  std::vector<std::string> unserved_;
  std::int64_t next_id_ = 5000;
};

}  // namespace zelvor::testing
