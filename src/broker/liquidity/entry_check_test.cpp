/*
 * Runs EntryCheck against a real gate with a canned desktop source and a fixed clock. Books of
 * different depth reveal which one was judged, and the fetch counter shows whether the desktop
 * source was read. The remaining tests cover the null gate, the precedence of signal settings over
 * defaults, and the conversion of the signal's book.
 */
#include "broker/liquidity/entry_check.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "timeutil/timeutil.h"

namespace zelvor::broker::liquidity {
namespace entry_check_test {

// A desktop book source answering one fixed book or failure.
class DesktopBooks final : public Estimator {
 public:
  // The answer may be a failure, which is how the feed-error cases are driven.
  explicit DesktopBooks(base::Result<FetchedBook> answer) : answer_(std::move(answer)) {}
  base::Result<FetchedBook> FetchBook(const base::Context&, const std::string& symbol) override {
    ++fetches;
    lastSymbol = symbol;
    return answer_;
  }
  std::string LiquidityBroker() const override { return "bybit"; }

  std::atomic<int> fetches{0};
  std::string lastSymbol;

 private:
  base::Result<FetchedBook> answer_;
};

// A signal book with one ask of 1 and one bid of 1: any quantity above 1 is a thin book.
SignalBook thinServerBook() {
  // The empty time makes ServerBook stamp the book with the test clock.
  return {.Broker = "binance", .Bids = {{99, 1}}, .Asks = {{100, 1}}, .FetchedAt = ""};
}

// Freezes the program clock at now_ for each test, so a book stamped "now" can be compared for
// equality, and builds the EntryCheck under test. TearDown must restore the clock, or later tests
// in the process would inherit the frozen one.
class EntryCheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Copies the time into the lambda, so the clock does not depend on the fixture's lifetime.
    timeutil::SetClockForTest([t = now_] { return t; });
  }
  void TearDown() override { timeutil::ResetClockForTest(); }

  // Defaults block on feed errors and allow 50 bps; tests change the returned fields where they
  // need other values.
  EntryCheck check(std::shared_ptr<Estimator> est, std::string source = "server") {
    return {.Gate = NewGate(50, true),
            .LiquidityMaxSlippageBps = 50,
            .LiquidityFeedErrorMode = "block",
            .LiquidityEstimator = std::move(est),
            .LiquidityBookSource = std::move(source)};
  }

  const base::Time now_ = base::Time::Date(2026, 3, 1, 12);
  const base::Context ctx_ = base::Background();
};

TEST_F(EntryCheckTest, WhichBookIsJudged) {
  // The desktop source has a deep book, the signal a thin one: the verdict shows which was read.
  const FetchedBook deep{.Snapshot = {.Bids = {{99, 10}}, .Asks = {{100, 10}}}};
  struct Case {
    std::string name;
    bool withEstimator;
    std::string defaultSource;
    EntrySignal signal;
    bool ran;
    bool allowed;
    int fetches;
  };
  // Each row is run with a long entry of 2, which the signal's single ask of 1 cannot fill but the
  // desktop ask of 10 can. A check that ran and blocked therefore judged the signal's book, and
  // one that ran and allowed judged the desktop's.
  const Case cases[] = {
      {"server source judges the signal's book",
       true,
       "server",
       {.Symbol = "BTCUSDT", .Book = thinServerBook()},
       true,
       false,
       0},
      {"desktop source reads the estimator",
       true,
       "desktop_fresh",
       {.Symbol = "BTCUSDT", .Book = thinServerBook()},
       true,
       true,
       1},
      {"the signal's source in capitals wins",
       true,
       "server",
       {.Symbol = "BTCUSDT", .Book = thinServerBook(), .BookSource = "DESKTOP_FRESH"},
       true,
       true,
       1},
      {"the signal's source wins the other way too",
       true,
       "desktop_fresh",
       {.Symbol = "BTCUSDT", .Book = thinServerBook(), .BookSource = "server"},
       true,
       false,
       0},
      {"desktop source without an estimator falls back to the signal's book",
       false,
       "desktop_fresh",
       {.Symbol = "BTCUSDT", .Book = thinServerBook()},
       true,
       false,
       0},
      {"no estimator and no book: no check",
       false,
       "desktop_fresh",
       {.Symbol = "BTCUSDT"},
       false,
       true,
       0},
      {"server source without a book: no check",
       true,
       "server",
       {.Symbol = "BTCUSDT"},
       false,
       true,
       0},
      {"switched off by the subscription: never checked",
       true,
       "desktop_fresh",
       {.Symbol = "BTCUSDT", .Book = thinServerBook(), .GateEnabled = false},
       false,
       true,
       0},
      {"switched on explicitly",
       true,
       "server",
       {.Symbol = "BTCUSDT", .Book = thinServerBook(), .GateEnabled = true},
       true,
       false,
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Created even for rows that pass no estimator, so the fetch count can be read in each row.
    auto est = std::make_shared<DesktopBooks>(deep);
    EntryCheck ec = check(c.withEstimator ? est : nullptr, c.defaultSource);
    EntryVerdict v = ec.EvalLiquidityGate(ctx_, "long", 2, c.signal);
    EXPECT_EQ(v.Ran, c.ran);
    EXPECT_EQ(v.Verdict.Allowed, c.allowed);
    EXPECT_EQ(est->fetches, c.fetches);
    // A thin book is the one block expected in this table, and it must be retriable, unlike the
    // failed read tested further down.
    if (c.ran && !c.allowed) {
      EXPECT_EQ(v.Verdict.Reason, "liquidity_thin_book");
      EXPECT_TRUE(v.Verdict.Retriable());
    }
  }
}

TEST_F(EntryCheckTest, NoGateNoCheck) {
  EntryCheck ec = check(nullptr);
  ec.Gate = nullptr;
  // Buying 100 against an ask of 1 would be blocked as thin if a gate were consulted, so the
  // allowed verdict comes from its absence.
  EntryVerdict v = ec.EvalLiquidityGate(ctx_, "long", 100, {.Book = thinServerBook()});
  EXPECT_FALSE(v.Ran);
  EXPECT_TRUE(v.Verdict.Allowed);
}

TEST_F(EntryCheckTest, SideLimitAndFeedModeFromSignalOrDefaults) {
  // Buying 2 walks 100 and 101 (50 bps); selling 2 walks 100 and 99.5 (25 bps).
  const SignalBook book{.Bids = {{100, 1}, {99.5, 1}}, .Asks = {{100, 1}, {101, 1}}};
  EntryCheck ec = check(nullptr);
  // Set between the two costs so that side alone decides: the buy averages 100.5, 50 bps above
  // 100, and the sell averages 99.75, 25 bps below it.
  ec.LiquidityMaxSlippageBps = 30;

  EntryVerdict longEntry = ec.EvalLiquidityGate(ctx_, "long", 2, {.Book = book});
  EXPECT_FALSE(longEntry.Verdict.Allowed);
  EXPECT_EQ(longEntry.Verdict.Message, "liquidity: slippage 50.0bps exceeds 30bps limit");
  ASSERT_TRUE(longEntry.Verdict.Estimate.has_value());
  EXPECT_EQ(longEntry.Verdict.Estimate->Side, "buy");
  // The book names no broker, so ServerBook's fallback name reaches the estimate.
  EXPECT_EQ(longEntry.Verdict.Estimate->Broker, "server");

  EntryVerdict shortEntry = ec.EvalLiquidityGate(ctx_, "short", 2, {.Book = book});
  EXPECT_TRUE(shortEntry.Verdict.Allowed);
  EXPECT_EQ(shortEntry.Verdict.Estimate->Side, "sell");

  // The subscription's limit, when positive, wins over the default.
  EXPECT_TRUE(
      ec.EvalLiquidityGate(ctx_, "long", 2, {.Book = book, .MaxSlippageBps = 50}).Verdict.Allowed);
  // A limit of -1 counts as unset, so the default of 30 applies and 50 bps is too much. The call
  // above passes with a limit of 50, which shows that slippage equal to the limit is allowed.
  EXPECT_FALSE(
      ec.EvalLiquidityGate(ctx_, "long", 2, {.Book = book, .MaxSlippageBps = -1}).Verdict.Allowed);

  // The feed-error mode: the default blocks a desktop book that cannot be read, the
  // subscription's "allow" lets the entry through.
  auto failing = std::make_shared<DesktopBooks>(base::Unexpected(base::NewError("HTTP 500")));
  EntryCheck fresh = check(failing, "desktop_fresh");
  // The signal carries no book, so the verdict can come only from the failed desktop read.
  EntryVerdict closed = fresh.EvalLiquidityGate(ctx_, "long", 1, {.Symbol = "ETHUSDT"});
  EXPECT_TRUE(closed.Ran);
  EXPECT_FALSE(closed.Verdict.Allowed);
  EXPECT_EQ(closed.Verdict.Reason, "liquidity_check_failed");
  EXPECT_FALSE(closed.Verdict.Retriable());
  EXPECT_EQ(failing->lastSymbol, "ETHUSDT");
  EntryVerdict open =
      fresh.EvalLiquidityGate(ctx_, "long", 1, {.Symbol = "ETHUSDT", .FeedErrorMode = "allow"});
  // Ran stays true although the entry is let through: the gate was consulted and tolerated the
  // failure, and the error tag keeps its text.
  EXPECT_TRUE(open.Ran);
  EXPECT_TRUE(open.Verdict.Allowed);
  EXPECT_EQ(open.Verdict.Tags.at("error"), "HTTP 500");
}

TEST_F(EntryCheckTest, ServerBookConversion) {
  struct Case {
    std::string name;
    SignalBook in;
    std::string broker;
    std::vector<Level> bids, asks;
    base::Time at;
  };
  // In the first row the bid at 0 fails on price and the one at 99 on quantity, leaving 100 and 98
  // in their original order. Its time has a fraction, 58.5 s, which must survive as 500000000 ns.
  const Case cases[] = {
      {"levels of 0 or less are dropped, order kept",
       {.Broker = "okx",
        .Bids = {{0, 5}, {100, 2}, {99, -1}, {98, 3}},
        .Asks = {{101, 0}, {102, 1}},
        .FetchedAt = "2026-03-01T11:59:58.5Z"},
       "okx",
       {{100, 2}, {98, 3}},
       {{102, 1}},
       base::Time::Date(2026, 3, 1, 11, 59, 58, 500000000)},
      {"no broker reads as server, no time as now", {}, "server", {}, {}, now_},
      {"unreadable time reads as now", {.FetchedAt = "yesterday"}, "server", {}, {}, now_},
      {"offset kept as the same instant",
       {.FetchedAt = "2026-03-01T13:00:00+01:00"},
       "server",
       {},
       {},
       base::Time::Date(2026, 3, 1, 12)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [broker, snap] = ServerBook(c.in);
    EXPECT_EQ(broker, c.broker);
    // A length mismatch ends the test here, before the loop indexes past the shorter vector.
    ASSERT_EQ(snap.Bids.size(), c.bids.size());
    for (std::size_t i = 0; i < c.bids.size(); ++i) {
      EXPECT_EQ(snap.Bids[i].Price, c.bids[i].Price);
      EXPECT_EQ(snap.Bids[i].Qty, c.bids[i].Qty);
    }
    ASSERT_EQ(snap.Asks.size(), c.asks.size());
    for (std::size_t i = 0; i < c.asks.size(); ++i) {
      EXPECT_EQ(snap.Asks[i].Price, c.asks[i].Price);
    }
    EXPECT_EQ(snap.FetchedAt, c.at);
  }
}

}  // namespace entry_check_test
}  // namespace zelvor::broker::liquidity
