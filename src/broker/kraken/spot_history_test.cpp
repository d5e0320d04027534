/*
 * Checks the history import on two levels. The pairing tests call pairKrakenSpotFills directly
 * with fills built by SpotFill, already in time order, and check amounts, fees and skip counts.
 * The KrakenSpotTest cases run the connector against a scripted server, with pages built by
 * SpotHistoryPage, and check paging, pauses, error texts and the path from answer to report. The
 * scripted count and ids decide which of the paging stops a case reaches.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "broker/kraken/fake_kraken_spot_test.h"
#include "broker/kraken/spot.h"
#include "testing/scripted_server.h"

namespace zelvor::broker::kraken {
namespace {

using testing::Answer;

// A whole number of seconds, so the fractions the tests add are exactly what rounding down must
// remove.
const double kHistoryT0 = static_cast<double>(kSpotNow.Unix()) - 3000;

krakenSpotFill SpotFill(std::string order, std::string type, double at, std::string vol,
                        std::string price, std::string fee, std::string pair = "XXBTZUSD") {
  // Members are initialized in this order, so order is still intact when the trade id is built
  // from it and is moved only afterwards. Cost and PosTxID stay empty, as the pairing reads
  // neither.
  return krakenSpotFill{.TradeID = "T-" + order,
                        .OrderTxID = std::move(order),
                        .Pair = std::move(pair),
                        .Time = at,
                        .Type = std::move(type),
                        .Price = std::move(price),
                        .Fee = std::move(fee),
                        .Vol = std::move(vol)};
}

// One sell spans two lots and a second finishes the rest, so the test covers both the order of
// drawing and the splitting of a lot's fee.
TEST(KrakenSpotPairing, FirstInFirstOut) {
  // Buys of 1.0 at 100 and 1.0 at 110, then a sell of 1.5 at 120, then the rest of the lot.
  const std::vector<krakenSpotFill> fills = {
      SpotFill("B-1", "buy", kHistoryT0 + 0.7, "1.0", "100", "0.2"),
      SpotFill("B-2", "buy", kHistoryT0 + 10, "1.0", "110", "0.2"),
      SpotFill("S-1", "sell", kHistoryT0 + 20.9, "1.5", "120", "0.3"),
      SpotFill("S-2", "sell", kHistoryT0 + 30, "0.5", "130", "0"),
  };
  krakenSpotPairing got = pairKrakenSpotFills(fills, base::Time());
  ASSERT_EQ(got.Closed.size(), 2u);
  EXPECT_EQ(got.Skipped, 0);
  const ClosedTrade& t = got.Closed[0];
  EXPECT_EQ(t.Symbol, "BTCUSD");
  EXPECT_EQ(t.Side, "long");
  EXPECT_EQ(t.ExchangePositionID, "S-1");
  EXPECT_EQ(t.OpenTradeID, "B-1");
  EXPECT_DOUBLE_EQ(t.Quantity, 1.5);
  // S-1 takes all of B-1 and half of B-2: 100 + 55 = 155 for 1.5 coins.
  EXPECT_DOUBLE_EQ(t.EntryPrice, 155.0 / 1.5);
  EXPECT_DOUBLE_EQ(t.ExitPrice, 120);
  // B-1's whole 0.2, half of B-2's 0.2 and the sell's own 0.3.
  EXPECT_NEAR(t.Fees, 0.6, 1e-12);
  // 1.5 at 120 brings 180; less the cost of 155 and fees of 0.6, that leaves 24.4.
  EXPECT_NEAR(t.RealizedPnL, 24.4, 1e-9);
  // Two lots drawn plus the sell itself.
  EXPECT_EQ(t.Fills, 3);
  // The 0.7 on the buy and the 0.9 on the sell are cut off, not rounded up.
  EXPECT_EQ(t.OpenedAt, base::Time::Unix(static_cast<std::int64_t>(kHistoryT0)));
  EXPECT_EQ(t.ClosedAt, base::Time::Unix(static_cast<std::int64_t>(kHistoryT0) + 20));
  // The second lot stayed open with 0.5 and a fee share of 0.1.
  EXPECT_DOUBLE_EQ(got.Closed[1].Quantity, 0.5);
  EXPECT_DOUBLE_EQ(got.Closed[1].EntryPrice, 110);
  // S-2 carries no fee, so this is only what was left of B-2's.
  EXPECT_NEAR(got.Closed[1].Fees, 0.1, 1e-12);
  EXPECT_EQ(got.Closed[1].OpenTradeID, "B-2");
  EXPECT_EQ(got.Closed[1].Fills, 2);
}

// Closed and Skipped are checked together, because a partly covered sell raises both while a fill
// without volume or price raises neither.
TEST(KrakenSpotPairing, SellsWithoutEnoughBuys) {
  struct Case {
    std::string name;
    std::vector<krakenSpotFill> fills;
    std::size_t closed;
    std::int64_t skipped;
    // Compared only when the case closes exactly one trade.
    double quantity = 0;
  };
  const std::vector<Case> cases = {
      {"a sell with no earlier buy", {SpotFill("S", "sell", kHistoryT0, "1", "100", "0")}, 0, 1},
      {"a sell of 2 after buys of 1.5",
       {SpotFill("B1", "buy", kHistoryT0, "1", "100", "0"),
        SpotFill("B2", "buy", kHistoryT0 + 1, "0.5", "100", "0"),
        SpotFill("S", "sell", kHistoryT0 + 2, "2", "110", "0")},
       1,
       1,
       1.5},
      {"no volume or no price changes nothing",
       {SpotFill("B", "buy", kHistoryT0, "1", "100", "0"),
        SpotFill("Z1", "buy", kHistoryT0, "0", "100", "0"),
        SpotFill("Z2", "sell", kHistoryT0 + 1, "1", "0", "0"),
        SpotFill("Z3", "sell", kHistoryT0 + 1, "", "100", "0"),
        SpotFill("S", "sell", kHistoryT0 + 2, "1", "110", "0")},
       1,
       0,
       1},
      {"a capital Buy is passed over",
       {SpotFill("B", "Buy", kHistoryT0, "1", "100", "0"),
        SpotFill("S", "sell", kHistoryT0 + 1, "1", "110", "0")},
       0,
       1},
      {"pairs do not mix",
       {SpotFill("B", "buy", kHistoryT0, "1", "100", "0", "XETHZUSD"),
        SpotFill("S", "sell", kHistoryT0 + 1, "1", "110", "0")},
       0,
       1},
  };
  for (const Case& c : cases) {
    krakenSpotPairing got = pairKrakenSpotFills(c.fills, base::Time());
    EXPECT_EQ(got.Closed.size(), c.closed) << c.name;
    EXPECT_EQ(got.Skipped, c.skipped) << c.name;
    // Also keeps the check from indexing an empty list in the cases that close nothing.
    if (c.closed == 1) {
      EXPECT_DOUBLE_EQ(got.Closed[0].Quantity, c.quantity) << c.name;
    }
  }

  // A trade closed before `since` is dropped, its lots stay drawn.
  const std::vector<krakenSpotFill> fills = {
      SpotFill("B", "buy", kHistoryT0, "2", "100", "0"),
      SpotFill("S1", "sell", kHistoryT0 + 1, "1", "110", "0"),
      SpotFill("S2", "sell", kHistoryT0 + 100, "1.5", "120", "0"),
  };
  // The cut at 50 seconds falls between S1 at 1 and S2 at 100.
  krakenSpotPairing since =
      pairKrakenSpotFills(fills, base::Time::Unix(static_cast<std::int64_t>(kHistoryT0) + 50));
  ASSERT_EQ(since.Closed.size(), 1u);
  EXPECT_EQ(since.Closed[0].ExchangePositionID, "S2");
  // S1 is left out of the result but still used 1 of the 2 coins, so S2's 1.5 finds only 1.
  EXPECT_DOUBLE_EQ(since.Closed[0].Quantity, 1);
  // Counts the 0.5 of S2 that no lot covered.
  EXPECT_EQ(since.Skipped, 1);
}

// A TradesHistory page of n fills with ids from first on, all buys of 1 at 100.
std::string SpotHistoryPage(int first, int n, int count) {
  // The count is written as given and need not agree with n, which lets a test promise more fills
  // than a page holds.
  std::string trades;
  for (int i = first; i < first + n; ++i) {
    if (!trades.empty()) trades += ",";
    // Ids and times rise together, so sorting by time gives the order of the ids.
    trades += R"("T-)" + std::to_string(i) + R"(":{"ordertxid":"O-)" + std::to_string(i) +
              R"(","pair":"XXBTZUSD","time":)" + std::to_string(1772400000 + i) +
              R"(.25,"type":"buy","price":"100","cost":"100","fee":"0.1","vol":"1"})";
  }
  return R"({"trades":{)" + trades + R"(},"count":)" + std::to_string(count) + "}";
}

TEST_F(KrakenSpotTest, HistoryPagesUntilTheCountIsReached) {
  for (int page = 0; page < 3; ++page) {
    // Ids 0 to 149 against a count of 120: 100 distinct ids are too few after the second page, and
    // the third passes the count.
    srv_->Once("POST", "/0/private/TradesHistory", SpotOk(SpotHistoryPage(page * 50, 50, 120)));
  }
  const base::Time since = kSpotNow.Add(-base::Minute * 10);
  auto report = spot_->TradeHistory(base::Background(), since);
  ASSERT_TRUE(report.has_value()) << report.error().Text();
  // Since lies only ten minutes back, so the reported window is raised to its minimum.
  EXPECT_EQ(report->Window, base::Hour);
  // The pages hold buys only, and a lot never sold is no closed trade.
  EXPECT_TRUE(report->Closed.empty());
  auto sent = forms("/0/private/TradesHistory");
  ASSERT_EQ(sent.size(), 3u);
  // The raised window does not widen the query.
  EXPECT_EQ(sent[0].Get("start"), std::to_string(since.Unix()));
  EXPECT_FALSE(sent[0].Has("ofs"));
  EXPECT_EQ(sent[1].Get("ofs"), "50");
  EXPECT_EQ(sent[2].Get("ofs"), "100");
  // Three pages need two pauses; there is none before the first request.
  EXPECT_EQ(clock_.sleeps, (std::vector<base::Duration>(2, base::Millisecond * 150)));

  // A page of known ids stops the paging; without since nothing narrows the query.
  srv_->ClearRequests();
  // Every request gets the same 50 ids, and the count of 500 stays out of reach, so only the check
  // for new ids can end the loop.
  srv_->Route("POST", "/0/private/TradesHistory", SpotOk(SpotHistoryPage(0, 50, 500)));
  auto fills = spot_->fetchSpotFillsSince(base::Background(), base::Time());
  ASSERT_TRUE(fills.has_value());
  EXPECT_EQ(fills->size(), 50u);
  sent = forms("/0/private/TradesHistory");
  // The second request is the one that shows nothing new is coming.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_FALSE(sent[0].Has("start"));
}

// Each answer brings 50 new ids under a count of 5000, so neither the count nor repeated ids can
// stop the loop before the page limit does.
TEST_F(KrakenSpotTest, HistoryReadsAtMostFortyPages) {
  srv_->Route(
      "POST", "/0/private/TradesHistory",
      [n = std::make_shared<std::atomic<int>>(0)](const net::HandlerContext&, const net::Request&) {
        // Returns the value before adding, so pages start at 0, 50, 100 and so on. The counter
        // sits behind a pointer because the lambda cannot change its own captures.
        const int first = n->fetch_add(50);
        return net::Response{
            .status = 200,
            .body = R"({"error":[],"result":)" + SpotHistoryPage(first, 50, 5000) + "}"};
      });
  auto fills = spot_->fetchSpotFillsSince(base::Background(), base::Time());
  ASSERT_TRUE(fills.has_value()) << fills.error().Text();
  // Forty pages of 50; the limit returns them as a success although the count promises more.
  EXPECT_EQ(fills->size(), 2000u);
  EXPECT_EQ(srv_->RequestsTo("/0/private/TradesHistory").size(), 40u);
  EXPECT_TRUE(std::is_sorted(
      fills->begin(), fills->end(),
      [](const krakenSpotFill& a, const krakenSpotFill& b) { return a.Time < b.Time; }));
}

TEST_F(KrakenSpotTest, HistoryFailures) {
  // The count of 120 makes the connector ask for a second page, which is refused; the 50 fills
  // already read are not returned as a partial history.
  srv_->Once("POST", "/0/private/TradesHistory", SpotOk(SpotHistoryPage(0, 50, 120)));
  srv_->Route("POST", "/0/private/TradesHistory", SpotRefused(R"("EAPI:Invalid nonce")"));
  auto failed = spot_->TradeHistory(base::Background(), base::Time());
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Text(),
            "kraken_spot trade history: kraken spot API error: EAPI:Invalid nonce");

  // A list where an object is expected fails in decoding, which has a different prefix from a
  // refused request.
  srv_->Route("POST", "/0/private/TradesHistory", SpotOk(R"({"trades":[]})"));
  EXPECT_TRUE(spot_->TradeHistory(base::Background(), base::Time())
                  .error()
                  .Text()
                  .starts_with("parse kraken_spot trade history: "));

  // A trade time no clock reads is refused, not converted.
  srv_->Route(
      "POST", "/0/private/TradesHistory",
      SpotOk(R"({"trades":{"T1":{"ordertxid":"O1","pair":"XXBTZUSD","time":1e300,)"
             R"("type":"buy","price":"100","cost":"100","fee":"0","vol":"1"}},"count":1})"));
  // The value 1e300 is a finite number, so it is the upper bound that refuses it.
  auto far = spot_->TradeHistory(base::Background(), base::Time());
  ASSERT_FALSE(far.has_value());
  EXPECT_NE(far.error().Text().find("that is not a moment a trade was made"), std::string::npos)
      << far.error().Text();

  // A context that ends during the pause between pages.
  srv_->Route("POST", "/0/private/TradesHistory", SpotOk(SpotHistoryPage(0, 50, 120)));
  auto [ctx, cancel] = base::WithCancel(base::Background());
  // The first page succeeds and the cancel fires inside the pause, so the error must come from the
  // sleep and carry no history prefix.
  clock_.onSleep = cancel;
  auto ended = spot_->fetchSpotFillsSince(ctx, base::Time());
  ASSERT_FALSE(ended.has_value());
  EXPECT_EQ(ended.error().Text(), base::ErrCanceled.Text());
}

TEST_F(KrakenSpotTest, HistoryReportPairsTheFills) {
  // The rows are out of time order and the sell is listed first. The fills match the first pairing
  // test, so its 24.4 and 0.6 come out only if sorting by time puts B-1 before B-2 and both before
  // the sell.
  srv_->Route("POST", "/0/private/TradesHistory",
              SpotOk(R"({"trades":{"T2":{"ordertxid":"S-1","pair":"XXBTZUSD","time":1772400100.5,)"
                     R"("type":"sell","price":"120","fee":"0.3","vol":"1.5"},)"
                     R"("T1":{"ordertxid":"B-1","postxid":"P","pair":"XXBTZUSD",)"
                     R"("time":1772400000,"type":"buy","price":"100","fee":"0.2","vol":"1.0"},)"
                     R"("T0":{"ordertxid":"B-2","pair":"XXBTZUSD","time":1772400050,)"
                     R"("type":"buy","price":"110","fee":"0.2","vol":"1.0"}},"count":3})"));
  auto report = spot_->TradeHistory(base::Background(), kSpotNow.Add(-base::Hour * 48));
  ASSERT_TRUE(report.has_value()) << report.error().Text();
  // An exact match, which needs timeutil::Now to stand at kSpotNow while the test runs.
  EXPECT_EQ(report->Window, base::Hour * 48);
  ASSERT_EQ(report->Closed.size(), 1u);
  EXPECT_NEAR(report->Closed[0].RealizedPnL, 24.4, 1e-9);
  EXPECT_NEAR(report->Closed[0].Fees, 0.6, 1e-12);
  // The two buys hold 2.0 against the 1.5 sold; the 0.5 left over is an open lot and does not
  // count as skipped.
  EXPECT_EQ(report->OpenSkipped, 0);
}

}  // namespace
}  // namespace zelvor::broker::kraken
