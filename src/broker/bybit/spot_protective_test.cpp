/*
 * Runs the Bybit spot connector against a scripted HTTP venue and checks both what it returns and
 * the exact requests it sends, for protective stops, stop moves and spot margin. For the moves, a
 * small in-memory order book answers the list, create and cancel routes, so a test can compare
 * what still rests after a refused or unanswered step. For margin, the state and set-leverage
 * routes share a few members, so a change can be read back or made not to hold. Tests swap routes
 * and clear the recorded requests as they go, so the order of the steps inside a test matters.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/log.h"
#include "broker/bybit/fake_bybit_spot_test.h"
#include "broker/bybit/spot.h"
#include "broker/stop_move.h"
#include "net/outcome.h"
#include "testing/fake_venue_util.h"

namespace zelvor::broker::bybit {
namespace {

// The create body with its time-dependent link id written as "sl-*".
std::string spotStopBody(std::string body) {
  const std::size_t at = body.find(R"("orderLinkId":"sl-)");
  // A body without an own stop id comes back unchanged, so the comparison in the test fails and
  // shows the real body.
  if (at == std::string::npos) return body;
  // The searched text is 18 characters long, so this lands just after "sl-"; the prefix stays and
  // the digits up to the closing quote become "*".
  const std::size_t from = at + 18;
  const std::size_t to = body.find('"', from);
  return body.replace(from, to - from, "*");
}

// The first stop covers the whole path: " btcusdt" is sent as BTCUSDT, the trigger 100.07 goes
// down to 100, and the nine decimals of the size survive because the connector rounds it with an
// empty step. The later parts reuse the same connection with other routes.
TEST_F(BybitSpotTest, StopIsAConditionalSellOfTheCallersSizeCappedToTheWallet) {
  auto id = conn_->SetStopLossSized(ctx_, " btcusdt", 100.07, 0.123456789);
  ASSERT_TRUE(id.has_value()) << id.error().Text();
  EXPECT_EQ(*id, "s-1");
  ASSERT_EQ(creates().size(), 1u);
  // Down to the tick; the size as given, whatever the quantity step, while the wallet holds it.
  EXPECT_EQ(spotStopBody(creates()[0]),
            R"({"category":"spot","orderFilter":"StopOrder","orderLinkId":"sl-*",)"
            R"("orderType":"Market","qty":"0.123456789","side":"Sell","symbol":"BTCUSDT",)"
            R"("triggerDirection":2,"triggerPrice":"100"})");
  EXPECT_TRUE(allSigned());

  // The buy's fee was taken in the coin: a wallet short by a fee gets a stop for what it holds,
  // which the venue takes; a larger gap is not a fee, and the stop goes out as asked.
  struct Case {
    // What the venue says is held in BTC, and the piece of the create body that must follow from
    // it.
    std::string wallet, wantQty;
  };
  // Against a stop of 0.5, a wallet of 0.4995 is 0.1% short and caps the size; 0.45 is 10% short
  // and leaves 0.5 in the body.
  for (const Case& c : {Case{"0.4995", R"("qty":"0.4995")"}, Case{"0.45", R"("qty":"0.5")"}}) {
    srv_->Route("GET", "/v5/account/wallet-balance", SpotWallet(SpotCoin("BTC", c.wallet)));
    // Drops the earlier creates, so that the count of one below belongs to this case.
    srv_->ClearRequests();
    ASSERT_TRUE(conn_->SetStopLossSized(ctx_, "BTCUSDT", 95, 0.5)) << c.wallet;
    ASSERT_EQ(creates().size(), 1u);
    EXPECT_NE(creates()[0].find(c.wantQty), std::string::npos) << c.wallet << ": " << creates()[0];
  }
  // The 0.45 wallet of the last case would otherwise stay in force; the stops further down sell
  // 0.5 and expect it to be held.
  srv_->Route("GET", "/v5/account/wallet-balance", SpotWallet(SpotCoin("BTC", "0.5")));

  // Refusals that send nothing.
  srv_->ClearRequests();
  // The size is checked before the wallet is read, and the symbol's rules are known from the stops
  // above, so even this refusal reaches no route. The request count below depends on both.
  EXPECT_EQ(conn_->SetStopLossSized(ctx_, "BTCUSDT", 95, 0).error().Text(),
            "quantity 0 is not positive");
  EXPECT_TRUE(base::Is(conn_->SetStopLoss(ctx_, "BTCUSDT", 95).error(), ErrBlindVenueSizeRequired));
  EXPECT_TRUE(
      base::Is(conn_->SetTakeProfit(ctx_, "BTCUSDT", 120).error(), ErrBlindVenueTakeProfitSkipped));
  // With both levels given, the take profit decides the error, although the stop loss alone would
  // be refused for another reason.
  EXPECT_TRUE(base::Is(conn_->ModifyTPSL(ctx_, "BTCUSDT", 120, 95).error(),
                       ErrBlindVenueTakeProfitSkipped));
  EXPECT_TRUE(base::Is(conn_->ModifyTPSL(ctx_, "BTCUSDT", 120, std::nullopt).error(),
                       ErrBlindVenueTakeProfitSkipped));
  // A holding's stop moves only with its size and id, never by the symbol alone.
  EXPECT_TRUE(base::Is(conn_->ModifyTPSL(ctx_, "BTCUSDT", std::nullopt, 95).error(),
                       ErrBlindVenueSizeRequired));
  // Nothing to change is a success, not a refusal.
  EXPECT_TRUE(conn_->ModifyTPSL(ctx_, "BTCUSDT", std::nullopt, std::nullopt).has_value());
  EXPECT_EQ(srv_->RequestCount(), 0u);

  // A stop the venue took without naming it is found again by its link id.
  srv_->Route("POST", "/v5/order/create", Ok("{}"));
  // The link id is made while the stop is being placed, so the test can't know it beforehand. The
  // handler cuts it out of the last create body and lists an order under it, which is what the
  // connector searches for.
  srv_->Route("GET", "/v5/order/realtime", [&](const net::HandlerContext&, const net::Request&) {
    auto sent = to("/v5/order/create");
    const std::string body = sent.empty() ? "" : sent.back().body;
    const std::size_t at = body.find("sl-");
    const std::string link =
        at == std::string::npos ? "" : body.substr(at, body.find('"', at) - at);
    net::Response resp;
    resp.status = 200;
    resp.headers.Set("Content-Type", "application/json");
    resp.body = R"({"retCode":0,"retMsg":"OK","result":{"list":[)" +
                SpotOrderRow("st-7", "Untriggered", link) + "]}}";
    return resp;
  });
  EXPECT_EQ(conn_->SetStopLossSized(ctx_, "BTCUSDT", 95, 0.5).value_or("?"), "st-7");

  // Not found at once: the stop may still land, so its outcome is unknown (the stop-move engine
  // then looks for it), never a success without an id.
  srv_->Route("GET", "/v5/order/realtime", Ok(R"({"list":[]})"));
  // The history is emptied as well, so that the lookup by link id can't find the stop there
  // either.
  srv_->Route("GET", "/v5/order/history", Ok(R"({"list":[]})"));
  // The create route still answers with an empty result: the venue accepted the stop, but no id
  // can be read from it.
  auto unseen = conn_->SetStopLossSized(ctx_, "BTCUSDT", 95, 0.5);
  ASSERT_FALSE(unseen.has_value());
  EXPECT_TRUE(net::IsOutcomeUnknown(unseen.error())) << unseen.error().Text();
}

// The venue's stop orders of BTCUSDT as a book: a stop placed rests until it is cancelled. The
// next placements and cancels can be refused, lost (no answer, nothing done) or carried out with
// the answer lost.
class BybitStopBook {
 public:
  // kLost and kCarried both answer 503, so the caller can tell them apart just by listing the
  // orders again. kRefuse answers with a venue error code and leaves the book as it was.
  enum class Fault { kRefuse, kLost, kCarried };
  // Kept as the texts sent and listed, so a stop compares exactly, as in "0.4@95", with no number
  // formatting in between.
  struct Row {
    std::string id, link, qty, trigger;
  };

  // The handlers capture this, so the book must live for as long as the server can still call
  // them.
  void Install(ScriptedServer& srv) {
    srv.Route(
        "GET", "/v5/order/realtime", [this](const net::HandlerContext&, const net::Request& r) {
          std::lock_guard lock(mu_);
          std::string rows;
          // A query for plain orders gets an empty list, as the book holds stops. One ending in
          // "orderFilter=StopOrder" does not match this suffix and gets the rows, so no stop is
          // listed twice.
          if (!r.url.ends_with("orderFilter=Order")) {
            for (const Row& o : rows_) {
              rows += (rows.empty() ? "" : ",") +
                      base::Sprintf(
                          R"({"orderId":%q,"orderLinkId":%q,"symbol":"BTCUSDT","side":"Sell",)"
                          R"("orderType":"Market","orderStatus":"Untriggered","qty":%q,)"
                          R"("cumExecQty":"0","leavesQty":%q,"avgPrice":"0","price":"0",)"
                          R"("triggerPrice":%q,"reduceOnly":false,"createdTime":"1700000000000"})",
                          o.id, o.link, o.qty, o.qty, o.trigger);
            }
          }
          return respond(List(rows));
        });
    srv.Route(
        "POST", "/v5/order/create", [this](const net::HandlerContext&, const net::Request& r) {
          auto body = base::json::Parse(r.body);
          std::lock_guard lock(mu_);
          // One entry is used up per create, including the engine's attempt to put the previous
          // stop back. A queue of one kRefuse therefore refuses the new stop and lets the old
          // level through.
          const std::optional<Fault> f = next(places_);
          if (f == Fault::kRefuse) return respond(Code(170131, "Insufficient balance."));
          // The counter goes up before use, so the first stop placed is "st-2" and can't collide
          // with the "st-1" the fixture rests. A lost placement uses up an id too.
          const Row row{base::Sprintf("st-%d", ++next_), testing::ShownMember(*body, "orderLinkId"),
                        testing::ShownMember(*body, "qty"),
                        testing::ShownMember(*body, "triggerPrice")};
          // A carried placement is added here and still answered with 503 below; a lost one gets
          // the same answer without resting.
          if (f != Fault::kLost) rows_.push_back(row);
          if (f) return respond(Answer::Text(503, "Service Unavailable"));
          return respond(Ok(base::Sprintf(R"({"orderId":%q,"orderLinkId":%q})", row.id, row.link)));
        });
    srv.Route(
        "POST", "/v5/order/cancel", [this](const net::HandlerContext&, const net::Request& r) {
          auto body = base::json::Parse(r.body);
          const std::string id = testing::ShownMember(*body, "orderId");
          std::lock_guard lock(mu_);
          // Taken before the id is looked up, so a cancel of an unknown order uses up a fault as
          // well.
          const std::optional<Fault> f = next(cancels_);
          auto it =
              std::find_if(rows_.begin(), rows_.end(), [&](const Row& o) { return o.id == id; });
          // An unknown id gets the same answer as a scripted refusal. The test also keeps the
          // iterator from being erased at the end of the list.
          if (f == Fault::kRefuse || it == rows_.end()) {
            return respond(Code(170213, "Order does not exist."));
          }
          // After a lost cancel the row goes on being listed, which is how the engine learns that
          // the stop still rests.
          if (f != Fault::kLost) rows_.erase(it);
          if (f) return respond(Answer::Text(503, "Service Unavailable"));
          return respond(Ok(base::Sprintf(R"({"orderId":%q})", id)));
        });
  }
  // Puts a stop in the book without a create request, so neither the fault queue nor the id
  // counter moves.
  void Rest(Row r) {
    std::lock_guard lock(mu_);
    rows_.push_back(std::move(r));
  }
  // Replaces both queues. The front entry meets the next request, and once a queue is empty
  // requests are carried out normally.
  void Fail(std::deque<Fault> places, std::deque<Fault> cancels) {
    std::lock_guard lock(mu_);
    places_ = std::move(places);
    cancels_ = std::move(cancels);
  }
  // Our stops resting, "0.4@95 ...", and the id of the first.
  std::string Ours() const {
    std::lock_guard lock(mu_);
    std::string out;
    for (const Row& o : rows_) {
      if (o.link.starts_with("sl-")) out += (out.empty() ? "" : " ") + o.qty + "@" + o.trigger;
    }
    return out;
  }
  // Empty when no own stop rests, which is also the stop id a move must report after losing its
  // protection.
  std::string OurStopID() const {
    std::lock_guard lock(mu_);
    for (const Row& o : rows_) {
      if (o.link.starts_with("sl-")) return o.id;
    }
    return "";
  }
  // Looks at any row, whoever placed it, so it can show that the user's stop was left alone.
  bool Holds(const std::string& id) const {
    std::lock_guard lock(mu_);
    return std::any_of(rows_.begin(), rows_.end(), [&](const Row& o) { return o.id == id; });
  }

 private:
  static net::Response respond(const Answer& a) {
    net::Response r;
    r.status = a.status;
    r.headers = a.headers;
    r.body = a.body;
    return r;
  }
  static std::optional<Fault> next(std::deque<Fault>& q) {
    if (q.empty()) return std::nullopt;
    const Fault f = q.front();
    q.pop_front();
    return f;
  }

  // Mutable so that the const readers can lock it too; the handlers and the test body share the
  // rows.
  mutable std::mutex mu_;
  std::vector<Row> rows_;
  std::deque<Fault> places_, cancels_;
  int next_ = 1;
};

// A holding whose own stop (st-1, 0.4 at 90) rests beside a stop the user placed by hand.
class BybitSpotMoveTest : public BybitSpotTest {
 protected:
  // The base set-up comes first because the book installs its routes on srv_. It is also called
  // again between the cases of a table, so it builds a new book instead of reusing the old one.
  void SetUp() override {
    BybitSpotTest::SetUp();
    book_ = std::make_unique<BybitStopBook>();
    book_->Install(*srv_);
    // The link id "mine" lacks the "sl-" prefix, so this stop is listed as not ours and a move
    // must leave it in place.
    book_->Rest({"u-1", "mine", "0.1", "85"});
    book_->Rest({"st-1", "sl-1700000000", "0.4", "90"});
  }
  std::unique_ptr<BybitStopBook> book_;
};

// A move from 90 to 95.05: st-1 is cancelled by its id and one stop for the same 0.4 is placed at
// 95, the level after rounding down to the tick.
TEST_F(BybitSpotMoveTest, MovesTheOwnStopAtItsSize) {
  auto venue = conn_->ProtectiveOrders("btcusdt");
  ASSERT_TRUE(venue);
  const StopMoveOutcome got = MoveProtection(
      ctx_, "BTCUSDT", **venue,
      StopMoveRequest{
          .stopLoss = 95.05,
          .holding = StopMoveRequest::Holding{.stopID = "st-1", .stopLevel = 90, .size = 0.4}});
  ASSERT_TRUE(got.failure.IsNil()) << got.failure.Text();
  // The returned id must be that of the stop now resting, since the next move has to name it.
  EXPECT_EQ(got.stopID, book_->OurStopID());
  EXPECT_EQ(to("/v5/order/realtime").at(0).query, "category=spot&symbol=BTCUSDT&orderFilter=Order");
  EXPECT_EQ(to("/v5/order/cancel").at(0).body,
            R"({"category":"spot","orderId":"st-1","symbol":"BTCUSDT"})");
  ASSERT_EQ(creates().size(), 1u);
  EXPECT_NE(creates()[0].find(R"("qty":"0.4")"), std::string::npos) << creates()[0];
  EXPECT_NE(creates()[0].find(R"("triggerPrice":"95")"), std::string::npos) << creates()[0];
  EXPECT_TRUE(book_->Holds("u-1"));

  // A stop at or above the last price would fire at once: refused before the old one is
  // cancelled.
  srv_->Route("GET", "/v5/market/tickers",
              Ok(R"({"category":"spot","list":[{"symbol":"BTCUSDT","lastPrice":"94.5"}]})"));
  // Without this the cancel of the first move would still be recorded and the check for no cancel
  // would fail.
  srv_->ClearRequests();
  const StopMoveOutcome above = MoveProtection(
      ctx_, "BTCUSDT", **venue,
      StopMoveRequest{
          .stopLoss = 96,
          .holding = StopMoveRequest::Holding{.stopID = got.stopID, .stopLevel = 95, .size = 0.4}});
  EXPECT_EQ(above.failure.Text(),
            "modify tp/sl on BTCUSDT: the new stop at 96 cannot be placed (it is not below the "
            "market price 94.5); nothing was cancelled");
  EXPECT_EQ(to("/v5/market/tickers").at(0).query, "category=spot&symbol=BTCUSDT");
  EXPECT_TRUE(to("/v5/order/cancel").empty());
  // The stop of the first move still rests with its size and level unchanged.
  EXPECT_EQ(book_->Ours(), "0.4@95");
}

// The holding's stop moved as the program moves it (the size it opened, its own stop only), each
// step ending done, refused or without a verdict.
TEST_F(BybitSpotMoveTest, TheHoldingsStopMoveOutcomes) {
  using F = BybitStopBook::Fault;
  // The two queues script the venue, and the rest is what must hold after the move. lost marks the
  // one ending that leaves the holding without an own stop.
  struct Case {
    std::string name;
    std::deque<F> places, cancels;
    double level = 95;
    std::string ours;  // our stops afterwards
    std::string text;  // the failure's beginning; "" for success
    bool lost = false;
  };
  // Two rows show the difference a verdict makes. A refused create at 95 is known not to rest, so
  // the old 90 is placed again. A lost create may still land, so nothing is placed over it and the
  // book ends with no own stop. Failure texts stop where the details of an answer would begin.
  const Case cases[] = {
      {"moved", {}, {}, 95, "0.4@95", ""},
      {"new stop refused, previous re-armed",
       {F::kRefuse},
       {},
       95,
       "0.4@90",
       "BTCUSDT: stop move to 95 refused (bybit /v5/order/create on "},
      {"new stop without a verdict, carried out", {F::kCarried}, {}, 95, "0.4@95", ""},
      {"new stop without a verdict, never listed: nothing re-armed over it",
       {F::kLost},
       {},
       95,
       "",
       "BTCUSDT: the new stop at 95 got no verdict (",
       true},
      {"cancel without a verdict, not carried out",
       {},
       {F::kLost},
       95,
       "0.4@90",
       "modify tp/sl on BTCUSDT: 1 cancelled order(s) still listed after 10 read(s); refusing to "
       "place over them"},
      {"cancel refused",
       {},
       {F::kRefuse},
       95,
       "0.4@90",
       "modify tp/sl on BTCUSDT: cancel the resting stop st-1 (sl-1700000000) refused, the "
       "previous stop still rests and nothing was placed: "},
      {"a level the tick refuses",
       {},
       {},
       0,
       "0.4@90",
       "modify tp/sl on BTCUSDT: the new stop at 0 cannot be placed ("},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Run again so that each case starts with st-1 at 90, the user's u-1 and no faults left over
    // from the case before.
    SetUp();
    book_->Fail(c.places, c.cancels);
    auto venue = conn_->ProtectiveOrders("BTCUSDT");
    ASSERT_TRUE(venue);
    const StopMoveOutcome got = MoveProtection(
        ctx_, "BTCUSDT", **venue,
        StopMoveRequest{
            .stopLoss = c.level,
            .holding = StopMoveRequest::Holding{.stopID = "st-1", .stopLevel = 90, .size = 0.4}});
    EXPECT_EQ(book_->Ours(), c.ours);
    EXPECT_TRUE(book_->Holds("u-1")) << "the user's own stop stays";
    EXPECT_EQ(got.stopID, book_->OurStopID());
    // rfind from position 0 is a starts-with check. A move without a failure prints "<nil>", which
    // stands in for the empty text of the table.
    EXPECT_EQ(got.failure.Text().rfind(c.text.empty() ? "<nil>" : c.text, 0), 0u)
        << got.failure.Text();
    EXPECT_EQ(base::Is(got.failure, ErrProtectionLost), c.lost);
  }
}

// The venue's spot-margin state, changed by the set-leverage request when the venue lets it.
class BybitSpotMarginTest : public BybitSpotTest {
 protected:
  // Both handlers work on the members below, so a leverage set by the connector shows up in its
  // next read of the state.
  void SetUp() override {
    BybitSpotTest::SetUp();
    srv_->Route("GET", "/v5/spot-margin-trade/state",
                [this](const net::HandlerContext&, const net::Request&) {
                  std::lock_guard lock(mu_);
                  return jsonAnswer(base::Sprintf(
                      R"({"spotLeverage":%q,"spotMarginMode":%q,"effectiveLeverage":"1"})",
                      leverage_, switchedOn_ ? "1" : "0"));
                });
    srv_->Route("POST", "/v5/spot-margin-trade/set-leverage",
                [this](const net::HandlerContext&, const net::Request& req) {
                  std::lock_guard lock(mu_);
                  // With sticks_ off the request is still answered as a success, but the old
                  // leverage stays; just the read-back can reveal it.
                  if (sticks_) {
                    const std::size_t at = req.body.find(R"("leverage":")");
                    if (at != std::string::npos) {
                      // The searched text is 12 characters long. In {"leverage":"2.5"} it starts
                      // at 1, the value at 13 and the closing quote is at 16, so 16 - 1 - 12 = 3
                      // characters are taken.
                      leverage_ = req.body.substr(at + 12, req.body.find('"', at + 12) - at - 12);
                    }
                  }
                  return jsonAnswer("{}");
                });
  }
  // Wraps a result in the venue's success envelope, with retCode 0.
  static net::Response jsonAnswer(const std::string& result) {
    net::Response resp;
    resp.status = 200;
    resp.headers.Set("Content-Type", "application/json");
    resp.body = R"({"retCode":0,"retMsg":"OK","result":)" + result + "}";
    return resp;
  }

  std::mutex mu_;  // guards the venue state below
  std::string leverage_ = "3";
  bool switchedOn_ = true;
  bool sticks_ = true;
};

// Sends one order per case through a new connector and follows the leverage check in front of it:
// which saved leverages count, when the account's own is changed, and which findings stop the
// order.
TEST_F(BybitSpotMarginTest, LeveredBuys) {
  // The defaults describe a plain 0.5 BTC market buy on an account with margin on, at 3x, owing
  // nothing, under a limit of 5x. A row names just what differs.
  struct Case {
    std::string name;
    bool margin = true;
    double limit = 5;
    std::map<std::string, double> saved;
    std::string venueAt = "3";
    bool switchedOn = true, sticks = true;
    std::string owedUSDT = "0";
    OrderRequest req{.Symbol = "BTCUSDT", .Side = "buy", .Type = "market", .Quantity = 0.5};
    std::string setBody;  // the set-leverage body, when one is sent
    bool levered = false;
    std::string failure;  // the start of the failure; empty: the order goes out
  };
  // Reducing buys and sells must go out without leverage even though 3x is saved for the symbol.
  const OrderRequest reduceOnly{
      .Symbol = "BTCUSDT", .Side = "buy", .Type = "market", .Quantity = 0.5, .ReduceOnly = true};
  const OrderRequest sell{.Symbol = "BTCUSDT", .Side = "sell", .Type = "market", .Quantity = 0.5};
  // The first row also covers the key and the text: "BTC/USDT" is saved as BTCUSDT, and 2.5 is
  // formatted as "2.50" and then loses its last zero. The limit of 1 doesn't cap the saved 5
  // because a limit counts from above 1. The debt row fails since 12.5 USDT is owed at 3x while
  // the order wants 5x.
  const std::vector<Case> cases = {
      {.name = "set, read back, then levered",
       .saved = {{"BTC/USDT", 2.5}},
       .setBody = R"({"leverage":"2.5"})",
       .levered = true},
      {.name = "already at the saved leverage", .saved = {{"BTCUSDT", 3}}, .levered = true},
      {.name = "a limit of 1 sets no cap",
       .limit = 1,
       .saved = {{"BTCUSDT", 5}},
       .venueAt = "5",
       .levered = true},
      {.name = "above the connection's limit",
       .limit = 3,
       .saved = {{"BTCUSDT", 5}},
       .failure = "saved leverage 5x for BTCUSDT is above this connection's 3x limit; lower it in "
                  "the desktop settings or raise the limit in the web app"},
      {.name = "a saved 1 is a plain buy", .saved = {{"BTCUSDT", 1}}},
      {.name = "margin off for the connection", .margin = false, .saved = {{"BTCUSDT", 3}}},
      {.name = "a reduce-only buy", .saved = {{"BTCUSDT", 3}}, .req = reduceOnly},
      {.name = "a sell", .saved = {{"BTCUSDT", 3}}, .req = sell},
      {.name = "owing at another leverage",
       .saved = {{"BTCUSDT", 5}},
       .owedUSDT = "12.5",
       .failure = "leverage does not match the open position: the account is at 3x and owes "
                  "map[USDT:12.5]; this order is 5x. Close the open margin position or set your "
                  "saved leverage for BTCUSDT to 3x"},
      {.name = "switched off at the venue",
       .saved = {{"BTCUSDT", 2}},
       .switchedOn = false,
       .failure = "spot margin is switched off on this Bybit account; switch it on at bybit "
                  "first, then a saved leverage for BTCUSDT takes effect"},
      {.name = "the new leverage does not hold",
       .saved = {{"BTCUSDT", 2}},
       .sticks = false,
       .setBody = R"({"leverage":"2"})",
       .failure = "the account's spot-margin leverage did not become 2x after setting it; no "
                  "order was sent"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    srv_->ClearRequests();
    {
      // The block ends before the order is placed: the route handlers take the same mutex, and
      // holding it across PlaceOrder would block them.
      std::lock_guard lock(mu_);
      leverage_ = c.venueAt;
      switchedOn_ = c.switchedOn;
      sticks_ = c.sticks;
    }
    srv_->Route("GET", "/v5/account/wallet-balance",
                SpotWallet(SpotCoin("USDT", "100", c.owedUSDT)));
    // The margin settings are handed over when a connector is built, so each case needs its own.
    auto conn = spot({WithBybitSpotMargin(c.margin, c.limit, c.saved)});
    auto r = conn->PlaceOrder(ctx_, c.req);
    const auto sets = to("/v5/spot-margin-trade/set-leverage");
    if (c.setBody.empty()) {
      EXPECT_TRUE(sets.empty());
    } else {
      ASSERT_EQ(sets.size(), 1u);
      EXPECT_EQ(sets[0].body, c.setBody);
      // One read finds the wrong leverage and one confirms the new one; the case where it does not
      // hold also makes both.
      EXPECT_EQ(to("/v5/spot-margin-trade/state").size(), 2u) << "read back after the change";
    }
    if (!c.failure.empty()) {
      ASSERT_FALSE(r.has_value());
      EXPECT_TRUE(r.error().Text().starts_with(c.failure)) << r.error().Text();
      // The mismatch error belongs to the debt case alone, so a caller can tell it from the other
      // refusals.
      EXPECT_EQ(base::Is(r.error(), ErrLeverageMismatch), c.owedUSDT != "0");
      // The check failed before an order was sent, so there is no open question of whether one
      // exists.
      EXPECT_FALSE(net::IsOutcomeUnknown(r.error()));
      EXPECT_TRUE(creates().empty()) << "no order after a failed leverage check";
      continue;
    }
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    ASSERT_EQ(creates().size(), 1u);
    EXPECT_EQ(creates()[0].find(R"("isLeverage":1,)") != std::string::npos, c.levered)
        << creates()[0];
    if (!c.levered) {
      // An order without leverage must not depend on the margin state, so the route isn't even
      // asked.
      EXPECT_TRUE(to("/v5/spot-margin-trade/state").empty());
    }
    EXPECT_TRUE(allSigned());
  }
}

// An empty flag or "none", in any case and with spaces around it, gives an empty list, which is a
// success. A pair the venue does not list is an error instead.
TEST_F(BybitSpotMarginTest, LeverageOptionsFollowThePairsMarginFlag) {
  srv_->Route("GET", "/v5/market/instruments-info",
              [](const net::HandlerContext&, const net::Request& r) {
                // Stays empty for other symbols, which is how XYZUSDT becomes a pair that is not
                // listed.
                std::string rows;
                if (r.url.ends_with("BTCUSDT")) rows = SpotInstr("BTCUSDT", "utaOnly");
                if (r.url.ends_with("DOGEUSDT")) rows = SpotInstr("DOGEUSDT", " None ");
                if (r.url.ends_with("PEPEUSDT")) rows = SpotInstr("PEPEUSDT", "");
                return jsonAnswer(R"({"list":[)" + rows + "]}");
              });
  // Neither the margin switch nor the limit changes what the pair offers.
  for (auto conn : {conn_, marginSpot(3, {})}) {
    auto opts = conn->LeverageOptions(ctx_, "btc/usdt");
    ASSERT_TRUE(opts.has_value()) << opts.error().Text();
    EXPECT_EQ(*opts, (std::vector<double>{2, 3, 4, 5, 6, 7, 8, 9, 10}));
  }
  // "btc/usdt" was reduced to the venue's spelling before the query, and the public request
  // carries no signature.
  EXPECT_EQ(to("/v5/market/instruments-info").at(0).query, "category=spot&symbol=BTCUSDT");
  EXPECT_EQ(to("/v5/market/instruments-info").at(0).headers.Get("X-BAPI-SIGN"), "");
  EXPECT_TRUE(conn_->LeverageOptions(ctx_, "DOGEUSDT").value().empty());
  EXPECT_TRUE(conn_->LeverageOptions(ctx_, "PEPEUSDT").value().empty());
  EXPECT_EQ(conn_->LeverageOptions(ctx_, "XYZ-USDT").error().Text(),
            "bybit lists no spot pair XYZUSDT");
}

// Three coins for the two readers: btc is held, ETH has neither balance nor debt and is dropped
// from the rows, and USDT stays with a negative balance and a debt of 12.5. The debt map holds
// USDT alone, and names come back in upper case.
TEST_F(BybitSpotMarginTest, CoinsHeldAndOwed) {
  srv_->Route("GET", "/v5/account/wallet-balance",
              SpotWallet(SpotCoin("btc", "0.5") + "," + SpotCoin("ETH", "0") + "," +
                         SpotCoin("USDT", "-12.5", "12.5")));
  auto owed = conn_->BorrowedCoins(ctx_);
  ASSERT_TRUE(owed.has_value());
  EXPECT_EQ(*owed, (std::map<std::string, double>{{"USDT", 12.5}}));
  auto rows = conn_->CoinRows(ctx_);
  ASSERT_TRUE(rows.has_value());
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0].Coin, "BTC");
  EXPECT_EQ((*rows)[0].Wallet, 0.5);
  EXPECT_EQ((*rows)[1].Coin, "USDT");
  EXPECT_EQ((*rows)[1].Borrowed, 12.5);
  auto state = conn_->SpotMarginState(ctx_);
  ASSERT_TRUE(state.has_value());
  // The fixture's mode "1" reads as enabled, and its leverage text "3" as the number 3.
  EXPECT_TRUE(state->Enabled);
  EXPECT_EQ(state->Leverage, 3);
}

}  // namespace
}  // namespace zelvor::broker::bybit
