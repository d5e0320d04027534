/*
 * Drives the KuCoin connector's protective orders against a fake futures venue and checks what
 * rests there afterwards. The simple tests place through SetStopLoss and SetTakeProfit and read
 * the request bodies back. The move tests put stops straight into the venue, script a failure
 * before the call, run a move, then compare the resting levels, the stop id reported and the
 * failure text. A position has to be set first, since a placement reads it for its side and size.
 * The last test also follows an order whose answer was lost from one move into the next move or a
 * sweep.
 */
#include <gtest/gtest.h>

#include <string>

#include <gmock/gmock.h>

#include "broker/kucoin/fake_venue_test.h"
#include "broker/risk.h"
#include "broker/stop_move.h"
#include "net/outcome.h"

namespace zelvor::broker::kucoin {
namespace {

using testing::Answer;
using testing::FakeKuCoinOrder;
using testing::FakeKuCoinPosition;

// Turns the resting stops into one string in the venue's order, so a single comparison covers
// kind, level and sequence. The first three characters of the client id stand before the price:
// "sl-1" at 60000 gives "sl-60000", and a foreign "user-stop" at 58000 gives "use58000". A
// replaced order moves to the end, which is how a test tells it from one left in place.
std::string restingLevels(const std::vector<FakeKuCoinOrder>& stops) {
  std::string out;
  for (const FakeKuCoinOrder& o : stops) {
    out += (out.empty() ? "" : " ") + o.client_oid.substr(0, 3) + o.stop_price;
  }
  return out;
}

TEST_F(KuCoinVenueTest, ProtectiveOrdersTriggerOnTheMarkForTheWholePosition) {
  // Long five contracts: both triggers round down to the tick, so 64000.37 goes out as 64000.3 and
  // 70000.05 as 70000.
  holdBTC(5);
  ASSERT_TRUE(conn_->SetStopLoss(ctx_, "BTCUSDT", 64000.37));
  ASSERT_TRUE(conn_->SetTakeProfit(ctx_, "BTCUSDT", 70000.05));
  // Turning short flips the rounding: 66000.01 goes up to 66000.1 and 60000.01 to 60000.1. The
  // connector reads the position again for each placement, so nothing needs resetting in between.
  venue_->SetPosition(FakeKuCoinPosition{.qty = -2, .entry = 65000, .margin_mode = "ISOLATED"});
  ASSERT_TRUE(conn_->SetStopLoss(ctx_, "BTCUSDT", 66000.01));
  ASSERT_TRUE(conn_->SetTakeProfit(ctx_, "BTCUSDT", 60000.01));

  auto b = orderBodies();
  // Fatal on a mismatch, because the loop below indexes four bodies.
  ASSERT_EQ(b.size(), 4u);
  struct Want {
    std::string prefix, side, size, stop, price, margin;
  };
  // The trigger direction is "down" when being a stop-loss and being long are both true or both
  // false. A short's take-profit is neither, hence "down" in the last row. The side is the one
  // that closes the position.
  const Want want[] = {
      {"sl-", "sell", "5", "down", "64000.3", "CROSS"},
      {"tp-", "sell", "5", "up", "70000", "CROSS"},
      {"sl-", "buy", "2", "up", "66000.1", "ISOLATED"},
      {"tp-", "buy", "2", "down", "60000.1", "ISOLATED"},
  };
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_TRUE(text(b[i], "clientOid").starts_with(want[i].prefix)) << i;
    EXPECT_EQ(text(b[i], "side"), want[i].side) << i;
    EXPECT_EQ(text(b[i], "size"), want[i].size) << i;
    EXPECT_EQ(text(b[i], "stop"), want[i].stop) << i;
    EXPECT_EQ(text(b[i], "stopPrice"), want[i].price) << i;
    EXPECT_EQ(text(b[i], "marginMode"), want[i].margin) << i;
    EXPECT_EQ(text(b[i], "stopPriceType"), "MP");
    EXPECT_EQ(text(b[i], "type"), "market");
    EXPECT_EQ(text(b[i], "reduceOnly"), "true");
    EXPECT_EQ(text(b[i], "leverage"), "5");
  }
  // Both are stop-losses on the same contract placed without a client id, so the connector has to
  // make a fresh one for each.
  EXPECT_NE(text(b[0], "clientOid"), text(b[2], "clientOid"));
}

TEST_F(KuCoinVenueTest, ProtectionNeedsAOneWayPosition) {
  // No position has been set yet, so the quantity read is zero and the order is turned down before
  // anything is sent.
  auto flat = conn_->SetStopLoss(ctx_, "BTCUSDT", 60000);
  ASSERT_FALSE(flat);
  EXPECT_EQ(flat.error().Text(), "SetStopLoss: no open position found for BTCUSDT");
  // The quantity is not zero here, so the check for a flat position passes and the one for hedge
  // mode is reached.
  venue_->SetPosition(FakeKuCoinPosition{.qty = 1, .entry = 65000, .position_side = "LONG"});
  auto hedge = conn_->SetTakeProfit(ctx_, "BTCUSDT", 70000);
  ASSERT_FALSE(hedge);
  EXPECT_EQ(hedge.error().Text(),
            "SetTakeProfit: kucoin: BTCUSDT is held in Hedge Mode; this connector protects one-way "
            "positions only -- switch to One-Way Mode in KuCoin Futures settings");
  EXPECT_TRUE(venue_->Orders().empty());
}

TEST_F(KuCoinVenueTest, AMoveReplacesOnlyOurLegOfTheLevelsAsked) {
  holdBTC(5);
  // This client id has neither of our prefixes, so the order is listed as not ours and has to
  // survive both moves below.
  venue_->AddStopOrder("XBTUSDTM", "sell", "down", "58000", "user-stop", 5);
  const std::string oldStop = venue_->AddStopOrder("XBTUSDTM", "sell", "down", "60000", "sl-1", 5);
  venue_->AddStopOrder("XBTUSDTM", "sell", "up", "70000", "tp-1", 5);

  // With neither level given, modifyTPSL returns before it builds a venue view, hence an empty id
  // and no request at all.
  auto none = conn_->ModifyTPSLReporting(ctx_, "BTCUSDT", std::nullopt, std::nullopt);
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, "");
  EXPECT_EQ(venue_->HTTP().RequestCount(), 0u);

  // The take-profit comes before the stop in the argument list, so this call moves the stop alone.
  auto id = conn_->ModifyTPSLReporting(ctx_, "BTCUSDT", std::nullopt, 64000.37);
  ASSERT_TRUE(id) << id.error().Text();
  // The new stop stands last because it was placed after the old one was cancelled; the
  // take-profit kept its place, so it was not touched.
  EXPECT_EQ(restingLevels(venue_->RestingStops()), "use58000 tp-70000 sl-64000.3");
  EXPECT_EQ(*id, venue_->RestingStops().back().id);
  EXPECT_NE(*id, oldStop);
  EXPECT_EQ(requestsTo("DELETE", "/api/v1/orders/" + oldStop), 1u);

  auto tp = conn_->ModifyTPSLReporting(ctx_, "BTCUSDT", 72000, std::nullopt);
  ASSERT_TRUE(tp) << tp.error().Text();
  // The id returned is that of the stop, and this move placed none.
  EXPECT_EQ(*tp, "");
  EXPECT_EQ(restingLevels(venue_->RestingStops()), "use58000 sl-64000.3 tp-72000");
}

// The outcomes of a move of both levels from our stop at 60000 and take-profit at 70000 to
// 61000 and 71000, by where it stops.
TEST_F(KuCoinVenueTest, MoveOutcomes) {
  struct Case {
    std::string name;
    bool tpFirst = false;  // our take-profit is listed before our stop
    // Runs after the two orders exist, since it needs their ids to aim a failure at one of them;
    // null leaves the venue undisturbed.
    std::function<void(testing::FakeKuCoinFutures&, const std::string& sl, const std::string& tp)>
        script;
    std::string resting;    // our levels afterwards
    // Compared as a prefix, because the rest of the message carries the underlying error.
    std::string textStart;  // "" for success
    bool lost = false;
    std::string id;  // "": none; "old": the stop that rested before; "sl": our stop resting now
  };
  // The refusal comes as HTTP 200 with an error code in the body, which counts as a verdict,
  // unlike a gateway error. It applies once and to one order id, so cancelling the other order
  // still works.
  auto refuseDelete = [](testing::FakeKuCoinFutures& t, const std::string& id) {
    t.HTTP().Once("DELETE", "/api/v1/orders/" + id,
                  Answer::JSON(200, R"({"code":"300000","msg":"busy"})"));
  };
  // Rows differ in the step that fails: listing, cancelling, placing the new level, or putting the
  // old one back. "re-armed" means an order already cancelled was placed again at its previous
  // level, so a re-armed stop has a new id ("sl") while one never cancelled keeps its own ("old").
  const Case cases[] = {
      {"moved", false, nullptr, "sl-61000 tp-71000", "", false, "sl"},
      {"listing fails", false,
       [](testing::FakeKuCoinFutures& t, auto&, auto&) {
         // The move fails before it cancels anything, so both levels stay; no stop id is reported,
         // although one rests.
         t.HTTP().Once("GET", "/api/v1/stopOrders",
                       Answer::JSON(200, R"({"code":"400100","msg":"no"})"));
       },
       "sl-60000 tp-70000", "modify tp/sl on BTCUSDT: read resting stop orders: ", false, ""},
      {"stop cancel refused, the take-profit put back", false,
       [&](testing::FakeKuCoinFutures& t, auto& sl, auto&) { refuseDelete(t, sl); },
       "sl-60000 tp-70000",
       "modify tp/sl on BTCUSDT: cancel the resting stop st-1 (sl-1) refused, the previous stop "
       "still rests, the take-profit was re-armed at 70000 and nothing new was placed: ",
       false, "old"},
      {"stop and take-profit cancels refused", false,
       [&](testing::FakeKuCoinFutures& t, auto& sl, auto& tp) {
         // With both cancels refused neither order has left the venue, so the message speaks of no
         // re-arming.
         refuseDelete(t, sl);
         refuseDelete(t, tp);
       },
       "sl-60000 tp-70000",
       "modify tp/sl on BTCUSDT: cancel the resting stop st-1 (sl-1) refused, the previous stop "
       "still rests and nothing was placed: ",
       false, "old"},
      {"stop cancel without a verdict", false,
       [](testing::FakeKuCoinFutures& t, auto& sl, auto&) {
         // A 504 does not tell whether the cancel took effect, so the listing decides. The stop is
         // still there after 10 reads, and no new one is placed beside it.
         t.HTTP().Once("DELETE", "/api/v1/orders/" + sl, Answer::Text(504, "gateway"));
       },
       "sl-60000 tp-70000",
       "modify tp/sl on BTCUSDT: 1 cancelled stop order(s) still listed after 10 read(s); "
       "refusing to place over them; the take-profit was re-armed at 70000",
       false, "old"},
      {"take-profit cancel refused first", true,
       [&](testing::FakeKuCoinFutures& t, auto&, auto& tp) { refuseDelete(t, tp); },
       "tp-70000 sl-60000",
       "modify tp/sl on BTCUSDT: cancel the resting take-profit st-1 (tp-1) refused, the previous "
       "take-profit still rests and nothing was placed: ",
       false, "old"},
      {"take-profit cancel refused, stop re-armed", false,
       [&](testing::FakeKuCoinFutures& t, auto&, auto& tp) { refuseDelete(t, tp); },
       "tp-70000 sl-60000",
       "modify tp/sl on BTCUSDT: cancel the resting take-profit st-2 (tp-1) refused, the previous "
       "take-profit still rests, the stop was re-armed at 60000 and nothing new was placed: ",
       false, "sl"},
      {"take-profit cancel refused, re-arm refused", false,
       [&](testing::FakeKuCoinFutures& t, auto&, auto& tp) {
         // The stop is already cancelled when the take-profit's cancel is refused, and putting it
         // back is refused too. That leaves the position without a stop, so the loss is flagged
         // and no id is given.
         refuseDelete(t, tp);
         t.RefuseOrders("sl-", 1);
       },
       "tp-70000", "BTCUSDT: cancel the resting take-profit st-2 refused (", true, ""},
      // The stop may rest a while longer: its id is named (to cancel it later) beside the loss.
      {"cancelled orders still listed", false,
       [](testing::FakeKuCoinFutures& t, auto&, auto&) { t.KeepCancelledListed(10); }, "",
       "modify tp/sl on BTCUSDT: 2 cancelled stop order(s) still listed after 10 read(s); "
       "refusing to place over them",
       true, "old"},
      {"new stop refused, re-armed", false,
       [](testing::FakeKuCoinFutures& t, auto&, auto&) { t.RefuseOrders("sl-", 1); },
       "sl-60000 tp-70000", "BTCUSDT: stop move to 61000 refused (", false, "sl"},
      {"new stop without a verdict, not taken: previous re-armed", false,
       [](testing::FakeKuCoinFutures& t, auto&, auto&) {
         // The stop is placed before the take-profit, so this one-time answer hits the new stop at
         // 61000. The venue did not take it, and the old level goes back at 60000.
         t.HTTP().Once("POST", "/api/v1/orders", Answer::Text(502, "Bad Gateway"));
       },
       "sl-60000 tp-70000", "BTCUSDT: stop move to 61000 not confirmed (", false, "sl"},
      {"new stop refused, re-arm refused", false,
       [](testing::FakeKuCoinFutures& t, auto&, auto&) { t.RefuseOrders("sl-", 2); }, "tp-70000",
       "BTCUSDT: STOP MOVE FAILED AND THE POSITION IS NOW UNPROTECTED -- the previous stop at "
       "60000 "
       "was cancelled, the new stop at 61000 was refused (",
       true, ""},
      {"new take-profit refused, re-armed", false,
       [](testing::FakeKuCoinFutures& t, auto&, auto&) { t.RefuseOrders("tp-", 1); },
       "sl-61000 tp-70000", "BTCUSDT: take-profit move to 71000 refused (", false, "sl"},
      {"new take-profit refused, re-arm refused", false,
       [](testing::FakeKuCoinFutures& t, auto&, auto&) { t.RefuseOrders("tp-", 2); }, "sl-61000",
       "BTCUSDT: take-profit move failed -- the previous take-profit at 70000 was cancelled, the "
       "new one at 71000 was refused (",
       false, "sl"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs a fresh venue: the expected messages name st-1 and st-2, so numbering has to
    // restart, and scripted failures must not leak into the next case.
    TearDown();
    SetUp();
    holdBTC(5);
    std::string sl, tp;
    // The order of adding sets both the ids and which leg is cancelled first; with the take-profit
    // first, it becomes st-1.
    if (c.tpFirst) {
      tp = venue_->AddStopOrder("XBTUSDTM", "sell", "up", "70000", "tp-1", 5);
      sl = venue_->AddStopOrder("XBTUSDTM", "sell", "down", "60000", "sl-1", 5);
    } else {
      sl = venue_->AddStopOrder("XBTUSDTM", "sell", "down", "60000", "sl-1", 5);
      tp = venue_->AddStopOrder("XBTUSDTM", "sell", "up", "70000", "tp-1", 5);
    }
    if (c.script) c.script(*venue_, sl, tp);

    // Called below the reporting wrapper, so that the stop id and the failure can be checked side
    // by side.
    StopMoveOutcome move = conn_->modifyTPSL(ctx_, "BTCUSDT", 71000, 61000);
    // Ends the delay one case scripts before the resting stops are read; that case expects none.
    venue_->KeepCancelledListed(0);
    const std::vector<FakeKuCoinOrder> ours = venue_->RestingStops();
    EXPECT_EQ(restingLevels(ours), c.resting);
    std::string want;
    // An expected "old" is the id from the setup, while "sl" is looked up among the orders resting
    // now; otherwise an empty id is expected.
    if (c.id == "old") want = sl;
    for (const FakeKuCoinOrder& o : ours) {
      if (c.id == "sl" && o.client_oid.starts_with("sl-")) want = o.id;
    }
    EXPECT_EQ(move.stopID, want);
    if (c.textStart.empty()) {
      EXPECT_TRUE(move.failure.IsNil()) << move.failure.Text();
      continue;
    }
    EXPECT_TRUE(move.failure.Text().starts_with(c.textStart)) << move.failure.Text();
    EXPECT_EQ(base::Is(move.failure, ErrProtectionLost), c.lost) << move.failure.Text();
  }
}

// Each protective order goes out under the client id the caller named for it; one whose answer
// was lost and that the venue takes late is named by the move's outcome, found by that id, and
// cancelled by the next move or the sweep, so that no second stop rests named nowhere. Another
// connection's stop on the same account is left alone.
// Another connection of the account may hold the rest of the one position: the stop and the
// take-profit close the share the engine names (reduce-only, in whole contracts) and are listed
// with that size, so that a sweep of that share takes them alone.
TEST_F(KuCoinVenueTest, TheStopAndTakeProfitCloseTheShareTheyAreSizedTo) {
  holdBTC(5);
  auto venue = conn_->ProtectiveOrders("BTCUSDT");
  ASSERT_TRUE(venue) << venue.error().Text();
  // The share of 0.002 is two of the five contracts held, at 0.001 BTC each. Without a size the
  // orders would close all five.
  const StopMoveOutcome moved =
      MoveProtection(ctx_, "BTCUSDT", **venue,
                     StopMoveRequest{.takeProfit = 71000, .stopLoss = 61000, .size = 0.002});
  ASSERT_TRUE(moved.failure.IsNil()) << moved.failure.Text();
  ASSERT_EQ(venue_->RestingStops().size(), 2u);
  for (const FakeKuCoinOrder& o : venue_->RestingStops()) {
    EXPECT_EQ(o.size, 2) << o.stop_price;
    EXPECT_TRUE(o.reduce_only) << o.stop_price;
  }
  // A new view reads the orders back from the venue and turns two contracts into 0.002 again, the
  // unit the engine compares in.
  auto listed = (*conn_->ProtectiveOrders("BTCUSDT"))->ListProtective(ctx_);
  ASSERT_TRUE(listed) << listed.error().Text();
  for (const ProtectiveOrder& o : *listed) EXPECT_DOUBLE_EQ(o.Size, 0.002) << o.OrderID;
}

TEST_F(KuCoinVenueTest, AStopThatLandsLateIsNamedAndCancelledByTheNextMoveOrTheSweep) {
  for (const bool sweep : {false, true}) {
    SCOPED_TRACE(sweep ? "swept" : "moved again");
    TearDown();
    SetUp();
    holdBTC(5);
    venue_->AddStopOrder("XBTUSDTM", "sell", "down", "60000",
                         ProtectiveClientOrderID(kOwnStopPrefix, "conn-a"), 5);
    venue_->AddStopOrder("XBTUSDTM", "sell", "up", "70000",
                         ProtectiveClientOrderID(kOwnTakeProfitPrefix, "conn-a"), 5);
    // Carries our stop prefix but another owner, so the prefix alone must not be enough for conn-a
    // to cancel it.
    const std::string theirs = ProtectiveClientOrderID(kOwnStopPrefix, "conn-b");
    venue_->AddStopOrder("XBTUSDTM", "sell", "down", "59000", theirs, 5);
    // The new stop and the re-armed one go out under separate names, so the late order can be told
    // from the one that replaced it.
    const StopNames names{.owner = "conn-a",
                          .stop = ProtectiveClientOrderID(kOwnStopPrefix, "conn-a"),
                          .takeProfit = ProtectiveClientOrderID(kOwnTakeProfitPrefix, "conn-a"),
                          .rearmStop = ProtectiveClientOrderID(kOwnStopPrefix, "conn-a")};
    // The next stop gets a 503 and stays out of the listing until LandLateStops, so the move sees
    // a failure without a verdict and re-arms.
    venue_->LandNextStopLate(Answer::Text(503, "Service Unavailable"));
    auto venue = conn_->ProtectiveOrders("BTCUSDT");
    ASSERT_TRUE(venue) << venue.error().Text();
    const StopMoveOutcome first =
        MoveProtection(ctx_, "BTCUSDT", **venue,
                       StopMoveRequest{.takeProfit = 71000, .stopLoss = 61000, .names = names});
    EXPECT_THAT(first.failure.Text(),
                ::testing::HasSubstr("the previous stop at 60000 was re-armed"));
    EXPECT_EQ(first.unconfirmed, names.stop) << "the late stop is named nowhere";
    // Our two orders were added before the other connection's stop and now follow it, so both were
    // cancelled and placed again at their old levels.
    EXPECT_EQ(restingLevels(venue_->RestingStops()), "sl-59000 sl-60000 tp-70000");
    for (const FakeKuCoinOrder& o : venue_->RestingStops()) {
      if (o.stop_price == "60000") {
        EXPECT_EQ(o.client_oid, names.rearmStop);
      }
    }

    // The stop at 61000 appears only now, beside the re-armed one at 60000.
    venue_->LandLateStops();
    auto found = conn_->FindOrderByClientID(ctx_, "BTCUSDT", names.stop);
    ASSERT_TRUE(found && *found) << (found ? "none" : found.error().Text());
    EXPECT_EQ((*found)->Status, "pending");
    // A view keeps the position it has read, so the next operation starts with a new one.
    auto again = conn_->ProtectiveOrders("BTCUSDT");
    ASSERT_TRUE(again);
    if (sweep) {
      // The sweep is given just the late order's id: one cancel, and the re-armed stop at 60000
      // stays as protection.
      const SweepOutcome out = SweepProtection(ctx_, "BTCUSDT", **again,
                                               SweepRequest{.clientOrderIDs = {first.unconfirmed}});
      EXPECT_EQ(out.cancelled, 1) << out.failure.Text();
      EXPECT_EQ(restingLevels(venue_->RestingStops()), "sl-59000 sl-60000 tp-70000");
    } else {
      // Passing on the unconfirmed id lets this move remove the late stop at 61000 along with the
      // re-armed one at 60000 before 62000 rests. The take-profit is not asked for and keeps its
      // place.
      const StopMoveOutcome second = MoveProtection(
          ctx_, "BTCUSDT", **again,
          StopMoveRequest{.stopLoss = 62000,
                          .names = {.owner = "conn-a",
                                    .stop = ProtectiveClientOrderID(kOwnStopPrefix, "conn-a")},
                          .unconfirmedClientID = first.unconfirmed});
      EXPECT_TRUE(second.failure.IsNil()) << second.failure.Text();
      EXPECT_TRUE(second.unconfirmed.empty());
      EXPECT_EQ(restingLevels(venue_->RestingStops()), "sl-59000 tp-70000 sl-62000")
          << "one stop of ours rests, and another connection's stays";
    }
  }
}

}  // namespace
}  // namespace zelvor::broker::kucoin
