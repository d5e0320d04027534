// FakeBinanceFutures: a loopback stand-in for the Binance USDT-margined futures REST API that
// keeps a book of its own, for tests that run the real Binance connector end to end.
//
// It holds a one-way account with symbol filters (BTCUSDT and ETHUSDT, tick 0.1, lot step
// 0.001), a mark price per symbol, positions, orders by id and by client order id, and resting
// close-position conditional (algo) orders. A market order fills at once at the mark and moves
// the position; a reduce-only order never grows one. Orders are read back by orderId or
// origClientOrderId, answering -2013 "Order does not exist." for an id the venue never took, as
// the venue does. Answers take the venue's documented shapes; signatures are not checked (the
// connector's own tests do that), but every signed request must carry the API key header.
//
// Close-position conditional orders rest until they are cancelled or fire, also after the
// position they closed is gone: a leftover one closes the next position opened on the symbol.
// One whose trigger lies on the wrong side of the mark is refused (-2021), as the venue does.
//
// Faults: the next order can be carried out and then answered with a scripted answer in place
// of its result (a 503, or -1007 "execution status unknown"), the way a venue that executed an
// order can still lose the answer; so can the next conditional order, or cancel of one; the next
// read-backs by client order id can be given scripted answers. Requests go through a ScriptedServer, exposed for its record and one-shot steps; a
// route the fake does not serve is answered 404 with -5000 and counted in Unserved(). Free of
// test-framework code. All operations are thread-safe.
#pragma once

#include <cstdint>
#include <deque>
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
    std::int64_t time = 0;  // Unix milliseconds
  };
  // One resting conditional order.
  struct AlgoOrder {
    std::int64_t id = 0;
    std::string client_algo_id;
    std::string symbol;
    std::string side;
    std::string type;  // "STOP_MARKET" or "TAKE_PROFIT_MARKET"
    std::string trigger;
  };

  static base::Result<std::unique_ptr<FakeBinanceFutures>> Start();
  FakeBinanceFutures(const FakeBinanceFutures&) = delete;
  FakeBinanceFutures& operator=(const FakeBinanceFutures&) = delete;

  // "http://127.0.0.1:41234": the connection's base URL.
  std::string URL() const;
  ScriptedServer& Server() { return *server_; }

  // The price market orders of the symbol fill at (100 until set).
  void SetMark(const std::string& symbol, double price);
  // The next order is carried out, then answered with this in place of its result.
  void CarryOutThenAnswer(Answer answer);
  // The next read-back by client order id gets this answer (queued, one per read-back).
  void AnswerLookupOnce(Answer answer);
  // The next conditional order placed is carried out, then answered with this.
  void CarryOutConditionalThenAnswer(Answer answer);
  // The next cancel of a conditional order is carried out, then answered with this.
  void CarryOutCancelThenAnswer(Answer answer);
  // Rests a conditional order as if placed by anyone (the user by hand, another app); its id.
  std::int64_t RestAlgoOrder(AlgoOrder order);
  // The venue fires a resting conditional order: it closes the symbol's position at its trigger
  // and leaves the book; every other order stays. False when no such order rests.
  bool FireAlgoOrder(std::int64_t id);

  // Orders carried out, oldest first.
  std::vector<VenueOrder> Orders() const;
  // Conditional orders resting now.
  std::vector<AlgoOrder> RestingAlgoOrders() const;
  // The signed position amount of the symbol (negative for a short).
  double PositionAmt(const std::string& symbol) const;
  // Requests to routes the fake does not serve, as "METHOD path".
  std::vector<std::string> Unserved() const;

 private:
  struct Position {
    double amt = 0;
    double entry = 0;
    int leverage = 20;
  };

  FakeBinanceFutures() = default;
  void install();
  net::Response placeOrder(const net::Request& req);
  net::Response getOrder(const net::HandlerContext& hc);
  net::Response positionRisk(const net::HandlerContext& hc);
  net::Response placeAlgo(const net::Request& req);
  net::Response cancelAlgo(const net::HandlerContext& hc);
  std::string orderJSONLocked(const VenueOrder& o) const;

  std::unique_ptr<ScriptedServer> server_;

  mutable std::mutex mu_;  // guards everything below
  std::map<std::string, double> marks_;
  std::map<std::string, Position> positions_;
  std::vector<VenueOrder> orders_;
  std::vector<AlgoOrder> algo_;
  std::optional<Answer> carry_out_then_;
  std::optional<Answer> conditional_then_;
  std::optional<Answer> cancel_then_;
  std::deque<Answer> lookup_answers_;
  std::vector<std::string> unserved_;
  std::int64_t next_id_ = 1000;
};

}  // namespace zelvor::testing
