/*
 * Runs a DeribitConnector against a local fake of the Deribit venue and checks both what the
 * connector answers and what reached the venue. The fixture builds a fresh fake and connector for
 * each fixture test, so positions, resting orders and recorded requests do not carry over between
 * tests. Most tests seed the fake's book or queue a scripted answer, make one connector call, then
 * compare the recorded query, the book and the kind of error. A scripted answer has to be queued
 * before the call it is meant for, since the next matching request consumes it. The central
 * distinction is between a definite refusal and an unknown outcome, because an order of unknown
 * outcome may exist at the venue.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "base/format.h"
#include "base/log.h"
#include "base/strconv.h"
#include "base/strings.h"
#include "broker/deribit/deribit.h"
#include "broker/risk.h"
#include "broker/stop_move.h"
#include "broker/verdicts.h"
#include "net/outcome.h"
#include "testing/fake_deribit.h"
#include "testing/stepped_clock.h"
#include "timeutil/timeutil.h"

namespace zelvor::broker::deribit {
namespace orders_test {

using testing::FakeDeribit;
using testing::FakeDeribitInstrument;
using testing::FakeDeribitOrder;
using testing::FakeDeribitTicker;

// The name that the fields set by callEntry must resolve to: BTC, 7 March 2025, strike 90000,
// call. Changing one of them without the others makes the entry cases ask for an instrument the
// fake does not hold.
const std::string kCall = "BTC-7MAR25-90000-C";
const std::string kPerp = "BTC-PERPETUAL";
const base::Time kExpiry = base::Time::Date(2025, 3, 7, 8, 0);

// Describes the option by underlying, strike, expiry and type rather than by instrument name, so
// each order built here also exercises the name building. The default price 0.0123 lies off the
// option's price grid on purpose: the cases below expect it to go out as 0.0125.
OrderRequest callEntry(double qty, std::optional<double> price = 0.0123) {
  OrderRequest r;
  r.Symbol = "BTC";
  r.Side = "buy";
  r.Type = "limit";
  r.Quantity = qty;
  r.Price = price;
  r.OptionType = "call";
  r.Strike = 90000;
  r.ExpiryDate = kExpiry;
  return r;
}

// Gives the instrument name directly and sets no price, so the fake fills it at once from the
// ticker; a buy of 30, for example, fills at the ask, 90010.
OrderRequest perpOrder(std::string side, double qty) {
  OrderRequest r;
  r.Symbol = kPerp;
  r.Side = std::move(side);
  r.Type = "market";
  r.Quantity = qty;
  return r;
}

// Holds one fake venue with an option and a perpetual listed, and a connector pointed at it. Tests
// change the venue through fake_ and act through conn_.
class DeribitOrdersTest : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running, so the tests can use fake_ and conn_
  // without checking them for null.
  void SetUp() override {
    auto f = FakeDeribit::Start();
    ASSERT_TRUE(f.has_value()) << f.error().Text();
    fake_ = std::move(*f);
    fake_->SetInstrument(FakeDeribitInstrument{.name = kCall});
    // The amount step of 10 is what later cases round against: an amount of 25 goes out as 20, and
    // a close of 55 as 50.
    fake_->SetInstrument(FakeDeribitInstrument{
        .name = kPerp, .kind = "future", .tick_size = 0.5, .min_trade_amount = 10});
    // The ask of 0.021 decides how a limit buy behaves: one sent at 0.0125 rests in the book,
    // while one at 0.03 would cross and is refused when post-only.
    fake_->SetTicker(kCall, FakeDeribitTicker{.mark = 0.02, .bid = 0.019, .ask = 0.021});
    fake_->SetTicker(kPerp, FakeDeribitTicker{.mark = 90000, .bid = 89990, .ask = 90010});
    // The sleep is replaced by one that returns success at once, so any wait the connector makes
    // between steps costs the test no real time.
    conn_ = NewDeribitConnector(
        "deribit-id", "deribit-secret", false,
        {WithDeribitBaseURL(fake_->URL()),
         withDeribitSleep(
             [](const base::Context&, base::Duration) -> base::Result<void> { return {}; })});
  }

  // The query of the only order placed since the last look, as name=value pairs.
  net::Values lastOrderQuery() {
    auto orders = fake_->Orders();
    EXPECT_FALSE(orders.empty());
    if (orders.empty()) return {};
    return net::ParseQuery(orders.back().query).value_or(net::Values());
  }

  // An order's query without its "valid_until", which must stand kDeribitOrderValidFor ahead of
  // the clock: the engine drops an order it reaches any later.
  static std::string sentQuery(const std::string& query) {
    // Parsing and encoding again leaves the parameters in alphabetical order, which is how the
    // expected strings below are written. An unparsable query becomes an empty set and then fails
    // the valid_until check.
    net::Values q = net::ParseQuery(query).value_or(net::Values());
    const base::Result<std::int64_t> until = base::ParseInt(q.Get("valid_until"));
    EXPECT_TRUE(until.has_value()) << "no valid_until: " << query;
    // EXPECT_TRUE does not stop the function, so the value is read only when parsing succeeded.
    if (until) {
      // The distance shrinks as real time passes after the order was stamped. It can therefore
      // never exceed the full span, and the lower bound leaves ten seconds for the test to get
      // here, so call this soon after the order was sent.
      const std::int64_t ahead = *until - timeutil::Now().UnixMilli();
      EXPECT_LE(ahead, kDeribitOrderValidFor.Milliseconds()) << query;
      EXPECT_GT(ahead, kDeribitOrderValidFor.Milliseconds() - 10'000) << query;
    }
    q.Del("valid_until");
    return q.Encode();
  }

  // Counting requests by path is how the tests show that an order or cancel went out exactly once,
  // which the connector's own answer could not reveal.
  std::size_t requestsTo(std::string_view path) { return fake_->HTTP().RequestsTo(path).size(); }

  base::Context ctx_ = base::Background();
  std::unique_ptr<FakeDeribit> fake_;
  // Declared after fake_, so the fixture's hold on the connector is released before the server it
  // talks to is destroyed.
  std::shared_ptr<DeribitConnector> conn_;
};

// The four account figures differ from one another, so a field filled from the wrong one shows up.
// The second, 0.75, must appear both as the available balance and as the available margin.
TEST_F(DeribitOrdersTest, BalanceIsInBTCAndAccountIsDescribed) {
  fake_->SetAccount(1.25, 0.75, 0.3, -0.05);
  auto b = conn_->GetBalance(ctx_);
  ASSERT_TRUE(b.has_value()) << b.error().Text();
  EXPECT_EQ(b->Currency, "BTC");
  EXPECT_EQ(b->TotalBalance, 1.25);
  EXPECT_EQ(b->Shape, "mark_to_market");
  EXPECT_EQ(b->AvailableBalance, 0.75);
  EXPECT_EQ(b->MarginAvailable, 0.75);
  EXPECT_EQ(b->MarginUsed, 0.3);
  EXPECT_EQ(b->UnrealizedPnL, -0.05);
  EXPECT_EQ(b->LeverageMax, 50);
  EXPECT_EQ(fake_->HTTP().RequestsTo("/api/v2/private/get_account_summary")[0].query,
            "currency=BTC");

  auto info = conn_->GetAccountInfo(ctx_);
  ASSERT_TRUE(info.has_value());
  // The account is expected to be identified by the broker's name, not by the client id the
  // connector was built with.
  EXPECT_EQ(info->AccountID, "deribit");
  EXPECT_EQ(info->BrokerType, "deribit");
  EXPECT_EQ(info->TotalBalance, 1.25);
  EXPECT_EQ(info->PositionMode, "one-way");
  EXPECT_EQ(info->MarginMode, "cross");
  EXPECT_EQ(info->MaxLeverage, 50);
  EXPECT_TRUE(conn_->TradesPerpetuals());
}

// ETH is seeded first but expected last, which shows that the list follows the order in which the
// books are read and not the order in which positions were added.
TEST_F(DeribitOrdersTest, PositionsListBTCThenETHAndFailWhole) {
  fake_->SetPosition("ETH-PERPETUAL", 5, 3000, 3);
  fake_->SetPosition(kPerp, -20, 90100, 5);
  fake_->SetPosition(kCall, 0.3, 0.015);
  auto all = conn_->GetPositions(ctx_);
  ASSERT_TRUE(all.has_value()) << all.error().Text();
  ASSERT_EQ(all->size(), 3u);
  EXPECT_EQ((*all)[0].Symbol, kCall);
  EXPECT_EQ((*all)[1].Symbol, kPerp);
  // The seeded size is -20: the sign must turn into the side, and the quantity must come out
  // positive.
  EXPECT_EQ((*all)[1].Side, "short");
  EXPECT_EQ((*all)[1].Quantity, 20);
  EXPECT_EQ((*all)[1].Leverage, 5);
  EXPECT_EQ((*all)[2].Symbol, "ETH-PERPETUAL");
  EXPECT_EQ((*all)[2].Side, "long");

  // The symbol is given in lower case and must still match the venue's upper-case name.
  auto one = conn_->GetPosition(ctx_, "btc-perpetual");
  // The result has two layers. The outer one says whether the positions could be read, and the
  // inner one whether the symbol is held; mixing them up would turn a failed read into a flat
  // position.
  ASSERT_TRUE(one.has_value() && one->has_value());
  EXPECT_EQ((*one)->EntryPrice, 90100);
  // This name belongs to the ETH book, which is read, so its absence there is a real answer:
  // success with nothing inside.
  auto none = conn_->GetPosition(ctx_, "ETH-28MAR25");
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
  // A book whose positions are not read cannot say the symbol is flat.
  EXPECT_FALSE(conn_->GetPosition(ctx_, "SOL-PERPETUAL").has_value());

  // Rows the venue lists as flat are not positions.
  fake_->HTTP().Once(
      "GET", "/api/v2/private/get_positions",
      testing::Answer::JSON(
          200, R"({"result":[)"
               R"({"instrument_name":"BTC-PERPETUAL","size":0,"direction":"zero"},)"
               R"({"instrument_name":"BTC-28MAR25-1-C","size":1,"direction":"zero"}]})"));
  // The scripted answer serves just the first read, the BTC one. Its second row has size 1 with
  // direction "zero", so the direction alone must drop it. The ETH read then falls through to the
  // fake's own book and supplies the one row expected.
  auto flat = conn_->GetPositions(ctx_);
  ASSERT_TRUE(flat.has_value());
  ASSERT_EQ(flat->size(), 1u);
  EXPECT_EQ((*flat)[0].Symbol, "ETH-PERPETUAL");

  // The ETH read failing fails the whole list.
  fake_->HTTP().Once("GET", "/api/v2/private/get_positions",
                     testing::Answer::JSON(200, R"({"result":[]})"));
  // Queued answers are served in order: the empty list goes to the BTC read and the error to the
  // ETH read. Returning the BTC half alone would make an open ETH position look flat.
  fake_->HTTP().Once("GET", "/api/v2/private/get_positions",
                     testing::Answer::JSON(200, R"({"error":{"code":11050,"message":"bad"}})"));
  auto failed = conn_->GetPositions(ctx_);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Text(), "deribit: positions for ETH: deribit: API error 11050: bad");
}

// Positions are read from the BTC and ETH books: an instrument settled elsewhere is never listed
// there, and its absence is no word that it is flat.
TEST_F(DeribitOrdersTest, APositionOutsideTheBooksReadCannotBeTold) {
  // The held BTC perpetual makes a loose match visible: BTC_USDC-PERPETUAL also starts with BTC,
  // but must neither be matched to this position nor be reported as flat.
  fake_->SetPosition(kPerp, 40, 90000);
  for (const std::string symbol : {"SOL_USDC-PERPETUAL", "BTC_USDC-PERPETUAL"}) {
    SCOPED_TRACE(symbol);
    auto pos = conn_->GetPosition(ctx_, symbol);
    ASSERT_FALSE(pos.has_value()) << "read as flat";
    EXPECT_EQ(pos.error().Text(),
              "deribit: " + symbol +
                  " is not in the BTC or ETH books whose positions this connection reads, so "
                  "whether it is held cannot be told");
  }
  // The counterpart of the loop: for a symbol within the books read, the same connection does give
  // an answer.
  auto btc = conn_->GetPosition(ctx_, "btc-perpetual");
  ASSERT_TRUE(btc.has_value()) << btc.error().Text();
  EXPECT_TRUE(btc->has_value());
}

// Runs a table of requests through PlaceOrder and compares one string per case: either the order
// as the venue received it, or the text of the refusal.
TEST_F(DeribitOrdersTest, PlaceOrderChecksAndParameters) {
  OrderRequest market = callEntry(1, std::nullopt);
  market.Type = "market";
  // Copied after the type was set, so it differs from the refused market order in ReduceOnly
  // alone. An option may be closed at market, but not opened.
  OrderRequest marketClose = market;
  marketClose.ReduceOnly = true;
  // A plain limit entry goes out post-only with reject_post_only. This case and the reduce-only
  // one below show that naming a time in force, or reducing, removes both flags, since such an
  // order may need to trade at once.
  OrderRequest ioc = callEntry(1);
  ioc.TimeInForce = "immediate_or_cancel";
  OrderRequest reduceLimit = callEntry(1);
  reduceLimit.ReduceOnly = true;
  // The amount 0.25 must go out as 0.2: rounding down keeps the order from exceeding what was
  // asked for.
  OrderRequest longLabel = callEntry(0.25);
  longLabel.ClientOrderID = std::string(80, 'a');
  OrderRequest blankLabel = callEntry(1);
  // Blanks alone count as no client id, so no label parameter may appear in the query.
  blankLabel.ClientOrderID = "   ";
  // Two things are checked at once: the side is accepted in upper case, and 25 is floored to 20 by
  // the perpetual's step of 10.
  OrderRequest upperSide = perpOrder("SELL", 25);
  OrderRequest badSide = perpOrder("hold", 10);
  OrderRequest badType = perpOrder("buy", 10);
  badType.Type = "trailing_stop";
  // The type is still "limit" from callEntry, so the missing price is the one thing wrong with
  // this request.
  OrderRequest noPrice = callEntry(1, std::nullopt);

  struct Case {
    const char* name;
    OrderRequest req;
    std::string want;  // "path query" of the order sent, or the failure text
  } cases[] = {
      {"market option entry", market,
       "deribit: refusing a MARKET order to open BTC-7MAR25-90000-C -- over half of listed strikes "
       "trade zero volume in 24h, so a market fill can cost a large fraction of the premium; pass "
       "a limit price"},
      {"market option close", marketClose,
       "buy amount=1&instrument_name=BTC-7MAR25-90000-C&reduce_only=true&type=market"},
      {"post-only entry", callEntry(1),
       "buy amount=1&instrument_name=BTC-7MAR25-90000-C&post_only=true&price=0.0125&"
       "reject_post_only=true&type=limit"},
      {"immediate-or-cancel entry", ioc,
       "buy amount=1&instrument_name=BTC-7MAR25-90000-C&price=0.0125&time_in_force=immediate_or_"
       "cancel&type=limit"},
      {"reduce-only limit", reduceLimit,
       "buy amount=1&instrument_name=BTC-7MAR25-90000-C&price=0.0125&reduce_only=true&type=limit"},
      {"label cut to 64 bytes, amount floored", longLabel,
       "buy amount=0.2&instrument_name=BTC-7MAR25-90000-C&label=" + std::string(64, 'a') +
           "&post_only=true&price=0.0125&reject_post_only=true&type=limit"},
      {"blank client id sends no label", blankLabel,
       "buy amount=1&instrument_name=BTC-7MAR25-90000-C&post_only=true&price=0.0125&reject_post_"
       "only=true&type=limit"},
      {"side compared lower-cased", upperSide,
       "sell amount=20&instrument_name=BTC-PERPETUAL&type=market"},
      {"unknown side", badSide,
       "deribit: refusing an order with side \"hold\": the side must be buy or sell"},
      {"unknown type", badType,
       "deribit: refusing an order of type \"trailing_stop\": the type must be market, limit, "
       "stop_market or take_profit_market"},
      {"limit without price", noPrice,
       "deribit: limit order for BTC-7MAR25-90000-C requires a price"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The fake keeps the orders of earlier cases, so each case is judged by how much the count
    // grew and not by the total.
    const std::size_t before = fake_->Orders().size();
    auto res = conn_->PlaceOrder(ctx_, c.req);
    std::string got;
    if (res) {
      auto orders = fake_->Orders();
      // Must stop the test on a mismatch: otherwise back() below would be the order of an earlier
      // case, or would read an empty list.
      ASSERT_EQ(orders.size(), before + 1);
      // The side is not a query parameter; Deribit takes it from the buy or sell endpoint. It is
      // therefore put in front of the query to make it part of the comparison.
      got = orders.back().direction + " " + sentQuery(orders.back().query);
    } else {
      got = res.error().Text();
      EXPECT_EQ(fake_->Orders().size(), before) << "nothing may reach the venue";
    }
    EXPECT_EQ(got, c.want);
  }
}

// Follows a resting and a filled order through placing, reading and cancelling, then feeds in
// answers that must not be believed.
TEST_F(DeribitOrdersTest, OrderResultsAndStates) {
  // Sent at 0.0125, below the ask of 0.021, so it stays in the book and can be read and cancelled
  // further down.
  auto rest = conn_->PlaceOrder(ctx_, callEntry(1));
  ASSERT_TRUE(rest.has_value()) << rest.error().Text();
  EXPECT_EQ(rest->Status, "pending");  // "open"
  EXPECT_EQ(rest->Symbol, kCall);
  EXPECT_EQ(rest->Quantity, 1);
  EXPECT_FALSE(rest->OrderID.empty());
  EXPECT_EQ(rest->ExchangeOrderID, rest->OrderID);

  auto filled = conn_->PlaceOrder(ctx_, perpOrder("buy", 30));
  ASSERT_TRUE(filled.has_value()) << filled.error().Text();
  EXPECT_EQ(filled->Status, "filled");
  EXPECT_EQ(filled->FilledQty, 30);
  EXPECT_EQ(filled->AvgPrice, 90010);

  auto st = conn_->GetOrderStatus(ctx_, rest->OrderID);
  ASSERT_TRUE(st.has_value()) << st.error().Text();
  EXPECT_EQ(st->Side, "buy");
  EXPECT_EQ(st->Type, "limit");
  EXPECT_EQ(st->Status, "pending");

  ASSERT_TRUE(conn_->CancelOrder(ctx_, rest->OrderID).has_value());
  EXPECT_EQ(conn_->GetOrderStatus(ctx_, rest->OrderID)->Status, "cancelled");

  // A read answered about another order, or in a state the venue does not document, cannot
  // tell: neither is taken for this order's state.
  const std::vector<std::pair<std::string, const base::Error*>> wrongAnswers = {
      {R"({"result":{"order_id":"ord-other","instrument_name":"BTC-PERPETUAL","amount":30,)"
       R"("filled_amount":30,"order_state":"filled"}})",
       &ErrAnswerForAnotherOrder},
      {base::Sprintf(R"({"result":{"order_id":%q,"instrument_name":%q,"amount":1,)"
                     R"("order_state":""}})",
                     rest->OrderID, kCall),
       &ErrUnknownOrderState}};
  // Both bodies are readable and come with status 200. The first claims a fill but names another
  // order; the second names the right order but has an empty state. Just the checks on identity
  // and on state can catch them.
  for (const auto& [body, cause] : wrongAnswers) {
    fake_->HTTP().Once("GET", "/api/v2/private/get_order_state", testing::Answer::JSON(200, body));
    auto wrong = conn_->GetOrderStatus(ctx_, rest->OrderID);
    ASSERT_FALSE(wrong.has_value()) << body;
    EXPECT_TRUE(base::Is(wrong.error(), *cause)) << wrong.error().Text();
    // The caller must go on treating the order's fate as open, because the venue answered but its
    // answer settles nothing.
    EXPECT_TRUE(net::IsOutcomeUnknown(wrong.error()));
  }

  // A post-only entry that would cross is refused by the venue.
  OrderRequest crossing = callEntry(1, 0.03);
  // The price 0.03 is above the ask of 0.021, so the order would trade at once, which post-only
  // forbids.
  auto refused = conn_->PlaceOrder(ctx_, crossing);
  ASSERT_FALSE(refused.has_value());
  // A refusal is a definite answer: the order does not exist. Marking it as unknown would make
  // callers look for an order that was never accepted.
  EXPECT_FALSE(net::IsOutcomeUnknown(refused.error())) << refused.error().Text();

  // The mixed spellings show that states are compared without regard to case. "open" and
  // "untriggered" both become "pending", as a trigger waiting for its price is still live.
  for (auto [state, want] :
       std::vector<std::pair<std::string, std::string>>{{"Filled", "filled"},
                                                        {"open", "pending"},
                                                        {"untriggered", "pending"},
                                                        {"REJECTED", "rejected"},
                                                        {"cancelled", "cancelled"}}) {
    EXPECT_EQ(deribitOrderStatus(state), want) << state;
  }
}

// A stop_market order has no limit price, and the venue puts text in that field. The reader has to
// turn it into 0 and not fail the whole list, and the trigger price 85000 must not appear as the
// order's price.
TEST_F(DeribitOrdersTest, OpenOrdersReadTextPricesAsZero) {
  fake_->AddOrder(FakeDeribitOrder{.instrument_name = kPerp,
                                   .direction = "sell",
                                   .order_type = "stop_market",
                                   .amount = 20,
                                   .trigger_price = 85000});
  fake_->AddOrder(FakeDeribitOrder{.instrument_name = "ETH-PERPETUAL",
                                   .direction = "buy",
                                   .order_type = "limit",
                                   .amount = 3,
                                   .price = 2900});
  auto open = conn_->GetOpenOrders(ctx_);
  ASSERT_TRUE(open.has_value()) << open.error().Text();
  ASSERT_EQ(open->size(), 2u);
  EXPECT_EQ((*open)[0].OrderType, "stop_market");
  EXPECT_EQ((*open)[0].Side, "sell");
  EXPECT_EQ((*open)[0].Price, 0);  // "market_price"
  EXPECT_EQ((*open)[0].Status, "pending");
  EXPECT_EQ((*open)[1].Price, 2900);
}

// Covers closing an option by a limit order: how it is priced, and that it is not sent when there
// is nothing to price it from.
TEST_F(DeribitOrdersTest, OptionCloseIsAnImmediateLimitAtTheTouch) {
  fake_->SetPosition(kCall, 0.3, 0.015);
  // A bid of 0 means there is no one to sell to at the touch. The price expected below, 0.018, is
  // a tenth under the mark of 0.02.
  fake_->SetTicker(kCall, FakeDeribitTicker{.mark = 0.02, .bid = 0, .ask = 0.021});
  // No quantity means the whole position, here 0.3 long, so the close is a sell of 0.3. Being
  // immediate-or-cancel, whatever does not trade leaves no order in the book.
  auto res = conn_->ClosePosition(ctx_, kCall, std::nullopt);
  ASSERT_TRUE(res.has_value()) << res.error().Text();
  EXPECT_EQ(fake_->Orders().back().direction, "sell");
  EXPECT_EQ(sentQuery(fake_->Orders().back().query),
            "amount=0.3&instrument_name=BTC-7MAR25-90000-C&label=close-BTC-7MAR25-90000-C&price="
            "0.018&reduce_only=true&time_in_force=immediate_or_cancel&type=limit");

  // Without a touch or a mark nothing is sent.
  fake_->SetTicker(kCall, FakeDeribitTicker{.index = 90000});
  // With only an index price set there is no bid and no mark. The index is in dollars while the
  // premium is quoted in BTC, so it cannot stand in for either.
  const std::size_t before = fake_->Orders().size();
  auto blind = conn_->ClosePosition(ctx_, kCall, std::nullopt);
  ASSERT_FALSE(blind.has_value());
  // rfind with position 0 can match only at the very start, so this compares a prefix and leaves
  // the rest of the text free to change.
  EXPECT_EQ(blind.error().Text().rfind("deribit: cannot price a close for " + kCall, 0), 0u)
      << blind.error().Text();
  EXPECT_EQ(fake_->Orders().size(), before);
}

// Closes a short of 100 in two steps to show when the resting triggers survive and when they are
// swept.
TEST_F(DeribitOrdersTest, PerpetualClosesAndTheirTriggers) {
  // The program's own triggers (by their labels) and one the user set.
  auto restTriggers = [&] {
    // The position is a short, so both triggers are buys: the stop lies above the entry at 95000
    // and the take-profit below it at 80000.
    fake_->AddOrder(FakeDeribitOrder{.instrument_name = kPerp,
                                     .direction = "buy",
                                     .order_type = "stop_market",
                                     .amount = 100,
                                     .trigger_price = 95000,
                                     .label = "sl-1"});
    fake_->AddOrder(FakeDeribitOrder{.instrument_name = kPerp,
                                     .direction = "buy",
                                     .order_type = "take_market",
                                     .amount = 100,
                                     .trigger_price = 80000,
                                     .label = "tp-1"});
  };
  // It has no label, and that is all that sets it apart from the program's own stop. Its id is
  // kept to recognise it at the end.
  const std::string users = fake_->AddOrder(FakeDeribitOrder{.instrument_name = kPerp,
                                                             .direction = "buy",
                                                             .order_type = "stop_market",
                                                             .amount = 100,
                                                             .trigger_price = 99000});
  // Half a short: floored to the step, triggers kept.
  fake_->SetPosition(kPerp, -100, 90000);
  restTriggers();
  // The step of 10 turns 55 into 50, leaving -50 of the -100. The triggers stay because the
  // remaining half still needs its protection.
  ASSERT_TRUE(conn_->ClosePosition(ctx_, kPerp, 55).has_value());
  EXPECT_EQ(sentQuery(fake_->Orders().back().query),
            "amount=50&instrument_name=BTC-PERPETUAL&reduce_only=true&type=market");
  EXPECT_EQ(fake_->Orders().back().direction, "buy");
  EXPECT_TRUE(fake_->Cancels().empty());
  EXPECT_EQ(fake_->PositionSize(kPerp), -50);

  // More than held closes all of it and sweeps the program's two triggers away; the user's
  // stays.
  ASSERT_TRUE(conn_->ClosePosition(ctx_, kPerp, 500).has_value());
  // The request for 500 is cut to the 50 still held, so the close cannot turn the short into a
  // long.
  EXPECT_EQ(sentQuery(fake_->Orders().back().query),
            "amount=50&instrument_name=BTC-PERPETUAL&reduce_only=true&type=market");
  // With nothing left to protect, the program's triggers must go: left in the book, they would
  // still be live when the next position is opened.
  EXPECT_EQ(fake_->Cancels().size(), 2u);
  ASSERT_EQ(fake_->Resting().size(), 1u);
  EXPECT_EQ(fake_->Resting()[0].order_id, users);

  auto none = conn_->ClosePosition(ctx_, kPerp, std::nullopt);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().Text(), "deribit: no position found for BTC-PERPETUAL");
  // The error also has a kind of its own, so a caller can recognise "already flat" without
  // comparing text.
  EXPECT_TRUE(base::Is(none.error(), ErrNothingToReduce));
}

// Triggers move through the stop-move engine: the program's own (by label) are cancelled and
// confirmed gone before the new ones are armed; a refused one is re-armed; the user's stays.
TEST_F(DeribitOrdersTest, TriggerReplacementOrderAndLostStop) {
  fake_->SetPosition(kPerp, 40, 90000);
  const std::string oldStop = fake_->AddOrder(FakeDeribitOrder{.instrument_name = kPerp,
                                                               .direction = "sell",
                                                               .order_type = "stop_market",
                                                               .amount = 40,
                                                               .trigger_price = 86000,
                                                               .label = "sl-7"});
  const std::string oldTake = fake_->AddOrder(FakeDeribitOrder{.instrument_name = kPerp,
                                                               .direction = "sell",
                                                               .order_type = "take_market",
                                                               .amount = 40,
                                                               .trigger_price = 94000,
                                                               .label = "tp-7"});
  const std::string users = fake_->AddOrder(FakeDeribitOrder{.instrument_name = kPerp,
                                                             .direction = "sell",
                                                             .order_type = "stop_market",
                                                             .amount = 40,
                                                             .trigger_price = 80000});
  // Seeding and earlier calls must not count as part of the move, so the request log is emptied
  // just before it.
  fake_->HTTP().ClearRequests();
  auto moved = conn_->ModifyTPSLReporting(ctx_, kPerp, 95000, 85000);
  ASSERT_TRUE(moved.has_value()) << moved.error().Text();
  std::vector<std::string> writes;
  // Keeps cancels and sells in the order they were sent and skips the reads between them, so the
  // comparison below pins the sequence of writes but not how often the book is read.
  for (const auto& r : fake_->HTTP().Requests()) {
    if (r.path == "/api/v2/private/cancel") writes.push_back("cancel " + r.query);
    if (r.path == "/api/v2/private/sell") {
      auto q = net::ParseQuery(r.query).value_or(net::Values());
      // The rest of the label is generated for each order, so only the prefix can be checked, and
      // the label is removed before the queries are compared. The prefix matters because later
      // sweeps and moves recognise the program's triggers by it.
      EXPECT_TRUE(q.Get("label").starts_with(q.Get("type") == "stop_market" ? "sl-" : "tp-"))
          << r.query;
      q.Del("label");
      writes.push_back("sell " + sentQuery(q.Encode()));
    }
  }
  // Both old triggers are cancelled before a new one is sent, and the stop is armed before the
  // take-profit, so the more important protection comes back first.
  EXPECT_EQ(writes, (std::vector<std::string>{
                        "cancel order_id=" + oldStop, "cancel order_id=" + oldTake,
                        "sell amount=40&instrument_name=BTC-PERPETUAL&reduce_only=true&trigger="
                        "mark_price&trigger_price=85000&type=stop_market",
                        "sell amount=40&instrument_name=BTC-PERPETUAL&reduce_only=true&trigger="
                        "mark_price&trigger_price=95000&type=take_market"}));
  // The last two orders are the stop and then the take-profit, so the one before last is the stop:
  // its id is what the call returns.
  EXPECT_EQ(*moved, fake_->Orders()[fake_->Orders().size() - 2].order_id);
  // Lists the book in its own order and marks the user's trigger by id. An order that was armed
  // again is a new one and therefore moves to the end.
  auto resting = [&] {
    std::vector<std::string> out;
    for (const FakeDeribitOrder& o : fake_->Resting()) {
      out.push_back(base::Sprintf("%s@%v%s", o.order_type, o.trigger_price,
                                  o.order_id == users ? " (user)" : ""));
    }
    return out;
  };
  EXPECT_EQ(resting(), (std::vector<std::string>{"stop_market@80000 (user)", "stop_market@85000",
                                                 "take_market@95000"}));

  // The new stop refused: the previous level is re-armed, the user's stop untouched.
  fake_->HTTP().Once("GET", "/api/v2/private/sell",
                     testing::Answer::JSON(400, R"({"error":{"code":10009,"message":"no"}})"));
  // A missing take-profit means "leave it alone", so only the stop is replaced. The stop at 85000
  // is cancelled, the one at 84000 is refused, and 85000 is armed again behind the untouched
  // take-profit.
  auto refused = conn_->ModifyTPSL(ctx_, kPerp, std::nullopt, 84000);
  ASSERT_FALSE(refused.has_value());
  // The move failed, but the position still has a stop, so the stronger error about lost
  // protection must not be raised.
  EXPECT_FALSE(base::Is(refused.error(), ErrProtectionLost)) << refused.error().Text();
  EXPECT_TRUE(refused.error().Text().starts_with("BTC-PERPETUAL: stop move to 84000 refused ("))
      << refused.error().Text();
  EXPECT_EQ(resting(), (std::vector<std::string>{"stop_market@80000 (user)", "take_market@95000",
                                                 "stop_market@85000"}));

  // The new stop and its re-arm refused: the position is said to be unprotected.
  for (int i = 0; i < 2; ++i) {
    // Two refusals are queued because the engine sends two orders: the first answer meets the new
    // stop and the second meets the attempt to restore the old one.
    fake_->HTTP().Once("GET", "/api/v2/private/sell",
                       testing::Answer::JSON(400, R"({"error":{"code":10009,"message":"no"}})"));
  }
  auto lost = conn_->ModifyTPSL(ctx_, kPerp, std::nullopt, 84000);
  ASSERT_FALSE(lost.has_value());
  // The user's stop still rests at 80000, yet the loss is reported: the program's own stop is
  // gone, and the caller has to know that.
  EXPECT_TRUE(base::Is(lost.error(), ErrProtectionLost)) << lost.error().Text();
  EXPECT_EQ(resting(), (std::vector<std::string>{"stop_market@80000 (user)", "take_market@95000"}));
  // With neither level given there is nothing to change, which counts as success and not as an
  // error.
  EXPECT_TRUE(conn_->ModifyTPSL(ctx_, kPerp, std::nullopt, std::nullopt).has_value());
}

// Pins what happens where a stop or a leverage setting does not apply: on a flat perpetual and on
// an option.
TEST_F(DeribitOrdersTest, StopsAndLeverageOnOptionsAndEmptyBooks) {
  fake_->HTTP().ClearRequests();
  auto noPos = conn_->SetStopLoss(ctx_, kPerp, 80000);
  ASSERT_FALSE(noPos.has_value());
  EXPECT_EQ(noPos.error().Text(), "deribit: no open position on BTC-PERPETUAL to protect");
  const std::string optionText =
      "deribit: no broker-side stop on the options position BTC-7MAR25-90000-C -- max loss is "
      "already bounded by the premium paid, and premium-vs-underlying stop semantics are "
      "undefined";
  // No option position is seeded, so the refusal depends on the kind of instrument and comes
  // before any question of whether it is held.
  EXPECT_EQ(conn_->SetStopLoss(ctx_, kCall, 0.01).error().Text(), optionText);
  EXPECT_EQ(conn_->SetTakeProfit(ctx_, kCall, 0.05).error().Text(), optionText);
  EXPECT_EQ(conn_->ModifyTPSL(ctx_, kCall, 0.05, 0.01).error().Text(), optionText);
  EXPECT_EQ(deribitNoStopErr(kPerp).Text(),
            "deribit: broker-side TP/SL is not wired for BTC-PERPETUAL in v1");

  // Emptied here so that the zero count below covers the three leverage calls that follow.
  fake_->HTTP().ClearRequests();
  EXPECT_EQ(conn_->GetLeverage(ctx_, kCall).value_or(0), 1);
  // Succeeds without a request, as the count below confirms, so success here does not mean that
  // the venue stored a leverage of 20.
  EXPECT_TRUE(conn_->SetLeverage(ctx_, kPerp, 20).has_value());
  EXPECT_EQ(conn_->SetLeverage(ctx_, kCall, 2).error().Text(),
            "deribit: leverage is not settable on the options position BTC-7MAR25-90000-C");
  EXPECT_EQ(fake_->HTTP().RequestCount(), 0u);
  // With no position the answer falls back to 1. Using 0 as the substitute for a failure keeps a
  // failed read from passing as that fallback.
  EXPECT_EQ(conn_->GetLeverage(ctx_, kPerp).value_or(0), 1);  // no position
  fake_->SetPosition(kPerp, 10, 90000, 7);
  EXPECT_EQ(conn_->GetLeverage(ctx_, kPerp).value_or(0), 7);
}

// Buy, sell and cancel are GETs: a lost answer leaves the outcome unknown, and the transport
// must not send them again on a fresh connection.
TEST_F(DeribitOrdersTest, OrderGETsAreNeverResentAndTheirLostAnswersAreUnknown) {
  ASSERT_TRUE(conn_->ValidateCredentials(ctx_).has_value());  // keeps a connection open
  // The drop hits a connection that was used before, the very case in which HTTP clients commonly
  // repeat a GET on their own. One recorded buy shows that no second order went out.
  fake_->HTTP().DropNext("GET", "/api/v2/private/buy");
  auto dropped = conn_->PlaceOrder(ctx_, perpOrder("buy", 10));
  ASSERT_FALSE(dropped.has_value());
  EXPECT_TRUE(net::IsOutcomeUnknown(dropped.error())) << dropped.error().Text();
  EXPECT_EQ(requestsTo("/api/v2/private/buy"), 1u);

  // The flag says whether the caller must assume that the order may exist. A refusal or a rate
  // limit means the venue did not act; a broken, empty or undecided answer leaves it open, even
  // with status 200.
  struct Case {
    const char* name;
    testing::Answer answer;
    bool unknown;
  } cases[] = {
      {"5xx", testing::Answer::JSON(503, "busy"), true},
      {"unreadable answer", testing::Answer::JSON(200, "{\"result\":"), true},
      {"acknowledged without an order", testing::Answer::JSON(200, R"({"result":{}})"), true},
      {"rate limited", testing::Answer::JSON(429, "slow down"), false},
      {"refused", testing::Answer::JSON(400, R"({"error":{"code":10009,"message":"x"}})"), false},
      {"refused in the envelope",
       testing::Answer::JSON(200, R"({"error":{"code":10009,"message":"not_enough_funds"}})"),
       false},
      // The codes the venue documents for a request whose fate it did not settle.
      {"timed out", testing::Answer::JSON(200, R"({"error":{"code":13888,"message":"timed_out"}})"),
       true},
      {"temporarily unavailable",
       testing::Answer::JSON(200,
                             R"({"error":{"code":13028,"message":"temporarily_unavailable"}})"),
       true},
      {"internal server error",
       testing::Answer::JSON(200, R"({"error":{"code":11094,"message":"internal_server_error"}})"),
       true},
      {"JSON-RPC internal error",
       testing::Answer::JSON(200, R"({"error":{"code":-32603,"message":"Internal error"}})"), true},
      {"answered in a state the venue does not document",
       testing::Answer::JSON(200, R"({"result":{"order":{"order_id":"ord-9",)"
                                  R"("instrument_name":"BTC-PERPETUAL","amount":10,)"
                                  R"("order_state":"archived"}}})"),
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Only one answer is scripted per case. Had the connector sent the buy again, the fake would
    // have filled it and the call would have succeeded, so the assertion below also guards against
    // hidden retries.
    fake_->HTTP().Once("GET", "/api/v2/private/buy", c.answer);
    auto r = conn_->PlaceOrder(ctx_, perpOrder("buy", 10));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(net::IsOutcomeUnknown(r.error()), c.unknown) << r.error().Text();
  }

  // A time-out code on a read is no order's: it says nothing about any order sent.
  fake_->HTTP().Once(
      "GET", "/api/v2/private/get_order_state",
      testing::Answer::JSON(200, R"({"error":{"code":13888,"message":"timed_out"}})"));
  auto timedOut = conn_->GetOrderStatus(ctx_, "ord-1");
  ASSERT_FALSE(timedOut.has_value());
  EXPECT_FALSE(net::IsOutcomeUnknown(timedOut.error())) << timedOut.error().Text();

  // The same lost answers on a read say nothing about any order.
  fake_->HTTP().Once("GET", "/api/v2/private/get_order_state", testing::Answer::JSON(503, "x"));
  auto read = conn_->GetOrderStatus(ctx_, "ord-1");
  ASSERT_FALSE(read.has_value());
  EXPECT_FALSE(net::IsOutcomeUnknown(read.error()));
  // A failed read is marked as temporary, which tells the caller that asking again does no harm;
  // that is not so for a buy, a sell or a cancel.
  EXPECT_TRUE(base::Is(read.error(), ErrDeribitTransient));

  fake_->HTTP().Once("GET", "/api/v2/private/cancel", testing::Answer::Drop());
  auto cancel = conn_->CancelOrder(ctx_, "ord-1");
  ASSERT_FALSE(cancel.has_value());
  EXPECT_TRUE(net::IsOutcomeUnknown(cancel.error())) << cancel.error().Text();
  EXPECT_EQ(requestsTo("/api/v2/private/cancel"), 1u);
}

// An entry whose answer was lost is read back by the label its client order id travelled under:
// found when the venue lists one order under it, not found when none, and not told when several.
TEST_F(DeribitOrdersTest, ALostOrderIsReadBackByItsLabel) {
  // The look-up is an optional capability, so it is asked for by interface, and a null pointer
  // would mean the connector does not offer it.
  auto finder = As<ClientOrderFinder>(conn_);
  ASSERT_NE(finder, nullptr);
  OrderRequest entry = perpOrder("buy", 30);
  entry.ClientOrderID = "zv-sig-7";
  // The fake carries the order out and loses just the answer. This differs from a dropped request,
  // where the order may never have arrived, and gives the look-up something to find.
  fake_->LoseOrderAnswers(1);
  auto lost = conn_->PlaceOrder(ctx_, entry);
  ASSERT_FALSE(lost.has_value());
  ASSERT_TRUE(net::IsOutcomeUnknown(lost.error())) << lost.error().Text();
  ASSERT_EQ(fake_->Orders().size(), 1u) << "the venue carried it out";

  auto found = finder->FindOrderByClientID(ctx_, kPerp, "zv-sig-7");
  ASSERT_TRUE(found.has_value()) << found.error().Text();
  ASSERT_TRUE(found->has_value());
  EXPECT_EQ((*found)->OrderID, fake_->Orders()[0].order_id);
  EXPECT_EQ((*found)->Status, "filled");
  EXPECT_EQ((*found)->FilledQty, 30);
  EXPECT_EQ((*found)->AvgPrice, 90010);
  EXPECT_EQ((*found)->Side, "buy");
  auto reads = fake_->HTTP().RequestsTo("/api/v2/private/get_order_state_by_label");
  ASSERT_EQ(reads.size(), 1u);
  // The currency is taken from the symbol, which is why the look-up needs the symbol as well as
  // the label.
  EXPECT_EQ(reads[0].query, "currency=BTC&label=zv-sig-7");
  EXPECT_EQ(requestsTo("/api/v2/private/buy"), 1u) << "read back, never sent again";

  // No order under the label: the venue lists the labels of recent orders only, so it cannot
  // tell whether one never arrived or ended before. A symbol whose book has no labelled orders
  // to list cannot be asked at all.
  auto unlisted = finder->FindOrderByClientID(ctx_, kPerp, "zv-sig-8");
  ASSERT_FALSE(unlisted.has_value());
  EXPECT_EQ(unlisted.error().Text(),
            "deribit: no order labelled zv-sig-8 is listed in the BTC books, and the venue lists "
            "the labels of recent orders only, so whether it never arrived or ended before that "
            "cannot be told");
  EXPECT_TRUE(base::Is(unlisted.error(), ErrCannotSayNone)) << "asking again will not tell";
  auto bookless = finder->FindOrderByClientID(ctx_, "SOLUSDT", "zv-sig-7");
  ASSERT_FALSE(bookless.has_value());
  EXPECT_EQ(bookless.error().Text(),
            "deribit: SOLUSDT names no BTC or ETH book, so the order labelled zv-sig-7 cannot be "
            "looked up");

  // The venue takes a second order under the same label: which one is the entry's cannot be
  // told, so nothing is booked from it.
  // An answer about another label, or in a state the venue does not document, cannot tell.
  const std::string id = fake_->Orders()[0].order_id;
  // Builds a row that is right in everything except what the caller passes in, with the real order
  // id, so a rejection can come only from the label or the state.
  auto row = [&](std::string label, std::string state) {
    return base::Sprintf(R"({"result":[{"order_id":%q,"instrument_name":"BTC-PERPETUAL",)"
                         R"("direction":"buy","amount":30,"filled_amount":30,)"
                         R"("average_price":90010,"order_state":%q,"label":%q}]})",
                         id, state, label);
  };
  // The first case has a good state under another label; the second has the right label with a
  // state that is not known. Accepting either would book a fill of 30 on doubtful evidence.
  for (const auto& [label, state, cause] :
       std::vector<std::tuple<std::string, std::string, const base::Error*>>{
           {"zv-sig-1", "filled", &ErrAnswerForAnotherOrder},
           {"zv-sig-7", "archived", &ErrUnknownOrderState}}) {
    SCOPED_TRACE(label + " " + state);
    fake_->HTTP().Once("GET", "/api/v2/private/get_order_state_by_label",
                       testing::Answer::JSON(200, row(label, state)));
    auto wrong = finder->FindOrderByClientID(ctx_, kPerp, "zv-sig-7");
    ASSERT_FALSE(wrong.has_value());
    EXPECT_TRUE(base::Is(wrong.error(), *cause)) << wrong.error().Text();
    EXPECT_TRUE(net::IsOutcomeUnknown(wrong.error()));
  }

  // Sending the same request again creates a second order, since the label does not stop
  // duplicates. This is why a lost order must be looked up before it is sent again.
  ASSERT_TRUE(conn_->PlaceOrder(ctx_, entry).has_value());
  auto two = finder->FindOrderByClientID(ctx_, kPerp, "zv-sig-7");
  ASSERT_FALSE(two.has_value());
  EXPECT_EQ(two.error().Text().rfind("deribit: 2 orders carry the label zv-sig-7 (", 0), 0u)
      << two.error().Text();

  // Once the filled orders are no longer recent, the venue no longer lists them under the label:
  // that is no word that they never arrived.
  fake_->AgeOrders();
  auto aged = finder->FindOrderByClientID(ctx_, kPerp, "zv-sig-7");
  ASSERT_FALSE(aged.has_value()) << "a filled entry read as never placed";
  EXPECT_NE(aged.error().Text().find("cannot be told"), std::string::npos) << aged.error().Text();
}

// A perpetual's stop move whose new trigger got no answer and reaches the book only after the move
// re-armed the previous level: the move names the late trigger's client order id (its label), the
// look-up by client order id finds it, a sweep by the id cancels it, and the next move finds it
// by that id and replaces it with the rest, so no trigger of the program rests named nowhere.
// Another connection of the account may hold the rest of the one position: a trigger closes
// the share the engine names (reduce-only, floored to the step), not the whole position.
TEST_F(DeribitOrdersTest, ATriggerClosesTheShareItIsSizedTo) {
  // The position is 40 but the move is sized at 10, so a trigger that took its amount from the
  // position would show 40 below.
  fake_->SetPosition(kPerp, 40, 90000);
  auto venue = conn_->ProtectiveOrders(kPerp);
  ASSERT_TRUE(venue.has_value());
  // The first star opens the result and the second the pointer inside it, which is why the result
  // is asserted beforehand. The engine reports failure in a field of its outcome, where a nil
  // error means success.
  const StopMoveOutcome moved = MoveProtection(
      ctx_, kPerp, **venue, StopMoveRequest{.takeProfit = 95000, .stopLoss = 85000, .size = 10});
  ASSERT_TRUE(moved.failure.IsNil()) << moved.failure.Text();
  const std::vector<FakeDeribitOrder> resting = fake_->Resting();
  ASSERT_EQ(resting.size(), 2u);
  for (const FakeDeribitOrder& o : resting) {
    EXPECT_DOUBLE_EQ(o.amount, 10) << o.order_type;
    // Without this flag, a trigger firing after the share was already closed would open a position
    // the other way.
    EXPECT_TRUE(o.reduce_only) << o.order_type;
  }
}

// Takes one stop through three moves. In the first two the new trigger is held back and lands
// late; the first straggler is removed by a sweep and the second by the next move.
TEST_F(DeribitOrdersTest, AStopThatLandsLateIsNamedAndFoundAgain) {
  const std::string owner = "conn-a";
  fake_->SetPosition(kPerp, 40, 90000);
  // The label carries the program's prefix and this owner, which is how the engine knows that it
  // may cancel this stop. The user's stop below has no label and has to survive every step.
  fake_->AddOrder(FakeDeribitOrder{.instrument_name = kPerp,
                                   .direction = "sell",
                                   .order_type = "stop_market",
                                   .amount = 40,
                                   .trigger_price = 86000,
                                   .label = ProtectiveClientOrderID(kOwnStopPrefix, owner)});
  const std::string users = fake_->AddOrder(FakeDeribitOrder{.instrument_name = kPerp,
                                                             .direction = "sell",
                                                             .order_type = "stop_market",
                                                             .amount = 40,
                                                             .trigger_price = 80000});
  // Both ids are made from the same arguments but must differ: after the late stop lands, one of
  // the two orders is cancelled by id while the other has to stay.
  auto names = [&] {
    return StopNames{.owner = owner,
                     .stop = ProtectiveClientOrderID(kOwnStopPrefix, owner),
                     .rearmStop = ProtectiveClientOrderID(kOwnStopPrefix, owner)};
  };
  // Fetches the venue side anew for each move and passes on the id that an earlier move left
  // unconfirmed. EXPECT is used because ASSERT cannot be used in a lambda that returns a value.
  auto moveTo = [&](double stop, const StopNames& n, const std::string& unconfirmed) {
    auto venue = conn_->ProtectiveOrders(kPerp);
    EXPECT_TRUE(venue.has_value());
    return MoveProtection(
        ctx_, kPerp, **venue,
        StopMoveRequest{.stopLoss = stop, .names = n, .unconfirmedClientID = unconfirmed});
  };
  // Shows label and level together, so a test can tell which of the generated ids rests at which
  // price.
  auto ours = [&] {
    std::vector<std::string> out;
    for (const FakeDeribitOrder& o : fake_->Resting()) {
      if (o.order_id != users) out.push_back(base::Sprintf("%s@%v", o.label, o.trigger_price));
    }
    return out;
  };

  const StopNames first = names();
  // The next order gets no answer and stays out of the book until it is released. It affects one
  // order only, so the engine's attempt to restore the old level goes through.
  fake_->HoldOrders(1);
  const StopMoveOutcome late = moveTo(85000, first, "");
  EXPECT_EQ(late.failure.Text().rfind("BTC-PERPETUAL: stop move to 85000 not confirmed (", 0), 0u)
      << late.failure.Text();
  EXPECT_EQ(late.unconfirmed, first.stop);
  // The original stop was cancelled, the one at 85000 is held back, and 86000 rests again under
  // the re-arm id, so the position is protected while the new stop's fate is open.
  EXPECT_EQ(ours(), std::vector<std::string>{first.rearmStop + "@86000"});

  fake_->LandHeldOrders();
  // Two stops of the program now rest for one position, and only the id reported as unconfirmed
  // leads to the second.
  EXPECT_EQ(ours(), (std::vector<std::string>{first.rearmStop + "@86000", first.stop + "@85000"}));
  auto found = conn_->FindOrderByClientID(ctx_, kPerp, late.unconfirmed);
  ASSERT_TRUE(found.has_value()) << found.error().Text();
  ASSERT_TRUE(found->has_value());
  EXPECT_EQ((*found)->Status, "pending");
  {
    auto venue = conn_->ProtectiveOrders(kPerp);
    ASSERT_TRUE(venue.has_value());
    // Sweeping by id takes just the orders named: the re-armed stop belongs to the same owner and
    // still has to remain, or the position would be left without protection.
    const SweepOutcome swept = SweepProtection(
        ctx_, kPerp, **venue, SweepRequest{.clientOrderIDs = {late.unconfirmed}, .owner = owner});
    EXPECT_TRUE(swept.failure.IsNil()) << swept.failure.Text();
    EXPECT_EQ(swept.cancelled, 1);
    EXPECT_EQ(ours(), std::vector<std::string>{first.rearmStop + "@86000"});
  }

  const StopNames second = names();
  fake_->HoldOrders(1);
  const StopMoveOutcome again = moveTo(85000, second, "");
  EXPECT_EQ(again.unconfirmed, second.stop);
  fake_->LandHeldOrders();
  const StopNames third = names();
  // When this move starts, both the re-armed 86000 and the late 85000 rest. The late one's id is
  // handed over, both are replaced, and a single stop at 84000 is left.
  const StopMoveOutcome next = moveTo(84000, third, again.unconfirmed);
  EXPECT_TRUE(next.failure.IsNil()) << next.failure.Text();
  EXPECT_EQ(next.unconfirmed, "");
  EXPECT_EQ(ours(), std::vector<std::string>{third.stop + "@84000"});
  EXPECT_EQ(fake_->Resting().front().order_id, users) << "the user's own trigger stays";
}

// Sends bodies that are too long to the three kinds of call, since each has to report the same
// trouble in its own way: a read, an order and the authentication.
TEST_F(DeribitOrdersTest, OversizedAnswersStopWhileBeingRead) {
  // The body is well-formed JSON of a little over 9 MiB, so it is its length and not its content
  // that makes the read fail.
  const std::string huge = R"({"result":{"x":")" + std::string(9 << 20, 'x') + R"("}})";
  fake_->HTTP().Once("GET", "/api/v2/public/ticker", testing::Answer::JSON(200, huge));
  auto t = conn_->GetTicker(ctx_, kCall);
  ASSERT_FALSE(t.has_value());
  EXPECT_EQ(t.error().Text().rfind("deribit: read body: ", 0), 0u) << t.error().Text();
  EXPECT_TRUE(base::Is(t.error(), ErrDeribitTransient));

  fake_->HTTP().Once("GET", "/api/v2/private/buy", testing::Answer::JSON(200, huge));
  auto buy = conn_->PlaceOrder(ctx_, perpOrder("buy", 10));
  ASSERT_FALSE(buy.has_value());
  // The venue may have carried out the order before sending an answer that could not be read, so
  // this is not a plain failure as it is for the ticker.
  EXPECT_TRUE(net::IsOutcomeUnknown(buy.error())) << buy.error().Text();

  // 2 MiB of blanks before "{}" is still valid JSON, so the error about reading, and not about a
  // missing token, shows that the length was what stopped it.
  fake_->HTTP().Once("GET", "/api/v2/public/auth",
                     testing::Answer::JSON(200, std::string(2 << 20, ' ') + "{}"));
  // The earlier connector already obtained a token when it placed the order. A new one starts
  // without a token and has to make the authentication request that the long answer is waiting
  // for.
  conn_ = NewDeribitConnector("deribit-id", "deribit-secret", false,
                              {WithDeribitBaseURL(fake_->URL())});
  auto v = conn_->ValidateCredentials(ctx_);
  ASSERT_FALSE(v.has_value());
  EXPECT_EQ(v.error().Text().rfind("deribit: auth read: ", 0), 0u) << v.error().Text();
}

// Makes authentication fail in three ways, by refusal, by a dropped connection and by a server
// error, and gathers every error text together with the log lines.
TEST_F(DeribitOrdersTest, ClientSecretNeverInAFailureOrALogLine) {
  // Created before the connector, so lines written while it is built are captured too.
  base::LogCapture logs;
  conn_ = NewDeribitConnector("deribit-id", "wrong-secret+/=", false,
                              {WithDeribitBaseURL(fake_->URL())});
  std::vector<std::string> texts;
  auto refused = conn_->GetBalance(ctx_);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(base::Is(refused.error(), ErrDeribitAuth));
  texts.push_back(refused.error().Text());
  fake_->HTTP().DropNext("GET", "/api/v2/public/auth");
  auto dropped = conn_->ValidateCredentials(ctx_);
  ASSERT_FALSE(dropped.has_value());
  texts.push_back(dropped.error().Text());
  fake_->HTTP().Once("GET", "/api/v2/public/auth", testing::Answer::JSON(500, "oops"));
  // A close has to authenticate before it can read the position, so the scripted 500 reaches the
  // caller through a longer chain of wrapped errors.
  auto failedClose = conn_->ClosePosition(ctx_, kPerp, std::nullopt);
  ASSERT_FALSE(failedClose.has_value());
  texts.push_back(failedClose.error().Text());
  for (const std::string& line : logs.Lines()) texts.push_back(line);
  for (const std::string& t : texts) {
    EXPECT_FALSE(base::Contains(t, "wrong-secret")) << t;
    // The secret travels in a URL, so the text is also searched for a form in which the hyphen is
    // escaped as %2D.
    EXPECT_FALSE(base::Contains(t, "wrong%2Dsecret")) << t;
    // The parameter's name is barred as well, which catches a request URL copied into a message
    // whatever form its value has.
    EXPECT_FALSE(base::Contains(t, "client_secret")) << t;
  }
}

// Checks how a configuration becomes a connector: which host it may talk to, how the credentials
// are decrypted, and when an existing connector is handed out again.
TEST(DeribitConstructionRule, BaseURLsAndDecryption) {
  class Decryptor : public FieldDecryptor {
   public:
    // Fails on the one input "bad" and otherwise returns a changed value, so each credential can
    // be made to fail separately.
    base::Result<std::string> DecryptBytes(std::string_view sealed) const override {
      if (sealed == "bad") return base::Unexpected(base::NewError("tampered"));
      return "plain-" + std::string(sealed);
    }
  };
  auto plain = NewConnectorFactory(nullptr, std::nullopt, nullptr);
  auto loopback = NewConnectorFactory(std::make_shared<Decryptor>(), std::nullopt, nullptr,
                                      {WithVenueLoopbackOverride()});
  // Opens the result without checking it and expects the concrete connector type, so it may be
  // used only after the result was asserted.
  auto baseOf = [](const base::Result<ConnectorPtr>& c) {
    return std::dynamic_pointer_cast<DeribitConnector>(*c)->baseURL();
  };
  ConnectionConfig cfg{.BrokerType = "deribit", .APIKey = "id", .APISecret = "s"};
  struct Case {
    const ConnectorFactory* factory;
    std::string base;
    bool testnet;
    std::string want;
    bool logged;
  } cases[] = {
      {loopback.get(), "http://127.0.0.1:8443/", false, "http://127.0.0.1:8443", false},
      {loopback.get(), "http://localhost:8443/", false, std::string(kDeribitLiveBaseURL), true},
      {loopback.get(), "https://www.deribit.com/", true, std::string(kDeribitTestBaseURL), false},
      {loopback.get(), "", true, std::string(kDeribitTestBaseURL), false},
      {plain.get(), "http://10.0.0.1:8443", false, std::string(kDeribitLiveBaseURL), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.base);
    // A new capture for each case keeps a line logged by one from satisfying the next.
    base::LogCapture logs;
    cfg.BaseURL = c.base;
    cfg.IsTestnet = c.testnet;
    auto built = CreateDeribitConnector(*c.factory, cfg);
    ASSERT_TRUE(built.has_value());
    EXPECT_EQ(baseOf(built), c.want);
    EXPECT_EQ(logs.Contains("[CONNECTOR] deribit: ignoring a non-loopback base_url; Deribit is "
                            "only reached at its own host"),
              c.logged);
  }

  ConnectionConfig sealed{
      .BrokerType = "deribit", .EncryptedAPIKey = "k", .EncryptedAPISecret = "bad"};
  auto refused = CreateDeribitConnector(*loopback, sealed);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Text(), "failed to decrypt Deribit client secret: tampered");
  // Now both fields fail to decrypt and the error names the client ID, so the ID is decrypted
  // before the secret.
  sealed.EncryptedAPIKey = "bad";
  EXPECT_EQ(CreateDeribitConnector(*loopback, sealed).error().Text(),
            "failed to decrypt Deribit client ID: tampered");

  // One connector per connection, credentials and endpoint.
  ConnectionConfig conn{.ConnectionID = "d1",
                        .BrokerType = "deribit",
                        .BaseURL = "http://127.0.0.1:8443",
                        .APIKey = "id",
                        .APISecret = "s"};
  auto first = CreateDeribitConnector(*loopback, conn);
  // Compares pointers: the same configuration has to yield the very same object, and with it the
  // same token.
  EXPECT_EQ(*first, *CreateDeribitConnector(*loopback, conn));
  // Each entry changes one field of a fresh copy, so every field is shown to matter by itself.
  // Clearing the connection id also gives a different connector.
  for (auto change : std::vector<std::function<void(ConnectionConfig&)>>{
           [](ConnectionConfig& c) { c.APISecret = "s2"; },
           [](ConnectionConfig& c) { c.ConnectionID = "d2"; },
           [](ConnectionConfig& c) { c.BaseURL = "http://127.0.0.1:8444"; },
           [](ConnectionConfig& c) { c.IsTestnet = true; },
           [](ConnectionConfig& c) { c.ConnectionID.clear(); },
       }) {
    ConnectionConfig other = conn;
    change(other);
    EXPECT_NE(*CreateDeribitConnector(*loopback, other), *first);
  }
  // A connection keeps one session: the rotated secret replaced the first one, which is gone
  // (its secret and token with it), not kept beside the new one.
  const std::size_t sessions = loopback->DeribitSessions().size();
  auto rotated = conn;
  rotated.APISecret = "s3";
  auto current = CreateDeribitConnector(*loopback, rotated);
  EXPECT_EQ(loopback->DeribitSessions().size(), sessions) << "replaced, not added";
  EXPECT_EQ(*CreateDeribitConnector(*loopback, rotated), *current);
  // The test still holds the first connector, so its address cannot be reused, and a different
  // pointer really means a new object.
  EXPECT_NE(*CreateDeribitConnector(*loopback, conn), *first) << "the first session was dropped";

  // Through the factory: instrumented, with the venue connector underneath.
  auto viaFactory = NewConnectorFactory(nullptr, std::nullopt, nullptr,
                                        {WithVenueConstructor("deribit", CreateDeribitConnector)});
  auto c = viaFactory->Create(
      ConnectionConfig{.BrokerType = "deribit", .APIKey = "id", .APISecret = "s"});
  ASSERT_TRUE(c.has_value()) << c.error().Text();
  // The factory hands out a wrapper, so the concrete type has to be looked for through it.
  EXPECT_NE(As<DeribitConnector>(*c), nullptr);
  EXPECT_NE(As<DeribitMarketReader>(*c), nullptr);
}

// The factory builds a connector on every use, as the executor asks for one per operation: the
// connection's connector, and with it its token and instrument definitions, is kept, so ten
// operations authenticate once (the client secret travels in one URL, not ten).
TEST_F(DeribitOrdersTest, TenOperationsOfAConnectionAuthenticateOnce) {
  // The loopback override is needed because the fake listens on a local address; without it the
  // connector would be pointed at Deribit's own host.
  auto factory = NewConnectorFactory(
      nullptr, std::nullopt, nullptr,
      {WithVenueLoopbackOverride(), WithVenueConstructor("deribit", CreateDeribitConnector)});
  const ConnectionConfig cfg{.ConnectionID = "deribit-1",
                             .BrokerType = "deribit",
                             .BaseURL = fake_->URL(),
                             .APIKey = "deribit-id",
                             .APISecret = "deribit-secret"};
  // Creates the connector anew each time and alternates the work: even rounds read the balance,
  // rounds 1, 5 and 9 buy, and rounds 3 and 7 sell.
  for (int i = 0; i < 10; ++i) {
    auto c = factory->Create(cfg);
    ASSERT_TRUE(c.has_value()) << c.error().Text();
    if (i % 2 == 0) {
      ASSERT_TRUE((*c)->GetBalance(ctx_).has_value());
    } else {
      ASSERT_TRUE((*c)->PlaceOrder(ctx_, perpOrder(i % 4 == 1 ? "buy" : "sell", 10)).has_value());
    }
  }
  EXPECT_EQ(fake_->AuthRequests(), 1);
  // Five orders were placed on the same perpetual, yet its definition was fetched once, so that
  // cache survives between operations too.
  EXPECT_EQ(requestsTo("/api/v2/public/get_instrument"), 1u);

  // Another secret is another session, with a token of its own.
  ConnectionConfig rotated = cfg;
  rotated.APISecret = "rotated-secret";
  auto other = factory->Create(rotated);
  ASSERT_TRUE(other.has_value());
  EXPECT_FALSE((*other)->GetBalance(ctx_).has_value()) << "the fake knows the old secret only";
  // The counter goes on from the 1 asserted above: the first try and the one after the refusal
  // make 3. A higher number would mean that the connector keeps retrying a wrong secret.
  EXPECT_EQ(fake_->AuthRequests(), 3) << "one try, and one more after the refusal";
}

// The engine may take an order late, its answer lost meanwhile; it starts on one only before the
// order's "valid_until", so an order it reaches later never lands. This is what lets a read-back
// that outlasts that span take "no such order" as final: a close taken as not done and sent again,
// or an entry given up, is never carried out behind the program's back.
TEST_F(DeribitOrdersTest, AnOrderTheEngineReachesAfterItsValidUntilNeverLands) {
  // Has to exist before the first order, so that the order's deadline and the later check against
  // it use the same stepped time and the test does not have to wait.
  testing::SteppedClock clock;
  fake_->HoldOrders(1);
  auto taken = conn_->PlaceOrder(ctx_, perpOrder("buy", 100));
  ASSERT_FALSE(taken.has_value());
  EXPECT_TRUE(net::IsOutcomeUnknown(taken.error())) << taken.error().Text();
  // Half the span leaves the deadline ahead, so the late order is still carried out although its
  // sender was told that the outcome is unknown.
  clock.Advance(kDeribitOrderValidFor / 2);
  fake_->LandHeldOrders();
  EXPECT_EQ(fake_->PositionSize(kPerp), 100) << "reached within its span, it lands";

  fake_->HoldOrders(1);
  auto late = conn_->PlaceOrder(ctx_, perpOrder("sell", 100));
  ASSERT_FALSE(late.has_value());
  EXPECT_TRUE(net::IsOutcomeUnknown(late.error())) << late.error().Text();
  // Ten minutes is past the order's deadline. Had the sell landed all the same, the position would
  // have gone from 100 to 0.
  clock.Advance(base::Minute * 10);
  fake_->LandHeldOrders();
  EXPECT_EQ(fake_->PositionSize(kPerp), 100) << "reached after its span, it sold";
  // Only the buy counts as an order at the venue; the expired sell leaves no trace there.
  EXPECT_EQ(fake_->Orders().size(), 1u);
}

}  // namespace orders_test
}  // namespace zelvor::broker::deribit
