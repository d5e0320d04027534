/*
 * Checks how the MEXC connector turns the venue's public depth answer into a book in base units,
 * and what error text a failed read gives. The tests script the fake HTTP venue, call FetchBook
 * and then inspect the book or the error, along with the requests the venue received. The clock
 * and the contract cache outlive a single test, so the fixture sets them up before it and resets
 * them after it.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "base/time.h"
#include "broker/mexc/mexc.h"
#include "testing/fake_mexc.h"
#include "testing/scripted_server.h"
#include "timeutil/timeutil.h"

namespace zelvor::broker::mexc {
namespace {

using testing::Answer;

const base::Time kMexcBookNow = base::Time::Date(2024, 3, 5, 12, 0, 0);

class MexcBookTest : public ::testing::Test {
 protected:
  void SetUp() override {
    resetMEXCContractCache();
    timeutil::SetClockForTest([] { return kMexcBookNow; });
    auto f = testing::FakeMEXCFutures::Start("book-key", "book-secret");
    ASSERT_TRUE(f) << f.error().Text();
    venue_ = std::move(*f);
    auto c = NewMEXCPublicConnector(venue_->URL());
    ASSERT_TRUE(c) << c.error().Text();
    reader_ = std::move(*c);
  }
  void TearDown() override {
    timeutil::ResetClockForTest();
    resetMEXCContractCache();
  }

  base::Context ctx_ = base::Background();
  std::unique_ptr<testing::FakeMEXCFutures> venue_;
  std::unique_ptr<MEXCConnector> reader_;
};

TEST_F(MexcBookTest, ContractsBecomeBaseUnits) {
  // Rows are price, then contracts; a further field is ignored. One contract is 0.0001 BTC, so
  // 1200 make 0.12, 12 make 0.0012 and 100 make 0.01. The ask without a size is dropped.
  venue_->SetDepth("BTC_USDT", R"({"bids":[[65000.5,1200,1],[64999,12.7],[0,5],[64998,0],["x",3]],)"
                               R"("asks":[[65001,100,2],[65002]],"version":7})");
  EXPECT_EQ(reader_->LiquidityBroker(), "mexc");
  // The lower-case symbol is turned into BTC_USDT, the name the request path below is checked
  // against.
  auto book = reader_->FetchBook(ctx_, "btcusdt");
  ASSERT_TRUE(book) << book.error().Text();
  EXPECT_FALSE(book->Degraded);
  const auto& bids = book->Snapshot.Bids;
  ASSERT_EQ(bids.size(), 2u) << "a price or size of 0 and an unreadable price are dropped";
  EXPECT_DOUBLE_EQ(bids[0].Price, 65000.5);
  EXPECT_DOUBLE_EQ(bids[0].Qty, 0.12);
  EXPECT_DOUBLE_EQ(bids[1].Qty, 0.0012) << "12.7 contracts count as 12";
  ASSERT_EQ(book->Snapshot.Asks.size(), 1u);
  EXPECT_DOUBLE_EQ(book->Snapshot.Asks[0].Qty, 0.01);
  EXPECT_EQ(book->Snapshot.FetchedAt, kMexcBookNow);

  auto reqs = venue_->HTTP().RequestsTo("/api/v1/contract/depth/BTC_USDT");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].query, "");
  // The book is public, so the request must go out without credentials.
  EXPECT_FALSE(reqs[0].headers.Has("ApiKey"));
  EXPECT_FALSE(reqs[0].headers.Has("Signature"));
}

TEST_F(MexcBookTest, Failures) {
  struct Case {
    const char* name;
    Answer answer;
    std::string want;
  } cases[] = {
      {"rate limit", Answer::Text(429, std::string(520, 'r')),
       "mexc orderbook http 429: " + std::string(512, 'r') + "... (truncated)"},
      {"venue code", Answer::JSON(200, R"({"success":false,"code":1002,"message":"busy"})"),
       "mexc orderbook code 1002: busy"},
      {"success false", Answer::JSON(200, R"({"success":false,"code":0,"message":""})"),
       "mexc orderbook code 0: "},
      {"not json", Answer::Text(200, "<html>"), "mexc orderbook parse: "},
  };
  for (const Case& c : cases) {
    // The answer is scripted for one request, so a case does not see the one before it.
    venue_->HTTP().Once("GET", "/api/v1/contract/depth/BTC_USDT", c.answer);
    auto book = reader_->FetchBook(ctx_, "BTCUSDT");
    ASSERT_FALSE(book) << c.name;
    // The start alone is compared, because the parse error goes on with the JSON reader's own
    // message.
    EXPECT_TRUE(book.error().Text().starts_with(c.want)) << c.name << ": " << book.error().Text();
  }

  // No contract at the venue: the lookup fails and no book is asked for.
  auto none = reader_->FetchBook(ctx_, "DOGEUSDT");
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().Text().starts_with("mexc orderbook: mexc contract detail DOGE_USDT"))
      << none.error().Text();
  EXPECT_TRUE(venue_->HTTP().RequestsTo("/api/v1/contract/depth/DOGE_USDT").empty());
}

}  // namespace
}  // namespace zelvor::broker::mexc
