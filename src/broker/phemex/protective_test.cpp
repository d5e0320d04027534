/*
 * Runs the Phemex connector's protective orders against a fake venue and checks both the request
 * bodies sent and the orders left resting. The tests open a position, put older conditionals in
 * place where needed, script how the venue answers, then set or move a stop or take-profit. Moves
 * go through the connector's own calls or, where the client ids matter, through MoveProtection and
 * SweepProtection on the venue object from ProtectiveOrders. A script has to be installed before
 * the call it should affect, and pauses are counted on the fixture's clock.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "broker/phemex/fake_venue_test.h"
#include "broker/phemex/phemex.h"
#include "broker/risk.h"
#include "broker/stop_move.h"
#include "testing/scripted_server.h"

namespace zelvor::broker::phemex {
namespace {

using testing::Answer;
using testing::FakePhemexOrder;

// "sl-60000 tp-70000": the resting conditionals by client-id prefix and trigger.
std::string restingProtection(const std::vector<FakePhemexOrder>& orders) {
  // Keeps the venue's order, so a comparison also checks which order was placed last. The first
  // three characters are taken whatever they are: client id "manual" with trigger 58000 gives
  // "man58000".
  std::string out;
  for (const FakePhemexOrder& o : orders) {
    out += (out.empty() ? "" : " ") + o.cl_ord_id.substr(0, 3) + o.stop_px;
  }
  return out;
}

TEST_F(PhemexVenueTest, ProtectiveOrdersCloseTheWholePositionOnTheMark) {
  hold(0.01);
  // The lower-case "btcusd" has to be normalized before the position lookup and in the body, where
  // BTCUSDT is expected.
  ASSERT_TRUE(conn_->SetStopLoss(ctx_, "btcusd", 60000.5));
  ASSERT_TRUE(conn_->SetTakeProfit(ctx_, "BTCUSDT", 70000));
  // The position lookup takes the symbol's first row whose size is not zero. Flattening the long
  // first makes the short the only match, so the third order gets side Buy and quantity 0.25.
  venue_->SetPosition(testing::FakePhemexPosition{.pos_side = "Long", .size = 0});
  hold(0.25, "Short");
  ASSERT_TRUE(conn_->SetStopLoss(ctx_, "BTCUSDT", 66000));

  const auto b = orderBodies();
  ASSERT_EQ(b.size(), 3u);
  struct Want {
    std::string prefix, ordType, side, posSide, qty, px;
  };
  // The side is the one that closes the position: Sell for a long, Buy for a short. No size is
  // passed to placeConditional here, so the quantity is the position's own.
  const Want want[] = {{"sl-", "Stop", "Sell", "Long", "0.01", "60000.5"},
                       {"tp-", "MarketIfTouched", "Sell", "Long", "0.01", "70000"},
                       {"sl-", "Stop", "Buy", "Short", "0.25", "66000"}};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_TRUE(member(b[i], "clOrdID").starts_with(want[i].prefix)) << i;
    EXPECT_EQ(member(b[i], "ordType"), want[i].ordType) << i;
    EXPECT_EQ(member(b[i], "side"), want[i].side) << i;
    EXPECT_EQ(member(b[i], "posSide"), want[i].posSide) << i;
    EXPECT_EQ(member(b[i], "orderQtyRq"), want[i].qty) << i;
    EXPECT_EQ(member(b[i], "stopPxRp"), want[i].px) << i;
    EXPECT_EQ(member(b[i], "triggerType"), "ByMarkPrice");
    EXPECT_EQ(member(b[i], "reduceOnly"), "true");
    EXPECT_EQ(member(b[i], "closeOnTrigger"), "true");
    EXPECT_EQ(member(b[i], "timeInForce"), "GoodTillCancel");
    EXPECT_EQ(member(b[i], "symbol"), "BTCUSDT");
  }

  // With no position the order fails before anything is posted, and the client-id prefix decides
  // which setter the error names.
  auto flat = conn_->SetTakeProfit(ctx_, "ETHUSDT", 4000);
  ASSERT_FALSE(flat);
  EXPECT_EQ(flat.error().Text(), "SetTakeProfit: no open position found for ETHUSDT");
}

TEST_F(PhemexVenueTest, AMoveTouchesOnlyOurOwnOrdersOfTheLevelMoved) {
  hold(0.01);
  rest("Stop", "sl-1", "60000");
  rest("MarketIfTouched", "tp-1", "70000");
  rest("Stop", "SL-upper", "59000");  // not ours: the prefix is case-sensitive
  rest("Stop", "manual", "58000");

  auto id = conn_->ModifyTPSLReporting(ctx_, "BTCUSDT", std::nullopt, 61000);
  ASSERT_TRUE(id) << id.error().Text();
  const auto resting = venue_->Resting();
  // Only sl-1 was cancelled. Its replacement is listed last, which is why the returned id is
  // compared with the last resting order.
  EXPECT_EQ(restingProtection(resting), "tp-70000 SL-59000 man58000 sl-61000");
  EXPECT_EQ(*id, resting.back().id);

  auto tp = conn_->ModifyTPSLReporting(ctx_, "BTCUSDT", 72000, std::nullopt);
  ASSERT_TRUE(tp) << tp.error().Text();
  EXPECT_EQ(*tp, "");  // no stop was placed by this move
  EXPECT_EQ(restingProtection(venue_->Resting()), "SL-59000 man58000 sl-61000 tp-72000");

  // Neither level: nothing is sent.
  venue_->HTTP().ClearRequests();
  // modifyTPSL returns before it creates a venue object, so not even a listing request goes out.
  ASSERT_TRUE(conn_->ModifyTPSL(ctx_, "BTCUSDT", std::nullopt, std::nullopt));
  EXPECT_EQ(venue_->HTTP().RequestCount(), 0u);
}

TEST_F(PhemexVenueTest, AMoveWithNothingRestingPlacesDirectly) {
  hold(0.01);
  auto id = conn_->ModifyTPSLReporting(ctx_, "BTCUSDT", 70000, 60000);
  ASSERT_TRUE(id) << id.error().Text();
  EXPECT_EQ(restingProtection(venue_->Resting()), "sl-60000 tp-70000");
  // With nothing cancelled there is no cancel to verify, hence no pause between reads either.
  EXPECT_EQ(requestsTo("DELETE", "/g-orders/cancel"), 0u);
  EXPECT_TRUE(clock_.sleeps.empty());
}

struct MoveCase {
  std::string name;
  // Runs once the position and both old orders are in place, so its refusals fall on the move's
  // own requests.
  std::function<void(testing::FakePhemex&)> script;
  std::string failure;  // a part of the failure text; empty: none
  bool lost;            // wraps ErrProtectionLost
  bool stopID;          // a stop id is returned
  std::string resting;  // our protection afterwards
};

TEST_F(PhemexVenueTest, MoveOutcomes) {
  // The refusal count picks the outcome: RefuseOrders("sl-", 1) stops the new stop but lets the
  // re-arm at 60000 through, while 2 stops both and leaves the position without a stop. Losing
  // only the take-profit does not count as lost protection.
  const std::vector<MoveCase> cases = {
      {"all placed", [](testing::FakePhemex&) {}, "", false, true, "sl-61000 tp-72000"},
      {"cancel of the stop refused", [](testing::FakePhemex& v) { v.RefuseCancels(2); },
       "cancel the resting stop", false, true, "sl-60000 tp-70000"},
      {"new stop refused, re-armed", [](testing::FakePhemex& v) { v.RefuseOrders("sl-", 1); },
       "stop move to 61000 refused", false, true, "sl-60000 tp-70000"},
      {"new stop without a verdict, not taken: previous re-armed",
       [](testing::FakePhemex& v) {
         // Only one POST gets this answer, so the re-arm that follows reaches the venue normally.
         v.HTTP().Once("POST", "/g-orders", Answer::Text(502, "Bad Gateway"));
       },
       "stop move to 61000 not confirmed", false, true, "sl-60000 tp-70000"},
      {"new stop refused, re-arm refused", [](testing::FakePhemex& v) { v.RefuseOrders("sl-", 2); },
       "STOP MOVE FAILED AND THE POSITION IS NOW UNPROTECTED -- the previous stop at 60000", true,
       false, "tp-70000"},
      {"new take-profit refused, re-armed",
       [](testing::FakePhemex& v) { v.RefuseOrders("tp-", 1); },
       "take-profit move to 72000 refused", false, true, "sl-61000 tp-70000"},
      {"new take-profit refused, re-arm refused",
       [](testing::FakePhemex& v) { v.RefuseOrders("tp-", 2); }, "take-profit move failed", false,
       true, "sl-61000"},
      // The stop may rest a while longer: its id is named (to cancel it later) beside the loss.
      {"cancelled stop still listed after 10 reads",
       [](testing::FakePhemex& v) { v.KeepCancelledListed(10); },
       "2 cancelled order(s) still listed after 10 read(s)", true, true, ""},
  };
  for (const MoveCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto f = testing::FakePhemex::Start();
    ASSERT_TRUE(f) << f.error().Text();
    // Each case gets its own venue, so leftover refusals and orders cannot leak into the next. The
    // connector is rebuilt after it because it is given the new venue's URL; the clock is shared,
    // so its sleeps are cleared by hand.
    venue_ = std::move(*f);
    conn_ =
        NewPhemexConnector("ph-key", "ph-secret", venue_->URL(), false, {withPhemexClock(&clock_)});
    hold(0.01);
    rest("Stop", "sl-old", "60000");
    rest("MarketIfTouched", "tp-old", "70000");
    c.script(*venue_);
    clock_.sleeps.clear();

    StopMoveOutcome move = conn_->modifyTPSL(ctx_, "BTCUSDT", 72000, 61000);
    if (c.failure.empty()) {
      EXPECT_TRUE(move.failure.IsNil()) << move.failure.Text();
    } else {
      ASSERT_FALSE(move.failure.IsNil());
      EXPECT_NE(move.failure.Text().find(c.failure), std::string::npos) << move.failure.Text();
    }
    EXPECT_EQ(base::Is(move.failure, ErrProtectionLost), c.lost);
    EXPECT_EQ(!move.stopID.empty(), c.stopID) << move.stopID;
    // The two cases listed last leave the cancelled orders in the listing for a while: count
    // what rests, not what is listed.
    std::string ours;
    for (const FakePhemexOrder& o : venue_->Resting()) {
      if (IsOwnStopClientOrderID(o.cl_ord_id) || IsOwnTakeProfitClientOrderID(o.cl_ord_id)) {
        ours += (ours.empty() ? "" : " ") + o.cl_ord_id.substr(0, 3) + o.stop_px;
      }
    }
    EXPECT_EQ(ours, c.resting);
    // The stop comes first in these lists. After a refused cancel the id is that of the old stop,
    // still resting. The case that ends with nothing resting is kept out, since front() needs an
    // element.
    if (c.stopID && c.resting.starts_with("sl-")) {
      EXPECT_EQ(move.stopID, venue_->Resting().front().id);
    }
    if (c.name.starts_with("cancelled stop")) {
      // Ten reads have nine pauses between them, with none after the last. No replacement is
      // posted while the cancelled orders are still listed.
      EXPECT_EQ(clock_.sleeps.size(), 9u);
      EXPECT_EQ(requestsTo("POST", "/g-orders"), 0u);
    }
    EXPECT_EQ(venue_->BadSignatures(), 0);
  }
}

TEST_F(PhemexVenueTest, AConditionalWhoseAckDoesNotDecodeStillStands) {
  hold(0.01);
  // The code reports success, but data is an array with no orderID to read. The order counts as
  // accepted and the id comes back empty.
  venue_->HTTP().Once("POST", "/g-orders", Answer::JSON(200, R"({"code":0,"msg":"","data":[1]})"));
  auto id = conn_->placeConditional(ctx_, "BTCUSDT", "Stop", "sl-", 60000);
  ASSERT_TRUE(id) << id.error().Text();
  EXPECT_EQ(*id, "");
}

// Each protective order goes out under the client id the caller named for it; one whose answer
// was lost and that the venue takes late is named by the move's outcome, found by that id, and
// cancelled by the next move or the sweep, so that no second stop rests named nowhere. Another
// connection's stop on the same account is left alone.
TEST_F(PhemexVenueTest, AStopThatLandsLateIsNamedAndCancelledByTheNextMoveOrTheSweep) {
  for (const bool sweep : {false, true}) {
    SCOPED_TRACE(sweep ? "swept" : "moved again");
    // The fixture is reset by hand because the framework sets it up once per test, not once per
    // loop pass.
    TearDown();
    SetUp();
    hold(0.01);
    rest("Stop", "sl-1", "60000");
    rest("MarketIfTouched", "tp-1", "70000");
    // This id has the same stop prefix as ours, so the prefix alone cannot tell the two
    // connections' stops apart.
    const std::string theirs = ProtectiveClientOrderID(kOwnStopPrefix, "conn-b");
    rest("Stop", theirs, "59000");
    // The stop and its re-arm need different ids although prefix and owner are equal: the sweep
    // below cancels the first and must leave the second resting.
    const StopNames names{.owner = "conn-a",
                          .stop = ProtectiveClientOrderID(kOwnStopPrefix, "conn-a"),
                          .takeProfit = ProtectiveClientOrderID(kOwnTakeProfitPrefix, "conn-a"),
                          .rearmStop = ProtectiveClientOrderID(kOwnStopPrefix, "conn-a")};
    // The POST is answered with 503 and the order is held back until LandLateOrders, so the move
    // sees no verdict and re-arms 60000.
    venue_->LandNextConditionalLate(Answer::Text(503, "Service Unavailable"));
    auto venue = conn_->ProtectiveOrders("BTCUSDT");
    ASSERT_TRUE(venue) << venue.error().Text();
    const StopMoveOutcome first =
        MoveProtection(ctx_, "BTCUSDT", **venue,
                       StopMoveRequest{.takeProfit = 71000, .stopLoss = 61000, .names = names});
    EXPECT_NE(first.failure.Text().find("the previous stop at 60000 was re-armed"),
              std::string::npos)
        << first.failure.Text();
    EXPECT_EQ(first.unconfirmed, names.stop) << "the late stop is named nowhere";
    EXPECT_EQ(restingProtection(venue_->Resting()), "sl-59000 sl-60000 tp-70000");
    for (const FakePhemexOrder& o : venue_->Resting()) {
      if (o.stop_px == "60000") {
        EXPECT_EQ(o.cl_ord_id, names.rearmStop);
      }
    }

    venue_->LandLateOrders();
    auto found = conn_->FindOrderByClientID(ctx_, "BTCUSDT", names.stop);
    // Two checks: the lookup itself succeeded, and it found an order.
    ASSERT_TRUE(found && *found) << (found ? "none" : found.error().Text());
    EXPECT_EQ((*found)->Status, "pending");
    // A new venue object starts without the rows remembered from the first move's listings.
    auto again = conn_->ProtectiveOrders("BTCUSDT");
    ASSERT_TRUE(again);
    if (sweep) {
      // The sweep is given one id, so it takes away the late stop at 61000 and leaves the re-armed
      // one at 60000.
      const SweepOutcome out = SweepProtection(ctx_, "BTCUSDT", **again,
                                               SweepRequest{.clientOrderIDs = {first.unconfirmed}});
      EXPECT_EQ(out.cancelled, 1) << out.failure.Text();
      EXPECT_EQ(restingProtection(venue_->Resting()), "sl-59000 sl-60000 tp-70000");
    } else {
      // Both the re-armed 60000 and the late 61000 must be gone afterwards, replaced by 62000. The
      // request names no take-profit, so tp-70000 stays.
      const StopMoveOutcome second = MoveProtection(
          ctx_, "BTCUSDT", **again,
          StopMoveRequest{.stopLoss = 62000,
                          .names = {.owner = "conn-a",
                                    .stop = ProtectiveClientOrderID(kOwnStopPrefix, "conn-a")},
                          .unconfirmedClientID = first.unconfirmed});
      EXPECT_TRUE(second.failure.IsNil()) << second.failure.Text();
      EXPECT_TRUE(second.unconfirmed.empty());
      EXPECT_EQ(restingProtection(venue_->Resting()), "sl-59000 tp-70000 sl-62000")
          << "one stop of ours rests, and another connection's stays";
    }
  }
}

}  // namespace
}  // namespace zelvor::broker::phemex
