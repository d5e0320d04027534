/*
 * These tests run FetchBook against a scripted venue server and check both sides of the call. Each
 * one that expects traffic first sets a canned answer on srv_ for the order-book path, then calls
 * conn_ and looks at the returned book or error. The recorded requests show what was sent, and how
 * often.
 */
#include <gtest/gtest.h>

#include <string>

#include "broker/bybit/fake_bybit_test.h"

namespace zelvor::broker::bybit {
namespace {

using BybitBookTest = BybitTest;

// Lower case, outer blanks and the missing T are all mended before the query is built, and the
// read carries neither signature nor key header. Empty sides are a valid book, not an error.
TEST_F(BybitBookTest, AsksPubliclyForTheNormalisedSymbol) {
  srv_->Route("GET", "/v5/market/orderbook", Ok(R"({"s":"BTCUSDT","b":[],"a":[]})"));
  auto r = conn_->FetchBook(ctx_, "  btcusd ");
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  auto reqs = to("/v5/market/orderbook");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].query, "category=linear&symbol=BTCUSDT&limit=50");
  EXPECT_FALSE(reqs[0].headers.Has("X-BAPI-SIGN"));
  EXPECT_FALSE(reqs[0].headers.Has("X-BAPI-API-KEY"));
  EXPECT_TRUE(r->Snapshot.Bids.empty());
  EXPECT_TRUE(r->Snapshot.Asks.empty());
  EXPECT_FALSE(r->Degraded);
  EXPECT_EQ(conn_->LiquidityBroker(), "bybit");
}

// Zero size, a negative price, NaN, infinity and plain text each cost only their own row. Of five
// bids 3000.5 and 2998.75 survive, still in venue order.
TEST_F(BybitBookTest, ParsesLevelsInOrderAndDropsBadRows) {
  srv_->Route("GET", "/v5/market/orderbook",
              Ok(R"({"s":"ETHUSDT","b":[["3000.5","1.2"],["2999","0"],["x","1"],)"
                 R"(["2998.75","0.01"],["NaN","2"],["-1","2"]],)"
                 R"("a":[["3001","0.5"],["3002","inf"],["3003.25","7"]],"ts":1,"u":2})"));
  auto r = conn_->FetchBook(ctx_, "ETHUSDT");
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(r->Snapshot.FetchedAt, kBybitNow);
  ASSERT_EQ(r->Snapshot.Bids.size(), 2u);
  EXPECT_DOUBLE_EQ(r->Snapshot.Bids[0].Price, 3000.5);
  EXPECT_DOUBLE_EQ(r->Snapshot.Bids[0].Qty, 1.2);
  EXPECT_DOUBLE_EQ(r->Snapshot.Bids[1].Price, 2998.75);
  ASSERT_EQ(r->Snapshot.Asks.size(), 2u);
  EXPECT_DOUBLE_EQ(r->Snapshot.Asks[0].Price, 3001);
  EXPECT_DOUBLE_EQ(r->Snapshot.Asks[1].Price, 3003.25);
  EXPECT_DOUBLE_EQ(r->Snapshot.Asks[1].Qty, 7);
}

// Blanks normalise to an empty symbol, which is refused before any request.
TEST_F(BybitBookTest, BlankSymbolSendsNothing) {
  auto r = conn_->FetchBook(ctx_, "  ");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "bybit orderbook: symbol required");
  EXPECT_EQ(srv_->RequestCount(), 0u);
}

TEST_F(BybitBookTest, VenueCodeReachesTheCallerWrapped) {
  srv_->Route("GET", "/v5/market/orderbook", Code(10001, "params error: symbol invalid"));
  auto r = conn_->FetchBook(ctx_, "NOPEUSDT");
  ASSERT_FALSE(r.has_value());
  const BybitAPIError* api = base::As<BybitAPIError>(r.error());
  ASSERT_NE(api, nullptr);
  EXPECT_EQ(api->Code, 10001);
  EXPECT_EQ(r.error().Text(), "bybit orderbook: " + api->Text());
  EXPECT_EQ(to("/v5/market/orderbook").size(), 1u);  // never retried
}

// The level holds JSON numbers where the decoder wants texts, so the whole read fails instead of
// yielding a partial book.
TEST_F(BybitBookTest, UndecodableResultIsAParseFailure) {
  srv_->Route("GET", "/v5/market/orderbook", Ok(R"({"s":"BTCUSDT","b":[[1,2]],"a":[]})"));
  auto r = conn_->FetchBook(ctx_, "BTCUSDT");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Text().starts_with("bybit orderbook parse: ")) << r.error().Text();
}

}  // namespace
}  // namespace zelvor::broker::bybit
