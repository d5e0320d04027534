/*
 * Drives BinanceConnector::FetchBook against a scripted HTTP server and checks both ends: the
 * request that goes out and the book or error text that comes back. The fixture freezes the clock
 * and starts a new server for each test, then builds the connector on that server's URL. A test
 * scripts its depth answer first and calls FetchBook after. Failures are told apart by the prefix
 * fetchBinanceBook puts on them, one for each stage it can stop at.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "base/context.h"
#include "base/time.h"
#include "broker/binance/binance.h"
#include "testing/scripted_server.h"
#include "timeutil/timeutil.h"

namespace zelvor::broker::binance {
namespace {

using testing::Answer;
using testing::ScriptedServer;

const base::Time kBookNow = base::Time::Date(2026, 3, 2, 15, 30);

class BinanceBookTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The book's FetchedAt comes from timeutil::Now(), so a frozen clock lets a test compare it
    // exactly.
    timeutil::SetClockForTest([] { return kBookNow; });
    auto s = ScriptedServer::Start();
    // A fatal failure here ends SetUp before *s is read, and gtest then skips the test body.
    ASSERT_TRUE(s.has_value()) << s.error().Text();
    srv_ = std::move(*s);
    // Key and secret are empty because the depth request carries no signature.
    conn_ = NewBinanceConnector("", "", srv_->URL(), false);
  }
  void TearDown() override { timeutil::ResetClockForTest(); }

  std::unique_ptr<ScriptedServer> srv_;
  std::shared_ptr<BinanceConnector> conn_;
  base::Context ctx_ = base::Background();
};

TEST_F(BinanceBookTest, AsksForTheTrimmedUpperCasedSymbolUnsigned) {
  srv_->Route("GET", "/fapi/v1/depth", Answer::JSON(200, R"({"bids":[],"asks":[]})"));
  for (const char* symbol : {"  btcusdt ", "BTCUSD"}) {
    ASSERT_TRUE(conn_->FetchBook(ctx_, symbol).has_value()) << symbol;
  }
  auto reqs = srv_->RequestsTo("/fapi/v1/depth");
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].method, "GET");
  // The whole query is compared, so an added timestamp or signature parameter would fail here.
  EXPECT_EQ(reqs[0].query, "symbol=BTCUSDT&limit=100");
  EXPECT_EQ(reqs[1].query, "symbol=BTCUSD&limit=100");  // no USD -> USDT rewrite
  EXPECT_TRUE(reqs[0].headers.Has("X-MBX-APIKEY"));
  EXPECT_EQ(conn_->LiquidityBroker(), "binance");
}

TEST_F(BinanceBookTest, ParsesLevelsInOrderAndDropsBadRows) {
  srv_->Route("GET", "/fapi/v1/depth",
              Answer::JSON(200, R"({"lastUpdateId":7,"bids":[["100.5","2"],["0","1.5"],)"
                                R"(["abc","1"],["99.25","0.001"],["98","-1"],["NaN","1"]],)"
                                R"("asks":[["101","3"],["102","0"],["103.125","4","x"]]})"));
  // Of six bids, 100.5 and 99.25 survive: the others have a zero price, a non-numeric price, a
  // negative quantity or NaN. Of three asks, 102 goes for its zero quantity, while 103.125 stays
  // despite its extra third element.
  auto r = conn_->FetchBook(ctx_, "ethusdt");
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_FALSE(r->Degraded);
  EXPECT_EQ(r->Snapshot.FetchedAt, kBookNow);
  ASSERT_EQ(r->Snapshot.Bids.size(), 2u);
  EXPECT_DOUBLE_EQ(r->Snapshot.Bids[0].Price, 100.5);
  EXPECT_DOUBLE_EQ(r->Snapshot.Bids[0].Qty, 2);
  EXPECT_DOUBLE_EQ(r->Snapshot.Bids[1].Price, 99.25);
  EXPECT_DOUBLE_EQ(r->Snapshot.Bids[1].Qty, 0.001);
  ASSERT_EQ(r->Snapshot.Asks.size(), 2u);
  EXPECT_DOUBLE_EQ(r->Snapshot.Asks[0].Price, 101);
  EXPECT_DOUBLE_EQ(r->Snapshot.Asks[1].Price, 103.125);
}

TEST_F(BinanceBookTest, EmptySidesGiveAnEmptyBook) {
  srv_->Route("GET", "/fapi/v1/depth", Answer::JSON(200, R"({"bids":[],"asks":[]})"));
  auto r = conn_->FetchBook(ctx_, "BTCUSDT");
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_TRUE(r->Snapshot.Bids.empty());
  EXPECT_TRUE(r->Snapshot.Asks.empty());
}

TEST_F(BinanceBookTest, Failures) {
  const std::string busy = R"({"code":-1003,"msg":"Too many requests"})";
  struct Case {
    Answer answer;
    std::string symbol;
    std::string want;  // prefix of the failure text
  } cases[] = {
      {Answer::JSON(429, busy), "BTCUSDT", "binance depth http 429: " + busy},
      {Answer::JSON(200, "not json"), "BTCUSDT", "binance depth parse: "},
      {Answer::JSON(200, R"({"bids":[[1,2]],"asks":[]})"), "BTCUSDT", "binance depth parse: "},
  };
  for (const Case& c : cases) {
    srv_->Once("GET", "/fapi/v1/depth", c.answer);
    auto r = conn_->FetchBook(ctx_, c.symbol);
    ASSERT_FALSE(r.has_value()) << c.want;
    // Only the start is compared, since the JSON decoder words the rest of a parse error.
    EXPECT_TRUE(r.error().Text().starts_with(c.want)) << r.error().Text();
  }
}

TEST_F(BinanceBookTest, TransportFailureIsWrapped) {
  srv_->DropNext("GET", "/fapi/v1/depth");
  auto r = conn_->FetchBook(ctx_, "BTCUSDT");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Text().starts_with("binance depth fetch: ")) << r.error().Text();
}

TEST_F(BinanceBookTest, BlankSymbolSendsNothing) {
  // Three spaces trim to an empty symbol, which returns before doRequest, hence the request count
  // of zero.
  auto r = conn_->FetchBook(ctx_, "   ");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "binance: symbol required");
  EXPECT_EQ(srv_->RequestCount(), 0u);
}

}  // namespace
}  // namespace zelvor::broker::binance
