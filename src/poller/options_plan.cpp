// Options entry planning: a followed agent's option trade becomes a plan for buying the same
// contract (never writing one), priced against the venue's best ask and the agent's premium,
// sized in whole tenths of a contract and held under the user's premium cap; or a refusal in
// the user's words, marked retriable when its cause may pass by itself.
//
// Nothing here places an order or writes a file: the signal road places what the plan says
// and books the fill (options_booking.cpp).

#include <cmath>
#include <utility>

#include "base/format.h"
#include "base/strings.h"
#include "broker/deribit/deribit.h"
#include "broker/registry.h"
#include "options/deribit_names.h"
#include "poller/options.h"
#include "poller/poller.h"

namespace zelvor::poller {
namespace {

// The tolerance of money comparisons: a cost a hair above the cap from float arithmetic passes.
constexpr double kCapEpsilon = 0.000000001;

// Builds the refusing half of a planning result: the plan is empty and the refusal set. A refusal
// is final unless the caller marks it retriable.
optionsPlanned refuse(std::string reason, bool retriable = false) {
  return optionsPlanned{std::nullopt, optionsRefusal{std::move(reason), retriable}};
}

// False for a missing value as well as for zero, a negative number and NaN.
bool positive(const std::optional<double>& v) { return v.has_value() && *v > 0; }

}  // namespace

// Copies the contract's terms onto an order. An empty OptionType marks a spec that describes no
// option and leaves the order untouched. Premium is not copied: the callers set the order's price
// themselves, in coin or in USD.
void optionsOrderSpec::applyTo(exec::Order& order) const {
  if (OptionType.empty()) return;
  order.OptionType = OptionType;
  order.Strike = Strike;
  order.ExpiryDate = ExpiresAt;
  order.ContractSize = 1;
}

double roundOptionsContracts(double n) {
  if (!std::isfinite(n)) return 0;
  const double tenths = std::floor(n / kOptionsMinContracts + kCapEpsilon) * kOptionsMinContracts;
  return std::round(tenths * 1e8) / 1e8;
}

// The agent's own entry price in USD, or nothing while it is missing or not positive; both
// planners treat nothing as a trade not booked yet and try again.
std::optional<double> optionsPriceFor(const zelvor::Signal& signal) {
  if (positive(signal.AgentEntryPrice)) return signal.AgentEntryPrice;
  return std::nullopt;
}

// Returns either the terms or a failure text, never both. Both planners turn a failure into a
// final refusal, as reading the same name again would give the same answer. The premium is stored
// in the unit it came in.
optionsFieldsResult optionsSpecFor(std::string_view contract, std::optional<double> premium) {
  base::Result<options::DeribitOption> opt = options::ParseDeribitOptionName(contract);
  if (!opt) {
    return {std::nullopt,
            base::Sprintf("this agent's contract %q could not be read, so no order was placed",
                          contract)};
  }
  if (!positive(premium)) {
    return {std::nullopt,
            base::Sprintf("this agent's trade on %s carried no premium, so the order could not "
                          "be sized",
                          contract)};
  }
  return {optionsOrderSpec{.OptionType = opt->IsCall ? "call" : "put",
                           .Strike = opt->Strike,
                           .ExpiresAt = opt->ExpiresAt,
                           .Premium = premium},
          ""};
}

// The venue order for a coin-priced plan, used by the manual buy too. Immediate-or-cancel means
// that whatever is not offered at the limit right away is dropped instead of resting on the book,
// so a fill can be smaller than Contracts. A MaxNotionalUSD of 0 comes from a plan without a cap.
exec::Order optionsOrder(const optionsEntryPlan& plan) {
  exec::Order order{.Symbol = plan.Contract,
                    .Side = "long",
                    .Quantity = plan.Contracts,
                    .Price = plan.LimitCoin,
                    .OrderType = "limit",
                    .TimeInForce = "immediate_or_cancel",
                    .PremiumForward = plan.Forward,
                    .MaxNotionalUSD = plan.CapUSD};
  plan.Spec.applyTo(order);
  return order;
}

// Here the price is the agent's premium in USD, not a coin limit, and no order type or forward is
// set. The cap is not passed along either; planWebhookOptionsEntry has already checked it.
exec::Order webhookOptionsOrder(const optionsEntryPlan& plan) {
  exec::Order order{
      .Symbol = plan.Contract, .Side = "long", .Quantity = plan.Contracts, .Price = plan.RefUSD};
  plan.Spec.applyTo(order);
  return order;
}

// Returns an empty error when the perpetual entry may go out, otherwise the first rule it breaks.
// The opt-in and the testnet flag are both required: opting in does not open mainnet.
base::Error deribitPerpRefusal(std::string_view opt_in, bool testnet, std::string_view symbol,
                               double amount_usd, std::optional<double> stop,
                               std::string_view order_type, std::optional<double> leverage) {
  constexpr double kMaxUSD = 500;
  constexpr double kStepUSD = 10;
  // Only the value 1, with spaces around it ignored, opts in; a word such as true does not.
  if (base::TrimSpace(opt_in) != "1") {
    return base::NewError(std::string(kDeribitOptionsOnly));
  }
  if (!testnet) {
    return base::NewError(
        "Deribit perpetuals are testnet only in this app: a mainnet perpetual is never sent, use "
        "the Options (Deribit) mode or a spot exchange");
  }
  if (!base::EqualFold(base::TrimSpace(symbol), "BTC-PERPETUAL")) {
    return base::Errorf(
        "this app trades only %s on a Deribit testnet connection besides options; %q is refused",
        "BTC-PERPETUAL", symbol);
  }
  if (base::EqualFold(base::TrimSpace(order_type), "limit")) {
    return base::NewError(
        "a Deribit perpetual is entered at market in this app: a resting limit entry has no venue "
        "stop until it fills, so it is refused");
  }
  // Having any leverage at all is refused, even 1, because the test is for presence and not for
  // size.
  if (leverage) {
    return base::NewError(
        "Deribit sets perpetual leverage as a margin outcome, not per order: leave the leverage "
        "field empty");
  }
  if (!stop) {
    return base::NewError(
        "a Deribit perpetual is never opened without a stop-loss: set one, the entry was not sent");
  }
  if (amount_usd > kMaxUSD) {
    return base::Errorf(
        "a Deribit perpetual entry is capped at %g USD notional in this app; %g is "
        "refused",
        kMaxUSD, amount_usd);
  }
  // The lower bound is tested as well as the step, since an amount of 0 leaves no remainder and
  // would pass as a multiple. 120 passes, 25 is refused for its remainder of 5, and 5 is refused
  // as below the minimum.
  if (amount_usd < kStepUSD || std::fmod(amount_usd, kStepUSD) > kCapEpsilon) {
    return base::Errorf(
        "a Deribit perpetual amount is USD notional in multiples of %g (minimum %g); %g is refused",
        kStepUSD, kStepUSD, amount_usd);
  }
  return {};
}

// The lower of the app's setting and the agent's own limit, where 0 means no cap. With 500 and 200
// the cap is 200; with only one of them set, that one holds. A negative setting would count as
// unset here, so callers must refuse it first, as both planners and the manual buy do.
double Poller::optionsPremiumCapUSD(const std::optional<zelvor::ExecAgentConfig>& config) const {
  double cap = OptionsMaxPremiumUSD > 0 ? OptionsMaxPremiumUSD : 0;
  if (config && positive(config->MaxNotionalUSD)) {
    // The test for 0 comes first because 0 stands for no cap; compared as a number it would look
    // lower than any limit and the agent's own would be ignored.
    if (cap == 0 || cap > *config->MaxNotionalUSD) cap = *config->MaxNotionalUSD;
  }
  return cap;
}

// Sizes the entry from the agent's config. limit is in coin and forward turns it into USD for the
// message. Only a failed equity read is retriable; the other refusals need the user to change
// something.
optionsSized Poller::optionsContracts(const base::Context& ctx,
                                      const std::optional<zelvor::ExecAgentConfig>& config,
                                      double limit, double forward) {
  auto refused = [](std::string reason, bool retriable = false) {
    return optionsSized{0, optionsRefusal{std::move(reason), retriable}};
  };
  if (!config) {
    return refused("this agent has no execution config, so the options size cannot be computed");
  }
  double n = 0;
  const std::string& type = config->QuantityType;
  if (type == "fixed") {
    if (!positive(config->QuantityValue)) {
      return refused(
          "this agent's size is a fixed number of contracts, but no number is set: set it in the "
          "web app");
    }
    n = *config->QuantityValue;
  } else if (type == "percent" || type == "percent_equity") {
    if (!positive(config->QuantityValue)) {
      return refused("this agent's size is a percent of equity with no percent set");
    }
    if (!Equity) {
      return refused("your account equity is not available, so a percent size cannot be computed");
    }
    // An equity of zero or less is handled like a failed read. For the size below, 5 percent of an
    // equity of 2 coins is 0.1, which at a limit of 0.04 buys 2.5 contracts.
    base::Result<double> equity = Equity->Equity(ctx, *config);
    if (!equity || !(*equity > 0)) {
      return refused(
          "your Deribit equity could not be read, so the options size cannot be computed", true);
    }
    // The equity of a Deribit account is in its settlement coin, the unit of the limit.
    n = *config->QuantityValue * *equity / 100 / limit;
  } else {
    return refused(base::Sprintf(
        "an options agent is sized in contracts: set its size to a fixed number of contracts or a "
        "percent of your Deribit equity in the web app (%q sizing does not apply to an option)",
        type));
  }
  // Rounding also turns a size that is not finite into 0, so it is refused by the minimum check.
  // The refusal quotes the size before rounding, so the user sees 0.05 and not 0.
  const double contracts = roundOptionsContracts(n);
  if (contracts < kOptionsMinContracts) {
    return refused(base::Sprintf(
        "%s contracts is below Deribit's %s minimum (%s costs $%.2f at this price); raise the size "
        "in the web app",
        plainNumber(n), plainNumber(kOptionsMinContracts), plainNumber(kOptionsMinContracts),
        kOptionsMinContracts * limit * forward));
  }
  return optionsSized{contracts, std::nullopt};
}

// Plans a coin-priced buy. What can be settled from the signal and settings alone is checked
// before the venue is asked for a quote. A missing premium, an unreadable book, a limit that
// cannot be set and an unread equity are retriable; the rest is final.
optionsPlanned Poller::planOptionsEntry(const base::Context& ctx, const zelvor::Signal& signal,
                                        const std::optional<zelvor::ExecAgentConfig>& config,
                                        const std::shared_ptr<exec::Executor>& executor) {
  const std::string contract = optionsContractFor(signal);
  if (OptionsMaxPremiumUSD < 0) {
    return refuse(
        "ZELVOR_OPTIONS_MAX_PREMIUM_USD is set but is not a number, so no options entry is placed "
        "until it is fixed");
  }
  const std::optional<double> premium = optionsPriceFor(signal);
  if (!premium) {
    return refuse("the agent's trade on " + contract +
                      " is not booked yet, so there is no premium to cap this entry against",
                  true);
  }
  optionsFieldsResult terms = optionsSpecFor(contract, premium);
  if (!terms.fields) return refuse(terms.failure);
  // A null executor gives a null market as well, so both end in this refusal.
  auto* market = dynamic_cast<exec::OptionsMarket*>(executor.get());
  if (market == nullptr) {
    return refuse("this exchange connection cannot read the options book, so " + contract +
                  " cannot be priced");
  }
  // This one quote serves the limit, the size, the cost and the plan. Reading it again in between
  // could let the cap be checked against a price other than the one ordered at.
  base::Result<exec::OptionsQuote> quote = market->OptionsQuote(ctx, contract);
  if (!quote) {
    return refuse(
        "the options book for " + contract + " could not be read (" + quote.error().Text() + ")",
        true);
  }
  // Measured against the agent's premium in USD, where the manual buy passes the venue's mark. An
  // error here is retriable because the offers may come back within the allowed drift.
  const broker::deribit::DeribitOpenLimit limit = broker::deribit::DeribitOpenLimitPrice(
      &quote->Ticker, "buy", *premium, quote->Forward, kOptionsMaxDriftPct);
  if (limit.Err) return refuse(limit.Err.Text(), true);
  optionsSized sized = optionsContracts(ctx, config, limit.Limit, quote->Forward);
  if (sized.refusal) return optionsPlanned{std::nullopt, *sized.refusal};
  const double cap = optionsPremiumCapUSD(config);
  // Coin limit times contracts times forward: 0.04 * 0.5 * 60000 is 1200 USD. Over the cap the
  // entry is refused whole; the size is not cut down to fit.
  const double cost = limit.Limit * sized.contracts * quote->Forward;
  if (cap > 0 && cost > cap + kCapEpsilon) {
    return refuse(base::Sprintf(
        "%s contracts of %s cost $%.2f, above your $%.2f options premium cap, so nothing was "
        "bought",
        plainNumber(sized.contracts), contract, cost, cap));
  }
  optionsOrderSpec priced = *terms.fields;
  // The spec came with the agent's premium in USD and now gets the coin limit, matching LimitCoin.
  // The agent's premium lives on in RefUSD.
  priced.Premium = limit.Limit;
  return optionsPlanned{optionsEntryPlan{.Contract = contract,
                                         .Spec = std::move(priced),
                                         .LimitCoin = limit.Limit,
                                         .Forward = quote->Forward,
                                         .RefUSD = *premium,
                                         .DriftPct = limit.DriftPct,
                                         .Contracts = sized.contracts,
                                         .CapUSD = cap,
                                         .MarkIV = quote->Ticker.MarkIV},
                        {}};
}

// Plans a forward to the webhook without reading any market: the agent's premium is the price, and
// the size comes from the config alone.
optionsPlanned Poller::planWebhookOptionsEntry(
    const zelvor::Signal& signal, const std::optional<zelvor::ExecAgentConfig>& config) {
  const std::string contract = optionsContractFor(signal);
  if (OptionsMaxPremiumUSD < 0) {
    return refuse(
        "ZELVOR_OPTIONS_MAX_PREMIUM_USD is set but is not a number, so no options entry is "
        "forwarded until it is fixed");
  }
  const std::optional<double> premium = optionsPriceFor(signal);
  if (!premium) {
    return refuse("the agent's trade on " + contract +
                      " is not booked yet, so there is no premium to forward",
                  true);
  }
  optionsFieldsResult terms = optionsSpecFor(contract, premium);
  if (!terms.fields) return refuse(terms.failure);
  if (!config) return refuse("this agent has no execution config, so there is no size to forward");
  // A percent size needs the equity and a coin limit, and neither is at hand on this avenue.
  if (config->QuantityType != "fixed") {
    return refuse(
        "an options forward to your webhook is sized in a fixed number of contracts: set this "
        "agent's size to fixed in the web app (a percent of equity cannot be computed on the "
        "webhook avenue)");
  }
  if (!positive(config->QuantityValue)) {
    return refuse(
        "this agent's size is a fixed number of contracts, but no number is set: set it in the "
        "web app");
  }
  const double contracts = roundOptionsContracts(*config->QuantityValue);
  if (contracts < kOptionsMinContracts) {
    return refuse(
        base::Sprintf("%s contracts is below Deribit's %s minimum; raise the size in the web app",
                      plainNumber(*config->QuantityValue), plainNumber(kOptionsMinContracts)));
  }
  const double cap = optionsPremiumCapUSD(config);
  // The premium is already in USD, so no forward enters: 2400 * 0.2 is 480.
  const double cost = *premium * contracts;
  if (cap > 0 && cost > cap + kCapEpsilon) {
    return refuse(base::Sprintf(
        "%s contracts of %s cost $%.2f, above your $%.2f options premium cap, so nothing was "
        "forwarded",
        plainNumber(contracts), contract, cost, cap));
  }
  // Forward, LimitCoin, DriftPct and MarkIV are left unset. The missing forward is what makes the
  // booking treat the fill as USD-priced and word it as a webhook forward, so setting one here
  // would change both.
  return optionsPlanned{optionsEntryPlan{.Contract = contract,
                                         .Spec = std::move(*terms.fields),
                                         .RefUSD = *premium,
                                         .Contracts = contracts,
                                         .CapUSD = cap},
                        {}};
}

}  // namespace zelvor::poller
