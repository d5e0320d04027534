/*
 * Runs the Bybit connector's wallet, position, leverage and protection calls against a scripted
 * fake venue, checking both what they return and which requests went out. A standing answer is set
 * per method and path, and a later one for the same path replaces it; one-time answers are used up
 * first, in the order they were queued. The protection tests keep a small order book that the
 * create handler adds to and the listing handler reads, so a stop can be placed, listed, cancelled
 * and found again. Request logs build up within a test unless it clears them.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/log.h"
#include "broker/bybit/bybit.h"
#include "broker/bybit/fake_bybit_test.h"
#include "broker/stop_move.h"
#include "net/server.h"
#include "net/url.h"
#include "testing/fake_venue_util.h"

namespace zelvor::broker::bybit {
namespace {

// The row names no accountType, so walletOf fills in the type it asked for, and the tests can tell
// a UNIFIED answer from a CONTRACT one. The equity, wallet, margin and available amounts all
// differ, so a balance read from the wrong field shows up.
const std::string kWalletRow =
    R"({"totalEquity":"1100","totalWalletBalance":"1000","totalMarginBalance":"1050",)"
    R"("totalAvailableBalance":"800","totalPerpUPL":"12.5","totalInitialMargin":"150",)"
    R"("coin":[{"coin":"USDT","equity":"1100","walletBalance":"1000","borrowAmount":"0"}]})";

using BybitAccountTest = BybitTest;

// Wallet asks for UNIFIED first and turns to CONTRACT only when the venue answered with a code
// outside 10003 to 10006 and other than 33004.
TEST_F(BybitAccountTest, WalletFallsBackToContractOnlyForOtherVenueCodes) {
  struct Case {
    std::string name;
    Answer unified;
    // True when a CONTRACT read must follow the failed UNIFIED one.
    bool fallback;
  };
  // 10001 lies just below the closed range 10003 to 10006 and falls back; 10003 and 10006 are its
  // two ends. The plain 502 yields no BybitAPIError, so there is no code to judge and the UNIFIED
  // failure stands.
  const std::vector<Case> cases = {
      {"params error", Code(10001, "bad"), true},
      {"invalid key", Code(10003, "invalid"), false},
      {"permission", Code(10005, "perm"), false},
      {"rate limit", Code(10006, "slow"), false},
      {"not unified", Code(33004, "x"), false},
      {"no venue code", Answer::Text(502, "bad gateway"), false},
  };
  for (const Case& c : cases) {
    // With the log emptied, the first and last requests looked at below both belong to this case.
    srv_->ClearRequests();
    srv_->Route("GET", "/v5/account/wallet-balance", c.unified);
    auto w = conn_->Wallet(ctx_);
    auto reqs = to("/v5/account/wallet-balance");
    // The last request is examined rather than a count, so a repeated UNIFIED read would not pass
    // for a fallback.
    const bool askedContract = !reqs.empty() && reqs.back().query == "accountType=CONTRACT";
    EXPECT_EQ(askedContract, c.fallback) << c.name;
    EXPECT_FALSE(w.has_value()) << c.name;  // the CONTRACT read fails here as well
    EXPECT_EQ(reqs.front().query, "accountType=UNIFIED") << c.name;
  }
  // The first failure is returned when the CONTRACT read fails too.
  srv_->Route("GET", "/v5/account/wallet-balance", Code(10001, "bad"));
  auto w = conn_->Wallet(ctx_);
  EXPECT_EQ(base::As<BybitAPIError>(w.error())->Code, 10001);

  // The UNIFIED read takes the first queued answer and the CONTRACT read the second.
  srv_->Once("GET", "/v5/account/wallet-balance", Code(10001, "bad"));
  srv_->Once("GET", "/v5/account/wallet-balance", List(kWalletRow));
  w = conn_->Wallet(ctx_);
  ASSERT_TRUE(w.has_value()) << w.error().Text();
  EXPECT_EQ(w->AccountType, "CONTRACT");

  // The invalid-key text reaches the credential check unchanged.
  srv_->Route("GET", "/v5/account/wallet-balance", Code(10003, "API key is invalid."));
  // 10003 stops the fallback, so the text is that of the UNIFIED read. Only its beginning is
  // compared.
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
  // Both the available balance and the available margin come from totalAvailableBalance.
  EXPECT_EQ(b->MarginAvailable, 800);
  EXPECT_EQ(b->UnrealizedPnL, 12.5);
  EXPECT_EQ(b->MarginUsed, 150);
  EXPECT_EQ(b->Shape, "");
  EXPECT_EQ(to("/v5/account/wallet-balance").at(0).query, "accountType=UNIFIED");

  auto info = conn_->GetAccountInfo(ctx_);
  ASSERT_TRUE(info.has_value()) << info.error().Text();
  EXPECT_EQ(info->AccountID, "UNIFIED");
  EXPECT_EQ(info->AccountName, "Bybit UNIFIED (" + conn_->Host() + ")");
  // The highest leverage is sought starting from 0, so an account with no rows shows 0 here, while
  // GetLeverage answers 1 for the same empty list.
  EXPECT_EQ(info->Leverage, 0);
  EXPECT_EQ(info->MaxLeverage, 100);
  // With no rows there is nothing to tell either mode from, so neither is assumed.
  EXPECT_EQ(info->PositionMode, "unknown");
  EXPECT_EQ(info->MarginMode, "unknown");
  EXPECT_EQ(info->Status, "active");
  // An empty symbol asks for the whole USDT-settled list instead of one market.
  EXPECT_EQ(to("/v5/position/list").at(0).query, "category=linear&settleCoin=USDT");

  srv_->Route("GET", "/v5/position/list",
              List(PosRow("BTCUSDT", "Buy", "1", 0, R"(,"tradeMode":1,"leverage":"25")") + "," +
                   PosRow("ETHUSDT", "Sell", "2", 0)));
  info = conn_->GetAccountInfo(ctx_);
  // The account's leverage is the highest of its rows: 25 on BTC against the row helper's own 10
  // on ETH.
  EXPECT_EQ(info->Leverage, 25);
  EXPECT_EQ(info->PositionMode, "one-way");
  // One isolated row and one cross row give no single margin mode, so the answer is unknown rather
  // than that of the first row.
  EXPECT_EQ(info->MarginMode, "unknown");
  srv_->Route("GET", "/v5/position/list",
              List(PosRow("BTCUSDT", "", "0", 2) + "," + PosRow("BTCUSDT", "Buy", "1", 1)));
  info = conn_->GetAccountInfo(ctx_);
  // One row with index 1 or 2 is enough for hedge mode, and flat rows count too: here the flat BTC
  // leg has index 2.
  EXPECT_EQ(info->PositionMode, "hedge");
  EXPECT_EQ(info->MarginMode, "cross");
}

// A level of "0" is how a row says none is set, so only levels above 0 are copied; a row of size 0
// is no position at all.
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

  // The short name is normalized to BTCUSDT before it goes into the query and before it is
  // compared with the rows. The fake gives the same two rows whatever symbol is asked, so the
  // match on the row's symbol is tested as well.
  auto one = conn_->GetPosition(ctx_, "btcusd");
  ASSERT_TRUE(one.has_value());
  ASSERT_TRUE(one->has_value());
  EXPECT_EQ(to("/v5/position/list").back().query, "category=linear&symbol=BTCUSDT");
  auto flat = conn_->GetPosition(ctx_, "ETHUSDT");
  ASSERT_TRUE(flat.has_value());
  // Flat is a successful answer holding no position, kept apart from a failed read.
  EXPECT_FALSE(flat->has_value());
}

TEST_F(BybitAccountTest, Leverage) {
  srv_->Route("GET", "/v5/position/list", List(""));
  // No row to read a leverage from counts as 1, not as a failure.
  EXPECT_EQ(*conn_->GetLeverage(ctx_, "BTCUSDT"), 1);
  srv_->Route("GET", "/v5/position/list",
              List(PosRow("BTCUSDT", "", "0", 0, R"(,"leverage":"")") + "," +
                   PosRow("BTCUSDT", "Buy", "1", 0, R"(,"leverage":"7.5")")));
  // The first row's empty leverage is not above 0, so the search goes on to the second row.
  EXPECT_EQ(*conn_->GetLeverage(ctx_, "BTCUSDT"), 7.5);

  srv_->Once("POST", "/v5/position/set-leverage", Ok("{}"));
  ASSERT_TRUE(conn_->SetLeverage(ctx_, "btcusdt", 2.5).has_value());
  // The body is compared as text: one leverage goes to both sides, as a quoted plain number
  // without trailing zeros.
  EXPECT_EQ(to("/v5/position/set-leverage").at(0).body,
            R"({"buyLeverage":"2.5","category":"linear","sellLeverage":"2.5","symbol":"BTCUSDT"})");
  srv_->Once("POST", "/v5/position/set-leverage", Code(110043, "leverage not modified"));
  // 110043 says the leverage already is what was asked, which the caller sees as success.
  EXPECT_TRUE(conn_->SetLeverage(ctx_, "BTCUSDT", 10).has_value());
  EXPECT_EQ(to("/v5/position/set-leverage").at(1).body,
            R"({"buyLeverage":"10","category":"linear","sellLeverage":"10","symbol":"BTCUSDT"})");
  // 500 is finite and above 0, so it passes the connector's own check and is sent; the refusal is
  // the venue's and reaches the caller.
  srv_->Once("POST", "/v5/position/set-leverage", Code(110013, "too high"));
  EXPECT_FALSE(conn_->SetLeverage(ctx_, "BTCUSDT", 500).has_value());
}

// This app's stop-loss and take-profit are conditional reduce-only orders, each of the share of
// the position it was placed for, under the client order id the engine names. The venue's book
// here: the orders the realtime listing shows (rows); every conditional order taken adds one, as
// the venue does, unless a case says it does not.
class BybitProtectionTest : public BybitTest {
 protected:
  void SetUp() override {
    BybitTest::SetUp();
    // Quantity step 0.001 and price tick 0.1; the rounded figures in the cases below follow from
    // these two.
    srv_->Route("GET", "/v5/market/instruments-info", List(Instr("BTCUSDT", "0.001", "0.1")));
    srv_->Route("GET", "/v5/position/list", List(PosRow("BTCUSDT", "Buy", "0.07", 0)));
    srv_->Route("GET", "/v5/order/realtime",
                [this](const net::HandlerContext& hc, const net::Request&) {
                  // A lookup by link id names one in the query; the plain listing names none and
                  // gets the whole book.
                  const std::string link =
                      net::ParseQuery(hc.RawQuery()).value_or(net::Values{}).Get("orderLinkId");
                  std::string list;
                  for (const std::string& r : *rows_) {
                    // The id is sought with its quotes, so one id that begins another does not
                    // match the longer one.
                    if (!link.empty() && r.find('"' + link + '"') == std::string::npos) continue;
                    list += (list.empty() ? "" : ",") + r;
                  }
                  return respond(List(list));
                });
    // History stays empty, so an order can be found again only through the realtime listing.
    srv_->Route("GET", "/v5/order/history", List(""));
    srv_->Route("POST", "/v5/order/create",
                [this](const net::HandlerContext&, const net::Request& req) {
                  auto body = base::json::Parse(req.body);
                  // Ids follow the size of the book at that moment: bb-1 in an empty book, bb-2
                  // when one order already stands. The tests read the order of events from this
                  // number.
                  const std::string id = "bb-" + std::to_string(rows_->size() + 1);
                  if (*adds_ && body) {
                    rows_->push_back(Row(id, testing::MemberText(*body, "orderLinkId"),
                                         testing::MemberText(*body, "triggerPrice"),
                                         testing::MemberText(*body, "qty")));
                  }
                  // The row has joined the book by now, so a lost answer leaves an order that
                  // stands at the venue though the sender got no id.
                  if (!*createLost_) {
                    return respond(Ok(R"({"orderId":")" + id + R"(","orderLinkId":""})"));
                  }
                  return respond(Answer::Text(502, "bad gateway"));
                });
    // This answers a cancel but leaves the book as it is; a test that needs the cancelled order
    // gone sets its own handler.
    srv_->Route("POST", "/v5/order/cancel", Ok(R"({"orderId":"x"})"));
  }
  static net::Response respond(const Answer& a) {
    net::Response r;
    r.status = a.status;
    r.headers = a.headers;
    r.body = a.body;
    return r;
  }
  // A conditional order of the position as the realtime listing shows it.
  static std::string Row(const std::string& id, const std::string& link, const std::string& trigger,
                         const std::string& qty) {
    // The kind "Stop" is neither a stop-loss nor a take-profit kind to ListProtective, so a row
    // counts as the app's only through its link id. With an empty one it stands for the user's own
    // order.
    return R"({"orderId":")" + id + R"(","orderLinkId":")" + link +
           R"(","symbol":"BTCUSDT","side":"Sell","orderType":"Market",)" +
           R"("orderStatus":"Untriggered","qty":")" + qty + R"(","cumExecQty":"0","leavesQty":")" +
           qty + R"(","avgPrice":"","triggerPrice":")" + trigger +
           R"(","stopOrderType":"Stop","reduceOnly":true,)" + R"("createdTime":"1700000000000"})";
  }
  // The take-profit comes before the stop-loss, as in ModifyTPSL; both have the same type, so
  // swapped arguments would still compile.
  StopMoveOutcome move(std::optional<double> tp, std::optional<double> sl, double size,
                       std::vector<std::string> recorded = {}) {
    auto venue = ProtectiveVenueOf(conn_, "btcusdt");
    EXPECT_TRUE(venue) << venue.error().Text();
    return MoveProtection(
        ctx_, "BTCUSDT", **venue,
        StopMoveRequest{
            .takeProfit = tp, .stopLoss = sl, .recorded = std::move(recorded), .size = size});
  }
  // The conditional orders sent, each as "side qty trigger direction reduceOnly idx".
  std::vector<std::string> sentOrders() {
    std::vector<std::string> out;
    for (const RecordedRequest& r : to("/v5/order/create")) {
      auto b = base::json::Parse(r.body);
      if (!b) continue;
      std::string line;
      // The two flags in a line such as "Sell 0.02 60000 2 true true 0 sl-" are reduceOnly and
      // closeOnTrigger, followed by the position index.
      for (const char* k : {"side", "qty", "triggerPrice", "triggerDirection", "reduceOnly",
                            "closeOnTrigger", "positionIdx"}) {
        line += (line.empty() ? "" : " ") + testing::ShownMember(*b, k);
      }
      // Of the link id only the prefix is kept, which tells a stop from a take-profit.
      out.push_back(line + " " + testing::MemberText(*b, "orderLinkId").substr(0, 3));
    }
    return out;
  }

  std::shared_ptr<std::vector<std::string>> rows_ = std::make_shared<std::vector<std::string>>();
  std::shared_ptr<bool> adds_ = std::make_shared<bool>(true);
  std::shared_ptr<bool> createLost_ = std::make_shared<bool>(false);  // answered 502
};

// Each level goes out as a conditional reduce-only order of the share asked, on the step, its
// level on the tick away from the worse side, triggering on the side the position loses (a stop)
// or gains (a take-profit), under an id of this app's; the user's own order is left alone.
TEST_F(BybitProtectionTest, EachLevelIsAnOrderOfTheShareAskedUnderTheAppsID) {
  struct Case {
    std::string side;
    int idx;
    std::optional<double> tp, sl;
    std::vector<std::string> sent;
  };
  // Levels round down on a long and up on a short: 64999.95 becomes 64999.9, 65199.95 becomes
  // 65200. Direction 1 triggers on a rising price and 2 on a falling one, so a long's stop has 2,
  // while a short's stop and a long's take-profit have 1.
  const std::vector<Case> cases = {
      {"Buy", 0, std::nullopt, 64999.95, {"Sell 0.02 64999.9 2 true true 0 sl-"}},
      {"Sell", 2, std::nullopt, 65199.95, {"Buy 0.02 65200 1 true true 2 sl-"}},
      {"Buy",
       0,
       70000.07,
       60000.05,
       {"Sell 0.02 60000 2 true true 0 sl-", "Sell 0.02 70000 1 true true 0 tp-"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sent.front());
    // In the first two cases the user's order stands at the very level the new stop rounds to, so
    // telling orders apart by level would take it for the app's.
    srv_->ClearRequests();
    *rows_ = {Row("user-1", "", c.side == "Buy" ? "64999.9" : "65200", "0.05")};
    srv_->Route("GET", "/v5/position/list", List(PosRow("BTCUSDT", c.side, "0.07", c.idx)));
    // 0.0205 is cut down to the 0.001 step, giving 0.02; rounding up would close more than the
    // share asked.
    const StopMoveOutcome moved = move(c.tp, c.sl, 0.0205);
    ASSERT_FALSE(moved.failure) << moved.failure.Text();
    // The user's order is the first in the book, so the stop is bb-2. In the case with both levels
    // this also shows that the stop is sent before the take-profit.
    EXPECT_EQ(moved.stopID, "bb-2");
    EXPECT_EQ(sentOrders(), c.sent);
    EXPECT_TRUE(to("/v5/order/cancel").empty()) << "the user's order is not the app's";
    EXPECT_TRUE(to("/v5/position/trading-stop").empty()) << "the position's own levels are set";
  }
}

// A move replaces only this app's own order: it is cancelled by its id, and the new one goes out
// sized as asked; the user's order of the position stays.
TEST_F(BybitProtectionTest, AMoveCancelsOnlyTheAppsOwnOrder) {
  *rows_ = {Row("user-1", "", "60000", "0.05"), Row("app-1", "sl-by-1-1", "60000", "0.02")};
  // Replaces the handler from SetUp, so that the cancelled order really leaves the book. A row is
  // dropped only when both the request and the row name app-1.
  srv_->Route("POST", "/v5/order/cancel",
              [this](const net::HandlerContext&, const net::Request& req) {
                std::erase_if(*rows_, [&](const std::string& r) {
                  return req.body.find(R"("app-1")") != std::string::npos &&
                         r.find(R"("app-1")") != std::string::npos;
                });
                return respond(Ok(R"({"orderId":"app-1"})"));
              });
  const StopMoveOutcome moved = move(std::nullopt, 61000, 0.02);
  ASSERT_FALSE(moved.failure) << moved.failure.Text();
  ASSERT_EQ(to("/v5/order/cancel").size(), 1u);
  EXPECT_EQ(to("/v5/order/cancel")[0].body,
            R"({"category":"linear","orderId":"app-1","symbol":"BTCUSDT"})");
  EXPECT_EQ(sentOrders(), std::vector<std::string>{"Sell 0.02 61000 2 true true 0 sl-"});
  // The book held two orders, and the id is its size plus one: bb-2 means the old stop was gone
  // before the new one was sent. Placed first, it would have been bb-3.
  EXPECT_EQ(moved.stopID, "bb-2");
  EXPECT_EQ(moved.stopLevel, 61000);
}

// Named by the symbol alone a level carries no share of the position: nothing is sent. Nor without
// a share, a position, or a level the tick can take.
TEST_F(BybitProtectionTest, NothingSentWithoutAShareAPositionOrAPlaceableLevel) {
  // With neither level given there is nothing to change, which is a success without a request.
  ASSERT_TRUE(conn_->ModifyTPSL(ctx_, "BTCUSDT", std::nullopt, std::nullopt).has_value());
  EXPECT_EQ(srv_->RequestCount(), 0u);
  // WithoutStopID drops the stop id from the reporting call's result, giving it the same type as
  // the other two so that one loop can check all three.
  for (auto r :
       {conn_->SetStopLoss(ctx_, "btcusdt", 60000), conn_->SetTakeProfit(ctx_, "BTCUSDT", 70000),
        WithoutStopID(conn_->ModifyTPSLReporting(ctx_, "BTCUSDT", 70000, 60000))}) {
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().Text().find("is an order sized to its own share of the position, and this "
                                    "call names no share"),
              std::string::npos)
        << r.error().Text();
  }
  // The refusal comes before the position or the instrument is even read.
  EXPECT_EQ(srv_->RequestCount(), 0u);

  const StopMoveOutcome unsized = move(std::nullopt, 60000, 0);
  ASSERT_TRUE(unsized.failure);
  EXPECT_NE(unsized.failure.Text().find("a stop-loss of this app is sized to its own share of "
                                        "the BTCUSDT position, and none was given"),
            std::string::npos)
      << unsized.failure.Text();

  srv_->Route("GET", "/v5/position/list", List(PosRow("BTCUSDT", "", "0", 0)));
  // The message below is built in layers: openRowOf finds no row above size 0, the venue's
  // Position names the trading-stop, and the engine puts the move in front.
  const StopMoveOutcome flat = move(std::nullopt, 60000, 0.02);
  ASSERT_TRUE(flat.failure);
  EXPECT_EQ(flat.failure.Text(),
            "modify tp/sl on BTCUSDT: trading-stop on BTCUSDT: no open position found for BTCUSDT");

  srv_->Route("GET", "/v5/position/list", List(PosRow("BTCUSDT", "Buy", "1", 0)));
  // The level is put on the tick before any cancel, so one that cannot be placed leaves the
  // standing protection untouched.
  const StopMoveOutcome zero = move(std::nullopt, 0, 0.02);
  ASSERT_TRUE(zero.failure);
  EXPECT_EQ(
      zero.failure.Text(),
      "modify tp/sl on BTCUSDT: the new stop at 0 cannot be placed (bybit: stop-loss 0 cannot "
      "be placed on a 0.1 tick: value 0 is not positive); nothing was cancelled");
  // The log was not cleared on the way, so this covers all three failed moves.
  EXPECT_TRUE(sentOrders().empty());
}

// An order whose answer is lost is never sent again: the one listed under its link id is the stop.
TEST_F(BybitProtectionTest, AStopWhoseAnswerIsLostIsFoundByItsLinkIDNeverSentAgain) {
  *createLost_ = true;
  const StopMoveOutcome lost = move(std::nullopt, 60000, 0.02);
  ASSERT_FALSE(lost.failure) << lost.failure.Text();
  // The create's answer carried no id, so bb-1 can only have come from the listing.
  EXPECT_EQ(lost.stopID, "bb-1");
  EXPECT_EQ(sentOrders().size(), 1u);
}

// A row whose size is not a number is held at a size nobody can tell: the list says it is not
// whole rather than read the leg as flat, and the symbol's own read fails.
TEST_F(BybitAccountTest, APositionWhoseSizeIsNotANumberIsNotFlat) {
  srv_->Route("GET", "/v5/position/list",
              List(PosRow("ETHUSDT", "Buy", "", 0) + "," + PosRow("BTCUSDT", "Buy", "0.01", 0)));
  // The unreadable row comes first, yet the BTC row after it is still read and travels inside the
  // error.
  auto listed = conn_->GetPositions(ctx_);
  ASSERT_FALSE(listed.has_value()) << "the ETH leg would read as flat";
  const auto* partial = base::As<UnreadPositionRows>(listed.error());
  ASSERT_NE(partial, nullptr) << listed.error().Text();
  EXPECT_EQ(partial->unread, std::vector<std::string>{"ETHUSDT"});
  ASSERT_EQ(partial->read.size(), 1u);
  EXPECT_EQ(partial->read[0].Symbol, "BTCUSDT");
  // An empty optional here would tell the caller that the market is flat, so the read has to fail
  // instead.
  EXPECT_FALSE(conn_->GetPosition(ctx_, "ETHUSDT").has_value());
}

}  // namespace
}  // namespace zelvor::broker::bybit
