/*
 * Checks the paper book by placing orders and comparing the returned result, the positions left
 * and the stored order record. The fixture freezes the clock, so order ids and timestamps can be
 * written out exactly, and tests move time on by assigning now_. Where table rows are independent
 * cases, each gets a new connector, because positions, recorded orders and the id counter would
 * otherwise carry over. The last two tests cover use from several threads and the path through the
 * connector factory.
 */
#include "broker/sim/paper.h"

#include <atomic>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "base/log.h"
#include "broker/factory.h"
#include "broker/opposing.h"
#include "timeutil/timeutil.h"

namespace zelvor::broker::sim {
namespace paper_test {

const base::Context pctx = base::Background();

OrderRequest paperOrder(std::string side, double qty, std::optional<double> price = std::nullopt,
                        std::string mode = "") {
  return OrderRequest{.Symbol = "BTCUSDT",
                      .Side = std::move(side),
                      .Type = "market",
                      .Quantity = qty,
                      .Price = price,
                      .OpposingSideMode = std::move(mode)};
}

// The book's positions of one symbol as "long=<qty> short=<qty>" (sides it lacks left out).
std::string book(MockPaperConnector& c, const std::string& symbol = "BTCUSDT") {
  std::string out;
  auto all = c.GetPositions(pctx);
  EXPECT_TRUE(all.has_value());
  // The fixed order of the outer loop puts long before short whatever order GetPositions uses, so
  // results can be compared as plain text.
  for (const char* side : {"long", "short"}) {
    for (const Position& p : *all) {
      if (p.Symbol == symbol && p.Side == side) {
        if (!out.empty()) out += " ";
        out += base::Sprintf("%s=%v", side, p.Quantity);
      }
    }
  }
  return out;
}

// Gives each test a connector of its own and a clock that stands still at 1700000000 until now_ is
// changed.
class PaperTest : public ::testing::Test {
 protected:
  PaperTest() {
    // The lambda reads now_ at each call, so an assignment in a test takes effect at the next
    // timestamp drawn.
    timeutil::SetClockForTest([this] { return base::Time::Unix(now_.load()); });
  }
  // The clock lambda holds this, so it must be taken out before the fixture is gone.
  ~PaperTest() override { timeutil::ResetClockForTest(); }

  std::atomic<std::int64_t> now_{1700000000};
  std::shared_ptr<MockPaperConnector> paper_ = NewMockPaperConnector(true);
};

TEST_F(PaperTest, IdentityBalanceAccountAndCapabilities) {
  EXPECT_EQ(paper_->Name(), "paper");
  EXPECT_EQ(paper_->Type(), "paper");
  EXPECT_TRUE(paper_->IsMock());
  EXPECT_TRUE(paper_->IsTestnet());
  EXPECT_FALSE(NewMockPaperConnector(false)->IsTestnet());
  EXPECT_TRUE(paper_->Ping(pctx).has_value());
  EXPECT_TRUE(paper_->ValidateCredentials(pctx).has_value());

  // Moving the clock after construction shows that SyncedAt is taken when the balance is asked
  // for.
  now_ = 1700000100;
  auto b = paper_->GetBalance(pctx);
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(b->Currency, "USD");
  EXPECT_EQ(b->TotalBalance, 100000);
  EXPECT_EQ(b->AvailableBalance, 100000);
  EXPECT_EQ(b->MarginAvailable, 100000);
  EXPECT_EQ(b->UnrealizedPnL, 0);
  EXPECT_EQ(b->LeverageMax, 0);
  EXPECT_EQ(b->SyncedAt, base::Time::Unix(1700000100));

  auto info = paper_->GetAccountInfo(pctx);
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->AccountID, "paper-account");
  EXPECT_EQ(info->AccountName, "Paper Trading");
  EXPECT_EQ(info->BrokerType, "paper");
  EXPECT_EQ(info->Currency, "USD");
  EXPECT_EQ(info->TotalBalance, 100000);
  EXPECT_EQ(info->AvailableBalance, 100000);
  EXPECT_EQ(info->Leverage, 0);
  EXPECT_EQ(info->MaxLeverage, 1);
  EXPECT_EQ(info->PositionMode, "one-way");
  EXPECT_EQ(info->MarginMode, "cross");
  EXPECT_EQ(info->Status, "active");
  EXPECT_FALSE(info->IsPreferred);

  const ConnectorCapabilities caps = paper_->Capabilities();
  EXPECT_TRUE(caps.SupportsTPSL);
  EXPECT_TRUE(caps.SupportsBracketOrders);
  EXPECT_TRUE(caps.SupportsHedgePositions);
  // Joined with ||, one capability switched on by mistake is enough to fail this.
  EXPECT_FALSE(caps.SupportsLeverage || caps.SupportsGetOpenOrders ||
               caps.VenueTakeProfitDeclined || caps.SupportsTokenRefresh || caps.Is24x7Market ||
               caps.SupportsMultiplePositionsPerSide);
  EXPECT_EQ(caps.AssetClass, "paper");

  EXPECT_EQ(*paper_->GetLeverage(pctx, "BTCUSDT"), 1);
  EXPECT_TRUE(paper_->SetLeverage(pctx, "BTCUSDT", 20).has_value());
  // Still 1 after asking for 20: the set call succeeds but stores nothing.
  EXPECT_EQ(*paper_->GetLeverage(pctx, "BTCUSDT"), 1);
  EXPECT_TRUE(paper_->GetOpenOrders(pctx)->empty());
  EXPECT_TRUE(paper_->GetPositions(pctx)->empty());
  EXPECT_FALSE(paper_->GetPosition(pctx, "BTCUSDT")->has_value());

  // Trading never changes the balance.
  ASSERT_TRUE(paper_->PlaceOrder(pctx, paperOrder("buy", 3, 500)).has_value());
  EXPECT_EQ(paper_->GetBalance(pctx)->TotalBalance, 100000);
}

TEST_F(PaperTest, OrderIdsAndCounter) {
  auto first = paper_->PlaceOrder(pctx, paperOrder("buy", 1));
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->OrderID, "PAPER-1700000000-1");
  EXPECT_EQ(first->ExchangeOrderID, "PAPER-1700000000-1");
  auto close = paper_->ClosePosition(pctx, "BTCUSDT", std::nullopt);
  ASSERT_TRUE(close.has_value());
  EXPECT_EQ(close->OrderID, "PAPER-1700000000-2");

  // A failed close does not raise the counter; a refused or failed order does.
  ASSERT_FALSE(paper_->ClosePosition(pctx, "BTCUSDT", std::nullopt).has_value());
  OrderRequest reduce = paperOrder("sell", 1);
  reduce.ReduceOnly = true;
  // The close above left no long, so this sell has nothing to reduce. It fails after drawing
  // number 3.
  ASSERT_FALSE(paper_->PlaceOrder(pctx, reduce).has_value());
  EXPECT_FALSE(paper_->GetOrderStatus(pctx, "PAPER-1700000000-3").has_value());
  now_ = 1700000042;
  // The counter goes on to 4 when the second changes; it is not restarted by the clock.
  EXPECT_EQ(paper_->PlaceOrder(pctx, paperOrder("buy", 1))->OrderID, "PAPER-1700000042-4");
}

TEST_F(PaperTest, FillPrice) {
  struct Row {
    std::optional<double> price;
    double want;
  };
  // The edge is at zero: 0 and -5 fall back to 100 like a missing price, while 0.5 is used as it
  // is.
  const std::vector<Row> rows = {{std::nullopt, 100}, {0, 100}, {-5, 100}, {0.5, 0.5}, {250, 250}};
  for (const Row& r : rows) {
    // With a shared connector the sells would scale one short, and EntryPrice would be an average
    // instead of the row's price.
    auto c = NewMockPaperConnector(false);
    auto res = c->PlaceOrder(pctx, paperOrder("sell", 2, r.price));
    ASSERT_TRUE(res.has_value());
    EXPECT_EQ(res->AvgPrice, r.want);
    EXPECT_EQ(res->Status, "filled");
    EXPECT_EQ(res->Quantity, 2);
    EXPECT_EQ(res->FilledQty, 2);
    EXPECT_EQ(res->Symbol, "BTCUSDT");
    EXPECT_EQ(res->Side, "sell");
    EXPECT_EQ(res->Type, "market");
    EXPECT_EQ(res->CreatedAt, base::Time::Unix(1700000000));
    auto pos = c->GetPosition(pctx, "BTCUSDT");
    ASSERT_TRUE(pos->has_value());
    EXPECT_EQ((*pos)->Side, "short");
    EXPECT_EQ((*pos)->EntryPrice, r.want);
    EXPECT_EQ((*pos)->MarkPrice, r.want);
  }
}

TEST_F(PaperTest, SameSideOrdersScaleAtAnAveragedEntry) {
  OrderRequest first = paperOrder("buy", 1, 100);
  first.StopLoss = 90;
  first.TakeProfit = 120;
  ASSERT_TRUE(paper_->PlaceOrder(pctx, first).has_value());
  auto opened = *paper_->GetPosition(pctx, "BTCUSDT");
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(opened->ID, "PAPER-1700000000-1");
  EXPECT_EQ(opened->Symbol, "BTCUSDT");
  EXPECT_EQ(opened->Side, "long");
  EXPECT_EQ(opened->Leverage, 0);
  EXPECT_EQ(opened->MarginMode, "");
  EXPECT_EQ(opened->UnrealizedPnL, 0);
  EXPECT_EQ(opened->StopLoss, 90);
  EXPECT_EQ(opened->TakeProfit, 120);

  now_ = 1700000500;
  ASSERT_TRUE(paper_->PlaceOrder(pctx, paperOrder("buy", 3, 200)).has_value());
  auto scaled = *paper_->GetPosition(pctx, "BTCUSDT");
  ASSERT_TRUE(scaled.has_value());
  EXPECT_EQ(scaled->Quantity, 4);
  // The average is weighted by quantity: (1 * 100 + 3 * 200) / 4 = 175, not the midpoint 150.
  EXPECT_EQ(scaled->EntryPrice, 175);
  EXPECT_EQ(scaled->MarkPrice, 200);
  // Scaling keeps the identity of the first order: its id and opening time stay, while the mark
  // and SyncedAt move.
  EXPECT_EQ(scaled->ID, "PAPER-1700000000-1");
  EXPECT_EQ(scaled->OpenedAt, base::Time::Unix(1700000000));
  EXPECT_EQ(scaled->SyncedAt, base::Time::Unix(1700000500));
  // Levels the second order did not bring stay; one it brings replaces the stored one.
  EXPECT_EQ(scaled->StopLoss, 90);
  EXPECT_EQ(scaled->TakeProfit, 120);
  OrderRequest third = paperOrder("buy", 1, 175);
  third.StopLoss = 80;
  ASSERT_TRUE(paper_->PlaceOrder(pctx, third).has_value());
  // GetPosition returns a copy, so the position has to be fetched again to see the change.
  scaled = *paper_->GetPosition(pctx, "BTCUSDT");
  EXPECT_EQ(scaled->StopLoss, 80);
  EXPECT_EQ(scaled->TakeProfit, 120);
  EXPECT_EQ(paper_->GetPositions(pctx)->size(), 1u);
}

// An order against a held long of 1 at 100, by its opposing-side mode.
TEST_F(PaperTest, OpposingSideModes) {
  struct Row {
    std::string name;
    std::string mode;
    double qty;
    std::string book;       // afterwards
    double resultQty;       // -1: refused
    std::string shortInfo;  // the short's entry price and id when one opened
  };
  // Modes are matched by exact case, so Flip behaves as net. With 1 held, flip 3 closes 1 and
  // opens 2, for a result of 3; net 3 stops at 1; isolate leaves the long alone and opens the full
  // 2.
  const std::vector<Row> rows = {
      {"net reduces", "net", 0.4, "long=0.6", 0.4, ""},
      {"net never opens", "net", 3, "", 1, ""},
      {"empty is net", "", 3, "", 1, ""},
      {"unknown is net", "Flip", 3, "", 1, ""},
      {"flip larger", "flip", 3, "short=2", 3, "150 PAPER-1700000000-2"},
      {"flip equal", "flip", 1, "", 1, ""},
      {"flip smaller", "flip", 0.4, "long=0.6", 0.4, ""},
      {"isolate", "isolate", 2, "long=1 short=2", 2, "150 PAPER-1700000000-2"},
      {"ignore", "ignore", 1, "long=1", -1, ""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    auto c = NewMockPaperConnector(false);
    ASSERT_TRUE(c->PlaceOrder(pctx, paperOrder("buy", 1, 100)).has_value());
    OrderRequest sell = paperOrder("sell", r.qty, 150, r.mode);
    // Set on every sell so that the loop below can tell which position received it: a short that
    // opens, never the long being reduced.
    sell.TakeProfit = 130;
    auto res = c->PlaceOrder(pctx, sell);
    // Compared before the refusal branch, so the ignore row also proves that the long is
    // unchanged.
    EXPECT_EQ(book(*c), r.book);
    if (r.resultQty < 0) {
      ASSERT_FALSE(res.has_value());
      auto refusal = AsOpposingSideRefusal(res.error());
      ASSERT_TRUE(refusal.has_value());
      EXPECT_EQ(refusal->Reason, "opposing_signal_ignored");
      EXPECT_EQ(refusal->Held, "long");
      EXPECT_EQ(refusal->Side, "sell");
      EXPECT_EQ(res.error().Text(),
                "Skipped: a sell signal arrived on BTCUSDT while you hold a long position, and "
                "this subscription is set to refuse opposing signals.");
      // The refused order drew number 2, but it returned before being recorded.
      EXPECT_FALSE(c->GetOrderStatus(pctx, "PAPER-1700000000-2").has_value());
      continue;
    }
    ASSERT_TRUE(res.has_value()) << res.error().Text();
    EXPECT_EQ(res->Quantity, r.resultQty);
    EXPECT_EQ(res->FilledQty, r.resultQty);
    // A reduction through PlaceOrder reports the order's own price, 150, whereas ClosePosition
    // reports the position's mark.
    EXPECT_EQ(res->AvgPrice, 150);
    EXPECT_EQ(res->OpposingSideApplied, "");
    EXPECT_TRUE(c->GetOrderStatus(pctx, res->OrderID).has_value());
    auto positions = c->GetPositions(pctx);
    ASSERT_TRUE(positions.has_value());
    for (const Position& p : *positions) {
      if (p.Side == "short") {
        // The short carries the id of the sell that opened it, also after a flip, since the rest
        // is a new position and not the old long turned round.
        EXPECT_EQ(base::Sprintf("%v %s", p.EntryPrice, p.ID), r.shortInfo);
        EXPECT_EQ(p.TakeProfit, 130);  // the bracket of the opening order
      } else {
        // Reducing changes the quantity and leaves the entry price at 100.
        EXPECT_EQ(p.EntryPrice, 100);
        EXPECT_FALSE(p.TakeProfit.has_value());
      }
    }
  }
}

TEST_F(PaperTest, BothSidesHeld) {
  ASSERT_TRUE(paper_->PlaceOrder(pctx, paperOrder("buy", 1, 100)).has_value());
  // The isolate mode is needed here: under net or flip the sell of 2 would use up the long of 1
  // instead of standing beside it.
  ASSERT_TRUE(paper_->PlaceOrder(pctx, paperOrder("sell", 2, 90, "isolate")).has_value());
  EXPECT_EQ(paper_->GetAccountInfo(pctx)->PositionMode, "hedge");
  EXPECT_EQ((*paper_->GetPosition(pctx, "BTCUSDT"))->Side, "long");
  EXPECT_EQ(paper_->GetPositions(pctx)->size(), 2u);

  // Levels go to the long while it is there.
  ASSERT_TRUE(paper_->SetStopLoss(pctx, "BTCUSDT", 95).has_value());
  ASSERT_TRUE(paper_->SetTakeProfit(pctx, "BTCUSDT", 130).has_value());
  auto positions = paper_->GetPositions(pctx);
  ASSERT_TRUE(positions.has_value());
  for (const Position& p : *positions) {
    // Comparing the two booleans checks both directions: the long has the level and the short does
    // not.
    EXPECT_EQ(p.StopLoss.has_value(), p.Side == "long");
    EXPECT_EQ(p.TakeProfit.has_value(), p.Side == "long");
  }

  // A close takes the long first, then the short; a close fills at the position's mark.
  auto first = paper_->ClosePosition(pctx, "BTCUSDT", std::nullopt);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->Side, "sell");
  // The long's mark is still 100, because the later fill at 90 marked only the short.
  EXPECT_EQ(first->AvgPrice, 100);
  EXPECT_EQ(book(*paper_), "short=2");
  EXPECT_EQ(paper_->GetAccountInfo(pctx)->PositionMode, "one-way");
  // With the long gone, the same kind of call now reaches the short, and the absent take-profit is
  // left as it was.
  ASSERT_TRUE(paper_->ModifyTPSL(pctx, "BTCUSDT", std::nullopt, 99).has_value());
  EXPECT_EQ((*paper_->GetPosition(pctx, "BTCUSDT"))->StopLoss, 99);
  auto second = paper_->ClosePosition(pctx, "BTCUSDT", 0.5);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->Side, "buy");
  EXPECT_EQ(second->Type, "market");
  EXPECT_EQ(second->Quantity, 0.5);
  EXPECT_EQ(second->AvgPrice, 90);
  EXPECT_EQ(book(*paper_), "short=1.5");
}

TEST_F(PaperTest, ReduceOnlyOrders) {
  struct Row {
    std::string name;
    std::string side;
    double qty;
    std::string wantErr;
    double filled;
    std::string book;
  };
  // Each starts from a long of 2.
  const std::vector<Row> rows = {
      {"sell covers the long", "sell", 5, "", 2, ""},
      {"sell lowers the long", "sell", 0.5, "", 0.5, "long=1.5"},
      {"buy finds no short", "buy", 1, "broker: no position to reduce: BTCUSDT short", 0, "long=2"},
  };
  // Selling 5 against a long of 2 fills min(5, 2) = 2 and leaves nothing. A buy points at the
  // short side, which is not held, so the long stays at 2.
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    auto c = NewMockPaperConnector(false);
    ASSERT_TRUE(c->PlaceOrder(pctx, paperOrder("buy", 2, 100)).has_value());
    // For the sells, isolate would open a short next to the long if the mode were looked at; the
    // reduce-only branch returns before that, so no row ends with a short.
    OrderRequest req = paperOrder(r.side, r.qty, 300, "isolate");
    req.ReduceOnly = true;
    auto res = c->PlaceOrder(pctx, req);
    EXPECT_EQ(book(*c), r.book);
    if (!r.wantErr.empty()) {
      ASSERT_FALSE(res.has_value());
      EXPECT_EQ(res.error().Text(), r.wantErr);
      EXPECT_TRUE(base::Is(res.error(), ErrNothingToReduce));
      EXPECT_FALSE(c->GetOrderStatus(pctx, "PAPER-1700000000-2").has_value());
      continue;
    }
    ASSERT_TRUE(res.has_value());
    EXPECT_EQ(res->Quantity, r.filled);
    EXPECT_EQ(res->FilledQty, r.filled);
    EXPECT_EQ(res->AvgPrice, 300);
    EXPECT_EQ(c->GetOrderStatus(pctx, res->OrderID)->FilledQty, r.filled);
  }
}

TEST_F(PaperTest, ProtectiveLevels) {
  // Without a position nothing is stored and nothing fails.
  EXPECT_TRUE(paper_->SetStopLoss(pctx, "BTCUSDT", 90).has_value());
  EXPECT_TRUE(paper_->SetTakeProfit(pctx, "BTCUSDT", 120).has_value());
  EXPECT_TRUE(paper_->ModifyTPSL(pctx, "BTCUSDT", 120, 90).has_value());
  EXPECT_TRUE(paper_->GetPositions(pctx)->empty());

  OrderRequest buy = paperOrder("buy", 1, 100);
  buy.TakeProfit = 120;
  buy.StopLoss = 90;
  ASSERT_TRUE(paper_->PlaceOrder(pctx, buy).has_value());
  ASSERT_TRUE(paper_->PlaceOrder(pctx, paperOrder("buy", 1, 110)).has_value());
  auto p = *paper_->GetPosition(pctx, "BTCUSDT");
  EXPECT_EQ(p->TakeProfit, 120);
  EXPECT_EQ(p->StopLoss, 90);
  // This call and the next pass one level each; the one left out must survive.
  ASSERT_TRUE(paper_->ModifyTPSL(pctx, "BTCUSDT", std::nullopt, 95).has_value());
  p = *paper_->GetPosition(pctx, "BTCUSDT");
  EXPECT_EQ(p->TakeProfit, 120);
  EXPECT_EQ(p->StopLoss, 95);
  ASSERT_TRUE(paper_->ModifyTPSL(pctx, "BTCUSDT", 140, std::nullopt).has_value());
  EXPECT_EQ((*paper_->GetPosition(pctx, "BTCUSDT"))->TakeProfit, 140);
  ASSERT_TRUE(paper_->SetStopLoss(pctx, "BTCUSDT", 97).has_value());
  ASSERT_TRUE(paper_->SetTakeProfit(pctx, "BTCUSDT", 150).has_value());
  p = *paper_->GetPosition(pctx, "BTCUSDT");
  EXPECT_EQ(p->StopLoss, 97);
  EXPECT_EQ(p->TakeProfit, 150);
  // Levels of another symbol are untouched.
  ASSERT_TRUE(paper_->SetStopLoss(pctx, "ETHUSDT", 1).has_value());
  EXPECT_EQ((*paper_->GetPosition(pctx, "BTCUSDT"))->StopLoss, 97);
}

TEST_F(PaperTest, Closes) {
  struct Row {
    std::string name;
    std::optional<double> qty;
    std::string wantErr;
    double filled;
    std::string book;
  };
  // Each starts from a long of 2 opened at 100 and scaled at 120 (mark 120).
  const std::vector<Row> rows = {
      {"whole", std::nullopt, "", 2.5, ""},
      {"more than held", 5, "", 2.5, ""},
      {"part", 1, "", 1, "long=1.5"},
      {"zero", 0, "close of BTCUSDT refused: quantity 0 is not a positive amount", 0, "long=2.5"},
      {"negative", -1, "close of BTCUSDT refused: quantity -1 is not a positive amount", 0,
       "long=2.5"},
  };
  // A request for 5 is cut to the 2.5 held, and closing 1 leaves 1.5. The zero and negative rows
  // are refused before the book is touched, so 2.5 stays.
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    auto c = NewMockPaperConnector(false);
    ASSERT_TRUE(c->PlaceOrder(pctx, paperOrder("buy", 2, 100)).has_value());
    ASSERT_TRUE(c->PlaceOrder(pctx, paperOrder("buy", 0.5, 120)).has_value());
    auto res = c->ClosePosition(pctx, "BTCUSDT", r.qty);
    EXPECT_EQ(book(*c), r.book);
    if (!r.wantErr.empty()) {
      ASSERT_FALSE(res.has_value());
      EXPECT_EQ(res.error().Text(), r.wantErr);
      continue;
    }
    ASSERT_TRUE(res.has_value());
    EXPECT_EQ(res->OrderID, "PAPER-1700000000-3");
    EXPECT_EQ(res->Side, "sell");
    EXPECT_EQ(res->Type, "market");
    EXPECT_EQ(res->Quantity, r.filled);
    EXPECT_EQ(res->FilledQty, r.filled);
    // The fill is at the mark of the last buy, not at the averaged entry of (2 * 100 + 0.5 * 120)
    // / 2.5 = 104.
    EXPECT_EQ(res->AvgPrice, 120);
    EXPECT_EQ(res->Status, "filled");
  }

  auto none = paper_->ClosePosition(pctx, "ETHUSDT", std::nullopt);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().Text(), "broker: no position to reduce: ETHUSDT");
  EXPECT_TRUE(base::Is(none.error(), ErrNothingToReduce));
}

TEST_F(PaperTest, OrderRecord) {
  auto placed = paper_->PlaceOrder(pctx, paperOrder("buy", 2, 100));
  ASSERT_TRUE(placed.has_value());
  // Nine seconds pass between the order and the query, which separates the stored CreatedAt from
  // UpdatedAt, taken at the time of the query.
  now_ = 1700000009;
  auto st = paper_->GetOrderStatus(pctx, placed->OrderID);
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->OrderID, placed->OrderID);
  EXPECT_EQ(st->ExchangeOrderID, placed->OrderID);
  EXPECT_EQ(st->Symbol, "BTCUSDT");
  EXPECT_EQ(st->Side, "buy");
  EXPECT_EQ(st->Type, "market");
  EXPECT_EQ(st->Quantity, 2);
  EXPECT_EQ(st->FilledQty, 2);
  EXPECT_EQ(st->RemainingQty, 0);
  EXPECT_EQ(st->AvgPrice, 100);
  EXPECT_EQ(st->Status, "filled");
  EXPECT_EQ(st->CreatedAt, base::Time::Unix(1700000000));
  EXPECT_EQ(st->UpdatedAt, base::Time::Unix(1700000009));

  ASSERT_TRUE(paper_->CancelOrder(pctx, placed->OrderID).has_value());
  auto gone = paper_->GetOrderStatus(pctx, placed->OrderID);
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().Text(), "order not found: PAPER-1700000000-1");
  // Cancelling removes the order record but does not undo the fill, so the position stays.
  EXPECT_TRUE(paper_->GetPosition(pctx, "BTCUSDT")->has_value());
  // An unknown id is no error for a cancel.
  EXPECT_TRUE(paper_->CancelOrder(pctx, "never-placed").has_value());
}

TEST_F(PaperTest, ConcurrentOrdersDrawDistinctIds) {
  std::vector<std::thread> threads;
  // Guards ids only; the connector is called outside it, so its own locking is put to the test.
  std::mutex mu;
  std::set<std::string> ids;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        // Threads 0 and 2 buy, 1 and 3 sell, 50 times 1 each, so each side ends at 100. The
        // isolate mode keeps the sides from reducing one another.
        auto r = paper_->PlaceOrder(pctx, paperOrder(t % 2 ? "sell" : "buy", 1, 100, "isolate"));
        ASSERT_TRUE(r.has_value());
        std::lock_guard lock(mu);
        ids.insert(r->OrderID);
      }
    });
  }
  for (auto& th : threads) th.join();
  // The set drops duplicates, so 4 * 50 = 200 entries means no id was drawn twice, even though the
  // clock stands still.
  EXPECT_EQ(ids.size(), 200u);
  EXPECT_EQ(book(*paper_), "long=100 short=100");
}

// Without a paper-account provider the factory builds this book, and the opposing-side
// decorator hands it every order unchanged.
TEST_F(PaperTest, ThroughTheFactory) {
  auto f = NewConnectorFactory(nullptr, std::nullopt, nullptr,
                               {WithSimulatedConnectors(NewSimulatedConnector)});
  base::LogCapture logs;
  ConnectionConfig cfg{.ConnectionID = "paper-7", .BrokerType = "paper", .IsTestnet = true};
  auto c = f->Create(cfg);
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(logs.Lines(),
            std::vector<std::string>{
                "[CONNECTOR] Creating paper trading connector for connection paper-7"});
  ASSERT_NE(dynamic_cast<OpposingSideGatedConnector*>(c->get()), nullptr);
  // The decorator is unwrapped to get at the book; orders below still go in through the decorator.
  auto* mock = dynamic_cast<MockPaperConnector*>(Unwrapped(*c).get());
  ASSERT_NE(mock, nullptr);
  EXPECT_TRUE((*c)->IsTestnet());

  struct Step {
    std::string side;
    double qty;
    std::string mode;
    std::string want;  // the book afterwards, or the failure
  };
  // The steps build on one book, so their order matters. The flip of 3 closes the long of 1 and
  // adds 2 to the short of 2, giving 4; the net buy of 1 then lowers it to 3.
  const std::vector<Step> steps = {
      {"buy", 1, "", "long=1"},
      {"sell", 2, "isolate", "long=1 short=2"},
      {"sell", 1, "ignore",
       "Skipped: a sell signal arrived on BTCUSDT while you hold a long position, and this "
       "subscription is set to refuse opposing signals."},
      {"sell", 3, "flip", "short=4"},
      {"buy", 1, "net", "short=3"},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.side + " " + s.mode);
    auto res = (*c)->PlaceOrder(pctx, paperOrder(s.side, s.qty, 100, s.mode));
    // After the refusal, the next step starts from long=1 short=2, and its total of 4 confirms
    // that nothing changed.
    if (!res) {
      EXPECT_EQ(res.error().Text(), s.want);
      continue;
    }
    EXPECT_EQ(res->OpposingSideApplied, "");
    EXPECT_EQ(book(*mock), s.want);
  }
  // A fresh call starts from an empty book.
  auto again = f->Create(cfg);
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE((*again)->GetPositions(pctx)->empty());
}

}  // namespace paper_test
}  // namespace zelvor::broker::sim
