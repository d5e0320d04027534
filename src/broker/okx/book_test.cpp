/*
 * Runs the public spot and xperp connectors against a fake OKX server and checks the books they
 * return, the query they send and their failure texts. The fixture freezes the clock and lists the
 * instruments; each test then scripts a book, reads it, and passes the same reader to
 * expectFailures, which queues one bad answer per read. Request counts show which calls are
 * refused before anything is sent.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "base/time.h"
#include "broker/okx/spot.h"
#include "broker/okx/xperp.h"
#include "testing/fake_okx.h"
#include "testing/scripted_server.h"
#include "timeutil/timeutil.h"

namespace zelvor::broker::okx {
namespace {

using testing::Answer;

const base::Time kBookNow = base::Time::Date(2026, 5, 4, 12, 0);

// The public books of the spot and xperp connectors, read from the fake venue with no keys.
class OkxPublicBookTest : public ::testing::Test {
 protected:
  // The xperp instrument caches outlive a single test, so they are emptied here and again in
  // TearDown; otherwise contracts read from an earlier fake server could answer for this one.
  void SetUp() override {
    timeutil::SetClockForTest([] { return kBookNow; });
    resetOKXXPerpInstrumentCaches();
    auto f = testing::FakeOKX::Start();
    ASSERT_TRUE(f) << f.error().Text();
    okx_ = std::move(*f);
    okx_->AddInstrument({.inst_id = "BTC-USD", .inst_type = "SPOT"});
    // Both contracts expire after kBookNow, on 25 December 2026 and 26 March 2027, so neither is
    // ruled out by date; the xperp test expects the later one to be read.
    for (auto [id, exp] : {std::pair{"BTC-USD_UM_XPERP-261225", "1798156800000"},
                           std::pair{"BTC-USD_UM_XPERP-270326", "1806019200000"}}) {
      okx_->AddInstrument({.inst_id = id,
                           .ct_val = "0.01",
                           .inst_type = "FUTURES",
                           .inst_family = "BTC-USD_UM_XPERP",
                           .rule_type = "xperp",
                           .exp_time = exp});
    }
  }
  void TearDown() override {
    timeutil::ResetClockForTest();
    resetOKXXPerpInstrumentCaches();
  }

  // The failure of each answer in turn, for a reader of one venue.
  void expectFailures(liquidity::Estimator& reader, const std::string& symbol,
                      const std::string& venue) {
    // The match is on the start of the text, so the parser's own wording after "parse: " stays
    // free. In the first case the 6 characters of "<html>" and 506 of the x's make the 512 that
    // are kept before the truncation mark.
    struct Case {
      Answer answer;
      std::string want;
    } cases[] = {
        {Answer::Text(503, "<html>" + std::string(600, 'x')),
         venue + " orderbook http 503: <html>" + std::string(506, 'x') + "... (truncated)"},
        {Answer::Text(429, "slow down"), venue + " orderbook http 429: slow down"},
        {Answer::JSON(200, R"({"code":"51001","msg":"Instrument ID does not exist"})"),
         venue + " orderbook code 51001: Instrument ID does not exist"},
        {Answer::JSON(200, R"({"code":"0","msg":"","data":[]})"),
         venue + " orderbook: no book row: <nil>"},
        {Answer::JSON(200, "not json"), venue + " orderbook parse: "},
    };
    for (const Case& c : cases) {
      // Queued before the read that uses it up, so one case cannot leak into the next.
      okx_->HTTP().Once("GET", "/api/v5/market/books", c.answer);
      auto book = reader.FetchBook(ctx_, symbol);
      ASSERT_FALSE(book) << c.want;
      EXPECT_TRUE(book.error().Text().starts_with(c.want)) << book.error().Text();
    }
  }

  base::Context ctx_ = base::Background();
  std::unique_ptr<testing::FakeOKX> okx_;
};

// Of four asks the empty price and the "NaN" are dropped, and of two bids the one with size "Inf".
// Spot sizes are already in coins, so "0.5" stays 0.5.
TEST_F(OkxPublicBookTest, SpotReadsCoinsAsTheyAre) {
  okx_->SetBook("BTC-USD", R"({"asks":[["64001","0.5","0","1"],["","9","0","1"],)"
                           R"(["NaN","1","0","1"],["64002","1.25","0","2"]],)"
                           R"("bids":[["64000","2","0","1"],["63999","Inf","0","1"]]})");
  // Demo is switched on so that the absence of the x-simulated-trading header below proves
  // something.
  auto reader = NewOKXSpotPublicConnector(okx_->URL(), {WithOKXSpotDemo(true)});
  EXPECT_EQ(reader->LiquidityBroker(), "okx_spot");
  auto book = reader->FetchBook(ctx_, "BTCUSD");
  ASSERT_TRUE(book) << book.error().Text();
  EXPECT_FALSE(book->Degraded);
  ASSERT_EQ(book->Snapshot.Asks.size(), 2u) << "levels without a usable price are dropped";
  EXPECT_DOUBLE_EQ(book->Snapshot.Asks[0].Qty, 0.5);
  EXPECT_DOUBLE_EQ(book->Snapshot.Asks[1].Price, 64002);
  ASSERT_EQ(book->Snapshot.Bids.size(), 1u) << "an infinite size is dropped";
  EXPECT_DOUBLE_EQ(book->Snapshot.Bids[0].Qty, 2);
  EXPECT_EQ(book->Snapshot.FetchedAt, kBookNow);
  auto req = okx_->HTTP().RequestsTo("/api/v5/market/books").back();
  EXPECT_EQ(req.query, "instId=BTC-USD&sz=20");
  EXPECT_FALSE(req.headers.Has("x-simulated-trading")) << "the book is public on both networks";
  EXPECT_FALSE(req.headers.Has("OK-ACCESS-KEY"));

  expectFailures(*reader, "BTCUSD", "okx_spot");
  // A pair of another quote than the connection's is refused before anything is sent.
  auto usdt = newOKXSpotConnector("", "", "", okx_->URL(), false, 0);
  // Taken after the failure cases, whose requests would otherwise be counted.
  const std::size_t sent = okx_->HTTP().RequestCount();
  EXPECT_FALSE(usdt->FetchBook(ctx_, "BTCEUR"));
  EXPECT_EQ(okx_->HTTP().RequestCount(), sent);
}

// With ct_val 0.01 the sizes "2", "4" and "7" become 0.02, 0.04 and 0.07. "1e2" would read as 100
// in a general float parser, but the contract conversion refuses it, so the best bid is dropped
// and 63999 comes first.
TEST_F(OkxPublicBookTest, XperpReadsTheLiveContractInBaseUnits) {
  okx_->SetBook("BTC-USD_UM_XPERP-270326",
                R"({"asks":[["64001","2","0","1"],["abc","3","0","1"],["64003","4","0","1"]],)"
                R"("bids":[["64000","1e2","0","1"],["63999","7","0","1"]]})");
  auto reader = NewOKXXPerpPublicConnector(okx_->URL(), {WithOKXXPerpDemo(true)});
  EXPECT_EQ(reader->LiquidityBroker(), "okx_xperp");
  auto book = reader->FetchBook(ctx_, "btc-usd");
  ASSERT_TRUE(book) << book.error().Text();
  ASSERT_EQ(book->Snapshot.Asks.size(), 2u);
  EXPECT_DOUBLE_EQ(book->Snapshot.Asks[0].Qty, 0.02);
  EXPECT_DOUBLE_EQ(book->Snapshot.Asks[1].Qty, 0.04);
  ASSERT_EQ(book->Snapshot.Bids.size(), 1u) << "a size that is not a plain decimal is left out";
  EXPECT_DOUBLE_EQ(book->Snapshot.Bids[0].Qty, 0.07);
  auto req = okx_->HTTP().RequestsTo("/api/v5/market/books").back();
  EXPECT_EQ(req.query, "instId=BTC-USD_UM_XPERP-270326&sz=20");
  EXPECT_FALSE(req.headers.Has("x-simulated-trading"));

  expectFailures(*reader, "BTCUSD", "okx_xperp");
  const std::size_t sent = okx_->HTTP().RequestCount();
  auto usdt = reader->FetchBook(ctx_, "BTCUSDT");
  ASSERT_FALSE(usdt);
  EXPECT_NE(usdt.error().Text().find("is not a USD-quoted xperp pair"), std::string::npos);
  EXPECT_EQ(okx_->HTTP().RequestCount(), sent);

  // No ETH contract is listed, so this fails at the instrument lookup, ahead of the book request;
  // the word "instrument" in the prefix tells the two stages apart.
  auto none = reader->FetchBook(ctx_, "ETHUSD");
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().Text().starts_with("okx_xperp orderbook instrument: "))
      << none.error().Text();
}

}  // namespace
}  // namespace zelvor::broker::okx
