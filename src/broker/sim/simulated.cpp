/*
 * Runs simulated broker connectors that fill orders in memory. Row functions describe a venue as a
 * SimulatorRow of formats, amounts, refusal texts and rules, and RowSimulator reads that row at
 * run time to decide how its shared methods behave. PlaceOrder fills at once and then opens,
 * replaces or nets an entry in positions_; closes, leverage and level changes work on the same map
 * under mu_. Methods that touch the map lock for themselves, so one calling another must not hold
 * the lock. The webhook connector instead keeps a list of forwarded payloads.
 * NewSimulatedConnector picks the class from the configured broker type.
 */
#include "broker/sim/simulated.h"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <utility>

#include "base/format.h"
#include "base/strings.h"
#include "broker/registry.h"
#include "broker/sim/deribit.h"
#include "broker/sim/paper.h"
#include "timeutil/timeutil.h"

namespace zelvor::broker::sim {

namespace {

// A close that finds nothing held: the row's words, with the one cause every connector gives it.
base::Error nothingToClose(const std::string& format, const std::string& symbol) {
  // The text differs by row, so callers that need to recognise the case should match
  // ErrNothingToReduce, not the wording. The format must hold exactly one %s for the symbol.
  return base::Wrapped(base::Sprintf(format, symbol), {ErrNothingToReduce});
}

// Capabilities of the crypto venues: the flags given, "crypto".
ConnectorCapabilities crypto(bool leverage, bool tpsl) {
  ConnectorCapabilities c;
  c.SupportsLeverage = leverage;
  c.SupportsGetOpenOrders = true;
  c.SupportsTPSL = tpsl;
  c.Is24x7Market = true;
  c.AssetClass = "crypto";
  return c;
}

// The account and balance facts shared by the crypto futures rows.
SimulatorRow futuresRow(BrokerType type, std::string idFormat, std::string currency, double start,
                        double leverageMax, std::string accountID, std::string accountName,
                        std::string positionMode, std::string marginMode, double leverage,
                        std::string positionMarginMode) {
  // One maximum feeds both the balance and the account limit, and one leverage feeds both newly
  // opened positions and the GetLeverage default: Phemex passes 100 and 20. Many parameters are
  // adjacent strings, so swapping the position mode and the margin mode would still compile.
  SimulatorRow r;
  r.Type = std::move(type);
  r.OrderIDFormat = std::move(idFormat);
  r.Currency = std::move(currency);
  r.StartAmount = start;
  r.LeverageMax = leverageMax;
  r.AccountID = std::move(accountID);
  r.AccountName = std::move(accountName);
  r.AccountMaxLeverage = leverageMax;
  r.PositionMode = std::move(positionMode);
  r.MarginMode = std::move(marginMode);
  r.PositionLeverage = leverage;
  r.PositionMarginMode = std::move(positionMarginMode);
  r.LeverageValue = leverage;
  // Used as a format with the symbol as its one argument, so a row that replaces it must keep a
  // single %s.
  r.CloseFailure = "no position found for symbol %s";
  // Only a starting value: rows with other abilities assign a whole new set afterwards, which
  // drops these flags.
  r.Capabilities = crypto(true, true);
  return r;
}

// A spot row: no positions unless a caller turns them on, leverage fixed at 1.
SimulatorRow spotRow(BrokerType type, std::string idFormat, std::string accountID,
                     std::string accountName, double maxLeverage, std::string marginMode) {
  SimulatorRow r;
  r.Type = std::move(type);
  r.OrderIDFormat = std::move(idFormat);
  r.Currency = "USDT";
  r.StartAmount = 10000;
  r.LeverageMax = maxLeverage;
  r.AccountID = std::move(accountID);
  r.AccountName = std::move(accountName);
  r.AccountMaxLeverage = maxLeverage;
  r.PositionMode = "one-way";
  r.MarginMode = std::move(marginMode);
  // PlaceOrder then records the fill without touching positions_, so a close has no held size to
  // read. That is why the close rule below demands a quantity; OKXSpotRow replaces both settings.
  r.OpensPositions = false;
  r.LeverageValue = 1;
  r.Close = CloseRule::kExplicitQuantity;
  r.Capabilities = crypto(false, false);
  return r;
}

// A row whose account carries the leverage of its positions: each holds the row's leverage,
// which GetLeverage reads off the held position and SetLeverage changes; levels are stored on
// the position.
void leverageOnPosition(SimulatorRow& r) {
  // Copies LeverageValue as it stands, so this must run after the row has set it; a later change
  // to LeverageValue would not reach the two copies. For Phemex all three become 20.
  r.LeverageCurrent = r.LeverageValue;
  r.AccountLeverage = r.LeverageValue;
  r.GetLeverageRule = LeverageRule::kPositionOrDefault;
  r.SetLeverageStores = true;
  r.Levels = LevelRule::kStoreIfHeld;
}

// Only zero and negative values are replaced, so an unset maximum of 0 gives 1, while 3 stays 3
// and 0.5 stays 0.5.
double atLeastOne(double maxLeverage) { return maxLeverage <= 0 ? 1 : maxLeverage; }

// The Bybit venue's symbol form: trimmed, upper case, and "T" after a trailing "USD".
std::string normalizeBybitSymbol(std::string_view symbol) {
  std::string s = base::ToUpper(base::TrimSpace(symbol));
  // " btcusd " becomes "BTCUSD" and then "BTCUSDT"; "BTCUSDT" ends in "T" and is left alone.
  // Separators inside the symbol stay, so "BTC-USD" gives "BTC-USDT", a different key.
  if (s.ends_with("USD") && !s.ends_with("USDT")) s += "T";
  return s;
}

}  // namespace

// ---- Rows ----

SimulatorRow IGRow() {
  SimulatorRow r;
  r.Type = "ig";
  // Both formats pad the sequence number to eight digits, so order 7 gives DEAL00000007 and
  // REF00000007. A non-empty DealReferenceFormat is also what makes withDeal fill in the deal
  // fields.
  r.OrderIDFormat = "DEAL%08d";
  r.DealReferenceFormat = "REF%08d";
  r.DefaultFillPrice = 100;
  // A limit price of 0 counts as not given here and fills at 100. In rows without this flag an
  // explicit 0 is used as the fill price.
  r.GivenPriceOnlyAboveZero = true;
  r.Currency = "GBP";
  r.StartAmount = 50000;
  r.Deposit = 50000;
  r.AccountID = "IG-DEMO-123456";
  r.AccountName = "IG Demo Account";
  r.AccountMaxLeverage = 30;
  r.PositionMode = "hedge";
  r.MarginMode = "cross";
  // Opened positions also carry the deal id and the request's epic and currency code.
  r.PositionDealFields = true;
  r.LeverageValue = 1;
  // A non-empty text here is the refusal itself: SetLeverage tests it before anything else.
  r.SetLeverageRefusal = "IG does not support setting leverage via API";
  r.Levels = LevelRule::kStoreIfHeld;
  // Stop loss is mirrored into StopLevel and take profit into LimitLevel, so readers of either
  // pair see the same prices.
  r.LevelsAlsoIGFields = true;
  r.CloseFailure = "no position found for symbol %s";
  r.Capabilities.SupportsTPSL = true;
  r.Capabilities.SupportsTokenRefresh = true;
  r.Capabilities.AssetClass = "forex_cfd";
  return r;
}

SimulatorRow PhemexRow() {
  SimulatorRow r = futuresRow("phemex", "PHEMEX-MOCK-%d", "USDT", 10000, 100, "phemex-mock-123",
                              "Phemex Mock Account", "hedge", "cross", 20, "cross");
  // Makes the leverage of 20 changeable per held position instead of fixed for the row.
  leverageOnPosition(r);
  return r;
}

SimulatorRow KrakenRow() {
  SimulatorRow r = futuresRow("kraken", "KRAKEN-MOCK-%d", "USD", 10000, 50, "kraken-mock-123",
                              "Kraken Mock Account", "one-way", "cross", 10, "cross");
  leverageOnPosition(r);
  return r;
}

SimulatorRow KrakenSpotRow() {
  // Everything not replaced below is shared with the futures row, including the KRAKEN-MOCK order
  // ids, the account id and the leverage rules, so a change in KrakenRow shows up here too.
  SimulatorRow r = KrakenRow();
  r.Type = "kraken_spot";
  // GetAccountInfo reports this in place of Type, so the account reads "kraken" while the row
  // itself is "kraken_spot".
  r.AccountType = "kraken";
  return r;
}

SimulatorRow HydraRow() {
  SimulatorRow r = futuresRow("hydra", "HYDRA-MOCK-%d", "USD", 10000, 1, "hydra-mock-123",
                              "Hydra Mock Account", "one-way", "cross", 1, "cross");
  r.LeverageCurrent = 1;
  r.AccountLeverage = 1;
  r.SetLeverageRefusal = "Hydra does not support setting leverage";
  // kRefuse returns a text of its own for each of the three level calls, so a row with this rule
  // has to supply all three.
  r.Levels = LevelRule::kRefuse;
  r.StopLossRefusal = "Hydra does not support modifying stop loss after order placement";
  r.TakeProfitRefusal = "Hydra does not support modifying take profit after order placement";
  r.TPSLRefusal = "Hydra does not support modifying TP/SL after order placement";
  r.Capabilities.SupportsTokenRefresh = true;
  r.Capabilities.SupportsMultiplePositionsPerSide = true;
  return r;
}

SimulatorRow AlpacaRow() {
  // Built from an empty row rather than futuresRow, since equities share neither the crypto
  // capabilities nor the always-open market flag.
  SimulatorRow r;
  r.Type = "alpaca";
  r.OrderIDFormat = "ALPACA-MOCK-%d";
  // Market orders carry no price to fill at, so they fill at 150 unless the request gives one.
  r.DefaultFillPrice = 150;
  r.Currency = "USD";
  r.StartAmount = 100000;
  r.AccountID = "ALPACA-MOCK-123";
  r.AccountName = "Alpaca Mock Account";
  r.AccountMaxLeverage = 1;
  r.PositionMode = "one-way";
  r.MarginMode = "cash";
  r.LeverageValue = 1;
  r.SetLeverageRefusal = "alpaca does not support setting leverage for equities";
  // Later level changes are refused, while SupportsTPSL and SupportsBracketOrders below are still
  // announced; the refusal texts limit themselves to changes after placement.
  r.Levels = LevelRule::kRefuse;
  r.StopLossRefusal = "alpaca does not support modifying stop loss after order placement";
  r.TakeProfitRefusal = "alpaca does not support modifying take profit after order placement";
  r.TPSLRefusal = "alpaca does not support modifying TP/SL after order placement";
  r.CloseFailure = "no position found for symbol %s";
  r.Capabilities.SupportsTPSL = true;
  r.Capabilities.SupportsBracketOrders = true;
  r.Capabilities.AssetClass = "equities";
  return r;
}

SimulatorRow BinanceRow() {
  return futuresRow("binance", "BINANCE-MOCK-%d", "USDT", 10000, 125, "BINANCE-MOCK-123",
                    "Binance Mock Account", "one-way", "cross", 20, "cross");
}

SimulatorRow BybitRow() {
  SimulatorRow r = futuresRow("bybit", "BYBIT-MOCK-%d", "USDT", 10000, 100, "UNIFIED",
                              "Bybit Mock Account", "one-way", "cross", 10, "cross");
  r.KeepsTestnet = false;
  // Stop loss and take profit sent with the opening order are copied to the position. Without this
  // flag PlaceOrder leaves them off it.
  r.PositionKeepsLevels = true;
  // Position keys take the venue's form, so "btcusd" and "BTCUSDT" reach the same position.
  r.NormalizesBybitSymbols = true;
  // A reduce-only order lowers the held position here; in rows without the flag it is merely
  // recorded.
  r.ReduceOnlyNets = true;
  // Level changes fail when the symbol holds nothing, unlike kStoreIfHeld, which reports success
  // and stores nothing.
  r.Levels = LevelRule::kTradingStop;
  r.CloseFailure = "no open position found for %s";
  return r;
}

SimulatorRow BybitSpotRow() {
  // Keeps the netting, symbol and trading-stop rules of the futures row; only the type, the
  // account type and the capabilities change.
  SimulatorRow r = BybitRow();
  r.Type = "bybit_spot";
  r.AccountType = "bybit";
  // Turns off both leverage and TP/SL in one step; the remaining crypto flags come out the same as
  // before.
  r.Capabilities = crypto(false, false);
  return r;
}

SimulatorRow KuCoinRow() {
  SimulatorRow r = futuresRow("kucoin", "KUCOIN-MOCK-%d", "USDT", 10000, 125, "KUCOIN-MOCK-123",
                              "KuCoin Mock Account", "one-way", "isolated", 5, "isolated");
  r.KeepsTestnet = false;
  return r;
}

SimulatorRow MEXCRow() {
  SimulatorRow r = futuresRow("mexc", "MEXC-MOCK-%d", "USDT", 10000, 125, "MEXC-MOCK-123",
                              "MEXC Mock Account", "one-way", "isolated", 5, "isolated");
  r.KeepsTestnet = false;
  return r;
}

SimulatorRow OKXRow() {
  SimulatorRow r = futuresRow("okx", "OKX-MOCK-%d", "USDT", 10000, 100, "OKX-MOCK-123",
                              "OKX Mock Account", "net_mode", "cross", 5, "cross");
  // Replaces the set from futuresRow to withdraw SupportsTPSL; leverage stays announced.
  r.Capabilities = crypto(true, false);
  return r;
}

SimulatorRow OKXInverseRow() {
  // The account is kept in BTC, hence a starting amount of 0.1 rather than the thousands used by
  // the dollar rows.
  SimulatorRow r =
      futuresRow("okx_inverse", "OKX-INVERSE-MOCK-%d", "BTC", 0.1, 100, "OKX-INVERSE-MOCK-123",
                 "OKX Inverse Mock Account", "one-way", "cross", 5, "cross");
  // Closes report this price whatever the position's mark price is, so a position opened at 60000
  // still closes at 50000.
  r.CloseFixedPrice = 50000;
  r.Capabilities = crypto(true, false);
  return r;
}

SimulatorRow OKXXPerpRow() {
  SimulatorRow r =
      futuresRow("okx_xperp", "OKX-XPERP-MOCK-%d", "USDC", 100, 50, "OKX-XPERP-MOCK-123",
                 "OKX xPerp Mock Account", "one-way", "isolated", 10, "isolated");
  r.CloseFixedPrice = 50000;
  r.Capabilities = crypto(true, false);
  return r;
}

SimulatorRow BinanceSpotRow(bool marginEnabled, double maxLeverage) {
  // Must come first, because the cleaned value goes into both the balance limit and the account
  // limit.
  maxLeverage = atLeastOne(maxLeverage);
  SimulatorRow r =
      spotRow("binance_spot", "BINANCE-SPOT-MOCK-%d", "BINANCE-SPOT-MOCK-123",
              "Binance Spot Mock Account", maxLeverage, marginEnabled ? "cross" : "spot");
  r.CloseFailure = "binance_spot cannot close %s without an explicit quantity";
  // Margin only changes the margin mode and the leverage flag. LeverageValue stays at spotRow's 1
  // and no positions are opened, so a maximum of 3 appears as a limit, not as leverage in use.
  r.Capabilities = crypto(marginEnabled, true);
  return r;
}

SimulatorRow KuCoinSpotRow(bool marginEnabled, double maxLeverage) {
  maxLeverage = atLeastOne(maxLeverage);
  SimulatorRow r =
      spotRow("kucoin_spot", "KUCOIN-SPOT-MOCK-%d", "KUCOIN-SPOT-MOCK-123",
              "KuCoin Spot Mock Account", maxLeverage, marginEnabled ? "cross" : "cash");
  // With margin on and a maximum of 3, GetLeverage's default is 3; with margin off it is 1
  // whatever maximum was passed.
  r.LeverageValue = marginEnabled ? maxLeverage : 1;
  r.CloseFailure = "kucoin_spot mock cannot close %s without an explicit quantity";
  r.Capabilities = crypto(false, true);
  return r;
}

SimulatorRow MEXCSpotRow() {
  SimulatorRow r = spotRow("mexc_spot", "MEXC-SPOT-MOCK-%d", "MEXC-SPOT-MOCK-123",
                           "MEXC Spot Mock Account", 1, "spot");
  r.CloseFailure = "mexc_spot cannot close %s without an explicit quantity";
  return r;
}

SimulatorRow OKXSpotRow(bool marginEnabled, double maxLeverage) {
  maxLeverage = atLeastOne(maxLeverage);
  SimulatorRow r = spotRow("okx_spot", "OKX-SPOT-MOCK-%d", "OKX-SPOT-MOCK-123",
                           "OKX Spot Mock Account", maxLeverage, marginEnabled ? "cross" : "cash");
  // The margin switch decides whether orders leave positions behind. Both kinds of book use the
  // close rule below, so closeWholeSpot has to cope with a symbol that holds nothing.
  r.OpensPositions = marginEnabled;
  // Has an effect only with margin on, since no position is opened otherwise.
  r.PositionLeverage = maxLeverage;
  r.PositionMarginMode = "cross";
  r.LeverageValue = marginEnabled ? maxLeverage : 1;
  // Overrides the explicit-quantity rule from spotRow: a held margin position supplies its own
  // size, so the quantity may be left out.
  r.Close = CloseRule::kWholePositionSpot;
  r.CloseFailure = "no position found for symbol %s";
  r.CloseFixedPrice = 50000;
  r.Capabilities = crypto(marginEnabled, false);
  return r;
}

// ---- The shared model ----

RowSimulator::RowSimulator(SimulatorRow row, bool testnet)
    : SimulatedBook(row.Currency, row.StartAmount), row_(std::move(row)), testnet_(testnet) {
  // The base class is built before the members, so it reads the currency and start amount before
  // the row is moved into row_. From here on only row_ may be read, as the parameter has been
  // moved from.
  balance_.Deposit = row_.Deposit;
  balance_.LeverageMax = row_.LeverageMax;
  balance_.LeverageCurrent = row_.LeverageCurrent;
}

// PlaceOrder stores positions under this form, so with the flag set a lookup by the raw spelling
// would miss: an order for "btcusd" is held as "BTCUSDT".
std::string RowSimulator::symbolKey(const std::string& symbol) const {
  return row_.NormalizesBybitSymbols ? normalizeBybitSymbol(symbol) : symbol;
}

// Draws a number from the shared sequence, so call it once per order with mu_ held for writing.
std::string RowSimulator::nextOrderID() { return base::Sprintf(row_.OrderIDFormat, nextSeq()); }

base::Result<OrderResult> RowSimulator::ClosePosition(const base::Context& ctx,
                                                      const std::string& symbol,
                                                      std::optional<double> quantity) {
  // Checked before any rule and before the lock, so a refused quantity uses up no order number and
  // changes nothing.
  if (base::Error refused = RefuseReduceQuantity("close of", symbol, quantity)) {
    return base::Unexpected(refused);
  }
  switch (row_.Close) {
    case CloseRule::kExplicitQuantity: {
      // No position to read the size from: only the caller knows how many coins to sell.
      if (!quantity || *quantity <= 0) {
        // This error carries the row's text alone, without the ErrNothingToReduce cause that the
        // other close rules attach.
        return base::Unexpected(base::Errorf(row_.CloseFailure, symbol));
      }
      OrderRequest sell;
      sell.Symbol = symbol;
      sell.Side = std::string(kSell);
      sell.Type = std::string(kOrderTypeMarket);
      sell.Quantity = *quantity;
      sell.ReduceOnly = true;
      // PlaceOrder takes mu_ itself, so no lock may be held here. The reduce-only flag keeps the
      // sale from opening a short.
      return PlaceOrder(ctx, sell);
    }
    case CloseRule::kWholePositionSpot:
      return closeWholeSpot(symbol, quantity);
    case CloseRule::kPosition:
      break;
  }
  return closeHeld(symbolKey(symbol), quantity);
}

base::Result<OrderResult> RowSimulator::closeHeld(const std::string& symbol,
                                                  std::optional<double> quantity) {
  // Held for writing from the lookup to the record, so the size that was read is still the size
  // being reduced.
  std::unique_lock lock(mu_);
  auto it = positions_.find(symbol);
  if (it == positions_.end()) return base::Unexpected(nothingToClose(row_.CloseFailure, symbol));
  const Position& pos = it->second;
  // A venue never closes more than it holds, whatever the caller asked.
  const double qty = std::min(quantity.value_or(pos.Quantity), pos.Quantity);
  // With 3 held, asking for 5 closes 3, asking for 1 closes 1, and no quantity closes 3. The
  // result is built before reduce, because pos refers to the map entry that reduce changes.
  OrderResult r = FilledResult(nextOrderID(), symbol, CloseSide(pos), std::string(kOrderTypeMarket),
                               qty, qty, row_.CloseFixedPrice.value_or(pos.MarkPrice));
  withDeal(r);
  reduce(symbol, qty, false);
  return record(std::move(r));
}

base::Result<OrderResult> RowSimulator::closeWholeSpot(const std::string& symbol,
                                                       std::optional<double> quantity) {
  std::unique_lock lock(mu_);
  auto it = positions_.find(symbol);
  const bool held = it != positions_.end();
  // Held: never more than the position; not held (a cash book), the caller's coins.
  double qty = quantity ? *quantity : (held ? it->second.Quantity : 0);
  if (held) qty = std::min(qty, it->second.Quantity);
  // Not held and asked for 3 sells 3; held 2 and asked for 5 closes 2.
  if (qty <= 0) return base::Unexpected(nothingToClose(row_.CloseFailure, symbol));
  // The closing side is read from the position, so this must come before the erase. With nothing
  // held the caller is selling coins, hence "sell".
  OrderResult r = FilledResult(nextOrderID(), symbol, held ? CloseSide(it->second) : "sell",
                               std::string(kOrderTypeMarket), qty, qty,
                               row_.CloseFixedPrice.value_or(row_.DefaultFillPrice));
  // The spot book closes a margin position whole, whatever part was asked for.
  if (held) positions_.erase(it);
  // The result reports the quantity computed above, not the size removed: with 2 held and 0.5
  // asked, it says 0.5 while the position is gone.
  return record(std::move(r));
}

void RowSimulator::withDeal(OrderResult& r) const {
  // An empty format marks a venue without deals, and the result is left as it was.
  if (row_.DealReferenceFormat.empty()) return;
  r.DealID = r.OrderID;
  // Reads the current sequence number instead of drawing a new one, so it must follow nextOrderID
  // under the same lock for the reference to carry the order's own number.
  r.DealReference = base::Sprintf(row_.DealReferenceFormat, orderSeq_);
}

base::Result<AccountInfo> RowSimulator::GetAccountInfo(const base::Context&) {
  std::shared_lock lock(mu_);
  // Rows that set no AccountType report their broker type instead.
  return accountOf(row_.AccountID, row_.AccountName,
                   row_.AccountType.empty() ? row_.Type : row_.AccountType, row_.AccountLeverage,
                   row_.AccountMaxLeverage, row_.PositionMode, row_.MarginMode);
}

base::Result<double> RowSimulator::GetLeverage(const base::Context&, const std::string& symbol) {
  // Needs no lock, because row_ is set by the constructor and only read by the methods here.
  if (row_.GetLeverageRule == LeverageRule::kFixed) return row_.LeverageValue;
  std::shared_lock lock(mu_);
  if (auto it = positions_.find(symbol); it != positions_.end()) return it->second.Leverage;
  // A symbol without a position reports the row's default, not an error: 20 for Phemex, 10 for
  // Kraken.
  return row_.LeverageValue;
}

base::Result<std::optional<Position>> RowSimulator::GetPosition(const base::Context&,
                                                                const std::string& symbol) {
  std::shared_lock lock(mu_);
  // The caller gets a copy, so changing it does not alter the book, and it stays valid after the
  // lock is released.
  if (auto it = positions_.find(symbolKey(symbol)); it != positions_.end()) {
    return std::optional<Position>(it->second);
  }
  // Holding nothing is a successful answer with an empty optional, so callers must test the inner
  // value as well as the result.
  return std::optional<Position>();
}

base::Result<void> RowSimulator::ModifyTPSL(const base::Context& ctx, const std::string& symbol,
                                            std::optional<double> take_profit,
                                            std::optional<double> stop_loss) {
  switch (row_.Levels) {
    case LevelRule::kIgnore:
      return {};
    case LevelRule::kRefuse:
      return base::Unexpected(base::NewError(row_.TPSLRefusal));
    case LevelRule::kTradingStop:
      // Passes both levels at once, so they are written under one lock.
      return tradingStop(symbol, take_profit, stop_loss);
    case LevelRule::kStoreIfHeld:
      break;
  }
  // Take profit goes first, and an error there leaves the stop untouched. Each setter locks on its
  // own, so mu_ must be free here and a reader may see the new take profit beside the old stop. A
  // level not given keeps its stored value.
  if (take_profit) {
    if (auto r = SetTakeProfit(ctx, symbol, *take_profit); !r) return r;
  }
  if (stop_loss) return SetStopLoss(ctx, symbol, *stop_loss);
  return {};
}

base::Result<OrderResult> RowSimulator::PlaceOrder(const base::Context&, const OrderRequest& req) {
  // Only reduce-only orders get this quantity check; it looks at the request alone, so it can run
  // before the lock.
  if (req.ReduceOnly) {
    if (base::Error refused =
            RefuseReduceQuantity("reduce-only order on", req.Symbol, req.Quantity)) {
      return base::Unexpected(refused);
    }
  }
  std::unique_lock lock(mu_);
  // The result, the position and its key use this one form, so later lookups through symbolKey
  // find the entry.
  const std::string symbol = symbolKey(req.Symbol);
  double price = row_.DefaultFillPrice;
  // A request without a price keeps the row's default. For IG, a price of 0 also falls back to
  // 100, while 105 is taken as given.
  if (req.Price && (!row_.GivenPriceOnlyAboveZero || *req.Price > 0)) price = *req.Price;
  OrderResult r =
      FilledResult(nextOrderID(), symbol, req.Side, req.Type, req.Quantity, req.Quantity, price);
  // Must stay directly after nextOrderID in the same locked section, as it formats the current
  // sequence number.
  withDeal(r);

  if (req.ReduceOnly) {
    // Only a venue that nets reduce-only orders changes the position; the others record them.
    if (row_.ReduceOnlyNets) {
      // With nothing held, the order is still recorded as filled for the quantity asked.
      if (auto it = positions_.find(symbol); it != positions_.end()) {
        // It fills no more than the position it lowers.
        r.Quantity = r.FilledQty = std::min(req.Quantity, it->second.Quantity);
        // The fill above is worked out first because it needs the held size from before the
        // reduction: 2 held and 5 asked reports 2.
        reduce(symbol, req.Quantity, false);
      }
    }
  } else if (row_.OpensPositions) {
    // One position per symbol: a new order replaces whatever the symbol held.
    Position pos =
        OpenedPosition(r.OrderID, symbol, std::string(req.Side == kSell ? kShort : kLong),
                       req.Quantity, price, row_.PositionLeverage, row_.PositionMarginMode);
    // The order id serves as the deal id, matching what withDeal puts on the result.
    if (row_.PositionDealFields) {
      pos.DealID = r.OrderID;
      pos.Epic = req.Epic;
      pos.Currency = req.CurrencyCode;
    }
    // Copies the request's optionals as they are, so an order without levels opens a position
    // without them, even if the replaced one had some.
    if (row_.PositionKeepsLevels) {
      pos.StopLoss = req.StopLoss;
      pos.TakeProfit = req.TakeProfit;
    }
    // Nothing is added up or netted: after buying 2, buying 1 leaves a long of 1, and selling 1
    // leaves a short of 1. Leverage set on the old position is lost too, as the new one starts at
    // the row's PositionLeverage.
    positions_[symbol] = std::move(pos);
  }
  return record(std::move(r));
}

base::Result<void> RowSimulator::SetLeverage(const base::Context&, const std::string& symbol,
                                             double leverage) {
  if (!row_.SetLeverageRefusal.empty()) {
    return base::Unexpected(base::NewError(row_.SetLeverageRefusal));
  }
  // Rows that neither refuse nor store accept the call and change nothing.
  if (!row_.SetLeverageStores) return {};
  std::unique_lock lock(mu_);
  // A change for a symbol that holds nothing is dropped with success. On Phemex, setting 50 before
  // the first order still opens that position at 20.
  if (auto it = positions_.find(symbol); it != positions_.end()) it->second.Leverage = leverage;
  return {};
}

base::Result<void> RowSimulator::SetStopLoss(const base::Context&, const std::string& symbol,
                                             double price) {
  switch (row_.Levels) {
    case LevelRule::kIgnore:
      return {};
    case LevelRule::kRefuse:
      return base::Unexpected(base::NewError(row_.StopLossRefusal));
    case LevelRule::kTradingStop:
      // The empty take profit tells tradingStop to keep the stored one.
      return tradingStop(symbol, std::nullopt, price);
    case LevelRule::kStoreIfHeld:
      break;
  }
  std::unique_lock lock(mu_);
  // With no position the call still succeeds and the price is kept nowhere, so a later order does
  // not pick it up.
  if (auto it = positions_.find(symbol); it != positions_.end()) {
    it->second.StopLoss = price;
    if (row_.LevelsAlsoIGFields) it->second.StopLevel = price;
  }
  return {};
}

base::Result<void> RowSimulator::SetTakeProfit(const base::Context&, const std::string& symbol,
                                               double price) {
  switch (row_.Levels) {
    case LevelRule::kIgnore:
      return {};
    case LevelRule::kRefuse:
      return base::Unexpected(base::NewError(row_.TakeProfitRefusal));
    case LevelRule::kTradingStop:
      // The empty stop loss leaves the stored stop in place.
      return tradingStop(symbol, price, std::nullopt);
    case LevelRule::kStoreIfHeld:
      break;
  }
  std::unique_lock lock(mu_);
  // Same rule as the stop: without a position the price is dropped and the call succeeds.
  if (auto it = positions_.find(symbol); it != positions_.end()) {
    it->second.TakeProfit = price;
    if (row_.LevelsAlsoIGFields) it->second.LimitLevel = price;
  }
  return {};
}

base::Result<void> RowSimulator::tradingStop(const std::string& symbol,
                                             std::optional<double> take_profit,
                                             std::optional<double> stop_loss) {
  const std::string key = symbolKey(symbol);
  std::unique_lock lock(mu_);
  auto it = positions_.find(key);
  // The message shows the converted key, so a request for "btcusd" is reported as BTCUSDT.
  if (it == positions_.end()) {
    return base::Unexpected(
        base::Errorf("trading-stop on %s: no open position found for %s", key, key));
  }
  // Presence decides, not the value: a given 0 is stored as 0, and an absent level leaves the old
  // one alone.
  if (stop_loss) it->second.StopLoss = stop_loss;
  if (take_profit) it->second.TakeProfit = take_profit;
  return {};
}

// ---- Venue abilities ----

base::Result<std::string> MockBybitConnector::ModifyTPSLReporting(const base::Context&,
                                                                  const std::string& symbol,
                                                                  std::optional<double> take_profit,
                                                                  std::optional<double> stop_loss) {
  // Goes straight to the trading stop, which takes the lock itself. The error is passed on by hand
  // because the two result types differ.
  if (auto r = tradingStop(symbol, take_profit, stop_loss); !r) {
    return base::Unexpected(r.error());
  }
  return std::string();
}

base::Result<std::string> MockKuCoinSpotConnector::ModifyTPSLReporting(const base::Context&,
                                                                       const std::string&,
                                                                       std::optional<double>,
                                                                       std::optional<double>) {
  // Ignores its arguments and stores nothing, so each call reports the same id.
  return std::string("KUCOIN-SPOT-MOCK-STOP");
}

// ---- Spot simulators under another venue's row ----

namespace {

// A pair as a saved leverage names it, whatever its separators or case: "BTC/USD" is BTCUSD.
std::string pairKey(std::string_view symbol) {
  // Characters other than A to Z and digits are dropped after upper-casing, so "eth_usdt" and
  // "ETH-USDT" both give ETHUSDT.
  std::string key;
  for (char c : base::ToUpper(symbol)) {
    if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) key.push_back(c);
  }
  return key;
}

}  // namespace

MockKrakenSpotConnector::MockKrakenSpotConnector(bool testnet, bool marginEnabled,
                                                 double maxLeverage,
                                                 const std::map<std::string, double>& savedLeverage)
    : RowSimulator(KrakenSpotRow(), testnet),
      marginEnabled_(marginEnabled),
      maxLeverage_(maxLeverage) {
  // Spellings that share a key overwrite each other, and the map is walked in ascending order: of
  // "BTC-USD" and "BTC/USD" the second one wins. The margin arguments stay outside the row and
  // serve CanHoldShort.
  for (const auto& [symbol, leverage] : savedLeverage) saved_[pairKey(symbol)] = leverage;
}

bool MockKrakenSpotConnector::CanHoldShort(const std::string& symbol) const {
  // With margin off, saved leverage is not even looked at.
  if (!marginEnabled_) return false;
  // A saved value overrides the connector's maximum in both directions: a saved 1 refuses shorts
  // under a maximum of 5, and a saved 3 allows them under a maximum of 1.
  if (auto it = saved_.find(pairKey(symbol)); it != saved_.end()) return it->second > 1;
  return maxLeverage_ > 1;
}

base::Result<std::vector<Position>> MockBybitSpotConnector::GetPositions(const base::Context&) {
  // Answers without reading the book, so it needs no lock.
  return std::vector<Position>{};
}

// ---- Webhook simulator ----

namespace {

base::Error notForWebhook(std::string_view operation) {
  // One wording for the refused calls; the caller passes its own method name.
  return base::Errorf("%s not supported for external webhook", operation);
}

}  // namespace

base::Result<WebhookForwardResult> MockExternalWebhookConnector::ForwardWebhook(
    const base::Context&, std::string_view payload) {
  std::unique_lock lock(mu_);
  // The payload is copied because the view may not outlive the call. Reading the time under the
  // lock keeps the list in the order in which the times were taken.
  forwards_.push_back(MockForwardRecord{std::string(payload), timeutil::Now()});
  // The status and latency are fixed values, not measurements, and nothing is sent.
  return WebhookForwardResult{.Success = true, .StatusCode = 200, .LatencyMs = 5};
}

std::vector<MockForwardRecord> MockExternalWebhookConnector::GetForwards() const {
  std::shared_lock lock(mu_);
  // Returns a copy made under the lock, so later forwards or a clear cannot disturb the caller's
  // list.
  return forwards_;
}

void MockExternalWebhookConnector::ClearForwards() {
  std::unique_lock lock(mu_);
  forwards_.clear();
}

base::Result<void> MockExternalWebhookConnector::CancelOrder(const base::Context&,
                                                             const std::string&) {
  return base::Unexpected(notForWebhook("CancelOrder"));
}
ConnectorCapabilities MockExternalWebhookConnector::Capabilities() const {
  // Only the asset class is assigned; the remaining fields keep the struct's defaults.
  ConnectorCapabilities c;
  c.AssetClass = "webhook";
  return c;
}
base::Result<OrderResult> MockExternalWebhookConnector::ClosePosition(const base::Context&,
                                                                      const std::string&,
                                                                      std::optional<double>) {
  return base::Unexpected(notForWebhook("ClosePosition"));
}
base::Result<AccountInfo> MockExternalWebhookConnector::GetAccountInfo(const base::Context&) {
  return base::Unexpected(notForWebhook("GetAccountInfo"));
}
base::Result<AccountBalance> MockExternalWebhookConnector::GetBalance(const base::Context&) {
  return base::Unexpected(notForWebhook("GetBalance"));
}
base::Result<double> MockExternalWebhookConnector::GetLeverage(const base::Context&,
                                                               const std::string&) {
  return base::Unexpected(notForWebhook("GetLeverage"));
}
base::Result<std::vector<Order>> MockExternalWebhookConnector::GetOpenOrders(const base::Context&) {
  // An empty list rather than an error, so code that sweeps open orders across connectors can pass
  // over this one.
  return std::vector<Order>{};
}
base::Result<ExchangeOrderStatus> MockExternalWebhookConnector::GetOrderStatus(const base::Context&,
                                                                               const std::string&) {
  return base::Unexpected(notForWebhook("GetOrderStatus"));
}
base::Result<std::optional<Position>> MockExternalWebhookConnector::GetPosition(
    const base::Context&, const std::string&) {
  return base::Unexpected(notForWebhook("GetPosition"));
}
base::Result<std::vector<Position>> MockExternalWebhookConnector::GetPositions(
    const base::Context&) {
  return base::Unexpected(notForWebhook("GetPositions"));
}
base::Result<void> MockExternalWebhookConnector::ModifyTPSL(const base::Context&,
                                                            const std::string&,
                                                            std::optional<double>,
                                                            std::optional<double>) {
  return base::Unexpected(notForWebhook("ModifyTPSL"));
}
// Succeeds without contacting anything, as ValidateCredentials does, so connection checks pass for
// a connector that refuses orders.
base::Result<void> MockExternalWebhookConnector::Ping(const base::Context&) { return {}; }
base::Result<OrderResult> MockExternalWebhookConnector::PlaceOrder(const base::Context&,
                                                                   const OrderRequest&) {
  return base::Unexpected(notForWebhook("PlaceOrder"));
}
base::Result<void> MockExternalWebhookConnector::SetLeverage(const base::Context&,
                                                             const std::string&, double) {
  return base::Unexpected(notForWebhook("SetLeverage"));
}
base::Result<void> MockExternalWebhookConnector::SetStopLoss(const base::Context&,
                                                             const std::string&, double) {
  return base::Unexpected(notForWebhook("SetStopLoss"));
}
base::Result<void> MockExternalWebhookConnector::SetTakeProfit(const base::Context&,
                                                               const std::string&, double) {
  return base::Unexpected(notForWebhook("SetTakeProfit"));
}
base::Result<void> MockExternalWebhookConnector::ValidateCredentials(const base::Context&) {
  return {};
}

// ---- Constructors ----

std::shared_ptr<MockIGConnector> NewMockIGConnector(bool testnet) {
  return std::make_shared<MockIGConnector>(testnet);
}
std::shared_ptr<MockPhemexConnector> NewMockPhemexConnector(bool testnet) {
  return std::make_shared<MockPhemexConnector>(testnet);
}
std::shared_ptr<MockKrakenConnector> NewMockKrakenConnector(bool testnet) {
  return std::make_shared<MockKrakenConnector>(testnet);
}
std::shared_ptr<MockHydraConnector> NewMockHydraConnector(bool testnet) {
  return std::make_shared<MockHydraConnector>(testnet);
}
std::shared_ptr<MockAlpacaConnector> NewMockAlpacaConnector(bool testnet) {
  return std::make_shared<MockAlpacaConnector>(testnet);
}
std::shared_ptr<MockBinanceConnector> NewMockBinanceConnector(bool testnet) {
  return std::make_shared<MockBinanceConnector>(testnet);
}
std::shared_ptr<MockBybitConnector> NewMockBybitConnector(bool testnet) {
  return std::make_shared<MockBybitConnector>(testnet);
}
std::shared_ptr<MockKuCoinConnector> NewMockKuCoinConnector(bool testnet) {
  return std::make_shared<MockKuCoinConnector>(testnet);
}
std::shared_ptr<MockMEXCConnector> NewMockMEXCConnector(bool testnet) {
  return std::make_shared<MockMEXCConnector>(testnet);
}
std::shared_ptr<MockOKXConnector> NewMockOKXConnector(bool testnet) {
  return std::make_shared<MockOKXConnector>(testnet);
}
std::shared_ptr<MockOKXInverseConnector> NewMockOKXInverseConnector(bool testnet) {
  return std::make_shared<MockOKXInverseConnector>(testnet);
}
std::shared_ptr<MockOKXXPerpConnector> NewMockOKXXPerpConnector(bool testnet) {
  return std::make_shared<MockOKXXPerpConnector>(testnet);
}
std::shared_ptr<MockBinanceSpotConnector> NewMockBinanceSpotConnector(bool testnet,
                                                                      bool marginEnabled,
                                                                      double maxLeverage) {
  // The maximum is passed on as given; BinanceSpotRow turns a value of zero or below into 1.
  return std::make_shared<MockBinanceSpotConnector>(testnet, marginEnabled, maxLeverage);
}
std::shared_ptr<MockKuCoinSpotConnector> NewMockKuCoinSpotConnector(bool testnet,
                                                                    bool marginEnabled,
                                                                    double maxLeverage) {
  return std::make_shared<MockKuCoinSpotConnector>(testnet, marginEnabled, maxLeverage);
}
std::shared_ptr<MockOKXSpotConnector> NewMockOKXSpotConnector(bool testnet, bool marginEnabled,
                                                              double maxLeverage) {
  return std::make_shared<MockOKXSpotConnector>(testnet, marginEnabled, maxLeverage);
}
std::shared_ptr<MockMEXCSpotConnector> NewMockMEXCSpotConnector(bool testnet) {
  return std::make_shared<MockMEXCSpotConnector>(testnet);
}
std::shared_ptr<MockExternalWebhookConnector> NewMockExternalWebhookConnector(bool testnet) {
  return std::make_shared<MockExternalWebhookConnector>(testnet);
}

base::Result<ConnectorPtr> NewSimulatedConnector(const ConnectionConfig& cfg) {
  // Matching is by exact, case-sensitive name, so "OKX" does not select the "okx" simulator. A new
  // simulator needs its own branch here to be reachable from a configuration.
  const BrokerType& t = cfg.BrokerType;
  const bool testnet = cfg.IsTestnet;
  if (t == "ig") return NewMockIGConnector(testnet);
  if (t == "okx") return NewMockOKXConnector(testnet);
  if (t == "mexc") return NewMockMEXCConnector(testnet);
  if (t == "bybit") return NewMockBybitConnector(testnet);
  if (t == "hydra") return NewMockHydraConnector(testnet);
  if (t == "kraken") return NewMockKrakenConnector(testnet);
  if (t == "kucoin") return NewMockKuCoinConnector(testnet);
  if (t == "alpaca") return NewMockAlpacaConnector(testnet);
  if (t == "phemex") return NewMockPhemexConnector(testnet);
  if (t == "binance") return NewMockBinanceConnector(testnet);
  if (t == "mexc_spot") return NewMockMEXCSpotConnector(testnet);
  if (t == "okx_xperp") return NewMockOKXXPerpConnector(testnet);
  if (t == "okx_inverse") return NewMockOKXInverseConnector(testnet);
  // The margin settings are handed only to the okx, kucoin, binance and kraken spot simulators;
  // the other branches ignore them.
  if (t == "okx_spot") return NewMockOKXSpotConnector(testnet, cfg.MarginEnabled, cfg.MaxLeverage);
  if (t == "kucoin_spot") {
    return NewMockKuCoinSpotConnector(testnet, cfg.MarginEnabled, cfg.MaxLeverage);
  }
  if (t == "binance_spot") {
    return NewMockBinanceSpotConnector(testnet, cfg.MarginEnabled, cfg.MaxLeverage);
  }
  if (t == "bybit_spot") {
    return std::make_shared<MockBybitSpotConnector>(testnet);
  }
  if (t == "kraken_spot") {
    // The one branch that uses the saved per-symbol leverage, which then decides where shorts may
    // be held.
    return std::make_shared<MockKrakenSpotConnector>(testnet, cfg.MarginEnabled, cfg.MaxLeverage,
                                                     cfg.LeverageBySymbol);
  }
  if (t == "external_webhook") return NewMockExternalWebhookConnector(testnet);
  if (t == "paper") return NewMockPaperConnector(testnet);
  if (t == "deribit") return NewMockDeribitConnector(testnet);
  // Two failures are kept apart: a type that RequireDeclaration rejects returns its error, while a
  // type it accepts but no branch above handles falls through to ErrUnknownBrokerType.
  if (auto known = RequireDeclaration(t); !known) return base::Unexpected(known.error());
  return base::Unexpected(base::Errorf("%w: %s", ErrUnknownBrokerType, t));
}

}  // namespace zelvor::broker::sim
