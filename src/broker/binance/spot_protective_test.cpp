#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "broker/binance/fake_spot_test.h"
#include "broker/binance/spot.h"
#include "net/outcome.h"

namespace zelvor::broker::binance {
namespace {

using testing::Answer;

const base::Context stopCtx = base::Background();

using BinanceSpotStopTest = SpotVenueTest;

TEST_F(BinanceSpotStopTest, StopIsAStopLimitSellHalfAPercentBelowItsTrigger) {
  holding({{"BTC", "5"}});
  srv_->Route("POST", "/api/v3/order", Answer::JSON(200, spotAck(90, "NEW", "0", "0")));
  srv_->Route("POST", "/sapi/v1/margin/order", Answer::JSON(200, spotAck(91, "NEW", "0", "0")));
  struct Case {
    double trigger;
    std::string stop, limit;
  };
  for (const Case& c : std::vector<Case>{{100.03, "100.03", "99.53"},
                                         {27000, "27000.00", "26865.00"},
                                         {100.031, "100.04", "99.54"}}) {
    srv_->ClearRequests();
    auto id = spot()->SetStopLossSized(stopCtx, " btcusdt", c.trigger, 0.5);
    ASSERT_TRUE(id.has_value()) << id.error().Text();
    EXPECT_EQ(*id, "90");
    auto orders = sent("POST", "/api/v3/order");
    ASSERT_EQ(orders.size(), 1u);
    const auto& p = orders[0];
    EXPECT_EQ(p.at("stopPrice"), c.stop) << c.trigger;
    EXPECT_EQ(p.at("price"), c.limit) << c.trigger;
    EXPECT_EQ(p.at("side"), "SELL");
    EXPECT_EQ(p.at("type"), "STOP_LOSS_LIMIT");
    EXPECT_EQ(p.at("timeInForce"), "GTC");
    EXPECT_EQ(p.at("symbol"), "BTCUSDT");
    EXPECT_EQ(p.at("quantity"), "0.500");
    EXPECT_TRUE(p.at("newClientOrderId").starts_with("sl-")) << p.at("newClientOrderId");
    EXPECT_FALSE(p.contains("sideEffectType"));
  }
  // On margin the stop's sale repays the debt.
  auto id = spot(true)->SetStopLossSized(stopCtx, "BTCUSDT", 100, 0.5);
  ASSERT_TRUE(id.has_value());
  EXPECT_EQ(*id, "91");
  EXPECT_EQ(sent("POST", "/sapi/v1/margin/order").at(0).at("sideEffectType"), "AUTO_REPAY");
}

TEST_F(BinanceSpotStopTest, StopSizeIsCappedAndChecked) {
  srv_->Route("POST", "/api/v3/order", Answer::JSON(200, spotAck(90, "NEW", "0", "0")));
  for (const auto& [free, want] :
       std::vector<std::pair<std::string, std::string>>{{"0.4975", "0.497"}, {"0.49", "0.500"}}) {
    srv_->ClearRequests();
    holding({{"BTC", free}});
    ASSERT_TRUE(spot()->SetStopLossSized(stopCtx, "BTCUSDT", 100, 0.5).has_value());
    EXPECT_EQ(sent("POST", "/api/v3/order").at(0).at("quantity"), want) << free << " free";
  }
  // Under the minimum order value at the trigger: refused before anything is sent.
  srv_->ClearRequests();
  auto small = spot()->SetStopLossSized(stopCtx, "BTCUSDT", 100, 0.04);
  ASSERT_FALSE(small.has_value());
  EXPECT_EQ(small.error().Text(),
            "binance_spot: order notional 4 is below the minimum 5.00000000 USDT");
  EXPECT_TRUE(srv_->RequestsTo("/api/v3/order").empty());
}

TEST_F(BinanceSpotStopTest, AStopWhoseAckCannotBeReadIsFoundByItsClientID) {
  holding({{"BTC", "5"}});
  srv_->Route("POST", "/api/v3/order", Answer::Text(200, "<html>ok</html>"));
  srv_->Route("GET", "/api/v3/order", Answer::JSON(200, spotAck(92, "NEW", "0", "0", "sl-1")));
  auto id = spot()->SetStopLossSized(stopCtx, "BTCUSDT", 100, 0.5);
  ASSERT_TRUE(id.has_value()) << id.error().Text();
  EXPECT_EQ(*id, "92");
  const auto sentID = sent("POST", "/api/v3/order").at(0).at("newClientOrderId");
  EXPECT_EQ(sent("GET", "/api/v3/order").at(0).at("origClientOrderId"), sentID);

  // Not found either: placed, with no id, and said so.
  srv_->Route("GET", "/api/v3/order",
              Answer::JSON(400, R"({"code":-2013,"msg":"Order does not exist."})"));
  base::LogCapture logs;
  auto none = spot()->SetStopLossSized(stopCtx, "BTCUSDT", 100, 0.5);
  ASSERT_TRUE(none.has_value()) << none.error().Text();
  EXPECT_EQ(*none, "");
  EXPECT_TRUE(
      logs.Contains("[BINANCE_SPOT] stop-loss on BTCUSDT placed but its ack did not parse"));

  // A stop answered with a 5xx may stand: it fails wrapping the unknown outcome.
  srv_->Route("POST", "/api/v3/order", Answer::Text(502, "Bad Gateway"));
  auto lost = spot()->SetStopLossSized(stopCtx, "BTCUSDT", 100, 0.5);
  ASSERT_FALSE(lost.has_value());
  EXPECT_TRUE(net::IsOutcomeUnknown(lost.error())) << lost.error().Text();
}

TEST_F(BinanceSpotStopTest, BlindBookRefusalsSendNothing) {
  auto c = spot();
  auto sl = c->SetStopLoss(stopCtx, "BTCUSDT", 90);
  ASSERT_FALSE(sl.has_value());
  EXPECT_TRUE(base::Is(sl.error(), ErrBlindVenueSizeRequired));
  EXPECT_EQ(sl.error().Text(),
            "this venue cannot see its own position, so a protective order needs the size from "
            "the caller (see broker.SizedProtector)");
  auto tp = c->SetTakeProfit(stopCtx, "BTCUSDT", 130);
  ASSERT_FALSE(tp.has_value());
  EXPECT_TRUE(base::Is(tp.error(), ErrBlindVenueTakeProfitSkipped));
  auto both = c->ModifyTPSLReporting(stopCtx, "BTCUSDT", 130, 90);
  ASSERT_FALSE(both.has_value());
  EXPECT_TRUE(base::Is(both.error(), ErrBlindVenueTakeProfitSkipped));
  auto neither = c->ModifyTPSLReporting(stopCtx, "BTCUSDT", std::nullopt, std::nullopt);
  ASSERT_TRUE(neither.has_value());
  EXPECT_EQ(*neither, "");
  EXPECT_EQ(srv_->RequestCount(), 0u);
}

class BinanceSpotMoveTest : public SpotVenueTest {
 protected:
  void SetUp() override {
    SpotVenueTest::SetUp();
    holding({{"BTC", "0.5"}});
    srv_->Route("GET", "/api/v3/openOrders",
                Answer::JSON(200, "[" + spotAck(4, "NEW", "0", "0", "zv1") + "," +
                                      R"({"symbol":"BTCUSDT","orderId":5,"clientOrderId":"sl-17",)"
                                      R"("status":"NEW","origQty":"0.400","executedQty":"0"}])"));
    srv_->Route("DELETE", "/api/v3/order", Answer::JSON(200, spotAck(5, "CANCELED", "0", "0")));
    srv_->Route("POST", "/api/v3/order", Answer::JSON(200, spotAck(6, "NEW", "0", "0")));
  }
};

TEST_F(BinanceSpotMoveTest, MovesTheOwnStopAtItsSize) {
  auto id = spot()->ModifyTPSLReporting(stopCtx, "btcusdt", std::nullopt, 95);
  ASSERT_TRUE(id.has_value()) << id.error().Text();
  EXPECT_EQ(*id, "6");
  EXPECT_EQ(sent("GET", "/api/v3/openOrders").at(0).at("symbol"), "BTCUSDT");
  auto del = sent("DELETE", "/api/v3/order");
  ASSERT_EQ(del.size(), 1u);
  EXPECT_EQ(del[0].at("orderId"), "5") << "only the own stop is cancelled";
  auto placed = sent("POST", "/api/v3/order");
  ASSERT_EQ(placed.size(), 1u);
  EXPECT_EQ(placed[0].at("quantity"), "0.400");
  EXPECT_EQ(placed[0].at("stopPrice"), "95.00");
  EXPECT_TRUE(spot()->ModifyTPSL(stopCtx, "BTCUSDT", std::nullopt, 95).has_value());
}

TEST_F(BinanceSpotMoveTest, AMoveSaysWhetherAStopStillRests) {
  struct Case {
    std::string name;
    std::function<void()> script;
    std::string text;  // the failure's beginning
    bool lost;         // wraps ErrProtectionLost
    std::size_t cancels;
  };
  const std::vector<Case> cases = {
      {"no own stop",
       [&] {
         srv_->Route("GET", "/api/v3/openOrders",
                     Answer::JSON(200, "[" + spotAck(4, "NEW", "0", "0", "zv1") + "]"));
       },
       "binance_spot: no resting stop-loss on BTCUSDT to move", true, 0},
      {"stop without a size",
       [&] {
         srv_->Route("GET", "/api/v3/openOrders",
                     Answer::JSON(200, R"([{"symbol":"BTCUSDT","orderId":5,)"
                                       R"("clientOrderId":"sl-1","origQty":"0"}])"));
       },
       "binance_spot: the resting stop on BTCUSDT reported no usable quantity to re-place at the "
       "new price",
       false, 0},
      {"new level refused by the filters",
       [&] {
         srv_->Route("GET", "/api/v3/openOrders",
                     Answer::JSON(200, R"([{"symbol":"BTCUSDT","orderId":5,)"
                                       R"("clientOrderId":"sl-1","origQty":"0.001"}])"));
       },
       "binance_spot: order notional 0.095 is below the minimum 5.00000000 USDT", false, 0},
      {"cancel refused",
       [&] {
         srv_->Route("DELETE", "/api/v3/order",
                     Answer::JSON(400, R"({"code":-2011,"msg":"Unknown order sent."})"));
       },
       "binance_spot: could not cancel the resting stop on BTCUSDT before moving it: ", false, 1},
      {"new stop refused after the cancel",
       [&] {
         srv_->Route(
             "POST", "/api/v3/order",
             Answer::JSON(400, R"({"code":-2010,"msg":"Stop price would trigger immediately."})"));
       },
       "binance_spot: the resting stop 5 on BTCUSDT was cancelled and the new stop at 95 was "
       "refused, so no stop is resting at the venue: binance API error -2010",
       true, 1},
      {"new stop without a verdict",
       [&] { srv_->Route("POST", "/api/v3/order", Answer::Text(503, "Service Unavailable")); },
       "binance_spot: the resting stop 5 on BTCUSDT was cancelled and the new stop at 95 got no "
       "verdict, so it may or may not rest",
       true, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    c.script();
    auto r = spot()->ModifyTPSLReporting(stopCtx, "BTCUSDT", std::nullopt, 95);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Text().rfind(c.text, 0), 0u) << r.error().Text();
    EXPECT_EQ(base::Is(r.error(), ErrProtectionLost), c.lost) << r.error().Text();
    EXPECT_EQ(sent("DELETE", "/api/v3/order").size(), c.cancels);
  }
}

// --- margin debt ---

TEST_F(BinanceSpotStopTest, DebtIsReadAndRepaidUpToTheFreeBalance) {
  auto margin = [&](std::string borrowed, std::string interest, std::string free) {
    srv_->Route("GET", "/sapi/v1/margin/account",
                Answer::JSON(200, base::Sprintf(R"({"userAssets":[{"asset":"USDT","free":%q,)"
                                                R"("locked":"0","borrowed":%q,"interest":%q,)"
                                                R"("netAsset":"0"}]})",
                                                free, borrowed, interest)));
  };
  srv_->Route("POST", "/sapi/v1/margin/borrow-repay", Answer::JSON(200, R"({"tranId":1})"));

  // A cash connection owes nothing and asks nothing.
  EXPECT_EQ(*spot()->AssetBorrowed(stopCtx, "USDT"), 0);
  auto cash = spot()->RepayBorrowed(stopCtx, "USDT");
  ASSERT_FALSE(cash.has_value());
  EXPECT_EQ(cash.error().Text(), "binance_spot: a cash connection has no margin debt to repay");
  EXPECT_EQ(srv_->RequestCount(), 0u);

  margin("10.1", "0.023456789", "50");
  EXPECT_DOUBLE_EQ(*spot(true)->AssetBorrowed(stopCtx, " usdt "), 10.123456789);
  EXPECT_EQ(*spot(true)->AssetBorrowed(stopCtx, "ETH"), 0);

  struct Case {
    std::string borrowed, interest, free;
    std::string amount;  // sent; empty: nothing sent
    double repaid;
  };
  for (const Case& c : std::vector<Case>{{"10.1", "0.023456789", "50", "10.12345678", 10.12345678},
                                         {"0.7", "0.1", "50", "0.80000000", 0.8},
                                         {"10.1", "0.023456789", "3", "3.00000000", 3},
                                         {"0", "0", "50", "", 0}}) {
    SCOPED_TRACE(c.borrowed + " + " + c.interest + " owed, " + c.free + " free");
    srv_->ClearRequests();
    margin(c.borrowed, c.interest, c.free);
    auto r = spot(true)->RepayBorrowed(stopCtx, " usdt");
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    EXPECT_DOUBLE_EQ(*r, c.repaid);
    auto repay = sent("POST", "/sapi/v1/margin/borrow-repay");
    if (c.amount.empty()) {
      EXPECT_TRUE(repay.empty());
      continue;
    }
    ASSERT_EQ(repay.size(), 1u);
    EXPECT_EQ(repay[0].at("amount"), c.amount);
    EXPECT_EQ(repay[0].at("asset"), "USDT");
    EXPECT_EQ(repay[0].at("type"), "REPAY");
    EXPECT_EQ(repay[0].at("isIsolated"), "FALSE");
  }

  margin("10", "0", "0");
  auto broke = spot(true)->RepayBorrowed(stopCtx, "USDT");
  ASSERT_FALSE(broke.has_value());
  EXPECT_EQ(broke.error().Text(),
            "binance_spot: USDT debt 10.00000000 but no free USDT to repay it with");

  margin("10", "0", "4");
  srv_->Route("POST", "/sapi/v1/margin/borrow-repay",
              Answer::JSON(400, R"({"code":-3041,"msg":"Balance is not enough"})"));
  auto refused = spot(true)->RepayBorrowed(stopCtx, "USDT");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Text(),
            "repay 4.00000000 USDT: binance API error -3041: Balance is not enough (HTTP 400)");

  srv_->Route("GET", "/sapi/v1/margin/account", Answer::Text(200, "{"));
  auto unread = spot(true)->RepayBorrowed(stopCtx, "USDT");
  ASSERT_FALSE(unread.has_value());
  EXPECT_EQ(
      unread.error().Text().rfind("binance_spot: read the USDT debt: binance_spot: parse margin "
                                  "account: ",
                                  0),
      0u)
      << unread.error().Text();
}

}  // namespace
}  // namespace zelvor::broker::binance
