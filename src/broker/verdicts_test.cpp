/*
 * Checks the read-back loop and the status verdicts against scripted venue answers and a clock
 * that moves only when told. Most read-back tests follow one path: ack() gives a pending order,
 * ScriptedLookup hands out answers, FakeReadbackClock records the pauses, and the test then
 * compares the number of reads, the merged OrderResult, the returned error and the captured log
 * lines. Script and clock are built afresh for each case, since both change as they are used. The
 * later tests feed words, bodies and URLs straight into the stateless functions and compare exact
 * texts where callers or logs would show them.
 */
#include "broker/verdicts.h"

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <string>
#include <vector>

#include "base/format.h"
#include "base/log.h"
#include "net/outcome.h"

namespace zelvor::broker {
namespace verdicts_test {

using namespace std::chrono_literals;

// Moves a fake monotonic clock instead of sleeping.
class FakeReadbackClock : public ReadbackClock {
 public:
  base::SteadyTime Now() const override { return start_ + elapsed_; }
  // Time passing without a sleep (a read that takes it).
  void Advance(base::Duration d) const { elapsed_ += std::chrono::nanoseconds(d.Nanoseconds()); }
  // Succeeds at once in real time, having moved the fake time by the full pause, so budget checks
  // see the same numbers as with a real wait.
  base::Result<void> Sleep(const base::Context& ctx, base::Duration d) const override {
    // Checked before anything is recorded: a refused sleep neither moves the time nor appears in
    // sleeps.
    if (auto err = ctx.Err()) return base::Unexpected(err);
    sleeps.push_back(d);
    elapsed_ += std::chrono::nanoseconds(d.Nanoseconds());
    // Runs after the time has moved, and the sleep still succeeds. A cancel made here is therefore
    // noticed by the next sleep, not by this one.
    if (onSleep) onSleep();
    return {};
  }
  // Mutable because Sleep is const in the interface, yet the fake has to record each call.
  mutable std::vector<base::Duration> sleeps;
  std::function<void()> onSleep;

 private:
  // A fixed start makes every run the same; the code under test uses only differences between two
  // times.
  base::SteadyTime start_ = std::chrono::steady_clock::time_point(1000h);
  mutable std::chrono::nanoseconds elapsed_{0};
};

using Answer = base::Result<std::optional<ExchangeOrderStatus>>;

// The default id matches the one in ack(), so an answer counts as being about the requested order
// unless a test passes another id.
ExchangeOrderStatus status(std::string s, double filled = 0, double avg = 0,
                           std::string id = "ord-1") {
  ExchangeOrderStatus st;
  st.OrderID = std::move(id);
  st.Status = std::move(s);
  st.FilledQty = filled;
  st.AvgPrice = avg;
  return st;
}

// Answers reads from a script; the last answer repeats.
struct ScriptedLookup {
  // Must hold at least one answer, because the lookup takes front() without checking.
  std::deque<Answer> answers;
  int reads = 0;
  // Overwritten by each read, so it tells about the last one.
  bool sawDeadline = false;

  // The returned function holds a pointer to this object, so the script must outlive the read-back
  // that uses it.
  OrderStatusLookup Fn() {
    return [this](const base::Context& ctx, const std::string& id) -> Answer {
      EXPECT_EQ(id, "ord-1");
      ++reads;
      sawDeadline = ctx.Deadline().has_value();
      Answer a = answers.front();
      // The last entry is never removed, so one answer is enough to script a venue that keeps
      // saying the same thing.
      if (answers.size() > 1) answers.pop_front();
      return a;
    };
  }
};

// The order as a venue acknowledges it: taken, with no fill and no price yet.
OrderResult ack() {
  OrderResult r;
  r.OrderID = "ord-1";
  r.Status = "pending";
  r.Quantity = 0.5;
  return r;
}

// Four reads need three pauses, 1.5 s in all, which is under the 3 s budget. With instant reads
// the attempts therefore run out before the time does.
const FillReadback kPolicy{"binance", 4, 500 * base::Millisecond, 3 * base::Second};

// The first answer is pending and costs one pause; the second has price and quantity, which ends
// the loop although two attempts are left. A resolved order logs nothing.
TEST(FillReadbackTest, FillFoundOnTheSecondRead) {
  base::LogCapture logs;
  FakeReadbackClock clock;
  ScriptedLookup lookup{
      {std::optional(status("pending")), std::optional(status("filled", 0.5, 100.2))}};
  OrderResult res = ack();
  ApplyFillReadback(base::Background(), kPolicy, &res, lookup.Fn(), clock);
  EXPECT_EQ(lookup.reads, 2);
  EXPECT_DOUBLE_EQ(res.FilledQty, 0.5);
  EXPECT_DOUBLE_EQ(res.AvgPrice, 100.2);
  EXPECT_EQ(res.Status, "filled");
  EXPECT_EQ(clock.sleeps, std::vector<base::Duration>{500 * base::Millisecond});
  EXPECT_TRUE(lookup.sawDeadline);
  EXPECT_TRUE(logs.Lines().empty());
}

// An end without a fill is final, so no pause is spent and the missing price is not logged as a
// problem.
TEST(FillReadbackTest, CancelledStopsAtOnce) {
  base::LogCapture logs;
  FakeReadbackClock clock;
  ScriptedLookup lookup{{std::optional(status("cancelled"))}};
  OrderResult res = ack();
  ApplyFillReadback(base::Background(), kPolicy, &res, lookup.Fn(), clock);
  EXPECT_EQ(lookup.reads, 1);
  EXPECT_EQ(res.Status, "cancelled");
  EXPECT_DOUBLE_EQ(res.AvgPrice, 0);
  EXPECT_TRUE(clock.sleeps.empty());
  EXPECT_TRUE(logs.Lines().empty());
}

TEST(FillReadbackTest, NeverPricedIsReportedWithoutAPrice) {
  base::LogCapture logs;
  FakeReadbackClock clock;
  ScriptedLookup lookup{{std::optional(status("pending"))}};
  OrderResult res = ack();
  // Differs from the scripted "pending" on purpose, so that an overwritten status would show.
  res.Status = "new";
  ApplyFillReadback(base::Background(), kPolicy, &res, lookup.Fn(), clock);
  EXPECT_EQ(lookup.reads, 4);
  EXPECT_EQ(clock.sleeps.size(), 3u);
  EXPECT_EQ(res.Status, "new");  // a pending answer with nothing filled is not authoritative
  EXPECT_EQ(logs.Lines(),
            std::vector<std::string>{
                "[binance] fill readback for order ord-1 completed 4 read(s) with no fill price; "
                "reporting the order without one rather than inventing a number"});
}

// An order the venue took, none of whose reads got an answer, is one of unknown outcome: a close
// so answered handed on as "pending" would read as not filled, and be sent again.
TEST(FillReadbackTest, AnOrderNoReadAnsweredForCannotTell) {
  struct Case {
    std::string name;
    std::deque<Answer> answers;
    std::string lastError;
  };
  // Three ways for a read to say nothing about this order: a failure, a state of some other order,
  // and a success without a state. The last leaves no error behind, hence "none" in the text.
  const std::vector<Case> cases = {
      {"every read fails",
       {base::Unexpected(base::NewError("HTTP 502")), base::Unexpected(base::NewError("HTTP 504"))},
       "HTTP 504"},
      {"every answer is about another order",
       {std::optional(status("filled", 3, 99, "ord-2"))},
       "readback answered with order ord-2, not the requested ord-1"},
      {"the venue does not know the order yet", {std::optional<ExchangeOrderStatus>()}, "none"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::LogCapture logs;
    FakeReadbackClock clock;
    ScriptedLookup lookup{c.answers};
    OrderResult res = ack();
    base::Error err = ApplyFillReadback(base::Background(), kPolicy, &res, lookup.Fn(), clock);
    // None of these answers ends the loop early, so all four attempts are used.
    EXPECT_EQ(lookup.reads, 4);
    EXPECT_TRUE(net::IsOutcomeUnknown(err)) << err.Text();
    EXPECT_TRUE(base::Is(err, ErrFillNotRead)) << err.Text();
    EXPECT_EQ(err.Text(),
              "binance: the venue acknowledged order ord-1, but none of 4 read(s) of it got an "
              "answer (last error: " +
                  c.lastError +
                  "), so whether it filled cannot be told: the venue acknowledged the order, but "
                  "its fill could not be read");
    // The order with id ord-2 reported 3 filled at 99; none of it may reach this result.
    EXPECT_DOUBLE_EQ(res.FilledQty, 0);
    EXPECT_EQ(res.Status, "pending");
  }

  // What the venue's own answer to the order said settles it without a read: a fill, or an end.
  for (const char* said : {"filled", "cancelled"}) {
    // All reads fail here too, but the status already in res decides: "filled" and "cancelled"
    // both make the failure go away.
    FakeReadbackClock clock;
    ScriptedLookup lookup{{base::Unexpected(base::NewError("HTTP 502"))}};
    OrderResult res = ack();
    res.Status = said;
    EXPECT_TRUE(ApplyFillReadback(base::Background(), kPolicy, &res, lookup.Fn(), clock).IsNil())
        << said;
  }
  FakeReadbackClock clock;
  ScriptedLookup lookup{{base::Unexpected(base::NewError("HTTP 502"))}};
  OrderResult part = ack();
  // A filled quantity settles it as well, even with the status still pending and no read answered.
  part.FilledQty = 0.2;
  base::LogCapture quiet;
  EXPECT_TRUE(ApplyFillReadback(base::Background(), kPolicy, &part, lookup.Fn(), clock).IsNil());
}

// The first pause gives 2 s, below 3 s, so a second read follows. Another would make 4 s and is
// refused before sleeping, which leaves two reads although four were allowed.
TEST(FillReadbackTest, BudgetEndsTheWait) {
  base::LogCapture logs;
  FakeReadbackClock clock;
  ScriptedLookup lookup{{std::optional(status("pending"))}};
  OrderResult res = ack();
  FillReadback policy = kPolicy;
  policy.Pause = 2 * base::Second;
  policy.Budget = 3 * base::Second;
  ApplyFillReadback(base::Background(), policy, &res, lookup.Fn(), clock);
  EXPECT_EQ(lookup.reads, 2);
  EXPECT_EQ(logs.Lines(),
            std::vector<std::string>{
                "[binance] fill readback for order ord-1 ran out of time after 2 read(s); the "
                "order stands on the venue and is reported without a price"});
}

// The cancel comes during the first pause, which still succeeds, so a second read is made. The
// next pause finds the context ended, and the read-back stops there with a log line instead of an
// error, because the venue did answer "pending".
TEST(FillReadbackTest, CancelledCallerEndsTheWait) {
  base::LogCapture logs;
  FakeReadbackClock clock;
  auto [ctx, cancel] = base::WithCancel(base::Background());
  ScriptedLookup lookup{{std::optional(status("pending"))}};
  clock.onSleep = cancel;  // the caller gives up during the first pause
  OrderResult res = ack();
  FillReadback policy = kPolicy;
  policy.Budget = base::Duration();
  ApplyFillReadback(ctx, policy, &res, lookup.Fn(), clock);
  EXPECT_EQ(lookup.reads, 2);
  EXPECT_TRUE(lookup.sawDeadline);  // no budget of its own: the bound still holds
  ASSERT_EQ(logs.Lines().size(), 1u);
  EXPECT_NE(logs.Lines()[0].find("ran out of time after 2 read(s)"), std::string::npos);
}

// Only the first answer is about another order. The pending ones after it answer for ord-1, so the
// result is nil, and the mismatch is cleared from the last error: the log line speaks of a missing
// price.
TEST(FillReadbackTest, AnswerForAnotherOrderChangesNothing) {
  base::LogCapture logs;
  FakeReadbackClock clock;
  ScriptedLookup lookup{
      {std::optional(status("filled", 3, 99, "ord-2")), std::optional(status("pending"))}};
  OrderResult res = ack();
  EXPECT_TRUE(ApplyFillReadback(base::Background(), kPolicy, &res, lookup.Fn(), clock).IsNil());
  EXPECT_EQ(lookup.reads, 4);
  EXPECT_DOUBLE_EQ(res.FilledQty, 0);
  EXPECT_DOUBLE_EQ(res.AvgPrice, 0);
  EXPECT_EQ(res.Status, "pending");
  ASSERT_EQ(logs.Lines().size(), 1u);
  EXPECT_NE(logs.Lines()[0].find("completed 4 read(s) with no fill price"), std::string::npos);
}

// A read-back that met a state nobody mapped, and learned nothing known after it, hands that
// failure back, so that the placement can say it cannot tell; one that learned a fill, an end or
// a known state after it hands back nothing.
TEST(FillReadbackTest, AnUnknownStateAtTheEndCannotTell) {
  base::LogCapture logs;
  // Built through KnownOrderState itself, so the script carries the same wrapped causes that a
  // connector using that function would return.
  const Answer unknown = base::Unexpected(KnownOrderState("mexc", status("", 0, 0), "7").error());
  struct Case {
    std::string name;
    std::deque<Answer> answers;
    bool wantUnknown;
  };
  // What counts is whether a known state came after the unknown one. A plain failure in between or
  // afterwards does not take the unknown state back, while "pending", a fill or a cancel does.
  const std::vector<Case> cases = {
      {"every read unknown", {unknown}, true},
      {"unknown after a failure", {base::Unexpected(base::NewError("HTTP 502")), unknown}, true},
      {"a failure after an unknown state",
       {unknown, base::Unexpected(base::NewError("HTTP 502"))},
       true},
      {"pending after an unknown state", {unknown, std::optional(status("pending"))}, false},
      {"filled", {unknown, std::optional(status("filled", 0.5, 100))}, false},
      {"cancelled", {unknown, std::optional(status("cancelled"))}, false},
  };
  for (const Case& c : cases) {
    FakeReadbackClock clock;
    ScriptedLookup lookup{c.answers};
    OrderResult res = ack();
    base::Error err = ApplyFillReadback(base::Background(), kPolicy, &res, lookup.Fn(), clock);
    EXPECT_EQ(!err.IsNil(), c.wantUnknown) << c.name;
    if (c.wantUnknown) {
      EXPECT_TRUE(base::Is(err, ErrUnknownOrderState)) << c.name;
      // The marker added by KnownOrderState has to survive the way through the read-back, since
      // callers use it to avoid sending an order again.
      EXPECT_TRUE(net::IsOutcomeUnknown(err)) << c.name;
    }
  }
}

TEST(OrderAnswerTest, AnotherOrderOrAnUnknownStateCannotTell) {
  EXPECT_TRUE(AnswerForAnotherOrder("binance", "8", "8").IsNil());
  EXPECT_TRUE(AnswerForAnotherOrder("binance", "8", "").IsNil()) << "the answer names no id";
  base::Error other = AnswerForAnotherOrder("binance", "8", "7");
  EXPECT_EQ(other.Text(),
            "binance: asked about order 8, the venue answered about order 7; the state of 8 "
            "cannot be told from that answer: the venue's answer is about another order than the "
            "one asked for");
  EXPECT_TRUE(base::Is(other, ErrAnswerForAnotherOrder));
  EXPECT_TRUE(net::IsOutcomeUnknown(other));

  // The program's own five words pass through unchanged.
  for (const char* known : {"pending", "partial", "filled", "cancelled", "rejected"}) {
    auto st = KnownOrderState("okx", status(known), known);
    ASSERT_TRUE(st.has_value()) << known;
    EXPECT_EQ(st->Status, known);
  }
  // "Filled" is here because the comparison is case-sensitive, and "new" because it is a venue's
  // word that was not mapped to "pending".
  for (const char* unknown : {"", "expired", "new", "Filled"}) {
    auto st = KnownOrderState("okx", status(unknown), unknown);
    ASSERT_FALSE(st.has_value()) << unknown;
    EXPECT_TRUE(base::Is(st.error(), ErrUnknownOrderState)) << unknown;
    EXPECT_TRUE(net::IsOutcomeUnknown(st.error())) << unknown;
  }
  // A blank state is shown as "(none)", so the sentence stays readable.
  EXPECT_EQ(KnownOrderState("mexc", status(""), "").error().Text(),
            "mexc: order ord-1 is in the state (none), which this program does not know, so "
            "whether it is open, filled or gone cannot be told: the venue reported an order state "
            "this program does not know");
}

// The first read fails and the other three succeed with no state. Such an empty success must not
// wipe the timeout, which is the more useful cause to report.
TEST(FillReadbackTest, EmptyAnswersKeepTheLastFailure) {
  base::LogCapture logs;
  FakeReadbackClock clock;
  ScriptedLookup lookup{
      {base::Unexpected(base::NewError("timeout")), std::optional<ExchangeOrderStatus>()}};
  OrderResult res = ack();
  base::Error err = ApplyFillReadback(base::Background(), kPolicy, &res, lookup.Fn(), clock);
  EXPECT_NE(err.Text().find("(last error: timeout)"), std::string::npos) << err.Text();
}

// Read one sets 0.2 filled without a price, so the loop goes on; read two has only zeros and an
// empty status, and changes nothing; read three completes the order.
TEST(FillReadbackTest, PartialFillKeepsReadingAndKeepsWhatItLearned) {
  FakeReadbackClock clock;
  // The quantity arrives first, the price later; an answer without an id is for this order.
  ScriptedLookup lookup{{std::optional(status("partial", 0.2)), std::optional(status("", 0, 0)),
                         std::optional(status("filled", 0.5, 101, ""))}};
  OrderResult res = ack();
  ApplyFillReadback(base::Background(), kPolicy, &res, lookup.Fn(), clock);
  EXPECT_EQ(lookup.reads, 3);
  EXPECT_DOUBLE_EQ(res.FilledQty, 0.5);
  EXPECT_DOUBLE_EQ(res.AvgPrice, 101);
  EXPECT_EQ(res.Status, "filled");
}

// Attempts of 0 is raised to 1, and the attempt check comes before the pause, so the one-second
// pause is never slept.
TEST(FillReadbackTest, AttemptsBelowOneReadOnce) {
  FakeReadbackClock clock;
  ScriptedLookup lookup{{std::optional(status("pending"))}};
  OrderResult res = ack();
  ApplyFillReadback(base::Background(), {"okx", 0, base::Second, base::Duration()}, &res,
                    lookup.Fn(), clock);
  EXPECT_EQ(lookup.reads, 1);
  EXPECT_TRUE(clock.sleeps.empty());
}

// A null result, an empty order id and a null lookup each return before the first read, and none
// of them logs.
TEST(FillReadbackTest, NothingToDo) {
  base::LogCapture logs;
  FakeReadbackClock clock;
  ScriptedLookup lookup{{std::optional(status("filled", 1, 1))}};
  ApplyFillReadback(base::Background(), kPolicy, nullptr, lookup.Fn(), clock);
  OrderResult noID;
  ApplyFillReadback(base::Background(), kPolicy, &noID, lookup.Fn(), clock);
  OrderResult res = ack();
  ApplyFillReadback(base::Background(), kPolicy, &res, nullptr, clock);
  EXPECT_EQ(lookup.reads, 0);
  EXPECT_TRUE(logs.Lines().empty());
}

// Uses the default clock, so a wrong decision would really wait. The pause of a day is longer than
// any allowed budget, so it is refused by arithmetic after the first read and the test cannot
// hang.
TEST(FillReadbackTest, RealClockReturnsAtOnceForAnEndedCaller) {
  base::LogCapture logs;
  auto [ctx, cancel] = base::WithCancel(base::Background());
  cancel();
  ScriptedLookup lookup{{std::optional(status("pending"))}};
  OrderResult res = ack();
  ApplyFillReadback(ctx, {"kraken", 3, 24 * 60 * base::Minute, base::Duration()}, &res,
                    lookup.Fn());
  EXPECT_EQ(lookup.reads, 1);
  ASSERT_EQ(logs.Lines().size(), 1u);
  EXPECT_NE(logs.Lines()[0].find("ran out of time after 1 read(s)"), std::string::npos);
}

// Filled and Unconfirmed are checked separately, because "not filled" has two meanings: surely
// ended, or perhaps still to fill.
TEST(CloseVerdictTest, Table) {
  struct Row {
    // An empty optional stands for a null result pointer.
    std::optional<OrderResult> res;
    bool filled;
    // Only a part of the reason, searched for as a substring; a filled row must have an empty
    // reason instead.
    std::string reasonHas;
    bool unconfirmed = false;
  };
  auto r = [](std::string status, double filled) {
    OrderResult o;
    o.Status = std::move(status);
    o.FilledQty = filled;
    return std::optional(o);
  };
  // Quantity wins over status: "cancelled" with 0.3 and "pending" with 2 are both fills. With
  // nothing filled, the trimmed and lower-cased word decides.
  const std::vector<Row> rows = {
      {r(" Canceled ", 0), false, "the venue cancelled the close before it filled"},
      {r("cancelled", 0), false, "immediate-or-cancel at the touch found no resting size"},
      {r("REJECTED", 0), false, "the venue rejected the close order"},
      {r("cancelled", 0.3), true, ""},
      {r("filled", 0), true, ""},
      {r(" Filled", 0), true, ""},
      {r("pending", 2), true, ""},
      // Accepted but not known to have filled or ended: it may still fill.
      {r("pending", 0), false, "has not confirmed that it filled (status \"pending\"", true},
      {r("new", 0), false, "(status \"new\", nothing filled yet), so it may still fill", true},
      {r("", 0), false, "has not confirmed that it filled", true},
      {r("partial", 0), false, "has not confirmed that it filled", true},
      {r("expired_in_match", 0), false, "has not confirmed that it filled", true},
      {std::nullopt, false, "no result for the close", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.res ? base::Sprintf("%q %g", row.res->Status, row.res->FilledQty) : "none");
    const CloseVerdict v = CloseOrderFilled(row.res ? &*row.res : nullptr);
    EXPECT_EQ(v.Filled, row.filled);
    EXPECT_EQ(v.Unconfirmed, row.unconfirmed);
    if (row.filled) {
      EXPECT_EQ(v.Reason, "");
    } else {
      EXPECT_NE(v.Reason.find(row.reasonHas), std::string::npos) << v.Reason;
    }
  }
  // The table matches fragments; this pins the whole sentence once, using the one-l spelling.
  OrderResult cancelled;
  cancelled.Status = "canceled";
  EXPECT_EQ(CloseOrderFilled(&cancelled).Reason,
            "the venue cancelled the close before it filled (immediate-or-cancel at the touch "
            "found no resting size)");
}

// A close that the read-back confirms becomes filled; one it cannot confirm is unconfirmed.
// The longest a road holding the twin lock waits behind the read-back of its order, on each
// venue's policy, when every read answers "pending" at once or takes a second: the read-back ends
// within kMaxReadbackWait (a read in flight is cut there by its context), an order still unfilled
// is handed back as the venue left it, and no pause is slept for a read that will not follow.
TEST(FillReadbackTest, TheHoldBehindTheLockStaysWithinTheBoundOnEveryVenue) {
  using base::Millisecond;
  using base::Second;
  // The rows fit a bound of 3 s. Kraken with instant reads: read, pause 2 s, read, then 2 + 2 >= 3
  // refuses the next pause. With 1 s reads, 1 + 2 >= 3 refuses even the first one.
  const struct Case {
    FillReadback policy;
    // Empty means the read takes no fake time.
    base::Duration read;  // how long each read takes
    int reads;
    // Fake time from start to return, reads and pauses together. Phemex with 1 s reads: 1 s read,
    // 1 s pause, 1 s read makes 3 s, and a further pause would end at 4 s. For mexc_spot, three
    // pauses of 0.8 s make 2.4 s and a fourth would reach 3.2 s.
    base::Duration hold;
  } cases[] = {
      // Before: pauses of 6 s, 12 s with slow reads.
      {{"kraken", 4, 2 * Second, kMaxReadbackWait}, {}, 2, 2 * Second},
      {{"kraken", 4, 2 * Second, kMaxReadbackWait}, Second, 1, Second},
      // Before: the same.
      {{"kraken_spot", 4, 2 * Second, kMaxReadbackWait}, {}, 2, 2 * Second},
      // Before: pauses of 5 s, 10 s in all, 25 s with slow reads.
      {{"phemex", 3, Second, kMaxReadbackWait}, {}, 3, 2 * Second},
      {{"phemex", 3, Second, kMaxReadbackWait}, Second, 2, 3 * Second},
      // Before: 4 s, 15 s with slow reads.
      {{"mexc", 3, 2 * Second, kMaxReadbackWait}, {}, 2, 2 * Second},
      {{"kucoin", 3, 2 * Second, kMaxReadbackWait}, {}, 2, 2 * Second},
      // Before: 3.2 s, 10 s with slow reads.
      {{"mexc_spot", 5, 800 * Millisecond, kMaxReadbackWait}, {}, 4, 2400 * Millisecond},
      // Before: 10.5 s, 15 s with slow reads.
      {{"kucoin_spot", 8, 1500 * Millisecond, kMaxReadbackWait}, {}, 2, 1500 * Millisecond},
      // Before: 2 s, 8 s with slow reads.
      {{"bybit", 3, Second, kMaxReadbackWait}, {}, 3, 2 * Second},
      {{"okx", 3, Second, kMaxReadbackWait}, {}, 3, 2 * Second},
      {{"binance_spot", 3, Second, kMaxReadbackWait}, Second, 2, 3 * Second},
      // A policy that asks for more than the bound gets the bound.
      {{"any", 10, Second, 30 * Second}, {}, 3, 2 * Second},
      {{"any", 10, Second, base::Duration()}, {}, 3, 2 * Second},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.policy.Venue + " read " + c.read.String());
    FakeReadbackClock clock;
    const base::SteadyTime start = clock.Now();
    ScriptedLookup lookup{{std::optional(status("pending"))}};
    // Moves the clock before answering, as a slow venue would, so the time of the read counts
    // against the budget.
    auto timed = [&](const base::Context& ctx, const std::string& id) {
      clock.Advance(c.read);
      return lookup.Fn()(ctx, id);
    };
    OrderResult res = ack();
    EXPECT_TRUE(ApplyFillReadback(base::Background(), c.policy, &res, timed, clock).IsNil());
    const base::Duration hold((clock.Now() - start).count());
    EXPECT_EQ(lookup.reads, c.reads);
    EXPECT_EQ(hold, c.hold);
    // Follows from the row's own number only while the table is right; kept apart so that an
    // edited row cannot quietly allow a hold beyond the bound.
    EXPECT_LE(hold, kMaxReadbackWait);
    EXPECT_EQ(res.Status, "pending");  // accepted, its fill unknown: neither filled nor ended
    EXPECT_DOUBLE_EQ(res.FilledQty, 0);
    EXPECT_DOUBLE_EQ(res.AvgPrice, 0);
  }
}

// Runs the two steps in the order a close needs them: the read-back fills in the result first, and
// the verdict is then taken from that same result.
TEST(CloseVerdictTest, ReadbackDecidesAPendingClose) {
  FakeReadbackClock clock;
  OrderResult res = ack();
  EXPECT_FALSE(CloseOrderFilled(&res).Filled);
  ScriptedLookup filled{{std::optional(status("filled", 0.5, 99))}};
  ApplyFillReadback(base::Background(), kPolicy, &res, filled.Fn(), clock);
  EXPECT_TRUE(CloseOrderFilled(&res).Filled);

  base::LogCapture quiet;
  OrderResult stuck = ack();
  ScriptedLookup pending{{std::optional(status("pending"))}};
  ApplyFillReadback(base::Background(), kPolicy, &stuck, pending.Fn(), clock);
  EXPECT_FALSE(CloseOrderFilled(&stuck).Filled);
  // A close that stays pending must come out as unconfirmed, so it is not mistaken for one that
  // surely did not happen.
  EXPECT_TRUE(CloseOrderFilled(&stuck).Unconfirmed);
}

TEST(PartialFillTest, OptionsAndOrdersThatEndedShort) {
  // Leaves the status empty, so only the option rule can make such an order partial.
  auto filled = [](double q) {
    OrderResult o;
    o.FilledQty = q;
    return o;
  };
  OrderResult a = filled(0.4);
  PartialFill p = PartialFillOfFullClose("BTC-27DEC24-60000-P", 1.0, &a);
  EXPECT_TRUE(p.Partial);
  EXPECT_DOUBLE_EQ(p.Fraction, 0.4);

  // Above 0.999999999 of the request, so the missing part is treated as rounding and the close as
  // whole.
  OrderResult b = filled(0.9999999995);
  EXPECT_FALSE(PartialFillOfFullClose("BTC-27DEC24-60000-P", 1.0, &b).Partial);
  // The same 0.4 of 1.0 as above, but the symbol is no option and the empty status gives no sign
  // that the order ended short.
  EXPECT_FALSE(PartialFillOfFullClose("BTCUSDT", 1.0, &a).Partial);
  EXPECT_DOUBLE_EQ(PartialFillOfFullClose("BTCUSDT", 1.0, &a).Fraction, 0);
  // Nothing filled is no partial fill. The next lines cover a zero request, which would otherwise
  // be divided by, and a null result.
  OrderResult none = filled(0);
  EXPECT_FALSE(PartialFillOfFullClose("BTC-27DEC24-60000-P", 1.0, &none).Partial);
  EXPECT_FALSE(PartialFillOfFullClose("BTC-27DEC24-60000-P", 0, &a).Partial);
  EXPECT_FALSE(PartialFillOfFullClose("BTC-27DEC24-60000-P", 1.0, nullptr).Partial);
  // Blanks and lower case do not hide an option name; 0.4 of 2.0 is a fraction of 0.2.
  EXPECT_TRUE(PartialFillOfFullClose(" eth-3jan25-3500-c ", 2.0, &a).Partial);

  // Any other close is short when its order says it ended, or stands, with part of it filled.
  struct Case {
    std::string status;
    double filled;
    bool partial;
  };
  // "filled" with 0.4 of 1.0 is taken at its word, and so are an empty and a pending status. A
  // cancel with the full 1.0 or with 0 filled falls outside the range before its status is looked
  // at.
  const std::vector<Case> cases = {{"cancelled", 0.4, true},  {"Canceled", 0.4, true},
                                   {"partial", 0.4, true},    {"filled", 0.4, false},
                                   {"", 0.4, false},          {"pending", 0.4, false},
                                   {"cancelled", 1.0, false}, {"cancelled", 0, false}};
  for (const Case& c : cases) {
    OrderResult r = filled(c.filled);
    r.Status = c.status;
    PartialFill p = PartialFillOfFullClose("BTCUSDT", 1.0, &r);
    EXPECT_EQ(p.Partial, c.partial) << c.status << " " << c.filled;
    EXPECT_DOUBLE_EQ(p.Fraction, c.partial ? c.filled : 0) << c.status << " " << c.filled;
  }
}

TEST(OptionNameTest, DeribitNames) {
  // Days of one and two digits both count, as do surrounding blanks and lower case.
  for (const char* yes : {"BTC-27DEC24-60000-P", "ETH-3JAN25-3500-C", " btc-27dec24-60000-p "}) {
    EXPECT_TRUE(IsDeribitOptionName(yes)) << yes;
  }
  // Each of these breaks one part of the pattern: no date at all, no C or P, a four-digit year, a
  // three-digit day, or a letter other than C and P.
  for (const char* no : {"BTCUSDT", "BTC-PERPETUAL", "BTC-27DEC24-60000", "BTC-27DEC2024-60000-P",
                         "BTC-127DEC24-60000-P", "BTC-27DEC24-60000-X", ""}) {
    EXPECT_FALSE(IsDeribitOptionName(no)) << no;
  }
}

TEST(VenueStatusTest, PhemexMapping) {
  // The last row is a word without a mapping: it comes back lower-cased and not as "rejected", so
  // later checks can tell that it is unknown.
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"New", "pending"},
      {"Init", "pending"},
      {"Created", "pending"},
      {"Triggered", "pending"},
      {"Untriggered", "pending"},
      {"Filled", "filled"},
      {" PartiallyFilled ", "partial"},
      {"Canceled", "cancelled"},
      {"Cancelled", "cancelled"},
      {"Rejected", "rejected"},
      {"Deactivated", "rejected"},
      {"Expired", "expired"},
  };
  for (const auto& [in, want] : rows) EXPECT_EQ(MapPhemexOrderStatus(in), want) << in;
}

TEST(VenueStatusTest, AcceptedSetsAndRejections) {
  for (const char* s : {"placed", " Untouched", "partiallyFilled", "FILLED"}) {
    EXPECT_TRUE(KrakenSendStatusAccepted(s)) << s;
  }
  // "cancelled" is an accepted word for Phemex but not for a Kraken send.
  for (const char* s : {"insufficientAvailableFunds", "cancelled", ""}) {
    EXPECT_FALSE(KrakenSendStatusAccepted(s)) << s;
  }
  // Only the words the venue documents as turning an order away refuse it.
  for (const char* s : {"insufficientAvailableFunds", " invalidSize", "cancelled",
                        "iocWouldNotExecute", "wouldNotReducePosition"}) {
    EXPECT_TRUE(KrakenSendStatusRefused(s)) << s;
  }
  // "placed" is accepted; the other words here are in neither Kraken set, so a caller must not
  // conclude that the order was turned away.
  for (const char* s :
       {"", "unknownError", "clientOrderIdAlreadyExist", "placed", "somethingNew"}) {
    EXPECT_FALSE(KrakenSendStatusRefused(s)) << s;
  }
  for (const char* s : {"Created", "Init", "New", "Untriggered", "Triggered", "PartiallyFilled",
                        "Filled", "Canceled", "Cancelled"}) {
    EXPECT_TRUE(PhemexOrdStatusAccepted(s)) << s;
  }
  EXPECT_FALSE(PhemexOrdStatusAccepted("Rejected"));

  // The status is trimmed but keeps its case in the text, unlike in the comparisons.
  EXPECT_EQ(KrakenSendStatusError(" invalidSize ", "{\"result\":\"success\"}").Text(),
            "kraken rejected the order: invalidSize (response: {\"result\":\"success\"})");
  EXPECT_EQ(KrakenSendStatusError("  ", "{}").Text(),
            "kraken rejected the order: (no sendStatus.status in the response) (response: {})");
  EXPECT_EQ(PhemexOrdStatusError("", "{}").Text(),
            "phemex rejected the order: (no ordStatus in the response) (response: {})");
  // Longer than the 512-byte limit, to show that a quoted body is cut inside the error text too.
  const std::string big(600, 'x');
  EXPECT_EQ(PhemexOrdStatusError("Rejected", big).Text(),
            "phemex rejected the order: Rejected (response: " + std::string(512, 'x') +
                "... (truncated))");
}

TEST(VenueBodyTest, CutAt512Bytes) {
  // Exactly at the limit, which still counts as fitting: nothing is cut and no marker is added.
  const std::string exact(512, 'a');
  EXPECT_EQ(truncateVenueBody(exact), exact);
  // The tail uses another letter, so a cut at the wrong place would show up in the comparison.
  std::string long_body(512, 'b');
  long_body += std::string(88, 'c');
  EXPECT_EQ(truncateVenueBody(long_body), std::string(512, 'b') + "... (truncated)");
  EXPECT_EQ(truncateVenueBody(""), "");
}

TEST(NoRedirectTest, RefusesEveryRedirect) {
  net::Request first;
  // User info, path and query must all be missing from the text expected below; just the host is
  // quoted.
  first.url = "https://user:pw@fapi.binance.com/fapi/v1/order?signature=abc";
  net::Request redirected;
  // Has a port, which stays part of the host in the text.
  redirected.url = "http://evil.example:8080/collect?key=1";
  const base::Error err = noRedirect(redirected, {first});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(),
            "refusing to follow a redirect from fapi.binance.com to evil.example:8080: an "
            "exchange API must not redirect, and following it would send the API credentials to "
            "a host the customer did not authorize");
}

// A minimal typed error detail, used to check that its type can still be found afterwards.
struct DetailForTest {
  std::string Text() const { return "typed detail"; }
};

TEST(BeforeOrderSentTest, DropsOnlyTheOutcomeCause) {
  // The mark sits in the middle of the chain, below one wrapping text and above the deadline
  // cause, so removing it must keep what is on both sides.
  const base::Error sent =
      net::WithOutcomeUnknown(base::Errorf("read: %w", base::ErrDeadlineExceeded));
  const base::Error chain = base::Errorf("get position for close: %w", sent);
  ASSERT_TRUE(net::IsOutcomeUnknown(chain));
  const base::Error stripped = BeforeOrderSent(chain);
  EXPECT_FALSE(net::IsOutcomeUnknown(stripped));
  EXPECT_TRUE(base::Is(stripped, base::ErrDeadlineExceeded));
  // Log texts stay the same; only what the error can be matched against changes.
  EXPECT_EQ(stripped.Text(), chain.Text());

  // A typed failure the sentinel was added beside comes back whole.
  const base::Error typed = base::NewTypedError(DetailForTest{});
  const base::Error back = BeforeOrderSent(net::WithOutcomeUnknown(typed));
  // Compares identity, not text: the original error object has to come back, not a rebuilt one
  // with the same words.
  EXPECT_TRUE(back.SameAs(typed));
  EXPECT_NE(base::As<DetailForTest>(back), nullptr);

  // Failures without the sentinel, and nil, are left as they are.
  EXPECT_TRUE(BeforeOrderSent(typed).SameAs(typed));
  EXPECT_FALSE(BeforeOrderSent(base::Error()));
  // The bare cause stays a failure, so nothing reads it as success.
  const base::Error bare = BeforeOrderSent(net::ErrOutcomeUnknown);
  EXPECT_TRUE(bare);
  EXPECT_FALSE(net::IsOutcomeUnknown(bare));
}

}  // namespace verdicts_test
}  // namespace zelvor::broker
