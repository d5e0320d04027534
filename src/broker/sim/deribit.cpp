/*
 * Simulates a Deribit account with options and perpetuals in memory. An order is resolved to an
 * instrument, checked against the refusals the venue would give an opening option order, then
 * filled at once, wholly or in part, and recorded; an entry also updates the position book that
 * closes later draw from. Tests steer the outcome beforehand through tickers, the forward, the
 * fill fraction, the post-only switch and the delivery price. The option chain is made afresh from
 * the forward and the clock on each call and does not depend on the positions.
 */
#include "broker/sim/deribit.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <utility>

#include "base/format.h"
#include "base/strings.h"
#include "broker/deribit_instrument.h"
#include "options/deribit_names.h"
#include "timeutil/timeutil.h"

namespace zelvor::broker::sim {

namespace {

constexpr double kDefaultOptionPrice = 0.05;
constexpr double kDefaultPerpetualPrice = 78000;
constexpr double kDefaultForward = 90000;
constexpr std::string_view kImmediateOrCancel = "immediate_or_cancel";
// A synthetic expiry lies this far past the whole hour below "now plus N days".
constexpr std::chrono::hours kExpiryHourShift{8};

// Why a venue-side stop is refused on a symbol.
base::Error deribitNoStopErr(const std::string& symbol) {
  // An option gets the reason why a stop has no meaning on it; any other symbol gets the plain
  // "not wired" refusal.
  if (options::IsDeribitOptionName(symbol)) {
    return base::Errorf(
        "deribit: no broker-side stop on the options position %s -- max loss is already bounded "
        "by the premium paid, and premium-vs-underlying stop semantics are undefined",
        symbol);
  }
  return base::Errorf("deribit: broker-side TP/SL is not wired for %s in v1", symbol);
}

ConnectorCapabilities deribitCapabilities() {
  ConnectorCapabilities c;
  c.SupportsLeverage = true;
  c.SupportsGetOpenOrders = true;
  c.Is24x7Market = true;
  c.AssetClass = "options";
  return c;
}

}  // namespace

// The settings handed to the RowSimulator base. PlaceOrder and ClosePosition below spell out their
// own leverage, margin mode, default prices and failure text, so a change to those fields here
// does not reach them.
SimulatorRow DeribitRow() {
  SimulatorRow r;
  r.Type = "deribit";
  r.OrderIDFormat = "DERIBIT-MOCK-%d";
  r.DefaultFillPrice = kDefaultPerpetualPrice;
  r.Currency = "BTC";
  r.StartAmount = 1;
  r.LeverageMax = 50;
  r.AccountID = "DERIBIT-MOCK-1";
  r.AccountName = "Deribit Mock Account";
  r.AccountMaxLeverage = 50;
  r.PositionMode = "one-way";
  r.MarginMode = "cross";
  r.PositionLeverage = 1;
  r.PositionMarginMode = "cross";
  r.CloseFailure = "no position found for symbol %s";
  r.Capabilities = deribitCapabilities();
  return r;
}

MockDeribitConnector::MockDeribitConnector(bool testnet) : RowSimulator(DeribitRow(), testnet) {}

base::Result<OrderResult> MockDeribitConnector::PlaceOrder(const base::Context&,
                                                           const OrderRequest& req) {
  // Resolved before the lock is taken: a request that names no valid instrument fails without
  // touching the book or the last order.
  auto instrument = DeribitOrderInstrument(req);
  if (!instrument) return base::Unexpected(instrument.error());

  std::unique_lock lock(mu_);
  // Stored ahead of the refusals below, so LastOrder also shows an order that was then refused.
  lastOrder_ = req;
  const bool option = req.IsOptions();
  const bool ioc = req.TimeInForce == kImmediateOrCancel;
  // Only orders that open an option are refused here; reduce-only orders and perpetuals skip both
  // checks.
  if (option && !req.ReduceOnly) {
    if (req.Type == kOrderTypeMarket) {
      return base::Unexpected(
          base::Errorf("deribit mock: refusing a MARKET order to open %s", *instrument));
    }
    // Anything but immediate-or-cancel rests at the venue as a post-only order.
    if (!ioc && rejectPostOnly_) {
      return base::Unexpected(
          base::Errorf("deribit mock: post_only_reject: %s would cross the book", *instrument));
    }
  }

  // Taken after the refusals, so a refused order uses up no id.
  const std::string id = nextOrderID();
  const double price =
      req.Price ? *req.Price : (option ? kDefaultOptionPrice : kDefaultPerpetualPrice);
  double filled = req.Quantity;
  std::string_view status = kStatusFilled;
  // With a fraction of 0.4 an order for 10 fills 4 and ends as cancelled, because the rest does
  // not stay on the book. A cancelled status can therefore come with a fill, and FilledQty has to
  // be read. Perpetuals ignore the fraction.
  if (option && ioc && iocFraction() < 1) {
    filled = req.Quantity * iocFraction();
    status = kStatusCancelled;
  }
  // Without a fill there is no average price, so 0 is reported instead of the order's price.
  OrderResult r = FilledResult(id, *instrument, req.Side, req.Type, req.Quantity, filled,
                               filled == 0 ? 0 : price, status);

  // A fraction of 0 fills nothing and must not leave an empty position in the book.
  if (!req.ReduceOnly && filled > 0) {
    const PositionSide side(req.Side == kSell ? kShort : kLong);
    auto it = positions_.find(*instrument);
    if (it != positions_.end() && it->second.Side == side) {
      // A further entry on the held side averages its price; the mark stays.
      ScalePosition(it->second, filled, price);
    } else {
      positions_[*instrument] =
          OpenedPosition(r.OrderID, *instrument, side, filled, price, 1, "cross");
    }
  }
  return record(std::move(r));
}

base::Result<OrderResult> MockDeribitConnector::ClosePosition(const base::Context&,
                                                              const std::string& symbol,
                                                              std::optional<double> quantity) {
  // Checked before the lock, as it needs nothing from the book.
  if (base::Error refused = RefuseReduceQuantity("close of", symbol, quantity)) {
    return base::Unexpected(refused);
  }
  std::unique_lock lock(mu_);
  auto it = positions_.find(symbol);
  if (it == positions_.end()) {
    // Wraps ErrNothingToReduce, so a caller can tell "already flat" from other failures without
    // reading the text.
    return base::Unexpected(base::Wrapped(base::Sprintf("no position found for symbol %s", symbol),
                                          {ErrNothingToReduce}));
  }
  // A reference into the book, valid only until reduce() below, which may erase the entry;
  // everything taken from it is read before that call.
  const Position& pos = it->second;
  // Never more than is held, whatever the caller asked.
  const double qty = std::min(quantity.value_or(pos.Quantity), pos.Quantity);
  const std::string id = nextOrderID();
  double exit = pos.MarkPrice;
  double filled = qty;
  std::string_view status = kStatusFilled;
  if (options::IsDeribitOptionName(symbol)) {
    if (iocFraction() < 1) {
      filled = qty * iocFraction();
      status = kStatusCancelled;
    }
    // An option exits at the best bid if a ticker with one was set, else at the position's mark
    // like a perpetual.
    if (auto t = tickers_.find(symbol); t != tickers_.end() && t->second.BestBidPrice > 0) {
      exit = t->second.BestBidPrice;
    }
  }
  OrderResult r = FilledResult(id, symbol, CloseSide(pos), std::string(kOrderTypeMarket), qty,
                               filled, filled == 0 ? 0 : exit, status);
  // Lowered by what filled, not by what was asked: at a fraction of 0.5, closing 4 fills 2 and
  // leaves 2 open. SyncedAt is left as it was.
  reduce(symbol, filled, false);
  return record(std::move(r));
}

// This and the two calls below refuse every symbol, held or not, so they neither read the book nor
// take its lock.
base::Result<void> MockDeribitConnector::SetStopLoss(const base::Context&,
                                                     const std::string& symbol, double) {
  return base::Unexpected(deribitNoStopErr(symbol));
}

base::Result<void> MockDeribitConnector::SetTakeProfit(const base::Context&,
                                                       const std::string& symbol, double) {
  return base::Unexpected(deribitNoStopErr(symbol));
}

base::Result<void> MockDeribitConnector::ModifyTPSL(const base::Context&, const std::string& symbol,
                                                    std::optional<double>, std::optional<double>) {
  return base::Unexpected(deribitNoStopErr(symbol));
}

base::Result<double> MockDeribitConnector::GetLeverage(const base::Context&,
                                                       const std::string& symbol) {
  // Fixed by the kind of instrument. SetLeverage stores nothing, so a successful call to it does
  // not change this answer.
  return options::IsDeribitOptionName(symbol) ? 1.0 : 10.0;
}

base::Result<void> MockDeribitConnector::SetLeverage(const base::Context&,
                                                     const std::string& symbol, double) {
  if (options::IsDeribitOptionName(symbol)) {
    return base::Unexpected(
        base::Errorf("deribit: leverage is not settable on the options position %s", symbol));
  }
  return {};
}

base::Result<DeribitTicker> MockDeribitConnector::GetTicker(const base::Context&,
                                                            const std::string& instrument) {
  std::shared_lock lock(mu_);
  auto it = tickers_.find(instrument);
  if (it == tickers_.end()) {
    return base::Unexpected(base::Errorf("deribit mock: no book for %s", instrument));
  }
  // Copied out while the lock is held, so a later SetTicker does not alter what the caller has.
  return it->second;
}

// Lays out 3 expiries, 5 strikes and a call and a put for each, 30 contracts in all, before the
// delta step drops those it cannot price.
base::Result<options::Chain> MockDeribitConnector::SyntheticOptionsChain(
    const std::string& currency) const {
  // " btc " is accepted as BTC; the refusal quotes the currency as it was given.
  const std::string cur = base::ToUpper(base::TrimSpace(currency));
  if (cur != "BTC" && cur != "ETH") {
    return base::Unexpected(base::Errorf("deribit: no options book for currency %q", currency));
  }
  // One clock reading serves the fetch stamp, the expiries and the delta step, so the time left is
  // measured from the same instant throughout.
  const base::Time now = timeutil::Now();
  double forward = 0;
  {
    // The lock covers only this copy; the chain is built without it and does not hold up orders.
    std::shared_lock lock(mu_);
    forward = forward_;
  }
  // A forward of zero or below counts as unset, so SetForward(0) brings back the default of 90000.
  if (forward <= 0) forward = kDefaultForward;

  options::Chain chain;
  chain.Currency = cur;
  chain.IndexPice = forward;
  chain.FetchedAt = now;
  for (int days : {7, 21, 45}) {
    // The day the name gives, at the hour the venue expires its options, so that a contract
    // read back from its name expires when the chain says it does.
    const base::Time day =
        now.AddDate(0, 0, days).Truncate(std::chrono::hours(1)).Add(kExpiryHourShift).UTC();
    // Cut to midnight, then moved to the settlement hour. At 17:30 UTC on 10 March, 7 days on is
    // 17 March 17:00 after truncation, and the 8 hour shift makes it 01:00 on 18 March, so the
    // expiry falls on the 18th.
    const base::Time expiresAt =
        day.Truncate(base::Hour * 24).Add(base::Hour * options::DeribitSettlementHourUTC);
    // The day has no leading zero, as in 5MAR30, and the label comes from expiresAt itself, so
    // name and expiry agree.
    const std::string label = base::ToUpper(expiresAt.UTC().Format("2Jan06"));
    // The nearest expiry gets an open interest and volume of 1 against 800 for the others, so a
    // filter on activity can tell them apart.
    const double activity = days == 7 ? 1 : 800;
    for (double strike : {70000.0, 80000.0, 90000.0, 100000.0, 110000.0}) {
      for (bool isCall : {true, false}) {
        options::Contract c;
        // Gives names such as BTC-18MAR30-70000-C; the strike is printed without decimals.
        c.InstrumentName = base::Sprintf("%s-%s-%.0f-%s", cur, label, strike, isCall ? "C" : "P");
        c.Currency = cur;
        c.Expiry = label;
        c.ExpiresAt = expiresAt;
        c.Strike = strike;
        c.IsCall = isCall;
        c.Forward = forward;
        c.MarkIV = 55;
        c.MarkPrice = 0.03;
        c.OpenInterest = activity;
        c.Volume24h = activity;
        chain.Contracts.push_back(std::move(c));
      }
    }
  }

  // A contract without time left or without a computable delta is dropped, as the venue's
  // chain is.
  chain.ComputeDeltas(now);
  return chain;
}

base::Result<options::Chain> MockDeribitConnector::GetOptionsChain(const base::Context&,
                                                                   const std::string& currency) {
  return SyntheticOptionsChain(currency);
}

base::Result<double> MockDeribitConnector::GetDeliveryPrice(const base::Context&, std::string_view,
                                                            base::Time) {
  std::shared_lock lock(mu_);
  // One price answers for every currency and time asked; until it is above zero the call fails as
  // not yet published.
  if (deliveryPrice_ > 0) return deliveryPrice_;
  return base::Unexpected(base::NewError("deribit mock: delivery price not published"));
}

void MockDeribitConnector::SetTicker(const std::string& instrument, DeribitTicker ticker) {
  std::unique_lock lock(mu_);
  // The key overrides whatever name the ticker came with, so a lookup returns a ticker that names
  // the instrument asked for.
  ticker.InstrumentName = instrument;
  tickers_[instrument] = std::move(ticker);
}

void MockDeribitConnector::SetForward(double forward) { setMarket(forward_, forward); }

// Affects immediate-or-cancel option orders and option closes; perpetual fills stay whole.
void MockDeribitConnector::SetIOCFillFraction(double fraction) { setMarket(iocFill_, fraction); }

// Only opening option orders that are not immediate-or-cancel look at this switch.
void MockDeribitConnector::SetRejectPostOnly(bool reject) { setMarket(rejectPostOnly_, reject); }

void MockDeribitConnector::SetDeliveryPrice(double price) { setMarket(deliveryPrice_, price); }

// Replaces any position held on the symbol and records no order for it.
void MockDeribitConnector::SeedPosition(Position position) {
  std::unique_lock lock(mu_);
  const std::string symbol = position.Symbol;
  positions_[symbol] = std::move(position);
}

void MockDeribitConnector::RemovePosition(const std::string& instrument) {
  std::unique_lock lock(mu_);
  positions_.erase(instrument);
}

std::pair<OrderRequest, bool> MockDeribitConnector::LastOrder() const {
  std::shared_lock lock(mu_);
  // The flag tells "no order yet" from an order whose fields are all at their defaults.
  if (!lastOrder_) return {OrderRequest{}, false};
  return {*lastOrder_, true};
}

std::shared_ptr<MockDeribitConnector> NewMockDeribitConnector(bool testnet) {
  return std::make_shared<MockDeribitConnector>(testnet);
}

}  // namespace zelvor::broker::sim
