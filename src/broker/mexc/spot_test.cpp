// The MEXC spot connector against a fake MEXC spot venue on loopback.
#include "broker/mexc/spot.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "broker/factory.h"
#include "broker/mexc/fake_clock_test.h"
#include "net/outcome.h"
#include "testing/fake_mexc.h"
#include "timeutil/timeutil.h"

namespace zelvor::broker::mexc {
namespace {

using testing::Answer;
using testing::FakeMEXCSpot;

// The fake venue and the connector are given the same pair. The fake accepts an order only with a
// valid signature, so a mismatch here would make every order test fail.
constexpr char kSpotKeyM[] = "mexc-spot-key";
constexpr char kSpotSecretM[] = "mexc-spot-secret";

// Gives each test its own fake venue, with a connector pointed at it. What outlives a test, the
// filter cache and the test clock, is process-wide and so is reset on both sides of it.
class MexcSpotTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Filters are cached per base URL, and a later fake may listen on a port an earlier one had.
    // Without this reset a test could size its orders by another test's symbol rules.
    resetMEXCSpotFilterCache();
    timeutil::SetClockForTest([] { return base::Time::Date(2026, 3, 2, 15, 30); });
    auto f = FakeMEXCSpot::Start(kSpotKeyM, kSpotSecretM);
    // A failed start leaves SetUp here, before the result is dereferenced. GoogleTest then skips
    // the test body but still runs TearDown, which therefore must not rely on venue_ or conn_
    // being set.
    ASSERT_TRUE(f.has_value()) << f.error().Text();
    venue_ = std::move(*f);
    // The extra "/" is deliberate: the connector has to strip it, or its request paths would begin
    // with two slashes and miss the fake's routes. The fake clock lets the fill read-back wait
    // without real sleeping.
    conn_ = NewMEXCSpotConnector(kSpotKeyM, kSpotSecretM, venue_->URL() + "/",
                                 {withMEXCSpotClock(&clock_)});
  }
  void TearDown() override {
    timeutil::ResetClockForTest();
    resetMEXCSpotFilterCache();
  }

  // Sends an order through the public entry point. The symbol is always spelled "btc/usdt", so
  // each order also passes through the normalisation to BTCUSDT.
  base::Result<OrderResult> order(std::string side, double qty, std::string type = "market",
                                  std::optional<double> price = std::nullopt) {
    return conn_->PlaceOrder(
        ctx_,
        OrderRequest{
            .Symbol = "btc/usdt", .Side = side, .Type = type, .Quantity = qty, .Price = price});
  }

  // The venue's trades of any order asked for: 0.00005 BTC of fee on it, a trade of another
  // order, and a fee of it paid in USDT.
  void routeTrades() {
    venue_->HTTP().Route(
        "GET", "/api/v3/myTrades", [](const net::HandlerContext& hc, const net::Request&) {
          // Cuts the order id out of the raw query: 8 is the length of "orderId=", and the next
          // line drops whatever follows the first "&". The search is case-sensitive, so it would
          // not stop inside "origClientOrderId=". A request to this route must carry an orderId.
          std::string id = hc.RawQuery().substr(hc.RawQuery().find("orderId=") + 8);
          id = id.substr(0, id.find('&'));
          net::Response resp;
          resp.status = 200;
          resp.headers.Set("Content-Type", "application/json");
          // Only the first row may count, giving a fee of 0.00005. Adding the other order's row
          // would give 1.00005, and adding the USDT row as if it were BTC would give 0.01005, so
          // either mistake shows in the result.
          resp.body =
              R"([{"symbol":"BTCUSDT","orderId":")" + id +
              R"(","commission":"0.00005","commissionAsset":"BTC"},)"
              R"({"symbol":"BTCUSDT","orderId":"other","commission":"1","commissionAsset":"BTC"},)"
              R"({"symbol":"BTCUSDT","orderId":")" +
              id + R"(","commission":"0.01","commissionAsset":"USDT"}])";
          return resp;
        });
  }

  // Declared before conn_ because the connector keeps a plain pointer to it. Members are destroyed
  // in reverse order, so the fixture drops its connector first, then the venue, then the clock.
  MexcFakeClock clock_;
  std::unique_ptr<FakeMEXCSpot> venue_;
  std::shared_ptr<MEXCSpotConnector> conn_;
  base::Context ctx_;
};

TEST(MexcSpotHelpers, SymbolsStepsSizingAndStatus) {
  for (const char* s : {"btc/usdt", "BTC-USDT", "btc_usdt", "BTC USDT"}) {
    EXPECT_EQ(mexcSpotSymbol(s), "BTCUSDT") << s;
  }
  EXPECT_EQ(mexcSpotBaseCoin("BTCUSDT"), "BTC");
  EXPECT_EQ(mexcSpotBaseCoin("ETHBTC"), "ETH");
  EXPECT_EQ(mexcSpotDecimalStep(2), "0.01");
  EXPECT_EQ(mexcSpotDecimalStep(1), "0.1");
  EXPECT_EQ(mexcSpotDecimalStep(0), "1");

  const mexcSpotFilters f{
      .LotStep = "0.001", .MinQty = "0.001", .TickSize = "0.01", .MinNotional = "5"};
  struct Case {
    double qty, price;
    const char* want;  // the quantity text, or the failure
  };
  // With lot 0.001, 0.12345 floors to 123 steps, or 0.123, while 0.0004 floors to no step at all
  // and is refused with the quantity as asked. The third row is a valid size, but 0.001 x 1000 is
  // worth 1, below the minimum of 5.
  const Case cases[] = {
      {0.12345, 0, "0.123"},
      {0.0004, 0, "mexc_spot: 0.0004 is below the minimum order size 0.001 (lot 0.001)"},
      {0.001, 1000, "mexc_spot: order notional 1 is below the minimum 5 USDT"},
      {0.001, 0, "0.001"},  // a market order without a price is not checked for its value
  };
  for (const Case& c : cases) {
    auto r = mexcSpotSizeFor(f, c.qty, c.price);
    // One column holds either outcome: the sized text on success, the failure text otherwise. An
    // unexpected success or failure therefore shows up as a plain text mismatch.
    EXPECT_EQ(r ? *r : r.error().Text(), c.want) << c.qty;
  }
  // The result takes the decimals of the step, hence "0.50" and not "0.5". MinNotional is left
  // empty here, which is allowed.
  EXPECT_EQ(mexcSpotSizeFor({.LotStep = "0.01", .MinQty = "0.01"}, 0.5, 0).value_or(""), "0.50");

  // The status is trimmed and compared without regard to case. One the mapping does not know comes
  // back in lower case rather than being forced into a known status, as "Odd" shows.
  EXPECT_EQ(mapMEXCSpotOrderStatus(" new "), "pending");
  EXPECT_EQ(mapMEXCSpotOrderStatus("PARTIALLY_CANCELED"), "cancelled");
  EXPECT_EQ(mapMEXCSpotOrderStatus("Odd"), "odd");

  auto err = checkMEXCSpotResponse(R"({"code":30004,"msg":"Insufficient position"})", 400);
  EXPECT_EQ(err.error().Text(), "mexc_spot API error 30004: Insufficient position (HTTP 400)");
  // The body is 6 + 600 = 606 bytes and not JSON, so the failure quotes it cut to 512 bytes. The
  // 15 accounts for the text added after the cut.
  auto page = checkMEXCSpotResponse("<html>" + std::string(600, 'x'), 403);
  EXPECT_EQ(page.error().Text().size(),
            std::string("mexc_spot API error: HTTP 403: ").size() + 512 + 15);
}

TEST_F(MexcSpotTest, FiltersFromExchangeInfo) {
  struct Case {
    const char* row;
    const char* lot;
    const char* tick;
  };
  // The lot step comes from baseSizePrecision, written as text or as a number. When that is "0" or
  // absent, baseAssetPrecision is used as a count of decimals: 4 gives 0.0001 and 0 gives 1. The
  // tick is derived from quotePrecision in the same way.
  const Case cases[] = {
      {R"("baseSizePrecision":"0.0001","quotePrecision":2)", "0.0001", "0.01"},
      {R"("baseSizePrecision":0.0001,"quotePrecision":2)", "0.0001", "0.01"},
      {R"("baseSizePrecision":"0","baseAssetPrecision":4,"quotePrecision":1)", "0.0001", "0.1"},
      {R"("baseAssetPrecision":0,"quotePrecision":0)", "1", "1"},
  };
  for (const Case& c : cases) {
    // All cases share one base URL and symbol, so without this the second case would get the
    // filters cached by the first and never see its own row.
    resetMEXCSpotFilterCache();
    venue_->SetSymbols(base::Sprintf(
        R"([{"symbol":"BTCUSDT","status":"1","isSpotTradingAllowed":true,%s}])", c.row));
    auto f = conn_->filters(ctx_, "BTCUSDT");
    ASSERT_TRUE(f.has_value()) << f.error().Text();
    EXPECT_EQ(f->LotStep, c.lot) << c.row;
    EXPECT_EQ(f->MinQty, c.lot);
    EXPECT_EQ(f->TickSize, c.tick) << c.row;
  }
  resetMEXCSpotFilterCache();
  venue_->SetSymbols(R"([{"symbol":"BTCUSDT","status":"2","isSpotTradingAllowed":false}])");
  auto off = conn_->filters(ctx_, "BTCUSDT");
  ASSERT_FALSE(off.has_value());
  EXPECT_EQ(off.error().Text(),
            "mexc_spot: BTCUSDT is listed but spot trading is not allowed on it (status 2)");
  // The listing set above holds BTCUSDT alone. An absent symbol and a listed one closed to trading
  // must fail with different texts.
  auto missing = conn_->filters(ctx_, "ETHUSDT");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Text(), "mexc_spot: ETHUSDT is not listed");
}

TEST_F(MexcSpotTest, OrdersAreSizedSignedAndReadBack) {
  // The fake's lot step is 0.0001, so 0.123456 is floored to 1234 steps and goes out as 0.1234.
  // Rounding up could spend more than the caller asked for.
  auto r = order("buy", 0.123456);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  auto sent = venue_->Orders();
  ASSERT_EQ(sent.size(), 1u) << "the fake accepts only a valid signature";
  EXPECT_EQ(sent[0]["symbol"], "BTCUSDT");
  EXPECT_EQ(sent[0]["side"], "BUY");
  EXPECT_EQ(sent[0]["type"], "MARKET");
  EXPECT_EQ(sent[0]["quantity"], "0.1234");
  EXPECT_EQ(sent[0]["recvWindow"], "60000");
  EXPECT_FALSE(sent[0].contains("price"));
  // The first request on this path is the order itself; reads of an order use the same path and
  // can only come after it.
  const auto reqs = venue_->HTTP().RequestsTo("/api/v3/order");
  EXPECT_TRUE(reqs[0].body.empty()) << "parameters travel in the query";
  EXPECT_EQ(reqs[0].headers.Get("X-MEXC-APIKEY"), kSpotKeyM);
  EXPECT_EQ(r->OrderID.substr(0, 5), "C02__");
  EXPECT_EQ(r->Symbol, "BTCUSDT");
  // Status, price and quantity describe the fill as read back from the venue, not the request: the
  // quantity is the floored 0.1234.
  EXPECT_EQ(r->Status, "filled");
  EXPECT_DOUBLE_EQ(r->AvgPrice, 100);
  EXPECT_DOUBLE_EQ(r->Quantity, 0.1234);

  // Limit prices go on the tick: a sell rounds up, a buy down.
  ASSERT_TRUE(order("buy", 0.1, "limit", 100.005));
  // Five free coins cover the sale of 0.1, so the cap to the free balance leaves its quantity
  // alone and the test sees only the price rounding. 100.005 lies between the ticks 100.00 and
  // 100.01.
  venue_->SetBalance("BTC", "5");
  ASSERT_TRUE(order("sell", 0.1, "limit", 100.005));
  sent = venue_->Orders();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[1]["price"], "100.00");
  EXPECT_EQ(sent[2]["price"], "100.01");
  EXPECT_EQ(sent[2]["side"], "SELL");

  // Refusals before anything is sent.
  struct Case {
    std::string side, type;
    std::optional<double> price;
    double qty;
    std::string want;
  };
  // In the last row 0.001 is ten lots and a valid size, so the refusal comes from the order value
  // alone: 0.001 x 1000 = 1, below 5.
  const Case cases[] = {
      {"buy", "limit", std::nullopt, 0.1, "mexc_spot: a limit order needs a price"},
      {"hold", "market", std::nullopt, 0.1, "mexc_spot: unknown order side \"hold\""},
      {"buy", "trailing", std::nullopt, 0.1, "mexc_spot: unsupported order type \"trailing\""},
      {"buy", "limit", 1000, 0.001, "mexc_spot: order notional 1 is below the minimum 5 USDT"},
  };
  for (const Case& c : cases) {
    auto refused = order(c.side, c.qty, c.type, c.price);
    ASSERT_FALSE(refused.has_value()) << c.want;
    EXPECT_EQ(refused.error().Text(), c.want);
  }
  EXPECT_EQ(venue_->Orders().size(), 3u);
}

// The order's own read names no fee; its trades do. A buy's fee taken in the coin it bought
// never reached the account; a sell's is in the quote coin and is not read.
TEST_F(MexcSpotTest, ABuysFeeInTheBoughtCoinIsReadFromItsTrades) {
  routeTrades();
  auto bought = order("buy", 0.1);
  ASSERT_TRUE(bought.has_value()) << bought.error().Text();
  EXPECT_EQ(bought->BaseFee, 0.00005);
  venue_->SetBalance("BTC", "5");
  auto sold = order("sell", 0.1);
  ASSERT_TRUE(sold.has_value()) << sold.error().Text();
  EXPECT_EQ(sold->BaseFee, 0);
  EXPECT_EQ(venue_->HTTP().RequestsTo("/api/v3/myTrades").size(), 1u) << "only the buy asks";
}

// A fee the trades do not tell at once is read again; when they never do, the holding is booked
// at no more than the account shows of the fill.
TEST_F(MexcSpotTest, AnUnreadFeeIsReadAgainThenCappedToTheAccount) {
  struct Case {
    std::string name;
    int failedReads;  // of the trades, before they answer
    std::string free;
    double wantFee;
    bool unlisted = false;  // the failed reads list no trade yet rather than fail
  };
  // Three failed reads use up the attempts. With 0.09995 free after a fill of 0.1, the account
  // lacks 0.00005, which is booked as the fee. With 5 free the balance proves nothing, so 0.1% of
  // the fill, 0.0001, is assumed. That this differs from the 0.00005 the route would give shows
  // that no fourth read is made.
  const Case cases[] = {
      {"read again", 1, "5", 0.00005},
      {"never read: what the account does not show", 3, "0.09995", 0.00005},
      {"listed late", 1, "5", 0.00005, true},
      {"never listed: what the account does not show", 3, "0.09995", 0.00005, true},
      {"never read, the coin held before: the most the venue charges", 3, "5", 0.0001},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    routeTrades();
    for (int i = 0; i < c.failedReads; ++i) {
      // A queued answer is served ahead of the standing route. An empty list with status 200 must
      // count as "not known yet", just like the 503, and not as a fee of zero.
      venue_->HTTP().Once(
          "GET", "/api/v3/myTrades",
          c.unlisted ? testing::Answer::JSON(200, "[]") : testing::Answer::Text(503, "busy"));
    }
    venue_->SetBalance("BTC", c.free);
    auto bought = order("buy", 0.1);
    ASSERT_TRUE(bought.has_value()) << bought.error().Text();
    // The fill stays gross and the fee is reported beside it; the caller gets the net holding by
    // subtracting, here 0.1 - 0.00005 = 0.09995.
    EXPECT_EQ(bought->FilledQty, 0.1);
    EXPECT_EQ(bought->BaseFee, c.wantFee);
  }
}

TEST_F(MexcSpotTest, SellsAreCappedToTheFreeBalance) {
  struct Case {
    const char* free;
    double qty;
    const char* sent;
    bool logged;
  };
  // Free 0.995 is 0.5% short of the sale, which a purchase fee can explain, so the sale is cut.
  // Free 0.98 is 2% short, too much for that, so the full quantity goes out and the gap is not
  // hidden. The limit lies somewhere between the two.
  const Case cases[] = {
      {"0.995", 1.0, "0.9950", true},
      {"0.98", 1.0, "1.0000", false},
      {"1.2", 1.0, "1.0000", false},
  };
  for (const Case& c : cases) {
    venue_->SetBalance("BTC", c.free);
    // A new capture for each pass keeps the line logged in the first case from being found in the
    // later ones.
    base::LogCapture logs;
    ASSERT_TRUE(order("sell", c.qty).has_value()) << c.free;
    EXPECT_EQ(venue_->Orders().back()["quantity"], c.sent) << c.free;
    EXPECT_EQ(logs.Contains("[MEXC_SPOT] BTCUSDT sell of 1 capped to the free balance 0.995"),
              c.logged);
  }
  // A close is a capped market sell of the caller's quantity, and needs one.
  auto bare = conn_->ClosePosition(ctx_, "BTCUSDT", std::nullopt);
  ASSERT_FALSE(bare.has_value());
  EXPECT_NE(bare.error().Text().find("without an explicit quantity"), std::string::npos);
  // The wallet is 0.1% short of the 0.5 asked for, so the close is cut to 0.4995, which already
  // lies on the 0.0001 lot step.
  venue_->SetBalance("BTC", "0.4995");
  ASSERT_TRUE(conn_->ClosePosition(ctx_, "BTCUSDT", 0.5).has_value());
  EXPECT_EQ(venue_->Orders().back()["side"], "SELL");
  EXPECT_EQ(venue_->Orders().back()["quantity"], "0.4995");
}

// A sale goes out under the caller's client order id, so that a read-back after a lost answer
// finds it with its fill and price rather than judging it by the coin balance.
TEST_F(MexcSpotTest, ASaleGoesOutUnderTheCallersIDAndIsFoundByIt) {
  routeTrades();
  auto named = As<NamedCloser>(conn_);
  ASSERT_TRUE(named) << "the sale cannot be named, so its read-back finds nothing";
  venue_->SetBalance("BTC", "1");
  // The venue carries the order out and only its answer is lost. This is the case in which sending
  // again would sell twice.
  venue_->LoseNextOrderAnswer();
  auto lost = named->ClosePositionNamed(ctx_, "BTCUSDT", 0.5, "zc00dd44");
  ASSERT_FALSE(lost.has_value());
  EXPECT_TRUE(net::IsOutcomeUnknown(lost.error())) << lost.error().Text();
  EXPECT_EQ(venue_->Orders().back()["newClientOrderId"], "zc00dd44");
  auto found = conn_->FindOrderByClientID(ctx_, "BTCUSDT", "zc00dd44");
  // There are two layers to check: the read may fail, or it may succeed and find no order. The
  // message tells which one happened.
  ASSERT_TRUE(found && *found) << (found ? "none" : found.error().Text());
  EXPECT_EQ((*found)->Status, "filled");
  EXPECT_DOUBLE_EQ((*found)->FilledQty, 0.5);
  EXPECT_DOUBLE_EQ((*found)->AvgPrice, 100);
}

TEST_F(MexcSpotTest, StatusIsReadBySymbolAndCancelFindsTheSymbolInTheOpenOrders) {
  // Makes the venue leave the next order open instead of filling it, so that there is something to
  // list and cancel. At 90 the order is worth 9, above the minimum of 5.
  venue_->SetNextOrderStatus("NEW");
  auto r = order("buy", 0.1, "limit", 90);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(r->Status, "pending");
  auto bare = conn_->GetOrderStatus(ctx_, r->OrderID);
  ASSERT_FALSE(bare.has_value());
  EXPECT_EQ(bare.error().Text(),
            "mexc_spot: GetOrderStatus needs a symbol; call "
            "GetOrderStatusForSymbol(" +
                r->OrderID + ")");
  auto st = conn_->GetOrderStatusForSymbol(ctx_, "BTC-USDT", r->OrderID);
  ASSERT_TRUE(st.has_value()) << st.error().Text();
  EXPECT_EQ(st->Status, "pending");
  EXPECT_EQ(st->Quantity, 0.1);

  auto open = conn_->GetOpenOrders(ctx_);
  ASSERT_TRUE(open.has_value()) << open.error().Text();
  ASSERT_EQ(open->size(), 1u);
  EXPECT_EQ((*open)[0].Side, "buy");
  EXPECT_EQ((*open)[0].OrderType, "limit");

  // The one order still open is the "1 row(s)" of the message. The count tells a reader that the
  // list was read and lacked the id, as opposed to being empty.
  auto unknown = conn_->CancelOrder(ctx_, "nope");
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().Text(),
            "cancel nope: not in the account's open-order list (1 row(s)); mexc_spot cannot "
            "cancel by id without a symbol");
  ASSERT_TRUE(conn_->CancelOrder(ctx_, r->OrderID).has_value());
  // One recorded cancel proves that the unknown id above sent nothing; its symbol was taken from
  // the open-order row, since the caller gave only an id.
  ASSERT_EQ(venue_->Cancels().size(), 1u);
  EXPECT_EQ(venue_->Cancels()[0]["symbol"], "BTCUSDT");
  EXPECT_EQ(venue_->Cancels()[0]["orderId"], r->OrderID);
  EXPECT_EQ(conn_->GetOrderStatusForSymbol(ctx_, "BTCUSDT", r->OrderID)->Status, "cancelled");
}

TEST_F(MexcSpotTest, OrderOutcomeAndTheSignedQueryNeverInAFailure) {
  struct Case {
    const char* name;
    Answer answer;
    bool unknown;
  };
  // Only the venue's own coded refusal settles that no order exists. A gateway error, an
  // acknowledgement without a usable id and a dropped connection can all follow an order that was
  // accepted, so they must be reported as unknown.
  const Case cases[] = {
      {"refused", Answer::JSON(400, R"({"code":30004,"msg":"Insufficient position"})"), false},
      {"gateway error", Answer::Text(502, "<html>bad gateway</html>"), true},
      {"ack without id", Answer::JSON(200, R"({"symbol":"BTCUSDT"})"), true},
      {"ack not JSON", Answer::Text(200, "ok"), true},
      {"connection lost", Answer::Drop(), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Replaces the answer to the POST alone, so the reads made before the order still succeed and
    // the failure can only come from sending it.
    venue_->HTTP().Once("POST", "/api/v3/order", c.answer);
    auto r = order("buy", 0.1);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(net::IsOutcomeUnknown(r.error()), c.unknown) << r.error().Text();
    EXPECT_EQ(r.error().Text().find("signature="), std::string::npos) << r.error().Text();
    EXPECT_EQ(r.error().Text().find("timestamp="), std::string::npos) << r.error().Text();
  }
  // A read before the order that is lost is no order outcome.
  venue_->HTTP().Once("GET", "/api/v3/account", Answer::Drop());
  venue_->SetBalance("BTC", "1");
  // With the filters still cached, exchangeInfo would not be asked and the dropped answer queued
  // for it would go unused.
  resetMEXCSpotFilterCache();
  venue_->HTTP().Once("GET", "/api/v3/exchangeInfo", Answer::Drop());
  auto r = order("buy", 0.1);
  ASSERT_FALSE(r.has_value());
  // The failure came before any order was sent, so it must not be marked unknown: there is nothing
  // to read back.
  EXPECT_FALSE(net::IsOutcomeUnknown(r.error())) << r.error().Text();

  // A refused connection names no query either.
  auto dead = NewMEXCSpotConnector(kSpotKeyM, kSpotSecretM, "http://127.0.0.1:1");
  auto b = dead->GetBalance(ctx_);
  ASSERT_FALSE(b.has_value());
  EXPECT_EQ(b.error().Text().find("signature"), std::string::npos) << b.error().Text();
}

// An order goes out with its client order id; when its answer is lost the venue's read by
// origClientOrderId finds what became of it, and an id it never took (-2013) reads as none.
TEST_F(MexcSpotTest, AnOrderWhoseAnswerWasLostIsReadBackByItsClientOrderID) {
  // Needed because a buy found by its client order id also has its fee looked up in its trades.
  routeTrades();
  venue_->LoseNextOrderAnswer();
  auto lost = conn_->PlaceOrder(ctx_, OrderRequest{.Symbol = "btc/usdt",
                                                   .Side = "buy",
                                                   .Type = "market",
                                                   .Quantity = 0.1,
                                                   .ClientOrderID = "zv77aa"});
  ASSERT_FALSE(lost.has_value());
  EXPECT_TRUE(net::IsOutcomeUnknown(lost.error())) << lost.error().Text();
  auto sent = venue_->Orders();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["newClientOrderId"], "zv77aa");

  // The symbol is spelled differently from the one in the order, so the lookup has to normalise it
  // as well.
  auto found = conn_->FindOrderByClientID(ctx_, "BTC-USDT", "zv77aa");
  ASSERT_TRUE(found.has_value()) << found.error().Text();
  ASSERT_TRUE(found->has_value()) << "the venue carried the order out";
  EXPECT_EQ((*found)->OrderID.substr(0, 5), "C02__");
  EXPECT_EQ((*found)->Status, "filled");
  EXPECT_DOUBLE_EQ((*found)->FilledQty, 0.1);
  EXPECT_DOUBLE_EQ((*found)->AvgPrice, 100);
  EXPECT_EQ((*found)->BaseFee, 0.00005) << "a buy found holds what arrived, net of its fee";
  // The last request on this path is the lookup just made, which must name the caller's id and not
  // a venue order id the caller never received.
  EXPECT_NE(
      venue_->HTTP().RequestsTo("/api/v3/order").back().query.find("origClientOrderId=zv77aa"),
      std::string::npos);

  // An id the venue does not hold is a successful read with no value. Reporting it as a failure
  // would leave the caller unable to tell "never taken" from "could not ask".
  auto none = conn_->FindOrderByClientID(ctx_, "BTCUSDT", "zvnever");
  ASSERT_TRUE(none.has_value()) << none.error().Text();
  EXPECT_FALSE(none->has_value());
  EXPECT_EQ(venue_->Orders().size(), 1u) << "nothing is sent again";
}

TEST_F(MexcSpotTest, BalancesAccountProtectionAndBook) {
  // 950 free and 50 locked: the total is their sum, 1000, while only the free part counts as
  // available.
  venue_->SetBalance("USDT", "950", "50");
  auto bal = conn_->GetBalance(ctx_);
  ASSERT_TRUE(bal.has_value()) << bal.error().Text();
  EXPECT_EQ(bal->TotalBalance, 1000);
  EXPECT_EQ(bal->AvailableBalance, 950);
  EXPECT_EQ(bal->Shape, "");
  auto info = conn_->GetAccountInfo(ctx_);
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->AccountName,
            "MEXC Spot (127.0.0.1:" + std::to_string(venue_->HTTP().Port()) + ")");
  EXPECT_EQ(info->MarginMode, "spot");
  // The wallet has no BTC row, which reads as 0. The -1 stands for a failed read, so a failure
  // cannot pass as an empty balance.
  EXPECT_EQ(conn_->BaseBalance(ctx_, "btc_usdt").value_or(-1), 0);

  EXPECT_TRUE(base::Is(conn_->SetStopLoss(ctx_, "BTCUSDT", 90).error(), ErrMEXCSpotStopsNotBuilt));
  EXPECT_TRUE(
      base::Is(conn_->ModifyTPSL(ctx_, "BTCUSDT", 120, 90).error(), ErrMEXCSpotStopsNotBuilt));
  EXPECT_TRUE(conn_->GetPositions(ctx_)->empty());
  EXPECT_FALSE(conn_->SeesOpenPosition("BTCUSDT"));

  auto book = conn_->FetchBook(ctx_, "btc-usdt");
  ASSERT_TRUE(book.has_value()) << book.error().Text();
  ASSERT_EQ(book->Snapshot.Bids.size(), 1u);
  EXPECT_EQ(book->Snapshot.Bids[0].Price, 99.9);
  // The whole query is compared, which also shows that this public read carries no timestamp or
  // signature.
  EXPECT_EQ(venue_->HTTP().RequestsTo("/api/v3/depth")[0].query, "symbol=BTCUSDT&limit=100");
  venue_->HTTP().Once("GET", "/api/v3/depth", Answer::Text(429, "slow down"));
  auto limited = conn_->FetchBook(ctx_, "BTCUSDT");
  ASSERT_FALSE(limited.has_value());
  EXPECT_EQ(limited.error().Text(), "mexc_spot depth http 429: slow down");
}

TEST_F(MexcSpotTest, FactoryRule) {
  auto factory = NewConnectorFactory(nullptr, std::nullopt, nullptr,
                                     {WithVenueConstructor("mexc_spot", CreateMEXCSpotConnector)});
  // IsTestnet is set on purpose, to show that the construction rule ignores it.
  ConnectionConfig cfg{.ConnectionID = "ms-1",
                       .BrokerType = "mexc_spot",
                       .IsTestnet = true,
                       .BaseURL = venue_->URL(),
                       .APIKey = kSpotKeyM,
                       .APISecret = kSpotSecretM};
  auto c = factory->Create(cfg);
  ASSERT_TRUE(c.has_value()) << c.error().Text();
  EXPECT_EQ((*c)->Name(), "mexc_spot");
  EXPECT_FALSE((*c)->IsTestnet()) << "the venue has no testnet; the flag is not passed";
  // The factory returns the general connector type, so callers discover the optional abilities by
  // asking for each interface, as here.
  EXPECT_NE(As<SymbolOrderCanceller>(*c), nullptr);
  EXPECT_NE(As<SymbolOrderStatusReader>(*c), nullptr);
  ASSERT_NE(As<PositionFeedScope>(*c), nullptr);
  // Validation reads the balance with a signed request, so success shows that the key, the secret
  // and the base URL all reached the connector.
  ASSERT_TRUE((*c)->ValidateCredentials(ctx_).has_value());
}

}  // namespace
}  // namespace zelvor::broker::mexc
