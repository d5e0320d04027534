#include <gtest/gtest.h>

#include <string>

#include "broker/kucoin/fake_venue_test.h"
#include "broker/kucoin/kucoin.h"
#include "testing/scripted_server.h"

namespace zelvor::broker::kucoin {
namespace {

using testing::Answer;

class KuCoinBookTest : public KuCoinVenueTest {
 protected:
  std::shared_ptr<KuCoinConnector> publicReader() {
    auto c = NewKuCoinPublicConnector(venue_->URL() + "/");
    EXPECT_TRUE(c) << c.error().Text();
    return *c;
  }
};

TEST_F(KuCoinBookTest, ContractsBecomeBaseCoinLevels) {
  venue_->SetBook("XBTUSDTM",
                  R"({"bids":[[65000.5,12],["64999","12.7"],["x",3],[64998,0],[64997]],)"
                  R"("asks":[["65001",5,"extra"]]})");
  auto reader = publicReader();
  EXPECT_EQ(reader->LiquidityBroker(), "kucoin");
  auto book = reader->FetchBook(ctx_, " btcusdt ");
  ASSERT_TRUE(book) << book.error().Text();
  EXPECT_FALSE(book->Degraded);
  const auto& bids = book->Snapshot.Bids;
  ASSERT_EQ(bids.size(), 3u);
  EXPECT_DOUBLE_EQ(bids[0].Price, 65000.5);
  EXPECT_DOUBLE_EQ(bids[0].Qty, 0.012);
  EXPECT_DOUBLE_EQ(bids[1].Qty, 0.012) << "12.7 contracts count as 12";
  EXPECT_DOUBLE_EQ(bids[2].Price, 64998);
  EXPECT_DOUBLE_EQ(bids[2].Qty, 0) << "a level of size 0 is kept";
  ASSERT_EQ(book->Snapshot.Asks.size(), 1u);
  EXPECT_DOUBLE_EQ(book->Snapshot.Asks[0].Qty, 0.005);
  EXPECT_EQ(book->Snapshot.FetchedAt, timeutil::Now());

  auto reqs = venue_->HTTP().RequestsTo("/api/v1/level2/depth20");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].query, "symbol=XBTUSDTM");
  EXPECT_FALSE(reqs[0].headers.Has("KC-API-KEY"));
  // A trading connector reads the same book, still unsigned.
  ASSERT_TRUE(conn_->FetchBook(ctx_, "BTCUSDT"));
  EXPECT_FALSE(
      venue_->HTTP().RequestsTo("/api/v1/level2/depth20").back().headers.Has("KC-API-KEY"));
}

TEST_F(KuCoinBookTest, Failures) {
  auto reader = publicReader();
  struct Case {
    const char* name;
    Answer answer;
    std::string want;
  } cases[] = {
      {"http", Answer::Text(503, std::string(600, 'x')),
       "kucoin orderbook http 503: " + std::string(512, 'x') + "... (truncated)"},
      {"code", Answer::JSON(200, R"({"code":"400100","msg":"bad"})"),
       "kucoin orderbook code 400100"},
      {"parse", Answer::JSON(200, "<html>"), "kucoin orderbook parse: "},
  };
  for (const Case& c : cases) {
    venue_->HTTP().Once("GET", "/api/v1/level2/depth20", c.answer);
    auto book = reader->FetchBook(ctx_, "BTCUSDT");
    ASSERT_FALSE(book) << c.name;
    EXPECT_TRUE(book.error().Text().starts_with(c.want)) << c.name << ": " << book.error().Text();
  }

  // A symbol the venue has no contract form for is refused before any request.
  const std::size_t before = venue_->HTTP().RequestCount();
  auto usd = reader->FetchBook(ctx_, "BTCUSD");
  ASSERT_FALSE(usd);
  EXPECT_EQ(venue_->HTTP().RequestCount(), before);

  // A contract whose multiplier does not read fails its lookup, and no book is asked for.
  venue_->SetContract("ETHUSDTM", R"({"symbol":"ETHUSDTM","multiplier":"abc","tickSize":"0.01"})");
  auto eth = reader->FetchBook(ctx_, "ETHUSDT");
  ASSERT_FALSE(eth);
  EXPECT_TRUE(eth.error().Text().starts_with("kucoin orderbook: kucoin contract ETHUSDTM"))
      << eth.error().Text();
  for (const auto& r : venue_->HTTP().RequestsTo("/api/v1/level2/depth20")) {
    EXPECT_NE(r.query, "symbol=ETHUSDTM");
  }
}

TEST(KuCoinPublicConnector, RefusesASandboxAddress) {
  auto c = NewKuCoinPublicConnector("https://api-sandbox-futures.kucoin.com");
  ASSERT_FALSE(c);
  EXPECT_TRUE(base::Is(c.error(), ErrKuCoinNoTestnet));
}

}  // namespace
}  // namespace zelvor::broker::kucoin
