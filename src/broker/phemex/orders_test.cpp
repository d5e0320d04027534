/*
 * Drives the connector conn_ against a scripted venue and checks both directions: the requests
 * that go out and how the answers are read. Tests call the connector and then look at the recorded
 * bodies, queries and request counts, so a count that did not move proves a refusal happened
 * locally. Failures are sorted by net::IsOutcomeUnknown: true means the order may stand at the
 * venue, false means it surely does not. Positions and orders build up inside a test, so the order
 * of its steps matters.
 */
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "base/format.h"
#include "broker/phemex/fake_venue_test.h"
#include "broker/phemex/phemex.h"
#include "broker/risk.h"
#include "broker/verdicts.h"
#include "net/outcome.h"
#include "testing/scripted_server.h"

namespace zelvor::broker::phemex {
namespace {

using testing::Answer;

// The data argument is pasted in as raw JSON, so it must be a complete value: an object, or a
// string with its own quotes such as "garbled". Code 0 gets the answer past the envelope check,
// which leaves the verdict to what data holds.
Answer phemexAck(std::string data) {
  return Answer::JSON(200, R"({"code":0,"msg":"","data":)" + data + "}");
}

// The symbol is given as btcusd while the tests expect BTCUSDT in the requests, so an order built
// here also exercises symbol normalization. Tests that need a limit order or a client id overwrite
// those fields afterwards.
OrderRequest marketOrder(std::string side, double qty, bool reduceOnly = false) {
  OrderRequest r;
  r.Symbol = "btcusd";
  r.Side = std::move(side);
  r.Type = "market";
  r.Quantity = qty;
  r.ReduceOnly = reduceOnly;
  return r;
}

// An opening order goes on the side it builds, a reduce-only one on the side it shrinks: a plain
// sell is Short, a reduce-only sell is Long. The mixed spellings check that the case of the side
// does not matter.
TEST_F(PhemexVenueTest, OrdersGoOnThePositionSideTheyBelongTo) {
  hold(1, "Long");
  hold(1, "Short");
  struct Case {
    std::string side;
    bool reduceOnly;
    std::string posSide;
  };
  const std::vector<Case> cases = {{"sell", false, "Short"},
                                   {"SELL", true, "Long"},
                                   {"buy", false, "Long"},
                                   {"Buy", true, "Short"}};
  for (const Case& c : cases) {
    auto r = conn_->PlaceOrder(ctx_, marketOrder(c.side, 0.01, c.reduceOnly));
    ASSERT_TRUE(r) << r.error().Text();
  }
  const auto bodies = orderBodies();
  // Bodies are matched to cases by index below, so a differing count has to stop the test here.
  ASSERT_EQ(bodies.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(member(bodies[i], "posSide"), cases[i].posSide) << cases[i].side;
    // The flag is left out of the body when it is not set; it is not sent as false.
    EXPECT_EQ(member(bodies[i], "reduceOnly"), cases[i].reduceOnly ? "true" : "(missing)");
  }
}

TEST_F(PhemexVenueTest, MarketOrderCarriesTheEntryIdAndIsReadBack) {
  venue_->SetFillPrice("BTCUSDT", 64000);
  OrderRequest req = marketOrder("buy", 0.01);
  req.ClientOrderID = EntryClientOrderID("conn-1", "agent", "signal-1");
  auto r = conn_->PlaceOrder(ctx_, req);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->Symbol, "BTCUSDT");
  EXPECT_EQ(r->Status, "filled");
  EXPECT_DOUBLE_EQ(r->FilledQty, 0.01);
  EXPECT_DOUBLE_EQ(r->AvgPrice, 64000);

  const auto bodies = orderBodies();
  ASSERT_EQ(bodies.size(), 1u);
  // The whole body is compared as text, which pins the key order, the quantity as a string, and
  // the absence of a price and of reduceOnly for a plain market order.
  EXPECT_EQ(venue_->Orders()[0].body,
            R"({"clOrdID":")" + req.ClientOrderID +
                R"(","orderQtyRq":"0.01","ordType":"Market","posSide":"Long","side":"Buy",)"
                R"("symbol":"BTCUSDT"})");

  // The same entry again: the venue refuses the id it has seen, and the first order is found.
  auto again = conn_->PlaceOrder(ctx_, req);
  // A refused duplicate id counts as an unknown outcome, because an order under that id may
  // already stand. The caller has to look the id up instead of taking the failure as "no order".
  ASSERT_FALSE(again);
  EXPECT_TRUE(net::IsOutcomeUnknown(again.error())) << again.error().Text();
  auto found = conn_->FindOrderByClientID(ctx_, "BTCUSDT", req.ClientOrderID);
  ASSERT_TRUE(found) << found.error().Text();
  // Two layers are checked: the result says the read worked, the optional inside it says whether
  // such an order exists. Reading "not found" as a failed read, or the reverse, would mislead a
  // caller deciding whether to send again.
  ASSERT_TRUE(found->has_value());
  // The same venue id shows that the repeat did not create a second order.
  EXPECT_EQ((*found)->OrderID, r->OrderID);
  EXPECT_EQ((*found)->Status, "filled");
  // An id the venue's read by client id does not know: no such order.
  auto never = conn_->FindOrderByClientID(ctx_, "BTCUSDT", "zv-never-sent");
  ASSERT_TRUE(never) << never.error().Text();
  EXPECT_FALSE(never->has_value());
}

// The history pages only the newest orders: an order pushed off its first page by later orders
// is read by its id or client id, filled or resting, however far back.
TEST_F(PhemexVenueTest, AnOrderOffTheHistoryPageIsReadByItsID) {
  OrderRequest entry = marketOrder("buy", 0.01);
  entry.ClientOrderID = "zventry1";
  ASSERT_TRUE(conn_->PlaceOrder(ctx_, entry));
  // A limit order stays open while the market entry fills at once, so both kinds are covered once
  // they have left the page.
  OrderRequest resting = marketOrder("sell", 0.01);
  resting.Type = "limit";
  resting.Price = 90000;
  resting.ClientOrderID = "zvresting1";
  ASSERT_TRUE(conn_->PlaceOrder(ctx_, resting));
  // One full page of later orders is exactly enough to push both earlier ones off the newest page.
  for (std::size_t i = 0; i < testing::FakePhemex::kHistoryPage; ++i) {
    ASSERT_TRUE(conn_->PlaceOrder(ctx_, marketOrder("buy", 0.001)));
  }

  auto stillResting = conn_->FindOrderByClientID(ctx_, "BTCUSDT", "zvresting1");
  ASSERT_TRUE(stillResting && stillResting->has_value());
  EXPECT_EQ((*stillResting)->Status, "pending");

  auto offPage = conn_->FindOrderByClientID(ctx_, "BTCUSDT", "zventry1");
  ASSERT_TRUE(offPage) << offPage.error().Text();
  ASSERT_TRUE(offPage->has_value()) << "the filled entry off the page";
  EXPECT_EQ((*offPage)->Status, "filled");
  EXPECT_DOUBLE_EQ((*offPage)->FilledQty, 0.01);
  // The last lookup must have asked by clOrdID, which shows that the entry was read directly and
  // not found by paging.
  EXPECT_EQ(venue_->HTTP().RequestsTo("/api-data/g-futures/orders/by-order-id").back().query,
            "symbol=BTCUSDT&clOrdID=zventry1");
  // The same order must also be readable by the venue's own id, taken from the lookup just made.
  auto byID = conn_->GetOrderStatusForSymbol(ctx_, "BTCUSDT", (*offPage)->OrderID);
  ASSERT_TRUE(byID) << byID.error().Text();
  EXPECT_EQ(byID->Status, "filled");
}

TEST_F(PhemexVenueTest, LimitOrderRestsAndIsFoundByItsClientId) {
  OrderRequest req = marketOrder("sell", 0.02);
  // The upper-case type checks that its spelling does not matter either; the venue's word in the
  // body is still Limit.
  req.Type = "LIMIT";
  req.Price = 65000.5;
  req.ClientOrderID = "zvlimit1";
  auto r = conn_->PlaceOrder(ctx_, req);
  ASSERT_TRUE(r) << r.error().Text();
  // Using at(0) fails the test with an exception when no order was sent, where plain indexing
  // would read past the end.
  const auto body = orderBodies().at(0);
  EXPECT_EQ(member(body, "ordType"), "Limit");
  EXPECT_EQ(member(body, "priceRp"), "65000.5");
  EXPECT_EQ(member(body, "timeInForce"), "GoodTillCancel");
  EXPECT_EQ(member(body, "posSide"), "Short");
  auto found = conn_->FindOrderByClientID(ctx_, "BTCUSDT", "zvlimit1");
  ASSERT_TRUE(found && found->has_value());
  EXPECT_EQ((*found)->Status, "pending");
  // Nothing has filled, so the remaining quantity is the full 0.02.
  EXPECT_DOUBLE_EQ((*found)->RemainingQty, 0.02);
}

TEST_F(PhemexVenueTest, WrongOrdersAreRefusedBeforeSending) {
  // "long" names a position side, not an order side, and must not be taken for a buy.
  OrderRequest side = marketOrder("long", 0.01);
  OrderRequest type = marketOrder("buy", 0.01);
  type.Type = "stop_market";
  OrderRequest noPrice = marketOrder("buy", 0.01);
  // The price stays unset, and a limit order without one has to be refused.
  noPrice.Type = "limit";
  OrderRequest zero = marketOrder("buy", 0);
  for (const OrderRequest& r : {side, type, noPrice, zero}) {
    auto placed = conn_->PlaceOrder(ctx_, r);
    ASSERT_FALSE(placed) << r.Side << " " << r.Type;
    // Nothing left the process, so the outcome is known: there is no order to look for.
    EXPECT_FALSE(net::IsOutcomeUnknown(placed.error()));
  }
  EXPECT_EQ(requestsTo("POST", "/g-orders"), 0u);
}

// A failed placement falls in one of two classes. The venue's clear refusals (Rejected,
// Deactivated, a business error code) are known outcomes. Answers that leave the order's fate open
// (no status, an undocumented status, no orderID, unreadable data, a 5xx) are unknown ones.
// Canceled is accepted and comes back as a result, since the venue did take that order.
TEST_F(PhemexVenueTest, TheAcknowledgementIsJudged) {
  struct Case {
    Answer answer;
    std::string want;  // prefix of the failure; empty: accepted
    // True when the order may stand at the venue although the call failed.
    bool unknown;
  };
  const std::vector<Case> cases = {
      {phemexAck(R"({"orderID":"o1","ordStatus":"Rejected"})"),
       R"(phemex rejected the order: Rejected (response: {"orderID":"o1","ordStatus":"Rejected"}))",
       false},
      {phemexAck(R"({"orderID":"o1","ordStatus":""})"),
       "phemex rejected the order: (no ordStatus in the response)", true},
      // A word the venue does not document is no refusal: the order may rest there.
      {phemexAck(R"({"orderID":"o1","ordStatus":"Suspended"})"),
       "phemex rejected the order: Suspended", true},
      {phemexAck(R"({"orderID":"o1","ordStatus":"Deactivated"})"),
       "phemex rejected the order: Deactivated", false},
      {phemexAck(R"({"ordStatus":"New"})"), "phemex accepted the order but returned no orderID",
       true},
      {phemexAck(R"("garbled")"), "failed to parse order result: ", true},
      {Answer::Text(502, "bad gateway"), "API error: 502 - bad gateway", true},
      {Answer::JSON(200, R"({"code":11082,"msg":"TE_CANNOT_COVER_ESTIMATE_ORDER_LOSS"})"),
       "API error code 11082: TE_CANNOT_COVER_ESTIMATE_ORDER_LOSS", false},
      {phemexAck(R"({"orderID":"o1","ordStatus":"Canceled"})"), "", false},
  };
  for (const Case& c : cases) {
    // The scripted answer serves a single request, so each case must use up its own answer with
    // one PlaceOrder; a resend would meet a different answer.
    venue_->HTTP().Once("POST", "/g-orders", c.answer);
    auto r = conn_->PlaceOrder(ctx_, marketOrder("buy", 0.01));
    if (c.want.empty()) {
      ASSERT_TRUE(r) << r.error().Text();
      EXPECT_EQ(r->OrderID, "o1");
      continue;
    }
    ASSERT_FALSE(r) << c.want;
    // Only the start is compared, because some texts go on with parser detail or the quoted
    // response.
    EXPECT_TRUE(r.error().Text().starts_with(c.want)) << r.error().Text();
    EXPECT_EQ(net::IsOutcomeUnknown(r.error()), c.unknown) << c.want;
  }
  EXPECT_EQ(requestsTo("POST", "/g-orders"), cases.size());  // nothing was sent twice
}

TEST_F(PhemexVenueTest, ClosingSendsAPositiveReduceOnlySize) {
  // The venue reports a short with a negative size, and GetPositions keeps that sign. The close
  // has to turn it into a positive quantity, with the direction carried by side and posSide.
  venue_->SetPosition(testing::FakePhemexPosition{.pos_side = "Short", .size = -0.5});
  auto positions = conn_->GetPositions(ctx_);
  ASSERT_TRUE(positions && positions->size() == 1);
  EXPECT_EQ(positions->front().Side, "short");
  EXPECT_DOUBLE_EQ(positions->front().Quantity, -0.5);

  ASSERT_TRUE(conn_->ClosePosition(ctx_, "BTCUSDT", 0.2));
  // Without a quantity the whole held size is closed, hence 0.5 in the second body.
  ASSERT_TRUE(conn_->ClosePosition(ctx_, "BTCUSDT", std::nullopt));
  const auto bodies = orderBodies();
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_EQ(member(bodies[0], "orderQtyRq"), "0.2");
  EXPECT_EQ(member(bodies[1], "orderQtyRq"), "0.5");
  for (const auto& b : bodies) {
    EXPECT_EQ(member(b, "side"), "Buy");
    EXPECT_EQ(member(b, "posSide"), "Short");
    EXPECT_EQ(member(b, "reduceOnly"), "true");
    EXPECT_EQ(member(b, "ordType"), "Market");
  }

  // A part between two quantity steps (0.001) closes the whole steps it holds; one below a
  // step sends nothing.
  ASSERT_TRUE(conn_->ClosePosition(ctx_, "BTCUSDT", 0.2345));
  // 0.2345 holds 234 whole steps of 0.001, so 0.234 is sent. Rounding up to 0.235 would close more
  // than was asked.
  EXPECT_EQ(member(orderBodies().back(), "orderQtyRq"), "0.234");
  auto dust = conn_->ClosePosition(ctx_, "BTCUSDT", 0.0004);
  ASSERT_FALSE(dust);
  EXPECT_EQ(dust.error().Text(),
            "phemex: a close of 0.0004 on BTCUSDT is less than its quantity step 0.001; nothing "
            "was sent");
  // The three bodies are 0.2, 0.5 and 0.234; the dust close added none.
  EXPECT_EQ(orderBodies().size(), 3u);

  auto flat = conn_->ClosePosition(ctx_, "ETHUSDT", std::nullopt);
  ASSERT_FALSE(flat);
  EXPECT_EQ(flat.error().Text(), "no position found");
  // The typed error lets a caller tell "already flat" from a real failure without comparing text.
  EXPECT_TRUE(base::Is(flat.error(), ErrNothingToReduce));

  // A quantity that is no finite amount above 0 is refused before anything is read or sent:
  // -0.5 is not a close of 0.5.
  const std::size_t reads = requestsTo("GET", "/g-accounts/positions");
  for (double bad : {-0.5, 0.0, std::numeric_limits<double>::quiet_NaN(),
                     std::numeric_limits<double>::infinity()}) {
    // Names the value in a failure message, since all the passes share the same assertions.
    SCOPED_TRACE(bad);
    auto refused = conn_->ClosePosition(ctx_, "BTCUSDT", bad);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().Text().find("must be a finite number above 0"), std::string::npos)
        << refused.error().Text();
  }
  EXPECT_EQ(orderBodies().size(), 3u);
  // The unchanged count of position reads shows that the quantity is checked before the position
  // is fetched.
  EXPECT_EQ(requestsTo("GET", "/g-accounts/positions"), reads);
}

TEST_F(PhemexVenueTest, OrderLookupNeedsTheSymbol) {
  auto r = conn_->PlaceOrder(ctx_, marketOrder("buy", 0.01));
  ASSERT_TRUE(r) << r.error().Text();
  // Drops the placement's own requests, so the zero count below speaks for GetOrderStatus alone.
  venue_->HTTP().ClearRequests();
  auto bare = conn_->GetOrderStatus(ctx_, r->OrderID);
  ASSERT_FALSE(bare);
  EXPECT_TRUE(bare.error().Text().starts_with("phemex cannot look up order " + r->OrderID));
  EXPECT_EQ(venue_->HTTP().RequestCount(), 0u);

  auto st = conn_->GetOrderStatusForSymbol(ctx_, "btcusdt", r->OrderID);
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_EQ(st->Status, "filled");
  // No fill price was set in this test, so 65000 is the fake venue's own.
  EXPECT_DOUBLE_EQ(st->AvgPrice, 65000);
  auto missing = conn_->GetOrderStatusForSymbol(ctx_, "BTCUSDT", "ph-404");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "order not found");
  // The order in a state the venue does not document cannot tell.
  venue_->HTTP().Once(
      "GET", "/api-data/g-futures/orders/by-order-id",
      Answer::JSON(200, base::Sprintf(R"({"code":0,"msg":"","data":{"rows":[{"orderID":%q,)"
                                      R"("symbol":"BTCUSDT","side":"Buy","ordStatus":"Frozen",)"
                                      R"("orderQtyRq":"0.01","cumQtyRq":"0"}]}})",
                                      r->OrderID)));
  auto unknown = conn_->GetOrderStatusForSymbol(ctx_, "BTCUSDT", r->OrderID);
  ASSERT_FALSE(unknown);
  // An unrecognized state is both a typed error and an unknown outcome; it must not pass for
  // "filled" or "not found".
  EXPECT_TRUE(base::Is(unknown.error(), ErrUnknownOrderState)) << unknown.error().Text();
  EXPECT_TRUE(net::IsOutcomeUnknown(unknown.error()));

  // The average is traded value over quantity: 1000 / 0.02 = 50000. A value of zero, or text that
  // is no number, gives 0 instead of an error.
  EXPECT_DOUBLE_EQ(phemexAvgFillPrice("1000", "0.02"), 50000);
  EXPECT_DOUBLE_EQ(phemexAvgFillPrice("0", "1"), 0);
  EXPECT_DOUBLE_EQ(phemexAvgFillPrice("x", "1"), 0);
}

// Gives the order in which a cancel tries the position sides. The row's own PosSide wins when
// present. Without it, a stop or reduce-only row belongs to the side it closes, so a Buy stop
// starts with Short; other rows start with the side they open, so a plain Buy starts with Long.
// The second try is the opposite side.
TEST(PhemexCancelSides, FollowTheRow) {
  struct Case {
    PhemexActiveOrder row;
    std::string first, next;
  };
  const std::vector<Case> cases = {
      {{.Side = "Buy", .PosSide = "long"}, "long", "Short"},
      {{.Side = "Sell", .PosSide = "Short"}, "Short", "Long"},
      {{.Side = "Buy", .OrdType = "Stop"}, "Short", "Long"},
      {{.Side = "Sell", .ReduceOnly = true}, "Long", "Short"},
      {{.Side = "buy"}, "Long", "Short"},
      {{.Side = "Sell"}, "Short", "Long"},
      {{}, "Short", "Long"},  // an unknown row: a bare symbol and id
  };
  for (const Case& c : cases) {
    auto [first, next] = phemexCancelPosSides(c.row);
    EXPECT_EQ(first, c.first) << c.row.Side << c.row.PosSide;
    EXPECT_EQ(next, c.next) << c.row.Side << c.row.PosSide;
  }
}

TEST_F(PhemexVenueTest, CancelsTryBothPositionSides) {
  hold(0.01);
  const std::string stop = rest("Stop", "sl-1", "60000");
  ASSERT_TRUE(conn_->CancelOrderForSymbol(ctx_, "BTCUSDT", stop));
  // One request is enough here: the listed row tells which side the stop is on, so the first try
  // hits.
  EXPECT_EQ(requestsTo("DELETE", "/g-orders/cancel"), 1u);
  EXPECT_TRUE(venue_->Resting().empty());

  // An id the venue does not list: Short, then Long; the first refusal is reported.
  venue_->HTTP().ClearRequests();
  auto unknown = conn_->CancelOrderForSymbol(ctx_, "BTCUSDT", "ph-404");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Text(), "API error code 10002: OM_ORDER_NOT_FOUND");
  std::vector<std::string> sides;
  for (const auto& r : venue_->HTTP().RequestsTo("/g-orders/cancel")) sides.push_back(r.query);
  // The sequence is compared as well as the content, because the first side tried decides which
  // refusal is reported.
  EXPECT_EQ(sides, (std::vector<std::string>{"symbol=BTCUSDT&orderID=ph-404&posSide=Short",
                                             "symbol=BTCUSDT&orderID=ph-404&posSide=Long"}));

  // A second side without a verdict may have cancelled: that is what is reported.
  venue_->HTTP().Once("DELETE", "/g-orders/cancel",
                      Answer::JSON(200, R"({"code":10002,"msg":"OM_ORDER_NOT_FOUND"})"));
  // The first side is plainly refused and the second ends in a gateway timeout. Reporting the
  // first refusal would claim that nothing was cancelled, which nobody knows.
  venue_->HTTP().Once("DELETE", "/g-orders/cancel", Answer::Text(504, "gateway time-out"));
  auto open = conn_->CancelOrderForSymbol(ctx_, "BTCUSDT", "ph-405");
  ASSERT_FALSE(open);
  EXPECT_TRUE(net::IsOutcomeUnknown(open.error())) << open.error().Text();

  // By id alone, the order is searched for on the symbols of the position rows.
  const std::string limit = venue_->AddOrder(testing::FakePhemexOrder{
      .symbol = "BTCUSDT", .side = "Buy", .pos_side = "Long", .ord_type = "Limit", .qty = "1"});
  ASSERT_TRUE(conn_->CancelOrder(ctx_, limit));
  EXPECT_TRUE(venue_->Resting().empty());
  auto nowhere = conn_->CancelOrder(ctx_, "ph-404");
  ASSERT_FALSE(nowhere);
  // The account holds a position in BTCUSDT alone, hence one symbol searched.
  EXPECT_EQ(nowhere.error().Text(),
            "cancel ph-404: not found on any of the account's 1 symbol(s); phemex cannot cancel "
            "by id without a symbol");
}

TEST_F(PhemexVenueTest, OpenOrdersMarkOnlyOurProtectionReduceOnly) {
  hold(0.01);
  // This position has no orders of its own, so the list must still hold just the two stops.
  hold(0.02, "Long", "ETHUSDT");
  rest("Stop", "sl-1", "60000");
  rest("Stop", "someone", "59000");  // reduce-only at the venue, but not ours
  auto open = conn_->GetOpenOrders(ctx_);
  ASSERT_TRUE(open) << open.error().Text();
  ASSERT_EQ(open->size(), 2u);
  // Both stops look alike apart from their names, so the flag has to follow whose order it is. The
  // indexes rely on the rows coming back in the order they were placed.
  EXPECT_TRUE((*open)[0].ReduceOnly);
  EXPECT_FALSE((*open)[1].ReduceOnly);
  EXPECT_EQ((*open)[0].OrderType, "stop");
  EXPECT_EQ((*open)[0].Side, "sell");
  EXPECT_DOUBLE_EQ((*open)[0].StopPrice, 60000);
  EXPECT_EQ((*open)[0].Status, "pending");
}

}  // namespace
}  // namespace zelvor::broker::phemex
