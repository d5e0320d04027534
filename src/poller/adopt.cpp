// Adoption of a position that already stands at a venue (opened by hand there, or before this
// app tracked it): the user states it and a stop, and it becomes a twin of origin "local" that
// the desktop protection pass guards from then on. The stop is checked against the live price
// before anything changes, rested at the venue where the venue takes stops (else the app holds
// it), and only then is the twin written and the open reported. A bought BTC option on Deribit
// needs no stop: its premium is the most it can lose.
//
// The stated position must stand at the venue: under the twin lock, before the stop is placed,
// the venue's positions of the leg (or, on an account that holds coins, the coin's balance, free
// and locked alike) are read, and a position that is not there, or a size above what is held, is
// refused. A bought option is checked the same way against the venue's position in the contract.
// Where the venue's stop closes the whole position it protects, only the whole position is
// adopted (where it sizes each stop to its twin, a part may be); and no size below what one order
// of the venue may carry, which could never be closed. What this app's twins on other connections
// of the same account hold of the leg is theirs and never adopted again.
// The symbol is booked under the connection's one name of the market (exec::MarketNamer), as the
// agents' entries are booked: in the case or with the separator the user typed ("btcusdt",
// "BTC/USDT"), it would be a second twin of one position, and the agent's entry of the leg would
// buy it again. The leg records the leverage and the venue's market its position was read with.
// The entry price and the opening time become the cloud record's: a number no market traded at,
// or a time no position was opened at, is refused rather than reported.
//
// Every refusal before the stop placement leaves everything unchanged. A stop the venue refused
// leaves no twin; a twin that cannot be written leaves its stop at the venue and says so.

#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/codec.h"
#include "base/format.h"
#include "base/json.h"
#include "base/strconv.h"
#include "base/strings.h"
#include "broker/connector.h"
#include "broker/registry.h"
#include "net/outcome.h"
#include "options/deribit_names.h"
#include "options/pricing.h"
#include "poller/account_share.h"
#include "poller/entry.h"
#include "poller/levels.h"
#include "poller/manual.h"
#include "poller/poller.h"
#include "poller/twin_close.h"
#include "store/twin.h"
#include "zelvor/reports.h"

namespace zelvor::poller {
namespace {

std::unexpected<base::Error> refused(std::string_view text) {
  return base::Unexpected(base::NewError(std::string(text)));
}

bool positiveNumber(double v) { return std::isfinite(v) && v > 0; }

// Shortest round-trip decimal, never with an exponent.
std::string plainDecimal(double v) { return base::FormatFloat(v == 0 ? 0 : v, 'f', -1); }

// A stated opening time may run ahead of this machine's clock by this much (the venue's clock).
constexpr base::Duration kOpenedAtSkew = 5 * base::Minute;

// Why the stated opening time cannot be when a position was opened, or empty; the zero time means
// unknown and is accepted.
std::string openedAtProblem(base::Time opened_at, base::Time now) {
  if (opened_at.IsZero()) return {};
  if (opened_at.Before(base::Time::Unix(0, 0)) || opened_at.After(now.Add(kOpenedAtSkew))) {
    return "opened_at must lie between 1970-01-01 and now: no position was opened at the time "
           "stated";
  }
  return {};
}

// Whether the venue holds at least qty of the leg: the leg's positions where the venue shows
// them, else the coin the account holds. A stated size above what is held is refused rather
// than cut down: the user names what to protect, and a size the venue does not show is more
// likely a mistake (a wrong account, symbol or side) than a position to guess at.
//
// Where a stop this app rests at a venue that shows positions closes the whole position (or
// ticket) it protects (the venue sizes it, not the app), adopting part of such a position
// (whole_stop) would rest a stop that sells all of it when it fires while the twin still reads
// the part: it is refused. A stop on coins, and one of a venue that sizes each stop to its twin,
// closes no more than the twin, so part of a holding or position may be adopted.
//
// What other connections of the same account hold of the leg as this app's twins (others) is
// theirs: only what the account holds beside them may be adopted, or a close of the new twin
// (and its stop) would sell their share.
base::Result<exec::LegHolding> heldAtVenue(const base::Context& ctx, exec::Executor& executor,
                                           const std::string& symbol, const std::string& side,
                                           const std::string& ticket, double qty, bool whole_stop,
                                           const OtherConnectionsShare& others) {
  auto* reader = dynamic_cast<exec::LegHoldingReader*>(&executor);
  if (reader == nullptr) {
    return base::Unexpected(base::Errorf(
        "%s cannot show what this account holds, so the position you stated cannot be checked "
        "and was NOT adopted",
        executor.Venue()));
  }
  base::Result<exec::LegHolding> held = reader->HeldLeg(ctx, symbol, side, ticket);
  if (!held) {
    return base::Unexpected(base::Errorf(
        "what %s holds could not be read, so the position you stated cannot be checked and was "
        "NOT adopted: %w",
        executor.Venue(), held.error()));
  }
  // A size that differs from the venue's by float noise only is the venue's.
  const double room = held->Qty * 1e-9;
  if (held->Qty <= 0) {
    if (held->Coins) {
      return base::Unexpected(
          base::Errorf("this account on %s holds none of the coin of %s, so nothing was adopted",
                       executor.Venue(), symbol));
    }
    return base::Unexpected(
        base::Errorf("%s shows no open %s position on %s for this account, so nothing was "
                     "adopted -- check the connection, the symbol and the side",
                     executor.Venue(), side, symbol));
  }
  if (others.qty > 0 && qty > held->Qty - others.qty + room) {
    const double beside = std::max(0.0, held->Qty - others.qty);
    return base::Unexpected(base::Errorf(
        "this account on %s holds %s of %s %s, and this app holds %s of it on connection %s, "
        "which trades the same account or cannot be told apart from it: at most %s is not "
        "another connection's, less than the %s you stated, so it was NOT adopted -- state at "
        "most %s",
        executor.Venue(), plainNumber(held->Qty), side, symbol, plainNumber(others.qty),
        base::Join(others.connections, ", "), plainNumber(beside), plainNumber(qty),
        plainNumber(beside)));
  }
  if (qty <= held->Qty + room) {
    if (!whole_stop || held->Coins || qty >= held->Qty - room) return *held;
    return base::Unexpected(base::Errorf(
        "%s holds %v of this %s %s position, and a stop there closes the whole position it "
        "protects: a stop for the %v you stated would close all %v when it fires, so nothing was "
        "adopted -- adopt the whole %v",
        executor.Venue(), held->Qty, side, symbol, qty, held->Qty, held->Qty));
  }
  if (held->Coins) {
    return base::Unexpected(base::Errorf(
        "this account on %s holds %v of the coin of %s, less than the %v you stated, so it was "
        "NOT adopted -- state at most what the account holds",
        executor.Venue(), held->Qty, symbol, qty));
  }
  return base::Unexpected(base::Errorf(
      "%s holds %v of this %s %s position, less than the %v you stated, so it was NOT adopted -- "
      "state at most what the venue holds",
      executor.Venue(), held->Qty, side, symbol, qty));
}

// What this app's twins on other connections of the account hold of the leg.
base::Result<OtherConnectionsShare> othersOnAccount(
    const base::Context& ctx, exec::Executor& executor, const std::string& connection,
    const std::string& symbol, const std::string& side, const std::vector<store::Twin>& legs,
    const std::function<std::shared_ptr<exec::Executor>(const store::Twin&)>& executor_of) {
  base::Result<OtherConnectionsShare> share =
      otherConnectionsShare(ctx, executor, connection, legs, executor_of);
  if (share) return share;
  return base::Unexpected(base::Errorf(
      "this app holds %s %s on another connection of %s, and whether it trades the same account "
      "could not be read, so the position you stated was NOT adopted -- try again once %s "
      "answers: %w",
      side, symbol, executor.Venue(), executor.Venue(), share.error()));
}

}  // namespace

// What the report-back of one adoption sends and writes, and how its log lines name it.
struct Poller::adoptionReport {
  zelvor::TrackRealOpenRequest open;
  store::TradeEntry trade;       // ID is filled with the record id
  std::string what;              // "adopt long BTCUSDT" or "adopt option BTC-..."
  std::string reportFailedNote;  // the words after "report-back failed" for a position
};

std::string adoptionOrderID(const AdoptRequest& req) {
  const std::string ticket(base::TrimSpace(req.ExchangePositionID));
  if (!ticket.empty()) return "adopt:" + ticket;
  const std::string base = "adopt:" + base::ToUpper(base::TrimSpace(req.Symbol)) + ":" +
                           base::ToLower(base::TrimSpace(req.Side));
  if (!req.OpenedAt.IsZero()) return base + ":" + req.OpenedAt.UTC().Format(base::kRFC3339);
  return base + ":" + plainDecimal(req.Entry) + ":" + plainDecimal(req.Qty);
}

base::Result<AdoptResult> Poller::AdoptPosition(const base::Context& ctx, const AdoptRequest& req) {
  // 1. The symbol, an option name included. An option is named in capitals, as the venue lists
  // it; any other symbol is booked under the connection's name of its market (below).
  base::Result<std::string> checked_symbol = validateManualSymbol(req.Symbol);
  if (!checked_symbol && !base::Is(checked_symbol.error(), ErrManualOptionContract)) {
    return base::Unexpected(checked_symbol.error());
  }
  // As typed: the connection names the market (below), whatever its case.
  const std::string typed(base::TrimSpace(req.Symbol));
  // 2.-5. Side, agent, connection, size.
  const std::string side = base::ToLower(base::TrimSpace(req.Side));
  if (side != "long" && side != "short") return refused("side must be long or short");
  if (base::TrimSpace(req.Slug).empty()) return refused("agent_slug is required");
  if (base::TrimSpace(req.ConnectionID).empty()) {
    return refused("connection_id is required: it is the exchange account this position is on");
  }
  if (!positiveNumber(req.Qty)) return refused("quantity must be a positive number");
  if (req.Qty <= store::kDustQty) {
    return base::Unexpected(base::Errorf(
        "a quantity of %v is less than any venue trades, so nothing was adopted -- state the size "
        "the venue shows",
        req.Qty));
  }
  if (std::string problem = openedAtProblem(req.OpenedAt, now()); !problem.empty()) {
    return refused(problem);
  }

  // 6. A bought option takes its own road.
  if (options::IsDeribitOptionName(typed)) {
    return adoptOption(ctx, base::ToUpper(typed), side, req);
  }

  // 7.-11. The stop, the entry, the store, the agent's connection and its executor. A request
  // without a stop is told that first: it is the one thing an adoption cannot do without.
  if (!positiveNumber(req.StopLoss)) return base::Unexpected(ErrAdoptStopRequired);
  if (!positiveNumber(req.Entry)) return refused("entry price must be a positive number");
  if (!Twins) return refused("local position tracking is unavailable");
  const std::optional<zelvor::ExecAgentConfig> config = agentExecConfig(req.Slug);
  if (!config) return refused("no exchange connection is configured for this agent");
  if (broker::ParseBrokerType(config->BrokerType) == "deribit") {
    return refused(
        "this app trades Deribit for options only: a spot or perpetual order is never sent there "
        "-- use the Options (Deribit) mode, or a spot exchange for this agent");
  }
  if (!config->ConnectionID.empty() && config->ConnectionID != req.ConnectionID) {
    return base::Unexpected(base::Errorf(
        "agent %s is connected to a different exchange account than the one this position is on",
        req.Slug));
  }
  const std::shared_ptr<exec::Executor> executor = executorFor(req.Slug, *config);
  if (!executor) return refused(kNoExecutorConfigured);
  // The market's one name on this connection: every spelling the venue reads as it ("btcusdt",
  // "BTC/USDT", "BTC-USDT") is one leg, the one the agents' entries book.
  base::Result<MarketNames> names = namesOf(ctx, *executor);
  base::Result<std::string> named = names ? names->Of(typed) : base::Unexpected(names.error());
  if (!named) {
    return base::Unexpected(
        base::Errorf("which market %s names on %s could not be told, so nothing was adopted: %w",
                     typed, executor->Venue(), named.error()));
  }
  const std::string symbol = std::move(*named);
  // A spot account holds coins, not a short: the stop of a "short" there is a sell above the
  // market and its close a sell, both of coins the user holds.
  if (opensUnholdableShort(ctx, *executor, side, symbol)) {
    return base::Unexpected(
        base::Errorf("this short was NOT adopted: %w", broker::ErrCannotHoldShort));
  }

  // A leg another connection of the same account holds, where the venue keeps one stop for the
  // account's whole position: its stop would become this adoption's.
  if (const std::string refusal =
          sharedLegRefusal(ctx, *executor, req.ConnectionID, symbol, side, "adopted");
      !refusal.empty()) {
    return refused(refusal);
  }

  // 12.-13. The stop must protect at the live price, or the next pass would close the position.
  base::Result<liveStopCheck> checked =
      checkStopAtLivePrice(ctx, *executor, symbol, side, req.StopLoss);
  if (!checked) {
    return base::Unexpected(base::Errorf(
        "no live price for %s on %s, so the stop you stated cannot be checked against the market "
        "-- adopting now could close this position on the next pass: %w",
        symbol, executor->Venue(), checked.error()));
  }
  const double live = checked->live;
  if (!checked->protective) {
    return base::Unexpected(base::Errorf(
        "that stop is already breached at the live price of %.8f -- adopting would close this "
        "position on the next pass; state a stop on the protective side of the market",
        live));
  }
  if (std::string why = stopRangeRefusal(live, req.StopLoss, symbol); !why.empty()) {
    return refused(why);
  }
  // An entry no market traded at would make every figure derived from it (the profit in percent,
  // the track record's return) meaningless, or overflow.
  if (!withinPriceBand(live, req.Entry)) {
    return base::Unexpected(base::Errorf(
        "the entry price %v is no price %s has traded near (live %.8f), so the position was NOT "
        "adopted -- state the price it was opened at",
        req.Entry, symbol, live));
  }

  // 14. From here to the report, nothing else places orders or changes twins.
  std::lock_guard lock(twinMu_);

  // 15.-16. The ticket, and never a second twin of the same position.
  const broker::ConnectorCapabilities caps = executor->Capabilities();
  const std::string ticket(base::TrimSpace(req.ExchangePositionID));
  const bool by_ticket = caps.SupportsMultiplePositionsPerSide && !ticket.empty();
  if (by_ticket) {
    // A ticket names one position of the account, under whatever name its twin was booked.
    for (const store::Twin& t : Twins->All()) {
      if (t.ExchangePositionID == ticket &&
          (t.ConnectionID.empty() || t.ConnectionID == req.ConnectionID)) {
        return refused("this app is already tracking that ticket");
      }
    }
  } else if (Twins->HasLeg(req.ConnectionID, twinSymbolFor(*names, req.ConnectionID, symbol, side),
                           side)) {
    return refused("this app is already tracking that position");
  }

  // What the user states must stand at the venue: a position that is not there (or a size it
  // does not have) would be protected, reported and closed as if it were, and would block the
  // agent's real entries of the leg as duplicate exposure.
  // A ticket names one position, which no other connection's twin shares.
  OtherConnectionsShare others;
  if (!by_ticket) {
    base::Result<OtherConnectionsShare> share = othersOnAccount(
        ctx, *executor, req.ConnectionID, symbol, side, legsOfMarket(*names, "", symbol, side),
        [this](const store::Twin& t) { return executorForTwin(t); });
    if (!share) return base::Unexpected(share.error());
    others = std::move(*share);
  }
  base::Result<exec::LegHolding> held =
      heldAtVenue(ctx, *executor, symbol, side, caps.SupportsMultiplePositionsPerSide ? ticket : "",
                  req.Qty, caps.SupportsTPSL && !stopsSizedToTwin(*executor, symbol), others);
  if (!held) return base::Unexpected(held.error());
  // Less than one order of the venue can carry could never be closed, nor its stop placed.
  if (auto* minimum = dynamic_cast<exec::OrderMinimumReader*>(executor.get())) {
    base::Result<double> least = minimum->MinimumQuantity(ctx, symbol);
    if (!least) {
      return base::Unexpected(base::Errorf(
          "the smallest quantity %s trades in %s could not be read, so the size you stated cannot "
          "be checked and was NOT adopted: %w",
          executor->Venue(), symbol, least.error()));
    }
    if (req.Qty < *least * (1 - 1e-9)) {
      return base::Unexpected(base::Errorf(
          "%s trades %s in quantities of at least %v, and %v could never be closed or given a "
          "stop there, so it was NOT adopted",
          executor->Venue(), symbol, *least, req.Qty));
    }
  }

  // 17. The twin, and its stop at the venue where the venue takes one.
  store::Twin twin;
  twin.Slug = req.Slug;
  twin.Symbol = symbol;
  twin.Side = side;
  twin.EntryPrice = req.Entry;
  twin.Qty = req.Qty;
  twin.ConnectionID = req.ConnectionID;
  twin.Origin = std::string(store::kOriginLocal);
  twin.OpenedAt = req.OpenedAt.IsZero() ? now() : req.OpenedAt;
  if (caps.SupportsMultiplePositionsPerSide) twin.ExchangePositionID = ticket;
  // Read, closed and protected later as the venue holds it: its leverage (a margin position's,
  // or none for coins held outright) and the market the venue lists it under.
  twin.Leverage = held->Leverage;
  twin.VenueSymbol = held->VenueSymbol;
  const bool synthetic = !caps.SupportsTPSL;
  const adoptionReport report =
      adoptionReportOf(*executor, symbol, side, req.StopLoss, req, *config, twin);
  // Written down before the stop goes out: should the app stop before the twin is written,
  // what the adoption still owes after it is carried out, or what it left undone is said.
  const owedStep noted = recordAdopting(twin, report.trade);
  if (noted.held) return base::Unexpected(noted.held);
  std::string stop_note;
  if (synthetic) {
    twin.SyntheticStop = req.StopLoss;
  } else {
    const exec::ProtectOutcome placed =
        protectTwin(ctx, executor, twin, symbol, req.StopLoss, std::nullopt, noted.names);
    const exec::RestingStop& rests = placed.Resting;
    // A stop the venue took, or one that may still land (no verdict came back): the position is
    // adopted with it, as an entry is -- refused, adopting it again would rest a second sell of
    // the whole holding beside a first one named nowhere.
    const bool may_rest =
        !rests.OrderID.empty() || !rests.Unconfirmed.empty() || net::IsOutcomeUnknown(placed.Err);
    if (placed.Err && !may_rest) {
      return base::Unexpected(base::Errorf(
          "your exchange refused the stop, so this position was NOT adopted and is unchanged: %w",
          placed.Err));
    }
    twin.Stop = req.StopLoss;
    twin.ProtectOrderID = rests.OrderID;
    if (placed.Err) {
      twin.StopNotAtVenue =
          rests.OrderID.empty() || base::Is(placed.Err, broker::ErrProtectionLost);
      twin.UnconfirmedStopClientID = !rests.Unconfirmed.empty() || !rests.OrderID.empty()
                                         ? rests.Unconfirmed
                                         : noted.names.stop;
      stop_note = base::Sprintf(
          "the position was adopted, but your exchange gave no clear answer for its stop at %v "
          "(%v); it is not counted as resting at the exchange until it is found there, and it is "
          "looked for under client order id %s before any other stop is placed or the position "
          "is sold",
          req.StopLoss, placed.Err, twin.UnconfirmedStopClientID);
      logf("adopt %s %s: %s", side, symbol, stop_note);
    }
  }

  // 18.-19. The twin, with its open report kept on it until the record id is stamped.
  keepOpenReport(twin, report.open);
  if (base::Result<void> r = Twins->Open(symbol, twin); !r) {
    return base::Unexpected(base::Errorf("failed to record the position locally: %w", r.error()));
  }
  logf("adopted %s %s on connection %s with a %s stop at %.8f (live %.8f)", side, symbol,
       req.ConnectionID, synthetic ? "synthetic app-held" : "venue", req.StopLoss, live);

  // 20. The stop may rest at the venue already: what follows must not be cut short by a caller
  // that went away.
  sendAdoptionReport(afterVenueContext(ctx), twin, report);
  return AdoptResult{.Symbol = symbol,
                     .Side = side,
                     .Quote = live,
                     .SyntheticStop = synthetic,
                     .StopNote = stop_note};
}

base::Result<AdoptResult> Poller::adoptOption(const base::Context& ctx, const std::string& symbol,
                                              const std::string& side, const AdoptRequest& req) {
  // 1.-4. The contract, its underlying, the side and the premium paid.
  base::Result<options::DeribitOption> opt = options::ParseDeribitOptionName(symbol);
  if (!opt) return base::Unexpected(base::Errorf("%q is not a listed option contract", symbol));
  if (!options::SupportedUnderlying(opt->Currency)) {
    return refused("ETH options are not supported yet; only BTC options are mirrored");
  }
  if (side != "long") {
    return refused("only a BOUGHT option can be adopted: this app never manages a written one");
  }
  if (!positiveNumber(req.Entry)) {
    return refused(
        "the venue reported no entry premium for this option, so what it cost cannot be recorded");
  }
  // 5.-9. The store, the agent's Deribit connection and an executor that reads the book.
  if (!Twins) return refused("local position tracking is unavailable");
  const std::optional<zelvor::ExecAgentConfig> config = agentExecConfig(req.Slug);
  if (!config) return refused("no exchange connection is configured for this agent");
  if (!config->ConnectionID.empty() && config->ConnectionID != req.ConnectionID) {
    return base::Unexpected(base::Errorf(
        "agent %s is connected to a different exchange account than the one this option is on",
        req.Slug));
  }
  if (broker::ParseBrokerType(config->BrokerType) != "deribit") {
    return refused("an option can only be adopted on a Deribit connection");
  }
  const std::shared_ptr<exec::Executor> executor = executorFor(req.Slug, *config);
  auto* market = dynamic_cast<exec::OptionsMarket*>(executor.get());
  if (market == nullptr) {
    return refused(
        "this connection cannot read the options book, so the option's value cannot be tracked");
  }
  // 10. The book.
  base::Result<exec::OptionsQuote> quote = market->OptionsQuote(ctx, symbol);
  if (!quote) {
    return base::Unexpected(
        base::Errorf("the options book for %s could not be read, so it was NOT adopted: %w", symbol,
                     quote.error()));
  }
  // The premium becomes the cloud record's entry price: one no book priced the contract near
  // would make every figure derived from it meaningless, as a position's entry would. It is
  // checked against the contract's mark, and not recorded where the book names none.
  const double mark = quote->Ticker.MarkPrice;
  if (!(mark > 0)) {
    return base::Unexpected(base::Errorf(
        "the options book names no mark for %s, so the premium you stated cannot be checked "
        "against it and the option was NOT adopted",
        symbol));
  }
  if (!withinPriceBand(mark, req.Entry)) {
    return base::Unexpected(base::Errorf(
        "the premium %v BTC is no price %s has traded near (mark %.8f BTC), so the option was NOT "
        "adopted -- state the premium it was bought at",
        req.Entry, symbol, mark));
  }

  // 11.-13. Under the twin lock: one twin per contract and connection, of contracts the account
  // holds. An option the venue does not show would be reported open and block later buys of the
  // contract as duplicate exposure.
  std::lock_guard lock(twinMu_);
  if (Twins->HasLeg(req.ConnectionID, symbol, "long")) {
    return refused("this app is already tracking that option");
  }
  base::Result<OtherConnectionsShare> others =
      othersOnAccount(ctx, *executor, req.ConnectionID, symbol, "long",
                      legsOfMarket(MarketNames(), "", symbol, "long"),
                      [this](const store::Twin& t) { return executorForTwin(t); });
  if (!others) return base::Unexpected(others.error());
  if (base::Result<exec::LegHolding> held =
          heldAtVenue(ctx, *executor, symbol, "long", "", req.Qty, false, *others);
      !held) {
    return base::Unexpected(held.error());
  }
  store::Twin twin;
  twin.Slug = req.Slug;
  twin.Symbol = symbol;
  twin.Side = "long";
  twin.EntryPrice = req.Entry;
  twin.Qty = req.Qty;
  twin.OpenedAt = req.OpenedAt.IsZero() ? now() : req.OpenedAt;
  twin.ConnectionID = req.ConnectionID;
  twin.Origin = std::string(store::kOriginLocal);
  twin.PriceUnit = std::string(store::kPriceUnitCoin);
  twin.EntryForward = quote->Forward;
  twin.EntryIV = quote->Ticker.MarkIV;
  const adoptionReport report =
      optionAdoptionReportOf(*executor, symbol, req.Entry * quote->Forward, req, *config, twin);
  const owedStep noted = recordAdopting(twin, report.trade);
  if (noted.held) return base::Unexpected(noted.held);
  keepOpenReport(twin, report.open);
  if (base::Result<void> r = Twins->Open(symbol, twin); !r) {
    return base::Unexpected(base::Errorf("failed to record the option locally: %w", r.error()));
  }
  // 14.-16. The twin is written: its report must not be lost to a caller that went away.
  logf(
      "adopted option %s x%s on connection %s at %.8f BTC (forward %.2f), no stop: the premium "
      "is its most it can lose",
      symbol, plainNumber(req.Qty), req.ConnectionID, req.Entry, quote->Forward);
  sendAdoptionReport(afterVenueContext(ctx), twin, report);
  return AdoptResult{.Symbol = symbol,
                     .Side = "long",
                     .Quote = quote->Forward * quote->Ticker.MarkPrice,
                     .SyntheticStop = false};
}

void Poller::sendAdoptionReport(const base::Context& ctx, const store::Twin& twin,
                                const adoptionReport& r) {
  if (!Reporter) return;
  openReportSent sent = sendOpenReport(ctx, twin, r.open);
  if (sent.sendErr) {
    logf("%s: recorded locally but the report-back failed%s: %v", r.what, r.reportFailedNote,
         sent.sendErr);
    // A report the service refused for good leaves the position out of the track record, and
    // its trade row with it.
    if (!sent.kept) return;
    logf(
        "%s: the open report is sent again, under the same idempotency key, until the cloud "
        "service answers",
        r.what);
  } else if (sent.stampErr) {
    logf("%s: failed to stamp real-record id onto twin (continuing): %v", r.what, sent.stampErr);
  }
  if (!TradeLog) return;
  store::TradeEntry entry = r.trade;
  entry.ID = sent.id;
  if (base::Result<void> a = TradeLog->Open(std::move(entry)); !a) {
    logf("%s: failed to append the trade log (continuing): %v", r.what, a.error());
  }
}

Poller::adoptionReport Poller::adoptionReportOf(exec::Executor& executor, const std::string& symbol,
                                                const std::string& side, double stop,
                                                const AdoptRequest& req,
                                                const zelvor::ExecAgentConfig& config,
                                                const store::Twin& twin) {
  adoptionReport r;
  r.open.Venue = executor.Venue();
  r.open.Symbol = symbol;
  r.open.Side = side;
  if (req.Entry > 0) r.open.EntryPrice = req.Entry;
  r.open.EntryQuantity = req.Qty;
  r.open.Source = std::string(zelvor::kReportSourceAdopt) + req.Slug;
  r.open.Note = "adopted from the venue";
  r.open.ConnectionID = req.ConnectionID;
  r.open.SubscriptionID = config.SubscriptionID;
  r.open.ExchangeOrderID = adoptionOrderID(req);
  r.open.ExchangePositionID = std::string(base::TrimSpace(req.ExchangePositionID));
  r.open.CurrentStop = stop;
  if (!req.OpenedAt.IsZero()) r.open.EntryTimestamp = req.OpenedAt;
  r.trade = store::TradeEntry{.Slug = req.Slug,
                              .ConnectionID = req.ConnectionID,
                              .Symbol = symbol,
                              .Side = side,
                              .Action = "adopt",
                              .EntryPrice = req.Entry,
                              .Qty = req.Qty,
                              .OpenedAt = twin.OpenedAt,
                              .ExchangePositionID = twin.ExchangePositionID};
  r.what = "adopt " + side + " " + symbol;
  r.reportFailedNote =
      " (the position stays adopted; its close cannot reach your track record until the record "
      "exists)";
  return r;
}

Poller::adoptionReport Poller::optionAdoptionReportOf(exec::Executor& executor,
                                                      const std::string& symbol, double premium_usd,
                                                      const AdoptRequest& req,
                                                      const zelvor::ExecAgentConfig& config,
                                                      const store::Twin& twin) {
  adoptionReport r;
  r.open.Venue = executor.Venue();
  r.open.Symbol = symbol;
  r.open.Side = "long";
  if (premium_usd > 0) r.open.EntryPrice = premium_usd;
  r.open.EntryQuantity = req.Qty;
  r.open.Source = std::string(zelvor::kReportSourceAdopt) + req.Slug;
  r.open.Note = base::Sprintf("adopted option from the venue (%.8f BTC x forward)", req.Entry);
  r.open.ConnectionID = req.ConnectionID;
  r.open.SubscriptionID = config.SubscriptionID;
  r.open.ExchangeOrderID = adoptionOrderID(req);
  r.open.ExchangePositionID = std::string(base::TrimSpace(req.ExchangePositionID));
  if (!req.OpenedAt.IsZero()) r.open.EntryTimestamp = req.OpenedAt;
  r.trade = store::TradeEntry{.Slug = req.Slug,
                              .ConnectionID = req.ConnectionID,
                              .Symbol = symbol,
                              .Side = "long",
                              .Action = "adopt",
                              .EntryPrice = premium_usd,
                              .Qty = req.Qty,
                              .OpenedAt = twin.OpenedAt};
  r.what = "adopt option " + symbol;
  return r;
}

namespace {

// What an adoption's intent keeps: the twin as it will be written, and its trade-log row.
struct adoptDetail {
  store::Twin Twin;
  store::TradeEntry Trade;
};
constexpr auto JsonFields(base::json::Tag<adoptDetail>) {
  namespace j = base::json;
  using T = adoptDetail;
  return std::make_tuple(j::Field("twin", &T::Twin), j::Field("trade", &T::Trade));
}

}  // namespace

Poller::owedStep Poller::recordAdopting(const store::Twin& twin, const store::TradeEntry& trade) {
  base::Result<std::string> key = store::FullTwinKey(twin);
  base::Result<std::string> detail = base::json::Marshal(adoptDetail{.Twin = twin, .Trade = trade});
  if (!key || !detail) {
    owedStep out;
    out.names = newStopNames(twin.ConnectionID);
    return out;
  }
  const std::string k = std::string(store::kIntentAdopt) + ":" + *key;
  exec::StopNames names = newStopNames(twin.ConnectionID);
  if (intents().Get(k)) {
    // An adoption of the same position cut off by a restart is still settled at the venue (the
    // stop it may have placed is taken away first): written over, its ids would be lost.
    owedStep out;
    out.names = std::move(names);
    out.held = base::NewError(
        "an earlier adoption of this position was cut off when the app stopped and the stop it "
        "may have placed is still being looked for at the exchange; try again in a minute");
    return out;
  }
  store::OrderIntent in = twinIntent(store::kIntentAdopt, k, twin, now(), std::move(*detail));
  in.Protective = namesOnDisk(names);
  if (base::Result<void> r = intents().Put(std::move(in)); !r) {
    logf(
        "adopt %s %s: the adoption could not be written down before its stop went out (%v); "
        "should the app stop before it is recorded, check the exchange for a stop under client "
        "order id %s",
        twin.Side, twin.Symbol, r.error(), names.stop);
    owedStep out;
    out.names = std::move(names);
    return out;
  }
  return owedStep{this, k, std::move(names)};
}

void Poller::settleAdoptIntent(const base::Context& ctx, const store::OrderIntent& in) {
  base::Result<adoptDetail> detail = base::json::Unmarshal<adoptDetail>(in.Detail.Text());
  if (detail && Twins) {
    const std::optional<store::Twin> twin = Twins->GetTwin(detail->Twin);
    if (twin && twin->OpenedAt == detail->Twin.OpenedAt) {
      // Adopted before the app stopped: its trade-log row, when it was not written yet.
      store::TradeEntry entry = detail->Trade;
      entry.ID = twin->RealRecordID;
      openMissingTradeRow(*twin, std::move(entry));
    } else {
      // Not recorded: the stop it may have placed protects a position the app does not track,
      // and is taken away by the id written down for it before it went out.
      const std::string subject = base::Sprintf("adopt %s %s", in.Side, in.Symbol);
      std::optional<zelvor::ExecAgentConfig> config;
      std::shared_ptr<exec::Executor> executor = intentExecutor(in, config);
      if (!executor && connectionSettingsPending()) return;
      const namedOrdersLeft left = cancelNamedOrders(ctx, executor, in, subject);
      if (left == namedOrdersLeft::kOwed) return;
      logf(
          "%s: the app stopped before this adoption was recorded; the position was NOT adopted%s "
          "-- adopt it again",
          subject, left == namedOrdersLeft::kNone ? " and no stop of this app rests for it" : "");
    }
  }
  (void)intents().Remove(in.Key);
}

}  // namespace zelvor::poller
