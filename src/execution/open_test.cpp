/*
 * Checks how an entry request becomes a PlaceOrder call, and how the venue's answer becomes a
 * booked position, a resting order or a typed error. Tests script a FakeConnector with an answer,
 * run Lifecycle::Open against it, then compare the result with the calls the fake logged. The
 * small builders supply valid requests and fills, which tests bend one or two fields at a time to
 * reach a given branch. Capabilities and scripted answers have to be in place before the Open that
 * relies on them, because they decide whether a stop is demanded, sent separately or left off.
 * Each test makes its own fakes, so call counts do not leak between tests.
 */
#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/format.h"
#include "base/log.h"
#include "base/time.h"
#include "broker/opposing.h"
#include "execution/lifecycle.h"
#include "net/outcome.h"
#include "testing/fake_connector.h"

namespace zelvor::execution {
namespace open_test {

using broker::ConnectorCapabilities;
using broker::OrderResult;
using testing::FakeConnector;

// These sets pick the route a stop takes. With kTPSL it is set by a separate call after the fill,
// with kBracketOnly it can only travel with the order, and with kHedge the separate call is
// skipped because it names a symbol but not a leg.
constexpr ConnectorCapabilities kTPSL{.SupportsTPSL = true};
constexpr ConnectorCapabilities kBracketOnly{.SupportsBracketOrders = true};
constexpr ConnectorCapabilities kHedge{.SupportsTPSL = true, .SupportsHedgePositions = true};

// Quantity and FilledQty both get qty, so this is a whole fill; tests that need a short fill lower
// FilledQty afterwards. The two order IDs differ so that a test can tell which one became the
// handle. A price of 0 gives a confirmed fill without a price, as in filled(2, 0).
OrderResult filled(double qty, double price, std::string status = "filled") {
  return OrderResult{.OrderID = "own-1",
                     .ExchangeOrderID = "venue-1",
                     .Quantity = qty,
                     .FilledQty = qty,
                     .AvgPrice = price,
                     .Status = std::move(status),
                     .CreatedAt = base::Time::Unix(1700000000, 0),
                     .ExchangePositionID = "pos-9"};
}

// OrderType stays unset, which Open sends as "market". No stop is set either, so this request is
// accepted under kTPSL but refused under kBracketOnly.
OpenRequest spot(std::string side = "buy") {
  return OpenRequest{.Symbol = "BTCUSDT", .Side = std::move(side), .Quantity = 2};
}

// Meets the option checks: limit type, positive premium and positive strike. Refusal tests break
// exactly one of these, so the error text they get can only come from that check.
OpenRequest callOption() {
  return OpenRequest{.Symbol = "BTC-28MAR25-60000-C",
                     .Side = "buy",
                     .Quantity = 10,
                     .Price = 0.01,
                     .OrderType = "limit",
                     .OptionType = "call",
                     .Strike = 60000,
                     .ExpiryDate = base::Time::Unix(1743148800, 0)};
}

// Keeps copies of the events so a test can inspect them after Open has returned.
class RecordingRecorder final : public Recorder {
 public:
  base::Result<void> RecordClose(const base::Context&, const CloseEvent& e) override {
    closes.push_back(e);
    return {};
  }
  // The event is stored before fail is looked at, so a call that reports failure still leaves an
  // entry in opens.
  base::Result<void> RecordOpen(const base::Context&, const OpenEvent& e) override {
    opens.push_back(e);
    if (fail) return base::Unexpected(base::NewError("recorder down"));
    return {};
  }
  std::vector<OpenEvent> opens;
  std::vector<CloseEvent> closes;
  // Affects RecordOpen only, and stays set for later calls until a test resets it.
  bool fail = false;
};

// Recorder is left unset, so entries run through this helper are not recorded. The venue name
// appears in error texts and log lines, so tests that expect another name build their own
// Lifecycle. The caller keeps its own shared pointer and can read the fake's calls after this
// temporary is gone.
Lifecycle lifecycle(std::shared_ptr<FakeConnector> fake) {
  return Lifecycle{.Connector = std::move(fake), .Venue = "binance"};
}

// One input side yields two values: the side sent to the venue, reduced to buy or sell, and the
// side booked, which is only lowercased.
TEST(Open, MapsSides) {
  struct Case {
    std::string side;
    std::string sent;
    std::string booked;
  };
  // " Long " shows the difference: blanks and case are ignored when choosing "buy", yet the booked
  // side is " long " with its blanks kept. The suffixes of "buy_to_close" and "sell_to_open" do
  // not change the direction sent, and they survive in the booked side.
  const Case cases[] = {
      {" Long ", "buy", " long "},
      {"buy", "buy", "buy"},
      {"buy_to_close", "buy", "buy_to_close"},
      {"SHORT", "sell", "short"},
      {"sell_to_open", "sell", "sell_to_open"},
  };
  for (const auto& c : cases) {
    auto fake = testing::NewFakeConnector("binance");
    fake->Script().PlaceOrder.SetDefault(filled(2, 100));
    auto got = lifecycle(fake).Open(base::Background(), spot(c.side));
    ASSERT_TRUE(got.has_value()) << c.side << ": " << got.error().Text();
    EXPECT_EQ(fake->CallsTo("PlaceOrder").at(0).Request->Side, c.sent) << c.side;
    EXPECT_EQ(got->Side, c.booked) << c.side;
  }
}

// PlaceOrder is not scripted here because no case may reach it. The empty call list at the end of
// the loop is what proves that validation runs ahead of any order.
TEST(Open, RefusesBeforeSendingAnything) {
  OpenRequest hold = spot("hold");
  OpenRequest zero = spot();
  zero.Quantity = 0;
  OpenRequest negative = spot();
  negative.Quantity = -1;
  OpenRequest nan = spot();
  // NaN compares false with every number, so a check written as "quantity <= 0" would let it
  // through. The check has to ask whether the quantity is greater than zero and refuse otherwise.
  nan.Quantity = std::numeric_limits<double>::quiet_NaN();
  OpenRequest marketCall = callOption();
  marketCall.OrderType = "market";
  OpenRequest freeCall = callOption();
  // A premium of zero and an absent premium are separate states of an optional field; both must
  // end in the same refusal.
  freeCall.Price = 0;
  OpenRequest pricelessCall = callOption();
  pricelessCall.Price.reset();
  OpenRequest noStrike = callOption();
  noStrike.Strike.reset();
  // Left exactly as built: it is the bracket-only capability in its row, not the request, that
  // makes the missing stop an error.
  OpenRequest noStop = spot();
  OpenRequest zeroStop = spot();
  // A stop that is present but zero counts as no stop, so testing only whether the field is set
  // would not be enough.
  zeroStop.StopLoss = 0;

  struct Case {
    std::string name;
    OpenRequest req;
    ConnectorCapabilities caps;
    std::string want;
  };
  const Case cases[] = {
      {"unknown side", hold, kTPSL, "unsupported side \"hold\""},
      {"zero quantity", zero, kTPSL, "quantity must be positive"},
      {"negative quantity", negative, kTPSL, "quantity must be positive"},
      {"NaN quantity", nan, kTPSL, "quantity must be positive"},
      {"market call", marketCall, kTPSL,
       "options entry for BTC-28MAR25-60000-C must be a limit order: over half of listed strikes "
       "trade zero 24h volume, so a market fill can cost a large fraction of the premium"},
      {"call at zero premium", freeCall, kTPSL,
       "options limit entry for BTC-28MAR25-60000-C requires a positive premium price"},
      {"call without premium", pricelessCall, kTPSL,
       "options limit entry for BTC-28MAR25-60000-C requires a positive premium price"},
      {"call without strike", noStrike, kTPSL,
       "options order for BTC-28MAR25-60000-C requires a positive strike"},
      {"bracket-only without stop", noStop, kBracketOnly,
       "binance BTCUSDT: this venue can only attach a stop at the moment the order is placed -- "
       "it cannot add or move one afterwards -- so an entry without a stop price would run "
       "unprotected with no way to protect it later. Set a stop and resubmit."},
      {"bracket-only with a zero stop", zeroStop, kBracketOnly,
       "binance BTCUSDT: this venue can only attach a stop at the moment the order is placed -- "
       "it cannot add or move one afterwards -- so an entry without a stop price would run "
       "unprotected with no way to protect it later. Set a stop and resubmit."},
  };
  for (const auto& c : cases) {
    auto fake = testing::NewFakeConnector("binance");
    fake->SetCapabilities(c.caps);
    auto got = lifecycle(fake).Open(base::Background(), c.req);
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_EQ(got.error().Text(), c.want) << c.name;
    EXPECT_TRUE(fake->Calls().empty()) << c.name;
  }
}

// Callers can recover the venue and symbol from the error as fields instead of parsing its text.
// The second half shows that the rule depends on the instrument as well as on the venue's
// capabilities.
TEST(Open, StopRequiredIsTyped) {
  auto fake = testing::NewFakeConnector("hydra");
  fake->SetCapabilities(kBracketOnly);
  Lifecycle l{.Connector = fake, .Venue = "hydra"};
  auto got = l.Open(base::Background(), spot());
  ASSERT_FALSE(got.has_value());
  auto typed = AsStopRequired(got.error());
  ASSERT_TRUE(typed.has_value());
  EXPECT_EQ(typed->Venue, "hydra");
  EXPECT_EQ(typed->Symbol, "BTCUSDT");

  // A bought put's loss is its premium: it needs no stop, so it is placed.
  OpenRequest put = callOption();
  put.OptionType = "put";
  put.Symbol = "BTC-28MAR25-60000-P";
  // Scripted only now because the refused spot entry above never gets as far as PlaceOrder.
  fake->Script().PlaceOrder.SetDefault(filled(10, 0.01));
  auto placed = l.Open(base::Background(), put);
  ASSERT_TRUE(placed.has_value()) << placed.error().Text();
  // The count covers both Open calls on this fake, so 1 also shows that the refused entry sent
  // nothing.
  EXPECT_EQ(fake->CallCount("PlaceOrder"), 1u);
}

// Sets the optional request fields to distinct values so that a swapped or dropped field shows up
// in the order. For a short, the stop at 110 lies above the price and the target at 90 below it.
TEST(Open, BuildsTheVenueOrder) {
  auto fake = testing::NewFakeConnector("binance");
  fake->SetCapabilities(kTPSL);
  fake->Script().PlaceOrder.SetDefault(filled(2, 100));
  OpenRequest req = spot("short");
  // A price without an order type does not turn the entry into a limit order: the type sent is
  // still "market", with 101 passed along.
  req.Price = 101;
  req.StopLoss = 110;
  req.TakeProfit = 90;
  req.OpposingSideMode = "flip";
  req.OpposingSideReadErrorMode = "allow";
  req.TimeInForce = "GTC";
  ASSERT_TRUE(lifecycle(fake).Open(base::Background(), req).has_value());
  const auto placed = fake->CallsTo("PlaceOrder");  // a copy: keep it while sent is read
  const broker::OrderRequest& sent = *placed.at(0).Request;
  EXPECT_EQ(sent.Symbol, "BTCUSDT");
  EXPECT_EQ(sent.Side, "sell");
  EXPECT_EQ(sent.Type, "market");
  EXPECT_EQ(sent.Quantity, 2);
  EXPECT_EQ(sent.Price, 101);
  EXPECT_EQ(sent.StopLoss, 110);
  EXPECT_EQ(sent.TakeProfit, 90);
  EXPECT_EQ(sent.OpposingSideMode, "flip");
  EXPECT_EQ(sent.OpposingSideReadErrorMode, "allow");
  EXPECT_EQ(sent.TimeInForce, "GTC");
  // None of these come from the request, so they must keep their neutral values. In particular an
  // entry is not reduce-only even with the "flip" mode, and the stop travels in StopLoss, not in
  // StopPrice.
  EXPECT_FALSE(sent.ReduceOnly);
  EXPECT_EQ(sent.Leverage, 0);
  EXPECT_FALSE(sent.StopPrice.has_value());
  EXPECT_TRUE(sent.ClientOrderID.empty());
  EXPECT_FALSE(sent.LiquidityGateEnabled.has_value());
}

// How the venue's answer decides the outcome of an entry.
TEST(Open, Outcomes) {
  // Defaults let a row state only what differs from a plain success. An unlisted wantCalls is
  // still checked, and then means that nothing may follow the order.
  struct Case {
    std::string name;
    OpenRequest req;
    ConnectorCapabilities caps;
    OrderResult answer;
    // Failure expected (empty: success).
    std::string wantErr;
    // Compared on each failing row, so leaving it false asserts that the outcome is known.
    bool wantUnknown = false;  // the failure is of an order of unknown outcome
    // On success:
    double wantPrice = 0;
    double wantQty = 0;
    bool wantResting = false;
    bool wantPartial = false;
    bool wantStopNotAtVenue = false;
    std::vector<std::string> wantCalls;  // every call after PlaceOrder
  };
  OpenRequest limit = spot();
  limit.OrderType = "limit";
  limit.Price = 99;
  OpenRequest limitWithStop = limit;
  limitWithStop.StopLoss = 90;
  OpenRequest withStop = spot();
  withStop.StopLoss = 90;
  OpenRequest withTP = spot();
  withTP.TakeProfit = 120;
  OrderResult cancelled{.OrderID = "own-1", .ExchangeOrderID = "venue-1", .Status = "Cancelled"};
  // Case and surrounding blanks are ignored when the status is matched, but the error quotes the
  // venue's word unchanged, here as " REJECTED ".
  OrderResult rejected{.OrderID = "own-1", .Status = " REJECTED "};
  OrderResult canceled{.OrderID = "own-1", .Status = "canceled"};
  // A deal the venue refused: the size asked for, nothing filled.
  OrderResult refusedDeal{.OrderID = "deal-1", .Quantity = 2, .Status = "rejected"};
  // The resting entry reports the venue's 98.5, not the limit of 99 from the request.
  OrderResult pending{.OrderID = "own-1", .Quantity = 2, .AvgPrice = 98.5, .Status = "pending"};
  // Carries neither size nor price. The size then falls back to the 2 requested, while the price
  // stays 0 and is not filled in from the limit of 99.
  OrderResult partialWord{.OrderID = "own-1", .Status = "partial"};
  OrderResult halfSpot = filled(2, 100);
  halfSpot.FilledQty = 1;
  OrderResult nearlyAll = filled(10, 0.01);
  // Short by 0.01 of 10, which is a real shortfall and is flagged partial.
  nearlyAll.FilledQty = 9.99;
  OrderResult all = filled(10, 0.01);
  // Short by only 0.0000000005 of 10, which is treated as rounding, so the fill counts as whole.
  // The booked quantity still keeps the reported 9.9999999995 and is not rounded up.
  all.FilledQty = 9.9999999995;
  // An average price alone is no proof of a fill: with nothing filled and the status "new", a
  // market entry cannot be booked.
  OrderResult noFillInfo{.OrderID = "own-1", .AvgPrice = 100, .Status = "new"};
  // A read-back that ran out of time while the order was still filling: part filled, no price.
  OrderResult stillFilling{
      .OrderID = "own-1", .Quantity = 2, .FilledQty = 0.5, .Status = "partial"};

  // The order type matters as much as the status. "partial" with nothing filled lets a limit order
  // rest, while a market order at 0.5 of 2 without a price is an unknown outcome. A "Filled"
  // answer without a price is an error of known outcome, since the position exists. StopNotAtVenue
  // concerns stops only, so a take-profit that is not set on a hedge book leaves it false. In the
  // expected ModifyTPSL call, 90 is the stop and <nil> the take-profit that was not requested.
  const std::vector<Case> cases = {
      {.name = "market fill",
       .req = spot(),
       .caps = kTPSL,
       .answer = filled(2, 100),
       .wantPrice = 100,
       .wantQty = 2},
      {.name = "fill with stop: protection through ModifyTPSL",
       .req = withStop,
       .caps = kTPSL,
       .answer = filled(2, 100),
       .wantPrice = 100,
       .wantQty = 2,
       .wantCalls = {"ModifyTPSL(BTCUSDT, <nil>, 90)"}},
      {.name = "not filled: cancelled as reported",
       .req = limit,
       .caps = kTPSL,
       .answer = cancelled,
       .wantErr = "binance BTCUSDT: the entry did not fill (venue status \"Cancelled\"), so no "
                  "position was opened"},
      {.name = "not filled: rejected with blanks",
       .req = limit,
       .caps = kTPSL,
       .answer = rejected,
       .wantErr = "binance BTCUSDT: the entry did not fill (venue status \" REJECTED \"), so no "
                  "position was opened"},
      {.name = "not filled: canceled",
       .req = limit,
       .caps = kTPSL,
       .answer = canceled,
       .wantErr = "binance BTCUSDT: the entry did not fill (venue status \"canceled\"), so no "
                  "position was opened"},
      {.name = "not filled: market order rejected, no protection",
       .req = withStop,
       .caps = kTPSL,
       .answer = refusedDeal,
       .wantErr = "binance BTCUSDT: the entry did not fill (venue status \"rejected\"), so no "
                  "position was opened"},
      {.name = "resting: no protection, requested size, stop not at venue",
       .req = limitWithStop,
       .caps = kTPSL,
       .answer = pending,
       .wantPrice = 98.5,
       .wantQty = 2,
       .wantResting = true,
       .wantStopNotAtVenue = true},
      {.name = "resting on the word partial",
       .req = limit,
       .caps = kTPSL,
       .answer = partialWord,
       .wantQty = 2,
       .wantResting = true},
      {.name = "unpriced fill",
       .req = spot(),
       .caps = kTPSL,
       .answer = filled(2, 0, "Filled"),
       .wantErr = "binance BTCUSDT: entry fill confirmed (handle \"venue-1\") but the venue "
                  "reported no fill price; refusing to book it at zero -- reconcile the position "
                  "against the venue by hand"},
      {.name = "a market order taken without its fill is of unknown outcome",
       .req = spot(),
       .caps = kTPSL,
       .answer = noFillInfo,
       .wantErr = "binance BTCUSDT: the venue took the order own-1 but has not said what it "
                  "filled (status \"new\"): nothing filled yet",
       .wantUnknown = true},
      {.name = "a market order still filling, its price not read, is of unknown outcome",
       .req = withStop,
       .caps = kTPSL,
       .answer = stillFilling,
       .wantErr = "binance BTCUSDT: the order own-1 has filled 0.5 so far and is still working, "
                  "its price not read yet",
       .wantUnknown = true},
      {.name = "spot half fill is never partial",
       .req = spot(),
       .caps = kTPSL,
       .answer = halfSpot,
       .wantPrice = 100,
       .wantQty = 1},
      {.name = "option 9.99 of 10 is partial",
       .req = callOption(),
       .caps = kTPSL,
       .answer = nearlyAll,
       .wantPrice = 0.01,
       .wantQty = 9.99,
       .wantPartial = true},
      {.name = "option 9.9999999995 of 10 is whole",
       .req = callOption(),
       .caps = kTPSL,
       .answer = all,
       .wantPrice = 0.01,
       .wantQty = 9.9999999995},
      {.name = "bracket venue: no protection call",
       .req = withStop,
       .caps = kBracketOnly,
       .answer = filled(2, 100),
       .wantPrice = 100,
       .wantQty = 2},
      {.name = "hedge book with a stop: left unprotected",
       .req = withStop,
       .caps = kHedge,
       .answer = filled(2, 100),
       .wantPrice = 100,
       .wantQty = 2,
       .wantStopNotAtVenue = true},
      {.name = "hedge book with a take-profit only",
       .req = withTP,
       .caps = kHedge,
       .answer = filled(2, 100),
       .wantPrice = 100,
       .wantQty = 2},
  };
  // A new fake for each row keeps its call list limited to that row's entry.
  for (const auto& c : cases) {
    auto fake = testing::NewFakeConnector("binance");
    fake->SetCapabilities(c.caps);
    fake->Script().PlaceOrder.SetDefault(c.answer);
    auto got = lifecycle(fake).Open(base::Background(), c.req);
    if (!c.wantErr.empty()) {
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_EQ(got.error().Text(), c.wantErr) << c.name;
      // This separates "nothing was opened" from "the order may still fill". A caller that
      // confuses them could send a second order beside a live one.
      EXPECT_EQ(net::IsOutcomeUnknown(got.error()), c.wantUnknown) << c.name;
      // The single call is the order itself, so a failed entry triggers no protection call, even
      // in rows that ask for a stop.
      EXPECT_EQ(fake->Calls().size(), 1u) << c.name << ": nothing after the order";
      // The checks below read the result's value, which a failed Open does not have.
      continue;
    }
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().Text();
    EXPECT_EQ(got->Price, c.wantPrice) << c.name;
    EXPECT_EQ(got->Quantity, c.wantQty) << c.name;
    EXPECT_EQ(got->Resting, c.wantResting) << c.name;
    EXPECT_EQ(got->Partial, c.wantPartial) << c.name;
    EXPECT_EQ(got->StopNotAtVenue, c.wantStopNotAtVenue) << c.name;
    std::vector<std::string> after;
    // The remaining calls are compared as rendered text and in order, so their arguments are
    // checked as well as their names.
    for (const auto& call : fake->Calls()) {
      if (call.Op != "PlaceOrder") after.push_back(call.String());
    }
    EXPECT_EQ(after, c.wantCalls) << c.name;
  }
}

TEST(Open, TypedFailuresAreFoundInAChain) {
  auto fake = testing::NewFakeConnector("binance");
  OpenRequest limit = spot();
  limit.OrderType = "limit";
  limit.Price = 99;
  // Pushed answers are used up in order: the cancelled one goes to the limit entry and the
  // unpriced fill to the spot entry. Swapping the two Open calls below would mismatch them.
  fake->Script().PlaceOrder.Push(
      OrderResult{.OrderID = "own-1", .ExchangeOrderID = "venue-1", .Status = "Cancelled"});
  fake->Script().PlaceOrder.Push(filled(2, 0));
  auto notFilled = lifecycle(fake).Open(base::Background(), limit);
  auto unpriced = lifecycle(fake).Open(base::Background(), spot());
  ASSERT_FALSE(notFilled.has_value());
  ASSERT_FALSE(unpriced.has_value());

  // Wrapping with %w keeps the cause reachable, which plain text formatting would lose. The
  // wrapped error is a named variable so that it outlives the pointer e taken from it.
  base::Error wrappedNotFilled = base::Errorf("execute: %w", notFilled.error());
  EXPECT_TRUE(IsEntryNotFilled(wrappedNotFilled));
  const auto* e = base::As<EntryNotFilledError>(wrappedNotFilled);
  ASSERT_NE(e, nullptr);
  // The answer carried both IDs; the venue's own ID is preferred as the handle.
  EXPECT_EQ(e->Handle, "venue-1");
  EXPECT_EQ(e->Status, "Cancelled");

  auto u = AsUnpricedFill(base::Errorf("execute: %w", unpriced.error()));
  ASSERT_TRUE(u.has_value());
  EXPECT_EQ(u->What, "entry");
  EXPECT_EQ(u->Handle, "venue-1");
  // The two failures must stay distinct: an unpriced fill means a position exists, so handling it
  // as "not filled" would lose track of it.
  EXPECT_FALSE(IsEntryNotFilled(unpriced.error()));
}

// The order succeeded at the venue, but all of it went into shrinking the position held on the
// other side. Open must therefore return a refusal and not a booked entry.
TEST(Open, ReducedOppositePositionIsARefusal) {
  auto fake = testing::NewFakeConnector("binance");
  fake->SetCapabilities(kTPSL);
  fake->Script().PlaceOrder.SetDefault(OrderResult{.OrderID = "own-1",
                                                   .Quantity = 2,
                                                   .FilledQty = 0,
                                                   .AvgPrice = 100,
                                                   .Status = "filled",
                                                   .OpposingSideApplied = "reduce"});
  OpenRequest req = spot("buy");
  // The stop gives the later ModifyTPSL count its meaning; without one, zero calls would prove
  // nothing.
  req.StopLoss = 90;
  auto got = lifecycle(fake).Open(base::Background(), req);
  ASSERT_FALSE(got.has_value());
  auto refusal = broker::AsOpposingSideRefusal(got.error());
  ASSERT_TRUE(refusal.has_value());
  EXPECT_EQ(refusal->Reason, broker::kOpposingReducedNoEntry);
  // Neither the request nor the answer names the held side. It follows from the entry: a buy that
  // reduces something must have met a short.
  EXPECT_EQ(refusal->Held, "short");
  EXPECT_EQ(refusal->Side, "buy");
  EXPECT_EQ(got.error().Text(),
            "Your buy signal on BTCUSDT reduced the short position you were holding by 2 instead "
            "of opening a new one, because this subscription nets opposing signals against an "
            "open position.");
  EXPECT_EQ(fake->CallCount("ModifyTPSL"), 0u);
  // What the reduction did goes with it: the venue said "filled", so all it asked.
  ASSERT_TRUE(refusal->Reduced);
  EXPECT_DOUBLE_EQ(refusal->Reduced->Quantity, 2);
  EXPECT_DOUBLE_EQ(refusal->Reduced->Price, 100);
  EXPECT_EQ(refusal->Reduced->OrderID, "own-1");
}

// The "place order" prefix adds context while the original error stays in the chain, so callers
// can still test for the venue's own failure.
TEST(Open, PlaceFailureIsWrapped) {
  auto fake = testing::NewFakeConnector("binance");
  base::Error down = base::NewError("venue down");
  fake->Script().PlaceOrder.SetDefault(base::Unexpected(down));
  auto got = lifecycle(fake).Open(base::Background(), spot());
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Text(), "place order: venue down");
  EXPECT_TRUE(base::Is(got.error(), down));
}

TEST(Open, LogLines) {
  {
    // The capture has to exist before Open runs. Each half has its own block, so its capture sees
    // only its own entry's lines.
    base::LogCapture logs;
    auto fake = testing::NewFakeConnector("bybit");
    fake->SetCapabilities(kHedge);
    fake->Script().PlaceOrder.SetDefault(filled(2, 100));
    OpenRequest req = spot("Long");
    req.StopLoss = 90;
    Lifecycle l{.Connector = fake, .Venue = "bybit"};
    ASSERT_TRUE(l.Open(base::Background(), req).has_value());
    // Comparing the whole list also shows that nothing else was logged. The side appears as the
    // caller wrote it, "Long", unlike the lowercased side that is booked.
    EXPECT_EQ(logs.Lines(),
              std::vector<std::string>{
                  "[LIFECYCLE] bybit BTCUSDT Long: entry left UNPROTECTED -- this book holds both "
                  "legs of a symbol but does not bracket at placement, and the symbol-only "
                  "ModifyTPSL fallback would arm the wrong leg"});
  }
  {
    base::LogCapture logs;
    auto fake = testing::NewFakeConnector("binance");
    fake->SetCapabilities(kTPSL);
    fake->Script().PlaceOrder.SetDefault(filled(2, 100));
    // The position already exists when this call fails, so the entry must still be returned. The
    // failure shows up in the StopNotAtVenue flag and the log line instead.
    fake->Script().ModifyTPSL.SetDefault(base::Unexpected(base::NewError("boom")));
    OpenRequest req = spot("buy");
    req.StopLoss = 90;
    auto got = lifecycle(fake).Open(base::Background(), req);
    ASSERT_TRUE(got.has_value()) << "a protection failure never fails the entry";
    EXPECT_TRUE(got->StopNotAtVenue);
    EXPECT_EQ(got->Price, 100);
    EXPECT_EQ(logs.Lines(),
              std::vector<std::string>{"[LIFECYCLE] binance BTCUSDT buy: entry placed but "
                                       "protection not set: modify tp/sl: boom"});
  }
}

TEST(Open, SizedStopUsesTheFilledSize) {
  // The template argument makes the fake a SizedProtector too. Open then sets the stop through
  // SetStopLossSized, which takes a quantity, although the capabilities are the same as in the
  // ModifyTPSL cases.
  auto fake = testing::NewFakeConnector<broker::SizedProtector>("binance_spot");
  fake->SetCapabilities(kTPSL);
  OrderResult half = filled(2, 100);
  // With 1.5 filled out of 2 requested, the stop must cover 1.5; a stop for 2 would try to sell
  // more than the entry bought.
  half.FilledQty = 1.5;
  fake->Script().PlaceOrder.SetDefault(half);
  // The scripted value is the ID of the stop order, which Open passes on as ProtectOrderID.
  fake->Script().SetStopLossSized.SetDefault(std::string("stop-7"));
  OpenRequest req = spot();
  req.StopLoss = 90;
  Lifecycle l{.Connector = fake, .Venue = "binance_spot"};
  auto got = l.Open(base::Background(), req);
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(got->ProtectOrderID, "stop-7");
  EXPECT_FALSE(got->StopNotAtVenue);
  ASSERT_EQ(fake->CallsTo("SetStopLossSized").size(), 1u);
  EXPECT_EQ(fake->CallsTo("SetStopLossSized")[0].String(), "SetStopLossSized(BTCUSDT, 90, 1.5)");
}

// A spot buy whose fee the venue took in the coin bought holds what arrived: the holding, its
// stop and so its later close are that, never the gross fill (the rest would come out of coins
// the user held). A sell's fee is never in the base coin; a fee that is not below the fill is
// not a fee this code can trust.
TEST(Open, ASpotBuyHoldsWhatArrivedNetOfAFeeInTheBoughtCoin) {
  struct Case {
    std::string name, side;
    double fee;
    double wantQty;
  };
  // For the first row, 0.01 bought less a fee of 0.00001 leaves 0.00999. The sell row has the same
  // fee but ignores it because of its side. In the last row the subtraction would leave nothing,
  // so the gross 0.01 stands.
  const Case cases[] = {
      {"buy, fee in the coin bought", "buy", 0.00001, 0.00999},
      {"buy, no fee in it", "buy", 0, 0.01},
      {"sell", "sell", 0.00001, 0.01},
      {"a fee as large as the fill", "buy", 0.01, 0.01},
  };
  for (const Case& c : cases) {
    auto fake = testing::NewFakeConnector<broker::SizedProtector>("binance_spot");
    fake->SetCapabilities(kTPSL);
    OrderResult fill = filled(0.01, 60000);
    fill.BaseFee = c.fee;
    fake->Script().PlaceOrder.SetDefault(fill);
    OpenRequest req = spot(c.side);
    req.Quantity = 0.01;
    // A stop is set on each row so that the size passed to SetStopLossSized can be compared with
    // the booked quantity; the two have to agree.
    req.StopLoss = 50000;
    auto got = Lifecycle{.Connector = fake, .Venue = "binance_spot"}.Open(base::Background(), req);
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().Text();
    EXPECT_EQ(got->Quantity, c.wantQty) << c.name;
    ASSERT_EQ(fake->CallsTo("SetStopLossSized").size(), 1u) << c.name;
    EXPECT_EQ(fake->CallsTo("SetStopLossSized")[0].String(),
              base::Sprintf("SetStopLossSized(BTCUSDT, 50000, %v)", c.wantQty))
        << c.name;
  }
}

// The caller's context ends while the order is at the venue (the app is stopping): the filled
// position still gets its stop.
TEST(Open, ProtectionOutlivesTheCallersContext) {
  auto fake = testing::NewFakeConnector("binance");
  fake->SetCapabilities(kTPSL);
  auto [ctx, cancel] = base::WithCancel(base::Background());
  fake->Script().PlaceOrder.SetHandler(
      [cancel = cancel](const base::Context&,
                        const testing::FakeCall&) -> base::Result<OrderResult> {
        // Cancelling before the fill is returned means the context has already ended when Open
        // receives the answer. A stop sent under that same context would be given up at once. The
        // handler holds its own copy of cancel.
        cancel();
        return filled(2, 100);
      });
  // Starts false, so the test also fails if the protection call is never made.
  bool protectCtxLive = false;
  fake->Script().ModifyTPSL.SetHandler(
      [&](const base::Context& c, const testing::FakeCall&) -> base::Result<void> {
        protectCtxLive = !c.Done();
        return {};
      });
  OpenRequest req = spot();
  req.StopLoss = 90;
  auto got = lifecycle(fake).Open(ctx, req);
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_TRUE(protectCtxLive);
  EXPECT_FALSE(got->StopNotAtVenue);
}

TEST(Open, ResultFields) {
  auto fake = testing::NewFakeConnector("binance");
  fake->Script().PlaceOrder.SetDefault(filled(2, 100));
  auto got = lifecycle(fake).Open(base::Background(), spot());
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->Symbol, "BTCUSDT");
  EXPECT_EQ(got->OrderID, "venue-1");
  EXPECT_EQ(got->ExchangePositionID, "pos-9");
  // The fill time is taken from the answer's CreatedAt, not from the clock at the time of the
  // call.
  EXPECT_EQ(got->FilledAt, base::Time::Unix(1700000000, 0));

  OrderResult ownOnly = filled(2, 100);
  // Without a venue ID the handle falls back to the connector's own order ID, so the result still
  // identifies the order.
  ownOnly.ExchangeOrderID.clear();
  fake->Script().PlaceOrder.SetDefault(ownOnly);
  got = lifecycle(fake).Open(base::Background(), spot());
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->OrderID, "own-1");
}

TEST(Open, Recorder) {
  auto fake = testing::NewFakeConnector("binance");
  fake->Script().PlaceOrder.SetDefault(filled(2, 100));
  auto rec = std::make_shared<RecordingRecorder>();
  // The recorder is shared with the test, which reads its events and switches its failure on
  // between calls.
  Lifecycle l{.Connector = fake, .Recorder = rec, .Venue = "binance"};
  OpenRequest req = spot("Long");
  req.SignalID = 42;
  ASSERT_TRUE(l.Open(base::Background(), req).has_value());
  ASSERT_EQ(rec->opens.size(), 1u);
  EXPECT_EQ(rec->opens[0].Side, "long");
  EXPECT_EQ(rec->opens[0].Price, 100);
  EXPECT_EQ(rec->opens[0].Quantity, 2);
  EXPECT_EQ(rec->opens[0].SignalID, 42);

  // A recorder failure does fail Open, even though the order has already been filled, in contrast
  // to a protection failure, which leaves the entry successful.
  rec->fail = true;
  auto got = l.Open(base::Background(), req);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Text(), "record open: recorder down");

  // A resting order is not booked, so the recorder is not told.
  OpenRequest limit = spot();
  limit.OrderType = "limit";
  fake->Script().PlaceOrder.SetDefault(OrderResult{.OrderID = "o", .Status = "pending"});
  // Two events are held by now, because the failed call was stored as well; they must go before
  // the list can show that nothing new arrived.
  rec->opens.clear();
  // The recorder is still set to fail, so success here is a second sign that it was not called.
  ASSERT_TRUE(l.Open(base::Background(), limit).has_value());
  EXPECT_TRUE(rec->opens.empty());
}

}  // namespace open_test
}  // namespace zelvor::execution
