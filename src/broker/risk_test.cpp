/*
 * Exercises the pre-trade refusals and the client order ids of the broker layer. The risk gate
 * runs against a fake connection that replies as the test sets it and records what it was asked,
 * so a case can check both the verdict and the calls made on the way to it. The symbol block is
 * driven through a wrapping connector in front of a fake venue that counts the orders reaching it.
 * The id tests compare stamps with the program clock, and a test that sets that clock puts it back
 * before its checks run.
 */
#include "broker/risk.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/format.h"
#include "base/log.h"
#include "testing/fake_connector.h"
#include "timeutil/timeutil.h"

namespace zelvor::broker {
namespace risk_test {

using testing::FakeConnector;

// Records what the gate asks of the connection.
class FakeRiskConnection : public RiskGateConnector {
 public:
  // The default is a successful read that holds no price, which the cases use for "no position";
  // an error here is a failed read instead.
  base::Result<std::optional<double>> mark = std::optional<double>();
  // A default Error tests false, so SetLeverage succeeds until a test puts an error here.
  base::Error leverageErr;
  int markReads = 0;
  std::vector<double> leverages;

  base::Result<std::optional<double>> PositionMarkPrice(const base::Context&,
                                                        const std::string&) override {
    ++markReads;
    return mark;
  }
  base::Result<void> SetLeverage(const base::Context&, const std::string&, double lev) override {
    // Recorded before the error is looked at, so a refused attempt is counted as well.
    leverages.push_back(lev);
    if (leverageErr) return base::Unexpected(leverageErr);
    return {};
  }
};

struct CapCase {
  std::string name;
  RiskGateLimits limits;
  // Filled by position: quantity, limit price, reference price. {0.01, nullopt, 60000.0} has no
  // limit price and is worth 600 by its reference price.
  RiskGateOrder order;
  // Two layers: the outer one says whether the read worked, the inner one whether there was a mark
  // to read.
  base::Result<std::optional<double>> mark;
  std::string want;  // "" passes
};

TEST(RiskGateTest, NotionalCap) {
  const base::Error readFailed = base::NewError("positions unavailable");
  // The price is the first usable one of limit, reference and mark. With a limit of 0.0 and a
  // reference of 40000, 0.02 is worth 800 and passes a cap of 1000. The multiplier scales the
  // product: 5 * 60000 * 0.001 is 300, over a cap of 299. Without a usable price the gate refuses,
  // since it cannot show that the cap holds. NaN needs its own row because a plain "notional >
  // cap" is false for it and would let the order through.
  const std::vector<CapCase> cases = {
      {"limit price over the cap",
       {.MaxNotionalUSD = 1000},
       {0.02, 60000.0, std::nullopt},
       std::optional<double>(),
       "order notional $1200.00 exceeds cap $1000.00"},
      {"reference price under the cap",
       {.MaxNotionalUSD = 1000},
       {0.01, std::nullopt, 60000.0},
       std::optional<double>(),
       ""},
      {"equal to the cap passes",
       {.MaxNotionalUSD = 1200},
       {0.02, 60000.0, std::nullopt},
       std::optional<double>(),
       ""},
      {"multiplier scales the notional",
       {.MaxNotionalUSD = 299, .NotionalMultiplier = 0.001},
       {5, 60000.0, std::nullopt},
       std::optional<double>(),
       "order notional $300.00 exceeds cap $299.00"},
      {"multiplier at or below zero counts as 1",
       {.MaxNotionalUSD = 1000, .NotionalMultiplier = -3},
       {0.02, 60000.0, std::nullopt},
       std::optional<double>(),
       "order notional $1200.00 exceeds cap $1000.00"},
      {"non-positive limit falls back to the reference",
       {.MaxNotionalUSD = 1000},
       {0.02, 0.0, 40000.0},
       std::optional<double>(),
       ""},
      {"mark price of the held position",
       {.MaxNotionalUSD = 1000},
       {0.02, std::nullopt, std::nullopt},
       std::optional<double>(60000),
       "order notional $1200.00 exceeds cap $1000.00"},
      {"failed mark read",
       {.MaxNotionalUSD = 1000},
       {0.02, std::nullopt, std::nullopt},
       base::Unexpected(readFailed),
       "cannot enforce $1000.00 notional cap: no reference price for BTCUSDT"},
      {"no position",
       {.MaxNotionalUSD = 1000},
       {0.02, std::nullopt, std::nullopt},
       std::optional<double>(),
       "cannot enforce $1000.00 notional cap: no reference price for BTCUSDT"},
      {"zero mark",
       {.MaxNotionalUSD = 1000},
       {0.02, std::nullopt, std::nullopt},
       std::optional<double>(0),
       "cannot enforce $1000.00 notional cap: no reference price for BTCUSDT"},
      {"a quantity that is not a number is refused",
       {.MaxNotionalUSD = 1000},
       {std::nan(""), 60000.0, std::nullopt},
       std::optional<double>(),
       "order notional $NaN exceeds cap $1000.00"},
      {"no cap", {}, {100, std::nullopt, std::nullopt}, std::optional<double>(), ""},
  };
  for (const CapCase& tc : cases) {
    SCOPED_TRACE(tc.name);
    // A fresh fake for each case, so calls recorded by one case cannot satisfy or fail the next.
    FakeRiskConnection rc;
    rc.mark = tc.mark;
    auto got = RiskGateBlock(base::Background(), rc, tc.limits, tc.order, "BTCUSDT", false);
    if (tc.want.empty()) {
      // The streamed text is evaluated only when the expectation fails, so the error of a
      // successful result is not read.
      EXPECT_TRUE(got.has_value()) << got.error().Text();
    } else {
      // ASSERT rather than EXPECT: the lines below read the error, which a passing result does not
      // hold.
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Text(), tc.want);
      // Whatever the message says, a refusal must also match the sentinel, so that callers can
      // recognise it without parsing text.
      EXPECT_TRUE(base::Is(got.error(), ErrRiskGateBlocked));
    }
    // No case sets a leverage cap, so the notional check by itself must send nothing to the
    // connection.
    EXPECT_TRUE(rc.leverages.empty());
  }
}

// The cap is sent as it stands when the clamp is enabled and the value is above zero, with one
// exception: a cap of exactly 1 is sent only when it was set explicitly. So 1 without the flag
// sends nothing and 1 with it sends 1, while 5 is sent without the flag.
TEST(RiskGateTest, LeverageClamp) {
  struct Row {
    double maxLev;
    bool explicitLev;
    bool enabled;
    std::vector<double> want;
  };
  const std::vector<Row> rows = {
      {1, false, true, {}},  {1, true, true, {1}}, {0.5, true, true, {0.5}}, {0, true, true, {}},
      {5, false, true, {5}}, {5, true, false, {}}, {-2, true, true, {}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(
        base::Sprintf("max %g explicit %t enabled %t", r.maxLev, r.explicitLev, r.enabled));
    FakeRiskConnection rc;
    RiskGateLimits limits{.MaxLeverage = r.maxLev,
                          .LeverageClampEnabled = r.enabled,
                          .LeverageExplicit = r.explicitLev};
    // The order has a quantity and no price. That passes because no notional cap is set, so only
    // the leverage step can act.
    EXPECT_TRUE(RiskGateBlock(base::Background(), rc, limits, {1}, "BTCUSDT", false).has_value());
    EXPECT_EQ(rc.leverages, r.want);
  }
}

TEST(RiskGateTest, RefusedLeverageBlocksWithAWarning) {
  // Constructed before the gate runs, so that the warning it logs is captured.
  base::LogCapture logs;
  FakeRiskConnection rc;
  rc.leverageErr = base::NewError("leverage not allowed");
  RiskGateLimits limits{.MaxLeverage = 12.5, .LeverageClampEnabled = true};
  auto got = RiskGateBlock(base::Background(), rc, limits, {1}, "ETHUSDT", false);
  ASSERT_FALSE(got.has_value());
  // The refusal prints the cap without decimals, 12.5 as 12x, while the log line below keeps 12.5.
  EXPECT_EQ(got.error().Text(), "cannot enforce 12x leverage cap on ETHUSDT: leverage not allowed");
  // One error matches both the venue's cause and the gate's sentinel, so wrapping must keep both
  // reachable.
  EXPECT_TRUE(base::Is(got.error(), rc.leverageErr));
  EXPECT_TRUE(base::Is(got.error(), ErrRiskGateBlocked));
  const auto lines = logs.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0],
            "WARN SetLeverage clamp failed (blocking order) symbol=ETHUSDT leverage=12.5 "
            "error=\"leverage not allowed\"");
}

// Each limit here would act on an entry: 1e9 units without a price cannot be checked against the
// cap, and a leverage of 20 would be sent. The last argument, true, marks the order as reduce-only
// and must skip both steps, so that an exit never hangs on a mark read or a leverage call.
TEST(RiskGateTest, ReduceOnlyPassesUntouched) {
  FakeRiskConnection rc;
  RiskGateLimits limits{.MaxNotionalUSD = 1,
                        .MaxLeverage = 20,
                        .LeverageClampEnabled = true,
                        .LeverageExplicit = true};
  EXPECT_TRUE(RiskGateBlock(base::Background(), rc, limits, {1e9}, "BTCUSDT", true).has_value());
  EXPECT_EQ(rc.markReads, 0);
  EXPECT_TRUE(rc.leverages.empty());
}

// 1 * 500 is over the cap of 100, so the order is refused. The leverage of 20 must not have been
// sent by then, or a refused order would still have changed the account's setting.
TEST(RiskGateTest, CapIsCheckedBeforeTheLeverageIsSet) {
  FakeRiskConnection rc;
  RiskGateLimits limits{.MaxNotionalUSD = 100, .MaxLeverage = 20, .LeverageClampEnabled = true};
  EXPECT_FALSE(RiskGateBlock(base::Background(), rc, limits, {1, 500.0, std::nullopt}, "X", false));
  EXPECT_TRUE(rc.leverages.empty());
}

class Blocklist : public SymbolBlockChecker {
 public:
  // Pairs of connection id and symbol, so a symbol can be blocked on one connection and open on
  // another.
  std::set<std::pair<std::string, std::string>> blocked;
  bool IsBlocked(const base::Context&, const std::string& conn, const std::string& sym) override {
    return blocked.contains({conn, sym});
  }
};

TEST(SymbolBlockTest, RefusesEntriesOnBlockedSymbolsOnly) {
  auto venue = std::make_shared<FakeConnector>("bybit");
  auto checker = std::make_shared<Blocklist>();
  checker->blocked.insert({"conn-1", "SOLUSDT"});
  auto conn = NewSymbolBlockGatedConnector(venue, checker, "conn-1");

  OrderRequest req{.Symbol = "SOLUSDT", .Side = "buy", .Quantity = 1};
  auto res = conn->PlaceOrder(base::Background(), req);
  ASSERT_FALSE(res.has_value());
  EXPECT_EQ(res.error().Text(),
            "symbol_blocked: new entries on SOLUSDT are blocked by the per-symbol circuit breaker "
            "(exits still allowed)");
  // The typed error carries the symbol, so a caller need not read it out of the message.
  EXPECT_EQ(AsSymbolBlocked(res.error())->Symbol, "SOLUSDT");
  // The refusal comes before the venue is called, not from its reply.
  EXPECT_EQ(venue->CallCount("PlaceOrder"), 0u);

  req.ReduceOnly = true;  // exits pass
  EXPECT_TRUE(conn->PlaceOrder(base::Background(), req).has_value());
  req.ReduceOnly = false;
  req.Symbol = "BTCUSDT";  // other symbols pass
  EXPECT_TRUE(conn->PlaceOrder(base::Background(), req).has_value());
  // The two orders that passed: the reduce-only one on the blocked symbol and the entry on
  // BTCUSDT.
  EXPECT_EQ(venue->CallCount("PlaceOrder"), 2u);

  // The same symbol on another connection passes.
  auto other = NewSymbolBlockGatedConnector(venue, checker, "conn-2");
  req.Symbol = "SOLUSDT";
  EXPECT_TRUE(other->PlaceOrder(base::Background(), req).has_value());
  // Unwrapping gives back the very connector that was wrapped, compared by pointer.
  EXPECT_EQ(Unwrapped(other), venue);
}

TEST(LocalSizeRefusalTest, PrintsAndUnwrapsTheCause) {
  const base::Error cause = base::NewError("quantity 0.0004 is below the lot size 0.001");
  const base::Error refusal = NewLocalSizeRefusal(cause);
  EXPECT_EQ(refusal.Text(), cause.Text());
  EXPECT_TRUE(base::Is(refusal, cause));
  // Two layers of %w, as when callers add context on the way up; the lookup has to walk through
  // both.
  const base::Error wrapped = base::Errorf("place order: %w", base::Errorf("kucoin: %w", refusal));
  auto found = AsLocalSizeRefusal(wrapped);
  ASSERT_TRUE(found.has_value());
  EXPECT_TRUE(found->Err.SameAs(cause));
  // The bare cause does not count, although its text equals the refusal's: only the wrapper marks
  // an error as a local refusal.
  EXPECT_FALSE(AsLocalSizeRefusal(cause).has_value());
  EXPECT_FALSE(AsLocalSizeRefusal(base::Error()).has_value());
}

TEST(OwnOrderIDTest, PrefixAndClockNanoseconds) {
  const base::Time at = base::Time::Date(2030, 1, 2, 3, 4, 5, 600);
  // The clock stands still, so ids stamped with nothing but its reading would all be equal.
  timeutil::SetClockForTest([at] { return at; });
  const std::string a = NewOwnConditionalClientOrderID("sl-");
  const std::string b = NewOwnConditionalClientOrderID("sl-");
  const std::string c = NewOwnConditionalClientOrderID("tp-");
  timeutil::ResetClockForTest();

  EXPECT_EQ(a, "sl-" + std::to_string(at.UnixNano()));
  for (const std::string& id : {a, b, c}) {
    // The search starts at index 3, just past "sl-" or "tp-", and finds nothing when the rest is
    // digits only.
    EXPECT_EQ(id.find_first_not_of("0123456789", 3), std::string::npos) << id;
  }
  // A clock that has not moved still gives distinct ids.
  EXPECT_NE(a, b);
  // The prefixes already differ, so the numbers are compared alone: the stamp moves on across
  // prefixes, not separately for each.
  EXPECT_NE(a.substr(3), c.substr(3));

  EXPECT_TRUE(IsOwnStopClientOrderID(a));
  EXPECT_FALSE(IsOwnStopClientOrderID("tp-1"));
  // The dash belongs to the prefix: "sl" fails, while "sl-" passes with nothing after it.
  EXPECT_FALSE(IsOwnStopClientOrderID("sl"));
  EXPECT_TRUE(IsOwnStopClientOrderID("sl-"));
  EXPECT_TRUE(IsOwnTakeProfitClientOrderID(c));
  EXPECT_FALSE(IsOwnTakeProfitClientOrderID(a));
  EXPECT_FALSE(IsOwnTakeProfitClientOrderID("tp"));
}

// The time a protective id was made is read back from it, in either form; any other id has none.
TEST(OwnOrderIDTest, ProtectiveIDTimeReadsTheStamp) {
  const base::Time at = base::Time::Date(2030, 1, 2, 3, 4, 5, 600);
  // The newer form is prefix, connection tag and the nanoseconds in base 36; the legacy form is
  // the prefix and the nanoseconds in decimal. Both must give back the same instant to the
  // nanosecond.
  const std::string named =
      std::string(kOwnStopPrefix) + ConnectionTag("conn-a") + Base36(at.UnixNano());
  const std::string legacy = "tp-" + std::to_string(at.UnixNano());
  for (const std::string& id : {named, legacy}) {
    auto t = ProtectiveIDTime(id);
    ASSERT_TRUE(t) << id;
    EXPECT_EQ(t->UnixNano(), at.UnixNano()) << id;
  }
  // An id made now reads as made now (its stamp is at or past the clock).
  const base::Time before = timeutil::Now();
  auto made = ProtectiveIDTime(ProtectiveClientOrderID(kOwnStopPrefix, "conn-a"));
  ASSERT_TRUE(made);
  EXPECT_FALSE(made->Before(before));
  // Prefix and stamp are both required: "sl-1" has the prefix but too short a number, and the
  // "kcs-" id has a full-length number behind a foreign prefix.
  for (const char* other : {"zv0123", "sl-1", "sl-", "kcs-1767225600000000000", "sl-abc"}) {
    EXPECT_FALSE(ProtectiveIDTime(other)) << other;
  }
}

// A close's id names its connection and the time it was made, in 32 letters and digits; two are
// never alike.
TEST(OwnOrderIDTest, ACloseIDNamesItsConnectionAndItsTime) {
  const base::Time before = timeutil::Now();
  const std::string a = CloseClientOrderID("conn-a");
  const std::string again = CloseClientOrderID("conn-a");
  EXPECT_EQ(a.size(), 32u) << a;
  EXPECT_TRUE(a.starts_with("zt" + ConnectionTag("conn-a"))) << a;
  EXPECT_TRUE(CloseClientOrderID("conn-b").starts_with("zt" + ConnectionTag("conn-b")));
  EXPECT_NE(a, again);
  auto t = ClientOrderIDTime(a);
  ASSERT_TRUE(t) << a;
  EXPECT_FALSE(t->Before(before));
  // The upper bound catches a stamp read in the wrong unit or taken from another clock, which the
  // lower bound alone would let pass.
  EXPECT_LT(t->Sub(before), base::Minute);
  // 2 + 30 characters make 32, the length of a close id, so length alone must not be enough to
  // read a time.
  EXPECT_FALSE(ClientOrderIDTime("zc" + std::string(30, 'a'))) << "an earlier build's carries none";
}

// An id's stamp says when it was made, by the program clock in force: ids made under a clock
// that was set ahead and then put back carry their own times, not one past the last stamp of the
// clock before; under one clock they still never repeat.
TEST(OwnOrderIDTest, AStampFollowsTheClockInForce) {
  const base::Time ahead = base::Time::Date(2030, 1, 2, 3, 4, 5, 600);
  timeutil::SetClockForTest([ahead] { return ahead; });
  const std::string early = CloseClientOrderID("conn-a");
  timeutil::ResetClockForTest();
  // Read after the reset; taken earlier it would be the set time in 2030 and the bounds below
  // would compare with the wrong clock.
  const base::Time before = timeutil::Now();
  const std::string later = CloseClientOrderID("conn-a");
  const std::string again = CloseClientOrderID("conn-a");
  auto t_early = ClientOrderIDTime(early);
  auto t_later = ClientOrderIDTime(later);
  auto t_again = ClientOrderIDTime(again);
  ASSERT_TRUE(t_early && t_later && t_again);
  EXPECT_EQ(t_early->UnixNano(), ahead.UnixNano());
  EXPECT_FALSE(t_later->Before(before));
  EXPECT_LT(t_later->Sub(before), base::Minute) << "carried the set clock's time on";
  // Strictly later, even if both ids were made within one clock reading.
  EXPECT_GT(t_again->UnixNano(), t_later->UnixNano());
}

}  // namespace risk_test
}  // namespace zelvor::broker
