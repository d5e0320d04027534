// Deribit's market reads and the checks that fit an order to an instrument.
#include <cmath>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/format.h"
#include "base/json.h"
#include "base/log.h"
#include "base/strings.h"
#include "broker/deribit/deribit.h"
#include "broker/rounding.h"
#include "broker/venue_transport.h"
#include "options/deribit_names.h"
#include "timeutil/timeutil.h"

namespace zelvor::broker::deribit {

// This overload sits in the same namespace as its struct because argument-dependent lookup reaches
// it through the template argument of Tag. Moving it into the unnamed namespace below would take
// it out of that lookup.
constexpr auto JsonFields(base::json::Tag<DeribitTickSizeStep>) {
  using T = DeribitTickSizeStep;
  return std::make_tuple(base::json::Field("above_price", &T::AbovePrice),
                         base::json::Field("tick_size", &T::TickSize));
}

// The strings are the venue's JSON keys and must keep its spelling, while the members may be named
// freely, as settlement_period and SettlementPer show. Each element of tick_size_steps is itself
// an object, described by the overload above.
constexpr auto JsonFields(base::json::Tag<DeribitInstrumentSpec>) {
  namespace j = base::json;
  using T = DeribitInstrumentSpec;
  return std::make_tuple(
      j::Field("instrument_name", &T::InstrumentName), j::Field("kind", &T::Kind),
      j::Field("tick_size", &T::TickSize), j::Field("tick_size_steps", &T::TickSizeSteps),
      j::Field("min_trade_amount", &T::MinTradeAmount), j::Field("contract_size", &T::ContractSize),
      j::Field("is_active", &T::IsActive), j::Field("settlement_period", &T::SettlementPer),
      j::Field("quote_currency", &T::QuoteCurrency), j::Field("base_currency", &T::BaseCurrency),
      j::Field("option_type", &T::OptionType), j::Field("strike", &T::Strike),
      j::Field("expiration_timestamp", &T::ExpirationMilli));
}

namespace {

namespace json = base::json;

// The venue writes null where a price is unknown; null leaves the zero in place.
struct tickerRecord {
  // A reply that omits the name leaves this empty; GetTicker judges a record by its prices, not by
  // its name.
  std::string InstrumentName;
  double MarkPrice = 0, BestBidPrice = 0, BestAskPrice = 0, BestBidAmount = 0, BestAskAmount = 0,
         IndexPrice = 0, MarkIV = 0;
  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("instrument_name", &tickerRecord::InstrumentName),
                      json::Field("mark_price", &tickerRecord::MarkPrice),
                      json::Field("best_bid_price", &tickerRecord::BestBidPrice),
                      json::Field("best_ask_price", &tickerRecord::BestAskPrice),
                      json::Field("best_bid_amount", &tickerRecord::BestBidAmount),
                      json::Field("best_ask_amount", &tickerRecord::BestAskAmount),
                      json::Field("index_price", &tickerRecord::IndexPrice),
                      json::Field("mark_iv", &tickerRecord::MarkIV));
  // The braces fill DeribitTicker by position, so this order must follow the order of its members.
  // Seven of the eight values are doubles, so swapping two of them would still compile and put,
  // say, the bid where the ask belongs.
  DeribitTicker ticker() const {
    return DeribitTicker{InstrumentName, MarkPrice,     BestBidPrice, BestAskPrice,
                         BestBidAmount,  BestAskAmount, IndexPrice,   MarkIV};
  }
};

// The returned decoder holds a reference to dst, not a copy, so dst must outlive the call that
// runs it. The callers here pass a local that lives until after call() has returned.
template <class T>
DeribitConnector::ResultDecoder into(T& dst) {
  return [&dst](std::string_view raw) { return json::UnmarshalInto(raw, dst); };
}

}  // namespace

std::pair<double, bool> Spread(const DeribitTicker& t) {
  if (t.BestAskPrice <= 0 || t.BestBidPrice <= 0 || t.MarkPrice <= 0) return {0, false};
  return {(t.BestAskPrice - t.BestBidPrice) / t.MarkPrice, true};
}

// The base tick holds until the price reaches a step's threshold; of the thresholds reached, the
// highest one wins. With a base of 0.0001 and a step of 0.0005 above 0.005, a price of 0.004 gets
// 0.0001 and 0.00512 gets 0.0005.
double DeribitInstrumentSpec::effectiveTickSize(double price) const {
  double tick = TickSize;
  const DeribitTickSizeStep* best = nullptr;
  for (const DeribitTickSizeStep& s : TickSizeSteps) {
    // Comparing thresholds makes the result independent of the order in which the venue lists its
    // steps. A price equal to a threshold already takes that step's tick.
    if (s.AbovePrice <= price && (best == nullptr || s.AbovePrice > best->AbovePrice)) best = &s;
  }
  if (best != nullptr) tick = best->TickSize;
  return tick;
}

std::string EntryDriftError::Text() const {
  return base::Sprintf(
      "the agent paid $%.2f; the best ask is $%.2f, +%.1f%% -- past the %.0f%% cap, so nothing "
      "was bought",
      RefPremiumUSD, AskUSD, DriftPct, CapPct);
}

// Failures come back in out.Err with Limit untouched, so a caller must look at Err before using
// Limit. The checks run from side to forward to premium to book, and the first one to fail decides
// the message.
DeribitOpenLimit DeribitOpenLimitPrice(const DeribitTicker* ticker, std::string_view side,
                                       double refPremiumUSD, double forward, double maxDriftPct) {
  DeribitOpenLimit out;
  if (side != "buy") {
    out.Err = base::Errorf("an option is opened by buying it; a %s to open would write one", side);
    return out;
  }
  // Written as !(x > 0) rather than x <= 0 so that NaN is refused as well; every comparison with
  // NaN is false. The premium and ask checks below do the same.
  if (!(forward > 0)) {
    out.Err = base::NewError(
        "no forward price for this contract, so its USD premium cannot be converted to the "
        "venue's coin price");
    return out;
  }
  if (!(refPremiumUSD > 0)) {
    out.Err = base::NewError("no reference premium to cap the entry price against");
    return out;
  }
  // The null test must come first, since the second half reads through the pointer.
  if (ticker == nullptr || !(ticker->BestAskPrice > 0)) {
    out.Err = base::NewError(
        "nobody is offering this contract right now (the ask side of the book is empty)");
    return out;
  }
  // The premium is in dollars and the ask in coin, so the two are compared in coin. A premium of
  // $1000 at a forward of 100000 is 0.01 coin; an ask of 0.0105 is then 5% above it, and 0.0111 is
  // 11% above. The checks above keep both divisors positive.
  const double refCoin = refPremiumUSD / forward;
  out.DriftPct = (ticker->BestAskPrice - refCoin) / refCoin * 100;
  // The small allowance lets a drift sitting exactly on the cap pass despite floating-point error.
  // An ask below the reference gives a negative drift, which passes any cap of zero or more.
  if (out.DriftPct > maxDriftPct + 1e-9) {
    // A typed error lets a caller recover the figures with base::As, even after the error has been
    // wrapped, instead of parsing the text. DriftPct stays set on out as well.
    out.Err = base::NewTypedError(EntryDriftError{.RefPremiumUSD = refPremiumUSD,
                                                  .AskUSD = forward * ticker->BestAskPrice,
                                                  .DriftPct = out.DriftPct,
                                                  .CapPct = maxDriftPct});
    return out;
  }
  // The limit is the ask itself, not the highest price the cap would allow.
  out.Limit = ticker->BestAskPrice;
  return out;
}

// Rounds down to a whole number of steps, so the result does not exceed the requested amount
// beyond floating-point noise: 0.25 at step 0.1 becomes 0.2, and 0.05 becomes 0. A step or amount
// that is not positive returns the amount unchanged.
double floorToStep(double amount, double step) {
  if (step <= 0 || amount <= 0) return amount;
  // In doubles 0.3 / 0.1 comes out just under 3, and a bare floor would lose a whole step. The
  // added 1e-9 brings it back to 3.
  const double n = std::floor(amount / step + 1e-9);
  // Multiplying back can leave a tail such as 0.30000000000000004; rounding to eight decimals
  // removes it before the amount is formatted or compared.
  return std::round(n * step * 1e8) / 1e8;
}

base::Result<DeribitTicker> DeribitConnector::GetTicker(const base::Context& ctx,
                                                        const std::string& instrument) {
  tickerRecord t;
  if (auto r =
          call(ctx, "/api/v2/public/ticker", {{"instrument_name", instrument}}, false, into(t));
      !r) {
    return base::Unexpected(r.error());
  }
  // One positive price of the three is enough, so a contract with a mark but no bids or offers
  // still yields a ticker. Callers must therefore check the particular price they need. An index
  // price alone does not count.
  if (t.MarkPrice > 0 || t.BestBidPrice > 0 || t.BestAskPrice > 0) {
    return t.ticker();
  }
  return base::Unexpected(
      base::Errorf("deribit: ticker for %s carries no usable price", instrument));
}

void DeribitConnector::resetInstrumentCache() {
  std::unique_lock lock(instrumentsMu_);
  instruments_.clear();
}

// Looks in the cache under a shared lock, then asks the venue and stores the answer. Failures are
// not stored, so an unknown name is requested again on the next call. Entries carry no expiry;
// resetInstrumentCache drops them all at once.
base::Result<DeribitInstrumentSpec> DeribitConnector::GetInstrument(const base::Context& ctx,
                                                                    const std::string& instrument) {
  {
    // The inner block releases the shared lock before the request, so a slow reply does not hold
    // up others. It also has to be gone before the exclusive lock below, because a shared_mutex
    // cannot be upgraded and the thread would block on itself.
    std::shared_lock lock(instrumentsMu_);
    if (auto it = instruments_.find(instrument); it != instruments_.end()) return it->second;
  }
  DeribitInstrumentSpec inst;
  if (auto res = call(ctx, "/api/v2/public/get_instrument", {{"instrument_name", instrument}},
                      false, into(inst));
      !res) {
    return base::Unexpected(res.error());
  }
  // A reply can decode without error and still describe nothing. Stopping here keeps a blank
  // definition out of the cache.
  if (inst.InstrumentName.empty()) {
    return base::Unexpected(
        base::Errorf("deribit: get_instrument returned no definition for %s", instrument));
  }
  std::unique_lock lock(instrumentsMu_);
  // The key is the name as requested, which is what the lookup above searches for. Two callers
  // that miss together may both ask the venue; the later one simply overwrites the entry.
  instruments_[instrument] = inst;
  return inst;
}

// An empty string means that no step applies or none is known, and a failed lookup is folded into
// that rather than returned as an error. The kind and minimum tests mirror those in
// validateAgainstSpec and should change together with them.
base::Result<std::string> DeribitConnector::OrderQuantityStep(const base::Context& ctx,
                                                              const std::string& symbol) {
  // Without a definition the venue judges the amount itself, as an order does.
  base::Result<DeribitInstrumentSpec> inst = GetInstrument(ctx, symbol);
  if (!inst) return std::string();
  if ((inst->Kind != "option" && inst->Kind != "future") || !(inst->MinTradeAmount > 0)) {
    return std::string();
  }
  return formatDeribitFloat(inst->MinTradeAmount);
}

// Turns a requested amount and optional price into what is sent: the amount is floored to the
// step, then held against the minimum, and the price is rounded to its tick. The minimum is tested
// after flooring, so it applies to the amount that would really go out.
base::Result<DeribitConnector::checkedOrder> DeribitConnector::validateAgainstSpec(
    const base::Context& ctx, const std::string& instrument, double amount,
    std::optional<double> price) {
  base::Result<DeribitInstrumentSpec> inst = GetInstrument(ctx, instrument);
  // Without a definition the venue judges the order itself.
  if (!inst) return checkedOrder{.Amount = amount, .Price = price};
  if (!inst->IsActive) {
    return base::Unexpected(
        base::Errorf("deribit: instrument %s is not active (expired or settled)", instrument));
  }
  double sent = amount;
  const double step = inst->MinTradeAmount;
  // Other kinds keep their amount as given, though the minimum check below still applies to them.
  if ((inst->Kind == "option" || inst->Kind == "future") && step > 0) {
    sent = floorToStep(amount, step);
    // Logs only a real change that leaves something to trade. An amount floored below the minimum
    // is reported by the error that follows instead.
    if (std::abs(sent - amount) > 1e-9 && sent >= step) {
      base::Logf("[deribit] %s amount %s is not a multiple of the %s step; floored to %s",
                 instrument, formatDeribitFloat(amount), formatDeribitFloat(step),
                 formatDeribitFloat(sent));
    }
  }
  if (step > 0 && sent < step) {
    // With a price at hand the message also says what the minimum would cost: 0.1 at 0.02 is 0.002
    // BTC. The main text quotes the caller's amount, not the floored one, which may be 0.
    std::string suffix;
    if (price && *price > 0) {
      suffix = base::Sprintf(
          " (the minimum costs %s %s at this price; raise the size of an entry to at least the "
          "minimum)",
          formatDeribitFloat(step * *price), base::ToUpper(inst->BaseCurrency));
    }
    return base::Unexpected(
        base::Errorf("deribit: amount %s is below the %s minimum trade amount for %s%s",
                     formatDeribitFloat(amount), formatDeribitFloat(step), instrument, suffix));
  }
  if (!price) return checkedOrder{.Amount = sent, .Price = std::nullopt};
  // The tick is picked from the price before rounding.
  const double tick = inst->effectiveTickSize(*price);
  const double rounded = roundToTick(*price, tick);
  // A price under half a tick rounds to nothing: 0.00012 at tick 0.0005 is 0.24 ticks. It is
  // refused rather than sent as zero.
  if (!(rounded > 0)) {
    return base::Unexpected(base::Errorf("deribit: price %s rounds to zero at tick size %s for %s",
                                         formatDeribitFloat(*price), formatDeribitFloat(tick),
                                         instrument));
  }
  return checkedOrder{.Amount = sent, .Price = rounded};
}

}  // namespace zelvor::broker::deribit

namespace zelvor::broker::deribit {
namespace {

struct bookSummary {
  std::string InstrumentName;
  double MarkIV = 0;
  double MarkPrice = 0;
  double OpenInterest = 0;
  double Volume = 0;
  double UnderlyingPrice = 0;
  static constexpr auto kJsonFields =
      std::make_tuple(base::json::Field("instrument_name", &bookSummary::InstrumentName),
                      base::json::Field("mark_iv", &bookSummary::MarkIV),
                      base::json::Field("mark_price", &bookSummary::MarkPrice),
                      base::json::Field("open_interest", &bookSummary::OpenInterest),
                      base::json::Field("volume", &bookSummary::Volume),
                      base::json::Field("underlying_price", &bookSummary::UnderlyingPrice));
};

}  // namespace

// Builds the chain from one summary request covering every option of the currency. Names are
// parsed before prices are looked at, so an unreadable name counts against the chain even when its
// row has no price.
base::Result<options::Chain> DeribitConnector::GetOptionsChain(const base::Context& ctx,
                                                               const std::string& currency) {
  const std::string cur = base::ToUpper(base::TrimSpace(currency));
  if (cur != "BTC" && cur != "ETH") {
    return base::Unexpected(base::Errorf("deribit: no options book for currency %q", currency));
  }
  std::vector<bookSummary> rows;
  if (auto r = call(ctx, "/api/v2/public/get_book_summary_by_currency",
                    {{"currency", cur}, {"kind", "option"}}, false,
                    [&rows](std::string_view raw) { return base::json::UnmarshalInto(raw, rows); });
      !r) {
    return base::Unexpected(r.error());
  }
  // One instant is taken for the whole chain, so all deltas are measured from the same moment.
  const base::Time venueNow = VenueNow();
  options::Chain chain;
  chain.Currency = cur;
  chain.FetchedAt = timeutil::Now();
  int malformed = 0;
  for (const bookSummary& row : rows) {
    base::Result<options::DeribitOption> parsed =
        options::ParseDeribitOptionName(row.InstrumentName);
    if (!parsed) {
      // Counting on instead of returning at once lets the error say how many of the names failed.
      ++malformed;
      continue;
    }
    // A delta needs both a forward and a volatility. A row lacking either is skipped without
    // failing the chain, unlike a name that does not parse.
    if (!(row.UnderlyingPrice > 0) || !(row.MarkIV > 0)) continue;
    options::Contract c;
    c.InstrumentName = base::ToUpper(base::TrimSpace(row.InstrumentName));
    c.Currency = parsed->Currency;
    c.Expiry = options::deribitExpiryKey(row.InstrumentName);
    c.ExpiresAt = parsed->ExpiresAt;
    c.Strike = parsed->Strike;
    c.IsCall = parsed->IsCall;
    // Each contract keeps the underlying price of its own row, which may differ between expiries.
    c.Forward = row.UnderlyingPrice;
    c.MarkIV = row.MarkIV;
    c.MarkPrice = row.MarkPrice;
    c.OpenInterest = row.OpenInterest;
    c.Volume24h = row.Volume;
    chain.Contracts.push_back(std::move(c));
  }
  // A thinned chain would plan against strikes that are not the venue's: all or nothing.
  if (malformed > 0) {
    return base::Unexpected(base::Errorf(
        "deribit: %d of %d instrument names were unparseable; the chain would be silently thinned",
        malformed, rows.size()));
  }
  if (chain.Contracts.empty()) {
    return base::Unexpected(base::Errorf(
        "deribit: %s options chain came back empty (%d listed, none priceable)", cur, rows.size()));
  }
  // This step can also remove contracts, expired ones for instance, which is why emptiness is
  // tested again after it. The two messages tell a chain without usable prices from one without
  // deltas.
  chain.ComputeDeltas(venueNow);
  if (chain.Contracts.empty()) {
    return base::Unexpected(base::Errorf("deribit: no %s contract produced a delta", cur));
  }
  return chain;
}

}  // namespace zelvor::broker::deribit
