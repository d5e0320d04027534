// FakeKrakenFutures: a loopback stand-in for Kraken Futures' derivatives REST API (version 3),
// for tests that run the real Kraken Futures connector end to end. Writes carry their form in the
// URL query, as the venue takes them; every private request must carry the fake's API key in the
// "APIKey" header (its signature is not checked: the connector's own tests do that), else it is
// answered with the venue's "authenticationError".
//
// It serves the instruments the test sets (PF_XBTUSD, tick 0.5, four decimals of size, is there
// from the start), their tickers and a public book around the mark, the flex account, one-way
// positions, leverage preferences, and orders: "mkt" fills at once at the mark and is answered
// with its executions; a limit order ("lmt", "post", "ioc") fills at the mark when it crosses it
// and otherwise rests ("post" is then refused as "postWouldExecute", "ioc" ends unfilled as
// "iocWouldNotExecute"); a trigger order ("stp", "take_profit") rests untouched until FireTrigger.
// A reduce-only order never takes a position past flat, and one with nothing to reduce is refused
// as "wouldNotReducePosition". A cancel answers "cancelled" for a resting order, "filled" for one
// that filled, and "notFound" otherwise, all under the result "success", as the venue does.
//
// Its reads forget as the venue's do, on the program's clock (timeutil::Now): the open orders list
// what rests; the order status read names an order while it rests and for 5 seconds after it
// ended; the fills read lists the account's 100 most recent fills, newest first.
//
// Faults: the next orders can be carried out with their answers lost (the connection closes
// without one); held by the engine and carried out only when the test lands them (their answers
// lost too), as an engine that takes an order late; market orders can be answered before they
// fill, filling only when the test says; a cancel can be carried out with its answer
// lost; the private API can be unavailable (503) for as long as a test says. Requests go through
// a ScriptedServer, exposed for its record and one-shot steps; a route the fake does not serve is
// answered 404 and counted in Unserved(). Free of test-framework code. All operations are
// thread-safe.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "net/http.h"
#include "net/url.h"
#include "testing/scripted_server.h"

namespace zelvor::testing {

struct FakeKrakenFuturesOptions {
  std::string key = "kraken-key";  // empty: any key is taken
};

struct FakeKrakenFuturesInstrument {
  std::string symbol = "PF_XBTUSD";
  double tick_size = 0.5;
  int size_decimals = 4;  // contractValueTradePrecision
};

// An order as the fake holds it.
struct FakeKrakenFuturesOrder {
  std::string order_id;
  std::string cli_ord_id;
  std::string symbol;
  std::string side;  // "buy" or "sell"
  std::string type;  // "mkt", "lmt", "post", "ioc", "stp", "take_profit"
  double size = 0;
  double filled = 0;
  double average = 0;  // of what it filled
  double limit_price = 0;
  double stop_price = 0;
  bool reduce_only = false;
  // "open" while it rests (untouched or partly filled), then "filled", "cancelled", "rejected".
  std::string state = "open";
  std::int64_t received_ms = 0;  // when the venue took it (Unix ms; 0 at AddOrder: now)
  std::int64_t ended_ms = 0;     // when it left the book; 0 while it rests
  std::string query;             // the form that placed it (empty for AddOrder)
};

// One fill of the account.
struct FakeKrakenFuturesFill {
  std::string fill_id;
  std::string order_id;
  std::string cli_ord_id;
  std::string symbol;
  std::string side;
  double size = 0;
  double price = 0;
  std::string fill_type;  // "taker", "maker", "stop", "takeProfit"
  std::int64_t ms = 0;
};

class FakeKrakenFutures {
 public:
  static base::Result<std::unique_ptr<FakeKrakenFutures>> Start(
      FakeKrakenFuturesOptions options = {});
  FakeKrakenFutures(const FakeKrakenFutures&) = delete;
  FakeKrakenFutures& operator=(const FakeKrakenFutures&) = delete;

  std::string URL() const;
  ScriptedServer& HTTP() { return *http_; }

  void SetInstrument(FakeKrakenFuturesInstrument instrument);
  // The mark of an instrument: market orders fill there, limits are judged against it.
  void SetMark(const std::string& symbol, double price);
  void SetAccount(double portfolio_value, double available_margin);
  // The account holds size of the symbol (negative: short) at entry, opened by someone else (the
  // user by hand): no order or fill of it is listed. 0 removes it.
  void SetPosition(const std::string& symbol, double size, double entry);
  double PositionSize(const std::string& symbol) const;
  // A market order of the user's own hand at the venue, under the user's own client id (may be
  // empty): it fills at the mark like any other and is among the fills. Its order id.
  std::string TradeByHand(const std::string& symbol, const std::string& side, double size,
                          const std::string& cli_ord_id = "");
  // Rests an order of someone (a limit or trigger order); its id.
  std::string AddOrder(FakeKrakenFuturesOrder o);
  // The venue triggers a resting trigger order at its stop price: it fills there (a reduce-only
  // one never past flat) and leaves the book. False when no such order rests.
  bool FireTrigger(const std::string& order_id);

  // Every order placed through the API, in order; the orders resting now; the ids cancelled
  // through the API; the account's fills, oldest first.
  std::vector<FakeKrakenFuturesOrder> Orders() const;
  std::vector<FakeKrakenFuturesOrder> Resting() const;
  std::vector<std::string> Cancels() const;
  std::vector<FakeKrakenFuturesFill> Fills() const;
  // Requests to routes the fake does not serve, as "METHOD path".
  std::vector<std::string> Unserved() const;

  // The next n market orders are taken and answered "placed" with nothing executed, and fill at
  // the mark only at FillTakenOrders, as an engine that answers before it matches; until then
  // they rest, and the reads show them so.
  void TakeOrdersBeforeFilling(int n);
  void FillTakenOrders();
  // The next n accepted orders are carried out, but their answers are lost.
  void LoseOrderAnswers(int n);
  // The next n sendorder requests get no answer and reach the book only at LandHeldOrders.
  void HoldOrders(int n);
  void LandHeldOrders();
  // The next n cancels are carried out, but their answers are lost.
  void LoseCancelAnswers(int n);
  // While set, every private request is answered 503 Service Unavailable: nothing is carried
  // out, read or looked up.
  void SetUnavailable(bool unavailable);

 private:
  FakeKrakenFutures(FakeKrakenFuturesOptions options, std::unique_ptr<ScriptedServer> http);
  net::Response serve(const net::HandlerContext& hc, const net::Request& req);
  // Each needs mu_.
  net::Response sendOrder(const std::string& query);
  net::Response cancelOrder(const net::Values& form);
  net::Response ordersStatus(const net::Values& form) const;
  // Fills amount of o at price (never a reduce-only one past flat); what it filled.
  double fill(FakeKrakenFuturesOrder& o, double amount, double price, const std::string& type);
  double markOf(const std::string& symbol) const;
  base::json::Value openOrderRow(const FakeKrakenFuturesOrder& o) const;

  const FakeKrakenFuturesOptions options_;
  std::unique_ptr<ScriptedServer> http_;

  mutable std::mutex mu_;  // guards everything below
  std::map<std::string, FakeKrakenFuturesInstrument> instruments_;
  std::map<std::string, double> marks_;
  struct position {
    double size = 0;
    double entry = 0;
  };
  std::map<std::string, position> positions_;
  std::map<std::string, double> leverage_;
  double portfolio_ = 100000, available_ = 100000;
  std::vector<FakeKrakenFuturesOrder> orders_;
  std::vector<FakeKrakenFuturesFill> fills_;
  std::vector<std::string> cancels_;
  std::vector<std::string> unserved_;
  std::vector<std::string> held_;  // forms of orders the engine holds
  int lose_answers_ = 0;
  int hold_orders_ = 0;
  int take_before_filling_ = 0;
  int lose_cancels_ = 0;
  bool unavailable_ = false;
  int next_id_ = 0;
  int next_fill_ = 0;
};

}  // namespace zelvor::testing
