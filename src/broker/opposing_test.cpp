/*
 * Drives the opposing-side decorator over a scripted FakeConnector and checks which orders reach
 * the venue, what the caller gets back and how often the position is read. A typical test scripts
 * the held position, sends one entry through the decorator, then compares the recorded calls with
 * the expected legs. Scripted order answers are used up in sending order, so for a flip the first
 * belongs to the close and the second to the opening. Failures are told apart by their type in the
 * error chain: a refusal, a failed close leg, or a flip whose close stands. The pure rule, the
 * mode texts and the position keys are tested directly, with no connector. The metrics sink is
 * shared by the whole process, so the tests that install one also remove it.
 */
#include "broker/opposing.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "base/format.h"
#include "base/log.h"
#include "net/outcome.h"
#include "observability/observability.h"
#include "testing/fake_connector.h"

namespace zelvor::broker {
namespace opposing_test {

using testing::FakeConnector;

// The side is stored as given, so a test can pass a malformed one such as "LONG". Direction lives
// in the side alone: a short of 2 has quantity 2, not -2.
Position held(std::string side, double qty, std::string symbol = "BTCUSDT") {
  Position p;
  p.Symbol = std::move(symbol);
  p.Side = std::move(side);
  p.Quantity = qty;
  return p;
}

// An entry with every signal field filled in, so a test can see which of them a leg keeps: the
// stop-loss and take-profit belong on an opening leg only, the type and leverage on both. The
// empty default mode counts as "net". The own share, the client ids and the leg callback stay
// unset; tests that need them set them on the returned request.
OrderRequest entry(std::string side, double qty, std::string mode = "") {
  OrderRequest r;
  r.Symbol = "BTCUSDT";
  r.Side = std::move(side);
  r.Type = "market";
  r.Quantity = qty;
  r.StopLoss = 90.0;
  r.TakeProfit = 120.0;
  r.Leverage = 5;
  r.OpposingSideMode = std::move(mode);
  return r;
}

// A decorator with read enforcement on, over its own fake venue. venue must stay declared before
// conn: members are initialised in declaration order and conn's initialiser uses venue. Tests
// build a new one per case, because recorded calls, queued answers and the kept position read
// would otherwise carry over into the next case.
struct Gated {
  std::shared_ptr<FakeConnector> venue = std::make_shared<FakeConnector>("binance");
  std::shared_ptr<OpposingSideGatedConnector> conn =
      NewOpposingSideGatedConnectorWithReadEnforcement(venue, true);

  // Sets the standing answer to position reads, as opposed to a single queued one. The tests state
  // the held position outright; they do not rely on it shrinking after a close.
  void Hold(const Position& p) { venue->Script().GetPosition.SetDefault(std::optional(p)); }
  // Copies the requests in the order they were sent, so index 0 is the close when there is one. It
  // may be called while an order is under way: a leg callback below uses its size to tell how many
  // orders have already gone out.
  std::vector<OrderRequest> Placed() const {
    std::vector<OrderRequest> out;
    for (const auto& c : venue->CallsTo("PlaceOrder")) out.push_back(*c.Request);
    return out;
  }
};

// One order expected at the venue. In the table below the two flags are opposites: a close is
// reduce-only and carries no protection, while an order that opens or adds is protected and not
// reduce-only.
struct Leg {
  std::string Side;
  double Quantity;
  bool ReduceOnly;
  bool Protected;  // carries the signal's stop-loss and take-profit
};

// One entry against one held position. legs lists the expected orders in sending order, applied is
// the mark on the result (empty when the rule did not step in), and resultQty is the quantity of
// the last leg, because that leg's result is the one handed back.
struct PlanCase {
  std::string name;
  std::string heldSide;
  double heldQty;
  std::string orderSide;
  double orderQty;
  std::string mode;
  std::vector<Leg> legs;
  std::string applied;
  double resultQty;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// PlanCase. Without it a failing case would be printed as raw bytes instead of its name.
void PrintTo(const PlanCase& c, std::ostream* os) { *os << c.name; }

class OpposingPlanTest : public ::testing::TestWithParam<PlanCase> {};

// The orders the decorator places against a held position, and which result it hands back.
TEST_P(OpposingPlanTest, PlacesTheLegsOfThePlan) {
  const PlanCase& tc = GetParam();
  Gated g;
  g.Hold(held(tc.heldSide, tc.heldQty));

  auto res = g.conn->PlaceOrder(base::Background(), entry(tc.orderSide, tc.orderQty, tc.mode));
  // An ASSERT rather than an EXPECT, since res is dereferenced further down and holds no value
  // after a failure.
  ASSERT_TRUE(res.has_value()) << res.error().Text();

  auto placed = g.Placed();
  // The count has to match before the loop, which indexes tc.legs by the number of orders placed.
  ASSERT_EQ(placed.size(), tc.legs.size());
  for (std::size_t i = 0; i < placed.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(placed[i].Side, tc.legs[i].Side);
    EXPECT_DOUBLE_EQ(placed[i].Quantity, tc.legs[i].Quantity);
    EXPECT_EQ(placed[i].ReduceOnly, tc.legs[i].ReduceOnly);
    EXPECT_EQ(placed[i].StopLoss.has_value(), tc.legs[i].Protected);
    EXPECT_EQ(placed[i].TakeProfit.has_value(), tc.legs[i].Protected);
    // Everything else of the signal's order stays on every leg.
    EXPECT_EQ(placed[i].Type, "market");
    EXPECT_EQ(placed[i].Leverage, 5);
  }
  // For a flip of 2.5 against 1 the result is that of the opening order, so its quantity is 1.5
  // and not the 1.0 closed before it.
  EXPECT_EQ(res->OpposingSideApplied, tc.applied);
  EXPECT_DOUBLE_EQ(res->Quantity, tc.resultQty);
}

// A flip of 2.5 against a long of 1 closes 1 and opens 2.5 - 1 = 1.5. At equal size nothing is
// left to open, so the result is marked "reduce" although the mode is "flip". The rows with a
// same-side or zero position use "flip" or "ignore" on purpose: had the rule applied, the order
// would have been changed or refused. The row name becomes part of the test name, so it must be
// unique and made of letters and digits, without spaces.
INSTANTIATE_TEST_SUITE_P(Modes, OpposingPlanTest,
                         ::testing::Values(PlanCase{"NetReducesPart",
                                                    "long",
                                                    1.0,
                                                    "sell",
                                                    0.4,
                                                    "net",
                                                    {{"sell", 0.4, true, false}},
                                                    "reduce",
                                                    0.4},
                                           PlanCase{"NetNeverOpensTheRest",
                                                    "long",
                                                    1.0,
                                                    "sell",
                                                    2.5,
                                                    "net",
                                                    {{"sell", 1.0, true, false}},
                                                    "reduce",
                                                    1.0},
                                           PlanCase{"FlipClosesThenOpens",
                                                    "long",
                                                    1.0,
                                                    "sell",
                                                    2.5,
                                                    "flip",
                                                    {{"sell", 1.0, true, false},
                                                     {"sell", 1.5, false, true}},
                                                    "flip",
                                                    1.5},
                                           PlanCase{"FlipOfEqualSizeOnlyCloses",
                                                    "long",
                                                    1.0,
                                                    "sell",
                                                    1.0,
                                                    "flip",
                                                    {{"sell", 1.0, true, false}},
                                                    "reduce",
                                                    1.0},
                                           PlanCase{"FlipSmallerThanHeldReduces",
                                                    "short",
                                                    2.0,
                                                    "buy",
                                                    0.5,
                                                    "flip",
                                                    {{"buy", 0.5, true, false}},
                                                    "reduce",
                                                    0.5},
                                           PlanCase{"EmptyModeIsNet",
                                                    "long",
                                                    1.0,
                                                    "sell",
                                                    2.5,
                                                    "",
                                                    {{"sell", 1.0, true, false}},
                                                    "reduce",
                                                    1.0},
                                           PlanCase{"UpperCaseIsNotAMode",
                                                    "long",
                                                    1.0,
                                                    "sell",
                                                    2.5,
                                                    "FLIP",
                                                    {{"sell", 1.0, true, false}},
                                                    "reduce",
                                                    1.0},
                                           PlanCase{"UnknownModeIsNet",
                                                    "long",
                                                    1.0,
                                                    "sell",
                                                    2.5,
                                                    "hedge",
                                                    {{"sell", 1.0, true, false}},
                                                    "reduce",
                                                    1.0},
                                           PlanCase{"SameSideAddsUnchanged",
                                                    "long",
                                                    1.0,
                                                    "buy",
                                                    0.5,
                                                    "flip",
                                                    {{"buy", 0.5, false, true}},
                                                    "",
                                                    0.5},
                                           PlanCase{"ShortThenSellAddsUnchanged",
                                                    "short",
                                                    1.0,
                                                    "sell",
                                                    0.5,
                                                    "ignore",
                                                    {{"sell", 0.5, false, true}},
                                                    "",
                                                    0.5},
                                           PlanCase{"ZeroHeldIsNoPosition",
                                                    "long",
                                                    0,
                                                    "sell",
                                                    0.5,
                                                    "ignore",
                                                    {{"sell", 0.5, false, true}},
                                                    "",
                                                    0.5}),
                         [](const auto& info) { return info.param.name; });

// Checks the rule as pure arithmetic, without a venue: the smaller of the held and the ordered
// quantity is closed, and only "flip" opens what is left over.
TEST(OpposingSideTest, PlanTable) {
  struct Row {
    std::string mode;
    double held, order;
    OpposingSidePlan want;
  };
  // The expected plan reads Refuse, ReduceQty, CloseHeld, OpenQty. With 1 held and 2.5 ordered,
  // "flip" closes 1 and opens 1.5, while "net" closes 1 and drops the 1.5. "isolate" plans the
  // full 2 beside the held position; whether the venue can hold both sides is not decided here but
  // in the decorator, which refuses when it cannot.
  const std::vector<Row> rows = {
      {"ignore", 1, 2, {true, 0, false, 0}},   {"isolate", 1, 2, {false, 0, false, 2}},
      {"flip", 1, 2.5, {false, 1, true, 1.5}}, {"flip", 3, 2, {false, 2, false, 0}},
      {"net", 1, 2.5, {false, 1, true, 0}},    {"net", 3, 2, {false, 2, false, 0}},
      {"flip", 2, 2, {false, 2, true, 0}},     {"Net", 3, 2, {false, 2, false, 0}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(base::Sprintf("%s held %g order %g", r.mode, r.held, r.order));
    const OpposingSidePlan got = PlanOpposingSide(r.mode, r.held, r.order);
    EXPECT_EQ(got.Refuse, r.want.Refuse);
    EXPECT_DOUBLE_EQ(got.ReduceQty, r.want.ReduceQty);
    EXPECT_DOUBLE_EQ(got.OpenQty, r.want.OpenQty);
  }
}

// Matching is exact, so a stray space or capital falls back to the default. Both defaults are the
// cautious choice: "net" never opens a position on the new side, and "block" holds the order back
// when the position cannot be read.
TEST(OpposingSideTest, ModeNormalisation) {
  EXPECT_EQ(NormalizeOpposingSideMode("flip"), "flip");
  EXPECT_EQ(NormalizeOpposingSideMode("ignore"), "ignore");
  EXPECT_EQ(NormalizeOpposingSideMode("isolate"), "isolate");
  EXPECT_EQ(NormalizeOpposingSideMode(""), "net");
  EXPECT_EQ(NormalizeOpposingSideMode(" flip"), "net");
  EXPECT_EQ(NormalizeOpposingSideMode("NET"), "net");
  EXPECT_EQ(NormalizeOpposingReadErrorMode("allow"), "allow");
  EXPECT_EQ(NormalizeOpposingReadErrorMode("Allow"), "block");
  EXPECT_EQ(NormalizeOpposingReadErrorMode(""), "block");
}

TEST(OpposingSideTest, IgnoreRefusesBeforeTheVenue) {
  Gated g;
  g.Hold(held("long", 1.0));
  auto res = g.conn->PlaceOrder(base::Background(), entry("sell", 0.5, "ignore"));
  ASSERT_FALSE(res.has_value());
  // Wrapping the error first shows that the refusal is found through the chain, as a caller that
  // adds its own context needs, and not just at the top of it.
  auto refusal = AsOpposingSideRefusal(base::Errorf("entry: %w", res.error()));
  ASSERT_TRUE(refusal.has_value());
  EXPECT_EQ(refusal->Reason, "opposing_signal_ignored");
  EXPECT_EQ(refusal->Held, "long");
  EXPECT_EQ(refusal->Side, "sell");
  EXPECT_EQ(res.error().Text(),
            "Skipped: a sell signal arrived on BTCUSDT while you hold a long position, and this "
            "subscription is set to refuse opposing signals.");
  EXPECT_EQ(g.venue->CallCount("PlaceOrder"), 0u);
}

// Told this app's share of the held position, the rule closes no more than that: the rest is
// the user's own. An order within the share nets as before; one beyond it (or a flip, which
// would open beside the user's contracts) is refused before the venue, with a sentence.
TEST(OpposingSideTest, NothingBeyondThisAppsShareOfTheHeldPositionIsClosed) {
  // The quantity that would be closed, the smaller of held and order, is compared with the share.
  // With 2 held and a share of 1, a net order of 1.5 would close 1.5 and is refused, while an
  // order of exactly 1 passes. A net order of 3 with a share of 2.5 passes as well, because it
  // closes only the 2 that are held. An unset share means the rule was not told, which differs
  // from a share of 0, where none of the position may be closed.
  const struct {
    std::string mode;
    std::optional<double> own;
    double order;
    bool refused;
    double reduced;  // the close leg's quantity when placed
  } cases[] = {
      {"net", std::nullopt, 3, false, 2},  // not told: netted as held
      {"net", 0, 0.5, true, 0},            // all of it the user's
      {"net", 1, 0.5, false, 0.5},         // within the share
      {"net", 1, 1, false, 1},
      {"net", 1, 1.5, true, 0},
      {"flip", 1, 3, true, 0},
      {"flip", 2, 3, false, 2},  // all of it this app's: closed, and the rest opened
      {"net", 2.5, 3, false, 2},
  };
  for (const auto& c : cases) {
    // The -1 appears only in the trace text, to tell an unset share from a share of 0.
    SCOPED_TRACE(base::Sprintf("%s own %v order %g", c.mode, c.own.value_or(-1), c.order));
    Gated g;
    g.Hold(held("long", 2.0));
    OrderRequest req = entry("sell", c.order, c.mode);
    req.OpposingOwnShare = c.own;
    auto res = g.conn->PlaceOrder(base::Background(), req);
    if (c.refused) {
      ASSERT_FALSE(res.has_value());
      auto refusal = AsOpposingSideRefusal(res.error());
      ASSERT_TRUE(refusal.has_value());
      EXPECT_EQ(refusal->Reason, "opposing_not_own");
      EXPECT_EQ(refusal->Held, "long");
      // The share is dereferenced for the expected text, so each refused row must set one; the row
      // without a share is an accepted one.
      EXPECT_EQ(res.error().Text(),
                base::Sprintf("Skipped: this sell order on BTCUSDT would have been netted against "
                              "the long position of 2 your account holds there, of which this "
                              "app opened %g: binance keeps one position per market, so it would "
                              "have closed your own contracts too. Nothing was placed, and your "
                              "position was left as it is.",
                              *c.own));
      EXPECT_EQ(g.venue->CallCount("PlaceOrder"), 0u);
      // A refused row has placed nothing, so the checks on the first order below do not apply to
      // it.
      continue;
    }
    ASSERT_TRUE(res.has_value()) << res.error().Text();
    const std::vector<OrderRequest> placed = g.Placed();
    ASSERT_FALSE(placed.empty());
    // The first order is the close in each accepted row; the flip row sends its opening order
    // after it.
    EXPECT_TRUE(placed[0].ReduceOnly);
    EXPECT_DOUBLE_EQ(placed[0].Quantity, c.reduced);
  }
}

// The plan for "isolate" would open the 0.5 beside the held long. The refusal comes from the
// venue's capabilities, left here as the fake has them, without support for holding both sides;
// the next test turns that support on.
TEST(OpposingSideTest, IsolateOnANettingVenueIsRefused) {
  Gated g;
  g.Hold(held("long", 1.0));
  auto res = g.conn->PlaceOrder(base::Background(), entry("sell", 0.5, "isolate"));
  ASSERT_FALSE(res.has_value());
  EXPECT_EQ(AsOpposingSideRefusal(res.error())->Reason, "opposing_hedge_unsupported");
  EXPECT_EQ(res.error().Text(),
            "Skipped: a sell signal arrived on BTCUSDT while you hold a long position, and this "
            "subscription is set to keep the two sides separate -- but binance nets opposing "
            "positions instead of holding both, so the hedge cannot be opened there.");
  EXPECT_EQ(g.venue->CallCount("PlaceOrder"), 0u);

  // An unnamed venue reads "this broker".
  EXPECT_TRUE(NewOpposingHedgeUnsupportedError("ETHUSDT", "short", "buy", "")
                  .Text()
                  .find("-- but this broker nets") != std::string::npos);
}

// Venues that hold both sides, and webhooks, never meet the rule: the order goes out unchanged
// in every mode, without a position read.
TEST(OpposingSideTest, HedgeVenuesAndWebhooksPassUnchanged) {
  for (const std::string mode : {"net", "flip", "ignore", "isolate"}) {
    for (int kind = 0; kind < 2; ++kind) {
      SCOPED_TRACE(mode + (kind == 0 ? " hedge" : " webhook"));
      Gated g;
      ConnectorCapabilities caps;
      // Each kind sets one capability and leaves the other alone, which shows that either is
      // enough on its own to skip the rule.
      if (kind == 0) caps.SupportsHedgePositions = true;
      if (kind == 1) caps.AssetClass = "webhook";
      g.venue->SetCapabilities(caps);
      // The held long opposes the sell in every pass, so an applied rule would show: "net" would
      // cut the order to 1, "flip" would split it, and "ignore" would refuse it.
      g.Hold(held("long", 1.0));
      auto res = g.conn->PlaceOrder(base::Background(), entry("sell", 2.5, mode));
      ASSERT_TRUE(res.has_value());
      ASSERT_EQ(g.Placed().size(), 1u);
      EXPECT_DOUBLE_EQ(g.Placed()[0].Quantity, 2.5);
      EXPECT_FALSE(g.Placed()[0].ReduceOnly);
      EXPECT_EQ(res->OpposingSideApplied, "");
      // The exemption has to be decided before the position is read. Otherwise these venues would
      // pay for a request whose answer is not used, and a failed read could hold their orders
      // back.
      EXPECT_EQ(g.venue->CallCount("GetPosition"), 0u);
    }
  }
}

// An exit is not an entry, so the rule must neither refuse it nor trim it. The case is built to
// fail if it did: the mode is "ignore", and the quantity of 5 is larger than the 1 held, yet the
// order arrives as 5.
TEST(OpposingSideTest, ReduceOnlyPassesWithoutAPositionRead) {
  Gated g;
  g.Hold(held("long", 1.0));
  OrderRequest exit = entry("sell", 5, "ignore");
  exit.ReduceOnly = true;
  ASSERT_TRUE(g.conn->PlaceOrder(base::Background(), exit).has_value());
  EXPECT_EQ(g.venue->CallCount("GetPosition"), 0u);
  ASSERT_EQ(g.Placed().size(), 1u);
  EXPECT_DOUBLE_EQ(g.Placed()[0].Quantity, 5);
}

// Records each read failure as "venue/mode" and ignores the other metrics. The mutex guards the
// list while failures are added; the tests read it only after the order call has returned.
class ReadFailures : public observability::BrokerMetrics {
 public:
  void BrokerSyncError(std::string_view) override {}
  void BrokerAPILatency(std::string_view, std::string_view, base::Duration) override {}
  void OpposingSideReadFailure(std::string_view b, std::string_view m) override {
    std::lock_guard lock(mu);
    seen.push_back(std::string(b) + "/" + std::string(m));
  }
  void BrokerRateLimit(std::string_view) override {}
  std::mutex mu;
  std::vector<std::string> seen;
};

// A position that cannot be read holds the order back unless the subscription allows it or
// the decorator was built without read enforcement.
TEST(OpposingSideTest, ReadErrorModes) {
  // loggedMode is the mode that took effect, not the text the subscription gave.
  struct Row {
    std::string readMode;
    bool enforced;
    bool placed;
    std::string loggedMode;
  };
  // "ALLOW" is not an exact match and so blocks. Without read enforcement even an explicit "block"
  // lets the order through, and it is then logged and counted as "allow".
  const std::vector<Row> rows = {
      {"", true, false, "block"},      {"block", true, false, "block"},
      {"ALLOW", true, false, "block"}, {"allow", true, true, "allow"},
      {"", false, true, "allow"},      {"block", false, true, "allow"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(base::Sprintf("mode %q enforced %t", r.readMode, r.enforced));
    auto metrics = std::make_shared<ReadFailures>();
    observability::SetBrokerMetrics(metrics);
    // Must be alive while the order is placed, since the log line is written during that call. One
    // per row keeps an earlier row's line from satisfying this row's check.
    base::LogCapture logs;
    auto venue = std::make_shared<FakeConnector>("kraken");
    venue->Script().GetPosition.SetDefault(base::Unexpected(base::NewError("HTTP 503")));
    auto conn = NewOpposingSideGatedConnectorWithReadEnforcement(venue, r.enforced);
    OrderRequest req = entry("sell", 1, "flip");
    req.OpposingSideReadErrorMode = r.readMode;

    auto res = conn->PlaceOrder(base::Background(), req);
    // The sink is removed before any check runs, because a failing ASSERT leaves the test at once
    // and would keep this row's sink installed for later tests. The local pointer still owns the
    // object, so its list can be read below.
    observability::SetBrokerMetrics(nullptr);

    EXPECT_EQ(res.has_value(), r.placed);
    if (r.placed) {
      ASSERT_EQ(venue->CallsTo("PlaceOrder").size(), 1u);
      // With no known position there is nothing to close, so an allowed order goes out once, as a
      // plain entry, even though the mode is "flip".
      EXPECT_FALSE(venue->CallsTo("PlaceOrder")[0].Request->ReduceOnly);
    } else {
      EXPECT_EQ(venue->CallCount("PlaceOrder"), 0u);
      auto refusal = AsOpposingSideRefusal(res.error());
      ASSERT_TRUE(refusal.has_value());
      EXPECT_EQ(refusal->Reason, "opposing_read_unverified");
      // The held side is empty because the read failed; a caller must not take it for a known
      // side.
      EXPECT_EQ(refusal->Held, "");
      EXPECT_EQ(res.error().Text(),
                "Skipped: kraken did not report your BTCUSDT position, so this sell signal could "
                "not be checked against the opposing-position rule you set. It was held back "
                "rather than placed without that check.");
    }
    // The failure is logged and counted whether or not the order is placed. When it is placed,
    // this is the sign that the rule was skipped.
    EXPECT_TRUE(
        logs.Contains("[OPPOSING-SIDE] kraken: position read for BTCUSDT failed "
                      "(read_error_mode=" +
                      r.loggedMode + "): HTTP 503"));
    EXPECT_EQ(metrics->seen, std::vector<std::string>{"kraken/" + r.loggedMode});
  }
}

// Sides are compared exactly, so "LONG" is neither "long" nor "short" and the decorator cannot
// tell whether the sell opposes it. Either guess could do harm: one would add to the position, the
// other would reduce it.
TEST(OpposingSideTest, UnrecognisedHeldSideIsRefused) {
  auto metrics = std::make_shared<ReadFailures>();
  observability::SetBrokerMetrics(metrics);
  base::LogCapture logs;
  Gated g;
  g.Hold(held("LONG", 1.0));
  OrderRequest req = entry("sell", 1, "net");
  req.OpposingSideReadErrorMode = "allow";  // a malformed answer is not a read failure
  auto res = g.conn->PlaceOrder(base::Background(), req);
  observability::SetBrokerMetrics(nullptr);

  ASSERT_FALSE(res.has_value());
  EXPECT_EQ(AsOpposingSideRefusal(res.error())->Reason, "opposing_read_unverified");
  EXPECT_EQ(g.venue->CallCount("PlaceOrder"), 0u);
  EXPECT_TRUE(
      logs.Contains("[OPPOSING-SIDE] binance: position on BTCUSDT reports unrecognized "
                    "side \"LONG\", refusing rather than guessing"));
  // The separate "malformed" label keeps such answers apart from failed reads, which are counted
  // under "allow" or "block".
  EXPECT_EQ(metrics->seen, std::vector<std::string>{"binance/malformed"});
}

TEST(OpposingSideTest, UnnamedVenueReadsYourBroker) {
  EXPECT_EQ(NewOpposingReadUnverifiedError("ETHUSDT", "buy", "").Text(),
            "Skipped: your broker did not report your ETHUSDT position, so this buy signal could "
            "not be checked against the opposing-position rule you set. It was held back rather "
            "than placed without that check.");
}

TEST(OpposingSideTest, FlipWhoseOpeningFailsReportsTheStandingClose) {
  Gated g;
  g.Hold(held("long", 1.0));
  // The answer to the close. It has to report a fill, since a close without one stops the flip
  // before the second queued answer, the failure of the opening, is ever used.
  g.venue->Script().PlaceOrder.Push(
      OrderResult{.OrderID = "c1", .FilledQty = 1, .Status = "filled"});
  const base::Error venueErr = base::NewError("insufficient margin");
  g.venue->Script().PlaceOrder.Push(base::Unexpected(venueErr));

  auto res = g.conn->PlaceOrder(base::Background(), entry("sell", 2.5, "flip"));
  ASSERT_FALSE(res.has_value());
  auto partial = AsOpposingFlipPartialError(res.error());
  ASSERT_TRUE(partial.has_value());
  EXPECT_DOUBLE_EQ(partial->ClosedQty, 1.0);
  EXPECT_DOUBLE_EQ(partial->OpenQty, 1.5);
  // The venue's own error stays reachable in the chain, so callers can still act on the cause. It
  // is not a refusal, because an order was carried out: 1 was closed, and 2.5 - 1 = 1.5 was left
  // to open.
  EXPECT_TRUE(base::Is(res.error(), venueErr));
  EXPECT_FALSE(AsOpposingSideRefusal(res.error()).has_value());
  EXPECT_EQ(res.error().Text(),
            "opposing-side flip on BTCUSDT closed 1 but failed to open the remaining 1.5: "
            "insufficient margin (the close STANDS -- do not retry this order, it would reopen "
            "the closed quantity)");
  // Two orders and no more: the decorator does not retry the failed opening itself.
  EXPECT_EQ(g.Placed().size(), 2u);
}

// What the close of the held position did comes back with every answer that follows it: the
// reduction, the flip, and the flip whose opening failed. A leg the caller tracks there shrank.
TEST(OpposingSideTest, TheAnswerSaysWhatTheCloseOfTheHeldPositionDid) {
  // The asked and filled quantities differ, as do the two ids, so the checks can tell which one is
  // reported: the fill of 0.999 and the venue's id. The answer is canned and does not shrink for
  // the case that orders only 0.5. A fill slightly short of the quantity asked still lets a flip
  // go on to its opening.
  const OrderResult close{.OrderID = "own-c",
                          .ExchangeOrderID = "venue-c",
                          .Quantity = 1,
                          .FilledQty = 0.999,
                          .AvgPrice = 101.5,
                          .Status = "filled"};
  const struct Case {
    std::string name;
    double qty;
    std::string mode;
    bool openFails;
  } cases[] = {{"net", 0.5, "net", false},
               {"flip", 2.5, "flip", false},
               {"flip whose opening fails", 2.5, "flip", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Gated g;
    g.Hold(held("long", 1.0));
    g.venue->Script().PlaceOrder.Push(close);
    if (c.openFails) {
      g.venue->Script().PlaceOrder.Push(base::Unexpected(base::NewError("insufficient margin")));
    } else {
      g.venue->Script().PlaceOrder.Push(
          OrderResult{.OrderID = "own-o", .FilledQty = 1.5, .AvgPrice = 101, .Status = "filled"});
    }
    OrderRequest req = entry("sell", c.qty, c.mode);
    req.ClientOrderID = "entry-1";
    // The close is reported under this id from the request, although the venue's answer names
    // "own-c".
    req.OpposingCloseClientOrderID = "close-1";
    auto res = g.conn->PlaceOrder(base::Background(), req);
    // Taken from the result on success and from the partial-flip error on failure; a caller that
    // tracks the held leg has to look in both places.
    std::optional<OpposingClose> closed;
    if (c.openFails) {
      ASSERT_FALSE(res.has_value());
      auto partial = AsOpposingFlipPartialError(res.error());
      ASSERT_TRUE(partial.has_value());
      closed = partial->Closed;
    } else {
      ASSERT_TRUE(res.has_value()) << res.error().Text();
      closed = res->OpposingClosed;
    }
    ASSERT_TRUE(closed);
    EXPECT_DOUBLE_EQ(closed->Quantity, 0.999);
    EXPECT_DOUBLE_EQ(closed->Price, 101.5);
    EXPECT_EQ(closed->OrderID, "venue-c");
    // The close goes under its own id, whatever follows it: never the entry's.
    EXPECT_EQ(closed->ClientOrderID, "close-1");
  }
}

// A failed close leg keeps its text and cause and is marked as the close, so that an unknown
// outcome of it is never taken for the entry's own.
TEST(OpposingSideTest, FailedCloseLegIsReturnedMarked) {
  Gated g;
  g.Hold(held("long", 1.0));
  const base::Error venueErr = base::NewError("reduce-only rejected");
  g.venue->Script().PlaceOrder.Push(base::Unexpected(venueErr));
  auto res = g.conn->PlaceOrder(base::Background(), entry("sell", 2.5, "flip"));
  ASSERT_FALSE(res.has_value());
  // The text is exactly the venue's, so the marker shows only through the error chain. Code that
  // must tell a failed close from a failed entry has to test for ErrOpposingCloseLeg and not
  // compare messages.
  EXPECT_EQ(res.error().Text(), venueErr.Text());
  EXPECT_TRUE(base::Is(res.error(), venueErr));
  EXPECT_TRUE(base::Is(res.error(), ErrOpposingCloseLeg));
  EXPECT_EQ(g.Placed().size(), 1u);
}

// A flip whose close the venue reports as cancelled or rejected with nothing filled must not
// open the rest: the held position is still there.
TEST(OpposingSideTest, FlipStopsWhenTheCloseDidNotHappen) {
  // Covers both spellings, mixed case and surrounding spaces, so the status must be normalised
  // before it is compared.
  for (const std::string status : {"cancelled", " Canceled ", "rejected"}) {
    SCOPED_TRACE(status);
    Gated g;
    g.Hold(held("long", 1.0));
    g.venue->Script().PlaceOrder.Push(OrderResult{.OrderID = "c1", .Status = status});
    auto res = g.conn->PlaceOrder(base::Background(), entry("sell", 2.5, "flip"));
    ASSERT_FALSE(res.has_value());
    EXPECT_EQ(g.Placed().size(), 1u);
    // A partial-flip error would tell the caller that a close stands and that the order must not
    // be retried, and here nothing was closed.
    EXPECT_FALSE(AsOpposingFlipPartialError(res.error()).has_value());
    EXPECT_NE(res.error().Text().find("so the remaining 1.5 was not opened"), std::string::npos);
  }
}

// A close of the held position that the venue took without saying what it filled (its read-back
// ran out of time while it was still working) is neither a close that did nothing nor one that
// closed it all: in "net" and in "flip" it is of unknown outcome, marked as the close's, for the
// caller to read back under its own id, and the opening of a flip does not go out behind it.
TEST(OpposingSideTest, ACloseTakenWithoutItsFillIsOfUnknownOutcomeAndNothingFollowsIt) {
  for (const std::string mode : {"net", "flip"}) {
    // An empty status counts as unknown too, just like one that says the order is still working.
    // Had it been read as success, the flip would open 1.5 against a position that may still be
    // held in full.
    for (const std::string status : {"pending", "new", ""}) {
      SCOPED_TRACE(mode + " " + status);
      Gated g;
      g.Hold(held("long", 1.0));
      g.venue->Script().PlaceOrder.Push(OrderResult{.OrderID = "c1", .Status = status});
      auto res =
          g.conn->PlaceOrder(base::Background(), entry("sell", mode == "net" ? 0.5 : 2.5, mode));
      ASSERT_FALSE(res.has_value());
      EXPECT_EQ(g.Placed().size(), 1u);
      EXPECT_TRUE(base::Is(res.error(), ErrOpposingCloseLeg));
      EXPECT_TRUE(net::IsOutcomeUnknown(res.error()));
      // This is what the close asked, not what the entry asked: "net" closes the 0.5 it ordered,
      // while "flip" orders 2.5 but can close no more than the 1 held. An error that is not a
      // failed close yields no value and would not compare equal.
      EXPECT_EQ(OpposingCloseLegQuantity(res.error()), mode == "net" ? 0.5 : 1.0);
      // Not a partial flip either: that error claims the close stands, which is not known yet.
      EXPECT_FALSE(AsOpposingFlipPartialError(res.error()).has_value());
      EXPECT_FALSE(AsOpposingSideRefusal(res.error()).has_value());
    }
  }
}

// The caller's client order id goes with the order that opens, and only with it; the close of
// the held position goes under the close id the caller chose for it: a read-back by the entry's
// id never finds the close, and a venue that keeps ids unique for longer takes both. A reduce
// alone never carries the entry's id. The caller is told before each leg goes out, the opening
// one with what the close did.
TEST(OpposingSideTest, ClientOrderIDStaysWithTheOpeningLeg) {
  const struct Case {
    std::string mode;
    std::vector<std::string> ids;  // of the orders placed, in order
  } cases[] = {{"flip", {"close-42", "entry-42"}}, {"net", {"close-42"}}};
  // Both modes order 2.5 against 1 held. "net" stops after closing 1, so the entry's id is never
  // used and nothing can be found under it.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    Gated g;
    g.Hold(held("long", 1.0));
    // Only the close is scripted with a fill; the flip's opening gets the fake's default answer.
    g.venue->Script().PlaceOrder.Push(
        OrderResult{.OrderID = "own-c", .FilledQty = 1, .AvgPrice = 100, .Status = "filled"});
    OrderRequest req = entry("sell", 2.5, c.mode);
    req.ClientOrderID = "entry-42";
    req.OpposingCloseClientOrderID = "close-42";
    // Each entry pairs the number of orders already at the venue with what the callback was given.
    // The count is what proves the callback runs before its leg: 0 ahead of the close, 1 ahead of
    // the opening.
    std::vector<std::pair<std::size_t, std::optional<OpposingClose>>> told;
    req.BeforeOpposingLeg = [&](const std::optional<OpposingClose>& closed) -> base::Result<void> {
      told.emplace_back(g.Placed().size(), closed);
      return {};
    };
    ASSERT_TRUE(g.conn->PlaceOrder(base::Background(), req).has_value());
    ASSERT_EQ(g.Placed().size(), c.ids.size());
    for (std::size_t i = 0; i < c.ids.size(); ++i) {
      EXPECT_EQ(g.Placed()[i].ClientOrderID, c.ids[i]);
      // The close id and the callback are instructions to the decorator and are cleared from what
      // it sends on, so the wrapped connector sees plain orders.
      EXPECT_TRUE(g.Placed()[i].OpposingCloseClientOrderID.empty());
      EXPECT_FALSE(g.Placed()[i].BeforeOpposingLeg);
    }
    // Told before each order went out: the close with nothing yet, the opening with the close.
    ASSERT_EQ(told.size(), c.ids.size());
    EXPECT_EQ(told[0].first, 0u);
    EXPECT_FALSE(told[0].second);
    if (c.ids.size() == 2) {
      EXPECT_EQ(told[1].first, 1u);
      ASSERT_TRUE(told[1].second);
      EXPECT_DOUBLE_EQ(told[1].second->Quantity, 1);
      EXPECT_EQ(told[1].second->ClientOrderID, "close-42");
    }
  }
}

// What cannot be written down before a leg goes out is not sent: nothing at all before the
// close; before a flip's opening, the close stands and is reported as such.
TEST(OpposingSideTest, ALegThatCannotBeWrittenDownIsNotSent) {
  for (const bool atOpening : {false, true}) {
    SCOPED_TRACE(atOpening ? "opening" : "close");
    Gated g;
    g.Hold(held("long", 1.0));
    // Used only when the callback fails at the opening; in the other pass no order goes out and
    // this answer stays in the queue.
    g.venue->Script().PlaceOrder.Push(
        OrderResult{.OrderID = "own-c", .FilledQty = 1, .AvgPrice = 100, .Status = "filled"});
    OrderRequest req = entry("sell", 2.5, "flip");
    req.OpposingCloseClientOrderID = "close-7";
    req.BeforeOpposingLeg = [&](const std::optional<OpposingClose>& closed) -> base::Result<void> {
      // The argument is empty before the close and set before the opening. With atOpening false
      // the first call fails (false == false); with it true the first call passes and the second
      // fails (true == true).
      if (closed.has_value() == atOpening) return base::Unexpected(base::NewError("disk full"));
      return {};
    };
    auto res = g.conn->PlaceOrder(base::Background(), req);
    ASSERT_FALSE(res.has_value());
    EXPECT_NE(res.error().Text().find("disk full"), std::string::npos);
    // The marker means that an order to close was sent and failed. Here the close was either never
    // sent or was filled, so there is no failed close to read back.
    EXPECT_FALSE(base::Is(res.error(), ErrOpposingCloseLeg));
    EXPECT_EQ(g.Placed().size(), atOpening ? 1u : 0u);
    const auto partial = AsOpposingFlipPartialError(res.error());
    EXPECT_EQ(partial.has_value(), atOpening);
    if (partial) {
      ASSERT_TRUE(partial->Closed);
      EXPECT_EQ(partial->Closed->ClientOrderID, "close-7");
    }
  }
}

TEST(OpposingSideTest, ReducedNoEntryMessage) {
  const base::Error err = NewOpposingReducedNoEntryError("BTCUSDT", "long", "sell", 0.4);
  EXPECT_EQ(err.Text(),
            "Your sell signal on BTCUSDT reduced the long position you were holding by 0.4 "
            "instead of opening a new one, because this subscription nets opposing signals "
            "against an open position.");
  EXPECT_EQ(AsOpposingSideRefusal(err)->Reason, "opposing_reduced_no_entry");

  // Without a message the text falls back to the reason, so a refusal built by hand still says
  // something.
  OpposingSideRefusal bare{.Symbol = "X", .Reason = "opposing_signal_ignored"};
  EXPECT_EQ(bare.Text(), "opposing-side rule refused order: opposing_signal_ignored");
  EXPECT_FALSE(AsOpposingSideRefusal(base::Error()).has_value());
}

TEST(OpposingSideTest, ForwardsEverythingElseAndUnwraps) {
  Gated g;
  // With a single layer around the venue, one step of unwrapping and unwrapping all the way give
  // the same connector.
  EXPECT_EQ(g.conn->Unwrap(), g.venue);
  EXPECT_EQ(Unwrapped(g.conn), g.venue);
  EXPECT_EQ(g.conn->Name(), "binance");
  ASSERT_TRUE(g.conn->ClosePosition(base::Background(), "BTCUSDT", 0.5).has_value());
  EXPECT_EQ(g.venue->CallCount("ClosePosition"), 1u);
}

// The position the checks before an entry read (the price check, the risk gate, the rule
// itself) is read from the venue once; it is read again when an order or close went out through
// any decorated connector of the process since, when it has grown older than kHeldPositionTTL,
// or when the first read failed. A plain GetPosition through the decorator always reads.
TEST(OpposingSideTest, HeldPositionIsReadOnceBeforeTheOrder) {
  // between runs after the first check and before the second, acting on another decorator or on
  // the clock. reads is the number of venue reads up to and including those made for the order.
  struct Case {
    std::string name;
    std::function<void(OpposingSideGatedConnector& other, base::SteadyTime& now)> between;
    bool firstReadFails;
    std::size_t reads;
  };
  // A count of 1 means that the second check and the rule both reused the first read. A count of 2
  // means that the second check read again and the rule reused that answer. A failed first read
  // also gives 2: the error is not kept, but the answer after it is.
  const std::vector<Case> cases = {
      {"nothing between", [](auto&, auto&) {}, false, 1},
      {"an order elsewhere",
       [](OpposingSideGatedConnector& other, auto&) {
         ASSERT_TRUE(other.PlaceOrder(base::Background(), entry("buy", 1)));
       },
       false, 2},
      {"a close elsewhere",
       [](OpposingSideGatedConnector& other, auto&) {
         // The close is for another symbol on another venue and still ends the kept read, because
         // the order count covers the whole process and not one symbol.
         ASSERT_TRUE(other.ClosePosition(base::Background(), "ETHUSDT", std::nullopt));
       },
       false, 2},
      {"the read grew old",
       [](auto&, base::SteadyTime& now) {
         // One nanosecond past the limit, so the read has just become too old to be served.
         now += std::chrono::nanoseconds(kHeldPositionTTL.Nanoseconds() + 1);
       },
       false, 2},
      {"the first read failed", [](auto&, auto&) {}, true, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::SteadyTime now{};
    auto venue = std::make_shared<FakeConnector>("binance");
    venue->Script().GetPosition.SetDefault(std::optional(held("long", 1)));
    // A queued answer is served before the default, so only the first read fails.
    if (c.firstReadFails) venue->Script().GetPosition.Push(base::Unexpected(base::NewError("503")));
    // Built directly and not through the factory function, which has no clock parameter. The clock
    // returns the local variable, so time stands still unless the case moves it.
    auto conn = std::make_shared<OpposingSideGatedConnector>(venue, true, [&] { return now; });
    // Wraps a venue of its own, so its calls do not add to the counts checked below. All it shares
    // with conn is the process-wide order count.
    auto other = NewOpposingSideGatedConnectorWithReadEnforcement(
        std::make_shared<FakeConnector>("bybit"), true);

    auto first = HeldPositionOf(*conn, base::Background(), "BTCUSDT");
    EXPECT_EQ(first.has_value(), !c.firstReadFails);
    c.between(*other, now);
    auto second = HeldPositionOf(*conn, base::Background(), "BTCUSDT");
    ASSERT_TRUE(second.has_value());
    ASSERT_TRUE(second->has_value());
    EXPECT_EQ((*second)->Quantity, 1);
    // A buy adds to the held long: the rule needs the read and places the order unchanged.
    ASSERT_TRUE(conn->PlaceOrder(base::Background(), entry("buy", 1)));
    EXPECT_EQ(venue->CallCount("GetPosition"), c.reads);
    ASSERT_EQ(venue->CallCount("PlaceOrder"), 1u);

    // After the order, the position is read afresh; so is every plain GetPosition.
    ASSERT_TRUE(HeldPositionOf(*conn, base::Background(), "BTCUSDT"));
    ASSERT_TRUE(conn->GetPosition(base::Background(), "BTCUSDT"));
    // One read for the held position, because conn's own order ended the kept one, and one for the
    // plain call, which goes to the venue even though a fresh read has just been kept.
    EXPECT_EQ(venue->CallCount("GetPosition"), c.reads + 2);
  }
}

TEST(PositionKeyTest, SidesAndTextForm) {
  EXPECT_EQ(PositionSideForOrder("sell"), "short");
  EXPECT_EQ(PositionSideForOrder("buy"), "long");
  // Only the exact text "sell" maps to "short", so an order side must be in lower case before it
  // gets here.
  EXPECT_EQ(PositionSideForOrder("SELL"), "long");
  EXPECT_EQ(OppositeOf("short"), "long");
  EXPECT_EQ(OppositeOf("long"), "short");
  EXPECT_EQ(OppositeOf("sideways"), "short");

  // The key takes a position side, not an order side. "buy" gives "long" only because it is not
  // "short", and "sell" would give "long" as well, so convert an order side with
  // PositionSideForOrder first.
  EXPECT_EQ(NewPositionKey("BTC", "buy").String(), "BTC|long");
  EXPECT_EQ(NewPositionKey("BTCUSDT", "short").String(), "BTCUSDT|short");

  // Splitting at the last separator lets the symbol contain one itself: "ETH|USD|long" gives
  // "ETH|USD" and "long".
  auto k = ParsePositionKey("ETH|USD|long");
  ASSERT_TRUE(k.has_value());
  EXPECT_EQ(k->Symbol, "ETH|USD");
  EXPECT_EQ(k->Side, "long");
  // In turn: no symbol, no side, a side in the wrong case, no separator, and no text at all.
  for (const char* bad : {"|long", "BTC|", "BTC|Long", "BTC", ""}) {
    EXPECT_FALSE(ParsePositionKey(bad).has_value()) << bad;
  }
  // Text form and parser must stay inverse to each other even for a symbol that contains the
  // separator. This holds because neither side name contains it.
  EXPECT_EQ(ParsePositionKey(NewPositionKey("A|B", "short").String()),
            (PositionKey{"A|B", "short"}));
}

}  // namespace opposing_test
}  // namespace zelvor::broker
