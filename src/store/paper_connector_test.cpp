/*
 * Drives a paper account through its public calls and checks both the answer of each call and what
 * is left in memory and in the account file. A test gets its connector from a new registry over a
 * temporary directory, so asking for a second one there acts as a restart that knows only what was
 * written. The clock is fixed, so order ids can be predicted from the count of numbers used so
 * far, refusals and failed writes included. Several tests end by comparing the raw file with a
 * full encoding of the snapshot, which ties the text written after each change to the state in
 * memory.
 */
#include "store/paper_connector.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "broker/opposing.h"
#include "store/paper_registry.h"
#include "store/paper_test_util.h"
#include "testing/temp_dir.h"

namespace zelvor::store {
namespace paper_connector_test {

using testing::FixedClock;
using ::testing::HasSubstr;
using testing::Held;
using ::testing::IsEmpty;
using testing::kCtx;
using testing::Order;
using ::testing::SizeIs;
using testing::WriteFault;

// The file that the empty account name with testnet off maps to. Tests read it directly and one
// plants its own content under it, so it must match the name the registry builds.
constexpr char kFile[] = "zelvor-desktop-paper-default.json";

// The expected file text for a snapshot, built from scratch. The connector keeps order text
// between writes, so comparing its file with this shows whether the kept text has drifted from the
// account.
std::string encoded(const PaperSnapshot& s) { return EncodePaperSnapshot(s).value(); }

// Holds the clock and directory that the connectors of one test share. Each test gets its own
// fixture object, so no account file carries over from one test to the next.
class PaperTrading : public ::testing::Test {
 protected:
  // Builds a new registry on each call, so a second call within a test loads the account from disk
  // rather than handing back the first connector. The registry is a temporary; the returned shared
  // pointer is what keeps the connector alive.
  std::shared_ptr<PaperConnector> Fresh() { return NewPaperRegistry(dir_.path())->Get("", false); }
  std::string File() const { return dir_.Read(kFile); }

  FixedClock clock_;
  zelvor::testing::TempDir dir_;
};

// Follows one bracketed buy through the four places it must show up: the order result, the
// position, the file and the order status.
TEST_F(PaperTrading, AnOrderFillsWholeAtItsPrice) {
  auto c = Fresh();
  broker::OrderRequest req = Order("buy", 0.5, 64000);
  req.StopLoss = 62000;
  req.TakeProfit = 70000;
  base::Result<broker::OrderResult> r = c->PlaceOrder(kCtx, req);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  // The id joins the clock's Unix seconds and the account's order counter, here 1700000000 and 1
  // for the first order of a new account.
  EXPECT_EQ(r->OrderID, "PAPER-1700000000-1");
  EXPECT_EQ(r->ExchangeOrderID, r->OrderID);
  EXPECT_EQ(r->Symbol, "BTCUSDT");
  EXPECT_EQ(r->Side, "buy");
  EXPECT_EQ(r->Type, "market");
  EXPECT_EQ(r->Quantity, 0.5);
  EXPECT_EQ(r->FilledQty, 0.5);
  EXPECT_EQ(r->AvgPrice, 64000);
  EXPECT_EQ(r->Status, "filled");
  // The source reads "mark" although no mark source is set: an order fills at the price it
  // carries. "stale_local" appears only in the tests of closes.
  EXPECT_EQ(r->PriceSource, "mark");
  EXPECT_EQ(r->OpposingSideApplied, "");
  EXPECT_EQ(r->CreatedAt, base::Time::Unix(1700000000));

  std::optional<broker::Position> p = c->GetPosition(kCtx, "BTCUSDT").value();
  ASSERT_TRUE(p.has_value());
  // The position takes the id of the order that opened it; later orders on the same side do not
  // change it.
  EXPECT_EQ(p->ID, r->OrderID);
  EXPECT_EQ(p->Side, "long");
  EXPECT_EQ(p->Quantity, 0.5);
  EXPECT_EQ(p->EntryPrice, 64000);
  EXPECT_EQ(p->MarkPrice, 64000);
  // The fill price is also stored as the mark, so entry and mark are both 64000 and the profit is
  // (64000 - 64000) * 0.5 = 0.
  EXPECT_EQ(p->UnrealizedPnL, 0);
  EXPECT_EQ(p->StopLoss, 62000);
  EXPECT_EQ(p->TakeProfit, 70000);
  EXPECT_EQ(p->ConnectionID, "");
  EXPECT_EQ(p->Leverage, 0);
  EXPECT_EQ(File(), encoded(c->Snapshot()));

  base::Result<broker::ExchangeOrderStatus> s = c->GetOrderStatus(kCtx, r->OrderID);
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->Status, "filled");
  EXPECT_EQ(s->FilledQty, 0.5);
  EXPECT_EQ(s->RemainingQty, 0);
  EXPECT_EQ(s->AvgPrice, 64000);
}

// Like a venue, the paper account answers for an order by the client order id it carried, also
// after a restart (the app may have stopped before it booked the fill).
TEST_F(PaperTrading, AnOrderIsFoundByItsClientOrderIdAfterARestart) {
  {
    // The inner scope drops the first connector before the second is made, so the lookup below can
    // succeed only if the client order id was written to the file and read back.
    auto c = Fresh();
    broker::OrderRequest req = Order("buy", 0.5, 64000);
    req.ClientOrderID = "zv-entry-1";
    ASSERT_TRUE(c->PlaceOrder(kCtx, req).has_value());
    // A second fill on the same symbol, with no client order id set here. The lookup has to pick
    // by id and not just return the latest order, and the empty id tried below must not match this
    // one.
    ASSERT_TRUE(c->PlaceOrder(kCtx, Order("buy", 1, 64000)).has_value());
  }
  auto c = Fresh();
  auto found = c->FindOrderByClientID(kCtx, "BTCUSDT", "zv-entry-1");
  ASSERT_TRUE(found.has_value()) << found.error().Text();
  ASSERT_TRUE(found->has_value());
  EXPECT_EQ((*found)->OrderID, "PAPER-1700000000-1");
  EXPECT_EQ((*found)->Status, "filled");
  EXPECT_EQ((*found)->FilledQty, 0.5);
  EXPECT_EQ((*found)->AvgPrice, 64000);
  // The three misses are an id never used, a known id under another symbol, and an empty id.
  for (const auto& [symbol, id] : std::vector<std::pair<std::string, std::string>>{
           {"BTCUSDT", "zv-never-sent"}, {"ETHUSDT", "zv-entry-1"}, {"BTCUSDT", ""}}) {
    // Not finding an order is a success holding an empty optional, so a caller can tell "never
    // placed" from a lookup that failed.
    auto none = c->FindOrderByClientID(kCtx, symbol, id);
    ASSERT_TRUE(none.has_value());
    EXPECT_FALSE(none->has_value()) << symbol << " " << id;
  }
}

TEST_F(PaperTrading, AnOrderWithoutAUsablePriceIsRefusedAndOpensNothing) {
  auto c = Fresh();
  // Takes order number 1. The three refusals below take 2, 3 and 4, which is why the last order of
  // this test gets 5.
  ASSERT_TRUE(c->PlaceOrder(kCtx, Order("buy", 1, 100)).has_value());
  // A missing, zero or negative price is refused only after a number was drawn. A price that is
  // not finite is refused earlier and draws none, as the next test shows.
  for (std::optional<double> price :
       {std::optional<double>(), std::optional<double>(0.0), std::optional<double>(-3.0)}) {
    base::Result<broker::OrderResult> r =
        c->PlaceOrder(kCtx, Order("sell", 1, price, "", "ETHUSDT"));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Text(),
              "paper order for ETHUSDT refused: no usable price (a simulated fill must not invent "
              "one)");
    EXPECT_TRUE(base::Is(r.error(), ErrNoUsablePrice));
  }
  EXPECT_FALSE(Held(*c, "ETHUSDT|short").has_value());
  EXPECT_THAT(c->Snapshot().Orders, SizeIs(1));
  // Each refusal used up an order number; ids never repeat.
  EXPECT_EQ(c->PlaceOrder(kCtx, Order("buy", 1, 100))->OrderID, "PAPER-1700000000-5");
}

// Covers input refused before the account is touched, for orders, closes and protective prices
// alike.
TEST_F(PaperTrading, BadInputIsRefusedAndChangesNothing) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  auto withStop = [](double stop) {
    broker::OrderRequest r = Order("buy", 1, 100);
    r.StopLoss = stop;
    return r;
  };
  auto withTarget = [](double target) {
    broker::OrderRequest r = Order("buy", 1, 100);
    r.TakeProfit = target;
    return r;
  };
  struct Case {
    broker::OrderRequest req;
    std::string error;
  };
  // Each row breaks one rule, and the text names the offending value. In the 1e300 row quantity
  // and price are each finite and positive, but their product, 1e600, is beyond the double range
  // of about 1.8e308, so checking them one by one would not catch it. The last row shows that a
  // symbol of only spaces counts as empty.
  const Case cases[] = {
      {Order("buy", 0, 100),
       "paper order for BTCUSDT refused: quantity 0 is not a positive number"},
      {Order("buy", -1, 100),
       "paper order for BTCUSDT refused: quantity -1 is not a positive number"},
      {Order("buy", nan, 100),
       "paper order for BTCUSDT refused: quantity NaN is not a positive number"},
      {Order("buy", inf, 100),
       "paper order for BTCUSDT refused: quantity +Inf is not a positive number"},
      {Order("", 1, 100),
       R"(paper order for BTCUSDT refused: side "" is neither "buy" nor "sell")"},
      {Order("BUY", 1, 100),
       R"(paper order for BTCUSDT refused: side "BUY" is neither "buy" nor "sell")"},
      {Order("long", 1, 100),
       R"(paper order for BTCUSDT refused: side "long" is neither "buy" nor "sell")"},
      {Order("buy", 1, nan),
       "paper order for BTCUSDT refused: no usable price (price NaN is not a finite number)"},
      {Order("buy", 1, -inf),
       "paper order for BTCUSDT refused: no usable price (price -Inf is not a finite number)"},
      {withStop(nan), "paper order for BTCUSDT refused: stop-loss NaN is not a finite number"},
      {withTarget(inf), "paper order for BTCUSDT refused: take-profit +Inf is not a finite number"},
      {Order("buy", 1e300, 1e300),
       "paper order for BTCUSDT refused: 1e+300 at 1e+300 is beyond what the account can hold"},
      {Order("buy", 1, 100, "", " "), "paper order refused: the order names no symbol"},
  };
  auto c = Fresh();
  // Holds a short first, so that a bad buy which slipped through would meet an opposite position
  // and visibly change the snapshot.
  ASSERT_TRUE(c->PlaceOrder(kCtx, Order("sell", 1, 100)).has_value());
  const std::string before = encoded(c->Snapshot());
  for (const Case& tc : cases) {
    base::Result<broker::OrderResult> r = c->PlaceOrder(kCtx, tc.req);
    ASSERT_FALSE(r.has_value()) << tc.error;
    EXPECT_EQ(r.error().Text(), tc.error);
    // Not even the order counter moves.
    EXPECT_EQ(encoded(c->Snapshot()), before) << tc.error;
  }
  EXPECT_EQ(File(), before);
  // A NaN price has its own wording but still wraps the same sentinel, so callers can test for the
  // error without reading the text.
  EXPECT_TRUE(base::Is(c->PlaceOrder(kCtx, Order("buy", 1, nan)).error(), ErrNoUsablePrice));

  // An explicit zero is an error and does not mean "close everything"; leaving the quantity out
  // does that.
  for (double q : {0.0, -1.0, nan}) {
    base::Result<broker::OrderResult> r = c->ClosePosition(kCtx, "BTCUSDT", q);
    ASSERT_FALSE(r.has_value());
    EXPECT_THAT(r.error().Text(), HasSubstr("is not a positive number"));
  }
  EXPECT_FALSE(c->SetStopLoss(kCtx, "BTCUSDT", nan).has_value());
  EXPECT_FALSE(c->ModifyTPSL(kCtx, "BTCUSDT", inf, std::nullopt).has_value());
  EXPECT_EQ(encoded(c->Snapshot()), before);
  EXPECT_EQ(File(), before);
}

// Checks the weighted average entry on both sides, and that the sign of the profit turns round for
// a short.
TEST_F(PaperTrading, OrdersOnTheHeldSideScaleIn) {
  auto c = Fresh();
  ASSERT_TRUE(c->PlaceOrder(kCtx, Order("buy", 1, 100)).has_value());
  ASSERT_TRUE(c->PlaceOrder(kCtx, Order("buy", 1, 200)).has_value());
  std::optional<broker::Position> p = Held(*c, "BTCUSDT|long");
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->Quantity, 2);
  // The entry is weighted by quantity: (1 * 100 + 1 * 200) / 2 = 150. The mark moves to the latest
  // fill, 200, so the profit is (200 - 150) * 2 = 100.
  EXPECT_EQ(p->EntryPrice, 150);
  EXPECT_EQ(p->MarkPrice, 200);
  EXPECT_EQ(p->UnrealizedPnL, 100);
  EXPECT_EQ(p->ID, "PAPER-1700000000-1") << "a scaled position keeps the id of its opening order";

  ASSERT_TRUE(c->PlaceOrder(kCtx, Order("sell", 1, 50, "", "ETHUSDT")).has_value());
  ASSERT_TRUE(c->PlaceOrder(kCtx, Order("sell", 3, 30, "", "ETHUSDT")).has_value());
  std::optional<broker::Position> s = Held(*c, "ETHUSDT|short");
  EXPECT_EQ(s->Quantity, 4);
  // With unequal sizes the weights matter: (1 * 50 + 3 * 30) / 4 = 35, where a plain average would
  // give 40. A short gains as the mark falls, so the profit is (35 - 30) * 4 = 20.
  EXPECT_EQ(s->EntryPrice, 35);
  EXPECT_EQ(s->UnrealizedPnL, 20);
}

TEST_F(PaperTrading, AReduceOnlyOrderOnlyReduces) {
  auto c = Fresh();
  // A sell reduces the long leg, which is why the error below names "long" although the order says
  // "sell".
  broker::OrderRequest reduce = Order("sell", 1, 100);
  reduce.ReduceOnly = true;
  base::Result<broker::OrderResult> none = c->PlaceOrder(kCtx, reduce);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().Text(), "broker: no position to reduce: BTCUSDT long");
  EXPECT_TRUE(base::Is(none.error(), broker::ErrNothingToReduce));
  // Without the reduce-only flag this sell would have opened a short, so its absence matters as
  // much as the error.
  EXPECT_FALSE(Held(*c, "BTCUSDT|short").has_value());

  ASSERT_TRUE(c->PlaceOrder(kCtx, Order("buy", 2, 100)).has_value());
  // Asks for 5 against a held 2. The fill is cut to 2, and the other 3 must not open a short as a
  // flip would.
  reduce.Quantity = 5;
  // The stop has no position left to sit on once the long is gone; the empty position map at the
  // end shows that it brings none back.
  reduce.StopLoss = 90;
  base::Result<broker::OrderResult> r = c->PlaceOrder(kCtx, reduce);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->Quantity, 2) << "a reduction is capped at the held quantity";
  EXPECT_EQ(r->FilledQty, 2);
  EXPECT_THAT(c->Snapshot().Positions, IsEmpty());
}

TEST_F(PaperTrading, ClosesTakeTheLongLegFirstAndCapTheQuantity) {
  auto c = Fresh();
  ASSERT_TRUE(c->PlaceOrder(kCtx, Order("buy", 2, 100)).has_value());
  // The "isolate" mode is what lets both legs exist here. Under "net" this sell would cut the long
  // from 2 to 1 and open nothing.
  ASSERT_TRUE(c->PlaceOrder(kCtx, Order("sell", 1, 120, "isolate")).has_value());

  base::Result<broker::OrderResult> partial = c->ClosePosition(kCtx, "BTCUSDT", 0.5);
  ASSERT_TRUE(partial.has_value());
  EXPECT_EQ(partial->Side, "sell");
  EXPECT_EQ(partial->Type, "market");
  EXPECT_EQ(partial->Quantity, 0.5);
  EXPECT_EQ(Held(*c, "BTCUSDT|long")->Quantity, 1.5);
  // A partial close lowers the quantity but leaves the entry price alone; only scaling in moves
  // the average.
  EXPECT_EQ(Held(*c, "BTCUSDT|long")->EntryPrice, 100);

  // The long holds 2 - 0.5 = 1.5, so a close of 10 fills 1.5. The excess does not spill over to
  // the short, which still holds 1 afterwards.
  base::Result<broker::OrderResult> rest = c->ClosePosition(kCtx, "BTCUSDT", 10);
  ASSERT_TRUE(rest.has_value());
  EXPECT_EQ(rest->Quantity, 1.5) << "a close above the held quantity closes what is held";
  EXPECT_FALSE(Held(*c, "BTCUSDT|long").has_value());
  EXPECT_EQ(Held(*c, "BTCUSDT|short")->Quantity, 1);

  base::Result<broker::OrderResult> shortClose = c->ClosePosition(kCtx, "BTCUSDT", std::nullopt);
  ASSERT_TRUE(shortClose.has_value());
  EXPECT_EQ(shortClose->Side, "buy");
  EXPECT_EQ(shortClose->Quantity, 1);

  base::Result<broker::OrderResult> nothing = c->ClosePosition(kCtx, "BTCUSDT", std::nullopt);
  ASSERT_FALSE(nothing.has_value());
  EXPECT_EQ(nothing.error().Text(), "broker: no position to reduce: BTCUSDT");
  EXPECT_TRUE(base::Is(nothing.error(), broker::ErrNothingToReduce));
}

TEST_F(PaperTrading, ALegCloseClosesThatLegEvenBesideTheOther) {
  auto c = Fresh();
  ASSERT_TRUE(c->PlaceOrder(kCtx, Order("buy", 2, 100)).has_value());
  ASSERT_TRUE(c->PlaceOrder(kCtx, Order("sell", 1, 120, "isolate")).has_value());
  // A plain close would take the long leg first, so only the leg call can reach the short while
  // both are held.
  base::Result<broker::OrderResult> r = c->ClosePositionLeg(kCtx, "BTCUSDT", "short", std::nullopt);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->Side, "buy");
  EXPECT_EQ(r->Quantity, 1);
  EXPECT_FALSE(Held(*c, "BTCUSDT|short").has_value());
  EXPECT_EQ(Held(*c, "BTCUSDT|long")->Quantity, 2);
  base::Result<broker::OrderResult> gone = c->ClosePositionLeg(kCtx, "BTCUSDT", "short", 1.0);
  EXPECT_TRUE(base::Is(gone.error(), broker::ErrNothingToReduce));

  // A side that names neither leg is refused rather than guessed.
  base::Result<broker::OrderResult> unknown = c->ClosePositionLeg(kCtx, "BTCUSDT", "SHORT", 1.0);
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().Text(),
            R"(paper close of BTCUSDT refused: side "SHORT" is neither "long" nor "short")");
  EXPECT_EQ(Held(*c, "BTCUSDT|long")->Quantity, 2);
  // No side at all closes as ClosePosition: the long leg first.
  ASSERT_TRUE(c->ClosePositionLeg(kCtx, "BTCUSDT", "", 0.5).has_value());
  EXPECT_EQ(Held(*c, "BTCUSDT|long")->Quantity, 1.5);
}

TEST_F(PaperTrading, AClosePricesAtAFreshMarkElseAtTheStoredOne) {
  auto c = Fresh();
  ASSERT_TRUE(c->PlaceOrder(kCtx, Order("buy", 2, 100)).has_value());
  // No mark source is set yet, so the close uses the mark stored by the opening fill, 100, and
  // reports that price as stale.
  base::Result<broker::OrderResult> stale = c->ClosePosition(kCtx, "BTCUSDT", 1.0);
  ASSERT_TRUE(stale.has_value());
  EXPECT_EQ(stale->AvgPrice, 100);
  EXPECT_EQ(stale->PriceSource, "stale_local");

  c->SetMarkSource(
      [](const base::Context&, const std::string&) -> base::Result<double> { return 130.0; });
  // The order fills at its own 100 even though the source now answers 130, so the position's
  // stored mark stays 100 until the close below.
  ASSERT_TRUE(c->PlaceOrder(kCtx, Order("buy", 1, 100)).has_value());
  base::Result<broker::OrderResult> fresh = c->ClosePosition(kCtx, "BTCUSDT", 1.0);
  ASSERT_TRUE(fresh.has_value());
  EXPECT_EQ(fresh->AvgPrice, 130);
  EXPECT_EQ(fresh->PriceSource, "mark");
  // What stays open keeps its stored mark: the fresh one priced the close only.
  EXPECT_EQ(Held(*c, "BTCUSDT|long")->MarkPrice, 100);
}

// The planted position has an entry price but no mark, and no mark source is set. The close must
// fail rather than fall back on the entry price of 100.
TEST_F(PaperTrading, ACloseWithNoPriceAtAllIsRefused) {
  zelvor::testing::TempDir dir;
  dir.Write(kFile,
            R"({"version":2,"positions":{"BTCUSDT|long":{"quantity":1,"entry_price":100}}})");
  auto c = NewPaperRegistry(dir.path())->Get("", false);
  base::Result<broker::OrderResult> r = c->ClosePosition(kCtx, "BTCUSDT", std::nullopt);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(base::Is(r.error(), ErrNoUsablePrice));
  EXPECT_TRUE(Held(*c, "BTCUSDT|long").has_value());
}

TEST_F(PaperTrading, AFailedWriteIsReportedAndUndoesTheChange) {
  auto c = Fresh();
  ASSERT_TRUE(c->PlaceOrder(kCtx, Order("buy", 2, 100)).has_value());
  const std::string before = File();
  {
    // Writes fail while this object lives. The closing brace ends the fault, so the checks after
    // it run against a disk that works again.
    WriteFault fault("no space left on device");
    // A flip changes the account in two steps, closing the long of 2 and opening a short of 1, so
    // undoing only the last step would leave it half done.
    base::Result<broker::OrderResult> flip = c->PlaceOrder(kCtx, Order("sell", 3, 110, "flip"));
    ASSERT_FALSE(flip.has_value());
    EXPECT_EQ(flip.error().Text(), "write paper state: no space left on device");
    base::Result<broker::OrderResult> close = c->ClosePosition(kCtx, "BTCUSDT", std::nullopt);
    ASSERT_FALSE(close.has_value());
    EXPECT_FALSE(c->SetStopLoss(kCtx, "BTCUSDT", 90).has_value());
    EXPECT_FALSE(c->CancelOrder(kCtx, "PAPER-1700000000-1").has_value());
  }
  // Neither half of the flip, nor the close, nor the stop, nor the cancel happened.
  std::optional<broker::Position> p = Held(*c, "BTCUSDT|long");
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->Quantity, 2);
  EXPECT_FALSE(p->StopLoss.has_value());
  EXPECT_FALSE(Held(*c, "BTCUSDT|short").has_value());
  EXPECT_THAT(c->Snapshot().Orders, SizeIs(1));
  EXPECT_TRUE(c->GetOrderStatus(kCtx, "PAPER-1700000000-1").has_value());
  EXPECT_EQ(File(), before);

  // The next successful write carries on with fresh order numbers.
  base::Result<broker::OrderResult> r = c->PlaceOrder(kCtx, Order("sell", 3, 110, "flip"));
  ASSERT_TRUE(r.has_value());
  // The first buy took number 1, the failed flip 2 and the failed close 3. The failed stop and
  // cancel draw no number, so this order gets 4.
  EXPECT_EQ(r->OrderID, "PAPER-1700000000-4");
  EXPECT_EQ(Held(*c, "BTCUSDT|short")->Quantity, 1);
  EXPECT_EQ(File(), encoded(c->Snapshot()));
}

TEST_F(PaperTrading, CancelForgetsAnOrderAndStatusThenFails) {
  auto c = Fresh();
  std::string id = c->PlaceOrder(kCtx, Order("buy", 1, 100))->OrderID;
  // Cancelling removes the record itself rather than marking it cancelled, so a later status call
  // cannot tell this order from one that never existed. The fill is not reversed.
  ASSERT_TRUE(c->CancelOrder(kCtx, id).has_value());
  base::Result<broker::ExchangeOrderStatus> s = c->GetOrderStatus(kCtx, id);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().Text(), "order not found: " + id);
  EXPECT_TRUE(c->CancelOrder(kCtx, "PAPER-0-0").has_value()) << "an unknown id is no failure";
  EXPECT_TRUE(Held(*c, "BTCUSDT|long").has_value()) << "the position stays";
  EXPECT_EQ(File(), encoded(c->Snapshot()));
}

TEST_F(PaperTrading, StopsAndTargetsGoOnTheLongLegAndNeedAPosition) {
  auto c = Fresh();
  ASSERT_TRUE(c->SetStopLoss(kCtx, "BTCUSDT", 90).has_value());
  ASSERT_TRUE(c->ModifyTPSL(kCtx, "BTCUSDT", 120, 90).has_value());
  // An empty directory also shows that creating the account writes nothing; the file first appears
  // with the first change.
  EXPECT_THAT(dir_.Names(), IsEmpty()) << "no position: success, nothing written";

  // The short is opened first on purpose: the calls below must pick the long because of its side,
  // not because it is older.
  ASSERT_TRUE(c->PlaceOrder(kCtx, Order("sell", 1, 100, "", "BTCUSDT")).has_value());
  ASSERT_TRUE(c->PlaceOrder(kCtx, Order("buy", 1, 100, "isolate")).has_value());
  ASSERT_TRUE(c->SetStopLoss(kCtx, "BTCUSDT", 90).has_value());
  ASSERT_TRUE(c->SetTakeProfit(kCtx, "BTCUSDT", 130).has_value());
  // The missing take-profit means "leave as it is", not "clear", so 130 stays while the stop moves
  // from 90 to 95.
  ASSERT_TRUE(c->ModifyTPSL(kCtx, "BTCUSDT", std::nullopt, 95).has_value());
  EXPECT_EQ(Held(*c, "BTCUSDT|long")->StopLoss, 95);
  EXPECT_EQ(Held(*c, "BTCUSDT|long")->TakeProfit, 130);
  EXPECT_FALSE(Held(*c, "BTCUSDT|short")->StopLoss.has_value());
  EXPECT_EQ(File(), encoded(c->Snapshot()));
}

TEST_F(PaperTrading, TheBalanceNeverMoves) {
  auto c = Fresh();
  ASSERT_TRUE(c->PlaceOrder(kCtx, Order("buy", 2, 100)).has_value());
  // Closes the long of 2 with a gain of (150 - 100) * 2 = 100 and opens a short of 1. The balance
  // checked below must not include that 100.
  ASSERT_TRUE(c->PlaceOrder(kCtx, Order("sell", 3, 150, "flip")).has_value());
  ASSERT_TRUE(c->ClosePosition(kCtx, "BTCUSDT", std::nullopt).has_value());
  ASSERT_TRUE(c->PlaceOrder(kCtx, Order("sell", 1, 10, "", "ETHUSDT")).has_value());
  base::Result<broker::AccountBalance> b = c->GetBalance(kCtx);
  EXPECT_EQ(b->TotalBalance, 100000);
  EXPECT_EQ(b->AvailableBalance, 100000);
  EXPECT_EQ(b->UnrealizedPnL, 0);
}

TEST_F(PaperTrading, DescribesItself) {
  auto c = Fresh();
  EXPECT_EQ(c->Name(), "paper");
  EXPECT_EQ(c->Type(), "paper");
  EXPECT_TRUE(c->IsMock());
  EXPECT_FALSE(c->IsTestnet());
  broker::ConnectorCapabilities caps = c->Capabilities();
  EXPECT_TRUE(caps.SupportsTPSL);
  EXPECT_TRUE(caps.SupportsBracketOrders);
  EXPECT_TRUE(caps.SupportsHedgePositions);
  EXPECT_FALSE(caps.SupportsLeverage);
  EXPECT_FALSE(caps.SupportsGetOpenOrders);
  EXPECT_FALSE(caps.SupportsMultiplePositionsPerSide);
  EXPECT_EQ(caps.AssetClass, "paper");
  EXPECT_EQ(c->GetLeverage(kCtx, "ANY").value(), 1);
  // Setting a leverage is accepted as a call, though the capabilities deny leverage support and
  // the account reports a maximum of 1. Callers should not take this success as proof that 20 is
  // in effect.
  EXPECT_TRUE(c->SetLeverage(kCtx, "ANY", 20).has_value());
  EXPECT_TRUE(c->Ping(kCtx).has_value());
  EXPECT_TRUE(c->ValidateCredentials(kCtx).has_value());
  EXPECT_THAT(c->GetOpenOrders(kCtx).value(), IsEmpty());

  broker::AccountInfo info = c->GetAccountInfo(kCtx).value();
  EXPECT_EQ(info.AccountID, "paper-desktop");
  EXPECT_EQ(info.AccountName, "Paper Trading (Desktop)");
  EXPECT_EQ(info.BrokerType, "paper");
  EXPECT_EQ(info.Currency, "USD");
  EXPECT_EQ(info.TotalBalance, 100000);
  EXPECT_EQ(info.MaxLeverage, 1);
  EXPECT_EQ(info.Leverage, 0);
  // Read while no position is held.
  EXPECT_EQ(info.PositionMode, "one-way");
  EXPECT_EQ(info.MarginMode, "cross");
  EXPECT_EQ(info.Status, "active");
  EXPECT_FALSE(info.IsPreferred);
  // None of the calls above, SetLeverage included, may create the account file.
  EXPECT_THAT(dir_.Names(), IsEmpty());
}

// Four threads place ten orders each on one account, to show that drawing a number, filling and
// writing act as one step.
TEST_F(PaperTrading, ConcurrentOrdersEachGetTheirOwnNumber) {
  auto c = Fresh();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&c] {
      for (int i = 0; i < 10; ++i)
        ASSERT_TRUE(c->PlaceOrder(kCtx, Order("buy", 1, 100)).has_value());
    });
  }
  // The threads use the local connector by reference, so they must end before it goes away, and
  // before the snapshot for the totals to be final.
  for (auto& t : threads) t.join();
  PaperSnapshot s = c->Snapshot();
  EXPECT_EQ(s.OrderSeq, 40);
  // Orders are stored under their ids, so two threads drawing the same number would overwrite one
  // record and leave fewer than 40.
  EXPECT_THAT(s.Orders, SizeIs(40));
  EXPECT_EQ(s.Positions.at("BTCUSDT|long").Quantity, 40);
  // Holds only if the last write to the file also carried the last change; a write made outside
  // the account lock could let an older state land on top.
  EXPECT_EQ(File(), encoded(s));
}

}  // namespace paper_connector_test
}  // namespace zelvor::store
