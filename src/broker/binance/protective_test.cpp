/*
 * Checks how the Binance futures connector places, moves and reads back stops and take-profits.
 * The tests work at two levels: one fixture scripts fixed answers per path and inspects the
 * requests the connector sent, the other runs whole moves against a fake venue that keeps its own
 * book and compares what rests afterwards. A move passes from the connector through the shared
 * stop-move engine and back into the connector's placing and cancelling. Its result is judged by
 * the orders left resting, the reported stop id and the exact failure text. The price-filter cache
 * outlives a connector, so tests that depend on a fresh read of the filters reset it first.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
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
#include "broker/factory.h"
#include "broker/risk.h"
#include "broker/stop_move.h"
#include "net/outcome.h"
#include "net/url.h"
#include "testing/fake_binance.h"
#include "testing/scripted_server.h"
#include "timeutil/timeutil.h"

namespace zelvor::broker::binance {
namespace {

using testing::Answer;
using testing::ScriptedServer;

// The tick of 0.10 drives the trigger rounding checked below. The lot step matters just for orders
// that carry a size, not for those that close the whole position.
const char* kTickInfo =
    R"({"symbols":[{"symbol":"BTCUSDT","filters":[{"filterType":"PRICE_FILTER","tickSize":"0.10"},)"
    R"({"filterType":"LOT_SIZE","stepSize":"0.001"}]}]})";
// With positionSide BOTH the sign of positionAmt gives the direction, so this is a long of 0.5 and
// its protective orders must sell.
const char* kLong = R"([{"symbol":"BTCUSDT","positionAmt":"0.5","positionSide":"BOTH"}])";
// The negative amount makes this a short of 0.5, whose protective orders buy and whose triggers
// round down.
const char* kShort = R"([{"symbol":"BTCUSDT","positionAmt":"-0.5","positionSide":"BOTH"}])";

// One row of the open conditional orders listing. The side is fixed to SELL, so a row fits the
// long position. The client id decides whether the connector counts the order as its own: "sl-"
// and "tp-" do. Arguments go into the JSON unescaped, so they must not contain quotes or
// backslashes.
std::string algoRow(int id, const std::string& client, const std::string& type, double trigger,
                    const std::string& symbol = "BTCUSDT") {
  return base::Sprintf(
      R"({"algoId":%d,"clientAlgoId":"%s","algoStatus":"NEW","symbol":"%s","side":"SELL",)"
      R"("orderType":"%s","triggerPrice":"%v"})",
      id, client, symbol, type, trigger);
}

// A placement the venue took. Routed as a standing answer it gives the same id to each placement,
// so tests that place several orders tell them apart by the requests and not by the ids.
Answer accepted(int id) {
  return Answer::JSON(200, base::Sprintf(R"({"algoId":%d,"algoStatus":"NEW"})", id));
}
// A definite refusal: an error status with a venue code in the body. The connector can treat the
// order as not placed, unlike after a 503 or an unreadable answer.
Answer refused() { return Answer::JSON(400, R"({"code":-2021,"msg":"Order would trigger"})"); }

// Decodes a form body or a query string. Text that does not parse gives an empty map, which then
// shows up as failed field checks in the calling test; of a repeated key the first value is kept.
std::map<std::string, std::string> form(const std::string& body) {
  std::map<std::string, std::string> out;
  if (auto v = net::ParseQuery(body)) {
    for (const auto& [k, val] : v->Pairs()) out.emplace(k, val);
  }
  return out;
}

// Fixture over a scripted server that holds no state: a cancel or placement does not change what
// the next listing returns. It suits checks of single requests and of error texts, while moves
// whose effect on the book matters use the second fixture.
class BinanceProtectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The clock override is global to the process, so TearDown has to undo it or later tests would
    // run at this frozen time.
    timeutil::SetClockForTest([] { return base::Time::Date(2026, 3, 2, 15, 30); });
    auto s = ScriptedServer::Start();
    ASSERT_TRUE(s.has_value()) << s.error().Text();
    srv_ = std::move(*s);
    conn_ = NewBinanceConnector("k", "s", srv_->URL(), false);
    // Default answers describe a long with no ordinary orders and a venue that accepts cancels.
    // The conditional order listing and placements have no default, so a test that needs them must
    // route them itself.
    srv_->Route("GET", "/fapi/v1/exchangeInfo", Answer::JSON(200, kTickInfo));
    srv_->Route("GET", "/fapi/v2/positionRisk", Answer::JSON(200, kLong));
    srv_->Route("GET", "/fapi/v1/openOrders", Answer::JSON(200, "[]"));
    srv_->Route("DELETE", "/fapi/v1/algoOrder", Answer::JSON(200, R"({"code":"200"})"));
  }
  void TearDown() override { timeutil::ResetClockForTest(); }

  // Sets the conditional orders the venue lists. An empty vector gives "[]", which a test needs
  // before a move even when nothing rests, since the move begins by reading this listing.
  void resting(const std::vector<std::string>& rows) {
    std::string body = "[";
    for (std::size_t i = 0; i < rows.size(); ++i) body += (i ? "," : "") + rows[i];
    srv_->Route("GET", "/fapi/v1/openAlgoOrders", Answer::JSON(200, body + "]"));
  }
  // Placing and cancelling share one path and differ by method alone, so the filter on POST keeps
  // cancels out of the count. Placements come back in the order they were sent.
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
  // This stands for the three placements that follow, so the id 501 belongs to each of them.
  srv_->Route("POST", "/fapi/v1/algoOrder", accepted(501));
  // The symbol is given in lower case and without the final T to show that it is normalized before
  // it reaches the request.
  ASSERT_TRUE(conn_->SetStopLoss(base::Background(), "btcusd", 95000.123));
  // A direct placement reads the position anew each time, so swapping the answer between calls is
  // enough to turn the next order into one for a short.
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
  // At a tick of 0.1 the level 95000.123 lies between 95000.1 and 95000.2. A sell trigger rounds
  // up to 95000.2, and the buy trigger of the short below rounds down to 95000.1.
  EXPECT_EQ(p[0]["triggerPrice"], "95000.2");
  EXPECT_TRUE(p[0]["clientAlgoId"].starts_with("sl-"));
  // Without a size the order closes the whole position, and quantity and reduceOnly are left out.
  // The check uses contains because indexing the map would insert the missing key with an empty
  // value.
  EXPECT_FALSE(p[0].contains("quantity"));
  EXPECT_FALSE(p[0].contains("reduceOnly"));
  EXPECT_TRUE(p[0].contains("signature"));
  EXPECT_EQ(p[1]["side"], "BUY");
  EXPECT_EQ(p[1]["triggerPrice"], "95000.1");
  EXPECT_EQ(p[2]["type"], "TAKE_PROFIT_MARKET");
  EXPECT_EQ(p[2]["triggerPrice"], "90000.0");
  EXPECT_TRUE(p[2]["clientAlgoId"].starts_with("tp-"));
  // Placing records the id as a conditional order together with its symbol. Cancelling depends on
  // that mark, because conditional orders are cancelled through a different call than ordinary
  // ones.
  EXPECT_TRUE(conn_->isAlgoOrder("501"));
  EXPECT_EQ(conn_->lookupSymbol("501"), "BTCUSDT");
}

// Walks placeConditional's failure exits: no position, a status that is not accepted, a venue
// error, an unreadable answer and a failed position read. Each has its own text, so a caller can
// tell which stage stopped the order.
TEST_F(BinanceProtectionTest, PlacementRefusals) {
  srv_->Route("GET", "/fapi/v2/positionRisk", Answer::JSON(200, "[]"));
  auto none = conn_->SetTakeProfit(base::Background(), "BTCUSDT", 1);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().Text(),
            "broker: no position to reduce: cannot set a take profit on BTCUSDT with no open "
            "position");
  EXPECT_TRUE(base::Is(none.error(), ErrNothingToReduce));

  // The long has to be back before the next cases, or each would end at the missing position and
  // never send an order.
  srv_->Route("GET", "/fapi/v2/positionRisk", Answer::JSON(200, kLong));
  // HTTP 200 alone does not count as success: an order that the answer reports as already
  // cancelled protects nothing, so it is returned as a rejection.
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

// A stop and a take-profit set together are placed against one read of the position, and the
// symbol's tick comes from the one read of its filters.
TEST_F(BinanceProtectionTest, BothLevelsArePlacedAgainstOneRead) {
  // Without the reset an earlier test's cached tick could serve this one, and the count of filter
  // reads at the end would be 0 instead of 1.
  resetBinancePriceFilterCache();
  resting({});
  srv_->Route("POST", "/fapi/v1/algoOrder", accepted(30));
  // The argument order is take-profit, then stop-loss, while the orders go out the other way
  // round, stop first.
  auto id = conn_->ModifyTPSLReporting(base::Background(), "BTCUSDT", 99000, 95000);
  ASSERT_TRUE(id.has_value()) << id.error().Text();
  auto p = placements();
  ASSERT_EQ(p.size(), 2u);
  EXPECT_EQ(p[0]["type"], "STOP_MARKET");
  EXPECT_EQ(p[1]["type"], "TAKE_PROFIT_MARKET");
  EXPECT_EQ(p[1]["side"], "SELL");
  // Reading the position once keeps the side of both orders consistent. The venue adapter stores
  // the position it read for the move and hands it to each placement, which then skips its own
  // read.
  EXPECT_EQ(srv_->RequestsTo("/fapi/v2/positionRisk").size(), 1u);
  EXPECT_EQ(srv_->RequestsTo("/fapi/v1/exchangeInfo").size(), 1u);
}

// The old stop must be gone before a new one is placed. When its cancel is refused the move ends
// there, still reports the old stop's id 10 as the resting one, and does not place the take-profit
// either.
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

TEST_F(BinanceProtectionTest, PlacementWithoutAVerdictIsUnknown) {
  // An HTML page with status 200 does not say whether the order was taken. The failure is marked
  // as outcome unknown, since treating it as a refusal could lead to a second order.
  srv_->Route("POST", "/fapi/v1/algoOrder", Answer::Text(200, "<html>"));
  auto r = conn_->SetStopLoss(base::Background(), "BTCUSDT", 95000);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(net::IsOutcomeUnknown(r.error())) << r.error().Text();
  // A clear refusal must not carry that mark, because the caller may then act on the order not
  // existing.
  srv_->Route("POST", "/fapi/v1/algoOrder", refused());
  r = conn_->SetStopLoss(base::Background(), "BTCUSDT", 95000);
  ASSERT_FALSE(r.has_value());
  EXPECT_FALSE(net::IsOutcomeUnknown(r.error())) << r.error().Text();
}

// A request with neither level succeeds with an empty stop id and no traffic at all, not even a
// read. Once one level is given the listing is read first, and its failure ends the move.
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

// A move through the real connector over a venue that keeps a book: a long of 0.5 BTC at the
// mark 100000, our stop at 95000 and take-profit at 105000, and a stop the user placed by hand.
class BinanceMoveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each venue here is a new server, so a tick cached from another test's venue must not be
    // carried over.
    resetBinancePriceFilterCache();
    auto v = testing::FakeBinanceFutures::Start();
    ASSERT_TRUE(v) << v.error().Text();
    venue_ = std::move(*v);
    venue_->SetMark("BTCUSDT", 100000);
    // The injected sleeper records the wait and returns at once, so moves that poll the listing
    // after a lost answer finish without real delays.
    conn_ = NewBinanceConnector(
        "k", "s", venue_->URL(), false,
        {WithBinanceStopMoveSleep([this](const base::Context&, base::Duration d) {
          sleeps_.push_back(d);
          return base::Result<void>();
        })});
    // The long of 0.5 is opened through the connector itself, so later closes and fills have a
    // real position in the fake venue to draw on.
    auto opened = conn_->PlaceOrder(
        base::Background(),
        OrderRequest{.Symbol = "BTCUSDT", .Side = "buy", .Type = "market", .Quantity = 0.5});
    ASSERT_TRUE(opened) << opened.error().Text();
    rest("sl-1", "STOP_MARKET", "95000.0");
    rest("tp-1", "TAKE_PROFIT_MARKET", "105000.0");
    manual_ = rest("manual-1", "STOP_MARKET", "94000.0");
  }
  // Puts an order straight into the venue's book, bypassing the connector, so the connector has no
  // record of having placed it. The trigger is text and is later compared as text, hence the
  // trailing ".0".
  std::int64_t rest(std::string client, std::string type, std::string trigger) {
    return venue_->RestAlgoOrder({.client_algo_id = std::move(client),
                                  .symbol = "BTCUSDT",
                                  .side = "SELL",
                                  .type = std::move(type),
                                  .trigger = std::move(trigger)});
  }
  // Our conditional orders resting, "sl:95000.0 tp:105000.0", and whether the user's stays.
  std::string ours() const {
    // The position in the string carries meaning: a newly placed order comes after those left
    // alone. "tp:105000.0 sl:96000.0" therefore says that the stop was replaced and the
    // take-profit was not touched.
    std::string out;
    for (const auto& a : venue_->RestingAlgoOrders()) {
      if (a.id == manual_) continue;
      out += (out.empty() ? "" : " ") + a.client_algo_id.substr(0, 2) + ":" + a.trigger;
    }
    return out;
  }
  // The stop and take-profit the fixture rests, placed by this build for conn: named for it
  // (the fixture's own ids name no connection, as an earlier build's did).
  void placedFor(const std::string& conn) {
    for (const auto& a : venue_->RestingAlgoOrders()) {
      if (a.client_algo_id != "sl-1" && a.client_algo_id != "tp-1") continue;
      ASSERT_TRUE(conn_->CancelOrder(base::Background(), std::to_string(a.id)));
      rest(ProtectiveClientOrderID(
               a.client_algo_id == "sl-1" ? kOwnStopPrefix : kOwnTakeProfitPrefix, conn),
           a.type, a.trigger);
    }
  }
  // The "sl-" prefix leaves out the user's "manual-1" stop. An empty result means that no stop of
  // ours rests.
  std::string restingStopID() const {
    for (const auto& a : venue_->RestingAlgoOrders()) {
      if (a.client_algo_id.starts_with("sl-")) return std::to_string(a.id);
    }
    return "";
  }

  std::unique_ptr<testing::FakeBinanceFutures> venue_;
  std::shared_ptr<BinanceConnector> conn_;
  std::int64_t manual_ = 0;
  std::vector<base::Duration> sleeps_;
};

// A connector the factory builds waits with the factory's sleeper between the listings that
// confirm a cancel (a move whose cancel of the old stop goes unanswered lists until it is gone):
// tests give the program's clock, the program gives none and waits in real time.
TEST_F(BinanceMoveTest, AFactoryBuiltConnectorPacesItsCancelChecksWithTheFactorysSleeper) {
  std::vector<base::Duration> slept;
  auto factory =
      NewConnectorFactory(nullptr, std::nullopt, nullptr,
                          {WithVenueConstructor("binance", CreateBinanceConnector),
                           WithVenueSleep([&slept](const base::Context&, base::Duration d) {
                             slept.push_back(d);
                             return base::Result<void>();
                           })});
  auto conn = factory->Create(ConnectionConfig{
      .BrokerType = "binance", .BaseURL = venue_->URL(), .APIKey = "k", .APISecret = "s"});
  ASSERT_TRUE(conn) << conn.error().Text();
  // The override answers cancels before the fake venue can act on them, so the old stop keeps
  // resting and the connector never learns what became of its cancel.
  venue_->Server().Route("DELETE", "/fapi/v1/algoOrder", Answer::Text(503, "Service Unavailable"));

  EXPECT_FALSE((*conn)->ModifyTPSL(base::Background(), "BTCUSDT", std::nullopt, 96000.0));
  // The list must not be empty, or the loop below would pass without checking a single wait.
  ASSERT_THAT(slept, ::testing::Not(::testing::IsEmpty()));
  for (const base::Duration d : slept) EXPECT_EQ(d, base::Millisecond * 300);
  EXPECT_EQ(ours(), "sl:95000.0 tp:105000.0") << "the stop whose cancel is unknown still rests";
}

// Each case gives a fault to inject, the levels asked for, and the book and failure text expected
// afterwards. Between them they cover a move that works, refusals and lost answers at the cancel,
// placement and re-arm steps, and levels on the wrong side of the market.
TEST_F(BinanceMoveTest, Outcomes) {
  struct Case {
    std::string name;
    std::function<void(testing::FakeBinanceFutures&)> script;
    std::optional<double> tp, sl;
    std::string resting;  // ours afterwards
    std::string text;     // "" for success
    bool lost = false;
  };
  const Answer unavailable = Answer::Text(503, "Service Unavailable");
  const Case cases[] = {
      {"moved", nullptr, 106000, 96000, "sl:96000.0 tp:106000.0", ""},
      {"new stop refused, previous re-armed",
       [](auto& v) { v.Server().Once("POST", "/fapi/v1/algoOrder", refused()); }, 106000, 96000,
       "sl:95000.0 tp:105000.0",
       "BTCUSDT: stop move to 96000 refused (binance API error -2021: Order would trigger (HTTP "
       "400)); the previous stop at 95000 was re-armed"},
      {"new stop without a verdict, carried out",
       [&](auto& v) { v.CarryOutConditionalThenAnswer(unavailable); }, 106000, 96000,
       "sl:96000.0 tp:106000.0", ""},
      {"new stop without a verdict, not carried out",
       [&](auto& v) { v.Server().Once("POST", "/fapi/v1/algoOrder", unavailable); }, 106000, 96000,
       "sl:95000.0 tp:105000.0",
       "BTCUSDT: stop move to 96000 not confirmed (binance API error: HTTP 503: Service "
       "Unavailable); it got no verdict and no listing of the orders in 10 showed it, so it may "
       "still land; the previous stop at 95000 was re-armed"},
      {"the re-arm refused too",
       [](auto& v) {
         // The first refusal meets the new stop at 96000 and the second meets the re-arm at 95000.
         // Two are needed, because with one the old level would be restored.
         v.Server().Once("POST", "/fapi/v1/algoOrder", refused());
         v.Server().Once("POST", "/fapi/v1/algoOrder", refused());
       },
       106000, 96000, "tp:105000.0",
       "BTCUSDT: STOP MOVE FAILED AND THE POSITION IS NOW UNPROTECTED -- the previous stop at "
       "95000 was cancelled, the new stop at 96000 was refused (binance API error -2021: Order "
       "would trigger (HTTP 400)), and re-arming the previous level also failed (binance API "
       "error -2021: Order would trigger (HTTP 400)): no stop is resting at the venue",
       true},
      {"cancel without a verdict, carried out",
       [&](auto& v) { v.CarryOutCancelThenAnswer(unavailable); }, std::nullopt, 96000,
       "tp:105000.0 sl:96000.0", ""},
      {"cancel refused",
       [](auto& v) {
         v.Server().Once("DELETE", "/fapi/v1/algoOrder",
                         Answer::JSON(400, R"({"code":-1,"msg":"busy"})"));
       },
       std::nullopt, 96000, "sl:95000.0 tp:105000.0",
       "modify tp/sl on BTCUSDT: cancel the resting stop 1002 (sl-1) refused, the previous stop "
       "still rests and nothing was placed: binance API error -1: busy (HTTP 400)"},
      {"a take-profit below the market: the stop moves all the same", nullptr, 99000, 96000,
       "tp:105000.0 sl:96000.0",
       "modify tp/sl on BTCUSDT: the new take-profit at 99000 cannot be placed (it is not above "
       "the market price 100000); the take-profit was left as it rests"},
      {"a stop above the market: nothing moves", nullptr, 106000, 101000, "sl:95000.0 tp:105000.0",
       "modify tp/sl on BTCUSDT: the new stop at 101000 cannot be placed (it is not below the "
       "market price 100000); nothing was cancelled"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The fixture is rebuilt by hand for each case, so that orders and scripted answers left by
    // one cannot reach the next.
    TearDown();
    SetUp();
    if (c.script) c.script(*venue_);
    const StopMoveOutcome move = conn_->modifyTPSL(base::Background(), "BTCUSDT", c.tp, c.sl);
    EXPECT_EQ(ours(), c.resting);
    EXPECT_THAT(
        venue_->RestingAlgoOrders(),
        ::testing::Contains(::testing::Field(&testing::FakeBinanceFutures::AlgoOrder::id, manual_)))
        << "the user's stop stays";
    // The reported id must be that of the stop now resting, whether new, re-armed or never
    // cancelled, and empty once protection is lost.
    EXPECT_EQ(move.stopID, c.lost ? "" : restingStopID());
    // The client order id of a stop that may still land is made up afresh each move.
    std::string got = move.failure.Text();
    // Cuts the whole parenthesis, from the space before it through its closing bracket, so that
    // the rest of the message can be compared exactly.
    if (const std::size_t at = got.find(" (it is looked for under client order id ");
        at != std::string::npos) {
      got.erase(at, got.find(')', at) - at + 1);
    }
    // A nil error prints as "<nil>", so an empty expected text stands for success.
    EXPECT_EQ(got, c.text.empty() ? "<nil>" : c.text);
    EXPECT_EQ(base::Is(move.failure, ErrProtectionLost), c.lost);
    EXPECT_THAT(venue_->Unserved(), ::testing::IsEmpty());
  }
}

// A close goes out under the caller's client order id, whole or a share, so that a close cut off
// by a lost answer is read back by that id with its fill and price.
TEST_F(BinanceMoveTest, ACloseGoesOutUnderTheCallersIDAndIsFoundByIt) {
  auto named = As<NamedCloser>(conn_);
  ASSERT_TRUE(named) << "the close cannot be named, so its read-back finds nothing";
  // The venue fills the close but answers 503, so the connector cannot tell from the answer
  // whether it happened.
  venue_->CarryOutThenAnswer(Answer::Text(503, "Service Unavailable"));
  auto lost = named->ClosePositionNamed(base::Background(), "BTCUSDT", 0.2, "zc00ef56");
  ASSERT_FALSE(lost);
  EXPECT_TRUE(net::IsOutcomeUnknown(lost.error())) << lost.error().Text();
  auto found = conn_->FindOrderByClientID(base::Background(), "BTCUSDT", "zc00ef56");
  ASSERT_TRUE(found && *found) << (found ? "none" : found.error().Text());
  EXPECT_EQ((*found)->Status, "filled");
  EXPECT_DOUBLE_EQ((*found)->FilledQty, 0.2);
  EXPECT_DOUBLE_EQ((*found)->AvgPrice, 100000);

  auto whole = named->ClosePositionNamed(base::Background(), "BTCUSDT", std::nullopt, "zc00ef57");
  ASSERT_TRUE(whole) << whole.error().Text();
  found = conn_->FindOrderByClientID(base::Background(), "BTCUSDT", "zc00ef57");
  ASSERT_TRUE(found && *found);
  // The first close took 0.2 of the 0.5 although its answer was lost, so closing the whole
  // position fills the remaining 0.3.
  EXPECT_DOUBLE_EQ((*found)->FilledQty, 0.3);
  EXPECT_EQ(venue_->Orders().back().client_order_id, "zc00ef57");
}

// A stop is placed under the client id the caller named, so that one whose answer was lost and
// that the venue takes late is named somewhere: the move's outcome names it, the venue finds it
// by that id, and the next move (or the sweep of a flat position) cancels it rather than leaving
// a second whole-position stop beside the one re-armed.
TEST_F(BinanceMoveTest, AStopThatLandsLateIsNamedAndCancelledByTheNextMoveOrTheSweep) {
  for (const bool sweep : {false, true}) {
    SCOPED_TRACE(sweep ? "swept" : "moved again");
    TearDown();
    SetUp();
    placedFor("conn-a");
    base::Time now = base::Time::Date(2026, 3, 2, 15, 30);
    venue_->SetClock([&now] { return now; });
    // The stop and the re-armed stop need different ids although both are made from the same
    // prefix and owner. With a shared id, cancelling the late stop by name could not be told from
    // cancelling the re-armed one.
    const StopNames names{.owner = "conn-a",
                          .stop = ProtectiveClientOrderID(kOwnStopPrefix, "conn-a"),
                          .rearmStop = ProtectiveClientOrderID(kOwnStopPrefix, "conn-a")};
    // The order appears a minute after its 503. The venue's clock stands still until the test
    // moves it, so no listing during the first move can show the order, and the engine re-arms the
    // old stop.
    venue_->AnswerConditionalThenRestAfter(Answer::Text(503, "Service Unavailable"), base::Minute);
    auto venue = conn_->ProtectiveOrders("BTCUSDT");
    ASSERT_TRUE(venue) << venue.error().Text();
    const StopMoveOutcome first = MoveProtection(
        base::Background(), "BTCUSDT", **venue, StopMoveRequest{.stopLoss = 96000, .names = names});
    EXPECT_THAT(first.failure.Text(),
                ::testing::HasSubstr("the previous stop at 95000 was re-armed"));
    EXPECT_EQ(first.unconfirmed, names.stop) << "the late stop is named nowhere";
    EXPECT_EQ(ours(), "tp:105000.0 sl:95000.0");

    now = now.Add(base::Minute * 2);  // the venue's engine takes it now
    EXPECT_EQ(ours(), "tp:105000.0 sl:95000.0 sl:96000.0");
    auto found = conn_->FindOrderByClientID(base::Background(), "BTCUSDT", names.stop);
    ASSERT_TRUE(found && *found) << (found ? "none" : found.error().Text());
    EXPECT_EQ((*found)->Status, "pending");

    if (sweep) {
      auto swept = conn_->ProtectiveOrders("BTCUSDT");
      ASSERT_TRUE(swept);
      // The sweep is given just the unconfirmed id, so it cancels one order, the late stop at
      // 96000, and the stop at 95000 stays.
      const SweepOutcome out = SweepProtection(base::Background(), "BTCUSDT", **swept,
                                               SweepRequest{.clientOrderIDs = {first.unconfirmed}});
      EXPECT_EQ(out.cancelled, 1) << out.failure.Text();
      EXPECT_EQ(ours(), "tp:105000.0 sl:95000.0");
    } else {
      auto again = conn_->ProtectiveOrders("BTCUSDT");
      ASSERT_TRUE(again);
      const StopMoveOutcome second = MoveProtection(
          base::Background(), "BTCUSDT", **again,
          StopMoveRequest{.stopLoss = 97000,
                          .names = {.owner = "conn-a",
                                    .stop = ProtectiveClientOrderID(kOwnStopPrefix, "conn-a")},
                          .unconfirmedClientID = first.unconfirmed});
      EXPECT_TRUE(second.failure.IsNil()) << second.failure.Text();
      EXPECT_TRUE(second.unconfirmed.empty());
      EXPECT_EQ(ours(), "tp:105000.0 sl:97000.0") << "one stop rests for the position";
    }
    EXPECT_THAT(venue_->Unserved(), ::testing::IsEmpty());
  }
}

// Another connection's stops on the same account are neither moved nor cancelled, and the take-
// profit goes out under the id named for it too.
TEST_F(BinanceMoveTest, EachLevelGoesOutUnderItsNameAndAnotherConnectionsStopsStay) {
  placedFor("conn-a");
  const std::string theirs = ProtectiveClientOrderID(kOwnStopPrefix, "conn-b");
  rest(theirs, "STOP_MARKET", "93000.0");
  const StopNames names{.owner = "conn-a",
                        .stop = ProtectiveClientOrderID(kOwnStopPrefix, "conn-a"),
                        .takeProfit = ProtectiveClientOrderID(kOwnTakeProfitPrefix, "conn-a")};
  auto venue = conn_->ProtectiveOrders("BTCUSDT");
  ASSERT_TRUE(venue);
  const StopMoveOutcome moved =
      MoveProtection(base::Background(), "BTCUSDT", **venue,
                     StopMoveRequest{.takeProfit = 106000, .stopLoss = 96000, .names = names});
  ASSERT_TRUE(moved.failure.IsNil()) << moved.failure.Text();
  std::map<std::string, std::string> byClient;
  for (const auto& a : venue_->RestingAlgoOrders()) byClient[a.client_algo_id] = a.trigger;
  EXPECT_EQ(byClient[names.stop], "96000.0");
  EXPECT_EQ(byClient[names.takeProfit], "106000.0");
  EXPECT_EQ(byClient[theirs], "93000.0") << "another connection's stop was touched";
  // The count also proves that the old stop and take-profit are gone: they rested under other ids,
  // and each one left behind would add an entry.
  EXPECT_EQ(byClient.size(), 4u);  // ours two, theirs, the user's
}

// After a restart the process remembers none of the stops it placed: each is read by its own id
// at the venue all the same, filled, cancelled or working, and found by its client id.
TEST_F(BinanceMoveTest, AStopPlacedBeforeARestartIsReadByItsIdAndFoundByItsName) {
  const std::string name = ProtectiveClientOrderID(kOwnStopPrefix, "conn-a");
  auto venue = conn_->ProtectiveOrders("BTCUSDT");
  ASSERT_TRUE(venue);
  const StopMoveOutcome moved = MoveProtection(
      base::Background(), "BTCUSDT", **venue,
      StopMoveRequest{.stopLoss = 96000, .names = {.owner = "conn-a", .stop = name}});
  ASSERT_TRUE(moved.failure.IsNil()) << moved.failure.Text();
  const std::string cancelled = std::to_string(rest("sl-2", "STOP_MARKET", "94500.0"));
  ASSERT_TRUE(conn_->CancelOrder(base::Background(), cancelled));

  // Each call builds a new connector with no tracked orders, which stands in for the restart: what
  // it reports must come from the venue.
  auto fresh = [&] { return NewBinanceConnector("k", "s", venue_->URL(), false); };
  auto working = fresh()->GetOrderStatus(base::Background(), moved.stopID);
  ASSERT_TRUE(working) << working.error().Text();
  EXPECT_EQ(working->Status, "pending");
  auto gone = ReadOwnStop(base::Background(), fresh(), "BTCUSDT", cancelled);
  ASSERT_TRUE(gone) << gone.error().Text();
  EXPECT_TRUE(gone->cancelled);

  ASSERT_TRUE(venue_->FireAlgoOrder(std::stoll(moved.stopID)));
  auto filled = ReadOwnStop(base::Background(), fresh(), "BTCUSDT", moved.stopID);
  ASSERT_TRUE(filled) << filled.error().Text();
  EXPECT_TRUE(filled->filled);
  EXPECT_DOUBLE_EQ(filled->avgPrice, 96000);
  auto status = fresh()->GetOrderStatus(base::Background(), moved.stopID);
  ASSERT_TRUE(status) << status.error().Text();
  // The status keeps the id the stop was placed under even after it has fired, so a caller holding
  // that id can still match it.
  EXPECT_EQ(status->OrderID, moved.stopID);
  EXPECT_DOUBLE_EQ(status->FilledQty, 0.5);

  auto found = fresh()->FindOrderByClientID(base::Background(), "BTCUSDT", name);
  ASSERT_TRUE(found && *found) << (found ? "none" : found.error().Text());
  EXPECT_EQ((*found)->OrderID, moved.stopID);
  EXPECT_EQ((*found)->Status, "filled");
  EXPECT_THAT(venue_->Unserved(), ::testing::IsEmpty());
}

}  // namespace
}  // namespace zelvor::broker::binance
