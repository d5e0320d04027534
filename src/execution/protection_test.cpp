#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/log.h"
#include "execution/lifecycle.h"
#include "testing/fake_connector.h"

namespace zelvor::execution {
namespace protection_test {

using testing::FakeConnector;
using Lines = std::vector<std::string>;

const base::Error kRefused = base::NewError("stop refused");
const base::Error kCancelFailed = base::NewError("cancel failed");

std::vector<std::string> callsOf(const FakeConnector& fake) {
  std::vector<std::string> out;
  for (const auto& c : fake.Calls()) out.push_back(c.String());
  return out;
}

// The sized-stop venue: the app's stop is a coin-reserving order of its own.
TEST(ReplaceProtection, SizedStopMoves) {
  struct Case {
    std::string name;
    std::optional<base::Error> cancel;             // failure of the cancel of s1
    std::vector<base::Result<std::string>> stops;  // answers of SetStopLossSized, in order
    RestingStop want;
    std::string wantErr;
    Lines wantCalls;
    Lines wantLogs;
  };
  const std::string cancelFailedLog =
      "[execution] binance_spot BTCUSDT: cancelling this app's resting stop s1 failed (cancel "
      "failed); attempting the new stop anyway -- if that order is gone the move succeeds, and if "
      "it is not the venue refuses the new one";
  const std::vector<Case> cases = {
      {.name = "moved",
       .stops = {std::string("s2")},
       .want = {"s2", 105},
       .wantCalls = {"CancelOrderForSymbol(BTCUSDT, s1)", "SetStopLossSized(BTCUSDT, 105, 2)"}},
      {.name = "cancel failed, new stop rests",
       .cancel = kCancelFailed,
       .stops = {std::string("s2")},
       .want = {"s2", 105},
       .wantCalls = {"CancelOrderForSymbol(BTCUSDT, s1)", "SetStopLossSized(BTCUSDT, 105, 2)"},
       .wantLogs = {cancelFailedLog,
                    "[execution] binance_spot BTCUSDT: the new stop s2 is resting even though "
                    "cancelling s1 failed -- if that order somehow still exists it is now "
                    "unmanaged by this app; check the venue's open orders"}},
      {.name = "refused, rolled back",
       .stops = {base::Unexpected(kRefused), std::string("s3")},
       .want = {"s3", 100},
       .wantErr = "binance_spot BTCUSDT: stop move to 105 refused (stop refused); the previous "
                  "stop at 100 was re-armed",
       .wantCalls = {"CancelOrderForSymbol(BTCUSDT, s1)", "SetStopLossSized(BTCUSDT, 105, 2)",
                     "SetStopLossSized(BTCUSDT, 100, 2)"}},
      {.name = "refused, roll-back refused",
       .stops = {base::Unexpected(kRefused), base::Unexpected(base::NewError("rearm refused"))},
       .want = {},
       .wantErr = "binance_spot BTCUSDT: STOP MOVE FAILED AND THE POSITION IS NOW UNPROTECTED -- "
                  "the previous stop at 100 was cancelled, the new stop at 105 was refused (stop "
                  "refused), and re-arming the previous level also failed (rearm refused)",
       .wantCalls = {"CancelOrderForSymbol(BTCUSDT, s1)", "SetStopLossSized(BTCUSDT, 105, 2)",
                     "SetStopLossSized(BTCUSDT, 100, 2)"}},
      {.name = "cancel failed and refused",
       .cancel = kCancelFailed,
       .stops = {base::Unexpected(kRefused)},
       .want = {"s1", 100},
       .wantErr = "binance_spot BTCUSDT: stop move to 105 refused (stop refused) and cancelling "
                  "the previous stop s1 had already failed (cancel failed); the previous stop is "
                  "still believed to be at the venue",
       .wantCalls = {"CancelOrderForSymbol(BTCUSDT, s1)", "SetStopLossSized(BTCUSDT, 105, 2)"},
       .wantLogs = {cancelFailedLog}},
  };
  for (const auto& c : cases) {
    base::LogCapture logs;
    auto fake = testing::NewFakeConnector<broker::SizedProtector, broker::SymbolOrderCanceller>(
        "binance_spot");
    if (c.cancel) fake->Script().CancelOrderForSymbol.Push(base::Unexpected(*c.cancel));
    for (const auto& s : c.stops) fake->Script().SetStopLossSized.Push(s);
    Lifecycle l{.Connector = fake, .Venue = "binance_spot"};
    ProtectionOutcome got =
        l.ReplaceProtection(base::Background(), "BTCUSDT", 105, std::nullopt, 2, {"s1", 100});
    EXPECT_EQ(got.Resting, c.want) << c.name;
    EXPECT_EQ(got.Err ? got.Err.Text() : "", c.wantErr) << c.name;
    EXPECT_EQ(callsOf(*fake), c.wantCalls) << c.name;
    EXPECT_EQ(logs.Lines(), c.wantLogs) << c.name;
  }
}

TEST(ReplaceProtection, SizedStopFailuresKeepTheirCauses) {
  auto fake = testing::NewFakeConnector<broker::SizedProtector>("binance_spot");
  const base::Error rearmRefused = base::NewError("rearm refused");
  fake->Script().SetStopLossSized.Push(base::Unexpected(kRefused));
  fake->Script().SetStopLossSized.Push(base::Unexpected(rearmRefused));
  Lifecycle l{.Connector = fake, .Venue = "binance_spot"};
  ProtectionOutcome got =
      l.ReplaceProtection(base::Background(), "BTCUSDT", 105, std::nullopt, 2, {"s1", 100});
  EXPECT_TRUE(base::Is(got.Err, rearmRefused)) << "the re-arm failure is the wrapped cause";
  EXPECT_FALSE(base::Is(got.Err, kRefused));
  // Without a symbol-scoped cancel, the contract's CancelOrder is used.
  EXPECT_EQ(fake->CallsTo("CancelOrder").at(0).String(), "CancelOrder(s1)");

  fake = testing::NewFakeConnector<broker::SizedProtector>("binance_spot");
  fake->Script().SetStopLossSized.Push(base::Unexpected(kRefused));
  got = Lifecycle{.Connector = fake, .Venue = "binance_spot"}.ReplaceProtection(
      base::Background(), "BTCUSDT", 105, std::nullopt, 2, {});
  EXPECT_EQ(got.Err.Text(), "set stop loss: stop refused");
  EXPECT_TRUE(base::Is(got.Err, kRefused));
  EXPECT_EQ(got.Resting, RestingStop{});
}

// The roll-back runs even when the caller's context ended: the old stop is already gone.
TEST(ReplaceProtection, RollBackOutlivesTheCallersContext) {
  auto fake = testing::NewFakeConnector<broker::SizedProtector>("binance_spot");
  auto [ctx, cancel] = base::WithCancel(base::Background());
  bool rearmCtxLive = false;
  int calls = 0;
  fake->Script().SetStopLossSized.SetHandler(
      [&, cancel = cancel](const base::Context& c,
                           const testing::FakeCall&) -> base::Result<std::string> {
        if (++calls == 1) {
          cancel();
          return base::Unexpected(base::Errorf("stop: %w", c.Err()));
        }
        rearmCtxLive = !c.Done();
        return std::string("s3");
      });
  ProtectionOutcome got = Lifecycle{.Connector = fake, .Venue = "binance_spot"}.ReplaceProtection(
      ctx, "BTCUSDT", 105, std::nullopt, 2, {"s1", 100});
  EXPECT_TRUE(rearmCtxLive);
  EXPECT_EQ(got.Resting, (RestingStop{"s3", 100}));
}

TEST(ReplaceProtection, SizedVenueRefusalsAndTakeProfit) {
  {
    // Protect has no opened size, so a sized stop cannot be rested through it.
    auto fake = testing::NewFakeConnector<broker::SizedProtector>("binance_spot");
    auto got = Lifecycle{.Connector = fake, .Venue = "binance_spot"}.Protect(
        base::Background(), "BTCUSDT", 90, std::nullopt);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Text(),
              "binance_spot BTCUSDT: cannot rest a stop as this app's own order without the size "
              "the caller opened (got 0)");
    EXPECT_TRUE(fake->Calls().empty());
  }
  {
    base::LogCapture logs;
    auto fake = testing::NewFakeConnector<broker::SizedProtector>("binance_spot");
    ProtectionOutcome got = Lifecycle{.Connector = fake, .Venue = "binance_spot"}.ReplaceProtection(
        base::Background(), "BTCUSDT", std::nullopt, 120, 2, {"s1", 100});
    EXPECT_FALSE(got.Err);
    EXPECT_EQ(got.Resting, (RestingStop{"s1", 100}));
    EXPECT_TRUE(fake->Calls().empty());
    EXPECT_EQ(logs.Lines(),
              Lines{"[execution] binance_spot BTCUSDT: take-profit not rested at the venue: a "
                    "blind-feed spot book cannot hold a stop-loss sell and a take-profit sell "
                    "against the same coins; the local engine enforces the take-profit"});
  }
}

TEST(ReplaceProtection, NothingAskedAndOptions) {
  auto fake = testing::NewFakeConnector<broker::SizedProtector>("deribit");
  Lifecycle l{.Connector = fake, .Venue = "deribit"};
  ProtectionOutcome none =
      l.ReplaceProtection(base::Background(), "BTCUSDT", std::nullopt, std::nullopt, 2, {"s1", 99});
  EXPECT_FALSE(none.Err);
  EXPECT_EQ(none.Resting, (RestingStop{"s1", 99}));

  ProtectionOutcome option = l.ReplaceProtection(base::Background(), "BTC-28MAR25-60000-C", 0.005,
                                                 std::nullopt, 1, {"s1", 99});
  EXPECT_EQ(option.Err.Text(),
            "no broker-side stop on the options position BTC-28MAR25-60000-C: max loss is "
            "already bounded by the premium paid, and premium-vs-underlying stop semantics are "
            "undefined -- size the position instead");
  EXPECT_EQ(option.Resting, (RestingStop{"s1", 99}));
  EXPECT_TRUE(fake->Calls().empty());
}

// The venue rests the stop itself and reports its id.
TEST(ReplaceProtection, StopIDReporter) {
  const base::Error other = base::NewError("venue busy");
  struct Case {
    std::string name;
    std::optional<double> stop;
    std::optional<double> tp;
    base::Result<std::string> answer;
    RestingStop want;
    std::string wantErr;
  };
  const std::vector<Case> cases = {
      {"stop moved", 95.5, std::nullopt, std::string("r2"), {"r2", 95.5}, ""},
      {"protection lost",
       95.5,
       std::nullopt,
       base::Unexpected(base::Errorf("bybit: %w", broker::ErrProtectionLost)),
       {},
       "modify tp/sl: bybit: no stop is resting at the venue"},
      {"other failure keeps the prior",
       95.5,
       std::nullopt,
       base::Unexpected(other),
       {"r1", 90},
       "modify tp/sl: venue busy"},
      {"take-profit only keeps the prior", std::nullopt, 120, std::string("r9"), {"r1", 90}, ""},
  };
  for (const auto& c : cases) {
    auto fake = testing::NewFakeConnector<broker::StopIDReporter>("bybit");
    fake->Script().ModifyTPSLReporting.SetDefault(c.answer);
    ProtectionOutcome got = Lifecycle{.Connector = fake, .Venue = "bybit"}.ReplaceProtection(
        base::Background(), "BTCUSDT", c.stop, c.tp, 2, {"r1", 90});
    EXPECT_EQ(got.Resting, c.want) << c.name;
    EXPECT_EQ(got.Err ? got.Err.Text() : "", c.wantErr) << c.name;
    EXPECT_EQ(fake->CallsTo("ModifyTPSLReporting").size(), 1u) << c.name;
  }
  auto fake = testing::NewFakeConnector<broker::StopIDReporter>("bybit");
  fake->Script().ModifyTPSLReporting.SetDefault(base::Unexpected(broker::ErrProtectionLost));
  ProtectionOutcome lost = Lifecycle{.Connector = fake, .Venue = "bybit"}.ReplaceProtection(
      base::Background(), "BTCUSDT", 95, std::nullopt, 2, {"r1", 90});
  EXPECT_TRUE(base::Is(lost.Err, broker::ErrProtectionLost));
  // Take-profit before stop in the call.
  EXPECT_EQ(fake->CallsTo("ModifyTPSLReporting")[0].String(),
            "ModifyTPSLReporting(BTCUSDT, <nil>, 95)");
}

TEST(ReplaceProtection, PlainVenueUsesModifyTPSL) {
  auto fake = testing::NewFakeConnector("okx");
  Lifecycle l{.Connector = fake, .Venue = "okx"};
  ProtectionOutcome got = l.ReplaceProtection(base::Background(), "BTCUSDT", 90, 120, 0, {"x", 1});
  EXPECT_FALSE(got.Err);
  EXPECT_EQ(got.Resting, (RestingStop{"x", 1}));
  EXPECT_EQ(callsOf(*fake), Lines{"ModifyTPSL(BTCUSDT, 120, 90)"});

  fake->Script().ModifyTPSL.SetDefault(base::Unexpected(base::NewError("nope")));
  auto protect = l.Protect(base::Background(), "BTCUSDT", 90, std::nullopt);
  ASSERT_FALSE(protect.has_value());
  EXPECT_EQ(protect.error().Text(), "modify tp/sl: nope");
}

}  // namespace protection_test
}  // namespace zelvor::execution
