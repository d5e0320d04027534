/*
 * Small decisions and wordings around opening and closing a mirrored position: what a signal means
 * given the sides already held, which option contract it names, which ids an order carries and how
 * a fill is described. The functions keep no mutable state; what they need comes in as arguments,
 * apart from the random bytes and clock behind manual ids. The own-strategy slug test is the
 * shared switch for the guard floor, the server signal id and the origin. An option signal passes
 * a direction check of its own, because classifyFor does not weigh its direction.
 */
#include "poller/entry.h"

#include <cmath>

#include "base/codec.h"
#include "base/context.h"
#include "base/crypto.h"
#include "base/format.h"
#include "base/strconv.h"
#include "base/strings.h"
#include "broker/risk.h"
#include "broker/verdicts.h"
#include "exec/executor.h"
#include "net/outcome.h"
#include "timeutil/timeutil.h"

namespace zelvor::poller {

// The prefix alone does not count: at least one character has to follow it.
bool isOwnStrategySlug(std::string_view slug) {
  return slug.size() > kOwnStrategyPrefix.size() && slug.starts_with(kOwnStrategyPrefix);
}

// The agent's ticker wins over the symbol when both name an option. An empty string means that
// neither does.
std::string optionsContractFor(const zelvor::Signal& signal) {
  if (signal.AgentTicker && broker::IsDeribitOptionName(*signal.AgentTicker)) {
    return *signal.AgentTicker;
  }
  if (broker::IsDeribitOptionName(signal.Symbol)) return signal.Symbol;
  return "";
}

// Actions match exactly and in lower case, so "BUY" is skipped. With a long held in ETHUSDT, "buy"
// is a further entry, while "sell" is an exit of the long unless the mode is "isolate", when it
// becomes an entry on the other side.
Intent classifyFor(std::string_view action, std::string_view symbol, bool is_contract,
                   const store::SidesBySymbol& held, std::string_view opposing_side_mode) {
  const bool buy = action == "buy";
  const bool sell = action == "sell";
  // A buy or sell of a contract is an entry whatever is held; "exit", "close" and "hold" still go
  // through the rules below.
  if (is_contract && (buy || sell)) return Intent::IntentEntry;

  // A static empty set gives the reference below something lasting to bind to when the symbol is
  // not held.
  static const std::set<std::string> kNone;
  auto it = held.find(symbol);
  const std::set<std::string>& sides = it == held.end() ? kNone : it->second;

  if (action == "exit" || action == "close") {
    return sides.empty() ? Intent::IntentSkip : Intent::IntentExit;
  }
  if (action == "hold") return Intent::IntentHold;
  if (buy || sell) {
    if (sides.empty()) return Intent::IntentEntry;
    const std::string wanted = buy ? "long" : "short";
    if (sides.contains(wanted) || opposing_side_mode == "isolate") return Intent::IntentEntry;
    return Intent::IntentExit;
  }
  return Intent::IntentSkip;
}

double guardFloorFor(std::string_view slug, double configured_floor) {
  return isOwnStrategySlug(slug) ? 0 : configured_floor;
}

std::optional<std::int64_t> serverSignalID(std::string_view slug, std::int64_t signal_id) {
  if (isOwnStrategySlug(slug)) return std::nullopt;
  return signal_id;
}

std::string entryOrigin(std::string_view slug) {
  return isOwnStrategySlug(slug) ? "local" : "mirror";
}

// Rounds to eight decimals so that binary noise stays out of the text: 0.1 + 0.2 prints as 0.3.
// Anything smaller than half of 1e-8 prints as 0.
std::string plainNumber(double value) {
  const double rounded = std::round(value * 1e8) / 1e8;
  // -0 would print as "-0".
  return base::FormatFloat(rounded == 0 ? 0 : rounded, 'f', -1);
}

std::string executedSummary(const exec::Fill& fill, double confidence) {
  // A forwarded order is described without quantity or price, and the status is added only when it
  // is above 0.
  if (fill.Venue == "external") {
    if (fill.ForwardStatus > 0) {
      return base::Sprintf("forwarded to your webhook (status %d)", fill.ForwardStatus);
    }
    return "forwarded to your webhook";
  }
  std::string s = base::Sprintf("placed on %s: %s @ %s", fill.Venue, plainNumber(fill.Quantity),
                                plainNumber(fill.Price));
  // Confidence is a fraction, so 0.72 reads as 72%; at 0 the remark is left out.
  if (confidence > 0) s += base::Sprintf(" (agent's Helmward %.0f%%)", confidence * 100);
  return s;
}

std::string exitSummary(std::string_view venue, const exec::CloseFill& fill) {
  if (fill.PriceUnknown) {
    return base::Sprintf("closed on %s: %s, price unknown", venue, plainNumber(fill.Quantity));
  }
  return base::Sprintf("closed on %s: %s @ %s", venue, plainNumber(fill.Quantity),
                       plainNumber(fill.Price));
}

// The ability is optional: an executor that does not report on it is taken as able to hold the
// short, so the answer is false.
bool opensUnholdableShort(const base::Context& ctx, exec::Executor& executor, std::string_view side,
                          const std::string& symbol) {
  if (side != "short") return false;
  auto* holder = dynamic_cast<exec::ShortHoldingReporter*>(&executor);
  return holder != nullptr && !holder->CanHoldShort(ctx, symbol);
}

// A signal gives the same text each time, such as "sig-41"; without one, each call draws a new
// value. Freshness per attempt is added later, in manualEntryClientOrderID.
std::string manualEntryDiscriminator(std::optional<std::int64_t> signal_id) {
  if (signal_id) return base::Sprintf("sig-%d", *signal_id);
  base::Result<std::string> bytes = base::RandomBytes(8);
  if (!bytes) return base::Sprintf("manual-t%d", timeutil::Now().UnixNano());
  return "manual-" + base::hex::EncodeToString(*bytes);
}

std::string manualEntryClientOrderID(std::string_view connection_id, std::string_view slug,
                                     std::string_view discriminator) {
  // Eight fresh random bytes per attempt (the clock's nanoseconds should the source fail): a
  // repeated entry for one signal is a new order, and a look-up after a lost answer can never
  // find an earlier attempt's order and book it as this one.
  base::Result<std::string> bytes = base::RandomBytes(8);
  const std::string attempt =
      bytes ? base::hex::EncodeToString(*bytes) : base::Sprintf("t%d", timeutil::Now().UnixNano());
  return broker::EntryClientOrderID(connection_id, slug,
                                    std::string(discriminator) + "#" + attempt);
}

// Unlike the manual id, the key holds nothing random, so the same try of the same signal always
// yields the same key. Signal 41 gives "41" at first and "41#2" after two earlier tries.
std::string automaticEntryClientOrderID(std::string_view connection_id, std::string_view slug,
                                        std::int64_t signal_id, int earlier_tries) {
  const std::string key = earlier_tries > 0 ? base::Sprintf("%d#%d", signal_id, earlier_tries)
                                            : base::Sprintf("%d", signal_id);
  return broker::EntryClientOrderID(connection_id, slug, key);
}

// The venue's own position id comes first. The order id stands in only where one side can hold
// several positions, and its "order:" prefix tells the two kinds apart. Otherwise the ticket is
// empty; a null executor is allowed.
std::string twinTicket(const exec::Fill& fill, exec::Executor* executor) {
  if (!fill.ExchangePositionID.empty()) return fill.ExchangePositionID;
  if (executor != nullptr && !fill.OrderID.empty() &&
      executor->Capabilities().SupportsMultiplePositionsPerSide) {
    return "order:" + fill.OrderID;
  }
  return "";
}

// Returns both prices or {0, 0}, never just one. With an entry of 3100.25, no stop on the signal
// and an enabled configured stop of 3000, the result is {3100.25, 3000}; if that stop's type is
// "percent", it is {0, 0}. A missing type counts as a price.
std::pair<double, double> mirroredEntryAndStop(
    const zelvor::Signal& signal, const std::optional<zelvor::ExecAgentConfig>& config) {
  const double entry = signal.EntryPrice && *signal.EntryPrice > 0 ? *signal.EntryPrice : 0;
  double stop = 0;
  if (signal.StopLossPrice && *signal.StopLossPrice > 0) {
    stop = *signal.StopLossPrice;
  } else if (config && config->StopLossEnabled && config->StopLossValue) {
    // A configured stop counts only as an absolute price: a percent cannot be weighed
    // against the budget without knowing what it is a percent of.
    const bool price_type =
        !config->StopLossType || base::EqualFold(base::TrimSpace(*config->StopLossType), "price");
    if (price_type && *config->StopLossValue > 0) stop = *config->StopLossValue;
  }
  // NaN fails both tests, so it never reaches the budget check.
  if (!(entry > 0) || !(stop > 0)) return {0, 0};
  return {entry, stop};
}

// An empty optional means the signal may go ahead; otherwise the refusal carries the text
// explaining why nothing was bought.
std::optional<optionsRefusal> optionsDirectionRefusal(const zelvor::Signal& signal) {
  const std::string contract = optionsContractFor(signal);
  if (contract.empty()) {
    return optionsRefusal{
        base::Sprintf("this agent's contract %q could not be read, so no order was placed",
                      signal.AgentTicker.value_or(signal.Symbol)),
        false};
  }
  // A Deribit name reads UNDERLYING-DDMMMYY-STRIKE-R; IsDeribitOptionName has vouched for it.
  const std::string name = base::ToUpper(base::TrimSpace(contract));
  // For "BTC-27JUN25-60000-C" this gives "BTC", and the closing C makes it a call. Any other last
  // letter is read as a put, which relies on the name check made earlier.
  const std::string underlying = name.substr(0, name.find('-'));
  const std::string right = name.back() == 'C' ? "call" : "put";
  if (underlying != "BTC") {
    return optionsRefusal{"ETH options are not supported yet; only BTC options are mirrored",
                          false};
  }
  const std::string action = base::ToLower(base::TrimSpace(signal.Action));
  // Only options are bought, so a bearish signal opens a put and a bullish one a call; the
  // opposite direction opens nothing.
  const bool opens = right == "call" ? (action == "buy" || action == "long")
                                     : (action == "sell" || action == "short");
  if (opens) return std::nullopt;
  return optionsRefusal{
      base::Sprintf("this agent's %s opens on its %q signals only; this %q signal does not open "
                    "one, so nothing was bought (this app only ever buys an option)",
                    right, right == "call" ? "buy" : "sell", signal.Action),
      false};
}

bool endedWithoutAnswer(const base::Error& err) { return net::IsOutcomeUnknown(err); }

// Dropping the caller's cancellation lets work that follows a venue's answer finish even if the
// pass has ended, and the fresh timeout keeps it from running without limit.
base::Context afterVenueContext(const base::Context& ctx) {
  // The cancel function may be dropped: the context then simply ends at its deadline.
  return base::WithTimeout(base::WithoutCancel(ctx), kAfterVenueTimeout).first;
}

}  // namespace zelvor::poller
