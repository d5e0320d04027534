/*
 * Exercises the simulated connector in memory through its public operations, with no venue behind
 * it. The fixture swaps the program clock for one the test moves, so creation, sync and expiry
 * times can be compared exactly. Table-driven tests give each row a fresh connector and fold the
 * outcome, success or failure, into one string to compare. Others run a sequence on one connector,
 * where order matters because ids count up and positions, tickers and settings carry over. The
 * last test reaches the same simulator through the connector factory and its decorator.
 */
#include "broker/sim/deribit.h"

#include <atomic>
#include <set>

#include <gtest/gtest.h>

#include "base/log.h"
#include "broker/factory.h"
#include "broker/opposing.h"
#include "options/deribit_names.h"
#include "timeutil/timeutil.h"

namespace zelvor::broker::sim {
namespace deribit_test {

const base::Context dctx = base::Background();

// 7 March 2025, the expiry of the contracts these tests trade.
const base::Time kExpiry = base::Time::Date(2025, 3, 7, 8);

// Leaves Price unset, so the simulator's default of 0.05 applies unless a test sets one. The
// symbol names only the underlying: with the defaults, the strike of 90000, kExpiry and the right
// build BTC-7MAR25-90000-C, which is the name results and positions carry.
OrderRequest optionOrder(std::string side, double qty, std::string right = "call",
                         std::string symbol = "BTC") {
  return OrderRequest{.Symbol = std::move(symbol),
                      .Side = std::move(side),
                      .Type = "limit",
                      .Quantity = qty,
                      .OptionType = std::move(right),
                      .Strike = 90000,
                      .ExpiryDate = kExpiry};
}

// Sets no option field, which is what makes it a plain order. Without a price it fills at the
// simulator's 78000.
OrderRequest perpOrder(std::string side, double qty, std::optional<double> price = std::nullopt) {
  return OrderRequest{.Symbol = "BTC-PERPETUAL",
                      .Side = std::move(side),
                      .Type = "market",
                      .Quantity = qty,
                      .Price = price};
}

// Puts the whole program on a clock owned by the fixture and supplies one testnet simulator. Table
// tests build their own connectors but still read this clock.
class DeribitTest : public ::testing::Test {
 protected:
  DeribitTest() {
    // The lambda reads now_ on each call, so a later at() takes effect at once. It holds a raw
    // pointer to the fixture, which is why the destructor has to take it out again.
    timeutil::SetClockForTest([this] { return base::Time::UnixNano(now_.load()); });
  }
  // A destructor body runs before the members are destroyed, so the clock stops reading now_ while
  // now_ still exists.
  ~DeribitTest() override { timeutil::ResetClockForTest(); }

  void at(const base::Time& t) { now_ = t.UnixNano(); }

  // Atomic, so the clock may be read from another thread while a test moves it. The start is 14
  // November 2023, 22:13:20 UTC, well before kExpiry.
  std::atomic<std::int64_t> now_{base::Time::Unix(1700000000).UnixNano()};
  std::shared_ptr<MockDeribitConnector> deribit_ = NewMockDeribitConnector(true);
};

TEST_F(DeribitTest, IdentityBalanceAccountAndCapabilities) {
  EXPECT_EQ(deribit_->Name(), "deribit");
  EXPECT_EQ(deribit_->Type(), "deribit");
  EXPECT_TRUE(deribit_->IsMock());
  EXPECT_TRUE(deribit_->IsTestnet());
  // The testnet flag follows the constructor argument, while the simulator is a mock either way.
  EXPECT_FALSE(NewMockDeribitConnector(false)->IsTestnet());

  auto b = deribit_->GetBalance(dctx);
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(b->Currency, "BTC");
  EXPECT_EQ(b->TotalBalance, 1);
  EXPECT_EQ(b->AvailableBalance, 1);
  EXPECT_EQ(b->MarginAvailable, 1);
  EXPECT_EQ(b->LeverageMax, 50);
  EXPECT_EQ(b->LeverageCurrent, 0);

  auto info = deribit_->GetAccountInfo(dctx);
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->AccountID, "DERIBIT-MOCK-1");
  EXPECT_EQ(info->AccountName, "Deribit Mock Account");
  EXPECT_EQ(info->BrokerType, "deribit");
  EXPECT_EQ(info->Currency, "BTC");
  EXPECT_EQ(info->TotalBalance, 1);
  EXPECT_EQ(info->Leverage, 0);
  EXPECT_EQ(info->MaxLeverage, 50);
  EXPECT_EQ(info->PositionMode, "one-way");
  EXPECT_EQ(info->MarginMode, "cross");
  EXPECT_EQ(info->Status, "active");

  const ConnectorCapabilities caps = deribit_->Capabilities();
  EXPECT_TRUE(caps.SupportsLeverage);
  EXPECT_TRUE(caps.SupportsGetOpenOrders);
  EXPECT_TRUE(caps.Is24x7Market);
  // The flags are joined with ||, so a failure here says that at least one is set, not which one.
  EXPECT_FALSE(caps.SupportsTPSL || caps.VenueTakeProfitDeclined || caps.SupportsBracketOrders ||
               caps.SupportsTokenRefresh || caps.SupportsMultiplePositionsPerSide ||
               caps.SupportsHedgePositions);
  EXPECT_EQ(caps.AssetClass, "options");
  // Orders fill at once, so the list is empty even though the capability to read it is reported.
  EXPECT_TRUE(deribit_->GetOpenOrders(dctx)->empty());

  // As takes the general connector pointer, so this asks what a caller that does not know the
  // concrete class can discover.
  ConnectorPtr c = deribit_;
  EXPECT_NE(As<DeribitMarketReader>(c), nullptr);
  EXPECT_NE(As<OptionsChainSource>(c), nullptr);
  EXPECT_EQ(As<PerpetualTrader>(c), nullptr);
}

// Which instrument an order trades, and what the venue's rules refuse.
TEST_F(DeribitTest, OrderChecksAndRefusals) {
  // One order sent to a fresh simulator. The price in want is the average fill price.
  struct Row {
    std::string name;
    OrderRequest req;
    std::string want;  // the result's symbol and price, or the failure
    bool recorded;     // the request became the last order
  };
  OrderRequest market = optionOrder("buy", 1);
  market.Type = "market";
  // Copied after Type became "market", so the two requests differ only in ReduceOnly: the entry is
  // refused and the close fills.
  OrderRequest marketClose = market;
  marketClose.ReduceOnly = true;
  // A full contract name as the symbol is accepted when it agrees with the contract fields,
  // whatever its case; the result carries the upper-case form.
  OrderRequest lowerName = optionOrder("buy", 1, "call", "btc-7mar25-90000-c");
  // The name says strike 100000 while the Strike field stays 90000, so the two contradict each
  // other.
  OrderRequest disagreeing = optionOrder("buy", 1, "call", "BTC-7MAR25-100000-C");
  OrderRequest xrp = optionOrder("buy", 1, "call", "XRPUSDT");
  OrderRequest plainOnOption = perpOrder("buy", 1);
  plainOnOption.Symbol = "BTC-7MAR25-90000-C";
  OrderRequest writing = optionOrder("sell", 1, "put");
  OrderRequest noStrike = optionOrder("buy", 1);
  noStrike.Strike.reset();
  OrderRequest noExpiry = optionOrder("buy", 1, "put", "ETHUSDT");
  noExpiry.ExpiryDate.reset();
  OrderRequest strayFields = perpOrder("buy", 1);
  // Strike is set but OptionType is not, which must be refused and not traded as a perpetual.
  strayFields.Strike = 90000;
  OrderRequest halfStrike = optionOrder("buy", 1);
  halfStrike.Strike = 90000.5;
  // The symbol is a perpetual's, but the option fields decide: the order trades
  // BTC-7MAR25-90000-P. The given 0.0123 takes the place of the default 0.05.
  OrderRequest priced = optionOrder("buy", 1, "put", "BTC-PERPETUAL");
  priced.Price = 0.0123;
  // A price that is present is used as it stands, even a negative one; only an absent price brings
  // in the 78000 default.
  OrderRequest negative = perpOrder("sell", 1, -3);
  OrderRequest eth = optionOrder("buy", 1, "put", "ethusdt");

  // The recorded flag separates two kinds of refusal. A market option entry has already resolved
  // to BTC-7MAR25-90000-C when it is refused, so it becomes the last order. The other refusals
  // happen while the instrument is being resolved, and leave the last order unset.
  const std::vector<Row> rows = {
      {"market option entry", market,
       "deribit mock: refusing a MARKET order to open BTC-7MAR25-90000-C", true},
      {"market option close", marketClose, "BTC-7MAR25-90000-C @0.05", true},
      {"limit put without price", optionOrder("buy", 1, "put"), "BTC-7MAR25-90000-P @0.05", true},
      {"given price", priced, "BTC-7MAR25-90000-P @0.0123", true},
      {"eth underlying", eth, "ETH-7MAR25-90000-P @0.05", true},
      {"lower-case option name", lowerName, "BTC-7MAR25-90000-C @0.05", true},
      {"perpetual default", perpOrder("buy", 1), "BTC-PERPETUAL @78000", true},
      {"perpetual any price", negative, "BTC-PERPETUAL @-3", true},
      {"disagreeing name", disagreeing,
       "order symbol \"BTC-7MAR25-100000-C\" disagrees with its strike/expiry/right, which build "
       "\"BTC-7MAR25-90000-C\"",
       false},
      {"no options book", xrp, "no Deribit options book for symbol \"XRPUSDT\"", false},
      {"plain order on an option name", plainOnOption,
       "an option order must carry its contract fields (right, strike, expiry): "
       "\"BTC-7MAR25-90000-C\" was sent as a plain order",
       false},
      {"writing an option", writing,
       "selling BTC to OPEN is writing an option: unbounded risk, and v1 supports long "
       "single-leg only",
       false},
      {"no strike", noStrike, "options order for BTC requires a positive strike", false},
      {"no expiry", noExpiry, "options order for ETHUSDT requires an expiry date", false},
      {"option fields on a plain order", strayFields,
       "order carries option fields (strike/expiry) without an option_type; refusing rather "
       "than placing it as a plain order",
       false},
      {"decimal strike", halfStrike,
       "deribit instrument: strike 90000.5 is not an integer; listed strikes always are, and "
       "truncating would name a different contract",
       false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // A new simulator per row restarts the order ids and clears the last order, so no row can see
    // what another did.
    auto c = NewMockDeribitConnector(false);
    auto res = c->PlaceOrder(dctx, r.req);
    std::string got =
        res ? base::Sprintf("%s @%v", res->Symbol, res->AvgPrice) : res.error().Text();
    EXPECT_EQ(got, r.want);
    auto [last, ok] = c->LastOrder();
    EXPECT_EQ(ok, r.recorded);
    if (ok) {
      // The last order keeps the caller's spelling, such as "ethusdt", and not the contract name
      // built from it.
      EXPECT_EQ(last.Symbol, r.req.Symbol);
    }
    if (!res) {
      // A refusal records nothing and opens nothing.
      EXPECT_TRUE(c->GetPositions(dctx)->empty());
      // This is the id a fresh simulator gives its first order, so its absence shows that no order
      // record was made. The last order is kept apart from these records: the refused market entry
      // appears there but not here.
      EXPECT_FALSE(c->GetOrderStatus(dctx, "DERIBIT-MOCK-1").has_value());
    }
  }
}

// One connector is used throughout and each accepted order takes the next id: two call entries are
// 1 and 2, the reduce-only order is 3, and the perpetual orders are 4 and 5.
TEST_F(DeribitTest, FillsAndPositions) {
  auto first = deribit_->PlaceOrder(dctx, optionOrder("buy", 1));
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->OrderID, "DERIBIT-MOCK-1");
  EXPECT_EQ(first->ExchangeOrderID, "DERIBIT-MOCK-1");
  EXPECT_EQ(first->Symbol, "BTC-7MAR25-90000-C");
  EXPECT_EQ(first->Side, "buy");
  EXPECT_EQ(first->Type, "limit");
  EXPECT_EQ(first->Quantity, 1);
  EXPECT_EQ(first->FilledQty, 1);
  EXPECT_EQ(first->Status, "filled");
  EXPECT_EQ(first->CreatedAt, base::Time::Unix(1700000000));

  // The position is held under the built name, not under the order's symbol.
  EXPECT_FALSE(deribit_->GetPosition(dctx, "BTC")->has_value());
  // The outer * opens the Result; what remains is an optional, empty when nothing is held under
  // that name.
  auto pos = *deribit_->GetPosition(dctx, "BTC-7MAR25-90000-C");
  ASSERT_TRUE(pos.has_value());
  EXPECT_EQ(pos->ID, "DERIBIT-MOCK-1");
  EXPECT_EQ(pos->Side, "long");
  EXPECT_EQ(pos->Leverage, 1);
  EXPECT_EQ(pos->MarginMode, "cross");

  // A second entry on the same side averages the entry and keeps the mark.
  at(base::Time::Unix(1700000060));
  OrderRequest more = optionOrder("buy", 1);
  more.Price = 0.07;
  ASSERT_TRUE(deribit_->PlaceOrder(dctx, more).has_value());
  pos = *deribit_->GetPosition(dctx, "BTC-7MAR25-90000-C");
  EXPECT_DOUBLE_EQ(pos->Quantity, 2);
  // The entry is weighted by quantity: (1 * 0.05 + 1 * 0.07) / 2 = 0.06. It is compared with
  // rounding tolerance because it is computed, whereas the mark below is the untouched price of
  // the first fill.
  EXPECT_DOUBLE_EQ(pos->EntryPrice, 0.06);
  EXPECT_EQ(pos->MarkPrice, 0.05);
  EXPECT_EQ(pos->ID, "DERIBIT-MOCK-1");
  // The id and opening time stay those of the first entry; only the sync time follows the clock,
  // 60 seconds later.
  EXPECT_EQ(pos->OpenedAt, base::Time::Unix(1700000000));
  EXPECT_EQ(pos->SyncedAt, base::Time::Unix(1700000060));

  // A reduce-only order is only recorded.
  OrderRequest reduce = optionOrder("sell", 5);
  // Without this flag the sell would be refused as writing an option. The order reports all 5 as
  // filled although only 2 are held, and the position stays at 2; reducing a position is done
  // through ClosePosition.
  reduce.ReduceOnly = true;
  auto reduced = deribit_->PlaceOrder(dctx, reduce);
  ASSERT_TRUE(reduced.has_value());
  EXPECT_EQ(reduced->FilledQty, 5);
  EXPECT_DOUBLE_EQ((*deribit_->GetPosition(dctx, "BTC-7MAR25-90000-C"))->Quantity, 2);

  // A perpetual on the other side replaces the position.
  ASSERT_TRUE(deribit_->PlaceOrder(dctx, perpOrder("buy", 2)).has_value());
  // The sides are not netted: a long of 2 followed by a sell of 0.5 leaves a short of 0.5 at
  // 77000, not a long of 1.5. The new position also takes the id of the order that opened it.
  ASSERT_TRUE(deribit_->PlaceOrder(dctx, perpOrder("sell", 0.5, 77000)).has_value());
  auto perp = *deribit_->GetPosition(dctx, "BTC-PERPETUAL");
  ASSERT_TRUE(perp.has_value());
  EXPECT_EQ(perp->Side, "short");
  EXPECT_EQ(perp->Quantity, 0.5);
  EXPECT_EQ(perp->EntryPrice, 77000);
  EXPECT_EQ(perp->ID, "DERIBIT-MOCK-5");
  EXPECT_EQ(deribit_->GetPositions(dctx)->size(), 2u);
  EXPECT_EQ(deribit_->GetOrderStatus(dctx, "DERIBIT-MOCK-5")->RemainingQty, 0);
}

TEST_F(DeribitTest, ImmediateOrCancelAndPostOnly) {
  struct Row {
    std::string name;
    // Empty means the fraction is never set, which fills whole. That differs from 0, which fills
    // nothing.
    std::optional<double> fraction;
    bool rejectPostOnly;
    std::string tif;
    bool reduceOnly;
    std::string want;  // "<filled> <status> @<avg>", or the failure
    // Stays 0 in the reduce-only rows, because nothing was held before and such an order opens
    // nothing.
    double held;       // the call's position afterwards
  };
  // With quantity 1 and fraction 0.4, an immediate-or-cancel order fills 0.4 and ends "cancelled"
  // because the rest is dropped; at fraction 0 the average price is 0 and no position appears. The
  // post-only refusal hits only entries that could rest, with an empty or good-til-cancelled time
  // in force, so immediate-or-cancel orders and closes pass.
  const std::vector<Row> rows = {
      {"whole fill", std::nullopt, false, "immediate_or_cancel", false, "1 filled @0.05", 1},
      {"partial fill", 0.4, false, "immediate_or_cancel", false, "0.4 cancelled @0.05", 0.4},
      {"nothing fills", 0, false, "immediate_or_cancel", false, "0 cancelled @0", 0},
      {"fraction ignored without IOC", 0.4, false, "", false, "1 filled @0.05", 1},
      {"reduce-only IOC", 0.5, false, "immediate_or_cancel", true, "0.5 cancelled @0.05", 0},
      {"post-only refused", std::nullopt, true, "", false,
       "deribit mock: post_only_reject: BTC-7MAR25-90000-C would cross the book", 0},
      {"good-til-cancelled rests too", std::nullopt, true, "good_til_cancelled", false,
       "deribit mock: post_only_reject: BTC-7MAR25-90000-C would cross the book", 0},
      {"IOC does not rest", std::nullopt, true, "immediate_or_cancel", false, "1 filled @0.05", 1},
      {"a close never rests", std::nullopt, true, "", true, "1 filled @0.05", 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    auto c = NewMockDeribitConnector(false);
    if (r.fraction) c->SetIOCFillFraction(*r.fraction);
    c->SetRejectPostOnly(r.rejectPostOnly);
    // The reduce-only rows sell, as closing a long would; the others buy, since an opening sell of
    // an option is refused.
    OrderRequest req = optionOrder(r.reduceOnly ? "sell" : "buy", 1);
    req.TimeInForce = r.tif;
    req.ReduceOnly = r.reduceOnly;
    auto res = c->PlaceOrder(dctx, req);
    std::string got = res ? base::Sprintf("%v %s @%v", res->FilledQty, res->Status, res->AvgPrice)
                          : res.error().Text();
    EXPECT_EQ(got, r.want);
    auto pos = *c->GetPosition(dctx, "BTC-7MAR25-90000-C");
    // No position counts as 0 held, so one number covers both cases.
    EXPECT_EQ(pos ? pos->Quantity : 0, r.held);
  }

  // A perpetual fills whole whatever the fraction.
  auto c = NewMockDeribitConnector(false);
  // If the fraction applied here, 0.5 of the 2 would fill.
  c->SetIOCFillFraction(0.25);
  OrderRequest perp = perpOrder("buy", 2);
  perp.TimeInForce = "immediate_or_cancel";
  auto res = c->PlaceOrder(dctx, perp);
  ASSERT_TRUE(res.has_value());
  EXPECT_EQ(res->FilledQty, 2);
  EXPECT_EQ(res->Status, "filled");
}

TEST_F(DeribitTest, Closes) {
  struct Row {
    std::string name;
    std::string symbol;
    // Empty stores no ticker at all; 0 stores one without a usable bid. Both make an option close
    // use the position's mark.
    std::optional<double> bid;  // a stored ticker's best bid
    std::optional<double> fraction;
    // Empty closes the whole position. A quantity above the holding is cut down to it, so 3
    // against 2 held is reported as "2/2".
    std::optional<double> qty;
    std::string want;  // "<side> <qty>/<filled> <status> @<avg>", or the failure
    // The quantity still held under the row's symbol afterwards; 0 when there is no position.
    double left;
  };
  const std::string call = "BTC-7MAR25-90000-C";
  // Each starts from a long of 2 of the call bought at 0.05 and a short of 2 perpetuals at
  // 80000.
  const std::vector<Row> rows = {
      {"option at its mark", call, std::nullopt, std::nullopt, std::nullopt,
       "sell 2/2 filled @0.05", 0},
      {"option at the bid", call, 0.04, std::nullopt, 1, "sell 1/1 filled @0.04", 1},
      {"zero bid keeps the mark", call, 0, std::nullopt, std::nullopt, "sell 2/2 filled @0.05", 0},
      {"option partly", call, std::nullopt, 0.5, std::nullopt, "sell 2/1 cancelled @0.05", 1},
      {"option not at all", call, 0.04, 0, std::nullopt, "sell 2/0 cancelled @0", 2},
      {"more than held", call, std::nullopt, std::nullopt, 3, "sell 2/2 filled @0.05", 0},
      {"perpetual ignores fraction and bid", "BTC-PERPETUAL", 79000, 0.5, 1,
       "buy 1/1 filled @80000", 1},
      {"nothing held", "ETH-PERPETUAL", std::nullopt, std::nullopt, std::nullopt,
       "no position found for symbol ETH-PERPETUAL", 0},
      {"negative quantity", call, std::nullopt, std::nullopt, -1,
       "close of BTC-7MAR25-90000-C refused: quantity -1 is not a positive amount", 2},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    auto c = NewMockDeribitConnector(false);
    // The two opening orders take ids 1 and 2, which is why the close below is DERIBIT-MOCK-3.
    ASSERT_TRUE(c->PlaceOrder(dctx, optionOrder("buy", 2)).has_value());
    ASSERT_TRUE(c->PlaceOrder(dctx, perpOrder("sell", 2, 80000)).has_value());
    if (r.bid) c->SetTicker(r.symbol, DeribitTicker{.BestBidPrice = *r.bid});
    if (r.fraction) c->SetIOCFillFraction(*r.fraction);
    // The fraction applies to the quantity being closed: an option close of 2 at 0.5 fills 1, ends
    // "cancelled" and leaves 1. At fraction 0 the average is 0 even with a bid of 0.04. The
    // perpetual short is bought back at its mark of 80000, ignoring both the 79000 bid and the
    // fraction.
    auto res = c->ClosePosition(dctx, r.symbol, r.qty);
    std::string got = res ? base::Sprintf("%s %v/%v %s @%v", res->Side, res->Quantity,
                                          res->FilledQty, res->Status, res->AvgPrice)
                          : res.error().Text();
    EXPECT_EQ(got, r.want);
    auto pos = *c->GetPosition(dctx, r.symbol);
    EXPECT_EQ(pos ? pos->Quantity : 0, r.left);
    if (res) {
      // Even a close that fills nothing gets an id and an order record; the refused ones are
      // skipped here.
      EXPECT_EQ(res->OrderID, "DERIBIT-MOCK-3");
      EXPECT_EQ(res->Type, "market");
      EXPECT_EQ(res->Symbol, r.symbol);
      EXPECT_TRUE(c->GetOrderStatus(dctx, "DERIBIT-MOCK-3").has_value());
    }
  }
}

TEST_F(DeribitTest, StopsAndLeverage) {
  const std::string call = "BTC-7MAR25-90000-C";
  const std::string optionText =
      "deribit: no broker-side stop on the options position BTC-7MAR25-90000-C -- max loss is "
      "already bounded by the premium paid, and premium-vs-underlying stop semantics are "
      "undefined";
  // Only the perpetual is held. The option and ETHUSDT rows get their refusals without a position,
  // so the text depends on the name alone.
  ASSERT_TRUE(deribit_->PlaceOrder(dctx, perpOrder("buy", 1)).has_value());
  struct Row {
    std::string symbol;
    std::string want;
  };
  const std::vector<Row> rows = {
      {call, optionText},
      {"BTC-PERPETUAL", "deribit: broker-side TP/SL is not wired for BTC-PERPETUAL in v1"},
      {"ETHUSDT", "deribit: broker-side TP/SL is not wired for ETHUSDT in v1"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.symbol);
    EXPECT_EQ(deribit_->SetStopLoss(dctx, r.symbol, 1).error().Text(), r.want);
    EXPECT_EQ(deribit_->SetTakeProfit(dctx, r.symbol, 1).error().Text(), r.want);
    // Refused even when neither level is given, so an empty change does not count as a success.
    EXPECT_EQ(deribit_->ModifyTPSL(dctx, r.symbol, std::nullopt, std::nullopt).error().Text(),
              r.want);
  }
  // The refused calls above must leave no trace on the position that is held.
  EXPECT_FALSE((*deribit_->GetPosition(dctx, "BTC-PERPETUAL"))->StopLoss.has_value());

  EXPECT_EQ(*deribit_->GetLeverage(dctx, call), 1);
  EXPECT_EQ(*deribit_->GetLeverage(dctx, "BTC-PERPETUAL"), 10);
  EXPECT_EQ(*deribit_->GetLeverage(dctx, "ETH-PERPETUAL"), 10);
  EXPECT_EQ(deribit_->SetLeverage(dctx, call, 3).error().Text(),
            "deribit: leverage is not settable on the options position BTC-7MAR25-90000-C");
  // Setting leverage on a perpetual reports success, yet the value read back stays 10 and the
  // position keeps its own leverage of 1. Code that needs the new value cannot rely on this
  // success.
  EXPECT_TRUE(deribit_->SetLeverage(dctx, "BTC-PERPETUAL", 3).has_value());
  EXPECT_EQ(*deribit_->GetLeverage(dctx, "BTC-PERPETUAL"), 10);
  EXPECT_EQ((*deribit_->GetPosition(dctx, "BTC-PERPETUAL"))->Leverage, 1);
}

TEST_F(DeribitTest, TickersDeliveryAndSeededPositions) {
  auto missing = deribit_->GetTicker(dctx, "BTC-7MAR25-90000-C");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Text(), "deribit mock: no book for BTC-7MAR25-90000-C");

  // The name inside the ticker is replaced by the one it is stored under. Its prices are all zero,
  // and it must still be found: an empty book and an unknown instrument are different answers.
  deribit_->SetTicker("BTC-7MAR25-90000-C", DeribitTicker{.InstrumentName = "other"});
  auto zero = deribit_->GetTicker(dctx, "BTC-7MAR25-90000-C");
  ASSERT_TRUE(zero.has_value());
  EXPECT_EQ(zero->InstrumentName, "BTC-7MAR25-90000-C");
  EXPECT_EQ(zero->BestBidPrice, 0);
  EXPECT_EQ(zero->MarkPrice, 0);
  // Storing under the same name replaces the earlier ticker.
  deribit_->SetTicker("BTC-7MAR25-90000-C",
                      DeribitTicker{.MarkPrice = 0.05, .BestBidPrice = 0.04, .BestAskPrice = 0.06});
  EXPECT_EQ(deribit_->GetTicker(dctx, "BTC-7MAR25-90000-C")->BestAskPrice, 0.06);
  // Exactly that name.
  EXPECT_FALSE(deribit_->GetTicker(dctx, "btc-7mar25-90000-c").has_value());

  // Demo mode hands the simulator to the poller as its delivery price reader.
  DeliveryPriceReader* reader = deribit_.get();
  auto unpublished = reader->GetDeliveryPrice(dctx, "btc_usd", kExpiry);
  ASSERT_FALSE(unpublished.has_value());
  EXPECT_EQ(unpublished.error().Text(), "deribit mock: delivery price not published");
  deribit_->SetDeliveryPrice(91234.5);
  EXPECT_EQ(*deribit_->GetDeliveryPrice(dctx, "btc_usd", kExpiry), 91234.5);
  // Neither the index name nor the date is consulted, so even a zero time gets the set price.
  EXPECT_EQ(*deribit_->GetDeliveryPrice(dctx, "anything", base::Time()), 91234.5);

  // Seeding puts a position in place without an order, so the entry rules do not apply and no last
  // order is recorded.
  deribit_->SeedPosition(Position{.Symbol = "BTC-7MAR25-90000-P",
                                  .Side = "long",
                                  .Quantity = 3,
                                  .EntryPrice = 0.02,
                                  .MarkPrice = 0.025});
  auto closed = deribit_->ClosePosition(dctx, "BTC-7MAR25-90000-P", 1);
  ASSERT_TRUE(closed.has_value());
  // The stored ticker belongs to the call, not to this put, so the close uses the put's mark of
  // 0.025, and not its entry price of 0.02.
  EXPECT_EQ(closed->AvgPrice, 0.025);
  EXPECT_EQ((*deribit_->GetPosition(dctx, "BTC-7MAR25-90000-P"))->Quantity, 2);
  deribit_->RemovePosition("BTC-7MAR25-90000-P");
  EXPECT_TRUE(deribit_->GetPositions(dctx)->empty());
  auto [last, ok] = deribit_->LastOrder();
  // Seeding, closing and removing do not touch the last order; the request beside the false flag
  // is a default one with an empty symbol.
  EXPECT_FALSE(ok);
  EXPECT_EQ(last.Symbol, "");
}

TEST_F(DeribitTest, SyntheticChain) {
  // A late hour on purpose matters to the labels: 7 days on is 8 March 20:10, past that day's
  // 08:00, and the expiry is 9 March 08:00. In the same way 21 and 45 days on give 23 March and 16
  // April.
  at(base::Time::Date(2025, 3, 1, 20, 10));
  auto chain = deribit_->SyntheticOptionsChain(" eth ");
  ASSERT_TRUE(chain.has_value());
  EXPECT_EQ(chain->Currency, "ETH");
  EXPECT_EQ(chain->IndexPice, 90000);
  EXPECT_EQ(chain->FetchedAt, base::Time::Date(2025, 3, 1, 20, 10));
  // 3 expiries times 5 strikes times 2 rights.
  ASSERT_EQ(chain->Contracts.size(), 30u);

  struct Expiry {
    std::string label;
    base::Time at;
    // Expected for both open interest and 24-hour volume: 1 on the nearest expiry and 800 on the
    // others.
    double activity;
  };
  const std::vector<Expiry> expiries = {
      {"9MAR25", base::Time::Date(2025, 3, 9, 8), 1},
      {"23MAR25", base::Time::Date(2025, 3, 23, 8), 800},
      {"16APR25", base::Time::Date(2025, 4, 16, 8), 800},
  };
  const double strikes[] = {70000, 80000, 90000, 100000, 110000};
  size_t i = 0;
  // The nesting mirrors the chain's order, expiry first, then strike, then call before put, so a
  // running index is enough to find each contract.
  for (const Expiry& e : expiries) {
    for (double strike : strikes) {
      for (bool isCall : {true, false}) {
        const options::Contract& c = chain->Contracts.at(i++);
        SCOPED_TRACE(c.InstrumentName);
        EXPECT_EQ(c.InstrumentName,
                  base::Sprintf("ETH-%s-%.0f-%s", e.label, strike, isCall ? "C" : "P"));
        EXPECT_EQ(c.Currency, "ETH");
        EXPECT_EQ(c.Expiry, e.label);
        EXPECT_EQ(c.ExpiresAt, e.at);
        // The name says when the contract expires.
        EXPECT_EQ(options::ParseDeribitOptionName(c.InstrumentName)->ExpiresAt, e.at);
        EXPECT_EQ(c.Strike, strike);
        EXPECT_EQ(c.IsCall, isCall);
        EXPECT_EQ(c.Forward, 90000);
        EXPECT_EQ(c.MarkIV, 55);
        EXPECT_EQ(c.MarkPrice, 0.03);
        EXPECT_EQ(c.OpenInterest, e.activity);
        EXPECT_EQ(c.Volume24h, e.activity);
        EXPECT_DOUBLE_EQ(c.DaysToExpiry, e.at.Sub(chain->FetchedAt).Hours() / 24);
        // Calls between 0 and 1, puts between -1 and 0, call minus put 1.
        if (isCall) {
          EXPECT_GT(c.Delta, 0);
          EXPECT_LT(c.Delta, 1);
        } else {
          EXPECT_LT(c.Delta, 0);
          EXPECT_GT(c.Delta, -1);
          // The index has already moved past this put, so i - 1 is the put and i - 2 the call of
          // the same strike. For the first pair i is 2 and the call is contract 0.
          EXPECT_NEAR(chain->Contracts.at(i - 2).Delta - c.Delta, 1, 1e-12);
        }
      }
    }
  }
  // From 1 March 20:10 to 9 March 08:00 is 7 days, 11 hours and 50 minutes, or 7 + 710 / 1440,
  // about 7.493. The count keeps its fraction and is not rounded to whole days.
  EXPECT_NEAR(chain->Contracts[0].DaysToExpiry, 7 + (11 * 60 + 50) / 1440.0, 1e-9);

  // The connector contract carries the whole chain, at a forward set by the driver.
  deribit_->SetForward(85000);
  auto plain = deribit_->GetOptionsChain(dctx, "BTC");
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(plain->Currency, "BTC");
  EXPECT_EQ(plain->IndexPice, 85000);
  ASSERT_EQ(plain->Contracts.size(), 30u);
  // The clock has not moved, so the labels match the ETH chain; checking contracts 0 and 29 pins
  // both ends of the order.
  EXPECT_EQ(plain->Contracts[0].InstrumentName, "BTC-9MAR25-70000-C");
  EXPECT_EQ(plain->Contracts[29].InstrumentName, "BTC-16APR25-110000-P");
  for (const auto& c : plain->Contracts) {
    EXPECT_EQ(c.Forward, 85000);
    EXPECT_EQ(c.Currency, "BTC");
    EXPECT_EQ(c.MarkIV, 55);
    EXPECT_FALSE(c.ExpiresAt.IsZero());
    EXPECT_NE(c.Delta, 0);
  }
  // Zero brings back the default forward, and "btc" shows that case does not matter here either.
  deribit_->SetForward(0);
  EXPECT_EQ(deribit_->GetOptionsChain(dctx, "btc")->Contracts[0].Forward, 90000);

  // The chain wants a bare currency: "BTCUSDT" is refused here, although an order accepts a symbol
  // such as "ethusdt" and finds its underlying.
  for (const std::string bad : {"SOL", "", "BTCUSDT"}) {
    auto refused = deribit_->GetOptionsChain(dctx, bad);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().Text(),
              base::Sprintf("deribit: no options book for currency %q", bad));
  }
}

// A connection without credentials gets this simulator behind the opposing-side decorator,
// and the options road reaches it through the capabilities.
TEST_F(DeribitTest, ThroughTheFactory) {
  auto f = NewConnectorFactory(nullptr, std::nullopt, nullptr,
                               {WithSimulatedConnectors(NewSimulatedConnector)});
  // Must exist before Create runs, so that the line logged there is captured.
  base::LogCapture logs;
  ConnectionConfig cfg{.ConnectionID = "d-1", .BrokerType = "deribit", .IsTestnet = true};
  // A key on its own does not count as credentials, so the factory still chooses the simulator.
  cfg.APIKey = "client-id-only";
  auto c = f->Create(cfg);
  ASSERT_TRUE(c.has_value()) << c.error().Text();
  EXPECT_EQ(
      logs.Lines(),
      std::vector<std::string>{
          "[CONNECTOR] Using mock connector for deribit (no credentials provided - default)"});
  ASSERT_NE(dynamic_cast<OpposingSideGatedConnector*>(c->get()), nullptr);
  // Control operations such as SetTicker are not on the general connector interface, so the test
  // takes the simulator out of its decorator to drive it.
  auto mock = std::dynamic_pointer_cast<MockDeribitConnector>(Unwrapped(*c));
  ASSERT_NE(mock, nullptr);
  EXPECT_TRUE((*c)->IsTestnet());
  EXPECT_TRUE((*c)->IsMock());

  auto reader = As<DeribitMarketReader>(*c);
  ASSERT_NE(reader, nullptr);
  EXPECT_EQ(reader->GetOptionsChain(dctx, "BTC")->Contracts.size(), 30u);
  // Set on the inner simulator and read through the decorated connector, which shows that both
  // lead to the same object.
  mock->SetTicker("BTC-7MAR25-90000-C", DeribitTicker{.BestBidPrice = 0.045});
  EXPECT_EQ(reader->GetTicker(dctx, "BTC-7MAR25-90000-C")->BestBidPrice, 0.045);
  EXPECT_NE(As<OptionsChainSource>(*c), nullptr);
  EXPECT_EQ(As<PerpetualTrader>(*c), nullptr);

  // Entry, refusal and close through the decorated connector.
  OrderRequest entry = optionOrder("buy", 2);
  entry.Price = 0.05;
  auto opened = (*c)->PlaceOrder(dctx, entry);
  ASSERT_TRUE(opened.has_value()) << opened.error().Text();
  EXPECT_EQ(opened->Symbol, "BTC-7MAR25-90000-C");
  OrderRequest market = optionOrder("buy", 1, "put");
  market.Type = "market";
  // The simulator's refusal comes through the decorator with its text unchanged, and leaves no put
  // position behind.
  EXPECT_EQ((*c)->PlaceOrder(dctx, market).error().Text(),
            "deribit mock: refusing a MARKET order to open BTC-7MAR25-90000-P");
  auto closed = (*c)->ClosePosition(dctx, "BTC-7MAR25-90000-C", std::nullopt);
  ASSERT_TRUE(closed.has_value());
  // The close fills at the 0.045 bid stored earlier, not at the 0.05 the entry paid.
  EXPECT_EQ(closed->AvgPrice, 0.045);
  EXPECT_TRUE((*c)->GetPositions(dctx)->empty());

  // A fresh simulator on every call.
  auto again = f->Create(cfg);
  ASSERT_TRUE(again.has_value());
  // Simulated state is not shared between connectors made from the same configuration: the first
  // has traded, while the second has no last order.
  EXPECT_NE(Unwrapped(*again), Unwrapped(*c));
  EXPECT_FALSE(
      std::dynamic_pointer_cast<MockDeribitConnector>(Unwrapped(*again))->LastOrder().second);
}

}  // namespace deribit_test
}  // namespace zelvor::broker::sim
