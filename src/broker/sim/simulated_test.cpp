/*
 * Runs the simulated connectors through the common connector interface and checks fills,
 * positions, closes, leverage, protective levels and refusals against tables of expected values.
 * Tables name a broker type per row, and the small helpers here build the order, the connection
 * settings and the connector for it. Up to the webhook section the simulators come straight from
 * their table or their own constructor; the last section goes through the connector factory, which
 * wraps them in the opposing-side rule. Time comes from a clock that the fixture owns, so
 * timestamps can be compared exactly. Order ids come from a counter per simulator, so expected ids
 * depend on the order of the calls within a test.
 */
#include "broker/sim/simulated.h"

#include <atomic>
#include <functional>
#include <limits>
#include <thread>

#include <gtest/gtest.h>

#include "base/format.h"
#include "base/log.h"
#include "base/strings.h"
#include "broker/factory.h"
#include "broker/opposing.h"
#include "broker/registry.h"
#include "timeutil/timeutil.h"

namespace zelvor::broker::sim {
namespace simulated_test {

// One background context serves all calls, because the simulators accept a context and ignore it.
const base::Context bg = base::Background();

// Builds a market order. Leaving the price out differs from passing 0.0: without a price the
// simulator fills at its default, while a given zero is taken as the price on Phemex and falls
// back to the default of 100 on IG.
OrderRequest order(std::string side, double qty, std::optional<double> price = std::nullopt,
                   std::string symbol = "BTCUSDT") {
  return OrderRequest{.Symbol = std::move(symbol),
                      .Side = std::move(side),
                      .Type = "market",
                      .Quantity = qty,
                      .Price = price};
}

// Connection settings without credentials, which is what makes the real factory choose a
// simulator. The testnet flag keeps its default here; a caller that needs it sets it on the
// result.
ConnectionConfig conn(std::string type, bool margin = false, double maxLeverage = 0) {
  ConnectionConfig c;
  c.ConnectionID = "conn-1";
  c.BrokerType = std::move(type);
  c.MarginEnabled = margin;
  c.MaxLeverage = maxLeverage;
  return c;
}

// Builds straight from the simulator table, so no opposing-side decorator stands between the test
// and the simulator: an opposing order reaches the book as it is. A failed build records a test
// failure and returns null.
ConnectorPtr make(const std::string& type, bool testnet = false, bool margin = false,
                  double maxLeverage = 0) {
  ConnectionConfig c = conn(type, margin, maxLeverage);
  c.IsTestnet = testnet;
  auto built = NewSimulatedConnector(c);
  EXPECT_TRUE(built.has_value()) << type;
  return built ? *built : nullptr;
}

// Flattens the two layers of GetPosition, a result around an optional, into one optional. A failed
// read records a test failure and then looks like "no position", so the failure message has to be
// read before the checks that follow it.
std::optional<Position> held(const ConnectorPtr& c, const std::string& symbol = "BTCUSDT") {
  auto p = c->GetPosition(bg, symbol);
  EXPECT_TRUE(p.has_value());
  return p ? *p : std::nullopt;
}

// The true flags of a capability set, in declaration order, and the asset class.
std::string flags(const ConnectorCapabilities& c) {
  // Each set flag adds its name and a space, and the asset class closes the string. Leverage and
  // tpsl on a crypto row therefore give "leverage tpsl crypto", and a set without flags gives the
  // bare class, as the webhook's "webhook".
  std::string s;
  auto add = [&](bool on, const char* name) {
    if (on) s += std::string(name) + " ";
  };
  add(c.SupportsLeverage, "leverage");
  add(c.SupportsGetOpenOrders, "openorders");
  add(c.SupportsTPSL, "tpsl");
  add(c.VenueTakeProfitDeclined, "tpdeclined");
  add(c.SupportsBracketOrders, "bracket");
  add(c.SupportsTokenRefresh, "token");
  add(c.Is24x7Market, "24x7");
  add(c.SupportsMultiplePositionsPerSide, "multi");
  add(c.SupportsHedgePositions, "hedge");
  return s + c.AssetClass;
}

// Puts a settable clock under the simulators for the length of one test. Tests move time by
// assigning now_, in Unix seconds.
class SimulatorTest : public ::testing::Test {
 protected:
  // The installed clock reads now_ through this fixture, so it must not outlive it; the destructor
  // puts the normal clock back for that reason.
  SimulatorTest() {
    timeutil::SetClockForTest([this] { return base::Time::Unix(now_.load()); });
  }
  ~SimulatorTest() override { timeutil::ResetClockForTest(); }

  // Atomic because the clock callback can run on whatever thread a connector is called from, as in
  // the test that places orders from eight threads.
  std::atomic<std::int64_t> now_{1700000000};
};

// ---- Identity, balance, account and capabilities ----

struct IdentityRow {
  // One simulator with its margin settings and all the facts it must report. Rows are filled by
  // position, so a new field has to be added at the same place in every row; the compiler would
  // accept some swaps of neighbouring numbers.
  std::string type;
  bool margin = false;
  double maxLeverage = 0;
  bool testnetAnswer;  // built with testnet set
  // The id of the first order on a fresh simulator. It also shows that the reads made before that
  // order draw nothing from the counter.
  std::string firstID;
  double defaultFill;
  std::string currency;
  double start;
  // Compared with the balance, not the account info. The two can differ: Binance reports 125 as
  // maximum in both, but Hydra and Phemex alone do not show that a venue fills the current
  // leverage, which stays 0 for Binance.
  double leverageMax, leverageCurrent, deposit;
  // The account's broker can differ from the connector's type: kraken_spot still reports "kraken"
  // and bybit_spot still reports "bybit".
  std::string accountID, accountName, accountBroker;
  double accountLeverage, accountMaxLeverage;
  std::string positionMode, marginMode;
  // What GetLeverage says for a symbol without a position. It is separate from the account's
  // leverage: Binance answers 20 here while its account info carries 0.
  double getLeverage;
  std::string capabilities;
};

// Builds each simulator, reads all its static facts, then places one order and reads it back.
// Types whose row depends on margin settings appear more than once, to show what margin changes,
// such as okx_spot going from "cash" to "cross".
TEST_F(SimulatorTest, IdentityBalanceAccountAndCapabilities) {
  const std::string futures = "leverage openorders tpsl 24x7 crypto";
  // The OKX rows with leverage lack "tpsl", which is why they do not share the string above.
  const std::string okx = "leverage openorders 24x7 crypto";
  // clang-format off
  const std::vector<IdentityRow> rows = {
      {"ig", false, 0, true, "DEAL00000001", 100, "GBP", 50000, 0, 0, 50000, "IG-DEMO-123456",
       "IG Demo Account", "ig", 0, 30, "hedge", "cross", 1, "tpsl token forex_cfd"},
      {"phemex", false, 0, true, "PHEMEX-MOCK-1", 50000, "USDT", 10000, 100, 20, 0,
       "phemex-mock-123", "Phemex Mock Account", "phemex", 20, 100, "hedge", "cross", 20, futures},
      {"kraken", false, 0, true, "KRAKEN-MOCK-1", 50000, "USD", 10000, 50, 10, 0, "kraken-mock-123",
       "Kraken Mock Account", "kraken", 10, 50, "one-way", "cross", 10, futures},
      {"kraken_spot", false, 0, true, "KRAKEN-MOCK-1", 50000, "USD", 10000, 50, 10, 0,
       "kraken-mock-123", "Kraken Mock Account", "kraken", 10, 50, "one-way", "cross", 10, futures},
      {"hydra", false, 0, true, "HYDRA-MOCK-1", 50000, "USD", 10000, 1, 1, 0, "hydra-mock-123",
       "Hydra Mock Account", "hydra", 1, 1, "one-way", "cross", 1,
       "leverage openorders tpsl token 24x7 multi crypto"},
      {"alpaca", false, 0, true, "ALPACA-MOCK-1", 150, "USD", 100000, 0, 0, 0, "ALPACA-MOCK-123",
       "Alpaca Mock Account", "alpaca", 0, 1, "one-way", "cash", 1, "tpsl bracket equities"},
      {"binance", false, 0, true, "BINANCE-MOCK-1", 50000, "USDT", 10000, 125, 0, 0,
       "BINANCE-MOCK-123", "Binance Mock Account", "binance", 0, 125, "one-way", "cross", 20,
       futures},
      {"bybit", false, 0, false, "BYBIT-MOCK-1", 50000, "USDT", 10000, 100, 0, 0, "UNIFIED",
       "Bybit Mock Account", "bybit", 0, 100, "one-way", "cross", 10, futures},
      {"kucoin", false, 0, false, "KUCOIN-MOCK-1", 50000, "USDT", 10000, 125, 0, 0,
       "KUCOIN-MOCK-123", "KuCoin Mock Account", "kucoin", 0, 125, "one-way", "isolated", 5,
       futures},
      {"mexc", false, 0, false, "MEXC-MOCK-1", 50000, "USDT", 10000, 125, 0, 0, "MEXC-MOCK-123",
       "MEXC Mock Account", "mexc", 0, 125, "one-way", "isolated", 5, futures},
      {"okx", false, 0, true, "OKX-MOCK-1", 50000, "USDT", 10000, 100, 0, 0, "OKX-MOCK-123",
       "OKX Mock Account", "okx", 0, 100, "net_mode", "cross", 5, okx},
      {"okx_inverse", false, 0, true, "OKX-INVERSE-MOCK-1", 50000, "BTC", 0.1, 100, 0, 0,
       "OKX-INVERSE-MOCK-123", "OKX Inverse Mock Account", "okx_inverse", 0, 100, "one-way",
       "cross", 5, okx},
      {"okx_xperp", false, 0, true, "OKX-XPERP-MOCK-1", 50000, "USDC", 100, 50, 0, 0,
       "OKX-XPERP-MOCK-123", "OKX xPerp Mock Account", "okx_xperp", 0, 50, "one-way", "isolated",
       10, okx},
      {"binance_spot", false, 0, true, "BINANCE-SPOT-MOCK-1", 50000, "USDT", 10000, 1, 0, 0,
       "BINANCE-SPOT-MOCK-123", "Binance Spot Mock Account", "binance_spot", 0, 1, "one-way",
       "spot", 1, "openorders tpsl 24x7 crypto"},
      {"binance_spot", true, 5, true, "BINANCE-SPOT-MOCK-1", 50000, "USDT", 10000, 5, 0, 0,
       "BINANCE-SPOT-MOCK-123", "Binance Spot Mock Account", "binance_spot", 0, 5, "one-way",
       "cross", 1, futures},
      {"kucoin_spot", false, 3, true, "KUCOIN-SPOT-MOCK-1", 50000, "USDT", 10000, 3, 0, 0,
       "KUCOIN-SPOT-MOCK-123", "KuCoin Spot Mock Account", "kucoin_spot", 0, 3, "one-way", "cash",
       1, "openorders tpsl 24x7 crypto"},
      {"kucoin_spot", true, 3, true, "KUCOIN-SPOT-MOCK-1", 50000, "USDT", 10000, 3, 0, 0,
       "KUCOIN-SPOT-MOCK-123", "KuCoin Spot Mock Account", "kucoin_spot", 0, 3, "one-way", "cross",
       3, "openorders tpsl 24x7 crypto"},
      {"mexc_spot", true, 9, true, "MEXC-SPOT-MOCK-1", 50000, "USDT", 10000, 1, 0, 0,
       "MEXC-SPOT-MOCK-123", "MEXC Spot Mock Account", "mexc_spot", 0, 1, "one-way", "spot", 1,
       "openorders 24x7 crypto"},
      {"okx_spot", false, -2, true, "OKX-SPOT-MOCK-1", 50000, "USDT", 10000, 1, 0, 0,
       "OKX-SPOT-MOCK-123", "OKX Spot Mock Account", "okx_spot", 0, 1, "one-way", "cash", 1,
       "openorders 24x7 crypto"},
      {"okx_spot", true, 3, true, "OKX-SPOT-MOCK-1", 50000, "USDT", 10000, 3, 0, 0,
       "OKX-SPOT-MOCK-123", "OKX Spot Mock Account", "okx_spot", 0, 3, "one-way", "cross", 3, okx},
      {"bybit_spot", false, 0, false, "BYBIT-MOCK-1", 50000, "USDT", 10000, 100, 0, 0, "UNIFIED",
       "Bybit Mock Account", "bybit", 0, 100, "one-way", "cross", 10, "openorders 24x7 crypto"},
  };
  // clang-format on

  for (const IdentityRow& r : rows) {
    SCOPED_TRACE(base::Sprintf("%s margin=%t max=%v", r.type, r.margin, r.maxLeverage));
    // The previous row left the clock 100 seconds ahead. Building at ...000 and reading at ...100
    // lets the checks below tell a time taken at the call from one kept since construction.
    now_ = 1700000000;
    ConnectorPtr c = make(r.type, true, r.margin, r.maxLeverage);
    ASSERT_NE(c, nullptr);
    now_ = 1700000100;
    EXPECT_EQ(c->Name(), r.type);
    EXPECT_EQ(c->Type(), r.type);
    EXPECT_TRUE(c->IsMock());
    EXPECT_EQ(c->IsTestnet(), r.testnetAnswer);
    // A second simulator without the flag must answer false for every type, including those that
    // drop the flag and answer false either way.
    EXPECT_FALSE(make(r.type, false, r.margin, r.maxLeverage)->IsTestnet());
    EXPECT_TRUE(c->Ping(bg).has_value());
    EXPECT_TRUE(c->ValidateCredentials(bg).has_value());
    EXPECT_EQ(flags(c->Capabilities()), r.capabilities);

    auto b = c->GetBalance(bg);
    ASSERT_TRUE(b.has_value());
    EXPECT_EQ(b->Currency, r.currency);
    // Total, available and margin-available money all start at the same amount, since nothing is
    // tied up in positions.
    EXPECT_DOUBLE_EQ(b->TotalBalance, r.start);
    EXPECT_DOUBLE_EQ(b->AvailableBalance, r.start);
    EXPECT_DOUBLE_EQ(b->MarginAvailable, r.start);
    EXPECT_DOUBLE_EQ(b->LeverageMax, r.leverageMax);
    EXPECT_DOUBLE_EQ(b->LeverageCurrent, r.leverageCurrent);
    EXPECT_DOUBLE_EQ(b->Deposit, r.deposit);
    EXPECT_EQ(b->Shape, "");
    EXPECT_DOUBLE_EQ(b->UnrealizedPnL + b->MarginUsed + b->ProfitLoss, 0);
    EXPECT_EQ(b->SyncedAt.Unix(), 1700000100);  // fresh on every read

    auto info = c->GetAccountInfo(bg);
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(info->AccountID, r.accountID);
    EXPECT_EQ(info->AccountName, r.accountName);
    EXPECT_EQ(info->BrokerType, r.accountBroker);
    EXPECT_EQ(info->Currency, r.currency);
    EXPECT_DOUBLE_EQ(info->TotalBalance, r.start);
    EXPECT_DOUBLE_EQ(info->AvailableBalance, r.start);
    EXPECT_DOUBLE_EQ(info->UnrealizedPnL, 0);
    EXPECT_DOUBLE_EQ(info->MarginUsed, 0);
    EXPECT_DOUBLE_EQ(info->Leverage, r.accountLeverage);
    EXPECT_DOUBLE_EQ(info->MaxLeverage, r.accountMaxLeverage);
    EXPECT_EQ(info->PositionMode, r.positionMode);
    EXPECT_EQ(info->MarginMode, r.marginMode);
    EXPECT_EQ(info->Status, "active");
    EXPECT_FALSE(info->IsPreferred);

    // The symbol is one that has not been traded, so the answer comes from the row's own value and
    // not from a held position.
    EXPECT_DOUBLE_EQ(*c->GetLeverage(bg, "NEVERTRADED"), r.getLeverage);
    EXPECT_TRUE(c->GetOpenOrders(bg)->empty());
    EXPECT_TRUE(c->GetPositions(bg)->empty());

    // An order fills at once at the default price under the first id; its status reads back.
    auto first = c->PlaceOrder(bg, order("buy", 2));
    // The order carries no price, so the fill below must be at the row's default, for instance 100
    // on IG and 150 on Alpaca. It is also the first draw from the counter, which fixes the id.
    ASSERT_TRUE(first.has_value()) << first.error().Text();
    EXPECT_EQ(first->OrderID, r.firstID);
    EXPECT_EQ(first->ExchangeOrderID, r.firstID);
    EXPECT_EQ(first->Status, "filled");
    EXPECT_EQ(first->Side, "buy");
    EXPECT_EQ(first->Type, "market");
    EXPECT_DOUBLE_EQ(first->Quantity, 2);
    EXPECT_DOUBLE_EQ(first->FilledQty, 2);
    EXPECT_DOUBLE_EQ(first->AvgPrice, r.defaultFill);
    EXPECT_EQ(first->CreatedAt.Unix(), 1700000100);
    auto st = c->GetOrderStatus(bg, r.firstID);
    ASSERT_TRUE(st.has_value());
    EXPECT_EQ(st->Status, "filled");
    EXPECT_EQ(st->Symbol, "BTCUSDT");
    EXPECT_DOUBLE_EQ(st->FilledQty, 2);
    // An order fills whole, so nothing remains of the 2 ordered.
    EXPECT_DOUBLE_EQ(st->RemainingQty, 0);
    EXPECT_DOUBLE_EQ(st->AvgPrice, r.defaultFill);
    EXPECT_EQ(c->GetOrderStatus(bg, "X-9").error().Text(), "order not found: X-9");

    // Trading never moves the balance.
    EXPECT_DOUBLE_EQ(c->GetBalance(bg)->TotalBalance, r.start);
  }
}

// ---- Positions and closes ----

struct PositionRow {
  // What a type does with a sell of 1 at 100 and with the closes after it. When opens is false,
  // the leverage, margin mode and close price are placeholders, because the loop moves on before
  // it compares them.
  std::string type;
  bool margin = false;
  double maxLeverage = 0;
  bool opens;
  double leverage;
  std::string marginMode;
  double closeAvg;  // closing a position opened by a limit order at 100
  // The failure text for closing ETHUSDT, which was not traded, without a quantity. Books that
  // hold no positions ask for a quantity instead, except OKX spot without margin, which gives the
  // same text as the position-keeping books.
  std::string missingClose;
};

TEST_F(SimulatorTest, PositionsAndCloses) {
  // The close price shows which rule applies: 100 means the position closed at its mark, set by
  // the opening fill, while 50000 for okx_inverse, okx_xperp and margin okx_spot is a fixed price
  // that ignores the entry. Margin does not make binance_spot or kucoin_spot keep positions.
  const std::vector<PositionRow> rows = {
      {"ig", false, 0, true, 0, "", 100, "no position found for symbol ETHUSDT"},
      {"phemex", false, 0, true, 20, "cross", 100, "no position found for symbol ETHUSDT"},
      {"kraken", false, 0, true, 10, "cross", 100, "no position found for symbol ETHUSDT"},
      {"kraken_spot", false, 0, true, 10, "cross", 100, "no position found for symbol ETHUSDT"},
      {"hydra", false, 0, true, 1, "cross", 100, "no position found for symbol ETHUSDT"},
      {"alpaca", false, 0, true, 0, "", 100, "no position found for symbol ETHUSDT"},
      {"binance", false, 0, true, 20, "cross", 100, "no position found for symbol ETHUSDT"},
      {"bybit", false, 0, true, 10, "cross", 100, "no open position found for ETHUSDT"},
      {"kucoin", false, 0, true, 5, "isolated", 100, "no position found for symbol ETHUSDT"},
      {"mexc", false, 0, true, 5, "isolated", 100, "no position found for symbol ETHUSDT"},
      {"okx", false, 0, true, 5, "cross", 100, "no position found for symbol ETHUSDT"},
      {"okx_inverse", false, 0, true, 5, "cross", 50000, "no position found for symbol ETHUSDT"},
      {"okx_xperp", false, 0, true, 10, "isolated", 50000, "no position found for symbol ETHUSDT"},
      {"okx_spot", true, 3, true, 3, "cross", 50000, "no position found for symbol ETHUSDT"},
      {"okx_spot", false, 3, false, 0, "", 0, "no position found for symbol ETHUSDT"},
      {"binance_spot", true, 5, false, 0, "", 0,
       "binance_spot cannot close ETHUSDT without an explicit quantity"},
      {"kucoin_spot", true, 5, false, 0, "", 0,
       "kucoin_spot mock cannot close ETHUSDT without an explicit quantity"},
      {"mexc_spot", false, 0, false, 0, "", 0,
       "mexc_spot cannot close ETHUSDT without an explicit quantity"},
  };
  for (const PositionRow& r : rows) {
    SCOPED_TRACE(base::Sprintf("%s margin=%t", r.type, r.margin));
    ConnectorPtr c = make(r.type, false, r.margin, r.maxLeverage);
    OrderRequest limit = order("sell", 1, 100.0);
    // A limit order does not rest either: it fills at once at its own price, so entry and mark are
    // both 100.
    limit.Type = "limit";
    limit.StopLoss = 90;
    limit.TakeProfit = 120;
    limit.Epic = "CS.D.BITCOIN";
    limit.CurrencyCode = "USD";
    auto opened = c->PlaceOrder(bg, limit);
    ASSERT_TRUE(opened.has_value());
    EXPECT_DOUBLE_EQ(opened->AvgPrice, 100);

    auto pos = held(c);
    ASSERT_EQ(pos.has_value(), r.opens);
    // The single position and the list have to agree: one entry when the book keeps positions,
    // none when it does not.
    EXPECT_EQ(c->GetPositions(bg)->size(), r.opens ? 1u : 0u);

    // A failed close changes nothing and draws no number.
    auto missing = c->ClosePosition(bg, "ETHUSDT", std::nullopt);
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().Text(), r.missingClose);
    // Books without positions are done here; what remains compares a held position and closes it.
    if (!r.opens) continue;

    // The position takes the id of the order that opened it.
    EXPECT_EQ(pos->ID, opened->OrderID);
    EXPECT_EQ(pos->Symbol, "BTCUSDT");
    EXPECT_EQ(pos->Side, "short");
    EXPECT_DOUBLE_EQ(pos->Quantity, 1);
    EXPECT_DOUBLE_EQ(pos->EntryPrice, 100);
    EXPECT_DOUBLE_EQ(pos->MarkPrice, 100);
    EXPECT_DOUBLE_EQ(pos->UnrealizedPnL, 0);
    EXPECT_DOUBLE_EQ(pos->Leverage, r.leverage);
    EXPECT_EQ(pos->MarginMode, r.marginMode);
    EXPECT_EQ(pos->OpenedAt.Unix(), 1700000000);

    auto closed = c->ClosePosition(bg, "BTCUSDT", std::nullopt);
    ASSERT_TRUE(closed.has_value()) << closed.error().Text();
    EXPECT_EQ(closed->Side, "buy");  // closing a short
    EXPECT_EQ(closed->Type, "market");
    EXPECT_EQ(closed->Status, "filled");
    EXPECT_DOUBLE_EQ(closed->FilledQty, 1);
    EXPECT_DOUBLE_EQ(closed->AvgPrice, r.closeAvg);
    // Turns the first id into a pattern and fills in 2: "PHEMEX-MOCK-1" becomes "PHEMEX-MOCK-%d"
    // and then "PHEMEX-MOCK-2", and "DEAL00000001" becomes "DEAL00000002". That works while the
    // digit 1 occurs once in the first id. Getting 2 here also proves that the failed close above
    // took no number.
    EXPECT_EQ(closed->OrderID, base::Sprintf(base::ReplaceAll(opened->OrderID, "1", "%d"), 2))
        << opened->OrderID;
    EXPECT_FALSE(held(c).has_value());
    EXPECT_TRUE(c->GetOrderStatus(bg, closed->OrderID).has_value());
  }
}

// The shared model on the Phemex simulator: replacing, reduce-only, partial and over-closes.
TEST_F(SimulatorTest, SharedModelOrdersAndCloses) {
  // Every accepted order and close draws the next number, recorded-only orders too. The ids in
  // this test run from 1 for the first buy to 7 for the last, so a call added in between shifts
  // the expected ids after it.
  auto c = NewMockPhemexConnector(false);
  ASSERT_TRUE(c->PlaceOrder(bg, order("buy", 1, 100.0)).has_value());
  // A sell replaces the long with a short of its own size and price.
  ASSERT_TRUE(c->PlaceOrder(bg, order("sell", 0.4, 110.0)).has_value());
  auto pos = *c->GetPosition(bg, "BTCUSDT");
  EXPECT_EQ(pos->Side, "short");
  EXPECT_DOUBLE_EQ(pos->Quantity, 0.4);
  EXPECT_DOUBLE_EQ(pos->EntryPrice, 110);
  // Replacing also replaces the id: the short belongs to the second order, and nothing of the long
  // of 1 at 100 is left, not even the 0.6 that netting would keep.
  EXPECT_EQ(pos->ID, "PHEMEX-MOCK-2");
  // A second buy replaces rather than adds; a side other than "sell" opens a long.
  ASSERT_TRUE(c->PlaceOrder(bg, order("BUY", 1, 0.0)).has_value());
  pos = *c->GetPosition(bg, "BTCUSDT");
  EXPECT_EQ(pos->Side, "long");
  EXPECT_DOUBLE_EQ(pos->Quantity, 1);
  EXPECT_DOUBLE_EQ(pos->EntryPrice, 0);  // any given price is taken
  EXPECT_FALSE(pos->StopLoss.has_value());

  // Reduce-only orders are only recorded, even when they would cover the position.
  OrderRequest exit = order("sell", 5);
  exit.ReduceOnly = true;
  // The order reports a normal fill of its own and uses number 4, yet the long of 1 stays whole.
  // The partial close after it therefore gets number 5.
  auto recorded = c->PlaceOrder(bg, exit);
  ASSERT_TRUE(recorded.has_value());
  EXPECT_EQ(recorded->Status, "filled");
  EXPECT_DOUBLE_EQ((*c->GetPosition(bg, "BTCUSDT"))->Quantity, 1);

  // Takes 0.25 from the long of 1 and leaves 0.75 open, with the opposite side on the close order.
  auto part = c->ClosePosition(bg, "BTCUSDT", 0.25);
  ASSERT_TRUE(part.has_value());
  EXPECT_EQ(part->OrderID, "PHEMEX-MOCK-5");
  EXPECT_EQ(part->Side, "sell");
  EXPECT_DOUBLE_EQ((*c->GetPosition(bg, "BTCUSDT"))->Quantity, 0.75);
  // More than is held closes what is held.
  auto over = c->ClosePosition(bg, "BTCUSDT", 3.0);
  ASSERT_TRUE(over.has_value());
  // The request for 3 is cut to the 0.75 still held, and the result reports the cut amount, not
  // the requested one.
  EXPECT_DOUBLE_EQ(over->FilledQty, 0.75);
  EXPECT_FALSE(c->GetPosition(bg, "BTCUSDT")->has_value());

  // Cancelling forgets the order, not the position; unknown ids cancel too.
  ASSERT_TRUE(c->PlaceOrder(bg, order("buy", 1)).has_value());
  // Number 7 is the buy just placed: 5 and 6 went to the two closes.
  ASSERT_TRUE(c->CancelOrder(bg, "PHEMEX-MOCK-7").has_value());
  EXPECT_EQ(c->GetOrderStatus(bg, "PHEMEX-MOCK-7").error().Text(),
            "order not found: PHEMEX-MOCK-7");
  EXPECT_TRUE(c->GetPosition(bg, "BTCUSDT")->has_value());
  EXPECT_TRUE(c->CancelOrder(bg, "never").has_value());
}

// A close or a reduce-only order by an amount that is not a finite number above zero is
// refused and changes nothing: a negative one would grow the position, NaN poison it, zero
// report a fill that never happened and infinity a fill of more than any book holds. A larger
// amount than is held fills only what is held, on every simulator that keeps the holding (a
// blind spot book cannot know it and sells the caller's coins).
TEST_F(SimulatorTest, CloseAndReduceQuantities) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Row {
    std::string name;
    double qty;
    bool refused;
  };
  // The first five amounts must be refused everywhere. The last is valid but larger than the
  // holding of 1, which separates books that know what they hold from those that do not.
  const std::vector<Row> rows = {
      {"negative", -1, true},  {"not a number", nan, true},    {"zero", 0, true},
      {"infinite", inf, true}, {"minus infinity", -inf, true}, {"more than held", 3, false},
  };
  // Covers the paper and Deribit simulators besides the row-driven ones. The webhook simulator is
  // left out because it refuses every order and close whatever the amount.
  for (const char* type : {"ig",           "okx",        "mexc",        "bybit",    "hydra",
                           "kraken",       "kucoin",     "alpaca",      "phemex",   "binance",
                           "mexc_spot",    "okx_xperp",  "okx_inverse", "okx_spot", "kucoin_spot",
                           "binance_spot", "bybit_spot", "kraken_spot", "paper",    "deribit"}) {
    // The Deribit simulator is given one of its own instrument names; the others share the usual
    // pair.
    const std::string symbol = std::string(type) == "deribit" ? "BTC-PERPETUAL" : "BTCUSDT";
    // A simulator holding what a buy of 1 left it.
    auto bought = [&] {
      // Margin is on with a ceiling of 3, so that okx_spot keeps a position; without margin it
      // would not. A fresh simulator per use keeps one close from affecting the next check.
      ConnectorPtr c = make(type, false, true, 3);
      EXPECT_TRUE(c->PlaceOrder(bg, order("buy", 1, 100.0, symbol)).has_value());
      return c;
    };
    for (const Row& r : rows) {
      SCOPED_TRACE(std::string(type) + ": " + r.name);
      ConnectorPtr c = bought();
      // Empty for the blind spot books. The checks below use this to choose the expected outcome,
      // so there is no separate list of which types keep positions.
      const std::optional<Position> before = held(c, symbol);
      auto closed = c->ClosePosition(bg, symbol, r.qty);
      if (r.refused) {
        ASSERT_FALSE(closed.has_value());
        EXPECT_EQ(closed.error().Text(),
                  base::Sprintf("close of %s refused: quantity %v is not a positive amount", symbol,
                                r.qty));
        const std::optional<Position> after = held(c, symbol);
        ASSERT_EQ(after.has_value(), before.has_value());
        if (after) {
          EXPECT_DOUBLE_EQ(after->Quantity, before->Quantity);
        }
      } else {
        ASSERT_TRUE(closed.has_value()) << closed.error().Text();
        // For a request of 3 a book that holds 1 fills 1, while a blind book, which has nothing to
        // compare with, fills the full 3.
        const double want = before ? before->Quantity : r.qty;
        EXPECT_DOUBLE_EQ(closed->FilledQty, want);
        EXPECT_DOUBLE_EQ(closed->Quantity, want);
        EXPECT_FALSE(held(c, symbol).has_value());
      }

      // The deribit simulator's reduce-only orders never touch a position.
      if (std::string(type) == "deribit") continue;
      // The close above may have emptied the book, so the reduce-only half starts from a new
      // holding of 1.
      c = bought();
      OrderRequest reduce = order("sell", r.qty, std::nullopt, symbol);
      reduce.ReduceOnly = true;
      auto reduced = c->PlaceOrder(bg, reduce);
      const std::optional<Position> after = held(c, symbol);
      // Bad amounts are refused even where reduce-only orders are merely recorded and could not
      // touch the position, so the check comes before that choice.
      if (r.refused) {
        ASSERT_FALSE(reduced.has_value());
        EXPECT_EQ(reduced.error().Text(),
                  base::Sprintf("reduce-only order on %s refused: quantity %v is not a positive "
                                "amount",
                                symbol, r.qty));
        ASSERT_EQ(after.has_value(), before.has_value());
        if (after) {
          EXPECT_DOUBLE_EQ(after->Quantity, before->Quantity);
        }
        continue;
      }
      ASSERT_TRUE(reduced.has_value()) << reduced.error().Text();
      // A simulator whose reduce-only orders lower the position reports what they lowered.
      if (before && (!after || after->Quantity != before->Quantity)) {
        EXPECT_DOUBLE_EQ(reduced->FilledQty, before->Quantity - (after ? after->Quantity : 0));
      }
    }
  }
}

// Follows the IG deal fields and the fallback for given prices. The position, the deal id and the
// deal reference all take their number from the same counter value.
TEST_F(SimulatorTest, IGDealsAndLevels) {
  auto c = NewMockIGConnector(false);
  OrderRequest req = order("buy", 1, 0.0);
  req.Epic = "CS.D.EURUSD";
  req.CurrencyCode = "GBP";
  auto r = c->PlaceOrder(bg, req);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->OrderID, "DEAL00000001");
  EXPECT_EQ(r->DealID, "DEAL00000001");
  EXPECT_EQ(r->DealReference, "REF00000001");
  EXPECT_DOUBLE_EQ(r->AvgPrice, 100);  // only a price above zero is taken
  // A negative price falls back just as zero does, while 1.25 on the next line is taken. Both
  // orders draw a number, so the third one owns the position read below.
  EXPECT_DOUBLE_EQ(c->PlaceOrder(bg, order("buy", 1, -3.0))->AvgPrice, 100);
  EXPECT_DOUBLE_EQ(c->PlaceOrder(bg, order("buy", 1, 1.25))->AvgPrice, 1.25);
  auto pos = *c->GetPosition(bg, "BTCUSDT");
  EXPECT_EQ(pos->DealID, "DEAL00000003");
  EXPECT_EQ(pos->ID, "DEAL00000003");

  // The take-profit comes before the stop-loss in this call: 1.3 is the profit level and 1.1 the
  // stop. IG positions carry each level twice, so LimitLevel must follow TakeProfit, and StopLevel
  // must follow StopLoss.
  ASSERT_TRUE(c->ModifyTPSL(bg, "BTCUSDT", 1.3, 1.1).has_value());
  pos = *c->GetPosition(bg, "BTCUSDT");
  EXPECT_EQ(pos->TakeProfit, 1.3);
  EXPECT_EQ(pos->LimitLevel, 1.3);
  EXPECT_EQ(pos->StopLoss, 1.1);
  EXPECT_EQ(pos->StopLevel, 1.1);
  auto closed = c->ClosePosition(bg, "BTCUSDT", std::nullopt);
  // The close is the fourth draw from the counter; changing the levels drew none.
  EXPECT_EQ(closed->DealReference, "REF00000004");
}

// ---- Leverage rules ----

struct LeverageRow {
  // The two expected answers show the rule in force. If held and other differ, as 5 and 20 on
  // Phemex, GetLeverage follows the position; Binance keeps answering 20 although SetLeverage
  // succeeded.
  std::string type;
  double held;   // GetLeverage of a held symbol after SetLeverage 5
  double other;  // GetLeverage of a symbol never traded
  // Empty when SetLeverage must succeed; otherwise the exact text, expected both with and without
  // a position.
  std::string setFailure;
};

TEST_F(SimulatorTest, LeverageRules) {
  const std::vector<LeverageRow> rows = {
      {"phemex", 5, 20, ""},
      {"kraken", 5, 10, ""},
      {"kraken_spot", 5, 10, ""},
      {"ig", 1, 1, "IG does not support setting leverage via API"},
      {"hydra", 1, 1, "Hydra does not support setting leverage"},
      {"alpaca", 1, 1, "alpaca does not support setting leverage for equities"},
      {"binance", 20, 20, ""},
      {"bybit", 10, 10, ""},
      {"bybit_spot", 10, 10, ""},
      {"kucoin", 5, 5, ""},
      {"mexc", 5, 5, ""},
      {"okx", 5, 5, ""},
      {"okx_inverse", 5, 5, ""},
      {"okx_xperp", 10, 10, ""},
      {"binance_spot", 1, 1, ""},
      {"mexc_spot", 1, 1, ""},
  };
  for (const LeverageRow& r : rows) {
    SCOPED_TRACE(r.type);
    ConnectorPtr c = make(r.type);
    // Setting leverage without a position changes nothing.
    auto none = c->SetLeverage(bg, "BTCUSDT", 7);
    ASSERT_TRUE(c->PlaceOrder(bg, order("buy", 1)).has_value());
    auto set = c->SetLeverage(bg, "BTCUSDT", 5);
    if (r.setFailure.empty()) {
      EXPECT_TRUE(none.has_value());
      ASSERT_TRUE(set.has_value());
    } else {
      EXPECT_EQ(none.error().Text(), r.setFailure);
      EXPECT_EQ(set.error().Text(), r.setFailure);
    }
    EXPECT_DOUBLE_EQ(*c->GetLeverage(bg, "BTCUSDT"), r.held);
    // Another symbol keeps the default, so a stored leverage belongs to one position and not to
    // the whole connector.
    EXPECT_DOUBLE_EQ(*c->GetLeverage(bg, "ETHUSDT"), r.other);
  }
}

// ---- Protective stop and take-profit ----

enum class Levels { kStored, kIgnored, kBybit, kRefused };

// The rule picks the group of checks in the test: levels stored on the position, accepted without
// effect, stored with Bybit's failure when nothing is held, or refused. The three texts are filled
// in for the refusing types only.
struct LevelsRow {
  std::string type;
  Levels rule;
  std::string slRefusal, tpRefusal, tpslRefusal;
};

TEST_F(SimulatorTest, ProtectiveLevels) {
  const std::vector<LevelsRow> rows = {
      {"phemex", Levels::kStored},
      {"kraken", Levels::kStored},
      {"kraken_spot", Levels::kStored},
      {"ig", Levels::kStored},
      {"binance", Levels::kIgnored},
      {"kucoin", Levels::kIgnored},
      {"mexc", Levels::kIgnored},
      {"okx", Levels::kIgnored},
      {"okx_inverse", Levels::kIgnored},
      {"okx_xperp", Levels::kIgnored},
      {"binance_spot", Levels::kIgnored},
      {"kucoin_spot", Levels::kIgnored},
      {"mexc_spot", Levels::kIgnored},
      {"okx_spot", Levels::kIgnored},
      {"bybit", Levels::kBybit},
      {"bybit_spot", Levels::kBybit},
      {"hydra", Levels::kRefused,
       "Hydra does not support modifying stop loss after order placement",
       "Hydra does not support modifying take profit after order placement",
       "Hydra does not support modifying TP/SL after order placement"},
      {"alpaca", Levels::kRefused,
       "alpaca does not support modifying stop loss after order placement",
       "alpaca does not support modifying take profit after order placement",
       "alpaca does not support modifying TP/SL after order placement"},
  };
  for (const LevelsRow& r : rows) {
    SCOPED_TRACE(r.type);
    // Margin is on so that okx_spot holds a position too, which lets the test see that its levels
    // stay unset.
    ConnectorPtr c = make(r.type, false, true, 3);
    // Without a position.
    auto sl0 = c->SetStopLoss(bg, "BTCUSDT", 90);
    // Both levels are empty, yet the call is not a free success everywhere: Bybit still fails for
    // want of a position, and Hydra and Alpaca still refuse.
    auto tpsl0 = c->ModifyTPSL(bg, "BTCUSDT", std::nullopt, std::nullopt);
    OrderRequest entry = order("buy", 1, 100.0);
    // These levels differ from the ones set later, so the values on the position tell where they
    // came from: 80 and 130 from the order, the rest from the calls below.
    entry.StopLoss = 80;
    entry.TakeProfit = 130;
    ASSERT_TRUE(c->PlaceOrder(bg, entry).has_value());
    // A copy taken before the levels change. It shows what the order itself left on the position.
    auto opened = held(c);
    auto sl = c->SetStopLoss(bg, "BTCUSDT", 90);
    auto tp = c->SetTakeProfit(bg, "BTCUSDT", 120);
    // Only the stop is given. The take-profit of 120 from the call before must survive while the
    // stop goes from 90 to 95, so an empty level means "leave as it is", not "clear".
    auto both = c->ModifyTPSL(bg, "BTCUSDT", std::nullopt, 95.0);
    auto now = held(c);
    switch (r.rule) {
      case Levels::kStored:
        EXPECT_TRUE(sl0 && tpsl0 && sl && tp && both);
        EXPECT_FALSE(opened->StopLoss.has_value());  // the order's levels are not kept
        EXPECT_EQ(now->StopLoss, 95.0);
        EXPECT_EQ(now->TakeProfit, 120.0);
        break;
      case Levels::kIgnored:
        EXPECT_TRUE(sl0 && tpsl0 && sl && tp && both);
        // The blind spot books hold nothing to look at; for them the accepted calls above are the
        // whole check.
        if (opened) {
          EXPECT_FALSE(now->StopLoss.has_value());
          EXPECT_FALSE(now->TakeProfit.has_value());
        }
        break;
      case Levels::kBybit:
        // Unlike the storing types, Bybit reports an error when there is no position to put the
        // level on, even for a call that gives no level.
        EXPECT_EQ(sl0.error().Text(),
                  "trading-stop on BTCUSDT: no open position found for BTCUSDT");
        EXPECT_EQ(tpsl0.error().Text(),
                  "trading-stop on BTCUSDT: no open position found for BTCUSDT");
        EXPECT_TRUE(sl && tp && both);
        EXPECT_EQ(opened->StopLoss, 80.0);
        EXPECT_EQ(opened->TakeProfit, 130.0);
        EXPECT_EQ(now->StopLoss, 95.0);
        EXPECT_EQ(now->TakeProfit, 120.0);
        break;
      case Levels::kRefused:
        EXPECT_EQ(sl0.error().Text(), r.slRefusal);
        EXPECT_EQ(sl.error().Text(), r.slRefusal);
        EXPECT_EQ(tp.error().Text(), r.tpRefusal);
        EXPECT_EQ(tpsl0.error().Text(), r.tpslRefusal);
        EXPECT_EQ(both.error().Text(), r.tpslRefusal);
        // An empty stop here shows two things: the refused calls changed nothing, and the order's
        // own stop of 80 was not kept either.
        EXPECT_FALSE(now->StopLoss.has_value());
        break;
    }
  }
}

// ---- Bybit ----

TEST_F(SimulatorTest, BybitNormalisesAndNets) {
  // Symbols are given in several spellings to show that orders, reads, levels and closes all use
  // the same key. " btcusd " loses its spaces, is put in capitals and ends in USDT, so it names
  // the same position as "BTCUSDT".
  auto c = NewMockBybitConnector(true);
  auto sold = c->PlaceOrder(bg, order("sell", 1, std::nullopt, " btcusd "));
  ASSERT_TRUE(sold.has_value());
  EXPECT_EQ(sold->Symbol, "BTCUSDT");
  auto pos = *c->GetPosition(bg, "btcusd");
  ASSERT_TRUE(pos.has_value());
  EXPECT_EQ(pos->Side, "short");
  EXPECT_EQ(pos->Symbol, "BTCUSDT");

  // Reduce-only orders net the position whatever their side.
  OrderRequest reduce = order("sell", 0.4, std::nullopt, "btcusd");
  reduce.ReduceOnly = true;
  ASSERT_TRUE(c->PlaceOrder(bg, reduce).has_value());
  pos = *c->GetPosition(bg, "BTCUSDT");
  EXPECT_DOUBLE_EQ(pos->Quantity, 0.6);
  // Netting changes the size but not the identity: the id is still that of the opening order,
  // although the reduce-only order drew its own.
  EXPECT_EQ(pos->ID, "BYBIT-MOCK-1");
  reduce.Quantity = 0.6;
  ASSERT_TRUE(c->PlaceOrder(bg, reduce).has_value());
  EXPECT_FALSE(c->GetPosition(bg, "BTCUSDT")->has_value());
  auto alone = c->PlaceOrder(bg, reduce);  // nothing to net: only recorded
  ASSERT_TRUE(alone.has_value());
  EXPECT_TRUE(c->GetOrderStatus(bg, alone->OrderID).has_value());
  EXPECT_FALSE(c->GetPosition(bg, "BTCUSDT")->has_value());

  // ModifyTPSLReporting: empty stop id, the trading-stop failure without a position.
  auto missing = c->ModifyTPSLReporting(bg, "btcusd", 1.0, 2.0);
  ASSERT_FALSE(missing.has_value());
  // The failure names the normalised symbol, not the spelling that the caller used.
  EXPECT_EQ(missing.error().Text(), "trading-stop on BTCUSDT: no open position found for BTCUSDT");
  ASSERT_TRUE(c->PlaceOrder(bg, order("buy", 1, std::nullopt, "ETHUSDT")).has_value());
  // Gives a take-profit only. Success comes with an empty stop id, which a caller must not take
  // for a failure.
  auto id = c->ModifyTPSLReporting(bg, "ethusdt", 60000.0, std::nullopt);
  ASSERT_TRUE(id.has_value());
  EXPECT_EQ(*id, "");
  EXPECT_EQ((*c->GetPosition(bg, "ETHUSDT"))->TakeProfit, 60000.0);

  auto close = c->ClosePosition(bg, "ethusdt", std::nullopt);
  ASSERT_TRUE(close.has_value());
  EXPECT_EQ(close->Symbol, "ETHUSDT");
  EXPECT_EQ(c->ClosePosition(bg, "ethusd", std::nullopt).error().Text(),
            "no open position found for ETHUSDT");
  // The ability lookup works on the general connector pointer, so the concrete one is converted
  // first. That is how callers find StopIDReporter without knowing the venue's class.
  ConnectorPtr asConnector = c;
  EXPECT_NE(As<StopIDReporter>(asConnector), nullptr);
}

// ---- Spot books ----

TEST_F(SimulatorTest, BlindSpotBooks) {
  // Built with margin on and a ceiling of 5, to show that these three books stay blind even then,
  // unlike okx_spot.
  for (std::string type : {"binance_spot", "kucoin_spot", "mexc_spot"}) {
    SCOPED_TRACE(type);
    ConnectorPtr c = make(type, false, true, 5);
    ASSERT_TRUE(c->PlaceOrder(bg, order("buy", 1)).has_value());
    EXPECT_TRUE(c->GetPositions(bg)->empty());
    EXPECT_FALSE(c->GetPosition(bg, "BTCUSDT")->has_value());
    // Refused closes draw no number, which is why the accepted one below is number 2.
    EXPECT_FALSE(c->ClosePosition(bg, "BTCUSDT", 0.0).has_value());
    EXPECT_FALSE(c->ClosePosition(bg, "BTCUSDT", -1.0).has_value());
    // The book cannot tell what is held, so it sells exactly the 0.5 it is told to, at the default
    // price because no price was given.
    auto sold = c->ClosePosition(bg, "BTCUSDT", 0.5);
    ASSERT_TRUE(sold.has_value());
    EXPECT_EQ(sold->Side, "sell");
    EXPECT_EQ(sold->Type, "market");
    EXPECT_DOUBLE_EQ(sold->FilledQty, 0.5);
    EXPECT_DOUBLE_EQ(sold->AvgPrice, 50000);
    // The id prefix follows from the type: "binance_spot" becomes "BINANCE-SPOT", which gives
    // "BINANCE-SPOT-MOCK-2".
    EXPECT_EQ(sold->OrderID, base::ToUpper(base::ReplaceAll(type, "_", "-")) + "-MOCK-2");

    auto scope = As<PositionFeedScope>(c);
    auto reporter = As<StopIDReporter>(c);
    // The optional abilities split the three: KuCoin reports a stop id but does not declare itself
    // blind, and the other two do the reverse. Callers that look for PositionFeedScope therefore
    // learn nothing from KuCoin spot.
    if (type == "kucoin_spot") {
      EXPECT_EQ(scope, nullptr);
      ASSERT_NE(reporter, nullptr);
      // The fixed id comes back for a symbol that has no order and for empty levels, so it does
      // not prove that a stop exists.
      EXPECT_EQ(*reporter->ModifyTPSLReporting(bg, "ANY", std::nullopt, std::nullopt),
                "KUCOIN-SPOT-MOCK-STOP");
      EXPECT_EQ(*reporter->ModifyTPSLReporting(bg, "ETHUSDT", 1.0, 2.0), "KUCOIN-SPOT-MOCK-STOP");
    } else {
      ASSERT_NE(scope, nullptr);
      EXPECT_FALSE(scope->SeesOpenPosition("BTCUSDT"));
      EXPECT_EQ(reporter, nullptr);
    }
  }
}

TEST_F(SimulatorTest, OKXSpotKeepsPositionsOnlyWithMargin) {
  auto cash = NewMockOKXSpotConnector(false, false, 3);
  ASSERT_TRUE(cash->PlaceOrder(bg, order("buy", 1, 100.0)).has_value());
  EXPECT_TRUE(cash->GetPositions(bg)->empty());
  // Without margin the book holds nothing, so a close of 2 after a buy of 1 fills the full 2, as
  // on the blind books.
  auto sold = cash->ClosePosition(bg, "BTCUSDT", 2.0);
  ASSERT_TRUE(sold.has_value());
  EXPECT_EQ(sold->Side, "sell");
  EXPECT_DOUBLE_EQ(sold->FilledQty, 2);
  EXPECT_DOUBLE_EQ(sold->AvgPrice, 50000);
  EXPECT_EQ(sold->OrderID, "OKX-SPOT-MOCK-2");

  auto margin = NewMockOKXSpotConnector(false, true, 3);
  ASSERT_TRUE(margin->PlaceOrder(bg, order("sell", 1, 100.0)).has_value());
  auto pos = *margin->GetPosition(bg, "BTCUSDT");
  ASSERT_TRUE(pos.has_value());
  EXPECT_EQ(pos->Side, "short");
  // A close here ends the position whatever the amount: 0.25 is filled and reported, yet the short
  // of 1 is gone. On Phemex the same close would leave 0.75 open.
  auto part = margin->ClosePosition(bg, "BTCUSDT", 0.25);
  ASSERT_TRUE(part.has_value());
  EXPECT_EQ(part->Side, "buy");
  EXPECT_DOUBLE_EQ(part->FilledQty, 0.25);
  EXPECT_FALSE(margin->GetPosition(bg, "BTCUSDT")->has_value());  // closed whole
  EXPECT_EQ(margin->ClosePosition(bg, "BTCUSDT", std::nullopt).error().Text(),
            "no position found for symbol BTCUSDT");
}

// The list and the single read differ by design: GetPositions is empty while the same position can
// be read, given a stop and closed by its symbol.
TEST_F(SimulatorTest, BybitSpotHidesItsPositionList) {
  ConnectorPtr c = make("bybit_spot", true);
  ASSERT_TRUE(c->PlaceOrder(bg, order("buy", 1, std::nullopt, "btcusd")).has_value());
  EXPECT_TRUE(c->GetPositions(bg)->empty());
  ASSERT_TRUE(held(c, "BTCUSDT").has_value());
  EXPECT_EQ(c->Type(), "bybit_spot");
  EXPECT_EQ(c->GetAccountInfo(bg)->BrokerType, "bybit");
  // Built with the testnet flag set; like the Bybit futures simulator, it does not report it.
  EXPECT_FALSE(c->IsTestnet());
  ASSERT_TRUE(c->SetStopLoss(bg, "btcusd", 40000).has_value());
  EXPECT_EQ(held(c)->StopLoss, 40000.0);
  auto reporter = As<StopIDReporter>(c);
  ASSERT_NE(reporter, nullptr);
  EXPECT_EQ(*reporter->ModifyTPSLReporting(bg, "BTCUSDT", 1.0, std::nullopt), "");
  // The close is number 2: setting levels, with or without reporting, draws no order id.
  EXPECT_EQ(c->ClosePosition(bg, "btcusd", std::nullopt)->OrderID, "BYBIT-MOCK-2");
}

// Orders from many threads each draw their own number from the one counter.
TEST_F(SimulatorTest, ConcurrentOrdersDrawDistinctIds) {
  ConnectorPtr c = make("bybit_spot");
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    // The index is captured by value because the loop variable changes while the threads run. Even
    // threads sell and odd ones buy the same symbol, so they compete for one position as well as
    // for the counter, with reads in between.
    threads.emplace_back([&c, i] {
      for (int j = 0; j < 50; ++j) {
        (void)c->PlaceOrder(bg, order(i % 2 ? "buy" : "sell", 1, std::nullopt, "ETHUSD"));
        (void)c->GetPosition(bg, "ETHUSDT");
      }
    });
  }
  for (auto& t : threads) t.join();
  // Eight threads with 50 orders each make 400. If two orders had shared a number, some id up to
  // 400 would be missing; if a number had been skipped, 401 would exist.
  for (int n = 1; n <= 400; ++n) {
    EXPECT_TRUE(c->GetOrderStatus(bg, base::Sprintf("BYBIT-MOCK-%d", n)).has_value()) << n;
  }
  EXPECT_FALSE(c->GetOrderStatus(bg, "BYBIT-MOCK-401").has_value());
}

// ---- Webhook simulator ----

TEST_F(SimulatorTest, WebhookRecordsForwardsAndRefusesTrading) {
  auto hook = NewMockExternalWebhookConnector(true);
  EXPECT_TRUE(hook->IsTestnet());
  EXPECT_FALSE(NewMockExternalWebhookConnector(false)->IsTestnet());
  // No flag is set, so the string is just the asset class.
  EXPECT_EQ(flags(hook->Capabilities()), "webhook");
  EXPECT_TRUE(hook->Ping(bg).has_value());
  EXPECT_TRUE(hook->ValidateCredentials(bg).has_value());
  // Open orders are the exception among the reads: the answer is an empty list and not a refusal,
  // so this call is absent from the table of refusals below.
  EXPECT_TRUE(hook->GetOpenOrders(bg)->empty());

  auto first = hook->ForwardWebhook(bg, R"({"action":"buy"})");
  ASSERT_TRUE(first.has_value());
  EXPECT_TRUE(first->Success);
  EXPECT_EQ(first->StatusCode, 200);
  EXPECT_EQ(first->LatencyMs, 5);
  EXPECT_EQ(first->ResponseBody, "");
  EXPECT_EQ(first->Error, "");
  EXPECT_FALSE(first->Retryable);
  // Moves the clock between two forwards, so that each record can be seen to keep its own arrival
  // time.
  now_ = 1700000007;
  // An empty payload is accepted and recorded like any other, since the simulator does not look at
  // the content; "not json" further down makes the same point.
  auto empty = hook->ForwardWebhook(bg, "");
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->Success);
  auto seen = hook->GetForwards();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].Payload, R"({"action":"buy"})");
  EXPECT_EQ(seen[0].Timestamp.Unix(), 1700000000);
  EXPECT_EQ(seen[1].Payload, "");
  EXPECT_EQ(seen[1].Timestamp.Unix(), 1700000007);
  ASSERT_TRUE(hook->ForwardWebhook(bg, "not json").has_value());
  // The list fetched earlier still has two entries after the third forward, while a new read has
  // three.
  EXPECT_EQ(seen.size(), 2u);  // a copy
  EXPECT_EQ(hook->GetForwards().size(), 3u);
  hook->ClearForwards();
  EXPECT_TRUE(hook->GetForwards().empty());

  // The operations return different result types, so each is wrapped in a function that hands back
  // only its error, which lets one loop check them all.
  struct Row {
    std::string op;
    std::function<base::Error()> call;
  };
  auto err = [](auto r) { return r.error(); };
  const std::vector<Row> rows = {
      {"GetBalance", [&] { return err(hook->GetBalance(bg)); }},
      {"GetAccountInfo", [&] { return err(hook->GetAccountInfo(bg)); }},
      {"GetPositions", [&] { return err(hook->GetPositions(bg)); }},
      {"GetPosition", [&] { return err(hook->GetPosition(bg, "BTCUSDT")); }},
      {"ClosePosition", [&] { return err(hook->ClosePosition(bg, "BTCUSDT", 1.0)); }},
      {"PlaceOrder", [&] { return err(hook->PlaceOrder(bg, order("buy", 1))); }},
      {"GetOrderStatus", [&] { return err(hook->GetOrderStatus(bg, "1")); }},
      {"CancelOrder", [&] { return err(hook->CancelOrder(bg, "1")); }},
      {"SetStopLoss", [&] { return err(hook->SetStopLoss(bg, "BTCUSDT", 1)); }},
      {"SetTakeProfit", [&] { return err(hook->SetTakeProfit(bg, "BTCUSDT", 1)); }},
      {"ModifyTPSL", [&] { return err(hook->ModifyTPSL(bg, "BTCUSDT", 1.0, 2.0)); }},
      {"GetLeverage", [&] { return err(hook->GetLeverage(bg, "BTCUSDT")); }},
      {"SetLeverage", [&] { return err(hook->SetLeverage(bg, "BTCUSDT", 3)); }},
  };
  for (const Row& r : rows) {
    // Every refusal is the operation's own name and the same ending, for example "GetBalance not
    // supported for external webhook".
    EXPECT_EQ(r.call().Text(), r.op + " not supported for external webhook");
  }
  // Refused operations must not show up as forwards.
  EXPECT_TRUE(hook->GetForwards().empty());
}

// ---- Through the real factory ----

std::shared_ptr<ConnectorFactory> factory() {
  // Passing the table function as an option makes the factory build its simulators with the same
  // code that the tests above call directly.
  return NewConnectorFactory(nullptr, std::nullopt, nullptr,
                             {WithSimulatedConnectors(NewSimulatedConnector)});
}

// Looks beneath the decorator, because a cast on the wrapper itself would not find the simulator's
// class. A derived class passes too: the Bybit spot simulator also counts as MockBybitConnector,
// so the type name has to be compared as well.
template <class T>
bool is(const ConnectorPtr& c) {
  return dynamic_cast<T*>(Unwrapped(c).get()) != nullptr;
}

TEST_F(SimulatorTest, FactoryBuildsTheSimulatorOfEachTypeWithoutCredentials) {
  struct Row {
    std::string type;
    // A plain function pointer, so each row can name its own instance of the class check.
    bool (*check)(const ConnectorPtr&);
  };
  const std::vector<Row> rows = {
      {"ig", is<MockIGConnector>},
      {"phemex", is<MockPhemexConnector>},
      {"kraken", is<MockKrakenConnector>},
      {"kraken_spot", is<MockKrakenSpotConnector>},
      {"hydra", is<MockHydraConnector>},
      {"alpaca", is<MockAlpacaConnector>},
      {"binance", is<MockBinanceConnector>},
      {"bybit", is<MockBybitConnector>},
      {"bybit_spot", is<MockBybitSpotConnector>},
      {"kucoin", is<MockKuCoinConnector>},
      {"mexc", is<MockMEXCConnector>},
      {"okx", is<MockOKXConnector>},
      {"okx_inverse", is<MockOKXInverseConnector>},
      {"okx_xperp", is<MockOKXXPerpConnector>},
      {"binance_spot", is<MockBinanceSpotConnector>},
      {"kucoin_spot", is<MockKuCoinSpotConnector>},
      {"mexc_spot", is<MockMEXCSpotConnector>},
      {"okx_spot", is<MockOKXSpotConnector>},
      {"external_webhook", is<MockExternalWebhookConnector>},
  };
  auto f = factory();
  // Starts before the first connector is created, because the log line checked at the end is
  // written during creation.
  base::LogCapture logs;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.type);
    ConnectionConfig cfg = conn(r.type, true, 4);
    cfg.APIKey = "only-a-key";  // not enough for any of these venues
    auto first = f->Create(cfg);
    ASSERT_TRUE(first.has_value()) << first.error().Text();
    EXPECT_TRUE(r.check(*first));
    EXPECT_TRUE((*first)->IsMock());
    EXPECT_EQ((*first)->Type(), r.type);
    auto firstOrder = (*first)->PlaceOrder(bg, order("buy", 1));
    if (r.type == "external_webhook") {
      // The opposing-side rule passes the order straight to the webhook, which refuses it.
      ASSERT_FALSE(firstOrder.has_value());
      EXPECT_EQ(firstOrder.error().Text(), "PlaceOrder not supported for external webhook");
      continue;
    }
    ASSERT_TRUE(firstOrder.has_value());
    // Each call builds a fresh simulator: nothing carries over and the counter starts again.
    auto second = f->Create(cfg);
    ASSERT_TRUE(second.has_value());
    EXPECT_NE(Unwrapped(*second), Unwrapped(*first));
    // Must come before the second simulator places an order. Its counter starts afresh too, so its
    // first order gets the same id and the lookup would then succeed.
    EXPECT_FALSE((*second)->GetOrderStatus(bg, firstOrder->OrderID).has_value());
    EXPECT_EQ((*second)->PlaceOrder(bg, order("buy", 1))->OrderID, firstOrder->OrderID);
  }
  EXPECT_TRUE(
      logs.Contains("[CONNECTOR] Using mock connector for kraken_spot (no credentials "
                    "provided - default)"));
  // Asks the simulator table directly, to read its own error text without the factory in between.
  ConnectionConfig unknown = conn("coinbase");
  EXPECT_EQ(NewSimulatedConnector(unknown).error().Text(), "unknown broker type: coinbase");
}

// Behind the opposing-side decorator the factory puts around every simulator: "net" reaches
// the simulator as a reduce-only order, "flip" as a reduce-only order and then the remainder.
TEST_F(SimulatorTest, OpposingSideThroughTheFactory) {
  // Each row starts from a long of 1, sends one sell under a mode and states what is left. For
  // applied, empty means refused and "-" means accepted with no mode applied.
  struct Row {
    std::string type;
    std::string mode;
    double qty;
    std::string applied;  // empty: refused with refusal
    std::string refusal;
    std::string side;  // the position afterwards; empty for none
    double held;
  };
  // With 1 held, a flip of 2.5 is a reduce-only leg of 1 and a sell of 1.5. Bybit nets the first
  // leg and then opens the short; Binance only records it, and the second leg replaces the long.
  // Both end short 1.5. A flip of 0.4 leaves no remainder, so it counts as "reduce".
  const std::vector<Row> rows = {
      // Shared model: the reduce-only leg is only recorded.
      {"binance", "", 0.4, "reduce", "", "long", 1},
      {"binance", "net", 3, "reduce", "", "long", 1},
      {"binance", "flip", 2.5, "flip", "", "short", 1.5},
      {"phemex", "flip", 0.4, "reduce", "", "long", 1},
      {"binance", "ignore", 1, "", "opposing_signal_ignored", "long", 1},
      {"binance", "isolate", 1, "", "opposing_hedge_unsupported", "long", 1},
      // Bybit nets the reduce-only leg.
      {"bybit", "net", 0.4, "reduce", "", "long", 0.6},
      {"bybit", "flip", 2.5, "flip", "", "short", 1.5},
      {"bybit_spot", "net", 1, "reduce", "", "", 0},
      // A blind spot book shows no position: the sell goes straight through.
      {"binance_spot", "ignore", 1, "-", "", "", 0},
  };
  auto f = factory();
  base::LogCapture logs;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.type + " " + r.mode);
    // A new connector per row, so that the long of 1 is the only thing the sell can meet.
    auto c = f->Create(conn(r.type));
    ASSERT_TRUE(c.has_value());
    ASSERT_TRUE((*c)->PlaceOrder(bg, order("buy", 1)).has_value());
    OrderRequest sell = order("sell", r.qty);
    sell.OpposingSideMode = r.mode;
    auto res = (*c)->PlaceOrder(bg, sell);
    if (r.applied.empty()) {
      ASSERT_FALSE(res.has_value());
      // Takes the structured refusal out of the error, so the test compares the reason code and
      // not a message text.
      auto refusal = AsOpposingSideRefusal(res.error());
      ASSERT_TRUE(refusal.has_value()) << res.error().Text();
      EXPECT_EQ(refusal->Reason, r.refusal);
    } else {
      ASSERT_TRUE(res.has_value()) << res.error().Text();
      EXPECT_EQ(res->OpposingSideApplied, r.applied == "-" ? "" : r.applied);
    }
    auto pos = held(*c);
    ASSERT_EQ(pos.has_value(), !r.side.empty());
    if (pos) {
      EXPECT_EQ(pos->Side, r.side);
      EXPECT_DOUBLE_EQ(pos->Quantity, r.held);
    }
  }
}

// A simulated spot connection answers whether it can hold a short as its real venue does, so
// that demo mode refuses a short entry where the venue would sell coins the user holds.
TEST_F(SimulatorTest, SpotSimulatorsHoldShortsOnlyWhereTheirVenuesBorrow) {
  // Rows that stop early expect false, the default of want. The connection's margin switch,
  // leverage ceiling and saved leverages all come from the row.
  struct Row {
    std::string name, type;
    bool margin = false;
    double maxLeverage = 0;
    std::map<std::string, double> saved;
    bool want = false;
  };
  // Kraken is the one spot type where settings change the answer: margin must be on, and either
  // the ceiling or the leverage saved for this pair must be above 1. A leverage of 2 saved for
  // "ETH/USD" does not help "BTCUSD".
  const std::vector<Row> rows = {
      {"binance futures", "binance", false, 0, {}, true},
      {"okx swap", "okx", false, 0, {}, true},
      {"binance spot", "binance_spot"},
      {"binance margin: sells do not borrow", "binance_spot", true, 3},
      {"bybit spot", "bybit_spot"},
      {"bybit spot margin", "bybit_spot", true, 5},
      {"kucoin spot", "kucoin_spot"},
      {"kucoin cross margin", "kucoin_spot", true, 3},
      {"mexc spot", "mexc_spot"},
      {"okx spot", "okx_spot"},
      {"okx spot margin", "okx_spot", true, 5},
      {"kraken spot", "kraken_spot"},
      {"kraken margin, levered", "kraken_spot", true, 3, {}, true},
      {"kraken margin without a leverage above 1", "kraken_spot", true, 1},
      {"kraken margin, the pair saved at 2x", "kraken_spot", true, 1, {{"BTC/USD", 2}}, true},
      {"kraken margin, another pair saved at 2x", "kraken_spot", true, 1, {{"ETH/USD", 2}}},
  };
  auto f = factory();
  for (const Row& r : rows) {
    ConnectionConfig cfg = conn(r.type, r.margin, r.maxLeverage);
    cfg.LeverageBySymbol = r.saved;
    auto c = f->Create(cfg);
    ASSERT_TRUE(c.has_value()) << r.name << ": " << c.error().Text();
    // The futures simulators do not offer ShortHolder, and the expected answer for them is true: a
    // connector that says nothing counts as able to hold a short. The saved key "BTC/USD" and the
    // symbol "BTCUSD" have to meet as one pair.
    EXPECT_EQ(CanHoldShort(*c, "BTCUSD"), r.want) << r.name;
  }
}

}  // namespace simulated_test
}  // namespace zelvor::broker::sim
