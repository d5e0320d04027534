#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/log.h"
#include "broker/bybit/bybit.h"
#include "broker/bybit/fake_bybit_test.h"
#include "broker/stop_move.h"
#include "net/server.h"

namespace zelvor::broker::bybit {
namespace {

const std::string kWalletRow =
    R"({"totalEquity":"1100","totalWalletBalance":"1000","totalMarginBalance":"1050",)"
    R"("totalAvailableBalance":"800","totalPerpUPL":"12.5","totalInitialMargin":"150",)"
    R"("coin":[{"coin":"USDT","equity":"1100","walletBalance":"1000","borrowAmount":"0"}]})";

using BybitAccountTest = BybitTest;

TEST_F(BybitAccountTest, WalletFallsBackToContractOnlyForOtherVenueCodes) {
  struct Case {
    std::string name;
    Answer unified;
    bool fallback;
  };
  const std::vector<Case> cases = {
      {"params error", Code(10001, "bad"), true},
      {"invalid key", Code(10003, "invalid"), false},
      {"permission", Code(10005, "perm"), false},
      {"rate limit", Code(10006, "slow"), false},
      {"not unified", Code(33004, "x"), false},
      {"no venue code", Answer::Text(502, "bad gateway"), false},
  };
  for (const Case& c : cases) {
    srv_->ClearRequests();
    srv_->Route("GET", "/v5/account/wallet-balance", c.unified);
    auto w = conn_->Wallet(ctx_);
    auto reqs = to("/v5/account/wallet-balance");
    const bool askedContract = !reqs.empty() && reqs.back().query == "accountType=CONTRACT";
    EXPECT_EQ(askedContract, c.fallback) << c.name;
    EXPECT_FALSE(w.has_value()) << c.name;  // the CONTRACT read fails here as well
    EXPECT_EQ(reqs.front().query, "accountType=UNIFIED") << c.name;
  }
  // The first failure is returned when the CONTRACT read fails too.
  srv_->Route("GET", "/v5/account/wallet-balance", Code(10001, "bad"));
  auto w = conn_->Wallet(ctx_);
  EXPECT_EQ(base::As<BybitAPIError>(w.error())->Code, 10001);

  srv_->Once("GET", "/v5/account/wallet-balance", Code(10001, "bad"));
  srv_->Once("GET", "/v5/account/wallet-balance", List(kWalletRow));
  w = conn_->Wallet(ctx_);
  ASSERT_TRUE(w.has_value()) << w.error().Text();
  EXPECT_EQ(w->AccountType, "CONTRACT");

  // The invalid-key text reaches the credential check unchanged.
  srv_->Route("GET", "/v5/account/wallet-balance", Code(10003, "API key is invalid."));
  auto v = conn_->ValidateCredentials(ctx_);
  ASSERT_FALSE(v.has_value());
  EXPECT_TRUE(v.error().Text().starts_with("bybit: API key invalid on " + conn_->Host()));
}

TEST_F(BybitAccountTest, BalanceAndAccountInfo) {
  srv_->Route("GET", "/v5/account/wallet-balance", List(kWalletRow));
  srv_->Route("GET", "/v5/position/list", List(""));
  auto b = conn_->GetBalance(ctx_);
  ASSERT_TRUE(b.has_value()) << b.error().Text();
  EXPECT_EQ(b->Currency, "USDT");
  EXPECT_EQ(b->TotalBalance, 1000);
  EXPECT_EQ(b->AvailableBalance, 800);
  EXPECT_EQ(b->MarginAvailable, 800);
  EXPECT_EQ(b->UnrealizedPnL, 12.5);
  EXPECT_EQ(b->MarginUsed, 150);
  EXPECT_EQ(b->Shape, "");
  EXPECT_EQ(to("/v5/account/wallet-balance").at(0).query, "accountType=UNIFIED");

  auto info = conn_->GetAccountInfo(ctx_);
  ASSERT_TRUE(info.has_value()) << info.error().Text();
  EXPECT_EQ(info->AccountID, "UNIFIED");
  EXPECT_EQ(info->AccountName, "Bybit UNIFIED (" + conn_->Host() + ")");
  EXPECT_EQ(info->Leverage, 0);
  EXPECT_EQ(info->MaxLeverage, 100);
  EXPECT_EQ(info->PositionMode, "unknown");
  EXPECT_EQ(info->MarginMode, "unknown");
  EXPECT_EQ(info->Status, "active");
  EXPECT_EQ(to("/v5/position/list").at(0).query, "category=linear&settleCoin=USDT");

  srv_->Route("GET", "/v5/position/list",
              List(PosRow("BTCUSDT", "Buy", "1", 0, R"(,"tradeMode":1,"leverage":"25")") + "," +
                   PosRow("ETHUSDT", "Sell", "2", 0)));
  info = conn_->GetAccountInfo(ctx_);
  EXPECT_EQ(info->Leverage, 25);
  EXPECT_EQ(info->PositionMode, "one-way");
  EXPECT_EQ(info->MarginMode, "unknown");
  srv_->Route("GET", "/v5/position/list",
              List(PosRow("BTCUSDT", "", "0", 2) + "," + PosRow("BTCUSDT", "Buy", "1", 1)));
  info = conn_->GetAccountInfo(ctx_);
  EXPECT_EQ(info->PositionMode, "hedge");
  EXPECT_EQ(info->MarginMode, "cross");
}

TEST_F(BybitAccountTest, PositionsSkipFlatRowsAndZeroLevels) {
  srv_->Route("GET", "/v5/position/list",
              List(PosRow("BTCUSDT", "Sell", "0.5", 0, R"(,"stopLoss":"0","takeProfit":"60000")") +
                   "," + PosRow("ETHUSDT", "", "0", 0)));
  auto ps = conn_->GetPositions(ctx_);
  ASSERT_TRUE(ps.has_value()) << ps.error().Text();
  ASSERT_EQ(ps->size(), 1u);
  const Position& p = ps->front();
  EXPECT_EQ(p.Symbol, "BTCUSDT");
  EXPECT_EQ(p.Side, "short");
  EXPECT_EQ(p.Quantity, 0.5);
  EXPECT_EQ(p.EntryPrice, 65000);
  EXPECT_EQ(p.Leverage, 10);
  EXPECT_FALSE(p.StopLoss.has_value());
  EXPECT_EQ(p.TakeProfit, 60000);
  EXPECT_EQ(p.MarginMode, "cross");
  EXPECT_EQ(p.OpenedAt, base::Time::UnixMilli(1700000000000));

  auto one = conn_->GetPosition(ctx_, "btcusd");
  ASSERT_TRUE(one.has_value());
  ASSERT_TRUE(one->has_value());
  EXPECT_EQ(to("/v5/position/list").back().query, "category=linear&symbol=BTCUSDT");
  auto flat = conn_->GetPosition(ctx_, "ETHUSDT");
  ASSERT_TRUE(flat.has_value());
  EXPECT_FALSE(flat->has_value());
}

TEST_F(BybitAccountTest, Leverage) {
  srv_->Route("GET", "/v5/position/list", List(""));
  EXPECT_EQ(*conn_->GetLeverage(ctx_, "BTCUSDT"), 1);
  srv_->Route("GET", "/v5/position/list",
              List(PosRow("BTCUSDT", "", "0", 0, R"(,"leverage":"")") + "," +
                   PosRow("BTCUSDT", "Buy", "1", 0, R"(,"leverage":"7.5")")));
  EXPECT_EQ(*conn_->GetLeverage(ctx_, "BTCUSDT"), 7.5);

  srv_->Once("POST", "/v5/position/set-leverage", Ok("{}"));
  ASSERT_TRUE(conn_->SetLeverage(ctx_, "btcusdt", 2.5).has_value());
  EXPECT_EQ(to("/v5/position/set-leverage").at(0).body,
            R"({"buyLeverage":"2.5","category":"linear","sellLeverage":"2.5","symbol":"BTCUSDT"})");
  srv_->Once("POST", "/v5/position/set-leverage", Code(110043, "leverage not modified"));
  EXPECT_TRUE(conn_->SetLeverage(ctx_, "BTCUSDT", 10).has_value());
  EXPECT_EQ(to("/v5/position/set-leverage").at(1).body,
            R"({"buyLeverage":"10","category":"linear","sellLeverage":"10","symbol":"BTCUSDT"})");
  srv_->Once("POST", "/v5/position/set-leverage", Code(110013, "too high"));
  EXPECT_FALSE(conn_->SetLeverage(ctx_, "BTCUSDT", 500).has_value());
}

class BybitProtectionTest : public BybitTest {
 protected:
  void SetUp() override {
    BybitTest::SetUp();
    srv_->Route("GET", "/v5/market/instruments-info", List(Instr("BTCUSDT", "0.001", "0.1")));
    srv_->Route("POST", "/v5/position/trading-stop", Ok("{}"));
  }
  std::string stopBody() {
    auto reqs = to("/v5/position/trading-stop");
    EXPECT_EQ(reqs.size(), 1u);
    return reqs.empty() ? "" : reqs.back().body;
  }
};

TEST_F(BybitProtectionTest, LevelsRoundAwayFromTheWorseSide) {
  struct Case {
    std::string side;
    int idx;
    std::optional<double> tp, sl;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"Buy", 0, std::nullopt, 64999.95,
       R"({"category":"linear","positionIdx":0,"slTriggerBy":"MarkPrice","stopLoss":"64999.9",)"
       R"("symbol":"BTCUSDT","tpslMode":"Full"})"},
      {"Sell", 2, std::nullopt, 65199.95,
       R"({"category":"linear","positionIdx":2,"slTriggerBy":"MarkPrice","stopLoss":"65200",)"
       R"("symbol":"BTCUSDT","tpslMode":"Full"})"},
      {"Buy", 1, 70000.07, std::nullopt,
       R"({"category":"linear","positionIdx":1,"symbol":"BTCUSDT","takeProfit":"70000",)"
       R"("tpTriggerBy":"MarkPrice","tpslMode":"Full"})"},
      {"Buy", 0, 70000.07, 60000.05,
       R"({"category":"linear","positionIdx":0,"slTriggerBy":"MarkPrice","stopLoss":"60000",)"
       R"("symbol":"BTCUSDT","takeProfit":"70000","tpTriggerBy":"MarkPrice","tpslMode":"Full"})"},
  };
  for (const Case& c : cases) {
    srv_->ClearRequests();
    srv_->Route("GET", "/v5/position/list", List(PosRow("BTCUSDT", c.side, "1", c.idx)));
    auto id = conn_->ModifyTPSLReporting(ctx_, "btcusdt", c.tp, c.sl);
    ASSERT_TRUE(id.has_value()) << c.body << ": " << id.error().Text();
    EXPECT_EQ(*id, "");
    EXPECT_EQ(stopBody(), c.body);
  }
  srv_->ClearRequests();
  ASSERT_TRUE(conn_->SetTakeProfit(ctx_, "BTCUSDT", 70000.07).has_value());
  EXPECT_EQ(stopBody().find("stopLoss"), std::string::npos);
  srv_->ClearRequests();
  ASSERT_TRUE(conn_->SetStopLoss(ctx_, "BTCUSDT", 60000).has_value());
  EXPECT_EQ(stopBody().find("takeProfit"), std::string::npos);
}

// The position carries its levels under no order id: the engine's listing shows them as the
// position's one protective entry with an empty order and client id, and shows nothing when the
// position carries none (the user cleared them), so that no empty "order" is there to look for.
TEST_F(BybitProtectionTest, ThePositionsLevelsAreListedUnderNoIDAndNothingWithoutThem) {
  auto venue = conn_->ProtectiveOrders("BTCUSDT");
  ASSERT_TRUE(venue) << venue.error().Text();
  EXPECT_FALSE((*venue)->Settings().namesOrders);
  srv_->Route("GET", "/v5/position/list",
              List(PosRow("BTCUSDT", "Buy", "1", 0, R"(,"stopLoss":"60000","takeProfit":"0")")));
  auto listed = (*venue)->ListProtective(ctx_);
  ASSERT_TRUE(listed) << listed.error().Text();
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].OrderID, "");
  EXPECT_EQ((*listed)[0].ClientOrderID, "");
  EXPECT_EQ((*listed)[0].Stop, 60000);
  EXPECT_FALSE((*listed)[0].TakeProfit);
  srv_->Route("GET", "/v5/position/list",
              List(PosRow("BTCUSDT", "Buy", "1", 0, R"(,"stopLoss":"0","takeProfit":"")")));
  listed = (*venue)->ListProtective(ctx_);
  ASSERT_TRUE(listed) << listed.error().Text();
  EXPECT_TRUE(listed->empty()) << "a position without levels listed an empty order";
}

TEST_F(BybitProtectionTest, NothingSentWithoutLevelsPositionOrPlaceableLevel) {
  ASSERT_TRUE(conn_->ModifyTPSL(ctx_, "BTCUSDT", std::nullopt, std::nullopt).has_value());
  EXPECT_EQ(srv_->RequestCount(), 0u);

  srv_->Route("GET", "/v5/position/list", List(PosRow("BTCUSDT", "", "0", 0)));
  auto r = conn_->SetStopLoss(ctx_, "btcusdt", 60000);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(),
            "modify tp/sl on BTCUSDT: trading-stop on BTCUSDT: no open position found for BTCUSDT");

  srv_->Route("GET", "/v5/position/list", List(PosRow("BTCUSDT", "Buy", "1", 0)));
  r = conn_->SetStopLoss(ctx_, "BTCUSDT", 0);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(
      r.error().Text(),
      "modify tp/sl on BTCUSDT: the new stop at 0 cannot be placed (bybit: stop-loss 0 cannot "
      "be placed on a 0.1 tick: value 0 is not positive); nothing was cancelled");
  EXPECT_TRUE(to("/v5/position/trading-stop").empty());
}

TEST_F(BybitProtectionTest, AlreadySetIsSuccessAndUnreadableTickSendsUnrounded) {
  srv_->Route("GET", "/v5/position/list", List(PosRow("BTCUSDT", "Buy", "1", 0)));
  srv_->Route("POST", "/v5/position/trading-stop", Code(34040, "not modified"));
  base::LogCapture logs;
  EXPECT_TRUE(conn_->SetStopLoss(ctx_, "BTCUSDT", 60000).has_value());
  EXPECT_TRUE(
      logs.Contains("[BYBIT] trading-stop on BTCUSDT: level already set (34040), treated "
                    "as success"));
  srv_->Route("POST", "/v5/position/trading-stop", Code(10001, "bad"));
  EXPECT_FALSE(conn_->SetStopLoss(ctx_, "BTCUSDT", 60000).has_value());

  resetBybitInstrumentCache();
  srv_->ClearRequests();
  srv_->Route("GET", "/v5/market/instruments-info", List(""));
  srv_->Route("POST", "/v5/position/trading-stop", Ok("{}"));
  ASSERT_TRUE(conn_->SetStopLoss(ctx_, "BTCUSDT", 64999.95).has_value());
  EXPECT_NE(stopBody().find(R"("stopLoss":"64999.95")"), std::string::npos);
  EXPECT_TRUE(logs.Contains("sending stop levels unrounded"));
}

// The position carries the levels: a move the venue refuses leaves the old stop on it, and a
// setting without a verdict is read back from the position before anything else is said.
TEST_F(BybitProtectionTest, ARefusedOrUnansweredMoveIsReadBackFromThePosition) {
  struct Case {
    std::string name;
    Answer answer;      // the trading stop's answer
    bool takes = true;  // the venue sets the level all the same
    std::string text;   // "" for success
    std::string stopAfter;
  };
  const Case cases[] = {
      {"new stop refused, the previous one stays", Code(10001, "stop loss invalid"), false,
       "modify tp/sl on BTCUSDT: bybit /v5/position/trading-stop on ", "60000"},
      {"no verdict, and the position shows the new stop", Answer::Text(502, "bad gateway"), true,
       "", "61000"},
      {"no verdict, and the position still shows the old stop", Answer::Text(502, "bad gateway"),
       false, "modify tp/sl on BTCUSDT: bybit /v5/position/trading-stop on ", "60000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto stop = std::make_shared<std::string>("60000");
    srv_->Route("GET", "/v5/position/list",
                [stop](const net::HandlerContext&, const net::Request&) {
                  const Answer a =
                      List(PosRow("BTCUSDT", "Buy", "1", 0, R"(,"stopLoss":")" + *stop + R"(")"));
                  net::Response r;
                  r.status = a.status;
                  r.headers = a.headers;
                  r.body = a.body;
                  return r;
                });
    srv_->Route("POST", "/v5/position/trading-stop",
                [stop, c](const net::HandlerContext&, const net::Request&) {
                  if (c.takes) *stop = "61000";
                  net::Response r;
                  r.status = c.answer.status;
                  r.headers = c.answer.headers;
                  r.body = c.answer.body;
                  return r;
                });
    auto moved = conn_->ModifyTPSLReporting(ctx_, "BTCUSDT", std::nullopt, 61000);
    EXPECT_EQ(*stop, c.stopAfter);
    if (c.text.empty()) {
      EXPECT_TRUE(moved) << moved.error().Text();
      continue;
    }
    ASSERT_FALSE(moved);
    EXPECT_TRUE(moved.error().Text().starts_with(c.text)) << moved.error().Text();
    EXPECT_TRUE(moved.error().Text().ends_with("; the position keeps its previous levels"))
        << moved.error().Text();
    EXPECT_FALSE(base::Is(moved.error(), ErrProtectionLost));
  }
}

// A row whose size is not a number is held at a size nobody can tell: the list says it is not
// whole rather than read the leg as flat, and the symbol's own read fails.
TEST_F(BybitAccountTest, APositionWhoseSizeIsNotANumberIsNotFlat) {
  srv_->Route("GET", "/v5/position/list",
              List(PosRow("ETHUSDT", "Buy", "", 0) + "," + PosRow("BTCUSDT", "Buy", "0.01", 0)));
  auto listed = conn_->GetPositions(ctx_);
  ASSERT_FALSE(listed.has_value()) << "the ETH leg would read as flat";
  const auto* partial = base::As<UnreadPositionRows>(listed.error());
  ASSERT_NE(partial, nullptr) << listed.error().Text();
  EXPECT_EQ(partial->unread, std::vector<std::string>{"ETHUSDT"});
  ASSERT_EQ(partial->read.size(), 1u);
  EXPECT_EQ(partial->read[0].Symbol, "BTCUSDT");
  EXPECT_FALSE(conn_->GetPosition(ctx_, "ETHUSDT").has_value());
}

}  // namespace
}  // namespace zelvor::broker::bybit
