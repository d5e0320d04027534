// FakeOKX: a loopback stand-in for the OKX v5 REST API of the derivative connectors (USDT and
// inverse swaps) and of the spot connector, for tests and demos.
//
// It lists the instruments the caller adds, checks every signed request's OK-ACCESS headers
// against the key, passphrase and secret it was started with (a wrong signature is answered
// with the venue's code 50113), and keeps one net position per instrument in contracts. A
// market order fills at once at the instrument's fill price and moves the position (a
// reduce-only order that would open or grow one is refused with sCode 51169); a limit order
// rests "live" until cancelled. Orders are read back by ordId or clOrdId (an unknown one is code
// 51603; a clOrdId several orders carried reads the latest of them, and one is refused with sCode
// 51016 only while an order under it is live), listed while live, and cancelled by instId and ordId
// (a cancel of an order that is no longer live is refused with sCode 51400). A close-position
// flattens an instrument's net position; executions are listed newest first. The account
// configuration (position mode and key permissions), the balance rows and the positions' mark price
// are the caller's. Every answer is the venue's envelope {"code","msg","data"} with every value a
// JSON string. Spot pairs (one
// "-" in the id) trade from the balances: a sell beyond the free base coin is refused with sCode
// 51008, a market fill moves the base coin's balance, and only a reduce-only order (a margin
// close) moves the pair's margin position; positions are listed under instType MARGIN for
// pairs and under the other types for contracts. The underlying
// server is exposed for one-shot answers and recorded requests. Free of test-framework code.
// All operations are thread-safe.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "net/http.h"
#include "testing/scripted_server.h"

namespace zelvor::testing {

struct FakeOKXOptions {
  std::string api_key = "okx-fake-key";
  std::string api_secret = "okx-fake-secret";
  std::string passphrase = "okx-fake-pass";
};

// One listed instrument as the venue describes it (decimal texts), with the price its market
// orders fill at.
struct FakeOKXInstrument {
  std::string inst_id;  // "BTC-USDT-SWAP", "BTC-USD-SWAP"
  std::string ct_type = "linear";
  std::string ct_val = "0.01";
  std::string lot_sz = "1";
  std::string min_sz = "1";
  std::string tick_sz = "0.1";
  std::string state = "live";
  std::string fill_px = "64000";
  std::string inst_type = "SWAP";  // "SPOT" for a pair, "FUTURES" for a dated contract
  std::string lever;               // a pair's margin leverage; blank: not listed for margin
  // Dated futures only: the family a listing by instFamily returns it under, its rule type
  // ("xperp") and its expiry in Unix milliseconds.
  std::string inst_family;
  std::string rule_type;
  std::string exp_time;
};

// One execution as the fills list reports it; sz in contracts, ts in Unix milliseconds.
struct FakeOKXFill {
  std::string ord_id;
  std::string inst_id;
  std::string side;
  std::string fill_px;
  std::string fill_sz;
  std::string ts;
};

// One order the fake holds.
struct FakeOKXOrder {
  std::string ord_id;
  std::string cl_ord_id;
  std::string inst_id;
  std::string side;      // "buy" | "sell"
  std::string ord_type;  // "market" | "limit"
  std::string sz;        // contracts
  std::string px;
  std::string td_mode;
  bool reduce_only = false;
  std::string state;  // "live", "filled", "canceled"
  std::string avg_px;
  std::string acc_fill_sz;
};

class FakeOKX {
 public:
  static base::Result<std::unique_ptr<FakeOKX>> Start(FakeOKXOptions options = {});
  FakeOKX(const FakeOKX&) = delete;
  FakeOKX& operator=(const FakeOKX&) = delete;

  // "http://127.0.0.1:41234": the base URL of the REST API.
  std::string URL() const;
  ScriptedServer& HTTP() { return *http_; }

  void AddInstrument(FakeOKXInstrument inst);
  void SetFillPrice(std::string_view inst_id, std::string px);
  void SetInstrumentState(std::string_view inst_id, std::string state);
  // The public book row (JSON text, {"asks":[...],"bids":[...]}) of an instrument. Until one is
  // set, each side holds one level of 100 (contracts, or coins of a pair) at the fill price.
  void SetBook(std::string_view inst_id, std::string row_json);
  // Account configuration: "net_mode" or "long_short_mode", and the key's permissions
  // ("read_only,trade").
  void SetAccountConfig(std::string pos_mode, std::string perm);
  // The account level ("2" simple, "3" multi-currency, "4" portfolio) and spot borrowing.
  void SetAccountLevel(std::string acct_lv, bool spot_borrow);
  // The balance detail of a currency: equity and available balance.
  void SetBalance(std::string ccy, std::string eq, std::string avail);
  // The net position of an instrument in signed contracts (0 removes it), and the mark price
  // the position rows carry.
  void SetPosition(std::string_view inst_id, std::string pos);
  void SetMarkPrice(std::string px);
  // A position row carrying posSide "long" (hedge mode) for the instrument.
  void SetHedgePosition(std::string_view inst_id, std::string pos);
  // A resting order the fake did not see placed (say, one placed by hand on the venue).
  void AddRestingOrder(FakeOKXOrder order);
  // An execution the fake did not make itself. Market orders and whole-position closes
  // ("/api/v5/trade/close-position") record theirs at the instrument's fill price.
  void AddFill(FakeOKXFill fill);

  std::vector<FakeOKXOrder> Orders() const;
  // The signed net position of an instrument in contracts, "0" when none.
  std::string Position(std::string_view inst_id) const;
  // Requests refused for a bad or missing signature.
  int BadSignatures() const;

 private:
  FakeOKX(FakeOKXOptions options, std::unique_ptr<ScriptedServer> http);
  void install();
  net::Response handle(const net::Request& req);
  // Each runs under mu_.
  net::Response placeOrder(const std::string& body);
  net::Response spotOrder(FakeOKXOrder o);
  net::Response cancelOrder(const std::string& body);
  net::Response closePosition(const std::string& body);
  net::Response readOrder(const std::string& inst_id, const std::string& ord_id,
                          const std::string& cl_ord_id);

  const FakeOKXOptions options_;
  std::unique_ptr<ScriptedServer> http_;

  mutable std::mutex mu_;  // guards everything below
  std::map<std::string, FakeOKXInstrument, std::less<>> instruments_;
  std::map<std::string, std::string, std::less<>> positions_;  // instId -> signed contracts
  std::map<std::string, std::string, std::less<>> hedge_;      // instId -> contracts, posSide long
  std::map<std::string, std::string, std::less<>> books_;      // instId -> book row JSON
  std::vector<FakeOKXOrder> orders_;
  std::vector<FakeOKXFill> fills_;
  std::map<std::string, std::pair<std::string, std::string>> balances_;  // ccy -> eq, avail
  std::string pos_mode_ = "net_mode";
  std::string perm_ = "read_only,trade";
  std::string acct_lv_ = "2";
  bool spot_borrow_ = false;
  std::string mark_px_ = "64000";
  int next_ord_ = 1000;
  int bad_signatures_ = 0;
};

}  // namespace zelvor::testing
