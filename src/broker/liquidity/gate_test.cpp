/*
 * Pins the book walk, the fill estimate and the gate's verdicts, from the pure functions up to the
 * cached path. The table tests run WalkBook and CheckSnapshot on literal books, without a clock or
 * a book source. The GateCheckTest cases call Check with a ScriptedBooks source and a clock that
 * moves only when told to, so the fetch counter shows whether an answer came from the cache. Those
 * cases are sequences: the counts expected late in a test include the fetches made earlier in it.
 */
#include "broker/liquidity/gate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/format.h"
#include "base/json.h"
#include "timeutil/timeutil.h"

namespace zelvor::broker::liquidity {
namespace gate_test {

using Tags = std::map<std::string, std::string>;

// Levels are walked in the order given, so callers list the best price first. FetchedAt is left at
// its default for the caller to set.
BookSnapshot gateBook(std::vector<Level> bids, std::vector<Level> asks) {
  return {.Bids = std::move(bids), .Asks = std::move(asks)};
}

// The book of the worked example: walking 2.5 costs 80 bps.
BookSnapshot stairs() { return gateBook({{99, 1}, {98, 1}}, {{100, 1}, {101, 1}, {102, 5}}); }

// Checks the arithmetic of the walk, and that each input it cannot use gives the same result:
// nothing filled, exhausted, no slippage.
TEST(WalkBookTest, Table) {
  const std::vector<Level> bids = {{99, 1}, {98, 2}};
  const std::vector<Level> asks = {{100, 1}, {101, 1}, {102, 5}};
  struct Case {
    std::string name;
    std::string side;
    double qty;
    std::vector<Level> bids, asks;
    // The cases fill this by position: average price, filled quantity, exhausted, slippage.
    // Reordering the fields of BookWalk would change what the rows mean.
    BookWalk want;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // The first row takes 1 at 100, 1 at 101 and 0.5 at 102: 252 / 2.5 = 100.8, which is 80 bps
  // above 100. In the row that runs out, all 7 units cost 100 + 101 + 510 = 711, an average of
  // about 101.57, or 157.1 bps. In the last row the average is (0 + 10) / 2 = 5, but a best price
  // of 0 cannot be divided by, so slippage is 0.
  const Case cases[] = {
      {"buy walks the asks", "buy", 2.5, bids, asks, {100.8, 2.5, false, 80}},
      {"one level, no slippage", "buy", 0.5, bids, asks, {100, 0.5, false, 0}},
      {"sell walks the bids", "SELL", 2, bids, asks, {98.5, 2, false, 0.5 / 99 * 10000}},
      {"book runs out",
       "buy",
       10,
       bids,
       asks,
       {711 / 7.0, 7, true, (711 / 7.0 - 100) / 100 * 10000}},
      {"empty side", "sell", 1, {}, asks, {0, 0, true, 0}},
      {"zero quantity", "buy", 0, bids, asks, {0, 0, true, 0}},
      {"NaN quantity", "buy", nan, bids, asks, {0, 0, true, 0}},
      {"unknown side", "long", 1, bids, asks, {0, 0, true, 0}},
      {"best price 0 gives no slippage", "buy", 2, bids, {{0, 1}, {10, 1}}, {5, 2, false, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BookWalk w = WalkBook(c.side, c.qty, c.bids, c.asks);
    // The tolerance absorbs floating-point rounding in the sums and divisions.
    EXPECT_NEAR(w.AvgPrice, c.want.AvgPrice, 1e-9);
    EXPECT_NEAR(w.FilledQty, c.want.FilledQty, 1e-9);
    EXPECT_EQ(w.DepthExhausted, c.want.DepthExhausted);
    EXPECT_NEAR(w.SlippageBps, c.want.SlippageBps, 1e-9);
  }
}

TEST(EstimateTest, FillsTheRecord) {
  BookSnapshot snap = stairs();
  snap.FetchedAt = base::Time::Date(2026, 3, 1, 12);
  // The mixed-case side must come back lower-cased in the record, whereas symbol and broker come
  // back as given.
  auto e = Estimate("binance", "BTCUSDT", "Buy", 2.5, snap, true);
  ASSERT_TRUE(e.has_value()) << e.error().Text();
  EXPECT_EQ(e->Symbol, "BTCUSDT");
  EXPECT_EQ(e->Broker, "binance");
  EXPECT_EQ(e->Side, "buy");
  EXPECT_EQ(e->RequestedQty, 2.5);
  EXPECT_EQ(e->BestPrice, 100);
  EXPECT_TRUE(e->Degraded);
  EXPECT_EQ(e->FetchedAt, snap.FetchedAt);
  // One unit fits in the 99 bid, so best and average price agree and the JSON text below has whole
  // numbers only.
  auto sell = Estimate("binance", "BTCUSDT", "sell", 1, snap, false);
  ASSERT_TRUE(sell.has_value());
  EXPECT_EQ(sell->BestPrice, 99);

  auto json = base::json::Marshal(*sell);
  ASSERT_TRUE(json.has_value());
  // Compared as text, so the key names, their order and the time format are all pinned; renaming
  // or moving an entry in JsonFields breaks this.
  EXPECT_EQ(*json, R"({"symbol":"BTCUSDT","broker":"binance","side":"sell","requested_qty":1,)"
                   R"("filled_qty":1,"depth_exhausted":false,"avg_fill_price":99,"best_price":99,)"
                   R"("slippage_bps":0,"degraded":false,"fetched_at":"2026-03-01T12:00:00Z"})");
}

TEST(EstimateTest, Failures) {
  // With asks but no bids, the same book fails a sell for its empty side, while a buy gets no
  // further than its own bad input.
  const BookSnapshot asksOnly = gateBook({}, {{100, 1}});
  auto e = Estimate("binance", "BTCUSDT", "sell", 1, asksOnly, false);
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(e.error().Text(), "liquidity: order book empty for BTCUSDT (binance) — no sell levels");
  const EmptyBookError* empty = base::As<EmptyBookError>(e.error());
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(empty->Side, "sell");
  // This is what keeps an empty side under the feed-error mode instead of the unconditional block
  // for input errors.
  EXPECT_FALSE(IsInputError(e.error()));

  auto qty = Estimate("binance", "BTCUSDT", "buy", -1, asksOnly, false);
  ASSERT_FALSE(qty.has_value());
  EXPECT_TRUE(base::Is(qty.error(), ErrInvalidQty));
  EXPECT_TRUE(IsInputError(qty.error()));
  // The quantity is checked before the side.
  EXPECT_TRUE(base::Is(Estimate("b", "s", "long", 0, asksOnly, false).error(), ErrInvalidQty));
  auto side = Estimate("binance", "BTCUSDT", "long", 1, asksOnly, false);
  EXPECT_TRUE(base::Is(side.error(), ErrInvalidSide));
  // Wrapping must not hide the cause: the test looks through the whole chain, not just at the
  // outermost error.
  EXPECT_TRUE(IsInputError(base::Errorf("wrapped: %w", side.error())));
}

// Every decision that does not need a cache, judged on a book the caller has.
TEST(GateTest, CheckSnapshotTable) {
  // A row states only what differs from the usual case. The params leave GateEnabled on,
  // MaxSlippageBps at 0 for the gate's default, and FeedErrorMode empty, which blocks on a missing
  // book.
  struct Case {
    std::string name;
    bool gateOn = true;
    BookSnapshot book;
    bool degraded = false;
    CheckParams p;
    bool allowed;
    std::string reason, message;
    Tags tags;
    bool retriable = false;
    bool hasEstimate = true;
    bool wantDegraded = false;
  };
  // Some of the numbers: asks of 100 and 100.2468 average 100.1234, so 12.34 bps prints as 12.3.
  // Selling 1.5 takes 1 at 99 and 0.5 at 98, about 33.7 bps and under the default 50. In the
  // crossed book the buy averages 100.05, or 5 bps, whatever the bids say. The row with the gate
  // off has a bad side, a zero quantity and an empty book, and still passes, because the switch is
  // read before any of them.
  const Case cases[] = {
      {.name = "slippage above the default limit",
       .book = stairs(),
       .p = {.Symbol = "BTCUSDT", .Side = "buy", .Qty = 2.5},
       .allowed = false,
       .reason = "liquidity_slippage_exceeded",
       .message = "liquidity: slippage 80.0bps exceeds 50bps limit",
       .retriable = true},
      {.name = "slippage exactly at the limit",
       .book = stairs(),
       .p = {.Symbol = "BTCUSDT", .Side = "buy", .Qty = 2.5, .MaxSlippageBps = 80},
       .allowed = true},
      {.name = "slippage message rounds to one decimal",
       .book = gateBook({}, {{100, 1}, {100.2468, 1}}),
       .p = {.Symbol = "BTCUSDT", .Side = "buy", .Qty = 2, .MaxSlippageBps = 10},
       .allowed = false,
       .reason = "liquidity_slippage_exceeded",
       .message = "liquidity: slippage 12.3bps exceeds 10bps limit",
       .retriable = true},
      {.name = "thin book",
       .book = gateBook({}, {{100, 1}}),
       .p = {.Symbol = "BTCUSDT", .Side = "buy", .Qty = 3},
       .allowed = false,
       .reason = "liquidity_thin_book",
       .message = "liquidity: thin book",
       .retriable = true},
      {.name = "upper-case side",
       .book = stairs(),
       .p = {.Symbol = "BTCUSDT", .Side = "BUY", .Qty = 1},
       .allowed = true},
      {.name = "mixed-case sell walks the bids",
       .book = stairs(),
       .p = {.Symbol = "BTCUSDT", .Side = "Sell", .Qty = 1.5},
       .allowed = true},
      {.name = "crossed book: only the order's side is walked",
       .book = gateBook({{105, 1}}, {{100, 1}, {100.1, 1}}),
       .p = {.Symbol = "BTCUSDT", .Side = "buy", .Qty = 2},
       .allowed = true},
      {.name = "side that is neither buy nor sell",
       .book = stairs(),
       .p = {.Symbol = "BTCUSDT", .Side = "long", .Qty = 1, .FeedErrorMode = "allow"},
       .allowed = false,
       .reason = "liquidity_check_failed",
       .message = "liquidity: internal gate error (liquidity: side must be buy or sell)",
       .tags = {{"input_error", "true"}, {"error", "liquidity: side must be buy or sell"}},
       .hasEstimate = false},
      {.name = "zero quantity",
       .book = stairs(),
       .p = {.Symbol = "BTCUSDT", .Side = "buy", .Qty = 0},
       .allowed = false,
       .reason = "liquidity_check_failed",
       .message = "liquidity: internal gate error (liquidity: qty must be > 0)",
       .tags = {{"input_error", "true"}, {"error", "liquidity: qty must be > 0"}},
       .hasEstimate = false},
      {.name = "empty side, feed mode allow",
       .book = gateBook({}, {{100, 1}}),
       .p = {.Symbol = "BTCUSDT", .Side = "sell", .Qty = 1, .FeedErrorMode = "allow"},
       .allowed = true,
       .tags = {{"degraded", "true"},
                {"feed_error_allowed", "true"},
                {"error", "liquidity: order book empty for BTCUSDT (binance) — no sell levels"}},
       .hasEstimate = false},
      {.name = "empty book, other feed mode",
       .book = gateBook({}, {}),
       .p = {.Symbol = "BTCUSDT", .Side = "buy", .Qty = 1, .FeedErrorMode = "Allow"},
       .allowed = false,
       .reason = "liquidity_check_failed",
       .message = "liquidity: check failed (order book unavailable)",
       .tags = {{"error", "liquidity: order book empty for BTCUSDT (binance) — no buy levels"}},
       .hasEstimate = false},
      {.name = "degraded book allowed",
       .book = stairs(),
       .degraded = true,
       .p = {.Symbol = "BTCUSDT", .Side = "buy", .Qty = 1},
       .allowed = true,
       .tags = {{"degraded", "true"}},
       .wantDegraded = true},
      {.name = "degraded book blocked keeps the tag only",
       .book = gateBook({}, {{100, 1}}),
       .degraded = true,
       .p = {.Symbol = "BTCUSDT", .Side = "buy", .Qty = 2},
       .allowed = false,
       .reason = "liquidity_thin_book",
       .message = "liquidity: thin book",
       .tags = {{"degraded", "true"}},
       .retriable = true},
      {.name = "gate switched off",
       .gateOn = false,
       .book = gateBook({}, {}),
       .p = {.Symbol = "BTCUSDT", .Side = "long", .Qty = 0},
       .allowed = true,
       .tags = {{"global_disabled", "true"}},
       .hasEstimate = false},
      {.name = "subscription switched the gate off",
       .book = gateBook({}, {}),
       .p = {.Symbol = "BTCUSDT", .Side = "buy", .Qty = 1, .GateEnabled = false},
       .allowed = true,
       .tags = {{"gate_disabled_by_user", "true"}},
       .hasEstimate = false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Built with 0, so rows without a limit of their own are judged against 50 bps.
    Gate g(0, c.gateOn);
    Decision d = g.CheckSnapshot("binance", c.book, c.degraded, c.p);
    EXPECT_EQ(d.Allowed, c.allowed);
    EXPECT_EQ(d.Reason, c.reason);
    EXPECT_EQ(d.Message, c.message);
    // The whole map is compared, so an unexpected extra tag fails the row as surely as a missing
    // one.
    EXPECT_EQ(d.Tags, c.tags);
    EXPECT_EQ(d.Retriable(), c.retriable);
    EXPECT_EQ(d.Estimate.has_value(), c.hasEstimate);
    // Differs from the "degraded" tag on purpose of the row: a blocked order on a degraded book
    // has the tag but not the flag, since decide sets the flag only when it allows.
    EXPECT_EQ(d.Degraded, c.wantDegraded);
    if (!d.Allowed) {
      base::Error err = NewBlockedError(d);
      EXPECT_EQ(err.Text(), c.message);
      // Wrapped the way a caller might add context, to show that the reason survives further up
      // the chain.
      auto found = AsBlocked(base::Errorf("execute: %w", err));
      ASSERT_TRUE(found.has_value());
      EXPECT_EQ(found->Reason, c.reason);
    }
  }
}

// Covers how the limit is chosen, which decisions count as retriable, and the fallback text of a
// BlockedError.
TEST(GateTest, DefaultLimitAndRetriable) {
  EXPECT_EQ(Gate(0, true).DefaultBps(), 50);
  EXPECT_EQ(Gate(-5, true).DefaultBps(), 50);
  EXPECT_EQ(Gate(25, true).DefaultBps(), 25);
  EXPECT_TRUE(NewGate(100, true)->Enabled());
  EXPECT_FALSE(NewGate(100, false)->Enabled());
  // A gate built with 100 bps lets the 80 bps walk through; the order's own limit wins.
  Gate wide(100, true);
  EXPECT_TRUE(wide.CheckSnapshot("b", stairs(), false, {.Side = "buy", .Qty = 2.5}).Allowed);
  // One below the 80 bps cost of the walk, so only the order's own limit, and not the gate's 100,
  // can explain the block.
  const CheckParams tight{.Side = "buy", .Qty = 2.5, .MaxSlippageBps = 79};
  EXPECT_FALSE(wide.CheckSnapshot("b", stairs(), false, tight).Allowed);

  // An input error is final whatever its reason says.
  Decision tagged{.Reason = "liquidity_thin_book", .Tags = {{"input_error", "true"}}};
  EXPECT_FALSE(tagged.Retriable());
  // The presence of the tag is not enough; its value must be "true" for it to make the block
  // final.
  tagged.Tags["input_error"] = "false";
  EXPECT_TRUE(tagged.Retriable());
  const Decision allowedThin{.Allowed = true, .Reason = "liquidity_thin_book"};
  EXPECT_FALSE(allowedThin.Retriable());
  EXPECT_FALSE(Decision{.Reason = "liquidity_check_failed"}.Retriable());

  EXPECT_EQ(BlockedError{.Reason = "liquidity_thin_book"}.Text(),
            "liquidity gate blocked order: liquidity_thin_book");
  EXPECT_FALSE(AsBlocked(base::NewError("venue down")).has_value());
}

// A book source whose answers the test scripts; it counts its fetches.
class ScriptedBooks final : public Estimator {
 public:
  explicit ScriptedBooks(std::string broker = "binance") : broker_(std::move(broker)) {}

  base::Result<FetchedBook> FetchBook(const base::Context&, const std::string& symbol) override {
    ++fetches;
    std::lock_guard lock(mu_);
    lastSymbol_ = symbol;
    // Pushed answers are used up first, in order and once each; after that the fallback answers
    // every fetch.
    if (!answers_.empty()) {
      auto a = answers_.front();
      answers_.erase(answers_.begin());
      return a;
    }
    return fallback_;
  }
  std::string LiquidityBroker() const override { return broker_; }

  void Push(base::Result<FetchedBook> a) {
    std::lock_guard lock(mu_);
    answers_.push_back(std::move(a));
  }
  void SetFallback(base::Result<FetchedBook> a) {
    std::lock_guard lock(mu_);
    fallback_ = std::move(a);
  }

  // Counts attempts, failed ones included. It is atomic because tests read it without taking mu_.
  std::atomic<int> fetches{0};

 private:
  std::string broker_;
  std::mutex mu_;
  std::string lastSymbol_;
  std::vector<base::Result<FetchedBook>> answers_;
  // An error by default, so a fetch that a test did not plan for shows up as a feed failure and
  // not as an empty book.
  base::Result<FetchedBook> fallback_ = base::Unexpected(base::NewError("no book scripted"));
};

// Replaces the clock with now_, which stands still until advance moves it. Book ages are therefore
// exact and no test has to sleep.
class GateCheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    timeutil::SetClockForTest([this] {
      std::lock_guard lock(clockMu_);
      return now_;
    });
  }
  // The installed clock captures this fixture, so it has to be removed before the fixture is
  // destroyed.
  void TearDown() override { timeutil::ResetClockForTest(); }
  void advance(base::Duration d) {
    std::lock_guard lock(clockMu_);
    now_ = now_.Add(d);
  }

  std::mutex clockMu_;
  base::Time now_ = base::Time::Date(2026, 3, 1, 12);
  const base::Context ctx_ = base::Background();
};

// Separates the venue without a book, which passes whatever the mode, from the book that failed to
// arrive, where the mode decides.
TEST_F(GateCheckTest, FeedFailuresAndMissingSources) {
  Gate g(0, true);
  const CheckParams p{.Symbol = "BTCUSDT", .Side = "buy", .Qty = 1};

  Decision none = g.Check(ctx_, nullptr, p);
  EXPECT_TRUE(none.Allowed);
  EXPECT_EQ(none.Tags, (Tags{{"unsupported_broker", "true"}}));

  ScriptedBooks est;
  // Pushed rather than set as the fallback, so it answers this one check and the next ones get the
  // HTTP error. The wrapping shows that the sentinel is found inside a chain.
  est.Push(base::Unexpected(base::Errorf("binance depth: %w", ErrNoOrderBook)));
  Decision unsupported = g.Check(ctx_, &est, p);
  EXPECT_TRUE(unsupported.Allowed);
  EXPECT_EQ(unsupported.Tags, (Tags{{"unsupported_broker", "true"}}));
  EXPECT_FALSE(unsupported.Estimate.has_value());

  // Fail closed unless the subscription says "allow"; a failure is never cached.
  est.SetFallback(base::Unexpected(base::NewError("HTTP 503")));
  Decision closed = g.Check(ctx_, &est, p);
  EXPECT_FALSE(closed.Allowed);
  EXPECT_EQ(closed.Reason, "liquidity_check_failed");
  EXPECT_EQ(closed.Message, "liquidity: check failed (order book unavailable)");
  EXPECT_EQ(closed.Tags, (Tags{{"error", "HTTP 503"}}));
  EXPECT_FALSE(closed.Retriable());
  CheckParams open = p;
  open.FeedErrorMode = "allow";
  Decision allowed = g.Check(ctx_, &est, open);
  EXPECT_TRUE(allowed.Allowed);
  // The tag says degraded but the flag stays false: the flag describes a book that was judged, and
  // here there was none.
  EXPECT_FALSE(allowed.Degraded);
  EXPECT_EQ(allowed.Tags,
            (Tags{{"degraded", "true"}, {"feed_error_allowed", "true"}, {"error", "HTTP 503"}}));
  // One fetch each for the unsupported, closed and allowed checks; the null estimator added none.
  // The clock has not moved, so a cached failure would have left the count lower.
  EXPECT_EQ(est.fetches, 3);

  // Switches come before the estimator: nothing is fetched.
  EXPECT_TRUE(Gate(0, false).Check(ctx_, &est, p).Tags.contains("global_disabled"));
  CheckParams off = p;
  off.GateEnabled = false;
  EXPECT_TRUE(g.Check(ctx_, &est, off).Tags.contains("gate_disabled_by_user"));
  EXPECT_EQ(est.fetches, 3);
}

// Follows one book through time: fetched at 0 s, reused at 3 s, fetched again at 6 s. It then
// shows that the symbol separates entries and that a reset empties the cache.
TEST_F(GateCheckTest, BooksAreReusedForFiveSeconds) {
  Gate g(0, true);
  ScriptedBooks est;
  est.SetFallback(FetchedBook{stairs(), false});
  const CheckParams p{.Symbol = "BTCUSDT", .Side = "buy", .Qty = 2.5};

  Decision first = g.Check(ctx_, &est, p);
  EXPECT_EQ(first.Message, "liquidity: slippage 80.0bps exceeds 50bps limit");
  ASSERT_TRUE(first.Estimate.has_value());
  // The scripted book sets no time of its own, so this value can only come from the test clock
  // during the fetch.
  EXPECT_EQ(first.Estimate->FetchedAt, now_);  // stamped on arrival
  advance(3 * base::Second);
  EXPECT_FALSE(g.Check(ctx_, &est, p).Allowed);
  EXPECT_EQ(est.fetches, 1);
  advance(3 * base::Second);  // 6 s after the fetch
  g.Check(ctx_, &est, p);
  EXPECT_EQ(est.fetches, 2);

  // Another symbol is another book.
  CheckParams eth = p;
  eth.Symbol = "ETHUSDT";
  g.Check(ctx_, &est, eth);
  EXPECT_EQ(est.fetches, 3);

  // A transport swap clears the cache.
  g.ResetBookCache();
  g.Check(ctx_, &est, p);
  // The BTCUSDT book was fetched again at 6 s and the clock has not moved since, so only the reset
  // explains this fourth fetch.
  EXPECT_EQ(est.fetches, 4);
}

// The flag belongs to the fetch that reported it: a later reader gets the same levels from the
// cache without the flag.
TEST_F(GateCheckTest, DegradedFlagIsNotCached) {
  Gate g(0, true);
  ScriptedBooks est;
  // Only one answer is scripted. A second fetch would get the default error and block the order,
  // so the allowed verdict further down also proves that the cache served it.
  est.Push(FetchedBook{stairs(), true});
  const CheckParams p{.Symbol = "BTCUSDT", .Side = "buy", .Qty = 1};
  Decision first = g.Check(ctx_, &est, p);
  EXPECT_TRUE(first.Allowed);
  EXPECT_TRUE(first.Degraded);
  EXPECT_EQ(first.Tags, (Tags{{"degraded", "true"}}));
  advance(2 * base::Second);
  Decision cached = g.Check(ctx_, &est, p);
  EXPECT_TRUE(cached.Allowed);
  EXPECT_FALSE(cached.Degraded);
  EXPECT_TRUE(cached.Tags.empty());
  EXPECT_EQ(est.fetches, 1);
}

// Here the fetch itself succeeds, yet a sell finds no bids. Check must treat that like a book it
// could not get, blocking by default and passing under "allow".
TEST_F(GateCheckTest, EmptySideOfAFetchedBookFollowsTheFeedMode) {
  Gate g(0, true);
  ScriptedBooks est;
  est.SetFallback(FetchedBook{gateBook({}, {{100, 1}}), false});
  Decision d = g.Check(ctx_, &est, {.Symbol = "BTCUSDT", .Side = "sell", .Qty = 1});
  EXPECT_FALSE(d.Allowed);
  EXPECT_EQ(d.Reason, "liquidity_check_failed");
  EXPECT_EQ(d.Tags.at("error"),
            "liquidity: order book empty for BTCUSDT (binance) — no sell levels");
  Decision open = g.Check(
      ctx_, &est, {.Symbol = "BTCUSDT", .Side = "sell", .Qty = 1, .FeedErrorMode = "allow"});
  EXPECT_TRUE(open.Allowed);
  EXPECT_TRUE(open.Tags.contains("feed_error_allowed"));
}

}  // namespace gate_test
}  // namespace zelvor::broker::liquidity
