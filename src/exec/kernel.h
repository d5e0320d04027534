// KernelExecutor: the executor of a venue account. Every call takes the connection's
// configuration from the credential source, has the connector factory build a fresh decorated
// connector, and runs one execution::Lifecycle over it; nothing is cached between calls, except
// in the executor of one entry (ForEntry), whose calls share one connector: the position its
// price check read then serves the risk gate and the opposing-side rule of its order.
//
// Entries first pass the user's own risk limits (manualRiskLimits) and the risk gate (notional
// cap, leverage clamp); every such refusal Is broker::ErrRiskGateBlocked, so callers tell the
// user's limits from a venue failure, and never wraps net::ErrOutcomeUnknown: the gate's reads
// come before the order. Lifecycle failures are returned unwrapped, so their typed failures and
// an order's unknown outcome stay visible. An entry sent under a client order id whose outcome
// is unknown can be read back and booked with FindEntry.
//
// A live connection (any broker type but "paper") whose connector turns out to be a simulator
// because its credentials are incomplete never trades: orders, closes and protection on it are
// refused with a sentence that names the connection and what is missing (ErrSimulatedLive),
// since a simulated fill would otherwise be reported as a real one.
//
// Besides orders, the executor answers the questions of the poller, the protection pass and
// the options code from the venue (probes.cpp): options quotes and settlement, trade history,
// instrument sizing, whether the venue sees its own positions, how much of a leg is open,
// whether this app's own stop filled, who holds the stop, and the cancelling of protective
// legs left behind. Each builds its own connector and asks the innermost one for the ability.
//
// Thread-safety: fill the public fields before sharing the executor; afterwards they are only
// read. Calls from any number of threads share nothing else but the executor's own cached
// options-chain source, whose creation chainMu_ guards, and, in the executor of one entry, its
// one call, whose creation entry_->mu guards. Callers that place or close orders hold the
// poller's twin lock for the whole call.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "broker/connector.h"
#include "broker/factory.h"
#include "broker/risk.h"
#include "exec/executor.h"
#include "execution/lifecycle.h"

namespace zelvor::exec {

// How long Capabilities may take to build its connector.
inline constexpr base::Duration capabilitiesTimeout = base::Second * 5;

// Marks the refusal of a live connection that would only be simulated.
inline const base::Error ErrSimulatedLive =
    base::NewError("live connection without usable credentials");

// How long a cached options chain is served.
inline constexpr base::Duration kOptionsChainTTL = base::Second * 60;

// The leg a call acts for: its symbol and side ("long" or "short"). Empty: the call acts for no
// one leg (a quote, the capabilities, a listing).
struct ActingLeg {
  std::string Symbol;
  std::string Side;
  bool empty() const { return Symbol.empty(); }
};

// Whether Deribit perpetuals on the test network are opted in: the variable
// ZELVOR_DERIBIT_PERPS_TESTNET, trimmed, is exactly "1".
bool perpsOptedInFromEnv();

class KernelExecutor final : public Executor,
                             public TicketCloser,
                             public OpenedSizeCloser,
                             public OpenedSizeProtector,
                             public EntryFinder,
                             public OpposingCloseFinder,
                             public NetworkReporter,
                             public OptionsMarket,
                             public OptionsSettlement,
                             public HistoryProvider,
                             public InstrumentSizer,
                             public OrderMinimumReader,
                             public PositionFeedScoped,
                             public ShortHoldingReporter,
                             public OpenLegProber,
                             public LegHoldingReader,
                             public LegLowReader,
                             public OwnStopFillProber,
                             public PositionLevelProber,
                             public UnconfirmedStopFinder,
                             public CloseFinder,
                             public StopOwnershipReporter,
                             public TwinSizedStops,
                             public PositionAccountReader,
                             public VenueAddressReader,
                             public ProtectiveLegCanceller,
                             public UnnamedProtectiveFinder,
                             public OwnProtectiveOrders,
                             public EntryScoped,
                             public MarketNamer,
                             public LegScoped {
 public:
  // Builds the decorated connector of every call.
  std::shared_ptr<const broker::ConnectorFactory> Factory;
  // Gives the connection's configuration.
  std::shared_ptr<broker::CredentialSource> Creds;
  // The venue id (the connection's broker type); also the id handed to Creds.
  std::string VenueID;
  // Handed to every lifecycle; start-up sets none.
  std::shared_ptr<execution::Recorder> Recorder;
  // Fallback price source of MarkPrice and Quote.
  std::shared_ptr<TickerProvider> Ticker;
  // Gives a shared options-chain source; unset: the executor caches its own.
  std::shared_ptr<ChainBinder> Chains;
  // Fills in what the program recorded of the connection's open legs (the leverage each was
  // opened with, the venue's market each was dealt on: ConnectionConfig's LegLeverageBySymbol
  // and LegVenueSymbolBySymbol) before every connector is built, for the leg the call acts on
  // when it acts on one (a close, an entry, a read of the leg; the executor's ForLeg); unset:
  // nothing. Handed how the connection names markets, so that the record is kept per market
  // whatever spelling a leg was booked under (a connector is built for the naming only once it
  // is asked).
  std::function<void(broker::ConnectionConfig&, const ActingLeg&, const MarketNaming&)> OpenLegs;
  // Waits between position reads of a ticket close, between reads of an order found by
  // FindEntry and between the listings that confirm a sweep; empty: base::SleepFor. For tests.
  base::SleepFunc Sleep;

  broker::ConnectorCapabilities Capabilities() override;
  base::Result<CloseFill> Close(const base::Context& ctx, const std::string& symbol,
                                const std::string& side, double closePct) override;
  base::Result<Fill> Execute(const base::Context& ctx, const Order& order) override;
  base::Result<double> MarkPrice(const base::Context& ctx, const std::string& symbol) override;
  base::Result<void> Protect(const base::Context& ctx, const std::string& symbol,
                             std::optional<double> stopLoss,
                             std::optional<double> takeProfit) override;
  base::Result<double> Quote(const base::Context& ctx, const std::string& symbol) override;
  std::string Venue() const override { return VenueID; }

  base::Result<CloseFill> CloseTicket(const base::Context& ctx, const std::string& symbol,
                                      const std::string& side, const std::string& positionID,
                                      double closePct, double openedQty) override;
  base::Result<CloseFill> CloseOpenedSize(const base::Context& ctx, const std::string& symbol,
                                          const std::string& side, double closePct,
                                          double openedQty, const RestingStop& resting,
                                          const CloseNaming& naming) override;
  ProtectOutcome ProtectOpenedSize(const base::Context& ctx, const std::string& symbol,
                                   std::optional<double> stopLoss, std::optional<double> takeProfit,
                                   double openedQty, const RestingStop& prior,
                                   const StopNames& names) override;
  // Through the stop-move engine's venue: its listing, then the connector's
  // broker::ClientOrderFinder. Not told when the connector cannot be built.
  UnconfirmedStop FindUnconfirmedStop(const base::Context& ctx, const std::string& symbol,
                                      const std::string& client_order_id,
                                      const std::vector<std::string>& recorded_elsewhere) override;

  // Looks the entry up by its client order id on a venue connector that offers
  // broker::ClientOrderFinder (ErrNoOrderLookup elsewhere), reads a found order again briefly
  // for its fill, and books it through the lifecycle's Adopt.
  base::Result<std::optional<Fill>> FindEntry(const base::Context& ctx,
                                              const Order& order) override;
  // Looks the opposing-side rule's close up by its own client order id the same way (it goes
  // out through PlaceOrder, under that id, wherever an entry does).
  base::Result<std::optional<FoundClose>> FindOpposingClose(const base::Context& ctx,
                                                            const Order& order) override;
  // The vault entry's testnet flag, read under its own short context (capabilitiesTimeout).
  bool TradesTestnet() override;
  // A copy of the public fields whose calls share one configuration and decorated connector,
  // built by the first call that needs it.
  std::shared_ptr<Executor> ForEntry() override;
  // A copy of the public fields whose calls act for the leg (OpenLegs).
  std::shared_ptr<Executor> ForLeg(const std::string& symbol, const std::string& side) override;
  // broker::MarketName of the connection's connector.
  base::Result<MarketNaming> MarketNames(const base::Context& ctx) override;

  // ---- options, history, sizing and venue probes (probes.cpp) ----

  // The option's ticker and the forward of its chain; "%s cannot read an options book" on a
  // venue without an options book.
  base::Result<exec::OptionsQuote> OptionsQuote(const base::Context& ctx,
                                                const std::string& contract) override;
  // Whether the venue holds a position of the contract with a quantity above 0.
  base::Result<bool> OptionHeld(const base::Context& ctx, const std::string& contract) override;
  // The venue's delivery price of the currency's settlement index on date's UTC day.
  base::Result<double> DeliveryPrice(const base::Context& ctx, const std::string& currency,
                                     base::Time date) override;
  bool ExportsTradeHistory(const base::Context& ctx) override;
  base::Result<broker::TradeHistoryReport> TradeHistory(const base::Context& ctx,
                                                        base::Time since) override;
  // Hydra's instrument table; elsewhere the quantity step of a venue whose connector sizes in
  // steps (KuCoin futures' contract multiplier), with no contract multiplier since its
  // quantities are base units; 0 and 0 otherwise.
  InstrumentSize InstrumentSizing(const std::string& symbol) override;
  // The connector's lot minimum (broker::MinimumQuantityReader), else its quantity step.
  base::Result<double> MinimumQuantity(const base::Context& ctx,
                                       const std::string& symbol) override;
  // The connector's minimum order value (broker::MinimumValueReader); 0 without one.
  base::Result<double> MinimumOrderValue(const base::Context& ctx,
                                         const std::string& symbol) override;
  // The connector's (broker::OrderStepOf).
  double OrderQuantityStep(const base::Context& ctx, const std::string& symbol) override;
  // True when the connector cannot be built or the venue does not say otherwise.
  bool SeesOpenPosition(const base::Context& ctx, const std::string& symbol) override;
  // The connector's own answer; true when the connector cannot be built (then no order goes
  // out either).
  bool CanHoldShort(const base::Context& ctx, const std::string& symbol) override;
  // The summed quantity of the venue's positions of the leg; (0, false) when unreadable.
  // CloseFinder: through the connector's broker::ClientOrderFinder (ErrNoOrderLookup elsewhere).
  base::Result<std::optional<FoundClose>> FindClose(const base::Context& ctx,
                                                    const std::string& symbol,
                                                    const std::string& client_order_id) override;
  std::pair<double, bool> OpenLegSize(const base::Context& ctx, const std::string& symbol,
                                      const std::string& side,
                                      const std::string& position_id) override;
  // The leg's positions where the venue shows them, else the coin's free balance.
  base::Result<LegHolding> HeldLeg(const base::Context& ctx, const std::string& symbol,
                                   const std::string& side,
                                   const std::string& position_id) override;
  // From the position and the connector's broker::AccountTradeLister (a one-position market).
  base::Result<LegLow> LeastHeldSince(const base::Context& ctx, const std::string& symbol,
                                      const std::string& side, base::Time since,
                                      const std::string& after_order = "") override;
  // The stop's state read by symbol and id where the venue keys orders so, else by id alone.
  OwnStopFillStatus OwnStopFill(const base::Context& ctx, const std::string& symbol,
                                const std::string& order_id, base::Time placed_since) override;
  // Where the connector offers broker::PositionLevelReader.
  bool ReadsPositionLevels() override;
  base::Result<std::optional<broker::PositionLevelFill>> PositionLevelFillSince(
      const base::Context& ctx, const std::string& symbol, const std::string& side,
      base::Time since) override;
  std::pair<bool, std::string> CanAdjustProtection() override;
  bool OwnStopOrderScoped() override;
  // The venue's protective orders of symbol are sized by the engine (broker::StopMoveSettings::
  // sizesOrders); false when the connector cannot be built.
  bool StopsSizedToTwin(const std::string& symbol) override;
  // The connector's broker::AccountWideProtection account id; none where it offers none.
  base::Result<std::optional<std::string>> PositionAccount(const base::Context& ctx) override;
  base::Result<std::optional<std::string>> AccountOf(const base::Context& ctx) override;
  // The connection's configured base URL.
  base::Result<std::string> VenueAddress(const base::Context& ctx) override;
  // True where the connector's capabilities hold both sides (broker::ConnectorCapabilities::
  // SupportsHedgePositions), as the opposing-side rule reads them.
  base::Result<bool> HoldsSidesApart(const base::Context& ctx, const std::string& symbol) override;
  CancelledLegs CancelProtectiveLegs(const base::Context& ctx, const ProtectiveLegs& legs) override;
  base::Result<std::vector<UnnamedProtective>> UnnamedProtectiveOnFlatLegs(
      const base::Context& ctx) override;
  base::Result<std::optional<FoundProtective>> FindOwnProtective(
      const base::Context& ctx, const std::string& symbol,
      const std::string& client_order_id) override;
  CancelledLegs CancelOwnProtective(const base::Context& ctx, const std::string& symbol,
                                    const std::vector<std::string>& order_ids) override;

 private:
  struct Call {
    broker::ConnectionConfig Config;
    broker::ConnectorPtr Connector;
  };
  // The one call of an entry's executor, kept once built (a failure is not kept).
  struct entryCall {
    std::mutex mu;  // guards call
    std::optional<Call> call;
  };
  // The configuration and a fresh decorated connector for one call (the entry's, for the
  // executor of one entry), acting for leg (else for the executor's own leg, if any).
  base::Result<Call> connectorFor(const base::Context& ctx, const ActingLeg& leg = {}) const;
  // How a connector built from cfg names markets (broker::MarketName), for OpenLegs; the symbol
  // trimmed and in capitals when none can be built. For the one call it is handed to.
  MarketNaming namingOf(const broker::ConnectionConfig& cfg) const;
  enum class Purpose { kEntry, kClose, kProtect };
  // connectorFor, refusing a live connection that resolved to a simulator.
  base::Result<Call> tradingConnectorFor(const base::Context& ctx, Purpose purpose,
                                         const ActingLeg& leg = {}) const;
  execution::Lifecycle lifecycle(const Call& call) const;
  static execution::OpenRequest openRequest(const Order& order);
  std::shared_ptr<TickerProvider> tickerProvider(const broker::ConnectorPtr& conn) const;
  base::Result<CloseFill> closeWith(
      const base::Context& ctx, const ActingLeg& leg,
      const std::function<base::Result<execution::CloseResult>(const execution::Lifecycle&)>& run);
  // connectorFor under a context of its own that ends after capabilitiesTimeout.
  base::Result<Call> boundedConnector() const;
  // The venue's quantity step of symbol as exact decimal text, when the call's connector sizes
  // orders in steps (broker::QuantityStepReader); empty when it does not.
  base::Result<std::string> quantityStep(const base::Context& ctx, const Call& call,
                                         const std::string& symbol) const;
  // The entry's quantity floored to the venue's quantity step; refused in a whole sentence
  // (a local size refusal) when that leaves nothing.
  base::Result<double> onQuantityStep(const base::Context& ctx, const Call& call,
                                      const Order& order) const;
  // Deribit perpetuals opted in on the test network, and this connection on it.
  bool perpsOptedInOnTestnet() const;
  // The chain source of an options call: the binder's, else the executor's own.
  std::shared_ptr<broker::OptionsChainSource> optionsChains(
      const std::shared_ptr<broker::DeribitMarketReader>& reader);

  std::mutex chainMu_;  // guards chains_
  std::shared_ptr<broker::OptionsChainSource> chains_;
  // Set only in the executor of one entry.
  std::shared_ptr<entryCall> entry_;
  // Set only in the executor of one leg (ForLeg).
  ActingLeg leg_;
  // An executor of the same connection and settings, for the same leg, sharing no entry's call.
  std::shared_ptr<KernelExecutor> sibling() const;
};

// The symbol upper-cased with every character outside A-Z and 0-9 dropped.
std::string normalizeLegSymbol(std::string_view symbol);

// The user's own risk limits of an entry on a connection. Every refusal wraps
// broker::ErrRiskGateBlocked first.
base::Result<broker::RiskGateLimits> manualRiskLimits(const Order& order,
                                                      const broker::ConnectionConfig& cfg,
                                                      const broker::ConnectorCapabilities& caps);

// The risk gate's view of a connector: the held position's mark (the read the opposing-side
// rule of the same order is served) and the venue's leverage.
class kernelRiskGateAdapter final : public broker::RiskGateConnector {
 public:
  explicit kernelRiskGateAdapter(broker::ConnectorPtr conn) : conn_(std::move(conn)) {}
  base::Result<std::optional<double>> PositionMarkPrice(const base::Context& ctx,
                                                        const std::string& symbol) override;
  base::Result<void> SetLeverage(const base::Context& ctx, const std::string& symbol,
                                 double leverage) override;

 private:
  broker::ConnectorPtr conn_;
};

// The type trimmed equals "limit" in any case.
bool isLimitOrder(std::string_view orderType);

}  // namespace zelvor::exec
