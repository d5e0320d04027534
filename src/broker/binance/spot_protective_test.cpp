/*
 * Checks how the connector protects a holding on a scripted server: it places sized stops, finds a
 * stop whose acknowledgement was useless, moves a resting stop and repays margin debt. A test
 * scripts answers by method and path, calls the connector, then judges both the result and the
 * requests that arrived. Simple cases use fixed answers, while the stop moves run against
 * SpotBook, a stateful list of orders that can refuse, lose or silently carry out a request.
 * Balances, routes and faults have to be set before the call they affect, and recorded requests
 * are cleared wherever a later count must start from zero.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "broker/binance/fake_spot_test.h"
#include "broker/binance/spot.h"
#include "broker/stop_move.h"
#include "net/outcome.h"
#include "net/server.h"
#include "net/url.h"

namespace zelvor::broker::binance {
namespace {

using testing::Answer;

const base::Context stopCtx = base::Background();

using BinanceSpotStopTest = SpotVenueTest;

TEST_F(BinanceSpotStopTest, StopIsAStopLimitSellHalfAPercentBelowItsTrigger) {
  holding({{"BTC", "5"}});
  // The cash and margin routes answer with different order ids, 90 and 91, so the id returned also
  // proves which endpoint took the stop.
  srv_->Route("POST", "/api/v3/order", Answer::JSON(200, spotAck(90, "NEW", "0", "0")));
  srv_->Route("POST", "/sapi/v1/margin/order", Answer::JSON(200, spotAck(91, "NEW", "0", "0")));
  struct Case {
    double trigger;
    std::string stop, limit;
  };
  // On the 0.01 tick 100.03 stays put and its limit, 100.03 * 0.995 = 99.52985, goes out as 99.53.
  // The trigger 100.031 lies between ticks and moves up to 100.04. Its limit is 99.54, although
  // 0.995 of the raw trigger is 99.530845, which would be 99.53 if taken to the nearest tick.
  for (const Case& c : std::vector<Case>{{100.03, "100.03", "99.53"},
                                         {27000, "27000.00", "26865.00"},
                                         {100.031, "100.04", "99.54"}}) {
    // Drops the requests of the round before but keeps the routes. Without it the second round
    // would find two orders and fail the count below.
    srv_->ClearRequests();
    // The leading blank and the lower case are deliberate: the symbol has to reach the venue as
    // BTCUSDT.
    auto id = spot()->SetStopLossSized(stopCtx, " btcusdt", c.trigger, 0.5);
    ASSERT_TRUE(id.has_value()) << id.error().Text();
    EXPECT_EQ(*id, "90");
    auto orders = sent("POST", "/api/v3/order");
    ASSERT_EQ(orders.size(), 1u);
    const auto& p = orders[0];
    EXPECT_EQ(p.at("stopPrice"), c.stop) << c.trigger;
    EXPECT_EQ(p.at("price"), c.limit) << c.trigger;
    EXPECT_EQ(p.at("side"), "SELL");
    EXPECT_EQ(p.at("type"), "STOP_LOSS_LIMIT");
    EXPECT_EQ(p.at("timeInForce"), "GTC");
    EXPECT_EQ(p.at("symbol"), "BTCUSDT");
    EXPECT_EQ(p.at("quantity"), "0.500");
    // Only the prefix is pinned here. It is what marks a stop as the program's own, and SpotBook
    // below tells own stops from the user's by the same three characters.
    EXPECT_TRUE(p.at("newClientOrderId").starts_with("sl-")) << p.at("newClientOrderId");
    EXPECT_FALSE(p.contains("sideEffectType"));
  }
  // On margin the stop's sale repays the debt.
  auto id = spot(true)->SetStopLossSized(stopCtx, "BTCUSDT", 100, 0.5);
  ASSERT_TRUE(id.has_value());
  EXPECT_EQ(*id, "91");
  // A cash order must not carry this parameter at all, which the loop above checks, while on
  // margin it has to be there with exactly this value.
  EXPECT_EQ(sent("POST", "/sapi/v1/margin/order").at(0).at("sideEffectType"), "AUTO_REPAY");
}

// The size is 0.5 in both rounds. With 0.4975 free the shortfall is 0.0025, half a percent, so the
// stop shrinks to the free balance, cut down to the 0.001 lot: 0.497. With 0.49 free the shortfall
// is two percent, more than the cap accepts, and the full 0.500 is sent.
TEST_F(BinanceSpotStopTest, StopSizeIsCappedAndChecked) {
  srv_->Route("POST", "/api/v3/order", Answer::JSON(200, spotAck(90, "NEW", "0", "0")));
  for (const auto& [free, want] :
       std::vector<std::pair<std::string, std::string>>{{"0.4975", "0.497"}, {"0.49", "0.500"}}) {
    srv_->ClearRequests();
    holding({{"BTC", free}});
    ASSERT_TRUE(spot()->SetStopLossSized(stopCtx, "BTCUSDT", 100, 0.5).has_value());
    EXPECT_EQ(sent("POST", "/api/v3/order").at(0).at("quantity"), want) << free << " free";
  }
  // Under the minimum order value at the trigger: refused before anything is sent.
  srv_->ClearRequests();
  // 0.04 at the trigger of 100 is worth 4, under the minimum of 5. The text below says 4 and not
  // 3.98, which shows that the value is taken at the trigger and not at the lower limit price.
  auto small = spot()->SetStopLossSized(stopCtx, "BTCUSDT", 100, 0.04);
  ASSERT_FALSE(small.has_value());
  EXPECT_EQ(small.error().Text(),
            "binance_spot: order notional 4 is below the minimum 5.00000000 USDT");
  EXPECT_TRUE(srv_->RequestsTo("/api/v3/order").empty());
}

TEST_F(BinanceSpotStopTest, AStopWhoseAckCannotBeReadIsFoundByItsClientID) {
  holding({{"BTC", "5"}});
  // A 200 whose body is not JSON: the venue probably has the stop, but its order id cannot be
  // read. The connector must then ask for the order by the client id it chose itself.
  srv_->Route("POST", "/api/v3/order", Answer::Text(200, "<html>ok</html>"));
  // The venue answers the read by the client order id asked.
  srv_->Route("GET", "/api/v3/order", [](const net::HandlerContext&, const net::Request& req) {
    // Stays empty when the request has no query or one that cannot be parsed. The answer then
    // echoes an empty client id.
    std::string asked;
    if (const std::size_t q = req.url.find('?'); q != std::string::npos) {
      if (auto v = net::ParseQuery(req.url.substr(q + 1))) asked = v->Get("origClientOrderId");
    }
    net::Response r;
    r.status = 200;
    r.headers.Set("Content-Type", "application/json");
    // Echoes the id that was asked for, because the connector makes that id itself and the test
    // cannot know it in advance. The order id 92 appears in this answer alone, so getting it back
    // proves the lookup was used.
    r.body = spotAck(92, "NEW", "0", "0", asked);
    return r;
  });
  auto id = spot()->SetStopLossSized(stopCtx, "BTCUSDT", 100, 0.5);
  ASSERT_TRUE(id.has_value()) << id.error().Text();
  EXPECT_EQ(*id, "92");
  const auto sentID = sent("POST", "/api/v3/order").at(0).at("newClientOrderId");
  // The read must ask for the very id that was sent with the placement. A freshly made id would
  // look for an order that does not exist.
  EXPECT_EQ(sent("GET", "/api/v3/order").at(0).at("origClientOrderId"), sentID);

  // Not found at once either: the stop may still land, so its outcome is unknown (the stop-move
  // engine then looks for it), never a success without an id.
  srv_->Route("GET", "/api/v3/order",
              Answer::JSON(400, R"({"code":-2013,"msg":"Order does not exist."})"));
  // The POST route still gives the unreadable 200, so this call takes the same path as the first
  // one and differs only in what the lookup finds.
  auto none = spot()->SetStopLossSized(stopCtx, "BTCUSDT", 100, 0.5);
  ASSERT_FALSE(none.has_value());
  EXPECT_TRUE(net::IsOutcomeUnknown(none.error())) << none.error().Text();

  // A stop answered with a 5xx may stand: it fails wrapping the unknown outcome.
  srv_->Route("POST", "/api/v3/order", Answer::Text(502, "Bad Gateway"));
  auto lost = spot()->SetStopLossSized(stopCtx, "BTCUSDT", 100, 0.5);
  ASSERT_FALSE(lost.has_value());
  EXPECT_TRUE(net::IsOutcomeUnknown(lost.error())) << lost.error().Text();
}

// Without a position to read, the connector cannot know how much a protective order should sell.
// Each refusal is therefore matched by its error value, which callers can branch on, and the
// request count at the end covers all the calls of the test together.
TEST_F(BinanceSpotStopTest, BlindBookRefusalsSendNothing) {
  auto c = spot();
  auto sl = c->SetStopLoss(stopCtx, "BTCUSDT", 90);
  ASSERT_FALSE(sl.has_value());
  EXPECT_TRUE(base::Is(sl.error(), ErrBlindVenueSizeRequired));
  EXPECT_EQ(sl.error().Text(),
            "this venue cannot see its own position, so a protective order needs the size from "
            "the caller (see broker.SizedProtector)");
  auto tp = c->SetTakeProfit(stopCtx, "BTCUSDT", 130);
  ASSERT_FALSE(tp.has_value());
  EXPECT_TRUE(base::Is(tp.error(), ErrBlindVenueTakeProfitSkipped));
  // With both levels given, the take-profit refusal is the one reported, not the missing size. The
  // stop is not placed on its own either.
  auto both = c->ModifyTPSL(stopCtx, "BTCUSDT", 130, 90);
  ASSERT_FALSE(both.has_value());
  EXPECT_TRUE(base::Is(both.error(), ErrBlindVenueTakeProfitSkipped));
  // A holding's stop moves only with its size and id (the engine's holding road), never by the
  // symbol alone.
  auto stopOnly = c->ModifyTPSL(stopCtx, "BTCUSDT", std::nullopt, 90);
  ASSERT_FALSE(stopOnly.has_value());
  EXPECT_TRUE(base::Is(stopOnly.error(), ErrBlindVenueSizeRequired));
  // Nothing to change is a success, not a refusal, and it sends nothing.
  EXPECT_TRUE(c->ModifyTPSL(stopCtx, "BTCUSDT", std::nullopt, std::nullopt).has_value());
  EXPECT_EQ(srv_->RequestCount(), 0u);
}

// The venue's open orders of BTCUSDT as a book: a stop placed rests until it is cancelled. The
// next placements and cancels can be refused, lost (no answer, nothing done) or carried out
// with the answer lost.
class SpotBook {
 public:
  // kFilled (cancels): the stop filled just before, so the venue no longer knows it as open.
  enum class Fault { kRefuse, kLost, kCarried, kFilled };
  // Quantity and stop price stay the text that was sent, so a comparison with Ours() also checks
  // the number of decimals.
  struct Row {
    std::int64_t id = 0;
    std::string client, qty, stop;
  };

  // Routes the list, place, cancel and read requests to this object. The handlers capture `this`,
  // so the book has to outlive every request that can still reach them.
  void Install(testing::ScriptedServer& srv) {
    srv.Route("GET", "/api/v3/openOrders", [this](const net::HandlerContext&, const net::Request&) {
      std::lock_guard lock(mu_);
      std::string out = "[";
      for (const Row& r : rows_) {
        // The text starts as "[", so a size above one means a row was written already and a comma
        // is due. An empty book gives "[]".
        if (out.size() > 1) out += ",";
        out += base::Sprintf(
            R"({"symbol":"BTCUSDT","orderId":%d,"clientOrderId":%q,"status":"NEW",)"
            R"("origQty":%q,"executedQty":"0","side":"SELL","type":"STOP_LOSS_LIMIT",)"
            R"("stopPrice":%q})",
            r.id, r.client, r.qty, r.stop);
      }
      return json(200, out + "]");
    });
    srv.Route("POST", "/api/v3/order", [this](const net::HandlerContext&, const net::Request& req) {
      const net::Values p = net::ParseQuery(req.body).value_or(net::Values{});
      std::lock_guard lock(mu_);
      // Takes one scripted fault for each placement that arrives, a re-arm of the old stop
      // included. An empty optional means the placement goes through normally.
      const std::optional<Fault> f = next(places_);
      if (f == Fault::kRefuse) {
        return json(400, R"({"code":-2010,"msg":"Stop price would trigger immediately."})");
      }
      const Row row{++next_, p.Get("newClientOrderId"), p.Get("quantity"), p.Get("stopPrice")};
      // An empty optional differs from every fault, so a normal placement is stored too. kLost and
      // kCarried both answer 503 below; the one difference is whether the row was stored, which
      // the caller can learn only by listing the orders.
      if (f != Fault::kLost) rows_.push_back(row);
      if (f) return json(503, "Service Unavailable");
      return json(200, spotAck(row.id, "NEW", "0", "0", row.client));
    });
    srv.Route("DELETE", "/api/v3/order",
              [this](const net::HandlerContext& hc, const net::Request&) {
                const std::string id =
                    net::ParseQuery(hc.RawQuery()).value_or(net::Values{}).Get("orderId");
                std::lock_guard lock(mu_);
                const std::optional<Fault> f = next(cancels_);
                // Has to run before the search below: it takes the row out of the open orders, so
                // the search finds nothing and the cancel is answered with -2011, as for an order
                // that is no longer open.
                if (f == Fault::kFilled) fill(id);
                auto it = std::find_if(rows_.begin(), rows_.end(),
                                       [&](const Row& r) { return std::to_string(r.id) == id; });
                if (f == Fault::kRefuse || it == rows_.end()) {
                  return json(400, R"({"code":-2011,"msg":"Unknown order sent."})");
                }
                // Copied first, because erasing the row invalidates the iterator and the answer
                // still needs the id.
                const std::int64_t gone = it->id;
                // A lost cancel leaves the row resting but still answers 503, so the caller sees
                // the same as for one that was carried out.
                if (f != Fault::kLost) {
                  cancelled_.push_back(*it);
                  rows_.erase(it);
                }
                if (f) return json(503, "Service Unavailable");
                return json(200, spotAck(gone, "CANCELED", "0", "0"));
              });
    // One order by its id: resting (NEW), filled whole, or cancelled (the venue keeps an order it
    // cancelled readable for a while).
    srv.Route("GET", "/api/v3/order", [this](const net::HandlerContext& hc, const net::Request&) {
      const std::string id = net::ParseQuery(hc.RawQuery()).value_or(net::Values{}).Get("orderId");
      std::lock_guard lock(mu_);
      // The pairs hold pointers to the lists, so no rows are copied. A row moves from the open
      // list to one of the other two, which means an id is found under a single status.
      for (const auto& [rows, status] : {std::pair{&rows_, "NEW"}, std::pair{&filled_, "FILLED"},
                                         std::pair{&cancelled_, "CANCELED"}}) {
        for (const Row& r : *rows) {
          if (std::to_string(r.id) != id) continue;
          return json(200, spotAck(r.id, status, status == std::string("FILLED") ? "1.000" : "0",
                                   "0", r.client));
        }
      }
      return json(400, R"({"code":-2013,"msg":"Order does not exist."})");
    });
  }
  // The stop fills: it leaves the open orders.
  void Fill(std::int64_t id) {
    std::lock_guard lock(mu_);
    fill(std::to_string(id));
  }
  // Puts a row in place without a request. It does not touch the id counter, so pick ids that
  // placements will not reach: those start at 101.
  void Rest(Row r) {
    std::lock_guard lock(mu_);
    rows_.push_back(std::move(r));
  }
  // Set this before the move under test starts. Faults are used from the front, one for each
  // request, and when the queue is empty later placements succeed: {kRefuse} refuses the new stop
  // and lets the re-armed one through.
  void FailPlacements(std::deque<Fault> f) { places_ = std::move(f); }
  void FailCancels(std::deque<Fault> f) { cancels_ = std::move(f); }
  // Our stops resting, "0.400@95.00 ...", in the venue's order.
  std::string Ours() const {
    std::lock_guard lock(mu_);
    std::string out;
    for (const Row& r : rows_) {
      // A stop placed by hand has another client id and is left out, so an empty result means that
      // no stop of the program rests, not that the book is empty.
      if (!r.client.starts_with("sl-")) continue;
      out += (out.empty() ? "" : " ") + r.qty + "@" + r.stop;
    }
    return out;
  }
  std::string OurStopID() const {
    std::lock_guard lock(mu_);
    for (const Row& r : rows_) {
      if (r.client.starts_with("sl-")) return std::to_string(r.id);
    }
    return "";
  }
  bool Holds(std::int64_t id) const {
    std::lock_guard lock(mu_);
    return std::any_of(rows_.begin(), rows_.end(), [&](const Row& r) { return r.id == id; });
  }

 private:
  static net::Response json(int status, std::string body) {
    net::Response r;
    r.status = status;
    r.headers.Set("Content-Type", "application/json");
    r.body = std::move(body);
    return r;
  }
  // Expects mu_ to be held already. The mutex is not recursive, so the cancel handler has to call
  // this one and not the public Fill, which takes the lock itself. An id that is not open is
  // ignored.
  void fill(const std::string& id) {
    auto it = std::find_if(rows_.begin(), rows_.end(),
                           [&](const Row& r) { return std::to_string(r.id) == id; });
    if (it == rows_.end()) return;
    filled_.push_back(*it);
    rows_.erase(it);
  }
  static std::optional<Fault> next(std::deque<Fault>& q) {
    if (q.empty()) return std::nullopt;
    const Fault f = q.front();
    q.pop_front();
    return f;
  }

  mutable std::mutex mu_;
  // A row is in one list at a time. Only rows_ is listed as open; the other two exist so that a
  // read by id can still tell a filled stop from a cancelled one.
  std::vector<Row> rows_, filled_, cancelled_;
  std::deque<Fault> places_, cancels_;
  std::int64_t next_ = 100;
};

// A holding of 0.5 BTC whose own stop (5, 0.4 at 90) rests beside a stop the user placed by hand.
class BinanceSpotMoveTest : public SpotVenueTest {
 protected:
  // Also called by the outcome test for each of its cases, so it has to rebuild everything a move
  // can change. The base set-up comes first because the book is installed on its server.
  void SetUp() override {
    SpotVenueTest::SetUp();
    holding({{"BTC", "0.5"}});
    book_ = std::make_unique<SpotBook>();
    book_->Install(*srv_);
    book_->Rest({5, "sl-17", "0.400", "90.00"});
    book_->Rest({7, "web_manual", "0.100", "85.00"});
  }
  std::unique_ptr<SpotBook> book_;
};

TEST_F(BinanceSpotMoveTest, MovesTheOwnStopAtItsSize) {
  auto conn = spot();
  auto venue = ProtectiveVenueOf(conn, "btcusdt");
  ASSERT_TRUE(venue);
  // The holding names its stop by id and gives its own size. The size placed must be this 0.4 and
  // not the 0.5 in the account, since the other 0.1 is covered by the user's stop.
  const StopMoveOutcome got = MoveProtection(
      stopCtx, "BTCUSDT", **venue,
      StopMoveRequest{
          .stopLoss = 95,
          .holding = StopMoveRequest::Holding{.stopID = "5", .stopLevel = 90, .size = 0.4}});
  ASSERT_TRUE(got.failure.IsNil()) << got.failure.Text();
  EXPECT_EQ(got.stopID, book_->OurStopID());
  EXPECT_EQ(sent("GET", "/api/v3/openOrders").at(0).at("symbol"), "BTCUSDT");
  auto del = sent("DELETE", "/api/v3/order");
  ASSERT_EQ(del.size(), 1u);
  EXPECT_EQ(del[0].at("orderId"), "5") << "only the own stop is cancelled";
  auto placed = sent("POST", "/api/v3/order");
  ASSERT_EQ(placed.size(), 1u);
  EXPECT_EQ(placed[0].at("quantity"), "0.400");
  EXPECT_EQ(placed[0].at("stopPrice"), "95.00");
  EXPECT_TRUE(book_->Holds(7));

  // A stop at or above the last price would fire at once: refused before the old one is
  // cancelled.
  srv_->Route("GET", "/api/v3/ticker/price",
              Answer::JSON(200, R"({"symbol":"BTCUSDT","price":"94.50"})"));
  // Clears the first move's cancel, so that the check for no DELETE below speaks of the second
  // move alone.
  srv_->ClearRequests();
  const StopMoveOutcome above = MoveProtection(
      stopCtx, "BTCUSDT", **venue,
      StopMoveRequest{
          .stopLoss = 96,
          .holding = StopMoveRequest::Holding{.stopID = got.stopID, .stopLevel = 95, .size = 0.4}});
  EXPECT_EQ(above.failure.Text(),
            "modify tp/sl on BTCUSDT: the new stop at 96 cannot be placed (it is not below the "
            "market price 94.5); nothing was cancelled");
  // The exact query shows that the price read is unsigned: no timestamp, receive window or
  // signature follows the symbol.
  EXPECT_EQ(srv_->RequestsTo("/api/v3/ticker/price").at(0).query, "symbol=BTCUSDT");
  EXPECT_TRUE(sent("DELETE", "/api/v3/order").empty());
  EXPECT_EQ(book_->Ours(), "0.400@95.00");
}

// The holding's stop moved as the program moves it (the size it opened, its own stop only), each
// step ending done, refused or without a verdict.
TEST_F(BinanceSpotMoveTest, TheHoldingsStopMoveOutcomes) {
  using F = SpotBook::Fault;
  // A row gives the faults to script and what must be left afterwards: the program's stops, the
  // start of the error text, and whether the failure counts as lost protection.
  struct Case {
    std::string name;
    std::deque<F> places, cancels;
    double size = 0.4;
    std::string ours;  // our stops afterwards
    std::string text;  // "" for success
    bool lost = false;
    bool filledFirst = false;  // the stop filled before the move
  };
  // The holding is sold: nothing may sell it again.
  const std::string closed =
      "modify tp/sl on BTCUSDT: this program's stop 5 at 90 filled at the venue and closed the "
      "position; nothing was placed: broker: no position to reduce";
  const Case cases[] = {
      {"moved", {}, {}, 0.4, "0.400@95.00", ""},
      {"new stop refused, previous re-armed",
       {F::kRefuse},
       {},
       0.4,
       "0.400@90.00",
       "BTCUSDT: stop move to 95 refused (binance API error -2010: Stop price would trigger "
       "immediately. (HTTP 400)); the previous stop at 90 was re-armed"},
      {"new stop without a verdict, carried out", {F::kCarried}, {}, 0.4, "0.400@95.00", ""},
      {"new stop without a verdict, never listed: nothing re-armed over it",
       {F::kLost},
       {},
       0.4,
       "",
       "BTCUSDT: the new stop at 95 got no verdict (binance API error: HTTP 503: Service "
       "Unavailable) and no listing of the orders in 10 showed it: stop not confirmed",
       true},
      {"cancel without a verdict, carried out", {}, {F::kCarried}, 0.4, "0.400@95.00", ""},
      {"cancel without a verdict, not carried out",
       {},
       {F::kLost},
       0.4,
       "0.400@90.00",
       "modify tp/sl on BTCUSDT: 1 cancelled order(s) still listed after 10 read(s); refusing to "
       "place over them"},
      {"cancel refused",
       {},
       {F::kRefuse},
       0.4,
       "0.400@90.00",
       "modify tp/sl on BTCUSDT: cancel the resting stop 5 (sl-17) refused, the previous stop "
       "still rests and nothing was placed: binance API error -2011: Unknown order sent. (HTTP "
       "400)"},
      {"a size the filters refuse",
       {},
       {},
       0.001,
       "0.400@90.00",
       "modify tp/sl on BTCUSDT: the new stop at 95 cannot be placed (binance_spot: order "
       "notional 0.095 is below the minimum 5.00000000 USDT); nothing was cancelled"},
      {"its stop filled before the move", {}, {}, 0.4, "", closed, false, true},
      {"its stop filled as it was cancelled", {}, {F::kFilled}, 0.4, "", closed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts over with stop 5 resting and no faults left, as the case before may have moved,
    // filled or cancelled it.
    SetUp();
    book_->FailPlacements(c.places);
    book_->FailCancels(c.cancels);
    if (c.filledFirst) book_->Fill(5);
    auto conn = spot();  // the venue borrows the connector
    auto venue = ProtectiveVenueOf(conn, "BTCUSDT");
    ASSERT_TRUE(venue);
    const StopMoveOutcome got = MoveProtection(
        stopCtx, "BTCUSDT", **venue,
        StopMoveRequest{
            .stopLoss = 95,
            .holding = StopMoveRequest::Holding{.stopID = "5", .stopLevel = 90, .size = c.size}});
    EXPECT_EQ(book_->Ours(), c.ours);
    EXPECT_TRUE(book_->Holds(7)) << "the user's own stop stays";
    // Compares the start of the text only. A nil error prints as "<nil>", so a success is checked
    // by the same line.
    EXPECT_EQ(got.failure.Text().rfind(c.text.empty() ? "<nil>" : c.text, 0), 0u)
        << got.failure.Text();
    EXPECT_EQ(base::Is(got.failure, ErrProtectionLost), c.lost);
    const bool sold = c.text == closed;
    EXPECT_EQ(base::Is(got.failure, ErrNothingToReduce), sold);
    // The filled stop is named, so that its fill settles the holding's record.
    EXPECT_EQ(got.stopID, sold ? "5" : book_->OurStopID());
    if (sold) {
      EXPECT_TRUE(sent("POST", "/api/v3/order").empty());
    }
  }
}

// --- margin debt ---

TEST_F(BinanceSpotStopTest, DebtIsReadAndRepaidUpToTheFreeBalance) {
  // Mind the order: the arguments are borrowed, interest, free, but the JSON lists free first, so
  // the format call passes them in another order.
  auto margin = [&](std::string borrowed, std::string interest, std::string free) {
    srv_->Route("GET", "/sapi/v1/margin/account",
                Answer::JSON(200, base::Sprintf(R"({"userAssets":[{"asset":"USDT","free":%q,)"
                                                R"("locked":"0","borrowed":%q,"interest":%q,)"
                                                R"("netAsset":"0"}]})",
                                                free, borrowed, interest)));
  };
  srv_->Route("POST", "/sapi/v1/margin/borrow-repay", Answer::JSON(200, R"({"tranId":1})"));

  // A cash connection owes nothing and asks nothing.
  EXPECT_EQ(*spot()->AssetBorrowed(stopCtx, "USDT"), 0);
  auto cash = spot()->RepayBorrowed(stopCtx, "USDT");
  ASSERT_FALSE(cash.has_value());
  EXPECT_EQ(cash.error().Text(), "binance_spot: a cash connection has no margin debt to repay");
  EXPECT_EQ(srv_->RequestCount(), 0u);

  // The debt is principal plus interest, 10.1 + 0.023456789. An asset that the account does not
  // list, ETH here, counts as no debt and not as an error.
  margin("10.1", "0.023456789", "50");
  EXPECT_DOUBLE_EQ(*spot(true)->AssetBorrowed(stopCtx, " usdt "), 10.123456789);
  EXPECT_EQ(*spot(true)->AssetBorrowed(stopCtx, "ETH"), 0);

  struct Case {
    std::string borrowed, interest, free;
    std::string amount;  // sent; empty: nothing sent
    double repaid;
  };
  // The amount is the smaller of debt and free balance, cut to eight decimals: 10.123456789
  // becomes 10.12345678, since rounding up would repay more than is owed. 0.7 + 0.1 must give
  // 0.80000000; added as doubles it is 0.7999999999999999, and the cut would leave 0.79999999.
  // With 3 free only 3 is sent, and without debt the call succeeds with 0.
  for (const Case& c : std::vector<Case>{{"10.1", "0.023456789", "50", "10.12345678", 10.12345678},
                                         {"0.7", "0.1", "50", "0.80000000", 0.8},
                                         {"10.1", "0.023456789", "3", "3.00000000", 3},
                                         {"0", "0", "50", "", 0}}) {
    SCOPED_TRACE(c.borrowed + " + " + c.interest + " owed, " + c.free + " free");
    srv_->ClearRequests();
    margin(c.borrowed, c.interest, c.free);
    auto r = spot(true)->RepayBorrowed(stopCtx, " usdt");
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    EXPECT_DOUBLE_EQ(*r, c.repaid);
    auto repay = sent("POST", "/sapi/v1/margin/borrow-repay");
    if (c.amount.empty()) {
      EXPECT_TRUE(repay.empty());
      continue;
    }
    ASSERT_EQ(repay.size(), 1u);
    EXPECT_EQ(repay[0].at("amount"), c.amount);
    EXPECT_EQ(repay[0].at("asset"), "USDT");
    EXPECT_EQ(repay[0].at("type"), "REPAY");
    EXPECT_EQ(repay[0].at("isIsolated"), "FALSE");
  }

  // A debt with nothing free is an error, unlike no debt at all: returning 0 here would look as if
  // nothing were owed.
  margin("10", "0", "0");
  auto broke = spot(true)->RepayBorrowed(stopCtx, "USDT");
  ASSERT_FALSE(broke.has_value());
  EXPECT_EQ(broke.error().Text(),
            "binance_spot: USDT debt 10.00000000 but no free USDT to repay it with");

  // Four of the ten can be repaid, so the request does go out, and the error names the amount
  // tried along with the venue's answer.
  margin("10", "0", "4");
  srv_->Route("POST", "/sapi/v1/margin/borrow-repay",
              Answer::JSON(400, R"({"code":-3041,"msg":"Balance is not enough"})"));
  auto refused = spot(true)->RepayBorrowed(stopCtx, "USDT");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Text(),
            "repay 4.00000000 USDT: binance API error -3041: Balance is not enough (HTTP 400)");

  srv_->Route("GET", "/sapi/v1/margin/account", Answer::Text(200, "{"));
  auto unread = spot(true)->RepayBorrowed(stopCtx, "USDT");
  ASSERT_FALSE(unread.has_value());
  // Only the start is compared. What follows is the JSON parser's own wording, which this test
  // does not fix.
  EXPECT_EQ(
      unread.error().Text().rfind("binance_spot: read the USDT debt: binance_spot: parse margin "
                                  "account: ",
                                  0),
      0u)
      << unread.error().Text();
}

}  // namespace
}  // namespace zelvor::broker::binance
