// The kernel executor's answers from the venue: options quotes and settlement, trade history,
// instrument sizing and the venue probes the protection code asks (whether the venue sees its
// positions, how much of a leg is open, whether this app's stop filled, who holds the stop),
// and the sweep of the protective orders a closed position left behind.
//
// Every probe builds its own connector and asks the innermost connector for the ability; a
// probe that cannot build one answers what keeps the caller on its safe side (a leg that
// cannot be read is "unknown", never "flat").
#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/format.h"
#include "base/rat.h"
#include "base/strings.h"
#include "broker/connector.h"
#include "broker/hydra/hydra_symbols.h"
#include "broker/risk.h"
#include "broker/spot.h"
#include "broker/stop_move.h"
#include "exec/kernel.h"
#include "options/chaincache/chain_cache.h"
#include "options/deribit_names.h"

namespace zelvor::exec {
namespace {

// What the positions of a leg say it was opened as: the highest leverage among them (0 when none
// says) and the venue's own name of their market where it lists them under one (IG's epic).
struct legOpenedAs {
  double leverage = 0;
  std::string venueSymbol;
};

// The size the positions hold on one leg: symbol (normalised), side (ignoring case) and, when
// given, the venue ticket; what they were opened as into opened, when given.
double legSize(const std::vector<broker::Position>& positions, const broker::ConnectorPtr& conn,
               const std::string& symbol, const std::string& side, const std::string& position_id,
               legOpenedAs* opened = nullptr) {
  const std::string wanted = normalizeLegSymbol(symbol);
  double sum = 0;
  for (const broker::Position& p : positions) {
    // A venue that lists a position under another name of the symbol (IG: the epic of an
    // alias) says so through its canonical form; missing it would read the leg as flat.
    if (normalizeLegSymbol(p.Symbol) != wanted && !broker::SameSymbol(conn, p.Symbol, symbol)) {
      continue;
    }
    if (!base::EqualFold(p.Side, side)) continue;
    if (!position_id.empty() && p.ExchangePositionID != position_id) continue;
    sum = base::DecimalSum(sum, p.Quantity);
    if (opened != nullptr) {
      opened->leverage = std::max(opened->leverage, p.Leverage);
      if (opened->venueSymbol.empty()) opened->venueSymbol = p.Epic;
    }
  }
  return sum;
}

// Below this a leg counts as flat.
constexpr double kFlatLeg = 1e-9;

// Whether the connector can name the instrument a position of symbol is listed under. One that
// cannot would find nothing under the symbol and read a held leg as flat.
bool mapsSymbol(const broker::ConnectorPtr& conn, const std::string& symbol) {
  auto mapper = broker::As<broker::SymbolMapReporter>(conn);
  return !mapper || mapper->MapsSymbol(symbol);
}

// What the venue holds of one leg now. A failure when the positions cannot be read (a list that
// left out a row of the symbol it could not read included), or when the connector cannot name the
// instrument they list the symbol under (a name it may have to ask the venue for first).
base::Result<double> heldOnLeg(const base::Context& ctx, const broker::ConnectorPtr& conn,
                               const std::string& venue, const std::string& symbol,
                               const std::string& side, const std::string& position_id,
                               legOpenedAs* opened = nullptr) {
  if (auto named = broker::ResolveSymbol(ctx, conn, symbol); !named) {
    return base::Unexpected(named.error());
  }
  if (!mapsSymbol(conn, symbol)) {
    return base::Unexpected(
        base::Errorf("%s cannot tell under which instrument it lists %s", venue, symbol));
  }
  // A list that left out a row it could not read answers only for the other symbols.
  auto positions = broker::PositionsFor(conn->GetPositions(ctx), conn, symbol);
  if (!positions) return base::Unexpected(positions.error());
  return legSize(*positions, conn, symbol, side, position_id, opened);
}

}  // namespace

bool perpsOptedInFromEnv() {
  const char* v = std::getenv("ZELVOR_DERIBIT_PERPS_TESTNET");
  return v != nullptr && base::TrimSpace(v) == "1";
}

std::string normalizeLegSymbol(std::string_view symbol) {
  std::string out;
  out.reserve(symbol.size());
  for (unsigned char c : symbol) {
    const char u = static_cast<char>(std::toupper(c));
    if ((u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9')) out.push_back(u);
  }
  return out;
}

base::Result<KernelExecutor::Call> KernelExecutor::boundedConnector() const {
  auto [ctx, cancel] = base::WithTimeout(base::Background(), capabilitiesTimeout);
  auto call = connectorFor(ctx);
  cancel();
  return call;
}

std::shared_ptr<broker::OptionsChainSource> KernelExecutor::optionsChains(
    const std::shared_ptr<broker::DeribitMarketReader>& reader) {
  if (Chains) {
    if (auto bound = Chains->Bind(reader)) return bound;
  }
  std::lock_guard lock(chainMu_);
  // The first reader builds the executor's own cache and keeps serving it: chains are public
  // market data, the same through any connection of the venue.
  if (!chains_)
    chains_ = options::chaincache::NewCachedOptionsChainSource(reader, kOptionsChainTTL);
  return chains_;
}

base::Result<exec::OptionsQuote> KernelExecutor::OptionsQuote(const base::Context& ctx,
                                                              const std::string& contract) {
  auto call = connectorFor(ctx);
  if (!call) return base::Unexpected(call.error());
  auto reader = broker::As<broker::DeribitMarketReader>(call->Connector);
  if (!reader) {
    return base::Unexpected(base::Errorf("%s cannot read an options book", VenueID));
  }
  auto option = options::ParseDeribitOptionName(contract);
  if (!option) return base::Unexpected(option.error());
  auto ticker = reader->GetTicker(ctx, contract);
  if (!ticker) return base::Unexpected(base::Errorf("book for %s: %w", contract, ticker.error()));
  auto source = optionsChains(reader);
  if (!source) {
    return base::Unexpected(
        base::Errorf("the %s chain carries no forward for %s", option->Currency, contract));
  }
  auto chain = source->GetOptionsChain(ctx, option->Currency);
  if (!chain) {
    return base::Unexpected(
        base::Errorf("options chain for %s: %w", option->Currency, chain.error()));
  }
  for (const options::Contract& c : chain->Contracts) {
    if (c.InstrumentName == contract && c.Forward > 0) {
      return exec::OptionsQuote{.Ticker = std::move(*ticker), .Forward = c.Forward};
    }
  }
  return base::Unexpected(
      base::Errorf("the %s chain carries no forward for %s", option->Currency, contract));
}

base::Result<bool> KernelExecutor::OptionHeld(const base::Context& ctx,
                                              const std::string& contract) {
  auto call = connectorFor(ctx);
  if (!call) return base::Unexpected(call.error());
  auto pos = call->Connector->GetPosition(ctx, contract);
  if (!pos) return base::Unexpected(pos.error());
  return *pos && (*pos)->Quantity > 0;
}

base::Result<double> KernelExecutor::DeliveryPrice(const base::Context& ctx,
                                                   const std::string& currency, base::Time date) {
  auto call = connectorFor(ctx);
  if (!call) return base::Unexpected(call.error());
  auto reader = broker::As<broker::DeliveryPriceReader>(call->Connector);
  if (!reader) return base::Unexpected(base::Errorf("%s publishes no delivery price", VenueID));
  auto [index, known] = options::DeribitIndexForCurrency(currency);
  if (!known) {
    return base::Unexpected(base::Errorf("no settlement index known for %q", currency));
  }
  return reader->GetDeliveryPrice(ctx, index, date);
}

bool KernelExecutor::ExportsTradeHistory(const base::Context& ctx) {
  auto call = connectorFor(ctx);
  if (!call) return true;
  return broker::As<broker::TradeHistoryProvider>(call->Connector) != nullptr;
}

base::Result<broker::TradeHistoryReport> KernelExecutor::TradeHistory(const base::Context& ctx,
                                                                      base::Time since) {
  auto call = connectorFor(ctx);
  if (!call) return base::Unexpected(call.error());
  auto history = broker::As<broker::TradeHistoryProvider>(call->Connector);
  if (!history) {
    return base::Unexpected(base::Errorf("%s does not export its trade history", VenueID));
  }
  return history->TradeHistory(ctx, since);
}

InstrumentSize KernelExecutor::InstrumentSizing(const std::string& symbol) {
  // Hydra trades in steps and contract multipliers, from its own instrument table.
  if (base::EqualFold(VenueID, "hydra")) {
    return {.Step = broker::hydra::HydraQuantityIncrement(symbol),
            .Multiplier = broker::hydra::HydraContractMultiplier(symbol)};
  }
  // A venue whose connector sizes in steps (KuCoin futures: contracts of a multiplier) gives
  // its step. Its quantities are base units, so no contract multiplier applies to the risk.
  auto call = boundedConnector();
  if (!call) return {};
  auto [ctx, cancel] = base::WithTimeout(base::Background(), capabilitiesTimeout);
  auto step = quantityStep(ctx, *call, symbol);
  cancel();
  if (!step || step->empty()) return {};
  auto exact = base::Rat::Parse(*step);
  if (!exact || exact->Sign() <= 0) return {};
  return {.Step = exact->ToDouble(), .Multiplier = 0};
}

base::Result<double> KernelExecutor::MinimumQuantity(const base::Context& ctx,
                                                     const std::string& symbol) {
  auto call = connectorFor(ctx);
  if (!call) return base::Unexpected(call.error());
  base::Result<std::string> text = std::string();
  if (auto reader = broker::As<broker::MinimumQuantityReader>(call->Connector)) {
    text = reader->MinimumQuantity(ctx, symbol);
    if (!text) {
      return base::Unexpected(
          base::Errorf("%s: the smallest quantity of %s: %w", VenueID, symbol, text.error()));
    }
  } else {
    text = quantityStep(ctx, *call, symbol);
    if (!text) return base::Unexpected(text.error());
  }
  if (text->empty()) return 0.0;
  auto exact = base::Rat::Parse(*text);
  if (!exact || exact->Sign() < 0) {
    return base::Unexpected(base::Errorf("%s: %q is not a quantity the venue could mean for %s",
                                         VenueID, *text, symbol));
  }
  return exact->ToDouble();
}

double KernelExecutor::OrderQuantityStep(const base::Context& ctx, const std::string& symbol) {
  auto call = connectorFor(ctx);
  if (!call) return 0;
  return broker::OrderStepOf(ctx, call->Connector, symbol);
}

base::Result<double> KernelExecutor::MinimumOrderValue(const base::Context& ctx,
                                                       const std::string& symbol) {
  auto call = connectorFor(ctx);
  if (!call) return base::Unexpected(call.error());
  auto reader = broker::As<broker::MinimumValueReader>(call->Connector);
  if (!reader) return 0.0;
  base::Result<std::string> text = reader->MinimumOrderValue(ctx, symbol);
  if (!text) {
    return base::Unexpected(
        base::Errorf("%s: the least order value of %s: %w", VenueID, symbol, text.error()));
  }
  if (base::TrimSpace(*text).empty()) return 0.0;
  auto exact = base::Rat::Parse(base::TrimSpace(*text));
  if (!exact || exact->Sign() < 0) {
    return base::Unexpected(base::Errorf("%s: %q is not an order value the venue could mean for %s",
                                         VenueID, *text, symbol));
  }
  return exact->ToDouble();
}

bool KernelExecutor::SeesOpenPosition(const base::Context& ctx, const std::string& symbol) {
  auto call = connectorFor(ctx);
  if (!call) return true;
  auto scope = broker::As<broker::PositionFeedScope>(call->Connector);
  return !scope || scope->SeesOpenPosition(symbol);
}

bool KernelExecutor::CanHoldShort(const base::Context& ctx, const std::string& symbol) {
  auto call = connectorFor(ctx, {symbol, "short"});
  return !call || broker::CanHoldShort(call->Connector, symbol);
}

std::pair<double, bool> KernelExecutor::OpenLegSize(const base::Context& ctx,
                                                    const std::string& symbol,
                                                    const std::string& side,
                                                    const std::string& position_id) {
  // Flat is what the venue positively shows: a read it could not make, a holding its position
  // feed does not show, and a symbol the connector cannot name all answer "cannot tell".
  auto call = connectorFor(ctx, {symbol, side});
  if (!call) return {0, false};
  if (auto scope = broker::As<broker::PositionFeedScope>(call->Connector);
      scope && !scope->SeesOpenPosition(symbol)) {
    return {0, false};
  }
  auto held = heldOnLeg(ctx, call->Connector, VenueID, symbol, side, position_id);
  if (!held) return {0, false};
  return {*held, true};
}

base::Result<LegHolding> KernelExecutor::HeldLeg(const base::Context& ctx,
                                                 const std::string& symbol, const std::string& side,
                                                 const std::string& position_id) {
  auto call = connectorFor(ctx, {symbol, side});
  if (!call) return base::Unexpected(call.error());
  const broker::ConnectorPtr& conn = call->Connector;
  if (auto scope = broker::As<broker::PositionFeedScope>(conn);
      !scope || scope->SeesOpenPosition(symbol)) {
    legOpenedAs opened;
    auto held = heldOnLeg(ctx, conn, VenueID, symbol, side, position_id, &opened);
    if (!held) return base::Unexpected(held.error());
    return LegHolding{.Qty = *held, .Leverage = opened.leverage, .VenueSymbol = opened.venueSymbol};
  }
  auto coins = broker::As<broker::CoinHoldingReader>(conn);
  if (!coins) {
    return base::Unexpected(base::Errorf(
        "%s shows neither the positions nor the coin balances of this account", VenueID));
  }
  base::Result<double> held = coins->CoinHolding(ctx, symbol);
  if (!held) return base::Unexpected(held.error());
  // Coins held outright: no leverage, and sold as they are held.
  return LegHolding{.Qty = *held, .Coins = true, .Leverage = 1};
}

base::Result<LegLow> KernelExecutor::LeastHeldSince(const base::Context& ctx,
                                                    const std::string& symbol,
                                                    const std::string& side, base::Time since,
                                                    const std::string& after_order) {
  auto call = connectorFor(ctx, {symbol, side});
  if (!call) return base::Unexpected(call.error());
  const broker::ConnectorPtr& conn = call->Connector;
  auto lister = broker::As<broker::AccountTradeLister>(conn);
  if (!lister) return base::Unexpected(base::Errorf("%s lists no trades of the account", VenueID));
  // The one position of the market, bought above 0; where the venue shows no position, the coins
  // held outright, which its trades move as they moved a position.
  auto scope = broker::As<broker::PositionFeedScope>(conn);
  auto coins = broker::As<broker::CoinHoldingReader>(conn);
  const bool held_as_coins = scope && !scope->SeesOpenPosition(symbol) && coins;
  if (scope && !scope->SeesOpenPosition(symbol) && !coins) {
    return base::Unexpected(base::Errorf("%s shows neither the position nor the coins", VenueID));
  }
  auto position = [&]() -> base::Result<double> {
    if (held_as_coins) return coins->CoinHolding(ctx, symbol);
    base::Result<std::optional<broker::Position>> p = conn->GetPosition(ctx, symbol);
    if (!p) return base::Unexpected(p.error());
    if (!*p) return 0.0;
    return (*p)->Side == "short" ? -(*p)->Quantity : (*p)->Quantity;
  };
  base::Result<double> before = position();
  if (!before) return base::Unexpected(before.error());
  base::Result<std::vector<broker::AccountTrade>> trades =
      lister->AccountTradesSince(ctx, symbol, since);
  if (!trades) return base::Unexpected(trades.error());
  base::Result<double> now = position();
  if (!now) return base::Unexpected(now.error());
  // A trade between the reads would be counted on one side of the walk and not the other.
  if (std::fabs(*now - *before) > 1e-12) {
    return base::Unexpected(
        base::Errorf("%s %s: the position moved while its trades were read", VenueID, symbol));
  }
  if (!after_order.empty()) {
    // What came after the order's own trades: it and everything before it are dropped.
    auto last = std::find_if(trades->rbegin(), trades->rend(), [&](const broker::AccountTrade& t) {
      return t.OrderID == after_order;
    });
    if (last == trades->rend()) {
      return base::Unexpected(
          base::Errorf("%s %s: the account's trades since %s do not show order %s", VenueID, symbol,
                       since.RFC3339Nano(), after_order));
    }
    trades->erase(trades->begin(), last.base());
  }
  auto leg = [&](double p) { return side == "short" ? std::max(0.0, -p) : std::max(0.0, p); };
  // Walked back from what it holds now, trade by trade, newest first.
  double p = *now;
  double least = leg(p);
  double against = 0;
  std::map<std::string, double> per_order;
  bool every_named = true;
  std::optional<std::string> newest;
  for (auto it = trades->rbegin(); it != trades->rend(); ++it) {
    // In decimals: a walk in binary fractions ends a hair off what the venue holds, and a close
    // sized from it leaves a lot behind.
    p = base::DecimalSum(p, -it->Signed);
    least = std::min(least, leg(p));
    if ((side == "short") == (it->Signed > 0)) {
      against = base::DecimalSum(against, std::fabs(it->Signed));
      every_named = every_named && !it->OrderID.empty();
      double& of = per_order[it->OrderID];
      of = base::DecimalSum(of, std::fabs(it->Signed));
      if (!newest) newest = it->OrderID;
    }
  }
  std::vector<double> against_per_order;
  if (every_named) {
    for (const auto& [id, q] : per_order) against_per_order.push_back(q);
    std::sort(against_per_order.begin(), against_per_order.end(), std::greater<>());
  }
  std::vector<std::string> orders;
  for (const broker::AccountTrade& t : *trades) {
    if (!t.OrderID.empty() && std::find(orders.begin(), orders.end(), t.OrderID) == orders.end()) {
      orders.push_back(t.OrderID);
    }
  }
  return LegLow{.Least = least,
                .AtSince = leg(p),
                .Against = against,
                .AgainstPerOrder = std::move(against_per_order),
                .NewestAgainstOrder = newest.value_or(""),
                .NewestAgainst = newest ? per_order[*newest] : 0,
                .Net = side == "short" ? -p : p,
                .Orders = std::move(orders)};
}

OwnStopFillStatus KernelExecutor::OwnStopFill(const base::Context& ctx, const std::string& symbol,
                                              const std::string& order_id,
                                              base::Time placed_since) {
  if (base::TrimSpace(order_id).empty()) return {};
  auto call = connectorFor(ctx);
  if (!call) return {};
  // A venue that keys its orders by symbol refuses a read by id alone; without this, a stop
  // that filled there would never be noticed.
  auto st = broker::ReadOwnStop(ctx, call->Connector, symbol, order_id, call->Config.ConnectionID,
                                placed_since);
  if (!st) {
    return {.beyondReach = base::Is(st.error(), broker::ErrCannotSayNone), .why = st.error()};
  }
  return {.filled = st->filled,
          .avgPrice = st->filledQty > 0 || st->filled ? st->avgPrice : 0,
          .known = true,
          .cancelled = st->cancelled,
          .filledQty = st->filledQty,
          .ended = st->ended,
          .clientOrderID = st->clientOrderID};
}

bool KernelExecutor::ReadsPositionLevels() {
  auto call = boundedConnector();
  return call && broker::As<broker::PositionLevelReader>(call->Connector) != nullptr;
}

base::Result<std::optional<broker::PositionLevelFill>> KernelExecutor::PositionLevelFillSince(
    const base::Context& ctx, const std::string& symbol, const std::string& side,
    base::Time since) {
  auto call = connectorFor(ctx);
  if (!call) return base::Unexpected(call.error());
  auto reader = broker::As<broker::PositionLevelReader>(call->Connector);
  if (!reader) return base::Unexpected(base::Errorf("%s: %w", VenueID, broker::ErrStopsNotRead));
  return reader->PositionLevelFillSince(ctx, symbol, side, since);
}

namespace {

// What a close found under its client order id did, and whether the venue is done with it.
FoundClose foundCloseOf(const broker::ExchangeOrderStatus& st) {
  const std::string status = base::ToLower(base::TrimSpace(st.Status));
  const bool ended = status == "filled" || status == "cancelled" || status == "canceled" ||
                     status == "rejected" ||
                     (st.Quantity > 0 && st.FilledQty >= st.Quantity * (1 - 1e-9));
  return FoundClose{.Filled = st.FilledQty > 0 && std::isfinite(st.FilledQty) ? st.FilledQty : 0,
                    .Price = st.AvgPrice > 0 && std::isfinite(st.AvgPrice) ? st.AvgPrice : 0,
                    .OrderID = st.ExchangeOrderID.empty() ? st.OrderID : st.ExchangeOrderID,
                    .Ended = ended};
}

}  // namespace

base::Result<std::optional<FoundClose>> KernelExecutor::FindClose(
    const base::Context& ctx, const std::string& symbol, const std::string& client_order_id) {
  if (base::TrimSpace(client_order_id).empty()) {
    return base::Unexpected(
        base::Errorf("%s: the close carried no client order id to look up", VenueID));
  }
  auto call = connectorFor(ctx);
  if (!call) return base::Unexpected(call.error());
  auto finder = broker::As<broker::ClientOrderFinder>(call->Connector);
  if (!finder) return base::Unexpected(base::Errorf("%s: %w", VenueID, ErrNoOrderLookup));
  // A venue whose closes go out without the id knows no order under it, whatever became of
  // the close: its "none" would say nothing.
  if (!broker::As<broker::NamedCloser>(call->Connector)) {
    return base::Unexpected(
        base::Errorf("%s: closes go out without a client order id: %w", VenueID, ErrNoOrderLookup));
  }
  auto found = broker::FindOrderRecord(ctx, call->Connector, symbol,
                                       broker::OrderRef{.ClientID = client_order_id});
  if (!found) {
    return base::Unexpected(
        base::Errorf("%s: look up close %s: %w", VenueID, client_order_id, found.error()));
  }
  if (!*found) return std::optional<FoundClose>();
  return std::optional<FoundClose>(foundCloseOf(**found));
}

base::Result<std::optional<FoundClose>> KernelExecutor::FindOpposingClose(const base::Context& ctx,
                                                                          const Order& order) {
  const std::string& id = order.OpposingCloseClientOrderID;
  if (base::TrimSpace(id).empty()) {
    return base::Unexpected(base::Errorf(
        "%s: the close of the held opposite position carried no client order id to look up",
        VenueID));
  }
  auto call = connectorFor(ctx);
  if (!call) return base::Unexpected(call.error());
  // It went out through PlaceOrder under its id, as an entry does: a connector that reads
  // entries back by id reads it back too.
  auto finder = broker::As<broker::ClientOrderFinder>(call->Connector);
  if (!finder) return base::Unexpected(base::Errorf("%s: %w", VenueID, ErrNoOrderLookup));
  // A venue whose look-up reaches back over a bounded span is told when it went out.
  auto found = broker::FindOrderRecord(
      ctx, call->Connector, order.Symbol,
      broker::OrderRef{.ClientID = id,
                       .SentAt = order.SentAt.IsZero() ? std::nullopt
                                                       : std::optional<base::Time>(order.SentAt)});
  if (!found) {
    return base::Unexpected(base::Errorf("%s: look up close %s: %w", VenueID, id, found.error()));
  }
  if (!*found) return std::optional<FoundClose>();
  return std::optional<FoundClose>(foundCloseOf(**found));
}

bool KernelExecutor::OwnStopOrderScoped() {
  auto call = boundedConnector();
  // Unknown is taken as this app's own order: a close then never leaves a stale stop id behind.
  if (!call) return true;
  return broker::As<broker::SizedProtector>(call->Connector) != nullptr;
}

bool KernelExecutor::StopsSizedToTwin(const std::string& symbol) {
  auto call = boundedConnector();
  if (!call || !broker::As<broker::ProtectiveOrderVenue>(call->Connector)) return false;
  auto venue = broker::ProtectiveVenueOf(call->Connector, symbol, Sleep);
  return venue && *venue && (*venue)->Settings().sizesOrders;
}

namespace {

// The account id of conn where its venue names one and kind says the connector is of interest.
template <typename Kind>
base::Result<std::optional<std::string>> accountIDOf(const base::Context& ctx,
                                                     const broker::ConnectorPtr& conn) {
  if (!broker::As<Kind>(conn)) return std::optional<std::string>();
  auto id = broker::As<broker::AccountIdentity>(conn)->AccountID(ctx);
  if (!id) return base::Unexpected(broker::BeforeOrderSent(id.error()));
  return std::optional<std::string>(std::move(*id));
}

}  // namespace

base::Result<std::optional<std::string>> KernelExecutor::PositionAccount(const base::Context& ctx) {
  auto call = connectorFor(ctx);
  if (!call) return base::Unexpected(call.error());
  return accountIDOf<broker::AccountWideProtection>(ctx, call->Connector);
}

base::Result<std::optional<std::string>> KernelExecutor::AccountOf(const base::Context& ctx) {
  auto call = connectorFor(ctx);
  if (!call) return base::Unexpected(call.error());
  return accountIDOf<broker::AccountIdentity>(ctx, call->Connector);
}

base::Result<std::string> KernelExecutor::VenueAddress(const base::Context& ctx) {
  auto call = connectorFor(ctx);
  if (!call) return base::Unexpected(call.error());
  return std::string(base::TrimSpace(call->Config.BaseURL));
}

base::Result<bool> KernelExecutor::HoldsSidesApart(const base::Context& ctx, const std::string&) {
  auto call = connectorFor(ctx);
  if (!call) return base::Unexpected(call.error());
  // The opposing-side rule opens beside a held position only there; everywhere else an entry
  // against it is netted (or refused), whatever mode the account is in.
  return call->Connector->Capabilities().SupportsHedgePositions;
}

bool KernelExecutor::perpsOptedInOnTestnet() const {
  if (!perpsOptedInFromEnv() || !Creds) return false;
  auto [ctx, cancel] = base::WithTimeout(base::Background(), capabilitiesTimeout);
  auto cfg = Creds->ConnectionConfigFor(ctx, VenueID);
  cancel();
  return cfg && cfg->IsTestnet;
}

std::pair<bool, std::string> KernelExecutor::CanAdjustProtection() {
  auto call = boundedConnector();
  if (!call) {
    return {false,
            base::Sprintf("this app cannot reach your %s connection to adjust protection: %v",
                          VenueID, call.error())};
  }
  if (call->Connector->Capabilities().SupportsTPSL) return {true, ""};
  if (auto perps = broker::As<broker::PerpetualTrader>(call->Connector);
      perps && perps->TradesPerpetuals() && perpsOptedInOnTestnet()) {
    return {true, ""};
  }
  if (VenueID == "deribit") {
    return {false,
            "Deribit options carry no stop-loss: the most this position can lose is the premium "
            "paid, so there is nothing to adjust."};
  }
  if (VenueID == "hydra") {
    return {false,
            "Hydra holds no venue-side stop after entry; the desktop enforces this position's stop "
            "locally while the app is running."};
  }
  return {false, base::Sprintf("%s holds no venue-side stop that can be moved after entry; the "
                               "desktop enforces this position's stop locally while the app is "
                               "running.",
                               VenueID)};
}

CancelledLegs KernelExecutor::CancelProtectiveLegs(const base::Context& ctx,
                                                   const ProtectiveLegs& legs) {
  auto call = connectorFor(ctx, {legs.Symbol, legs.Side});
  if (!call) return {.Err = call.error()};
  const broker::ConnectorPtr& conn = call->Connector;
  const std::string& symbol = legs.Symbol;

  // Only once the leg is flat: while the venue still holds some of it (the rest of a position
  // this app held only part of, or another twin's share), its protective orders still protect.
  // A venue that cannot see the holding cannot tell; there only the orders this app recorded
  // for this position are swept, and they were sized to it alone. Without one there is nothing
  // to look for: a listing that failed would be tried again, and end in a warning about a stop
  // that never was.
  auto scope = broker::As<broker::PositionFeedScope>(conn);
  const bool sees = !scope || scope->SeesOpenPosition(symbol);
  const bool recorded = !legs.OrderIDs.empty() || !legs.ClientOrderIDs.empty();
  if (!sees && !recorded) return {.OnlyRecorded = true};
  bool legOpen = false;
  if (sees) {
    auto held = heldOnLeg(ctx, conn, VenueID, symbol, legs.Side, legs.PositionID);
    if (!held) {
      return {.Err = base::Errorf("cannot tell whether the %s %s leg on %s is flat: %w", legs.Side,
                                  symbol, VenueID, held.error())};
    }
    legOpen = *held > kFlatLeg;
    if (legOpen && !broker::As<broker::ProtectiveOrderVenue>(conn)) return {.LegOpen = true};
  }

  if (!broker::As<broker::ProtectiveOrderVenue>(conn) &&
      !conn->Capabilities().SupportsGetOpenOrders) {
    if (!recorded) return {};
    return {.Err = base::Errorf(
                "%s cannot list open orders, so a surviving protective leg cannot be detected",
                VenueID),
            .OnlyRecorded = !sees};
  }
  auto venue = broker::ProtectiveVenueOf(conn, symbol, Sleep);
  if (!venue) return {.Err = venue.error(), .OnlyRecorded = !sees};
  (*venue)->ListSince(legs.OpenedAt);
  (*venue)->RecordedElsewhere(legs.RecordedElsewhere);
  const std::string closingSide = base::EqualFold(legs.Side, "short") ? "buy" : "sell";
  if (legOpen) {
    // The venue still holds the rest of the leg (another connection's share of the account's one
    // position, or what the user holds by hand): an order of the whole position protects it and
    // stays, while one sized to this position closes no more than it held, and goes with it.
    if (!(*venue)->Settings().sizesOrders) return {.LegOpen = true};
    const broker::SweepOutcome swept =
        broker::SweepProtection(ctx, symbol, **venue,
                                broker::SweepRequest{.orderIDs = legs.OrderIDs,
                                                     .clientOrderIDs = legs.ClientOrderIDs,
                                                     .ownOrders = !legs.Owner.empty(),
                                                     .closingSide = closingSide,
                                                     .owner = legs.Owner,
                                                     .sizedOnly = true});
    return {.Cancelled = swept.cancelled,
            .Err = swept.failure,
            .LegOpen = true,
            .UnsoldClientOrderIDs = swept.unsoldClientOrderIDs};
  }
  // Orders that protect the whole position (futures) are the leg's, ours by the venue's own
  // mark, once the leg is flat; a holding's stop is this position's only by the id recorded,
  // and without one there is none to sweep.
  const bool positionWide =
      sees && (*venue)->Settings().shape != broker::ProtectionShape::kHoldingStop;
  if (!positionWide && !recorded) return {.OnlyRecorded = true};
  const broker::SweepOutcome swept =
      broker::SweepProtection(ctx, symbol, **venue,
                              broker::SweepRequest{.orderIDs = legs.OrderIDs,
                                                   .clientOrderIDs = legs.ClientOrderIDs,
                                                   .ownOrders = positionWide,
                                                   .closingSide = closingSide,
                                                   .owner = legs.Owner});
  return {.Cancelled = swept.cancelled,
          .Err = swept.failure,
          .OnlyRecorded = !positionWide,
          .UnsoldClientOrderIDs = swept.unsoldClientOrderIDs};
}

base::Result<std::vector<UnnamedProtective>> KernelExecutor::UnnamedProtectiveOnFlatLegs(
    const base::Context& ctx) {
  auto call = connectorFor(ctx);
  if (!call) return base::Unexpected(call.error());
  const broker::ConnectorPtr& conn = call->Connector;
  std::vector<UnnamedProtective> out;
  if (!conn->Capabilities().SupportsGetOpenOrders) return out;
  auto orders = conn->GetOpenOrders(ctx);
  if (!orders) {
    return base::Unexpected(
        base::Errorf("list the open orders on %s: %w", VenueID, orders.error()));
  }
  std::map<std::pair<std::string, std::string>, bool> flat;  // (symbol, leg) -> shown flat
  for (const broker::Order& o : *orders) {
    const bool stop = broker::IsOwnStopClientOrderID(o.ClientOrderID);
    const bool tp = broker::IsOwnTakeProfitClientOrderID(o.ClientOrderID);
    if ((!stop && !tp) || broker::NamesAConnection(o.ClientOrderID)) continue;
    const std::string side = base::ToLower(o.Side);
    if (side != "buy" && side != "sell") continue;
    // A holding's stop sells coins the user may hold without this app: no leg of a position
    // tells whether it is left over. Only an order of a position venue's leg is looked at.
    auto scope = broker::As<broker::PositionFeedScope>(conn);
    if (scope && !scope->SeesOpenPosition(o.Symbol)) continue;
    auto venue = broker::ProtectiveVenueOf(conn, o.Symbol, Sleep);
    if (!venue || !*venue || (*venue)->Settings().shape == broker::ProtectionShape::kHoldingStop) {
      continue;
    }
    const std::string leg = side == "sell" ? "long" : "short";
    auto [it, fresh] = flat.try_emplace({o.Symbol, leg}, false);
    if (fresh) {
      auto held = heldOnLeg(ctx, conn, VenueID, o.Symbol, leg, "");
      if (!held) {
        return base::Unexpected(base::Errorf("cannot tell whether the %s %s leg on %s is flat: %w",
                                             leg, o.Symbol, VenueID, held.error()));
      }
      it->second = !(*held > kFlatLeg);
    }
    if (!it->second) continue;
    out.push_back(
        UnnamedProtective{.Symbol = o.Symbol,
                          .OrderID = o.ExchangeOrderID.empty() ? o.OrderID : o.ExchangeOrderID,
                          .ClientOrderID = o.ClientOrderID,
                          .TakeProfit = tp,
                          .Side = side,
                          .Leg = leg,
                          .Quantity = o.Quantity > 0 ? o.Quantity - std::max(o.FilledQty, 0.0) : 0,
                          .Trigger = o.StopPrice > 0 ? o.StopPrice : o.Price});
  }
  return out;
}

base::Result<std::optional<FoundProtective>> KernelExecutor::FindOwnProtective(
    const base::Context& ctx, const std::string& symbol, const std::string& client_order_id) {
  if (base::TrimSpace(client_order_id).empty()) {
    return base::Unexpected(base::Errorf("%s: no client order id to look up", VenueID));
  }
  auto call = connectorFor(ctx);
  if (!call) return base::Unexpected(call.error());
  if (!broker::As<broker::ClientOrderFinder>(call->Connector)) {
    return base::Unexpected(base::Errorf("%s: %w", VenueID, ErrNoOrderLookup));
  }
  // The listing and the look-up by id together, as a close asks of a stop placed without a
  // verdict: a stop not yet triggered may be missing from the look-up alone.
  const execution::UnconfirmedStop stop =
      lifecycle(*call).FindUnconfirmedStop(ctx, symbol, client_order_id);
  switch (stop.state) {
    case execution::UnconfirmedStop::State::kNone:
      if (stop.Sold.Sold()) {
        return std::optional<FoundProtective>(FoundProtective{
            .OrderID = stop.OrderID, .AvgPrice = stop.Sold.AvgPrice, .Sold = stop.Sold});
      }
      return std::optional<FoundProtective>();
    case execution::UnconfirmedStop::State::kResting:
      return std::optional<FoundProtective>(
          FoundProtective{.OrderID = stop.OrderID, .Resting = true});
    case execution::UnconfirmedStop::State::kFilled:
      return std::optional<FoundProtective>(
          FoundProtective{.OrderID = stop.OrderID, .Filled = true, .AvgPrice = stop.AvgPrice});
    case execution::UnconfirmedStop::State::kUnknown:
      break;
  }
  return base::Unexpected(
      base::Errorf("%s: look up order %s: %w", VenueID, client_order_id, stop.Why));
}

CancelledLegs KernelExecutor::CancelOwnProtective(const base::Context& ctx,
                                                  const std::string& symbol,
                                                  const std::vector<std::string>& order_ids) {
  if (order_ids.empty()) return {};
  auto call = connectorFor(ctx);
  if (!call) return {.Err = call.error()};
  auto venue = broker::ProtectiveVenueOf(call->Connector, symbol, Sleep);
  if (!venue) return {.Err = venue.error()};
  const broker::SweepOutcome swept =
      broker::SweepProtection(ctx, symbol, **venue, broker::SweepRequest{.orderIDs = order_ids});
  return {.Cancelled = swept.cancelled, .Err = swept.failure, .OnlyRecorded = true};
}

}  // namespace zelvor::exec
