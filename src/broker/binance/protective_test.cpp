#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/format.h"
#include "base/time.h"
#include "broker/binance/binance.h"
#include "broker/connector.h"
#include "net/outcome.h"
#include "net/url.h"
#include "testing/scripted_server.h"
#include "timeutil/timeutil.h"

namespace zelvor::broker::binance {
namespace {

using testing::Answer;
using testing::ScriptedServer;

const char* kTickInfo =
    R"({"symbols":[{"symbol":"BTCUSDT","filters":[{"filterType":"PRICE_FILTER","tickSize":"0.10"},)"
    R"({"filterType":"LOT_SIZE","stepSize":"0.001"}]}]})";
const char* kLong = R"([{"symbol":"BTCUSDT","positionAmt":"0.5","positionSide":"BOTH"}])";
const char* kShort = R"([{"symbol":"BTCUSDT","positionAmt":"-0.5","positionSide":"BOTH"}])";

std::string algoRow(int id, const std::string& client, const std::string& type, double trigger,
                    const std::string& symbol = "BTCUSDT") {
  return base::Sprintf(
      R"({"algoId":%d,"clientAlgoId":"%s","algoStatus":"NEW","symbol":"%s","side":"SELL",)"
      R"("orderType":"%s","triggerPrice":"%v"})",
      id, client, symbol, type, trigger);
}

Answer accepted(int id) {
  return Answer::JSON(200, base::Sprintf(R"({"algoId":%d,"algoStatus":"NEW"})", id));
}
Answer refused() { return Answer::JSON(400, R"({"code":-2021,"msg":"Order would trigger"})"); }

std::map<std::string, std::string> form(const std::string& body) {
  std::map<std::string, std::string> out;
  if (auto v = net::ParseQuery(body)) {
    for (const auto& [k, val] : v->Pairs()) out.emplace(k, val);
  }
  return out;
}

class BinanceProtectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    timeutil::SetClockForTest([] { return base::Time::Date(2026, 3, 2, 15, 30); });
    auto s = ScriptedServer::Start();
    ASSERT_TRUE(s.has_value()) << s.error().Text();
    srv_ = std::move(*s);
    conn_ = NewBinanceConnector("k", "s", srv_->URL(), false);
    srv_->Route("GET", "/fapi/v1/exchangeInfo", Answer::JSON(200, kTickInfo));
    srv_->Route("GET", "/fapi/v2/positionRisk", Answer::JSON(200, kLong));
    srv_->Route("GET", "/fapi/v1/openOrders", Answer::JSON(200, "[]"));
    srv_->Route("DELETE", "/fapi/v1/algoOrder", Answer::JSON(200, R"({"code":"200"})"));
  }
  void TearDown() override { timeutil::ResetClockForTest(); }

  void resting(const std::vector<std::string>& rows) {
    std::string body = "[";
    for (std::size_t i = 0; i < rows.size(); ++i) body += (i ? "," : "") + rows[i];
    srv_->Route("GET", "/fapi/v1/openAlgoOrders", Answer::JSON(200, body + "]"));
  }
  std::vector<std::map<std::string, std::string>> placements() {
    std::vector<std::map<std::string, std::string>> out;
    for (const auto& r : srv_->RequestsTo("/fapi/v1/algoOrder")) {
      if (r.method == "POST") out.push_back(form(r.body));
    }
    return out;
  }
  std::vector<std::string> cancelled() {
    std::vector<std::string> out;
    for (const auto& r : srv_->RequestsTo("/fapi/v1/algoOrder")) {
      if (r.method == "DELETE") out.push_back(form(r.query)["algoId"]);
    }
    return out;
  }

  std::unique_ptr<ScriptedServer> srv_;
  std::shared_ptr<BinanceConnector> conn_;
};

TEST_F(BinanceProtectionTest, StopLossRequestBySide) {
  srv_->Route("POST", "/fapi/v1/algoOrder", accepted(501));
  ASSERT_TRUE(conn_->SetStopLoss(base::Background(), "btcusd", 95000.123));
  srv_->Route("GET", "/fapi/v2/positionRisk", Answer::JSON(200, kShort));
  ASSERT_TRUE(conn_->SetStopLoss(base::Background(), "BTCUSDT", 95000.123));
  ASSERT_TRUE(conn_->SetTakeProfit(base::Background(), "BTCUSDT", 90000));
  auto p = placements();
  ASSERT_EQ(p.size(), 3u);
  EXPECT_EQ(p[0]["algoType"], "CONDITIONAL");
  EXPECT_EQ(p[0]["closePosition"], "true");
  EXPECT_EQ(p[0]["symbol"], "BTCUSDT");
  EXPECT_EQ(p[0]["side"], "SELL");
  EXPECT_EQ(p[0]["type"], "STOP_MARKET");
  EXPECT_EQ(p[0]["triggerPrice"], "95000.2");
  EXPECT_TRUE(p[0]["clientAlgoId"].starts_with("sl-"));
  EXPECT_FALSE(p[0].contains("quantity"));
  EXPECT_FALSE(p[0].contains("reduceOnly"));
  EXPECT_TRUE(p[0].contains("signature"));
  EXPECT_EQ(p[1]["side"], "BUY");
  EXPECT_EQ(p[1]["triggerPrice"], "95000.1");
  EXPECT_EQ(p[2]["type"], "TAKE_PROFIT_MARKET");
  EXPECT_EQ(p[2]["triggerPrice"], "90000.0");
  EXPECT_TRUE(p[2]["clientAlgoId"].starts_with("tp-"));
  EXPECT_TRUE(conn_->isAlgoOrder("501"));
  EXPECT_EQ(conn_->lookupSymbol("501"), "BTCUSDT");
}

TEST_F(BinanceProtectionTest, PlacementRefusals) {
  srv_->Route("GET", "/fapi/v2/positionRisk", Answer::JSON(200, "[]"));
  auto none = conn_->SetTakeProfit(base::Background(), "BTCUSDT", 1);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().Text(),
            "broker: no position to reduce: cannot set a take profit on BTCUSDT with no open "
            "position");
  EXPECT_TRUE(base::Is(none.error(), ErrNothingToReduce));

  srv_->Route("GET", "/fapi/v2/positionRisk", Answer::JSON(200, kLong));
  srv_->Once("POST", "/fapi/v1/algoOrder",
             Answer::JSON(200, R"({"algoId":9,"algoStatus":"CANCELED"})"));
  EXPECT_TRUE(conn_->SetStopLoss(base::Background(), "BTCUSDT", 1)
                  .error()
                  .Text()
                  .starts_with("binance rejected the order: CANCELED"));
  srv_->Once("POST", "/fapi/v1/algoOrder", refused());
  EXPECT_EQ(conn_->SetStopLoss(base::Background(), "BTCUSDT", 1).error().Text(),
            "binance API error -2021: Order would trigger (HTTP 400)");
  srv_->Once("POST", "/fapi/v1/algoOrder", Answer::JSON(200, "nope"));
  EXPECT_TRUE(conn_->SetStopLoss(base::Background(), "BTCUSDT", 1)
                  .error()
                  .Text()
                  .starts_with("set stop loss: parse algo order response: "));
  srv_->Route("GET", "/fapi/v2/positionRisk", Answer::JSON(500, "x"));
  EXPECT_EQ(conn_->SetStopLoss(base::Background(), "BTCUSDT", 1).error().Text(),
            "get position for stop loss: binance API error: HTTP 500: x");
}

TEST_F(BinanceProtectionTest, StopMoveReplacesOwnStopOnly) {
  resting({algoRow(10, "sl-1", "STOP_MARKET", 95000), algoRow(11, "manual-1", "STOP_MARKET", 94000),
           algoRow(12, "tp-1", "TAKE_PROFIT_MARKET", 99000),
           algoRow(13, "sl-2", "STOP_MARKET", 1, "ETHUSDT")});
  srv_->Route("POST", "/fapi/v1/algoOrder", accepted(20));
  auto id = conn_->ModifyTPSLReporting(base::Background(), "BTCUSDT", std::nullopt, 96000);
  ASSERT_TRUE(id.has_value()) << id.error().Text();
  EXPECT_EQ(*id, "20");
  EXPECT_EQ(cancelled(), std::vector<std::string>{"10"});
  auto p = placements();
  ASSERT_EQ(p.size(), 1u);
  EXPECT_EQ(p[0]["triggerPrice"], "96000.0");
  EXPECT_EQ(form(srv_->RequestsTo("/fapi/v1/openAlgoOrders").at(0).query)["symbol"], "BTCUSDT");
}

// A stop and a take-profit set together are placed against one read of the position, and the
// symbol's tick comes from the one read of its filters.
TEST_F(BinanceProtectionTest, BothLevelsArePlacedAgainstOneRead) {
  resetBinancePriceFilterCache();
  resting({});
  srv_->Route("POST", "/fapi/v1/algoOrder", accepted(30));
  auto id = conn_->ModifyTPSLReporting(base::Background(), "BTCUSDT", 99000, 95000);
  ASSERT_TRUE(id.has_value()) << id.error().Text();
  auto p = placements();
  ASSERT_EQ(p.size(), 2u);
  EXPECT_EQ(p[0]["type"], "STOP_MARKET");
  EXPECT_EQ(p[1]["type"], "TAKE_PROFIT_MARKET");
  EXPECT_EQ(p[1]["side"], "SELL");
  EXPECT_EQ(srv_->RequestsTo("/fapi/v2/positionRisk").size(), 1u);
  EXPECT_EQ(srv_->RequestsTo("/fapi/v1/exchangeInfo").size(), 1u);
}

TEST_F(BinanceProtectionTest, RefusedStopMoveReArmsThePreviousLevel) {
  resting({algoRow(10, "sl-1", "STOP_MARKET", 95000)});
  srv_->Once("POST", "/fapi/v1/algoOrder", refused());
  srv_->Route("POST", "/fapi/v1/algoOrder", accepted(30));
  auto move = conn_->modifyTPSL(base::Background(), "BTCUSDT", std::nullopt, 96000);
  EXPECT_EQ(move.stopID, "30");
  ASSERT_FALSE(move.failure.IsNil());
  EXPECT_EQ(move.failure.Text(),
            "BTCUSDT: stop move to 96000 refused (binance API error -2021: Order would trigger "
            "(HTTP 400)); the previous stop at 95000 was re-armed");
  EXPECT_FALSE(base::Is(move.failure, ErrProtectionLost));
  auto p = placements();
  ASSERT_EQ(p.size(), 2u);
  EXPECT_EQ(p[1]["triggerPrice"], "95000.0");
}

TEST_F(BinanceProtectionTest, RefusedReArmLeavesThePositionUnprotected) {
  resting({algoRow(10, "sl-1", "STOP_MARKET", 95000)});
  srv_->Route("POST", "/fapi/v1/algoOrder", refused());
  auto r = conn_->ModifyTPSLReporting(base::Background(), "BTCUSDT", std::nullopt, 96000);
  ASSERT_FALSE(r.has_value());
  const std::string text = r.error().Text();
  EXPECT_TRUE(text.starts_with("BTCUSDT: STOP MOVE FAILED AND THE POSITION IS NOW UNPROTECTED"))
      << text;
  EXPECT_TRUE(text.ends_with("no stop is resting at the venue")) << text;
  EXPECT_TRUE(base::Is(r.error(), ErrProtectionLost));
}

TEST_F(BinanceProtectionTest, CancelledStopWithoutATriggerIsSaidLost) {
  // A cancelled stop whose trigger reads as 0 cannot be re-armed: the move must say no stop rests.
  srv_->Route("POST", "/fapi/v1/algoOrder", refused());
  resting({algoRow(10, "sl-1", "STOP_MARKET", 0)});
  auto move = conn_->modifyTPSL(base::Background(), "BTCUSDT", std::nullopt, 96000);
  EXPECT_EQ(move.stopID, "");
  EXPECT_TRUE(move.failure.Text().starts_with(
      "BTCUSDT: STOP MOVE FAILED AND THE POSITION IS NOW UNPROTECTED -- the previous stop 10 was "
      "cancelled and carried no trigger price to re-arm at"))
      << move.failure.Text();
  EXPECT_TRUE(base::Is(move.failure, ErrProtectionLost));
  EXPECT_EQ(placements().size(), 1u);  // the new stop only; nothing placed at 0

  srv_->ClearRequests();
  resting(
      {algoRow(10, "sl-1", "STOP_MARKET", 0), algoRow(12, "tp-1", "TAKE_PROFIT_MARKET", 99000)});
  srv_->Once("DELETE", "/fapi/v1/algoOrder", Answer::JSON(200, "{}"));
  srv_->Route("DELETE", "/fapi/v1/algoOrder", Answer::JSON(400, R"({"code":-1,"msg":"busy"})"));
  move = conn_->modifyTPSL(base::Background(), "BTCUSDT", 99500, 96000);
  EXPECT_EQ(move.stopID, "");
  EXPECT_TRUE(base::Is(move.failure, ErrProtectionLost)) << move.failure.Text();
  EXPECT_TRUE(placements().empty());
}

TEST_F(BinanceProtectionTest, RefusedStopCancelChangesNothing) {
  resting({algoRow(10, "sl-1", "STOP_MARKET", 95000)});
  srv_->Route("DELETE", "/fapi/v1/algoOrder", Answer::JSON(400, R"({"code":-1,"msg":"busy"})"));
  auto move = conn_->modifyTPSL(base::Background(), "BTCUSDT", 99000, 96000);
  EXPECT_EQ(move.stopID, "10");
  EXPECT_EQ(move.failure.Text(),
            "modify tp/sl on BTCUSDT: cancel the resting stop 10 (sl-1) refused, the previous "
            "stop still rests and nothing was placed: binance API error -1: busy (HTTP 400)");
  EXPECT_TRUE(placements().empty());
}

TEST_F(BinanceProtectionTest, StopCancelWithoutAVerdictVouchesForNoStop) {
  resting({algoRow(10, "sl-1", "STOP_MARKET", 95000)});
  srv_->Route("DELETE", "/fapi/v1/algoOrder", Answer::Text(502, "Bad Gateway"));
  auto move = conn_->modifyTPSL(base::Background(), "BTCUSDT", std::nullopt, 96000);
  // The cancel may have gone through: no stop id is reported as resting.
  EXPECT_EQ(move.stopID, "");
  EXPECT_EQ(move.failure.Text(),
            "modify tp/sl on BTCUSDT: cancel the resting stop 10 (sl-1) got no verdict, so that "
            "stop may or may not still rest; nothing was placed: binance API error: HTTP 502: Bad "
            "Gateway");
  EXPECT_TRUE(net::IsOutcomeUnknown(move.failure));
  EXPECT_TRUE(placements().empty());
}

TEST_F(BinanceProtectionTest, PlacementWithoutAVerdictIsUnknown) {
  srv_->Route("POST", "/fapi/v1/algoOrder", Answer::Text(200, "<html>"));
  auto r = conn_->SetStopLoss(base::Background(), "BTCUSDT", 95000);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(net::IsOutcomeUnknown(r.error())) << r.error().Text();
  srv_->Route("POST", "/fapi/v1/algoOrder", refused());
  r = conn_->SetStopLoss(base::Background(), "BTCUSDT", 95000);
  ASSERT_FALSE(r.has_value());
  EXPECT_FALSE(net::IsOutcomeUnknown(r.error())) << r.error().Text();
}

TEST_F(BinanceProtectionTest, RefusedTakeProfitCancelReArmsACancelledStop) {
  resting({algoRow(10, "sl-1", "STOP_MARKET", 95000),
           algoRow(12, "tp-1", "TAKE_PROFIT_MARKET", 99000)});
  srv_->Once("DELETE", "/fapi/v1/algoOrder", Answer::JSON(200, "{}"));
  srv_->Route("DELETE", "/fapi/v1/algoOrder", Answer::JSON(400, R"({"code":-1,"msg":"busy"})"));
  srv_->Route("POST", "/fapi/v1/algoOrder", accepted(40));
  auto move = conn_->modifyTPSL(base::Background(), "BTCUSDT", 99500, 96000);
  EXPECT_EQ(move.stopID, "40");
  EXPECT_EQ(move.failure.Text(),
            "modify tp/sl on BTCUSDT: cancel the resting take-profit 12 refused, the stop was "
            "re-armed at 95000 and nothing new was placed: binance API error -1: busy (HTTP 400)");
  auto p = placements();
  ASSERT_EQ(p.size(), 1u);
  EXPECT_EQ(p[0]["triggerPrice"], "95000.0");

  // Re-arming fails too: protection is lost.
  srv_->ClearRequests();
  srv_->Once("DELETE", "/fapi/v1/algoOrder", Answer::JSON(200, "{}"));
  srv_->Route("POST", "/fapi/v1/algoOrder", refused());
  move = conn_->modifyTPSL(base::Background(), "BTCUSDT", 99500, 96000);
  EXPECT_EQ(move.stopID, "");
  EXPECT_TRUE(move.failure.Text().starts_with(
      "BTCUSDT: cancel the resting take-profit 12 refused (binance API error -1: busy (HTTP "
      "400)) after the stop had been cancelled, and re-arming the stop at 95000 also failed"))
      << move.failure.Text();
  EXPECT_TRUE(base::Is(move.failure, ErrProtectionLost));

  // Without a cancelled stop the old take-profit simply still rests.
  resting({algoRow(12, "tp-1", "TAKE_PROFIT_MARKET", 99000)});
  move = conn_->modifyTPSL(base::Background(), "BTCUSDT", 99500, std::nullopt);
  EXPECT_EQ(move.failure.Text(),
            "modify tp/sl on BTCUSDT: cancel the resting take-profit 12 (tp-1) refused, the "
            "previous take-profit still rests and nothing was placed: binance API error -1: busy "
            "(HTTP 400)");
}

TEST_F(BinanceProtectionTest, RefusedNewStopEndsTheMoveWithoutATakeProfit) {
  resting({algoRow(12, "tp-1", "TAKE_PROFIT_MARKET", 99000)});
  srv_->Route("POST", "/fapi/v1/algoOrder", refused());
  auto move = conn_->modifyTPSL(base::Background(), "BTCUSDT", 99500, 96000);
  EXPECT_EQ(move.stopID, "");
  EXPECT_EQ(move.failure.Text(), "set SL: binance API error -2021: Order would trigger (HTTP 400)");
  EXPECT_EQ(cancelled(), std::vector<std::string>{"12"});
  auto p = placements();
  ASSERT_EQ(p.size(), 1u);
  EXPECT_EQ(p[0]["type"], "STOP_MARKET");
}

TEST_F(BinanceProtectionTest, TakeProfitMoves) {
  resting({algoRow(10, "sl-1", "STOP_MARKET", 95000),
           algoRow(12, "tp-1", "TAKE_PROFIT_MARKET", 99000)});
  srv_->Route("POST", "/fapi/v1/algoOrder", accepted(50));
  auto id = conn_->ModifyTPSLReporting(base::Background(), "BTCUSDT", 99500, std::nullopt);
  ASSERT_TRUE(id.has_value());
  EXPECT_EQ(*id, "");  // own stops stay resting and are not reported
  EXPECT_EQ(cancelled(), std::vector<std::string>{"12"});

  srv_->ClearRequests();
  srv_->Once("POST", "/fapi/v1/algoOrder", refused());
  auto move = conn_->modifyTPSL(base::Background(), "BTCUSDT", 99500, std::nullopt);
  EXPECT_EQ(move.failure.Text(),
            "BTCUSDT: take-profit move to 99500 refused (binance API error -2021: Order would "
            "trigger (HTTP 400)); the previous take-profit at 99000 was re-armed");

  srv_->Route("POST", "/fapi/v1/algoOrder", refused());
  move = conn_->modifyTPSL(base::Background(), "BTCUSDT", 99500, std::nullopt);
  EXPECT_TRUE(move.failure.Text().starts_with(
      "BTCUSDT: take-profit move failed -- the previous take-profit at 99000 was cancelled"));
  EXPECT_FALSE(base::Is(move.failure, ErrProtectionLost));

  resting({});
  move = conn_->modifyTPSL(base::Background(), "BTCUSDT", 99500, std::nullopt);
  EXPECT_EQ(move.failure.Text(), "set TP: binance API error -2021: Order would trigger (HTTP 400)");
}

TEST_F(BinanceProtectionTest, NothingGivenSendsNothing) {
  srv_->ClearRequests();
  auto id = conn_->ModifyTPSLReporting(base::Background(), "BTCUSDT", std::nullopt, std::nullopt);
  ASSERT_TRUE(id.has_value());
  EXPECT_EQ(*id, "");
  EXPECT_TRUE(conn_->ModifyTPSL(base::Background(), "BTCUSDT", std::nullopt, std::nullopt));
  EXPECT_EQ(srv_->RequestCount(), 0u);

  srv_->Route("GET", "/fapi/v1/openAlgoOrders", Answer::JSON(500, "x"));
  EXPECT_EQ(conn_->ModifyTPSL(base::Background(), "BTCUSDT", 1.0, std::nullopt).error().Text(),
            "modify tp/sl on BTCUSDT: read resting orders: get open algo orders: binance API "
            "error: HTTP 500: x");
}

}  // namespace
}  // namespace zelvor::broker::binance
