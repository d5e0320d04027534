/*
 * Checks the public order book read: which symbol it asks for, which levels it keeps and how it
 * fails. One test seeds a book in the fake and reads the sent request back from its log; the other
 * scripts bad answers and compares error texts. Both run on the shared fixture under another name,
 * so its fixed clock applies here too.
 */
#include <gtest/gtest.h>

#include <string>

#include "broker/phemex/fake_venue_test.h"
#include "broker/phemex/phemex.h"
#include "testing/scripted_server.h"

namespace zelvor::broker::phemex {
namespace {

using testing::Answer;

using PhemexBookTest = PhemexVenueTest;

TEST_F(PhemexBookTest, ReadsTheBookOfTheContractOrdersGoTo) {
  venue_->SetBook("BTCUSDT", R"({"asks":[["65001","0.5"],["65002","0"],["x","1"]],)"
                             R"("bids":[["65000","1.25","extra"]]})");
  // Key and secret are empty because the book is public and is read without signing.
  auto reader = NewPhemexConnector("", "", venue_->URL(), false);
  EXPECT_EQ(reader->LiquidityBroker(), "phemex");
  auto book = reader->FetchBook(ctx_, " btcusdt ");
  ASSERT_TRUE(book) << book.error().Text();
  EXPECT_FALSE(book->Degraded);
  ASSERT_EQ(book->Snapshot.Asks.size(), 1u) << "a size of 0 and an unreadable price are dropped";
  EXPECT_DOUBLE_EQ(book->Snapshot.Asks[0].Qty, 0.5);
  ASSERT_EQ(book->Snapshot.Bids.size(), 1u);
  // Only price and quantity of a level are used; the third element, "extra", does no harm.
  EXPECT_DOUBLE_EQ(book->Snapshot.Bids[0].Price, 65000);
  // Exact equality holds because the fixture stops the program clock.
  EXPECT_EQ(book->Snapshot.FetchedAt, timeutil::Now());
  auto req = venue_->HTTP().RequestsTo("/md/v2/orderbook").back();
  EXPECT_EQ(req.query, "symbol=BTCUSDT");
  EXPECT_FALSE(req.headers.Has("x-phemex-access-token"));
  // BTCUSD names the coin-margined book at the venue; orders for it go to BTCUSDT, and so does
  // the book read.
  ASSERT_TRUE(reader->FetchBook(ctx_, "btcusd"));
  EXPECT_EQ(venue_->HTTP().RequestsTo("/md/v2/orderbook").back().query, "symbol=BTCUSDT");

  // An answer that carries an error member beside its levels still gives the levels.
  venue_->HTTP().Once("GET", "/md/v2/orderbook",
                      Answer::JSON(200, R"({"error":{"code":1},"result":{"orderbook_p":)"
                                        R"({"asks":[["1","2"]],"bids":[]}}})"));
  auto flagged = reader->FetchBook(ctx_, "BTCUSDT");
  ASSERT_TRUE(flagged) << flagged.error().Text();
  EXPECT_EQ(flagged->Snapshot.Asks.size(), 1u);
}

TEST_F(PhemexBookTest, Failures) {
  const std::string longBody(600, 'n');
  struct Case {
    const char* name;
    std::string symbol;
    Answer answer;
    std::string want;
  } cases[] = {
      {"blank", "  ", Answer::Text(200, "{}"), "phemex: symbol required"},
      {"404, whole body", "BTCUSDT", Answer::Text(404, longBody),
       "phemex orderbook http 404: " + longBody},
      {"not json", "BTCUSDT", Answer::Text(200, "<html>"), "phemex orderbook parse: "},
  };
  for (const Case& c : cases) {
    // Cleared for each case, so that the count at the end belongs to this case alone.
    venue_->HTTP().ClearRequests();
    const bool sends = c.symbol != "  ";
    // The blank symbol is refused before anything is sent. An answer queued for it would stay
    // unused and be served to the 404 case instead.
    if (sends) venue_->HTTP().Once("GET", "/md/v2/orderbook", c.answer);
    auto book = conn_->FetchBook(ctx_, c.symbol);
    ASSERT_FALSE(book) << c.name;
    // A prefix is compared because the parser's own words follow "parse: ".
    EXPECT_TRUE(book.error().Text().starts_with(c.want)) << c.name << ": " << book.error().Text();
    if (c.want.ends_with(longBody)) {
      EXPECT_EQ(book.error().Text(), c.want);
    }
    // One request even after a 404: the book read does not retry.
    EXPECT_EQ(venue_->HTTP().RequestCount(), sends ? 1u : 0u) << c.name;
  }
}

}  // namespace
}  // namespace zelvor::broker::phemex
