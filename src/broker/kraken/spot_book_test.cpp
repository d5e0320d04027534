/*
 * Checks the order book read from the routed answer to the finished snapshot, then the ways it can
 * fail. The first test covers which rows survive and what the request looks like; the second runs
 * a table of bad inputs and answers and compares the start of each error text.
 */
#include <gtest/gtest.h>

#include <string>

#include "broker/kraken/fake_kraken_spot_test.h"
#include "broker/kraken/spot.h"

namespace zelvor::broker::kraken {
namespace {

using testing::Answer;

using KrakenSpotBookTest = KrakenSpotTest;

TEST_F(KrakenSpotBookTest, ReadsThePairUnderTheVenuesOwnName) {
  srv_->Route("GET", "/0/public/Depth",
              SpotOk(R"({"XXBTZUSD":{"asks":[["65001.5","0.25",1767225600],[65002,"1"]],)"
                     R"("bids":[[" 65000.0 ","1.5",1767225600],["64999","0"],["64998"],)"
                     R"(["64997","2.000"]]}})"));
  // Built without a key or secret, since the depth request is public and unsigned.
  auto reader = NewKrakenSpotConnector("", "", srv_->URL(), false, 0);
  EXPECT_EQ(reader->LiquidityBroker(), "kraken_spot");
  auto book = reader->FetchBook(base::Background(), " btcusd ");
  ASSERT_TRUE(book) << book.error().Text();
  EXPECT_FALSE(book->Degraded);
  ASSERT_EQ(book->Snapshot.Asks.size(), 1u) << "a price sent as a JSON number is skipped";
  EXPECT_DOUBLE_EQ(book->Snapshot.Asks[0].Price, 65001.5);
  EXPECT_DOUBLE_EQ(book->Snapshot.Asks[0].Qty, 0.25);
  ASSERT_EQ(book->Snapshot.Bids.size(), 2u) << "a volume of 0 and a short row are dropped";
  EXPECT_DOUBLE_EQ(book->Snapshot.Bids[0].Price, 65000);
  // The second surviving bid is the 64997 row, because the two rows between it and the best bid
  // were dropped.
  EXPECT_DOUBLE_EQ(book->Snapshot.Bids[1].Qty, 2);
  EXPECT_EQ(book->Snapshot.FetchedAt, kSpotNow);

  auto reqs = srv_->RequestsTo("/0/public/Depth");
  ASSERT_EQ(reqs.size(), 1u);
  // The padded lower-case symbol goes out trimmed and under the venue's altname.
  EXPECT_EQ(reqs[0].query, "pair=XBTUSD&count=100");
  EXPECT_FALSE(reqs[0].headers.Has("API-Key"));
}

TEST_F(KrakenSpotBookTest, Failures) {
  struct Case {
    const char* name;
    std::string symbol;
    Answer answer;
    std::string want;
  } cases[] = {
      {"blank symbol", "  ", SpotOk("{}"), "kraken_spot: symbol required"},
      {"empty result", "ETHUSD", SpotOk("{}"), "kraken_spot depth: empty result for ETHUSD"},
      {"venue error", "BTCUSD", SpotRefused(R"("EQuery:Unknown asset pair")"),
       "kraken_spot depth: kraken spot API error: EQuery:Unknown asset pair"},
      {"http", "BTCUSD", Answer::Text(502, "bad gateway"),
       "kraken_spot depth: kraken spot http 502: bad gateway"},
      {"not an object", "BTCUSD", SpotOk("[]"), "kraken_spot depth parse: "},
      {"side not a list", "BTCUSD", SpotOk(R"({"XXBTZUSD":{"asks":"none"}})"),
       "kraken_spot depth parse: "},
  };
  for (const Case& c : cases) {
    srv_->Route("GET", "/0/public/Depth", c.answer);
    // The log is cleared on each pass so that the request count below belongs to one case.
    srv_->ClearRequests();
    auto book = spot_->FetchBook(base::Background(), c.symbol);
    ASSERT_FALSE(book) << c.name;
    // Only the start is compared, because the parse cases end in the JSON reader's own wording.
    EXPECT_TRUE(book.error().Text().starts_with(c.want)) << c.name << ": " << book.error().Text();
    // The blank symbol must fail before reaching the server. The other cases send exactly one
    // request, so a failed read is not retried, even after a 502.
    EXPECT_EQ(srv_->RequestCount(), c.symbol == "  " ? 0u : 1u) << c.name;
  }
}

}  // namespace
}  // namespace zelvor::broker::kraken
