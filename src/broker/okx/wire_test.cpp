// Every request the four OKX connectors send, as the venue receives it: method, path and query,
// whether the request is signed and marked demo, its content type and its body. Each product
// runs its whole contract (account reads, orders with their read-back, status, open orders,
// cancels, look-ups by client order id, leverage, stops, closes and the public book) against
// the fake venue, and the requests must stay exactly these. Only a client order id the
// connector makes up itself (from the clock) is masked.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "broker/okx/fake_clock_test.h"
#include "broker/okx/inverse.h"
#include "broker/okx/spot.h"
#include "broker/okx/swap.h"
#include "broker/okx/xperp.h"
#include "testing/fake_okx.h"
#include "timeutil/timeutil.h"

namespace zelvor::broker::okx {
namespace wire_test {

using testing::FakeOKX;

// The instant every test runs at. It lies before both expiry times in the XPerp test (December
// 2026 and March 2027), so neither contract has expired and the choice between them does not
// change with the day the suite runs.
const base::Time kWireNow = base::Time::Date(2026, 5, 4, 12, 0);

// A client order id the connector made up: "zelvor" and the clock in base 36.
std::string maskGenerated(std::string body) {
  // The mark takes in the opening quote of the value, so an id matches just when it begins with
  // the prefix. Ids given by the caller, such as wire1, stay readable and are compared in full.
  const std::string mark = R"("clOrdId":"zelvor)";
  // The mark itself survives the replacement, so the search goes on from at + 1. Starting again at
  // the same position would find the same id forever.
  for (std::size_t at = body.find(mark); at != std::string::npos; at = body.find(mark, at + 1)) {
    // The span from here to the closing quote is the part that depends on the clock. For example
    // "clOrdId":"zelvorabc12","instId" becomes "clOrdId":"zelvor*","instId", with the quote and
    // the rest of the body kept.
    const std::size_t from = at + mark.size();
    const std::size_t to = body.find('"', from);
    // Without a closing quote the body is not the JSON expected. It is left as it stands, so that
    // the failure listing shows it whole; replacing up to npos would cut off everything after the
    // mark.
    if (to == std::string::npos) break;
    body.replace(from, to - from, "*");
  }
  return body;
}

// Turns a recorded request into one line of text: method, path, query, signing, demo flag, content
// type, body. A part that is absent adds nothing, so a public GET is just "GET
// /api/v5/market/books?instId=BTC-USDT-SWAP&sz=20", and a flag that appears or disappears changes
// the line. Changing this format means changing the expected list in all four tests.
std::string wireLine(const testing::RecordedRequest& r) {
  std::string s = r.method + " " + r.path;
  if (!r.query.empty()) s += "?" + r.query;
  // Counts which of the four OK-ACCESS headers are present, not what they hold. Four give "signed"
  // and none gives nothing. A partial set, say two, gives "ok-access=2", which matches no expected
  // line, so a half-signed request fails the test. Whether the signatures are right is checked
  // apart from this, in expectWire.
  int access = 0;
  for (const char* h :
       {"OK-ACCESS-KEY", "OK-ACCESS-SIGN", "OK-ACCESS-TIMESTAMP", "OK-ACCESS-PASSPHRASE"}) {
    if (!r.headers.Get(h).empty()) ++access;
  }
  if (access == 4) s += " signed";
  if (access > 0 && access < 4) s += " ok-access=" + std::to_string(access);
  // The header's value is printed and not just its presence, so "demo=1" also pins what is sent in
  // it.
  if (!r.headers.Get("x-simulated-trading").empty()) {
    s += " demo=" + r.headers.Get("x-simulated-trading");
  }
  if (!r.headers.Get("Content-Type").empty()) s += " type=" + r.headers.Get("Content-Type");
  if (!r.body.empty()) s += " " + maskGenerated(r.body);
  return s;
}

// Any result: only the requests are pinned here.
template <class R>
void ran(const R&) {}

// Gives each test its own fake venue, a fixed clock and empty instrument caches. A test seeds the
// venue with instruments and balances, builds its connector against the venue's URL, and hands
// expectWire a scenario with the exact list of requests it must cause. The connectors are locals
// of the test body, so they are gone before the clock and venue they use.
class OkxWireTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The clock and the caches belong to the process, not to the fixture, so they are put in a
    // known state before anything else. An instrument cached by an earlier test would make the
    // public/instruments request vanish from the list.
    timeutil::SetClockForTest([] { return kWireNow; });
    resetCaches();
    auto f = FakeOKX::Start();
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test goes on to use a
    // null okx_. TearDown still runs and restores the clock.
    ASSERT_TRUE(f) << f.error().Text();
    okx_ = std::move(*f);
  }
  // Undoes the process-wide changes, so that tests in the same binary that run later see the
  // normal clock and no instruments left over from the fake venue.
  void TearDown() override {
    timeutil::ResetClockForTest();
    resetCaches();
  }
  // One reset for each of the four products. A product whose cache is not cleared here would send
  // a different list depending on which tests ran before it.
  static void resetCaches() {
    resetOKXInstrumentCache();
    resetOKXInverseInstrumentCache();
    resetOKXSpotInstrumentCache();
    resetOKXXPerpInstrumentCaches();
  }

  // The id the fake gave the order at index i.
  std::string ordID(std::size_t i) {
    // The index counts from zero in the order of placing, so ordID(1) is the second order, 1002 in
    // these runs. It reads the venue at the moment of the call and must therefore come after the
    // order is placed. If that order does not exist, the id "none" goes into the request and shows
    // up as a difference instead of reading past the end of the list.
    auto orders = okx_->Orders();
    return i < orders.size() ? orders[i].ord_id : "none";
  }

  // Runs the scenario and compares every request it sent with want; a difference prints the
  // whole list as sent.
  void expectWire(const std::function<void()>& scenario, const std::vector<std::string>& want) {
    // Drops whatever was recorded before this point, so that the list holds the scenario's
    // requests alone.
    okx_->HTTP().ClearRequests();
    scenario();
    std::vector<std::string> got;
    for (const auto& r : okx_->HTTP().TakeRequests()) got.push_back(wireLine(r));
    // Checked even when the lists agree, because the text says just that the signing headers were
    // there. A wrongly signed request would otherwise look the same as a good one.
    EXPECT_EQ(okx_->BadSignatures(), 0);
    // Compares number, order and text together: one extra poll, or two requests swapped, is a
    // failure.
    if (got == want) return;
    // The listing is printed as indented raw string literals with trailing commas, the form the
    // expected lists below are written in, so it can be set beside them directly or take their
    // place after an intended change.
    std::string listing;
    for (const std::string& l : got) listing += "      R\"(" + l + ")\",\n";
    ADD_FAILURE() << "the requests sent were:\n" << listing;
  }

  // What a derivative product trades in the contract below.
  struct Script {
    std::string symbol;   // "BTCUSDT"
    std::string written;  // the limit order's symbol as a caller may write it: "btc/usdt"
    double market = 0;    // a market buy's quantity
    double limit = 0;     // a resting limit sell's quantity, at price
    double price = 0;
    // When empty, the step is skipped and no order id is used up for it. With it, the later
    // closing orders are 1004 and 1005, and the quantity left for the final close is smaller by
    // this amount.
    std::optional<OrderRequest> reduce;  // a reduce-only order after those two
    double leverage = 0;
    double partial = 0;  // a close of part of the position, before the whole of it
  };

  // Every operation of the connector contract, in one order for every product.
  template <class C>
  void tradeTheContract(C& c, const Script& s) {
    // Results are dropped, so an operation that a connector answers without the network shows up
    // just as a missing line in the list. The order of the calls matters: later steps rely on the
    // orders, the position and the cached instruments that earlier ones leave behind.
    ran(c.Ping(ctx_));
    ran(c.ValidateCredentials(ctx_));
    ran(c.GetBalance(ctx_));
    ran(c.GetAccountInfo(ctx_));
    // The venue receives this client id without its hyphen, as wire1. The look-up further down
    // passes "wire-1" again and must send clOrdId=wire1, so placing and finding have to convert
    // the id in the same way.
    ran(c.PlaceOrder(ctx_, {.Symbol = s.symbol,
                            .Side = "buy",
                            .Type = "market",
                            .Quantity = s.market,
                            .ClientOrderID = "wire-1"}));
    // Written in the other spelling to pin that it leads to the same instrument id as s.symbol.
    // The order rests at the venue, and it is read back three times where a filled market order is
    // read once.
    ran(c.PlaceOrder(ctx_, {.Symbol = s.written,
                            .Side = "sell",
                            .Type = "limit",
                            .Quantity = s.limit,
                            .Price = s.price,
                            .ClientOrderID = "wire-2"}));
    if (s.reduce) ran(c.PlaceOrder(ctx_, *s.reduce));
    ran(c.GetPositions(ctx_));
    ran(c.GetPosition(ctx_, s.symbol));
    // Asks for the resting limit order twice, first by id alone and then with its symbol. In all
    // the lists the pair adds a single trade/order request, and that one carries the instrument
    // id.
    ran(c.GetOrderStatus(ctx_, ordID(1)));
    ran(c.GetOrderStatusForSymbol(ctx_, s.symbol, ordID(1)));
    ran(c.GetOpenOrders(ctx_));
    // Again by id alone and then with the symbol. The pair leaves one cancel-order POST in each
    // list. Since the limit order is cancelled before it fills, it takes nothing off the position
    // that the closes below work on.
    ran(c.CancelOrder(ctx_, ordID(1)));
    ran(c.CancelOrderForSymbol(ctx_, s.symbol, ordID(1)));
    ran(c.FindOrderByClientID(ctx_, s.symbol, "wire-1"));
    ran(c.GetLeverage(ctx_, s.symbol));
    ran(c.SetLeverage(ctx_, s.symbol, s.leverage));
    // These three calls add no request in any of the lists: the line after set-leverage already
    // belongs to the first close. A stop order that began to reach the venue would show up here.
    ran(c.SetStopLoss(ctx_, s.symbol, 60000));
    ran(c.SetTakeProfit(ctx_, s.symbol, 70000));
    ran(c.ModifyTPSL(ctx_, s.symbol, 70000, 60000));
    // Three closes in a row: a part, then the rest, then one with nothing left. The last sends a
    // position read and no order, which pins that closing a flat position does not trade.
    ran(c.ClosePosition(ctx_, s.symbol, s.partial));
    ran(c.ClosePosition(ctx_, s.symbol, std::nullopt));
    ran(c.ClosePosition(ctx_, s.symbol, std::nullopt));
  }

  // Left at its defaults, as is the venue started in SetUp, so the connectors sign with the same
  // credentials that the venue checks against.
  const testing::FakeOKXOptions keys_;
  base::Context ctx_ = base::Background();
  // Handed to the connectors by address, so it has to live as long as they do. As a fixture member
  // it outlives the locals of the test body.
  OKXFakeClock clock_;
  std::unique_ptr<FakeOKX> okx_;
};

TEST_F(OkxWireTest, Swap) {
  // Everything but the id is left to the fake's defaults. The list shows their effect: 0.05 BTC
  // goes out as sz 5, so one contract stands for 0.01 BTC.
  okx_->AddInstrument({.inst_id = "BTC-USDT-SWAP"});
  okx_->SetBalance("USDT", "1000", "900");
  auto c = NewOKXConnector(keys_.api_key, keys_.api_secret, keys_.passphrase, okx_->URL(),
                           {WithOKXDemo(true), withOKXClock(&clock_)});
  ASSERT_TRUE(c);
  auto conn = *c;
  expectWire(
      [&] {
        // The sizes follow the position through the run. The buy of 0.05 is 5 contracts, the
        // reduce-only order takes 1 and the partial close of 0.01 takes 1, so the final close must
        // send sz 3. The sell price 70000.06 goes out as 70000.1. The stop_market order is pinned
        // as ordType market with reduceOnly set. This product also reads account/config before
        // each of its orders, which the inverse product does not.
        tradeTheContract(*conn, {.symbol = "BTCUSDT",
                                 .written = "btc/usdt",
                                 .market = 0.05,
                                 .limit = 0.02,
                                 .price = 70000.06,
                                 .reduce = OrderRequest{.Symbol = "BTCUSDT",
                                                        .Side = "sell",
                                                        .Type = "stop_market",
                                                        .Quantity = 0.01,
                                                        .ReduceOnly = true,
                                                        .ClientOrderID = "wire-3"},
                                 .leverage = 5,
                                 .partial = 0.01});
        // The demo connector and the public one must send the same book request, unsigned and
        // without the demo header, although the demo connector does mark its other public reads,
        // time and instruments.
        ran(conn->FetchBook(ctx_, "BTCUSDT"));
        ran(NewOKXPublicConnector(okx_->URL())->FetchBook(ctx_, "BTCUSDT"));
      },
      {
          R"(GET /api/v5/public/time demo=1)",
          R"(GET /api/v5/account/config signed demo=1)",
          R"(GET /api/v5/account/balance?ccy=USDT signed demo=1)",
          R"(GET /api/v5/account/config signed demo=1)",
          R"(GET /api/v5/account/balance?ccy=USDT signed demo=1)",
          R"(GET /api/v5/account/config signed demo=1)",
          R"(GET /api/v5/public/instruments?instType=SWAP&instId=BTC-USDT-SWAP demo=1)",
          R"(POST /api/v5/trade/order signed demo=1 type=application/json {"clOrdId":"wire1","instId":"BTC-USDT-SWAP","ordType":"market","side":"buy","sz":"5","tdMode":"cross"})",
          R"(GET /api/v5/trade/order?instId=BTC-USDT-SWAP&ordId=1001 signed demo=1)",
          R"(GET /api/v5/account/config signed demo=1)",
          R"(POST /api/v5/trade/order signed demo=1 type=application/json {"clOrdId":"wire2","instId":"BTC-USDT-SWAP","ordType":"limit","px":"70000.1","side":"sell","sz":"2","tdMode":"cross"})",
          R"(GET /api/v5/trade/order?instId=BTC-USDT-SWAP&ordId=1002 signed demo=1)",
          R"(GET /api/v5/trade/order?instId=BTC-USDT-SWAP&ordId=1002 signed demo=1)",
          R"(GET /api/v5/trade/order?instId=BTC-USDT-SWAP&ordId=1002 signed demo=1)",
          R"(GET /api/v5/account/config signed demo=1)",
          R"(POST /api/v5/trade/order signed demo=1 type=application/json {"clOrdId":"wire3","instId":"BTC-USDT-SWAP","ordType":"market","reduceOnly":true,"side":"sell","sz":"1","tdMode":"cross"})",
          R"(GET /api/v5/trade/order?instId=BTC-USDT-SWAP&ordId=1003 signed demo=1)",
          R"(GET /api/v5/account/positions?instType=SWAP signed demo=1)",
          R"(GET /api/v5/account/positions?instType=SWAP&instId=BTC-USDT-SWAP signed demo=1)",
          R"(GET /api/v5/trade/order?instId=BTC-USDT-SWAP&ordId=1002 signed demo=1)",
          R"(GET /api/v5/trade/orders-pending?instType=SWAP signed demo=1)",
          R"(POST /api/v5/trade/cancel-order signed demo=1 type=application/json {"instId":"BTC-USDT-SWAP","ordId":"1002"})",
          R"(GET /api/v5/trade/order?instId=BTC-USDT-SWAP&clOrdId=wire1 signed demo=1)",
          R"(GET /api/v5/account/leverage-info?instId=BTC-USDT-SWAP&mgnMode=cross signed demo=1)",
          R"(POST /api/v5/account/set-leverage signed demo=1 type=application/json {"instId":"BTC-USDT-SWAP","lever":"5","mgnMode":"cross"})",
          R"(GET /api/v5/account/positions?instType=SWAP&instId=BTC-USDT-SWAP signed demo=1)",
          R"(GET /api/v5/account/config signed demo=1)",
          R"(POST /api/v5/trade/order signed demo=1 type=application/json {"clOrdId":"zelvor*","instId":"BTC-USDT-SWAP","ordType":"market","reduceOnly":true,"side":"sell","sz":"1","tdMode":"cross"})",
          R"(GET /api/v5/trade/order?instId=BTC-USDT-SWAP&ordId=1004 signed demo=1)",
          R"(GET /api/v5/account/positions?instType=SWAP&instId=BTC-USDT-SWAP signed demo=1)",
          R"(GET /api/v5/account/config signed demo=1)",
          R"(POST /api/v5/trade/order signed demo=1 type=application/json {"clOrdId":"zelvor*","instId":"BTC-USDT-SWAP","ordType":"market","reduceOnly":true,"side":"sell","sz":"3","tdMode":"cross"})",
          R"(GET /api/v5/trade/order?instId=BTC-USDT-SWAP&ordId=1005 signed demo=1)",
          R"(GET /api/v5/account/positions?instType=SWAP&instId=BTC-USDT-SWAP signed demo=1)",
          R"(GET /api/v5/market/books?instId=BTC-USDT-SWAP&sz=20)",
          R"(GET /api/v5/market/books?instId=BTC-USDT-SWAP&sz=20)",
      });
}

TEST_F(OkxWireTest, InverseSwap) {
  // With a contract value of 100, quantities here are amounts in USD and not in BTC: 500 becomes
  // sz 5.
  okx_->AddInstrument({.inst_id = "BTC-USD-SWAP", .ct_type = "inverse", .ct_val = "100"});
  // Funds are held in BTC, and the balance requests in the list ask for ccy=BTC accordingly.
  okx_->SetBalance("BTC", "1.5", "1.2");
  auto c = NewOKXInverseConnector(keys_.api_key, keys_.api_secret, keys_.passphrase, okx_->URL(),
                                  {WithOKXInverseDemo(true), withOKXInverseClock(&clock_)});
  ASSERT_TRUE(c);
  auto conn = *c;
  expectWire(
      [&] {
        // The same walk in USD: 500 is 5 contracts, the reduce-only order and the partial close of
        // 100 take 1 each, and the last close sends sz 3. Orders and leverage use the isolated
        // margin mode, where the USDT swap uses cross. Both position reads ask for all SWAP
        // positions, with no instrument id in the query.
        tradeTheContract(*conn, {.symbol = "BTCUSD",
                                 .written = "btc/usd",
                                 .market = 500,
                                 .limit = 200,
                                 .price = 70000.06,
                                 .reduce = OrderRequest{.Symbol = "BTCUSD",
                                                        .Side = "sell",
                                                        .Type = "market",
                                                        .Quantity = 100,
                                                        .ReduceOnly = true,
                                                        .ClientOrderID = "wire-3"},
                                 .leverage = 3,
                                 .partial = 100});
      },
      {
          R"(GET /api/v5/public/time demo=1)",
          R"(GET /api/v5/account/config signed demo=1)",
          R"(GET /api/v5/account/balance?ccy=BTC signed demo=1)",
          R"(GET /api/v5/account/balance?ccy=BTC signed demo=1)",
          R"(GET /api/v5/public/instruments?instType=SWAP&instId=BTC-USD-SWAP demo=1)",
          R"(POST /api/v5/trade/order signed demo=1 type=application/json {"clOrdId":"wire1","instId":"BTC-USD-SWAP","ordType":"market","side":"buy","sz":"5","tdMode":"isolated"})",
          R"(GET /api/v5/trade/order?instId=BTC-USD-SWAP&ordId=1001 signed demo=1)",
          R"(POST /api/v5/trade/order signed demo=1 type=application/json {"clOrdId":"wire2","instId":"BTC-USD-SWAP","ordType":"limit","px":"70000.1","side":"sell","sz":"2","tdMode":"isolated"})",
          R"(GET /api/v5/trade/order?instId=BTC-USD-SWAP&ordId=1002 signed demo=1)",
          R"(GET /api/v5/trade/order?instId=BTC-USD-SWAP&ordId=1002 signed demo=1)",
          R"(GET /api/v5/trade/order?instId=BTC-USD-SWAP&ordId=1002 signed demo=1)",
          R"(POST /api/v5/trade/order signed demo=1 type=application/json {"clOrdId":"wire3","instId":"BTC-USD-SWAP","ordType":"market","reduceOnly":true,"side":"sell","sz":"1","tdMode":"isolated"})",
          R"(GET /api/v5/trade/order?instId=BTC-USD-SWAP&ordId=1003 signed demo=1)",
          R"(GET /api/v5/account/positions?instType=SWAP signed demo=1)",
          R"(GET /api/v5/account/positions?instType=SWAP signed demo=1)",
          R"(GET /api/v5/trade/order?instId=BTC-USD-SWAP&ordId=1002 signed demo=1)",
          R"(GET /api/v5/trade/orders-pending?instType=SWAP signed demo=1)",
          R"(POST /api/v5/trade/cancel-order signed demo=1 type=application/json {"instId":"BTC-USD-SWAP","ordId":"1002"})",
          R"(GET /api/v5/trade/order?instId=BTC-USD-SWAP&clOrdId=wire1 signed demo=1)",
          R"(GET /api/v5/account/leverage-info?instId=BTC-USD-SWAP&mgnMode=isolated signed demo=1)",
          R"(POST /api/v5/account/set-leverage signed demo=1 type=application/json {"instId":"BTC-USD-SWAP","lever":"3","mgnMode":"isolated"})",
          R"(GET /api/v5/account/positions?instType=SWAP signed demo=1)",
          R"(POST /api/v5/trade/order signed demo=1 type=application/json {"clOrdId":"zelvor*","instId":"BTC-USD-SWAP","ordType":"market","reduceOnly":true,"side":"sell","sz":"1","tdMode":"isolated"})",
          R"(GET /api/v5/trade/order?instId=BTC-USD-SWAP&ordId=1004 signed demo=1)",
          R"(GET /api/v5/account/positions?instType=SWAP signed demo=1)",
          R"(POST /api/v5/trade/order signed demo=1 type=application/json {"clOrdId":"zelvor*","instId":"BTC-USD-SWAP","ordType":"market","reduceOnly":true,"side":"sell","sz":"3","tdMode":"isolated"})",
          R"(GET /api/v5/trade/order?instId=BTC-USD-SWAP&ordId=1005 signed demo=1)",
          R"(GET /api/v5/account/positions?instType=SWAP signed demo=1)",
      });
}

TEST_F(OkxWireTest, Spot) {
  // The lot and tick sizes decide the numbers in the list: quantities may go down to 0.0001 BTC
  // and prices move in steps of 0.01.
  okx_->AddInstrument({.inst_id = "BTC-USDT",
                       .lot_sz = "0.0001",
                       .min_sz = "0.0001",
                       .tick_sz = "0.01",
                       .fill_px = "100",
                       .inst_type = "SPOT",
                       .lever = "5"});
  okx_->SetBalance("USDT", "1000", "900");
  okx_->SetBalance("BTC", "0", "0");
  // One set of options for both connectors, so they share the demo flag and the fake clock and
  // differ just in the boolean argument below, which turns tdMode from cash to cross.
  std::vector<OKXSpotOption> options = {WithOKXSpotDemo(true), withOKXSpotClock(&clock_)};
  auto cash = NewOKXSpotConnector(keys_.api_key, keys_.api_secret, keys_.passphrase, okx_->URL(),
                                  false, 5, options);
  auto margin = NewOKXSpotConnector(keys_.api_key, keys_.api_secret, keys_.passphrase, okx_->URL(),
                                    true, 5, options);
  // Both are checked before the scenario, which dereferences them.
  ASSERT_TRUE(cash && margin);
  expectWire(
      [&] {
        auto c = *cash;
        ran(c->Ping(ctx_));
        ran(c->ValidateCredentials(ctx_));
        ran(c->GetBalance(ctx_));
        ran(c->GetAccountInfo(ctx_));
        // Market orders in this test carry tgtCcy base_ccy, so sz counts BTC for buys too. The
        // limit order below has no such field.
        ran(c->PlaceOrder(ctx_, {.Symbol = "BTCUSDT",
                                 .Side = "buy",
                                 .Type = "market",
                                 .Quantity = 0.5,
                                 .ClientOrderID = "wire-1"}));
        // The price 100.005 lies between two ticks and the sell goes out at 100.01, the upper one.
        ran(c->PlaceOrder(ctx_, {.Symbol = "btc/usdt",
                                 .Side = "sell",
                                 .Type = "limit",
                                 .Quantity = 0.1,
                                 .Price = 100.005,
                                 .ClientOrderID = "wire-2"}));
        // ReduceOnly is set by the caller, but the cash order is sent without a reduceOnly field.
        ran(c->PlaceOrder(ctx_, {.Symbol = "BTCUSDT",
                                 .Side = "sell",
                                 .Type = "market",
                                 .Quantity = 0.01,
                                 .ReduceOnly = true,
                                 .ClientOrderID = "wire-3"}));
        // With cash there are no position requests at all: these three calls together cause one
        // read of the BTC balance.
        ran(c->GetPositions(ctx_));
        ran(c->GetPosition(ctx_, "BTCUSDT"));
        ran(c->BaseBalance(ctx_, "BTCUSDT"));
        ran(c->GetOrderStatus(ctx_, ordID(1)));
        ran(c->GetOrderStatusForSymbol(ctx_, "BTCUSDT", ordID(1)));
        ran(c->GetOpenOrders(ctx_));
        ran(c->CancelOrder(ctx_, ordID(1)));
        ran(c->CancelOrderForSymbol(ctx_, "BTCUSDT", ordID(1)));
        ran(c->FindOrderByClientID(ctx_, "BTCUSDT", "wire-1"));
        // The four leverage calls on the cash connector cause two reads, leverage-info in cash
        // mode and the instrument, and no set-leverage POST.
        ran(c->GetLeverage(ctx_, "BTCUSDT"));
        ran(c->SetLeverage(ctx_, "BTCUSDT", 3));
        ran(c->LeverageInfo(ctx_, "BTCUSDT"));
        ran(c->LeverageOptions(ctx_, "BTCUSDT"));
        ran(c->SetStopLoss(ctx_, "BTCUSDT", 90));
        ran(c->SetTakeProfit(ctx_, "BTCUSDT", 110));
        ran(c->ModifyTPSL(ctx_, "BTCUSDT", 110, 90));
        // A cash close with a quantity is a plain market sell of that amount, sent with no
        // position read before it.
        ran(c->ClosePosition(ctx_, "BTCUSDT", 0.2));
        // The buy's fee left the wallet a little short: the close sells what is there.
        okx_->SetBalance("BTC", "0.2895", "0.2895");
        // By the orders alone, 0.5 - 0.01 - 0.2 = 0.29 BTC should be left, but the wallet holds
        // 0.2895. The list shows the sell of 0.29 first, with no read-back after it, then a
        // balance read and a second sell of 0.2895. The first attempt used up id 1005, which is
        // why the read-back asks for 1006.
        ran(c->ClosePosition(ctx_, "BTCUSDT", 0.29));
        // Closing without a quantity adds no request on the cash connector: the book request
        // follows straight after order 1006.
        ran(c->ClosePosition(ctx_, "BTCUSDT", std::nullopt));
        ran(c->FetchBook(ctx_, "BTCUSDT"));

        // The margin connector works against the same venue, so order ids carry on at 1007. It
        // never asks for the instrument, because the cash connector has already filled the shared
        // cache; running this half alone would change the list.
        auto m = *margin;
        ran(m->ValidateCredentials(ctx_));
        ran(m->GetAccountInfo(ctx_));
        ran(m->PlaceOrder(ctx_, {.Symbol = "BTCUSDT",
                                 .Side = "buy",
                                 .Type = "market",
                                 .Quantity = 0.3,
                                 .ClientOrderID = "wire-4"}));
        // Puts a short position straight into the venue. Closing it must buy 0.5 back, the
        // opposite side and the absolute size, with reduceOnly set.
        okx_->SetPosition("BTC-USDT", "-0.5");
        ran(m->GetPositions(ctx_));
        ran(m->GetPosition(ctx_, "BTCUSDT"));
        ran(m->ClosePosition(ctx_, "BTCUSDT", std::nullopt));
        // With the position back at zero, the close of 0.1 below still reads the positions and
        // then sells 0.1 without reduceOnly. The close without a quantity stops after the read.
        okx_->SetPosition("BTC-USDT", "0");
        ran(m->ClosePosition(ctx_, "BTCUSDT", 0.1));
        ran(m->ClosePosition(ctx_, "BTCUSDT", std::nullopt));
        // On margin, GetLeverage sends nothing, SetLeverage posts with ccy USDT in cross mode, and
        // LeverageInfo reads leverage-info.
        ran(m->GetLeverage(ctx_, "BTCUSDT"));
        ran(m->SetLeverage(ctx_, "BTCUSDT", 3));
        ran(m->LeverageInfo(ctx_, "BTCUSDT"));
        // BTCUSD becomes BTC-USD, which was never added to the venue. The request is recorded all
        // the same, and it pins that the quote currency is taken as written and not turned into
        // USDT.
        ran(NewOKXSpotPublicConnector(okx_->URL())->FetchBook(ctx_, "BTCUSD"));
      },
      {
          R"(GET /api/v5/public/time demo=1)",
          R"(GET /api/v5/account/config signed demo=1)",
          R"(GET /api/v5/account/balance?ccy=USDT signed demo=1)",
          R"(GET /api/v5/account/balance?ccy=USDT signed demo=1)",
          R"(GET /api/v5/public/instruments?instType=SPOT&instId=BTC-USDT demo=1)",
          R"(GET /api/v5/account/config signed demo=1)",
          R"(POST /api/v5/trade/order signed demo=1 type=application/json {"clOrdId":"wire1","instId":"BTC-USDT","ordType":"market","side":"buy","sz":"0.5","tdMode":"cash","tgtCcy":"base_ccy"})",
          R"(GET /api/v5/trade/order?instId=BTC-USDT&ordId=1001 signed demo=1)",
          R"(POST /api/v5/trade/order signed demo=1 type=application/json {"clOrdId":"wire2","instId":"BTC-USDT","ordType":"limit","px":"100.01","side":"sell","sz":"0.1","tdMode":"cash"})",
          R"(GET /api/v5/trade/order?instId=BTC-USDT&ordId=1002 signed demo=1)",
          R"(GET /api/v5/trade/order?instId=BTC-USDT&ordId=1002 signed demo=1)",
          R"(GET /api/v5/trade/order?instId=BTC-USDT&ordId=1002 signed demo=1)",
          R"(POST /api/v5/trade/order signed demo=1 type=application/json {"clOrdId":"wire3","instId":"BTC-USDT","ordType":"market","side":"sell","sz":"0.01","tdMode":"cash","tgtCcy":"base_ccy"})",
          R"(GET /api/v5/trade/order?instId=BTC-USDT&ordId=1003 signed demo=1)",
          R"(GET /api/v5/account/balance?ccy=BTC signed demo=1)",
          R"(GET /api/v5/trade/order?instId=BTC-USDT&ordId=1002 signed demo=1)",
          R"(GET /api/v5/trade/orders-pending?instType=SPOT signed demo=1)",
          R"(POST /api/v5/trade/cancel-order signed demo=1 type=application/json {"instId":"BTC-USDT","ordId":"1002"})",
          R"(GET /api/v5/trade/order?instId=BTC-USDT&clOrdId=wire1 signed demo=1)",
          R"(GET /api/v5/account/leverage-info?instId=BTC-USDT&mgnMode=cash signed demo=1)",
          R"(GET /api/v5/public/instruments?instType=SPOT&instId=BTC-USDT demo=1)",
          R"(POST /api/v5/trade/order signed demo=1 type=application/json {"clOrdId":"zelvor*","instId":"BTC-USDT","ordType":"market","side":"sell","sz":"0.2","tdMode":"cash","tgtCcy":"base_ccy"})",
          R"(GET /api/v5/trade/order?instId=BTC-USDT&ordId=1004 signed demo=1)",
          R"(POST /api/v5/trade/order signed demo=1 type=application/json {"clOrdId":"zelvor*","instId":"BTC-USDT","ordType":"market","side":"sell","sz":"0.29","tdMode":"cash","tgtCcy":"base_ccy"})",
          R"(GET /api/v5/account/balance?ccy=BTC signed demo=1)",
          R"(POST /api/v5/trade/order signed demo=1 type=application/json {"clOrdId":"zelvor*","instId":"BTC-USDT","ordType":"market","side":"sell","sz":"0.2895","tdMode":"cash","tgtCcy":"base_ccy"})",
          R"(GET /api/v5/trade/order?instId=BTC-USDT&ordId=1006 signed demo=1)",
          R"(GET /api/v5/market/books?instId=BTC-USDT&sz=20)",
          R"(GET /api/v5/account/config signed demo=1)",
          R"(GET /api/v5/account/balance?ccy=USDT signed demo=1)",
          R"(POST /api/v5/trade/order signed demo=1 type=application/json {"clOrdId":"wire4","instId":"BTC-USDT","ordType":"market","side":"buy","sz":"0.3","tdMode":"cross","tgtCcy":"base_ccy"})",
          R"(GET /api/v5/trade/order?instId=BTC-USDT&ordId=1007 signed demo=1)",
          R"(GET /api/v5/account/positions?instType=MARGIN signed demo=1)",
          R"(GET /api/v5/account/positions?instType=MARGIN signed demo=1)",
          R"(GET /api/v5/account/positions?instType=MARGIN signed demo=1)",
          R"(POST /api/v5/trade/order signed demo=1 type=application/json {"clOrdId":"zelvor*","instId":"BTC-USDT","ordType":"market","reduceOnly":true,"side":"buy","sz":"0.5","tdMode":"cross","tgtCcy":"base_ccy"})",
          R"(GET /api/v5/trade/order?instId=BTC-USDT&ordId=1008 signed demo=1)",
          R"(GET /api/v5/account/positions?instType=MARGIN signed demo=1)",
          R"(POST /api/v5/trade/order signed demo=1 type=application/json {"clOrdId":"zelvor*","instId":"BTC-USDT","ordType":"market","side":"sell","sz":"0.1","tdMode":"cross","tgtCcy":"base_ccy"})",
          R"(GET /api/v5/trade/order?instId=BTC-USDT&ordId=1009 signed demo=1)",
          R"(GET /api/v5/account/positions?instType=MARGIN signed demo=1)",
          R"(POST /api/v5/account/set-leverage signed demo=1 type=application/json {"ccy":"USDT","instId":"BTC-USDT","lever":"3","mgnMode":"cross"})",
          R"(GET /api/v5/account/leverage-info?instId=BTC-USDT&mgnMode=cross signed demo=1)",
          R"(GET /api/v5/market/books?instId=BTC-USD&sz=20)",
      });
}

TEST_F(OkxWireTest, XPerp) {
  // Two contracts of one family, both still unexpired at kWireNow. The caller names just BTCUSD,
  // and the requests must all go to the one ending in 270326, the later expiry. With a single
  // contract the choice would not be tested.
  for (auto [id, exp] : {std::pair{"BTC-USD_UM_XPERP-261225", "1798156800000"},
                         std::pair{"BTC-USD_UM_XPERP-270326", "1806019200000"}}) {
    okx_->AddInstrument({.inst_id = id,
                         .ct_val = "0.01",
                         .tick_sz = "0.5",
                         .inst_type = "FUTURES",
                         .inst_family = "BTC-USD_UM_XPERP",
                         .rule_type = "xperp",
                         .exp_time = exp});
  }
  okx_->SetBalance("USDC", "1200", "1000");
  auto c = NewOKXXPerpConnector(keys_.api_key, keys_.api_secret, keys_.passphrase, okx_->URL(),
                                {WithOKXXPerpDemo(true), withOKXXPerpClock(&clock_)});
  ASSERT_TRUE(c);
  auto conn = *c;
  expectWire(
      [&] {
        // With a contract value of 0.01, the buy of 0.03 is sz 3. The sell price 70000.2 on a tick
        // of 0.5 goes out as 70000.5, although 70000.0 is nearer, so a sell limit is moved up and
        // never below what was asked. No reduce-only order is given here. The three closes lead to
        // a single close-position POST, which has no size field and so cannot express a part; the
        // fills are read after it.
        tradeTheContract(*conn, {.symbol = "BTCUSD",
                                 .written = "btc-usd",
                                 .market = 0.03,
                                 .limit = 0.01,
                                 .price = 70000.2,
                                 .leverage = 5,
                                 .partial = 0.01});
        // Both book requests must name the dated contract, so the public connector has to settle
        // on the same expiry as the trading one. Neither needs a new instrument request by this
        // point.
        ran(conn->FetchBook(ctx_, "BTCUSD"));
        ran(NewOKXXPerpPublicConnector(okx_->URL())->FetchBook(ctx_, "BTCUSD"));
      },
      {
          R"(GET /api/v5/public/time demo=1)",
          R"(GET /api/v5/account/config signed demo=1)",
          R"(GET /api/v5/account/balance?ccy=USDC signed demo=1)",
          R"(GET /api/v5/account/balance?ccy=USDC signed demo=1)",
          R"(GET /api/v5/public/instruments?instType=FUTURES&instFamily=BTC-USD_UM_XPERP demo=1)",
          R"(POST /api/v5/trade/order signed demo=1 type=application/json {"clOrdId":"wire1","instId":"BTC-USD_UM_XPERP-270326","ordType":"market","side":"buy","sz":"3","tdMode":"isolated"})",
          R"(GET /api/v5/trade/order?instId=BTC-USD_UM_XPERP-270326&ordId=1001 signed demo=1)",
          R"(POST /api/v5/trade/order signed demo=1 type=application/json {"clOrdId":"wire2","instId":"BTC-USD_UM_XPERP-270326","ordType":"limit","px":"70000.5","side":"sell","sz":"1","tdMode":"isolated"})",
          R"(GET /api/v5/trade/order?instId=BTC-USD_UM_XPERP-270326&ordId=1002 signed demo=1)",
          R"(GET /api/v5/trade/order?instId=BTC-USD_UM_XPERP-270326&ordId=1002 signed demo=1)",
          R"(GET /api/v5/trade/order?instId=BTC-USD_UM_XPERP-270326&ordId=1002 signed demo=1)",
          R"(GET /api/v5/account/positions?instType=FUTURES signed demo=1)",
          R"(GET /api/v5/account/positions?instType=FUTURES signed demo=1)",
          R"(GET /api/v5/public/instruments?instType=FUTURES&instFamily=BTC-USD_UM_XPERP demo=1)",
          R"(GET /api/v5/trade/order?instId=BTC-USD_UM_XPERP-270326&ordId=1002 signed demo=1)",
          R"(GET /api/v5/trade/orders-pending?instType=FUTURES signed demo=1)",
          R"(GET /api/v5/trade/orders-pending?instType=FUTURES signed demo=1)",
          R"(POST /api/v5/trade/cancel-order signed demo=1 type=application/json {"instId":"BTC-USD_UM_XPERP-270326","ordId":"1002"})",
          R"(GET /api/v5/public/instruments?instType=FUTURES&instFamily=BTC-USD_UM_XPERP demo=1)",
          R"(GET /api/v5/trade/order?instId=BTC-USD_UM_XPERP-270326&clOrdId=wire1 signed demo=1)",
          R"(GET /api/v5/account/leverage-info?instId=BTC-USD_UM_XPERP-270326&mgnMode=isolated signed demo=1)",
          R"(POST /api/v5/account/set-leverage signed demo=1 type=application/json {"instId":"BTC-USD_UM_XPERP-270326","lever":"5","mgnMode":"isolated"})",
          R"(GET /api/v5/account/positions?instType=FUTURES signed demo=1)",
          R"(GET /api/v5/account/positions?instType=FUTURES signed demo=1)",
          R"(GET /api/v5/public/time demo=1)",
          R"(POST /api/v5/trade/close-position signed demo=1 type=application/json {"autoCxl":true,"instId":"BTC-USD_UM_XPERP-270326","mgnMode":"isolated","posSide":"net"})",
          R"(GET /api/v5/trade/fills?instType=FUTURES&instId=BTC-USD_UM_XPERP-270326&limit=20 signed demo=1)",
          R"(GET /api/v5/account/positions?instType=FUTURES signed demo=1)",
          R"(GET /api/v5/market/books?instId=BTC-USD_UM_XPERP-270326&sz=20)",
          R"(GET /api/v5/market/books?instId=BTC-USD_UM_XPERP-270326&sz=20)",
      });
}

}  // namespace wire_test
}  // namespace zelvor::broker::okx
