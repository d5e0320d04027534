// FakePhemex: a loopback stand-in for Phemex's USDT-perpetual REST API, for tests and demos,
// answering in the venue's {code, msg, data} envelope.
//
// Every private request must carry the fake's key and the signature over path + query as sent
// + expiry + body; anything else is refused with HTTP 401. It serves the public product list,
// the positions answer (account and rows, hedged or one-way), the active-order list (code
// 10002 OM_ORDER_NOT_FOUND when a symbol has none, as the venue does), the public order book,
// orders, cancels by
// symbol, id and position side, the order history, and the leverage writes. The history answers
// as the venue documents it: {"total", "rows"} with the symbol's newest orders first, one page
// of kHistoryPage rows, whatever order or client id the query names (it filters by neither);
// the orders-by-id query finds the symbol's orders whose ids or client ids it lists, in any
// state.
// A market order fills at once at the symbol's fill price and moves the position on its
// position side (a reduce-only order never past flat); a limit order and a conditional rest.
// A client order id already used is refused with code 10001. One-shot answers and the recorded
// requests go through HTTP(). Free of test-framework code. All operations are thread-safe.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "net/http.h"
#include "testing/scripted_server.h"

namespace zelvor::testing {

struct FakePhemexPosition {
  std::string symbol = "BTCUSDT";
  std::string pos_side = "Long";  // "Long" or "Short"
  double size = 0;
  double entry = 0;
  std::string leverage = "-10";  // leverageRr as the venue writes it
};

// An order as the fake holds it.
struct FakePhemexOrder {
  std::string id;
  std::string cl_ord_id;
  std::string symbol;
  std::string side;      // "Buy" or "Sell"
  std::string pos_side;  // "Long" or "Short"
  std::string ord_type;  // "Market", "Limit", "Stop", "MarketIfTouched"
  std::string qty;
  std::string price;
  std::string stop_px;
  bool reduce_only = false;
  bool close_on_trigger = false;
  std::string status;  // "New", "Untriggered", "Filled", "Canceled"
  double cum_qty = 0;
  double cum_value = 0;
  std::string body;  // the request body that placed it; empty for one the test rested
};

struct FakePhemexOptions {
  std::string key = "ph-key";
  std::string secret = "ph-secret";
};

class FakePhemex {
 public:
  // The rows of one page of the order history.
  static constexpr std::size_t kHistoryPage = 20;

  static base::Result<std::unique_ptr<FakePhemex>> Start(FakePhemexOptions options = {});
  FakePhemex(const FakePhemex&) = delete;
  FakePhemex& operator=(const FakePhemex&) = delete;

  std::string URL() const;
  ScriptedServer& HTTP() { return *http_; }

  void SetPosition(FakePhemexPosition p);
  // The position on a symbol's side (size 0 when none).
  FakePhemexPosition Position(const std::string& symbol, const std::string& pos_side) const;
  // One-way accounts refuse the two-sided leverage write and list rows as "OneWay".
  void SetOneWay(bool one_way);
  // Market orders on the symbol fill at this price.
  void SetFillPrice(const std::string& symbol, double price);
  // The "orderbook_p" member (JSON text, {"asks":[...],"bids":[...]}) of a symbol's public
  // book. Until one is set, each side holds one level of "1000" at the fill price.
  void SetBook(const std::string& symbol, std::string book_json);
  // Rests an order of someone (or of the program, by its client id); returns its id.
  std::string AddOrder(FakePhemexOrder o);
  // Refuses the next count orders whose client id begins with prefix, with this code.
  void RefuseOrders(std::string cl_ord_id_prefix, int count, int code = 11001,
                    std::string msg = "TE_ERR_REFUSED");
  // Refuses the next count cancels with this code.
  void RefuseCancels(int count, int code = 10002, std::string msg = "OM_ORDER_NOT_FOUND");
  // Cancelled orders stay in the active list for this many more listings.
  void KeepCancelledListed(int listings);
  // The next conditional order is answered with this at once and taken by the venue's engine
  // only when LandLateOrders is called (until then no list or read shows it), as an order whose
  // answer was lost may land late.
  void LandNextConditionalLate(Answer answer);
  void LandLateOrders();

  // Every order placed through the API, in order.
  std::vector<FakePhemexOrder> Orders() const;
  // The orders resting now, in order.
  std::vector<FakePhemexOrder> Resting() const;
  // Leverage writes as their query texts, in order.
  std::vector<std::string> LeverageWrites() const;
  int BadSignatures() const;

 private:
  FakePhemex(FakePhemexOptions options, std::unique_ptr<ScriptedServer> http);
  net::Response serve(const net::HandlerContext& hc, const net::Request& req);
  bool signedByKey(const net::HandlerContext& hc, const net::Request& req) const;
  // Each needs mu_.
  net::Response placeOrder(const net::Request& req);
  base::json::Value positionsData() const;
  base::json::Value activeRow(const FakePhemexOrder& o) const;
  base::json::Value historyRow(const FakePhemexOrder& o) const;

  const FakePhemexOptions options_;
  std::unique_ptr<ScriptedServer> http_;

  mutable std::mutex mu_;  // guards everything below
  std::map<std::pair<std::string, std::string>, FakePhemexPosition> positions_;
  std::map<std::string, double> fill_prices_;
  std::map<std::string, std::string> books_;
  std::vector<FakePhemexOrder> orders_;  // placed and rested, in order
  std::map<std::string, int> listed_after_cancel_;
  std::vector<std::string> leverage_writes_;
  struct refusal {
    std::string prefix;
    int left = 0;
    int code = 0;
    std::string msg;
  };
  std::vector<refusal> refusals_;
  int cancel_refusals_ = 0;
  int cancel_refusal_code_ = 0;
  std::string cancel_refusal_msg_;
  int keep_cancelled_ = 0;
  std::optional<Answer> land_late_;
  std::vector<FakePhemexOrder> landing_;  // conditional orders not taken yet
  bool one_way_ = false;
  int bad_signatures_ = 0;
  int next_id_ = 0;
};

}  // namespace zelvor::testing
