/*
 * Tests the inverse connector against a fake OKX server, and its symbol and sizing functions
 * without one. The fixture pins the clock, empties the process-wide instrument cache, starts the
 * server with one inverse and one linear BTC swap, and connects to it. Tests then call the
 * connector and compare two views: the records it returns, in USD notionals, and the requests or
 * positions the server holds, in contracts. Scripted answers cover errors, empty replies and pages
 * that are not JSON.
 */
#include "broker/okx/inverse.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/log.h"
#include "base/strings.h"
#include "broker/okx/fake_clock_test.h"
#include "net/outcome.h"
#include "testing/fake_okx.h"
#include "testing/order_faults.h"
#include "timeutil/timeutil.h"

namespace zelvor::broker::okx {
namespace {

using namespace std::chrono_literals;
using testing::Answer;
using testing::FakeOKX;

// Fixed so that timestamps taken from the clock can be compared exactly, as SyncedAt is below.
const base::Time kInverseNow = base::Time::Date(2026, 3, 2, 16, 0);

// A body that does not parse marks the test as failed but still returns an empty value. The fatal
// ASSERT macros cannot be used in a function that returns a value.
base::json::Value inverseBody(const testing::RecordedRequest& r) {
  auto v = base::json::Parse(r.body);
  EXPECT_TRUE(v) << r.body;
  return v ? *v : base::json::Value();
}

// The two markers keep a missing key apart from one of another type, so a failed comparison shows
// which it was.
std::string inverseField(const base::json::Value& v, std::string_view key) {
  const base::json::Value* f = v.Get(key);
  return f == nullptr ? "<absent>" : f->AsString().value_or("<not a string>");
}

class OkxInverseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    timeutil::SetClockForTest([] { return kInverseNow; });
    // The cache outlives each test, so instruments left by an earlier one could otherwise answer
    // for this server.
    resetOKXInverseInstrumentCache();
    auto f = FakeOKX::Start();
    // A fatal failure in SetUp skips the test body, so no test runs with a null server; TearDown
    // still runs.
    ASSERT_TRUE(f) << f.error().Text();
    okx_ = std::move(*f);
    // One contract is USD 100, so notionals in these tests are contract counts times 100 unless an
    // instrument sets another value. The fill price comes back as the average price of market
    // orders.
    okx_->AddInstrument({.inst_id = "BTC-USD-SWAP",
                         .ct_type = "inverse",
                         .ct_val = "100",
                         .tick_sz = "0.5",
                         .fill_px = "64000.5"});
    // A linear swap on the same base, there to be left out of the inverse connector's lists.
    okx_->AddInstrument({.inst_id = "BTC-USDT-SWAP"});
    // The trailing slash checks that such a base URL still gives the right request paths; other
    // tests connect without it.
    conn_ = connect(okx_->URL() + "/");
  }
  void TearDown() override {
    // The test clock is global to the process and would leak into later tests if it stayed set.
    timeutil::ResetClockForTest();
    resetOKXInverseInstrumentCache();
  }

  // The credentials are the defaults of the fake's own options, so signed requests match what the
  // server expects. The fake clock is added to the options of every connector built here.
  std::shared_ptr<OKXInverseConnector> connect(const std::string& url,
                                               std::vector<OKXInverseOption> extra = {}) {
    const testing::FakeOKXOptions keys;
    extra.push_back(withOKXInverseClock(&clock_));
    auto c = NewOKXInverseConnector(keys.api_key, keys.api_secret, keys.passphrase, url, extra);
    EXPECT_TRUE(c) << c.error().Text();
    return c ? *c : nullptr;
  }
  // Placing an order and reading it back use the same path with different methods, so one
  // successful PlaceOrder adds two entries. The indexes used in the tests depend on this.
  std::vector<testing::RecordedRequest> orders() {
    return okx_->HTTP().RequestsTo("/api/v5/trade/order");
  }

  base::Context ctx_ = base::Background();
  // Declared before the connector, which is given a pointer to it: members are destroyed in
  // reverse order, so the clock goes last.
  OKXFakeClock clock_;
  std::unique_ptr<FakeOKX> okx_;
  std::shared_ptr<OKXInverseConnector> conn_;
};

TEST(OkxInverseSymbols, OnlyUSDQuotedPairsMapToInverseSwaps) {
  // The accepted forms differ in separator, case and surrounding blanks. The refused ones are two
  // other quote currencies, a quote without a base, and an instrument id given as a symbol.
  expectOKXSymbolsMap(okxInverseInstID, {"BTC/USD", "btc-usd", "BTC_USD", "  BTCUSD "},
                      "BTC-USD-SWAP", {"BTCUSDT", "USD", "BTCUSDC", "BTC-USD-SWAP"},
                      "okx_inverse: %q is not a USD-quoted inverse pair (only <BASE>USD is "
                      "supported, e.g. BTCUSD)");
  EXPECT_EQ(okxInversePlatformSymbol("BTC-USD-SWAP"), "BTCUSD");
  // In turn: a linear swap, an empty base, a base containing a dash, and an id without the swap
  // suffix.
  for (const char* id : {"BTC-USDT-SWAP", "-USD-SWAP", "A-B-USD-SWAP", "BTC-USD-250328"}) {
    EXPECT_FALSE(okxInversePlatformSymbol(id)) << id;
  }
}

TEST(OkxInverseSizing, NotionalsFloorToWholeLotsAboveTheMinimum) {
  const OKXInstrument inst{
      .InstID = "BTC-USD-SWAP", .CtVal = "100", .LotSz = "1", .MinSz = "1", .TickSz = "0.5"};
  // 250 / 100 is 2.5 contracts, cut to 2 at a lot of 1; the way back gives 200, not 250.
  auto sz = okxInverseContractsFor(inst, 250);
  ASSERT_TRUE(sz) << sz.error().Text();
  EXPECT_EQ(sz->text, "2");
  EXPECT_EQ(okxInverseNotionalFrom(inst, sz->text).value(), 200);
  struct Refusal {
    double notional;
    std::string contracts;
  };
  // 99 is cut to 0 contracts, 0 stays 0 and -300 becomes -3, all below the minimum of 1. The
  // messages show the count before the cut, hence 0.99.
  for (const Refusal& r : {Refusal{99, "0.99"}, Refusal{0, "0"}, Refusal{-300, "-3"}}) {
    auto got = okxInverseContractsFor(inst, r.notional);
    ASSERT_FALSE(got) << r.notional;
    EXPECT_EQ(got.error().Text(),
              base::Sprintf("okx_inverse: $%v notional is %s contracts, below the minimum order "
                            "size 1 (lot 1); one contract is $100",
                            r.notional, r.contracts));
  }
  OKXInstrument broken = inst;
  // A zero contract value must be reported as such before it is used as a divisor.
  broken.CtVal = "0";
  EXPECT_EQ(okxInverseContractsFor(broken, 250).error().Text(),
            "okx_inverse: BTC-USD-SWAP has a non-positive contract value");
}

// 250 USD of notional is 2 contracts on the wire and USD 200 in every record that comes back.
TEST_F(OkxInverseTest, OrdersAreNotionalsOnBothSidesOfTheWire) {
  // The symbol is given in a loose form and the stop loss is set on purpose: the first must come
  // back as BTCUSD, and the second must not appear in the body sent.
  auto r = conn_->PlaceOrder(ctx_, {.Symbol = "btc/usd",
                                    .Side = "buy",
                                    .Type = "market",
                                    .Quantity = 250,
                                    .StopLoss = 60000.0,
                                    .ClientOrderID = "sig-42_A"});
  ASSERT_TRUE(r) << r.error().Text();
  ASSERT_EQ(orders().size(), 2u) << "the order, then its read-back";
  // The whole body is compared, so an extra field would fail the test. The client order id loses
  // its dash and underscore on the way, and the size is a string in contracts.
  EXPECT_EQ(orders()[0].body,
            R"({"clOrdId":"sig42A","instId":"BTC-USD-SWAP","ordType":"market","side":"buy",)"
            R"("sz":"2","tdMode":"isolated"})")
      << "no stop, take-profit or leverage goes to the venue";
  EXPECT_EQ(r->Symbol, "BTCUSD");
  // The result reports what was traded, 2 contracts times 100, rather than the 250 requested.
  EXPECT_EQ(r->Quantity, 200);
  EXPECT_EQ(r->FilledQty, 200);
  EXPECT_EQ(r->AvgPrice, 64000.5);
  EXPECT_EQ(r->Status, "filled");
  EXPECT_EQ(okx_->BadSignatures(), 0);

  auto pos = conn_->GetPosition(ctx_, "BTCUSD");
  // Two checks in one: the call must succeed, and it must hold a position. The message tells a
  // failure from an empty answer.
  ASSERT_TRUE(pos && *pos) << (pos ? "none" : pos.error().Text());
  EXPECT_EQ((*pos)->Side, "long");
  EXPECT_EQ((*pos)->Quantity, 200);

  // Closing without a quantity sends the whole notional back, reduce-only.
  auto closed = conn_->ClosePosition(ctx_, "BTCUSD", std::nullopt);
  ASSERT_TRUE(closed) << closed.error().Text();
  // Entries 0 and 1 are the opening order and its read-back, so the close is entry 2.
  const base::json::Value close = inverseBody(orders().at(2));
  EXPECT_EQ(inverseField(close, "side"), "sell");
  EXPECT_EQ(inverseField(close, "sz"), "2");
  EXPECT_TRUE(close.Get("reduceOnly")->AsBool().value());
  // The fake keeps positions in contracts, as text.
  EXPECT_EQ(okx_->Position("BTC-USD-SWAP"), "0");
  // With the position now flat, a second close is an error of its own kind, which callers can
  // recognise by ErrNothingToReduce rather than by its text.
  auto nothing = conn_->ClosePosition(ctx_, "BTCUSD", std::nullopt);
  ASSERT_FALSE(nothing);
  EXPECT_TRUE(base::Is(nothing.error(), ErrNothingToReduce));
  EXPECT_EQ(nothing.error().Text(), "broker: no position to reduce: BTCUSD");

  // Below the minimum nothing is sent.
  const std::size_t before = orders().size();
  EXPECT_FALSE(conn_->PlaceOrder(
      ctx_, {.Symbol = "BTCUSD", .Side = "buy", .Type = "market", .Quantity = 99}));
  EXPECT_EQ(orders().size(), before);
}

TEST_F(OkxInverseTest, LimitPricesRoundBySideOnTheTick) {
  struct Case {
    std::string side;
    double price;
    std::string px;  // empty: refused before sending
  };
  // On a tick of 0.5, 100.2 lies between 100 and 100.5. A sell goes up and a buy goes down, so
  // rounding never gives a worse price than the one asked for. A buy at 0.2 would go down to 0 and
  // is refused. SELL in capitals must round like sell.
  for (const Case& c : {Case{"sell", 100.2, "100.5"}, Case{"buy", 100.2, "100"},
                        Case{"buy", 0.2, ""}, Case{"SELL", 100.2, "100.5"}}) {
    SCOPED_TRACE(c.side + " " + std::to_string(c.price));
    // The count before the call is also the index of the order about to be sent, and it makes each
    // client order id unique.
    const std::size_t before = orders().size();
    auto r = conn_->PlaceOrder(ctx_, {.Symbol = "BTCUSD",
                                      .Side = c.side,
                                      .Type = "limit",
                                      .Quantity = 100,
                                      .Price = c.price,
                                      .ClientOrderID = "lim" + std::to_string(before)});
    if (c.px.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Text(), "okx_inverse: price 0.2 rounds to zero on tick 0.5");
      // The refusal happens locally, so the count has not moved.
      EXPECT_EQ(orders().size(), before);
      continue;
    }
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(inverseField(inverseBody(orders().at(before)), "px"), c.px);
    EXPECT_EQ(inverseField(inverseBody(orders().at(before)), "side"), base::ToLower(c.side));
    EXPECT_EQ(r->Status, "pending") << "a resting limit order reads back live";
  }
  // A missing price is refused with its own message, not treated as a price of zero that rounds
  // away.
  EXPECT_EQ(
      conn_->PlaceOrder(ctx_, {.Symbol = "BTCUSD", .Side = "buy", .Type = "limit", .Quantity = 100})
          .error()
          .Text(),
      "okx_inverse: a limit order needs a price");
}

// The linear swaps beside the inverse ones are another connection's and are skipped; a position
// on an instrument that cannot be traded now (suspended, or no longer listed at all) is still
// held, so the list says it is not whole and answers for the other symbols only.
TEST_F(OkxInverseTest, PositionsSkipOtherSwapsAndSayWhatTheyCouldNotRead) {
  base::LogCapture logs;
  // A contract value of 10 instead of 100 shows that each row is converted with its own
  // instrument: 4 contracts here are USD 40.
  okx_->AddInstrument({.inst_id = "ETH-USD-SWAP", .ct_type = "inverse", .ct_val = "10"});
  okx_->AddInstrument({.inst_id = "LUNA-USD-SWAP", .ct_type = "inverse", .state = "suspend"});
  // In net mode the sign carries the side, so -3 is a short of 300 with a positive quantity.
  okx_->SetPosition("BTC-USD-SWAP", "-3");
  okx_->SetPosition("BTC-USDT-SWAP", "5");
  okx_->SetPosition("LUNA-USD-SWAP", "7");
  okx_->SetPosition("XRP-USD-SWAP", "1");  // delisted: no longer listed at all
  okx_->SetPosition("ETH-USD-SWAP", "4");
  auto listed = conn_->GetPositions(ctx_);
  ASSERT_FALSE(listed);
  // The error names the symbols that could not be read, so the caller knows exactly which ones
  // have no answer. The linear BTC swap is not among them: it was skipped, not unread.
  const auto* partial = base::As<UnreadPositionRows>(listed.error());
  ASSERT_NE(partial, nullptr) << listed.error().Text();
  EXPECT_EQ(partial->unread, (std::vector<std::string>{"LUNAUSD", "XRPUSD"}));
  // For a symbol named as unread the partial list must stay an error; an empty success would look
  // like no position.
  EXPECT_FALSE(PositionsFor(listed, nullptr, "LUNAUSD"));
  EXPECT_FALSE(PositionsFor(listed, nullptr, "XRPUSD"));
  auto ps = PositionsFor(listed, nullptr, "BTCUSD");
  ASSERT_TRUE(ps) << ps.error().Text();
  // Asking about BTCUSD accepts the partial list but does not filter it: the ETHUSD row is
  // returned as well.
  ASSERT_EQ(ps->size(), 2u);
  EXPECT_EQ((*ps)[0].Symbol, "BTCUSD");
  EXPECT_EQ((*ps)[0].Side, "short");
  EXPECT_EQ((*ps)[0].Quantity, 300);
  EXPECT_EQ((*ps)[0].SyncedAt, kInverseNow);
  // The opening time stays unset here, while SyncedAt takes the pinned clock.
  EXPECT_TRUE((*ps)[0].OpenedAt.IsZero());
  EXPECT_EQ((*ps)[1].Symbol, "ETHUSD");
  EXPECT_EQ((*ps)[1].Quantity, 40);
  auto luna = conn_->GetPosition(ctx_, "LUNAUSD");
  // An error or a position would both pass. Only a success without a position fails, since the
  // caller would then take a held position for a closed one.
  EXPECT_FALSE(luna.has_value() && !luna->has_value()) << "read as flat";

  // A resting order on a suspended instrument does not hide the others either.
  okx_->AddRestingOrder({.cl_ord_id = "c1", .inst_id = "LUNA-USD-SWAP", .sz = "1"});
  // 3 contracts with 1 filled must read as a quantity of 300 and a filled quantity of 100.
  okx_->AddRestingOrder({.cl_ord_id = "c2",
                         .inst_id = "BTC-USD-SWAP",
                         .side = "sell",
                         .ord_type = "limit",
                         .sz = "3",
                         .px = "70000",
                         .reduce_only = true,
                         .acc_fill_sz = "1"});
  okx_->AddRestingOrder({.cl_ord_id = "c3", .inst_id = "BTC-USDT-SWAP", .sz = "1"});
  auto open = conn_->GetOpenOrders(ctx_);
  // Unlike the position list, the order list succeeds even though the order on the suspended
  // instrument is left out.
  ASSERT_TRUE(open) << open.error().Text();
  ASSERT_EQ(open->size(), 1u);
  EXPECT_EQ((*open)[0].Symbol, "BTCUSD");
  EXPECT_EQ((*open)[0].Quantity, 300);
  EXPECT_EQ((*open)[0].FilledQty, 100);
  EXPECT_TRUE((*open)[0].ReduceOnly);

  // A hedge-mode row still fails the whole list: its side cannot be read as net.
  okx_->SetHedgePosition("BTC-USD-SWAP", "1");
  auto hedged = conn_->GetPositions(ctx_);
  ASSERT_FALSE(hedged);
  EXPECT_EQ(hedged.error().Text(),
            "okx_inverse: BTC-USD-SWAP is held in Long/Short (hedge) mode; this connector "
            "supports net mode only");
}

TEST_F(OkxInverseTest, StatusCancelAndStops) {
  // Each stop call must fail with the dedicated error, so callers can tell an unsupported feature
  // from a venue failure.
  EXPECT_TRUE(base::Is(conn_->SetStopLoss(ctx_, "BTCUSD", 1).error(), ErrOKXStopsNotBuilt));
  EXPECT_TRUE(base::Is(conn_->SetTakeProfit(ctx_, "BTCUSD", 1).error(), ErrOKXStopsNotBuilt));
  EXPECT_TRUE(base::Is(conn_->ModifyTPSL(ctx_, "BTCUSD", 1.0, 2.0).error(), ErrOKXStopsNotBuilt));
  // An order id alone does not name the instrument, so the calls without a symbol are refused; the
  // ForSymbol variants below take both.
  EXPECT_TRUE(conn_->GetOrderStatus(ctx_, "1").error().Text().starts_with(
      "okx_inverse: GetOrderStatus needs the instrument"));
  EXPECT_TRUE(
      conn_->CancelOrder(ctx_, "1").error().Text().starts_with("okx_inverse: CancelOrder needs"));
  // The total over all paths is zero, so the refusals above come before any request, even an
  // instrument lookup.
  EXPECT_EQ(okx_->HTTP().RequestCount(), 0u);

  // 500 is 5 contracts. The limit order rests unfilled, so it can be queried and then cancelled.
  auto placed = conn_->PlaceOrder(ctx_, {.Symbol = "BTCUSD",
                                         .Side = "buy",
                                         .Type = "limit",
                                         .Quantity = 500,
                                         .Price = 50000.0,
                                         .ClientOrderID = "entry-7"});
  ASSERT_TRUE(placed) << placed.error().Text();
  auto st = conn_->GetOrderStatusForSymbol(ctx_, "BTCUSD", placed->OrderID);
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_EQ(st->Status, "pending");
  EXPECT_EQ(st->Quantity, 500);
  EXPECT_EQ(st->RemainingQty, 500);
  // The order state leaves the creation time unset and fills only the update time.
  EXPECT_TRUE(st->CreatedAt.IsZero());
  EXPECT_FALSE(st->UpdatedAt.IsZero());
  ASSERT_TRUE(conn_->CancelOrderForSymbol(ctx_, "BTCUSD", placed->OrderID));
  // The order is already cancelled, so the venue refuses the second attempt. That is a definite
  // answer and must not be marked as an unknown outcome.
  auto again = conn_->CancelOrderForSymbol(ctx_, "BTCUSD", placed->OrderID);
  ASSERT_FALSE(again);
  ASSERT_NE(base::As<OKXAPIError>(again.error()), nullptr);
  EXPECT_EQ(base::As<OKXAPIError>(again.error())->SCode, "51400");
  EXPECT_FALSE(net::IsOutcomeUnknown(again.error()));

  // A successful envelope with an empty list holds no order state, so it must be an error rather
  // than an order with blank fields.
  okx_->HTTP().Once("GET", "/api/v5/trade/order",
                    Answer::JSON(200, R"({"code":"0","msg":"","data":[]})"));
  EXPECT_EQ(conn_->GetOrderStatusForSymbol(ctx_, "BTCUSD", "1").error().Text(),
            "okx_inverse: parse order state: <nil> ([])");

  // Found again by its client order id, as after an answer that never came.
  auto found = conn_->FindOrderByClientID(ctx_, "BTCUSD", "entry-7");
  ASSERT_TRUE(found && *found) << (found ? "none" : found.error().Text());
  EXPECT_EQ((*found)->OrderID, placed->OrderID);
  EXPECT_EQ((*found)->Quantity, 500);
  // A missing order is a success with an empty value, which keeps it apart from a lookup that
  // failed.
  auto unknown = conn_->FindOrderByClientID(ctx_, "BTCUSD", "never-sent");
  ASSERT_TRUE(unknown) << unknown.error().Text();
  EXPECT_FALSE(*unknown) << "the venue holds no such order";
}

TEST_F(OkxInverseTest, AnswersThatAreNotVerdicts) {
  // The inverse core takes the envelope's word over the HTTP status, and names a page that is
  // not JSON as the venue's refusal with the page quoted.
  okx_->HTTP().Once("GET", "/api/v5/account/balance",
                    Answer::JSON(500, R"({"code":"0","msg":"","data":[{"details":[)"
                                      R"({"ccy":"BTC","eq":"1.5","availBal":"1.2"}]}]})"));
  auto b = conn_->GetBalance(ctx_);
  // The answer succeeds despite its status of 500 because the envelope's code is 0. The total
  // comes from eq and the available margin from availBal.
  ASSERT_TRUE(b) << b.error().Text();
  EXPECT_EQ(b->Currency, "BTC");
  EXPECT_EQ(b->TotalBalance, 1.5);
  EXPECT_EQ(b->MarginAvailable, 1.2);
  EXPECT_EQ(b->Shape, "mark_to_market");
  okx_->HTTP().Once("GET", "/api/v5/account/balance", Answer::Text(502, "<html>bad</html>"));
  auto page = conn_->GetBalance(ctx_);
  ASSERT_FALSE(page);
  const OKXAPIError* api = base::As<OKXAPIError>(page.error());
  ASSERT_NE(api, nullptr);
  // A page without an envelope has no venue code, so the code stays empty and the text carries the
  // page.
  EXPECT_EQ(api->Code, "");
  EXPECT_EQ(api->Msg, "<html>bad</html>");

  // The last field of each case says whether the order may have reached the venue. A gateway page
  // and an acceptance without an order row leave that open; an explicit refusal code settles it.
  for (const testing::OrderOutcomeCase& c : testing::OrderOutcomeCases({
           {"5xx page", Answer::Text(502, "<html>Bad Gateway</html>"), {}, true},
           {"accepted without an acknowledgement",
            Answer::JSON(200, R"({"code":"0","msg":"","data":[]})"),
            {},
            true},
           {"refusal",
            Answer::JSON(200, R"({"code":"1","msg":"","data":[{"sCode":"51008"}]})"),
            {},
            false},
       })) {
    SCOPED_TRACE(c.name);
    auto transport = testing::NewPassThroughTransport();
    testing::ScriptOrderOutcome(c, okx_->HTTP(), *transport, "POST", "/api/v5/trade/order");
    // A separate connector is needed for each case, because the transport that counts the requests
    // is set through an option at construction.
    auto conn = connect(okx_->URL(), {WithOKXInverseHTTPClient(testing::NewClientOn(transport))});
    auto r = conn->PlaceOrder(
        ctx_, {.Symbol = "BTCUSD", .Side = "sell", .Type = "market", .Quantity = 100});
    ASSERT_FALSE(r);
    EXPECT_EQ(net::IsOutcomeUnknown(r.error()), c.unknown) << r.error().Text();
    // A retry after an unknown outcome could open the position twice, so exactly one POST is
    // allowed in each case.
    EXPECT_EQ(transport->RequestsTo("POST", "/api/v5/trade/order").size(), 1u) << "sent once";
  }
}

TEST_F(OkxInverseTest, CredentialsAccountAndLeverage) {
  struct Case {
    std::string posMode, perm, want;
  };
  // An empty want means the credentials pass. WITHDRAW and LONG_SHORT_MODE are in capitals, so the
  // checks must hold whatever the case of the venue's text.
  for (const Case& c : {
           Case{"net_mode", "read_only,trade", ""},
           Case{"net_mode", "read_only,trade,WITHDRAW",
                "okx_inverse: this API key has WITHDRAW permission; create a trade-only key "
                "(read + trade, no withdraw) and use that instead"},
           Case{"LONG_SHORT_MODE", "read_only,trade",
                "okx_inverse: the account is in Long/Short (hedge) position mode; this connector "
                "places net-mode orders only"},
       }) {
    okx_->SetAccountConfig(c.posMode, c.perm);
    auto r = conn_->ValidateCredentials(ctx_);
    EXPECT_EQ(r ? "" : r.error().Text(), c.want);
  }
  auto info = conn_->GetAccountInfo(ctx_);
  ASSERT_TRUE(info) << info.error().Text();
  // The currency and the margin mode are those the connector's constructor gives to the core.
  EXPECT_EQ(info->Currency, "BTC");
  EXPECT_EQ(info->PositionMode, "one-way");
  EXPECT_EQ(info->MarginMode, "isolated");

  // A fraction, a value below 1 and NaN. NaN is false in ordered comparisons, so a plain test for
  // less than 1 would let it through.
  for (double bad : {2.5, 0.5, std::nan("")}) {
    EXPECT_TRUE(conn_->SetLeverage(ctx_, "BTCUSD", bad)
                    .error()
                    .Text()
                    .starts_with("okx_inverse: leverage must be a whole number >= 1, got "));
  }
  // None of the refused values may reach the venue.
  EXPECT_TRUE(okx_->HTTP().RequestsTo("/api/v5/account/set-leverage").empty());
  ASSERT_TRUE(conn_->SetLeverage(ctx_, "BTCUSD", 3));
  // The leverage goes out as text without decimals, and its margin mode matches the isolated mode
  // used for orders.
  EXPECT_EQ(okx_->HTTP().RequestsTo("/api/v5/account/set-leverage").at(0).body,
            R"({"instId":"BTC-USD-SWAP","lever":"3","mgnMode":"isolated"})");
  // The 3 set above does not come back: the value is the one in the fake's leverage-info answer,
  // not one remembered by the connector.
  EXPECT_EQ(conn_->GetLeverage(ctx_, "BTCUSD").value(), 10);
  EXPECT_EQ(okx_->HTTP().RequestsTo("/api/v5/account/leverage-info").at(0).query,
            "instId=BTC-USD-SWAP&mgnMode=isolated");
}

TEST_F(OkxInverseTest, FactoryBuildsItFromTheConnection) {
  // Registers the constructor under the broker type that the configuration below names, so the
  // connector is built through the factory and not directly.
  auto factory =
      NewConnectorFactory(nullptr, std::nullopt, nullptr,
                          {WithVenueConstructor("okx_inverse", CreateOKXInverseConnector)});
  const testing::FakeOKXOptions keys;
  ConnectionConfig cfg{.ConnectionID = "c-inv",
                       .BrokerType = "okx_inverse",
                       .IsTestnet = true,
                       .BaseURL = okx_->URL(),
                       .APIKey = keys.api_key,
                       .APISecret = keys.api_secret,
                       .Passphrase = keys.passphrase};
  auto c = factory->Create(cfg);
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_EQ((*c)->Type(), "okx_inverse");
  EXPECT_TRUE((*c)->IsTestnet());
  EXPECT_FALSE((*c)->Capabilities().SupportsTPSL);
  // The factory returns the general connector type; cancelling by symbol must still be reachable
  // from it through this interface.
  ASSERT_NE(As<SymbolScopedCanceler>(*c), nullptr);
  // This call also produces the positions request whose header is read next. The testnet flag of
  // the configuration must appear there as a simulated-trading value of 1.
  ASSERT_TRUE((*c)->GetPositions(ctx_));
  EXPECT_EQ(
      okx_->HTTP().RequestsTo("/api/v5/account/positions").at(0).headers.Get("x-simulated-trading"),
      "1");
  // A blank counts as missing, for the passphrase here and for the key below. The base URL is
  // empty in both calls, yet the error is about the credentials.
  EXPECT_EQ(NewOKXInverseConnector("k", "s", " ", "").error().Text(),
            "okx_inverse: the API passphrase is required (OKX sends it on every request)");
  EXPECT_EQ(NewOKXInverseConnector(" ", "s", "p", "").error().Text(),
            "okx_inverse: an API key and secret are required");
}

}  // namespace
}  // namespace zelvor::broker::okx
