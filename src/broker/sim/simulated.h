// Simulated venue connectors: one in-memory stand-in per venue type, used in demo mode and for
// connections without credentials. They never reach a venue: an order fills at once at its own
// price (or the venue's default price), positions and orders live in memory until the connector
// is dropped, and the balance stays at its start value. IsMock answers true.
//
// Every simulator but the webhook's fills and books on one position-and-fill model (book.h).
// Most are that model told by a row (SimulatorRow): ids, fill price, start balance,
// account facts, what a position carries, the leverage and protective-level rules, how a close
// works and the capabilities. Each venue has its own class (MockBinanceConnector, ...) so that
// callers can tell them apart and ask the optional abilities the venue's simulator offers
// (StopIDReporter on Bybit and KuCoin spot, PositionFeedScope on the blind spot books,
// ShortHolder on every spot book, which cannot hold a short where its venue cannot). The
// Kraken spot and Bybit spot simulators are the Kraken and Bybit rows under another name.
// The webhook simulator records forwarded payloads and refuses every trading operation. The
// paper book (paper.h) keeps both sides of a symbol on the model and applies opposing-side modes
// itself; the Deribit simulator (deribit.h) adds the venue's option rules, tickers and a
// synthetic chain to a row. Every simulator derives from MockConnector.
//
// The connector factory reaches them only through NewSimulatedConnector, its simulator table;
// the factory builds a new simulator on every call, so nothing carries over between calls.
//
// Thread-safety: every operation may be called from any thread; one reader/writer lock per
// simulator guards its positions, orders and counter. No operation blocks except on that lock,
// and the cancellation context is accepted and ignored.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "broker/connector.h"
#include "broker/sim/book.h"
#include "broker/types.h"

namespace zelvor::broker::sim {

// How GetLeverage answers.
enum class LeverageRule {
  kFixed,              // LeverageValue for every symbol
  kPositionOrDefault,  // the held position's leverage, else LeverageValue
};

// What SetStopLoss, SetTakeProfit and ModifyTPSL do.
enum class LevelRule {
  kIgnore,       // succeed and change nothing
  kStoreIfHeld,  // store on the symbol's position; nothing without one
  kTradingStop,  // store on the symbol's position under one lock; fail without one
  kRefuse,       // fail with the row's refusal texts
};

// How ClosePosition works.
enum class CloseRule {
  kPosition,           // close the held position (all or part) at its mark or a fixed price
  kExplicitQuantity,   // a book without positions: sell the caller's quantity reduce-only
  kWholePositionSpot,  // close the given quantity, or the position's; the position goes
};

// One venue's simulator, told as data.
struct SimulatorRow {
  BrokerType Type;                  // answered by Name and Type
  BrokerType AccountType;           // the account's broker type; empty: Type
  std::string OrderIDFormat;        // one %d: the order counter
  std::string DealReferenceFormat;  // when set, results carry DealID and this reference
  double DefaultFillPrice = 50000;
  bool GivenPriceOnlyAboveZero = false;  // a given price of zero or less falls back
  bool KeepsTestnet = true;              // false: IsTestnet always answers false

  // Start balance.
  std::string Currency;
  double StartAmount = 0;
  double Deposit = 0;
  double LeverageMax = 0;
  double LeverageCurrent = 0;

  // Account info.
  std::string AccountID;
  std::string AccountName;
  double AccountLeverage = 0;
  double AccountMaxLeverage = 0;
  std::string PositionMode;
  std::string MarginMode;

  // Positions.
  bool OpensPositions = true;
  double PositionLeverage = 0;
  std::string PositionMarginMode;
  bool PositionDealFields = false;   // DealID, Epic and Currency from the order (IG)
  bool PositionKeepsLevels = false;  // the order's stop-loss and take-profit (Bybit)
  bool NormalizesBybitSymbols = false;
  bool ReduceOnlyNets = false;  // a reduce-only order lowers or deletes the position

  // Leverage.
  LeverageRule GetLeverageRule = LeverageRule::kFixed;
  double LeverageValue = 0;
  bool SetLeverageStores = false;  // SetLeverage sets the held position's leverage
  std::string SetLeverageRefusal;  // when set, SetLeverage fails with it

  // Protective levels.
  LevelRule Levels = LevelRule::kIgnore;
  bool LevelsAlsoIGFields = false;  // StopLevel and LimitLevel too
  std::string StopLossRefusal;
  std::string TakeProfitRefusal;
  std::string TPSLRefusal;

  // Closing.
  CloseRule Close = CloseRule::kPosition;
  std::string CloseFailure;               // one %s: the symbol
  std::optional<double> CloseFixedPrice;  // else the position's mark price

  ConnectorCapabilities Capabilities;
};

// The rows of the simulators built on the shared model. The spot rows depend on the
// connection's margin settings.
SimulatorRow IGRow();
SimulatorRow PhemexRow();
SimulatorRow KrakenRow();
SimulatorRow KrakenSpotRow();
SimulatorRow HydraRow();
SimulatorRow AlpacaRow();
SimulatorRow BinanceRow();
SimulatorRow BybitRow();
SimulatorRow BybitSpotRow();
SimulatorRow KuCoinRow();
SimulatorRow MEXCRow();
SimulatorRow OKXRow();
SimulatorRow OKXInverseRow();
SimulatorRow OKXXPerpRow();
SimulatorRow BinanceSpotRow(bool marginEnabled, double maxLeverage);
SimulatorRow KuCoinSpotRow(bool marginEnabled, double maxLeverage);
SimulatorRow MEXCSpotRow();
SimulatorRow OKXSpotRow(bool marginEnabled, double maxLeverage);

// The shared model: a simulator driven by its row, on the shared book (book.h) keyed by symbol.
class RowSimulator : public SimulatedBook<std::string> {
 public:
  RowSimulator(SimulatorRow row, bool testnet);

  const SimulatorRow& Row() const { return row_; }

  ConnectorCapabilities Capabilities() const override { return row_.Capabilities; }
  base::Result<OrderResult> ClosePosition(const base::Context& ctx, const std::string& symbol,
                                          std::optional<double> quantity) override;
  base::Result<AccountInfo> GetAccountInfo(const base::Context& ctx) override;
  base::Result<double> GetLeverage(const base::Context& ctx, const std::string& symbol) override;
  base::Result<std::optional<Position>> GetPosition(const base::Context& ctx,
                                                    const std::string& symbol) override;
  bool IsTestnet() const override { return row_.KeepsTestnet && testnet_; }
  base::Result<void> ModifyTPSL(const base::Context& ctx, const std::string& symbol,
                                std::optional<double> take_profit,
                                std::optional<double> stop_loss) override;
  std::string Name() const override { return row_.Type; }
  base::Result<OrderResult> PlaceOrder(const base::Context& ctx, const OrderRequest& req) override;
  base::Result<void> SetLeverage(const base::Context& ctx, const std::string& symbol,
                                 double leverage) override;
  base::Result<void> SetStopLoss(const base::Context& ctx, const std::string& symbol,
                                 double price) override;
  base::Result<void> SetTakeProfit(const base::Context& ctx, const std::string& symbol,
                                   double price) override;
  BrokerType Type() const override { return row_.Type; }

 protected:
  // Sets the given levels on the symbol's held position under one write lock; fails when the
  // symbol holds none ("trading-stop on <symbol>: no open position found for <symbol>").
  base::Result<void> tradingStop(const std::string& symbol, std::optional<double> take_profit,
                                 std::optional<double> stop_loss);

  // For simulators that replace the order and close rules but keep the rest of the model.
  std::string nextOrderID();  // requires mu_ held for writing

 private:
  std::string symbolKey(const std::string& symbol) const;
  // The deal fields of the row's venue (IG) on r, from the counter's value. Requires mu_ held.
  void withDeal(OrderResult& r) const;
  base::Result<OrderResult> closeHeld(const std::string& symbol, std::optional<double> quantity);
  base::Result<OrderResult> closeWholeSpot(const std::string& symbol,
                                           std::optional<double> quantity);

  const SimulatorRow row_;
  const bool testnet_;
};

// ---- Simple simulators (one per venue) ----

class MockIGConnector final : public RowSimulator {
 public:
  explicit MockIGConnector(bool testnet) : RowSimulator(IGRow(), testnet) {}
};
class MockPhemexConnector final : public RowSimulator {
 public:
  explicit MockPhemexConnector(bool testnet) : RowSimulator(PhemexRow(), testnet) {}
};
class MockKrakenConnector final : public RowSimulator {
 public:
  explicit MockKrakenConnector(bool testnet) : RowSimulator(KrakenRow(), testnet) {}
};
class MockHydraConnector final : public RowSimulator {
 public:
  explicit MockHydraConnector(bool testnet) : RowSimulator(HydraRow(), testnet) {}
};
class MockAlpacaConnector final : public RowSimulator {
 public:
  explicit MockAlpacaConnector(bool testnet) : RowSimulator(AlpacaRow(), testnet) {}
};

// ---- Crypto futures simulators ----

class MockBinanceConnector final : public RowSimulator {
 public:
  explicit MockBinanceConnector(bool testnet) : RowSimulator(BinanceRow(), testnet) {}
};
class MockKuCoinConnector final : public RowSimulator {
 public:
  explicit MockKuCoinConnector(bool testnet) : RowSimulator(KuCoinRow(), testnet) {}
};
class MockMEXCConnector final : public RowSimulator {
 public:
  explicit MockMEXCConnector(bool testnet) : RowSimulator(MEXCRow(), testnet) {}
};
class MockOKXConnector final : public RowSimulator {
 public:
  explicit MockOKXConnector(bool testnet) : RowSimulator(OKXRow(), testnet) {}
};
class MockOKXInverseConnector final : public RowSimulator {
 public:
  explicit MockOKXInverseConnector(bool testnet) : RowSimulator(OKXInverseRow(), testnet) {}
};
class MockOKXXPerpConnector final : public RowSimulator {
 public:
  explicit MockOKXXPerpConnector(bool testnet) : RowSimulator(OKXXPerpRow(), testnet) {}
};

// Normalises every symbol like the Bybit venue, nets reduce-only orders, keeps the order's
// stop-loss and take-profit on the position and refuses levels for a symbol it does not hold.
class MockBybitConnector : public RowSimulator, public StopIDReporter {
 public:
  explicit MockBybitConnector(bool testnet) : RowSimulator(BybitRow(), testnet) {}

  // Applies the levels as ModifyTPSL does; the stop order id is always empty.
  base::Result<std::string> ModifyTPSLReporting(const base::Context& ctx, const std::string& symbol,
                                                std::optional<double> take_profit,
                                                std::optional<double> stop_loss) override;

 protected:
  MockBybitConnector(SimulatorRow row, bool testnet) : RowSimulator(std::move(row), testnet) {}
};

// ---- Spot simulators ----

// A spot book that holds coins: its sells never borrow, so it cannot hold a short, and a "short"
// entry would sell coins the user holds. Spot cash and spot margin without borrowing alike, as on
// their venues.
class HoldsCoinsOnly : public ShortHolder {
 public:
  bool CanHoldShort(const std::string&) const final { return false; }
};

// A blind spot book that says so: it keeps no positions, and a close needs the quantity from
// the caller.
class BlindSpotBook : public RowSimulator, public PositionFeedScope, public HoldsCoinsOnly {
 public:
  // This book never shows a position.
  bool SeesOpenPosition(const std::string&) const final { return false; }

 protected:
  BlindSpotBook(SimulatorRow row, bool testnet) : RowSimulator(std::move(row), testnet) {}
};

class MockBinanceSpotConnector final : public BlindSpotBook {
 public:
  MockBinanceSpotConnector(bool testnet, bool marginEnabled, double maxLeverage)
      : BlindSpotBook(BinanceSpotRow(marginEnabled, maxLeverage), testnet) {}
};

// A blind spot book that does not say so (no PositionFeedScope), with a fixed resting-stop id.
class MockKuCoinSpotConnector final : public RowSimulator,
                                      public StopIDReporter,
                                      public HoldsCoinsOnly {
 public:
  MockKuCoinSpotConnector(bool testnet, bool marginEnabled, double maxLeverage)
      : RowSimulator(KuCoinSpotRow(marginEnabled, maxLeverage), testnet) {}
  // Changes nothing; always "KUCOIN-SPOT-MOCK-STOP".
  base::Result<std::string> ModifyTPSLReporting(const base::Context& ctx, const std::string& symbol,
                                                std::optional<double> take_profit,
                                                std::optional<double> stop_loss) override;
};

class MockMEXCSpotConnector final : public BlindSpotBook {
 public:
  explicit MockMEXCSpotConnector(bool testnet) : BlindSpotBook(MEXCSpotRow(), testnet) {}
};

// Keeps positions only while margin is enabled.
class MockOKXSpotConnector final : public RowSimulator, public HoldsCoinsOnly {
 public:
  MockOKXSpotConnector(bool testnet, bool marginEnabled, double maxLeverage)
      : RowSimulator(OKXSpotRow(marginEnabled, maxLeverage), testnet) {}
};

// The Kraken simulator as "kraken_spot": its account still names "kraken" and it keeps
// positions and leverage like a futures account. As on the venue, only a margin connection whose
// orders go out levered (its leverage ceiling, or a leverage saved for the pair, above 1)
// borrows and can hold a short; a cash connection holds coins.
class MockKrakenSpotConnector final : public RowSimulator, public ShortHolder {
 public:
  explicit MockKrakenSpotConnector(bool testnet, bool marginEnabled = false, double maxLeverage = 0,
                                   const std::map<std::string, double>& savedLeverage = {});

  bool CanHoldShort(const std::string& symbol) const override;

 private:
  const bool marginEnabled_;
  const double maxLeverage_;
  std::map<std::string, double> saved_;  // by pairKey
};

// The Bybit simulator as "bybit_spot", with its position list hidden: orders still open and
// net positions inside it, and GetPosition and ClosePosition find them.
class MockBybitSpotConnector final : public MockBybitConnector, public HoldsCoinsOnly {
 public:
  explicit MockBybitSpotConnector(bool testnet) : MockBybitConnector(BybitSpotRow(), testnet) {}

  // A spot account lists no position rows, whatever the book holds.
  base::Result<std::vector<Position>> GetPositions(const base::Context& ctx) override;
};

// ---- Webhook simulator ----

// The outcome of one forward, as the webhook connector reports it.
struct WebhookForwardResult {
  bool Success = false;  // the endpoint answered with a status from 200 to 299
  int StatusCode = 0;    // 0 when there was no answer
  std::string ResponseBody;
  std::string Error;
  bool Retryable = false;
  std::int64_t LatencyMs = 0;
};

// One payload the webhook simulator received.
struct MockForwardRecord {
  std::string Payload;  // the bytes as forwarded
  base::Time Timestamp;
};

// Stands in for the external webhook connector: records each forwarded payload and answers as
// an endpoint that accepted it. A webhook cannot report balances, positions or orders, so
// every trading operation refuses with a fixed text ("PlaceOrder not supported for external
// webhook", ...); GetLeverage refuses too (the leverage it would give is 0).
class MockExternalWebhookConnector final : public MockConnector {
 public:
  explicit MockExternalWebhookConnector(bool testnet) : testnet_(testnet) {}

  // Records the payload with the time of the forward; always succeeds with status 200 and a
  // latency of 5 ms. The payload is not looked at.
  base::Result<WebhookForwardResult> ForwardWebhook(const base::Context& ctx,
                                                    std::string_view payload);
  // A copy of the records in arrival order; later forwards do not change it.
  std::vector<MockForwardRecord> GetForwards() const;
  void ClearForwards();

  base::Result<void> CancelOrder(const base::Context& ctx, const std::string& order_id) override;
  ConnectorCapabilities Capabilities() const override;
  base::Result<OrderResult> ClosePosition(const base::Context& ctx, const std::string& symbol,
                                          std::optional<double> quantity) override;
  base::Result<AccountInfo> GetAccountInfo(const base::Context& ctx) override;
  base::Result<AccountBalance> GetBalance(const base::Context& ctx) override;
  base::Result<double> GetLeverage(const base::Context& ctx, const std::string& symbol) override;
  base::Result<std::vector<Order>> GetOpenOrders(const base::Context& ctx) override;
  base::Result<ExchangeOrderStatus> GetOrderStatus(const base::Context& ctx,
                                                   const std::string& order_id) override;
  base::Result<std::optional<Position>> GetPosition(const base::Context& ctx,
                                                    const std::string& symbol) override;
  base::Result<std::vector<Position>> GetPositions(const base::Context& ctx) override;
  bool IsTestnet() const override { return testnet_; }
  base::Result<void> ModifyTPSL(const base::Context& ctx, const std::string& symbol,
                                std::optional<double> take_profit,
                                std::optional<double> stop_loss) override;
  std::string Name() const override { return "external_webhook"; }
  base::Result<void> Ping(const base::Context& ctx) override;
  base::Result<OrderResult> PlaceOrder(const base::Context& ctx, const OrderRequest& req) override;
  base::Result<void> SetLeverage(const base::Context& ctx, const std::string& symbol,
                                 double leverage) override;
  base::Result<void> SetStopLoss(const base::Context& ctx, const std::string& symbol,
                                 double price) override;
  base::Result<void> SetTakeProfit(const base::Context& ctx, const std::string& symbol,
                                   double price) override;
  BrokerType Type() const override { return "external_webhook"; }
  base::Result<void> ValidateCredentials(const base::Context& ctx) override;

 private:
  const bool testnet_;
  mutable std::shared_mutex mu_;             // guards forwards_
  std::vector<MockForwardRecord> forwards_;  // in arrival order
};

// ---- Constructors ----

std::shared_ptr<MockIGConnector> NewMockIGConnector(bool testnet);
std::shared_ptr<MockPhemexConnector> NewMockPhemexConnector(bool testnet);
std::shared_ptr<MockKrakenConnector> NewMockKrakenConnector(bool testnet);
std::shared_ptr<MockHydraConnector> NewMockHydraConnector(bool testnet);
std::shared_ptr<MockAlpacaConnector> NewMockAlpacaConnector(bool testnet);
std::shared_ptr<MockBinanceConnector> NewMockBinanceConnector(bool testnet);
// Bybit, KuCoin and MEXC accept the testnet flag and keep nothing of it.
std::shared_ptr<MockBybitConnector> NewMockBybitConnector(bool testnet);
std::shared_ptr<MockKuCoinConnector> NewMockKuCoinConnector(bool testnet);
std::shared_ptr<MockMEXCConnector> NewMockMEXCConnector(bool testnet);
std::shared_ptr<MockOKXConnector> NewMockOKXConnector(bool testnet);
std::shared_ptr<MockOKXInverseConnector> NewMockOKXInverseConnector(bool testnet);
std::shared_ptr<MockOKXXPerpConnector> NewMockOKXXPerpConnector(bool testnet);
// A maximum leverage of 0 or less becomes 1.
std::shared_ptr<MockBinanceSpotConnector> NewMockBinanceSpotConnector(bool testnet,
                                                                      bool marginEnabled,
                                                                      double maxLeverage);
std::shared_ptr<MockKuCoinSpotConnector> NewMockKuCoinSpotConnector(bool testnet,
                                                                    bool marginEnabled,
                                                                    double maxLeverage);
std::shared_ptr<MockOKXSpotConnector> NewMockOKXSpotConnector(bool testnet, bool marginEnabled,
                                                              double maxLeverage);
std::shared_ptr<MockMEXCSpotConnector> NewMockMEXCSpotConnector(bool testnet);
// With an empty record.
std::shared_ptr<MockExternalWebhookConnector> NewMockExternalWebhookConnector(bool testnet);

// The factory's simulator table: the simulator of the connection's broker type, given its
// testnet flag (and, for the Binance, KuCoin and OKX spot venues, its margin settings);
// "unknown broker type: <type>" for a type the registry does not know.
base::Result<ConnectorPtr> NewSimulatedConnector(const ConnectionConfig& cfg);

}  // namespace zelvor::broker::sim
