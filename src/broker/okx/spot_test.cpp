/*
 * Drives the spot connector through a fake OKX server and checks what goes out on the wire as
 * strictly as what comes back: whole request bodies, request counts and the exact refusal text.
 * The symbol and sizing rules are tested as plain functions; the other tests use a fixture that
 * starts a fresh fake with one cash and one margin connector on a shared fake clock. Many tests
 * first set balances, positions or a one-time answer on the fake, then call a connector and read
 * the recorded requests. Those counts hold only because the process-wide instrument cache is
 * emptied around each fixture test.
 */
#include "broker/okx/spot.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "base/format.h"
#include "base/log.h"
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

// Builds a refusal as the venue gives it for a single order: HTTP 200 with an envelope code of 1,
// and the code that matters in the data row's sCode. A connector that looked at the HTTP status or
// the envelope alone could not tell one refusal from another.
Answer spotRefusal(std::string_view scode) {
  return Answer::JSON(200, base::Sprintf(R"({"code":"1","msg":"Operation failed.","data":[)"
                                         R"({"ordId":"","clOrdId":"","sCode":"%s","sMsg":"no"}]})",
                                         scode));
}

// The connectors hold a pointer to clock_, which is declared before them and so is destroyed after
// them. Keep that order when adding members.
class OkxSpotTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The cache outlives a test. A pair left in it by an earlier test would be served without a
    // request, which would break the lookup counts and could carry another test's lot, tick or
    // state.
    resetOKXSpotInstrumentCache();
    auto f = FakeOKX::Start();
    // A failed assertion here leaves SetUp with both connectors null; GoogleTest then skips the
    // test body, so no test has to check them.
    ASSERT_TRUE(f) << f.error().Text();
    okx_ = std::move(*f);
    okx_->AddInstrument(btc());
    // A swap on the same two coins, there so that a read which confused the spot pair with its
    // swap would have something wrong to find.
    okx_->AddInstrument({.inst_id = "BTC-USDT-SWAP"});
    // Total first, then free: GetAccountInfo must report 1000 as the balance and 900 as available.
    okx_->SetBalance("USDT", "1000", "900");
    cash_ = connect(false);
    margin_ = connect(true);
  }
  void TearDown() override { resetOKXSpotInstrumentCache(); }

  // The lot of 0.0001 and tick of 0.01 are what the rounding checks below rest on, and market
  // orders fill at 100. lever is the pair's highest leverage at the venue, as text, because the
  // leverage test also feeds it fractions and a blank.
  static testing::FakeOKXInstrument btc(std::string lever = "5") {
    return {.inst_id = "BTC-USDT",
            .lot_sz = "0.0001",
            .min_sz = "0.0001",
            .tick_sz = "0.01",
            .fill_px = "100",
            .inst_type = "SPOT",
            .lever = std::move(lever)};
  }
  // Builds a connector with the fake's own keys and a leverage ceiling of 5. The base URL is given
  // with a trailing slash, so the request paths looked up by the tests must also come out right
  // for a URL written that way. The clock is appended after the caller's options.
  std::shared_ptr<OKXSpotConnector> connect(bool margin, std::vector<OKXSpotOption> extra = {}) {
    const testing::FakeOKXOptions keys;
    extra.push_back(withOKXSpotClock(&clock_));
    auto c = NewOKXSpotConnector(keys.api_key, keys.api_secret, keys.passphrase, okx_->URL() + "/",
                                 margin, 5, extra);
    // An ASSERT cannot be used in a function that returns a value, so a failed build is recorded
    // here and the caller gets null.
    EXPECT_TRUE(c) << c.error().Text();
    return c ? *c : nullptr;
  }
  // The orders sent so far, oldest first. The path alone is not enough: an order is read back by
  // GET on the same path, and counting those reads would make one order look like several.
  std::vector<testing::RecordedRequest> posts() {
    std::vector<testing::RecordedRequest> out;
    for (auto& r : okx_->HTTP().RequestsTo("/api/v5/trade/order")) {
      if (r.method == "POST") out.push_back(std::move(r));
    }
    return out;
  }
  std::size_t requestsTo(std::string_view path) { return okx_->HTTP().RequestsTo(path).size(); }

  base::Context ctx_ = base::Background();
  OKXFakeClock clock_;
  std::unique_ptr<FakeOKX> okx_;
  std::shared_ptr<OKXSpotConnector> cash_;
  std::shared_ptr<OKXSpotConnector> margin_;
};

TEST(OkxSpotSymbols, PairsOfTheQuoteOnly) {
  for (const char* s : {"btc/usdt", " BTC-USDT ", "btc_usdt", "BTCUSDT"}) {
    EXPECT_EQ(okxSpotInstID(s, "USDT").value_or("?"), "BTC-USDT") << s;
  }
  // The quote with no base, a pair of another quote, and one of a similar quote with a leading
  // space. The refusal quotes the symbol as the caller wrote it, space included.
  for (const char* s : {"USDT", "ETHBTC", " btcusdc"}) {
    auto id = okxSpotInstID(s, "USDT");
    ASSERT_FALSE(id) << s;
    EXPECT_EQ(id.error().Text(),
              base::Sprintf("okx_spot: %q is not a USDT-quoted pair (only <BASE>USDT is "
                            "supported on this connection)",
                            s));
  }
  EXPECT_EQ(okxSpotPlatformSymbol("BTC-USDT", "USDT"), "BTCUSDT");
  // Another quote, a swap suffix, a blank base and a base that itself contains a dash. Mapping
  // such an id to a symbol would let a foreign row pass as one of this connection's pairs.
  for (const char* id : {"BTC-USDC", "BTC-USDT-SWAP", "-USDT", "A-B-USDT"}) {
    EXPECT_FALSE(okxSpotPlatformSymbol(id, "USDT")) << id;
  }
  auto pub = NewOKXSpotPublicConnector("");
  EXPECT_EQ(pub->BaseURL(), kOKXSpotPublicURL);
  auto usdc =
      NewOKXSpotConnector("k", "s", "p", "", false, 0, {WithOKXSpotQuoteCurrency(" usdc ")});
  ASSERT_TRUE(usdc);
  EXPECT_EQ((*usdc)->QuoteCurrency(), "USDC");
  // The connector here has no fake behind it. The symbol is refused on its quote, so the error
  // must be the mapping's own text and not that of a failed request.
  EXPECT_EQ((*usdc)->BaseBalance(base::Background(), "BTCUSDT").error().Text(),
            "okx_spot: \"BTCUSDT\" is not a USDC-quoted pair (only <BASE>USDC is supported on "
            "this connection)");
}

TEST(OkxSpotSizing, FloorsToTheLotAboveTheMinimum) {
  OKXInstrument inst{.InstID = "BTC-USDT", .LotSz = "0.0001", .MinSz = "0.0001", .TickSz = "0.01"};
  // 0.123456 is 1234.56 lots of 0.0001; the fraction is dropped, giving 1234 lots or 0.1234.
  // Rounding to the nearest lot would give 0.1235, more than was asked for.
  EXPECT_EQ(okxSpotSizeFor(inst, 0.123456).value_or("?"), "0.1234");
  // 0.00009 is less than one lot and floors to nothing. It is refused and not raised to the
  // minimum, since that would trade more than the caller asked.
  for (double small : {0.00009, 0.0, -1.0}) {
    EXPECT_EQ(okxSpotSizeFor(inst, small).error().Text(),
              base::Sprintf("okx_spot: %v base is below the minimum order size 0.0001 (lot 0.0001)",
                            small));
  }
  inst.LotSz = "1";
  inst.MinSz = "0";
  EXPECT_EQ(okxSpotSizeFor(inst, 2).value_or("?"), "2");
  EXPECT_FALSE(okxSpotSizeFor(inst, -3)) << "nothing negative is ever sent";
  // Flooring divides by the lot, so a zero lot has no meaningful result and is refused by name.
  inst.LotSz = "0";
  EXPECT_EQ(okxSpotSizeFor(inst, 1).error().Text(),
            "okx_spot: BTC-USDT has a non-positive lot size");
}

TEST_F(OkxSpotTest, PublicConnectorReadsTheUsualQuotes) {
  auto pub = NewOKXSpotPublicConnector(okx_->URL());
  okx_->AddInstrument({.inst_id = "ETH-EUR", .inst_type = "SPOT", .lever = "3"});
  // The leverage choices read the symbol through the connector's own mapping.
  auto eur = pub->LeverageOptions(ctx_, "ETHEUR");
  ASSERT_TRUE(eur) << eur.error().Text();
  EXPECT_EQ(*eur, (std::vector<double>{2, 3}));
  // BTCUSD ends in USD and SOLUSDC in USDC, so the public connector has to tell quotes apart that
  // begin alike, and neither is the default USDT.
  for (const char* s : {"BTCUSD", "SOLUSDC"}) EXPECT_TRUE(pub->LeverageOptions(ctx_, s)) << s;
  // Entry 0 is the ETH-EUR lookup above, so entry 1 belongs to BTCUSD and shows how its symbol was
  // split.
  EXPECT_EQ(okx_->HTTP().RequestsTo("/api/v5/public/instruments").at(1).query,
            "instType=SPOT&instId=BTC-USD");
}

TEST_F(OkxSpotTest, CashOrdersAreSizedPricedAndReadBack) {
  okx_->SetBalance("BTC", "2", "2");
  auto buy = cash_->PlaceOrder(ctx_, {.Symbol = "btc/usdt",
                                      .Side = "buy",
                                      .Type = "market",
                                      .Quantity = 0.123456,
                                      .ReduceOnly = true,
                                      .ClientOrderID = "sig-42"});
  ASSERT_TRUE(buy) << buy.error().Text();
  // The dash is dropped from the client order id, so sig-42 travels as sig42. tgtCcy says that sz
  // counts coins; without it OKX takes the size of a spot market buy as an amount of quote
  // currency, and 0.1234 would mean that many USDT.
  EXPECT_EQ(posts().at(0).body,
            R"({"clOrdId":"sig42","instId":"BTC-USDT","ordType":"market","side":"buy",)"
            R"("sz":"0.1234","tdMode":"cash","tgtCcy":"base_ccy"})")
      << "a cash order never carries reduceOnly";
  EXPECT_EQ(buy->Symbol, "BTCUSDT");
  EXPECT_EQ(buy->Quantity, 0.1234);
  EXPECT_EQ(buy->FilledQty, 0.1234);
  EXPECT_EQ(buy->AvgPrice, 100);

  auto sell = cash_->PlaceOrder(
      ctx_,
      {.Symbol = "btc_usdt", .Side = "sell", .Type = "limit", .Quantity = 1, .Price = 100.005});
  ASSERT_TRUE(sell) << sell.error().Text();
  // The result carries the caller's spelling in upper case, not the venue's id: the underscore
  // stays here, while the slash in btc/usdt was removed above. Code matching results by symbol
  // must allow for that.
  EXPECT_EQ(sell->Symbol, "BTC_USDT");
  EXPECT_EQ(sell->Status, "pending");
  auto limitBuy = cash_->PlaceOrder(
      ctx_, {.Symbol = "BTCUSDT", .Side = "BUY", .Type = "limit", .Quantity = 1, .Price = 100.005});
  ASSERT_TRUE(limitBuy) << limitBuy.error().Text();
  ASSERT_EQ(posts().size(), 3u);
  // 100.005 lies between two ticks of 0.01 and is rounded in the order's favour: the sell goes up
  // to 100.01 and the buy down to 100. Rounding to the nearest tick for both sides would let one
  // of them trade at a worse price than its limit.
  EXPECT_EQ(posts()[1].body.find(R"("px":"100.01")") != std::string::npos, true) << posts()[1].body;
  EXPECT_EQ(posts()[2].body.find(R"("px":"100","side":"buy")") != std::string::npos, true)
      << posts()[2].body;
  EXPECT_EQ(requestsTo("/api/v5/public/instruments"), 1u) << "the pair is looked up once";

  struct Refused {
    OrderRequest req;
    std::string want;
  };
  // A missing price and a price of 0 get the same refusal. The last case floors to zero lots, and
  // its message shows the quantity the caller gave, not the floored one.
  for (const Refused& r : {
           Refused{{.Symbol = "BTCUSDT", .Side = "sell", .Type = "limit", .Quantity = 1},
                   "okx_spot: a limit order needs a price"},
           Refused{
               {.Symbol = "BTCUSDT", .Side = "sell", .Type = "limit", .Quantity = 1, .Price = 0.0},
               "okx_spot: a limit order needs a price"},
           Refused{{.Symbol = "BTCUSDT", .Side = "short", .Type = "market", .Quantity = 1},
                   "okx_spot refuses an order with side \"short\": the side must be buy or sell"},
           Refused{{.Symbol = "BTCUSDT",
           .Side = "buy",
           .Type = "market",
           .Quantity = 1,
           .OptionType = "call"},
                   "okx_spot: options orders are not supported on this connector"},
           Refused{{.Symbol = "BTCUSDT", .Side = "buy", .Type = "market", .Quantity = 0.00001},
                   "okx_spot: 1e-05 base is below the minimum order size 0.0001 (lot 0.0001)"},
       }) {
    auto got = cash_->PlaceOrder(ctx_, r.req);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Text(), r.want);
  }
  EXPECT_EQ(posts().size(), 3u) << "no refused order reaches the venue";

  // Open orders, status and cancel by symbol.
  okx_->AddRestingOrder({.ord_id = "9",
                         .inst_id = "BTC-USDC",
                         .side = "buy",
                         .ord_type = "limit",
                         .sz = "1",
                         .px = "99"});
  // The market buy has filled, so the limit sell and the limit buy are what remains of this
  // connection's orders. The sell was sent first and is expected first, at its rounded price of
  // 100.01.
  auto open = cash_->GetOpenOrders(ctx_);
  ASSERT_TRUE(open) << open.error().Text();
  ASSERT_EQ(open->size(), 2u) << "the USDC pair is not this connection's";
  EXPECT_EQ((*open)[0].Symbol, "BTCUSDT");
  EXPECT_EQ((*open)[0].Price, 100.01);
  EXPECT_EQ((*open)[0].Quantity, 1);
  auto st = cash_->GetOrderStatusForSymbol(ctx_, "BTCUSDT", sell->OrderID);
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_EQ(st->Side, "sell");
  EXPECT_EQ(st->Type, "limit");
  EXPECT_EQ(st->Symbol, "BTCUSDT");
  ASSERT_TRUE(cash_->CancelOrderForSymbol(ctx_, "BTCUSDT", sell->OrderID));
  // Cancelling an order that is already gone is an error carrying the venue's code, not a quiet
  // success, so the caller can tell that this call cancelled nothing.
  auto again = cash_->CancelOrderForSymbol(ctx_, "BTCUSDT", sell->OrderID);
  ASSERT_FALSE(again);
  EXPECT_NE(again.error().Text().find("51400"), std::string::npos) << again.error().Text();
  EXPECT_EQ(okx_->HTTP().RequestsTo("/api/v5/trade/cancel-order").at(0).body,
            R"({"instId":"BTC-USDT","ordId":")" + sell->OrderID + R"("})");
  EXPECT_FALSE(cash_->GetOrderStatus(ctx_, "1"));
  EXPECT_FALSE(cash_->CancelOrder(ctx_, "1"));
  // Stops fail with a fixed error value, which a caller can test for with base::Is without
  // comparing message text.
  EXPECT_TRUE(base::Is(cash_->SetStopLoss(ctx_, "BTCUSDT", 90).error(), ErrOKXStopsNotBuilt));
  EXPECT_TRUE(base::Is(cash_->ModifyTPSL(ctx_, "BTCUSDT", 1, 2).error(), ErrOKXStopsNotBuilt));
}

TEST_F(OkxSpotTest, TradeModeIsLearnedOnceFromTheAccountLevel) {
  okx_->SetBalance("BTC", "5", "5");
  struct Case {
    std::string acctLv;
    bool borrow;
    std::string want;  // the tdMode sent, or the failure
  };
  // Levels 1 and 2 trade as cash, even with borrowing on at level 2. Levels 3 and 4 trade as cross
  // while borrowing is off. Level 3 with borrowing on has no usable mode, because a cross order
  // there could borrow coins the user never meant to owe.
  for (const Case& c : {
           Case{"1", false, "cash"},
           Case{"2", true, "cash"},
           Case{"3", false, "cross"},
           Case{"4", false, "cross"},
           Case{"3", true,
                "okx_spot: this account is multi-currency/portfolio margin with spot borrowing "
                "ENABLED, which refuses a cash order and would let a cross order auto-borrow; "
                "switch this connection to margin mode or turn spot borrowing off on OKX"},
       }) {
    SCOPED_TRACE(c.acctLv + (c.borrow ? " borrow" : ""));
    okx_->SetAccountLevel(c.acctLv, c.borrow);
    okx_->HTTP().ClearRequests();
    // The learned mode is stored in the connector, so each case needs a new one; reusing cash_
    // would repeat the first case's answer for all of them.
    auto conn = connect(false);
    const OrderRequest req{
        .Symbol = "BTCUSDT", .Side = "sell", .Type = "market", .Quantity = 0.1, .ReduceOnly = true};
    for (int i = 0; i < 2; ++i) {
      auto r = conn->PlaceOrder(ctx_, req);
      if (c.want == "cash" || c.want == "cross") {
        ASSERT_TRUE(r) << r.error().Text();
        EXPECT_NE(posts().at(i).body.find("\"tdMode\":\"" + c.want + "\""), std::string::npos);
        // The request asks for reduceOnly, yet it is dropped even when the account level makes the
        // mode cross: this connection sells coins, and there is no margin position to reduce.
        EXPECT_EQ(posts().at(i).body.find("reduceOnly"), std::string::npos);
      } else {
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().Text(), c.want);
        // The refusal comes before an order is sent, so its outcome is known and the caller may
        // safely treat the order as not placed.
        EXPECT_FALSE(net::IsOutcomeUnknown(r.error()));
      }
    }
    // The modes "cash" and "cross" have 4 and 5 letters, so a want longer than 5 is a failure
    // text. Two orders then cost two account reads instead of one, which lets a setting changed on
    // OKX take effect without a new connector.
    EXPECT_EQ(requestsTo("/api/v5/account/config"), c.want.size() > 5 ? 2u : 1u)
        << "a mode is stored, a refusal is asked again";
  }
  okx_->HTTP().ClearRequests();
  // The margin sale of 0.1 is reduce-only, so it needs a position at least that large to reduce.
  okx_->SetPosition("BTC-USDT", "0.2");
  ASSERT_TRUE(margin_->PlaceOrder(ctx_, {.Symbol = "BTCUSDT",
                                         .Side = "sell",
                                         .Type = "market",
                                         .Quantity = 0.1,
                                         .ReduceOnly = true}));
  EXPECT_NE(posts().at(0).body.find(R"("reduceOnly":true,"side":"sell")"), std::string::npos);
  EXPECT_NE(posts().at(0).body.find(R"("tdMode":"cross")"), std::string::npos);
  EXPECT_EQ(requestsTo("/api/v5/account/config"), 0u) << "margin trades cross without asking";
}

TEST_F(OkxSpotTest, OrderOutcomesAndTheClientOrderFinder) {
  okx_->AddRestingOrder({.ord_id = "77",
                         .cl_ord_id = "entry1",
                         .inst_id = "BTC-USDT",
                         .side = "buy",
                         .ord_type = "market",
                         .sz = "0.5",
                         .state = "filled",
                         .avg_px = "100",
                         .acc_fill_sz = "0.5"});
  // The finder must strip the dash as order placement does: entry-1 is stored at the venue as
  // entry1 and would otherwise not be found.
  auto found = cash_->FindOrderByClientID(ctx_, "BTCUSDT", "entry-1");
  ASSERT_TRUE(found && *found) << (found ? "none" : found.error().Text());
  EXPECT_EQ((*found)->OrderID, "77");
  EXPECT_EQ((*found)->FilledQty, 0.5);
  auto none = cash_->FindOrderByClientID(ctx_, "BTCUSDT", "entry-2");
  // Not found is a successful read with an empty value. A caller deciding whether an order exists
  // must not confuse this with a read that failed.
  ASSERT_TRUE(none) << none.error().Text();
  EXPECT_FALSE(*none);
  // The flag says whether the order may exist at the venue despite the error. A taken client order
  // id counts as open, because the order holding that id may be this very one. A refusal for
  // balance is final: nothing was placed.
  for (const testing::OrderOutcomeCase& c : testing::OrderOutcomeCases({
           {"5xx page", Answer::Text(502, "<html>Bad Gateway</html>"), {}, true},
           {"accepted without an acknowledgement",
            Answer::JSON(200, R"({"code":"0","msg":"","data":[]})"),
            {},
            true},
           {"client order id taken", spotRefusal("51016"), {}, true},
           {"refusal for balance", spotRefusal("51008"), {}, false},
       })) {
    SCOPED_TRACE(c.name);
    auto transport = testing::NewPassThroughTransport();
    testing::ScriptOrderOutcome(c, okx_->HTTP(), *transport, "POST", "/api/v5/trade/order");
    auto conn = connect(false, {WithOKXSpotHTTPClient(testing::NewClientOn(transport))});
    auto r = conn->PlaceOrder(ctx_, {.Symbol = "BTCUSDT",
                                     .Side = "buy",
                                     .Type = "market",
                                     .Quantity = 0.5,
                                     .ClientOrderID = "entry-1"});
    ASSERT_FALSE(r);
    EXPECT_EQ(net::IsOutcomeUnknown(r.error()), c.unknown) << r.error().Text();
    EXPECT_EQ(transport->RequestsTo("POST", "/api/v5/trade/order").size(), 1u) << "sent once";
    // A close refused in an unknown way is never sold around.
    if (c.unknown) {
      auto close = conn->ClosePosition(ctx_, "BTCUSDT", 0.5);
      ASSERT_FALSE(close);
      // One request for the order above and one for this close. A third would mean that the close
      // was sent again while the first could still have filled, and the coins could be sold twice.
      EXPECT_EQ(transport->RequestsTo("POST", "/api/v5/trade/order").size(), 2u);
    }
  }
}

// A sale goes out under the caller's client order id and is found again by it with its fill and
// price. The venue takes an id again once no live order carries it, and a read by it then finds
// the latest order.
TEST_F(OkxSpotTest, ASaleGoesOutUnderTheCallersIDAndIsFoundByIt) {
  auto named = As<NamedCloser>(cash_);
  ASSERT_TRUE(named) << "the sale cannot be named, so its read-back finds nothing";
  okx_->SetBalance("BTC", "1", "1");
  auto sold = named->ClosePositionNamed(ctx_, "BTCUSDT", 0.5, "zc00aa11");
  ASSERT_TRUE(sold) << sold.error().Text();
  ASSERT_EQ(posts().size(), 1u);
  EXPECT_NE(posts()[0].body.find(R"("clOrdId":"zc00aa11")"), std::string::npos) << posts()[0].body;
  auto found = cash_->FindOrderByClientID(ctx_, "BTCUSDT", "zc00aa11");
  ASSERT_TRUE(found && *found) << (found ? "none" : found.error().Text());
  EXPECT_EQ((*found)->OrderID, sold->OrderID);
  EXPECT_EQ((*found)->Status, "filled");
  EXPECT_DOUBLE_EQ((*found)->FilledQty, 0.5);
  EXPECT_DOUBLE_EQ((*found)->AvgPrice, 100);

  auto again = named->ClosePositionNamed(ctx_, "BTCUSDT", 0.25, "zc00aa11");
  ASSERT_TRUE(again) << again.error().Text();
  found = cash_->FindOrderByClientID(ctx_, "BTCUSDT", "zc00aa11");
  ASSERT_TRUE(found && *found);
  EXPECT_EQ((*found)->OrderID, again->OrderID) << "the latest order under the id";
  EXPECT_DOUBLE_EQ((*found)->FilledQty, 0.25);
}

TEST_F(OkxSpotTest, CashConnectionsHoldCoinsNotPositions) {
  okx_->SetBalance("BTC", "1", "1");
  // Both reads succeed with nothing in them although the wallet holds 1 BTC, and neither asks the
  // venue. An empty answer here therefore does not mean that there is nothing to sell.
  auto ps = cash_->GetPositions(ctx_);
  ASSERT_TRUE(ps && ps->empty());
  auto p = cash_->GetPosition(ctx_, "BTCUSDT");
  ASSERT_TRUE(p && !*p);
  EXPECT_FALSE(cash_->SeesOpenPosition("BTCUSDT"));
  EXPECT_EQ(requestsTo("/api/v5/account/positions"), 0u);
  const std::string refusal =
      "okx_spot cannot close BTCUSDT on a cash connection without an explicit quantity: the venue "
      "reports no position for a spot holding, so the size must come from the caller's own "
      "record";
  EXPECT_EQ(cash_->ClosePosition(ctx_, "BTCUSDT", std::nullopt).error().Text(), refusal);
  // A quantity of 0 is treated as no quantity, not as a close of nothing that succeeds.
  EXPECT_EQ(cash_->ClosePosition(ctx_, "BTCUSDT", 0.0).error().Text(), refusal);
  auto sold = cash_->ClosePosition(ctx_, "BTCUSDT", 1.0);
  ASSERT_TRUE(sold) << sold.error().Text();
  EXPECT_EQ(sold->Side, "sell");
  EXPECT_EQ(sold->Quantity, 1);
  // On cash the call succeeds without a request, and leverage still reads as 1 afterwards, so
  // success here does not mean that a leverage was applied.
  EXPECT_EQ(cash_->SetLeverage(ctx_, "BTCUSDT", 3).has_value(), true);
  EXPECT_EQ(requestsTo("/api/v5/account/set-leverage"), 0u);
  EXPECT_EQ(cash_->GetLeverage(ctx_, "BTCUSDT").value(), 1);
  auto info = cash_->GetAccountInfo(ctx_);
  ASSERT_TRUE(info) << info.error().Text();
  EXPECT_EQ(info->MarginMode, "cash");
  EXPECT_EQ(info->Leverage, 1);
  EXPECT_EQ(info->TotalBalance, 1000);
  EXPECT_EQ(info->AvailableBalance, 900);
  EXPECT_FALSE(cash_->Capabilities().SupportsLeverage);
}

TEST_F(OkxSpotTest, MarginPositionsAndTheirClose) {
  // The venue signs the size: -0.5 is a short of 0.5, reported with side short and a positive
  // quantity, and closed by a buy.
  okx_->SetPosition("BTC-USDT", "-0.5");
  okx_->SetPosition("ETH-BTC", "2");
  okx_->SetPosition("BTC-USDT-SWAP", "3");
  auto ps = margin_->GetPositions(ctx_);
  ASSERT_TRUE(ps) << ps.error().Text();
  ASSERT_EQ(ps->size(), 1u) << "other quotes and swaps are left out";
  EXPECT_EQ((*ps)[0].Symbol, "BTCUSDT");
  EXPECT_EQ((*ps)[0].Side, "short");
  EXPECT_EQ((*ps)[0].Quantity, 0.5);
  EXPECT_EQ(okx_->HTTP().RequestsTo("/api/v5/account/positions").at(0).query, "instType=MARGIN");

  auto closed = margin_->ClosePosition(ctx_, "btc/usdt", std::nullopt);
  ASSERT_TRUE(closed) << closed.error().Text();
  // With no client order id named, the connector makes one up, so the expected body borrows it
  // from the order the fake recorded. The size of 0.5 comes from the venue's position, as the
  // caller gave none.
  EXPECT_EQ(posts().at(0).body,
            R"({"clOrdId":")" + okx_->Orders().back().cl_ord_id +
                R"(","instId":"BTC-USDT","ordType":"market","reduceOnly":true,"side":"buy",)"
                R"("sz":"0.5","tdMode":"cross","tgtCcy":"base_ccy"})");
  EXPECT_EQ(okx_->Position("BTC-USDT"), "0");

  // No position left: the holding is coins, and the free balance may hold coins this app never
  // bought. Only the quantity the caller recorded is sold, never the whole balance.
  okx_->SetBalance("BTC", "0.3", "0.3");
  const std::size_t before = posts().size();
  auto refused = margin_->ClosePosition(ctx_, "BTCUSDT", std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(),
            "okx_spot found no margin position for BTCUSDT and was given no quantity: the free "
            "balance may hold coins this app never bought, so nothing was sold -- the size must "
            "come from the caller's own record");
  EXPECT_EQ(posts().size(), before) << "nothing was sent";
  auto sold = margin_->ClosePosition(ctx_, "BTCUSDT", 0.2);
  ASSERT_TRUE(sold) << sold.error().Text();
  EXPECT_EQ(sold->Quantity, 0.2);
  EXPECT_EQ(posts().back().body.find("reduceOnly"), std::string::npos);

  // Many number parsers would accept 1e3, but it is not the plain decimal expected here. Skipping
  // the row instead of failing would make an open position look closed.
  okx_->HTTP().Once("GET", "/api/v5/account/positions",
                    Answer::JSON(200, R"({"code":"0","msg":"","data":[{"instId":"BTC-USDT",)"
                                      R"("pos":"1e3"}]})"));
  EXPECT_FALSE(margin_->GetPositions(ctx_)) << "an unreadable size fails the whole read";
}

TEST_F(OkxSpotTest, ACloseRefusedForFeeDustSellsWhatIsThere) {
  struct Case {
    std::string wallet;
    bool retried;
  };
  // A close of 1 is refused each time. With 0.999 in the wallet the gap of 0.1% fits a fee taken
  // in coins, so what is there is sold. At 0.97 the gap of 3% is too large for that, and at 1.2
  // the wallet covers the close, so the refusal has another cause; both return it unchanged.
  for (const Case& c : {Case{"0.999", true}, Case{"0.97", false}, Case{"1.2", false}}) {
    SCOPED_TRACE(c.wallet);
    okx_->SetBalance("BTC", c.wallet, c.wallet);
    okx_->HTTP().ClearRequests();
    // Just the first order is refused; a retry reaches the fake's normal handling and can fill.
    okx_->HTTP().Once("POST", "/api/v5/trade/order", spotRefusal("51008"));
    base::LogCapture logs;
    auto r = cash_->ClosePosition(ctx_, "BTCUSDT", 1.0);
    EXPECT_EQ(logs.Contains("[OKX_SPOT] close of BTCUSDT refused for balance; the wallet holds "
                            "0.99900000 of the 1.00000000 asked"),
              c.retried);
    if (c.retried) {
      ASSERT_TRUE(r) << r.error().Text();
      // The result reports the 0.999 sold, not the 1 asked for, so the caller's record can follow
      // what really left the wallet.
      EXPECT_EQ(r->Quantity, 0.999);
      EXPECT_EQ(posts().size(), 2u);
    } else {
      ASSERT_FALSE(r);
      EXPECT_NE(r.error().Text().find("51008"), std::string::npos) << r.error().Text();
      EXPECT_EQ(posts().size(), 1u);
    }
  }
}

// A holding bought on spot margin without borrowing is coins, which no margin position shows:
// the venue's feed is never trusted to see this app's holding, so closes are sized from its record.
TEST_F(OkxSpotTest, NoConnectionSeesTheHoldingAsAPosition) {
  EXPECT_FALSE(margin_->SeesOpenPosition("BTCUSDT"));
  EXPECT_FALSE(cash_->SeesOpenPosition("BTCUSDT"));
  EXPECT_EQ(requestsTo("/api/v5/public/instruments"), 0u) << "nothing is asked of the venue";
}

// The read-back's order state carries a buy's fee charged in the coin it bought: that much
// never reached the account.
TEST_F(OkxSpotTest, TheOrderStateKnowsABuysFeeInTheBoughtCoin) {
  struct Case {
    std::string side, fee, ccy;
    double want;
  };
  // The venue writes a charge as a negative fee and a rebate as a positive one. Buying 0.1 BTC
  // with a fee of -0.0001 BTC leaves 0.0999 in the account, so BaseFee is 0.0001. A fee in USDT
  // takes no coins, and a rebate is not counted as a negative fee.
  const Case cases[] = {{"buy", "-0.0001", "BTC", 0.0001},
                        {"buy", "-0.01", "USDT", 0},
                        {"sell", "-0.01", "USDT", 0},
                        {"buy", "0.0001", "BTC", 0}};
  for (const Case& c : cases) {
    okx_->HTTP().Once(
        "GET", "/api/v5/trade/order",
        Answer::JSON(200, base::Sprintf(R"({"code":"0","msg":"","data":[{"ordId":"77",)"
                                        R"("instId":"BTC-USDT","state":"filled","sz":"0.1",)"
                                        R"("accFillSz":"0.1","avgPx":"100","side":%q,)"
                                        R"("ordType":"market","fee":%q,"feeCcy":%q}]})",
                                        c.side, c.fee, c.ccy)));
    auto st = cash_->GetOrderStatusForSymbol(ctx_, "BTCUSDT", "77");
    ASSERT_TRUE(st) << st.error().Text();
    EXPECT_EQ(st->BaseFee, c.want) << c.side << " " << c.fee << " " << c.ccy;
  }
}

TEST_F(OkxSpotTest, LeverageIsSetReadAndOffered) {
  ASSERT_TRUE(margin_->SetLeverage(ctx_, "BTCUSDT", 3));
  EXPECT_EQ(okx_->HTTP().RequestsTo("/api/v5/account/set-leverage").at(0).body,
            R"({"ccy":"USDT","instId":"BTC-USDT","lever":"3","mgnMode":"cross"})");
  // NaN compares false with everything, so a lone check for values below 1 would let it through.
  // The request count below shows that these values are refused before the venue is asked.
  for (double bad : {2.5, 0.0, std::nan("")}) {
    auto r = margin_->SetLeverage(ctx_, "BTCUSDT", bad);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Text().starts_with("okx_spot: leverage must be a whole number >= 1"));
  }
  EXPECT_EQ(requestsTo("/api/v5/account/set-leverage"), 1u);
  // GetLeverage gives the ceiling the connector was built with, still 5 after the venue was told
  // 3, while LeverageInfo asks the venue and passes on its figure.
  EXPECT_EQ(margin_->GetLeverage(ctx_, "BTCUSDT").value(), 5);
  EXPECT_EQ(margin_->LeverageInfo(ctx_, "BTCUSDT").value(), 10);
  EXPECT_EQ(okx_->HTTP().RequestsTo("/api/v5/account/leverage-info").at(0).query,
            "instId=BTC-USDT&mgnMode=cross");
  auto info = margin_->GetAccountInfo(ctx_);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->MarginMode, "cross");
  EXPECT_EQ(info->MaxLeverage, 5);
  EXPECT_TRUE(margin_->Capabilities().SupportsLeverage);

  struct Case {
    std::string lever;
    std::vector<double> want;
  };
  // The choices are whole numbers from 2 up to the pair's lever, capped at 10: 3.5 gives 2 and 3,
  // while 1.5 leaves none. A blank lever means no choices, not an error.
  for (const Case& c : {Case{"5", {2, 3, 4, 5}}, Case{"20", {2, 3, 4, 5, 6, 7, 8, 9, 10}},
                        Case{"3.5", {2, 3}}, Case{"1", {}}, Case{"1.5", {}}, Case{"", {}}}) {
    // The cache is not emptied between cases, so a lever remembered from an earlier case would
    // fail the next one.
    okx_->AddInstrument(btc(c.lever));
    auto got = cash_->LeverageOptions(ctx_, "BTCUSDT");
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(*got, c.want) << c.lever;
  }
}

TEST_F(OkxSpotTest, AccountChecksAndInstrumentState) {
  struct Case {
    std::string perm, want;
  };
  // The permission is written with a capital W to show that its case does not matter. An empty
  // want stands for success.
  for (const Case& c : {Case{"read_only,trade", ""},
                        Case{"read_only,Withdraw",
                             "okx_spot: this API key has WITHDRAW permission; create a trade-only "
                             "key (read + trade, no withdraw) and use that instead"}}) {
    okx_->SetAccountConfig("net_mode", c.perm);
    auto r = cash_->ValidateCredentials(ctx_);
    EXPECT_EQ(r ? "" : r.error().Text(), c.want);
  }
  ASSERT_TRUE(cash_->Ping(ctx_));

  okx_->SetInstrumentState("BTC-USDT", "suspend");
  // A halted pair is not kept in the cache, so it becomes usable once the venue reports it live
  // again, without a cache reset.
  for (int i = 0; i < 2; ++i) {
    auto r = cash_->GetOrderStatusForSymbol(ctx_, "BTCUSDT", "1");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "okx_spot: BTC-USDT is not live (state \"suspend\")");
  }
  EXPECT_EQ(requestsTo("/api/v5/public/instruments"), 2u) << "a halted pair is asked again";
  // The fake does list this swap, so the refusal has to come from the connector: a swap id is no
  // spot symbol.
  auto swap = cash_->GetOrderStatusForSymbol(ctx_, "BTC-USDT-SWAP", "1");
  ASSERT_FALSE(swap);
}

TEST_F(OkxSpotTest, FactoryBuildsItFromTheConnection) {
  // The constructor is registered under its broker type by hand, so the test goes through the
  // factory's lookup as well as CreateOKXSpotConnector.
  auto factory = NewConnectorFactory(nullptr, std::nullopt, nullptr,
                                     {WithVenueConstructor("okx_spot", CreateOKXSpotConnector)});
  const testing::FakeOKXOptions keys;
  ConnectionConfig cfg{.ConnectionID = "c-spot",
                       .BrokerType = "okx_spot",
                       .IsTestnet = true,
                       .BaseURL = okx_->URL(),
                       .APIKey = keys.api_key,
                       .APISecret = keys.api_secret,
                       .Passphrase = keys.passphrase,
                       .MarginEnabled = true,
                       .MaxLeverage = 3,
                       .QuoteCurrency = " usdt "};
  auto c = factory->Create(cfg);
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_EQ((*c)->Type(), "okx_spot");
  EXPECT_TRUE((*c)->IsTestnet());
  EXPECT_TRUE((*c)->Capabilities().SupportsLeverage);
  // Callers find these abilities by asking for the interface at run time. If the connector stopped
  // inheriting one, the code would still compile and the feature would be lost silently.
  ASSERT_NE(As<SymbolScopedCanceler>(*c), nullptr);
  ASSERT_NE(As<ClientOrderFinder>(*c), nullptr);
  auto scope = As<PositionFeedScope>(*c);
  ASSERT_NE(scope, nullptr);
  EXPECT_EQ((*c)->GetLeverage(ctx_, "BTCUSDT").value(), 3);
  // A request has to go out before its headers can be checked: IsTestnet in the configuration must
  // arrive as the demo-trading header.
  ASSERT_TRUE((*c)->GetPositions(ctx_));
  EXPECT_EQ(
      okx_->HTTP().RequestsTo("/api/v5/account/positions").at(0).headers.Get("x-simulated-trading"),
      "1");
  // A passphrase or key made of spaces counts as blank and is refused when the connector is built,
  // not at the first signed request.
  EXPECT_EQ(NewOKXSpotConnector("k", "s", " ", "", false, 0).error().Text(),
            "okx_spot: the API passphrase is required (OKX sends it on every request)");
  EXPECT_EQ(NewOKXSpotConnector(" ", "s", "p", "", false, 0).error().Text(),
            "okx_spot: an API key and secret are required");
}

}  // namespace
}  // namespace zelvor::broker::okx
