/*
 * Runs Lifecycle::ReplaceProtection and its short form Protect against scripted connectors and
 * checks what the caller gets back: the stop now resting, the error and its causes, and the
 * quantity sold. The capability types passed to NewFakeConnector decide which branch of
 * ReplaceProtection runs, so a test picks its path by them: a sized stop, a reporter of stop ids,
 * or plain ModifyTPSL. Answers must be scripted before the call, and the calls the fake recorded
 * are read after it. The last test uses the real MEXC connector over a fake venue instead, and
 * judges the result by the stop orders left there.
 */
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.h"
#include "base/log.h"
#include "broker/connector.h"
#include "broker/mexc/mexc.h"
#include "execution/lifecycle.h"
#include "net/outcome.h"
#include "testing/fake_connector.h"
#include "testing/fake_mexc.h"

namespace zelvor::execution {
namespace protection_test {

using testing::FakeConnector;
using Lines = std::vector<std::string>;

// Kept as a named value because one test looks for this very error in the returned chain with
// base::Is, which shows that wrapping kept the cause and not just its text.
const base::Error kRefused = base::NewError("stop refused");
const base::Error kCancelFailed = base::NewError("cancel failed");

// Turns the recorded calls into text in the order they were made, so one comparison checks
// methods, arguments and sequence together.
std::vector<std::string> callsOf(const FakeConnector& fake) {
  std::vector<std::string> out;
  for (const auto& c : fake.Calls()) out.push_back(c.String());
  return out;
}

// The app's resting stop s1 (2 at 100) as the venue lists it, and another holding's stop on
// the same symbol.
broker::Order ownStop(std::string id, double level, std::string client = "sl-1") {
  // The quantity is 2 at any level, the same as the opened size the sized-stop moves pass. A
  // placement of another size therefore has to come from what the venue says was filled.
  return broker::Order{.OrderID = std::move(id),
                       .Symbol = "BTCUSDT",
                       .Side = "sell",
                       .OrderType = "stop_loss",
                       .Quantity = 2,
                       .StopPrice = level,
                       .ClientOrderID = std::move(client)};
}
// Listed both before and after the cancel, so a move that took its target from the symbol alone
// could pick this stop instead of s1.
const broker::Order kOtherHolding = ownStop("s9", 80, "sl-9");

// An error marked this way leaves open whether the request took effect, unlike the plain kRefused.
// The move has to settle the question by reading the venue: after a lost cancel it looks whether
// the old stop is still listed, after a lost placement whether the new one is.
base::Error noVerdict(std::string text) {
  return net::WithOutcomeUnknown(base::NewError(std::move(text)));
}

// The sized-stop venue: the app's stop is a coin-reserving order of its own, moved by the one
// stop-move engine over the venue's listing, cancel and sized placement.
TEST(ReplaceProtection, SizedStopMoves) {
  using Listing = base::Result<std::vector<broker::Order>>;
  // One move of the stop: the first fields script the venue, the want fields say what must come
  // back. An empty wantErr means success, while an empty wantCalls means the call sequence is not
  // compared for that case.
  struct Case {
    std::string name;
    std::vector<Listing> listings;  // the answers of GetOpenOrders, in order
    Listing listed;                 // then this one, every time
    std::optional<base::Error> cancel;
    std::vector<base::Result<std::string>> stops;  // answers of SetStopLossSized, in order
    // How the venue reads the recorded stop by its id (none: as the fake answers by default).
    std::optional<base::Result<broker::ExchangeOrderStatus>> stopRead;
    // The stop the caller should record next. After a failure it can be the old stop, a re-armed
    // one under a new id, or none.
    RestingStop want;
    std::string wantErr;
    // Whether ErrProtectionLost is in the error chain. It can be true while want still names s1:
    // when the old stop's state cannot be read, the failure carries that stop itself, since
    // restingAfter would otherwise answer ErrProtectionLost with an empty RestingStop.
    bool lost = false;
    Lines wantCalls;
    double wantSold = 0;  // what the replaced stop had sold of the holding
  };
  // The listing as it stands while s1 rests, and below it the one that confirms s1 is gone. A case
  // whose default listing is the first never sees the cancel confirmed, so nothing may be placed.
  const std::vector<broker::Order> before = {ownStop("s1", 100), kOtherHolding};
  const std::vector<broker::Order> after = {kOtherHolding};
  const Listing unread = base::Unexpected(base::NewError("listing failed"));
  // FilledQty stays zero, so this stop ended without selling and the new one must cover the full
  // 2.
  const broker::ExchangeOrderStatus gone{.Quantity = 2, .Status = "cancelled"};
  // Each case starts from s1 at 100 with 2 opened and asks for 105. If s1 sold 0.5 before its
  // cancel took hold, the new stop covers 2 - 0.5 = 1.5 and Sold reports 0.5. If 105 is refused,
  // the second scripted placement answers the re-arm at 100: success gives s3 at 100, a second
  // refusal leaves no stop. Where s1 may have sold the holding and its state cannot be read, no
  // placement is scripted, because a new stop could sell coins that are already gone.
  const std::vector<Case> cases = {
      {.name = "moved",
       .listings = {before},
       .listed = after,
       .stops = {std::string("s2")},
       .want = {"s2", 105},
       .wantCalls = {"GetOpenOrders()", "CancelOrderForSymbol(BTCUSDT, s1)", "GetOpenOrders()",
                     "GetOrderStatus(s1)", "SetStopLossSized(BTCUSDT, 105, 2)"}},
      {.name = "the cancelled stop had sold a part: the new one covers what is left",
       .listings = {before},
       .listed = after,
       .stops = {std::string("s2")},
       .stopRead =
           broker::ExchangeOrderStatus{
               .Quantity = 2, .FilledQty = 0.5, .AvgPrice = 99, .Status = "cancelled"},
       .want = {"s2", 105},
       .wantCalls = {"GetOpenOrders()", "CancelOrderForSymbol(BTCUSDT, s1)", "GetOpenOrders()",
                     "GetOrderStatus(s1)", "SetStopLossSized(BTCUSDT, 105, 1.5)"},
       .wantSold = 0.5},
      {.name = "refused, rolled back",
       .listings = {before},
       .listed = after,
       .stops = {base::Unexpected(kRefused), std::string("s3")},
       .want = {"s3", 100},
       .wantErr = "binance_spot BTCUSDT: stop move to 105 refused (stop refused); the previous "
                  "stop at 100 was re-armed"},
      {.name = "refused, roll-back refused",
       .listings = {before},
       .listed = after,
       .stops = {base::Unexpected(kRefused), base::Unexpected(base::NewError("rearm refused"))},
       .want = {},
       .wantErr = "binance_spot BTCUSDT: STOP MOVE FAILED AND THE POSITION IS NOW UNPROTECTED -- "
                  "the previous stop at 100 was cancelled, the new stop at 105 was refused (stop "
                  "refused), and re-arming the previous level also failed (rearm refused): no "
                  "stop is resting at the venue",
       .lost = true},
      {.name = "cancel refused: nothing placed over the old stop",
       .listed = before,
       .cancel = kCancelFailed,
       .want = {"s1", 100},
       .wantErr = "binance_spot: modify tp/sl on BTCUSDT: cancel the resting stop s1 (sl-1) "
                  "refused, the previous stop still rests and nothing was placed: cancel failed",
       .wantCalls = {"GetOpenOrders()", "CancelOrderForSymbol(BTCUSDT, s1)", "GetOrderStatus(s1)"}},
      {.name = "cancel without a verdict, the old stop still listed: nothing placed",
       .listed = before,
       .cancel = noVerdict("cancel lost"),
       .want = {"s1", 100},
       .wantErr = "binance_spot: modify tp/sl on BTCUSDT: 1 cancelled order(s) still listed after "
                  "10 read(s); refusing to place over them"},
      {.name = "cancel without a verdict, the old stop gone",
       .listings = {before},
       .listed = after,
       .cancel = noVerdict("cancel lost"),
       .stops = {std::string("s2")},
       .stopRead = gone,
       .want = {"s2", 105}},
      {.name = "cancel without a verdict, the old stop gone, its state unread: nothing placed",
       .listings = {before},
       .listed = after,
       .cancel = noVerdict("cancel lost"),
       .stopRead = base::Unexpected(noVerdict("read timed out")),
       .want = {"s1", 100},
       .wantErr = "binance_spot: modify tp/sl on BTCUSDT: cancelling the stop s1 got no verdict "
                  "(cancel lost) and it is no longer listed, but its state could not be read (read "
                  "timed out); it may have sold the holding, so no new stop was placed: stop not "
                  "confirmed",
       .lost = true},
      {.name = "placed without a verdict, and it rests",
       .listings = {before, after},
       .listed = std::vector<broker::Order>{kOtherHolding, ownStop("s4", 105, "sl-4")},
       .stops = {base::Unexpected(noVerdict("placement lost"))},
       .want = {"s4", 105},
       .wantCalls = {"GetOpenOrders()", "CancelOrderForSymbol(BTCUSDT, s1)", "GetOpenOrders()",
                     "GetOrderStatus(s1)", "SetStopLossSized(BTCUSDT, 105, 2)", "GetOpenOrders()"}},
      {.name = "placed without a verdict, and the orders cannot be listed",
       .listings = {before, after},
       .listed = unread,
       .stops = {base::Unexpected(noVerdict("placement lost"))},
       .want = {},
       .wantErr = "binance_spot BTCUSDT: the new stop at 105 got no verdict (placement lost) and "
                  "the orders could not be listed to see whether it rests (listing failed): stop "
                  "not confirmed",
       .lost = true},
      {.name = "the recorded stop is gone: the new one goes out without a cancel",
       .listed = after,
       .stops = {std::string("s2")},
       .stopRead = gone,
       .want = {"s2", 105},
       .wantCalls = {"GetOpenOrders()", "GetOrderStatus(s1)", "SetStopLossSized(BTCUSDT, 105, 2)"}},
      {.name = "the recorded stop is gone, its state unread: it may have sold the holding",
       .listed = after,
       .stopRead = base::Unexpected(noVerdict("read timed out")),
       .want = {"s1", 100},
       .wantErr = "binance_spot: modify tp/sl on BTCUSDT: the stop s1 this app placed is no longer "
                  "listed at the venue and its state could not be read (read timed out); it may "
                  "have sold the holding, so no new stop was placed: stop not confirmed",
       .lost = true,
       .wantCalls = {"GetOpenOrders()", "GetOrderStatus(s1)"}},
      {.name = "the recorded stop filled: nothing goes out, and its id stays for its settlement",
       .listed = after,
       .stopRead = broker::ExchangeOrderStatus{.Quantity = 2, .FilledQty = 2, .Status = "filled"},
       .want = {"s1", 100},
       .wantErr = "binance_spot: modify tp/sl on BTCUSDT: this program's stop s1 at 100 filled at "
                  "the venue and closed the position; nothing was placed: broker: no position to "
                  "reduce",
       .wantCalls = {"GetOpenOrders()", "GetOrderStatus(s1)"}},
  };
  // A fresh fake for each case keeps leftover answers and recorded calls from reaching the next
  // one.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::LogCapture logs;
    // With the symbol-scoped cancel among its capabilities, the fake records cancels as
    // CancelOrderForSymbol; a later test leaves it out to reach CancelOrder.
    auto fake = testing::NewFakeConnector<broker::SizedProtector, broker::SymbolOrderCanceller>(
        "binance_spot");
    for (const auto& l : c.listings) fake->Script().GetOpenOrders.Push(l);
    // The default answers any further read, so a case need not script how often the engine lists
    // while it waits for a cancel to show. One case runs through 10 such reads.
    fake->Script().GetOpenOrders.SetDefault(c.listed);
    if (c.cancel) fake->Script().CancelOrderForSymbol.Push(base::Unexpected(*c.cancel));
    // The first answer goes to the new stop at 105, a second one to the re-arm at 100.
    for (const auto& st : c.stops) fake->Script().SetStopLossSized.Push(st);
    if (c.stopRead) fake->Script().GetOrderStatus.Push(*c.stopRead);
    // The listings that confirm a cancel wait without sleeping.
    Lifecycle l{
        .Connector = fake,
        .Venue = "binance_spot",
        .Sleep = [](const base::Context&, base::Duration) -> base::Result<void> { return {}; }};
    // The arguments after the symbol are stop, take-profit, opened quantity and prior stop. The
    // prior's id and level are what the engine needs to find s1 and to re-arm it at 100.
    ProtectionOutcome got =
        l.ReplaceProtection(base::Background(), "BTCUSDT", 105, std::nullopt, 2, {"s1", 100});
    EXPECT_EQ(got.Resting, c.want);
    EXPECT_EQ(got.Err ? got.Err.Text() : "", c.wantErr);
    // Compared for successes and ordinary refusals too, so a refused cancel, which leaves s1
    // resting, must not be reported as lost protection.
    EXPECT_EQ(base::Is(got.Err, broker::ErrProtectionLost), c.lost);
    EXPECT_EQ(got.Sold.Quantity, c.wantSold);
    if (!c.wantCalls.empty()) {
      EXPECT_EQ(callsOf(*fake), c.wantCalls);
    }
    // Runs for cases without wantCalls as well, and passes with no iterations where nothing was
    // cancelled.
    for (const auto& call : fake->CallsTo("CancelOrderForSymbol")) {
      EXPECT_EQ(call.String(), "CancelOrderForSymbol(BTCUSDT, s1)") << "only this holding's stop";
    }
  }
}

// Covers two refusals of the new stop that differ in what rested before. With s1 cancelled and
// both placements refused, the chain must hold the re-arm error and ErrProtectionLost. With no
// prior stop, the same refusal takes no protection away, so only the refusal itself may be found.
TEST(ReplaceProtection, SizedStopFailuresKeepTheirCauses) {
  auto fake = testing::NewFakeConnector<broker::SizedProtector>("binance_spot");
  fake->Script().GetOpenOrders.Push(std::vector<broker::Order>{ownStop("s1", 100)});
  fake->Script().GetOpenOrders.SetDefault(std::vector<broker::Order>{});
  const base::Error rearmRefused = base::NewError("rearm refused");
  // Order matters here: this refuses the stop at 105, the next line refuses putting s1's level of
  // 100 back.
  fake->Script().SetStopLossSized.Push(base::Unexpected(kRefused));
  fake->Script().SetStopLossSized.Push(base::Unexpected(rearmRefused));
  Lifecycle l{.Connector = fake, .Venue = "binance_spot"};
  ProtectionOutcome got =
      l.ReplaceProtection(base::Background(), "BTCUSDT", 105, std::nullopt, 2, {"s1", 100});
  EXPECT_TRUE(base::Is(got.Err, rearmRefused)) << "the re-arm failure is a wrapped cause";
  EXPECT_TRUE(base::Is(got.Err, broker::ErrProtectionLost));
  // Without a symbol-scoped cancel, the contract's CancelOrder is used.
  EXPECT_EQ(fake->CallsTo("CancelOrder").at(0).String(), "CancelOrder(s1)");

  // A new fake drops the empty default listing and the recorded cancel of the first half.
  fake = testing::NewFakeConnector<broker::SizedProtector>("binance_spot");
  fake->Script().SetStopLossSized.Push(base::Unexpected(kRefused));
  got = Lifecycle{.Connector = fake, .Venue = "binance_spot"}.ReplaceProtection(
      base::Background(), "BTCUSDT", 105, std::nullopt, 2, {});
  // This failure text does not open with "BTCUSDT:", so withVenue puts a colon after the venue. A
  // text that does open with the symbol gets only a space, as in "binance_spot BTCUSDT: stop move
  // to 105 refused".
  EXPECT_EQ(got.Err.Text(), "binance_spot: set stop loss on BTCUSDT: stop refused");
  EXPECT_TRUE(base::Is(got.Err, kRefused));
  EXPECT_FALSE(base::Is(got.Err, broker::ErrProtectionLost)) << "no stop rested before";
  EXPECT_EQ(got.Resting, RestingStop{});
}

// Once the old stop is cancelled the move runs to its end, even when the caller's context ends:
// the position must not be left half moved.
TEST(ReplaceProtection, AMoveOutlivesTheCallersContext) {
  auto fake = testing::NewFakeConnector<broker::SizedProtector, broker::SymbolOrderCanceller>(
      "binance_spot");
  fake->Script().GetOpenOrders.Push(std::vector<broker::Order>{ownStop("s1", 100)});
  fake->Script().GetOpenOrders.SetDefault(std::vector<broker::Order>{});
  auto [ctx, cancel] = base::WithCancel(base::Background());
  // Ends the caller's context and still reports the cancel as done. From that moment no stop
  // rests, so giving up here would leave the position bare.
  fake->Script().CancelOrderForSymbol.SetHandler(
      [cancel = cancel](const base::Context&, const testing::FakeCall&) -> base::Result<void> {
        cancel();  // the caller gives up while the old stop is being cancelled
        return {};
      });
  // Starts false, so the test also fails if no placement is made. The handler writes to it by
  // reference and looks at the context the engine passes in: the caller's own would already be
  // done by then.
  bool placedLive = false;
  fake->Script().SetStopLossSized.SetHandler(
      [&](const base::Context& c, const testing::FakeCall&) -> base::Result<std::string> {
        placedLive = !c.Done();
        return std::string("s2");
      });
  ProtectionOutcome got = Lifecycle{.Connector = fake, .Venue = "binance_spot"}.ReplaceProtection(
      ctx, "BTCUSDT", 105, std::nullopt, 2, {"s1", 100});
  EXPECT_TRUE(placedLive);
  EXPECT_FALSE(got.Err) << got.Err.Text();
  EXPECT_EQ(got.Resting, (RestingStop{"s2", 105}));
}

// Two requests that end before the venue is called: a stop without a usable size, which is an
// error, and a take-profit alone, which is only logged.
TEST(ReplaceProtection, SizedVenueRefusalsAndTakeProfit) {
  {
    // Protect has no opened size, so a sized stop cannot be rested through it.
    auto fake = testing::NewFakeConnector<broker::SizedProtector>("binance_spot");
    // Protect passes an opened quantity of 0, which usable rejects because it is not above zero.
    // The refusal comes before the venue is looked up, hence the empty call list below.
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
    // Without a stop level the stop-move engine is skipped, so s1 at 100 comes back as it was and
    // the result is a success. The log line is the one sign that the take-profit was not placed.
    ProtectionOutcome got = Lifecycle{.Connector = fake, .Venue = "binance_spot"}.ReplaceProtection(
        base::Background(), "BTCUSDT", std::nullopt, 120, 2, {"s1", 100});
    EXPECT_FALSE(got.Err);
    EXPECT_EQ(got.Resting, (RestingStop{"s1", 100}));
    EXPECT_TRUE(fake->Calls().empty());
    EXPECT_EQ(logs.Lines(),
              Lines{"[execution] binance_spot BTCUSDT: the take-profit at 120 is not rested at "
                    "the venue, which holds only this app's stop of a holding (a take-profit sell "
                    "would claim the same coins)"});
  }
}

// Both early returns come before the connector's capabilities are looked at, so even a venue with
// sized stops gets no call and the prior stop is handed back untouched.
TEST(ReplaceProtection, NothingAskedAndOptions) {
  auto fake = testing::NewFakeConnector<broker::SizedProtector>("deribit");
  Lifecycle l{.Connector = fake, .Venue = "deribit"};
  ProtectionOutcome none =
      l.ReplaceProtection(base::Background(), "BTCUSDT", std::nullopt, std::nullopt, 2, {"s1", 99});
  EXPECT_FALSE(none.Err);
  EXPECT_EQ(none.Resting, (RestingStop{"s1", 99}));

  // The size of 1 is usable, so it is the symbol alone that causes the refusal.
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
  // One answer of ModifyTPSLReporting and what the caller must make of it, starting from the prior
  // stop r1 at 90.
  struct Case {
    std::string name;
    std::optional<double> stop;
    std::optional<double> tp;
    base::Result<std::string> answer;
    RestingStop want;
    std::string wantErr;
  };
  // On success the id comes from the venue but the level from the request: r2 at 95.5. On failure
  // a StopMoveFailure with known set wins, giving r3 at 90; ErrProtectionLost alone gives an empty
  // stop; anything else keeps r1. With only a take-profit asked, the reported r9 is ignored, as
  // recording it would replace the id of a stop that did not move.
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
      {"a failed move's re-armed stop reaches the caller",
       95.5,
       std::nullopt,
       base::Unexpected(base::NewTypedError(broker::StopMoveFailure{
           .text = "stop move refused", .known = true, .stopID = "r3", .stopLevel = 90})),
       {"r3", 90},
       "modify tp/sl: stop move refused"},
      {"a failed move that learnt nothing keeps the prior",
       95.5,
       std::nullopt,
       base::Unexpected(
           base::NewTypedError(broker::StopMoveFailure{.text = "listing failed", .known = false})),
       {"r1", 90},
       "modify tp/sl: listing failed"},
      {"take-profit only keeps the prior", std::nullopt, 120, std::string("r9"), {"r1", 90}, ""},
  };
  for (const auto& c : cases) {
    auto fake = testing::NewFakeConnector<broker::StopIDReporter>("bybit");
    fake->Script().ModifyTPSLReporting.SetDefault(c.answer);
    ProtectionOutcome got = Lifecycle{.Connector = fake, .Venue = "bybit"}.ReplaceProtection(
        base::Background(), "BTCUSDT", c.stop, c.tp, 2, {"r1", 90});
    EXPECT_EQ(got.Resting, c.want) << c.name;
    EXPECT_EQ(got.Err ? got.Err.Text() : "", c.wantErr) << c.name;
    // Exactly one call, so a failed modification is not tried again here.
    EXPECT_EQ(fake->CallsTo("ModifyTPSLReporting").size(), 1u) << c.name;
  }
  // Returns the bare ErrProtectionLost to show that the "modify tp/sl" wrapping keeps it reachable
  // for base::Is, which the table's text comparison cannot show.
  auto fake = testing::NewFakeConnector<broker::StopIDReporter>("bybit");
  fake->Script().ModifyTPSLReporting.SetDefault(base::Unexpected(broker::ErrProtectionLost));
  ProtectionOutcome lost = Lifecycle{.Connector = fake, .Venue = "bybit"}.ReplaceProtection(
      base::Background(), "BTCUSDT", 95, std::nullopt, 2, {"r1", 90});
  EXPECT_TRUE(base::Is(lost.Err, broker::ErrProtectionLost));
  // Take-profit before stop in the call.
  EXPECT_EQ(fake->CallsTo("ModifyTPSLReporting")[0].String(),
            "ModifyTPSLReporting(BTCUSDT, <nil>, 95)");
}

// With no extra capability the call falls through to ModifyTPSL. This path does not check the
// opened quantity, so 0 is accepted, and it learns no stop id, so the prior comes back as given,
// even though the stop asked for is 90 and the prior says 1.
TEST(ReplaceProtection, PlainVenueUsesModifyTPSL) {
  auto fake = testing::NewFakeConnector("okx");
  Lifecycle l{.Connector = fake, .Venue = "okx"};
  ProtectionOutcome got = l.ReplaceProtection(base::Background(), "BTCUSDT", 90, 120, 0, {"x", 1});
  EXPECT_FALSE(got.Err);
  EXPECT_EQ(got.Resting, (RestingStop{"x", 1}));
  // ReplaceProtection takes the stop first, the connector takes the take-profit first: 90 and 120
  // must arrive swapped.
  EXPECT_EQ(callsOf(*fake), Lines{"ModifyTPSL(BTCUSDT, 120, 90)"});

  fake->Script().ModifyTPSL.SetDefault(base::Unexpected(base::NewError("nope")));
  // Protect hands on only the error of the outcome; the resting stop is dropped, so a caller who
  // tracks stop ids needs ReplaceProtection.
  auto protect = l.Protect(base::Background(), "BTCUSDT", 90, std::nullopt);
  ASSERT_FALSE(protect.has_value());
  EXPECT_EQ(protect.error().Text(), "modify tp/sl: nope");
}

}  // namespace protection_test
}  // namespace zelvor::execution

namespace zelvor::execution {
namespace protection_test {

// MEXC names a stop order by the position it protects only, so a stop order of the position is
// this app's only when this app recorded it: the move replaces the one it recorded, through the
// real connector over its fake venue, the level it does not name carried over, and the user's own
// stop order on the same position stays.
TEST(ReplaceProtection, OnlyTheRecordedStopOrderOfAPositionIsReplaced) {
  auto venue = testing::FakeMEXCFutures::Start("k", "s");
  ASSERT_TRUE(venue.has_value()) << venue.error().Text();
  // Reset before the connector is built and again at the end, so that contract data cached around
  // this fake venue is not shared with other tests.
  broker::mexc::resetMEXCContractCache();
  (*venue)->SetPositions(
      R"([{"positionId":77,"symbol":"BTC_USDT","positionType":1,"openType":1,"state":1,)"
      R"("holdVol":3,"holdAvgPrice":65000,"leverage":10}])");
  (*venue)->SetStopOrders(
      R"([{"id":601,"symbol":"BTC_USDT","positionId":77,"stopLossPrice":60000,)"
      R"("takeProfitPrice":70000,"state":1},)"
      R"({"id":602,"symbol":"BTC_USDT","positionId":77,"stopLossPrice":58000,"state":1}])");
  auto conn = broker::mexc::NewMEXCConnector("k", "s", (*venue)->URL());
  ASSERT_TRUE(conn.has_value()) << conn.error().Text();
  const Lifecycle l{.Connector = broker::ConnectorPtr(std::move(*conn)), .Venue = "mexc"};

  // The id "601" is the one thing in this call that tells the app's order from 602, as both
  // protect position 77. No take-profit is passed, so the 70000 on order 601 would vanish with it
  // unless the move carried it over.
  ProtectionOutcome moved = l.ReplaceProtection(base::Background(), "BTCUSDT", 61000, std::nullopt,
                                                0.0003, {"601", 60000});
  ASSERT_FALSE(moved.Err) << moved.Err.Text();
  // The recorded stop order went; the user's own stop order on the same position stays.
  std::map<std::int64_t, std::int64_t> state;
  const base::json::Value stops = (*venue)->StopOrders();
  for (std::size_t i = 0; i < stops.Size(); ++i) {
    const base::json::Value& row = *stops.At(i);
    // Indexed by order id for the checks below. Reading a missing id from the map yields 0, so
    // order 601 counts as replaced whether its row changed state or went away, while 602 must
    // still be present with the state 1 it started with.
    state[row.Get("id")->AsInt64().value_or(0)] = row.Get("state")->AsInt64().value_or(0);
  }
  EXPECT_NE(state[601], 1) << "the recorded stop order was replaced";
  EXPECT_EQ(state[602], 1) << "the user's own stop order stays";
  const std::vector<base::json::Value> placed = (*venue)->Posted("/api/v1/private/stoporder/place");
  // One placement has to carry both levels; the take-profit must not go out as a second order. The
  // check also guards the access to placed[0].
  ASSERT_EQ(placed.size(), 1u);
  EXPECT_EQ(placed[0].Get("takeProfitPrice")->AsString().value_or(""), "70000");
  // The venue picks the new id, so the test asks only that there is one and that it is no longer
  // the replaced order's.
  EXPECT_FALSE(moved.Resting.OrderID.empty());
  EXPECT_NE(moved.Resting.OrderID, "601");
  EXPECT_EQ(moved.Resting.Price, 61000);
  broker::mexc::resetMEXCContractCache();
}

}  // namespace protection_test
}  // namespace zelvor::execution
