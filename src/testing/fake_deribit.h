// FakeDeribit: a loopback stand-in for Deribit's HTTP API version 2, for tests and demos: every
// method a GET with its parameters in the query, every answer a JSON-RPC envelope.
//
// The token method checks the client credentials (a wrong pair is answered 401 with error
// 13004) and issues "fake-token-N" tokens; a private method without the newest token is
// answered 401 with error 13009. Public methods serve the tickers, instrument definitions, book
// summaries and delivery prices the test sets. Private methods serve the BTC account summary,
// the positions by currency, the open orders by currency, order states (by id, and the recent
// orders of a currency under a label: every open one, and those that ended within the last 30
// minutes on the program's clock and AgeOrders has not aged out, as the venue lists the labels of
// recent orders only), the account's trades (by order, and by instrument and time: the recent
// read lists those of the last 24 hours that AgeTrades has not aged out, the historical read
// every one) and cancels, and buy and sell: a market
// order fills at once at the instrument's fill price (its ticker's touch, else its mark); a
// post-only limit rests, or is rejected (error 11054) when it would cross the touch; an
// immediate-or-cancel limit fills what the touch allows at the limit and cancels the rest; a
// trigger order (stop_market, take_market) rests untriggered. An order the engine reaches after
// its "valid_until" (milliseconds) is never placed and is answered 13888 "timed_out". Fills move
// the position of the instrument; a reduce-only order never moves one past flat. Like the venue, it
// takes a label that an earlier order already carries. Answers and one-shot steps can be scripted
// on HTTP(). Free of test-framework code. All operations are thread-safe.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "net/http.h"
#include "testing/scripted_server.h"

namespace zelvor::testing {

struct FakeDeribitOptions {
  std::string client_id = "deribit-id";
  std::string client_secret = "deribit-secret";
  int expires_in = 900;
};

struct FakeDeribitTicker {
  double mark = 0;
  double bid = 0;
  double ask = 0;
  double index = 0;
  double mark_iv = 0;
};

struct FakeDeribitInstrument {
  std::string name;
  std::string kind = "option";  // "option", "future"
  double tick_size = 0.0005;
  double min_trade_amount = 0.1;
  bool is_active = true;
  std::string base_currency = "BTC";
  // {above_price, tick_size} steps.
  std::vector<std::pair<double, double>> tick_steps;
};

// One row of the book summary; written as given (a name need not be valid).
struct FakeDeribitSummary {
  std::string instrument_name;
  double mark_iv = 50;
  double mark_price = 0.01;
  double open_interest = 10;
  double volume = 1;
  double underlying_price = 90000;
};

struct FakeDeribitOrder {
  std::string order_id;
  std::string instrument_name;
  std::string direction;  // "buy" or "sell"
  std::string order_type;
  double amount = 0;
  double filled_amount = 0;
  double average_price = 0;
  double price = 0;
  double trigger_price = 0;
  std::string order_state;  // "open", "filled", "cancelled", "rejected", "untriggered"
  bool reduce_only = false;
  std::string label;
  std::string query;  // the query that placed it
  // The trigger order whose triggering created it (the venue gives it the trigger's label).
  std::string trigger_order_id;
  std::int64_t created_ms = 0;  // when the venue took it (Unix milliseconds)
  // When it ended (filled, cancelled, rejected, triggered; Unix milliseconds); 0 while it rests.
  std::int64_t ended_ms = 0;
};

class FakeDeribit {
 public:
  static base::Result<std::unique_ptr<FakeDeribit>> Start(FakeDeribitOptions options = {});
  FakeDeribit(const FakeDeribit&) = delete;
  FakeDeribit& operator=(const FakeDeribit&) = delete;

  std::string URL() const;
  ScriptedServer& HTTP() { return *http_; }

  void SetTicker(const std::string& instrument, FakeDeribitTicker t);
  void SetInstrument(FakeDeribitInstrument instrument);
  void SetBookSummary(const std::string& currency, std::vector<FakeDeribitSummary> rows);
  // Delivery prices of an index, newest first, as {"YYYY-MM-DD", price}.
  void SetDeliveryPrices(const std::string& index,
                         std::vector<std::pair<std::string, double>> prices);
  void SetAccount(double equity, double available, double initial_margin, double total_pl);
  // Sets an open position (signed size: negative is short); 0 removes it.
  void SetPosition(const std::string& instrument, double size, double average_price,
                   double leverage = 0);
  double PositionSize(const std::string& instrument) const;
  // The account holder's own market trade, made outside the API (the venue's web page): it moves
  // the position at once, at the instrument's fill price, and is listed among the account's
  // trades like any other (signed amount: negative sells).
  void TradeByHand(const std::string& instrument, double amount);
  // Rests an order (as if placed earlier); returns its id.
  std::string AddOrder(FakeDeribitOrder o);

  // Every order placed through the API, in order, and the ones resting now.
  std::vector<FakeDeribitOrder> Orders() const;
  std::vector<FakeDeribitOrder> Resting() const;
  // Ids cancelled through the API, in order.
  std::vector<std::string> Cancels() const;
  int AuthRequests() const;
  // The next n accepted buy or sell orders are carried out, but their answers are lost (the
  // connection closes without one).
  void LoseOrderAnswers(int n);
  // The next n buy or sell requests get no answer (the connection closes without one), and
  // reach the book only when LandHeldOrders is called: an engine that takes them late.
  void HoldOrders(int n);
  void LandHeldOrders();
  // Every order that has ended by now is no longer among the recent orders the label read lists.
  void AgeOrders();
  // Every trade made by now is no longer among the recent trades (a day's); the historical read
  // still lists it.
  void AgeTrades();
  // A resting trigger order triggers, as the venue carries one out: it stays "triggered" and a
  // market order it creates under its label (naming it as trigger_order_id) sells or buys its
  // amount at its trigger price, reduce-only; false when no such trigger rests.
  bool FireTrigger(const std::string& order_id);
  // While set, every private method is answered 503 Service Unavailable, as during an outage of
  // the venue's API: nothing is carried out, read or looked up.
  void SetUnavailable(bool unavailable);

 private:
  FakeDeribit(FakeDeribitOptions options, std::unique_ptr<ScriptedServer> http);
  net::Response serve(const net::HandlerContext& hc, const net::Request& req);
  // Each needs mu_.
  net::Response placeOrder(const std::string& direction, const std::string& query);
  double fillPrice(const std::string& instrument, const std::string& direction) const;
  // Stamps an order that no longer rests with when it ended, once.
  static void stampEnded(FakeDeribitOrder& o);
  void fill(FakeDeribitOrder& o, double amount, double price);

  const FakeDeribitOptions options_;
  std::unique_ptr<ScriptedServer> http_;

  mutable std::mutex mu_;  // guards everything below
  std::map<std::string, FakeDeribitTicker> tickers_;
  std::map<std::string, FakeDeribitInstrument> instruments_;
  std::map<std::string, std::vector<FakeDeribitSummary>> summaries_;
  std::map<std::string, std::vector<std::pair<std::string, double>>> deliveries_;
  double equity_ = 1, available_ = 1, initial_margin_ = 0, total_pl_ = 0;
  struct position {
    double size = 0;
    double average = 0;
    double leverage = 0;
  };
  std::map<std::string, position> positions_;
  std::vector<FakeDeribitOrder> orders_;
  std::vector<std::string> cancels_;
  std::string token_;
  int tokens_ = 0;
  int next_id_ = 0;
  int lose_answers_ = 0;
  int hold_orders_ = 0;
  bool unavailable_ = false;
  std::vector<std::pair<std::string, std::string>> held_;  // direction and query, not yet placed
  std::set<std::string> aged_;                             // ids the label read no longer lists
  struct trade {
    std::string trade_id;
    std::string order_id;
    std::string instrument;
    std::string label;
    std::string direction;
    double amount = 0;
    double price = 0;
    std::int64_t ms = 0;
    bool aged = false;  // no longer among the recent trades
  };
  std::vector<trade> trades_;
  int next_trade_ = 0;
};

}  // namespace zelvor::testing
